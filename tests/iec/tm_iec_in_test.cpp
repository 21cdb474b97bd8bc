// The controlling station's objects loaded and checked from small conf.xml
// documents on the fake core: "iecIn", "asduIn", "objIn", "cmdSend",
// "iecPar" and their IEC 103 forms, their messages and what they put into
// the link's parameters; the input's received values, object states and
// link loss; the commands it makes of command-signal changes and of the
// return-signal supervision on the moved clock; and the road through the
// ASDU engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_canal.h"
#include "iec/qvtm_asdu.h"
#include "iec/tm_iec.h"
#include "iec/tm_iec_in.h"
#include "iec/tm_tu_out.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/core/tm_core_test.h"
#include "tests/iec/iec_conf_support.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;

namespace {

// Message templates for the fake catalog, with the placeholders between percent signs. They are
// kept short so that a test can expect a finished text: refCheckParInt with asdu_addr, 1 and 255
// becomes "asdu_addr от 1 до 255". Changing a template here changes the texts expected in
// TheCheckMessages, TheIec103Forms and OneInputPerLink.
const char* const k_catalog =
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
    "refCheckOne=только один %type_par%\n"
    "refCheckParIf=нет %xml_par%\n"
    "refCheckSig=нет сигнала %xml_par%\n"
    "refCheckSigNo=%xml_par%: нет сигнала %sig_var%\n"
    "refCheckSigSys=%xml_par%: системный %sig_var%\n"
    "refCheckSigUse=%xml_par%: занят %sig_var%\n";
const char* const k_messages = R"({"refCheckParentTp": "родитель должен быть '%parent_type%'"})";

// Builds one configuration element. Without children the tag closes itself, otherwise the children
// stand between an opening and a closing tag. The attributes go in as they are, so the caller
// supplies their quotes and any XML escaping.
std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

// Status signals s1..s9, measurements m1..m3, command signals K1..K3 and
// the return signals R1, R2; "A" has an ageing period.
std::string doc(const std::string& body) {
    std::string sigs;
    // lok, cok and pok are the state signals that the link, channel and port builders below name
    // in var_ok. They must exist here as well as the signals the points use.
    for (const char* n :
         {"lok", "cok", "pok", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "R1", "R2"})
        sigs += ref("sig", "var=\"" + std::string(n) + "\"");
    for (const char* n : {"m1", "m2", "m3"})
        sigs += ref("sig", "var=\"" + std::string(n) + "\" sigtp=\"2\" sigpr=\"3\"");
    for (const char* n : {"K1", "K2", "K3"})
        sigs += ref("sig", "var=\"" + std::string(n) + "\" sigtp=\"2\" sigpr=\"6\" sigcmd=\"1\"");
    sigs += ref("sig", "var=\"A\" old=\"5\"");
    // The sig elements have no children and close themselves, so the first closing ref tag of the
    // text is the one that ends SIGS. AnObjectStateIdOver100Characters relies on this when it
    // inserts one more signal.
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"1\"", sigs) + body + "</REFs>";
}

// An iec104 (common address and cause of two octets, object address of
// three unless said) around an iecIn with the given children.
std::string link104(const std::string& input_attrs, const std::string& asdus,
                    const std::string& link_attrs = "") {
    // The default lengths are left out as soon as link_attrs names asdu_numlen, because an XML
    // element may not carry the same attribute twice. A caller that sets asdu_numlen must
    // therefore give asdu_prlen and asdu_addrlen too.
    const std::string lengths = link_attrs.find("asdu_numlen") == std::string::npos
                                    ? "asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" "
                                    : "";
    return ref("iec104",
               "nm=\"L\" var_ok=\"lok\" " + lengths + link_attrs +
                   " apdu_act=\"1\" apdu_k=\"12\" apdu_w=\"8\" apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" "
                   "apdu_t3=\"20\"",
               ref("canalTCP", "nm=\"C\" var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1\"") +
                   ref("iecIn", "nm=\"I\" " + input_attrs, asdus));
}

// An iec103 under a port around an iecIn103.
std::string link103(const std::string& asdus) {
    // The nesting differs from link104: here the channel and the link are siblings under the port,
    // while an iec104 holds its channel as a child.
    return ref(
        "port", "nm=\"P\" var_ok=\"pok\" log_sz=\"1\" kpsz=\"1\"",
        ref("canalTCP", "nm=\"C\" var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1\"") +
            ref("iec103", "nm=\"L\" var_ok=\"lok\" m101=\"0\" kp=\"1\"", ref("iecIn103", "nm=\"I\"", asdus)));
}

// The object is named after its common address, so address 1 is found as "A1" through conf.named.
std::string asdu(int ca, const std::string& children, const std::string& attrs = "") {
    return ref("asduIn",
               "nm=\"A" + std::to_string(ca) + "\" asdu_addr=\"" + std::to_string(ca) + "\" " + attrs,
               children);
}

// The name comes from the object address alone. Two ASDUs with the same object address give two
// objects of one name, so a lookup such as "o7" is useful only where either of them would do.
std::string obj(int addr, int tpi, const std::string& sig, const std::string& attrs = "") {
    return ref("objIn", "nm=\"o" + std::to_string(addr) + "\" addr=\"" + std::to_string(addr) + "\" tpi=\"" +
                            std::to_string(tpi) + "\" sig=\"" + sig + "\" " + attrs);
}

// Takes tpc where obj takes tpi, and its name starts with "c". Options such as se, tudt, tutp and
// retsig go through attrs.
std::string cmd(int addr, int tpc, const std::string& sig, const std::string& attrs = "") {
    return ref("cmdSend", "nm=\"c" + std::to_string(addr) + "\" addr=\"" + std::to_string(addr) +
                              "\" tpc=\"" + std::to_string(tpc) + "\" sig=\"" + sig + "\" " + attrs);
}

std::string par(int addr, const std::string& attrs) {
    return ref("iecPar",
               "nm=\"p" + std::to_string(addr) + "\" paraddr=\"" + std::to_string(addr) + "\" " + attrs);
}

typedef std::vector<std::string> cmds;

