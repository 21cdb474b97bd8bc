// The Granit controlled-station engine on golden frames: its CRC, the
// escapes both ways and the end flag, every prefix of a request waiting,
// one row per rejected frame, the command codes, the order in which polls
// fetch the groups and receipts move on, the value encoding, and the
// availability the line's silence decides.
#include "devices/qvtm_granit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/devices/granit_test_support.h"
#include "tests/devices/meter_log.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"

using granit_test::command;
using granit_test::poll;
using granit_test::receipt;
using granit_test::request;
using granit_test::station;
using qvCODE::qvtm_granit;
using tm_test::bytes;
using tm_test::hex;

namespace {

// Golden frames of station 5, echo byte 21h, written out by hand from the
// frame layout (their CRCs computed bit by bit, never by the engine).
constexpr const char* k_ts_request = "02 21 00 05 18 99 71 03";
constexpr const char* k_ti_request = "02 21 00 05 19 10 60 03";
constexpr const char* k_poll = "02 21 00 05 30 D3 DC 03";
constexpr const char* k_receipt_1 = "02 21 00 05 01 D9 FC 03";
// Receipts for AFB 2 and 3 carry an escaped function byte.
constexpr const char* k_receipt_2 = "02 21 00 05 09 02 42 CE 03";
constexpr const char* k_receipt_3 = "02 21 00 05 09 03 CB DF 03";
// Every reply's byte 2 is 02h, so it goes escaped.
constexpr const char* k_no_data = "02 21 09 02 05 91 00 00 31 2A 03";
// ТС AFB 1, registers 0 and 2 on: A0h, and the complement 5Fh.
constexpr const char* k_ts_1 =
    "02 21 09 02 05 41 20 A0 00 00 00 00 00 00 00 5F FF FF FF FF FF FF FF 31 2C 03";
// ТИ AFB 2, register 0 = 10, and group 1 with register 16 = 200.
constexpr const char* k_ti_2_0 =
    "02 21 09 02 05 42 60 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1B DF 03";
constexpr const char* k_ti_2_1 =
    "02 21 09 02 05 42 61 C8 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 32 69 03";
// Extended ТИ AFB 3: register 0 = -2 in sequence 0, then group 1 with
// register 8 = 2307 (03h 09h, both escaped) in sequence 1.
constexpr const char* k_ext_3_0 =
    "02 21 09 02 05 F0 09 02 91 30 FE FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 B2 E7 03";
constexpr const char* k_ext_3_1 =
    "02 21 09 02 05 F1 09 02 91 31 09 03 09 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 D4 75 03";
// Block 1 on, group 1, object 1; its receipt for AFB 4.
constexpr const char* k_command_on = "02 21 00 05 11 80 00 80 7F FF 7F FF 7F 05 4A 03";
constexpr const char* k_receipt_on = "02 21 09 02 05 84 01 01 48 9E 03";
// Block 2 off, group 16 (byte 6 80h), object 2; its receipt for AFB 5
// (group 16 is 10h, object 2 an escaped 02h).
constexpr const char* k_command_off = "02 21 00 05 14 00 80 40 EF FF FF 7F BF A8 0A 03";
constexpr const char* k_receipt_off = "02 21 09 02 05 85 10 09 02 46 7A 03";

// ТС AFB 1 (3 registers), ТИ AFB 2 (17: groups 0 and 1), extended ТИ AFB 3
// (9: groups 0 and 1), commands (1, 1, 1) for AFB 4 and (2, 16, 2) for AFB
// 5, with the values of the golden frames.
void golden_station(station& s) {
    s.add(1, qvtm_granit::k_ts, 3);
    s.add(2, qvtm_granit::k_ti, 17);
    s.add(3, qvtm_granit::k_ti_ext, 9);
    s.add_command(1, 1, 1, 4);
    s.add_command(2, 16, 2, 5);
    s.set(1, 0, qvtm_granit::k_ts, 1);
    s.set(1, 2, qvtm_granit::k_ts, 1);
    s.set(2, 0, qvtm_granit::k_ti, 10);
    s.set(2, 16, qvtm_granit::k_ti, 200);
    s.set(3, 0, qvtm_granit::k_ti_ext, -2);
    s.set(3, 8, qvtm_granit::k_ti_ext, 2307);
}

// A dialogue of the engine harness: "-->" what the control point sends,
// "<==" what the station answers.
std::string dialogue(std::initializer_list<std::pair<const char*, const char*>> steps) {
    std::string out;
    for (const auto& step : steps) out += std::string(step.first) + " " + step.second + "\n";
    return out;
}

}  // namespace

