// The LoRaWAN modem engine on the engine harness: golden frames both ways,
// the frame reader with its prefixes, reject rules and noise, the payloads
// and their capacity, repeats and confirmations, the periodic walk on a
// moved clock, availability and the log lines.
#include "devices/qvtm_lorawan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/devices/lorawan_test_support.h"
#include "tests/devices/meter_log.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"

using lorawan_test::param;
using tm_test::bytes;
using tm_test::hex;

namespace {

// Modem frames, the CRC low byte first.
const char* const k_poll = "01 7E 80";
const char* const k_periodic = "02 3E 81";
// Version 1.2.3, DEV_EUI 70-B3-D5-7E-D0-00-12-34.
const char* const k_identity = "03 01 02 03 70 B3 D5 7E D0 00 12 34 5A 57";
const char* const k_confirm_0 = "81 00 61 E0";
const char* const k_confirm_1 = "81 01 A0 20";
const char* const k_confirm_2 = "81 02 E0 21";

// Answers.
const char* const k_empty_event = "01 00 00 20 00";
const char* const k_empty_periodic = "02 00 00 D0 00";
// Status id 0x0105 on, two-byte ids.
const char* const k_status_0105 = "01 00 03 00 81 05 A1 DD";
// Value id 7 = -2, one-byte ids.
const char* const k_value_7 = "01 00 06 01 07 FF FF FF FE 15 25";
const char* const k_value_7_counter_1 = "01 01 06 01 07 FF FF FF FE D4 E9";
// Source id A1 B2, value id 9 = 300 stamped 2024-03-01 12:34:56.789 UTC
// shown at UTC+3.
const char* const k_stamped_9 = "01 00 10 A1 B2 03 18 03 01 0F 22 38 03 15 09 00 00 01 2C E2 09";
// Periodic value id 4 = 5 of a 300-minute period: the period byte 44.
const char* const k_periodic_4 = "02 2C 06 01 04 00 00 00 05 47 CF";
// Status ids 1 on and 2 off, stamped 2024-03-01 12:34:56.789 UTC.
const char* const k_stamped_status = "01 00 0B 02 18 03 01 0C 22 38 03 15 81 02 8B B6";

const long long k_time = 1709296496789LL;

// The harness as a serial port runs the engine, without shared areas.
tm_test::engine_setup on_line(tm_test::moved_clock* clock = nullptr, int baud = 9600) {
    tm_test::engine_setup s;
    s.clock = clock;
    s.baud = baud;
    return s;
}

class LoRaWANEngine : public ::testing::Test {
protected:
    std::vector<uint8_t> ask(tm_test::engine_harness& h, const char* frame) { return h.pass(bytes(frame)); }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const std::string& l : log.take()) {
            if (l.compare(0, 4, "MES ") == 0 || l.compare(0, 4, "WAR ") == 0 || l.compare(0, 4, "ERR ") == 0)
                out.push_back(l);
        }
        return out;
    }

    meter_test::log_lines log;
    mb_test::fake_ok ok;
};

}  // namespace

