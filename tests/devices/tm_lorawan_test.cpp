// "LoRaWANen" and its parameters: the checks, the records and the port and
// consumer registration, the own log, the time zone of the stamps, the
// worker's steps, and the worker thread on a gated clock.
#include "devices/tm_lorawan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "tests/core/tm_core_test.h"
#include "tests/devices/lorawan_test_support.h"
#include "tests/devices/meter_object_fixture.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using meter_object_test::port;
using meter_object_test::ref;
using meter_object_test::shown;
using tm_test::bytes;
using tm_test::hex;

namespace {

const char* const k_poll = "01 7E 80";
const char* const k_periodic = "02 3E 81";
const char* const k_confirm_0 = "81 00 61 E0";
const std::string k_srcid_text = "lwsrcid: до 8 байт, по две шестнадцатеричные цифры на байт";

// "LoRaWANen" "L" (state dok) with the children.
std::string lorawan(const std::string& children, const std::string& attrs = "workper=\"1\" log_sz=\"1\"") {
    return ref("LoRaWANen", "L", "var_ok=\"dok\" " + attrs, children);
}
// A parameter of the signal under the id.
std::string par(const std::string& sig, int id, const std::string& attrs = "") {
    return ref("LoRaWANenPAR", "P" + std::to_string(id),
               "sig=\"" + sig + "\" lwparid=\"" + std::to_string(id) + "\" " + attrs);
}
// t1 a status sent on change, s1 a value sent with the first values too,
// s2 a stamped value, s3 a value every five minutes.
std::string four() {
    return par("t1", 5) + par("s1", 7, "atstart=\"1\"") + par("s2", 8, "lwpartm=\"1\"") +
           par("s3", 9, "lwper=\"5\" atstart=\"1\"");
}

class LoRaWANObject : public meter_object_test::fixture {
protected:
    tm_LoRaWANen* L() { return named<tm_LoRaWANen>("L"); }
    // The engine part opened as the port opens it, on a line without speed.
    qvCODE::qv_buf_parser& opened() { return *L()->create(nullptr, ""); }
    // The payload of an answer: without command, counter, length and CRC.
    static std::string payload(const std::vector<uint8_t>& a) {
        if (a.size() < 5) return "?";
        return hex(std::vector<uint8_t>(a.begin() + 3, a.end() - 2));
    }
    // Ends the worker thread of L and waits until it is gone.
    void end_worker(tm_test::gated_clock& clock) {
        L()->stop();
        clock.release();
        qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 10000);
    }
};

}  // namespace

