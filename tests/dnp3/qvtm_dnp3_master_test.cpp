// The DNP3 master engine on the engine harness against scripted
// outstations (tests/dnp3/dnp3_test_support.h), on a moved clock: its life
// on a session, the link start and the polls, the quality of every point
// type, event times, unsolicited data, commands as they go on the wire,
// the spacing of transactions, the silence limit, time synchronisation and
// what it writes into its log.
#include "dnp3/qvtm_dnp3_master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "muParser/tm_muds.h"
#include "tests/dnp3/dnp3_test_support.h"
#include "tests/dnplib/dnp_master_bench.h"

using dnp3_test::apps_of;
using dnp3_test::bed;
using dnp3_test::from_station;
using dnp3_test::le;
using dnp3_test::response_header;
using qvCODE::qvtm_dnp3_command;
using qvCODE::qvtm_dnp3_value;
using tm_test::bytes;
using tm_test::hex;

namespace {

typedef std::vector<std::string> apps;

const char* const k_integrity_5 = "C5 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06";
const char* const k_event_poll = "01 3C 02 06 3C 03 06 3C 04 06";

// A command of an output with those parameters.
qvtm_dnp3_command command(int point_type, int index, double value, const tm_dnp3_out_pars& pars) {
    qvtm_dnp3_command c;
    c.value = value;
    c.index = static_cast<uint16_t>(index);
    c.point_type = static_cast<uint8_t>(point_type);
    c.pars = &pars;
    return c;
}

tm_dnp3_out_pars pars(int otp, int kind, bool clear = false, bool inv = false, int count = 1, uint32_t on = 0,
                      uint32_t off = 0) {
    tm_dnp3_out_pars p;
    p.mode = static_cast<uint8_t>(otp | kind << 2 | (clear ? 0x10 : 0) | (inv ? 0x20 : 0));
    p.count = static_cast<uint8_t>(count);
    p.on_time = on;
    p.off_time = off;
    return p;
}

// The application fragment of the command the engine sends next, once its
// station is up and idle.
std::string sent_command(const qvtm_dnp3_command& c) {
    bed b;
    b.start();
    if (!b.up()) return "not up";
    b.dest.pending[b.handler(0)].push_back(c);
    const std::string app = b.until(c.point_type == 4 ? "0C 01" : "29 0");
    return app.size() > 6 ? app.substr(6) : app;
}

TEST(DnpEngine, LifeOfOneSession) {
    bed b;
    b.start();
    EXPECT_EQ(b.dest.subscribed, 1);
    EXPECT_EQ(b.master_ok.reports, std::vector<bool>{true});
    EXPECT_EQ(b.engine->wait_ms(), 100);
    EXPECT_DOUBLE_EQ(b.engine->char_time(), 20.0);
    EXPECT_NE(b.log_text().find(" | MES | --------- Старт ---------"), std::string::npos);

    // Link start and the first integrity poll, as the stack's goldens have
    // them; each frame dumped as it goes and comes.
    EXPECT_EQ(hex(b.line->pass()), dnp_test::RLS_10);
    EXPECT_EQ(b.engine->wait_ms(), 200) << "10 bytes at 20 ms";
    EXPECT_EQ(hex(b.line->pass(bytes(dnp_test::LINK_STATUS_10))), "");
    EXPECT_EQ(hex(b.line->pass()), dnp_test::RESET_10);
    EXPECT_EQ(hex(b.line->pass(bytes(dnp_test::ACK_10))), "");
    EXPECT_EQ(hex(b.line->pass()), dnp_test::INTEGRITY_5);
    const std::string log = b.log_text();
    EXPECT_NE(log.find(" | MES | <== " + std::string(dnp_test::RLS_10)), std::string::npos);
    EXPECT_NE(log.find(" | MES | --> " + std::string(dnp_test::LINK_STATUS_10)), std::string::npos);
    // The station's statistics as they are made, with their initial values.
    EXPECT_NE(log.find("10,i:25,tp:10,vl:0 Communication -----------"), std::string::npos);

    // The first response brings the station up.
    b.line->pass(from_station(10, response_header(5) + "01 02 00 00 00 81"));
    EXPECT_EQ(b.station_ok[0].reports, std::vector<bool>{true});
    ASSERT_NE(b.dest.last(10, 0, 0), nullptr);

    b.line->close();
    b.engine.reset();
    EXPECT_EQ(b.dest.unsubscribed, 1);
    EXPECT_EQ(b.master_ok.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(b.station_ok[0].reports, (std::vector<bool>{true, false}));
    EXPECT_NE(b.log_text().find(" | MES | --------- Стоп  ---------"), std::string::npos);

    qvCODE::qvtm_dnp3_master serial(b.cfg);
    serial.set_speed(9600);
    EXPECT_DOUBLE_EQ(serial.char_time(), 15000.0 / 9600 + 1.0);
    serial.set_speed(0);
    EXPECT_DOUBLE_EQ(serial.char_time(), 15000.0 / 9600 + 1.0) << "a line without a speed keeps it";
}

// One point of each type with each flag that means something: the value and
// quality handed over.
TEST(DnpEngine, QualityOfEveryPointType) {
    struct row {
        const char* name;
        std::string objects;
        int point_type;
        double value;
        uint32_t flags;
    } rows[] = {
        {"BI online off", "01 02 00 03 03 01", 0, 0.0, 0},
        {"BI online on", "01 02 00 03 03 81", 0, 1.0, 0},
        {"BI offline", "01 02 00 03 03 80", 0, 1.0, aOLD},
        {"BI comm lost", "01 02 00 03 03 85", 0, 1.0, aOLD},
        {"BI restart", "01 02 00 03 03 03", 0, 0.0, aBAD},
        {"BI remote forced", "01 02 00 03 03 09", 0, 0.0, aHAND | aREPL},
        {"BI local forced", "01 02 00 03 03 11", 0, 0.0, aHAND | aREPL},
        {"BI chatter", "01 02 00 03 03 21", 0, 0.0, aBAD},
        {"DI intermediate", "03 02 00 03 03 01", 1, 0.0, aUNC},
        {"DI off", "03 02 00 03 03 41", 1, 0.0, 0},
        {"DI on", "03 02 00 03 03 81", 1, 1.0, 0},
        {"DI indeterminate", "03 02 00 03 03 C1", 1, 1.0, aUNC},
        {"AI online", "1E 01 00 03 03 01 " + le(1234, 4), 2, 1234.0, 0},
        {"AI over-range", "1E 01 00 03 03 21 " + le(1234, 4), 2, 1234.0, aOV},
        {"AI reference error", "1E 01 00 03 03 41 " + le(1234, 4), 2, 1234.0, aBAD},
        {"AI no flags", "1E 01 00 03 03 00 " + le(1234, 4), 2, 1234.0, aOLD},
        {"AI float", "1E 05 00 03 03 01 00 00 C0 BF", 2, -1.5, 0},
        {"CI rollover", "14 01 00 03 03 21 " + le(70000, 4), 3, 70000.0, aOV},
        {"CI online", "14 01 00 03 03 01 " + le(70000, 4), 3, 70000.0, 0},
        {"BO status bit 5 means nothing", "0A 02 00 03 03 A1", 4, 1.0, 0},
        {"AO status bit 5 means nothing", "28 01 00 03 03 21 " + le(static_cast<uint32_t>(-7), 4), 5, -7.0,
         0},
        {"AO status offline", "28 02 00 03 03 00 " + le(300, 2), 5, 300.0, aOLD},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bed b;
        b.sim().class0 = r.objects;
        b.start();
        ASSERT_TRUE(b.up());
        const qvtm_dnp3_value* v = b.dest.last(10, r.point_type, 3);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->value, r.value);
        EXPECT_EQ(v->flags, r.flags);
        EXPECT_EQ(v->time, 0);
    }
}

// Events keep their own times (a common time of occurrence for relative
// ones); the points of one chunk reach the destination in one call.
TEST(DnpEngine, EventTimesAndOneCallPerChunk) {
    const long long t = 1709251200123LL;
    bed b;
    b.start();
    ASSERT_TRUE(b.up());
    const int calls = b.dest.calls;
    const std::string objects = "02 02 17 01 04 81 " + le(t, 6) +                  // BI 4 on at t
                                "20 03 17 01 07 01 " + le(55, 4) + le(t + 5, 6) +  // AI 7 at t + 5
                                "33 01 07 01 " + le(t + 1000, 6) +                 // CTO
                                "02 03 17 01 05 01 " + le(250, 2) +                // BI 5 off at CTO + 250
                                "04 02 17 01 02 81 " + le(t + 7, 6);               // DI 2 on at t + 7
    b.line->pass(from_station(10, response_header(6) + objects));
    ASSERT_EQ(apps_of(b.sent), apps()) << "an event poll was not even asked for yet";
    EXPECT_EQ(b.dest.calls, calls) << "a response nobody asked for is not handled";

    b.sim().events = objects;
    ASSERT_NE(b.until(k_event_poll), "");
    b.step();
    EXPECT_EQ(b.dest.calls, calls + 1);
    struct expect {
        int type, index;
        double value;
        long long time;
    } wanted[] = {{0, 4, 1.0, t}, {2, 7, 55.0, t + 5}, {0, 5, 0.0, t + 1250}, {1, 2, 1.0, t + 7}};
    for (const expect& e : wanted) {
        SCOPED_TRACE(e.index);
        const qvtm_dnp3_value* v = b.dest.last(10, e.type, e.index);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->value, e.value);
        EXPECT_EQ(v->time, e.time);
    }
    EXPECT_NE(b.log_text().find("--> 10 BI[i:4,v:1,f:81 2024.03.01 "), std::string::npos) << b.log_text();
}