// Each modem frame with its answer, as the standard layouts give them.
TEST_F(LoRaWANEngine, GoldenFrames) {
    struct row {
        const char* name;
        qvtm_lorawan_settings settings;
        std::vector<param> params;
        double value;
        long long time;
        const char* frame;
        const char* answer;  // "" for none
    };
    const std::vector<uint8_t> src{0xA1, 0xB2};
    const row rows[] = {
        {"an empty event poll", lorawan_test::settings(nullptr, &ok), {}, 0, 0, k_poll, k_empty_event},
        {"a periodic poll without periodic parameters",
         lorawan_test::settings(nullptr, &ok),
         {},
         0,
         0,
         k_periodic,
         k_empty_periodic},
        {"a status bit in the id's first byte",
         lorawan_test::settings(nullptr, &ok, 2),
         {{0x0105, true}},
         1,
         0,
         k_poll,
         k_status_0105},
        {"a negative value", lorawan_test::settings(nullptr, &ok), {{7}}, -2, 0, k_poll, k_value_7},
        {"a source id and a stamp in the zone",
         lorawan_test::settings(nullptr, &ok, 1, 32, src, -10800000),
         {{9, false, true}},
         300,
         k_time,
         k_poll,
         k_stamped_9},
        {"the identity", lorawan_test::settings(nullptr, &ok), {}, 0, 0, k_identity, ""},
        {"a confirmation", lorawan_test::settings(nullptr, &ok), {}, 0, 0, k_confirm_0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        lorawan_test::engine e(r.settings, r.params);
        if (!r.params.empty()) e.set(0, r.value, r.time);
        tm_test::engine_harness h(e, on_line());
        EXPECT_EQ(hex(ask(h, r.frame)), r.answer);
        EXPECT_EQ(h.result(), -1);
        EXPECT_EQ(e.received(), 0) << "the frame is taken whole";
    }
    // The two stamped statuses of one time in one payload.
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok), {{1, true, true}, {2, true, true}});
    e.set(0, 1, k_time);
    e.set(1, 0, k_time);
    tm_test::engine_harness h(e, on_line());
    EXPECT_EQ(hex(ask(h, k_poll)), k_stamped_status);
    // Our frames are what the CRC by its definition gives.
    for (const char* f : {k_poll, k_periodic, k_identity, k_confirm_0, k_empty_event, k_status_0105,
                          k_value_7, k_stamped_9, k_periodic_4, k_stamped_status})
        EXPECT_TRUE(lorawan_test::crc_ok(bytes(f))) << f;
}

// A frame that comes in pieces is answered once it is whole: every proper
// prefix waits, also a frame whose CRC arrives in a later read.
TEST_F(LoRaWANEngine, EveryPrefixWaits) {
    for (const char* frame : {k_poll, k_periodic, k_identity, k_confirm_0}) {
        const std::vector<uint8_t> f = bytes(frame);
        for (size_t cut = 1; cut < f.size(); ++cut) {
            SCOPED_TRACE(std::string(frame) + " cut at " + std::to_string(cut));
            lorawan_test::engine e(lorawan_test::settings(&log.log, &ok), {});
            tm_test::engine_harness h(e, on_line());
            EXPECT_TRUE(h.pass(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(cut))).empty());
            EXPECT_TRUE(h.pass().empty()) << "a tick in between changes nothing";
            const std::vector<uint8_t> answer =
                h.pass(std::vector<uint8_t>(f.begin() + static_cast<long>(cut), f.end()));
            EXPECT_EQ(answer.empty(), f[0] == 0x03 || f[0] == 0x81);
            for (const std::string& l : lines()) EXPECT_EQ(l.find("err crc16"), std::string::npos) << l;
        }
    }
    // Byte by byte, the same.
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok, 2), {{0x0105, true}});
    e.set(0, 1);
    tm_test::engine_harness h(e, on_line());
    const std::vector<uint8_t> f = bytes(k_poll);
    EXPECT_TRUE(h.pass(std::vector<uint8_t>{f[0]}).empty());
    EXPECT_TRUE(h.pass(std::vector<uint8_t>{f[1]}).empty());
    EXPECT_EQ(hex(h.pass(std::vector<uint8_t>{f[2]})), k_status_0105);
}

// One row per reject rule: what it costs, and that the next good frame is
// answered.
TEST_F(LoRaWANEngine, RejectRules) {
    struct row {
        const char* name;
        std::vector<std::string> reads;  // one read of the carrier each
        int errors;                      // "err crc16" lines
        const char* answer;              // to a poll that follows, "" when none came
    };
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "55 ";
    const row rows[] = {
        {"a poll with a bad CRC", {"01 7E 81"}, 1, k_empty_event},
        {"an identity with a bad CRC", {"03 01 02 03 70 B3 D5 7E D0 00 12 34 5A 58"}, 1, k_empty_event},
        {"a confirmation with a bad CRC", {"81 00 61 E1"}, 1, k_empty_event},
        {"bytes without a command byte", {"55 AA 00 FF"}, 1, k_empty_event},
        {"40 bytes of noise, then an identity", {forty + k_identity}, 1, k_empty_event},
        {"noise before a poll in the same read", {std::string("55 AA ") + k_poll}, 0, ""},
        {"a false command byte in noise takes the frame it touches",
         {std::string("55 02 ") + k_poll},
         1,
         k_empty_event},
        {"noise after a frame goes with it", {std::string(k_identity) + " 55 AA"}, 0, k_empty_event},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        lorawan_test::engine e(lorawan_test::settings(&log.log, &ok), {});
        tm_test::engine_harness h(e, on_line());
        std::vector<uint8_t> last;
        for (const std::string& read : r.reads) last = h.pass(bytes(read));
        for (int i = 0; i < 5 && h.unread() > 0; ++i) last = h.pass();
        int errors = 0;
        for (const std::string& l : lines()) errors += l == "ERR err crc16";
        EXPECT_EQ(errors, r.errors);
        EXPECT_EQ(e.received(), 0) << "nothing is left to stall the input";
        EXPECT_EQ(h.unread(), 0u);
        if (std::string(r.answer).empty()) {
            EXPECT_EQ(hex(last), k_empty_event) << "the poll behind the noise is answered";
        } else {
            EXPECT_EQ(hex(ask(h, k_poll)), r.answer);
        }
    }
}

