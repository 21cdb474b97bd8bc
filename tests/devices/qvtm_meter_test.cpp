// The PC6806 and MS1218C engines driven as their port's carrier drives
// them: the frame CRC, golden requests and answers, every proper prefix of
// an answer waiting, one row per reject rule, the availability counter, and
// what each device's decoder hands over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/qvtm_meter_frame.h"
#include "devices/qvtm_ms1218c.h"
#include "devices/qvtm_pc6806.h"
#include "tests/devices/meter_golden.h"
#include "tests/devices/meter_log.h"
#include "tests/devices/meter_test_support.h"
#include "tests/support/tm_test_support.h"

using namespace meter_golden;
using meter_test::answer;
using meter_test::put16;
using meter_test::put24;
using tm_test::bytes;
using tm_test::hex;

namespace {

class PC6806 : public ::testing::Test {
protected:
    // A PC6806 at address 1 with the request mask; identified (and its
    // outputs reset) when identify is set.
    void make(uint32_t mask, bool identify = true) {
        e.reset(new qvCODE::qvtm_pc6806(meter_test::settings(1, &log.log, &ok, mask), &dest));
        drv.reset(new meter_test::driver(*e, qvCODE::qvtm_pc6806::k_buffer_size, 19200));
        if (!identify) return;
        EXPECT_EQ(hex(drv->pass()), k_pc_identify);
        drv->pass(bytes(k_pc_identity));
        EXPECT_EQ(drv->result(), -2);
        if (mask & 0x80) {
            EXPECT_EQ(hex(drv->pass()), k_pc_outputs_off);
        }
        EXPECT_EQ(e->state(), 0);
        log.take();
    }

    meter_test::log_lines log;
    meter_test::fake_ok ok;
    meter_test::pc6806_destination dest;
    std::unique_ptr<qvCODE::qvtm_pc6806> e;
    std::unique_ptr<meter_test::driver> drv;
};

class MS1218C : public ::testing::Test {
protected:
    // An MS1218C at address 2 that knows it has eight sensors when counted.
    void make(bool counted = true) {
        e.reset(new qvCODE::qvtm_ms1218c(meter_test::settings(2, &log.log, &ok), &dest));
        drv.reset(new meter_test::driver(*e, qvCODE::qvtm_ms1218c::k_buffer_size, 19200));
        if (!counted) return;
        EXPECT_EQ(hex(drv->pass()), k_ms_identify);
        drv->pass(bytes(k_ms_identity));
        EXPECT_EQ(hex(drv->pass()), k_ms_count);
        drv->pass(bytes(k_ms_count_8));
        EXPECT_EQ(e->state(), 0);
        log.take();
    }

    meter_test::log_lines log;
    meter_test::fake_ok ok;
    meter_test::ms1218c_destination dest;
    std::unique_ptr<qvCODE::qvtm_ms1218c> e;
    std::unique_ptr<meter_test::driver> drv;
};

}  // namespace

TEST(MeterFrame, CrcTableAndCheckValue) {
    const uint16_t* table = qvCODE::qvtm_meter_crc_table();
    for (int i = 0; i < 256; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        ASSERT_EQ(table[i], meter_test::crc_bitwise(&b, 1)) << i;
    }
    const std::string check = "123456789";
    EXPECT_EQ(qvCODE::qvtm_meter_crc16(reinterpret_cast<const uint8_t*>(check.data()), 9), 0xB21B);
    const std::vector<uint8_t> long_run(300, 0xA5);
    EXPECT_EQ(qvCODE::qvtm_meter_crc16(long_run.data(), 300), meter_test::crc_bitwise(long_run.data(), 300));
}

TEST(MeterFrame, FrameSizeFollowsTheDataLength) {
    const struct {
        int length;
        int size;
    } rows[] = {{14, 18}, {15, 21}, {21, 27}, {28, 34}, {54, 64}, {255, 295}};
    for (const auto& r : rows) EXPECT_EQ(qvCODE::qvtm_meter_frame_size(r.length), r.size) << r.length;
}

