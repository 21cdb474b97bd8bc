// The FT1.2 engine on the engine harness and the moved clock: golden frames
// of IEC 60870-5-1/-2/-101 written as literal hex (link address of one
// octet, address 1), the link set-up in both directions, FCB and its
// repetitions, the class balance, the single character, the reject rules
// and the time-outs of the line speed.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec/qvtm_101.h"
#include "qv/qv_log.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;
using tm_test::bytes;
using tm_test::hex;

namespace {

// Fixed frames of address 1.
const char* const k_status_req = "10 49 01 4A 16";  // PRM, request status of link
const char* const k_reset_req = "10 40 01 41 16";   // PRM, reset of remote link
const char* const k_status = "10 0B 01 0C 16";      // status of link
const char* const k_ack = "10 00 01 01 16";
const char* const k_nack_no_data = "10 09 01 0A 16";
const char* const k_class2_fcb0 = "10 5B 01 5C 16";  // PRM FCV, FCB 0, class 2
const char* const k_class2_fcb1 = "10 7B 01 7C 16";
const char* const k_class1_fcb0 = "10 5A 01 5B 16";
const char* const k_class1_fcb1 = "10 7A 01 7B 16";
const char* const k_no_data_acd = "10 29 01 2A 16";  // ACD set: class 1 waits
// End of initialisation (type 70, cause 4, common address 1, object 0) as
// user data of the secondary.
const char* const k_eoi_data = "68 09 09 68 08 01 46 01 04 01 00 00 00 55 16";
// C_IC_NA_1 act, QOI 20, from the primary with FCB 1.
const char* const k_gi_user_data = "68 09 09 68 73 01 64 01 06 01 00 00 14 F4 16";

struct dis103 : qvtm_ASDU_par::i_iec103_dis {
    std::string folder() override { return "/tmp"; }
    bool clean() override { return false; }
    const t_dis* config() override { return nullptr; }
};

// An input whose on_values throws, as a broken object might.
struct throwing_input : iec_test::fake_input {
    void on_values(int, uint16_t, std::list<t_iec_value>&) override {
        throw std::runtime_error("input failed");
    }
};

class Ft12 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0));
        link.kp = 1;
        link.kpsz = 1;
        link.ok = &ok;
        link.log_d = link.log_c = link.log_r = 3;
    }
    void TearDown() override {
        drv_.reset();
        engine_.reset();
        log_.close();
    }
    qvtm_101& make(int mode, bool with_output = false, bool with_input = false, bool iec103 = false) {
        link.m101 = static_cast<uint8_t>(mode);
        qvtm_ASDU_par p;
        p.log = &log_;
        p.clock_period = clock_period;
        if (iec103) p.dis = &dis_;
        if (with_output) {
            p.output = &out;
            p.out[1].ca = 1;
        }
        if (with_input) {
            p.input = input_ ? input_ : &in;
            p.in[1].ca = 1;
        }
        drv_.reset();
        engine_.reset(new qvtm_101(link, p));
        tm_test::engine_setup s;
        s.clock = &clock_;
        s.baud = 9600;
        drv_.reset(new tm_test::engine_harness(*engine_, s));
        return *engine_;
    }
    // One read of the hex bytes (none: a tick); the hex of the answer.
    std::string feed(const std::string& hex_text = "") { return hex(drv_->pass(bytes(hex_text))); }
    // The next frame sent within a thousand passes, "" for none.
    std::string next_sent() { return hex(drv_->until_sent(1000)); }
    // The primary through status, reset and its ACK.
    void bring_up() {
        ASSERT_EQ(feed(), k_status_req);
        ASSERT_EQ(feed(k_status), "");
        ASSERT_EQ(feed(), k_reset_req);
        ASSERT_EQ(feed(k_ack), "");
        ASSERT_TRUE(engine_->link_up());
    }
    std::string log_text() { return tm_test::read_file(dir_.file("iec.log")); }
    size_t logged(const std::string& what) { return tm_test::count_of(log_text(), what); }
    int result() const { return drv_->result(); }

    qvtm_101::t_par link;
    long long clock_period = -2;
    iec_test::fake_ok ok;
    iec_test::fake_output out;
    iec_test::fake_input in;
    throwing_input thrower;
    iec_test::fake_input* input_ = nullptr;
    tm_test::temp_dir dir_;
    tm_test::tz_guard utc_{"UTC"};
    tm_test::moved_clock clock_;
    qv_log log_;
    dis103 dis_;
    std::unique_ptr<qvtm_101> engine_;
    std::unique_ptr<tm_test::engine_harness> drv_;
};

}  // namespace

