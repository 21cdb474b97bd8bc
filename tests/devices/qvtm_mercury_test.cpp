// The Mercury engine driven as its port's carrier drives it: the first cycle
// on golden frames, the value formats, every proper prefix of an answer, one
// row per reject rule, the missed-answer rule, the clock window and clock
// keeping, the load profile's arithmetic, the energy requests and their
// rereading, and two meters taking turns on one line.
#include "devices/qvtm_mercury.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/devices/mercury_golden.h"
#include "tests/devices/mercury_test_support.h"
#include "tests/devices/meter_log.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

using namespace mercury_golden;
using mercury_test::bcd;
using mercury_test::frame;
using mercury_test::framed;
using mercury_test::status;
using tm_test::bytes;
using tm_test::hex;

namespace {

// 2024-03-01 00:00:00 UTC, 03:00:00 in the test zone.
constexpr long long k_start = 1709251200000LL;
constexpr int k_address = 37;

bool starts_with(const std::vector<uint8_t>& frame, const std::string& prefix) {
    const std::vector<uint8_t> p = bytes(prefix);
    return frame.size() >= p.size() && std::equal(p.begin(), p.end(), frame.begin());
}

class Mercury : public ::testing::Test {
protected:
    void make(const t_mercury_cfg& c) {
        drv.reset();
        pending.clear();
        e.reset(new qvCODE::qvtm_mercury(c, &dest));
        drv.reset(new tm_test::engine_harness(*e, mercury_test::on_port(&clock)));
    }
    t_mercury_cfg cfg(std::initializer_list<int> quantities = {}) {
        return mercury_test::cfg(&log.log, &ok, quantities);
    }
    // Answers every request well until the engine sends one that begins
    // with prefix (hex, the address included); that request, left pending,
    // or empty after limit passes.
    std::vector<uint8_t> reach(const std::string& prefix, int limit = 400) {
        for (int i = 0; i < limit; ++i) {
            if (pending.empty()) pending = drv->pass();
            if (pending.empty()) continue;
            if (starts_with(pending, prefix)) return pending;
            give(mercury_test::good_answer(pending, clock.wall_ms(), constant_code));
        }
        return {};
    }
    // Answers well until the engine gives way (-2); the requests answered.
    std::vector<std::vector<uint8_t>> stage(int limit = 400) {
        std::vector<std::vector<uint8_t>> answered;
        for (int i = 0; i < limit; ++i) {
            if (pending.empty()) pending = drv->pass();
            if (pending.empty()) {
                if (drv->result() == -2) return answered;
                continue;
            }
            answered.push_back(pending);
            give(mercury_test::good_answer(pending, clock.wall_ms(), constant_code));
            if (pending.empty() && drv->result() == -2) return answered;
        }
        return answered;
    }
    // One pass with the bytes on the line; what the engine sent, which is
    // then the pending request.
    std::vector<uint8_t> give(const std::vector<uint8_t>& answer) {
        pending = drv->pass(answer);
        return pending;
    }
    // The log lines since the last take that begin with prefix.
    std::vector<std::string> lines_with(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& l : log.take()) {
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        }
        return out;
    }

    mercury_test::zone zone;
    tm_test::moved_clock clock{k_start};
    meter_test::log_lines log;
    mercury_test::fake_ok ok;
    mercury_test::destination dest;
    int constant_code = 4;
    std::unique_ptr<qvCODE::qvtm_mercury> e;
    std::unique_ptr<tm_test::engine_harness> drv;
    // The request out and not answered yet, as far as the helpers know.
    std::vector<uint8_t> pending;
};

}  // namespace

TEST(MercuryTables, QuantitiesGroupsConstantsAndStatusTexts) {
    const struct {
        int quantity;
        int key;  // -1: no group
    } groups[] = {{0, 0x00},  {3, 0x00},  {4, 0x04},  {11, 0x08}, {12, 0x10}, {17, 0x20},
                  {21, 0x30}, {22, 0x40}, {25, 0x50}, {28, 0x60}, {29, 0x70}, {33, 0xF0},
                  {49, 0xF4}, {50, -1},   {51, -1},   {-1, -1}};
    for (const auto& g : groups) {
        const mercury_request_rec* r = mercury_request_of(g.quantity);
        EXPECT_EQ(r ? r->key : -1, g.key) << g.quantity;
    }
    EXPECT_STREQ(mercury_quantity_names[mercury_dtime], "dTime");
    const int constants[16] = {5000, 25000, 1250, 500, 1000, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int code = 0; code < 16; ++code)
        EXPECT_EQ(qvCODE::qvtm_mercury::pulse_constant_of(code), constants[code]) << code;
    const struct {
        int status;
        const char* text;
    } texts[] = {{0, "0 успешно"},
                 {3, "3 Не достаточен уровень доступа для удовлетворения запроса"},
                 {4, "4 Внутренние часы счетчика уже корректировались в течение текущих суток"},
                 {5, "5 Не открыт канал связи"},
                 {0x80, "0x800 успешно"},
                 {0x06, "0x06 НЕИЗВЕСТНЫЙ код ответа"},
                 {0xFF, "0xFF НЕИЗВЕСТНЫЙ код ответа"}};
    for (const auto& t : texts)
        EXPECT_EQ(qvCODE::qvtm_mercury::status_text(static_cast<uint8_t>(t.status)), t.text) << t.status;
}