TEST_F(LoRaWANObject, CheckMessages) {
    const std::string where = " : 'LoRaWANen' (pok P / dok L)";
    auto at = [](int id) { return " : 'LoRaWANenPAR' (pok P / dok L / P" + std::to_string(id) + ")"; };
    const std::string one = par("t1", 5);
    expect_checks({
        {"a working feeder", port(lorawan(four())), ""},
        {"every limit",
         port(lorawan(one,
                      "lwpllen=\"250\" workper=\"1000\" startpause=\"600\" TZ=\"14\" log_sz=\"10000\" "
                      "log_dd=\"3\" lwsrcid=\"0123456789abcDEF\"")),
         ""},
        {"the other limits", port(lorawan(one, "lwpllen=\"32\" workper=\"1\" TZ=\"-12\" log_sz=\"1\"")), ""},
        {"no parameters", port(lorawan("")), "Parameters must to add" + where},
        {"lwpllen below", port(lorawan(one, "lwpllen=\"31\" workper=\"1\" log_sz=\"1\"")),
         "lwpllen от 32 до 250" + where},
        {"lwpllen above", port(lorawan(one, "lwpllen=\"251\" workper=\"1\" log_sz=\"1\"")),
         "lwpllen от 32 до 250" + where},
        {"no workper", port(lorawan(one, "log_sz=\"1\"")), "workper от 1 до 1000" + where},
        {"workper below a second", port(lorawan(one, "workper=\"0.9\" log_sz=\"1\"")),
         "workper от 1 до 1000" + where},
        {"startpause", port(lorawan(one, "workper=\"1\" startpause=\"601\" log_sz=\"1\"")),
         "startpause от 0 до 600" + where},
        {"TZ above", port(lorawan(one, "workper=\"1\" TZ=\"15\" log_sz=\"1\"")), "TZ от -12 до 14" + where},
        {"TZ below", port(lorawan(one, "workper=\"1\" TZ=\"-13\" log_sz=\"1\"")), "TZ от -12 до 14" + where},
        {"log", port(lorawan(one, "workper=\"1\" log=\"3\" log_sz=\"1\"")), "log от 0 до 2" + where},
        {"log_sz 0 without a log", port(lorawan(one, "workper=\"1\"")), "log_sz от 1 до 10000" + where},
        {"log_dd", port(lorawan(one, "workper=\"1\" log_sz=\"1\" log_dd=\"4\"")), "log_dd от 0 до 3" + where},
        {"a source id of nine bytes",
         port(lorawan(one, "workper=\"1\" log_sz=\"1\" lwsrcid=\"0102030405060708AA\"")),
         k_srcid_text + where},
        {"half a byte of source id", port(lorawan(one, "workper=\"1\" log_sz=\"1\" lwsrcid=\"A1B\"")),
         k_srcid_text + where},
        {"a source id that is no hex", port(lorawan(one, "workper=\"1\" log_sz=\"1\" lwsrcid=\"A1ZZ\"")),
         k_srcid_text + where},
        {"an id twice for statuses", port(lorawan(par("t1", 5) + par("t2", 5))),
         "5 override. 'lwparid' must be unique." + at(5)},
        {"an id twice for values", port(lorawan(par("s1", 5) + par("s2", 5))),
         "5 override. 'lwparid' must be unique." + at(5)},
        {"one id for a status and a value", port(lorawan(par("t1", 5) + par("s1", 5))), ""},
        {"a signal twice", port(lorawan(par("t1", 5) + par("t1", 6))),
         "t1 override. 'sig' must be unique." + at(6)},
        {"a status id beyond 7 bits", port(lorawan(par("t1", 128))), "lwparid от 0 до 127" + at(128)},
        {"a status id of two bytes",
         port(lorawan(par("t1", 32767), "workper=\"1\" log_sz=\"1\" lwparidsz=\"1\"")), ""},
        {"a status id beyond 15 bits",
         port(lorawan(par("t1", 32768), "workper=\"1\" log_sz=\"1\" lwparidsz=\"1\"")),
         "lwparid от 0 до 32767" + at(32768)},
        {"a value id of one byte", port(lorawan(par("s1", 255))), ""},
        {"a value id beyond one byte", port(lorawan(par("s1", 256))), "lwparid от 0 до 255" + at(256)},
        {"a value id of two bytes",
         port(lorawan(par("s1", 65535), "workper=\"1\" log_sz=\"1\" lwparidsz=\"2\"")), ""},
        {"a negative id", port(lorawan(par("s1", -1))), "lwparid от 0 до 255" + at(-1)},
        {"lwper", port(lorawan(par("s1", 1, "lwper=\"10081\""))), "lwper от 0 до 10080" + at(1)},
        {"a week", port(lorawan(par("s1", 1, "lwper=\"10080\""))), ""},
        {"no signal", port(lorawan(par("", 1))), "пустой sig" + at(1)},
        {"an unknown signal", port(lorawan(par("zz", 1))), "нет сигнала zz" + at(1)},
        {"a parameter in a folder", port(lorawan(ref("folder", "F", "", par("s1", 1)))), ""},
        {"a parameter outside a feeder", port(par("s1", 1)),
         "родитель должен быть 'LoRaWANen' : 'LoRaWANenPAR' (pok P / P1)", true},
        {"a feeder outside a port", ref("folder", "F", "", lorawan(one)),
         "родитель должен быть 'port' : 'LoRaWANen' (F / dok L)", true},
    });
}