TEST_F(Ft12, PrimarySetsTheLinkUpAndPollsClassTwo) {
    make(0);
    // The dialogue of the unbalanced primary with a station that has no
    // data: the first FCV request carries FCB 0.
    EXPECT_TRUE(drv_->replay_file(std::string(TM_TEST_DIR) + "/dialogues/ft12_primary.txt").ok());
    EXPECT_EQ(ok.reports.back(), true);
    EXPECT_EQ(logged("--- 1 СТАРТ 101"), 1u);
    EXPECT_EQ(logged("<== 9 ;КП=1; запрос статуса канала"), 1u);
    EXPECT_EQ(logged("--> 0 ;КП=1; ACK - сброс выполнен"), 1u);
}

TEST_F(Ft12, The103PrimaryResetsAtOnceAndStartsWithFcbOne) {
    make(0, false, false, true);
    EXPECT_EQ(feed(), k_reset_req);
    EXPECT_EQ(feed(k_ack), "");
    EXPECT_EQ(feed(), k_class2_fcb1);
    EXPECT_EQ(logged("СТАРТ 103"), 1u);
}

TEST_F(Ft12, SecondaryAnswersAndRepeatsItsReplyForTheSameFcb) {
    make(2, true);
    const tm_test::dialogue_result r =
        drv_->replay_file(std::string(TM_TEST_DIR) + "/dialogues/ft12_secondary.txt");
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(ok.reports.back(), true);
    EXPECT_EQ(logged("повтор FCB - необходим ПОВТОР ПАКЕТА"), 1u);
}

TEST_F(Ft12, ARepeatedClassRequestBuildsNoNewData) {
    make(2, true);
    out.add(1, 1, {iec_test::value(10, 1)});
    ASSERT_EQ(feed(k_reset_req), k_ack);
    ASSERT_EQ(feed(k_class2_fcb1), k_eoi_data);
    // Interrogation answers come first after the initialisation: none.
    ASSERT_EQ(feed(k_class2_fcb0), k_nack_no_data);
    // M_SP_NA_1 spontaneous, object 10 on.
    const char* const spontaneous = "68 09 09 68 08 01 01 01 03 01 0A 00 01 1A 16";
    ASSERT_EQ(feed(k_class2_fcb1), spontaneous);
    const int takes = out.take_calls;
    EXPECT_EQ(feed(k_class2_fcb1), spontaneous);
    EXPECT_EQ(out.take_calls, takes) << "the repetition asks the output for nothing";
    // With FCB toggled it is a new request: nothing more to send.
    EXPECT_EQ(feed(k_class2_fcb0), k_nack_no_data);
}

TEST_F(Ft12, UserDataReachesTheCodecAndIsAcknowledged) {
    make(2, true);
    ASSERT_EQ(feed(k_reset_req), k_ack);
    EXPECT_EQ(feed(k_gi_user_data), k_ack);
    EXPECT_EQ(logged("--> 3 ;КП=1; <100> SQ=0,ОБ=1,ASDU=1"), 1u);
    // The end of initialisation first, then the confirmation.
    EXPECT_EQ(feed(k_class1_fcb0), k_eoi_data);
    const std::vector<uint8_t> confirm = drv_->pass(bytes(k_class1_fcb1));
    ASSERT_GT(confirm.size(), 9u);
    EXPECT_EQ(confirm[6], 100);
    EXPECT_EQ(confirm[8], 7) << "activation confirmed";
}

