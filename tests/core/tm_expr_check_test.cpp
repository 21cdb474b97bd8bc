#include "core/tm_expr_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tm_buff.h"
#include "core/tm_expr_funcs.h"
#include "muParser/muParserBase.h"
#include "qv/qv_time.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;
using tm_core_test::text;

namespace {

std::string conf(const std::string& in_sigs, const std::string& calct = "1") {
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"" + calct + "\">" + in_sigs + "</ref></REFs>";
}

// A signal; exp (may be empty) is its expression text.
std::string sig(const std::string& var, const std::string& exp = "", const std::string& more = "") {
    return "<ref tp=\"sig\" a=\"1\" var=\"" + var + "\"" + more +
           (exp.empty() ? "/>" : "><exp>" + exp + "</exp></ref>");
}

std::string sigs(std::initializer_list<const char*> vars) {
    std::string out;
    for (const char* v : vars) out += sig(v);
    return out;
}

std::string statement_error(int code, const std::string& num, int pos, const std::string& symbol,
                            const std::string& message, const std::string& expression) {
    return text("queExpErr", "Error (" + std::to_string(code) + ") in the expression" + num + " (position " +
                                 std::to_string(pos) + "):\n symbol: '" + symbol + "'\n message: " + message +
                                 "\n expression: " + expression);
}

// A function's own error: no position, symbol or statement.
std::string pause_error(const std::string& num = "") {
    return statement_error(
        -1, num, -1, "", text("queExpPauseErr", "in the expression, only one pause function is allowed"), "");
}

std::string cycle_error(const std::string& loop) {
    return text("queExpCyclErr",
                "Cyclic dependence of identifiers in expressions or standards identifiers:\n" + loop);
}

std::string this_error(const std::string& name) {
    return text("queExpThisErr", "The identifier '" + name +
                                     "' enters into its expression - the calculation of the expression is "
                                     "impossible.");
}

std::set<std::string> names_of(const std::vector<tm_sig*>& signals) {
    std::set<std::string> out;
    for (const tm_sig* s : signals) out.insert(s->name);
    return out;
}

class ExprCheckTest : public ::testing::Test {
protected:
    // A core with the configuration loaded in run mode (check_mode false) or
    // check mode.
    std::unique_ptr<tm_buff> load(const std::string& document, bool check_mode, int expect = 1) {
        auto core = inst.core();
        EXPECT_EQ(core->load_config(document, check_mode, false), expect);
        return core;
    }