// Unsolicited data is applied and confirmed with its own sequence and the
// UNS bit, while a poll of another station waits for its answer.
TEST(DnpEngine, UnsolicitedDataAppliedAndConfirmed) {
    bed b;
    b.start();
    ASSERT_TRUE(b.up());
    const dnp3_test::bytes_t unsolicited =
        from_station(10, response_header(3, true, 0, true) + "1E 01 00 09 09 01 " + le(77, 4));
    const dnp3_test::bytes_t sent = b.line->pass(unsolicited);
    EXPECT_EQ(apps_of(sent), apps{"D3 00"});
    const qvtm_dnp3_value* v = b.dest.last(10, 2, 9);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, 77.0);
}

// Two confirmed fragments in one chunk: both confirms go out, in one step.
TEST(DnpEngine, TwoFramesOfOneStepBothGo) {
    bed b;
    b.start();
    ASSERT_TRUE(b.up());
    b.sim().answering = false;
    ASSERT_NE(b.until(k_event_poll), "");
    dnp3_test::bytes_t chunk =
        from_station(10, response_header(6, true, 0, false, true, false) + "01 02 00 00 00 81", 1);
    const dnp3_test::bytes_t second =
        from_station(10, response_header(7, true, 0, false, false, true) + "01 02 00 01 01 81", 2);
    chunk.insert(chunk.end(), second.begin(), second.end());
    const dnp3_test::bytes_t sent = b.line->pass(chunk);
    EXPECT_EQ(apps_of(sent), (apps{"C6 00", "C7 00"}));
    EXPECT_EQ(b.engine->frames_waiting(), 0u);
    ASSERT_NE(b.dest.last(10, 0, 1), nullptr);
}

