#include "qv/qv_buf.h"

#include <memory>

#include <gtest/gtest.h>

#include "qv/qv_time.h"
#include "tests/qv/qv_engine_fake.h"
#include "tests/support/tm_test_clock.h"

using namespace qvCODE;
using tm_test::engine_probe;
using tm_test::fake_engine;

namespace {

// Children owned by the test, handed to a container that must not delete them.
struct children {
    engine_probe probe;
    std::vector<std::string> journal;
    std::vector<std::unique_ptr<fake_engine>> engines;

    fake_engine* add(const std::string& name, std::vector<int> script) {
        engines.emplace_back(new fake_engine(&probe, std::move(script)));
        fake_engine* e = engines.back().get();
        e->name_text = name;
        e->own = false;
        e->journal = &journal;
        return e;
    }
    std::vector<qv_buf_parser*> list() const {
        std::vector<qv_buf_parser*> out;
        for (auto& e : engines) out.push_back(e.get());
        return out;
    }
};

void feed(qv_buf_parser& c, const std::string& bytes) {
    std::memcpy(c.in_buffer(), bytes.data(), bytes.size());
}

std::string output(qv_buf_parser& c) {
    return std::string(reinterpret_cast<const char*>(c.out_buffer()), static_cast<size_t>(c.out_size()));
}

}  // namespace

TEST(BufDyn, OutputLivesUntilConsumed) {
    struct echo : qv_buf_parser_dyn {
        echo() : qv_buf_parser_dyn(8) {}
        int process(int n) override {
            std::memcpy(alloc_output(n), in_, static_cast<size_t>(n));
            return -1;
        }
    } e;
    EXPECT_EQ(e.in_free(), 8);
    EXPECT_EQ(e.out_size(), 0);
    EXPECT_EQ(e.out_buffer(), nullptr);
    std::memcpy(e.in_buffer(), "abc", 3);
    EXPECT_EQ(e.process(3), -1);
    EXPECT_EQ(output(e), "abc");
    e.out_consumed();
    EXPECT_EQ(e.out_size(), 0);
    EXPECT_EQ(e.out_buffer(), nullptr);

    qv_buf_parser_dyn plain(4);
    EXPECT_EQ(plain.process(0), 0);
    EXPECT_EQ(plain.wait_ms(), 0);
    EXPECT_TRUE(plain.owned());
    EXPECT_FALSE(plain.set_buffers(nullptr, 0, nullptr, 0));
    EXPECT_EQ(plain.save_work_info(), nullptr);
}

TEST(BufPassive, EveryChildGetsTheBlockAndAnswersMerge) {
    children ch;
    fake_engine* a = ch.add("a", {-1});
    fake_engine* b = ch.add("b", {5});
    a->room = 2;  // takes only the first two bytes
    a->wait = 30;
    b->wait = 70;
    qv_buf_passive p(64, ch.list());
    EXPECT_EQ(p.in_free(), 54);
    EXPECT_EQ(p.wait_ms(), 0);
    a->set_output("A1");
    b->set_output("B22");
    feed(p, "xyz");
    EXPECT_EQ(p.process(3), 5) << "the last answering child's result";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->input()), 2), "xy");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->input()), 3), "xyz");
    EXPECT_EQ(output(p), "A1B22");
    EXPECT_EQ(p.in_free(), 2) << "the smallest child room";
    EXPECT_EQ(p.wait_ms(), 70) << "the longest child wait";
    EXPECT_EQ(ch.probe.consumed, 2) << "children are consumed when merged";
    p.out_consumed();
    EXPECT_EQ(p.out_size(), 0);
}

TEST(BufPassive, SilentChildren) {
    {
        SCOPED_TRACE("all silent: 0 even with output, nothing merged");
        children ch;
        ch.add("a", {0})->set_output("late");
        ch.add("b", {0});
        qv_buf_passive p(32, ch.list());
        EXPECT_EQ(p.process(0), 0);
        EXPECT_EQ(p.out_size(), 0);
    }
    {
        // The merged area is sized by the answering children; a silent
        // child's output must neither be copied into it nor sent later.
        SCOPED_TRACE("one silent with output, one answering");
        children ch;
        fake_engine* quiet = ch.add("quiet", {0});
        fake_engine* talker = ch.add("talker", {-1});
        quiet->set_output(std::string(500, 'q'));
        talker->set_output("ok");
        qv_buf_passive p(32, ch.list());
        EXPECT_EQ(p.process(0), -1);
        EXPECT_EQ(output(p), "ok");
        EXPECT_EQ(quiet->out_size(), 0);
    }
    {
        SCOPED_TRACE("no output: the result without a merge");
        children ch;
        ch.add("a", {-2});
        qv_buf_passive p(32, ch.list());
        EXPECT_EQ(p.process(0), -2);
        EXPECT_EQ(p.out_size(), 0);
    }
}