TEST_F(Mercury, TheFirstCycleOnGoldenFrames) {
    t_mercury_cfg c = cfg({0, 1, 2, 3, 12, 13, 14, mercury_dtime});
    c.time_mode = 1;
    make(c);
    const tm_test::dialogue_result r = drv->replay(k_first_cycle);
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(drv->result(), -2) << "the register stage gives way";
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    ASSERT_EQ(dest.registers.size(), 1u);
    const t_mercury_data& d = dest.registers[0];
    // The first request went out after the engine's first wait of 100 ms.
    const double want[8] = {1234.56, -100.0, 0.0, 0.0, 220.15, 167772.15, 230.0, 4900.0};
    for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(d.values[i], want[i]) << i;
    EXPECT_EQ(d.time, k_start + 5000) << "the meter's freeze time, 4.9 s ahead";
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "MES <== 37: тест канала",
                  "MES <== 25 00 1B 20",
                  "MES --> 25 00 1B 20",
                  "MES --> 37: тест канала: 0 успешно",
                  "MES <== 37: 01 открытие канала, уровень 2",
                  "MES <== 25 01 02 ** ** ** ** ** ** AA 44",
                  "MES --> 25 00 1B 20",
                  "MES --> 37: открытие канала: 0 успешно",
                  "MES <== 37: 01 парамет\x70ы прибора",
                  "MES <== 25 08 01 A6 0B",
                  std::string("MES --> ") + k_parameters_answer,
                  "MES --> 37: sn: 12345678, дата выпуска 15.06.23, версия ПО 07.01.00, 1000 Имп/кВтч",
                  "MES <== 37: 0d коррекция времени, 03:00:00",
                  std::string("MES <== ") + k_correction,
                  "MES --> 25 00 1B 20",
                  "MES --> 37: коррекция времени: 0 успешно",
                  "MES <== 37: 08 фиксация данных",
                  std::string("MES <== ") + k_freeze,
                  "MES --> 25 00 1B 20",
                  "MES --> 37: фиксация данных: 0 успешно",
                  "MES <== 37: 14 время фиксации, BWRI e0",
                  std::string("MES <== ") + k_freeze_time,
                  std::string("MES --> ") + k_freeze_time_answer,
                  "MES --> 37: дата принял 24.03.01 03:00:05, распознал 2024.03.01 03:00:05",
                  "MES <== 37: 14:00 запрос данных P Pa Pb Pc",
                  std::string("MES <== ") + k_group_p,
                  std::string("MES --> ") + k_group_p_answer,
                  "MES --> 37: P:1234.56 Pa:-100.00 Pb:0.00 Pc:0.00",
                  "MES <== 37: 14:10 запрос данных Ua Ub Uc",
                  std::string("MES <== ") + k_group_u,
                  std::string("MES --> ") + k_group_u_answer,
                  "MES --> 37: Ua:220.150 Ub:167772.150 Uc:230.000",
              }));
    // The next stage freezes again; the clock is not due for an hour.
    EXPECT_EQ(hex(drv->pass()), k_freeze);
    e.reset();
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false})) << "the end reports the meter lost";
}

TEST_F(Mercury, TimingFollowsTheLineSpeed) {
    make(cfg());
    EXPECT_EQ(e->wait_ms(), 100) << "before the first request";
    drv->pass();
    EXPECT_EQ(e->wait_ms(), 180) << "4 bytes of 20 ms without a line speed, and the 100 ms time-out";
    e->set_speed(9600);
    EXPECT_DOUBLE_EQ(e->ms_per_byte(), 15000.0 / 9600 + 1.0);
    EXPECT_EQ(e->char_wait_ms(), 46);
    drv->pass(bytes("25 00"));
    EXPECT_EQ(drv->result(), -1);
    EXPECT_EQ(e->wait_ms(), 46) << "the rest of an answer is awaited for 18 characters";
    drv->pass(bytes("1B 20"));
    EXPECT_EQ(e->wait_ms(), 128) << "the open request: 11 bytes at 9600 and the time-out";
    e->set_speed(0);
    EXPECT_EQ(e->char_wait_ms(), 46) << "no speed changes nothing";
}

