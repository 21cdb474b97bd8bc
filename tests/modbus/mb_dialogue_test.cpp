// The engine harness: the client engine replays a poll written as its own
// log writes it, a dialogue it leaves is reported at the first frame that
// differs, and the harness ends links by each carrier's rule.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv/qv_log.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"

using mb_test::fake_destination;
using tm_test::carrier_rule;
using tm_test::dialogue_result;
using tm_test::engine_harness;

namespace {

const std::string k_rtu_poll = std::string(TM_TEST_DIR) + "/dialogues/rtu_poll.txt";

// An RTU client polling unit 17 for the two requests of the dialogue, on a
// moved clock, with its own log.
class MbDialogue : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(log_.open(dir_.file("mb.log").c_str(), 10000000, 0));
        holding_ = &dest_.add(3, 3, 0x006B, 3, {0x6B, 0x6C, 0x6D});
        input_ = &dest_.add(3, 4, 0x0008, 1, {8});
        params_.kp = 17;
        params_.ok = &ok_;
        params_.log = &log_;
        params_.log_dd = 3;
        params_.mbtin = 100;
        engine_.reset(mb_test::make_client(mb_test::framing::rtu, &params_, &dest_));
        harness_.reset(new engine_harness(*engine_, mb_test::on_port(1120, 9600, &clock_)));
    }
    void TearDown() override {
        harness_.reset();
        engine_.reset();
        log_.close();
    }
    // The text of the lines after their time, or of every line of the
    // dialogue that has one.
    static std::vector<std::string> logged_texts(const std::string& text) {
        std::vector<std::string> texts;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            const size_t tag = line.find(" | MES | ");
            if (tag != std::string::npos) texts.push_back(line.substr(tag));
            at = end + 1;
        }
        return texts;
    }

    tm_test::moved_clock clock_;
    tm_test::temp_dir dir_;
    qvCODE::qv_log log_;
    mb_test::fake_ok ok_;
    fake_destination dest_;
    tm_mb_request* holding_ = nullptr;
    tm_mb_request* input_ = nullptr;
    tm_mb_params params_;
    std::unique_ptr<qvCODE::qv_buf_parser> engine_;
    std::unique_ptr<engine_harness> harness_;
};

}  // namespace

// The poll replays frame for frame; the answers are decoded, the pause and
// the time-outs move the clock, and the engine's log of the replay is the
// dialogue's own log lines.
TEST_F(MbDialogue, RtuPollReplays) {
    const long long start = clock_.mono_ns();
    const dialogue_result r = harness_->replay_file(k_rtu_poll);
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(fake_destination::decoded(*holding_), (std::vector<double>{0xAE41, 0x5652, 0x4340}));
    EXPECT_EQ(fake_destination::decoded(*input_), std::vector<double>{10});
    EXPECT_EQ(dest_.values, 3);
    EXPECT_EQ(clock_.mono_ns() - start, harness_->elapsed_ms() * 1000000LL);
    EXPECT_GE(harness_->elapsed_ms(), 50 + 228) << "the pause and the unanswered request's time-out";
    EXPECT_EQ(logged_texts(tm_test::read_file(dir_.file("mb.log"))),
              logged_texts(tm_test::read_file(k_rtu_poll)));
}

// Each way of leaving the dialogue is reported at its line, with both frames
// and the first byte that differs.
TEST_F(MbDialogue, FirstDifferenceIsReported) {
    struct row {
        const char* name;
        const char* from;  // replaced once in the dialogue
        const char* to;
        int line;
        const char* expected;
        const char* actual;
        int offset;
        const char* what;  // the start of it
    };
    const row rows[] = {
        {"a changed byte in a request", "<== 11 04 00 08 00 01 B2 98", "<== 11 04 00 09 00 01 B2 98", 13,
         "11 04 00 09 00 01 B2 98", "11 04 00 08 00 01 B2 98", 3, "the frame differs"},
        {"a request cut short in the dialogue", "<== 11 03 00 6B 00 03 76 87", "<== 11 03 00 6B 00 03 76", 9,
         "11 03 00 6B 00 03 76", "11 03 00 6B 00 03 76 87", 7, "the frame differs"},
        {"a request the dialogue lacks", "24.03.01 00:00:00.176 | MES | <== 11 03 00 6B 00 03 76 87\n", "",
         18, "", "11 03 00 6B 00 03 76 87", 0, "sent before this received frame"},
        {"a frame that is not hex", "<== 11 04 00 08 00 01 B2 98", "<== 11 04 00 0G 00 01 B2 98", 13, "", "",
         -1, "not hex bytes: "},
        {"a line of no kind", "pause 50", "wait 50", 18, "", "", -1, "not a dialogue line: wait 50"},
    };
    const std::string dialogue = tm_test::read_file(k_rtu_poll);
    ASSERT_FALSE(dialogue.empty());
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        TearDown();
        dest_ = fake_destination();
        SetUp();
        std::string changed = dialogue;
        const size_t at = changed.find(w.from);
        ASSERT_NE(at, std::string::npos);
        changed.replace(at, std::string(w.from).size(), w.to);
        const dialogue_result r = harness_->replay(changed);
        EXPECT_EQ(r.line, w.line) << r.text();
        EXPECT_EQ(r.expected, w.expected);
        EXPECT_EQ(r.actual, w.actual);
        EXPECT_EQ(r.offset, w.offset);
        EXPECT_EQ(r.what.substr(0, std::string(w.what).size()), w.what);
        EXPECT_NE(r.text().find("line " + std::to_string(w.line) + ": "), std::string::npos) << r.text();
    }
}

