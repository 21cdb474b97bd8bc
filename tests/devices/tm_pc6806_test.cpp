// "PC6806" and its registers: the checks, the request mask and the records
// they build, what the object hands to the runtime core from decoded data,
// the output mask that commands and timers decide, the consumer
// registration, the restart, and the object's own engine on golden frames.
#include "devices/tm_pc6806.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tm_port.h"
#include "tests/devices/meter_golden.h"
#include "tests/devices/meter_object_fixture.h"
#include "tests/devices/meter_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

using namespace meter_golden;
using meter_object_test::pc6806;
using meter_object_test::port;
using meter_object_test::ref;
using meter_object_test::shown;
using meter_object_test::ti;
using meter_object_test::ts;
using meter_object_test::tu;
using tm_test::bytes;
using tm_test::hex;

namespace {

class Pc6806Object : public meter_object_test::fixture {
protected:
    // A data record at time 5000 with every value changed and every status
    // pending, as the first answer after the start hands it over.
    static qvtm_pc6806_data first_record() {
        qvtm_pc6806_data d;
        d.time = 5000;
        return d;
    }
    // One that changed only the given values.
    static qvtm_pc6806_data changes(std::initializer_list<std::pair<int, double>> values,
                                    long long time = 6000) {
        qvtm_pc6806_data d;
        d.changed = 0;
        d.pending_status = 0;
        d.time = time;
        for (const auto& v : values) {
            d.values[v.first] = v.second;
            d.changed |= 1u << v.first;
        }
        return d;
    }
    std::vector<std::string> value_order() {
        std::vector<std::string> out;
        tm_rlock l(&conf.core.values_mutex);
        for (const tUPD& u : conf.core.values)
            out.push_back(u.sig->name + "=" + std::to_string(u.value.value));
        return out;
    }
};

}  // namespace

TEST_F(Pc6806Object, CheckMessages) {
    const std::string at_d = " : 'PC6806' (pok P / dok D)";
    expect_checks({
        {"a working device",
         port(
             pc6806(ts(1, "t1") + ti(3, "s1") + tu(1, "ocmd=\"c1\" osig=\"o1\""), "kp=\"1\" mbtin=\"2000\"")),
         ""},
        {"no kp", port(pc6806("", "")), "kp от 1 до 65535" + at_d},
        {"kp over 16 bits", port(pc6806("", "kp=\"65536\"")), "kp от 1 до 65535" + at_d},
        {"kp in hex", port(pc6806("", "kp=\"0xFFFF\"")), ""},
        {"mbtin", port(pc6806("", "kp=\"1\" mbtin=\"2001\"")), "mbtin от 0 до 2000" + at_d},
        {"log_dp", port(pc6806("", "kp=\"1\" log_dp=\"4\"")), "log_dp от 0 до 3" + at_d},
        {"a device outside a port", ref("folder", "F", "", pc6806("")),
         "родитель должен быть 'port' : 'PC6806' (F / dok D)", true},
        {"a listening port", port(pc6806(""), "plisten=\"1\" plistento=\"5000\""),
         "Все компоненты должны уметь работать в режиме прослушивания. : 'port' (pok P)"},
        {"a status input outside a device", port(ts(1, "t1")),
         "родитель должен быть 'PC6806' : 'PC6806ts' (pok P / 1 S1)", true},
        {"status input 0", port(pc6806(ts(0, "t1"))), "inum от 1 до 8 : 'PC6806ts' (pok P / dok D / 0 S0)"},
        {"status input 9", port(pc6806(ts(9, "t1"))), "inum от 1 до 8 : 'PC6806ts' (pok P / dok D / 9 S9)"},
        {"a status input twice", port(pc6806(ts(3, "t1") + ref("PC6806ts", "S3b", "inum=\"3\" isig=\"t2\""))),
         "регистр 3 уже используется : 'PC6806ts' (pok P / dok D / 3 S3b)"},
        {"value 21", port(pc6806(ti(21, "s1"))), "pci от 0 до 20 : 'PC6806ti' (pok P / dok D / 21 M21)"},
        {"a value twice", port(pc6806(ti(5, "s1") + ref("PC6806ti", "M5b", "pci=\"5\" isig=\"s2\""))),
         "регистр 5 уже используется : 'PC6806ti' (pok P / dok D / Qa M5b)"},
        {"a value outside a device", port(ti(2, "s1")),
         "родитель должен быть 'PC6806' : 'PC6806ti' (pok P / Ia M2)", true},
        {"output 5", port(pc6806(tu(5, "ocmd=\"c1\""))),
         "inum от 1 до 4 : 'PC6806tu' (pok P / dok D / 5 U5)"},
        {"an output twice",
         port(pc6806(tu(2, "ocmd=\"c1\"") + ref("PC6806tu", "U2b", "inum=\"2\" ocmd=\"c2\""))),
         "регистр 2 уже используется : 'PC6806tu' (pok P / dok D / 2 U2b)"},
    });
}

