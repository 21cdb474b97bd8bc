// The IEC 104 APCI engine driven as its carrier drives it, through the
// engine harness on the moved clock: dialogues of both roles, framing,
// sequence numbers, the k and w window, t0 to t3, the three roles, the
// held-connection work info and the traffic log.
#include "iec/qvtm_apdu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_log.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;
using iec_test::i_frame;
using tm_test::bytes;
using tm_test::hex;

namespace {

const char k_startdt_act[] = "68 04 07 00 00 00";
const char k_startdt_con[] = "68 04 0B 00 00 00";
const char k_stopdt_act[] = "68 04 13 00 00 00";
const char k_stopdt_con[] = "68 04 23 00 00 00";
const char k_testfr_act[] = "68 04 43 00 00 00";
const char k_testfr_con[] = "68 04 83 00 00 00";
const char k_gi[] = "64 01 06 00 01 00 00 00 00 14";
const char k_single[] = "01 01 03 00 01 00 0A 00 00 01";

// An output whose spontaneous queue never runs dry, or that throws.
struct busy_output : iec_test::fake_output {
    bool throws = false;
    void take_spontaneous(t_iec_out_data& d) override {
        if (throws) throw std::runtime_error("output failed");
        if (d.empty()) add(1, 1, {iec_test::value(10, 1)});
        iec_test::fake_output::take_spontaneous(d);
    }
};

class Apdu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0));
        apci_.log_i = apci_.log_s = apci_.log_u = 3;
        apci_.ok = &ok_;
    }
    void TearDown() override {
        drv_.reset();
        engine_.reset();
        log_.close();
    }
    // An engine in the role; the output serves address 1, the input
    // receives address 1.
    qvtm_APDU& make(int act, bool with_output = true, bool with_input = true) {
        apci_.act = static_cast<int8_t>(act);
        qvtm_ASDU_par p = iec_test::par104(&log_);
        p.clock_period = -2;
        if (with_input) {
            p.input = &in_;
            p.in[1].ca = 1;
        }
        if (with_output) {
            p.output = output_;
            p.out[1].ca = 1;
        }
        drv_.reset();
        engine_.reset();
        engine_.reset(new qvtm_APDU(apci_, p));
        tm_test::engine_setup setup;
        setup.rule = tm_test::carrier_rule::tcp;
        drv_.reset(new tm_test::engine_harness(*engine_, setup));
        return *engine_;
    }
    // An engine that continues a connection with the state given.
    qvtm_APDU& resume(int act, const qvtm_APDU_state& s, bool with_output = true) {
        qvtm_APDU& e = make(act, with_output);
        qvtm_apdu_work_info w;
        w.state = s;
        EXPECT_TRUE(e.restore_work_info(&w));
        return e;
    }
    static qvtm_APDU_state started_state() {
        qvtm_APDU_state s;
        s.started = 1;
        return s;
    }
    // The bytes of the hex text in one read (none: a timer tick); the hex of
    // what the engine sent. The test moves the clock itself.
    std::string feed(const std::string& hex_text = "") { return hex(drv_->pass(bytes(hex_text))); }
    std::string log_text() { return tm_test::read_file(dir_.file("iec.log")); }
    bool logged(const std::string& what) { return log_text().find(what) != std::string::npos; }

    tm_test::temp_dir dir_;
    tm_test::tz_guard utc_{"UTC"};
    tm_test::moved_clock clock_;
    qv_log log_;
    iec_test::fake_input in_;
    busy_output busy_;
    iec_test::fake_output plain_;
    qvtm_iec_out* output_ = &plain_;
    iec_test::fake_ok ok_;
    qvtm_APDU::t_par apci_;
    std::unique_ptr<qvtm_APDU> engine_;
    std::unique_ptr<tm_test::engine_harness> drv_;
};

}  // namespace

// Dialogues of both roles, replayed on the moved clock.
TEST_F(Apdu, Dialogues) {
    plain_.current[1] = {iec_test::value(10, 1), iec_test::value(11, 0, aIV)};
    make(0, true, false);
    tm_test::engine_setup setup;
    setup.rule = tm_test::carrier_rule::tcp;
    setup.clock = &clock_;
    {
        tm_test::engine_harness h(*engine_, setup);
        const tm_test::dialogue_result r =
            h.replay_file(std::string(TM_TEST_DIR) + "/dialogues/controlled_station.txt");
        EXPECT_TRUE(r.ok()) << r.text();
    }
    in_.calls.clear();
    {
        qvtm_ASDU_par p = iec_test::par104(&log_);
        p.clock_period = -2;
        p.input = &in_;
        p.in[1].ca = 1;
        p.in[1].t100 = -1;
        p.in[1].in_70 = 1;
        apci_.act = 1;
        drv_.reset();
        engine_.reset(new qvtm_APDU(apci_, p));
        tm_test::engine_harness h(*engine_, setup);
        const tm_test::dialogue_result r =
            h.replay_file(std::string(TM_TEST_DIR) + "/dialogues/controlling_station.txt");
        EXPECT_TRUE(r.ok()) << r.text();
    }
    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(in_.calls[0].kind, 2);
    EXPECT_EQ(in_.calls[0].values.front().v.value, 1);
}

