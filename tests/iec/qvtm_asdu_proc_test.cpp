// The application procedures on the ASDU engine alone, on the moved clock:
// what is sent next in each role, as a list of "type/cause/address" steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iec/qvtm_asdu.h"
#include "qv/qv_log.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;
using iec_test::summary;
using iec_test::test_asdu;
using iec_test::value;

namespace {

const char k_tag_hex[] = "92 3B 1E 0C 01 03 18";  // 2024-03-01 12:30:15.250
const long long k_tag = 1709251200000LL + 12 * 3600000LL + 30 * 60000LL + 15250;

class Procedures : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0)); }
    void TearDown() override {
        engine_.reset();
        log_.close();
    }
    test_asdu& make(qvtm_ASDU_par p) {
        p.log = &log_;
        engine_.reset();
        engine_.reset(new test_asdu(p));
        return *engine_;
    }
    // A controlled station serving the addresses.
    test_asdu& served(std::vector<uint16_t> addresses, uint8_t dtget = 0) {
        qvtm_ASDU_par p = iec_test::par104();
        p.output = &out_;
        p.dtget = dtget;
        for (uint16_t a : addresses) p.out[a].ca = a;
        test_asdu& e = make(p);
        // The end of initialisation, one per address, and the first call after INIT.
        for (uint16_t a : addresses) EXPECT_EQ(next(), "70/4/" + std::to_string(a));
        EXPECT_EQ(next(), "");
        return e;
    }
    // A controlling station polling address 1.
    test_asdu& polling(long long t100, long long t101 = -2, uint8_t in_70 = 0, long long clock = -2) {
        qvtm_ASDU_par p = iec_test::par104();
        p.input = &in_;
        p.clock_period = clock;
        p.in[1].ca = 1;
        p.in[1].t100 = t100;
        p.in[1].t101 = t101;
        p.in[1].in_70 = in_70;
        return make(p);
    }
    // The next ASDU built, as "type/cause/address"; "" for none.
    // last_hex(): the last ASDU built.
    std::string next() {
        const std::vector<uint8_t> b = engine_->sent_bytes(engine_->build_asdu(0, 0));
        if (!b.empty()) last_ = b;
        return summary(b);
    }
    // The steps until the engine has nothing more (at most limit).
    std::vector<std::string> drain(int limit = 20) {
        std::vector<std::string> steps;
        for (int i = 0; i < limit; ++i) {
            std::string s = next();
            if (s.empty()) break;
            steps.push_back(s);
        }
        return steps;
    }
    void receive(const std::string& hex_text) { engine_->receive(hex_text); }
    std::string last_hex() const { return tm_test::hex(last_); }

    tm_test::temp_dir dir_;
    tm_test::tz_guard utc_{"UTC"};
    tm_test::moved_clock clock_{1709251200000LL + 13 * 3600000LL};
    qv_log log_;
    iec_test::fake_input in_;
    iec_test::fake_output out_;
    std::unique_ptr<test_asdu> engine_;
    std::vector<uint8_t> last_;
};

typedef std::vector<std::string> steps;

}  // namespace

// Station interrogation through states 6, 7 and 10; the broadcast address
// confirms, answers and terminates each served address apart.
TEST_F(Procedures, StationInterrogation) {
    served({1, 2});
    out_.current[1] = {value(10, 1), value(11, 0)};
    out_.current[2] = {value(20, 1)};
    receive("64 01 06 00 01 00 00 00 00 14");
    EXPECT_EQ(drain(), (steps{"100/7/1", "1/20/1", "100/10/1"}));
    EXPECT_EQ(out_.interrogations, (std::vector<std::pair<uint16_t, int>>{{1, 20}}));
    receive("64 01 06 00 FF FF 00 00 00 15");
    EXPECT_EQ(drain(), (steps{"100/7/1", "1/21/1", "100/10/1", "100/7/2", "1/21/2", "100/10/2"}));
    // A counter interrogation answers integrated totals with cause 37.
    out_.current[1] = {value(5, 100, 3u << 17)};
    receive("65 01 06 00 01 00 00 00 00 05");
    EXPECT_EQ(drain(), (steps{"101/7/1", "15/37/1", "101/10/1"}));
    EXPECT_EQ(last_hex(), "65 01 0A 00 01 00 00 00 00 05");
    // Any other QCC is not answered.
    receive("65 01 06 00 01 00 00 00 00 45");
    receive("65 01 06 00 01 00 00 00 00 01");
    EXPECT_EQ(drain(), steps{});
}