bool starts(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Each test gets its own configuration on the fake core. The helpers divide the work: set() stores
// a signal's current value without queuing anything, change() queues a change without storing it,
// and next() asks the input for one command as an engine would. A test of the supervision needs
// set(), a test of changes needs change().
class IecIn : public ::testing::Test {
protected:
    IecIn() : catalog(k_catalog, k_messages) {}
    // The channels are stopped in the destructor body because the members, conf among them, are
    // destroyed only after it has run.
    ~IecIn() override { stop_channels(conf); }

    // Returns the error text of the load, so an empty string means that the document was accepted.
    // Tests assert this before they use input() or link_par().
    std::string run(const std::string& body) { return conf.run(doc(body)); }
    // Static, so it cannot touch the fixture's conf: a failing document leaves nothing behind for
    // the next row of a table.
    static std::string error_of(const std::string& body, bool* fatal = nullptr) {
        return iec_test::error_of(doc(body), fatal);
    }
    static void stop_channels(tm_test_conf& c) { iec_test::stop_channels(c); }
    tm_iec_in* input() { return conf.named<tm_iec_in>("I"); }
    qvtm_ASDU_par& link_par() { return *conf.named<tm_ref>("L")->as_asdu_par(); }
    tm_sig* sig(const char* n) { return conf.sig(n); }

    // A change of the signal as CALC hands it to the input's pending list.
    void change(const char* name, double v, uint32_t flags = 0, long long time = 1709251200123LL) {
        // The pending lists belong to the consumers and are reached under consumer_mutex, both
        // here and in pending(). The list is found by the input's address.
        tm_rlock l(&conf.core.consumer_mutex);
        auto it = conf.core.pending.find(static_cast<const void*>(input()));
        // A failed ASSERT leaves this helper but not the test that called it. It fails for an
        // input without commands, since such an input has no pending list.
        ASSERT_NE(it, conf.core.pending.end()) << "the input is a consumer";
        tm_upd_list_push(*it->second, sig(name), muDS{v, flags, time});
    }
    size_t pending() {
        tm_rlock l(&conf.core.consumer_mutex);
        auto it = conf.core.pending.find(static_cast<const void*>(input()));
        // Zero stands both for an empty list and for an input that is no consumer, so a test that
        // must tell them apart looks into conf.core.pending itself.
        return it == conf.core.pending.end() ? 0 : it->second->size();
    }
    // A signal's current value, as CALC leaves it.
    void set(const char* name, double v, uint32_t flags = 0) {
        tm_rlock l(&conf.core.signal_mutex);
        // Both fields are written because they are separate states of the signal: the link loss
        // test later overwrites input alone and gets another result.
        sig(name)->value = muDS{v, flags, 1709251200000LL};
        sig(name)->input = sig(name)->value;
    }
    // "address:value" of the next command, "select" marked; "" for none.
    // The commands of up to three calls, as an engine keeps asking.
    cmds drain() {
        // An empty answer does not end the loop. The supervision can answer one call with nothing,
        // at the end of a round, and the following call with a command, as
        // APendingChangeComesFirst shows.
        cmds got;
        for (int i = 0; i < 3; ++i) {
            const std::string s = next();
            if (!s.empty()) got.push_back(s);
        }
        return got;
    }
    // Writes common address, object address and value, for example "1/10:1 select". %g keeps six
    // significant digits, so 2/3 reads 0.666667; a test that needs the exact value looks at last,
    // which is left unchanged when there is no command.
    std::string next() {
        t_iec_command c;
        if (!input()->next_command(c)) return "";
        char buf[96];
        std::snprintf(buf, sizeof buf, "%d/%d:%g%s%s", c.ca, c.addr, c.value, c.select ? " select" : "",
                      c.with_time ? " tagged" : "");
        last = c;
        return buf;
    }
    // The fake core collects what it is handed and does not empty these lists between steps. A
    // test clears them before the step whose output it counts.
    void clear_handed_over() {
        conf.core.values.clear();
        conf.core.oks.clear();
    }

    // The catalog is declared before conf and so is constructed first and destroyed last, which
    // keeps the message texts available for the whole life of the configuration.
    tm_test_catalog catalog;
    tm_test_conf conf;
    t_iec_command last;
};

}  // namespace

// ---- checks ----

TEST_F(IecIn, TheCheckMessages) {
    struct row {
        std::string body;
        const char* message;
        bool fatal;
    };
    const std::string a1 = asdu(1, obj(7, 1, "s1"));
    // The upper address limits follow the link's octet lengths: one octet gives 255, two give
    // 65535 and three give 16777215, which is 2^24 - 1. Zero is refused for both kinds of address.
    // The error is expected to be fatal where the parent is wrong and for a tutp out of range, and
    // not fatal in the other rows, such as missing signals and duplicates.
    const row rows[] = {
        {link104("", ""), "Добавьте 'asduIn' в ", false},
        {ref("INPUT", "nm=\"X\"", ref("iecIn", "nm=\"I\"", a1)), "Родитель не принимает ASDU", true},
        {link104("", a1) + "", "", false},
        {link104("", asdu(1, obj(7, 1, "s1")) + asdu(1, obj(8, 1, "s2"))), "Уже есть ASDU с адресом 1",
         false},
        {link104("", asdu(1, obj(7, 1, "s1") + obj(7, 2, "s2"))), "Уже есть объект информации с адресом 7",
         false},
        {link104("", asdu(1, obj(7, 1, "s1") + cmd(7, 1, "K1"))), "Уже есть объект информации с адресом 7",
         false},
        {link104("", asdu(256, obj(7, 1, "s1")), "asdu_numlen=\"1\" asdu_prlen=\"1\" asdu_addrlen=\"1\""),
         "asdu_addr от 1 до 255", false},
        {link104("", asdu(0, obj(7, 1, "s1"))), "asdu_addr от 1 до 65535", false},
        {link104("", asdu(1, obj(256, 1, "s1")), "asdu_numlen=\"1\" asdu_prlen=\"1\" asdu_addrlen=\"1\""),
         "addr от 1 до 255", false},
        {link104("", asdu(1, obj(16777216, 1, "s1"))), "addr от 1 до 16777215", false},
        {link104("", asdu(1, obj(0, 1, "s1"))), "addr от 1 до 16777215", false},
        {link104("", asdu(1, obj(7, 8, "s1"))), "tpi от 1 до 7", false},
        {link104("", asdu(1, obj(7, 1, ""))), "нет sig", false},
        {link104("", asdu(1, obj(7, 1, "nope"))), "sig: нет сигнала nope", false},
        {link104("", asdu(1, obj(7, 1, "_TUTS"))), "sig: системный _TUTS", false},
        {link104("", asdu(1, obj(7, 1, "s1") + obj(8, 1, "s1"))), "sig: занят s1", false},
        {link104("", asdu(1, obj(7, 1, "s1"), "in_t100=\"1441\"")), "in_t100 от -2 до 1440", false},
        {link104("", asdu(1, obj(7, 1, "s1"), "in_t101=\"-3\"")), "in_t101 от -2 до 1440", false},
        {link104("", asdu(1, obj(7, 1, "s1"), "in_70=\"2\"")), "in_70 от 0 до 1", false},
        {link104("", asdu(1, obj(7, 1, "s1"), "in_itm=\"4\"")), "in_itm от 0 до 3", false},
        {link104("", asdu(1, obj(7, 1, "s1"), "per0=\"3\"")), "per0 от 0 до 2", false},
        {link104("in_t103=\"1441\"", a1), "in_t103 от -2 до 1440", false},
        {link104("zonet=\"14\"", a1), "zonet от -11 до 13", false},
        {link104("dayl=\"2\"", a1), "dayl от 0 до 1", false},
        {link104("tret=\"49\"", a1), "tret от 50 до 60000", false},
        {link104("tret=\"60001\"", a1), "tret от 50 до 60000", false},
        {link104("", asdu(1, cmd(7, 7, "K1"))), "tpc от 1 до 6", false},
        {link104("", asdu(1, cmd(7, 1, "K1", "tutp=\"5\""))), "tutp от 0 до 4", true},
        {link104("", asdu(1, cmd(7, 1, ""))), "нет sig", false},
        {link104("", asdu(1, cmd(7, 1, "K1", "retsig=\"nope\""))), "retsig: нет сигнала nope", false},
        {link104("", a1 + cmd(7, 1, "K1")), "родитель должен быть 'asduIn'", true},
        {link104("", a1 + obj(9, 1, "s2")), "родитель должен быть 'asduIn'", true},
        {link104("", a1 + par(5, "parper=\"-1\" partpi=\"110\"")), "родитель должен быть 'asduIn'", true},
        {link104("", asdu(1, par(5, "parper=\"0\" partpi=\"110\""))), "нет parper", false},
        {link104("", asdu(1, par(5, "parper=\"86401\" partpi=\"110\""))), "parper от -1 до 86400", false},
        {link104("", asdu(1, par(5, "parper=\"-1\" partpi=\"113\""))), "partpi от 110 до 112", false},
        {link104("", asdu(1, par(0, "parper=\"-1\" partpi=\"110\""))), "paraddr от 1 до 16777215", false},
        {link104("", asdu(1, par(5, "parper=\"-1\" partpi=\"110\" per0=\"3\""))), "per0 от 0 до 2", false},
        {link104("", ref("folder", "nm=\"F\"", a1)), "Родитель не принимает ASDU", true},
        {ref("iec104",
             "var_ok=\"lok\" asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_act=\"1\" "
             "apdu_k=\"12\" apdu_w=\"8\" apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" apdu_t3=\"20\"",
             ref("canalTCP", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1\"", a1)),
         "родитель должен быть 'set ASDU'", true},
    };
    // The comparison is by prefix, since a message may go on with details of the object after the
    // part given in the table. The full text is printed when the comparison fails.
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        bool fatal = false;
        const std::string e = error_of(r.body, &fatal);
        EXPECT_TRUE(starts(e, r.message)) << e;
        if (*r.message) {
            EXPECT_EQ(fatal, r.fatal) << e;
        }
    }
}