// Noise and frames cut at every place: the input never stays full, and a
// clean poll afterwards is always answered.
TEST_F(LoRaWANEngine, NoiseNeverStallsTheInput) {
    const std::vector<uint8_t> noise = bytes("55 03 AA 81 00 02 FF 01 3C");
    for (size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        lorawan_test::engine e(lorawan_test::settings(nullptr, &ok), {});
        tm_test::engine_harness h(e, on_line());
        std::vector<uint8_t> b;
        for (size_t i = 0; i < n; ++i) b.push_back(noise[i % noise.size()]);
        h.pass(b);
        for (int i = 0; i < 5 && h.unread() > 0; ++i) h.pass();
        EXPECT_GT(e.in_free(), 0);
        // The modem repeats its poll until it is answered.
        std::vector<uint8_t> answer;
        for (int i = 0; i < 8 && answer.empty(); ++i) answer = ask(h, k_poll);
        EXPECT_EQ(hex(answer), k_empty_event);
    }
}

// Items per payload by kind, stamp, source id, id size and "lwpllen".
TEST_F(LoRaWANEngine, PayloadCapacity) {
    struct row {
        const char* name;
        int payload_max;
        size_t source;
        int id_size;
        bool status;
        bool stamped;
        int items;
    };
    const row rows[] = {
        {"values", 32, 0, 1, false, false, 6},
        {"stamped values", 32, 0, 1, false, true, 4},
        {"status bits", 32, 0, 1, true, false, 31},
        {"stamped status bits", 32, 0, 1, true, true, 23},
        {"an 8-byte source id", 32, 8, 1, false, false, 4},
        {"an 8-byte source id, stamped", 32, 8, 1, false, true, 3},
        {"two-byte ids", 32, 0, 2, false, false, 5},
        {"two-byte ids, stamped", 32, 0, 2, false, true, 3},
        {"two-byte status ids", 32, 0, 2, true, false, 15},
        {"the largest payload", 250, 0, 1, false, false, 49},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<param> params;
        for (int i = 0; i < r.items + 2; ++i)
            params.push_back({static_cast<uint16_t>(i), r.status, r.stamped});
        lorawan_test::engine e(lorawan_test::settings(nullptr, &ok, r.id_size, r.payload_max,
                                                      std::vector<uint8_t>(r.source, 0x11)),
                               params);
        EXPECT_EQ(e.capacity(r.status, r.stamped), r.items);
        for (size_t i = 0; i < params.size(); ++i) e.set(i, 1, k_time);
        tm_test::engine_harness h(e, on_line());
        const std::vector<uint8_t> a = ask(h, k_poll);
        ASSERT_GE(a.size(), 5u);
        const int item = r.id_size + (r.status ? 0 : 4);
        const int head = static_cast<int>(r.source) + 1 + (r.stamped ? 8 : 0);
        EXPECT_EQ(a[2], head + r.items * item);
        EXPECT_LE(a[2], r.payload_max);
        EXPECT_EQ(e.queued(r.status ? (r.stamped ? qvCODE::qvtm_lw_status_stamped : qvCODE::qvtm_lw_status)
                                    : (r.stamped ? qvCODE::qvtm_lw_values_stamped : qvCODE::qvtm_lw_values)),
                  2u)
            << "the rest waits for the next payload";
    }
}

