#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/tm_sigs.h"
#include "core/tm_buff.h"
#include "core/tm_expr_funcs.h"
#include "muParser/muParserBase.h"
#include "muParser/tm_expr_parser.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_clock.h"

using tm_core_test::installation;

namespace {

bool same(const muDS& a, const muDS& b) {
    return a.value == b.value && a.flags == b.flags && a.time == b.time;
}

class CommandTest : public ::testing::Test {
protected:
    // Gives the signal its statements, compiled over the core's definitions
    // unless compile is false.
    void set_statements(tm_sig& s, const std::vector<std::string>& statements, bool compile = true) {
        s.statements.reset(new std::list<std::string>(statements.begin(), statements.end()));
        if (!compile) return;
        s.parsers.reset(new tm_sig_parsers);
        for (const std::string& text : statements) {
            std::unique_ptr<mu::Parser> p(new mu::Parser(definitions->Definitions()));
            p->AssignText(text);
            s.parsers->push_back(p.release());
        }
    }

    installation inst;
    std::unique_ptr<tm_core_test::recording_core> core = inst.core<tm_core_test::recording_core>();
    // The definitions the statements compile over, as the core's load makes
    // them.
    std::unique_ptr<mu::Parser> definitions{tm_parser_create(false, 1000, nullptr, tm_expr_define_functions)};
};

TEST_F(CommandTest, TheInterlockAnswersAndLeavesTheSignalAsItWas) {
    struct row {
        const char* name;
        bool command;
        std::vector<std::string> statements;
        bool compiled;
        double value;
        bool passes;
        std::vector<std::string> errors;
    } rows[] = {
        {"status signal", false, {"0"}, true, 1, true, {}},
        {"plain command", true, {}, true, 1, true, {}},
        {"expression 0", true, {"0"}, true, 1, false, {}},
        {"expression 1", true, {"1"}, true, 0, true, {}},
        {"self is the command value", true, {"self()"}, true, 1, true, {}},
        {"self refuses 0", true, {"self()"}, true, 0, false, {}},
        {"old is the value before", true, {"old()"}, true, 1, false, {}},
        {"the last statement decides", true, {"1", "0"}, true, 1, false, {}},
        {"not compiled: the old value decides", true, {"1"}, false, 1, false, {"cno parsers"}},
        {"cannot be computed", true, {"1/"}, true, 1, false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_ref_sig s(nullptr);
        s.name = "c";
        s.command = r.command ? 1 : 0;
        if (!r.statements.empty()) set_statements(s, r.statements, r.compiled);
        s.value = muDS{0.0, aUSE | aCALC, 5000};
        s.input = muDS{0.0, aBAD, 4000};
        const muDS value_before = s.value;
        const muDS input_before = s.input;
        const size_t errors_before = inst.log().lines("ERR").size();

        EXPECT_EQ(core->execute_command(&s, muDS{r.value, 0, 6000}), r.passes);

        EXPECT_TRUE(same(s.value, value_before));
        EXPECT_TRUE(same(s.input, input_before));
        // Nothing goes to the pipeline.
        EXPECT_TRUE(core->take_pushed().empty());
        const auto errors = inst.log().lines("ERR");
        if (std::string(r.name) == "cannot be computed") {
            ASSERT_EQ(errors.size(), errors_before + 1);
            EXPECT_EQ(errors.back().compare(0, 3, "c: "), 0) << errors.back();
        } else {
            EXPECT_EQ(
                std::vector<std::string>(errors.begin() + static_cast<long>(errors_before), errors.end()),
                r.errors);
        }
    }
}

TEST_F(CommandTest, AnOutsideContextComesBackAfterTheCheck) {
    tm_ref_sig s(nullptr), other(nullptr);
    s.command = 1;
    set_statements(s, {"self()"});
    tm_expr_context outer;
    outer.sig = &other;
    const tm_expr_scope scope(outer);
    EXPECT_TRUE(core->execute_command(&s, muDS{1.0, 0, 1}));
    EXPECT_EQ(&tm_expr_current(), &outer);
}

// A timer started by the check would make CALC evaluate the command again
// once it fell due, with whatever command it last took.
TEST_F(CommandTest, APauseInTheInterlockStartsNoTimer) {
    tm_test::moved_clock clock;
    auto c = inst.core();
    ASSERT_EQ(
        c->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
                       "<ref tp=\"sig\" a=\"1\" var=\"C\" sigcmd=\"1\"><exp>pause1(5, self())</exp></ref>"
                       "</ref></REFs>",
                       false, false),
        1)
        << testing::PrintToString(inst.log().lines());
    tm_sig* cmd = c->signals.at("C");
    int owner = 0;
    c->link_signal(cmd, &owner);
    {
        tm_rlock l(&c->consumer_mutex);
        c->add_consumer(&owner);
    }
    c->calc_cycle();
    c->take_updates(&owner);
    EXPECT_TRUE(c->execute_command(cmd, muDS{1.0, 0, clock.wall_ms()}));
    clock.advance_ms(10000);
    c->calc_cycle();
    EXPECT_EQ(c->take_updates(&owner), nullptr);
}

// The interlock answers first; an accepted command then goes through CALC to
// the consumer that linked the command signal, and the same expression
// decides again there.
TEST_F(CommandTest, AnAcceptedCommandTravelsThroughThePipeline) {
    auto c = inst.core();
    ASSERT_EQ(c->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
                             "<ref tp=\"sig\" a=\"1\" var=\"I\"/>"
                             "<ref tp=\"sig\" a=\"1\" var=\"C\" sigcmd=\"1\"><exp>I</exp></ref>"
                             "</ref></REFs>",
                             false, false),
              1)
        << testing::PrintToString(inst.log().lines());
    tm_sig* interlock = c->signals.at("I");
    tm_sig* cmd = c->signals.at("C");
    int owner = 0;
    c->link_signal(cmd, &owner);
    {
        tm_rlock l(&c->consumer_mutex);
        c->add_consumer(&owner);
    }
    auto command = [&](double v, long long t) {
        tm_upd_list values;
        tm_upd_list_push(values, cmd, muDS{v, 0, t});
        c->push_values(values);
        c->calc_cycle();
    };