// The CROB control code by output mode, invert, clear and value; count and
// times as configured; index and qualifier of the object header.
TEST(DnpEngine, CrobCodes) {
    struct row {
        int mode;
        bool inv, clear;
        double value;
        const char* code;
    } rows[] = {
        {0, false, false, 1, "03"}, {0, false, false, 0, "04"}, {0, true, false, 1, "04"},
        {0, true, false, 0, "03"},  {1, false, false, 1, "01"}, {1, false, false, 0, "02"},
        {1, true, false, 0, "01"},  {2, false, false, 1, "41"}, {2, false, false, 0, "81"},
        {2, true, false, 0, "41"},  {2, false, true, 0, "A1"},  {2, true, true, 0, "61"},
        {0, false, true, 5, "23"},  {1, false, true, 0, "22"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + (r.inv ? " inv" : "") + (r.clear ? " clear" : "") + " value " +
                     std::to_string(r.value));
        const tm_dnp3_out_pars p = pars(1, r.mode, r.clear, r.inv, 3, 500, 1500);
        EXPECT_EQ(sent_command(command(4, 5, r.value, p)),
                  std::string("0C 01 17 01 05 ") + r.code + " 03 " + le(500, 4) + le(1500, 4) + "00");
    }
    // A wide index takes two octets.
    const tm_dnp3_out_pars p = pars(1, 0);
    EXPECT_EQ(sent_command(command(4, 300, 1, p)), "0C 01 27 01 2C 01 03 01 " + le(0, 4) + le(0, 4) + "00");
}

