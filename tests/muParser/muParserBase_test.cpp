#include "muParser/muParserBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "tests/muParser/mu_test_env.h"

using mu_test::env;
using mu_test::same;
using mu_test::show;

namespace {

TEST(MuParser, PrecedenceAndSigns) {
    struct row {
        const char* text;
        double a, b, c;
        double expected;
    } rows[] = {
        {"-2^2", 0, 0, 0, -4},
        {"2^3^2", 0, 0, 0, 64},
        {"2^-1", 0, 0, 0, 0.5},
        {"2*-3", 0, 0, 0, -6},
        {"2 - -3", 0, 0, 0, 5},
        {"-5", 0, 0, 0, -5},
        {"-a*b", 2, 3, 0, -6},
        {"-(-a)", 4, 0, 0, 4},
        {"!a == b", 0, 2, 0, 0},  // (!a) == b, where !(a == b) would be 1
        {"7 % (3) ^ 2", 0, 0, 0, 1},
        {"7 % 3 ^ 2", 0, 0, 0, 7},
        {"7 % 3", 0, 0, 0, 1},
        {"-7 % 3", 0, 0, 0, -1},
        {"7.9 % 2.5", 0, 0, 0, 1},
        {"5 % 0.4", 0, 0, 0, 0},
        {"x%2", 0, 0, 0, 0},
        {"2 * 7 % (4)", 0, 0, 0, 2},
        {"1 + 7 % (4)", 0, 0, 0, 4},
        {"a > 1 and b or c", 0, 0, 1, 1},  // ((a > 1) and b) or c; a > 1 and (b or c) is 0
        {"a or b and c", 1, 0, 0, 1},      // a or (b and c)
        {"a xor b or c", 1, 1, 1, 1},
        {"1 < 2 == 1", 0, 0, 0, 1},
        {"10 - 4 - 3", 0, 0, 0, 3},
        {"12 / 3 / 2", 0, 0, 0, 2},
        {"1 + 2 * 3", 0, 0, 0, 7},
        {"(1 + 2) * 3", 0, 0, 0, 9},
        {"1e3 + .5", 0, 0, 0, 1000.5},
        {"_pi", 0, 0, 0, 3.141592653589793},
        {"_aBAD + _aOLD", 0, 0, 0, 192},
        {"_calct", 0, 0, 0, 1000},
        {"1 + 2\n+ 100", 0, 0, 0, 3},
        {"1 +\t2", 0, 0, 0, 3},
        {"  4  ", 0, 0, 0, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        env e;
        e.set("a", r.a);
        e.set("b", r.b);
        e.set("c", r.c);
        EXPECT_EQ(e.eval(r.text).value, r.expected);
    }
}

TEST(MuParser, ModuloKeepsTheDividendAloneForAZeroDivisor) {
    env e;
    e.set("a", 5, aOLD, 100);
    e.set("b", 0.4, aBAD, 200);
    EXPECT_TRUE(same(e.eval("a % b"), muDS{0, aOLD, 100}));
    EXPECT_TRUE(same(e.eval("a % 0.4"), muDS{0, aOLD, 100}));
    e.set("b", 3, aBAD, 200);
    EXPECT_TRUE(same(e.eval("a % b"), muDS{2, aOLD | aBAD, 200}));
    // The lowest 64-bit value modulo -1 has no quotient; it gives 0.
    EXPECT_EQ(e.eval("-1e19 % -1").value, 0);
    EXPECT_EQ(e.eval("1e300 % 7").value, static_cast<double>(9223372036854775807LL % 7));
}

TEST(MuParser, FlagsAndTimesOfOperators) {
    struct row {
        const char* name;
        const char* text;
        muDS a, b, c;
        muDS expected;
    } rows[] = {
        {"or: a decides", "a or b", {1, aBAD, 100}, {0, aOLD, 200}, {}, {1, aBAD, 100}},
        {"or: b decides", "a or b", {0, aBAD, 100}, {1, aOLD, 50}, {}, {1, aOLD, 50}},
        {"or: both zero", "a or b", {0, aBAD, 100}, {0, aOLD, 200}, {}, {0, aBAD | aOLD, 200}},
        {"and merges", "a and b", {1, aBAD, 300}, {0, aOLD, 200}, {}, {0, aBAD | aOLD, 300}},
        {"xor merges", "a xor b", {1, aOV, 1}, {0, aOLD, 2}, {}, {1, aOV | aOLD, 2}},
        {"plus merges", "a + b", {1, 0x1, 100}, {2, 0x80, 200}, {}, {3, 0x81, 200}},
        {"plus, later time left", "a + b", {1, 0x1, 300}, {2, 0x80, 200}, {}, {3, 0x81, 300}},
        {"number adds nothing", "a + 1", {1, aOLD, 100}, {}, {}, {2, aOLD, 100}},
        {"compare merges", "a < b", {1, aOV, 5}, {2, aHAND, 9}, {}, {1, aOV | aHAND, 9}},
        {"NaN compares unequal", "a != a", {NAN, 0, 0}, {}, {}, {1, 0, 0}},
        {"NaN is not equal", "a == a", {NAN, 0, 0}, {}, {}, {0, 0, 0}},
        {"minus keeps", "-a", {2, aBAD, 7}, {}, {}, {-2, aBAD, 7}},
        {"not keeps", "!a", {0, aOLD, 7}, {}, {}, {1, aOLD, 7}},
        {"$ uncertain true", "$a", {5, aUNC, 7}, {}, {}, {0, aUNC, 7}},
        {"$ invalid true", "$a", {5, aBAD, 7}, {}, {}, {0, aBAD, 7}},
        {"$ old only", "$a", {5, aOLD, 7}, {}, {}, {5, aOLD, 7}},
        {"$ uncertain zero", "$a", {0, aUNC, 7}, {}, {}, {0, aUNC, 7}},
        {"if false", "if(c, a, b)", {1, aOV, 100}, {2, aOLD, 200}, {0, aBAD, 300}, {2, aOLD | aBAD, 300}},
        {"if true", "if(c, a, b)", {1, aOV, 100}, {2, aOLD, 200}, {1, aBAD, 50}, {1, aOV | aBAD, 100}},
        {"min equal values", "min(a, b, c)", {3, 0, 1}, {1, aOV, 10}, {1, aUNC, 20}, {1, aOV, 10}},
        {"max first wins", "max(b, c, a)", {3, aBAD, 5}, {3, aOV, 10}, {1, aUNC, 20}, {3, aOV, 10}},
        {"sum merges", "sum(a, b)", {1, 0x1, 100}, {2, 0x80, 300}, {}, {3, 0x81, 300}},
        {"avg of numbers", "avg(2, 4, 6)", {}, {}, {}, {4, 0, 0}},
        {"avg merges", "avg(a, b, c)", {1, aOV, 9}, {2, aBAD, 3}, {6, 0, 4}, {3, aOV | aBAD, 9}},
        {"function keeps", "sqrt(a)", {16, aHAND, 42}, {}, {}, {4, aHAND, 42}},
        {"assignment", "x = a + 1", {1, aOLD, 100}, {}, {}, {2, aOLD, 100}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env e;
        e.vars["a"] = r.a;
        e.vars["b"] = r.b;
        e.vars["c"] = r.c;
        const muDS got = e.eval(r.text);
        EXPECT_TRUE(same(got, r.expected)) << show(got);
    }
}

TEST(MuParser, AssignmentStoresTheWholeValue) {
    env e;
    e.set("a", 1, aOLD, 100);
    e.set("x", 9, aCALC | aUSE, 5);
    e.eval("x = a + 1");
    EXPECT_TRUE(same(e.vars["x"], muDS{2, aOLD, 100})) << show(e.vars["x"]);
}

TEST(MuParser, StandardFunctions) {
    struct row {
        const char* text;
        double expected;
    } rows[] = {
        {"sin(0.5)", std::sin(0.5)},
        {"cos(0.5)", std::cos(0.5)},
        {"tan(0.5)", std::tan(0.5)},
        {"asin(0.5)", std::asin(0.5)},
        {"acos(0.5)", std::acos(0.5)},
        {"atan(0.5)", std::atan(0.5)},
        {"sinh(0.5)", std::sinh(0.5)},
        {"cosh(0.5)", std::cosh(0.5)},
        {"tanh(0.5)", std::tanh(0.5)},
        {"asinh(0.5)", std::log(0.5 + std::sqrt(1.25))},
        {"acosh(2)", std::log(2 + std::sqrt(3.0))},
        {"atanh(0.5)", 0.5 * std::log(1.5 / 0.5)},
        {"log2(8)", 3},
        {"log10(1000)", 3},
        {"log(1000)", 3},
        {"ln(_e)", 1},
        {"exp(1)", std::exp(1.0)},
        {"sqrt(2)", std::sqrt(2.0)},
        {"sign(-3)", -1},
        {"sign(3)", 1},
        {"sign(0)", 0},
        {"rint(2.5)", 3},
        {"rint(-2.5)", -2},
        {"abs(-2)", 2},
        {"sum(1, 2, 3)", 6},
        {"min(3, 1, 2)", 1},
        {"max(3, 1, 2)", 3},
        {"if(0, 1, 2)", 2},
        {"sqrt(-1) != sqrt(-1)", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        env e;
        EXPECT_DOUBLE_EQ(e.eval(r.text).value, r.expected);
    }
    env e;
    EXPECT_TRUE(std::signbit(e.eval("sign(-0.0)").value));
    EXPECT_TRUE(std::signbit(e.eval("-0").value));
    EXPECT_FALSE(std::signbit(e.eval("abs(-0)").value));
}

// Every operator and function: the parse pass and the compiled form agree,
// and the compiled form reads each variable's storage when it runs.
TEST(MuParser, CompiledFormMatchesTheParsePass) {
    const char* statements[] = {
        "a <= b",
        "a >= b",
        "a != b",
        "a == b",
        "a < b",
        "a > b",
        "a + b",
        "a - b",
        "a * b",
        "a / b",
        "a ^ b",
        "a and b",
        "a or b",
        "b or a",
        "a xor b",
        "x = a + b",
        "-a",
        "!a",
        "$a",
        "a % b",
        "a % (b) ^ 2",
        "sin(a)",
        "cos(a)",
        "tan(a)",
        "asin(c)",
        "acos(c)",
        "atan(a)",
        "sinh(a)",
        "cosh(a)",
        "tanh(a)",
        "asinh(a)",
        "acosh(a)",
        "atanh(c)",
        "log2(a)",
        "log10(a)",
        "log(a)",
        "ln(a)",
        "exp(a)",
        "sqrt(a)",
        "sign(b - a)",
        "rint(a)",
        "abs(b - a)",
        "if(c, a, b)",
        "sum(a, b, c)",
        "avg(a, b, c)",
        "min(a, b, c)",
        "max(a, b, c)",
        "a + 2 * _pi - _e",
        "if(a > b, min(a, 1), max(b, c)) + sum(a) * -c",
        "!(a and $b) or c",
        "_aBAD",
        "a",
        "(x = a) + x",
        "x + (x = b)",
    };
    const muDS before[] = {{2, aOV, 100}, {3, aOLD, 50}, {0.5, aUNC, 75}};
    const muDS after[] = {{5, aBAD, 400}, {-1, aHAND, 600}, {0, 0, 10}};
    for (const char* text : statements) {
        SCOPED_TRACE(text);
        env e;
        e.vars["a"] = before[0];
        e.vars["b"] = before[1];
        e.vars["c"] = before[2];
        auto compiled = e.statement(text);
        const muDS parsed = compiled->Compute();
        e.vars["x"] = muDS{0, 0, 0};
        const muDS again = compiled->Compute();
        EXPECT_TRUE(same(parsed, again)) << show(parsed) << " then " << show(again);
        EXPECT_TRUE(compiled->IsCompiled());

        e.vars["a"] = after[0];
        e.vars["b"] = after[1];
        e.vars["c"] = after[2];
        e.vars["x"] = muDS{0, 0, 0};
        const muDS from_compiled = compiled->Compute();
        e.vars["x"] = muDS{0, 0, 0};
        const muDS from_parse = e.statement(text)->Compute();
        EXPECT_TRUE(same(from_compiled, from_parse))
            << show(from_compiled) << " against " << show(from_parse);
    }
}

TEST(MuParser, ConstantStatementReturnsItsNumber) {
    env e;
    auto p = e.statement("42");
    EXPECT_TRUE(same(p->Compute(), muDS{42, 0, 0}));
    EXPECT_EQ(p->CompiledSize(), 2u);
    EXPECT_TRUE(same(p->Compute(), muDS{42, 0, 0}));
}

TEST(MuParser, FailedParseFailsAgainAndNewTextParsesAfresh) {
    env e;
    auto p = e.statement("1 +");
    for (int i = 0; i < 2; ++i) {
        try {
            p->Compute();
            ADD_FAILURE() << "no error";
        } catch (const mu::ParserError& err) {
            EXPECT_EQ(err.GetCode(), mu::ecUNEXPECTED_EOF);
        }
        EXPECT_FALSE(p->IsCompiled());
    }
    p->AssignText("1 + 2");
    EXPECT_EQ(p->Compute().value, 3);
    mu::Parser fresh;
    try {
        fresh.Compute();
        ADD_FAILURE() << "no error";
    } catch (const mu::ParserError& err) {
        EXPECT_EQ(err.GetCode(), mu::ecUNEXPECTED_EOF);
        EXPECT_EQ(err.GetPos(), 0);
    }
}

TEST(MuParser, CollectNamesListsDefinedAndUndefinedNames) {
    env e;
    e.set("a", 2, aOLD, 7);
    auto p = e.statement("a + zz * 3 + abs(b)");
    const auto& names = p->CollectNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.at("a"), &e.vars["a"]);
    EXPECT_EQ(names.at("b"), &e.vars["b"]);
    EXPECT_EQ(names.at("zz"), nullptr);
    EXPECT_TRUE(same(p->Compute(), muDS{2, aOLD, 7}));
    // Without collecting, the undefined name is an error again.
    p->AssignText("zz + 1");
    EXPECT_THROW(p->Compute(), mu::ParserError);
    // An assignment to an undefined name leaves the zero that such names read.
    p->AssignText("zz = 5");
    p->CollectNames();
    p->AssignText("zz + yy");
    EXPECT_EQ(p->CollectNames().size(), 2u);
    EXPECT_TRUE(same(p->Compute(), muDS{0, 0, 0}));
}

int real_calls = 0;
std::vector<double> stand_in_args;
muDS counted_real(const muDS& x) {
    ++real_calls;
    return x;
}
muDS stand_in(const muDS& x) {
    stand_in_args.push_back(x.value);
    return muDS{1, 0, 0};
}
muDS stand_in_refusing(const muDS&) {
    throw mu::ParserError("refused");
}
muDS stand_in_of_two(const muDS&, const muDS&) {
    ++real_calls;
    return muDS{1, 0, 0};
}

TEST(MuParser, CollectingQuietlyReadsNoVariableAssignsNothingAndCallsOnlyStandIns) {
    env e;
    e.set("a", 5, aOLD, 7);
    e.set("x", 9, aBAD, 8);
    e.core->AddFunction("f", counted_real);
    e.core->AddFunction("g", counted_real);
    e.core->AddFunction("h", counted_real);
    mu::funmap_type calls;
    {
        mu::Parser twins;
        twins.AddFunction("f", stand_in);
        twins.AddFunction("h", stand_in_of_two);
        calls = twins.Definitions()->functions;
    }
    real_calls = 0;
    stand_in_args.clear();
    auto p = e.statement("x = a + f(a) + g(1) + h(2) + zz");
    const auto& names = p->CollectNamesQuiet(&calls);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.at("a"), &e.vars["a"]);
    EXPECT_EQ(names.at("x"), &e.vars["x"]);
    EXPECT_EQ(names.at("zz"), nullptr);
    EXPECT_TRUE(same(e.vars["x"], muDS{9, aBAD, 8}));
    // f through its stand-in, which saw a as zero; g has none, and h's takes
    // another count: neither runs.
    EXPECT_EQ(stand_in_args, std::vector<double>{0});
    EXPECT_EQ(real_calls, 0);
    EXPECT_FALSE(p->IsCompiled());
    // Without stand-ins nothing is called at all; the next Compute
    // evaluates for real.
    p->AssignText("x = a + f(a)");
    p->CollectNamesQuiet(nullptr);
    EXPECT_EQ(real_calls, 0);
    EXPECT_TRUE(same(p->Compute(), muDS{10, aOLD, 7}));
    EXPECT_EQ(real_calls, 1);
    EXPECT_TRUE(same(e.vars["x"], muDS{10, aOLD, 7}));

    // A stand-in's error passes; parse errors are those of a real parse.
    calls["f"].fun = reinterpret_cast<mu::generic_fun_type>(stand_in_refusing);
    p->AssignText("f(a)");
    EXPECT_THROW(p->CollectNamesQuiet(&calls), mu::ParserError);
    p->AssignText("a +");
    try {
        p->CollectNamesQuiet(&calls);
        ADD_FAILURE() << "no error";
    } catch (const mu::ParserError& err) {
        EXPECT_EQ(err.GetCode(), mu::ecUNEXPECTED_EOF);
    }
    p->AssignText("a + 1");
    EXPECT_EQ(p->CollectNamesQuiet(&calls).size(), 1u);
    EXPECT_TRUE(same(p->Compute(), muDS{6, aOLD, 7}));
}

TEST(MuParser, SignalMayBearAFunctionName) {
    env e;
    muDS abs_signal{10, 0, 0};
    e.core->AddVariable("abs", &abs_signal);
    EXPECT_EQ(e.eval("abs + abs(-2)").value, 12);
}

muDS twice(const muDS& x) {
    return muDS{2 * x.value, x.flags, x.time};
}
muDS thrice(const muDS& x) {
    return muDS{3 * x.value, x.flags, x.time};
}
muDS first(const muDS& a, const muDS&) {
    return a;
}
muDS own_error(const muDS&) {
    throw mu::ParserError("no such thing");
}

TEST(MuParser, Definitions) {
    struct row {
        const char* name;
        std::function<void(mu::Parser&)> define;
        int code;  // -100: accepted
    } rows[] = {
        {"named binary operator", [](mu::Parser& p) { p.AddBinaryOperator("mod", first, 5); }, -100},
        {"built-in operator", [](mu::Parser& p) { p.AddBinaryOperator("+", first, 5); },
         mu::ecBUILTIN_OVERLOAD},
        {"built-in word", [](mu::Parser& p) { p.AddBinaryOperator("and", first, 5); },
         mu::ecBUILTIN_OVERLOAD},
        {"operator characters", [](mu::Parser& p) { p.AddBinaryOperator("m:d", first, 5); },
         mu::ecINVALID_NAME},
        {"function with a digit first", [](mu::Parser& p) { p.AddFunction("1abc", twice); },
         mu::ecINVALID_NAME},
        {"function with a blank", [](mu::Parser& p) { p.AddFunction("a b", twice); }, mu::ecINVALID_NAME},
        {"empty name", [](mu::Parser& p) { p.AddFunction("", twice); }, mu::ecINVALID_NAME},
        {"function name with colon", [](mu::Parser& p) { p.AddFunction("dev:f", twice); }, -100},
        {"null function", [](mu::Parser& p) { p.AddFunction("f", static_cast<mu::fun_type1>(nullptr)); },
         mu::ecINVALID_FUN_PTR},
        {"variable named like a constant",
         [](mu::Parser& p) {
             static muDS v;
             p.AddVariable("_pi", &v);
         },
         mu::ecNAME_CONFLICT},
        {"null variable", [](mu::Parser& p) { p.AddVariable("v", nullptr); }, mu::ecINVALID_VAR_PTR},
        {"variable with a digit first",
         [](mu::Parser& p) {
             static muDS v;
             p.AddVariable("9v", &v);
         },
         mu::ecINVALID_NAME},
        {"function after operator",
         [](mu::Parser& p) {
             p.AddBinaryOperator("mod", first, 5);
             p.AddFunction("mod", twice);
         },
         mu::ecNAME_CONFLICT},
        {"operator after function", [](mu::Parser& p) { p.AddBinaryOperator("sin", first, 5); },
         mu::ecNAME_CONFLICT},
        {"prefix after function",
         [](mu::Parser& p) {
             p.AddFunction("_", twice);
             p.AddPrefixOperator("_", twice, 5);
         },
         mu::ecNAME_CONFLICT},
        {"prefix and binary share",
         [](mu::Parser& p) {
             p.AddPrefixOperator("~", twice, 5);
             p.AddBinaryOperator("~", first, 5);
         },
         -100},
        {"prefix characters", [](mu::Parser& p) { p.AddPrefixOperator("n", twice, 5); }, mu::ecINVALID_NAME},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        mu::Parser p;
        const size_t before = p.Definitions()->functions.size() + p.Definitions()->binary_oprt.size();
        int code = -100;
        try {
            r.define(p);
        } catch (const mu::ParserError& e) {
            code = e.GetCode();
        }
        EXPECT_EQ(code, r.code);
        if (code != -100 && std::string(r.name).find(" after ") == std::string::npos) {
            EXPECT_EQ(p.Definitions()->functions.size() + p.Definitions()->binary_oprt.size(), before);
        }
    }
}

TEST(MuParser, RedefinitionReplacesAndFunctionErrorsPassThrough) {
    env e;
    e.core->AddFunction("f", twice);
    EXPECT_EQ(e.eval("f(2)").value, 4);
    e.core->AddFunction("f", thrice);
    EXPECT_EQ(e.eval("f(2)").value, 6);
    e.core->AddFunction("g", own_error);
    const auto f = e.fail("g(1)");
    EXPECT_EQ(f.code, mu::ecUNDEFINED);
    EXPECT_EQ(f.pos, -1);
    EXPECT_EQ(f.message, "no such thing");
}

TEST(MuParser, SharingParsersLeaveTheDefinitionsToTheirOwner) {
    env e;
    {
        mu::Parser sharing(e.core->Definitions());
        EXPECT_EQ(sharing.Definitions(), e.core->Definitions());
        sharing.AssignText("a + 1");
        EXPECT_EQ(sharing.Compute().value, 1);
    }
    // Still there after the sharing parser is gone.
    EXPECT_EQ(e.eval("max(a, 2)").value, 2);
}

// Numbers read with "." and arguments split at "," whatever locale another
// thread sets for the process.
TEST(MuParser, NumbersIgnoreTheProcessLocale) {
    std::locale german;
    try {
        german = std::locale("de_DE.UTF-8");
    } catch (const std::exception&) {
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/deps/locales.sh generates it)";
    }
    if (std::use_facet<std::numpunct<char>>(german).decimal_point() != ',') {
        GTEST_SKIP() << "locale de_DE.UTF-8 has no decimal comma here (no locale data for this C library)";
    }
    const std::locale saved = std::locale::global(std::locale::classic());
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> parsers;
    env e;
    for (int t = 0; t < 3; ++t) {
        parsers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                mu::Parser p(e.core->Definitions());
                p.AssignText("1.5 + max(2.25, 0,5)");
                if (p.Compute().value != 6.5) ++wrong;  // 1.5 + max(2.25, 0, 5)
            }
        });
    }
    std::thread setter([&] {
        std::locale::global(german);
        go = true;
    });
    // A second runtime core defining its parser meanwhile must not disturb
    // the parses either.
    std::thread definer([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) delete tm_parser_create(true, 1000, nullptr, nullptr);
    });
    setter.join();
    definer.join();
    for (auto& t : parsers) t.join();
    EXPECT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), ',');
    mu::Parser p(e.core->Definitions());
    p.AssignText("1.5");
    EXPECT_EQ(p.Compute().value, 1.5);
    std::locale::global(saved);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MuParser, DecimalPointOfTheDefinitions) {
    mu::Parser p;
    p.SetDecimalPoint(',');
    p.SetArgumentSeparator(';');
    p.AssignText("max(1,5; 2)");
    EXPECT_EQ(p.Compute().value, 2);
    p.AssignText("1,5 + 1");
    EXPECT_EQ(p.Compute().value, 2.5);
    p.SetArgumentSeparator(',');
    try {
        p.AssignText("1");
        ADD_FAILURE() << "no error";
    } catch (const mu::ParserError& err) {
        EXPECT_EQ(err.GetCode(), mu::ecLOCALE);
    }
    // Another record's decimal point is untouched.
    mu::Parser other;
    other.AssignText("1.5");
    EXPECT_EQ(other.Compute().value, 1.5);
}

}  // namespace
