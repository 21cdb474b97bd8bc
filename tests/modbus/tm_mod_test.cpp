// The I/O module set: checks of modules, registers and module sets; the
// availability of a module on its line; the quality of what it reports; the
// debouncing of status inputs; the ON pulses, OFF delays and retained states
// of command outputs; the dead bands of measurements. The modules run under
// the test protocol part of tm_mod_fake.h on a moved clock.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/core/tm_core_test.h"
#include "tests/core/tm_store_test.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/modbus/tm_mod_fake.h"
#include "tests/support/tm_test_clock.h"

namespace {

using mb_master_test::ref;
using mod_test::carrier;

std::string check_texts() {
    return std::string(mb_master_test::server_catalog()) +
           "refCheckTuGRsig=в группе %gr_num% нет команд\n"
           "refCheckTuGRno=нет объекта группы %gr_num%\n";
}

// ok1-ok3 for availability, t0-t3 status inputs, o0-o3 output states, m0-m2
// measurements; the commands c1-c3 come with the Modbus fixture.
std::string signals() {
    std::string s;
    for (const char* n : {"ok1", "ok2", "ok3", "t0", "t1", "t2", "t3", "o0", "o1", "o2", "o3"})
        s += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(n) + "\"/>";
    for (const char* n : {"m0", "m1", "m2"})
        s += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(n) + "\" sigtp=\"2\" sigpr=\"3\"/>";
    return s;
}

std::string on_line(const std::string& modules) {
    return ref("testLine", "L", "", modules);
}
std::string ts(const std::string& attrs, const std::string& regs) {
    return ref("testModTS", "S", "var_ok=\"ok1\" slot=\"1\" " + attrs, regs);
}
std::string tu(const std::string& attrs, const std::string& regs) {
    return ref("testModTU", "U", "var_ok=\"ok1\" slot=\"2\" " + attrs, regs);
}
std::string ti(const std::string& attrs, const std::string& regs) {
    return ref("testModTI", "I", "var_ok=\"ok1\" slot=\"3\" " + attrs, regs);
}
std::string ireg(const std::string& sig, int inum, const std::string& attrs = "") {
    return ref("IReg", "", "isig=\"" + sig + "\" inum=\"" + std::to_string(inum) + "\" " + attrs);
}
std::string iregtu(int inum, const std::string& attrs) {
    return ref("IRegTU", "", "inum=\"" + std::to_string(inum) + "\" " + attrs);
}
std::string iregti(const std::string& sig, int inum, const std::string& attrs = "") {
    return ref("IRegTI", "", "isig=\"" + sig + "\" inum=\"" + std::to_string(inum) + "\" " + attrs);
}

// What CALC does with a command value: it joins the pending list of every
// registered consumer the signal is linked to.
void route_command(tm_queue& core, tm_sig* signal, double value) {
    const muDS v{value, 0, 1000};
    tm_rlock l(&core.consumer_mutex);
    const auto range = core.sig_consumers.equal_range(signal);
    for (auto it = range.first; it != range.second; ++it) {
        const auto p = core.pending.find(it->second);
        if (p != core.pending.end()) p->second->push_back(tUPD{signal, v});
    }
}

class ModTest : public mb_master_test::conf_fixture {
protected:
    ModTest() : texts(check_texts(), mb_master_test::message_table()) {}

    std::string load(const std::string& modules) { return run(on_line(modules), signals()); }
    // The first error of a configuration of its own.
    static std::string refused(const std::string& body, bool* fatal) {
        tm_test::conf_builder c;
        return c.run(mb_master_test::conf_xml(body, signals()), fatal);
    }
    template <class T>
    T& module(const std::string& nm) {
        T* m = named<T>(nm);
        if (!m) throw std::runtime_error("no module " + nm);
        return *m;
    }
    void command(const std::string& name, double value) { route_command(conf.core, sig(name), value); }
    // The signal's last input, as CALC leaves it.
    void set_input(const std::string& name, double value, uint32_t flags) {
        tm_rlock l(&conf.core.signal_mutex);
        sig(name)->input = muDS{value, flags, 5000};
    }
    std::vector<muDS> state_updates(const std::string& id) { return take_oks(conf.core.ok_states.at(id)); }

