#include "muParser/muParserError.h"

#include <gtest/gtest.h>

#include <string>

#include "muParser/tm_expr_parser.h"
#include "tests/support/tm_test_support.h"

namespace {

TEST(MuParserError, MessageFillsPositionThenToken) {
    const mu::ParserError e(mu::ecUNEXPECTED_VAR, 12, "$POS$x", "a b ");
    EXPECT_EQ(e.GetMsg(), "Unexpected variable \"$POS$x\" found at position 12");
    EXPECT_EQ(e.GetCode(), mu::ecUNEXPECTED_VAR);
    EXPECT_EQ(e.GetPos(), 12);
    EXPECT_EQ(e.GetToken(), "$POS$x");
    EXPECT_EQ(e.GetExpr(), "a b ");

    const mu::ParserError own("pause twice");
    EXPECT_EQ(own.GetCode(), mu::ecUNDEFINED);
    EXPECT_EQ(own.GetPos(), -1);
    EXPECT_EQ(own.GetMsg(), "pause twice");
    EXPECT_EQ(own.GetToken(), "");
    const mu::ParserError at("bad", 4);
    EXPECT_EQ(at.GetCode(), mu::ecGENERIC);
    EXPECT_EQ(at.GetPos(), 4);
    const mu::ParserError coded(mu::ecTOO_FEW_PARAMS, 0, "ibit");
    EXPECT_EQ(coded.GetMsg(), "Too few parameters for function \"ibit\" at expression position 0");
}

TEST(MuParserError, TableHasEveryCodeWithItsKey) {
    EXPECT_STREQ(mu::ParserError::Key(0), "ecUNEXPECTED_OPERATOR");
    EXPECT_STREQ(mu::ParserError::Key(11), "ecMISSING_PARENS");
    EXPECT_STREQ(mu::ParserError::Key(29), "ecINTERNAL_ERROR");
    EXPECT_STREQ(mu::ParserError::Key(30), "");
    EXPECT_STREQ(mu::ParserError::Key(-1), "");
    for (int c = 0; c < mu::ecCOUNT; ++c) {
        SCOPED_TRACE(c);
        EXPECT_NE(std::string(mu::ParserError::DefaultText(c)), "");
        EXPECT_EQ(mu::ParserError::Text(c), mu::ParserError::DefaultText(c));
    }
}

std::string catalogue(const char* key) {
    const std::string k = key;
    if (k == "ecMISSING_PARENS") return "Klammer fehlt";
    if (k == "ecUNEXPECTED_EOF") return "Ende bei $POS$";
    return "";
}

std::string other_catalogue(const char*) {
    return "anders";
}

// Once per process, so it runs in a child of its own.
TEST(MuParserError, CatalogueTextsReplaceTheDefaultsOnce) {
    const int status = tm_test::run_in_child([] {
        tm_parser_localize_errors(nullptr);
        tm_parser_localize_errors(catalogue);
        tm_parser_localize_errors(other_catalogue);
        bool ok = mu::ParserError(mu::ecMISSING_PARENS).GetMsg() == "Klammer fehlt" &&
                  mu::ParserError(mu::ecUNEXPECTED_EOF, 3).GetMsg() == "Ende bei 3" &&
                  mu::ParserError(mu::ecUNEXPECTED_ARG_SEP, 1).GetMsg() ==
                      "Unexpected argument separator at position 1";
        std::unique_ptr<mu::Parser> p(tm_parser_create(false, 1000, other_catalogue, nullptr));
        p->AssignText("(1");
        try {
            p->Compute();
            ok = false;
        } catch (const mu::ParserError& e) {
            ok = ok && e.GetMsg() == "Klammer fehlt";
        }
        if (!ok) _exit(1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
