// The Modbus master's configuration: the checks of "MBclient" and its read
// functions and registers, the polling list they build, what the master
// publishes from decoded answers, locks and moved addresses, the restart,
// and one engine of each framing driven as its carrier would.
#include "modbus/tm_mb_master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "modbus/qvtm_mb_client.h"
#include "qv/qv_time.h"
#include "tests/core/tm_core_test.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/modbus/tm_mb_master_fixture.h"

using mb_master_test::master;
using mb_master_test::ref;

namespace {

// n "MBRegR" registers of signals s1, s2, ... at the given addresses.
std::string regs(const std::vector<int>& addresses, int first_sig = 1) {
    std::string out;
    int s = first_sig;
    for (int a : addresses) {
        out += ref("MBRegR", "R" + std::to_string(a),
                   "sig=\"s" + std::to_string(s++) + "\" mbn=\"" + std::to_string(a) + "\"");
    }
    return out;
}

std::string fn_read(const std::string& attrs, const std::string& children, const std::string& nm = "F") {
    return ref("MBfnRead", nm, attrs, children);
}

class MbMaster : public mb_master_test::conf_fixture {};

}  // namespace

TEST_F(MbMaster, CheckMessages) {
    const std::string at_m = " : 'MBclient' (pok P / mok M)";
    const std::string at_f = " : 'MBfnRead' (pok P / mok M / 3 F)";
    struct row {
        const char* name;
        std::string body;
        std::string error;
        bool fatal = false;
    } rows[] = {
        {"a working master", master(fn_read("mbrt=\"3\" mbfn=\"3\"", regs({0, 1}))), ""},
        {"no log_sz, even without a log",
         ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" kpsz=\"1\"",
             ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"") +
                 ref("MBclient", "M", "var_ok=\"mok\" kp=\"1\" mbtp=\"2\"")),
         "log_sz от 1 до 10000" + at_m},
        {"mbtp", master("", "mbtp=\"3\""), "mbtp от 0 до 2" + at_m},
        {"mbb2", master("", "mbb2=\"2\""), "mbb2 от 0 до 1" + at_m},
        {"mbb4", master("", "mbb4=\"4\""), "mbb4 от 0 до 3" + at_m},
        {"mbc4", master("", "mbc4=\"2\""), "mbc4 от 0 до 1" + at_m},
        {"log", master("", "log=\"3\""), "log от 0 до 2" + at_m},
        {"log_dd", master("", "log_dd=\"4\""), "log_dd от 0 до 3" + at_m},
        {"kp", master("", "kp=\"256\""), "kp от 0 до 255" + at_m},
        {"kp stays 0-255 when the port's kpsz is 2", master("", "kp=\"300\"", "kpsz=\"2\""),
         "kp от 0 до 255" + at_m},
        {"mbtin", master("", "mbtin=\"2001\""), "mbtin от 0 до 2000" + at_m},
        {"mbpause", master("", "mbpause=\"201\""), "mbpause от 0 до 200" + at_m},
        {"absent mbtin and mbpause",
         ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" kpsz=\"1\"",
             ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"") +
                 ref("MBclient", "M", "var_ok=\"mok\" log_sz=\"1\" kp=\"1\" mbtp=\"2\"")),
         ""},
        {"a master outside a port",
         ref("folder", "D", "", ref("MBclient", "M", "var_ok=\"mok\" log_sz=\"1\"")),
         "родитель должен быть 'port' : 'MBclient' (D / mok M)", true},
        {"a read function outside a master",
         ref("port", "P", "var_ok=\"pok\" log_sz=\"1\"",
             ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"") +
                 fn_read("mbrt=\"3\" mbfn=\"3\"", "")),
         "родитель должен быть 'MBclient' : 'MBfnRead' (pok P / 3 F)", true},
        {"mbrt", master(fn_read("mbrt=\"7\" mbfn=\"3\"", regs({0}))), "mbrt от 1 до 6" + at_f},
        {"mbfn", master(fn_read("mbrt=\"3\" mbfn=\"128\"", regs({0}))),
         "mbfn от 1 до 127 : 'MBfnRead' (pok P / mok M / 128 F)"},
        {"mbgr of a 32-bit read", master(fn_read("mbrt=\"4\" mbfn=\"3\" mbgr=\"3\"", regs({0}))),
         "mbgr одно из 2, 4" + at_f},
        {"mbgr is not read for 16-bit values", master(fn_read("mbrt=\"3\" mbfn=\"3\" mbgr=\"3\"", regs({0}))),
         ""},
        {"a function without registers", master(fn_read("mbrt=\"3\" mbfn=\"3\"", "")),
         "Добавьте в функцию 3 регистры" + at_m},
        {"a second register at an address",
         master(fn_read("mbrt=\"3\" mbfn=\"3\"", regs({5}) + regs({5}, 2))),
         "Регистр с адресом 5 уже есть : 'MBRegR' (pok P / mok M / 3 F / s2 R5)"},
        {"a register without sig", master(fn_read("mbrt=\"3\" mbfn=\"3\"", ref("MBRegR", "R", "mbn=\"1\""))),
         "нужен sig : 'MBRegR' (pok P / mok M / 3 F /  R)"},
        {"a register of an unknown signal",
         master(fn_read("mbrt=\"3\" mbfn=\"3\"", ref("MBRegR", "R", "sig=\"zz\" mbn=\"1\""))),
         "нет сигнала zz : 'MBRegR' (pok P / mok M / 3 F / zz R)"},
        {"a register address over 16 bits",
         master(fn_read("mbrt=\"3\" mbfn=\"3\"", ref("MBRegR", "R", "sig=\"s1\" mbn=\"65536\""))),
         "mbn от 0 до 65535 : 'MBRegR' (pok P / mok M / 3 F / s1 R)"},
        {"a register under a structure",
         master(ref("MBstructR", "S", "mbfn=\"3\"", ref("MBRegR", "R", "sig=\"s1\" mbn=\"1\""))),
         "родитель должен быть 'MBfnRead' : 'MBRegR' (pok P / mok M / 3 S / s1 R)", true},
        {"one signal read twice",
         master(fn_read("mbrt=\"3\" mbfn=\"3\"", regs({1})) +
                fn_read("mbrt=\"3\" mbfn=\"4\"", regs({1}), "G")),
         "сигнал s1 уже записан\r\n : 'MBRegR' (pok P / mok M / 4 G / s1 R1)\r\n : 'MBRegR' (pok P / mok M / "
         "3 F / s1 R1)"},
        {"a system signal",
         master(fn_read("mbrt=\"3\" mbfn=\"3\"", ref("MBRegR", "R", "sig=\"_TUTS\" mbn=\"1\""))),
         "системный _TUTS : 'MBRegR' (pok P / mok M / 3 F / _TUTS R)"},
        {"a structure element type",
         master(ref("MBstructR", "S", "mbfn=\"3\"", ref("MBparR", "E", "sig=\"s1\" mbpt=\"12\""))),
         "mbpt от 1 до 11 : 'MBparR' (pok P / mok M / 3 S / s1 E)", true},
        {"a bit index",
         master(ref("MBstructR", "S", "mbfn=\"3\"", ref("MBparR", "E", "sig=\"s1\" mbpt=\"1\" mbi=\"16\""))),
         "mbi от 0 до 15 : 'MBparR' (pok P / mok M / 3 S / s1 E)", true},
        {"a byte index",
         master(ref("MBstructR", "S", "mbfn=\"3\"", ref("MBparR", "E", "sig=\"s1\" mbpt=\"3\" mbi=\"2\""))),
         "mbi от 0 до 1 : 'MBparR' (pok P / mok M / 3 S / s1 E)", true},
        {"no index above 16 bits",
         master(ref("MBstructR", "S", "mbfn=\"3\"", ref("MBparR", "E", "sig=\"s1\" mbpt=\"4\" mbi=\"9\""))),
         ""},
        {"a date role",
         master(ref("MBstructR", "S", "mbfn=\"3\"", ref("MBparR", "E", "sig=\"s1\" mbpt=\"4\" mbpp=\"7\""))),
         "mbpp от 0 до 6 : 'MBparR' (pok P / mok M / 3 S / s1 E)", true},
        {"bits of one register by index",
         master(ref("MBstructR", "S", "mbfn=\"3\"",
                    ref("MBparR", "A", "sig=\"s1\" mbn=\"4\" mbpt=\"1\" mbi=\"0\"") +
                        ref("MBparR", "B", "sig=\"s2\" mbn=\"4\" mbpt=\"1\" mbi=\"5\""))),
         ""},
        {"a bit index taken",
         master(ref("MBstructR", "S", "mbfn=\"3\"",
                    ref("MBparR", "A", "sig=\"s1\" mbn=\"4\" mbpt=\"1\" mbi=\"5\"") +
                        ref("MBparR", "B", "sig=\"s2\" mbn=\"4\" mbpt=\"1\" mbi=\"5\""))),
         "Регистр с адресом 4 и индексом 5 уже есть : 'MBparR' (pok P / mok M / 3 S / s2 B)"},
        {"a 16-bit element at a taken address",
         master(ref("MBstructR", "S", "mbfn=\"3\"",
                    ref("MBparR", "A", "sig=\"s1\" mbn=\"4\" mbpt=\"1\" mbi=\"5\"") +
                        ref("MBparR", "B", "sig=\"s2\" mbn=\"4\" mbpt=\"4\""))),
         "Регистр с адресом 4 уже есть : 'MBparR' (pok P / mok M / 3 S / s2 B)"},
        {"an element in a folder of the master",
         master(fn_read("mbrt=\"3\" mbfn=\"3\"", regs({0})) +
                ref("folder", "D", "", ref("MBparR", "E", "sig=\"s2\" mbn=\"1\" mbpt=\"4\""))),
         ""},
        {"an element straight under the master",
         master(ref("MBparR", "E", "sig=\"s2\" mbn=\"1\" mbpt=\"4\"")),
         "родитель должен быть 'MBstructR' : 'MBparR' (pok P / mok M / s2 E)", true},
        {"a command output outside MBmodTU",
         master(fn_read("mbrt=\"1\" mbfn=\"1\"", ref("MBtu2", "U", "mbn=\"1\" otp=\"0\" ocmd=\"c1\""))),
         "родитель должен быть 'MBmodTU' : 'MBtu2' (pok P / mok M / 1 F / 1 U)", true},
        {"a status outside MBfnRead",
         master(ref("MBmodTU", "T", "", ref("MBts2", "U", "mbn=\"1\" isig=\"s1\""))),
         "родитель должен быть 'MBfnRead' : 'MBts2' (pok P / mok M / T / 1 U)", true},
        {"two outputs on one coil",
         master(ref("MBmodTU", "T", "",
                    ref("MBtu2", "U", "mbn=\"1\" otp=\"0\" ocmd=\"c1\"") +
                        ref("MBtu2", "V", "mbn=\"1\" otp=\"0\" ocmd=\"c2\""))),
         "Регистр с адресом 1 уже есть : 'MBtu2' (pok P / mok M / T / 1 V)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        tm_reset_auto_name();
        bool fatal = false;
        EXPECT_EQ(c.run(mb_master_test::conf_xml(r.body), &fatal), r.error);
        if (!r.error.empty()) {
            EXPECT_EQ(fatal, r.fatal);
        }
        mb_master_test::stop_channels(c);
    }
}