    tm_test_catalog texts;
    tm_test::moved_clock clock;
};

testing::AssertionResult is_value(const std::vector<muDS>& got, double value, uint32_t flags,
                                  long long time) {
    if (got.size() != 1) return testing::AssertionFailure() << got.size() << " updates";
    const muDS& v = got[0];
    if (v.value != value || v.flags != flags || v.time != time) {
        return testing::AssertionFailure()
               << "value " << v.value << " flags " << v.flags << " time " << v.time;
    }
    return testing::AssertionSuccess();
}

TEST_F(ModTest, ChecksNameTheModuleOrRegisterAtFault) {
    struct row {
        const char* name;
        std::string body;
        std::string text;
        bool fatal;
    };
    const std::string set_of_two = ref("testMods", "M", "var_ok=\"ok3\" iperiod=\"1\" log_sz=\"1\"",
                                       ref("testModTS", "A", "var_ok=\"ok1\" slot=\"5\" tpm=\"8\"") +
                                           ref("testModTS", "B", "var_ok=\"ok2\" slot=\"5\" tpm=\"8\""));
    const row rows[] = {
        {"a channel twice", on_line(ts("tpm=\"8\"", ireg("t0", 3) + ireg("t1", 3))),
         "регистр 3 уже используется : 'testModTS' (L / ok1 S)", false},
        {"tpm 12", on_line(ts("tpm=\"12\"", "")), "tpm одно из 8, 16, 32 : 'testModTS' (L / ok1 S)", false},
        {"otpm 3", on_line(tu("otpm=\"3\"", "")), "otpm одно из 4, 8, 16, 32 : 'testModTU' (L / ok1 U)",
         false},
        {"slot FF is 255", on_line(ref("testModTS", "S", "var_ok=\"ok1\" slot=\"FF\" tpm=\"8\"")),
         "slot от 1 до 254 : 'testModTS' (L / ok1 S)", false},
        {"ilpf 20001", on_line(ts("tpm=\"8\" ilpf=\"20001\"", "")),
         "ilpf от 0 до 20000 : 'testModTS' (L / ok1 S)", false},
        {"a channel past the module", on_line(ts("tpm=\"8\"", ireg("t0", 8))),
         "inum от 0 до 7 : 'testModTS' (L / ok1 S)", false},
        {"a measurement channel past ten", on_line(ti("", iregti("m0", 10))),
         "inum от 0 до 9 : 'testModTI' (L / ok1 I)", false},
        {"itpm on the module and a register", on_line(ti("itpm=\"8\"", iregti("m0", 0, "itpm=\"7\""))),
         "'itpm' уже указан для 'IRegTI' в : 'testModTI' (L / ok1 I)", false},
        {"a status register under a command module", on_line(tu("otpm=\"4\"", ireg("t0", 0))),
         "родитель должен быть 'ТС модуль' : 'IReg' (L / ok1 U / 0 IReg)", true},
        {"a command register under a status module", on_line(ts("tpm=\"8\"", iregtu(0, "ocmd=\"c1\""))),
         "родитель должен быть 'модуль ТУ' : 'IRegTU' (L / ok1 S / 0 IRegTU)", true},
        {"a measurement register under a command module", on_line(tu("otpm=\"4\"", iregti("m0", 0))),
         "родитель должен быть 'ТИ модуль' : 'IRegTI' (L / ok1 U / 0 IRegTI)", true},
        {"a kept state with an ON pulse",
         on_line(tu("otpm=\"4\"", iregtu(0, "ocmd=\"c1\" osave=\"1\" otm=\"0.5\""))),
         "Нельзя сохранять регистр с таймером : 'IRegTU' (L / ok1 U / 0 IRegTU)", true},
        {"a kept state with an OFF delay",
         on_line(tu("otpm=\"4\"", iregtu(0, "ocmd=\"c1\" osave=\"1\" otb=\"1\""))),
         "Нельзя сохранять регистр с таймером : 'IRegTU' (L / ok1 U / 0 IRegTU)", true},
        // The command point refuses a group object before the module sees it.
        {"a group without command signals",
         on_line(tu("otpm=\"4\"", iregtu(0, "otp=\"5\" ogr=\"7\" otm=\"0.5\""))),
         "в группе 7 нет команд : 'IRegTU' (L / ok1 U / 0 IRegTU)", true},
        {"a set polled every 0 ms", ref("testMods", "M", "var_ok=\"ok3\" iperiod=\"0.0004\" log_sz=\"1\""),
         "iperiod от 1 до 10000000 : 'testMods' (ok3 M)", false},
        {"two slots of one address in a set", set_of_two,
         "слот-адрес 5 уже используется : 'testModTS' (ok3 M / ok2 B)", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bool fatal = !r.fatal;
        EXPECT_EQ(refused(r.body, &fatal), r.text);
        EXPECT_EQ(fatal, r.fatal);
    }
}

TEST_F(ModTest, RegistersFileChannelStatesAndCommandRoutes) {
    ASSERT_EQ(load(ts("tpm=\"8\"", ireg("t0", 2)) +
                   ref("testModTU", "U", "var_ok=\"ok2\" slot=\"2\" otpm=\"4\"",
                       iregtu(0, "ocmd=\"c1\" osig=\"o0\"") +
                           iregtu(1, "ocmd=\"c1\" osig=\"o1\" osave=\"1\" oposv=\"1\"") +
                           iregtu(2, "ocmd=\"c2\" osig=\"o2\" oposv=\"1\"")) +
                   ref("testModTI", "I", "var_ok=\"ok3\" slot=\"3\"", iregti("m0", 9, "iif=\"-0.5\""))),
              "");
    struct expected_state {
        const char* id;
        const char* signal;
    };
    for (const expected_state& e : {expected_state{"_ok1_2", "t0"}, expected_state{"_ok2_0", "o0"},
                                    expected_state{"_ok2_2", "o2"}, expected_state{"_ok3_9", "m0"}}) {
        SCOPED_TRACE(e.id);
        ASSERT_EQ(conf.core.ok_states.count(e.id), 1u);
        const tm_ok_state* st = conf.core.ok_states.at(e.id);
        EXPECT_EQ(st->signal, sig(e.signal));
        EXPECT_EQ(st->value.value, 0.0);
        EXPECT_EQ(st->value.flags, aBAD);
        EXPECT_EQ(st->value.time, 0);
    }
    mod_test::mod_tu& u = module<mod_test::mod_tu>("U");
    // One route per command signal, whatever number of outputs it drives.
    EXPECT_EQ(keys_of("c1"), std::vector<const void*>{&u});
    EXPECT_EQ(keys_of("c2"), std::vector<const void*>{&u});
    // "oposv" counts only with "osave".
    EXPECT_EQ(u.retain_on, 0x2u);
    EXPECT_EQ(u.registers[1]->title(), "1 IRegTU");

    tm_mod_ts& s = module<mod_test::mod_ts>("S");
    EXPECT_EQ(s.owner, nullptr);
    EXPECT_NE(s.log_filter, nullptr);
    // Status inputs are set on the carrier thread of the line that polls them.
    EXPECT_EQ(s.registers[2]->driver(), named<tm_ref>("L"));
    EXPECT_EQ(module<mod_test::mod_ti>("I").registers[9]->band, 0.5);
}

TEST_F(ModTest, ModuleSetSharesItsLogAndWarnsWhenEmpty) {
    tm_core_test::installation inst;
    tm_core_test::captured_log core_log(inst.tmp.file("core.log"));
    conf.core.log = &core_log.log;
    ASSERT_EQ(run(ref("testMods", "M", "var_ok=\"ok3\" iperiod=\"0.5\" log=\"2\" log_sz=\"1\" log_data=\"5\"",
                      ref("testModTS", "A", "var_ok=\"ok1\" slot=\"5\" tpm=\"8\"")) +
                      ref("testMods", "N", "var_ok=\"ok2\" iperiod=\"1\" log_sz=\"1\""),
                  signals()),
              "");
    tm_mods& set = module<tm_mods>("M");
    tm_mod_ts& a = module<mod_test::mod_ts>("A");
    EXPECT_EQ(set.period, 500);
    EXPECT_EQ(set.slots, std::vector<tm_mod_slot*>{&a});
    EXPECT_EQ(a.owner, &set);
    EXPECT_EQ(a.log_filter, &set.log_filter);
    // "log" 2 keeps the set's log in the temporary logs folder.
    ASSERT_NE(set.own_log, nullptr);
    EXPECT_EQ(set.own_log->file_path(), tm_path_log_file("M", true));
    EXPECT_EQ(set.log_filter.log(), set.own_log.get());
    EXPECT_EQ(set.log_filter.mode(), 0x80000002u);
    EXPECT_EQ(module<tm_mods>("N").own_log, nullptr);
    EXPECT_EQ(core_log.lines("WAR"), std::vector<std::string>{"'testMods' (ok2 N) : нет модулей"});
    conf.core.log = nullptr;
}

TEST_F(ModTest, OffLineAtTheFourthFailedCycleSinceOnLine) {
    ASSERT_EQ(load(ts("tpm=\"8\"", ireg("t0", 0))), "");
    mod_test::mod_ts& m = module<mod_test::mod_ts>("S");
    carrier line(m.line);
    line.open();
    // A module that never answered stays off line without a report.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(line.silent(), 0);
    EXPECT_TRUE(take_values("ok1").empty());

    EXPECT_EQ(line.cycle("00\r"), -2);
    EXPECT_TRUE(is_value(take_values("ok1"), 1.0, 0, clock.wall_ms()));
    // Good cycles in between do not clear the count.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(line.silent(), -2);
        EXPECT_EQ(line.cycle("00\r"), -2);
    }
    EXPECT_TRUE(take_values("ok1").empty());
    EXPECT_TRUE(m.is_ok());
    EXPECT_EQ(line.silent(), 0);
    EXPECT_TRUE(is_value(take_values("ok1"), 0.0, 0, clock.wall_ms()));
    EXPECT_FALSE(m.is_ok());

    line.cycle("00\r");
    EXPECT_TRUE(m.is_ok());
    clear_record();
    line.close();
    EXPECT_TRUE(is_value(take_values("ok1"), 0.0, 0, clock.wall_ms()));
    EXPECT_EQ(m.offline, 1);
}

TEST_F(ModTest, MeasurementsAreInvalidUntilTheFirstGoodCycle) {
    ASSERT_EQ(load(ti("", iregti("m0", 0) + iregti("m1", 1))), "");
    mod_test::mod_ti& m = module<mod_test::mod_ti>("I");
    carrier line(m.line);
    // The values restored at start stand, marked invalid.
    set_input("m0", 7.5, aHAND | aSB | aFORCE);
    const long long opened = clock.wall_ms();
    line.open();
    EXPECT_TRUE(is_value(take_values("m0"), 7.5, aHAND | aSB | aBAD, opened));
    EXPECT_TRUE(is_value(take_values("m1"), 0.0, aBAD, opened));
    EXPECT_TRUE(is_value(state_updates("_ok1_0"), 0.0, aBAD, opened));
    EXPECT_TRUE(is_value(state_updates("_ok1_1"), 0.0, aBAD, opened));

    clock.advance_ms(100);
    line.cycle("+01.250-00.500\r");
    EXPECT_TRUE(is_value(take_values("m0"), 1.25, 0, clock.wall_ms()));
    EXPECT_TRUE(is_value(take_values("m1"), -0.5, 0, clock.wall_ms()));
    EXPECT_TRUE(is_value(state_updates("_ok1_1"), -0.5, 0, clock.wall_ms()));
    clear_record();

    // Failed cycles leave the values and their quality as they are.
    for (int i = 0; i < 4; ++i) line.silent();
    EXPECT_FALSE(m.is_ok());
    EXPECT_TRUE(take_values("m0").empty());
    EXPECT_TRUE(state_updates("_ok1_0").empty());

    // A reopened line marks the values the signals hold invalid, and the
    // next good cycle reports them all again.
    line.close();
    set_input("m0", 1.25, 0);
    set_input("m1", -0.5, 0);
    clock.advance_ms(3000);
    line.open();
    EXPECT_TRUE(is_value(take_values("m0"), 1.25, aBAD, clock.wall_ms()));
    EXPECT_TRUE(is_value(take_values("m1"), -0.5, aBAD, clock.wall_ms()));
    clock.advance_ms(100);
    line.cycle("+01.250-00.500\r");
    EXPECT_TRUE(is_value(take_values("m0"), 1.25, 0, clock.wall_ms()));
    EXPECT_TRUE(is_value(take_values("m1"), -0.5, 0, clock.wall_ms()));
}

TEST_F(ModTest, DeadBandsLetThroughAChangeAsLargeAsTheBand) {
    ASSERT_EQ(load(ti("", iregti("m0", 0, "iif=\"0.5\"") + iregti("m1", 1))), "");
    carrier line(module<mod_test::mod_ti>("I").line);
    line.open();
    line.cycle("+1.0+1.0\r");
    clear_record();
    struct step {
        const char* answer;
        std::vector<double> m0;
        std::vector<double> m1;
    };
    const step steps[] = {
        {"+1.4+1.4\r", {}, {1.4}},       // within the band; no band reports any change
        {"+1.5+1.4\r", {1.5}, {}},       // as large as the band from the last report
        {"+1.1+1.4\r", {}, {}},          // smaller than the band
        {"+0.99+1.5\r", {0.99}, {1.5}},  // past the band
        {"+0.99\r", {}, {}},             // a short answer keeps the rest
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.answer);
        line.cycle(s.answer);
        EXPECT_EQ(take_numbers("m0"), s.m0);
        EXPECT_EQ(take_numbers("m1"), s.m1);
    }
}