// Spontaneous data goes first: an interrogation is confirmed only by a call
// that finds the spontaneous record empty.
TEST_F(Procedures, SpontaneousBeforeAnswers) {
    served({1});
    receive("64 01 06 00 01 00 00 00 00 14");
    for (int i = 0; i < 3; ++i) {
        out_.add(1, 1, {value(10 + i, 1)});
        EXPECT_EQ(next(), "1/3/1");
    }
    EXPECT_EQ(next(), "100/7/1");
}

// Cyclic groups of a served address: each due group is interrogated with
// cause 1.
TEST_F(Procedures, CyclicGroups) {
    qvtm_ASDU_par p = iec_test::par104();
    p.output = &out_;
    p.out[1].ca = 1;
    qvtm_ASDU_par::out_asdu::t_cyclic c;
    c.period = 5;  // seconds
    p.out[1].cyclic.push_back(c);
    out_.current[1] = {value(10, 1)};
    make(p);
    EXPECT_EQ(next(), "70/4/1");
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "1/1/1") << "due at once";
    EXPECT_EQ(next(), "");
    clock_.advance_ms(5000);
    EXPECT_EQ(next(), "");
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "1/1/1");
}

// Received commands go to the output; its result is the answer's cause.
TEST_F(Procedures, CommandsToTheOutput) {
    served({1});
    struct row {
        const char* name;
        const char* command;
        int result;
        steps answers;
        const char* last;
    };
    const std::vector<row> rows = {
        {"select accepted", "2D 01 06 00 01 00 0A 00 00 81", 7, {"45/7/1"}, "2D 01 07 00 01 00 0A 00 00 81"},
        {"execute accepted: confirmation and termination",
         "2E 01 06 00 01 00 0B 00 00 02",
         7,
         {"46/7/1", "46/10/1"},
         "2E 01 0A 00 01 00 0B 00 00 02"},
        {"execute refused",
         "2F 01 06 00 01 00 0C 00 00 01",
         71,
         {"47/71/1"},
         "2F 01 47 00 01 00 0C 00 00 01"},
        {"set point at an unknown address",
         "30 01 06 00 01 00 0D 00 00 E8 03 00",
         47,
         {"48/47/1"},
         "30 01 2F 00 01 00 0D 00 00 E8 03 00"},
        {"scaled set point at an unknown common address",
         "31 01 06 00 07 00 0D 00 00 E8 03 80",
         46,
         {"49/46/7"},
         "31 01 2E 00 07 00 0D 00 00 E8 03 80"},
        {"float set point",
         "32 01 06 00 01 00 0E 00 00 00 00 20 40 00",
         7,
         {"50/7/1", "50/10/1"},
         "32 01 0A 00 01 00 0E 00 00 00 00 20 40 00"},
        {"single with time keeps its tag",
         "3A 01 06 00 01 00 0F 00 00 01 92 3B 1E 0C 01 03 18",
         7,
         {"58/7/1", "58/10/1"},
         "3A 01 0A 00 01 00 0F 00 00 01 92 3B 1E 0C 01 03 18"},
        {"double with time",
         "3B 01 06 00 01 00 10 00 00 82 92 3B 1E 0C 01 03 18",
         7,
         {"59/7/1"},
         "3B 01 07 00 01 00 10 00 00 82 92 3B 1E 0C 01 03 18"},
        {"no answer from the output", "2D 01 06 00 01 00 0A 00 00 01", 0, {}, ""},
        {"deactivation answered with cause 9",
         "2D 01 08 00 01 00 0A 00 00 81",
         7,
         {"45/9/1"},
         "2D 01 09 00 01 00 0A 00 00 01"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        out_.command_result = r.result;
        last_.clear();
        receive(r.command);
        EXPECT_EQ(drain(), r.answers);
        EXPECT_EQ(last_hex(), r.last) << "the last answer repeats the command";
    }
    ASSERT_EQ(out_.commands.size(), 9u) << "the deactivation goes to no one";
    EXPECT_TRUE(out_.commands[0].select);
    EXPECT_EQ(out_.commands[0].value.addr, 10);
    EXPECT_EQ(out_.commands[0].value.v.value, 1);
    EXPECT_EQ(out_.commands[0].value.v.flags, 0u);
    EXPECT_EQ(out_.commands[6].value.v.time, k_tag) << "the earlier of the tag and the reception time";
    EXPECT_EQ(out_.commands[5].kind, 6);
    EXPECT_EQ(out_.commands[5].value.v.value, 2.5);
}

// Clock synchronisation: set only with "dtget", confirmed only when the clock
// was set, with the time received.
TEST_F(Procedures, ClockSynchronisation) {
    served({1}, 1);
    const std::string sync = std::string("67 01 06 00 01 00 00 00 00 ") + k_tag_hex;
    receive(sync);
    ASSERT_EQ(out_.clocks.size(), 1u);
    EXPECT_EQ(out_.clocks[0], k_tag);
    EXPECT_EQ(drain(), steps{"103/7/1"});
    EXPECT_EQ(last_hex(), std::string("67 01 07 00 01 00 00 00 00 ") + k_tag_hex);
    out_.clock_result = false;
    receive(sync);
    EXPECT_EQ(drain(), steps{}) << "a clock not set is not confirmed";
    // On a serial line the frame's time on the line is added.
    engine_->set_speed(9600);
    out_.clock_result = true;
    receive(sync);
    EXPECT_EQ(out_.clocks.back(), k_tag + (2 + 2 + 3 + 15) * 12000 / 9600);

    served({1}, 0);
    receive(sync);
    EXPECT_EQ(out_.clocks.size(), 3u) << "without dtget the clock is not touched";
    EXPECT_EQ(drain(), steps{});
}

// Interrogation periods of a polled address: -1 once, -2 never, 0 again once
// the previous one ended (by its termination or 10 s of quiet), positive on
// the period; counters likewise.
TEST_F(Procedures, InterrogationPeriods) {
    polling(-1);
    EXPECT_EQ(drain(), steps{"100/6/1"});
    clock_.advance_ms(60000);
    EXPECT_EQ(drain(), steps{});

    polling(-2);
    clock_.advance_ms(60000);
    EXPECT_EQ(drain(), steps{});

    polling(0);
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "100/6/1");
    EXPECT_EQ(next(), "");
    receive("64 01 0A 00 01 00 00 00 00 14");  // termination
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "100/6/1");
    // Answers with cause 20 keep it running; 10 s of quiet end it.
    clock_.advance_ms(8000);
    receive("01 01 14 00 01 00 0A 00 00 01");
    clock_.advance_ms(8000);
    EXPECT_EQ(next(), "");
    clock_.advance_ms(2001);
    EXPECT_EQ(next(), "");
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "100/6/1");

    polling(30, 1);  // every 30 s, counters every minute, free running
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "100/6/1");
    EXPECT_EQ(next(), "") << "no counter interrogation while one runs";
    receive("64 01 0A 00 01 00 00 00 00 14");
    EXPECT_EQ(next(), "101/6/1");
    EXPECT_EQ(last_hex(), "65 01 06 00 01 00 00 00 00 05");
    receive("65 01 0A 00 01 00 00 00 00 05");
    clock_.advance_ms(30001);
    EXPECT_EQ(next(), "100/6/1");
    receive("64 01 0A 00 01 00 00 00 00 14");
    // The counters keep their minute grid; the free-running interrogation
    // is due 30 s after it was last sent.
    clock_.advance_ms(30000);
    EXPECT_EQ(next(), "101/6/1");
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "100/6/1");
}

