// The Modbus master's writes: "MBRegTU" commands with their triggers, fixed
// values and delays, "MBtu2" outputs with pulses, off delays and re-sending,
// "MBfnWrite" blocks written cyclically, on change and with the clock, and a
// command that leaves as a frame of the engine.
#include "modbus/tm_mb_master_write.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modbus/qvtm_mb_client.h"
#include "qv/qv_time.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/support/tm_test_clock.h"

using mb_master_test::master;
using mb_master_test::ref;

namespace {

// Command signals c4 and c5, status signals t1 to t3.
const std::string k_more_sigs =
    "<ref tp=\"sig\" a=\"1\" var=\"c4\" sigcmd=\"1\"/><ref tp=\"sig\" a=\"1\" var=\"c5\" sigcmd=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"t1\"/><ref tp=\"sig\" a=\"1\" var=\"t2\"/><ref tp=\"sig\" a=\"1\" "
    "var=\"t3\"/>";

class MbMasterWrite : public mb_master_test::conf_fixture {
protected:
    ~MbMasterWrite() override {
        if (attached_) m()->detach();
    }
    // Loads the master with the children; the master then runs as under an
    // engine.
    void load(const std::string& children, const std::string& extra_sigs = k_more_sigs) {
        ASSERT_EQ(run(master(children), extra_sigs), "");
        m()->attach();
        attached_ = true;
    }
    // One take_commands call; each write as "fn=<fn> @<start> t<type> [values]".
    std::vector<std::string> take(bool cyclic = false) {
        std::list<tm_mb_write> list;
        m()->take_commands(list, cyclic);
        std::vector<std::string> out;
        for (const tm_mb_write& w : list) {
            std::string text = "fn=" + std::to_string(w.fn) + " @" + std::to_string(w.start) + " t" +
                               std::to_string(w.value_type) + " [";
            for (size_t i = 0; i < w.values.size(); ++i) {
                if (i) text += " ";
                text += tm_format_double(3, w.values[i]);
            }
            out.push_back(text + "]");
            EXPECT_EQ(w.delay, 0);
        }
        return out;
    }
    using strings = std::vector<std::string>;

    bool attached_ = false;
};

}  // namespace

// "mbtu" decides which command values are written, "mbvl" replaces the
// value, and each written command publishes its point state.
TEST_F(MbMasterWrite, RegisterCommandsByTrigger) {
    load(ref("MBRegTU", "K0", "sig=\"c1\" mbrt=\"3\" mbfn=\"6\" mbn=\"100\" mbtu=\"0\"") +
         ref("MBRegTU", "K1", "sig=\"c1\" mbrt=\"3\" mbfn=\"6\" mbn=\"101\" mbtu=\"1\"") +
         ref("MBRegTU", "K2", "sig=\"c1\" mbrt=\"1\" mbfn=\"5\" mbn=\"102\" mbtu=\"2\"") +
         ref("MBRegTU", "K3", "sig=\"c2\" mbrt=\"2\" mbfn=\"16\" mbn=\"103\" mbvl=\"5\""));
    EXPECT_EQ(keys_of("c1").size(), 1u) << "linked once for all its commands";
    const tm_MBTU* k0 = named<tm_MBTU>("K0");
    EXPECT_EQ(k0->state.id, "_mok_100_1");
    EXPECT_EQ(k0->state.signal, sig("c1"));
    EXPECT_EQ(k0->state.value.flags, aBAD);
    EXPECT_EQ(conf.core.ok_states.count("_mok_103_4"), 1u);

    EXPECT_EQ(take(), strings{});
    change("c1", 1);
    EXPECT_EQ(take(), (strings{"fn=6 @100 t3 [1]", "fn=6 @101 t3 [1]"}));
    change("c1", 0);
    EXPECT_EQ(take(), (strings{"fn=6 @100 t3 [0]", "fn=5 @102 t1 [0]"}));
    change("c1", 7);
    change("c2", 1234);
    EXPECT_EQ(take(), (strings{"fn=6 @100 t3 [7]", "fn=6 @101 t3 [7]", "fn=16 @103 t2 [5]"}));
    const std::vector<muDS> oks = take_oks(&k0->state);
    ASSERT_EQ(oks.size(), 3u);
    EXPECT_EQ(oks.back().value, 7);
    EXPECT_EQ(oks.back().flags, 0u);
    EXPECT_EQ(named<tm_MBTU>("K3")->state.value.value, 5) << "the state shows what was written";
    EXPECT_EQ(take(), strings{});
}