TEST_F(ModTest, StatusInputsAreFirstReportedAtTheSecondGoodCycle) {
    ASSERT_EQ(load(ts("tpm=\"8\" ilpf=\"20\"", ireg("t0", 0) + ireg("t1", 1))), "");
    carrier line(module<mod_test::mod_ts>("S").line);
    line.open();
    clock.advance_ms(100);
    line.cycle("01\r");
    EXPECT_TRUE(take_values("t0").empty());
    const long long first_good = clock.wall_ms();
    clock.advance_ms(100);
    line.cycle("01\r");
    // Reported with the time of the first good cycle, less "ilpf"; the
    // channel states carry the same time.
    EXPECT_TRUE(is_value(take_values("t0"), 1.0, 0, first_good - 20));
    EXPECT_TRUE(is_value(take_values("t1"), 0.0, 0, first_good - 20));
    EXPECT_TRUE(is_value(state_updates("_ok1_0"), 1.0, 0, first_good - 20));
    EXPECT_TRUE(is_value(state_updates("_ok1_1"), 0.0, 0, first_good - 20));
    clock.advance_ms(100);
    line.cycle("01\r");
    EXPECT_TRUE(take_values("t0").empty());
}

TEST_F(ModTest, StatusPairsTakeBothChannelsOfTheModule) {
    ASSERT_EQ(load(ts("tpm=\"8\"", ireg("t0", 0, "ict=\"1\"") + ireg("t0", 1, "ict=\"2\""))), "");
    carrier line(module<mod_test::mod_ts>("S").line);
    line.open();
    line.cycle("01\r");
    line.cycle("01\r");
    // Both sides report the first side's state; on and off is a position.
    const std::vector<muDS> position = take_values("t0");
    ASSERT_EQ(position.size(), 2u);
    for (const muDS& v : position) {
        EXPECT_EQ(v.value, 1.0);
        EXPECT_EQ(v.flags, 0u);
    }
    // Both on is no position.
    line.cycle("03\r");
    line.cycle("03\r");
    EXPECT_TRUE(is_value(take_values("t0"), 1.0, aUNC, clock.wall_ms()));
}

