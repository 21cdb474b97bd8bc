// "xx3020" and its registers: the checks, the records and the port
// registration, the own log, what the object hands to the runtime core
// while the port drives it, and the restart.
#include "devices/tm_xx3020.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "tests/core/tm_core_test.h"
#include "tests/devices/meter_object_fixture.h"
#include "tests/devices/xx3020_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"

using namespace xx3020_golden;
using meter_object_test::port;
using meter_object_test::ref;
using meter_object_test::shown;
using tm_test::bytes;
using tm_test::hex;

namespace {

// "xx3020" "X" (state dok) with the children.
std::string xx3020(const std::string& children, const std::string& attrs = "kp=\"200\" log_sz=\"1\"") {
    return ref("xx3020", "X", "var_ok=\"dok\" " + attrs, children);
}
// A register of the code as written, into the signal.
std::string vl(const std::string& fn, const std::string& sig, const std::string& attrs = "") {
    return ref("xx3020vl", "V" + fn, "fn3020=\"" + fn + "\" isig=\"" + sig + "\" " + attrs);
}
std::string three() {
    return vl("5", "s1") + vl("0x105", "s2", "iif=\"-0.5\"") + vl("10", "s3");
}

class Xx3020Object : public meter_object_test::fixture {
protected:
    tm_xx3020* x() { return named<tm_xx3020>("X"); }
};

}  // namespace

TEST_F(Xx3020Object, CheckMessages) {
    const std::string where = " : 'xx3020' (pok P / dok X)";
    expect_checks({
        {"a working instrument", port(xx3020(three())), ""},
        {"address 0 and every limit",
         port(xx3020(vl("5", "s1"),
                     "kp=\"0\" mbtin=\"2000\" mbpause=\"2000\" "
                     "log_sz=\"10000\" log_dd=\"3\"")),
         ""},
        {"no registers", port(xx3020("")), "Добавьте регистры" + where},
        {"a code twice", port(xx3020(vl("5", "s1") + vl("5", "s2"))),
         "Регистр с функцией 0x05 уже есть : 'xx3020vl' (pok P / dok X / V5)"},
        {"a one-byte code and its high-byte form", port(xx3020(vl("5", "s1") + vl("0x500", "s2"))),
         "Регистр с функцией 0x500 уже есть : 'xx3020vl' (pok P / dok X / V0x500)"},
        {"log_sz 0 without a log", port(xx3020(vl("5", "s1"), "kp=\"200\"")), "log_sz от 1 до 10000" + where},
        {"kp", port(xx3020(vl("5", "s1"), "kp=\"256\" log_sz=\"1\"")), "kp от 0 до 255" + where},
        {"mbtin", port(xx3020(vl("5", "s1"), "mbtin=\"2001\" log_sz=\"1\"")), "mbtin от 0 до 2000" + where},
        {"mbpause", port(xx3020(vl("5", "s1"), "mbpause=\"-1\" log_sz=\"1\"")),
         "mbpause от 0 до 2000" + where},
        {"log", port(xx3020(vl("5", "s1"), "log=\"3\" log_sz=\"1\"")), "log от 0 до 2" + where},
        {"log_dd", port(xx3020(vl("5", "s1"), "log_dd=\"4\" log_sz=\"1\"")), "log_dd от 0 до 3" + where},
        {"no signal", port(xx3020(vl("5", ""))), "пустой isig : 'xx3020vl' (pok P / dok X / V5)"},
        {"an unknown signal", port(xx3020(vl("5", "zz"))),
         "нет сигнала zz : 'xx3020vl' (pok P / dok X / V5)"},
        {"a register outside an instrument", port(vl("5", "s1")),
         "родитель должен быть 'xx3020' : 'xx3020vl' (pok P / V5)", true},
        {"an instrument outside a port", ref("folder", "F", "", xx3020(vl("5", "s1"))),
         "родитель должен быть 'port' : 'xx3020' (F / dok X)", true},
    });
}

TEST_F(Xx3020Object, RegistersTheirRecordsAndTheObjectIsItsOwnEngine) {
    ASSERT_EQ(load(port(xx3020(three()))), "");
    ASSERT_NE(x(), nullptr);
    std::vector<uint16_t> codes;
    for (const auto& r : x()->registers()) codes.push_back(r->code);
    EXPECT_EQ(codes, (std::vector<uint16_t>{0x0500, 0x0105, 0x0A00})) << "in configuration order";
    const struct {
        const char* id;
        const char* signal;
        double band;
    } records[] = {{"_dok_05", "s1", 0.0}, {"_dok_105", "s2", 0.5}, {"_dok_0a", "s3", 0.0}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(records[i].id);
        tm_ok_state* st = state(records[i].id);
        ASSERT_EQ(st, &x()->registers()[i]->state);
        EXPECT_EQ(st->signal, sig(records[i].signal));
        EXPECT_EQ(shown({st->value}), std::vector<std::string>{"0 0 0"});
        EXPECT_EQ(x()->registers()[i]->state.band, records[i].band) << "the absolute value of iif";
    }
    tm_port* p = named<tm_port>("P");
    EXPECT_TRUE(p->is_active());
    EXPECT_EQ(p->protocol_count(), 1);
    EXPECT_EQ(x()->as_xx3020(), x());
    EXPECT_TRUE(x()->restart_on_fail());
    qvCODE::qv_buf_parser* e = x()->create(nullptr, "");
    EXPECT_EQ(e, static_cast<qvCODE::qv_buf_parser*>(x()));
    EXPECT_FALSE(e->owned());
    EXPECT_EQ(e->name(), "xx3020");
    EXPECT_EQ(x()->log(), nullptr) << "no own log without \"log\"";
    EXPECT_EQ(e->log(), nullptr);
}