// The longest span one request may cover passes, one address more fails with
// the addresses it would cover; a structure counts the registers its last
// element reaches.
TEST_F(MbMaster, RangeChecks) {
    const std::string at_m = " : 'MBclient' (pok P / mok M)";
    auto two = [](const std::string& attrs, int a, int b) { return master(fn_read(attrs, regs({a, b}))); };
    auto element = [](int at, int type) {
        return ref("MBparR", "E" + std::to_string(at),
                   "sig=\"s" + std::to_string(at % 7 + 2) + "\" mbn=\"" + std::to_string(at) + "\" mbpt=\"" +
                       std::to_string(type) + "\"");
    };
    auto structure = [&](int last, int type) {
        return master(ref("MBstructR", "S", "mbfn=\"3\"", element(0, 4) + element(last, type)));
    };
    // The wide last element followed by a bit of the same register: the
    // wide one still sets the span.
    auto with_bit = [&](int last, int type) {
        return master(ref(
            "MBstructR", "S", "mbfn=\"3\"",
            element(0, 4) + element(last, type) +
                ref("MBparR", "B", "sig=\"s1\" mbn=\"" + std::to_string(last) + "\" mbpt=\"1\" mbi=\"3\"")));
    };
    struct row {
        const char* name;
        std::string body;
        std::string error;
        int start = 0, count = 0, bit_start = 0, quantity = 0;
    } rows[] = {
        {"125 registers", two("mbrt=\"3\" mbfn=\"3\"", 10, 134), "", 10, 125, 0, 125},
        {"126 registers", two("mbrt=\"3\" mbfn=\"3\"", 10, 135),
         "В функции 3 (адреса с 10 по 135) диапазон адресов превышает 125" + at_m},
        {"125 coils", two("mbrt=\"1\" mbfn=\"1\"", 0, 124), "", 0, 125, 0, 125},
        {"62 values of 32 bits", two("mbrt=\"4\" mbfn=\"3\" mbgr=\"4\"", 10, 71), "", 10, 62, 0, 62},
        {"63 values of 32 bits", two("mbrt=\"6\" mbfn=\"4\" mbgr=\"4\"", 10, 72),
         "В функции 4 (адреса с 10 по 72) диапазон адресов превышает 62" + at_m},
        {"32 bits at every second address", two("mbrt=\"5\" mbfn=\"3\"", 0, 60), "", 0, 31, 0, 31},
        {"32 bits at every second address, past the limit", two("mbrt=\"5\" mbfn=\"3\"", 0, 62),
         "В функции 3 (адреса с 0 по 62) диапазон адресов превышает 62" + at_m},
        {"bits of words count from 0", two("mbrt=\"1\" mbfn=\"3\" mbword=\"7\"", 3, 9), "", 7, 10, 0, 1},
        {"125 bits of words", two("mbrt=\"1\" mbfn=\"3\" mbword=\"7\"", 100, 124), "", 7, 125, 0, 8},
        {"126 bits of words", two("mbrt=\"1\" mbfn=\"3\" mbword=\"7\"", 100, 125),
         "В функции 3 (адреса с 0 по 125) диапазон адресов превышает 125" + at_m},
        {"a structure ending in 16 bits", structure(124, 5), "", 0, 125, 0, 125},
        {"a structure ending in 32 bits", structure(123, 10), "", 0, 124, 0, 125},
        {"a structure whose 32-bit end is one too many", structure(124, 7),
         "В функции 3 (адреса с 0 по 125) диапазон адресов превышает 125" + at_m},
        {"a structure ending in 64 bits", structure(121, 11), "", 0, 122, 0, 125},
        {"a structure whose 64-bit end is one too many", structure(122, 8),
         "В функции 3 (адреса с 0 по 125) диапазон адресов превышает 125" + at_m},
        {"a 64-bit end with a later bit of its register", with_bit(121, 11), "", 0, 122, 0, 125},
        {"a 64-bit end with a later bit of its register, one too many", with_bit(122, 8),
         "В функции 3 (адреса с 0 по 125) диапазон адресов превышает 125" + at_m},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        tm_reset_auto_name();
        EXPECT_EQ(c.run(mb_master_test::conf_xml(r.body)), r.error);
        if (r.error.empty()) {
            tm_mb_master* mb = c.named<tm_mb_master>("M");
            ASSERT_NE(mb, nullptr);
            ASSERT_EQ(mb->requests().size(), 1u);
            tm_mb_request* q = mb->requests().front();
            EXPECT_EQ(q->start, r.start);
            EXPECT_EQ(q->count, r.count);
            EXPECT_EQ(q->bit_start, r.bit_start);
            // The engine's frame asks for what the check allowed.
            std::unique_ptr<qvCODE::qv_buf_parser> engine(mb->create(nullptr, ""));
            EXPECT_EQ(q->quantity, r.quantity);
        }
        mb_master_test::stop_channels(c);
    }
}