TEST(GranitFrame, KermitCheckValueAndTable) {
    const std::string digits = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(digits.data());
    EXPECT_EQ(qvCODE::qvtm_granit_crc16(p, 9), 0x2189);
    EXPECT_EQ(granit_test::crc_bitwise(p, 9), 0x2189);
    EXPECT_EQ(qvCODE::qvtm_granit_crc16(p, 0), 0);
    // Every byte value through the table against the bitwise form.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
    EXPECT_EQ(qvCODE::qvtm_granit_crc16(all.data(), 256), granit_test::crc_bitwise(all.data(), 256));
}

TEST(GranitFrame, EscapesBothWaysAndFindsTheEndFlag) {
    struct row {
        const char* name;
        const char* raw;      // unescaped
        const char* escaped;  // on the line
    } rows[] = {
        {"nothing to escape", "02 21 00 05 30 D3 DC 03", "02 21 00 05 30 D3 DC 03"},
        {"02h", "02 02 00 05 30 11 22 03", "02 09 02 00 05 30 11 22 03"},
        {"03h", "02 21 03 05 30 11 22 03", "02 21 09 03 05 30 11 22 03"},
        {"09h", "02 21 00 05 30 11 09 03", "02 21 00 05 30 11 09 09 03"},
        {"09h then 03h", "02 21 00 05 30 09 03 11 22 03", "02 21 00 05 30 09 09 09 03 11 22 03"},
        {"03h then 09h", "02 21 00 05 30 03 09 11 22 03", "02 21 00 05 30 09 03 09 09 11 22 03"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> raw = bytes(r.raw);
        std::vector<uint8_t> out(raw.size() * 2);
        out.resize(static_cast<size_t>(
            qvCODE::qvtm_granit_escape(raw.data(), static_cast<int>(raw.size()), out.data())));
        EXPECT_EQ(hex(out), r.escaped);
        std::vector<uint8_t> line = bytes(r.escaped);
        const int end = qvCODE::qvtm_granit_find_end(line.data(), static_cast<int>(line.size()));
        EXPECT_EQ(end, static_cast<int>(line.size()) - 1) << "the last byte is the end flag";
        line.resize(static_cast<size_t>(qvCODE::qvtm_granit_unescape(line.data(), end)));
        EXPECT_EQ(hex(line), r.raw);
    }
    struct end_row {
        const char* name;
        const char* line;
        int end;
    } ends[] = {
        {"none yet", "02 21 00 05 30 D3 DC", -1},
        {"an escaped 03h is no end", "02 21 00 05 30 D3 09 03", -1},
        {"after an escaped 09h it is", "02 71 00 05 30 C5 09 09 03", 8},
        {"after 09h 09h 09h it is data", "02 21 00 05 30 09 09 09 03", -1},
        {"after four it ends", "02 21 00 05 30 09 09 09 09 03", 9},
        {"not searched before offset 6", "02 03 03 03 03 03 11 03", 7},
        {"the first of two", "02 21 00 05 30 D3 DC 03 02 21 00 05 30 D3 DC 03", 7},
    };
    for (const end_row& r : ends) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> b = bytes(r.line);
        EXPECT_EQ(qvCODE::qvtm_granit_find_end(b.data(), static_cast<int>(b.size())), r.end);
    }
}

TEST(GranitFrame, CommandCodes) {
    for (int b = 0; b < 256; ++b) {
        const uint8_t x = static_cast<uint8_t>(b);
        int expected = 0;
        for (int p = 1; p <= 8; ++p) {
            if (x == (0x80 >> (p - 1))) expected = p;
        }
        EXPECT_EQ(qvCODE::qvtm_granit_pos(x), expected) << b;
    }
}

