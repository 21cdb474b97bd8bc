#include "qv/qv_exception.h"

#include <gtest/gtest.h>

using namespace qvCODE;

TEST(QvException, EmptyTextGivesEmptyWhat) {
    qv_exception e("");
    ASSERT_NE(e.what(), nullptr);
    EXPECT_STREQ(e.what(), "");
}

TEST(QvException, DerivedCaughtAsBaseKeepsMessageAndCode) {
    try {
        throw qvdb_exception("Can't open database: disk I/O error", 10);
    } catch (const qv_exception& e) {
        EXPECT_STREQ(e.what(), "Can't open database: disk I/O error");
        EXPECT_EQ(tm_exception_text(e), "Can't open database: disk I/O error");
        const auto* db = dynamic_cast<const qvdb_exception*>(&e);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->code, 10);
    }
}

TEST(QvException, BacktraceVariantHasTheFixedText) {
    qv_exception_backtrace e(". strerror: 16 (22) Invalid argument");
    EXPECT_STREQ(e.what(), "qv_backtrace not supported");
}

TEST(QvException, RefInitKeepsFlagThroughCopy) {
    try {
        try {
            throw qv_exception_ref_init("bad range", true);
        } catch (const qv_exception_ref_init& e) {
            throw qv_exception_ref_init(e);
        }
    } catch (const std::exception& e) {
        const auto* r = dynamic_cast<const qv_exception_ref_init*>(&e);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->fatal);
        EXPECT_STREQ(r->what(), "bad range");
    }
}

TEST(QvException, JsonAndLuaAreNotCaughtAsQvException) {
    auto throws_json = [] { throw qv_exception_json("array_begin: '[' not found"); };
    auto throws_lua = [] { throw qv_exception_lua("failed to create"); };
    bool caught_as_base = false;
    try {
        try {
            throws_json();
        } catch (const qv_exception&) {
            caught_as_base = true;
        }
    } catch (const qv_exception_json& e) {
        EXPECT_STREQ(e.message, "array_begin: '[' not found");
    }
    try {
        try {
            throws_lua();
        } catch (const std::exception&) {
            caught_as_base = true;
        }
    } catch (const qv_exception_lua& e) {
        EXPECT_EQ(e.message, "failed to create");
    }
    EXPECT_FALSE(caught_as_base);
}