// A controlled station waits for STARTDT act, confirms it, and then sends its
// end of initialisation.
TEST_F(Apdu, ControlledStationStartsOnStartdt) {
    make(0);
    EXPECT_EQ(feed(), "");
    EXPECT_EQ(drv_->result(), -1);
    EXPECT_EQ(feed(k_startdt_act), k_startdt_con);
    EXPECT_EQ(ok_.reports, std::vector<bool>{true});
    ASSERT_EQ(plain_.active.size(), 1u);
    EXPECT_EQ(plain_.active[0], std::make_pair(std::string("127.0.0.1"), true));
    EXPECT_EQ(feed(), "68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00");
}

// Two frames in one read are both handled; a frame over two reads is taken
// when its last byte arrives.
TEST_F(Apdu, FramesAcrossReads) {
    qvtm_APDU& e = make(0);
    EXPECT_EQ(feed(std::string(k_startdt_act) + " " + i_frame(0, 0, k_single)), k_startdt_con);
    EXPECT_EQ(e.state().vr, 2);
    ASSERT_EQ(in_.calls.size(), 1u);
    const std::vector<uint8_t> f = bytes(i_frame(2, 0, k_single));
    for (size_t cut = 1; cut < f.size(); ++cut) {
        SCOPED_TRACE(cut);
        in_.calls.clear();
        qvtm_APDU& r = resume(0, [] {
            qvtm_APDU_state s = started_state();
            s.vr = 2;
            s.accepted_any = 1;
            return s;
        }());
        drv_->pass(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(cut)));
        EXPECT_EQ(drv_->result(), -1) << "a proper prefix waits";
        EXPECT_TRUE(in_.calls.empty());
        drv_->pass(std::vector<uint8_t>(f.begin() + static_cast<long>(cut), f.end()));
        EXPECT_EQ(r.state().vr, 4);
        EXPECT_EQ(in_.calls.size(), 1u);
    }
}