// The whole exchange of a control point with the station, as its log would
// show the traffic.
TEST(GranitEngine, GoldenDialogue) {
    meter_test::log_lines log;
    station s(&log.log, 2);
    golden_station(s);
    s.reset_cursors();
    tm_test::engine_harness h(s);
    const std::string d = dialogue({
        {"-->", k_ts_request},
        {"-->", k_ti_request},
        {"-->", k_poll},
        {"<==", k_ts_1},
        // Not acknowledged: the same group again.
        {"-->", k_poll},
        {"<==", k_ts_1},
        {"-->", k_receipt_1},
        {"-->", k_poll},
        {"<==", k_ti_2_0},
        {"-->", k_receipt_2},
        {"-->", k_poll},
        {"<==", k_ti_2_1},
        {"-->", k_receipt_2},
        {"-->", k_poll},
        {"<==", k_ext_3_0},
        {"-->", k_receipt_3},
        {"-->", k_poll},
        {"<==", k_ext_3_1},
        {"-->", k_receipt_3},
        {"-->", k_poll},
        {"<==", k_no_data},
        {"-->", k_command_on},
        {"<==", k_receipt_on},
        {"-->", k_command_off},
        {"<==", k_receipt_off},
    });
    const tm_test::dialogue_result r = h.replay(d);
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(s.executed, (std::vector<std::string>{"1 1 1 on", "2 16 2 off"}));
    const std::vector<std::string> lines = log.take();
    const std::vector<std::string> expected{
        "MES --> запрос ТС",
        "MES --> запрос ТИ",
        "MES --> МАГИСТРАЛЬ",
        "MES <== ТС:АФБ=1 0:10100000 8:00000000 16:00000000 24:00000000 32:00000000 40:00000000 "
        "48:00000000 56:00000000",
        "MES --> МАГИСТРАЛЬ",
        "MES <== ТС:АФБ=1 0:10100000 8:00000000 16:00000000 24:00000000 32:00000000 40:00000000 "
        "48:00000000 56:00000000",
        "MES --> квитанция:АФБ=1",
        "MES --> МАГИСТРАЛЬ",
        "MES <== ТИ:АФБ=2:ГР=0 0:10 0 0 0 0 0 0 0 8:0 0 0 0 0 0 0 0",
        "MES --> квитанция:АФБ=2",
        "MES --> МАГИСТРАЛЬ",
        "MES <== ТИ:АФБ=2:ГР=1 0:200 0 0 0 0 0 0 0 8:0 0 0 0 0 0 0 0",
        "MES --> квитанция:АФБ=2",
        "MES --> МАГИСТРАЛЬ",
        "MES <== ТИ(расш):АФБ=3:ГР=0 -2 0 0 0 0 0 0 0",
        "MES --> квитанция:АФБ=3",
        "MES --> МАГИСТРАЛЬ",
        "MES <== ТИ(расш):АФБ=3:ГР=1 2307 0 0 0 0 0 0 0",
        "MES --> квитанция:АФБ=3",
        "MES --> МАГИСТРАЛЬ",
        "MES <== нет данных",
        "MES --> ТУ:блок=1;группа=1:объект=1 ••ВКЛ••",
        "MES <== КВИТ ТУ:АФБ=4:группа=1:объект=1",
        "MES --> ТУ:блок=2;группа=16:объект=2 ••ОТКЛ••",
        "MES <== КВИТ ТУ:АФБ=5:группа=16:объект=2",
    };
    EXPECT_EQ(lines, expected);
}

// Dumps: the bytes as read, the frame without its escapes, the reply and
// the reply as escaped; with log_dd 1 no decoded line, with 2 no dump.
TEST(GranitEngine, DumpsAndLinesFollowTheMode) {
    struct row {
        int log_dd;
        std::vector<std::string> lines;
    } rows[] = {
        {1,
         {"MES --> 02 21 00 05 09 02 42 CE 03", "MES --> 02 21 00 05 02 42 CE 03",
          "MES --> " + std::string(k_poll), "MES <== 02 21 02 05 91 00 00 31 2A 03",
          "MES <== " + std::string(k_no_data)}},
        {2, {"MES --> квитанция:АФБ=2", "MES --> МАГИСТРАЛЬ", "MES <== нет данных"}},
        {0, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.log_dd);
        meter_test::log_lines log;
        station s(&log.log, r.log_dd);
        tm_test::engine_harness h(s);
        h.pass(bytes(k_receipt_2));
        EXPECT_EQ(hex(h.pass(bytes(k_poll))), k_no_data);
        EXPECT_EQ(log.take(), r.lines);
    }
}