// Each analog output value type with values inside and outside its range;
// NaN goes as 0 whatever the target's NaN bits.
TEST(DnpEngine, AnalogOutputValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        int type;
        double value;
        const char* object;
    } rows[] = {
        {0, 1.5, "29 02 17 01 02 01 00"},
        {0, -1.5, "29 02 17 01 02 FF FF"},
        {0, 40000, "29 02 17 01 02 40 9C"},
        {0, 1e12, "29 02 17 01 02 FF FF"},
        {0, nan, "29 02 17 01 02 00 00"},
        {1, 1.5, "29 01 17 01 02 01 00 00 00"},
        {1, -1.5, "29 01 17 01 02 FF FF FF FF"},
        {1, 40000, "29 01 17 01 02 40 9C 00 00"},
        {1, 1e12, "29 01 17 01 02 FF FF FF 7F"},
        {1, -1e12, "29 01 17 01 02 00 00 00 80"},
        {1, nan, "29 01 17 01 02 00 00 00 00"},
        {2, 1.5, "29 03 17 01 02 00 00 C0 3F"},
        {2, -1.5, "29 03 17 01 02 00 00 C0 BF"},
        {2, 40000, "29 03 17 01 02 00 40 1C 47"},
        {2, 1e12, "29 03 17 01 02 A5 D4 68 53"},
        {2, nan, "29 03 17 01 02 00 00 00 00"},
        {3, 1.5, "29 04 17 01 02 00 00 00 00 00 00 F8 3F"},
        {3, -1.5, "29 04 17 01 02 00 00 00 00 00 00 F8 BF"},
        {3, 40000, "29 04 17 01 02 00 00 00 00 00 88 E3 40"},
        {3, 1e12, "29 04 17 01 02 00 00 00 A2 94 1A 6D 42"},
        {3, nan, "29 04 17 01 02 00 00 00 00 00 00 00 00"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " " + std::to_string(r.value));
        const tm_dnp3_out_pars p = pars(1, r.type);
        EXPECT_EQ(sent_command(command(5, 2, r.value, p)), std::string(r.object) + " 00");
    }
    bed b;
    b.start();
    ASSERT_TRUE(b.up());
    const tm_dnp3_out_pars p = pars(2, 0);
    b.dest.pending[b.handler(0)].push_back(command(5, 2, 40000, p));
    ASSERT_NE(b.until("29 02"), "");
    EXPECT_NE(b.log_text().find(" | MES | <== 10 AO:2,vl:-25536 DIR_OPERATE_NO_RESP"), std::string::npos);
}

// log_dd: bit 0 the frames both ways, bit 1 the points and commands; the
// stack's own lines and the banners whatever it says.
TEST(DnpEngine, LogSelection) {
    for (int dd = 0; dd <= 3; ++dd) {
        SCOPED_TRACE(dd);
        bed b({10}, 0, dd);
        b.sim().class0 = "01 02 00 00 00 81";
        b.start();
        ASSERT_TRUE(b.up());
        b.engine.reset();
        const std::string log = b.log_text();
        EXPECT_EQ(log.find("<== 05 64") != std::string::npos, (dd & 1) != 0);
        EXPECT_EQ(log.find("--> 05 64") != std::string::npos, (dd & 1) != 0);
        EXPECT_EQ(log.find("--> 10 BI[i:0,v:1,f:81]") != std::string::npos, (dd & 2) != 0);
        EXPECT_EQ(log.find("Communication -----------") != std::string::npos, (dd & 2) != 0);
        EXPECT_NE(log.find("Старт"), std::string::npos);
        EXPECT_NE(log.find("Стоп"), std::string::npos);
        EXPECT_NE(log.find(" | MES | MS (10) Info: Begin Transaction"), std::string::npos);
        EXPECT_NE(log.find(" | MES | MS (10) Info: Communication = 1"), std::string::npos);
    }
}

