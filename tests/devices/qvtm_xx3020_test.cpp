// The xx3020 engine driven as its port's carrier drives it: golden requests
// and answers, every proper prefix of an answer waiting, one row per reject
// rule, surplus bytes, the report rule, the availability counter, the
// timing, the pause and the log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "devices/qvtm_xx3020.h"
#include "tests/devices/meter_log.h"
#include "tests/devices/xx3020_test_support.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"

using namespace xx3020_golden;
using tm_test::bytes;
using tm_test::hex;
using xx3020_test::answer;

namespace {

class Xx3020 : public ::testing::Test {
protected:
    // An instrument at 200 with registers of these codes (as sent) on a
    // 9600 Bd line, the moved clock under it.
    void make(const std::vector<uint16_t>& codes, int pause_ms = 0, qvCODE::qv_log* to = nullptr) {
        drv.reset();
        e.reset(new xx3020_test::engine(200, codes, to ? to : &log.log, &ok, 100, pause_ms));
        tm_test::engine_setup s;
        s.baud = 9600;
        s.clock = &clock;
        drv.reset(new tm_test::engine_harness(*e, s));
        ok.reports.clear();
        log.take();
    }
    // One good answer to the first request, so that the instrument is
    // available.
    void answered(const char* first_answer) {
        drv->pass();
        drv->pass(bytes(first_answer));
        ASSERT_EQ(ok.reports, std::vector<bool>{true});
        e->values.clear();
        log.take();
    }
    std::vector<double> numbers() const {
        std::vector<double> out;
        for (const xx3020_test::published& p : e->values) out.push_back(p.value.value);
        return out;
    }

    tm_test::moved_clock clock;
    meter_test::log_lines log;
    mb_test::fake_ok ok;
    std::unique_ptr<xx3020_test::engine> e;
    std::unique_ptr<tm_test::engine_harness> drv;
};

}  // namespace

TEST_F(Xx3020, WalksTheRegistersInOrderAndGivesWayAfterTheLast) {
    make({0x0500, 0x0105, 0x0A00});
    EXPECT_EQ(hex(drv->pass()), k_request_5);
    EXPECT_EQ(drv->result(), -1);
    EXPECT_TRUE(e->waiting());
    EXPECT_EQ(hex(drv->pass(bytes(k_answer_5))), k_request_105) << "the next request at once";
    EXPECT_EQ(drv->result(), -1);
    EXPECT_EQ(hex(drv->pass(bytes(k_answer_105))), k_request_a);
    EXPECT_TRUE(drv->pass(bytes(k_answer_a)).empty()) << "no request after the last register";
    const long long answered_at = clock.wall_ms();
    EXPECT_EQ(drv->result(), -2);
    EXPECT_FALSE(e->waiting());
    EXPECT_EQ(hex(drv->pass()), k_request_5) << "after one empty wait the first again";
    ASSERT_EQ(e->values.size(), 3u);
    EXPECT_EQ(e->values[0].code, 0x0500);
    EXPECT_EQ(e->values[1].code, 0x0105);
    EXPECT_EQ(numbers(), (std::vector<double>{16.0, -6.0, 2.5}));
    EXPECT_EQ(e->values[2].value.time, answered_at);
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
}

TEST_F(Xx3020, TheWaitFollowsTheLineSpeed) {
    make({0x0500});
    EXPECT_EQ(e->wait_ms(), 2 * 8 + 100) << "9600 Bd: 2.56 ms a byte, cut to 2";
    const struct {
        int baud;
        int wait;
    } rows[] = {{19200, 1 * 8 + 100},
                {1200, 13 * 8 + 100},
                {300, 51 * 8 + 100},
                {0, 51 * 8 + 100},
                {-1, 51 * 8 + 100}};
    for (const auto& r : rows) {
        e->set_speed(r.baud);
        EXPECT_EQ(e->wait_ms(), r.wait) << r.baud;
    }
    drv->pass();
    EXPECT_EQ(e->wait_ms(), 51 * 8 + 100) << "the same for every request";
    e->open();
    EXPECT_EQ(e->wait_ms(), 100) << "an opening starts at 100 ms";
}