// "in_70": nothing goes to the address before its end of initialisation;
// the clock is synchronised once (period -1) for the first initialised one.
TEST_F(Procedures, EndOfInitialisationGate) {
    polling(-1, -2, 1, -1);
    clock_.advance_ms(60000);
    EXPECT_EQ(drain(), steps{});
    receive("46 01 04 00 01 00 00 00 00 00");
    EXPECT_EQ(drain(), (steps{"103/6/1", "100/6/1"}));
    clock_.advance_ms(60000);
    EXPECT_EQ(drain(), steps{});
    // Values of an address that is not configured still reach the input.
    receive("01 01 03 00 09 00 0A 00 00 01");
    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(in_.calls[0].ca, 9);
}

// Commands from the input: polled every 2 s; a positive confirmation of a
// select makes the engine send the execute; a negative one or one after 60 s
// does not.
TEST_F(Procedures, CommandsFromTheInput) {
    polling(-2);
    auto command = [](int addr, uint8_t select) {
        t_iec_command c;
        c.kind = 1;
        c.addr = addr;
        c.value = 1;
        c.select = select;
        c.ca = 1;
        return c;
    };
    in_.commands = {command(10, 1), command(11, 0)};
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "45/6/1");
    EXPECT_EQ(last_hex(), "2D 01 06 00 01 00 0A 00 00 81");
    EXPECT_EQ(next(), "") << "the next command waits 2 s";
    receive("2D 01 07 00 01 00 0A 00 00 81");
    EXPECT_EQ(next(), "45/6/1");
    EXPECT_EQ(last_hex(), "2D 01 06 00 01 00 0A 00 00 01") << "the execute follows the confirmation";
    clock_.advance_ms(1999);
    EXPECT_EQ(next(), "");
    clock_.advance_ms(2);
    EXPECT_EQ(next(), "45/6/1");
    EXPECT_EQ(last_hex(), "2D 01 06 00 01 00 0B 00 00 01");

    // An activation termination makes the next command due at once.
    in_.commands = {command(12, 0)};
    receive("2D 01 0A 00 01 00 0B 00 00 01");
    EXPECT_EQ(next(), "45/6/1");

    // Negative confirmation: nothing follows.
    clock_.advance_ms(2001);
    in_.commands = {command(13, 1)};
    EXPECT_EQ(next(), "45/6/1");
    receive("2D 01 47 00 01 00 0D 00 00 81");
    EXPECT_EQ(next(), "");

    // Confirmed after 60 s: ignored.
    clock_.advance_ms(2001);
    in_.commands = {command(14, 1)};
    EXPECT_EQ(next(), "45/6/1");
    clock_.advance_ms(60001);
    receive("2D 01 07 00 01 00 0E 00 00 81");
    EXPECT_EQ(drain(), steps{});
    // A confirmation of an execute asks nothing.
    receive("2D 01 07 00 01 00 0E 00 00 01");
    EXPECT_EQ(drain(), steps{});
}

// Parameters of measured values go out on their own periods while the
// interrogation waits for its next turn.
TEST_F(Procedures, ParametersOfMeasuredValues) {
    qvtm_ASDU_par p = iec_test::par104();
    p.input = &in_;
    p.clock_period = -2;
    p.in[1].ca = 1;
    p.in[1].t100 = 3600;
    qvtm_ASDU_par::in_par once;
    once.addr = 6;
    once.value = 2.5f;
    once.type = 112;
    once.period = 0;
    qvtm_ASDU_par::in_par every;
    every.addr = 5;
    every.value = 1000;
    every.type = 110;
    every.qpm = 1;
    every.period = 10000000000LL;
    p.in[1].pars = {once, every};
    make(p);
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "100/6/1");
    receive("64 01 0A 00 01 00 00 00 00 14");
    EXPECT_EQ(next(), "112/6/1");
    EXPECT_EQ(next(), "110/6/1");
    EXPECT_EQ(last_hex(), "6E 01 06 00 01 00 05 00 00 E8 03 01");
    EXPECT_EQ(next(), "");
    clock_.advance_ms(10001);
    EXPECT_EQ(next(), "110/6/1") << "the repeating one again; the other left the list";
    EXPECT_EQ(next(), "");
}