TEST_F(Ft12, RequestsBeforeTheResetAreRefused) {
    make(2, true);
    EXPECT_EQ(feed(k_class2_fcb0), "");
    EXPECT_EQ(feed(k_gi_user_data), "");
    EXPECT_EQ(logged("недоступен канальный уровень 2"), 2u);
    EXPECT_EQ(feed(k_status_req), k_status) << "the status is always answered";
}

TEST_F(Ft12, EveryProperPrefixWaits) {
    for (const char* frame : {k_status_req, k_gi_user_data}) {
        SCOPED_TRACE(frame);
        make(2, true);
        ASSERT_EQ(feed(k_reset_req), k_ack);
        const std::vector<uint8_t> f = bytes(frame);
        for (size_t cut = 1; cut < f.size(); ++cut) {
            SCOPED_TRACE(cut);
            EXPECT_TRUE(drv_->pass(std::vector<uint8_t>(f.begin(), f.begin() + cut)).empty());
            EXPECT_FALSE(drv_->pass(std::vector<uint8_t>(f.begin() + cut, f.end())).empty())
                << "the rest completes the frame";
        }
        EXPECT_EQ(logged("| ERR |"), 0u);
    }
}

TEST_F(Ft12, TwoFramesInOneRead) {
    make(2);
    // The reply to the last request goes out.
    EXPECT_EQ(feed(std::string(k_status_req) + " " + k_reset_req), k_ack);
}

TEST_F(Ft12, RejectedFramesRebuildTheRequestUntilTheBudgetIsUsed) {
    struct row {
        const char* name;
        const char* frame;
        const char* message;
    };
    const row rows[] = {
        {"checksum", "10 09 01 0B 16", "ОШИБКА crc8 (0A <> 0B)"},
        {"length octets differ", "68 09 08 68 08 01 46 01 04 01 00 00 00 55 16",
         "ОШИБКА размера пакета (09 <> 08)"},
        {"length without the address", "68 01 01 68 08 09 16", "ОШИБКА размера пакета (01 < 02)"},
        {"no second 68", "68 09 09 69 08 01 46 01 04 01 00 00 00 55 16", "нет повтора 68h"},
        {"no 16", "10 09 01 0A 17", "последний символ не 16h"},
        {"DIR outside balanced mode", "10 89 01 8A 16", "DIR = 1, только для балансного режима"},
        {"a primary's frame to the primary", "10 49 01 4A 16", "пакет от первичной"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make(0);
        bring_up();
        ASSERT_EQ(feed(), k_class2_fcb0);
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(feed(r.frame), "");
            // The same request again: the FCB is toggled back.
            EXPECT_EQ(feed(), k_class2_fcb0) << "error " << i;
        }
        EXPECT_EQ(logged(r.message), 4u);
        EXPECT_EQ(logged("--> " + hex(bytes(r.frame).data(), 5) + "\n"), 4u) << "the five-octet dump";
        // The fifth error uses the budget up: the link starts again.
        EXPECT_EQ(feed(r.frame), "");
        EXPECT_FALSE(engine_->link_up());
        EXPECT_EQ(ok.reports.back(), false);
        EXPECT_EQ(feed(), k_status_req);
    }
}

TEST_F(Ft12, ASecondaryCountsNoErrorsAndTakesNoPrimaryAnswers) {
    make(2);
    EXPECT_EQ(feed("10 00 01 01 16"), "");
    EXPECT_EQ(logged("пакет от вторичной"), 1u);
    EXPECT_EQ(feed(k_status_req), k_status);
}

TEST_F(Ft12, AFrameForAnotherStationIsDroppedWithoutError) {
    make(0);
    bring_up();
    ASSERT_EQ(feed(), k_class2_fcb0);
    EXPECT_EQ(feed("10 09 02 0B 16"), "");
    EXPECT_EQ(logged("| ERR |"), 0u);
    // Still pending: the real answer is taken.
    EXPECT_EQ(feed(k_nack_no_data), "");
    EXPECT_EQ(feed(), k_class2_fcb1);
}