namespace {

// Status signals t1 to t4.
const std::string k_status_sigs =
    "<ref tp=\"sig\" a=\"1\" var=\"t1\"/><ref tp=\"sig\" a=\"1\" var=\"t2\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"t3\"/><ref tp=\"sig\" a=\"1\" var=\"t4\"/>";

// Writes the value into every entry of the request at the address, as the
// engine's decoder does.
void decoded(tm_mb_request* r, unsigned address, double value) {
    const auto range = r->regs.equal_range(static_cast<uint16_t>(address));
    for (auto it = range.first; it != range.second; ++it) it->second.value = value;
}

class MbMasterValues : public mb_master_test::conf_fixture {
protected:
    void SetUp() override {
        const std::string body =
            master(fn_read("mbrt=\"6\" mbfn=\"3\" mbgr=\"4\"",
                           ref("MBRegR", "RA", "sig=\"s1\" mbn=\"0\" mbf=\"0.5\"") +
                               ref("MBRegR", "RB", "sig=\"s2\" mbn=\"1\" mbf=\"5\" apperc=\"1\"") +
                               ref("MBRegR", "RC", "sig=\"s3\" mbn=\"2\"")) +
                   fn_read("mbrt=\"1\" mbfn=\"2\"",
                           ref("MBts2", "T", "mbn=\"0\" isig=\"t1\" ito=\"100\"") +
                               ref("MBts2", "P1", "mbn=\"1\" isig=\"t3\" ict=\"1\"") +
                               ref("MBts2", "P2", "mbn=\"2\" isig=\"t3\" ict=\"2\""),
                           "G") +
                   ref("MBmodTU", "O", "", ref("MBtu2", "U", "mbn=\"5\" otp=\"0\" ocmd=\"c1\" osig=\"t2\"")));
        ASSERT_EQ(run(body, k_status_sigs), "");
        regs_ = requests()[0];
        bits_ = requests()[1];
        coils_ = requests()[2];
    }
    tm_mb_request* regs_ = nullptr;
    tm_mb_request* bits_ = nullptr;
    tm_mb_request* coils_ = nullptr;
};

}  // namespace

