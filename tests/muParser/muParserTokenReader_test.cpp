#include "muParser/muParserTokenReader.h"

#include <gtest/gtest.h>

#include "tests/muParser/mu_test_env.h"

using mu_test::env;

namespace {

TEST(MuTokenReader, ErrorsWithCodeTokenAndPosition) {
    struct row {
        const char* text;
        int code;
        int pos;
        const char* token;
    } rows[] = {
        {"+5", mu::ecUNEXPECTED_OPERATOR, 0, "+"},
        {"2*+3", mu::ecUNEXPECTED_OPERATOR, 2, "+"},
        {"x%y", mu::ecUNASSIGNABLE_TOKEN, 1, "%y"},
        {"abs (x)", mu::ecUNASSIGNABLE_TOKEN, 0, "abs"},
        {"sin", mu::ecUNASSIGNABLE_TOKEN, 0, "sin"},
        {"nosuch + 1", mu::ecUNASSIGNABLE_TOKEN, 0, "nosuch"},
        {"1\t+ 2", mu::ecUNASSIGNABLE_TOKEN, 1, "\t+ 2"},
        {"order", mu::ecUNEXPECTED_OPERATOR, 0, "or"},
        {"1, 2", mu::ecUNEXPECTED_ARG_SEP, 1, ","},
        {"(1, 2)", mu::ecUNEXPECTED_ARG, 5, ")"},
        {"max(1, (2, 3))", mu::ecUNEXPECTED_ARG, 12, ")"},
        {"7 % (1, 2)", mu::ecUNEXPECTED_ARG, 9, ")"},
        {"min()", mu::ecTOO_FEW_PARAMS, 4, "min"},
        {"max()", mu::ecTOO_FEW_PARAMS, 4, "max"},
        {"abs()", mu::ecTOO_FEW_PARAMS, 4, "abs"},
        {"abs(1,2)", mu::ecTOO_MANY_PARAMS, 7, "abs"},
        {"if(1,2)", mu::ecTOO_FEW_PARAMS, 6, "if"},
        {"(1", mu::ecMISSING_PARENS, 2, ")"},
        {"1)", mu::ecUNEXPECTED_PARENS, 1, ")"},
        {"()", mu::ecUNEXPECTED_PARENS, 1, ")"},
        {"a(1)", mu::ecUNEXPECTED_PARENS, 1, "("},
        {"1 +", mu::ecUNEXPECTED_EOF, 3, ""},
        {"(", mu::ecUNEXPECTED_EOF, 1, ""},
        {"-", mu::ecUNEXPECTED_EOF, 1, ""},
        {"max(-, 1)", mu::ecUNEXPECTED_ARG_SEP, 5, ","},
        {"\"abc\"", mu::ecSTR_RESULT, -1, ""},
        {"\"abc\" + 1", mu::ecOPRT_TYPE_CONFLICT, 6, "+"},
        {"abs(\"a\\\"b\")", mu::ecVAL_EXPECTED, 10, "abs"},
        {"1 \"a\"", mu::ecUNEXPECTED_STR, 2, ""},
        {"\"abc", mu::ecUNTERMINATED_STRING, 0, "\""},
        {"x = y = 1", mu::ecUNEXPECTED_OPERATOR, 6, "="},
        {"4=7", mu::ecUNEXPECTED_OPERATOR, 1, "="},
        {"(a)=1", mu::ecUNEXPECTED_OPERATOR, 3, "="},
        {"- -x", mu::ecUNEXPECTED_OPERATOR, 2, "-"},
        {"--x", mu::ecUNEXPECTED_OPERATOR, 0, "-"},
        {"! $x", mu::ecUNEXPECTED_OPERATOR, 2, "$"},
        {"!$x", mu::ecUNASSIGNABLE_TOKEN, 0, "!$x"},
        {"!-x", mu::ecUNASSIGNABLE_TOKEN, 0, "!-x"},
        {"-_pi", mu::ecUNEXPECTED_OPERATOR, 0, "-"},  // "_" is a prefix-operator character
        {"%5", mu::ecUNEXPECTED_OPERATOR, 0, "%"},
        {"1 2", mu::ecUNEXPECTED_VAL, 2, "2"},
        {"a b", mu::ecUNEXPECTED_VAR, 2, "b"},
        {"1 sin(2)", mu::ecUNEXPECTED_FUN, 2, "sin"},
        {"", mu::ecEMPTY_EXPRESSION, -1, ""},
        {"   ", mu::ecEMPTY_EXPRESSION, -1, ""},
        {"\n1", mu::ecEMPTY_EXPRESSION, -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        env e;
        const auto f = e.fail(r.text);
        EXPECT_EQ(f.code, r.code) << f.message;
        EXPECT_EQ(f.pos, r.pos);
        EXPECT_EQ(f.token, r.token);
    }
}

TEST(MuTokenReader, ErrorMessagesCarryPositionAndToken) {
    env e;
    EXPECT_EQ(e.fail("abs(1, 2)").message,
              "Too many parameters for function \"abs\" at expression position 8");
    EXPECT_EQ(e.fail("+5").message, "Unexpected operator \"+\" found at position 0");
    EXPECT_EQ(e.fail("(1").message, "Missing parenthesis");
    EXPECT_EQ(e.fail("1 +").message, "Unexpected end of expression at position 3");
    try {
        e.statement("a +")->Compute();
        ADD_FAILURE() << "no error";
    } catch (const mu::ParserError& err) {
        EXPECT_EQ(err.GetExpr(), "a + ");
    }
}

TEST(MuTokenReader, WhatReadsAndWhatDoesNot) {
    env e;
    e.set("x", 7);
    e.set("y", 2);
    struct row {
        const char* text;
        double expected;
    } rows[] = {
        {"x % 2", 1},      {"x%2", 1},     {"x % y", 1},   {"!x", 0},        {"-(-x)", 7},
        {"!($x)", 0},      {"x>=y", 1},    {"x<=y", 0},    {"x==y", 0},      {"x!=y", 1},
        {"x>-y", 1},       {"abs(-x)", 7}, {"1e2", 100},   {"2.5e-1", 0.25}, {"x=y", 2},
        {"x = x == y", 0}, {"x and y", 1}, {"x xor y", 0}, {"\t3", 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(e.eval(r.text).value, r.expected);
        e.set("x", 7);
        e.set("y", 2);
    }
}

}  // namespace