// Framing faults end the connection with an ERR line naming them.
TEST_F(Apdu, FramingFaultsCloseTheConnection) {
    struct row {
        const char* name;
        const char* bytes;
        const char* logged;
    };
    const row rows[] = {
        {"first byte not 68H", "69 04 07 00 00 00", "Ожидается 68H"},
        {"garbage after a good frame", "68 04 07 00 00 00 00", "Ожидается 68H"},
        {"length octet 2", "68 02 01 00", "недопустимая длина APDU 2 (меньше 4)"},
        {"length octet 0 alone", "68 00", "недопустимая длина APDU 0 (меньше 4)"},
        {"length octet 3 of an I frame", "68 03 00 00 00", "недопустимая длина APDU 3 (меньше 4)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make(0);
        feed(r.bytes);
        EXPECT_EQ(drv_->result(), 0);
        EXPECT_TRUE(logged(std::string(" | ERR | ") + r.logged)) << log_text();
        EXPECT_TRUE(in_.calls.empty());
    }
}

// k = 1: the second I frame waits for the acknowledgement of the first, also
// when V(S) wraps from 65534 to 0.
TEST_F(Apdu, WindowOfOneAcrossTheWrap) {
    apci_.k = 1;
    plain_.add(1, 1, {iec_test::value(10, 1)});
    plain_.add(1, 1, {iec_test::value(11, 0)});
    qvtm_APDU_state s = started_state();
    s.vs = 65534;
    s.ack_nr = 65534;
    resume(0, s);
    EXPECT_EQ(feed(), "") << "the first call after INIT is the answer step's";
    const std::vector<uint8_t> first = drv_->pass();
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(hex(std::vector<uint8_t>(first.begin(), first.begin() + 6)), "68 0E FE FF 00 00");
    EXPECT_EQ(feed(), "") << "the window is full";
    const std::vector<uint8_t> second = bytes(feed("68 04 01 00 00 00"));
    ASSERT_EQ(second.size(), 16u);
    EXPECT_EQ(hex(std::vector<uint8_t>(second.begin(), second.begin() + 6)), "68 0E 00 00 00 00");
    EXPECT_EQ(iec_test::summary(second, true), "1/3/1");
}

// The w-th received I frame is acknowledged in the same call, by an S frame
// or by the N(R) of an I frame sent then; a single one after t2.
TEST_F(Apdu, Acknowledgements) {
    apci_.w = 2;
    resume(0, started_state());
    EXPECT_EQ(feed(i_frame(0, 0, k_single)), "");
    EXPECT_EQ(feed(i_frame(2, 0, k_single)), "68 04 01 00 04 00");
    plain_.add(1, 1, {iec_test::value(10, 1)});
    EXPECT_EQ(feed(i_frame(4, 0, k_single)), "68 0E 00 00 06 00 01 01 03 00 01 00 0A 00 00 01")
        << "the I frame carries the acknowledgement";
    EXPECT_EQ(feed(i_frame(6, 2, k_single)), "");
    // t2 (10 s) for the single one: strictly more than t2.
    clock_.advance_ms(10000);
    EXPECT_EQ(feed(), "");
    clock_.advance_ms(1);
    EXPECT_EQ(feed(), "68 04 01 00 08 00");
}

// An N(S) out of sequence: STOPDT act, then the connection ends. The first
// I frame of a connection is taken whatever its N(S), only that one.
TEST_F(Apdu, SequenceErrors) {
    qvtm_APDU& e = resume(0, started_state());
    EXPECT_EQ(feed(i_frame(10, 0, k_single)), "");
    EXPECT_EQ(e.state().vr, 2);
    EXPECT_EQ(feed(i_frame(12, 0, k_single)), k_stopdt_act);
    EXPECT_TRUE(logged("нарушение последовательности, ожидается 2, принято _CON[2]=C")) << log_text();
    EXPECT_EQ(in_.calls.size(), 1u);
    feed();
    EXPECT_EQ(drv_->result(), 0);

    // At the 32768 wrap V(R) is 0 again, and a lost frame is still an error.
    qvtm_APDU_state s = started_state();
    s.vr = 65534;
    s.accepted_any = 1;
    qvtm_APDU& w = resume(0, s);
    EXPECT_EQ(feed(i_frame(65534, 0, k_single)), "");
    EXPECT_EQ(w.state().vr, 0);
    EXPECT_EQ(feed(i_frame(2, 0, k_single)), k_stopdt_act);
    EXPECT_TRUE(logged("ожидается 0, принято _CON[2]=2")) << log_text();
    // The flag travels with the work info.
    qv_buf_parser::t_work_info* saved = w.save_work_info();
    EXPECT_EQ(static_cast<qvtm_apdu_work_info*>(saved)->state.accepted_any, 1);
    delete saved;
}

// t0 without STARTDT con, t3 giving TESTFR act, t1 giving STOPDT act and the
// close; any answer stops t1.
TEST_F(Apdu, Timers) {
    make(1);
    EXPECT_EQ(feed(), k_startdt_act);
    clock_.advance_ms(30000);
    feed();
    EXPECT_EQ(drv_->result(), -1);
    clock_.advance_ms(1);
    feed();
    EXPECT_EQ(drv_->result(), 0);
    EXPECT_TRUE(logged("истек таймаут t0 ожидания ответа на STARTDT(act)"));

    resume(0, started_state(), false);
    clock_.advance_ms(20001);
    EXPECT_EQ(feed(), k_testfr_act);
    EXPECT_EQ(feed(k_testfr_con), "");
    clock_.advance_ms(15001);
    EXPECT_EQ(feed(), "") << "answered: no t1";
    clock_.advance_ms(5001);
    EXPECT_EQ(feed(), k_testfr_act);
    clock_.advance_ms(15000);
    EXPECT_EQ(feed(), "");
    clock_.advance_ms(1);
    EXPECT_EQ(feed(), k_stopdt_act);
    EXPECT_TRUE(logged(" | ERR | истек таймаут t1"));
    feed();
    EXPECT_EQ(drv_->result(), 0);
}

// The three roles of apdu_act.
TEST_F(Apdu, Roles) {
    make(-1);
    EXPECT_EQ(ok_.reports, std::vector<bool>{true}) << "active from the start";
    const std::vector<uint8_t> first = drv_->pass(bytes(k_startdt_act));
    EXPECT_EQ(iec_test::summary(first, true), "70/4/1") << "STARTDT act is not answered";
    EXPECT_EQ(feed(k_testfr_act), k_testfr_con);

    make(1);
    EXPECT_EQ(feed(), k_startdt_act);
    EXPECT_EQ(feed(k_startdt_con), "68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00");
    feed(k_stopdt_con);
    EXPECT_EQ(drv_->result(), 0);

    qvtm_APDU& e = make(0);
    feed(k_startdt_act);
    EXPECT_EQ(iec_test::summary(drv_->pass(), true), "70/4/1");
    EXPECT_EQ(feed(std::string(k_stopdt_act) + " " + i_frame(0, 0, k_single)), k_stopdt_con);
    EXPECT_EQ(drv_->result(), -1) << "the connection stays open";
    EXPECT_EQ(e.state().vr, 0) << "the bytes behind STOPDT act are dropped";
    EXPECT_FALSE(e.state().started);
    EXPECT_EQ(plain_.active.back().second, false);
}

// A held connection continues in a new engine; another engine's work info
// is refused.
TEST_F(Apdu, WorkInfo) {
    qvtm_APDU& e = resume(0, [] {
        qvtm_APDU_state s = started_state();
        s.vs = 20;
        s.vr = 30;
        s.ack_nr = 20;
        return s;
    }());
    qv_buf_parser::t_work_info* w = e.save_work_info();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, 1);
    EXPECT_EQ(static_cast<qvtm_apdu_work_info*>(w)->eoi_pending, 0) << "as the earlier engine left it";
    qvtm_APDU& next = make(0);
    EXPECT_TRUE(next.restore_work_info(w));
    EXPECT_EQ(next.state().vs, 20);
    EXPECT_EQ(next.state().vr, 30);
    EXPECT_TRUE(next.state().started);
    delete w;
    struct other_info : qv_buf_parser::t_work_info {
        other_info() { kind = 7; }
    } other;
    EXPECT_FALSE(make(0).restore_work_info(&other));
}