TEST_F(Pc6806Object, RegistersBuildTheRequestMask) {
    struct row {
        const char* name;
        std::string children;
        uint32_t mask;
    } rows[] = {
        {"no registers", "", 0},
        {"phase A only", ti(2, "s1") + ti(5, "s2"), 0x1},
        {"phases B and C", ti(6, "s1") + ti(13, "s2"), 0x2 | 0x4},
        {"a status input asks for the state group", ts(1, "t1"), 0x80},
        {"so does the frequency", ti(0, "s1"), 0x80},
        {"total powers and line values", ti(19, "s1") + ti(14, "s2"), 0x2000 | 0x8000},
        {"outputs ask for nothing", tu(1, "ocmd=\"c1\""), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test_conf fresh;
        ASSERT_EQ(
            fresh.run(mb_master_test::conf_xml(port(pc6806(r.children)), meter_object_test::meter_sigs())),
            "");
        EXPECT_EQ(fresh.named<tm_pc6806>("D")->settings().request_mask, r.mask);
        mb_master_test::stop_channels(fresh);
    }
}

TEST_F(Pc6806Object, RecordsPortAndEngineSettings) {
    ASSERT_EQ(load(port(pc6806(ts(3, "t1") + ti(3, "s1") + tu(2, "ocmd=\"c1\" osig=\"o2\""),
                               "kp=\"0x1234\" mbtin=\"150\" log_dp=\"3\""),
                        "log=\"2\"")),
              "");
    const qvtm_meter_settings& s = pc()->settings();
    EXPECT_EQ(s.address, 0x1234);
    EXPECT_EQ(s.timeout_ms, 150);
    EXPECT_EQ(s.log_sel, 3);
    EXPECT_EQ(s.ok, static_cast<qvCODE::qvtm_OK*>(pc()));
    tm_port* p = named<tm_port>("P");
    EXPECT_EQ(s.log, p->log()) << "the port's log";
    EXPECT_NE(s.log, nullptr);
    EXPECT_EQ(p->shared_in_size(), 1000);
    EXPECT_EQ(p->shared_out_size(), 1000);
    const struct {
        const char* id;
        const char* signal;
    } ids[] = {{"_dok_3", "t1"}, {"_dok_Ua", "s1"}, {"_dok_u2", "o2"}};
    for (const auto& r : ids) {
        SCOPED_TRACE(r.id);
        tm_ok_state* st = state(r.id);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->signal, sig(r.signal));
        EXPECT_EQ(st->value.flags, aBAD) << "never reported";
        EXPECT_EQ(st->value.time, 0);
        EXPECT_EQ(st->value.value, 0.0);
    }
}