TEST_F(LoRaWANObject, RegistersRecordsAndIsItsOwnEngine) {
    ASSERT_EQ(load(port(lorawan(four(), "workper=\"2.5\" log_sz=\"1\" lwparidsz=\"1\""))), "");
    ASSERT_NE(L(), nullptr);
    const struct {
        const char* id;
        const char* signal;
        int lwparid;
        bool status, stamped, atstart;
        int period;
    } rows[] = {{"_dok_5_1", "t1", 5, true, false, false, 0},
                {"_dok_7_2", "s1", 7, false, false, true, 0},
                {"_dok_8_3", "s2", 8, false, true, false, 0},
                {"_dok_9_4", "s3", 9, false, false, true, 5}};
    ASSERT_EQ(L()->parameters().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].id);
        const qvtm_lorawan_par& p = *L()->parameters()[i];
        EXPECT_EQ(state(rows[i].id), &p.state);
        EXPECT_EQ(p.state.signal, sig(rows[i].signal));
        EXPECT_EQ(shown({p.state.value}), std::vector<std::string>{"0 0 0"});
        EXPECT_EQ(p.id, rows[i].lwparid);
        EXPECT_EQ(p.status, rows[i].status);
        EXPECT_EQ(p.stamped, rows[i].stamped);
        EXPECT_EQ(p.atstart, rows[i].atstart);
        EXPECT_EQ(p.period, rows[i].period);
        EXPECT_EQ(keys_of(rows[i].signal), std::vector<const void*>{L()->consumer_key()}) << "linked once";
    }
    EXPECT_EQ(conf.core.pending.count(L()->consumer_key()), 1u) << "a consumer from the checks on";
    EXPECT_EQ(L()->workper_ms(), 2500u);
    EXPECT_EQ(L()->capacity(false, false), 5) << "two-byte ids";
    tm_port* p = named<tm_port>("P");
    EXPECT_TRUE(p->is_active());
    EXPECT_EQ(p->protocol_count(), 1);
    EXPECT_EQ(L()->as_lorawanen(), L());
    EXPECT_NE(L()->as_started(), nullptr);
    qvCODE::qv_buf_parser& e = opened();
    EXPECT_EQ(&e, static_cast<qvCODE::qv_buf_parser*>(L()));
    EXPECT_FALSE(e.owned());
    EXPECT_EQ(e.name(), "LoRaWAN");
    EXPECT_EQ(L()->log(), nullptr) << "no own log without \"log\"";
    EXPECT_FALSE(L()->restart_on_fail());
}

TEST_F(LoRaWANObject, TheOwnLog) {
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
        ASSERT_EQ(c.run(mb_master_test::conf_xml(
                      port(lorawan(par("t1", 5),
                                   std::string("workper=\"1\" log_sz=\"5\" log_dd=\"3\" ") + r.attrs)),
                      meter_object_test::meter_sigs())),
                  "");
        tm_LoRaWANen* obj = c.named<tm_LoRaWANen>("L");
        ASSERT_NE(obj->log(), nullptr);
        EXPECT_EQ(obj->log()->file_path(), tm_path_log_file("dok", r.temporary));
        qvCODE::qv_buf_parser* e = obj->create(nullptr, "");
        EXPECT_EQ(e->log(), obj->log()) << "the factory's and the engine's";
        tm_test::engine_harness h(*e);
        EXPECT_EQ(hex(h.pass(bytes(k_poll))), "01 00 00 20 00");
        h.close();
        const std::string text = tm_test::read_file(obj->log()->file_path());
        for (const char* line : {" | MES | --- START ----------------", " | MES | --> 01 7E 80",
                                 " | MES | <== CMD:01, COUNTER:0, PAYLOAD_LEN:0",
                                 " | WAR | ... skip empty CMD 01 ...", " | MES | --- STOP -----------------"})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        mb_master_test::stop_channels(c);
    }
}

