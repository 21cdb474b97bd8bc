#include "core/tm_expr_funcs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/tm_sig.h"
#include "muParser/tm_expr_parser.h"
#include "tests/muParser/mu_test_env.h"

namespace {

long long fake_now = 1700000000123LL;
long long fake_clock() {
    return fake_now;
}

using mu_test::show;

// Inputs with distinct flags and times, so that a result shows whose it took.
const std::map<std::string, muDS> input_values = {
    {"t1", {1, 0, 1000}},    {"f0", {0, 0, 2000}},    {"tu", {1, aUNC, 3000}},    {"fu", {0, aUNC, 4000}},
    {"tb", {1, aBAD, 5000}}, {"fb", {0, aBAD, 6000}}, {"n", {131073, aOV, 7000}},
};
constexpr muDS old_value{7, aOLD, 9000};

// A runtime core's parser with the system functions, the inputs above as
// signals and a context whose signal (self) and old value each case sets.
class ExprFuncs : public ::testing::Test {
protected:
    ExprFuncs() : scope_(ctx_) {
        for (const auto& [name, v] : input_values) inputs_[name] = v;
        ctx_.sig = &self_;
        ctx_.old = old_value;
        ctx_.now_ms = fake_clock;
        define(false);
    }

    void define(bool check_mode) {
        core_.reset(tm_parser_create(check_mode, 1000, nullptr, tm_expr_define_functions));
        for (auto& [name, v] : inputs_) core_->AddVariable(name, &v);
    }

    // The statement's value; its compiled form must give the same. The
    // second run starts from the same pause mark, as the checks' second
    // parse does.
    muDS eval(const std::string& text) {
        mu::Parser p(core_->Definitions());
        p.AssignText(text);
        const bool mark = ctx_.pause_mark;
        const muDS first = p.Compute();
        const bool marked = ctx_.pause_mark;
        ctx_.pause_mark = mark;
        EXPECT_EQ(show(p.Compute()), show(first)) << "compiled form of " << text;
        ctx_.pause_mark = marked;
        return first;
    }

    // The error the statement raises; code 99 when it raises none.
    mu::ParserError error_of(const std::string& text) {
        try {
            eval(text);
        } catch (const mu::ParserError& e) {
            return e;
        }
        return mu::ParserError(mu::ecINTERNAL_ERROR, 99, "none");
    }