// How a value travels: the status bit, signed 32 bits high byte first,
// saturated at the 32-bit range and NaN as 0; the state of each records
// what was sent.
TEST_F(LoRaWANEngine, ItemsAndWhatTheyRecord) {
    struct row {
        const char* name;
        bool status;
        int id_size;
        uint16_t id;
        double value;
        const char* item;
        double sent;
    };
    const row rows[] = {
        {"status on, two-byte id", true, 2, 0x0105, 1, "81 05", 1},
        {"status off, two-byte id", true, 2, 0x0105, 0, "01 05", 0},
        {"status of any value but 0", true, 1, 0x7F, -0.5, "FF", 1},
        {"status off, one-byte id", true, 1, 0x05, 0, "05", 0},
        {"-2", false, 1, 7, -2, "07 FF FF FF FE", -2},
        {"truncated towards zero", false, 1, 7, -2.9, "07 FF FF FF FE", -2},
        {"two-byte value id", false, 2, 0xABCD, 258.7, "AB CD 00 00 01 02", 258},
        {"above the range", false, 1, 1, 3e9, "01 7F FF FF FF", 2147483647.0},
        {"below the range", false, 1, 1, -3e9, "01 80 00 00 00", -2147483648.0},
        {"NaN", false, 1, 1, std::numeric_limits<double>::quiet_NaN(), "01 00 00 00 00", 0},
        {"infinity", false, 1, 1, std::numeric_limits<double>::infinity(), "01 7F FF FF FF", 2147483647.0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        lorawan_test::engine e(lorawan_test::settings(nullptr, &ok, r.id_size), {{r.id, r.status}});
        e.set(0, r.value, 5000, aOV);
        tm_test::engine_harness h(e, on_line());
        const std::vector<uint8_t> a = ask(h, k_poll);
        ASSERT_GE(a.size(), 6u);
        EXPECT_EQ(hex(std::vector<uint8_t>(a.begin() + 4, a.end() - 2)), r.item);
        EXPECT_EQ(a[3], r.status ? 0 : 1) << "the kind byte";
        ASSERT_EQ(e.sent.size(), 1u);
        EXPECT_EQ(e.sent[0].state, &e.parameters()[0]->state);
        EXPECT_EQ(e.sent[0].value.value, r.sent);
        EXPECT_EQ(e.sent[0].value.flags, aOV);
        EXPECT_EQ(e.sent[0].value.time, 5000);
        EXPECT_EQ(e.parameters()[0]->state.value.value, r.sent);
    }
}

// The queues are served in their order, and a stamped payload carries the
// values of one time only.
TEST_F(LoRaWANEngine, QueuesInTheirOrderOneStampPerPayload) {
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok),
                           {{1, false, true}, {2, false, false}, {3, true, true}, {4, true, false}});
    e.set(0, 10, k_time);
    e.set(0, 11, k_time + 1);
    e.set(0, 12, k_time);
    e.set(1, 20);
    e.set(2, 1, k_time);
    e.set(3, 1);
    tm_test::engine_harness h(e, on_line());
    std::vector<std::string> kinds;
    std::vector<std::vector<int>> values;
    for (const char* c : {k_confirm_0, k_confirm_1, k_confirm_2, "81 03 21 E1", "81 04 60 23"}) {
        const std::vector<uint8_t> a = ask(h, k_poll);
        ASSERT_GE(a.size(), 5u);
        if (a[2] == 0) break;
        kinds.push_back(std::to_string(a[3]));
        std::vector<int> v;
        const bool stamped = a[3] & 2;
        const size_t item = (a[3] & 1) ? 5 : 1;
        for (size_t at = 4 + (stamped ? 8 : 0); at + item <= a.size() - 2; at += item) {
            v.push_back(item == 5 ? (a[at + 1] << 24 | a[at + 2] << 16 | a[at + 3] << 8 | a[at + 4]) : a[at]);
        }
        values.push_back(v);
        EXPECT_TRUE(h.pass(bytes(c)).empty());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"0", "2", "1", "3", "3"}));
    EXPECT_EQ(values, (std::vector<std::vector<int>>{{0x84}, {0x83}, {20}, {10, 12}, {11}}))
        << "status, stamped status, values, then stamped values of one time each";
}