// SELECT, then after the echo OPERATE with the same object bytes; DIRECT
// OPERATE; DIRECT OPERATE NO ACK, after which the station is polled as
// usual.
TEST(DnpEngine, OperateTypes) {
    const std::string object = "0C 01 17 01 05 03 01 " + le(0, 4) + le(0, 4) + "00";
    {
        bed b;
        b.start();
        ASSERT_TRUE(b.up());
        const tm_dnp3_out_pars p = pars(0, 0);
        b.dest.pending[b.handler(0)].push_back(command(4, 5, 1, p));
        EXPECT_EQ(b.until("0C 01"), "C6 03 " + object);
        b.step();
        EXPECT_EQ(apps_of(b.sent), apps{"C7 04 " + object});
        b.step();
        EXPECT_EQ(b.sim().requests.at(b.sim().requests.size() - 2), "C7 04 " + object);
        EXPECT_NE(b.log_text().find("--> 10 BO[i:5,v:1,f:00] ACCEPTED"), std::string::npos);
        EXPECT_NE(b.log_text().find("<== 10 BO:5,LATCH_ON,c:1,on:0,off:0 SELECT"), std::string::npos);
    }
    {
        bed b;
        b.start();
        ASSERT_TRUE(b.up());
        b.sim().echo_status = 4;
        const tm_dnp3_out_pars p = pars(0, 0);
        b.dest.pending[b.handler(0)].push_back(command(4, 5, 1, p));
        ASSERT_NE(b.until("0C 01"), "");
        b.step();
        EXPECT_EQ(apps_of(b.sent), apps{std::string("C7 ") + k_event_poll})
            << "a SELECT refused is not operated";
        EXPECT_EQ(b.until("0C 01", 20), "") << "nor sent again";
    }
    for (const int otp : {1, 2}) {
        SCOPED_TRACE(otp);
        bed b;
        b.start();
        ASSERT_TRUE(b.up());
        b.sim().echo_status = 2;
        const tm_dnp3_out_pars p = pars(otp, 0);
        b.dest.pending[b.handler(0)].push_back(command(4, 5, 1, p));
        EXPECT_EQ(b.until("0C 01"), std::string(otp == 1 ? "C6 05 " : "C6 06 ") + object);
        EXPECT_EQ(b.until(k_event_poll), std::string("C7 ") + k_event_poll);
        EXPECT_EQ(b.log_text().find("--> 10 BO[i:5,v:1,f:00] NO_SELECT") != std::string::npos, otp == 1);
    }
}