TEST_F(Mercury, GroupValuesDecodeByTheirFormats) {
    const struct {
        const char* name;
        int quantity;  // the group's first
        const char* payload;
        std::vector<double> values;
    } rows[] = {
        {"format 4: all FF is 0, P's sign is 0x80",
         0,
         "01 00 40 E2 00 80 10 27 FF FF FF FF 00 00 00 00",
         {1234.56, -100.0, 0.0, 0.0}},
        {"Q's sign is 0x40, bit 0x80 is no sign",
         4,
         "00 40 88 13 00 80 88 13 00 C0 88 13 FF FF FF FF",
         {-50.0, 50.0, -50.0, 0.0}},
        {"S has no sign",
         8,
         "00 C0 88 13 00 00 00 00 FF 3F FF FF 01 00 00 00",
         {50.0, 0.0, 10737418.23, 655.36}},
        {"format 3 without a sign uses all 24 bits",
         12,
         "00 FF 55 FF FF FF 00 D8 59",
         {220.15, 167772.15, 230.0}},
        {"currents in thousandths", 15, "00 03 14 00 00 00 01 00 00", {5.123, 0.0, 65.536}},
        {"cos: sign 0x80, bit 0x40 dropped",
         18,
         "80 62 03 00 F4 01 40 E8 03 00 00 00",
         {-0.866, 0.5, 1.0, 0.0}},
        {"frequency", 22, "00 88 13", {50.0}},
        {"line angles", 23, "00 30 75 00 00 00 00 60 EA", {300.0, 0.0, 600.0}},
        {"group 0x60 reads bytes 1-2, 3-4 and 5-6", 26, "E0 2E C0 5D 01 00", {120.0, 240.0, 0.01}},
        {"temperature in whole degrees", 29, "17 00", {23.0}},
        {"energies in thousandths",
         30,
         "BC 00 4E 61 00 00 00 00 FF FF FF FF FF 3F FF FF",
         {12345.678, 0.0, 0.0, 1073741.823}},
        {"tariff 4's energies",
         46,
         "00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00",
         {0.001, 0.0, 0.0, 0.0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const mercury_request_rec* g = mercury_request_of(r.quantity);
        ASSERT_NE(g, nullptr);
        t_mercury_cfg c = cfg();
        for (int i = 0; i < g->count; ++i) c.register_slots[g->first + i] = static_cast<uint8_t>(i);
        c.groups[g->key] = g;
        make(c);
        dest.registers.clear();
        const std::vector<uint8_t> request = reach("25 08 14 " + hex(std::vector<uint8_t>{g->key}));
        ASSERT_FALSE(request.empty());
        std::vector<uint8_t> a{k_address};
        const std::vector<uint8_t> p = bytes(r.payload);
        a.insert(a.end(), p.begin(), p.end());
        ASSERT_EQ(static_cast<int>(a.size()) + 2, g->answer_length);
        drv->pass(framed(a));
        EXPECT_EQ(drv->result(), -2);
        ASSERT_EQ(dest.registers.size(), 1u);
        for (size_t i = 0; i < r.values.size(); ++i)
            EXPECT_NEAR(dest.registers[0].values[i], r.values[i], 1e-9) << i;
    }
}

TEST_F(Mercury, EveryProperPrefixWaitsAndSilenceJudgesWhatCame) {
    const std::vector<uint8_t> full = bytes(k_group_p_answer);
    for (size_t cut = 1; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        make(cfg({0, 12}));
        dest.registers.clear();
        ASSERT_EQ(hex(reach("25 08 14 00")), k_group_p);
        log.take();
        drv->pass(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
        ASSERT_EQ(drv->result(), -1);
        EXPECT_EQ(e->wait_ms(), e->char_wait_ms());
        if (cut % 2) {
            drv->pass(std::vector<uint8_t>(full.begin() + static_cast<long>(cut), full.end()));
            EXPECT_EQ(drv->result(), -1) << "the rest completes it; the next group goes out";
            EXPECT_EQ(lines_with("MES --> 37:").size(), 1u);
            continue;
        }
        const std::vector<uint8_t> next = drv->pass();
        const std::vector<std::string> errors = lines_with("ERR");
        ASSERT_EQ(errors.size(), 1u);
        if (cut < 4) {
            EXPECT_EQ(drv->result(), 0);
            EXPECT_EQ(errors[0], "ERR 37: истек таймаут ожидания ответа");
            EXPECT_TRUE(next.empty());
        } else {
            EXPECT_EQ(errors[0], "ERR 37: ответ - " + qvCODE::qvtm_mercury::status_text(full[1]) +
                                     ". Принято " + std::to_string(cut) + ", ожидается 19 байт")
                << "the status text of byte 1";
            EXPECT_EQ(hex(next), k_group_u) << "dropped: the register step goes on with the next group";
        }
    }
}

TEST_F(Mercury, RejectRules) {
    const struct {
        const char* name;
        const char* at;  // the request the answer is to
        std::vector<uint8_t> answer;
        int result;        // of the pass that brings the answer
        const char* line;  // the error or decoded line it gives
        // What that pass and the next ones send ("" nothing).
        std::vector<std::string> sends;
    } rows[] = {
        {"silence", "25 00", {}, 0, "ERR 37: истек таймаут ожидания ответа", {"", k_test}},
        {"three bytes, then silence",
         "25 00",
         bytes("25 00 1B"),
         -1,
         "ERR 37: истек таймаут ожидания ответа",
         {"", "", k_test}},
        {"another meter's address",
         "25 00",
         status(38, 0),
         -1,
         "ERR 37: неверный адрес устройства 38",
         {k_test}},
        {"a CRC error ends the stage",
         "25 00",
         bytes("25 00 1B 21"),
         -2,
         "ERR 37: ошибка CRC, crc 211B(принят) <> 201B(расчитан)",
         {"", "", k_test}},
        {"status 5 to a longer request opens the channel again",
         "25 08 01",
         status(k_address, 5),
         -1,
         "ERR 37: ответ - 5 Не открыт канал связи. Принято 4, ожидается 19 байт",
         {"", k_open}},
        {"another status to a longer request asks again",
         "25 08 01",
         status(k_address, 1),
         -1,
         "ERR 37: ответ - 1 Недопустимая команда или параметр. Принято 4, ожидается 19 байт",
         {"", k_parameters}},
        {"test status 0x80 opens the channel",
         "25 00",
         bytes(k_status_80),
         -1,
         "MES --> 37: тест канала: 0x800 успешно",
         {k_open}},
        {"test refused",
         "25 00",
         status(k_address, 1),
         -2,
         "MES --> 37: тест канала: 1 Недопустимая команда или параметр",
         {"", k_test}},
        {"open refused",
         "25 01",
         status(k_address, 3),
         -2,
         "MES --> 37: открытие канала: 3 Не достаточен уровень доступа для удовлетворения запроса",
         {"", k_test}},
        {"freeze refused",
         "25 03 08",
         status(k_address, 2),
         -2,
         "MES --> 37: фиксация данных: 2 Внутренняя ошибка счетчика",
         {"", k_test}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make(cfg({0}));
        ASSERT_FALSE(reach(r.at).empty());
        log.take();
        EXPECT_EQ(hex(drv->pass(r.answer)), r.sends[0]);
        EXPECT_EQ(drv->result(), r.result);
        for (size_t i = 1; i < r.sends.size(); ++i) EXPECT_EQ(hex(drv->pass()), r.sends[i]) << i;
        bool found = false;
        for (const std::string& l : log.take()) found = found || l == r.line;
        EXPECT_TRUE(found) << r.line;
        EXPECT_TRUE(dest.registers.empty());
    }
}

TEST_F(Mercury, MissedAnswersReportTheMeterLostAndAGoodAnswerBack) {
    make(cfg({0, 12}));
    ASSERT_FALSE(reach("25 08 14 00").empty());
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    // The request just sent is the first without its answer.
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        drv->pass();
        EXPECT_EQ(drv->result(), 0) << "a silence fails the exchange";
        EXPECT_EQ(ok.reports.size(), i < 8 ? 1u : 2u);
        if (i < 8) drv->until_sent();
    }
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false})) << "the eighth silence in a row reports it lost";
    // Still lost while it stays silent; the counter stays bounded.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_FALSE(drv->until_sent().empty());
        drv->pass();
        ASSERT_EQ(drv->result(), 0);
    }
    EXPECT_LE(e->missed(), 8);
    EXPECT_EQ(ok.reports.size(), 2u);
    // One good answer brings it back.
    const std::vector<uint8_t> request = drv->until_sent();
    drv->pass(mercury_test::good_answer(request, clock.wall_ms()));
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(e->missed(), 1) << "the next request is out";
}