TEST_F(Ft12, BytesThatStartNoFrameAreDropped) {
    make(2);
    EXPECT_EQ(feed("55 AA"), "");
    EXPECT_EQ(logged("НЕОЖИДАННЫЙ БАЙТ"), 1u);
    EXPECT_EQ(logged("--> 55 AA"), 1u);
    EXPECT_EQ(feed(k_status_req), k_status);
}

TEST_F(Ft12, RepetitionsOfAnUnansweredRequest) {
    for (int packrep : {0, 3}) {
        SCOPED_TRACE(packrep);
        const size_t repeats = logged("repeat ");
        const size_t resets = logged("канальный уровень 1 - сброс по таймауту 125000000 (125 ms)");
        link.packrep = static_cast<uint8_t>(packrep);
        make(0);
        EXPECT_EQ(feed(), k_status_req);
        // 15 ms a 150-bit time at 9600 baud: 5 x 15 + 50 ms without an answer.
        for (int i = 1; i <= packrep; ++i) EXPECT_EQ(next_sent(), k_status_req) << "repeat " << i;
        EXPECT_EQ(logged("repeat ") - repeats, static_cast<size_t>(packrep));
        // The next time-out resets the link, and the set-up starts again.
        EXPECT_EQ(next_sent(), k_status_req);
        EXPECT_EQ(logged("канальный уровень 1 - сброс по таймауту 125000000 (125 ms)") - resets, 1u);
        EXPECT_EQ(ok.reports.back(), false);
        // The count goes on: nothing is repeated until the station speaks.
        EXPECT_EQ(next_sent(), k_status_req);
        EXPECT_EQ(logged("repeat ") - repeats, static_cast<size_t>(packrep));
        EXPECT_EQ(logged("канальный уровень 1 - сброс по таймауту 125000000 (125 ms)") - resets, 2u);
        EXPECT_EQ(feed(k_status), "");
        EXPECT_EQ(next_sent(), k_reset_req);
        EXPECT_EQ(next_sent(), packrep > 0 ? k_reset_req : k_status_req) << "repeated again";
    }
}

TEST_F(Ft12, TheClassBalance) {
    link.clsp2 = 2;
    make(0);
    bring_up();
    // A station that always has class 1 data: two class 1, then class 2.
    std::string classes;
    EXPECT_EQ(feed(), k_class2_fcb0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(feed(k_no_data_acd), "");
        const std::vector<uint8_t> f = drv_->pass();
        ASSERT_EQ(f.size(), 5u);
        classes += std::to_string((f[1] & 0x0F) - 9);
    }
    EXPECT_EQ(classes, "112112");
    EXPECT_EQ(logged("class 2"), 2u);
}

TEST_F(Ft12, TheSingleCharacterBothWays) {
    link.e5 = 0xE5;
    make(2, true);
    EXPECT_EQ(feed(k_reset_req), "E5");
    EXPECT_EQ(feed(k_class2_fcb1), k_eoi_data);
    EXPECT_EQ(feed(k_class2_fcb0), "E5") << "no data";
    EXPECT_EQ(feed(k_gi_user_data), "E5") << "user data taken";

    make(0);
    EXPECT_EQ(feed(), k_status_req);
    EXPECT_EQ(feed(k_status), "");
    EXPECT_EQ(feed(), k_reset_req);
    EXPECT_EQ(feed("E5"), "");
    EXPECT_TRUE(engine_->link_up()) << "E5 acknowledges the reset";
    EXPECT_EQ(feed(), k_class2_fcb0);
    EXPECT_EQ(feed("E5"), "") << "E5 as no data";
    EXPECT_EQ(feed(), k_class2_fcb1);
    EXPECT_EQ(logged("--> 11 ;КП=1; E5 - NACK - нет данных"), 1u);
}