// With 3 stations and dnpper 3000 a transaction starts every 1000 ms and
// each station is polled about every 3 s; a command goes out at its
// station's first idle step, one per step.
TEST(DnpEngine, TransactionsSpacedByThePollPeriod) {
    bed b({10, 20, 30}, 3000);
    b.start();
    ASSERT_TRUE(b.up(2000));
    std::vector<long long> starts;
    std::vector<long long> polls10;
    const long long end = b.line->elapsed_ms() + 20000;
    for (int i = 0; i < 5000 && b.line->elapsed_ms() < end; ++i) {
        b.step();
        for (const dnp3_test::frame& f : dnp3_test::frames_of(b.sent)) {
            if (f.app().find(k_event_poll) == std::string::npos) continue;
            starts.push_back(b.line->elapsed_ms());
            if (f.dest == 10) polls10.push_back(b.line->elapsed_ms());
        }
    }
    ASSERT_GE(starts.size(), 12u);
    for (size_t i = 1; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(starts[i] - starts[i - 1], 1000);
        EXPECT_LT(starts[i] - starts[i - 1], 1700);
    }
    for (size_t i = 1; i < polls10.size(); ++i) {
        EXPECT_GT(polls10[i] - polls10[i - 1], 3000);
        EXPECT_LT(polls10[i] - polls10[i - 1], 4500);
    }

    // Two commands for station 20: each at an idle step of station 20, the
    // second one a step after the first, before the next poll is due.
    const tm_dnp3_out_pars p = pars(2, 0);
    b.dest.pending[b.handler(1)].push_back(command(4, 1, 1, p));
    b.dest.pending[b.handler(1)].push_back(command(4, 2, 1, p));
    int seen = 0;
    for (int i = 0; i < 200 && seen < 2; ++i) {
        b.step();
        const std::vector<dnp3_test::frame> fs = dnp3_test::frames_of(b.sent);
        EXPECT_LE(fs.size(), 1u);
        for (const dnp3_test::frame& f : fs) {
            if (f.app().find("0C 01") == std::string::npos) continue;
            EXPECT_EQ(f.dest, 20);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
}

// The silence limit: response time-out 1000 ms x 3 x dnpbad 3 = 9 s without
// a byte ends the session; time-outs before it take the station's
// availability.
TEST(DnpEngine, SilenceEndsTheSession) {
    bed b;
    b.start();
    ASSERT_TRUE(b.up());
    const long long last_byte = b.line->elapsed_ms();
    b.sim().answering = false;
    for (int i = 0; i < 10000 && !b.line->ended(); ++i) b.step();
    ASSERT_TRUE(b.line->ended());
    EXPECT_EQ(b.line->result(), 0);
    EXPECT_GT(b.line->elapsed_ms() - last_byte, 9000);
    EXPECT_LT(b.line->elapsed_ms() - last_byte, 9700);
    EXPECT_EQ(b.station_ok[0].reports, (std::vector<bool>{true, false})) << "3 time-outs take it";
}

// Need-time: a delay measurement, then a time write of now + (round trip -
// the outstation's delay) / 2; a measurement whose answer comes after the
// response time-out counts as none and is made again. dnpstm asks per
// station, once per period; there the outstation answers within the same
// millisecond, a round trip that must still count as measured.
TEST(DnpEngine, TimeSynchronisation) {
    bed b;
    b.sim().iin = 0x0010;
    b.sim().delay_ms = 20;
    b.start();
    ASSERT_TRUE(b.up());
    ASSERT_NE(b.until("C6 17"), "");
    // The answer arrives 300 ms later; the time write goes at once.
    const dnp3_test::bytes_t delay = b.answers;
    b.answers.clear();
    b.clock.advance_ms(300);
    b.sim().iin = 0;
    const long long now = b.clock.wall_ms();
    b.step_with(delay);
    const apps sent = apps_of(b.sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "C7 02 32 01 07 01 " + le(static_cast<uint64_t>(now + 140), 6).substr(0, 17));
    EXPECT_EQ(b.until("17", 50), "") << "the station's clock is set";

    bed late;
    late.sim().iin = 0x0010;
    late.start();
    ASSERT_TRUE(late.up());
    ASSERT_NE(late.until("C6 17"), "");
    const dnp3_test::bytes_t slow = late.answers;
    late.answers.clear();
    late.clock.advance_ms(1500);
    late.step_with(slow);
    EXPECT_NE(late.until("C7 17"), "") << "measured again";

    bed per_station({10, 20});
    per_station.cfg.stations[1].sync_period = 1;
    per_station.start();
    ASSERT_TRUE(per_station.up());
    per_station.run_for(10000);
    int delays[2] = {}, writes[2] = {};
    for (int i = 0; i < 2; ++i) {
        for (const std::string& r : per_station.sim(i).requests) {
            delays[i] += r.compare(3, 2, "17") == 0;
            writes[i] += r.find(" 02 32 01") != std::string::npos;
        }
    }
    EXPECT_EQ(delays[0] + writes[0], 0);
    EXPECT_EQ(delays[1], 1);
    EXPECT_EQ(writes[1], 1) << "once per minute";
}

// The integrity period: after dnpcom the next poll is an integrity poll
// again, then event polls.
TEST(DnpEngine, IntegrityPeriod) {
    bed b({10}, 1000);
    b.cfg.integrity_period_ms = 10000;
    b.start();
    ASSERT_TRUE(b.up());
    int integrity = 0, events = 0;
    b.run_for(25000);
    for (const std::string& r : b.sim().requests) {
        if (r.find(" 01 3C 02 06") == std::string::npos) continue;
        if (r.find("3C 01 06") != std::string::npos)
            ++integrity;
        else
            ++events;
    }
    EXPECT_EQ(integrity, 3) << "at 0, 10 and 20 s";
    EXPECT_GE(events, 10);
}

}  // namespace