// A delayed command is written at the first call after its delay; every
// command within the delay is written in turn.
TEST_F(MbMasterWrite, DelayedCommands) {
    tm_test::moved_clock clock;
    load(ref("MBRegTU", "K", "sig=\"c1\" mbrt=\"3\" mbfn=\"6\" mbn=\"7\" mbto=\"40\""));
    change("c1", 1);
    EXPECT_EQ(take(), strings{});
    change("c1", 2);
    EXPECT_EQ(take(), strings{});
    const std::vector<muDS> before = take_oks(&named<tm_MBTU>("K")->state);
    EXPECT_TRUE(before.empty()) << "published when written";
    clock.advance_ms(60);
    EXPECT_EQ(take(), (strings{"fn=6 @7 t3 [1]", "fn=6 @7 t3 [2]"}));
    EXPECT_EQ(take_oks(&named<tm_MBTU>("K")->state).size(), 2u);
    EXPECT_EQ(take(), strings{});
}

// The checks of "MBRegTU" and "MBfnWrite".
TEST_F(MbMasterWrite, CheckMessages) {
    const std::string at_w = " : 'MBfnWrite' (pok P / mok M / 16 B)";
    struct row {
        const char* name;
        std::string children;
        std::string error;
    } rows[] = {
        {"mbrt", ref("MBRegTU", "K", "sig=\"c1\" mbrt=\"0\" mbfn=\"6\""),
         "mbrt от 1 до 6 : 'MBRegTU' (pok P / mok M / c1 K)"},
        {"mbfn", ref("MBRegTU", "K", "sig=\"c1\" mbrt=\"3\" mbfn=\"0\""),
         "mbfn от 1 до 127 : 'MBRegTU' (pok P / mok M / c1 K)"},
        {"mbto", ref("MBRegTU", "K", "sig=\"c1\" mbrt=\"3\" mbfn=\"6\" mbto=\"60001\""),
         "mbto от 0 до 60000 : 'MBRegTU' (pok P / mok M / c1 K)"},
        {"mbtu", ref("MBRegTU", "K", "sig=\"c1\" mbrt=\"3\" mbfn=\"6\" mbtu=\"3\""),
         "mbtu от 0 до 2 : 'MBRegTU' (pok P / mok M / c1 K)"},
        {"no signal", ref("MBRegTU", "K", "mbrt=\"3\" mbfn=\"6\""),
         "пустой sig : 'MBRegTU' (pok P / mok M /  K)"},
        {"a command in a folder",
         ref("folder", "D", "", ref("MBRegTU", "K", "sig=\"c1\" mbrt=\"3\" mbfn=\"6\"")), ""},
        {"neither cyclic nor on change", ref("MBfnWrite", "B", "mbrt=\"3\" mbfn=\"16\" cycl=\"-1\"", ""),
         "Значение 'НЕТ' у двух параметров cycl иmbspor" + at_w},
        {"only on change", ref("MBfnWrite", "B", "mbrt=\"3\" mbfn=\"16\" cycl=\"-1\" mbspor=\"1\""), ""},
        {"cycl", ref("MBfnWrite", "B", "mbrt=\"3\" mbfn=\"16\" cycl=\"7201\""), "cycl от -1 до 7200" + at_w},
        {"mbgr", ref("MBfnWrite", "B", "mbrt=\"3\" mbfn=\"16\" mbgr=\"3\""), "mbgr одно из 2, 4" + at_w},
        {"mbrt of a block", ref("MBfnWrite", "B", "mbrt=\"7\" mbfn=\"16\""),
         "mbrt от 1 до 6 : 'MBfnWrite' (pok P / mok M / 16 B)"},
        {"a block register elsewhere",
         ref("MBfnRead", "F", "mbrt=\"3\" mbfn=\"3\"",
             ref("MBRegR", "R", "sig=\"s1\"") + ref("MBRegW", "W", "sig=\"s2\"")),
         "родитель должен быть 'MBfnWrite' : 'MBRegW' (pok P / mok M / 3 F / s2 W)"},
        {"a block register without sig",
         ref("MBfnWrite", "B", "mbrt=\"3\" mbfn=\"16\"", ref("MBRegW", "W", "")),
         "нужен sig : 'MBRegW' (pok P / mok M / 16 B /  W)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        tm_reset_auto_name();
        EXPECT_EQ(c.run(mb_master_test::conf_xml(master(r.children))), r.error);
        mb_master_test::stop_channels(c);
    }
}

// An on command writes 1 and, with "otm", 0 when the pulse is over; an off
// command during the pulse writes 0 at once and nothing later; with "otb"
// the 0 follows after the delay. A group object follows its group's
// commands.
TEST_F(MbMasterWrite, OutputsWithPulsesAndDelays) {
    tm_test::moved_clock clock;
    load(ref("MBmodTU", "O", "",
             ref("MBtu2", "U", "mbn=\"5\" otp=\"0\" ocmd=\"c1\" osig=\"t1\" otm=\"0.04\"") +
                 ref("MBtu2", "W", "mbn=\"7\" otp=\"0\" ocmd=\"c3\" osig=\"t3\" otb=\"0.04\"") +
                 ref("MBtu2", "X", "mbn=\"8\" otp=\"0\" ocmd=\"c4\" ogr=\"1\"") +
                 ref("MBtu2", "G", "mbn=\"9\" otp=\"6\" ogr=\"1\" otm=\"0.001\"")));
    EXPECT_FALSE(m()->nothing_to_take());
    change("c1", 1);
    EXPECT_EQ(take(), strings{"fn=5 @5 t1 [1]"});
    EXPECT_EQ(take(), strings{});
    clock.advance_ms(60);
    EXPECT_EQ(take(), strings{"fn=5 @5 t1 [0]"});

    change("c1", 1);
    EXPECT_EQ(take(), strings{"fn=5 @5 t1 [1]"});
    change("c1", 0);
    EXPECT_EQ(take(), strings{"fn=5 @5 t1 [0]"});
    clock.advance_ms(60);
    EXPECT_EQ(take(), strings{}) << "the pulse's end was cancelled";

    change("c3", 1);
    EXPECT_EQ(take(), strings{"fn=5 @7 t1 [1]"});
    change("c3", 0);
    EXPECT_EQ(take(), strings{});
    clock.advance_ms(60);
    EXPECT_EQ(take(), strings{"fn=5 @7 t1 [0]"});

    // The group object inverts; its command pulses.
    change("c4", 0);
    const strings group = take();
    EXPECT_EQ(group, (strings{"fn=5 @8 t1 [0]", "fn=5 @9 t1 [1]"}));
}

// An output whose coil does not show the commanded state gets it again on
// every sixth call until it does; an output nobody commanded is left alone.
TEST_F(MbMasterWrite, OutputsAreSentAgainUntilTheCoilFollows) {
    load(ref("MBmodTU", "O", "",
             ref("MBtu2", "U", "mbn=\"5\" otp=\"0\" ocmd=\"c1\" osig=\"t1\"") +
                 ref("MBtu2", "V", "mbn=\"6\" otp=\"0\" ocmd=\"c2\" osig=\"t2\"")));
    tm_mb_request* coils = requests()[0];
    auto read_back = [&](unsigned address, double value) {
        coils->regs.find(static_cast<uint16_t>(address))->second.value = value;
        m()->on_values(coils, 0);
    };
    read_back(6, 1);
    change("c1", 1);
    std::vector<strings> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(take());
    const strings none;
    const strings again{"fn=5 @5 t1 [1]"};
    EXPECT_EQ(calls, (std::vector<strings>{again, none, none, none, none, again, none, none, none, none, none,
                                           again}));
    read_back(5, 1);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(take(), none) << i;
}

// Blocks: a cyclic one at every call that allows cyclic writes, with its
// registers every second address for "mbgr" 2; one on change written once
// however many of its registers changed; a change of a cyclic block's
// register waits for the next cyclic write, and its state is published then.
TEST_F(MbMasterWrite, BlockWrites) {
    load(ref("MBfnWrite", "B1", "mbrt=\"3\" mbfn=\"16\" mbfirst=\"10\" mbgr=\"2\" cycl=\"0\"",
             ref("MBRegW", "W1", "sig=\"s1\"") + ref("MBRegW", "W2", "sig=\"s2\"") +
                 ref("MBRegW", "W3", "sig=\"s3\"")) +
         ref("MBfnWrite", "B2", "mbrt=\"6\" mbfn=\"16\" mbfirst=\"10\" cycl=\"-1\" mbspor=\"1\"",
             ref("MBRegW", "W4", "sig=\"s4\"") + ref("MBRegW", "W5", "sig=\"s5\"") +
                 ref("MBRegW", "W6", "sig=\"s6\"")));
    const tm_mb_func_write* b1 = named<tm_mb_func_write>("B1");
    const tm_mb_func_write* b2 = named<tm_mb_func_write>("B2");
    std::vector<int> addresses;
    for (const auto& kv : b1->regs) addresses.push_back(kv.first);
    for (const auto& kv : b2->regs) addresses.push_back(kv.first);
    EXPECT_EQ(addresses, (std::vector<int>{10, 12, 14, 10, 11, 12}));
    EXPECT_EQ(named<tm_mb_reg_write>("W1")->state.id, "_mok_i_10_1");
    EXPECT_EQ(named<tm_mb_reg_write>("W6")->state.id, "_mok_i_12_6");

    EXPECT_EQ(take(true), strings{"fn=16 @10 t3 [0 0 0]"});
    EXPECT_EQ(take_oks(&named<tm_mb_reg_write>("W3")->state).size(), 1u);
    clear_record();
    EXPECT_EQ(take(false), strings{});
    change("s1", 4);
    change("s4", 2.5);
    change("s6", 1.25);
    EXPECT_EQ(take(false), strings{"fn=16 @10 t6 [2.5 0 1.25]"});
    EXPECT_EQ(take_oks(&named<tm_mb_reg_write>("W4")->state).size(), 1u);
    EXPECT_TRUE(take_oks(&named<tm_mb_reg_write>("W1")->state).empty()) << "not yet written";
    EXPECT_EQ(take(true), strings{"fn=16 @10 t3 [4 0 0]"});
    const std::vector<muDS> w1 = take_oks(&named<tm_mb_reg_write>("W1")->state);
    ASSERT_EQ(w1.size(), 1u);
    EXPECT_EQ(w1[0].value, 4);
    EXPECT_EQ(take_oks(&named<tm_mb_reg_write>("W2")->state).size(), 1u);
}

// A signal that a command and two block registers write is linked once: one
// change is one command and one write of each block.
TEST_F(MbMasterWrite, ASignalWrittenSeveralWaysIsHandedOverOnce) {
    load(ref("MBRegTU", "K", "sig=\"s7\" mbrt=\"3\" mbfn=\"6\" mbn=\"50\"") +
         ref("MBfnWrite", "B1", "mbrt=\"3\" mbfn=\"16\" mbfirst=\"10\" cycl=\"-1\" mbspor=\"1\"",
             ref("MBRegW", "W1", "sig=\"s7\"") + ref("MBRegW", "W2", "sig=\"s7\"")) +
         ref("MBfnWrite", "B2", "mbrt=\"3\" mbfn=\"16\" mbfirst=\"20\" cycl=\"-1\" mbspor=\"1\"",
             ref("MBRegW", "W3", "sig=\"s7\"")));
    EXPECT_EQ(keys_of("s7").size(), 1u);
    EXPECT_EQ(conf.core.consumer_sigs.count(m()->consumer_key()), 1u);
    change("s7", 3);
    EXPECT_EQ(take(), (strings{"fn=6 @50 t3 [3]", "fn=16 @10 t3 [3 3]", "fn=16 @20 t3 [3]"}));
    EXPECT_EQ(take_oks(&named<tm_mb_reg_write>("W1")->state).size(), 1u);
    EXPECT_EQ(take(), strings{});
}

// A block bound to the time signals writes the local time, read once per
// call, with the other registers' values beside it.
TEST_F(MbMasterWrite, ClockWrites) {
    static const char* const names[] = {"_YEAR",     "_MONTH",   "_DAY",    "_HOUR",  "_MIN",
                                        "_SEC",      "_wDAY",    "_mSEC",   "_ISDST", "_year",
                                        "_MONTHDAY", "_HOURMIN", "_mSECmin"};
    std::vector<std::unique_ptr<tm_sig>> time_sigs;
    std::string regs;
    for (int i = 0; i < 13; ++i) {
        time_sigs.emplace_back(new tm_sig);
        time_sigs.back()->name = names[i];
        conf.core.signals[names[i]] = time_sigs.back().get();
        conf.core.time_index[time_sigs.back().get()] = i;
        regs += ref("MBRegW", std::string("T") + names[i], std::string("sig=\"") + names[i] + "\"");
    }
    load(ref("MBfnWrite", "B", "mbrt=\"5\" mbfn=\"16\" mbfirst=\"0\" cycl=\"0\"",
             regs + ref("MBRegW", "W", "sig=\"s1\"")) +
         ref("MBfnWrite", "N", "mbrt=\"3\" mbfn=\"16\" mbfirst=\"100\" cycl=\"0\"",
             ref("MBRegW", "V", "sig=\"s2\"")));
    EXPECT_TRUE(named<tm_mb_func_write>("B")->time_write);
    EXPECT_FALSE(named<tm_mb_func_write>("N")->time_write);
    change("s1", 42);
    const qvCODE::qv_DateParts before = qvCODE::qv_DateToParts(qvCODE::qv_NowMs());
    std::list<tm_mb_write> list;
    m()->take_commands(list, true);
    const qvCODE::qv_DateParts after = qvCODE::qv_DateToParts(qvCODE::qv_NowMs());
    ASSERT_EQ(list.size(), 2u);
    const std::vector<double>& v = list.front().values;
    ASSERT_EQ(v.size(), 14u);
    auto either = [&](double got, int b, int a) { return got == b || got == a; };
    EXPECT_TRUE(either(v[0], before.year, after.year));
    EXPECT_TRUE(either(v[1], before.month, after.month));
    EXPECT_TRUE(either(v[2], before.day, after.day));
    EXPECT_TRUE(either(v[3], before.hour, after.hour));
    EXPECT_TRUE(either(v[4], before.minute, after.minute));
    EXPECT_TRUE(either(v[6], before.weekday, after.weekday));
    EXPECT_GE(v[7], 0);
    EXPECT_LE(v[7], 999);
    EXPECT_TRUE(either(v[8], before.dst, after.dst));
    EXPECT_EQ(v[9], v[0] - 2000);
    EXPECT_EQ(v[10], v[1] * 256 + v[2]);
    EXPECT_EQ(v[11], v[3] * 256 + v[4]) << "13:05 gives 3333";
    EXPECT_EQ(v[12], v[5] * 1000 + v[7]);
    EXPECT_EQ(v[13], 42) << "a register of another signal keeps its value";
    EXPECT_EQ(list.back().values, std::vector<double>{0});
}

// A command value leaves through the engine as a frame, between the polling
// requests.
TEST_F(MbMasterWrite, CommandsReachTheWire) {
    load(ref("MBfnRead", "F", "mbrt=\"3\" mbfn=\"3\"", ref("MBRegR", "R", "sig=\"s1\" mbn=\"0\"")) +
         ref("MBRegTU", "K", "sig=\"c1\" mbrt=\"3\" mbfn=\"6\" mbn=\"100\""));
    std::unique_ptr<qvCODE::qv_buf_parser> engine(m()->create(nullptr, ""));
    tm_test::engine_harness d(*engine, mb_test::on_port());
    EXPECT_EQ(tm_test::hex(d.pass()), "00 01 00 00 00 06 01 03 00 00 00 01");
    change("c1", 1234);
    EXPECT_EQ(tm_test::hex(d.pass(mb_test::mbap(1, {0x01, 0x03, 0x02, 0x00, 0x05}))),
              "00 02 00 00 00 06 01 06 00 64 04 D2");
    EXPECT_EQ(take_numbers("s1"), std::vector<double>{5});
}