TEST_F(Pc6806Object, AnOutputWithoutItsOwnCommandSignalLoadsWithAWarningAndDrivesNothing) {
    tm_test::temp_dir dir;
    qvCODE::qv_log log;
    ASSERT_TRUE(log.open(dir.file("core.log").c_str(), 1000000, 0));
    conf.core.log = &log;
    // Output 2 is the group object of group 1, whose command is c1.
    ASSERT_EQ(load(port(pc6806(tu(1, "ocmd=\"c1\" ogr=\"1\"") +
                               tu(2, "otp=\"4\" ogr=\"1\" otm=\"1\" osig=\"o2\"")))),
              "");
    conf.core.log = nullptr;
    const std::string text = tm_test::read_file(dir.file("core.log"));
    EXPECT_NE(
        text.find(" | WAR | Выход без сигнала команды не управляется : 'PC6806tu' (pok P / dok D / 2 U2)"),
        std::string::npos)
        << text;
    EXPECT_EQ(keys_of("c1"), std::vector<const void*>{key(pc())})
        << "its group's command is not linked for it";
    pc()->subscribe();
    change("c1", 1);
    EXPECT_EQ(pc()->output_mask(), 0x1) << "only output 1 follows c1";
    // Its state is still read back.
    qvtm_pc6806_data d = changes({{qvtm_pc6806_outputs, 2}});
    pc()->on_data(&d);
    EXPECT_EQ(take_numbers("o2"), std::vector<double>{1});
    pc()->unsubscribe();
}

TEST_F(Pc6806Object, DataReachTheCoreInTheirOrder) {
    ASSERT_EQ(load(port(pc6806(ts(1, "t1") + ts(2, "t2") + ti(3, "s1") + ti(2, "s2") +
                               tu(1, "ocmd=\"c1\" osig=\"o1\"")))),
              "");
    qvtm_pc6806_data d = first_record();
    d.values[qvtm_pc6806_status] = 0x01;
    d.values[qvtm_pc6806_outputs] = 0x01;
    d.values[3] = 220.0;
    d.values[2] = 0.0;
    pc()->on_data(&d);
    // Status inputs, output states, then the measurements by value index;
    // the first report carries every value, 0 too.
    EXPECT_EQ(value_order(), (std::vector<std::string>{"t1=1.000000", "t2=0.000000", "o1=1.000000",
                                                       "s2=0.000000", "s1=220.000000"}));
    EXPECT_EQ(d.pending_status, 0) << "every pending input is reported";
    EXPECT_EQ(shown(take_oks(state("_dok_1"))), std::vector<std::string>{"1 0 5000"});
    EXPECT_EQ(shown(take_oks(state("_dok_2"))), std::vector<std::string>{"0 0 5000"});
    EXPECT_EQ(shown(take_oks(state("_dok_u1"))), std::vector<std::string>{"1 0 5000"});
    EXPECT_EQ(shown(take_oks(state("_dok_Ua"))), std::vector<std::string>{"220 0 5000"});
    EXPECT_EQ(shown(take_values("t1")), std::vector<std::string>{"1 0 5000"});
    clear_record();

    // The same data again report nothing; a change of input 2 reports it alone.
    qvtm_pc6806_data same =
        changes({{qvtm_pc6806_status, 0x01}, {qvtm_pc6806_outputs, 1}, {3, 220.0}, {2, 0.0}});
    pc()->on_data(&same);
    EXPECT_TRUE(value_order().empty());
    qvtm_pc6806_data input = changes({{qvtm_pc6806_status, 0x03}});
    pc()->on_data(&input);
    EXPECT_EQ(value_order(), std::vector<std::string>{"t2=1.000000"});
}

