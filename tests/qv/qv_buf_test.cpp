#include "qv/qv_buf.h"

#include <algorithm>
#include <cstring>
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

// The limit on the moved clock, which here moves 100 ms at every reading:
// what each wait returned and how often it read the clock (once at the
// start, once after each 1 ms step), with the flag set (under the mutex) at
// one of the readings.
TEST(BufWaitFlag, ReturnsAtOnceOrWithinOneStep) {
    struct reading_clock : tm_test::moved_clock {
        tm_rmutex m;
        unsigned char flag = 0;
        int readings = 0;
        int set_at = 0;  // the reading at which the flag is set; 0: never
        long long mono_ns() override {
            advance_ms(100);
            if (++readings == set_at) {
                tm_rlock l(&m);
                flag = 3;
            }
            return moved_clock::mono_ns();
        }
    };
    struct row {
        const char* name;
        int seconds, set_at, result, readings;
    };
    const row rows[] = {
        {"0 seconds: no reading, no sleep", 0, 1, 0, 0},
        {"set after the third step", 10, 4, 3, 4},
        {"set after the first step", 10, 2, 3, 2},
        {"never set: 1100 ms are past the limit", 1, 0, 0, 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reading_clock c;
        c.set_at = r.set_at;
        EXPECT_EQ(qv_WaitFlag(&c.m, &c.flag, r.seconds, 1), r.result);
        EXPECT_EQ(c.readings, r.readings);
    }
    tm_rmutex m;
    unsigned char flag = 0;
    const long long t0 = qv_MonotonicNs();
    EXPECT_EQ(qv_WaitFlag(&m, &flag, 0, 100), 0);
    EXPECT_LT(qv_MonotonicNs() - t0, 50LL * 1000000) << "0 seconds on the real clock: no sleep";
}

// ---- One carrier pass ----

// Each rule over a script of process results: the pass at which the link
// ends (0: it runs on through the script).
TEST(CarrierRule, EndsTheLinkAsEachCarrierDoes) {
    struct row {
        const char* name;
        std::vector<int> results;
        int serial_end, tcp_end;
    };
    const row rows[] = {
        {"-2 first is -1 on TCP; a serial port runs on", {-2, -2, -2}, 0, 0},
        {"0 ends at once", {-1, 0}, 2, 2},
        {"-2 after 0 cannot happen: the link ended", {0, -2}, 1, 1},
        {"3 then -2: TCP ends on the third -2", {3, -2, -2, -2, -2}, 0, 4},
        {"a positive result counts down only over -2", {2, -1, -2, -2}, 0, 0},
        {"1 then -2 ends on the next pass", {1, -2}, 0, 2},
        {"-1 between keeps a serial 0 away", {-2, -1, 5, -2}, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (qv_carrier_rule::kind k : {qv_carrier_rule::serial, qv_carrier_rule::tcp}) {
            qv_carrier_rule rule(k);
            int ended = 0;
            for (size_t i = 0; i < r.results.size() && ended == 0; ++i) {
                if (!rule.take(r.results[i])) ended = static_cast<int>(i) + 1;
            }
            EXPECT_EQ(ended, k == qv_carrier_rule::serial ? r.serial_end : r.tcp_end)
                << (k == qv_carrier_rule::serial ? "serial" : "tcp");
        }
    }
}

namespace {

// A line of scripted bytes: everything the test put on it is ready at once;
// what the carrier sends is kept; wait_input's and read_input's answers may
// be forced for one pass.
struct script_line : i_carrier_line {
    std::string pending;
    std::string sent;
    std::vector<int> waits;  // the ms of every wait_input
    int force_wait = 1;      // 1: answer as the line stands
    int force_read = 1;      // 1: read the pending bytes
    bool send_ok = true;
    bool admit_ok = true;

    int wait_input(int ms) override {
        waits.push_back(ms);
        if (force_wait != 1) return force_wait;
        return pending.empty() ? 0 : 1;
    }
    int read_input(uint8_t* dst, int room) override {
        if (force_read != 1) return force_read;
        const size_t n = std::min(pending.size(), static_cast<size_t>(room));
        std::memcpy(dst, pending.data(), n);
        pending.erase(0, n);
        return static_cast<int>(n);
    }
    bool admit(int) override { return admit_ok; }
    bool send_output(const uint8_t* data, int size) override {
        sent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        return send_ok;
    }
};

}  // namespace

// The order within one pass, each step as the calling protocol has it, on
// the moved clock.
TEST(CarrierPass, OnePassOfTheCallingProtocol) {
    tm_test::moved_clock clock;
    engine_probe probe;
    fake_engine e(&probe, {-1}, [](int, const std::string& in) { return in.empty() ? "" : "<" + in + ">"; });
    qv_carrier_rule rule(qv_carrier_rule::serial);
    script_line line;

    // Bytes there: at most in_free of them, then the answer, consumed once.
    e.wait = 0;
    e.room = 3;
    line.pending = "abcde";
    EXPECT_EQ(qv_CarrierPass(e, line, rule), qv_pass::done);
    EXPECT_EQ(line.waits, std::vector<int>{1}) << "a wait below 1 ms is 1 ms";
    EXPECT_EQ(line.sent, "<abc>");
    EXPECT_EQ(probe.consumed, 1);

    // No room: the pass sleeps the wait on the clock and ticks, reading
    // nothing, however long bytes are waiting.
    e.wait = 20;
    e.room = 0;
    const long long t0 = qv_MonotonicNs();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(qv_CarrierPass(e, line, rule), qv_pass::done);
    EXPECT_EQ(qv_MonotonicNs() - t0, 200LL * 1000000);
    EXPECT_EQ(line.pending, "de");
    EXPECT_EQ(probe.ticks, 10);

    // A failed send still consumes the output once, and ends the link.
    e.room = 8;
    line.send_ok = false;
    EXPECT_EQ(qv_CarrierPass(e, line, rule), qv_pass::ended);
    EXPECT_EQ(probe.consumed, 2);
    line.send_ok = true;

    // again and end from the line, and a refused admit, call no engine.
    const int processed = probe.processed;
    line.pending = "x";
    for (int w : {i_carrier_line::k_again, i_carrier_line::k_end}) {
        line.force_wait = w;
        EXPECT_EQ(qv_CarrierPass(e, line, rule),
                  w == i_carrier_line::k_end ? qv_pass::ended : qv_pass::again);
    }
    line.force_wait = 1;
    for (int r : {i_carrier_line::k_again, i_carrier_line::k_end}) {
        line.force_read = r;
        EXPECT_EQ(qv_CarrierPass(e, line, rule),
                  r == i_carrier_line::k_end ? qv_pass::ended : qv_pass::again);
    }
    line.force_read = 1;
    line.admit_ok = false;
    EXPECT_EQ(qv_CarrierPass(e, line, rule), qv_pass::again);
    EXPECT_EQ(probe.processed, processed);
    EXPECT_EQ(line.pending, "") << "the refused bytes were read and dropped";

    // A read of nothing after all still ticks the engine; its 0 ends the
    // link by the rule.
    line.admit_ok = true;
    fake_engine ending(&probe, {0});
    line.force_read = 0;
    line.pending = "y";
    EXPECT_EQ(qv_CarrierPass(ending, line, rule), qv_pass::ended);
    EXPECT_EQ(probe.processed, processed + 1);
}