// Registers publish what leaves the dead band; a value that is no number
// publishes 0 invalid, and the next valid one is published whatever the band.
TEST_F(MbMasterValues, RegistersLeaveTheDeadBand) {
    struct step {
        double s1, s2, s3;
        std::vector<double> p1, p2, p3;  // what each publishes
    } steps[] = {
        {10, 100, 7, {10}, {100}, {7}},             // the first values leave aBAD
        {10.3, 104, 7, {}, {}, {7}},                // within 0.5 and within 5 %; no band: every value
        {10.6, 94, 7, {10.6}, {94}, {7}},           // out of both
        {NAN, INFINITY, -INFINITY, {0}, {0}, {0}},  // invalid
        // Still invalid: within the absolute band; a relative band around 0
        // and no band publish every value.
        {NAN, INFINITY, NAN, {}, {0}, {0}},
        {0.2, 0.01, 0, {0.2}, {0.01}, {0}},  // valid again, within the bands of 0
    };
    int i = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(i++);
        decoded(regs_, 0, s.s1);
        decoded(regs_, 1, s.s2);
        decoded(regs_, 2, s.s3);
        const long long before = qvCODE::qv_NowMs();
        m()->on_values(regs_, 0);
        EXPECT_EQ(take_numbers("s1"), s.p1);
        EXPECT_EQ(take_numbers("s2"), s.p2);
        EXPECT_EQ(take_numbers("s3"), s.p3);
        const tm_aperture& a = named<tm_mb_reg_read>("RA")->state;
        const bool invalid = !std::isfinite(s.s1);
        EXPECT_EQ(a.value.flags, invalid ? aBAD : 0u);
        std::vector<muDS> oks = take_oks(&a);
        EXPECT_EQ(oks.size(), s.p1.size());
        for (const muDS& v : oks) {
            EXPECT_GE(v.time, before);
            EXPECT_EQ(v.flags, invalid ? aBAD : 0u);
        }
    }
    EXPECT_EQ(named<tm_mb_reg_read>("RB")->state.band, -0.05);
}

