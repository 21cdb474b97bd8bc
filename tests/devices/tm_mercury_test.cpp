// "Mercury" and its "MerTI", "MerProf" and "MerEn": the checks in their
// order, the engine settings and records they build, the password bytes,
// what the object hands to the runtime core, the restart, the clean-up
// stamp, and the object's own engine on golden frames.
#include "devices/tm_mercury.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tm_port.h"
#include "app/tm_sig.h"
#include "core/tm_buff.h"
#include "tests/devices/mercury_golden.h"
#include "tests/devices/mercury_test_support.h"
#include "tests/devices/meter_object_fixture.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

using meter_object_test::port;
using meter_object_test::ref;
using meter_object_test::shown;

namespace {

// "Mercury" "M" (state dok); the defaults make a working meter.
std::string mercury(const std::string& children,
                    const std::string& attrs = "kp=\"5\" merpwdl=\"1\" merprof=\"48\" merdtp=\"24\"") {
    return ref("Mercury", "M", "var_ok=\"dok\" " + attrs, children);
}
std::string ti(int meri, const std::string& sig, const std::string& attrs = "") {
    return ref("MerTI", "R" + std::to_string(meri),
               "meri=\"" + std::to_string(meri) + "\" isig=\"" + sig + "\" " + attrs);
}
std::string prof(int channel, const std::string& sig) {
    return ref("MerProf", "P" + std::to_string(channel),
               "mercan=\"" + std::to_string(channel) + "\" isig=\"" + sig + "\"");
}
std::string en(int channel, int kind, int tariff, const std::string& sig) {
    return ref("MerEn", "E",
               "mercan=\"" + std::to_string(channel) + "\" mermas=\"" + std::to_string(kind) +
                   "\" mertar=\"" + std::to_string(tariff) + "\" isig=\"" + sig + "\"");
}

class MercuryObject : public meter_object_test::fixture {
protected:
    tm_mercury* meter() { return named<tm_mercury>("M"); }
    static t_mercury_data record(std::initializer_list<double> values, long long time) {
        t_mercury_data d;
        d.time = time;
        int i = 0;
        for (double v : values) d.values[i++] = v;
        return d;
    }
};

}  // namespace

TEST_F(MercuryObject, CheckMessagesInTheirOrder) {
    const std::string at_m = " : 'Mercury' (pok P / dok M)";
    const std::string good = "kp=\"5\" merpwdl=\"1\" merprof=\"48\" merdtp=\"24\" ";
    expect_checks({
        {"a working meter",
         port(mercury(ti(12, "s1") + prof(0, "s2") + en(1, 0, 5, "s3"),
                      "kp=\"0\" merpwdl=\"2\" merprof=\"4080\" merdtp=\"98\" merdt=\"2\" mbtin=\"2000\" "
                      "log_dp=\"3\"")),
         ""},
        {"log_dp", port(mercury("", good + "log_dp=\"4\"")), "log_dp от 0 до 3" + at_m},
        {"log_dp before every other", port(mercury("", "log_dp=\"4\" kp=\"300\"")),
         "log_dp от 0 до 3" + at_m},
        {"mbtin", port(mercury("", good + "mbtin=\"2001\"")), "mbtin от 0 до 2000" + at_m},
        {"no merpwdl", port(mercury("", "kp=\"5\" merprof=\"48\" merdtp=\"24\"")),
         "merpwdl от 1 до 2" + at_m},
        {"merpwdl before merprof", port(mercury("", "merpwdl=\"3\"")), "merpwdl от 1 до 2" + at_m},
        {"no merprof", port(mercury("", "kp=\"5\" merpwdl=\"1\" merdtp=\"24\"")),
         "merprof от 48 до 4080" + at_m},
        {"merprof before merdt", port(mercury("", "merpwdl=\"1\" merprof=\"47\" merdt=\"3\"")),
         "merprof от 48 до 4080" + at_m},
        {"merdt", port(mercury("", good + "merdt=\"3\"")), "merdt от 0 до 2" + at_m},
        {"no merdtp", port(mercury("", "kp=\"5\" merpwdl=\"1\" merprof=\"48\"")), "merdtp от 1 до 98" + at_m},
        {"merdtp before the parent", ref("folder", "F", "", mercury("", "merpwdl=\"1\" merprof=\"48\"")),
         "merdtp от 1 до 98 : 'Mercury' (F / dok M)"},
        {"a meter outside a port", ref("folder", "F", "", mercury("")),
         "родитель должен быть 'port' : 'Mercury' (F / dok M)", true},
        {"kp", port(mercury("", "kp=\"254\" merpwdl=\"1\" merprof=\"48\" merdtp=\"24\"")),
         "kp от 0 до 253" + at_m},
        {"meri", port(mercury(ti(51, "s1"))), "meri от 0 до 50 : 'MerTI' (pok P / dok M / R51)"},
        {"a quantity twice", port(mercury(ti(12, "s1") + ti(12, "s2"))), "MerTI 12 уже используется" + at_m},
        {"a profile channel twice", port(mercury(prof(1, "s1") + prof(1, "s2"))),
         "MerProf 1 уже используется" + at_m},
        {"tariff 5 at the start of a month", port(mercury(en(0, 2, 5, "s1"))),
         "mertar от 0 до 4 : 'MerEn' (pok P / dok M / E)"},
        {"tariff 6 for a month", port(mercury(en(0, 0, 6, "s1"))),
         "mertar от 0 до 5 : 'MerEn' (pok P / dok M / E)"},
        {"an energy twice", port(mercury(en(1, 1, 2, "s1") + en(1, 1, 2, "s2"))),
         "MerEn (канал 1, тариф 2) уже используется" + at_m},
        {"another kind is another energy", port(mercury(en(1, 1, 2, "s1") + en(1, 3, 2, "s2"))), ""},
        {"a quantity outside a meter", port(ti(1, "s1")),
         "родитель должен быть 'Mercury' : 'MerTI' (pok P / R1)", true},
        {"a profile channel outside a meter", port(prof(1, "s1")),
         "родитель должен быть 'Mercury' : 'MerProf' (pok P / P1)", true},
        {"a folder between meter and quantity", port(mercury(ref("folder", "F", "", ti(1, "s1")))), ""},
    });
}