TEST_F(ModTest, DebounceReportsAChangeThatStaysWithItsFirstTime) {
    ASSERT_EQ(load(ts("tpm=\"8\" ilpf=\"20\"", ireg("t0", 0, "ito=\"100\"") + ireg("t1", 1))), "");
    carrier line(module<mod_test::mod_ts>("S").line);
    line.open();
    for (int i = 0; i < 3; ++i) {
        clock.advance_ms(150);
        line.cycle("00\r");
    }
    clear_record();

    // On and back within "ito": never reported.
    line.cycle("01\r");
    clock.advance_ms(50);
    line.cycle("00\r");
    for (int i = 0; i < 4; ++i) {
        clock.advance_ms(150);
        line.cycle("00\r");
    }
    EXPECT_TRUE(take_values("t0").empty());

    // A change that stays, and one on a channel without a filter time.
    const long long changed = clock.wall_ms();
    line.cycle("03\r");
    clock.advance_ms(50);
    line.cycle("03\r");
    EXPECT_TRUE(take_values("t0").empty());
    EXPECT_TRUE(is_value(take_values("t1"), 1.0, 0, changed - 20));
    clock.advance_ms(50);
    line.cycle("03\r");
    EXPECT_TRUE(is_value(take_values("t0"), 1.0, 0, changed - 20));
    EXPECT_TRUE(is_value(state_updates("_ok1_0"), 1.0, 0, changed - 20));
}