// An unconfirmed answer goes again, with its counter, at the next three
// polls; then new data. A confirmation of another counter keeps it.
TEST_F(LoRaWANEngine, RepeatsAndConfirmations) {
    lorawan_test::engine e(lorawan_test::settings(&log.log, &ok), {{7}});
    e.set(0, -2);
    tm_test::engine_harness h(e, on_line());
    EXPECT_EQ(hex(ask(h, k_poll)), k_value_7);
    e.set(0, -2, 2000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hex(ask(h, k_poll)), k_value_7) << "repeat " << i + 1;
    EXPECT_FALSE(e.unconfirmed()) << "given up after three repeats";
    EXPECT_EQ(hex(ask(h, k_poll)), k_value_7_counter_1) << "new data with the next counter";
    EXPECT_EQ(e.sent.size(), 2u) << "a repeat records nothing";
    lines();

    // The wrong counter: skipped, the answer stays.
    EXPECT_TRUE(ask(h, k_confirm_2).empty());
    EXPECT_TRUE(e.unconfirmed());
    EXPECT_EQ(hex(ask(h, k_poll)), k_value_7_counter_1);
    EXPECT_TRUE(ask(h, k_confirm_1).empty());
    EXPECT_FALSE(e.unconfirmed());
    EXPECT_EQ(hex(ask(h, k_poll)), "01 02 00 21 60") << "nothing left to send";
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "MES --> 81 02 E0 21",
                           "MES --> CMD:81, COUNTER:2 - SKIP, counter 1 expected",
                           "MES <== CMD:01, COUNTER:1 - repeat",
                           "MES <== 01 01 06 01 07 FF FF FF FE D4 E9",
                           "MES --> 81 01 A0 20",
                           "MES --> CMD:81, COUNTER:1 - OK",
                           "MES --> 01 7E 80",
                           "MES <== CMD:01, COUNTER:2, PAYLOAD_LEN:0",
                           "WAR ... skip empty CMD 01 ...",
                       }));
    EXPECT_TRUE(ask(h, k_confirm_0).empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"MES --> 81 00 61 E0", "MES --> CMD:81, COUNTER:0"}))
        << "nothing pending: the counter alone";
}

// The frame counter wraps at 256.
TEST_F(LoRaWANEngine, FrameCounterWraps) {
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok), {{7}});
    tm_test::engine_harness h(e, on_line());
    for (int i = 0; i < 257; ++i) {
        e.set(0, i);
        const std::vector<uint8_t> a = ask(h, k_poll);
        ASSERT_EQ(a.size(), 11u);
        ASSERT_EQ(a[1], i % 256);
        h.pass(lorawan_test::framed({0x81, a[1]}));
    }
    EXPECT_EQ(e.frame_counter(), 1);
}

// Empty polls: one warning, then answered in silence until a payload, a
// periodic poll, an identity or a confirmation.
TEST_F(LoRaWANEngine, EmptyPollsWarnOnce) {
    lorawan_test::engine e(lorawan_test::settings(&log.log, &ok), {{7}});
    tm_test::engine_harness h(e, on_line());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hex(ask(h, k_poll)), k_empty_event);
    EXPECT_EQ(lines(), (std::vector<std::string>{"MES --- START ----------------", "MES --> 01 7E 80",
                                                 "MES <== CMD:01, COUNTER:0, PAYLOAD_LEN:0",
                                                 "WAR ... skip empty CMD 01 ..."}));
    for (const char* other : {k_periodic, k_identity, k_confirm_0}) {
        SCOPED_TRACE(other);
        ask(h, other);
        lines();
        ask(h, k_poll);
        ask(h, k_poll);
        int warnings = 0;
        for (const std::string& l : lines()) warnings += l == "WAR ... skip empty CMD 01 ...";
        EXPECT_EQ(warnings, 1);
    }
    e.set(0, 5);
    ask(h, k_poll);
    h.pass(bytes(k_confirm_0));
    lines();
    ask(h, k_poll);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"MES --> 01 7E 80", "MES <== CMD:01, COUNTER:1, PAYLOAD_LEN:0",
                                        "WAR ... skip empty CMD 01 ..."}))
        << "after data the next empty poll warns again";
}