TEST_F(PC6806, TimingFollowsTheLineSpeed) {
    make(0, false);
    EXPECT_DOUBLE_EQ(e->ms_per_byte(), 15000.0 / 19200 + 1.0);
    EXPECT_EQ(e->char_wait_ms(), 32);
    EXPECT_EQ(e->wait_ms(), 100) << "before the first request";
    drv->pass();
    EXPECT_EQ(e->wait_ms(), 132) << "18 bytes on the line and the 100 ms time-out";
    drv->pass(bytes("05 64"));
    EXPECT_EQ(e->wait_ms(), 32) << "the rest of an answer is awaited for 18 characters";
    e->set_speed(0);
    EXPECT_EQ(e->char_wait_ms(), 32) << "no speed changes nothing";
}

TEST_F(PC6806, IdentifiesResetsOutputsAndPollsEveryGroup) {
    make(k_all_groups, false);
    EXPECT_EQ(dest.subscribed, 1);
    EXPECT_EQ(hex(drv->pass()), k_pc_identify);
    EXPECT_EQ(drv->result(), -1);
    EXPECT_TRUE(e->waiting());
    drv->pass(bytes(k_pc_identity));
    EXPECT_EQ(drv->result(), -2);
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    EXPECT_EQ(e->state(), 1) << "the state group is asked for: the outputs are reset first";
    EXPECT_EQ(hex(drv->pass()), k_pc_outputs_off);
    EXPECT_EQ(drv->result(), -1);
    EXPECT_FALSE(e->waiting()) << "a telecontrol request awaits no answer";
    EXPECT_EQ(e->failures(), 0) << "and counts no failure";
    EXPECT_EQ(hex(drv->pass()), k_pc_data_all);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "MES <== 1: определение типа",
                              std::string("MES <== ") + k_pc_identify,
                              std::string("MES --> ") + k_pc_identity,
                              "MES --> 1: ПЦ6806-02/3, SubModType: 4, SoftVersion: 5, SerialNumber: 712345",
                              "MES <== 1: Телеуправление: ту1-4(t1): 0(0), 0(0), 0(0), 0(0)",
                              std::string("MES <== ") + k_pc_outputs_off,
                              "MES <== 1: запрос 7: P3-1=00a087",
                              std::string("MES <== ") + k_pc_data_all,
                          }));

    drv->pass(bytes(k_pc_all));
    EXPECT_EQ(drv->result(), -2);
    ASSERT_EQ(dest.data.size(), 1u);
    const qvtm_pc6806_data& d = dest.data[0];
    EXPECT_EQ(d.changed, 0xFFFFFFFFu) << "the first answer hands over every value";
    const double want[qvtm_pc6806_value_count] = {50.0,  24.992, 5.0,   220.0,    -100.0,  50.0, 1.0,   221.0,
                                                  200.0, -30.0,  0.0,   219.0,    0.0,     0.0,  381.0, 380.5,
                                                  380.0, 1.2,    0.025, -1234.56, 6543.21, 0xA3, 0x05};
    for (int i = 0; i < qvtm_pc6806_value_count; ++i) EXPECT_DOUBLE_EQ(d.values[i], want[i]) << i;
    EXPECT_GT(d.time, 0);
    EXPECT_EQ(e->data().changed, 0u) << "cleared after the hand-over";
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "MES --> 1: данные:"
              "\r\n фаза A: I = 5.000 А, U = 220.0 В, P = -100.0 Вт, Q = 50.0 вар"
              "\r\n фаза B: I = 1.000 А, U = 221.0 В, P = 200.0 Вт, Q = -30.0 вар"
              "\r\n фаза C: I = 0.000 А, U = 219.0 В, P = 0.0 Вт, Q = 0.0 вар"
              "\r\n тс1-8 = 11000101, ту1-4 = 1010, f = 50.000 Гц, t = 24.99"
              "\r\n P = -1234.56 Вт, Q = 6543.21 вар"
              "\r\n Uab = 381.0 В, Ubc = 380.5 В, Uca = 380.0 В, U0 = 1.2 В, I0 = 0.025 А");

    // The same answer again changes nothing: no hand-over.
    EXPECT_EQ(hex(drv->pass()), k_pc_data_all);
    drv->pass(bytes(k_pc_all));
    EXPECT_EQ(dest.data.size(), 1u);
    e.reset();
    EXPECT_EQ(dest.unsubscribed, 1);
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false}));
}