    installation inst;
};

// ---- Refused signals ----

TEST_F(ExprCheckTest, EveryRefusalWithItsMessage) {
    const std::string inputs = sigs({"a", "b", "r"});
    struct row {
        const char* name;
        bool check_mode;
        std::string signals;
        const char* failing;
        std::string error;
    } rows[] = {
        {"two pauses in one statement", true, inputs + sig("p", "pause(1, a) + pause0(1, b)"), "p",
         pause_error()},
        {"two pauses across statements", true, inputs + sig("p", "pause(1, a); pause1(2, b)"), "p",
         pause_error(" №1")},
        {"rel and ts2 with a tolerance", true, inputs + sig("p", "rel(1, a) + ts2(a, b, 2)"), "p",
         pause_error()},
        {"too few arguments of a check twin", true, inputs + sig("p", "ibit(a)"), "p",
         statement_error(15, "", 0, "ibit",
                         "Too few parameters for function \"ibit\" at expression position 0", "")},
        {"too many arguments of a check twin", true, inputs + sig("p", "ts2(a, b, 1, 2)"), "p",
         statement_error(14, "", 0, "ts2",
                         "Too many parameters for function \"ts2\" at expression position 0", "")},
        {"too few arguments in run mode", false, inputs + sig("p", "pow(a)"), "p",
         statement_error(15, "", 5, "pow", "Too few parameters for function \"pow\" at expression position 5",
                         "pow(a) ")},
        {"undefined name", false, inputs + sig("p", "zz + 1"), "p",
         statement_error(1, "", 0, "zz", "Undefined token \"zz\" found at position 0.", "zz + 1 ")},
        {"second of three statements", false, inputs + sig("p", "a; zz; b"), "p",
         statement_error(1, " №1", 0, "zz", "Undefined token \"zz\" found at position 0.", "zz ")},
        {"two signals in a cycle", false, sig("a", "b + 1") + sig("b", "a * 2"), "b",
         cycle_error("a ==> b ==> a")},
        {"three signals in a cycle", false, sig("a", "b + 1") + sig("b", "c") + sig("c", "a - 1"), "c",
         cycle_error("b ==> c ==> a")},
        {"own value", false, sig("x", "x = x+1"), "x", this_error("x")},
        {"own reserve", false, inputs + sig("s", "a", " res=\"s\""), "s", this_error("s")},
        {"reserve in the expression", false, inputs + sig("s", "r + 1", " res=\"r\""), "s",
         text("queExpResErr", "The reserve signal 'r' is used in expression.")},
        {"missing reserve", false, inputs + sig("s", "a", " res=\"nope\""), "s",
         text("queExpRes", "Not found reserved signal 'nope'.")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto core = load(conf(r.signals), r.check_mode, 0);
        tm_sig* failing = core->find_signal(r.failing, false);
        ASSERT_NE(failing, nullptr);
        EXPECT_EQ(inst.log().lines("ERR"),
                  std::vector<std::string>{failing->title() + " (" + r.failing + ") \n" + r.error});
        EXPECT_TRUE(inst.log().has("MES " + text("queExpErrs", "Total signals errors 1")));
    }
}

TEST_F(ExprCheckTest, ErrorsOfSeveralSignalsAreAllReported) {
    auto core =
        load(conf(sig("a", "zz") + sig("b", "b") + sig("c", "1") + sig("d", "a", " res=\"q\"")), false, 0);
    EXPECT_EQ(inst.log().lines("ERR").size(), 3u);
    EXPECT_TRUE(inst.log().has("MES " + text("queExpErrs", "Total signals errors 3")));
    // What was done before the error stays: b was compiled, d has no reserve.
    EXPECT_EQ(core->signals.at("b")->parsers->size(), 1u);
    EXPECT_EQ(core->signals.at("a")->parsers->size(), 0u);
    EXPECT_EQ(core->signals.at("d")->reserve, nullptr);
}

// ---- What a good load leaves ----

TEST_F(ExprCheckTest, DependenciesReservesCommandsAndConstants) {
    const long long before = qvCODE::qv_NowMs();
    auto core = load(
        conf(sigs({"a", "b", "r"}) + sig("cmd", "!a", " sigcmd=\"1\"") + sig("s", "a + b", " res=\"r\"") +
                 sig("standby", "", " res=\"a\"") + sig("q", "cmd + s") + sig("k", "5 * 2", " old=\"60\"") +
                 sig("w", "self() + 1") + sig("t", "_calct") + sig("x", "2; x2 = 3") + sig("x2"),
             "0.5"),
        false);
    const long long after = qvCODE::qv_NowMs();
    auto at = [&](const char* name) { return core->signals.at(name); };
    EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>());

    // Inputs, the reserve among them; the reverse map.
    EXPECT_EQ(names_of(core->inputs_of(at("s"))), (std::set<std::string>{"a", "b", "r"}));
    EXPECT_EQ(at("s")->reserve, at("r"));
    EXPECT_EQ(names_of(core->inputs_of(at("standby"))), std::set<std::string>{"a"});
    EXPECT_EQ(names_of(core->inputs_of(at("q"))), (std::set<std::string>{"cmd", "s"}));
    EXPECT_EQ(names_of(core->readers_of(at("a"))), (std::set<std::string>{"cmd", "s", "standby"}));
    EXPECT_EQ(names_of(core->inputs_of(at("a"))), std::set<std::string>());
    EXPECT_EQ(names_of(core->inputs_of(at("x"))), std::set<std::string>{"x2"});
    // Reading a command marks the reader; the command itself is not marked.
    EXPECT_TRUE(at("q")->has_option(tm_sig_opt_reads_command));
    EXPECT_FALSE(at("s")->has_option(tm_sig_opt_reads_command));
    EXPECT_FALSE(at("cmd")->has_option(tm_sig_opt_reads_command));

    // Calculated signals carry aCALC, compiled statement by statement.
    EXPECT_EQ(at("s")->value.flags, aBAD | aINIT | aCALC);
    EXPECT_EQ(at("a")->value.flags, aBAD | aINIT);
    EXPECT_EQ(at("x")->parsers->size(), 2u);
    for (mu::Parser* p : *at("x")->parsers) EXPECT_TRUE(p->IsCompiled());
    // Without inputs: a constant of the check time, not watched for age;
    // with "self" it stays as it was.
    EXPECT_EQ(at("k")->value.flags, aCALC);
    EXPECT_GE(at("k")->value.time, before);
    EXPECT_LE(at("k")->value.time, after);
    EXPECT_EQ(at("k")->old_timeout_ns, 0);
    EXPECT_EQ(at("w")->value.flags, aBAD | aINIT | aCALC);
    EXPECT_EQ(names_of(core->inputs_of(at("w"))), std::set<std::string>());
    // "_calct" reads the configured period, not the one the core started
    // with.
    EXPECT_EQ(at("t")->value.flags, aCALC);
    EXPECT_EQ(at("t")->parsers->front()->Compute().value, 500);
}

TEST_F(ExprCheckTest, CalctIsTheConfiguredPeriodInBothModes) {
    for (bool check_mode : {false, true}) {
        SCOPED_TRACE(check_mode ? "check mode" : "run mode");
        auto core = load(conf(sig("t", "_calct * 2"), "0.25"), check_mode);
        EXPECT_EQ(core->signals.at("t")->parsers->front()->Compute().value, 500);
    }
}

TEST_F(ExprCheckTest, TheCycleSearchEnds) {
    // Two commands that read each other loop in the map of names; a search
    // that reaches them must still end.
    const std::string commands = sig("c1", "c2", " sigcmd=\"1\"") + sig("c2", "c1", " sigcmd=\"1\"") +
                                 sig("y", "c1 + 1") + sig("z", "y * 2");
    // A lattice of 40 layers has 2^40 paths from its top: a search that goes
    // down every path again never ends.
    std::string lattice = sig("p0") + sig("q0");
    for (int i = 1; i <= 40; ++i) {
        const std::string below = "p" + std::to_string(i - 1) + ", q" + std::to_string(i - 1);
        lattice += sig("p" + std::to_string(i), "max(" + below + ")") +
                   sig("q" + std::to_string(i), "min(" + below + ")");
    }
    lattice += sig("zz", "p40 + q40");
    for (const std::string& document : {conf(commands), conf(lattice)}) {
        const int status = tm_test::run_in_child(
            [&] {
                auto core = inst.core();
                if (core->load_config(document, false, false) != 1) _exit(3);
            },
            20000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    auto core = load(conf(commands), false);
    auto at = [&](const char* name) { return core->signals.at(name); };
    EXPECT_EQ(names_of(core->inputs_of(at("c1"))), std::set<std::string>{"c2"});
    EXPECT_EQ(names_of(core->inputs_of(at("c2"))), std::set<std::string>{"c1"});
    EXPECT_EQ(names_of(core->inputs_of(at("z"))), std::set<std::string>{"y"});
    EXPECT_TRUE(at("y")->has_option(tm_sig_opt_reads_command));
    EXPECT_FALSE(at("c1")->has_option(tm_sig_opt_reads_command));
}

TEST_F(ExprCheckTest, DemoConfigurationCompilesEveryStatement) {
    for (bool check_mode : {false, true}) {
        SCOPED_TRACE(check_mode ? "check mode" : "run mode");
        auto core = load(tm_core_test::demo_conf(), check_mode);
        EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>());
        EXPECT_EQ(inst.log().lines("WAR"), std::vector<std::string>());
        int statements = 0;
        for (const auto& entry : core->signals) {
            tm_sig* s = entry.second;
            if (!s->statements) continue;
            SCOPED_TRACE(entry.first);
            ASSERT_TRUE(s->parsers);
            EXPECT_EQ(s->parsers->size(), s->statements->size());
            for (mu::Parser* p : *s->parsers) EXPECT_TRUE(p->IsCompiled());
            EXPECT_TRUE(s->value.flags & aCALC);
            EXPECT_FALSE(core->inputs_of(s).empty());
            statements += static_cast<int>(s->statements->size());
        }
        // With the six limit state signals of each of the 48 signals with
        // limits.
        EXPECT_EQ(statements, 16 * 4 + 2 * 4 + 1 + 48 * 6);
        tm_sig* ready = core->signals.at("PS1_T1_Ready");
        EXPECT_EQ(names_of(core->inputs_of(ready)),
                  (std::set<std::string>{"PS1_T1_Q1", "PS1_T1_QS1", "PS1_T1_QS2", "PS1_T1_QSG"}));
        EXPECT_FALSE(core->readers_of(core->signals.at("PS1_T1_QSG")).empty());
        // A reserve makes a dependence without a statement.
        EXPECT_EQ(names_of(core->inputs_of(core->signals.at("PS1_T1_Ua"))),
                  std::set<std::string>{"PS1_T2_Ua"});
        EXPECT_EQ(
            core->check_expression("PS1_T1_Ready"),
            "{\"lvls\":1,\"lns\":[{\"n\":\"PS1_T1_Q1\",\"l\":0,\"v\":0},{\"n\":\"and\",\"l\":0},"
            "{\"n\":\"PS1_T1_QS1\",\"l\":0,\"v\":1},{\"n\":\"and\",\"l\":0},{\"n\":\"PS1_T1_QS2\",\"l\":0,"
            "\"v\":1},{\"n\":\"and\",\"l\":0},{\"n\":\"PS1_T1_QSG\",\"l\":0,\"v\":0}]}");
    }
}

// ---- The structure of an expression ----

TEST_F(ExprCheckTest, ExpressionLevels) {
    struct row {
        const char* name;
        const char* signal;
        const char* json;  // "" for none
    } rows[] = {
        {"and over or", "abc",
         "{\"lvls\":3,\"lns\":[{\"n\":\"a\",\"l\":0,\"v\":0},{\"n\":\"and\",\"l\":0},{\"n\":\"b\",\"l\":2,"
         "\"v\":1},"
         "{\"n\":\"or\",\"l\":1},{\"n\":\"c\",\"l\":2,\"v\":1}]}"},
        {"negation", "neg", "{\"lvls\":1,\"lns\":[{\"n\":\"x\",\"l\":0,\"v\":0}]}"},
        {"negation after an operator", "neg2",
         "{\"lvls\":1,\"lns\":[{\"n\":\"a\",\"l\":0,\"v\":0},{\"n\":\"and\",\"l\":0},{\"n\":\"b\",\"l\":0,"
         "\"v\":0}]}"},
        {"function argument before a comma", "args", "{\"lvls\":1,\"lns\":[{\"n\":\"b\",\"l\":0,\"v\":1}]}"},
        {"letters or inside a name", "dr",
         "{\"lvls\":2,\"lns\":[{\"n\":\"door\",\"l\":1,\"v\":0},{\"n\":\"or\",\"l\":0},{\"n\":\"b\",\"l\":1,"
         "\"v\":1}]}"},
        {"name inside a longer name", "inner",
         "{\"lvls\":1,\"lns\":[{\"n\":\"ab\",\"l\":0,\"v\":0},{\"n\":\"b\",\"l\":0,\"v\":1},{\"n\":\"b\","
         "\"l\":0,"
         "\"v\":1}]}"},
        {"gaps closed", "deep",
         "{\"lvls\":2,\"lns\":[{\"n\":\"a\",\"l\":1,\"v\":1},{\"n\":\"or\",\"l\":0},{\"n\":\"b\",\"l\":1,"
         "\"v\":1}]}"},
        {"no names", "five", "{\"lvls\":1,\"lns\":[]}"},
        {"assignment", "assign",
         "{\"lvls\":1,\"lns\":[{\"n\":\"x\",\"l\":0,\"v\":0},{\"n\":\"a\",\"l\":0,\"v\":1}]}"},
        {"unknown signal", "nosuch", ""},
        {"two statements", "two", ""},
        {"no statement", "a", ""},
        {"refused by the check twins", "pauses", ""},
    };
    // Loaded in run mode, where two pauses pass the load.
    auto core =
        load(conf(sigs({"a", "b", "c", "x", "ab", "door"}) + sig("abc", "a and (b or c)") + sig("neg", "!x") +
                  sig("neg2", "a and ! b") + sig("args", "max(a, b)") + sig("dr", "door + b") +
                  sig("inner", "ab + b") + sig("deep", "(((a or b)))") + sig("five", "5") +
                  sig("assign", "x = a") + sig("two", "a; b") + sig("pauses", "pause(1, a) + pause(1, b)")),
             false);
    EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>());
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(core->check_expression(r.signal), r.json);
    }
}