namespace {

// An engine that returns the results it is given, one per process call, and
// records its calls.
struct scripted_engine : qvCODE::qv_buf_parser {
    std::vector<int> results;
    std::vector<int> calls;  // the n of every process call
    int room = 16;
    int wait = 0;
    int closed = 0;
    uint8_t in[16] = {};

    uint8_t* in_buffer() override { return in; }
    int in_free() override { return room; }
    int process(int n) override {
        calls.push_back(n);
        return calls.size() <= results.size() ? results[calls.size() - 1] : -1;
    }
    uint8_t* out_buffer() override { return nullptr; }
    int out_size() override { return 0; }
    void out_consumed() override {}
    int wait_ms() override { return wait; }
    void on_close() override { ++closed; }
};

}  // namespace

// A link ends by the rule of the carrier it runs on, once, and no process
// call comes after its end.
TEST(EngineHarness, CarrierRulesEndTheLink) {
    struct row {
        const char* name;
        carrier_rule rule;
        std::vector<int> results;
        int calls;  // process calls in six passes
        bool ended;
    };
    const row rows[] = {
        {"TCP counts 3 down over the -2 that follow", carrier_rule::tcp, {3, -2, -2, -2, -2, -2}, 4, true},
        {"TCP takes a first -2 as -1", carrier_rule::tcp, {-2, -2, -2, -2, -2, -2}, 6, false},
        {"TCP: a -1 stops the count", carrier_rule::tcp, {3, -2, -1, -2, -2, -2}, 6, false},
        {"serial keeps 3", carrier_rule::serial, {3, -2, -2, -2, -2, -2}, 6, false},
        {"serial keeps a 0 in force", carrier_rule::serial, {-1, 0, -2, -2, -2, -2}, 2, true},
        {"a container's child fails and goes on", carrier_rule::none, {0, 0, -1, 0, -2, 0}, 6, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        scripted_engine e;
        e.results = w.results;
        tm_test::engine_setup s;
        s.rule = w.rule;
        engine_harness h(e, s);
        for (int i = 0; i < 6; ++i) h.pass();
        EXPECT_EQ(static_cast<int>(e.calls.size()), w.calls);
        EXPECT_EQ(h.ended(), w.ended);
        EXPECT_EQ(e.closed, w.ended ? 1 : 0);
        h.close();
        EXPECT_EQ(e.closed, 1) << "on_close once";
    }
}

// Waits move the clock: a silent pass by wait_ms (at least 1 ms), a full
// input area by a sleep of wait_ms with the bytes left on the line, and a
// peer's bytes cut the wait they arrive in.
TEST(EngineHarness, WaitsMoveTheClock) {
    tm_test::moved_clock clock;
    scripted_engine e;
    tm_test::engine_setup s;
    s.clock = &clock;
    engine_harness h(e, s);
    const long long start = clock.mono_ns();
    auto moved_ms = [&] { return (clock.mono_ns() - start) / 1000000; };
    h.pass();
    EXPECT_EQ(moved_ms(), 1) << "a wait below 1 ms waits 1 ms";
    e.wait = 120;
    h.pass();
    EXPECT_EQ(moved_ms(), 121);
    e.room = 0;
    h.pass(tm_test::bytes("01 02 03"));
    EXPECT_EQ(moved_ms(), 241);
    EXPECT_EQ(e.calls.back(), 0) << "no room: a tick";
    EXPECT_EQ(h.unread(), 3u);
    e.room = 2;
    h.pass();
    EXPECT_EQ(e.calls.back(), 2) << "bytes on the line are read before any wait";
    EXPECT_EQ(moved_ms(), 241);
    h.pass();
    EXPECT_EQ(e.calls.back(), 1);
    EXPECT_TRUE(h.wait(50).empty());
    EXPECT_EQ(moved_ms(), 291);
    EXPECT_EQ(e.calls.size(), 5u) << "50 ms of a 120 ms wait: no tick yet";
    h.pass(tm_test::bytes("04"));
    EXPECT_EQ(e.calls.back(), 1);
    EXPECT_EQ(moved_ms(), 291) << "the bytes came within the wait";
    h.wait(250);
    EXPECT_EQ(e.calls.size(), 8u) << "two ticks in 250 ms";
    h.pass();
    EXPECT_EQ(moved_ms(), 291 + 360) << "the cut wait runs to its end";
    EXPECT_EQ(h.elapsed_ms(), moved_ms());
}