TEST_F(Mercury, ACrcErrorInEveryAnswerReportsTheMeterLost) {
    make(cfg({0}));
    ASSERT_FALSE(reach("25 08 14 00").empty());
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    std::vector<uint8_t> sent = pending;
    for (int i = 0; i < 20 && ok.reports.size() < 2; ++i) {
        if (sent.empty()) sent = drv->until_sent();
        ASSERT_FALSE(sent.empty());
        std::vector<uint8_t> bad = mercury_test::good_answer(sent, clock.wall_ms());
        bad.back() ^= 0xFF;
        sent = drv->pass(bad);
        EXPECT_EQ(drv->result(), -2);
        EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false}));
}

TEST_F(Mercury, AShortAnswerCarriesNoDataAndTheSameRequestGoesAgain) {
    t_mercury_cfg c = cfg({mercury_dtime});
    c.profile_depth = 48;
    c.profile_slots[0] = 0;
    c.energy.insert(1);  // kind 1, tariff 0
    const struct {
        const char* name;
        const char* request;
    } rows[] = {{"device parameters", "25 08 01"},
                {"freeze time", "25 08 14 E0"},
                {"energy", "25 05 50 00"},
                {"last profile record", "25 08 13"},
                {"profile record", "25 06 03"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make(c);
        const std::vector<uint8_t> request = reach(r.request);
        ASSERT_FALSE(request.empty());
        const size_t registers = dest.registers.size();
        const size_t energies = dest.energy.size();
        const size_t records = dest.profile.size();
        const int missed = e->missed();
        log.take();
        EXPECT_TRUE(drv->pass(status(k_address, 0)).empty()) << "the rest of the answer is awaited";
        EXPECT_EQ(drv->pass(), request) << "then the same request goes again";
        EXPECT_EQ(e->missed(), missed + 1) << "counted as missed";
        EXPECT_EQ(lines_with("ERR").size(), 1u);
        EXPECT_EQ(dest.energy.size(), energies);
        EXPECT_EQ(dest.profile.size(), records);
        EXPECT_EQ(dest.registers.size(), registers);
        // A good answer then goes on as usual.
        drv->pass(mercury_test::good_answer(request, clock.wall_ms()));
        EXPECT_NE(drv->result(), 0);
    }
}

TEST_F(Mercury, TheMeterClockDatesTheValuesWithinItsWindow) {
    // The meter's freeze time: 03:00:10 local.
    const long long meter = k_start + 10000;
    const std::vector<uint8_t> answer = frame("25 10 00 03 05 01 03 24 00");
    const struct {
        const char* name;
        long long gateway;  // the gateway's clock at the freeze
        long long time;
    } rows[] = {
        {"9.999 s ahead replaces the time", meter - 9999, meter},
        {"10 s ahead does not", meter - 10000, meter - 10000},
        {"behind replaces it", meter + 3600000, meter},
        {"equal", meter, meter},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make(cfg({mercury_dtime}));
        dest.registers.clear();
        ASSERT_FALSE(reach("25 03 08").empty());
        clock.set_wall_ms(r.gateway);
        EXPECT_EQ(hex(drv->pass(status(k_address, 0))), k_freeze_time);
        drv->pass(answer);
        EXPECT_EQ(drv->result(), -2);
        ASSERT_EQ(dest.registers.size(), 1u);
        EXPECT_EQ(dest.registers[0].time, r.time);
        EXPECT_DOUBLE_EQ(dest.registers[0].values[0], static_cast<double>(meter - r.gateway)) << "dTime";
        clock.set_wall_ms(k_start);
    }
}

TEST_F(Mercury, TheClockIsCorrectedOrSetEveryPeriod) {
    t_mercury_cfg c = cfg({0});
    c.time_mode = 1;
    make(c);
    EXPECT_EQ(hex(reach("25 03")), k_correction) << "due at once";
    log.take();
    EXPECT_EQ(hex(give(status(k_address, 4))), k_freeze) << "a refusal goes on with the freeze";
    EXPECT_EQ(lines_with("MES --> 37:"),
              std::vector<std::string>{"MES --> 37: коррекция времени: 4 Внутренние часы "
                                       "счетчика уже корректировались в течение текущих "
                                       "суток"});
    stage();
    clock.advance_ms(3500 * 1000);
    EXPECT_EQ(hex(reach("25 03")), k_freeze) << "within the hour";
    stage();
    clock.advance_ms(100 * 1000);
    EXPECT_EQ(hex(reach("25 03")), hex(frame("25 03 0D 00 00 04"))) << "an hour later";

    c.time_mode = 2;
    clock.set_wall_ms(k_start);
    make(c);
    EXPECT_EQ(hex(reach("25 03")), k_setting);
    EXPECT_EQ(lines_with("MES <== 37: 0c").back(),
              "MES <== 37: 0c установка времени, (5) 24.03.01 03:00:00 (лето)");
    give(status(k_address, 0));
    EXPECT_EQ(lines_with("MES --> 37: у").back(), "MES --> 37: установка времени: 0 успешно");

    c.time_mode = 0;
    make(c);
    EXPECT_EQ(hex(reach("25 03")), k_freeze) << "no clock keeping";
}

TEST_F(Mercury, ProfileAddressesFollowDepthWrapAndStep) {
    const struct {
        const char* name;
        int last;
        uint8_t wrapped;
        std::vector<int> first_addresses;
        int records;
    } rows[] = {
        {"within the memory: 47 records back", 0x1000, 0, {0x0D10, 0x0D20}, 48},
        {"not wrapped yet: from the first record", 0x0100, 0, {0x0010, 0x0020}, 16},
        {"wrapped: back across the end, 0xFEF0 then 0x0010", 0x0100, 1, {0xFD10, 0xFD20}, 47},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        t_mercury_cfg c = cfg();
        c.profile_depth = 48;
        c.profile_slots[0] = 0;
        make(c);
        ASSERT_EQ(hex(reach("25 08 13")), k_profile_last);
        std::vector<uint8_t> sent =
            give(framed({k_address, static_cast<uint8_t>(r.last >> 8), static_cast<uint8_t>(r.last),
                         r.wrapped, 0x02, 0x30, 0x01, 0x03, 0x24, 30}));
        std::vector<int> addresses;
        for (int i = 0; i < 100 && starts_with(sent, "25 06 03"); ++i) {
            addresses.push_back(sent[3] << 8 | sent[4]);
            sent = give(framed({k_address, 0, 0x02, 0x30, 0x01, 0x03, 0x24, 30, 100, 0, 0, 0, 0, 0, 0, 0}));
        }
        EXPECT_EQ(hex(sent), k_freeze) << "the stage ends in a fresh freeze";
        ASSERT_GE(addresses.size(), 2u);
        EXPECT_EQ(addresses[0], r.first_addresses[0]);
        EXPECT_EQ(addresses[1], r.first_addresses[1]);
        EXPECT_EQ(static_cast<int>(addresses.size()), r.records);
        for (size_t i = 1; i < addresses.size(); ++i) {
            const int want = addresses[i - 1] == 0xFEF0 ? 0x0010 : addresses[i - 1] + 16;
            ASSERT_EQ(addresses[i], want) << i;
        }
        EXPECT_EQ(dest.profile.size(), addresses.size());
        dest.profile.clear();
    }
}

TEST_F(Mercury, ProfileValuesAndTheDepthSinceTheLastRecordRead) {
    t_mercury_cfg c = cfg();
    c.profile_depth = 48;
    // A+ at position 1, A- at 0, R- at 2, R+ not configured.
    c.profile_slots[0] = 1;
    c.profile_slots[1] = 0;
    c.profile_slots[3] = 2;
    make(c);
    // The newest record, at 0x0100, 02:30 local: 16 records from 0x0010.
    ASSERT_EQ(hex(reach("25 08 13")), k_profile_last);
    std::vector<uint8_t> sent = give(frame("25 01 00 00 02 30 01 03 24 1E"));
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(starts_with(sent, "25 06 03")) << i;
        // A+ 100, A- none (FFFF), R+ 5, R- 200 at 30 min; the sixth at 45.
        const uint8_t period = i == 5 ? 45 : 30;
        sent = give(
            framed({k_address, 0, 0x02, 0x30, 0x01, 0x03, 0x24, period, 100, 0, 0xFF, 0xFF, 5, 0, 200, 0}));
    }
    EXPECT_EQ(hex(sent), k_freeze);
    ASSERT_EQ(dest.profile.size(), 16u);
    const t_mercury_data& first = dest.profile[0];
    EXPECT_EQ(first.time, k_start - 1800000);
    EXPECT_DOUBLE_EQ(first.values[1], 0.1) << "A+: 60 / 30 x 100 / (2 x 1000)";
    EXPECT_DOUBLE_EQ(first.values[0], 0.0) << "A-: FFFF is none";
    EXPECT_DOUBLE_EQ(first.values[2], 0.2) << "R-";
    EXPECT_DOUBLE_EQ(dest.profile[5].values[1], 0.05) << "60 / 45 is 1";

    // Three periods later the newest record is at 0x0130: three records.
    dest.profile.clear();
    ASSERT_EQ(hex(reach("25 08 13")), k_profile_last);
    sent = give(frame("25 01 30 00 04 00 01 03 24 1E"));
    std::vector<std::string> addresses;
    for (int i = 0; i < 10 && starts_with(sent, "25 06 03"); ++i) {
        addresses.push_back(hex(std::vector<uint8_t>(sent.begin() + 3, sent.begin() + 5)));
        sent = give(framed({k_address, 0, 0x04, 0x00, 0x01, 0x03, 0x24, 30, 1, 0, 1, 0, 1, 0, 1, 0}));
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"01 10", "01 20", "01 30"}));
    // Nothing newer: no record is read.
    ASSERT_EQ(hex(reach("25 08 13")), k_profile_last);
    EXPECT_EQ(hex(give(frame("25 01 30 00 04 00 01 03 24 1E"))), k_freeze);
    // A period of 0 in the newest record reads nothing either.
    ASSERT_EQ(hex(reach("25 08 13")), k_profile_last);
    EXPECT_EQ(hex(give(frame("25 01 30 00 04 00 01 03 24 00"))), k_freeze);
}