// Statuses and command states publish a change of value or validity only;
// a status that turns again within "ito" waits until it holds.
TEST_F(MbMasterValues, StatusesAndOutputsOnChange) {
    const long long t0 = 1700000000000LL;
    struct step {
        long long at;
        double status, coil;
        std::vector<double> t1, t2;
    } steps[] = {
        {t0, 1, 0, {1}, {0}},        // first values: valid now
        {t0 + 10, 1, 0, {}, {}},     // unchanged
        {t0 + 50, 0, 1, {}, {1}},    // the status turned within 100 ms of its change
        {t0 + 90, 1, 1, {}, {}},     // and back: nothing happened
        {t0 + 150, 0, 0, {0}, {0}},  // now it holds
    };
    int i = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(i++);
        decoded(bits_, 0, s.status);
        decoded(coils_, 5, s.coil);
        m()->on_values(bits_, s.at);
        m()->on_values(coils_, s.at);
        const std::vector<muDS> t1 = take_values("t1");
        std::vector<double> t1v;
        for (const muDS& v : t1) {
            t1v.push_back(v.value);
            EXPECT_EQ(v.time, s.at);
            EXPECT_EQ(v.flags, 0u);
        }
        EXPECT_EQ(t1v, s.t1);
        EXPECT_EQ(take_numbers("t2"), s.t2);
    }
    // After the invalid mark a command state publishes again though unchanged.
    m()->mark_invalid(false);
    clear_record();
    decoded(coils_, 5, 0);
    m()->on_values(coils_, t0 + 200);
    EXPECT_EQ(take_numbers("t2"), std::vector<double>{0});
}

// The restart of the watch loop marks every point invalid with the current
// time; the signals keep their values; the second side of a pair publishes
// its state alone. Nothing happens while the core stops its objects.
TEST_F(MbMasterValues, RestartMarksEveryValueInvalid) {
    decoded(regs_, 0, 1);
    decoded(regs_, 1, 2);
    decoded(regs_, 2, 3);
    m()->on_values(regs_, 0);
    apply_record();
    clear_record();
    // The status signals as the store restored them.
    set_restored("t1", 1, 0, 1000);
    set_restored("t2", 0, 0, 1000);
    set_restored("t3", 1, 0, 1000);
    conf.core.stopping = 1;
    m()->restart();
    EXPECT_TRUE(take_values("s1").empty());
    conf.core.stopping = 0;
    const long long before = qvCODE::qv_NowMs();
    m()->restart();
    const std::pair<const char*, double> kept[] = {{"s1", 1}, {"s2", 2}, {"s3", 3},
                                                   {"t1", 1}, {"t2", 0}, {"t3", 1}};
    for (const auto& k : kept) {
        SCOPED_TRACE(k.first);
        const std::vector<muDS> v = take_values(k.first);
        ASSERT_EQ(v.size(), 1u) << "the pair's signal only from its first side";
        EXPECT_EQ(v[0].value, k.second);
        EXPECT_TRUE(v[0].flags & aBAD);
        EXPECT_GE(v[0].time, before);
    }
    EXPECT_EQ(take_values("s1").size(), 0u);
    EXPECT_EQ(take_oks(&named<tm_mb_ts2>("P2")->state).size(), 1u);
    EXPECT_EQ(take_oks(&named<tm_mb_reg_read>("RC")->state).size(), 1u);
    // Only the valid ones again.
    decoded(regs_, 0, 5);
    decoded(regs_, 1, NAN);
    m()->on_values(regs_, 0);
    clear_record();
    m()->mark_invalid(true);
    EXPECT_EQ(take_values("s1").size(), 1u);
    EXPECT_EQ(take_values("s2").size(), 0u);
}

// A double point in its intermediate position waits for its window ("its"
// 60 s) while a single status of the same answer goes out; the held one
// stays queued, once, while single statuses come and go behind it, until its
// signal turns invalid and the wait ends.
TEST_F(MbMaster, HeldDoublePointWaitsBesideSingleStatuses) {
    const std::string body = master(fn_read(
        "mbrt=\"1\" mbfn=\"2\"", ref("MBts2", "T", "mbn=\"0\" isig=\"t1\"") +
                                     ref("MBts2", "P1", "mbn=\"1\" isig=\"t3\" ict=\"1\" its=\"60\"") +
                                     ref("MBts2", "P2", "mbn=\"2\" isig=\"t3\" ict=\"2\"")));
    ASSERT_EQ(run(body, k_status_sigs), "");
    tm_mb_request* bits = requests()[0];
    struct step {
        double single, first;
        uint32_t t3_flags;  // the pair's signal as the table holds it
        std::vector<double> t1;
        bool pair_checked;  // the first answer: both sides report, unchecked
        std::vector<double> t3;
    } steps[] = {
        {1, 1, 0, {1}, false, {}},    // both sides known
        {0, 0, 0, {0}, true, {}},     // both sides off: held for the window
        {1, 0, 0, {1}, true, {}},     // the single status passes the held one
        {1, 0, aBAD, {}, true, {0}},  // an invalid signal ends the wait: once
        {1, 0, aBAD, {}, true, {}},
    };
    int i = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(i++);
        set_current("t3", 1, s.t3_flags);
        decoded(bits, 0, s.single);
        decoded(bits, 1, s.first);
        decoded(bits, 2, 0);
        m()->on_values(bits, 0);
        EXPECT_EQ(take_numbers("t1"), s.t1);
        const std::vector<muDS> t3 = take_values("t3");
        if (!s.pair_checked) continue;
        std::vector<double> numbers;
        for (const muDS& v : t3) {
            numbers.push_back(v.value);
            EXPECT_TRUE(v.flags & aUNC);
        }
        EXPECT_EQ(numbers, s.t3);
    }
}