TEST_F(PC6806, PhaseAOnlyCarriesOneGroupAndSkipsTheOutputReset) {
    make(0x1, false);
    drv->pass();
    drv->pass(bytes(k_pc_identity));
    EXPECT_EQ(e->state(), 0) << "without the state group no output reset";
    EXPECT_EQ(hex(drv->pass()), k_pc_data_a);
    drv->pass(bytes(k_pc_phase_a));
    ASSERT_EQ(dest.data.size(), 1u);
    EXPECT_DOUBLE_EQ(dest.data[0].values[2], 5.0);
    EXPECT_DOUBLE_EQ(dest.data[0].values[3], 220.0);
    EXPECT_DOUBLE_EQ(dest.data[0].values[4], -100.0);
    EXPECT_DOUBLE_EQ(dest.data[0].values[5], 50.0);
    EXPECT_DOUBLE_EQ(dest.data[0].values[0], 0.0) << "groups not asked for are not read";
}

TEST_F(PC6806, StateAndPowerGroupsDecodeTheirCorners) {
    struct row {
        const char* name;
        uint32_t mask;
        std::vector<uint8_t> payload;
        std::vector<std::pair<int, double>> values;
    };
    std::vector<uint8_t> state;
    put16(state, 0);  // period count 0
    state.insert(state.end(), {0x0F, 0x00, 0xEE, 0xEE, 0xEE});
    put16(state, -100);
    state.push_back(0xEE);
    std::vector<uint8_t> power;
    put24(power, -1);
    put24(power, 0x7FFFFF);
    std::vector<uint8_t> low_power;
    put24(low_power, -8388608);
    put24(low_power, 1);
    const row rows[] = {
        {"period count 0 gives f 0; unread bytes are ignored",
         0x80,
         state,
         {{0, 0.0}, {1, -3.2}, {qvtm_pc6806_outputs, 15}, {qvtm_pc6806_status, 0}}},
        {"P and Q are signed 24-bit", 0x2000, power, {{19, -0.01}, {20, 83886.07}}},
        {"the 24-bit extremes", 0x2000, low_power, {{19, -83886.08}, {20, 0.01}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dest.data.clear();
        make(r.mask);
        drv->pass();
        std::vector<uint8_t> payload = r.payload;
        payload.resize(10, 0);
        drv->pass(answer(1, payload));
        ASSERT_EQ(dest.data.size(), 1u);
        for (const auto& v : r.values) EXPECT_NEAR(dest.data[0].values[v.first], v.second, 1e-9) << v.first;
    }
}

TEST_F(PC6806, AnOutputChangeSendsOneTelecontrolRequestInsteadOfTheDataRequest) {
    make(k_all_groups);
    dest.mask = 0x1;
    EXPECT_EQ(hex(drv->pass()), k_pc_output_1);
    EXPECT_EQ(drv->result(), -1);
    EXPECT_FALSE(e->waiting());
    EXPECT_EQ(e->last_output_mask(), 0x1);
    EXPECT_EQ(log.take()[0], "MES <== 1: Телеуправление: ту1-4(t1): 1(0), 0(0), 0(0), 0(0)");
    // The next pass polls; the byte of the outputs carries the mask again.
    const std::vector<uint8_t> next = drv->pass();
    ASSERT_EQ(next.size(), 18u);
    EXPECT_EQ(next[6], 7);
    EXPECT_EQ(next[7], 0x87);
    EXPECT_TRUE(e->waiting());
    EXPECT_EQ(dest.mask_asks, 2);
}

TEST_F(PC6806, EveryProperPrefixWaitsAndAnAnswerCutShortFails) {
    const std::vector<uint8_t> full = bytes(k_pc_all);
    for (size_t cut = 1; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        dest.data.clear();
        make(k_all_groups);
        drv->pass();
        drv->pass(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
        ASSERT_EQ(drv->result(), -1);
        EXPECT_EQ(e->wait_ms(), e->char_wait_ms());
        if (cut % 2) {
            drv->pass(std::vector<uint8_t>(full.begin() + static_cast<long>(cut), full.end()));
            EXPECT_EQ(drv->result(), -2);
            EXPECT_EQ(dest.data.size(), 1u) << "the rest completes it";
        } else {
            drv->pass();
            EXPECT_EQ(drv->result(), -2);
            EXPECT_EQ(e->failures(), 1) << "a silence ends it as a failed answer";
            EXPECT_TRUE(dest.data.empty());
        }
    }
}

TEST_F(PC6806, NoiseBeforeTheStartSequenceIsSkipped) {
    make(0x1);
    drv->pass();
    std::vector<uint8_t> noisy = bytes("FF 05 00 64 05");
    const std::vector<uint8_t> good = bytes(k_pc_phase_a);
    noisy.insert(noisy.end(), good.begin(), good.end());
    drv->pass(std::vector<uint8_t>(noisy.begin(), noisy.begin() + 18));
    EXPECT_EQ(drv->result(), -1) << "the frame's end counts from the start sequence";
    drv->pass(std::vector<uint8_t>(noisy.begin() + 18, noisy.end()));
    EXPECT_EQ(drv->result(), -2);
    ASSERT_EQ(dest.data.size(), 1u);
    EXPECT_DOUBLE_EQ(dest.data[0].values[3], 220.0);
}

TEST_F(PC6806, RejectRules) {
    struct row {
        const char* name;
        uint32_t mask;
        std::vector<uint8_t> answer;
        std::string error;
    };
    std::vector<uint8_t> late_start(16, 0xFF);
    late_start.insert(late_start.end(), {0x05, 0x64});
    std::vector<uint8_t> head_cut_off(15, 0xFF);
    head_cut_off.insert(head_cut_off.end(), {0x05, 0x64, 0x0E});
    const row rows[] = {
        {"no start sequence", 0x1, std::vector<uint8_t>(18, 0xFF),
         "ошибка стартовой последовательности 0x0564"},
        {"nothing after the start sequence", 0x1, late_start, "ошибка стартовой последовательности 0x0564"},
        {"another device's address", 0x1, answer(2, std::vector<uint8_t>(10, 0)),
         "неверный адрес устройства 2"},
        {"a data length below 14", 0x1, bytes("05 64 0D 00 01 00 00 00 00 00 00 00 00 00 00 EE CE 00"),
         "ошибка длины данных в кадре 13"},
        {"a CRC error", 0x1, bytes("05 64 0E 00 01 00 88 13 98 08 18 FC F4 01 00 00 85 76"),
         "ошибка CRC, блок 0, crc 7685(принят) <> 7585(расчитан)"},
        {"fewer data than the groups asked for", 0x7, bytes(k_pc_phase_a), "ошибка длины данных в кадре 14"},
        {"fewer data than the state group", 0x81, bytes(k_pc_phase_a), "ошибка длины данных в кадре 14"},
        {"the length and address not yet there", 0x1, head_cut_off, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dest.data.clear();
        make(r.mask);
        drv->pass();
        log.take();
        drv->pass(r.answer);
        if (r.error.empty()) {
            EXPECT_EQ(drv->result(), -1) << "waits for them";
            drv->pass();
        }
        EXPECT_EQ(drv->result(), -2);
        EXPECT_EQ(e->failures(), 1) << "a failed answer";
        EXPECT_EQ(e->state(), 0);
        EXPECT_TRUE(dest.data.empty()) << "nothing decoded";
        const std::vector<std::string> lines = log.take();
        if (r.error.empty()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "MES --> " + hex(r.answer)) << "the answer is dumped";
        EXPECT_EQ(lines[1], "ERR 1: " + r.error);
    }
}

TEST_F(PC6806, ACrcErrorInTheSecondBlockNamesItAndEndsTheIdentification) {
    make(k_all_groups, false);
    drv->pass();
    drv->pass(bytes("05 64 0F 00 01 00 68 06 02 31 40 05 00 07 39 30 9E 6C 11 C7 B2"));
    EXPECT_EQ(drv->result(), 0) << "the first failure after the start already counts as lost";
    EXPECT_EQ(e->state(), 0) << "straight to polling, without the output reset";
    EXPECT_EQ(log.take().back(), "ERR 1: ошибка CRC, блок 1, crc B2C7(принят) <> B1C7(расчитан)");
    // The good two-block answer passes.
    make(0x1, false);
    drv->pass();
    drv->pass(bytes("05 64 0F 00 01 00 68 06 02 31 40 05 00 07 39 30 9E 6C 11 C7 B1"));
    EXPECT_EQ(drv->result(), -2);
    EXPECT_EQ(e->failures(), 0);
}

TEST_F(PC6806, AvailabilityByTheFailureCounter) {
    make(0x1, false);
    drv->pass();
    drv->pass();
    EXPECT_EQ(drv->result(), 0) << "right after the start the first failed answer reports the loss";
    EXPECT_TRUE(ok.reports.empty()) << "nothing to report: never available";
    drv->pass();
    drv->pass(bytes(k_pc_identity));
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    drv->pass();
    drv->pass(bytes(k_pc_phase_a));
    ASSERT_EQ(dest.data.size(), 1u);
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(drv->pass().size(), 18u);
        drv->pass();
        EXPECT_EQ(drv->result(), i < 8 ? -2 : 0);
    }
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(e->data().changed, 0xFFFFFFFFu);
    EXPECT_EQ(e->data().pending_status, 255);
    EXPECT_DOUBLE_EQ(e->data().values[3], 0.0) << "values zeroed";
    // Still lost: every further failure returns 0 as well.
    drv->pass();
    drv->pass();
    EXPECT_EQ(drv->result(), 0);
    // The next good answer hands every value over.
    drv->pass();
    drv->pass(bytes(k_pc_phase_a));
    EXPECT_EQ(drv->result(), -2);
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false, true}));
    ASSERT_EQ(dest.data.size(), 2u);
    EXPECT_EQ(dest.data[1].changed, 0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(dest.data[1].values[3], 220.0);
}

TEST_F(PC6806, ASilentDeviceKeepsItsCounterBounded) {
    make(0x1, false);
    for (int i = 0; i < 3000; ++i) {
        drv->pass();
        drv->pass();
        ASSERT_EQ(drv->result(), 0);
    }
    EXPECT_LE(e->failures(), 1000);
    drv->pass();
    drv->pass(bytes(k_pc_identity));
    EXPECT_EQ(ok.reports, std::vector<bool>{true}) << "one good answer brings it back";
}

TEST_F(MS1218C, IdentifiesCountsAndPollsTheChannels) {
    make(false);
    EXPECT_EQ(ok.reports, std::vector<bool>{false}) << "not available from the start";
    EXPECT_EQ(dest.subscribed, 1);
    EXPECT_EQ(hex(drv->pass()), k_ms_identify);
    drv->pass(bytes(k_ms_identity));
    EXPECT_EQ(e->state(), 4);
    EXPECT_EQ(hex(drv->pass()), k_ms_count);
    drv->pass(bytes(k_ms_count_8));
    EXPECT_EQ(e->sensor_count(), 8);
    EXPECT_EQ(hex(drv->pass()), k_ms_data);
    drv->pass(bytes(k_ms_eight));
    EXPECT_EQ(drv->result(), -2);
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "MES <== 2: определение типа");
    EXPECT_EQ(lines[3], "MES --> 2: МС1218Ц, HardwareVersion: 3, SoftVersion: 4, SerialNumber: 910000");
    EXPECT_EQ(lines[4], "MES <== 2: определение количества датчиков");
    EXPECT_EQ(lines[7], "MES --> 2: SensorCount: 8");
    EXPECT_EQ(lines[8], "MES <== 2: запрос 0x89");
    EXPECT_EQ(lines[11],
              "MES --> 2: данные: T0=21.50 'C(1) T1=-0.50 'C(2) T2=0.00 'C(0) T3=100.06 'C(8) T4=0.00 'C(0) "
              "T5=0.00 'C(0) T6=0.00 'C(0) T7=0.00 'C(0)");
    ASSERT_EQ(dest.data.size(), 1u);
    const qvtm_ms1218c_data& d = dest.data[0];
    EXPECT_EQ(d.changed, 0xFFFFFFFFu) << "the first answer hands every channel over, also 0";
    EXPECT_EQ(d.valid, 0x0Bu);
    EXPECT_DOUBLE_EQ(d.values[0], 21.5);
    EXPECT_DOUBLE_EQ(d.values[1], -0.5);
    EXPECT_DOUBLE_EQ(d.values[3], 100.0625);
}