// The two inputs differ in common address and in signal, so neither the duplicate address check
// nor the busy signal check can be what refuses the document.
TEST_F(IecIn, OneInputPerLink) {
    const std::string e = error_of(
        ref("iec104",
            "nm=\"L\" var_ok=\"lok\" asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_act=\"1\" "
            "apdu_k=\"12\" apdu_w=\"8\" apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" apdu_t3=\"20\"",
            ref("canalTCP", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1\"") +
                ref("iecIn", "nm=\"I\"", asdu(1, obj(7, 1, "s1"))) +
                ref("iecIn", "nm=\"J\"", asdu(2, obj(7, 1, "s2")))));
    EXPECT_TRUE(starts(e, "только один iecIn")) << e;
}

// Folders stand between an ASDU and its points and commands.
TEST_F(IecIn, FoldersAreTransparentBelowTheAsdu) {
    // The point and the command sit in a folder, yet they are expected in the ASDU's own maps,
    // keyed by object address. A parent search that looked one level up would find the folder
    // instead.
    ASSERT_EQ(run(link104("", asdu(1, ref("folder", "nm=\"F\"", obj(7, 1, "s1") + cmd(8, 1, "K1"))))), "");
    tm_asdu_in* a = conf.named<tm_asdu_in>("A1");
    EXPECT_EQ(a->points.count(7), 1u);
    EXPECT_EQ(a->commands.count(8), 1u);
}

// What the objects put into the link's parameters, and their titles and
// object states.
TEST_F(IecIn, TheLinkParametersTitlesAndStates) {
    // Values are chosen so that a wrong unit or a swapped field shows: in_t100 is half a minute,
    // parper is ten seconds, and both ASDUs have an object address 7, which must give two separate
    // object states.
    ASSERT_EQ(run(link104(
                  "in_t103=\"30\" zonet=\"3\" dayl=\"1\" tret=\"500\"",
                  asdu(1,
                       obj(7, 1, "s1") + obj(9, 6, "m1") + cmd(8, 1, "K1", "se=\"1\" tudt=\"1\" tutp=\"2\"") +
                           par(5, "parval=\"2.5\" parper=\"10\" partpi=\"112\" parqpm=\"3\" per0=\"1\"") +
                           par(6, "parper=\"-1\" partpi=\"110\""),
                       "in_t100=\"0.5\" in_t101=\"15\" in_itm=\"3\" per0=\"2\" in_70=\"1\"") +
                      asdu(2, obj(7, 2, "s2"), "in_t100=\"-1\""))),
              "");
    qvtm_ASDU_par& p = link_par();
    // The parameters hold the input through its base class qvtm_iec_in, so the pointer is
    // converted to that base before the comparison.
    EXPECT_EQ(p.input, static_cast<qvtm_iec_in*>(input()));
    EXPECT_EQ(p.clock_period, 30);
    EXPECT_EQ(p.zone_in, 3);
    EXPECT_EQ(p.dayl_in, 1);
    ASSERT_EQ(p.in.size(), 2u);
    const qvtm_ASDU_par::in_asdu& a1 = p.in.at(1);
    EXPECT_EQ(a1.ca, 1);
    // 0.5 minutes times 60 gives 30. The negative settings are codes, not times, and are not
    // multiplied: in_t100 of -1 in the second ASDU stays -1 instead of becoming -60.
    EXPECT_EQ(a1.t100, 30) << "minutes kept in seconds";
    // in_t101 keeps the number written in the document, 15, unlike in_t100 just above.
    EXPECT_EQ(a1.t101, 15);
    EXPECT_EQ(a1.itm, 3);
    EXPECT_EQ(a1.per0, 2);
    EXPECT_EQ(a1.in_70, 1);
    ASSERT_EQ(a1.pars.size(), 2u);
    EXPECT_EQ(a1.pars.front().addr, 5);
    EXPECT_EQ(a1.pars.front().value, 2.5f);
    // 10 seconds times 1000000000 gives this number, which needs 64 bits. The -1 of the second
    // parameter stays -1, so code that reads the period must test for it before it does
    // arithmetic.
    EXPECT_EQ(a1.pars.front().period, 10000000000LL) << "seconds kept in ns";
    EXPECT_EQ(a1.pars.front().type, 112);
    EXPECT_EQ(a1.pars.front().qpm, 3);
    EXPECT_EQ(a1.pars.front().per0, 1);
    EXPECT_EQ(a1.pars.back().period, -1) << "once";
    EXPECT_EQ(p.in.at(2).t100, -1);
    // in_t101 was left out for ASDU 2, so this shows the value that an absent attribute gets.
    EXPECT_EQ(p.in.at(2).t101, -2) << "the default: never";
    EXPECT_EQ(p.in.at(2).in_70, 0);

    EXPECT_EQ(conf.named<tm_ref>("A1")->title(), "1 A1");
    EXPECT_EQ(conf.named<tm_ref>("o7")->title(), "7 o7");
    EXPECT_EQ(conf.named<tm_ref>("c8")->title(), "8 c8");
    EXPECT_EQ(conf.named<tm_ref>("p5")->title(), "5 p5");
    EXPECT_EQ(conf.named<tm_ref>("I")->title(), "I");

    // Points start invalid, commands plain, under link + "I" + common
    // address + "_" + object address.
    const struct {
        const char* id;
        uint32_t flags;
    } states[] = {{"_lokI1_7", aBAD}, {"_lokI1_9", aBAD}, {"_lokI1_8", 0}, {"_lokI2_7", aBAD}};
    for (const auto& s : states) {
        SCOPED_TRACE(s.id);
        ASSERT_EQ(conf.core.ok_states.count(s.id), 1u);
        const tm_ok_state* st = conf.core.ok_states.at(s.id);
        EXPECT_EQ(st->value.value, 0.0);
        EXPECT_EQ(st->value.flags, s.flags);
        EXPECT_EQ(st->value.time, 0);
    }
    EXPECT_EQ(conf.core.ok_states.at("_lokI1_7")->signal, sig("s1"));
    EXPECT_EQ(conf.core.ok_states.at("_lokI1_8")->signal, sig("K1"));
    const tm_iec_command_record& c = conf.named<tm_asdu_in>("A1")->commands.at(8);
    // The record holds the se and tudt attributes as bits of one word, while tutp stays a number
    // of its own.
    EXPECT_EQ(c.cmd_flags, tm_tu_se | tm_tu_tudt);
    EXPECT_EQ(c.tutp, 2);
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(input()->command_count(), 1u);
    // The key is the tm_iec_in pointer turned into a void pointer. A pointer to one of its base
    // classes could hold another address and would then miss the entry.
    EXPECT_EQ(conf.core.pending.count(static_cast<const void*>(input())), 1u) << "a consumer with commands";
}