// An invalid mark never puts a value of its own in a signal: a restored
// value and a live one stay with aBAD added; a signal that never had a
// value gets nothing; the point state is marked and published in each case.
TEST_F(MbMasterValues, AnInvalidMarkKeepsTheSignalsValue) {
    struct {
        const char* name;
        bool restored;  // 42 with aHAND from the store
        bool live;      // 7 decoded since
        bool updated;
        double value;
        uint32_t flags;
    } rows[] = {
        {"restored", true, false, true, 42, aBAD | aHAND},
        {"live", false, true, true, 7, aBAD},
        {"live over restored", true, true, true, 7, aBAD},
        {"never valued", false, false, false, 0, 0},
    };
    tm_aperture& a = named<tm_mb_reg_read>("RA")->state;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        a.value = muDS{0, aBAD, 0};
        set_restored("s1", 0, muds_initial_flags, tm_program_start_ms());
        if (r.restored) set_restored("s1", 42, aHAND, 1700000000000LL);
        if (r.live) {
            decoded(regs_, 0, 7);
            m()->on_values(regs_, 0);
            apply_record();
        }
        clear_record();
        const long long before = qvCODE::qv_NowMs();
        m()->mark_invalid(false);
        const std::vector<muDS> v = take_values("s1");
        if (r.updated) {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].value, r.value);
            EXPECT_EQ(v[0].flags, r.flags);
            EXPECT_GE(v[0].time, before);
        } else {
            EXPECT_TRUE(v.empty());
        }
        EXPECT_EQ(a.value.flags, aBAD);
        EXPECT_GE(a.value.time, before);
        EXPECT_EQ(take_oks(&a).size(), 1u);
    }
}

// The requests in document order with their registers: value types and
// signedness, word mode, structure elements, command states, and the ids of
// their point states.
TEST_F(MbMaster, PollingList) {
    const std::string body = master(
        fn_read("mbrt=\"2\" mbfn=\"3\"", ref("MBRegR", "A", "sig=\"s1\" mbn=\"10\"") +
                                             ref("MBRegR", "B", "sig=\"s2\" mbn=\"11\" su=\"2\"") +
                                             ref("MBRegR", "C", "sig=\"s3\" mbn=\"14\" su=\"1\"")) +
        fn_read(
            "mbrt=\"3\" mbfn=\"4\"",
            ref("MBRegR", "D", "sig=\"s4\" mbn=\"0\"") + ref("MBRegR", "E", "sig=\"s5\" mbn=\"1\" su=\"1\""),
            "G") +
        ref("folder", "X", "",
            fn_read("mbrt=\"1\" mbfn=\"3\" mbword=\"7\"", ref("MBRegR", "H", "sig=\"s6\" mbn=\"3\""), "W")) +
        ref("MBstructR", "S", "mbfn=\"3\"",
            ref("MBparR", "I", "sig=\"s7\" mbn=\"20\" mbpt=\"1\" mbi=\"3\"") +
                ref("MBparR", "J", "sig=\"s8\" mbn=\"21\" mbpt=\"6\" mbpp=\"1\" mbi=\"1\"")) +
        ref("MBmodTU", "O", "", ref("MBtu2", "U", "mbn=\"5\" otp=\"0\" ocmd=\"c1\"")));
    ASSERT_EQ(run(body), "");
    struct entry {
        unsigned key;
        int kind, type, index, role;
        const char* id;
    };
    struct req {
        int value_type, fn, start, count, word_mode;
        std::vector<entry> entries;
    } expected[] = {
        {2,
         3,
         10,
         5,
         0,
         {{10, 0, 1, 0, 0, "_mok_i3_10_1"},
          {11, 0, 0, 0, 0, "_mok_i3_11_2"},
          {14, 0, 1, 0, 0, "_mok_i3_14_3"}}},
        {3, 4, 0, 2, 0, {{0, 0, 0, 0, 0, "_mok_i4_0_4"}, {1, 0, 1, 0, 0, "_mok_i4_1_5"}}},
        {1, 3, 7, 4, 1, {{3, 0, 0, 0, 0, "_mok_i3_7_3_6"}}},
        {0, 3, 20, 2, 0, {{20, 1, 1, 3, 0, "_mok_20_7"}, {21, 1, 6, 0, 1, "_mok_21_8"}}},
        {1, 1, 5, 1, 0, {{5, 3, 0, 0, 0, "_mok_i1_5_9"}}},
    };
    const std::vector<tm_mb_request*> list = requests();
    ASSERT_EQ(list.size(), 5u);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        const tm_mb_request& r = *list[i];
        const req& e = expected[i];
        EXPECT_EQ(r.value_type, e.value_type);
        EXPECT_EQ(r.fn, e.fn);
        EXPECT_EQ(r.start, e.start);
        EXPECT_EQ(r.count, e.count);
        EXPECT_EQ(r.word_mode, e.word_mode);
        EXPECT_EQ(r.locked, 0);
        ASSERT_EQ(r.regs.size(), e.entries.size());
        auto it = r.regs.begin();
        for (const entry& x : e.entries) {
            SCOPED_TRACE(x.id);
            EXPECT_EQ(it->first, x.key);
            EXPECT_EQ(it->second.kind, x.kind);
            EXPECT_EQ(it->second.type, x.type);
            EXPECT_EQ(it->second.index, x.index);
            EXPECT_EQ(it->second.date_role, x.role);
            const auto st = conf.core.ok_states.find(x.id);
            ASSERT_NE(st, conf.core.ok_states.end());
            EXPECT_EQ(st->second->value.flags, aBAD);
            EXPECT_EQ(st->second->value.time, 0);
            ++it;
        }
    }
    EXPECT_EQ(named<tm_mb_reg_read>("A")->state.signal, sig("s1"));
    EXPECT_EQ(named<tm_mb_tu2>("U")->state.signal, sig("_TUTS")) << "no osig";
    EXPECT_EQ(named<tm_mb_reg_read>("A")->title(), "s1 A");
    EXPECT_EQ(named<tm_mb_func_read>("G")->title(), "4 G");
    EXPECT_EQ(named<tm_mb_tu2>("U")->title(), "5 U");
    EXPECT_TRUE(m()->nothing_to_take() == false) << "an output takes commands";
    EXPECT_EQ(m()->params().kp, 1);
    EXPECT_EQ(m()->params().mbtin, 100);
    EXPECT_EQ(m()->params().ok, static_cast<qvCODE::qvtm_OK*>(m()));
    EXPECT_EQ(named<tm_port>("P")->shared_in_size(), 560);
}