// Periodic parameters on the moved clock: due at their wall-clock period
// boundaries, served in turns from the saved position, one period, kind
// and stamp per payload.
TEST_F(LoRaWANEngine, PeriodicWalk) {
    // 2024-03-01 00:02:00 UTC: two minutes into a five-minute period.
    tm_test::moved_clock clock(1709251320000LL);
    lorawan_test::engine e(
        lorawan_test::settings(nullptr, &ok),
        {{1, false, false, 5, true}, {2, false, false, 5, true}, {3, false, false, 1, true}});
    for (size_t i = 0; i < 3; ++i) e.set(i, 10 + static_cast<double>(i));
    e.build_schedule();
    tm_test::engine_harness h(e, on_line(&clock, 0));
    const std::string one_minute = hex(lorawan_test::framed(bytes("02 01 06 01 03 00 00 00 0C")));
    const std::string five_minutes =
        hex(lorawan_test::framed(bytes("02 05 0B 01 01 00 00 00 0A 02 00 00 00 0B")));
    EXPECT_EQ(hex(ask(h, k_periodic)), one_minute) << "the shortest period first";
    EXPECT_EQ(hex(ask(h, k_periodic)), five_minutes) << "then the next period, from the saved position";
    EXPECT_EQ(hex(ask(h, k_periodic)), hex(lorawan_test::framed(bytes("02 05 00"))))
        << "nothing due: the last period examined, no payload";
    // The one-minute period ends at 00:03:00.
    clock.advance_ms(59999);
    EXPECT_EQ(ask(h, k_periodic)[2], 0) << "not before its boundary";
    clock.advance_ms(2);
    EXPECT_EQ(hex(ask(h, k_periodic)), one_minute);
    // The five-minute one at 00:05:00, though it was sent at 00:02:00; the
    // walk goes on where it stopped, at the five-minute period.
    clock.advance_ms(120000);
    EXPECT_EQ(hex(ask(h, k_periodic)), five_minutes);
    EXPECT_EQ(hex(ask(h, k_periodic)), one_minute);
}

TEST_F(LoRaWANEngine, PeriodicSchedule) {
    // 00:02:00 UTC, as above.
    tm_test::moved_clock clock(1709251320000LL);
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok),
                           {{4, false, false, 300, true}, {5, false, false, 5, false}});
    e.set(0, 5);
    e.set(1, 6);
    e.build_schedule();
    tm_test::engine_harness h(e, on_line(&clock, 0));
    EXPECT_EQ(hex(ask(h, k_periodic)), k_periodic_4) << "atstart: due at once, the period byte 300 - 256";
    // Without atstart the first send comes one period after the next
    // boundary: 00:05:00 + 5 minutes.
    clock.advance_ms(3 * 60000 + 5 * 60000 - 1);
    EXPECT_EQ(ask(h, k_periodic)[2], 0);
    clock.advance_ms(2);
    EXPECT_EQ(hex(ask(h, k_periodic)), hex(lorawan_test::framed(bytes("02 05 06 01 05 00 00 00 06"))));
    // 300-minute periods begin at multiples of 300 minutes since 1970: the
    // one sent at 00:02:00 began at 22:00 the day before, the next at 03:00.
    clock.advance_ms(10199999);
    const std::vector<uint8_t> at_three = ask(h, k_periodic);
    EXPECT_EQ(at_three[1], 5) << "03:00:00.000: the five-minute period only";
    EXPECT_EQ(at_three[2], 6);
    clock.advance_ms(1);
    EXPECT_EQ(hex(ask(h, k_periodic)), k_periodic_4);
}

// A periodic parameter with atstart is due at once also when the monotonic
// clock has run for less than its period (a router just booted).
TEST_F(LoRaWANEngine, AtStartRightAfterBoot) {
    tm_test::moved_clock clock;  // 1000 s since boot
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok), {{4, false, false, 300, true}});
    e.set(0, 5);
    e.build_schedule();
    tm_test::engine_harness h(e, on_line(&clock));
    EXPECT_EQ(hex(ask(h, k_periodic)), k_periodic_4);
}