TEST_F(Xx3020, AnswersDecodeToTheirValues) {
    struct row {
        const char* name;
        uint16_t code;
        std::vector<uint8_t> answer;
        double value;
        uint32_t flags;
        std::string line;
    };
    const std::string invalid_data = "\r\nДанные измерений недостоверны (в случае сбоя или перегрузки АЦП).";
    const row rows[] = {
        {"0x0100 x 2^-4", 0x0500, bytes(k_answer_5), 16.0, 0, "kp=200,fn=0x05,vl=16.000000,fl=0"},
        {"-3 x 2^1", 0x0105, bytes(k_answer_105), -6.0, 0, "kp=200,fn=0x01,vl=-6.000000,fl=0"},
        {"fault flags 0x8001", 0x0500, bytes(k_answer_5_faults), 16.0, aBAD,
         "kp=200,fn=0x05,vl=16.000000,fl=-32767\r\nСбой программы." + invalid_data},
        {"every fault bit", 0x0500, answer(200, 5, 0xFFFF, 1, 0), 1.0, aBAD,
         "kp=200,fn=0x05,vl=1.000000,fl=-1\r\nСбой программы.\r\nСбой синхронизации АЦП."
         "\r\nСбой опоры АЦП (помеха по питанию)."
         "\r\nПерегрузка АЦП (Превышен допустимый уровень входного сигнала).\r\nСбой EEPROM."
         "\r\nСбой генератора.\r\nПоказания за границей верхней уставки." +
             invalid_data},
        {"a bit without a text still fails the value", 0x0500, answer(200, 5, 0x0100, 1, 0), 1.0, aBAD,
         "kp=200,fn=0x05,vl=1.000000,fl=256"},
        {"the largest", 0x0500, bytes("10 C8 05 00 00 FF 7F 7F CA 16"), std::ldexp(32767, 127), 0,
         "kp=200,fn=0x05,vl=5575016158449195316152197880858374492389376.000000,fl=0"},
        {"the smallest", 0x0500, bytes("10 C8 05 00 00 00 80 80 CD 16"), std::ldexp(-32768, -128), 0,
         "kp=200,fn=0x05,vl=-0.000000,fl=0"},
        {"zero is reported at first", 0x0500, bytes("10 C8 05 00 00 00 00 00 CD 16"), 0.0, 0,
         "kp=200,fn=0x05,vl=0.000000,fl=0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make({r.code});
        drv->pass();
        log.take();
        drv->pass(r.answer);
        EXPECT_EQ(drv->result(), -2);
        EXPECT_EQ(e->failures(), 0);
        ASSERT_EQ(e->values.size(), 1u);
        EXPECT_DOUBLE_EQ(e->values[0].value.value, r.value);
        EXPECT_EQ(e->values[0].value.flags, r.flags);
        EXPECT_EQ(log.take(), (std::vector<std::string>{"MES --> " + hex(r.answer), "MES --> " + r.line}));
    }
}

TEST_F(Xx3020, EveryProperPrefixWaits) {
    const std::vector<uint8_t> full = bytes(k_answer_5);
    for (size_t cut = 1; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        make({0x0500, 0x0105});
        drv->pass();
        EXPECT_TRUE(
            drv->pass(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut))).empty())
            << "nothing sent again";
        ASSERT_EQ(drv->result(), -1);
        EXPECT_EQ(e->in_free(), qvCODE::qvtm_xx3020::k_receive_room - static_cast<int>(cut));
        EXPECT_TRUE(e->values.empty());
        if (cut % 2) {
            EXPECT_EQ(hex(drv->pass(std::vector<uint8_t>(full.begin() + static_cast<long>(cut), full.end()))),
                      k_request_105);
            EXPECT_EQ(numbers(), std::vector<double>{16.0}) << "the rest completes it";
        } else {
            EXPECT_TRUE(drv->pass().empty());
            EXPECT_EQ(drv->result(), 0) << "a silence fails it; never available yet, so the port closes";
            EXPECT_TRUE(e->values.empty());
            EXPECT_EQ(hex(drv->pass()), k_request_105) << "the next register follows";
        }
    }
}

TEST_F(Xx3020, RejectRules) {
    struct row {
        const char* name;
        std::vector<uint8_t> answer;
        std::string error;
    };
    const row rows[] = {
        {"start byte", bytes("11 C8 05 00 00 00 01 FC CA 16"), "ошибка Старт-байт"},
        {"stop byte", bytes("10 C8 05 00 00 00 01 FC CA 17"), "ошибка Стоп кадр"},
        {"checksum", bytes("10 C8 05 00 00 00 01 FC CB 16"), "ошибка CRC"},
        {"another address", bytes("10 C9 05 00 00 00 01 FC CB 16"), "неверный адрес прибора"},
        {"another function", bytes("10 C8 06 00 00 00 01 FC CB 16"), "неверный код функции"},
        {"the start byte before the stop byte", bytes("00 C8 05 00 00 00 01 FC CA 00"), "ошибка Старт-байт"},
        {"the checksum before the address", bytes("10 C9 05 00 00 00 01 FC CA 16"), "ошибка CRC"},
        {"the address before the function", bytes("10 C9 06 00 00 00 01 FC CC 16"), "неверный адрес прибора"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make({0x0105, 0x0500, 0x0A00});
        answered(k_answer_105);
        const std::string sent = hex(drv->pass(r.answer));
        EXPECT_EQ(drv->result(), -1) << "a failed answer while available: the next register";
        EXPECT_EQ(sent, k_request_a);
        EXPECT_TRUE(e->values.empty()) << "the value stays";
        EXPECT_EQ(e->failures(), 2) << "one failure and the new request";
        const std::vector<std::string> lines = log.take();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "MES --> " + hex(r.answer));
        EXPECT_EQ(lines[1], "ERR " + r.error);
    }
}

