#include "muParser/tm_muds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

bool same(const muDS& a, const muDS& b) {
    return (a.value == b.value || (std::isnan(a.value) && std::isnan(b.value))) && a.flags == b.flags &&
           a.time == b.time;
}

TEST(Muds, AssignmentRule) {
    struct row {
        const char* name;
        muDS stored, incoming, expected;
    } rows[] = {
        {"equal time moves on by 1 ms", {0, 0, 1000}, {5, 0, 1000}, {5, 0, 1001}},
        {"aFORCE keeps an equal time", {0, 0, 1000}, {5, aFORCE, 1000}, {5, aFORCE, 1000}},
        {"a stored aFORCE still moves the time", {0, aFORCE, 1000}, {5, 0, 1000}, {5, aFORCE, 1001}},
        {"the end of the time range wraps",
         {0, 0, std::numeric_limits<long long>::max()},
         {1, 0, std::numeric_limits<long long>::max()},
         {1, 0, std::numeric_limits<long long>::min()}},
        {"an older time is stored", {0, 0, 2000}, {5, 0, 1000}, {5, 0, 1000}},
        {"a newer time is stored", {0, 0, 1000}, {5, 0, 3000}, {5, 0, 3000}},
        {"carry into the high word", {0, 0, 0xffffffffLL}, {1, 0, 0xffffffffLL}, {1, 0, 0x100000000LL}},
        {"kept against carried flags", {0, 0x10c | 0x80, 1}, {1, 0x5, 2}, {1, 0x10d, 2}},
        {"first value clears aINIT", muds_initial(500), {1, aOLD, 600}, {1, aOLD, 600}},
        {"aDIRECT and request bits go",
         {0, 0, 1},
         {1, aDIRECT | aRELEASE | 0x7000 | 0xfe000000u, 2},
         {1, 0, 2}},
        {"bits 16-24 are carried", {0, 0, 1}, {1, 0x1ff0000, 2}, {1, 0x1ff0000, 2}},
        {"NaN is stored", {0, 0, 1}, {NAN, aBAD, 2}, {NAN, aBAD, 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        muDS s = r.stored;
        muds_assign(s, r.incoming);
        EXPECT_TRUE(same(s, r.expected))
            << s.value << " 0x" << std::hex << s.flags << std::dec << " " << s.time;
    }
    muDS s{0, 0, 1000};
    for (int i = 0; i < 3; ++i) muds_assign(s, muDS{1, 0, s.time});
    EXPECT_EQ(s.time, 1003);
    EXPECT_EQ(muds_initial(7).flags, aBAD | aINIT);
}

TEST(Muds, ChangeRule) {
    struct row {
        const char* name;
        unsigned char kind;
        int precision;
        muDS a, b;
        bool changed;
    } rows[] = {
        {"kind 0 truncates", 0, 0, {1.2, 0, 0}, {1.9, 0, 5}, false},
        {"kind 0 across an integer", 0, 0, {1.9, 0, 0}, {2.0, 0, 0}, true},
        {"kind 1 truncates toward zero", 1, 0, {-0.9, 0, 0}, {0.9, 0, 0}, false},
        {"kind 2 rounds alike", 2, 1, {20.04, 0, 0}, {20.01, 0, 0}, false},
        {"kind 2 rounds apart", 2, 1, {20.06, 0, 0}, {20.04, 0, 0}, true},
        {"kind 2 halves away from zero", 2, 0, {-2.5, 0, 0}, {-3.4, 0, 0}, false},
        {"kind 2 NaN against NaN", 2, 1, {NAN, 0, 0}, {NAN, 0, 0}, true},
        {"kind 2 number against NaN", 2, 1, {1, 0, 0}, {NAN, 0, 0}, true},
        {"kind 0 NaN against NaN", 0, 0, {NAN, 0, 0}, {NAN, 0, 0}, false},
        {"kind 0 NaN against a number", 0, 0, {NAN, 0, 0}, {1, 0, 0}, true},
        {"kind 0 far out of range", 0, 0, {1e300, 0, 0}, {1e301, 0, 0}, false},
        {"other kinds always change", 3, 0, {1, 0, 0}, {1, 0, 0}, true},
        {"aCALC aUSE aINIT do not count", 2, 2, {1, aCALC | aUSE | aINIT, 0}, {1, 0, 9}, false},
        {"aTEST counts", 0, 0, {1, 0, 0}, {1, aTEST, 0}, true},
        {"bit 16 counts", 0, 0, {1, 0x10000, 0}, {1, 0, 0}, true},
        {"aBAD counts", 0, 0, {1, aBAD, 0}, {1, 0, 0}, true},
        {"stored aFORCE makes every update a change", 0, 0, {1, aFORCE, 0}, {1, aFORCE, 0}, true},
        {"candidate aFORCE alone is a flag difference", 0, 0, {1, 0, 0}, {1, aFORCE, 0}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(muds_changed(r.kind, r.precision, r.a, r.b), r.changed);
    }
}

TEST(Muds, NormaliseAndMerge) {
    muDS v{0, 0xd0, 0};
    muds_normalize(v);
    EXPECT_EQ(v.flags, 0xb0u);
    v.flags = 0xd0;
    muds_normalize_strict(v);
    EXPECT_EQ(v.flags, 0x30u);
    v.flags = aOLD;
    muds_normalize_strict(v);
    EXPECT_EQ(v.flags, aOLD);
    v.flags = aREPL | aBAD;
    muds_normalize(v);
    EXPECT_EQ(v.flags, aREPL | aBAD);
    muds_normalize_strict(v);
    EXPECT_EQ(v.flags, aREPL);

    muDS d{1, 0x01, 100};
    muds_merge(d, muDS{2, 0x80, 200});
    EXPECT_TRUE(same(d, muDS{1, 0x81, 200}));
    muDS e{1, 0x01, 300};
    muds_merge(e, muDS{2, 0x80, -5});
    EXPECT_TRUE(same(e, muDS{1, 0x81, 300}));

    muDS c{};
    muds_copy(muDS{3, 4, 5}, c);
    EXPECT_TRUE(same(c, muDS{3, 4, 5}));
}

TEST(Muds, Int64ConversionIsDefinedEverywhere) {
    EXPECT_EQ(muds_int64(7.9), 7);
    EXPECT_EQ(muds_int64(-7.9), -7);
    EXPECT_EQ(muds_int64(1e300), std::numeric_limits<long long>::max());
    EXPECT_EQ(muds_int64(-1e300), std::numeric_limits<long long>::min());
    EXPECT_EQ(muds_int64(NAN), std::numeric_limits<long long>::min());
    EXPECT_EQ(muds_int64(-9223372036854775808.0), std::numeric_limits<long long>::min());
}

}  // namespace