TEST_F(ExprCheckTest, ExpressionLevelsHaveNoEffects) {
    auto core = load(conf(sigs({"a", "x"}) + sig("y", "x = a + 1") + sig("p", "pause(1, a) + 1")), false);
    tm_sig* x = core->signals.at("x");
    x->value = muDS{7, aOLD, 5};
    const std::string json = core->check_expression("y");
    EXPECT_EQ(json, "{\"lvls\":1,\"lns\":[{\"n\":\"x\",\"l\":0,\"v\":0},{\"n\":\"a\",\"l\":0,\"v\":1}]}");
    EXPECT_EQ(x->value.value, 7);
    EXPECT_EQ(x->value.flags, aOLD);
    EXPECT_EQ(x->value.time, 5);
    // The check twin's pause mark stays with one request.
    const std::string pause = core->check_expression("p");
    EXPECT_EQ(pause, "{\"lvls\":1,\"lns\":[{\"n\":\"a\",\"l\":0,\"v\":1}]}");
    EXPECT_EQ(core->check_expression("p"), pause);
    EXPECT_FALSE(tm_expr_current().pause_mark);
}

// What CALC does with the compiled statements, bounded, under signal_mutex.
void evaluate_like_calc(tm_buff& core, int turns, std::atomic<bool>& done) {
    tm_expr_pause pauses;
    tm_expr_context ctx;
    ctx.pause = &pauses;
    tm_expr_scope scope(ctx);
    std::vector<tm_sig*> inputs{core.signals.at("a"), core.signals.at("b"), core.signals.at("c")};
    for (int turn = 0; turn < turns; ++turn) {
        tm_rlock l(&core.signal_mutex);
        for (size_t i = 0; i < inputs.size(); ++i) {
            inputs[i]->value = muDS{static_cast<double>((turn >> i) & 1), 0, qvCODE::qv_NowMs()};
        }
        for (const auto& entry : core.signals) {
            tm_sig* s = entry.second;
            if (!s->parsers) continue;
            ctx.sig = s;
            ctx.old = s->value;
            muDS result = s->value;
            for (mu::Parser* p : *s->parsers) result = p->Compute();
            s->value = result;
        }
    }
    done = true;
}