TEST(BufPassive, OwnsOnlyOwnedChildrenAndKeepsOnCloseToItself) {
    engine_probe probe;
    auto* owned = new fake_engine(&probe, {-1});
    fake_engine kept(&probe, {-1});
    kept.own = false;
    {
        qv_buf_passive p(32, {owned, &kept});
        p.on_close();
        EXPECT_EQ(probe.closed, 0);
    }
    EXPECT_EQ(kept.passes(), 0) << "the borrowed child survives the container";
}

TEST(BufActive, PollsChildrenInTurnWithoutWaiting) {
    children ch;
    ch.add("a", {-2});
    ch.add("b", {-2});
    ch.add("c", {-2});
    ch.engines[0]->wait = 40;
    qv_buf_active act(ch.list(), 0, 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(act.process(0), -2);
        if (i % 3 != 2) {
            EXPECT_EQ(act.wait_ms(), 0) << "the next child is served at once";
        } else {
            EXPECT_EQ(act.wait_ms(), 40) << "no period: the wait of the first child, current again";
        }
    }
    EXPECT_EQ(ch.journal, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
    act.on_close();
    EXPECT_EQ(ch.probe.closed, 3) << "on_close reaches every child";
}

TEST(BufActive, WaitsWhatIsLeftOfThePeriod) {
    tm_test::moved_clock clock;
    children ch;
    ch.add("a", {-2});
    ch.add("b", {-2});
    qv_buf_active act(ch.list(), 1000, 0);
    clock.advance_ms(100);
    act.process(0);
    EXPECT_EQ(act.wait_ms(), 0);
    clock.advance_ms(200);
    act.process(0);  // the cycle took 300 ms
    EXPECT_EQ(act.wait_ms(), 700);
    EXPECT_EQ(act.wait_ms(), ch.engines[0]->wait) << "the pending wait is used once";

    // The next cycle counts from the planned start, 700 ms later.
    clock.advance_ms(700 + 250);
    act.process(0);
    act.process(0);
    EXPECT_EQ(act.wait_ms(), 750);

    // An overrun cycle starts the next one at once, counted from now.
    clock.advance_ms(750 + 1500);
    act.process(0);
    act.process(0);
    EXPECT_EQ(act.wait_ms(), 0);
    clock.advance_ms(400);
    act.process(0);
    act.process(0);
    EXPECT_EQ(act.wait_ms(), 600);
}

TEST(BufActive, PausesBeforeAChildsRequestAndKeepsItCurrent) {
    children ch;
    fake_engine* a = ch.add("a", {-1, -1, -2});
    ch.add("b", {-2});
    qv_buf_active act(ch.list(), 0, 50);
    a->set_output("req");
    tm_test::moved_clock clock;
    long long t0 = qv_MonotonicNs();
    EXPECT_EQ(act.process(0), -1);
    EXPECT_EQ(qv_MonotonicNs() - t0, 50LL * 1000000) << "paused before the output";
    EXPECT_EQ(output(act), "req") << "the carrier sends the current child's output";
    act.out_consumed();
    // The reply goes to the same child; without output there is no pause.
    feed(act, "rsp");
    t0 = qv_MonotonicNs();
    EXPECT_EQ(act.process(3), -1);
    EXPECT_EQ(qv_MonotonicNs() - t0, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->input()), 3), "rsp");
    EXPECT_EQ(act.process(0), -2);
    act.process(0);
    EXPECT_EQ(ch.journal, (std::vector<std::string>{"a", "a", "a", "b"}));
}