// The stamp reads the value's time in the zone "TZ" names, or in the
// system zone's standard time, summer or not.
TEST_F(LoRaWANObject, StampsInTheirZone) {
    tm_test::tz_guard zone("EET-2EEST,M3.5.0/3,M10.5.0/4");
    // 2024-07-01 12:00:00.250 UTC, in summer time.
    const long long july = 1719835200250LL;
    const struct {
        const char* name;
        const char* attrs;
        const char* stamp;
    } rows[] = {
        {"the system's standard time", "", "18 07 01 0E 00 00 00 FA"},
        {"TZ 3", "TZ=\"3\"", "18 07 01 0F 00 00 00 FA"},
        {"TZ -5", "TZ=\"-5\"", "18 07 01 07 00 00 00 FA"},
        {"TZ 0", "TZ=\"0\"", "18 07 01 0C 00 00 00 FA"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test_conf c;
        ASSERT_EQ(c.run(mb_master_test::conf_xml(
                      port(lorawan(par("s2", 8, "lwpartm=\"1\" atstart=\"1\""),
                                   std::string("workper=\"1\" log_sz=\"1\" ") + r.attrs)),
                      meter_object_test::meter_sigs())),
                  "");
        tm_LoRaWANen* obj = c.named<tm_LoRaWANen>("L");
        obj->take(tm_upd_list{tUPD{c.sig("s2"), muDS{3, 0, july}}}, true);
        tm_test::engine_harness h(*obj->create(nullptr, ""));
        EXPECT_EQ(payload(h.pass(bytes(k_poll))), std::string("03 ") + r.stamp + " 08 00 00 00 03");
        mb_master_test::stop_channels(c);
    }
}

// What the worker's passes hand the engine, on the test's thread: the first
// batch queues only the parameters with atstart; later ones every event
// parameter; what goes out reaches the core as the parameters' states.
TEST_F(LoRaWANObject, BatchesAndWhatIsSent) {
    ASSERT_EQ(load(port(lorawan(four()))), "");
    EXPECT_FALSE(L()->worker_pass()) << "stopped until started";
    auto pass = [&](bool first) {
        const std::unique_ptr<tm_upd_list> updates = conf.core.take_updates(L()->consumer_key());
        ASSERT_NE(updates, nullptr);
        L()->take(*updates, first);
    };
    for (const char* s : {"t1", "s1", "s2", "s3"}) change(s, 1);
    pass(true);
    tm_test::engine_harness h(opened());
    EXPECT_EQ(payload(h.pass(bytes(k_poll))), "01 07 00 00 00 01") << "only s1 of the first batch";
    h.pass(bytes(k_confirm_0));
    EXPECT_EQ(payload(h.pass(bytes(k_poll))), "") << "s3 is periodic";
    EXPECT_EQ(shown(take_oks(state("_dok_7_2"))), std::vector<std::string>{"1 0 1000"});

    change("t1", 0);
    change("s2", -4);
    change("s1", 2);
    pass(false);
    EXPECT_EQ(payload(h.pass(bytes(k_poll))), "00 05");
    h.pass(bytes("81 01 A0 20"));
    EXPECT_EQ(payload(h.pass(bytes(k_poll))), "01 07 00 00 00 02");
    h.pass(bytes("81 02 E0 21"));
    EXPECT_EQ(payload(h.pass(bytes(k_poll))).substr(0, 3), "03 ") << "s2 stamped, last";
    EXPECT_EQ(shown(take_oks(state("_dok_5_1"))), std::vector<std::string>{"0 0 1000"});
    EXPECT_EQ(shown(take_oks(state("_dok_8_3"))), std::vector<std::string>{"-4 0 1000"});

    // The periodic schedule is the worker's, built at its start.
    EXPECT_EQ(payload(h.pass(bytes(k_periodic))), "");
    L()->build_schedule();
    EXPECT_EQ(payload(h.pass(bytes(k_periodic))), "01 09 00 00 00 01");
}

// With stale values the worker waits "startpause" seconds first, and a stop
// ends the pause.
TEST_F(LoRaWANObject, StartPause) {
    tm_core_test::installation inst;
    ASSERT_EQ(load(port(lorawan(par("t1", 5), "workper=\"1\" startpause=\"0\" log=\"2\" log_sz=\"5\""))), "");
    conf.core.values_stale = 1;
    L()->worker_begin();
    EXPECT_TRUE(L()->worker_pause()) << "a pause of 0 s ends at once";
    const std::string text = tm_test::read_file(L()->log()->file_path());
    EXPECT_NE(text.find(qvCODE::qv_LocMsg().start_banner("dok")), std::string::npos) << text;
    EXPECT_NE(text.find(qvCODE::qv_LocMsg().start_pause("dok", 0)), std::string::npos) << text;
}

// Availability through the object: a confirmation reports it, the closing
// takes it away.
TEST_F(LoRaWANObject, AvailabilityReachesTheStatusSignal) {
    ASSERT_EQ(load(port(lorawan(par("t1", 5)))), "");
    clear_record();
    tm_test::engine_harness h(opened());
    h.pass(bytes(k_confirm_0));
    EXPECT_EQ(take_numbers("dok"), std::vector<double>{1});
    h.close();
    EXPECT_EQ(take_numbers("dok"), std::vector<double>{0});
    tm_test::engine_harness again(opened());
    EXPECT_EQ(hex(again.pass(bytes(k_poll))), "01 00 00 20 00") << "the same object on the next opening";
}

// The worker thread itself, on a clock that lets it sleep only as far as
// the test moves it.
TEST_F(LoRaWANObject, WorkerThread) {
    tm_test::gated_clock clock;
    ASSERT_EQ(load(port(lorawan(four(), "workper=\"2\" log_sz=\"1\""))), "");
    L()->start();
    EXPECT_TRUE(L()->working());
    L()->start();
    ASSERT_TRUE(clock.wait_asleep(1)) << "resting after its first pass";
    change("s1", 5);
    change("t1", 1);
    ASSERT_TRUE(clock.advance_ms(1900));
    tm_test::engine_harness h(opened());
    EXPECT_EQ(payload(h.pass(bytes(k_poll))), "") << "not before its pause is over";
    EXPECT_EQ(payload(h.pass(bytes(k_periodic))), "01 09 00 00 00 00")
        << "the schedule was built at the start";
    ASSERT_TRUE(clock.advance_ms(100));
    EXPECT_EQ(payload(h.pass(bytes(k_poll))), "01 07 00 00 00 05") << "the first batch: atstart only";
    h.pass(bytes(k_confirm_0));
    change("t1", 0);
    ASSERT_TRUE(clock.advance_ms(2000));
    EXPECT_EQ(payload(h.pass(bytes(k_poll))), "00 05") << "then every change";

    // A stop is seen within one step of the pause.
    L()->stop();
    ASSERT_TRUE(clock.advance_ms(100, 0));
    qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 10000);
    EXPECT_FALSE(L()->working());
    end_worker(clock);
}