TEST_F(ExprCheckTest, ExpressionLevelsBesideARunningCalculation) {
    auto core =
        load(conf(sigs({"a", "b", "c", "x"}) + sig("s", "a and (b or c)") + sig("y", "x = a + b") +
                  sig("p", "pause(1, a) + b") + sig("d", "ts2(a, b, 3)") + sig("m", "max(a, c) * 2 + y")),
             false);
    const std::vector<std::string> names{"s", "y", "p", "d", "m"};
    std::vector<std::string> expected;
    for (const std::string& n : names) {
        expected.push_back(core->check_expression(n));
        EXPECT_NE(expected.back(), "") << n;
    }
    std::atomic<bool> done{false};
    std::thread calc(evaluate_like_calc, std::ref(*core), 400, std::ref(done));
    int requests = 0;
    // At least one round: on a slow emulator the calculation may be over
    // before this thread first asks.
    do {
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(core->check_expression(names[i]), expected[i]);
            ++requests;
        }
    } while (!done && requests < 20000);
    calc.join();
}

TEST(ExprLevels, TextsTheWebClientMayMeet) {
    struct row {
        const char* name;
        const char* statement;
        std::vector<std::string> names;
        const char* json;
    } rows[] = {
        {"empty", "", {}, "{\"lvls\":1,\"lns\":[]}"},
        {"a closing bracket too many",
         "a) or (b",
         {"a", "b"},
         "{\"lvls\":2,\"lns\":[{\"n\":\"a\",\"l\":1,\"v\":0},{\"n\":\"or\",\"l\":0},{\"n\":\"b\",\"l\":1,"
         "\"v\":1}]}"},
        {"name at the very end", "x", {"x"}, "{\"lvls\":1,\"lns\":[{\"n\":\"x\",\"l\":0,\"v\":0}]}"},
        {"tab before the name",
         "a and\t\tb",
         {"a", "b"},
         "{\"lvls\":1,\"lns\":[{\"n\":\"a\",\"l\":0,\"v\":0},{\"n\":\"and\",\"l\":0},{\"n\":\"b\",\"l\":0,"
         "\"v\":1}]}"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_expr_levels_json(r.statement, r.names), r.json);
    }
}

}  // namespace