TEST(GranitEngine, EveryPrefixWaits) {
    for (const char* golden : {k_poll, k_command_on, k_receipt_2}) {
        const std::vector<uint8_t> whole = bytes(golden);
        for (size_t cut = 1; cut < whole.size(); ++cut) {
            SCOPED_TRACE(std::string(golden) + " cut at " + std::to_string(cut));
            station s;
            golden_station(s);
            tm_test::engine_harness h(s);
            EXPECT_EQ(
                hex(h.pass(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)))), "");
            EXPECT_EQ(h.result(), -1);
            EXPECT_EQ(hex(h.pass()), "") << "a silent tick waits as well";
            const std::vector<uint8_t> sent =
                h.pass(std::vector<uint8_t>(whole.begin() + static_cast<long>(cut), whole.end()));
            if (golden == k_receipt_2) {
                EXPECT_EQ(hex(sent), "");
                EXPECT_EQ(hex(h.pass(bytes(k_poll))), k_ts_1) << "the receipt was taken";
            } else {
                EXPECT_EQ(hex(sent), golden == k_poll ? k_ts_1 : k_receipt_on);
            }
            EXPECT_EQ(s.buffered(), 0);
        }
    }
}

// One row per rule that rejects a frame: nothing is sent and the log says
// why; the station answers the next good request.
TEST(GranitEngine, RejectsBadFrames) {
    std::vector<uint8_t> full(280, 0x00);
    full[0] = 0x02;
    const std::vector<uint8_t> on = bytes(k_command_on);
    auto broken = [&on](size_t at, uint8_t value) {
        std::vector<uint8_t> body(on.begin() + 1, on.end() - 3);
        body[at - 1] = value;
        return granit_test::frame(body);
    };
    struct row {
        const char* name;
        std::vector<uint8_t> in;
        std::string line;  // "" for none
        int result;
    } rows[] = {
        {"no start flag", bytes("01 21 00 05 30 D3 DC 03"), "ERR не найден флаг начала 02h", -2},
        {"noise before the start flag", bytes("FF 02 21 00 05 30 D3 DC 03"), "ERR не найден флаг начала 02h",
         -2},
        {"a wrong CRC", bytes("02 21 00 05 30 D3 DD 03"), "ERR ошибка CRC: DDD3(принят) <> DCD3(расчитан)",
         -1},
        {"only a CRC", granit_test::frame({0x21, 0x00, 0x05}), "ERR короткий ответ", -1},
        {"another station", request(0x30, {}, 6), "MES КП 6", -1},
        {"a complement of the group", broken(10, 0x7E), "ERR ТУ - ошибка пакета", -1},
        {"a complement of the group's high code", broken(11, 0x00), "ERR ТУ - ошибка пакета", -1},
        {"a complement of the object", broken(12, 0xFF), "ERR ТУ - ошибка пакета", -1},
        {"a command check for another function", broken(8, 0xBF), "ERR ТУ - ошибка пакета", -1},
        {"a command without its fields", request(0x11, {0x80, 0x00, 0x80}), "ERR ТУ - ошибка пакета", -1},
        {"a command nobody configured", command(1, true, 2, 1), "WAR такого ТУ нет", -1},
        {"an object code of two bits", command(1, true, {0x80, 0x00, 0xC0}), "WAR такого ТУ нет", -1},
        {"a function of no meaning", request(0x20), "", -1},
        {"10h is no command", request(0x10), "", -1},
        {"a full area without an end flag", full, "ERR сброс буфера приема", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        meter_test::log_lines log;
        station s(&log.log, 0);
        golden_station(s);
        tm_test::engine_harness h(s);
        EXPECT_EQ(hex(h.pass(r.in)), "");
        EXPECT_EQ(h.result(), r.result);
        const std::vector<std::string> lines = log.take();
        EXPECT_EQ(lines, r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line});
        EXPECT_EQ(s.buffered(), 0) << "nothing kept";
        EXPECT_EQ(hex(h.pass(bytes(k_poll))), k_ts_1) << "the next request is answered";
    }
}