// Within one period the first due parameter fixes the kind and the stamp;
// the others wait for the next poll.
TEST_F(LoRaWANEngine, PeriodicGroupsOneKind) {
    tm_test::moved_clock clock(1709251320000LL);
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok), {{1, true, false, 1, true},
                                                                  {2, false, false, 1, true},
                                                                  {3, true, true, 1, true},
                                                                  {4, true, false, 1, true},
                                                                  {5, true, true, 1, true}});
    e.set(0, 1);
    e.set(1, 7);
    e.set(2, 1, k_time);
    e.set(3, 0);
    e.set(4, 1, k_time + 1);
    e.build_schedule();
    tm_test::engine_harness h(e, on_line(&clock));
    std::vector<std::string> payloads;
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> a = ask(h, k_periodic);
        payloads.push_back(hex(std::vector<uint8_t>(a.begin() + 3, a.end() - 2)));
    }
    EXPECT_EQ(payloads,
              (std::vector<std::string>{"00 81 04", "01 02 00 00 00 07", "02 18 03 01 0C 22 38 03 15 83",
                                        "02 18 03 01 0C 22 38 03 16 85", ""}));
}

// The walk stops when a payload is full and goes on from there.
TEST_F(LoRaWANEngine, PeriodicPayloadFull) {
    tm_test::moved_clock clock(1709251320000LL);
    std::vector<param> params;
    for (uint16_t i = 0; i < 8; ++i) params.push_back({i, false, false, 1, true});
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok), params);
    e.build_schedule();
    tm_test::engine_harness h(e, on_line(&clock));
    EXPECT_EQ(ask(h, k_periodic)[2], 1 + 6 * 5);
    const std::vector<uint8_t> rest = ask(h, k_periodic);
    EXPECT_EQ(hex(std::vector<uint8_t>(rest.begin() + 3, rest.end() - 2)),
              "01 06 00 00 00 00 07 00 00 00 00");
}

// Availability by the missed-frame counter: not available at the opening,
// available with the first identity or confirmation; frames that need no
// answer reset it, bad frames and answers count; a modem that says nothing
// misses a frame per silent stretch and is lost at the limit.
TEST_F(LoRaWANEngine, AvailabilityByMissedFrames) {
    tm_test::moved_clock clock;
    lorawan_test::engine e(lorawan_test::settings(&log.log, &ok), {});
    // Ticks every 100 ms.
    tm_test::engine_harness h(e, on_line(&clock, 0));
    EXPECT_EQ(e.missed(), 8);
    EXPECT_FALSE(e.ok_flag());
    ask(h, k_poll);
    EXPECT_TRUE(ok.reports.empty()) << "a poll reports nothing";
    EXPECT_EQ(e.missed(), 1);
    for (int i = 0; i < 3; ++i) h.pass(bytes("01 7E 81"));
    EXPECT_EQ(e.missed(), 4) << "every bad frame counts";
    EXPECT_EQ(h.pass(bytes(k_confirm_0)), std::vector<uint8_t>{});
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    EXPECT_EQ(e.missed(), 1);
    EXPECT_EQ(h.result(), -1);

    // Silence: one missed frame per 10 s; the limit takes it off line.
    h.wait(60000);
    EXPECT_EQ(e.missed(), 7);
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    h.wait(10000);
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(h.result(), -1) << "the line stays open for the modem";
    h.wait(600000);
    EXPECT_EQ(ok.reports.size(), 2u) << "reported once";
    EXPECT_EQ(e.missed(), 7);
    EXPECT_EQ(hex(ask(h, k_poll)), k_empty_event) << "a poll is answered";
    EXPECT_EQ(ok.reports.size(), 2u);
    ask(h, k_identity);
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false, true})) << "back with its identity";

    // The opening and the closing.
    lines();
    h.close();
    EXPECT_EQ(ok.reports.back(), false);
    e.open();
    EXPECT_EQ(e.missed(), 8);
    EXPECT_FALSE(e.ok_flag());
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"MES --- STOP -----------------", "MES --- START ----------------"}));
}