TEST_F(Mercury, AnUnknownPulseConstantHandsNoProfileOver) {
    constant_code = 6;
    t_mercury_cfg c = cfg();
    c.profile_depth = 48;
    c.profile_slots[0] = 0;
    make(c);
    ASSERT_EQ(hex(reach("25 08 13")), k_profile_last);
    EXPECT_EQ(e->pulse_constant(), 0);
    std::vector<uint8_t> sent = give(frame("25 01 00 00 02 30 01 03 24 1E"));
    for (int i = 0; i < 16 && starts_with(sent, "25 06 03"); ++i)
        sent = give(framed({k_address, 0, 0x02, 0x30, 0x01, 0x03, 0x24, 30, 100, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hex(sent), k_freeze);
    EXPECT_TRUE(dest.profile.empty());
    EXPECT_EQ(lines_with("WAR"),
              std::vector<std::string>{"WAR 37: постоянная счетчика неизвестна, профиль не "
                                       "передается"})
        << "once";
}

TEST_F(Mercury, TheRegistersAfterTheProfileCarryAFreshFreezesTime) {
    t_mercury_cfg c = cfg({0});
    c.profile_depth = 48;
    c.profile_slots[0] = 0;
    make(c);
    ASSERT_EQ(hex(reach("25 08 13")), k_profile_last);
    std::vector<uint8_t> sent = give(frame("25 00 10 00 02 30 01 03 24 1E"));
    ASSERT_TRUE(starts_with(sent, "25 06 03 00 10"));
    EXPECT_EQ(hex(give(framed({k_address, 0, 0x02, 0x30, 0x01, 0x03, 0x24, 30, 1, 0, 0, 0, 0, 0, 0, 0}))),
              k_freeze);
    ASSERT_EQ(dest.profile.size(), 1u);
    EXPECT_EQ(dest.profile[0].time, k_start - 1800000);
    dest.registers.clear();
    stage();
    ASSERT_EQ(dest.registers.size(), 1u);
    EXPECT_EQ(dest.registers[0].time, k_start) << "the freeze's time, not the record's";
    EXPECT_DOUBLE_EQ(dest.registers[0].values[0], 0.0) << "the register value, not the profile's";
}

TEST_F(Mercury, EnergyRequestsTheirAddressesAndRereading) {
    t_mercury_cfg c = cfg();
    // Month array tariff 0, start of month tariff 1, day tariff 2, start of
    // day tariff 3.
    for (uint8_t key : {0 | 0 << 2, 2 | 1 << 2, 1 | 2 << 2, 3 | 3 << 2})
        c.energy.insert(static_cast<uint8_t>(key));
    make(c);
    std::vector<uint8_t> sent = reach("25 05 34 00");
    EXPECT_EQ(hex(sent), k_energy_april);
    const std::vector<uint8_t> answer = frame("25 12 00 87 D6 FF FF FF FF 00 00 88 13 00 FF 00 00");
    std::vector<std::string> requests;
    for (int i = 0; i < 40 && !sent.empty(); ++i) {
        requests.push_back(hex(std::vector<uint8_t>(sent.begin(), sent.end() - 2)));
        sent = give(answer);
    }
    EXPECT_EQ(drv->result(), -2) << "the stage gives way after the last";
    std::vector<std::string> want;
    // April 2023 to February 2024, then the starts of April 2023 to March
    // 2024 (tariff 1), yesterday's array (tariff 2), the starts of yesterday
    // and today (tariff 3).
    const int months[12] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2, 3};
    char text[40];
    for (int k = 0; k < 11; ++k) {
        std::snprintf(text, sizeof text, "25 05 3%X 00", months[k]);
        want.push_back(text);
    }
    for (int k = 0; k < 12; ++k) {
        const int address = (months[k] - 1) * 0x55 + 0x2AA + 0x11;
        std::snprintf(text, sizeof text, "25 06 02 %02X %02X 10", address >> 8, address & 0xFF);
        want.push_back(text);
    }
    want.push_back("25 05 50 02");
    want.push_back("25 06 02 07 2E 10");
    want.push_back("25 06 02 06 D9 10");
    EXPECT_EQ(requests, want);
    ASSERT_EQ(dest.energy.size(), 26u);
    const struct {
        size_t at;
        int kind;
        int tariff;
        long long time;
    } records[] = {{0, 0, 0, 1680296400000LL},  {11, 2, 1, 1680296400000LL}, {22, 2, 1, 1709240400000LL},
                   {23, 1, 2, 1709154000000LL}, {24, 3, 3, 1709154000000LL}, {25, 3, 3, 1709240400000LL}};
    for (const auto& r : records) {
        SCOPED_TRACE(r.at);
        EXPECT_EQ(dest.energy[r.at].kind, r.kind);
        EXPECT_EQ(dest.energy[r.at].tariff, r.tariff);
        EXPECT_EQ(dest.energy[r.at].time, r.time);
    }
    const double values[4] = {123.4567, 0.0, 0.5, 427819.008};
    for (int v = 0; v < 4; ++v) EXPECT_DOUBLE_EQ(dest.energy[0].values[v], values[v]) << v;
    EXPECT_EQ(lines_with("MES <== 37: 34").front(), "MES <== 37: 34 энергия за месяц, тариф 0, месяц 4");
    EXPECT_EQ(lines_with("MES --> 37: энергия").size(), 0u) << "taken above";

    // Every period was read: the next energy stage asks for none.
    stage();
    EXPECT_TRUE(stage().empty());
    EXPECT_EQ(dest.energy.size(), 26u);
    // The archive deleted old files: the stage's end sees the stamp grow,
    // and the next one reads every period again.
    dest.stamp = 1709250000000LL;
    stage();
    EXPECT_TRUE(stage().empty());
    stage();
    EXPECT_EQ(stage().size(), 26u);
    EXPECT_EQ(dest.energy.size(), 52u);
}

TEST(MercuryPort, TwoMetersTakeTurnsAndASilentOneIsLostAlone) {
    mercury_test::zone zone;
    tm_test::moved_clock clock(k_start);
    mercury_test::fake_ok ok1;
    mercury_test::fake_ok ok2;
    mercury_test::destination d1;
    mercury_test::destination d2;
    std::vector<qvCODE::qv_buf_parser*> engines{
        new qvCODE::qvtm_mercury(mercury_test::cfg(nullptr, &ok1, {0}, 37), &d1),
        new qvCODE::qvtm_mercury(mercury_test::cfg(nullptr, &ok2, {12}, 38), &d2)};
    qvCODE::qv_buf_active line(engines, 0, 0);
    tm_test::engine_harness drv(line, mercury_test::on_port(&clock));
    bool silent = false;
    // The addresses of the requests, one run of letters per turn.
    std::string turns;
    auto run = [&](int passes) {
        std::vector<uint8_t> reply;
        for (int i = 0; i < passes; ++i) {
            const std::vector<uint8_t> sent = drv.pass(reply);
            ASSERT_NE(drv.result(), 0) << "the line stays open";
            reply.clear();
            if (sent.empty()) continue;
            const char who = sent[0] == 37 ? 'a' : 'b';
            if (turns.empty() || turns.back() != who) turns += ' ';
            turns += who;
            if (!(silent && sent[0] == 38)) reply = mercury_test::good_answer(sent, clock.wall_ms());
        }
    };
    run(40);
    // test, open, parameters, freeze, freeze time, one group; then freeze,
    // freeze time, group.
    EXPECT_EQ(turns.substr(0, 32), " aaaaaa bbbbbb aaa bbb aaa bbb a");
    EXPECT_EQ(ok1.reports, std::vector<bool>{true});
    EXPECT_EQ(ok2.reports, std::vector<bool>{true});
    silent = true;
    const size_t before = d1.registers.size();
    run(100);
    EXPECT_EQ(ok2.reports, (std::vector<bool>{true, false})) << "the silent meter is lost";
    EXPECT_EQ(ok1.reports, std::vector<bool>{true}) << "the other goes on";
    EXPECT_GT(d1.registers.size(), before + 5);
    silent = false;
    run(60);
    EXPECT_EQ(ok2.reports, (std::vector<bool>{true, false, true}));
}