TEST_F(ModTest, DebounceHoldsAcrossTheWrapOfThirtyTwoBitTimes) {
    ASSERT_EQ(load(ts("tpm=\"8\"", ireg("t0", 0, "ito=\"100\""))), "");
    carrier line(module<mod_test::mod_ts>("S").line);
    line.open();
    line.cycle("00\r");
    line.cycle("00\r");
    for (const long long boundary : {398LL << 32, (796LL << 31) + (1LL << 31)}) {
        SCOPED_TRACE(boundary);
        clear_record();
        const long long changed = boundary - 30;
        clock.set_wall_ms(changed);
        line.cycle("01\r");
        clock.set_wall_ms(boundary + 30);
        line.cycle("01\r");
        EXPECT_TRUE(take_values("t0").empty());
        clock.set_wall_ms(boundary + 70);
        line.cycle("01\r");
        EXPECT_TRUE(is_value(take_values("t0"), 1.0, 0, changed));
        clock.set_wall_ms(boundary + 1000);
        line.cycle("00\r");
        clock.set_wall_ms(boundary + 1200);
        line.cycle("00\r");
    }
}

TEST_F(ModTest, OutputStatesAreInvalidUntilTheFirstGoodCycle) {
    ASSERT_EQ(
        load(tu("otpm=\"4\"", iregtu(0, "ocmd=\"c1\" osig=\"o0\"") + iregtu(3, "ocmd=\"c2\" osig=\"o3\""))),
        "");
    carrier line(module<mod_test::mod_tu>("U").line);
    set_input("o3", 1.0, 0);
    const long long opened = clock.wall_ms();
    line.open();
    EXPECT_TRUE(is_value(take_values("o0"), 0.0, aBAD, opened));
    EXPECT_TRUE(is_value(take_values("o3"), 1.0, aBAD, opened));
    EXPECT_TRUE(is_value(state_updates("_ok1_3"), 0.0, aBAD, opened));

    clock.advance_ms(100);
    command("c2", 1.0);
    line.cycle(mod_test::echo_outputs());
    EXPECT_EQ(line.sent.back(), "?8\r");
    EXPECT_TRUE(is_value(take_values("o0"), 0.0, 0, clock.wall_ms()));
    EXPECT_TRUE(is_value(take_values("o3"), 1.0, 0, clock.wall_ms()));
    EXPECT_TRUE(is_value(state_updates("_ok1_3"), 1.0, 0, clock.wall_ms()));
    line.cycle(mod_test::echo_outputs());
    EXPECT_TRUE(take_values("o3").empty());
}