// Warnings that do not stop the load: a port address size that is not 1,
// and a master without read functions.
TEST_F(MbMaster, Warnings) {
    tm_test::temp_dir dir;
    qvCODE::qv_log log;
    ASSERT_TRUE(log.open(dir.file("core.log").c_str(), 1000000, 0));
    conf.core.log = &log;
    ASSERT_EQ(run(master("", "", "kpsz=\"2\"")), "");
    log.close();
    const std::string text = tm_test::read_file(dir.file("core.log"));
    EXPECT_NE(text.find(" | WAR | Параметр 'kpsz' игнорируется : 'MBclient' (pok P / mok M)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" | WAR | Добавьте 'MBfnRead'"), std::string::npos) << text;
    EXPECT_TRUE(m()->nothing_to_take());
    conf.core.log = nullptr;
}

// "varactive" locks while it is 0, uncertain or invalid; "mbaddrsig" moves
// its requests with their registers (in word mode the word address). Both
// take the signals' current state when an engine starts and their changes
// while it runs; the consumers go with the last engine.
TEST_F(MbMaster, LocksAndMovedAddresses) {
    const std::string body = master(
        fn_read("mbrt=\"3\" mbfn=\"3\" varactive=\"lk\" mbaddrsig=\"ad\"",
                ref("MBRegR", "A", "sig=\"s1\" mbn=\"10\"") + ref("MBRegR", "B", "sig=\"s2\" mbn=\"11\"") +
                    ref("MBRegR", "D", "sig=\"s3\" mbn=\"14\"")) +
        fn_read("mbrt=\"3\" mbfn=\"4\" varactive=\"lk\"", regs({0}, 4), "G") +
        fn_read("mbrt=\"1\" mbfn=\"3\" mbword=\"7\" mbaddrsig=\"ad\"", regs({3}, 5), "W"));
    ASSERT_EQ(run(body), "");
    const std::vector<tm_mb_request*> r = requests();
    auto keys = [](const tm_mb_request* q) {
        std::vector<unsigned> k;
        for (const auto& kv : q->regs) k.push_back(kv.first);
        return k;
    };
    ASSERT_EQ(keys_of("lk").size(), 1u) << "one link per signal";
    ASSERT_EQ(keys_of("ad").size(), 1u);
    const void* lock_key = keys_of("lk")[0];
    const void* address_key = keys_of("ad")[0];
    EXPECT_NE(lock_key, address_key);

    set_current("lk", 1);
    set_current("ad", 100);
    std::unique_ptr<qvCODE::qv_buf_parser> engine(m()->create(nullptr, "127.0.0.1"));
    ASSERT_TRUE(engine);
    EXPECT_EQ(conf.core.pending.count(lock_key), 1u);
    EXPECT_EQ(conf.core.pending.count(address_key), 1u);
    EXPECT_EQ(conf.core.pending.count(m()->consumer_key()), 0u) << "nothing to write";
    EXPECT_EQ(r[0]->locked, 0);
    EXPECT_EQ(r[0]->start, 100);
    EXPECT_EQ(keys(r[0]), (std::vector<unsigned>{100, 101, 104}));
    EXPECT_EQ(r[2]->start, 100);
    EXPECT_EQ(keys(r[2]), std::vector<unsigned>{3}) << "bits keep their numbers";
    EXPECT_EQ(r[0]->quantity, 5) << "the frame was built after the move";
    EXPECT_EQ(r[0]->frame[2] << 8 | r[0]->frame[3], 100);

    struct lock_step {
        double value;
        uint32_t flags;
        int locked;
    } locks[] = {{0, 0, 1}, {1, 0, 0}, {1, aBAD, 1}, {5, 0, 0}, {1, aUNC, 1}, {-1, 0, 0}};
    for (const lock_step& s : locks) {
        SCOPED_TRACE(s.value);
        change("lk", s.value, s.flags);
        m()->update_locks();
        EXPECT_EQ(r[0]->locked, s.locked);
        EXPECT_EQ(r[1]->locked, s.locked);
        EXPECT_EQ(r[2]->locked, 0);
    }

    EXPECT_EQ(m()->take_address_changes(), 0) << "nothing pending";
    change("ad", 20.7);
    EXPECT_EQ(m()->take_address_changes(), 1);
    EXPECT_EQ(r[0]->start, 20);
    EXPECT_EQ(keys(r[0]), (std::vector<unsigned>{20, 21, 24}));
    EXPECT_EQ(r[0]->expected, 0) << "its frame is built again";
    EXPECT_EQ(r[0]->addr_invalid, 0);
    EXPECT_EQ(r[2]->start, 20);
    change("ad", 30, aBAD);
    EXPECT_EQ(m()->take_address_changes(), 1);
    EXPECT_EQ(r[0]->addr_invalid, 1);
    EXPECT_EQ(r[2]->addr_invalid, 1);
    EXPECT_EQ(r[1]->addr_invalid, 0);

    engine.reset();
    EXPECT_EQ(conf.core.pending.count(lock_key), 0u);
    EXPECT_EQ(conf.core.pending.count(address_key), 0u);

    // An invalid address at the start leaves the request aside.
    set_current("ad", 0, aBAD | aINIT);
    engine.reset(m()->create(nullptr, ""));
    EXPECT_EQ(r[0]->addr_invalid, 1);
}

// "mbtp" picks the framing; the engine polls the list and what it decodes
// reaches the signals, with the master available after its first answer.
TEST_F(MbMaster, EnginesPollTheList) {
    struct row {
        const char* name;
        int mbtp;
    } rows[] = {{"RTU", 0}, {"ASCII", 1}, {"TCP", 2}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        tm_test::conf_builder c;
        tm_reset_auto_name();
        ASSERT_EQ(c.run(mb_master_test::conf_xml(master(fn_read("mbrt=\"3\" mbfn=\"3\"", regs({0, 1})),
                                                        "mbtp=\"" + std::to_string(w.mbtp) + "\""))),
                  "");
        tm_mb_master* mb = c.named<tm_mb_master>("M");
        std::unique_ptr<qvCODE::qv_buf_parser> e(mb->create(nullptr, ""));
        ASSERT_TRUE(e);
        EXPECT_EQ(mb->last_engine(), e.get());
        switch (w.mbtp) {
            case 0:
                EXPECT_NE(dynamic_cast<qvCODE::qvtm_mb_client_RTU*>(e.get()), nullptr);
                break;
            case 1:
                EXPECT_NE(dynamic_cast<qvCODE::qvtm_mb_client_coder_ASCII*>(e.get()), nullptr);
                break;
            default:
                EXPECT_NE(dynamic_cast<qvCODE::qvtm_mb_client_TCP*>(e.get()), nullptr);
                break;
        }
        if (w.mbtp != 2) {
            e.reset();
            mb_master_test::stop_channels(c);
            continue;
        }
        mb->start();
        tm_test::engine_harness d(*e, mb_test::on_port());
        EXPECT_EQ(tm_test::hex(d.pass()), "00 01 00 00 00 06 01 03 00 00 00 02");
        d.pass(mb_test::mbap(1, {0x01, 0x03, 0x04, 0x00, 0x0A, 0xFF, 0xF5}));
        std::vector<double> s1, s2, ok;
        {
            tm_rlock l(&c.core.values_mutex);
            for (const tUPD& u : c.core.values) {
                if (u.sig == c.sig("s1")) s1.push_back(u.value.value);
                if (u.sig == c.sig("s2")) s2.push_back(u.value.value);
                if (u.sig == c.sig("mok")) ok.push_back(u.value.value);
            }
        }
        EXPECT_EQ(s1, std::vector<double>{10});
        EXPECT_EQ(s2, std::vector<double>{65525});
        EXPECT_EQ(ok, std::vector<double>{1}) << "available after the first answer";
        EXPECT_TRUE(mb->is_ok());
        e.reset();
        EXPECT_FALSE(mb->is_ok()) << "the engine's end reports the link down";
        mb_master_test::stop_channels(c);
    }
}

// The own log: none without "log"; with it the traffic selection, of which
// the ASCII coder keeps only the answer data.
TEST_F(MbMaster, OwnLog) {
    tm_core_test::installation inst;
    struct row {
        const char* name;
        std::string attrs;
        bool has_log;
        int log_dd;
    } rows[] = {
        {"no log", "log=\"0\" log_dd=\"3\"", false, 3},
        {"TCP", "log=\"2\" log_dd=\"3\"", true, 3},
        {"ASCII", "mbtp=\"1\" log=\"2\" log_dd=\"3\"", true, 0},
        {"ASCII without a log", "mbtp=\"1\" log=\"0\" log_dd=\"3\"", false, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        tm_reset_auto_name();
        ASSERT_EQ(
            c.run(mb_master_test::conf_xml(master(fn_read("mbrt=\"3\" mbfn=\"3\"", regs({0})), r.attrs))),
            "");
        tm_mb_master* mb = c.named<tm_mb_master>("M");
        EXPECT_EQ(mb->params().log != nullptr, r.has_log);
        EXPECT_EQ(mb->log(), mb->params().log);
        EXPECT_EQ(mb->params().log_dd, r.log_dd);
        if (r.has_log) {
            EXPECT_EQ(mb->params().log->file_path(), tm_path_log_file("mok", true));
            EXPECT_EQ(c.named<tm_port>("P")->shared_in_size(),
                      r.attrs.find("mbtp=\"1\"") != std::string::npos ? 1120 : 560);
        }
        mb_master_test::stop_channels(c);
    }
}