TEST_F(Ft12, TimesFollowTheLineSpeed) {
    make(2);
    EXPECT_EQ(engine_->t150_ms(), 15);
    EXPECT_EQ(engine_->wait_ms(), 16);
    EXPECT_EQ(engine_->timeout_ms(), 750) << "the idle time-out";
    engine_->set_speed(300);
    EXPECT_EQ(engine_->t150_ms(), 500);
    engine_->set_speed(115200);
    EXPECT_EQ(engine_->t150_ms(), 3) << "never below 3 ms";
    engine_->set_speed(9600);
    // A secondary without requests resets its link after the idle time.
    drv_->wait(740);
    EXPECT_EQ(logged("канальный уровень 2 - сброс по таймауту"), 0u);
    drv_->wait(30);
    EXPECT_EQ(logged("канальный уровень 2 - сброс по таймауту 750000000 (750 ms)"), 1u);
}

TEST_F(Ft12, TheClockSynchronisationLeavesWithTheTimeOfSending) {
    clock_period = -1;
    make(0, false, true);
    bring_up();
    // Built now, sent 40 ms later: the frame carries the later time.
    ASSERT_EQ(engine_->process(0), -1);
    clock_.advance_ms(40);
    const int n = engine_->out_size();
    ASSERT_GT(n, 9);
    const uint8_t* f = engine_->out_buffer();
    EXPECT_EQ(f[6], 103);
    const t_iec_time t = qvtm_ASDU::encode_time(clock_.wall_ms(), 0);
    EXPECT_EQ(hex(f + n - 9, 7), hex(t.b, 7));
    uint8_t sum = 0;
    for (int i = 4; i < n - 2; ++i) sum = static_cast<uint8_t>(sum + f[i]);
    EXPECT_EQ(f[n - 2], sum);
    EXPECT_EQ(f[n - 1], 0x16);
    EXPECT_EQ(engine_->clock_correction_ms(), 40);
    EXPECT_EQ(logged("40 ms"), 1u);
    engine_->out_consumed();
}

TEST_F(Ft12, UserDataWhoseAnswerWasGarbledGoesAgainUnchanged) {
    clock_period = -1;
    make(0, false, true);
    bring_up();
    const std::string clock = feed();
    ASSERT_EQ(clock.substr(0, 12), "68 0F 0F 68 ");
    ASSERT_EQ(clock.substr(12, 2), "53") << "user data, FCB 0";
    EXPECT_EQ(feed("10 00 01 02 16"), "");
    // The same frame with the same FCB: the station takes it for the
    // repetition of what it may have taken already.
    EXPECT_EQ(feed(), clock);
    EXPECT_EQ(feed(k_ack), "");
    EXPECT_EQ(feed(), k_class2_fcb1);
}

TEST_F(Ft12, AFaultOfTheCodecResetsTheLink) {
    input_ = &thrower;
    make(0, false, true);
    bring_up();
    ASSERT_EQ(feed(), k_class2_fcb0);
    // M_SP_NA_1 spontaneous, one object: the input throws.
    EXPECT_EQ(feed("68 09 09 68 08 01 01 01 03 01 0A 00 01 1A 16"), "");
    EXPECT_EQ(result(), 0);
    EXPECT_EQ(logged("ошибка обработки кадра FT1.2: input failed"), 1u);
    EXPECT_FALSE(engine_->link_up());
    EXPECT_EQ(feed(), k_status_req);
}

TEST_F(Ft12, TheApplicationAsksForALinkReset) {
    make(2);
    ASSERT_EQ(feed(k_reset_req), k_ack);
    engine_->asdu_hook();
    EXPECT_EQ(logged("canalReset 2"), 1u);
    EXPECT_EQ(feed(k_class2_fcb0), "") << "the secondary's link is down again";
}