// With no commands there is no pending list at all, and next_command must cope with that and
// answer false.
TEST_F(IecIn, AnInputWithoutCommandsIsNoConsumer) {
    ASSERT_EQ(run(link104("", asdu(1, obj(7, 1, "s1")))), "");
    EXPECT_EQ(conf.core.pending.count(static_cast<const void*>(input())), 0u);
    t_iec_command c;
    EXPECT_FALSE(input()->next_command(c));
}

// The IEC 103 forms: packed addresses, no range check on them, duplicates
// still refused, and their own messages.
TEST_F(IecIn, TheIec103Forms) {
    // Builds an IEC 103 point from its function type, information number and measurand index,
    // which take the place of the single object address of objIn.
    auto obj103 = [](const char* nm, int tpi, int fun, int inf, int mea, const char* sig) {
        return ref("objIn103", std::string("nm=\"") + nm + "\" tpi103=\"" + std::to_string(tpi) +
                                   "\" fun103=\"" + std::to_string(fun) + "\" inf103=\"" +
                                   std::to_string(inf) + "\" mea103=\"" + std::to_string(mea) + "\" sig=\"" +
                                   sig + "\"");
    };
    auto asdu103 = [](const std::string& children) {
        return ref("asduIn103", "nm=\"A1\" asdu_addr=\"1\" in_70=\"0\"", children);
    };
    const std::string cmd103 =
        ref("cmdSend103", "nm=\"c\" fun103=\"160\" inf103=\"17\" sig=\"K1\" tpc=\"1\" se=\"1\"");
    // The first point has mea103 of 300, outside the 0 to 255 accepted for kind 3, and still loads
    // because kind 1 does not use that attribute.
    ASSERT_EQ(run(link103(asdu103(obj103("t1", 1, 160, 16, 300, "s1") + obj103("t3", 3, 134, 148, 2, "m1") +
                                  cmd103))),
              "");
    tm_asdu_in* a = conf.named<tm_asdu_in>("A1");
    EXPECT_TRUE(a->as_asdu103_in());
    EXPECT_TRUE(conf.named<tm_ref>("I")->as_iec103_in());
    // The document says in_70="0", and the link's parameters hold 1 nevertheless: the IEC 103 form
    // overrides the setting.
    EXPECT_EQ(link_par().in.at(1).in_70, 1) << "an IEC 103 ASDU always waits for its station";
    // The packed address is fun times 65536 plus inf times 256 plus the measurand index. Here 160
    // and 16 give 10489856 with a low octet of 0, and the next point, 134, 148 and 2, gives
    // 8819714.
    EXPECT_EQ(a->points.count((160 << 16) | (16 << 8)), 1u) << "kind 1 ignores mea103";
    EXPECT_EQ(a->points.count((134 << 16) | (148 << 8) | 2), 1u);
    // A command carries 0xff in the low octet: 160 and 17 give 10490367. The octet differs from
    // the 0 of a kind 1 point, so a command and such a point may share function type and
    // information number.
    ASSERT_EQ(a->commands.count((160 << 16) | (17 << 8) | 0xff), 1u);
    const tm_iec_command_record& c = a->commands.at((160 << 16) | (17 << 8) | 0xff);
    // The document asks for tpc 1 and se 1, and neither reaches the record: the type becomes 2 and
    // the flag word is empty.
    EXPECT_EQ(c.type, 2) << "a double command";
    EXPECT_EQ(c.cmd_flags, 0) << "no select before execute";
    EXPECT_EQ(conf.named<tm_ref>("t1")->title(), "160 16 t1");
    EXPECT_EQ(conf.named<tm_ref>("t3")->title(), "134 148 2 t3");
    EXPECT_EQ(conf.named<tm_ref>("c")->title(), "160 17 c");

    // The duplicate message prints the packed address: function type 1 and information number 1
    // give 65536 + 256 = 65792. The two points there are of kinds 1 and 2, so the kind is not part
    // of the address.
    const struct {
        std::string body;
        const char* message;
    } rows[] = {
        {link103(asdu103(obj103("x", 1, 300, 16, 0, "s1"))), "fun103 от 0 до 255"},
        {link103(asdu103(obj103("x", 1, 1, -1, 0, "s1"))), "inf103 от 0 до 255"},
        {link103(asdu103(obj103("x", 3, 1, 1, 256, "s1"))), "mea103 от 0 до 255"},
        {link103(asdu103(obj103("x", 5, 1, 1, 0, "s1"))), "tpi103 от 1 до 4"},
        {link103(asdu103(obj103("x", 1, 1, 1, 0, "s1") + obj103("y", 2, 1, 1, 0, "s2"))),
         "Уже есть объект информации с адресом 65792"},
        {link103(asdu103(ref("cmdSend103", "fun103=\"256\" inf103=\"1\" sig=\"K1\""))), "fun103 от 0 до 255"},
        {link103(asdu103(ref("cmdSend103", "fun103=\"1\" inf103=\"999\" sig=\"K1\""))), "inf103 от 0 до 255"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        const std::string e = error_of(r.body);
        EXPECT_TRUE(starts(e, r.message)) << e;
    }
}

// A parameter whose common address the link does not poll.
TEST_F(IecIn, AParameterForAnAddressTheLinkDoesNotPoll) {
    ASSERT_EQ(run(link104("", asdu(3, par(5, "parper=\"-1\" partpi=\"110\"")))), "");
    // Loading creates the entry for common address 3 because the ASDU itself puts it there. The
    // entry is removed by hand and the parameter's check is run again to reach the refusal.
    link_par().in.erase(3);
    // The exception is caught by hand because both its text and its fatal flag are examined.
    // Reaching ADD_FAILURE means that nothing was thrown.
    try {
        conf.named<tm_ref>("p5")->check(1, &conf.core);
        ADD_FAILURE() << "checked";
    } catch (const qv_exception_ref_init& e) {
        EXPECT_TRUE(starts(e.what(), "Неправильный адрес ASDU3")) << e.what();
        EXPECT_TRUE(e.fatal);
    }
}

// The runtime core refuses an object state id over 100 characters: the
// link's name leaves room for the shortest point id, not for the longest.
TEST(IecInCore, AnObjectStateIdOver100Characters) {
    tm_core_test::installation inst;
    // With 88 letters the short id has 1 + 88 + 1 + 1 + 1 + 1 = 93 characters and loads. The long
    // one, with 5 digits of common address and 8 of object address, has 104 and is refused.
    const std::string var(88, 'k');
    struct row {
        int ca, addr;
        bool loads;
    } rows[] = {{1, 7, true}, {65535, 16777215, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.ca);
        const std::string id = "_" + var + "I" + std::to_string(r.ca) + "_" + std::to_string(r.addr);
        // A fresh core is made for each row, while the installation and its log are shared. The
        // refused row comes last, so its message is the one error line expected in the log.
        auto core = inst.core();
        const std::string xml = doc(
            ref("iec104",
                "var_ok=\"" + var +
                    "\" asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_act=\"1\" apdu_k=\"12\" "
                    "apdu_w=\"8\" apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" apdu_t3=\"20\"",
                ref("canalTCP", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1\"") +
                    ref("iecIn", "", asdu(r.ca, obj(r.addr, 1, "s1")))));
        // The link's long var_ok signal is not among those of doc(), so it is inserted before the
        // first closing ref tag, which is the end of SIGS. Without it the link would name a signal
        // that does not exist.
        const std::string with_link = xml.substr(0, xml.find("</ref>")) + ref("sig", "var=\"" + var + "\"") +
                                      xml.substr(xml.find("</ref>"));
        EXPECT_EQ(core->load_config(with_link, false, false), r.loads ? 1 : 0);
        if (r.loads) {
            EXPECT_EQ(core->ok_states.count(id), 1u);
        } else {
            EXPECT_EQ(inst.log().lines("ERR"),
                      std::vector<std::string>{"Max dig ID size 100:\r\n " + id + "."});
        }
        // This test has no fixture to stop its channels, so it does so itself before the core goes
        // out of scope at the end of the iteration.
        for (tm_ref* o : core->objects) {
            if (tm_canal* ch = o->as_canal()) ch->stop();
        }
    }
}

// ---- received values ----

TEST_F(IecIn, ReceivedValuesReachSignalsAndStates) {
    ASSERT_EQ(
        run(link104("", asdu(1, obj(7, 1, "s1") + obj(8, 2, "s2") + obj(9, 6, "m1") + obj(10, 1, "A")))), "");
    const long long t = 1709251200250LL;
    struct row {
        const char* name;
        int kind;
        uint16_t ca;
        std::vector<t_iec_value> values;
        std::vector<std::string> pushed;  // "signal=value/flags"
    };
    // The rows build on each other: a value is compared with what the point last took, so
    // reordering them changes the results. "the same again" has a later time and still gives
    // nothing, which shows that time alone is no change. The flags are sums: 64 + 131072 = 131136
    // for the sequence bit row. In the list row the value for address 8 is dropped because that
    // point is of kind 2, while both values of address 9 are kept.
    const row rows[] = {
        {"a first value", 1, 1, {iec_test::value(7, 1, 0, t)}, {"s1=1/0"}},
        {"the same again", 1, 1, {iec_test::value(7, 1, 0, t + 1)}, {}},
        {"another kind", 2, 1, {iec_test::value(7, 0, 0, t)}, {}},
        {"an unknown address", 1, 1, {iec_test::value(99, 1, 0, t)}, {}},
        {"an unknown common address", 1, 9, {iec_test::value(7, 0, 0, t)}, {}},
        {"only aCALC, aUSE, aBLOCK differ", 1, 1, {iec_test::value(7, 1, aCALC | aUSE | aBLOCK, t)}, {}},
        {"the quality differs", 1, 1, {iec_test::value(7, 1, aNT, t)}, {"s1=1/64"}},
        {"a sequence bit differs", 1, 1, {iec_test::value(7, 1, aNT | 0x20000, t)}, {"s1=1/131136"}},
        {"every update asked", 1, 1, {iec_test::value(7, 1, 0x100, t)}, {"s1=1/256"}},
        {"and once more", 1, 1, {iec_test::value(7, 1, 0x100, t)}, {"s1=1/256"}},
        {"an ageing period: every update", 1, 1, {iec_test::value(10, 1, 0, t)}, {"A=1/0"}},
        {"and again", 1, 1, {iec_test::value(10, 1, 0, t)}, {"A=1/0"}},
        {"a list in order",
         6,
         1,
         {iec_test::value(9, 2.5, 0, t), iec_test::value(8, 1, 0, t), iec_test::value(9, 3.5, aOV, t + 5)},
         {"m1=2.5/0", "m1=3.5/1"}},
        {"a double point's intermediate state", 2, 1, {iec_test::value(8, 0, aUNC, t)}, {"s2=0/2"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears what was handed over but not the points' memory, on which the next row depends.
        clear_handed_over();
        std::list<t_iec_value> list(r.values.begin(), r.values.end());
        input()->on_values(r.kind, r.ca, list);
        std::vector<std::string> pushed;
        for (const tUPD& u : conf.core.values) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s=%g/%u", u.sig->name.c_str(), u.value.value, u.value.flags);
            pushed.push_back(buf);
        }
        EXPECT_EQ(pushed, r.pushed);
        // Values and object states are handed over in step, so the two lists can be walked
        // together: the n-th state belongs to the n-th value.
        ASSERT_EQ(conf.core.oks.size(), r.pushed.size()) << "each value with its object state";
        auto u = conf.core.values.begin();
        for (const tm_ok_upd& o : conf.core.oks) {
            EXPECT_EQ(o.state->signal, u->sig);
            EXPECT_EQ(o.value.value, u->value.value);
            EXPECT_EQ(o.value.time, u->value.time);
            ++u;
        }
    }
    // The state carries the value with its time.
    const tm_ok_state* m1 = conf.core.ok_states.at("_lokI1_9");
    EXPECT_EQ(m1->value.value, 3.5);
    EXPECT_EQ(m1->value.time, t + 5);
}

// Two ASDUs of three points: one batch of six values and six states, with
// one time and aBAD added, values kept; a signal that never had a value is
// not given one.
TEST_F(IecIn, LinkLossMarksEveryPoint) {
    ASSERT_EQ(run(link104("", asdu(1, obj(1, 1, "s1") + obj(2, 1, "s2") + obj(3, 6, "m1")) +
                                  asdu(2, obj(1, 1, "s3") + obj(2, 6, "m2") + obj(3, 6, "m3")))),
              "");
    const char* names[] = {"s1", "s2", "m1", "s3", "m2", "m3"};
    double v = 1;
    // Gives the signals the values 1 to 6 in the order of names, so that a mixed-up order in the
    // batch shows at once.
    for (const char* n : names) set(n, v++, aNT);
    std::list<t_iec_value> list = {iec_test::value(3, 7.5, 0, 5)};
    // The point of m1 now holds 7.5 while the signal m1 still holds 3, because the fake core
    // collects values without storing them in the signals. This makes the two sources that
    // link_lost uses distinguishable.
    input()->on_values(6, 1, list);
    clear_handed_over();
    tm_test::moved_clock clock(1709300000000LL);
    // The batch runs by ascending common address and, within it, by object address. For m1 it
    // pairs the signal's 3 with aNT and aBAD and the point's 7.5 with aBAD alone, since the
    // received value had no flags. All twelve entries carry the moved clock's time.
    input()->link_lost();
    ASSERT_EQ(conf.core.values.size(), 6u);
    ASSERT_EQ(conf.core.oks.size(), 6u);
    v = 1;
    auto value = conf.core.values.begin();
    for (const char* n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(value->sig, sig(n));
        EXPECT_EQ(value->value.value, v++) << "the signal's own value";
        EXPECT_EQ(value->value.flags, aNT | aBAD);
        EXPECT_EQ(value->value.time, 1709300000000LL);
        ++value;
    }
    auto state = conf.core.oks.begin();
    EXPECT_EQ(state->state->id, "_lokI1_1");
    std::advance(state, 2);
    EXPECT_EQ(state->value.value, 7.5) << "the point's value kept";
    EXPECT_EQ(state->value.flags, aBAD);
    for (const tm_ok_upd& o : conf.core.oks) EXPECT_EQ(o.value.time, 1709300000000LL);

    // A signal without a value since start.
    {
        tm_rlock l(&conf.core.signal_mutex);
        // Only input is changed, and value still holds 1 from before, so input is what shows
        // link_lost that the signal had no value. The point's object state is marked all the same,
        // hence five values and six states.
        sig("s1")->input = muDS{0, aBAD | aINIT, 0};
    }
    clear_handed_over();
    input()->link_lost();
    EXPECT_EQ(conf.core.values.size(), 5u);
    EXPECT_EQ(conf.core.oks.size(), 6u);
}

// One engine at a time feeds the input: the link's factory finds it busy
// for a second connection until the first engine is gone.
TEST_F(IecIn, OneConnectionOfTheLinkHoldsTheInput) {
    ASSERT_EQ(run(link104("", asdu(1, obj(7, 1, "s1")))), "");
    tm_iec104* link = conf.named<tm_iec104>("L");
    tm_test::moved_clock clock;
    // The fake channel is declared before the parsers that are given its address, so it outlives
    // them.
    iec_test::fake_canal canal;
    link->add_canal(&canal);
    std::unique_ptr<qv_buf_parser> first(link->create(static_cast<i_canal*>(&canal), "127.0.0.1"));
    ASSERT_TRUE(first);
    EXPECT_EQ(link->create(static_cast<i_canal*>(&canal), "127.0.0.2"), nullptr) << "20 tries in vain";
    // Destroying the engine is what gives the input back. No call to release is made here, and the
    // next create succeeds.
    first.reset();
    std::unique_ptr<qv_buf_parser> second(link->create(static_cast<i_canal*>(&canal), "127.0.0.2"));
    EXPECT_TRUE(second);
    // The second engine must be gone as well before the input can be acquired by hand.
    second.reset();
    // The hold is not counted: a second acquire fails even from the same thread, and one release
    // makes the input available again.
    EXPECT_TRUE(input()->acquire());
    EXPECT_FALSE(input()->acquire());
    input()->release();
    EXPECT_TRUE(input()->acquire());
    input()->release();
}

// ---- commands ----

TEST_F(IecIn, TutpDecidesWhichChangesBecomeCommands) {
    struct row {
        int tutp;
        int tpc;
        std::vector<std::string> commands;  // for changes to 0, 1 and 5
    };
    // With tutp 0 a change goes out as it is, with 1 only if it is not zero, with 2 only if it is
    // zero and then as 1. With 3 it goes out as 1 whatever it was, and with 4 as 0. A tpc of 1
    // reduces 5 to 1, while 5 and 6 keep the number, as the last two rows show.
    const row rows[] = {
        {0, 1, {"1/8:0", "1/8:1", "1/8:1"}}, {1, 1, {"", "1/8:1", "1/8:1"}},
        {2, 1, {"1/8:1", "", ""}},           {3, 1, {"1/8:1", "1/8:1", "1/8:1"}},
        {4, 1, {"1/8:0", "1/8:0", "1/8:0"}}, {0, 5, {"1/8:0", "1/8:1", "1/8:5"}},
        {1, 6, {"", "1/8:1", "1/8:5"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("tutp " + std::to_string(r.tutp) + " tpc " + std::to_string(r.tpc));
        // The command's tutp is fixed at loading, so each row loads its own document into its own
        // configuration.
        tm_test_conf c;
        ASSERT_EQ(
            c.run(doc(link104("", asdu(1, cmd(8, r.tpc, "K1", "tutp=\"" + std::to_string(r.tutp) + "\""))))),
            "");
        tm_iec_in* in = c.named<tm_iec_in>("I");
        tm_upd_list& list = *c.core.pending.at(static_cast<const void*>(in));
        std::vector<std::string> got;
        for (double v : {0.0, 1.0, 5.0}) {
            {
                tm_rlock l(&c.core.consumer_mutex);
                tm_upd_list_push(list, c.sig("K1"), muDS{v, 0, 1});
            }
            t_iec_command t;
            // The buffer starts empty and is filled only when there is a command, so "" in the
            // table means that the change produced none.
            char buf[32] = "";
            if (in->next_command(t)) std::snprintf(buf, sizeof buf, "%d/%d:%g", t.ca, t.addr, t.value);
            got.push_back(buf);
            tm_rlock l(&c.core.consumer_mutex);
            // The change must leave the list even when it gives no command, otherwise it would be
            // looked at again on the following call.
            EXPECT_TRUE(list.empty()) << "the change is gone";
        }
        EXPECT_EQ(got, r.commands);
        // This configuration is local to the row, and the fixture's destructor stops only the
        // channels of conf.
        stop_channels(c);
    }
}

// Values in the range of their kind, with the codec's conversions.
TEST_F(IecIn, CommandValuesAreNormalised) {
    // K1 feeds a command of type 1 and one of type 5, and K2 feeds types 3 and 6, so one change
    // shows two conversions. The common addresses fix the order in which they are read.
    ASSERT_EQ(run(link104("", asdu(1, cmd(1, 1, "K1") + cmd(2, 3, "K2") + cmd(4, 4, "K3")) +
                                  asdu(2, cmd(5, 5, "K1") + cmd(6, 6, "K2")))),
              "");
    struct row {
        const char* sig;
        double v;
        std::vector<std::string> commands;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // For type 5 the fraction is cut and the rest kept in sixteen bits with a sign: 40000.7
    // becomes 40000 and then 40000 - 65536 = -25536. For type 4, -40000 becomes -40000 + 65536 =
    // 25536. Type 1 tests for zero before any cutting, so -0.5 gives 1 there and 0 for type 5.
    // Cutting 1e12 to its low sixteen bits would give 4096, so the -1 expected here comes from
    // limiting the value first. NaN gives 0 in these rows.
    const row rows[] = {
        {"K1", 40000.7, {"1/1:1", "2/5:-25536"}},
        {"K1", -0.5, {"1/1:1", "2/5:0"}},
        {"K1", nan, {"1/1:0", "2/5:0"}},
        {"K1", 1e12, {"1/1:1", "2/5:-1"}},
        {"K2", 2.0 / 3, {"1/2:1", "2/6:0.666667"}},
        {"K2", 0, {"1/2:0", "2/6:0"}},
        {"K2", nan, {"1/2:0", "2/6:0"}},
        {"K2", 1e39, {"1/2:1", "2/6:inf"}},
        {"K3", -40000, {"1/4:25536"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.sig) + " " + std::to_string(r.v));
        change(r.sig, r.v);
        cmds got;
        // The limit of four commands ends the loop if the input keeps answering, so an error shows
        // as a wrong list and not as a test that hangs.
        for (std::string s; !(s = next()).empty() && got.size() < 4;) got.push_back(s);
        EXPECT_EQ(got, r.commands);
    }
    change("K2", 2.0 / 3);
    next();
    next();
    // The second call returned the type 6 command and left it in last. Six printed digits cannot
    // tell a float from a double, so the number itself is compared.
    EXPECT_EQ(last.value, static_cast<double>(static_cast<float>(2.0 / 3))) << "single precision";
}

// Two commands of one signal in two ASDUs: two commands on consecutive
// calls, ascending by common address; the change leaves the list with the
// second. Each command's state shows what was sent.
TEST_F(IecIn, OneSignalTwoAsdus) {
    // ASDU 3 stands first in the document, so the order 1, 3 expected below comes from the
    // addresses and not from the document.
    ASSERT_EQ(
        run(link104("", asdu(3, cmd(30, 1, "K1", "tudt=\"1\"")) + asdu(1, cmd(10, 1, "K1", "se=\"1\"")))),
        "");
    // The tag holds hours and minutes of the local time, so the zone is fixed to make the expected
    // octets hold on any machine.
    tm_test::tz_guard utc("UTC");
    change("K1", 1, aNT, 1709251200123LL);
    clear_handed_over();
    EXPECT_EQ(next(), "1/10:1 select");
    // The first call leaves the change in the list and must remember how far it got, or the second
    // call would send 1/10 again.
    EXPECT_EQ(pending(), 1u) << "the change stays for its second command";
    EXPECT_EQ(next(), "3/30:1 tagged");
    EXPECT_EQ(last.kind, 1);
    // 7B 00 is 123 milliseconds with the low octet first, then come minute 0, hour 0, day 1, month
    // 3 and year 24, which is 18 in hexadecimal.
    EXPECT_EQ(tm_test::hex(last.tag.b, 7), "7B 00 00 00 01 03 18")
        << "the change's time, 2024-03-01 00:00:00.123";
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(next(), "");
    ASSERT_EQ(conf.core.oks.size(), 2u);
    EXPECT_EQ(conf.core.oks.front().state->id, "_lokI1_10");
    EXPECT_EQ(conf.core.oks.front().value.value, 1);
    EXPECT_EQ(conf.core.oks.front().value.flags, aNT) << "with the change's flags and time";
    EXPECT_EQ(conf.core.oks.front().value.time, 1709251200123LL);
    EXPECT_EQ(conf.core.oks.back().state->id, "_lokI3_30");

    // A change of another signal is dropped; so is one that gives nothing.
    {
        tm_rlock l(&conf.core.consumer_mutex);
        // The change of s1 stands ahead of that of K1. The next call passes over it and returns
        // the command of K1 at once, so a foreign change costs the caller no empty answer.
        tm_upd_list_push(*conf.core.pending.at(static_cast<const void*>(input())), sig("s1"), muDS{1, 0, 1});
    }
    change("K1", 0);
    EXPECT_EQ(next(), "1/10:0 select");
    EXPECT_EQ(next(), "3/30:0 tagged");
    EXPECT_EQ(next(), "");
}

TEST_F(IecIn, TheStartDropsEarlierChanges) {
    ASSERT_EQ(run(link104("", asdu(1, cmd(10, 1, "K1")))), "");
    change("K1", 1);
    // A change queued before the start is not sent afterwards. Tests that call start() therefore
    // queue their changes after it.
    input()->start();
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(next(), "");
}

// The supervision: command signal 1, return signal 0, tret 1000: every
// second a round repeats the command with 1, three times; the fourth
// repetition sends 0, and the count starts again.
TEST_F(IecIn, TheReturnSignalSupervision) {
    ASSERT_EQ(run(link104("tret=\"1000\"",
                          asdu(1, cmd(10, 1, "K1", "retsig=\"R1\"") + cmd(11, 1, "K2", "retsig=\"R2\"") +
                                      cmd(12, 1, "K1", "retsig=\"R2\"")))),
              "");
    // K1 names R1 at address 10 and R2 at address 12. The first pairing is kept and the second
    // adds nothing, so the pairs are K1 with R1 and K2 with R2.
    EXPECT_EQ(input()->return_count(), 2u) << "one return signal per command signal; the first stays";
    tm_test::moved_clock clock;
    input()->start();
    set("K1", 1);
    set("R1", 0);
    set("K2", 0);
    set("R2", 0);
    // K2 agrees only once its record holds what it commands.
    change("K2", 0);
    EXPECT_EQ(next(), "1/11:0");
    EXPECT_EQ(next(), "") << "less than tret since the last command";
    cmds got;
    // Each step goes 1001 ms forward, just past tret, and yields one command although drain asks
    // three times. K2 and R2 agree at 0 and stay silent. The fifth command is again a 1 because
    // the count restarted after the 0.
    for (int second = 1; second <= 5; ++second) {
        clock.advance_ms(1001);
        const cmds now = drain();
        got.insert(got.end(), now.begin(), now.end());
    }
    EXPECT_EQ(got, (cmds{"1/10:1", "1/10:1", "1/10:1", "1/10:0", "1/10:1"}));

    // An invalid return signal always disagrees, even with the right value.
    set("R1", 1, aBAD);
    // The fifth command above was the first of a new count, so this repetition is the second and
    // the one for aUNC the third. Both still send 1; one more disagreement would send 0.
    clock.advance_ms(1001);
    EXPECT_EQ(drain(), cmds{"1/10:1"});
    set("R1", 1, aUNC);
    clock.advance_ms(1001);
    EXPECT_EQ(drain(), cmds{"1/10:1"});
    // Agreement: nothing more.
    set("R1", 1);
    clock.advance_ms(1001);
    EXPECT_EQ(drain(), cmds{});
    clock.advance_ms(1001);
    EXPECT_EQ(drain(), cmds{});
}

// A pending change goes before the supervision, and each command sent for
// a change postpones the next round by tret; a repetition does not.
TEST_F(IecIn, APendingChangeComesFirst) {
    // K2 has no return signal, so the supervision has a single pair and a command to address 11
    // can come only from a change.
    ASSERT_EQ(run(link104("tret=\"1000\"", asdu(1, cmd(10, 1, "K1", "retsig=\"R1\"") + cmd(11, 1, "K2")))),
              "");
    tm_test::moved_clock clock;
    input()->start();
    set("K1", 1);
    set("R1", 0);
    clock.advance_ms(1001);
    change("K2", 1);
    // A round is due here, since 1001 ms have passed since the start, but the queued change is
    // served first. Sent at 1001, it moves the round to 2001: the call at 2000 gives nothing and
    // the one at 2002 gives the repetition.
    EXPECT_EQ(next(), "1/11:1") << "the change first";
    EXPECT_EQ(next(), "") << "the round waits tret after that command";
    clock.advance_ms(999);
    EXPECT_EQ(next(), "");
    clock.advance_ms(2);
    EXPECT_EQ(next(), "1/10:1");
    clock.advance_ms(1001);
    // The round begun at 2002 still has to find that no pair is left, and that takes a call with
    // an empty answer. By now 1001 ms have passed since it began, so the following call starts a
    // new round without further waiting.
    EXPECT_EQ(next(), "") << "the round ends on its last pair";
    EXPECT_EQ(next(), "1/10:1") << "the next round at once: the repetition postponed nothing";
}

// ---- through the engine ----

// The link's parameters copied into an ASDU engine as the factory does: the
// station's interrogation answer reaches signals and states with its time
// tags, a changed command signal goes out as a select, its execute after the
// station's positive confirmation, nothing after a negative one, and the
// parameter on its period.
TEST_F(IecIn, TheRoadThroughTheEngine) {
    ASSERT_EQ(run(link104("", asdu(1,
                                   obj(100, 2, "s1") + obj(101, 6, "m1") + cmd(200, 1, "K1", "se=\"1\"") +
                                       cmd(201, 2, "K2", "se=\"1\"") + cmd(202, 2, "K3", "tudt=\"1\"") +
                                       par(300, "parval=\"1000\" parper=\"10\" partpi=\"110\" parqpm=\"1\""),
                                   "in_t100=\"60\""))),
              "");
    tm_test::tz_guard utc("UTC");
    // The clock stands at 13:00 of 2024-03-01, half an hour after the time in the station's tag
    // below, so a value stamped with the clock instead of the tag would show.
    tm_test::moved_clock clock(1709251200000LL + 13 * 3600000LL);
    input()->start();
    // The engine takes its parameters from the link, so the document must be loaded first; the
    // input, the ASDU and the parameter reach the engine through them.
    iec_test::test_asdu e(link_par());
    std::vector<uint8_t> sent;
    // Asks the engine for its next ASDU and keeps the octets in sent for a closer look. The
    // summary reads type, cause and common address, so "100/6/1" is an activation of type 100 for
    // address 1; "" means that there was nothing to send.
    auto next_asdu = [&] {
        sent = e.sent_bytes(e.build_asdu(0, 0));
        return iec_test::summary(sent);
    };
    clock.advance_ms(1);
    EXPECT_EQ(next_asdu(), "100/6/1") << "the interrogation";
    // The station confirms the interrogation with cause 7. Its values follow, and cause 0A further
    // down ends the interrogation.
    e.receive("64 01 07 00 01 00 00 00 00 14");
    // M_DP_TB_1 100 ON at 2024-03-01 12:30:15.250; M_ME_NC_1 101 2.5.
    e.receive("1F 01 14 00 01 00 64 00 00 02 92 3B 1E 0C 01 03 18");
    // 65 00 00 is object address 101, and 00 00 20 40 is 2.5 as a single-precision number with the
    // low octet first. This type has no time tag, so the test makes no claim about the time of m1.
    e.receive("0D 01 14 00 01 00 65 00 00 00 00 20 40 00");
    e.receive("64 01 0A 00 01 00 00 00 00 14");
    ASSERT_EQ(conf.core.values.size(), 2u);
    EXPECT_EQ(conf.core.values.front().sig, sig("s1"));
    // The station sent the double point as 2, and the signal receives 1.
    EXPECT_EQ(conf.core.values.front().value.value, 1);
    EXPECT_EQ(conf.core.values.front().value.time, 1709296215250LL);
    EXPECT_EQ(conf.core.values.back().value.value, 2.5);
    EXPECT_EQ(conf.core.ok_states.at("_lokI1_101")->value.value, 2.5);
    EXPECT_EQ(next_asdu(), "110/6/1") << "the parameter, after the interrogation";
    // 2C 01 00 is object address 300, E8 03 is the value 1000, and the last octet is parqpm.
    // Address and value go with the low octet first.
    EXPECT_EQ(tm_test::hex(sent), "6E 01 06 00 01 00 2C 01 00 E8 03 01");

    change("K1", 1);
    EXPECT_EQ(next_asdu(), "45/6/1");
    // In the last octet 80 is the select bit and 01 the command to switch on. C8 is object address
    // 200.
    EXPECT_EQ(tm_test::hex(sent), "2D 01 06 00 01 00 C8 00 00 81") << "a select";
    e.receive("2D 01 07 00 01 00 C8 00 00 81");
    // No new change was queued: the engine makes the execute itself from the select it holds, with
    // the same octets but without the select bit. The station's confirmation is what lets it go.
    EXPECT_EQ(next_asdu(), "45/6/1");
    EXPECT_EQ(tm_test::hex(sent), "2D 01 06 00 01 00 C8 00 00 01") << "the execute";
    e.receive("2D 01 0A 00 01 00 C8 00 00 01");
    change("K2", 1);
    EXPECT_EQ(next_asdu(), "46/6/1");
    // Cause 47 is the confirmation 07 with the negative bit 40 added. The octet 82 is a select
    // with 2, the double command's code for on.
    e.receive("2E 01 47 00 01 00 C9 00 00 82");
    EXPECT_EQ(next_asdu(), "") << "nothing after a negative confirmation";
    // One millisecond past the ten seconds of parper, which started when the parameter was first
    // sent.
    clock.advance_ms(10001);
    EXPECT_EQ(next_asdu(), "110/6/1") << "the parameter's period";

    // A double command with a time tag: type 59 with the change's time.
    change("K3", 1);
    EXPECT_EQ(next_asdu(), "59/6/1");
    // The tag is midnight plus 123 ms, the time that change() gives by default, although the clock
    // stands after 13:00. The octet 02 is the double command's on, without a select bit because
    // this command has no se.
    EXPECT_EQ(tm_test::hex(sent), "3B 01 06 00 01 00 CA 00 00 02 7B 00 00 00 01 03 18");
}

// A parameter with "parper" -1 goes once, after the first interrogation.
TEST_F(IecIn, AParameterOnceGoesOnce) {
    ASSERT_EQ(
        run(link104("", asdu(1, obj(100, 1, "s1") + par(5, "parval=\"2.5\" parper=\"-1\" partpi=\"112\""),
                             "in_t100=\"1\""))),
        "");
    tm_test::moved_clock clock;
    input()->start();
    iec_test::test_asdu e(link_par());
    auto next_asdu = [&] { return iec_test::summary(e.sent_bytes(e.build_asdu(0, 0))); };
    clock.advance_ms(1);
    EXPECT_EQ(next_asdu(), "100/6/1");
    // The parameter waits for the end of the interrogation, so the station's cause 0A must arrive
    // before it is asked for.
    e.receive("64 01 0A 00 01 00 00 00 00 14");
    EXPECT_EQ(next_asdu(), "112/6/1");
    std::vector<std::string> later;
    // Thirty steps of five seconds make 150 seconds, room for two interrogations at a period of
    // one minute and long enough for a wrongly repeated parameter to show.
    for (int i = 0; i < 30; ++i) {
        clock.advance_ms(5000);
        const std::string s = next_asdu();
        if (!s.empty()) later.push_back(s);
        // The end of an interrogation is reported in every step, whether or not one was just sent,
        // so that an unfinished one does not hold up the next.
        e.receive("64 01 0A 00 01 00 00 00 00 14");
    }
    EXPECT_EQ(std::count(later.begin(), later.end(), "112/6/1"), 0) << ::testing::PrintToString(later);
    EXPECT_GE(std::count(later.begin(), later.end(), "100/6/1"), 2) << "the interrogations go on";
}