// link_ok asks for the end of the connection; the engine of the link object
// reports the end to its channel.
TEST_F(Apdu, LinkOkAndTheChannel) {
    qvtm_APDU& e = resume(0, started_state());
    EXPECT_FALSE(e.link_ok());
    EXPECT_EQ(feed(), k_stopdt_act);
    EXPECT_TRUE(e.link_ok());
    feed();
    EXPECT_EQ(drv_->result(), 0);

    iec_test::fake_canal canal;
    qvtm_ASDU_par p = iec_test::par104(&log_);
    apci_.act = -1;
    {
        tm_APDU_OK ok_engine(apci_, p, &canal);
        EXPECT_TRUE(canal.links.empty());
    }
    EXPECT_EQ(canal.links, std::vector<bool>{false});
    EXPECT_EQ(ok_.reports.back(), false);
}

// Whatever the application layer throws ends the connection with an ERR line.
TEST_F(Apdu, ApplicationFaultEndsTheConnection) {
    busy_.throws = true;
    output_ = &busy_;
    resume(0, started_state());
    feed();
    EXPECT_EQ(drv_->result(), 0);
    EXPECT_TRUE(logged(" | ERR | ошибка обработки APDU: output failed")) << log_text();
}

// The traffic log: dumps and texts of I, S and U frames by their selections.
TEST_F(Apdu, TrafficLog) {
    make(0);
    feed(k_startdt_act);
    feed();
    feed(i_frame(0, 2, k_gi));
    feed("68 04 01 00 02 00");
    const std::string text = log_text();
    for (const char* line :
         {"--> 68 04 07 00 00 00", "--> STARTDT(act) - старт передачи", "<== STARTDT(con) - ok",
          "<== 68 04 0B 00 00 00",
          "<== <70> SQ=0,ОБ=1,ASDU=1,ПР=4(сообщение об инициализации) Конец инициализации",
          "(местное включение питания),S=0,V=0", "<== 68 0E 00 00 00 00 46 01 04 00",
          "--> <100> SQ=0,ОБ=1,ASDU=1,ПР=6(активация) Опрос станции 20(общий)", "--> квитанция 2"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Selections off: S frames neither dumped nor written.
    apci_.log_s = 0;
    log_.close();
    std::remove(dir_.file("iec.log").c_str());
    ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0));
    resume(0, started_state());
    feed("68 04 01 00 00 00");
    EXPECT_EQ(log_text().find("квитанция"), std::string::npos);
    EXPECT_EQ(qvtm_APDU::selection(apci_), 0x3Cu);
}

// The carrier wakes the engine every 1 ms while output is pending.
TEST_F(Apdu, WaitFollowsPendingOutput) {
    qvtm_APDU& e = resume(0, started_state());
    EXPECT_EQ(e.wait_ms(), 100);
    plain_.add(1, 1, {iec_test::value(10, 1), iec_test::value(11, 1)});
    plain_.add(1, 2, {iec_test::value(12, 1)});
    for (int i = 0; i < 2; ++i) {
        feed();
        EXPECT_EQ(e.wait_ms(), 1);
    }
    EXPECT_EQ(iec_test::summary(drv_->pass(), true), "3/3/1");
    EXPECT_EQ(e.wait_ms(), 100);
}