TEST_F(MercuryObject, SettingsRecordsAndPortAreas) {
    ASSERT_EQ(
        load(port(mercury(ti(12, "s1") + ti(13, "s2") + ti(50, "s3") + ti(0, "s4") + prof(2, "s5") +
                              prof(0, "s6") + en(0, 0, 0, "s7") + en(3, 1, 2, "s8"),
                          "kp=\"0x25\" merpwdl=\"2\" merprof=\"96\" merdtp=\"3\" merdt=\"1\" mbtin=\"150\" "
                          "log_dp=\"2\""))),
        "");
    const t_mercury_cfg& c = meter()->cfg();
    EXPECT_EQ(c.address, 37) << "read as hexadecimal";
    EXPECT_EQ(c.ok, static_cast<qvCODE::qvtm_OK*>(meter()));
    EXPECT_EQ(c.log_mode, 2);
    EXPECT_EQ(c.timeout_ms, 150);
    EXPECT_EQ(c.access_level, 2);
    EXPECT_EQ(c.time_mode, 1);
    EXPECT_EQ(c.clock_period_ns, 3 * 3600LL * 1000000000LL);
    EXPECT_EQ(c.profile_depth, 96);
    EXPECT_EQ(c.last_profile_ms, 0);
    for (int q = 0; q < mercury_quantity_count; ++q) {
        const int want = q == 12 ? 0 : q == 13 ? 1 : q == 50 ? 2 : q == 0 ? 3 : mercury_no_slot;
        EXPECT_EQ(c.register_slots[q], want) << q;
    }
    std::vector<int> keys;
    for (const auto& g : c.groups) keys.push_back(g.first);
    EXPECT_EQ(keys, (std::vector<int>{0x00, 0x10})) << "dTime needs no group";
    EXPECT_EQ(std::vector<int>(c.profile_slots, c.profile_slots + 4), (std::vector<int>{1, 255, 0, 255}));
    EXPECT_EQ(c.energy, (std::set<uint8_t>{0, 1 | 2 << 2}));
    tm_port* p = named<tm_port>("P");
    EXPECT_EQ(p->shared_in_size(), 128);
    EXPECT_EQ(p->shared_out_size(), 128);
    const struct {
        const char* id;
        const char* sig;
    } states[] = {{"_dok_Ua", "s1"}, {"_dok_dTime", "s3"},  {"_dok_P", "s4"},     {"_dok_Rp", "s5"},
                  {"_dok_Ap", "s6"}, {"_dok_Ap_0_0", "s7"}, {"_dok_Rm_2_1", "s8"}};
    for (const auto& s : states) {
        SCOPED_TRACE(s.id);
        tm_ok_state* st = state(s.id);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->signal, sig(s.sig));
        EXPECT_EQ(st->value.flags, aBAD);
        EXPECT_EQ(st->value.time, 0);
    }
    EXPECT_TRUE(sig("s5")->has_option(8)) << "a profile channel's signal";
    EXPECT_FALSE(sig("s1")->has_option(8));
    EXPECT_EQ(meter()->as_mercury(), meter());
    EXPECT_TRUE(meter()->restart_on_fail());
}