TEST_F(ModTest, OnPulsesAndOffDelaysRunOnTheMonotonicClock) {
    ASSERT_EQ(load(tu("otpm=\"8\"", iregtu(0, "ocmd=\"c1\" osig=\"o0\" otm=\"0.5\"") +
                                        iregtu(1, "ocmd=\"c2\" osig=\"o1\" otb=\"1\""))),
              "");
    carrier line(module<mod_test::mod_tu>("U").line);
    line.open();
    const mod_test::device outputs = mod_test::echo_outputs();
    line.cycle(outputs);
    clear_record();
    // The outputs stay as they are for a whole ms later, and change 1 ns
    // after that.
    const auto runs_out = [&](long long ms, const char* held, const char* after) {
        clock.advance_ms(ms);
        line.cycle(outputs);
        EXPECT_EQ(line.sent.back(), held);
        clock.advance_ns(1);
        line.cycle(outputs);
        EXPECT_EQ(line.sent.back(), after);
    };

    // An ON pulse ends at the first cycle start after "otm".
    command("c1", 1.0);
    line.cycle(outputs);
    EXPECT_EQ(line.sent.back(), "?1\r");
    EXPECT_EQ(take_numbers("o0"), std::vector<double>{1.0});
    runs_out(500, "?1\r", "?0\r");
    EXPECT_EQ(take_numbers("o0"), std::vector<double>{0.0});

    // An OFF delay holds the output for "otb".
    command("c2", 1.0);
    line.cycle(outputs);
    command("c2", 0.0);
    line.cycle(outputs);
    EXPECT_EQ(line.sent.back(), "?2\r");
    runs_out(1000, "?2\r", "?0\r");

    // An ON during the delay cancels it.
    command("c2", 1.0);
    line.cycle(outputs);
    command("c2", 0.0);
    line.cycle(outputs);
    clock.advance_ms(500);
    command("c2", 1.0);
    line.cycle(outputs);
    clock.advance_ms(5000);
    line.cycle(outputs);
    EXPECT_EQ(line.sent.back(), "?2\r");
}