TEST(GranitEngine, CommandGroupsAndObjects) {
    station s;
    for (int group = 0; group < 256; ++group) {
        for (int object = 0; object <= 8; ++object) s.add_command(1, group, object, 7);
    }
    tm_test::engine_harness h(s);
    struct row {
        const char* name;
        granit_test::command_fields f;
        const char* executed;
    } rows[] = {
        {"group 1", {0x80, 0x00, 0x80}, "1 1 1 on"},
        {"group 8, object 8", {0x01, 0x00, 0x01}, "1 8 8 on"},
        {"group 16", {0x00, 0x80, 0x40}, "1 16 2 on"},
        {"group 16 with a low code of two bits", {0x03, 0x80, 0x40}, "1 16 2 on"},
        {"group 17", {0x80, 0x80, 0x40}, "1 17 2 on"},
        {"object 0", {0x80, 0x00, 0x00}, "1 1 0 on"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        s.executed.clear();
        const std::vector<uint8_t> sent = h.pass(command(1, true, r.f));
        ASSERT_EQ(s.executed, std::vector<std::string>{r.executed});
        EXPECT_FALSE(sent.empty()) << "a receipt";
    }
    // Every pair of codes, one bit or none: groups 9 to 15 are never reached.
    std::set<int> reached;
    for (int low = 0; low <= 8; ++low) {
        for (int high = 0; high <= 8; ++high) {
            s.executed.clear();
            h.pass(command(2, false, {granit_test::code(low), granit_test::code(high), 0x80}));
            ASSERT_EQ(s.executed.size(), 1u);
            reached.insert(std::stoi(s.executed[0].substr(2)));
        }
    }
    for (int group = 1; group <= 8; ++group) EXPECT_TRUE(reached.count(group)) << group;
    EXPECT_TRUE(reached.count(16));
    for (int group = 9; group <= 15; ++group) EXPECT_FALSE(reached.count(group)) << group;
}

// Polls serve the ТС groups first, then the ТИ groups, each in list order
// from its cursor; a group is sent again until the receipt for the cursor's
// AFB comes, and a receipt for another AFB changes nothing.
TEST(GranitEngine, CursorsAndReceipts) {
    station s;
    s.add(1, qvtm_granit::k_ts, 1);
    s.add(6, qvtm_granit::k_ts, 1);
    s.add(2, qvtm_granit::k_ti, 1);
    tm_test::engine_harness h(s);
    // Byte 4 of a reply names the group's AFB.
    auto next = [&h]() -> int {
        std::vector<uint8_t> sent = h.pass(poll());
        if (sent.size() < 6) return -1;
        sent.resize(static_cast<size_t>(
            qvCODE::qvtm_granit_unescape(sent.data(), static_cast<int>(sent.size()) - 1)));
        return sent[4] == 0x91 ? 0 : sent[4];
    };
    EXPECT_EQ(next(), 0x41);
    EXPECT_EQ(next(), 0x41) << "repeated";
    h.pass(receipt(6));
    EXPECT_EQ(next(), 0x41) << "a receipt for another AFB";
    h.pass(receipt(1));
    EXPECT_EQ(next(), 0x46);
    h.pass(receipt(6));
    EXPECT_EQ(next(), 0x42) << "ТИ after every ТС group";
    h.pass(receipt(2));
    EXPECT_EQ(next(), 0) << "nothing pending";
    EXPECT_EQ(next(), 0);
    // The ТС cursor stands on AFB 6: a change of AFB 1 is found by wrapping.
    s.set(1, 0, qvtm_granit::k_ts, 1);
    EXPECT_EQ(next(), 0x41);
    h.pass(receipt(1));
    // A receipt that comes again before the group went out leaves it
    // pending.
    s.set(1, 0, qvtm_granit::k_ts, 0);
    h.pass(receipt(1));
    EXPECT_EQ(next(), 0x41);
    // A change while the group is out: it goes once more after its receipt.
    s.set(1, 0, qvtm_granit::k_ts, 1);
    h.pass(receipt(1));
    EXPECT_EQ(next(), 0x41);
    h.pass(receipt(1));
    EXPECT_EQ(next(), 0);
    // 18h: every ТС group again, from the first; 19h every ТИ group.
    h.pass(bytes(k_ts_request));
    EXPECT_EQ(s.ts_cursor(), 0);
    EXPECT_EQ(next(), 0x41);
    h.pass(receipt(1));
    EXPECT_EQ(next(), 0x46);
    h.pass(receipt(6));
    EXPECT_EQ(next(), 0);
    h.pass(bytes(k_ti_request));
    EXPECT_EQ(next(), 0x42);
}

TEST(GranitEngine, ExtendedSequenceCountsModulo16) {
    station s;
    s.add(3, qvtm_granit::k_ti_ext, 1);
    tm_test::engine_harness h(s);
    for (int i = 0; i < 18; ++i) {
        std::vector<uint8_t> sent = h.pass(poll());
        ASSERT_GE(sent.size(), 27u);
        EXPECT_EQ(sent[5], 0xF0 | (i % 16)) << i;
    }
}

TEST(GranitEngine, EncodesTheBlocks) {
    station s;
    s.add(1, qvtm_granit::k_ts, 64);
    s.add(2, qvtm_granit::k_ti, 32);
    s.add(3, qvtm_granit::k_ti_ext, 32);
    EXPECT_EQ(hex(s.block(1)), "00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF");
    EXPECT_EQ(s.set(1, 0, qvtm_granit::k_ts, 5.0), 1.0);
    EXPECT_EQ(s.set(1, 9, qvtm_granit::k_ts, -1.0), 1.0);
    EXPECT_EQ(s.set(1, 63, qvtm_granit::k_ts, 1.0), 1.0);
    EXPECT_EQ(s.set(1, 63, qvtm_granit::k_ts, 0.0), 0.0);
    EXPECT_EQ(hex(s.block(1)), "80 40 00 00 00 00 00 00 7F BF FF FF FF FF FF FF");
    struct row {
        int kind;
        double value;
        double sent;
        const char* bytes;
    } rows[] = {
        {qvtm_granit::k_ti, 10.7, 10, "0A"},
        {qvtm_granit::k_ti, 255.9, 255, "FF"},
        {qvtm_granit::k_ti, 300, 255, "FF"},
        {qvtm_granit::k_ti, -5, 0, "00"},
        {qvtm_granit::k_ti, 1e300, 255, "FF"},
        {qvtm_granit::k_ti, NAN, 0, "00"},
        {qvtm_granit::k_ti_ext, -10.7, -10, "F6 FF"},
        {qvtm_granit::k_ti_ext, 32767.5, 32767, "FF 7F"},
        {qvtm_granit::k_ti_ext, 40000, 32767, "FF 7F"},
        {qvtm_granit::k_ti_ext, -40000, -32768, "00 80"},
        {qvtm_granit::k_ti_ext, -1e300, -32768, "00 80"},
        {qvtm_granit::k_ti_ext, NAN, 0, "00 00"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(r.value));
        const int afb = r.kind == qvtm_granit::k_ti ? 2 : 3;
        EXPECT_EQ(s.set(afb, 31, r.kind, r.value), r.sent);
        const std::vector<uint8_t> b = s.block(afb);
        const size_t at = r.kind == qvtm_granit::k_ti ? 31 : 62;
        EXPECT_EQ(hex(std::vector<uint8_t>(b.begin() + static_cast<long>(at), b.end())), r.bytes);
    }
    EXPECT_EQ(s.set(4, 0, qvtm_granit::k_ti, 1), 0) << "an AFB without a block";
    EXPECT_EQ(s.set(1, 0, qvtm_granit::k_ti, 1), 0) << "a block of another kind";
}

TEST(GranitEngine, RegistersFillTheirGroups) {
    station s;
    s.claim_block(1, qvtm_granit::k_ts);
    s.claim_block(2, qvtm_granit::k_ti);
    s.claim_block(3, qvtm_granit::k_ti_ext);
    EXPECT_FALSE(s.claim_block(1, qvtm_granit::k_ti)) << "one block per AFB";
    EXPECT_FALSE(s.claim_block(16, qvtm_granit::k_ti));
    for (int i = 0; i < 65; ++i) EXPECT_EQ(s.next_register(1, qvtm_granit::k_ts), i);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(s.next_register(2, qvtm_granit::k_ti), i);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(s.next_register(3, qvtm_granit::k_ti_ext), i);
    EXPECT_EQ(qvtm_granit::register_limit(qvtm_granit::k_ts), 64);
    EXPECT_EQ(qvtm_granit::register_limit(qvtm_granit::k_ti), 32);
    EXPECT_EQ(qvtm_granit::register_limit(qvtm_granit::k_ti_ext), 32);
    auto shown = [](const std::vector<qvtm_granit::t_group>& list) {
        std::vector<std::string> out;
        for (const qvtm_granit::t_group& g : list)
            out.push_back(std::to_string(g.afb) + ":" + std::to_string(g.flags) + ":" +
                          std::to_string(g.next_index));
        return out;
    };
    // Pending (8), extended (4), the group number; the last of each kind is
    // the one beyond the limit.
    EXPECT_EQ(shown(s.ts_groups()), (std::vector<std::string>{"1:8:64", "1:9:65"}));
    EXPECT_EQ(shown(s.ti_groups()), (std::vector<std::string>{"2:8:16", "2:9:32", "2:10:33", "3:12:8",
                                                              "3:13:16", "3:14:24", "3:15:32", "3:12:33"}));
}

// Two requests read in one piece: the first is answered at once, the
// second at the next tick.
TEST(GranitEngine, TwoRequestsInOneRead) {
    station s;
    golden_station(s);
    tm_test::engine_harness h(s);
    EXPECT_EQ(hex(h.pass(granit_test::concat(bytes(k_poll), bytes(k_receipt_1)))), k_ts_1);
    EXPECT_EQ(s.buffered(), 8);
    EXPECT_EQ(hex(h.pass()), "") << "the receipt";
    EXPECT_EQ(s.buffered(), 0);
    EXPECT_EQ(hex(h.pass(granit_test::concat(bytes(k_poll), bytes(k_poll)))), k_ti_2_0);
    EXPECT_EQ(hex(h.pass()), k_ti_2_0) << "the second poll";
    // A request and the start of the next one.
    const std::vector<uint8_t> p = bytes(k_poll);
    h.pass(receipt(2));
    EXPECT_EQ(hex(h.pass(granit_test::concat(p, std::vector<uint8_t>(p.begin(), p.begin() + 3)))), k_ti_2_1);
    EXPECT_EQ(hex(h.pass()), "");
    EXPECT_EQ(hex(h.pass(std::vector<uint8_t>(p.begin() + 3, p.end()))), k_ti_2_1);
}

TEST(GranitEngine, AvailabilityFollowsTheLine) {
    station s;
    golden_station(s);
    tm_test::engine_harness h(s, tm_test::engine_setup{tm_test::carrier_rule::serial, nullptr, 0, 9600});
    EXPECT_EQ(s.char_ms(), 2);
    h.pass();
    EXPECT_EQ(s.oks, std::vector<bool>{false}) << "not OK before the first frame";
    EXPECT_EQ(h.result(), -2);
    s.oks.clear();
    h.pass(bytes(k_poll));
    EXPECT_EQ(s.oks, std::vector<bool>{true});
    // The reply of 26 bytes takes 52 ms: 192 ticks of it are about 10 s.
    EXPECT_EQ(s.wait_ms(), 52);
    EXPECT_EQ(s.idle_limit(), 192);
    s.oks.clear();
    h.wait(192 * 52);
    EXPECT_TRUE(s.oks.empty());
    h.wait(52);
    EXPECT_EQ(s.oks, std::vector<bool>{false});
    EXPECT_FALSE(h.ended()) << "the line stays open";
    // A peer that stops in the middle of a frame is lost as well.
    s.oks.clear();
    const std::vector<uint8_t> p = bytes(k_poll);
    h.pass(receipt(1));
    EXPECT_EQ(s.wait_ms(), 100);
    h.pass(std::vector<uint8_t>(p.begin(), p.end() - 1));
    EXPECT_EQ(s.oks, (std::vector<bool>{true, true}));
    h.wait(100 * 100);
    EXPECT_EQ(s.oks, (std::vector<bool>{true, true})) << "still within the limit";
    h.wait(100);
    EXPECT_EQ(s.oks, (std::vector<bool>{true, true, false}));
    h.close();
    EXPECT_EQ(s.oks.back(), false);
}

TEST(GranitEngine, ByteTimeFromTheLineSpeed) {
    struct row {
        int baud;
        int char_ms;
    } rows[] = {{9600, 2}, {1200, 13}, {19200, 1}, {115200, 1}, {0, 20}, {-1, 20}, {50, 301}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.baud);
        station s;
        s.set_speed(r.baud);
        EXPECT_EQ(s.char_ms(), r.char_ms);
        tm_test::engine_harness h(s);
        h.pass(bytes(k_poll));
        EXPECT_EQ(s.wait_ms(), 11 * r.char_ms) << "the no-data reply's 11 bytes";
        EXPECT_GE(s.idle_limit(), 0);
    }
}