TEST_F(Pc6806Object, TheDeadBandHoldsSmallChanges) {
    ASSERT_EQ(load(port(pc6806(ti(3, "s1", "iif=\"0.5\"")))), "");
    const struct {
        double value;
        bool reported;
    } steps[] = {{220.0, true}, {220.4, false}, {220.5, true}, {220.2, false}, {219.9, true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        qvtm_pc6806_data d = changes({{3, s.value}});
        pc()->on_data(&d);
        EXPECT_EQ(take_numbers("s1"), s.reported ? std::vector<double>{s.value} : std::vector<double>{});
    }
}

TEST_F(Pc6806Object, CommandsAndTimersDecideTheOutputMask) {
    tm_test::moved_clock clock;
    ASSERT_EQ(load(port(pc6806(tu(1, "ocmd=\"c1\"") + tu(2, "ocmd=\"c2\" otm=\"1\"") +
                               tu(3, "ocmd=\"c3\" otb=\"2\"")))),
              "");
    pc()->subscribe();
    EXPECT_EQ(pc()->output_mask(), 0);
    change("c1", 1);
    EXPECT_EQ(pc()->output_mask(), 0x1);
    // An on-time: off by itself once more than it has passed.
    change("c2", 1);
    EXPECT_EQ(pc()->output_mask(), 0x3);
    clock.advance_ms(1000);
    EXPECT_EQ(pc()->output_mask(), 0x3);
    clock.advance_ms(1);
    EXPECT_EQ(pc()->output_mask(), 0x1);
    // Off before its time: at once.
    change("c2", 1);
    EXPECT_EQ(pc()->output_mask(), 0x3);
    change("c2", 0);
    EXPECT_EQ(pc()->output_mask(), 0x1);
    // An off-delay: off only once it has passed, and a new on cancels it.
    change("c3", 1);
    EXPECT_EQ(pc()->output_mask(), 0x5);
    change("c3", 0);
    EXPECT_EQ(pc()->output_mask(), 0x5);
    clock.advance_ms(1000);
    change("c3", 1);
    EXPECT_EQ(pc()->output_mask(), 0x5);
    clock.advance_ms(5000);
    EXPECT_EQ(pc()->output_mask(), 0x5) << "the delay was dropped";
    change("c3", 0);
    pc()->output_mask();
    clock.advance_ms(2001);
    EXPECT_EQ(pc()->output_mask(), 0x1);
    change("c1", 0);
    EXPECT_EQ(pc()->output_mask(), 0);
    pc()->unsubscribe();
}

TEST_F(Pc6806Object, SubscribeRebuildsTheMaskFromTheCommandSignals) {
    tm_test::moved_clock clock;
    ASSERT_EQ(load(port(pc6806(tu(1, "ocmd=\"c1\"") + tu(2, "ocmd=\"c2\"") + tu(3, "ocmd=\"c3\" otm=\"1\"") +
                               tu(4, "ocmd=\"c4\"")))),
              "");
    set_current("c1", 1);
    set_current("c2", 1, aBAD | aINIT);  // never set since the start
    set_current("c3", 1);
    set_current("c4", 0);
    pc()->subscribe();
    EXPECT_EQ(pc()->current_mask(), 0x1) << "a signal without a value and an ended pulse count as off";
    EXPECT_TRUE(consumer(pc()));
    // A pulse still running stays on for the next engine, until its time.
    change("c3", 1);
    EXPECT_EQ(pc()->output_mask(), 0x5);
    pc()->unsubscribe();
    EXPECT_FALSE(consumer(pc()));
    pc()->subscribe();
    EXPECT_EQ(pc()->current_mask(), 0x5);
    clock.advance_ms(1001);
    EXPECT_EQ(pc()->output_mask(), 0x1);
    pc()->unsubscribe();
}

TEST_F(Pc6806Object, EnginesAliveTogetherShareOneConsumer) {
    ASSERT_EQ(load(port(pc6806(tu(1, "ocmd=\"c1\"")))), "");
    std::unique_ptr<qvCODE::qv_buf_parser> first(pc()->create(nullptr, ""));
    EXPECT_TRUE(consumer(pc()));
    change("c1", 1);
    std::unique_ptr<qvCODE::qv_buf_parser> second(pc()->create(nullptr, ""));
    first.reset();
    EXPECT_TRUE(consumer(pc())) << "the second engine still takes the commands";
    EXPECT_EQ(pc()->output_mask(), 0x1) << "and the pending one is kept";
    second.reset();
    EXPECT_FALSE(consumer(pc()));
}

TEST_F(Pc6806Object, RestartMarksStatusesAndValidMeasurementsInvalid) {
    ASSERT_EQ(load(port(pc6806(ts(1, "t1") + ti(3, "s1") + tu(1, "ocmd=\"c1\" osig=\"o1\"")))), "");
    qvtm_pc6806_data d = first_record();
    d.values[3] = 220.0;
    d.values[qvtm_pc6806_outputs] = 1;
    pc()->on_data(&d);
    clear_record();
    conf.core.stopped = 1;
    pc()->restart();
    EXPECT_TRUE(value_order().empty()) << "nothing while the runtime is stopped";
    conf.core.stopped = 0;
    tm_test::moved_clock clock(1700000000000LL);
    pc()->restart();
    EXPECT_EQ(shown(take_values("t1")), std::vector<std::string>{"0 128 1700000000000"});
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"220 128 1700000000000"});
    EXPECT_TRUE(take_values("o1").empty()) << "outputs are left alone";
    pc()->restart();
    EXPECT_EQ(take_values("t1").size(), 1u);
    EXPECT_TRUE(take_values("s1").empty()) << "invalid already";
    // The next report makes them valid again.
    qvtm_pc6806_data again = changes({{3, 220.0}, {qvtm_pc6806_status, 0}});
    pc()->on_data(&again);
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"220 0 6000"});
    EXPECT_EQ(shown(take_values("t1")), std::vector<std::string>{"0 0 6000"});
}