TEST_F(ModTest, GroupCommandsDriveTheGroupOutput) {
    ASSERT_EQ(load(tu("otpm=\"4\"", iregtu(2, "ocmd=\"c3\" ogr=\"1\" osig=\"o2\"") +
                                        iregtu(3, "otp=\"5\" ogr=\"1\" osig=\"o3\" otm=\"0.5\""))),
              "");
    mod_test::mod_tu& u = module<mod_test::mod_tu>("U");
    EXPECT_EQ(keys_of("c3"), std::vector<const void*>{&u});
    carrier line(u.line);
    line.open();
    command("c3", 1.0);
    line.cycle(mod_test::echo_outputs());
    EXPECT_EQ(line.sent.back(), "?C\r");
    clock.advance_ms(501);
    line.cycle(mod_test::echo_outputs());
    EXPECT_EQ(line.sent.back(), "?4\r");
}

// Retained states in the runtime core's vals.sqlite, read back through the
// sqlite3 shell.
TEST(ModRetained, OutputStatesLiveInValsSqlite) {
    tm_core_test::installation inst;
    tm_test::moved_clock clock;
    std::unique_ptr<tm_buff> core = inst.core();
    const std::string vals = tm_path_vals_db();
    tm_store_test::sqlite(vals, "INSERT INTO tVAL (fVR, fVL) VALUES ('_ok1_0', 1);");
    const std::string conf = mb_master_test::conf_xml(
        on_line(tu("otpm=\"4\"", iregtu(0, "ocmd=\"c1\" osig=\"o0\" osave=\"1\"") +
                                     iregtu(1, "ocmd=\"c2\" osig=\"o1\" osave=\"1\"") +
                                     iregtu(2, "ocmd=\"c3\" osig=\"o2\" otb=\"1\""))),
        signals());
    ASSERT_EQ(core->load_config(conf, false, false), 1) << testing::PrintToString(inst.log().lines());
    mod_test::mod_tu* u = nullptr;
    for (tm_ref* r : core->objects) {
        if (r->tag() == "testModTU") u = static_cast<mod_test::mod_tu*>(r);
    }
    ASSERT_NE(u, nullptr);
    carrier line(u->line);
    line.open();
    const mod_test::device outputs = mod_test::echo_outputs();
    // A stored 1 switches the output on at the first cycle.
    line.cycle(outputs);
    EXPECT_EQ(line.sent.back(), "?1\r");

    route_command(*core, core->find_signal("c1", false), 0.0);
    route_command(*core, core->find_signal("c2", false), 1.0);
    line.cycle(outputs);
    EXPECT_EQ(line.sent.back(), "?2\r");
    EXPECT_EQ(tm_store_test::sqlite(vals, "SELECT fVR, fVL FROM tVAL ORDER BY fVR;"),
              "_ok1_0|0.0\n_ok1_1|1.0\n");
    // Kept outputs start no timer.
    clock.advance_ms(60000);
    line.cycle(outputs);
    EXPECT_EQ(line.sent.back(), "?2\r");

    // An output without "osave" keeps nothing.
    route_command(*core, core->find_signal("c3", false), 1.0);
    line.cycle(outputs);
    EXPECT_EQ(line.sent.back(), "?6\r");
    EXPECT_EQ(tm_store_test::sqlite(vals, "SELECT count(*) FROM tVAL;"), "2\n");
}

}  // namespace