TEST_F(Xx3020Object, TheOwnLog) {
    tm_core_test::installation inst;
    const struct {
        const char* name;
        const char* attrs;
        bool temporary;
    } rows[] = {{"the logs folder", "log=\"1\"", false}, {"the temporary logs folder", "log=\"2\"", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test_conf c;
        tm_reset_auto_name();
        ASSERT_EQ(
            c.run(mb_master_test::conf_xml(
                port(xx3020(vl("5", "s1"), std::string("kp=\"200\" log_sz=\"5\" log_dd=\"3\" ") + r.attrs)),
                meter_object_test::meter_sigs())),
            "");
        tm_xx3020* obj = c.named<tm_xx3020>("X");
        ASSERT_NE(obj->log(), nullptr);
        EXPECT_EQ(obj->log()->file_path(), tm_path_log_file("dok", r.temporary));
        qvCODE::qv_buf_parser* e = obj->create(nullptr, "");
        EXPECT_EQ(e->log(), obj->log()) << "the factory's and the engine's";
        tm_test::engine_harness h(*e);
        EXPECT_EQ(hex(h.pass()), "10 C8 05 00 00 00 CD 16");
        h.close();
        const std::string text = tm_test::read_file(obj->log()->file_path());
        EXPECT_NE(text.find("--- 200 СТАРТ 3020 ----------------"), std::string::npos) << text;
        EXPECT_NE(text.find("<== kp=200,fn=0x500 "), std::string::npos) << text;
        EXPECT_NE(text.find("<== 10 C8 05 00 00 00 CD 16"), std::string::npos) << text;
        EXPECT_NE(text.find("--- 200 СТОП 3020 -----------------"), std::string::npos) << text;
        mb_master_test::stop_channels(c);
    }
}

TEST_F(Xx3020Object, AnswersReachTheSignalsAndTheRecords) {
    ASSERT_EQ(load(port(xx3020(three()))), "");
    tm_test::moved_clock clock;
    clear_record();
    qvCODE::qv_buf_parser* e = x()->create(nullptr, "");
    tm_test::engine_setup s;
    s.baud = 9600;
    s.clock = &clock;
    tm_test::engine_harness h(*e, s);
    EXPECT_EQ(hex(h.pass()), k_request_5);
    const std::string now = std::to_string(clock.wall_ms());
    EXPECT_EQ(hex(h.pass(bytes(k_answer_5))), k_request_105);
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"16 0 " + now});
    EXPECT_EQ(shown(take_oks(state("_dok_05"))), std::vector<std::string>{"16 0 " + now});
    EXPECT_EQ(take_numbers("dok"), std::vector<double>{1}) << "available";
    // 0.0 at first is reported too: the signal must not keep an old value.
    EXPECT_EQ(hex(h.pass(bytes("10 C8 01 00 00 00 00 00 C9 16"))), k_request_a);
    EXPECT_EQ(take_numbers("s2"), std::vector<double>{0.0});
    EXPECT_TRUE(h.pass(bytes(k_answer_a)).empty());
    EXPECT_EQ(take_numbers("s3"), std::vector<double>{2.5});
    // The fault flags invalidate the same value.
    h.pass();
    h.pass(bytes(k_answer_5_faults));
    const std::vector<muDS> faulty = take_values("s1");
    ASSERT_EQ(faulty.size(), 1u);
    EXPECT_EQ(faulty[0].flags, aBAD);
    // Inside s2's band of 0.5 nothing; the same value again nothing.
    h.pass(bytes("10 C8 01 00 00 01 00 FE C8 16"));
    EXPECT_TRUE(take_values("s2").empty()) << "0.25 within 0.5";
    h.pass(bytes(k_answer_a));
    EXPECT_TRUE(take_values("s3").empty());
    h.close();
    EXPECT_EQ(take_numbers("dok"), std::vector<double>{0}) << "the closing reports the loss";
}

TEST_F(Xx3020Object, RestartMarksEveryRegisterInvalid) {
    ASSERT_EQ(load(port(xx3020(three()))), "");
    qvCODE::qv_buf_parser* e = x()->create(nullptr, "");
    tm_test::engine_harness h(*e);
    h.pass();
    h.pass(bytes(k_answer_5));
    clear_record();
    tm_test::moved_clock clock(1700000000000LL);
    conf.core.stopped = 1;
    x()->restart();
    EXPECT_TRUE(take_values("s1").empty()) << "nothing while the runtime stops";
    conf.core.stopped = 0;
    x()->restart();
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"16 128 1700000000000"});
    EXPECT_EQ(shown(take_values("s2")), std::vector<std::string>{"0 128 1700000000000"})
        << "every register, answered or not";
    EXPECT_EQ(shown(take_oks(state("_dok_0a"))), std::vector<std::string>{"0 128 1700000000000"});
    // The next answer of the same value is reported valid again.
    h.pass(bytes(k_answer_105));
    h.pass(bytes(k_answer_a));
    h.pass();
    h.pass(bytes(k_answer_5));
    EXPECT_EQ(take_values("s1").size(), 1u);
}