TEST_F(Xx3020, BytesAfterAnAnswerAreDroppedWithIt) {
    make({0x0500, 0x0105});
    drv->pass();
    std::vector<uint8_t> with_surplus = bytes(k_answer_5);
    with_surplus.push_back(0x16);
    EXPECT_EQ(hex(drv->pass(with_surplus)), k_request_105);
    EXPECT_EQ(log.take()[2], "MES --> " + hex(with_surplus)) << "what arrived is shown whole";
    EXPECT_TRUE(drv->pass(bytes(k_answer_105)).empty());
    EXPECT_EQ(numbers(), (std::vector<double>{16.0, -6.0})) << "the next answer is good";
    EXPECT_EQ(e->failures(), 0);
    // A whole second answer in the same read goes the same way.
    drv->pass();
    std::vector<uint8_t> two = bytes(k_answer_5);
    const std::vector<uint8_t> b = answer(200, 5, 0, 2, 0);
    two.insert(two.end(), b.begin(), b.end());
    EXPECT_EQ(hex(drv->pass(two)), k_request_105);
    EXPECT_EQ(drv->unread(), 0u);
    drv->pass(bytes(k_answer_105));
    EXPECT_EQ(e->failures(), 0);
}

TEST_F(Xx3020, ReportsUnlessTheQualityStaysAndTheChangeIsWithinTheBand) {
    make({0x0500});
    e->registers()[0]->state.band = 0.5;
    struct step {
        const char* name;
        std::vector<uint8_t> answer;
        bool reported;
    };
    const step steps[] = {
        {"the first", answer(200, 5, 0, 16, 0), true},
        {"equal", answer(200, 5, 0, 16, 0), false},
        {"inside the band", answer(200, 5, 0, 65, -2), false},
        {"at the band", answer(200, 5, 0, 33, -1), true},
        {"beyond the band", answer(200, 5, 0, 35, -1), true},
        {"equal with a fault", answer(200, 5, 1, 35, -1), true},
        {"equal, the fault kept", answer(200, 5, 0x8000, 35, -1), false},
        {"equal, the fault gone", answer(200, 5, 0, 35, -1), true},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        e->values.clear();
        drv->pass();
        drv->pass(s.answer);
        EXPECT_EQ(e->values.size(), s.reported ? 1u : 0u);
    }
    // An invalid mark from outside (the server's restart) lets an equal
    // value through.
    e->registers()[0]->state.value.flags |= aBAD;
    e->values.clear();
    drv->pass();
    drv->pass(answer(200, 5, 0, 35, -1));
    ASSERT_EQ(e->values.size(), 1u);
    EXPECT_EQ(e->values[0].value.flags, 0u);
}

TEST_F(Xx3020, AvailabilityByTheFailureCounter) {
    make({0x0500});
    ASSERT_EQ(hex(drv->pass()), k_request_5);
    EXPECT_TRUE(drv->pass().empty());
    EXPECT_EQ(drv->result(), 0) << "right after an opening the first failed answer closes the port";
    EXPECT_TRUE(ok.reports.empty()) << "never available: nothing to report";
    EXPECT_TRUE(drv->pass().empty());
    EXPECT_EQ(drv->result(), -2) << "the failed register was the last: the empty turn still follows";
    ASSERT_EQ(hex(drv->pass()), k_request_5);
    EXPECT_TRUE(drv->pass(bytes(k_answer_5)).empty());
    EXPECT_EQ(drv->result(), -2) << "one register: the empty wait";
    EXPECT_EQ(ok.reports, std::vector<bool>{true});
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(hex(drv->pass()), k_request_5) << "a request";
        EXPECT_TRUE(drv->pass().empty());
        EXPECT_EQ(drv->result(), i < 8 ? -2 : 0) << "then a failure and the empty wait";
    }
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false})) << "unavailable after eight failed answers";
    // Still unavailable: every failure returns 0; the counter stays put.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(drv->pass().empty());
        ASSERT_EQ(hex(drv->pass()), k_request_5);
        drv->pass();
        ASSERT_EQ(drv->result(), 0);
    }
    EXPECT_EQ(e->failures(), 7) << "8 while a request is out";
    drv->pass();
    drv->pass();
    drv->pass(bytes(k_answer_5));
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false, true})) << "one good answer brings it back";
}