TEST_F(MercuryObject, NoProfileChannelReadsNoProfile) {
    ASSERT_EQ(load(port(mercury(ti(12, "s1"), "kp=\"5\" merpwdl=\"1\" merprof=\"4080\" merdtp=\"24\""))), "");
    EXPECT_EQ(meter()->cfg().profile_depth, 0);
}

TEST_F(MercuryObject, PasswordBytesByTheirForm) {
    const struct {
        const char* name;
        const char* attrs;
        std::vector<int> bytes;
    } rows[] = {
        {"text", "merpwdf=\"0\" merpwd=\"123456\"", {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
        {"a short text is padded with zeros", "merpwd=\"ab\"", {0x61, 0x62, 0, 0, 0, 0}},
        {"a long text keeps six characters", "merpwd=\"12345678\"", {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
        {"a number, least significant byte first", "merpwdf=\"1\" merpwd=\"258\"", {0x02, 0x01, 0, 0, 0, 0}},
        {"hexadecimal where decimal reads 0", "merpwdf=\"1\" merpwd=\"0x0A0B\"", {0x0B, 0x0A, 0, 0, 0, 0}},
        {"the six low bytes of a larger number",
         "merpwdf=\"2\" merpwd=\"0x1122334455667788\"",
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33}},
        {"none", "merpwdf=\"1\"", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test_conf c;
        tm_reset_auto_name();
        const std::string attrs =
            std::string("kp=\"5\" merpwdl=\"1\" merprof=\"48\" merdtp=\"24\" ") + r.attrs;
        ASSERT_EQ(c.run(mb_master_test::conf_xml(port(mercury("", attrs)), meter_object_test::meter_sigs())),
                  "");
        const uint8_t* p = c.named<tm_mercury>("M")->cfg().password;
        EXPECT_EQ(std::vector<int>(p, p + 6), r.bytes);
        mb_master_test::stop_channels(c);
    }
}

TEST_F(MercuryObject, RegistersGoOverOnChangeByTheDeadBandAndFirstAlways) {
    ASSERT_EQ(load(port(mercury(ti(12, "s1", "iif=\"0.5\"") + ti(13, "s2")))), "");
    t_mercury_data d = record({220.0, 0.0}, 5000);
    meter()->put_registers(&d);
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"220 0 5000"});
    EXPECT_EQ(shown(take_values("s2")), std::vector<std::string>{"0 0 5000"}) << "the first value, also 0";
    EXPECT_EQ(shown(take_oks(state("_dok_Ua"))), std::vector<std::string>{"220 0 5000"});
    d = record({220.4, 0.0}, 6000);
    meter()->put_registers(&d);
    EXPECT_TRUE(take_values("s1").empty()) << "within the band";
    EXPECT_TRUE(take_values("s2").empty()) << "unchanged";
    d = record({219.5, 0.001}, 7000);
    meter()->put_registers(&d);
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"219.5 0 7000"}) << "the band reached";
    EXPECT_EQ(shown(take_values("s2")), std::vector<std::string>{"0.001 0 7000"}) << "no band: any change";
}