TEST_F(MS1218C, AnInvalidChannelKeepsItsValueAndIsNotReported) {
    make();
    drv->pass();
    drv->pass(bytes(k_ms_eight));
    ASSERT_EQ(dest.data.size(), 1u);
    // Channel 0 turns invalid with another value, channel 2 valid with 5.
    std::vector<uint8_t> p;
    for (int raw : {480, -8, 80, 1601, 0, 0, 0, 0}) put16(p, raw);
    p.push_back(0x0E);
    drv->pass();
    drv->pass(answer(2, p));
    ASSERT_EQ(dest.data.size(), 2u);
    EXPECT_EQ(dest.data[1].changed, 0x4u);
    EXPECT_EQ(dest.data[1].valid, 0x0Eu);
    EXPECT_DOUBLE_EQ(dest.data[1].values[0], 21.5) << "the invalid channel keeps its value";
    EXPECT_DOUBLE_EQ(dest.data[1].values[2], 5.0);
    // A loss zeroes every channel; the next answer hands them all over.
    for (int i = 0; i < 8; ++i) {
        drv->pass();
        drv->pass();
    }
    EXPECT_EQ(drv->result(), 0);
    drv->pass();
    drv->pass(answer(2, p));
    ASSERT_EQ(dest.data.size(), 3u);
    EXPECT_EQ(dest.data[2].changed, 0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(dest.data[2].values[0], 0.0) << "invalid, so reported as 0";
    EXPECT_DOUBLE_EQ(dest.data[2].values[1], -0.5);
}

TEST_F(MS1218C, ASensorCountOutOfRangeIdentifiesAgain) {
    for (const char* count : {k_ms_count_0, k_ms_count_129}) {
        SCOPED_TRACE(count);
        make(false);
        drv->pass();
        drv->pass(bytes(k_ms_identity));
        drv->pass();
        drv->pass(bytes(count));
        EXPECT_EQ(drv->result(), -2);
        EXPECT_EQ(e->state(), 2);
        EXPECT_EQ(hex(drv->pass()), k_ms_identify);
    }
}

TEST_F(MS1218C, ShortPayloadsAndOversizedFramesFail) {
    struct row {
        const char* name;
        std::vector<uint8_t> answer;
        std::string error;
    } rows[] = {
        {"eight channels need 17 bytes", answer(2, std::vector<uint8_t>(10, 0)),
         "ошибка длины данных в кадре 14"},
        {"a frame longer than the input area", bytes("05 64 FF 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00"),
         "ошибка длины данных в кадре 255"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make();
        drv->pass();
        drv->pass(r.answer);
        EXPECT_EQ(drv->result(), -2);
        EXPECT_EQ(e->failures(), 1);
        EXPECT_TRUE(dest.data.empty());
        EXPECT_EQ(log.take().back(), "ERR 2: " + r.error);
    }
}

TEST(MeterFrame, NoLogWritesNothingAndDecodesAll) {
    meter_test::fake_ok ok;
    meter_test::pc6806_destination dest;
    qvCODE::qvtm_pc6806 e(meter_test::settings(1, nullptr, &ok, 0x1), &dest);
    meter_test::driver drv(e, 1000, 9600);
    drv.pass();
    drv.pass(bytes(k_pc_identity));
    drv.pass();
    drv.pass(bytes(k_pc_phase_a));
    ASSERT_EQ(dest.data.size(), 1u);
    EXPECT_EQ(e.log(), nullptr);
}
