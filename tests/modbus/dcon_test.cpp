// DCON modules: the request texts with their checksums, the checksum rules
// of the answers, the waits for an answer that comes in pieces, the start-up
// and poll cycles of status, command and measurement modules answered from
// tables, their availability, the checks, and a command module's start-up
// and cycle replayed byte for byte. The engines run through the engine
// harness on a moved clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tm_port.h"
#include "modbus/tm_dcon_cmds.h"
#include "modbus/tm_mod_87k.h"
#include "tests/core/tm_core_test.h"
#include "tests/modbus/ascii_test_support.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

namespace {

using ascii_test::device;
using ascii_test::turn;
using mb_master_test::ref;
using tm_test::engine_harness;

const std::string k_dialogues = std::string(TM_TEST_DIR) + "/dialogues/";

// ok1 to ok3 for availability, t0 a status input, o0 and o1 output states,
// m0 to m2 measurements (the commands c1 to c3 come with the Modbus
// fixture's signals).
std::string signals() {
    std::string s;
    for (const char* n : {"ok1", "ok2", "ok3", "t0", "o0", "o1"})
        s += ref("sig", "", "var=\"" + std::string(n) + "\"");
    for (const char* n : {"m0", "m1", "m2"})
        s += ref("sig", "", "var=\"" + std::string(n) + "\" sigtp=\"2\" sigpr=\"3\"");
    return s;
}

// The port "P" over the modules, with a channel that is never opened here.
std::string on_port(const std::string& modules, const std::string& port_attrs = "") {
    return ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" " + port_attrs,
               ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"") + modules);
}

// A module of the tag with address 1 and "iout" 100 unless attrs sets them.
std::string module_of(const char* tp, const char* nm, const char* var_ok, const std::string& attrs,
                      const std::string& regs) {
    std::string all = "var_ok=\"" + std::string(var_ok) + "\" " + attrs;
    if (attrs.find("slot=") == std::string::npos) all += " slot=\"1\"";
    if (attrs.find("iout=") == std::string::npos) all += " iout=\"100\"";
    return ref(tp, nm, all, regs);
}
// "S": 8 inputs; "U": 8 outputs; "I": a measurement module.
std::string ts(const std::string& attrs, const std::string& regs = "") {
    return module_of("IMod87kTS", "S", "ok1", "tpm=\"8\" " + attrs, regs);
}
std::string tu(const std::string& attrs, const std::string& regs = "") {
    return module_of("IMod87kTU", "U", "ok2", "otpm=\"8\" " + attrs, regs);
}
std::string ti(const std::string& attrs, const std::string& regs = "") {
    return module_of("IMod87kTI", "I", "ok3", attrs, regs);
}
std::string ireg(const std::string& sig, int inum) {
    return ref("IReg", "", "isig=\"" + sig + "\" inum=\"" + std::to_string(inum) + "\"");
}
std::string iregtu(int inum, const std::string& attrs) {
    return ref("IRegTU", "", "inum=\"" + std::to_string(inum) + "\" " + attrs);
}
std::string iregti(const std::string& sig, int inum, const std::string& attrs = "") {
    return ref("IRegTI", "", "isig=\"" + sig + "\" inum=\"" + std::to_string(inum) + "\" " + attrs);
}

// The DCON checksum of text, two upper-case hex digits, summed here apart
// from the code under test.
std::string cs(const std::string& text) {
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    return digits;
}

// Modules at address 1 without checksums, as they answer when all is well.
device ts_device(const std::string& inputs = ">00\r") {
    return {{"$01M", "!0187051\r"}, {"~013000", "!01\r"}, {"@01", inputs}};
}
device tu_device() {
    return {{"$01M", "!0187057\r"}, {"~013000", "!01\r"}, {"~010", "!0100\r"},    {"~011", "!01\r"},
            {"~012", "!01132\r"},   {"~013132", "!01\r"}, {"~014P", "!010000\r"}, {"~014S", "!010000\r"},
            {"~015P", "!01\r"},     {"~015S", "!01\r"},   {"@01", ">00\r"},       {"@0100", ">\r"}};
}
device ti_device(const std::string& values = ">+00.000\r") {
    return {{"$01M", "!0187017\r"}, {"~013000", "!01\r"}, {"$012", "!01080600\r"}, {"#01", values}};
}
// The device with some answers changed; "" removes one.
device with(device d, const device& changes) {
    for (const auto& c : changes) {
        if (c.second.empty())
            d.erase(c.first);
        else
            d[c.first] = c.second;
    }
    return d;
}

typedef std::vector<std::string> texts;

// A configuration of its own, for tests whose rows each need fresh modules;
// the engine harness drives one module's engine as the port does.
class bench {
public:
    explicit bench(tm_core_test::captured_log& log) : log_(log) {}
    ~bench() {
        h.reset();
        mb_master_test::stop_channels(conf);
    }