// Two engines on one line, moved by the same clock: what one sends the
// other reads at once.
TEST(Ft12BackToBack, PrimaryAndSecondaryAndTwoBalancedEngines) {
    tm_test::moved_clock clock;
    for (int balanced = 0; balanced <= 1; ++balanced) {
        SCOPED_TRACE(balanced);
        iec_test::fake_ok ok_a, ok_b;
        iec_test::fake_output out_b, out_a;
        iec_test::fake_input in_a, in_b;
        qvtm_101::t_par la;
        la.kp = 5;
        la.ok = &ok_a;
        la.m101 = balanced ? 1 : 0;
        qvtm_101::t_par lb = la;
        lb.ok = &ok_b;
        lb.m101 = balanced ? 1 : 2;
        lb.bdir = 1;
        qvtm_ASDU_par pa, pb;
        pa.input = &in_a;
        pa.in[1].ca = 1;
        pa.clock_period = -2;
        pb.output = &out_b;
        pb.out[1].ca = 1;
        pb.clock_period = -2;
        if (balanced) {
            pa.output = &out_a;
            pa.out[2].ca = 2;
            pb.input = &in_b;
            pb.in[2].ca = 2;
        }
        out_b.add(1, 1, {iec_test::value(10, 1), iec_test::value(11, 0, aIV)});
        qvtm_101 a(la, pa), b(lb, pb);
        tm_test::engine_setup s;
        s.clock = &clock;
        s.baud = 9600;
        tm_test::engine_harness ha(a, s), hb(b, s);
        std::vector<uint8_t> to_b, to_a;
        for (int i = 0; i < 400; ++i) {
            to_b = ha.pass(to_a);
            to_a = hb.pass(to_b);
        }
        EXPECT_TRUE(a.link_up());
        EXPECT_EQ(ok_a.reports.back(), true);
        EXPECT_EQ(ok_b.reports.back(), true);
        // The station's end of initialisation is no value; its spontaneous
        // values are.
        ASSERT_EQ(in_a.calls.size(), 1u);
        EXPECT_EQ(in_a.calls[0].kind, 1);
        ASSERT_EQ(in_a.calls[0].values.size(), 2u);
        EXPECT_EQ(in_a.calls[0].values.back().v.flags, static_cast<uint32_t>(aIV));
        EXPECT_EQ(b.link_up(), balanced == 1) << "a secondary has no primary link";
    }
}

// Two stations share one line through a port's polling container: each
// transaction ends with -2, and the container polls the other station.
TEST(Ft12SharedLine, TwoStationsArePolledInTurn) {
    tm_test::moved_clock clock;
    iec_test::fake_ok ok1, ok2;
    qvtm_101::t_par l1;
    l1.kp = 1;
    l1.ok = &ok1;
    qvtm_101::t_par l2 = l1;
    l2.kp = 2;
    l2.ok = &ok2;
    qvtm_ASDU_par p;
    p.clock_period = -2;
    qvtm_101* a = new qvtm_101(l1, p);
    qvtm_101* b = new qvtm_101(l2, p);
    a->set_speed(9600);
    b->set_speed(9600);
    qv_buf_active line({a, b}, 0, 0);
    tm_test::engine_setup s;
    s.clock = &clock;
    tm_test::engine_harness h(line, s);
    // The stations answer status, reset and class requests, each with its
    // own address.
    auto answer = [](const std::vector<uint8_t>& f) -> std::vector<uint8_t> {
        if (f.size() != 5 || f[0] != 0x10) return {};
        const uint8_t fc = f[1] & 0x0F;
        const uint8_t c = fc == 9 ? 0x0B : fc == 0 ? 0x00 : 0x09;
        return {0x10, c, f[2], static_cast<uint8_t>(c + f[2]), 0x16};
    };
    std::string polled;
    std::vector<uint8_t> reply;
    for (int i = 0; i < 200 && polled.size() < 8; ++i) {
        const std::vector<uint8_t> f = h.pass(reply);
        reply = answer(f);
        if (f.size() == 5 && (f[1] & 0x0F) == 11) polled += std::to_string(f[2]);
    }
    EXPECT_TRUE(a->link_up());
    EXPECT_TRUE(b->link_up());
    EXPECT_EQ(polled, "12121212");
}