TEST_F(MercuryObject, ProfileAndEnergyValuesGoOverEveryTime) {
    ASSERT_EQ(load(port(mercury(prof(2, "s1") + prof(0, "s2") + en(0, 1, 2, "s3") + en(3, 1, 2, "s4") +
                                en(0, 0, 2, "s5")))),
              "");
    t_mercury_data d = record({1.5, 2.5}, 5000);
    meter()->put_profile(&d);
    meter()->put_profile(&d);
    EXPECT_EQ(shown(take_values("s1")), (std::vector<std::string>{"1.5 256 5000", "1.5 256 5000"}));
    EXPECT_EQ(shown(take_values("s2")), (std::vector<std::string>{"2.5 256 5000", "2.5 256 5000"}));
    // A day array of tariff 2: channels A+ and R-; the month array's A+ is
    // another energy.
    d = record({10.0, 11.0, 12.0, 13.0}, 8000);
    d.kind = 1;
    d.tariff = 2;
    meter()->put_energy(&d);
    EXPECT_EQ(shown(take_values("s3")), std::vector<std::string>{"10 256 8000"});
    EXPECT_EQ(shown(take_values("s4")), std::vector<std::string>{"13 256 8000"});
    EXPECT_TRUE(take_values("s5").empty());
    EXPECT_EQ(shown(take_oks(state("_dok_Rm_2_1"))), std::vector<std::string>{"13 256 8000"});
}

TEST_F(MercuryObject, RestartMarksTheValidQuantitiesInvalid) {
    ASSERT_EQ(load(port(mercury(ti(12, "s1") + ti(13, "s2") + prof(0, "s3")))), "");
    t_mercury_data d = record({220.0, 221.0, 1.0}, 5000);
    meter()->put_registers(&d);
    clear_record();
    set_current("s1", 220.0);
    set_current("s2", 0.0, aBAD);
    set_current("s3", 1.0);
    conf.core.stopped = 0;
    tm_test::moved_clock clock(1700000000000LL);
    meter()->restart();
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"220 128 1700000000000"});
    EXPECT_TRUE(take_values("s2").empty()) << "its signal is invalid already";
    EXPECT_TRUE(take_values("s3").empty()) << "profile channels are not touched";
    // The next reading goes over though it is unchanged.
    meter()->put_registers(&d);
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"220 0 5000"});
    EXPECT_TRUE(take_values("s2").empty());
    // Nothing while the runtime is stopped.
    conf.core.stopped = 1;
    meter()->restart();
    EXPECT_TRUE(take_values("s1").empty());
}

TEST_F(MercuryObject, TheCleanUpStampIsTheCoresOne) {
    ASSERT_EQ(load(port(mercury(""))), "");
    EXPECT_EQ(meter()->archive_cleanup_stamp(), 0) << "a core without a measurement archive";
    // A core whose measurement archive deleted old files at that time.
    struct stamped_core : tm_buff {
        using tm_buff::tm_buff;
        long long ti_cleanup_stamp() override { return 1709250000000LL; }
    } buff(nullptr, 1);
    tm_queue* own = meter()->core;
    meter()->core = &buff;
    EXPECT_EQ(meter()->archive_cleanup_stamp(), 1709250000000LL);
    meter()->core = own;
}

TEST_F(MercuryObject, TheObjectsEngineOnGoldenFrames) {
    mercury_test::zone zone;
    tm_test::moved_clock clock(1709251200000LL);
    ASSERT_EQ(
        load(port(mercury(ti(0, "s1") + ti(1, "s2") + ti(12, "s3") + ti(14, "s4") + ti(50, "s5"),
                          "kp=\"37\" merpwdl=\"2\" merpwd=\"123456\" merprof=\"48\" merdtp=\"1\" merdt=\"1\" "
                          "mbtin=\"100\""))),
        "");
    std::unique_ptr<qvCODE::qv_buf_parser> e(meter()->create(nullptr, ""));
    tm_test::engine_harness drv(*e, mercury_test::on_port(&clock));
    const tm_test::dialogue_result r = drv.replay(mercury_golden::k_first_cycle);
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(take_numbers("s1"), std::vector<double>{1234.56});
    EXPECT_EQ(take_numbers("s2"), std::vector<double>{-100.0});
    EXPECT_EQ(take_numbers("s3"), std::vector<double>{220.15});
    EXPECT_EQ(take_numbers("s4"), std::vector<double>{230.0});
    const std::vector<muDS> offset = take_values("s5");
    ASSERT_EQ(offset.size(), 1u);
    EXPECT_EQ(offset[0].value, 4900.0) << "dTime";
    EXPECT_EQ(offset[0].time, 1709251205000LL);
    EXPECT_TRUE(meter()->is_ok());
    e.reset();
    EXPECT_FALSE(meter()->is_ok()) << "the engine's end reports the meter lost";
}