TEST_F(Pc6806Object, ADeviceWithoutRegistersStillIdentifiesAndPolls) {
    ASSERT_EQ(load(port(pc6806(""))), "");
    std::unique_ptr<qvCODE::qv_buf_parser> e(pc()->create(nullptr, ""));
    meter_test::driver drv(*e, 1000, 19200);
    EXPECT_EQ(hex(drv.pass()), k_pc_identify);
    drv.pass(bytes(k_pc_identity));
    EXPECT_EQ(hex(drv.pass()), k_pc_data_none);
    drv.pass(bytes(k_pc_zeros));
    EXPECT_EQ(drv.result(), -2);
    EXPECT_EQ(hex(drv.pass()), k_pc_data_none);
}

TEST_F(Pc6806Object, TheObjectsEngineOnGoldenFrames) {
    ASSERT_EQ(load(port(pc6806(ts(1, "t1") + ts(6, "t6") + ti(2, "s1") + ti(7, "s2") + ti(10, "s3") +
                                   ti(19, "s4") + ti(18, "s5") + ti(0, "s6") +
                                   tu(1, "ocmd=\"c1\" osig=\"o1\"") + tu(2, "ocmd=\"c2\" osig=\"o2\""),
                               "kp=\"1\" mbtin=\"100\""))),
              "");
    EXPECT_EQ(pc()->settings().request_mask, k_all_groups);
    std::unique_ptr<qvCODE::qv_buf_parser> e(pc()->create(nullptr, ""));
    meter_test::driver drv(*e, 1000, 19200);
    EXPECT_EQ(hex(drv.pass()), k_pc_identify);
    drv.pass(bytes(k_pc_identity));
    EXPECT_EQ(hex(drv.pass()), k_pc_outputs_off);
    EXPECT_EQ(hex(drv.pass()), k_pc_data_all);
    drv.pass(bytes(k_pc_all));
    EXPECT_EQ(take_numbers("t1"), std::vector<double>{1}) << "inputs A3: тс1 on";
    EXPECT_EQ(take_numbers("t6"), std::vector<double>{1});
    EXPECT_EQ(take_numbers("o1"), std::vector<double>{1}) << "outputs 05: ту1 on, ту2 off";
    EXPECT_EQ(take_numbers("o2"), std::vector<double>{0});
    EXPECT_EQ(take_numbers("s1"), std::vector<double>{5.0});
    EXPECT_EQ(take_numbers("s2"), std::vector<double>{221.0});
    EXPECT_EQ(take_numbers("s3"), std::vector<double>{0.0});
    EXPECT_EQ(take_numbers("s4"), std::vector<double>{-1234.56});
    EXPECT_EQ(take_numbers("s5"), std::vector<double>{0.025});
    EXPECT_EQ(take_numbers("s6"), std::vector<double>{50.0});
    // A command switches output 2: one telecontrol request, then polling.
    change("c2", 1);
    EXPECT_EQ(hex(drv.pass()), "05 64 00 00 01 00 05 02 00 00 00 00 9C 39 00 00 6D 00");
    const std::vector<uint8_t> poll = drv.pass();
    ASSERT_EQ(poll.size(), 18u);
    EXPECT_EQ(poll[6], 7);
}