    std::map<std::string, muDS> inputs_;
    tm_sig self_;
    tm_expr_context ctx_;
    tm_expr_scope scope_;
    std::unique_ptr<mu::Parser> core_;
};

constexpr muDS off_self{0, aOLD, 8000};
constexpr muDS on_self{1, 0, 500};

TEST_F(ExprFuncs, RunModeTable) {
    const struct {
        const char* text;
        muDS self;
        muDS want;
    } rows[] = {
        {"self()", on_self, on_self},
        {"old()", on_self, old_value},
        {"key(t1, t1)", off_self, {0, 0, 1000}},
        {"key(f0, tb)", off_self, {1, aBAD, 5000}},
        {"key(f0, f0)", off_self, old_value},
        {"ts2make(0)", off_self, {0, aUNC, 0}},
        {"ts2make(2)", off_self, {1, 0, 0}},
        {"ts2make(1.5)", off_self, {1, 0, 0}},
        {"ts2make(tu)", off_self, {0, 0, 3000}},
        {"ts2make(3)", off_self, {1, aUNC, 0}},
        {"ts2self()", {2, aOLD, 500}, {1, aOLD, 500}},
        {"ts2(t1, f0)", off_self, {1, 0, 2000}},
        {"ts2(t1, t1)", off_self, {1, aUNC, 1000}},
        {"ts2(tu, f0)", off_self, {1, 0, 3000}},
        {"ts2(fb, f0)", off_self, {0, aBAD | aUNC, 6000}},
        {"tson(tu)", off_self, {1, 0, 3000}},
        {"tsof(tu)", off_self, {1, 0, 3000}},
        {"tsof(t1)", off_self, {0, 0, 1000}},
        {"tsof(fb)", off_self, {1, aBAD, 6000}},
        {"ts2not()", {1, aUNC, 500}, {1, aUNC, 500}},
        {"ts2not()", on_self, {0, 0, 500}},
        {"rel(5, t1)", off_self, {1, 0, 1000}},
        {"rel(5, f0)", off_self, {1, 0, 2000}},
        {"rel(5, tu)", off_self, {0, 0, 3000}},
        {"rel(5, tb)", off_self, {0, aBAD, 5000}},
        // Without a pause state nothing is held back.
        {"rel(5, fu)", on_self, {0, 0, 4000}},
        {"TU1(f0)", off_self, {1, aOLD, 8000}},
        {"TU1(tb)", on_self, {1, aBAD, 5000}},
        {"TU1(f0)", on_self, {0, 0, 2000}},
        {"TU0(t1)", off_self, {1, aOLD, 8000}},
        {"TU0(f0)", off_self, {0, aOLD, 8000}},
        {"TU0(fb)", on_self, {1, 0, 500}},
        {"TU(tb, f0)", off_self, {1, aOLD | aBAD, 8000}},
        {"TU(t1, fb)", on_self, {0, aBAD, 6000}},
        {"bit(5, 2)", off_self, {1, 0, 0}},
        {"bit(5, 33)", off_self, {0, 0, 0}},
        {"bit(-1, 31)", off_self, {1, 0, 0}},
        {"bit(n, 17)", off_self, {1, aOV, 7000}},
        {"ibit(1, 0, 1)", off_self, {5, 0, 0}},
        {"ibit(t1, f0, tb, fb)", off_self, {5, aBAD, 6000}},
        {"byte(4660, 1)", off_self, {18, 0, 0}},
        {"byte(-1, 3)", off_self, {255, 0, 0}},
        {"ibyte(52, 18)", off_self, {4660, 0, 0}},
        {"ibyte(-1, 259, n)", off_self, {66559, aOV, 7000}},
        {"word(131073, 1)", off_self, {2, 0, 0}},
        {"word(n, 0)", off_self, {1, aOV, 7000}},
        {"iword(1, 2)", off_self, {131073, 0, 0}},
        {"iword(65535, 65535)", off_self, {4294967295.0, 0, 0}},
        {"iword(65537, 0)", off_self, {1, 0, 0}},
        {"filtr(10)", {12, 0, 500}, {12, aBAD, 500}},
        {"filtr(10, 5)", {3, 0, 500}, {3, aBAD, 500}},
        {"filtr(10, 5)", {7, aOLD, 500}, {7, aOLD, 500}},
        {"ignor(10, 5)", {12, 0, 500}, old_value},
        {"ignor(10)", {3, 0, 500}, {3, 0, 500}},
        {"round(2.375, 2)", off_self, {2.38, 0, 0}},
        {"round(-2.5, 0)", off_self, {-3, 0, 0}},
        {"round(1234.5, -2)", off_self, {1200, 0, 0}},
        {"round(fb, 3)", off_self, {0, aBAD, 6000}},
        {"ceil(-1.5)", off_self, {-1, 0, 0}},
        {"floor(aadd(_aOLD, -1.5))", off_self, {-2, aOLD, 0}},
        {"aget(_aBAD, tb)", off_self, {1, aBAD, 5000}},
        {"aget(_aOLD + _aUNC, tb)", off_self, {0, aBAD, 5000}},
        {"aset(1, _aOLD, tb)", off_self, {1, aBAD | aOLD, 5000}},
        {"aset(f0, _aBAD, tb)", off_self, {1, 0, 5000}},
        {"aadd(_aUNC, f0)", off_self, {0, aUNC, 2000}},
        {"adel(_aBAD, fb)", off_self, {0, 0, 6000}},
        {"AND(t1, f0, tb)", off_self, {0, 0, 2000}},
        {"AND(t1, tu, 5)", off_self, {1, aUNC, 3000}},
        {"AND(fb, t1)", off_self, {0, aBAD, 6000}},
        {"OR(fu, tb, t1)", off_self, {1, aBAD, 5000}},
        {"OR(f0, fb)", off_self, {0, aBAD, 6000}},
        {"OR(tu)", off_self, {1, aUNC, 3000}},
        {"pow(2, 10)", off_self, {1024, 0, 0}},
        {"pow(tb, fb)", off_self, {1, aBAD, 6000}},
        {"dtUTC(tb)", off_self, {5000, aBAD, 5000}},
        {"dtSet(t1, 12345)", off_self, {1, 0, 12345}},
        {"dtSet(tb, f0)", off_self, {1, aBAD, 0}},
        {"dtCur()", off_self, {1700000000123.0, 0, 0}},
        {"dtYear(dtCur())", off_self, {2023, 0, 0}},
        {"dtMon(1700000000123)", off_self, {11, 0, 0}},
        {"dtDay(1700000000123)", off_self, {14, 0, 0}},
        {"dtwDay(1700000000123)", off_self, {2, 0, 0}},
        {"dtHour(aadd(_aOLD, 1700000000123))", off_self, {22, aOLD, 0}},
        {"dtMin(1700000000123)", off_self, {13, 0, 0}},
        {"dtSec(1700000000123)", off_self, {20, 0, 0}},
        {"dtmSec(1700000000123)", off_self, {123, 0, 0}},
        {"msDay(2)", off_self, {172800000, 0, 0}},
        {"msHour(1.9)", off_self, {3600000, 0, 0}},
        {"msMin(tb)", off_self, {60000, aBAD, 5000}},
        {"msSec(-3)", off_self, {-3000, 0, 0}},
        {"dtBuild(2024, 2, 29, 12, 30, 15, 250)", off_self, {1709209815250.0, 0, 0}},
        {"dtBuild(2024)", off_self, {1704067200000.0, 0, 0}},
        {"dtBuild(2024, aadd(_aOLD, 1))", off_self, {1704067200000.0, aOLD, 0}},
        {"rgb(255, 128, 1)", off_self, {16744449, 0, 0}},
        {"rgb(257, -1, tb)", off_self, {130817, aBAD, 5000}},
        {"switch(7, t1, f0, tb)", off_self, {1, aBAD, 5000}},
        {"switch(-2, t1, f0, tb)", off_self, {1, 0, 1000}},
        {"switch(0.5, t1, f0, tb)", off_self, {0, 0, 2000}},
        {"switch(aadd(_aOLD, 1.4), t1, f0, tb)", off_self, {0, aOLD, 2000}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        self_.value = r.self;
        try {
            EXPECT_EQ(show(eval(r.text)), show(r.want));
        } catch (const mu::ParserError& e) {
            ADD_FAILURE() << e.GetMsg();
        }
    }
}

TEST_F(ExprFuncs, LocalTimeIsStandardTimeOfTheZone) {
    tzset();
    const muDS v = eval("dtLOC(tb)");
    EXPECT_EQ(v.value, 5000.0 - 1000.0 * static_cast<double>(timezone));
    EXPECT_EQ(v.flags, aBAD);
    EXPECT_EQ(v.time, 5000);
}

TEST_F(ExprFuncs, EveryFunctionIsDefinedWithItsTwin) {
    const struct {
        const char* name;
        int argc;  // -1: one or more
        bool twin;
    } rows[] = {
        {"self", 0, true},     {"old", 0, true},      {"key", 2, true},      {"ts2", -1, true},
        {"ts2make", 1, false}, {"ts2self", 0, false}, {"tson", 1, true},     {"tsof", 1, true},
        {"rel", 2, true},      {"ts2not", 0, true},   {"TU1", 1, true},      {"TU0", 1, true},
        {"TU", 2, true},       {"bit", 2, true},      {"ibit", -1, true},    {"byte", 2, true},
        {"ibyte", -1, true},   {"word", 2, true},     {"iword", 2, true},    {"filtr", -1, true},
        {"ignor", -1, true},   {"round", 2, false},   {"ceil", 1, false},    {"floor", 1, false},
        {"pause", 2, true},    {"pause1", 2, true},   {"pause0", 2, true},   {"aget", 2, false},
        {"aadd", 2, false},    {"adel", 2, false},    {"aset", 3, false},    {"AND", -1, true},
        {"OR", -1, true},      {"pow", 2, false},     {"dtUTC", 1, false},   {"dtLOC", 1, false},
        {"dtSet", 2, true},    {"dtCur", 0, false},   {"dtYear", 1, false},  {"dtMon", 1, false},
        {"dtDay", 1, false},   {"dtwDay", 1, false},  {"dtHour", 1, false},  {"dtMin", 1, false},
        {"dtSec", 1, false},   {"dtmSec", 1, false},  {"msDay", 1, false},   {"msHour", 1, false},
        {"msMin", 1, false},   {"msSec", 1, false},   {"dtBuild", -1, true}, {"rgb", 3, false},
        {"switch", -1, true},
    };
    std::unique_ptr<mu::Parser> run(tm_parser_create(false, 250, nullptr, tm_expr_define_functions));
    std::unique_ptr<mu::Parser> check(tm_parser_create(true, 250, nullptr, tm_expr_define_functions));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto rf = run->Definitions()->functions.find(r.name);
        const auto cf = check->Definitions()->functions.find(r.name);
        ASSERT_NE(rf, run->Definitions()->functions.end());
        ASSERT_NE(cf, check->Definitions()->functions.end());
        EXPECT_EQ(rf->second.argc, r.argc);
        EXPECT_EQ(cf->second.argc, r.argc);
        EXPECT_FALSE(rf->second.foldable);
        EXPECT_FALSE(cf->second.foldable);
        EXPECT_EQ(rf->second.fun != cf->second.fun, r.twin);
    }
    // The 26 standard functions and the system's.
    EXPECT_EQ(run->Definitions()->functions.size(), 26 + sizeof rows / sizeof rows[0]);
    // The configured CALC period reaches "_calct" through the same call.
    mu::Parser p(run->Definitions());
    p.AssignText("_calct");
    EXPECT_EQ(p.Compute().value, 250);
}

TEST_F(ExprFuncs, CheckModeCountsArguments) {
    define(true);
    std::string args33 = "ibit(1";
    for (int i = 1; i < 33; ++i) args33 += ", 1";
    args33 += ")";
    const struct {
        std::string text;
        int code;  // -1: accepted, with the dummy value unless want is given
        const char* token;
        double want;
    } rows[] = {
        {"ibit(t1)", mu::ecTOO_FEW_PARAMS, "ibit", 0},
        {args33, mu::ecTOO_MANY_PARAMS, "ibit", 0},
        {args33.substr(0, args33.size() - 4) + ")", -1, "", 1},
        {"ibyte(1)", mu::ecTOO_FEW_PARAMS, "ibyte", 0},
        {"ibyte(1, 2, 3, 4, 5)", mu::ecTOO_MANY_PARAMS, "ibyte", 0},
        {"ibyte(52, 18)", -1, "", 1},
        {"filtr(1, 2, 3)", mu::ecTOO_MANY_PARAMS, "filtr", 0},
        {"ignor(1, 2, 3)", mu::ecTOO_MANY_PARAMS, "ignor", 0},
        {"ignor(1)", -1, "", 1},
        {"dtBuild(1, 2, 3, 4, 5, 6, 7, 8)", mu::ecTOO_MANY_PARAMS, "dtBuild", 0},
        {"ts2(t1)", mu::ecTOO_FEW_PARAMS, "ts2", 0},
        {"ts2(t1, f0, 1, 2)", mu::ecTOO_MANY_PARAMS, "ts2", 0},
        {"switch(1, t1)", mu::ecTOO_FEW_PARAMS, "switch", 0},
        {"switch(1, t1, f0)", -1, "", 1},
        {"AND()", mu::ecTOO_FEW_PARAMS, "AND", 0},
        {"key(t1)", mu::ecTOO_FEW_PARAMS, "key", 0},
        {"pow(1, 2, 3)", mu::ecTOO_MANY_PARAMS, "pow", 0},
        // Functions without a twin compute in check mode too.
        {"round(2.375, 2)", -1, "", 2.38},
        {"self() + old()", -1, "", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        if (r.code < 0) {
            const muDS v = eval(r.text);
            EXPECT_EQ(show(v), show(muDS{r.want, 0, 0}));
            continue;
        }
        const mu::ParserError e = error_of(r.text);
        EXPECT_EQ(e.GetCode(), r.code);
        EXPECT_EQ(e.GetToken(), r.token);
    }
    const mu::ParserError e = error_of("ibit(t1)");
    EXPECT_EQ(e.GetPos(), 0);
    EXPECT_EQ(e.GetMsg(), "Too few parameters for function \"ibit\" at expression position 0");
}

TEST_F(ExprFuncs, CheckModeAllowsOnePausePerSignal) {
    define(true);
    tm_expr_pause state;
    ctx_.pause = &state;
    const struct {
        const char* text;
        bool refused;
    } rows[] = {
        {"pause(1, t1) + pause0(1, f0)", true},
        {"ts2(t1, f0, 5) + rel(5, t1)", true},
        {"pause1(1, t1) or ts2(t1, f0, 5)", true},
        {"ts2(t1, f0) + pause1(1, t1)", false},
        {"rel(2, t1) * 3", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        ctx_.pause_mark = false;
        const mu::ParserError e = error_of(r.text);
        if (r.refused) {
            EXPECT_EQ(e.GetCode(), mu::ecUNDEFINED);
            EXPECT_EQ(e.GetPos(), -1);
            EXPECT_NE(e.GetMsg().find("in the expression, only one pause function is allowed"),
                      std::string::npos)
                << e.GetMsg();
        } else {
            EXPECT_EQ(e.GetPos(), 99) << e.GetMsg();
            EXPECT_TRUE(ctx_.pause_mark);
        }
    }
    // The mark lives across the statements of one signal until the check
    // clears it for the next signal.
    ctx_.pause_mark = false;
    EXPECT_EQ(eval("pause(1, t1)").value, 1);
    EXPECT_EQ(error_of("pause1(2, f0)").GetCode(), mu::ecUNDEFINED);
    ctx_.pause_mark = false;
    EXPECT_EQ(eval("pause1(2, f0)").value, 1);
    // The twins keep no pause.
    EXPECT_FALSE(state.running(&self_));
    EXPECT_EQ(state.timer(&self_), LLONG_MIN);
}

TEST_F(ExprFuncs, RunModeNeverRefuses) {
    tm_expr_pause state;
    ctx_.pause = &state;
    EXPECT_EQ(eval("pause(1, t1) + pause0(1, f0)").value, 2 * old_value.value);
    EXPECT_EQ(eval("ibit(1)").value, 1);
    EXPECT_EQ(show(eval("ts2(tb)")), show(muDS{1, aBAD, 5000}));
    EXPECT_EQ(show(eval("switch(tb)")), show(muDS{1, aBAD, 5000}));
    EXPECT_EQ(show(eval("switch(3, f0)")), show(muDS{0, 0, 2000}));
    EXPECT_EQ(eval("ibyte(1, 1, 1, 1, 1)").value, 16843009);
}

TEST_F(ExprFuncs, ContextBelongsToTheThreadThatInstalledIt) {
    self_.value = on_self;
    ctx_.pause_mark = true;
    EXPECT_EQ(&tm_expr_current(), &ctx_);
    // The configurator's thread checks with its own context while CALC runs.
    muDS seen{};
    bool mark = true;
    std::thread other([&] {
        seen = eval("self() + old()");
        mark = tm_expr_current().pause_mark;
        tm_expr_context mine;
        tm_expr_scope scope(mine);
        mine.sig = &self_;
        EXPECT_EQ(eval("self()").value, 1);
    });
    other.join();
    EXPECT_EQ(show(seen), show(muDS{0, 0, 0}));
    EXPECT_FALSE(mark);
    EXPECT_EQ(&tm_expr_current(), &ctx_);
    {
        tm_expr_context inner;
        tm_expr_scope scope(inner);
        EXPECT_EQ(&tm_expr_current(), &inner);
    }
    EXPECT_EQ(&tm_expr_current(), &ctx_);
}

}  // namespace