// The decoded lines and dumps of one exchange, with their arrows.
TEST_F(LoRaWANEngine, LogLines) {
    lorawan_test::engine e(lorawan_test::settings(&log.log, &ok, 1, 32, {0xA1, 0xB2}, -10800000),
                           {{9, false, true}});
    tm_test::engine_harness h(e, on_line());
    ask(h, k_identity);
    e.set(0, 300, k_time);
    ask(h, k_poll);
    ask(h, k_confirm_0);
    ask(h, k_periodic);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "MES --- START ----------------",
                           "MES --> 03 01 02 03 70 B3 D5 7E D0 00 12 34 5A 57",
                           "MES --> CMD:03, VERSION:1.2.3, DEV_EUI:70-b3-d5-7e-d0-00-12-34",
                           "MES --> 01 7E 80",
                           "MES <== CMD:01, COUNTER:0, 24.03.01 15:34:56.789, 9:300, PAYLOAD_LEN:16",
                           std::string("MES <== ") + k_stamped_9,
                           "MES --> 81 00 61 E0",
                           "MES --> CMD:81, COUNTER:0 - OK",
                           "MES --> 02 3E 81",
                           "MES <== CMD:02",
                           "MES <== 02 00 00 D0 00",
                       }));
    lorawan_test::engine quiet(lorawan_test::settings(nullptr, &ok), {{9}});
    tm_test::engine_harness q(quiet, on_line());
    EXPECT_EQ(hex(q.pass(bytes("55"))), "") << "no log: nothing written, nothing wrong";
}

// Only bits 0 (dumps) and 1 (lines) of the mode select; errors always.
TEST_F(LoRaWANEngine, LogModes) {
    struct row {
        int mode;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {0, {"ERR err crc16"}},
        {1, {"MES --> 03 01 02 03 70 B3 D5 7E D0 00 12 34 5A 57", "ERR err crc16"}},
        {2, {"MES --> CMD:03, VERSION:1.2.3, DEV_EUI:70-b3-d5-7e-d0-00-12-34", "ERR err crc16"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        qvtm_lorawan_settings s = lorawan_test::settings(&log.log, &ok);
        s.log_sel = r.mode;
        lorawan_test::engine e(s, {});
        tm_test::engine_harness h(e, on_line());
        lines();
        ask(h, k_identity);
        ask(h, "01 7E 81");
        EXPECT_EQ(lines(), r.lines);
    }
}

// The wait: 100 ms at the opening; the line speed sets it to the answer's
// time on the line, which is none at an opening.
TEST_F(LoRaWANEngine, WaitFollowsTheLine) {
    lorawan_test::engine e(lorawan_test::settings(nullptr, &ok), {});
    EXPECT_EQ(e.wait_ms(), 100);
    e.set_speed(0);
    EXPECT_EQ(e.wait_ms(), 100) << "no speed: unchanged";
    e.set_speed(9600);
    EXPECT_EQ(e.wait_ms(), 0);
    EXPECT_FALSE(e.owned());
    EXPECT_EQ(e.name(), "LoRaWAN");
    EXPECT_EQ(e.in_free(), 32);
}

// The first batch after the start queues only "atstart" event parameters;
// every update gives its parameter the value, periodic ones too.
TEST_F(LoRaWANEngine, FirstBatchQueuesAtStartOnly) {
    lorawan_test::engine e(
        lorawan_test::settings(nullptr, &ok),
        {{1, false, false, 0, false}, {2, false, false, 0, true}, {3, false, false, 5, false}});
    e.take(tm_upd_list{tUPD{e.signal(0), muDS{1, 0, 1}}, tUPD{e.signal(1), muDS{2, 0, 1}},
                       tUPD{e.signal(2), muDS{3, 0, 1}}},
           true);
    EXPECT_EQ(e.queued(qvCODE::qvtm_lw_values), 1u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(e.parameters()[i]->value.value, static_cast<double>(i + 1));
    e.take(tm_upd_list{tUPD{e.signal(0), muDS{4, 0, 2}}, tUPD{e.signal(2), muDS{5, 0, 2}}}, false);
    EXPECT_EQ(e.queued(qvCODE::qvtm_lw_values), 2u) << "periodic parameters never queue";
    tm_sig other;
    e.take(tm_upd_list{tUPD{&other, muDS{9, 0, 3}}}, false);
    EXPECT_EQ(e.queued(qvCODE::qvtm_lw_values), 2u) << "a signal of no parameter";
}