// A stop ends a long pause between passes, and a start pause, at once.
TEST_F(LoRaWANObject, StopEndsEveryPause) {
    tm_test::gated_clock clock;
    ASSERT_EQ(load(port(lorawan(par("s3", 9, "lwper=\"1\" atstart=\"1\""),
                                "workper=\"1000\" startpause=\"600\" log_sz=\"1\""))),
              "");
    tm_test::engine_harness h(opened());
    L()->start();
    ASSERT_TRUE(clock.wait_asleep(1));
    EXPECT_EQ(payload(h.pass(bytes(k_periodic))), "01 09 00 00 00 00") << "due at once";
    EXPECT_EQ(payload(h.pass(bytes(k_periodic))), "");
    L()->stop();
    ASSERT_TRUE(clock.advance_ms(100, 0));
    qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 10000);
    EXPECT_FALSE(L()->working()) << "not after 1000 s: the core waits 90 s for its threads";

    conf.core.values_stale = 1;
    L()->start();
    L()->stop();
    qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 10000);
    EXPECT_FALSE(L()->working()) << "the start pause ends on the stop";
    EXPECT_EQ(payload(h.pass(bytes(k_periodic))), "") << "and no schedule was built anew";

    // The start pause reads the clock without sleeping on it: the time
    // jumps past it until the worker rests.
    L()->start();
    bool resting = false;
    for (int i = 0; i < 100 && !resting; ++i) {
        clock.jump_ms(600001);
        resting = clock.wait_asleep(1, 100);
    }
    ASSERT_TRUE(resting) << "past the start pause";
    EXPECT_EQ(payload(h.pass(bytes(k_periodic))), "01 09 00 00 00 00") << "the schedule anew";
    end_worker(clock);
}