TEST_F(Xx3020, AnOpeningStartsOverAndAClosingReportsTheLoss) {
    make({0x0500, 0x0105});
    answered(k_answer_5);
    EXPECT_TRUE(e->waiting()) << "for the second register";
    drv->close();
    EXPECT_EQ(ok.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(log.take(), std::vector<std::string>{"MES --- 200 СТОП 3020 -----------------"});
    EXPECT_FALSE(e->owned()) << "the carrier never deletes the object";
    e->open();
    EXPECT_EQ(log.take(), std::vector<std::string>{"MES --- 200 СТАРТ 3020 ----------------"});
    EXPECT_FALSE(e->waiting());
    EXPECT_FALSE(e->ok_flag());
    EXPECT_EQ(e->failures(), 8);
    EXPECT_EQ(e->out_size(), 0);
    EXPECT_EQ(e->in_free(), qvCODE::qvtm_xx3020::k_receive_room);
    tm_test::engine_harness again(*e);
    EXPECT_EQ(hex(again.pass()), k_request_105) << "the register left unanswered";
    again.pass();
    EXPECT_EQ(again.result(), 0) << "the first failure closes again";
}

TEST_F(Xx3020, ThePauseComesBeforeEveryRequest) {
    make({0x0500, 0x0105}, 250);
    const long long before = clock.mono_ns();
    drv->pass(bytes("00"));
    EXPECT_EQ(clock.mono_ns() - before, 250 * 1000000LL) << "slept, then sent";
    const long long later = clock.mono_ns();
    drv->pass(bytes(k_answer_5));
    EXPECT_EQ(clock.mono_ns() - later, 250 * 1000000LL);
    drv->pass(bytes(k_answer_105));
    EXPECT_EQ(clock.mono_ns() - later, 250 * 1000000LL) << "no pause for the empty turn";
}

TEST_F(Xx3020, RequestLinesShowTheCodeBytesAsText) {
    const struct {
        uint16_t code;
        std::string line;
        std::string frame;
    } rows[] = {
        {0x0500, "MES <== kp=200,fn=0x500 \xE2\x80\xA2", k_request_5},
        {0x0105, "MES <== kp=200,fn=0x105 \xE2\x80\xA2\xE2\x80\xA2", k_request_105},
        {0x4142, "MES <== kp=200,fn=0x4142 AB", "10 C8 41 42 00 00 4B 16"},
        {0x4100, "MES <== kp=200,fn=0x4100 A", "10 C8 41 00 00 00 09 16"},
        {0x0041, "MES <== kp=200,fn=0x41 ", "10 C8 00 41 00 00 09 16"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        make({r.code});
        EXPECT_EQ(hex(drv->pass()), r.frame);
        EXPECT_EQ(log.take(), (std::vector<std::string>{r.line, "MES <== " + r.frame}));
    }
}

TEST_F(Xx3020, WithoutALogNothingIsWrittenAndAllIsDecoded) {
    drv.reset();
    e.reset(new xx3020_test::engine(200, {0x0500}, nullptr, &ok));
    tm_test::engine_harness h(*e);
    EXPECT_EQ(e->log(), nullptr);
    h.pass();
    h.pass(bytes("11 C8 05 00 00 00 01 FC CA 16"));
    h.pass();
    h.pass();
    h.pass(bytes(k_answer_5_faults));
    EXPECT_EQ(numbers(), std::vector<double>{16.0});
    h.close();
    EXPECT_TRUE(log.take().empty());
}

TEST_F(Xx3020, TwoInstrumentsOnOnePortArePolledInTurn) {
    // The port's container moves to the next engine on -2 and after a 0.
    xx3020_test::engine a(200, {0x0500, 0x0105}, nullptr, &ok);
    xx3020_test::engine b(17, {0x0700}, nullptr, &ok);
    qvCODE::qv_buf_active port({&a, &b}, 0, 0);
    tm_test::engine_harness h(port);
    EXPECT_EQ(hex(h.pass()), k_request_5);
    EXPECT_EQ(hex(h.pass(bytes(k_answer_5))), k_request_105);
    EXPECT_TRUE(h.pass(bytes(k_answer_105)).empty());
    const std::vector<uint8_t> to_b = h.pass();
    EXPECT_EQ(hex(to_b), "10 11 07 00 00 00 18 16");
    EXPECT_TRUE(h.pass().empty()) << "17 stays silent";
    EXPECT_EQ(hex(h.pass()), k_request_5) << "200 again";
    h.pass(bytes(k_answer_5));
    EXPECT_EQ(a.values.size(), 2u);
}