TEST(BufActive, FourthAllFailedCycleEndsTheLink) {
    // Cycles 1, 2 fail whole, 3 is good, 4 and 5 fail whole; b fails alone in 6.
    children ch;
    ch.add("a", {0, 0, -2, 0, 0, -2});
    ch.add("b", {0, 0, -2, 0, 0, 0});
    qv_buf_active act(ch.list(), 0, 0);
    std::vector<std::pair<int, int>> cycles;
    for (int cycle = 1; cycle <= 5; ++cycle) {
        const int first = act.process(0);
        cycles.emplace_back(first, act.process(0));
    }
    EXPECT_EQ(cycles, (std::vector<std::pair<int, int>>{{-1, -1}, {-1, -1}, {-2, -2}, {-1, -1}, {-1, 0}}))
        << "a failed child gives -1; the fourth all-failed cycle gives 0, a good cycle between or not";

    children one;
    one.add("a", {-2});
    one.add("b", {0});
    qv_buf_active partly(one.list(), 0, 0);
    for (int cycle = 1; cycle <= 6; ++cycle) {
        EXPECT_EQ(partly.process(0), -2);
        EXPECT_EQ(partly.process(0), -1) << "one failing child never ends the link, cycle " << cycle;
    }
}

TEST(BufActive, PollTokenSkipsLowerRanks) {
    children ch;
    fake_engine* a = ch.add("a", {-2});
    fake_engine* b = ch.add("b", {-2});
    fake_engine* c = ch.add("c", {-2});
    a->token_out = 5;
    b->rank = 3;  // below the token a leaves
    c->rank = 5;
    c->token_out = 0;
    qv_buf_active act(ch.list(), 0, 0);
    act.process(0);
    EXPECT_EQ(act.process(0), -2);
    act.process(0);
    EXPECT_EQ(ch.journal, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(c->token_in, 5) << "the token is offered before process";
    EXPECT_EQ(a->token_in, 0);
}

TEST(BufActive, EmptyListEndsTheLink) {
    qv_buf_active act({}, 100, 0);
    EXPECT_EQ(act.in_free(), 0);
    EXPECT_EQ(act.out_size(), 0);
    EXPECT_EQ(act.process(0), 0);
}

TEST(BufListen, EveryChildHearsAndNothingIsSent) {
    children ch;
    fake_engine* a = ch.add("a", {-1});
    fake_engine* b = ch.add("b", {0});
    qv_buf_listen l(ch.list(), 0);
    a->set_output("never");
    b->set_output("never");
    EXPECT_EQ(l.process(4), -1);
    EXPECT_EQ(l.out_size(), 0) << "a listener never transmits";
    EXPECT_EQ(b->out_size(), 0);
    EXPECT_EQ(ch.journal, (std::vector<std::string>{"a", "b"}));

    children silent;
    silent.add("a", {0});
    silent.add("b", {0});
    qv_buf_listen all(silent.list(), 0);
    EXPECT_EQ(all.process(1), 0);
}

TEST(BufListen, SilenceLimitEndsTheLink) {
    tm_test::moved_clock clock;
    children ch;
    ch.add("a", {-2});
    qv_buf_listen l(ch.list(), 5000);
    clock.advance_ms(3000);
    EXPECT_EQ(l.process(2), -2) << "a block restarts the silence";
    clock.advance_ms(5000);
    EXPECT_EQ(l.process(0), -2) << "exactly the limit is not over it";
    clock.advance_ms(1);
    EXPECT_EQ(l.process(0), 0);
}

// On the moved clock: how long each wait took of the clock's time, and what
// it returned, with the flag set (under the mutex) during one of the sleeps.
TEST(BufWaitFlag, ReturnsAtOnceOrWithinOneStep) {
    struct flag_clock : tm_test::moved_clock {
        tm_rmutex m;
        unsigned char flag = 0;
        int sleeps = 0;
        int set_at = 0;  // the sleep during which the flag is set; 0: never
        void sleep_ms(int ms) override {
            moved_clock::sleep_ms(ms);
            if (++sleeps != set_at) return;
            tm_rlock l(&m);
            flag = 3;
        }
    };
    struct row {
        const char* name;
        int seconds, step_ms, set_at, result;
        long long took_ms;
    };
    const row rows[] = {
        {"0 seconds: no sleep", 0, 100, 1, 0, 0},
        {"set in the third step", 10, 100, 3, 3, 300},
        {"set in the first step", 10, 100, 1, 3, 100},
        {"never set: just past the second", 1, 100, 0, 0, 1100},
        {"a step below 1 ms is 1 ms", 1, 0, 0, 0, 1001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        flag_clock c;
        c.set_at = r.set_at;
        const long long t0 = qv_MonotonicNs();
        EXPECT_EQ(qv_WaitFlag(&c.m, &c.flag, r.seconds, r.step_ms), r.result);
        EXPECT_EQ(qv_MonotonicNs() - t0, r.took_ms * 1000000);
    }
}