    // Locked: refused, and pushed anyway it produces no change.
    EXPECT_FALSE(c->execute_command(cmd, muDS{1.0, 0, 1000}));
    command(1.0, 1000);
    EXPECT_EQ(c->take_updates(&owner), nullptr);

    tm_upd_list values;
    tm_upd_list_push(values, interlock, muDS{1.0, 0, 2000});
    c->push_values(values);
    c->calc_cycle();
    const muDS before = cmd->value;
    EXPECT_TRUE(c->execute_command(cmd, muDS{1.0, 0, 3000}));
    EXPECT_EQ(cmd->value.time, before.time);
    command(1.0, 3000);
    std::unique_ptr<tm_upd_list> got = c->take_updates(&owner);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().sig, cmd);
    EXPECT_EQ(got->front().value.value, 1.0);
    EXPECT_EQ(got->front().value.time, 3000);
}

// Checks from protocol threads while another thread changes the signal under
// the signal lock: each check sees its own command value and the signal's
// value is never left half restored.
TEST_F(CommandTest, ChecksFromSeveralThreads) {
    tm_ref_sig s(nullptr);
    s.command = 1;
    set_statements(s, {"self()"});
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const double v = (i + t) % 2;
                if (core->execute_command(&s, muDS{v, 0, i}) != (v != 0)) wrong = true;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            tm_rlock l(&core->signal_mutex);
            s.value = muDS{7.0, 0, 100000 + i};
            s.input = s.value;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(s.value.value, 7.0);
    EXPECT_EQ(s.value.time, 100299);
}

}  // namespace