    std::string load(const std::string& modules) {
        return conf.run(mb_master_test::conf_xml(on_port(modules), signals()));
    }
    template <class T>
    T& module(const std::string& nm) {
        T* m = conf.named<T>(nm);
        if (!m) throw std::runtime_error("no module " + nm);
        return *m;
    }
    // Opens the line to the module: its filter writes into the test's log,
    // its engine gets the port's buffers and the speed of 9600 baud.
    template <class T>
    engine_harness& open(T& m, tm_test::moved_clock& clock, int buffer = 128) {
        m.log_filter->set(&log_.log, 2, 0);
        h.reset(new engine_harness(m.engine, mb_test::on_port(buffer, 9600, &clock)));
        return *h;
    }

    tm_test::conf_builder conf;
    std::unique_ptr<engine_harness> h;

private:
    tm_core_test::captured_log& log_;
};

class DconTest : public mb_master_test::conf_fixture {
protected:
    DconTest() : log_(dir_.file("dcon.log")) {}
    ~DconTest() override { h_.reset(); }

    std::string load(const std::string& modules) { return run(on_port(modules), signals()); }
    template <class T>
    T& module(const std::string& nm) {
        T* m = named<T>(nm);
        if (!m) throw std::runtime_error("no module " + nm);
        return *m;
    }
    template <class T>
    engine_harness& open(T& m) {
        m.log_filter->set(&log_.log, 2, 0);
        h_.reset(new engine_harness(m.engine, mb_test::on_port(128, 9600, &clock)));
        return *h_;
    }
    // The lines written since the last call ("ERR ...", "WAR ..."), without
    // the module's number lines.
    texts said() {
        texts out;
        const std::string number_line = "MES модуль ";
        for (const std::string& l : log_.lines()) {
            if (l.compare(0, number_line.size(), number_line) != 0) out.push_back(l);
        }
        log_.clear();
        return out;
    }

    tm_test::moved_clock clock;
    tm_test::temp_dir dir_;
    tm_core_test::captured_log log_;
    std::unique_ptr<engine_harness> h_;
};

TEST_F(DconTest, RequestsAndExpectedAnswersCarryTheirChecksum) {
    ASSERT_EQ(load(ts("icrc=\"1\"") + tu("icrc=\"1\"") + ti("icrc=\"1\"") +
                   module_of("IMod87kTU", "V", "mok", "otpm=\"16\" slot=\"31\"", "")),
              "");
    const t_dcon_cmds& s = *module<tm_mod_ts_87k>("S").engine.cmds;
    const t_dcon_cmds& i = *module<tm_mod_ti_87k>("I").engine.cmds;
    const auto& u = static_cast<const t_dcon_cmds_tu&>(*module<tm_mod_tu_87k>("U").engine.cmds);
    const auto& v = static_cast<const t_dcon_cmds_tu&>(*module<tm_mod_tu_87k>("V").engine.cmds);
    struct row {
        const char* name;
        const char* text;
        const char* expected;
    };
    const row rows[] = {
        // Address 1 with checksums.
        {"read", s.read, "@01A1\r"},
        {"name", s.name, "$01MD2\r"},
        {"measurement read", i.read, "#0184\r"},
        {"answer to a write", u.ack, ">3E"},
        {"positive answer", u.ok, "!0182"},
        {"negative answer", u.err, "?01A0"},
        {"host OK broadcast", u.host_ok, "~**D2\r"},
        {"status", u.status, "~0100F\r"},
        {"clear the time-out", u.reset_status, "~01110\r"},
        {"watchdog on for 5 s (iWDT absent)", u.wdt_set, "~013132A8\r"},
        {"watchdog setting", u.wdt_read, "~01211\r"},
        {"watchdog on for 5 s, answered", u.wdt_expected, "!0113218"},
        {"power-on value", u.power_read, "~014P63\r"},
        {"safe value", u.safe_read, "~014S66\r"},
        {"outputs as power-on value", u.power_set, "~015P64\r"},
        {"outputs as safe value", u.safe_set, "~015S67\r"},
        {"power value 0 of 8 outputs, answered", u.power_expected, "!01000042"},
        {"outputs to power value 0", u.power_write, "@010001\r"},
        // Address 1F without checksums, 16 outputs.
        {"read without checksum", v.read, "@1F\r"},
        {"answer to a write without checksum", v.ack, ">"},
        {"positive answer without checksum", v.ok, "!1F"},
        {"broadcast without checksum", v.host_ok, "~**\r"},
        {"power value 0 of 16 outputs, answered", v.power_expected, "!1F0000"},
        {"outputs of 16 to power value 0", v.power_write, "@1F0000\r"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(r.text, r.expected);
    }
    EXPECT_EQ(s.digits, 2);
    EXPECT_EQ(u.digits, 2);
    EXPECT_EQ(v.digits, 4);
    EXPECT_EQ(i.digits, 0);
}

TEST(DconText, DataDigitsHexValuesAndRequestEnds) {
    struct data_row {
        uint32_t value;
        int digits;
        const char* text;
    };
    for (const data_row& r :
         {data_row{0x0102, 4, "0102"}, data_row{5, 1, "5"}, data_row{0x1F, 1, "F"}, data_row{0xA5, 2, "A5"},
          data_row{0x12345678, 8, "12345678"}, data_row{0x1234, 2, "34"}}) {
        SCOPED_TRACE(r.text);
        char out[16] = {};
        EXPECT_EQ(dcon_put_data(out, r.value, r.digits), static_cast<int>(std::string(r.text).size()));
        EXPECT_STREQ(out, r.text);
    }
    struct hex_row {
        const char* text;
        uint32_t value;
    };
    for (const hex_row& r : {hex_row{"0F", 0x0F}, hex_row{"b4", 0xB4}, hex_row{"", 0}, hex_row{"12G4", 0x12},
                             hex_row{"-4C", 0}, hex_row{"123456789", 0x23456789}}) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(dcon_hex_value(r.text), r.value);
    }
    char text[16] = "@01";
    EXPECT_EQ(dcon_end_command(text, 3, true, true), 6);
    EXPECT_STREQ(text, "@01A1\r");
    std::snprintf(text, sizeof text, "@01");
    EXPECT_EQ(dcon_end_command(text, 3, false, true), 4);
    EXPECT_STREQ(text, "@01\r");
    std::snprintf(text, sizeof text, "@01");
    EXPECT_EQ(dcon_end_command(text, 3, true, false), 3) << "a module set ends nothing";
    EXPECT_STREQ(text, "@01");
}

// The answers to a status module's read, with checksums: one row per rule.
TEST_F(DconTest, ValueAnswersAreCheckedByTheirChecksum) {
    const std::string long51 = ">" + std::string(46, '0') + "0F";
    const std::string long52 = ">" + std::string(47, '0') + "0F";
    struct row {
        const char* name;
        std::string answer;  // "" silent; without CR the wait ends it
        bool good;
        uint32_t word;
        texts lines;
    };
    const row rows[] = {
        {"the inputs 0F", ">0FB4\r", true, 0x0F, {}},
        {"a wrong checksum", ">0F00\r", false, 0, {"ERR crc error"}},
        {"checksum digits in lower case", ">0Fb4\r", true, 0x0F, {}},
        {"16 inputs: the checksum at the end", ">000F14\r", true, 0x0F, {}},
        {"51 characters: the checksum at the end", long51 + cs(long51) + "\r", true, 0x0F, {}},
        {"52 characters", long52 + cs(long52) + "\r", false, 0, {"ERR crc error"}},
        {"a checksum of other characters", ">0FZZ\r", false, 0, {"ERR crc error"}},
        {"no checksum", ">0F\r", false, 0, {"ERR crc error"}},
        {"the negative answer", "?01A0\r", false, 0, {"ERR не удалось value get"}},
        {"another module's negative answer", "?02A1\r", false, 0, {"ERR неожиданный ответ"}},
        {"garbage", "\x01\xFEzz\r", false, 0, {"ERR неожиданный ответ"}},
        {"no answer", "", false, 0, {"WAR нет ответа", "ERR неожиданный ответ"}},
        {"an answer cut short by the time-out", ">0FB", false, 0, {"ERR crc error"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bench b(log_);
        ASSERT_EQ(b.load(ts("icrc=\"1\"", ireg("t0", 0))), "");
        tm_mod_ts_87k& m = b.module<tm_mod_ts_87k>("S");
        engine_harness& h = b.open(m, clock);
        turn(h, {{"$01MD2", "!0187051A8\r"}, {"~013000A2", "!0182\r"}});
        EXPECT_EQ(h.result(), -2) << "the start-up ends at once";
        said();
        const texts sent = turn(h, {{"@01A1", r.answer}});
        EXPECT_EQ(sent, texts{"@01A1"});
        EXPECT_EQ(h.result(), r.good ? -2 : 0);
        EXPECT_EQ(m.is_ok(), r.good);
        if (r.good) {
            EXPECT_EQ(m.word, r.word);
        }
        EXPECT_EQ(said(), r.lines);
    }
}

// A status and a measurement answer arriving in two reads at every place:
// the first part waits, the rest completes the cycle.
TEST_F(DconTest, EveryProperPrefixOfAnAnswerWaits) {
    ASSERT_EQ(load(ts("icrc=\"1\"", ireg("t0", 0)) + ti("icrc=\"1\"", iregti("m0", 0))), "");
    struct row {
        const char* name;
        const char* answer;
    };
    for (const row& r : {row{"S", ">0FB4\r"}, row{"I", ">+01.5008D\r"}}) {
        SCOPED_TRACE(r.name);
        const std::string answer = r.answer;
        tm_mod_slot& m = module<tm_mod_slot>(r.name);
        engine_harness& h =
            std::string(r.name) == "S" ? open(module<tm_mod_ts_87k>("S")) : open(module<tm_mod_ti_87k>("I"));
        const std::string read = std::string(r.name) == "S" ? "@01A1\r" : "#0184\r";
        turn(h, device{});
        said();
        for (size_t k = 1; k < answer.size(); ++k) {
            SCOPED_TRACE(k);
            const std::vector<uint8_t> request = h.pass();
            ASSERT_EQ(std::string(request.begin(), request.end()), read);
            EXPECT_TRUE(h.pass(answer.substr(0, k)).empty());
            EXPECT_EQ(h.result(), -1) << "waits for the rest";
            EXPECT_TRUE(h.pass(answer.substr(k)).empty());
            EXPECT_EQ(h.result(), -2);
            EXPECT_TRUE(m.is_ok());
        }
        EXPECT_EQ(said(), texts{});
    }
    EXPECT_EQ(module<tm_mod_ts_87k>("S").word, 0x0Fu);
    EXPECT_EQ(module<tm_mod_ti_87k>("I").values[0], 1.5);
}

// An answer that fills the port's buffer without its CR gives the port's
// turn back and keeps the answer awaited; at the module's next turn the wait
// runs out.
TEST_F(DconTest, AnAnswerFillingTheBufferPassesTheTurn) {
    ASSERT_EQ(load(ts("")), "");
    tm_mod_ts_87k& m = module<tm_mod_ts_87k>("S");
    engine_harness& h = open(m);
    turn(h, ts_device());
    turn(h, ts_device());
    ASSERT_TRUE(m.is_ok());
    said();
    ASSERT_FALSE(h.pass().empty());
    EXPECT_TRUE(h.pass(std::string(128, 'A')).empty());
    EXPECT_EQ(h.result(), -2);
    EXPECT_EQ(m.engine.phase, tm_mod_87k::phase_answer);
    EXPECT_TRUE(h.pass().empty());
    EXPECT_EQ(h.result(), -2) << "the cycle failed; still on line";
    EXPECT_EQ(said(), (texts{"WAR нет ответа", "ERR неожиданный ответ"}));
    EXPECT_EQ(turn(h, ts_device()), texts{"@01"}) << "the next cycle";
}

// One command cycle after the start-up, against a module answering from a
// table: which requests go out, what is written to the log, whether the
// cycle ends good.
TEST_F(DconTest, CommandCycleFollowsTheModulesAnswers) {
    const texts checked = {"~**", "~010", "~012", "~014P", "~014S"};
    auto then = [&checked](const texts& more) {
        texts all = checked;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct row {
        const char* name;
        device changes;
        texts sent;
        texts lines;
        bool good;
    };
    const row rows[] = {
        {"the watchdog already enabled: no wdt_set", {}, then({"@01"}), {}, true},
        {"the watchdog off: enabled",
         {{"~012", "!01032\r"}},
         {"~**", "~010", "~012", "~013132", "~014P", "~014S", "@01"},
         {"WAR WDT set"},
         true},
        {"the watchdog setting refused",
         {{"~012", "?01\r"}},
         {"~**", "~010", "~012", "~013132", "~014P", "~014S", "@01"},
         {"ERR не удалось прочитать WDT setting", "WAR WDT set"},
         true},
        {"enabling refused",
         {{"~012", "!01032\r"}, {"~013132", "?01\r"}},
         {"~**", "~010", "~012", "~013132"},
         {"WAR WDT set", "ERR не удалось WDT set"},
         false},
        {"an empty status answer",
         {{"~010", ""}, {"~011", ""}},
         {"~**", "~010", "~011"},
         {"WAR нет ответа", "WAR clear WDT timeout", "WAR нет ответа"},
         false},
        {"a watchdog time-out cleared",
         {{"~010", "!0104\r"}},
         {"~**", "~010", "~011", "~012", "~014P", "~014S", "@01"},
         {"WAR clear WDT timeout"},
         true},
        {"clearing refused",
         {{"~010", "!0104\r"}, {"~011", "?01\r"}},
         {"~**", "~010", "~011"},
         {"WAR clear WDT timeout", "ERR не удалось clear WDT timeout"},
         false},
        {"clearing answered by another module",
         {{"~010", "!0104\r"}, {"~011", "!02\r"}},
         {"~**", "~010", "~011"},
         {"WAR clear WDT timeout", "ERR неожиданный ответ"},
         false},
        {"a differing power-on value: the three writes",
         {{"~014P", "!01FF00\r"}},
         {"~**", "~010", "~012", "~014P", "@0100", "~015P", "~015S", "@01"},
         {"WAR clear Value", "WAR set PowerOn Value", "WAR set Safe Value"},
         true},
        {"a differing safe value: the three writes",
         {{"~014S", "!010100\r"}},
         then({"@0100", "~015P", "~015S", "@01"}),
         {"WAR clear Value", "WAR set PowerOn Value", "WAR set Safe Value"},
         true},
        {"the power value write refused",
         {{"~014P", "!01FF00\r"}, {"@0100", "?01\r"}},
         {"~**", "~010", "~012", "~014P", "@0100", "@01"},
         {"WAR clear Value", "ERR не удалось установить значения 0"},
         true},
        {"the power-on value refused: the safe value still",
         {{"~014P", "!01FF00\r"}, {"~015P", "?01\r"}},
         {"~**", "~010", "~012", "~014P", "@0100", "~015P", "~015S", "@01"},
         {"WAR clear Value", "WAR set PowerOn Value", "ERR не удалось PowerOn value set",
          "WAR set Safe Value"},
         true},
        {"the read refused", {{"@01", "?01\r"}}, then({"@01"}), {"ERR не удалось value get"}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bench b(log_);
        ASSERT_EQ(b.load(tu("", iregtu(0, "ocmd=\"c1\" osig=\"o0\""))), "");
        tm_mod_tu_87k& m = b.module<tm_mod_tu_87k>("U");
        engine_harness& h = b.open(m, clock);
        const device d = with(tu_device(), r.changes);
        EXPECT_EQ(turn(h, d), (texts{"$01M", "~013000"}));
        said();
        EXPECT_EQ(turn(h, d), r.sent);
        EXPECT_EQ(said(), r.lines);
        EXPECT_EQ(m.is_ok(), r.good);
        EXPECT_EQ(h.result(), r.good ? -2 : 0);
    }
}

// Commands reach the outputs through the desired word: it is written when it
// differs from what the module has and read back; an ON pulse ends by
// itself; the read-back states go to the output-state signals.
TEST_F(DconTest, OutputsAreWrittenOnlyWhileTheyDiffer) {
    ASSERT_EQ(
        load(tu("", iregtu(0, "ocmd=\"c1\" osig=\"o0\"") + iregtu(1, "ocmd=\"c1\" osig=\"o1\" otm=\"0.5\""))),
        "");
    tm_mod_tu_87k& m = module<tm_mod_tu_87k>("U");
    engine_harness& h = open(m);
    turn(h, tu_device());
    turn(h, tu_device());
    ASSERT_TRUE(m.is_ok());
    clear_record();

    change("c1", 1);
    const texts on = turn(h, with(tu_device(), {{"@0103", ">\r"}, {"@01", ">03\r"}}));
    EXPECT_EQ(on, (texts{"~**", "~010", "~012", "~014P", "~014S", "@0103", "@01"}));
    EXPECT_EQ(take_numbers("o0"), std::vector<double>{1});
    EXPECT_EQ(take_numbers("o1"), std::vector<double>{1});
    // Desired and read back agree: no write.
    EXPECT_EQ(turn(h, with(tu_device(), {{"@01", ">03\r"}})).back(), "@01");
    EXPECT_EQ(turn(h, with(tu_device(), {{"@01", ">03\r"}})).size(), 6u);
    // The pulse of output 1 has run out at the next cycle start.
    clock.advance_ms(600);
    const texts off = turn(h, with(tu_device(), {{"@0101", ">\r"}, {"@01", ">01\r"}}));
    EXPECT_EQ(off[off.size() - 2], "@0101");
    EXPECT_EQ(take_numbers("o1"), (std::vector<double>{0}));
    EXPECT_TRUE(take_numbers("o0").empty());
    EXPECT_EQ(said(), texts{});
}

// Outputs whose kept state is also the power-on and safe value: a new state
// becomes the value the module must keep, written once.
TEST_F(DconTest, KeptOutputsBecomeThePowerOnAndSafeValues) {
    ASSERT_EQ(load(tu("", iregtu(0, "ocmd=\"c1\" osig=\"o0\" osave=\"1\" oposv=\"1\"") +
                              iregtu(1, "ocmd=\"c2\" osig=\"o1\""))),
              "");
    tm_mod_tu_87k& m = module<tm_mod_tu_87k>("U");
    engine_harness& h = open(m);
    turn(h, tu_device());
    turn(h, tu_device());
    said();
    change("c1", 1);
    change("c2", 1);
    const device before = with(tu_device(), {{"@0101", ">\r"}, {"@0103", ">\r"}, {"@01", ">03\r"}});
    EXPECT_EQ(turn(h, before),
              (texts{"~**", "~010", "~012", "~014P", "@0101", "~015P", "~015S", "@0103", "@01"}))
        << "the outputs to the power value, then the desired outputs";
    EXPECT_EQ(said(), (texts{"WAR clear Value", "WAR set PowerOn Value", "WAR set Safe Value"}));
    const device after =
        with(tu_device(), {{"~014P", "!010100\r"}, {"~014S", "!010100\r"}, {"@01", ">03\r"}});
    EXPECT_EQ(turn(h, after), (texts{"~**", "~010", "~012", "~014P", "~014S", "@01"}))
        << "the module keeps the value now";
    EXPECT_EQ(said(), texts{});
}

// The read-back word is moved by "onumst" before it stands for the outputs.
TEST_F(DconTest, ReadBackIsShiftedByOnumst) {
    struct row {
        const char* onumst;
        const char* answer;
        uint32_t rb;
    };
    for (const row& r : {row{"2", ">0C\r", 3}, row{"-1", ">03\r", 6}, row{"0", ">81\r", 0x81},
                         row{"32", ">FF\r", 0}, row{"-32", ">FF\r", 0}}) {
        SCOPED_TRACE(r.onumst);
        bench b(log_);
        ASSERT_EQ(
            b.load(tu("onumst=\"" + std::string(r.onumst) + "\"", iregtu(0, "ocmd=\"c1\" osig=\"o0\""))), "");
        tm_mod_tu_87k& m = b.module<tm_mod_tu_87k>("U");
        engine_harness& h = b.open(m, clock);
        turn(h, tu_device());
        turn(h, with(tu_device(), {{"@01", r.answer}}));
        EXPECT_EQ(m.rb, r.rb);
    }
}

// The decimal numbers of a measurement answer go to the channels in order.
TEST_F(DconTest, MeasurementAnswersFillTheChannelsInOrder) {
    ASSERT_EQ(load(ti("", iregti("m0", 0) + iregti("m1", 1) + iregti("m2", 2))), "");
    tm_mod_ti_87k& m = module<tm_mod_ti_87k>("I");
    engine_harness& h = open(m);
    turn(h, ti_device());
    turn(h, ti_device(">+0+0+0\r"));
    ASSERT_TRUE(m.is_ok());
    clear_record();
    said();
    typedef std::vector<double> nums;
    struct row {
        const char* answer;
        nums m0, m1, m2;
        texts lines;
        bool good;
    };
    const row rows[] = {
        {">+01.250-00.500+10.000\r", {1.25}, {-0.5}, {10}, {}, true},
        {">+02.000\r", {2}, {}, {}, {}, true},
        {">+1+2+3+4+5+6+7+8+9+10+11\r", {1}, {2}, {3}, {"WAR в ответе больше 10 значений"}, true},
        {">+4.0x\r", {4}, {}, {}, {"ERR strtod error: . strerror: 16 (22) Invalid argument"}, true},
        {">nan\r", {}, {}, {}, {"ERR strtod error: . strerror: 16 (22) Invalid argument"}, true},
        {">+1e999\r",
         {},
         {},
         {},
         {"ERR strtod error: . strerror: 22 (34) Numerical result out of range"},
         true},
        {"?01\r", {}, {}, {}, {"ERR не удалось value get"}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.answer);
        EXPECT_EQ(turn(h, ti_device(r.answer)), texts{"#01"});
        EXPECT_EQ(take_numbers("m0"), r.m0);
        EXPECT_EQ(take_numbers("m1"), r.m1);
        EXPECT_EQ(take_numbers("m2"), r.m2);
        EXPECT_EQ(said(), r.lines);
        EXPECT_EQ(m.engine.phase, r.good ? tm_mod_87k::phase_done : tm_mod_87k::phase_failed);
    }
    EXPECT_EQ(std::vector<double>(m.values, m.values + tm_mod_ti::channels),
              (std::vector<double>{4, 2, 3, 4, 5, 6, 7, 8, 9, 10}))
        << "nothing past the tenth value";
}

// The start-up of a measurement module reads its configuration and, with
// input type codes, writes it back with the module's code or each
// register's.
TEST_F(DconTest, MeasurementStartUpWritesTheTypeCodes) {
    struct row {
        const char* name;
        std::string module_attrs;
        std::string regs;
        device changes;
        texts sent;
        texts lines;
    };
    const std::string plain = iregti("m0", 0) + iregti("m2", 2);
    const std::string typed = iregti("m0", 0) + iregti("m2", 2, "itpm=\"0D\"");
    const texts head = {"$01M", "~013000", "$012"};
    auto then = [&head](const texts& more) {
        texts all = head;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const row rows[] = {
        {"no type codes", "", plain, {}, head, {}},
        {"the module's code", "itpm=\"0D\"", plain, {{"%01010D0680", "!01\r"}}, then({"%01010D0680"}), {}},
        {"a channel's code",
         "",
         typed,
         {{"%0101080680", "!01\r"}, {"$017C2R0D", "!01\r"}},
         then({"%0101080680", "$017C2R0D"}),
         {}},
        {"the configuration refused",
         "itpm=\"0D\"",
         plain,
         {{"$012", "?01\r"}},
         head,
         {"ERR неожиданный ответ"}},
        {"a configuration of no kind",
         "itpm=\"0D\"",
         plain,
         {{"$012", "xx\r"}},
         head,
         {"ERR не удалось Read module configuration"}},
        {"a configuration cut short",
         "itpm=\"0D\"",
         plain,
         {{"$012", "!0108\r"}},
         head,
         {"ERR неожиданный ответ"}},
        {"the configuration write refused",
         "itpm=\"0D\"",
         plain,
         {{"%01010D0680", "?01\r"}},
         then({"%01010D0680"}),
         {"ERR не удалось Set module configuration"}},
        {"a channel's code refused",
         "",
         typed,
         {{"%0101080680", "!01\r"}, {"$017C2R0D", "?01\r"}},
         then({"%0101080680", "$017C2R0D"}),
         {"ERR не удалось Sets the type code of a channel"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bench b(log_);
        ASSERT_EQ(b.load(ti(r.module_attrs, r.regs)), "");
        tm_mod_ti_87k& m = b.module<tm_mod_ti_87k>("I");
        engine_harness& h = b.open(m, clock);
        EXPECT_EQ(turn(h, with(ti_device(), r.changes)), r.sent);
        EXPECT_EQ(h.result(), -2) << "the start-up always ends good";
        EXPECT_EQ(said(), r.lines);
        EXPECT_EQ(turn(h, ti_device()), texts{"#01"}) << "the cycles follow";
    }
}

// A module that was on line goes off line at its fourth failed cycle, and at
// once when the line closes; one that never answered never reports.
TEST_F(DconTest, ASilentModuleGoesOffLineAtItsFourthFailedCycle) {
    ASSERT_EQ(load(ts("", ireg("t0", 0)) + ti("", iregti("m0", 0))), "");
    tm_mod_ts_87k& m = module<tm_mod_ts_87k>("S");
    engine_harness& h = open(m);
    turn(h, ts_device());
    turn(h, ts_device());
    EXPECT_EQ(take_numbers("ok1"), std::vector<double>{1});
    said();
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(turn(h, device{}), texts{"@01"});
        EXPECT_EQ(h.result(), i < 4 ? -2 : 0);
        EXPECT_EQ(said(), (texts{"WAR нет ответа", "ERR неожиданный ответ"}));
    }
    EXPECT_EQ(take_numbers("ok1"), std::vector<double>{0});
    turn(h, ts_device());
    EXPECT_EQ(take_numbers("ok1"), std::vector<double>{1});
    h.close();
    EXPECT_EQ(take_numbers("ok1"), std::vector<double>{0});
    EXPECT_EQ(m.offline, 1);

    tm_mod_ti_87k& never = module<tm_mod_ti_87k>("I");
    engine_harness& n = open(never);
    EXPECT_EQ(turn(n, device{}), (texts{"$01M", "~013000", "$012"}));
    for (int i = 0; i < 6; ++i) {
        turn(n, device{});
        EXPECT_EQ(n.result(), 0);
    }
    EXPECT_TRUE(take_numbers("ok3").empty());
}

// The wait after the host-OK broadcast is the time it takes on the line; a
// line without a known speed waits "iout".
TEST_F(DconTest, TheBroadcastWaitsItsTimeOnTheLine) {
    ASSERT_EQ(load(tu("icrc=\"1\"")), "");
    tm_mod_tu_87k& m = module<tm_mod_tu_87k>("U");
    engine_harness& h = open(m);
    EXPECT_EQ(m.engine.char_time, 2) << "15000 / 9600 + 1";
    EXPECT_EQ(m.wait_host_ok, 12) << "~**D2 and CR";
    turn(h, device{});
    const std::vector<uint8_t> sent = h.pass();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "~**D2\r");
    EXPECT_EQ(m.engine.wait_ms(), 12);
    const long long before = h.elapsed_ms();
    const std::vector<uint8_t> status = h.pass();
    EXPECT_EQ(std::string(status.begin(), status.end()), "~0100F\r");
    EXPECT_EQ(h.elapsed_ms() - before, 12);
    EXPECT_EQ(m.engine.wait_ms(), 100) << "then iout";
}

// Configuration errors name the module and the attribute; the watchdog time
// defaults to 5 s.
TEST_F(DconTest, ChecksNameTheModuleAndAttribute) {
    struct row {
        const char* name;
        std::string body;
        const char* text;
    };
    const row rows[] = {
        {"iWDT 26", on_port(tu("iWDT=\"26\"")), "iWDT от 5 до 25 : 'IMod87kTU' (pok P / ok2 U)"},
        {"iWDT 4", on_port(tu("iWDT=\"4\"")), "iWDT от 5 до 25 : 'IMod87kTU' (pok P / ok2 U)"},
        {"address 255", on_port(ts("slot=\"255\"")), "slot от 1 до 254 : 'IMod87kTS' (pok P / ok1 S)"},
        {"iout 0", on_port(ti("iout=\"0\"")), "iout от 1 до 5000 : 'IMod87kTI' (pok P / ok3 I)"},
        {"icrc 2", on_port(ts("icrc=\"2\"")), "icrc от 0 до 1 : 'IMod87kTS' (pok P / ok1 S)"},
        {"onumst 33", on_port(tu("onumst=\"33\"")), "onumst от -32 до 32 : 'IMod87kTU' (pok P / ok2 U)"},
        {"tpm 12", on_port(module_of("IMod87kTS", "S", "ok1", "tpm=\"12\"", "")),
         "tpm одно из 8, 16, 32 : 'IMod87kTS' (pok P / ok1 S)"},
        {"not under a port", ref("INPUT", "", "", ts("")),
         "родитель должен быть 'port' : 'IMod87kTS' (INPUT / ok1 S)"},
        {"a listening port", on_port(ts(""), "plisten=\"1\" plistento=\"5000\""),
         "Все компоненты должны уметь работать в режиме прослушивания. : 'port' (pok P)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        EXPECT_EQ(c.run(mb_master_test::conf_xml(r.body, signals())), r.text);
    }
    struct wdt_row {
        const char* attr;
        const char* wdt_set;
    };
    for (const wdt_row& r : {wdt_row{"", "~013132\r"}, wdt_row{"iWDT=\"0\"", "~013132\r"},
                             wdt_row{"iWDT=\"25\"", "~0131FA\r"}}) {
        SCOPED_TRACE(r.wdt_set);
        bench b(log_);
        ASSERT_EQ(b.load(tu(r.attr)), "");
        EXPECT_STREQ(static_cast<t_dcon_cmds_tu&>(*b.module<tm_mod_tu_87k>("U").engine.cmds).wdt_set,
                     r.wdt_set);
    }
    bench b(log_);
    ASSERT_EQ(b.load(ts("") + tu("")), "");
    tm_port& port = b.module<tm_port>("P");
    EXPECT_EQ(port.protocol_count(), 2);
    EXPECT_TRUE(port.is_active());
    EXPECT_GE(port.shared_in_size(), 128);
    EXPECT_GE(port.shared_out_size(), 21);
    tm_mod_ts_87k& s = b.module<tm_mod_ts_87k>("S");
    EXPECT_EQ(s.engine.create(nullptr, ""), &s.engine) << "the factory is the engine";
    EXPECT_FALSE(s.engine.owned());
    EXPECT_EQ(s.engine.name(), "87k");
}

// A command module's start-up and first cycles with checksums, at 9600 baud,
// as the port's traffic dump shows them; the command turns output 0 on.
TEST_F(DconTest, CommandModuleReplaysItsDialogue) {
    ASSERT_EQ(load(tu("icrc=\"1\"", iregtu(0, "ocmd=\"c1\" osig=\"o0\""))), "");
    tm_mod_tu_87k& m = module<tm_mod_tu_87k>("U");
    engine_harness& h = open(m);
    const std::string dialogue = tm_test::read_file(k_dialogues + "dcon_tu_cycle.txt");
    const size_t command = dialogue.find("# command");
    ASSERT_NE(command, std::string::npos);
    tm_test::dialogue_result r = h.replay(dialogue.substr(0, command));
    ASSERT_TRUE(r.ok()) << r.text();
    EXPECT_TRUE(m.is_ok());
    change("c1", 1);
    r = h.replay(dialogue.substr(command));
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(take_numbers("o0"), (std::vector<double>{0, 0, 1})) << "invalid after the start-up, valid, on";
    EXPECT_EQ(said(), texts{"WAR WDT set"});
}

// Direct driving by a module set, which this system has none of: without an
// exchange every request goes unanswered and the cycle fails.
TEST_F(DconTest, DirectDrivingWithoutAnExchangeFails) {
    ASSERT_EQ(load(ts("", ireg("t0", 0))), "");
    tm_mod_ts_87k& m = module<tm_mod_ts_87k>("S");
    open(m);
    said();
    m.run_poll();
    EXPECT_EQ(m.engine.phase, tm_mod_87k::phase_failed);
    EXPECT_EQ(said(), (texts{"MES <== @01", "ERR неожиданный ответ"}));
    m.run_startup();
    EXPECT_EQ(said(), (texts{"MES адрес 1", "MES <== $01M", "MES <== ~013000", "MES <== @01",
                             "ERR неожиданный ответ"}));
}

}  // namespace
