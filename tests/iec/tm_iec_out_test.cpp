// The controlled station's objects loaded and checked from small conf.xml
// documents on the fake core: "iecOut", "asduOut", "objOut", "cmdRecv",
// their messages and what they put into the link's parameters; which
// changes are reportable, the interrogation groups, the causes of received
// commands and the clock; the queues per client on the moved
// clock; the output thread; and the road through two real IEC 104 engines
// on two carrier threads while the output thread runs (the test that the
// ThreadSanitizer build watches).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tm_canal.h"
#include "core/tm_buff.h"
#include "iec/qvtm_apdu.h"
#include "iec/qvtm_asdu.h"
#include "iec/tm_iec.h"
#include "iec/tm_iec_out.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/core/tm_core_test.h"
#include "tests/iec/iec_conf_support.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

// Message templates of the catalogue: the text after "=" is shown with each %name% replaced. With
// xml_par "actlen" and limits 20 and 255 the first one gives "actlen от 20 до 255", which
// TheCheckMessages compares literally, so rewording a template means rewording its rows.
const char* const k_catalog =
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
    "refCheckOne=только один %type_par%\n"
    "refCheckParIf=нет %xml_par%\n"
    "refCheckSig=нет сигнала %xml_par%\n"
    "refCheckSigNo=%xml_par%: нет сигнала %sig_var%\n"
    "refCheckSigSys=%xml_par%: системный %sig_var%\n"
    "refCheckSigUse=%xml_par%: занят %sig_var%\n";
// The parent type check reads its text from this JSON map, handed to the catalogue as its second
// argument. For an objOut outside its group it yields "родитель должен быть 'asduOut'".
const char* const k_messages = R"({"refCheckParentTp": "родитель должен быть '%parent_type%'"})";

// Builds one <ref> element as text. Attributes go in as they are, without escaping, so callers
// pass complete name="value" pairs; an empty children string gives a self-closing element.
std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

// Status signals s1..s6, measurements m1..m5, command signals K1..K3 and the
// reset signal R.
std::string doc(const std::string& body) {
    // Every document gets the same signal table, so a test names signals without declaring them.
    // "lok", "cok" and "pok" serve the var_ok attributes of the link, the channel and the port.
    std::string sigs;
    for (const char* n : {"lok", "cok", "pok", "s1", "s2", "s3", "s4", "s5", "s6", "R"})
        sigs += ref("sig", "var=\"" + std::string(n) + "\"");
    for (const char* n : {"m1", "m2", "m3", "m4", "m5"})
        sigs += ref("sig", "var=\"" + std::string(n) + "\" sigtp=\"2\" sigpr=\"3\"");
    // sigcmd="1" makes these command signals. In these tests they are the targets of cmdRecv,
    // while points read the s and m signals.
    for (const char* n : {"K1", "K2", "K3"})
        sigs += ref("sig", "var=\"" + std::string(n) + "\" sigtp=\"2\" sigpr=\"6\" sigcmd=\"1\"");
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"1\"", sigs) + body + "</REFs>";
}

// The smallest sz_buff and old_t that pass the checks: a queue of 100 changes and a wait of one
// minute. The trailing space lets a test append more attributes; a test that varies sz_buff, old_t
// or cp56 writes the whole string instead, because XML forbids the same attribute twice.
const char* const k_out = "sz_buff=\"100\" old_t=\"1\" cp56=\"1\" ";

// An iec104 (common address and cause of two octets, object address of
// three unless said) on a server channel around an iecOut.
std::string link104(const std::string& out_attrs, const std::string& asdus,
                    const std::string& link_attrs = "") {
    // The defaults step aside when the caller gives its own, which avoids a repeated attribute.
    // The search looks for asdu_numlen alone, so a caller that sets it must give all three
    // lengths.
    const std::string lengths = link_attrs.find("asdu_numlen") == std::string::npos
                                    ? "asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" "
                                    : "";
    // The same arrangement for apdu_act: 0 unless the caller says otherwise, as ActiveClients does
    // with -1.
    const std::string act = link_attrs.find("apdu_act") == std::string::npos ? "apdu_act=\"0\" " : "";
    return ref("iec104",
               "nm=\"L\" var_ok=\"lok\" " + lengths + act + link_attrs +
                   " apdu_k=\"12\" apdu_w=\"8\" apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" apdu_t3=\"20\"",
               ref("canalTCP", "nm=\"C\" var_ok=\"cok\" svr=\"1\" ip=\"127.0.0.1\" port=\"1\"") +
                   ref("iecOut", "nm=\"O\" " + out_attrs, asdus));
}

// A group of points under one common address. The attrs argument replaces the default text as a
// whole, so spor and cycl must be repeated when another attribute is added. The name comes from
// the address, hence two groups with the same address need explicit names such as "X" and "Y".
std::string asdu(int ca, const std::string& children, const std::string& attrs = "spor=\"2\" cycl=\"-1\"",
                 const std::string& nm = "") {
    return ref("asduOut",
               "nm=\"" + (nm.empty() ? "A" + std::to_string(ca) : nm) + "\" asdu_addr=\"" +
                   std::to_string(ca) + "\" " + attrs,
               children);
}

// A served point named after its address, "o7" for address 7. tpi is the kind that later shows up
// in the queue and group texts: 1 single point, 2 double point, 6 measurement, 7 integrated total.
std::string obj(int addr, int tpi, const std::string& sig, const std::string& attrs = "") {
    return ref("objOut", "nm=\"o" + std::to_string(addr) + "\" addr=\"" + std::to_string(addr) + "\" tpi=\"" +
                             std::to_string(tpi) + "\" sig=\"" + sig + "\" " + attrs);
}

// A received command named "c" plus its address. It shares the address space of the points of the
// same common address, so a test that mixes both has to keep the numbers apart.
std::string cmd(int addr, int tpc, const std::string& sig, const std::string& attrs = "") {
    return ref("cmdRecv", "nm=\"c" + std::to_string(addr) + "\" addr=\"" + std::to_string(addr) +
                              "\" tpc=\"" + std::to_string(tpc) + "\" sig=\"" + sig + "\" " + attrs);
}

bool starts(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

typedef std::vector<std::string> strings;

// %g drops trailing zeros, so 10 prints as "10" and 2.5 as "2.5". It keeps six significant digits,
// which is enough for the values used here.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A request's groups: "ca/kind[ sq][ t]:addr=value,addr=value" each.
strings groups_of(const t_iec_out_data& d) {
    strings out;
    for (const auto& [ca, entry] : d.entries) {
        for (const auto& [key, g] : entry.group_map) {
            // Example: common address 1, kind 6, time tags and one value give "1/6 t:20=2.5". The
            // map key of the group is left out of the text, which is why take() may file its copy
            // under any key.
            std::string s = std::to_string(ca) + "/" + std::to_string(g.kind) + (g.sq ? " sq" : "") +
                            (g.with_time ? " t" : "") + ":";
            bool first = true;
            for (const t_iec_value& v : g.values) {
                s += (first ? "" : ",") + std::to_string(v.addr) + "=" + number(v.v.value);
                first = false;
            }
            // Checked for each group a test looks at: the count that goes with the group must
            // match its values, and the group must carry the cause of the request.
            EXPECT_EQ(g.count, static_cast<int>(g.values.size()));
            EXPECT_EQ(g.cause, d.cause);
            out.push_back(s);
        }
    }
    return out;
}

// Drives the output by hand, without its thread unless a test starts it: change() fills the
// pending list, cycle() files the changes into the client queues, take() plays the client's engine
// and queued() shows what is left. Because each step is a direct call, the expected queue after it
// is exact.
class IecOut : public ::testing::Test {
protected:
    IecOut() : catalog(k_catalog, k_messages) {}
    ~IecOut() override {
        // out() is null in tests that never loaded a document into conf. stop() may return before
        // the thread has ended, so the destructor waits for it; otherwise the thread could still
        // use the objects that conf destroys next.
        if (tm_iec_out* o = out()) {
            o->stop();
            tm_test::wait_for([&] { return !o->thread_running(); }, 5000);
        }
        iec_test::stop_channels(conf);
        // The clock setter is static and outlives the fixture. Without this reset a later test
        // would still call the recorder installed by this one.
        tm_iec_out::set_clock_setter(nullptr);
    }

    std::string run(const std::string& body) { return conf.run(doc(body)); }
    // Loads the document apart from the fixture's conf, so one test can try many faulty documents
    // in turn.
    static std::string error_of(const std::string& body, bool* fatal = nullptr) {
        return iec_test::error_of(doc(body), fatal);
    }
    // link104() names the output "O" and the link "L"; these two accessors rely on that.
    tm_iec_out* out() { return conf.named<tm_iec_out>("O"); }
    qvtm_ASDU_par& link_par() { return *conf.named<tm_ref>("L")->as_asdu_par(); }
    tm_sig* sig(const char* n) { return conf.sig(n); }

    // A change of the signal as CALC hands it to the output's pending list.
    void change(const char* name, double v, uint32_t flags = 0, long long time = 1709251200123LL,
                const void* key = nullptr) {
        // The output takes its pending list under the same mutex, so the push is also valid while
        // the output thread runs, as in TheOutputThreadAndTwoClients. A failed ASSERT leaves this
        // helper but not the calling test.
        tm_rlock l(&conf.core.consumer_mutex);
        auto it = conf.core.pending.find(key ? key : static_cast<const void*>(out()));
        ASSERT_NE(it, conf.core.pending.end()) << "the output is a consumer";
        tm_upd_list_push(*it->second, sig(name), muDS{v, flags, time});
    }
    // The reset signal's consumer key is the output's own: the only other
    // pending list the output registered.
    const void* reset_key() {
        // Needs a document with varoldreset. Without one it returns nullptr, and change() would
        // take that as the output's own list.
        for (const auto& [key, list] : conf.core.pending) {
            if (key != static_cast<const void*>(out())) return key;
        }
        return nullptr;
    }
    // "kind:addr=value" of the client's queued changes, "|" after the batch
    // in flight.
    strings queued(const std::string& key) {
        strings s;
        tm_iec_client c;
        // A missing record gives the text "no client", so a test can tell it from a client whose
        // queue is empty.
        if (!out()->client_copy(key, c)) return {"no client"};
        for (const auto& [kind, q] : c.queues) {
            size_t i = 0;
            for (const tm_iec_queued_change& ch : q.changes) {
                s.push_back(std::to_string(kind) + ":" + std::to_string(ch.addr) + "=" +
                            number(ch.value.value));
                // The mark stands behind the last change in flight. With two of three in flight
                // the result is "1:2=1", "1:1=1|", "1:3=1"; with none in flight no mark appears,
                // since i starts at 1 here.
                if (++i == q.in_flight) s.back() += "|";
            }
        }
        return s;
    }
    // One call of the client's engine: take_spontaneous on the engine's
    // record with the counters and one limit for every kind, then the first
    // group sent and removed, as the engine does; the group sent.
    strings take(const std::string& key, uint16_t sent, uint16_t confirmed, uint8_t limit = 0) {
        // The record lives on between calls, as in a real engine. take_spontaneous may put a
        // second batch into it ahead of time, and the next call has to find that batch there.
        std::unique_ptr<engine_record>& e = engines[key];
        if (!e) e.reset(new engine_record(key));
        t_iec_out_data& d = e->data;
        d.sent = sent;
        d.confirmed = confirmed;
        d.cause = 3;
        for (uint8_t& m : d.max_objects) m = limit;
        out()->take_spontaneous(d);
        // Nothing to send: everything is in flight, or the queue is empty.
        if (d.entries.empty()) return {};
        t_iec_out_data first;
        first.cause = 3;
        // Only the first group of the lowest entry leaves, because one frame carries one group.
        // What remains in the record is what held() counts.
        auto entry = d.entries.begin();
        auto group = entry->second.group_map.begin();
        first.entries[entry->first].group_map[0] = group->second;
        entry->second.group_map.erase(group);
        // An entry without groups must go too. The record would otherwise look non-empty on the
        // next call, and the code above would read the first group of an empty map.
        if (entry->second.group_map.empty()) d.entries.erase(entry);
        return groups_of(first);
    }
    // The groups the client's engine holds unsent.
    size_t held(const std::string& key) {
        size_t n = 0;
        // Looks before it indexes, so asking about an unknown client does not create an empty
        // record for it.
        if (engines.count(key)) {
            for (const auto& [ca, entry] : engines[key]->data.entries) n += entry.group_map.size();
        }
        return n;
    }
    // The client's engine ends.
    void disconnect(const std::string& key) {
        // The engine's record goes first together with its unsent groups. The changes themselves
        // still stand in the client's queue, and client_close decides which of them are kept.
        engines.erase(key);
        out()->client_close(key);
    }
    // A connected client in data transfer.
    void connect(const std::string& key) {
        // Two steps, because a connection may exist without data transfer. TheResetSignal and
        // ActiveClients call client_open alone to get such an idle client.
        ASSERT_TRUE(out()->client_open(key));
        out()->client_active(key, true);
    }
    std::string link_log() { return tm_test::read_file(tmp.path() + "/link.log"); }
    void open_link_log() {
        ASSERT_TRUE(
            conf.named<tm_iec104>("L")->own_log().open((tmp.path() + "/link.log").c_str(), 1 << 20, 0));
    }
    // Forgets what the fake core was given so far, so that the next step can check exactly what it
    // handed over itself.
    void clear_handed_over() {
        conf.core.values.clear();
        conf.core.oks.clear();
    }

    // data.client points to the key inside the same object, so a record must not be copied or
    // moved. That is why the map holds it through a unique_ptr.
    struct engine_record {
        explicit engine_record(const std::string& k) : key(k) { data.client = &key; }
        std::string key;
        t_iec_out_data data;
    };

    // The order matters: conf is built after the catalogue, and destruction runs backwards, so the
    // engine records go first and the temporary folder with the link's log goes last.
    tm_test::temp_dir tmp;
    tm_test_catalog catalog;
    tm_test_conf conf;
    std::map<std::string, std::unique_ptr<engine_record>> engines;
};

}  // namespace

// ---- checks ----

TEST_F(IecOut, TheCheckMessages) {
    struct row {
        std::string body;
        const char* message;
        bool fatal;
    };
    const std::string a1 = asdu(1, obj(7, 1, "s1"));
    // Lengths of one octet lower the upper limit of both addresses to 255. With the default object
    // address of three octets the limit is 16777215, which is 2^24 - 1.
    const std::string one = "asdu_numlen=\"1\" asdu_prlen=\"1\" asdu_addrlen=\"1\"";
    // Each row breaks one rule of an otherwise valid document, with the limits tried one step
    // outside: 19 and 256 for actlen, 99 and 10001 for sz_buff. The duplicate address rows show
    // that points and commands share one address space, also across two groups with the same
    // common address.
    const row rows[] = {
        {link104(k_out, a1), "", false},
        {link104(k_out, ""), "Добавьте 'asduOut' в", false},
        {ref("INPUT", "nm=\"X\"", ref("iecOut", std::string("nm=\"O\" ") + k_out, a1)),
         "Родитель не принимает ASDU", true},
        {link104(std::string(k_out) + "actlen=\"19\"", a1), "actlen от 20 до 255", false},
        {link104(std::string(k_out) + "actlen=\"256\"", a1), "actlen от 20 до 255", false},
        {link104("sz_buff=\"99\" old_t=\"1\"", a1), "sz_buff от 100 до 10000", false},
        {link104("sz_buff=\"10001\" old_t=\"1\"", a1), "sz_buff от 100 до 10000", false},
        {link104("sz_buff=\"100\"", a1), "old_t от 1 до 50000", false},
        {link104(std::string(k_out) + "dtget=\"2\"", a1), "dtget от 0 до 1", false},
        {link104("sz_buff=\"100\" old_t=\"1\" cp56=\"2\"", a1), "cp56 от 0 до 1", false},
        {link104(std::string(k_out) + "zonet=\"14\"", a1), "zonet от -11 до 13", false},
        {link104(std::string(k_out) + "dayl=\"2\"", a1), "dayl от 0 до 1", false},
        {link104(std::string(k_out) + "varoldreset=\"nope\"", a1), "varoldreset: нет сигнала nope", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1"), "sq=\"2\"")), "sq от 0 до 1", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1"), "spor=\"3\"")), "spor от 0 до 2", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1"), "cycl=\"-2\"")), "cycl от -1 до 7200", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1"), "cycl=\"7201\"")), "cycl от -1 до 7200", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1"), "cyclt=\"2\"")), "cyclt от 0 до 1", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1"), "wsend=\"3\"")), "wsend от 0 до 2", false},
        {link104(k_out, asdu(256, obj(7, 1, "s1")), one), "asdu_addr от 1 до 255", false},
        {link104(k_out, asdu(1, obj(256, 1, "s1")), one), "addr от 1 до 255", false},
        {link104(k_out, asdu(1, obj(0, 1, "s1"))), "addr от 1 до 16777215", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1") + obj(7, 1, "s2"))),
         "Для ASDU с адресом 1 уже есть объект информации с адресом 7", false},
        {link104(k_out, asdu(1, obj(7, 1, "s1") + cmd(7, 1, "K1"))),
         "Для ASDU с адресом 1 уже есть объект информации с адресом 7", false},
        {link104(k_out,
                 asdu(1, obj(7, 1, "s1"), "spor=\"1\"", "X") + asdu(1, cmd(7, 1, "K1"), "spor=\"1\"", "Y")),
         "Для ASDU с адресом 1 уже есть объект информации с адресом 7", false},
        {link104(k_out, asdu(1, obj(7, 8, "s1"))), "tpi от 1 до 7", false},
        {link104(k_out, asdu(1, obj(7, 1, ""))), "нет sig", false},
        {link104(k_out, asdu(1, obj(7, 1, "nope"))), "sig: нет сигнала nope", false},
        {link104(k_out, asdu(1, cmd(7, 7, "K1"))), "tpc от 1 до 6", false},
        {link104(k_out, asdu(1, cmd(7, 1, "K1") + cmd(8, 1, "K1"))), "sig: занят K1", false},
        {link104(k_out, asdu(1, cmd(7, 1, "_TUTS"))), "sig: системный _TUTS", false},
        {link104(k_out, a1 + obj(9, 1, "s2")), "родитель должен быть 'asduOut'", true},
        {link104(k_out, a1 + cmd(9, 1, "K1")), "родитель должен быть 'asduOut'", true},
        {link104(k_out, ref("folder", "nm=\"F\"", a1)), "Родитель не принимает ASDU", true},
    };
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

TEST_F(IecOut, OneOutputPerLink) {
    std::string two = link104(k_out, asdu(1, obj(7, 1, "s1")));
    // The last closing tag in the text belongs to the iec104, so the second output lands beside
    // the first one inside the same link.
    two.insert(two.rfind("</ref>"),
               ref("iecOut", std::string("nm=\"P\" ") + k_out, asdu(2, obj(7, 1, "s2"))));
    EXPECT_TRUE(starts(error_of(two), "только один iecOut")) << error_of(two);
}

// What the output puts into the link's parameters, the cyclic groups and
// the object states.
TEST_F(IecOut, TheLinkParametersGroupsAndStates) {
    ASSERT_EQ(
        run(link104("sz_buff=\"500\" old_t=\"1\" dtget=\"1\" cp56=\"1\" zonet=\"3\" dayl=\"1\"",
                    asdu(1, obj(7, 1, "s1") + cmd(8, 1, "K1", "se=\"1\" tudt=\"1\""), "cycl=\"10\"", "X") +
                        asdu(1, obj(9, 6, "m1"), "cycl=\"-1\"", "Y") + asdu(3, obj(7, 2, "s2")))),
        "");
    const qvtm_ASDU_par& p = link_par();
    EXPECT_EQ(p.output, static_cast<qvtm_iec_out*>(out()));
    EXPECT_EQ(p.dtget, 1);
    EXPECT_EQ(p.cp56, 1);
    EXPECT_EQ(p.zone_out, 3);
    EXPECT_EQ(p.dayl_out, 1);
    EXPECT_EQ(p.max_frame, 255) << "actlen absent: 255";
    EXPECT_EQ(out()->wait_ns(), 60000000000LL) << "old_t 1 is a minute";
    EXPECT_EQ(out()->queue_limit(), 500);
    // Three asduOut but two entries: X and Y share common address 1 and are joined under it, each
    // keeping its own cyclic period.
    ASSERT_EQ(p.out.size(), 2u);
    const auto& one = p.out.at(1);
    EXPECT_EQ(one.ca, 1);
    ASSERT_EQ(one.cyclic.size(), 2u) << "two groups under one common address";
    EXPECT_EQ(one.cyclic.front().period, 10);
    EXPECT_EQ(one.cyclic.front().group, conf.named<tm_asdu_out>("X"));
    EXPECT_EQ(one.cyclic.back().period, -1);
    // The path is an underscore, the link's var_ok signal and the output's name. Object states
    // append the common address and the object address, so address 7 under common address 1
    // becomes "_lokO1_7".
    EXPECT_EQ(out()->path_text(out()), "_lokO");
    // The three points s1, m1 and s2. The command signal K1 is not among them, since the output
    // does not follow it for reporting.
    EXPECT_EQ(out()->signal_entries(), 3u);
    EXPECT_EQ(conf.core.pending.count(static_cast<const void*>(out())), 1u);

    // Points start as bad because no value has arrived yet, while the command's state starts
    // without flags. The ids also show that address 7 may occur once under each common address.
    const struct {
        const char* id;
        uint32_t flags;
    } states[] = {{"_lokO1_7", aBAD}, {"_lokO1_8", 0}, {"_lokO1_9", aBAD}, {"_lokO3_7", aBAD}};
    for (const auto& s : states) {
        SCOPED_TRACE(s.id);
        ASSERT_EQ(conf.core.ok_states.count(s.id), 1u);
        EXPECT_EQ(conf.core.ok_states.at(s.id)->value.flags, s.flags);
    }
    const tm_iec_command_record& c = conf.named<tm_asdu_out>("X")->commands.at(8);
    EXPECT_EQ(c.cmd_flags, tm_tu_se | tm_tu_tudt);
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.signal, sig("K1"));
    EXPECT_EQ(sig("K1")->value.flags & aBAD, 0u) << "a commanded signal loses aBAD";

    // A second configuration for the defaults. The fixture's destructor stops the channels of conf
    // alone, so this one is stopped by hand at the end.
    tm_test_conf other;
    ASSERT_EQ(other.run(doc(link104("sz_buff=\"100\" old_t=\"1\" actlen=\"0\"", asdu(1, obj(7, 1, "s1"))))),
              "");
    EXPECT_EQ(other.named<tm_ref>("L")->as_asdu_par()->max_frame, 255) << "actlen 0: 255";
    EXPECT_EQ(other.named<tm_ref>("L")->as_asdu_par()->cp56, 0) << "cp56 absent: CP24Time2a";
    iec_test::stop_channels(other);
}

// ---- reportable changes ----

TEST_F(IecOut, WhichChangesAreReported) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1") + obj(2, 6, "m1", "mbf=\"1\"") +
                                             obj(3, 6, "m2", "mbf=\"10\" apperc=\"1\"")) +
                                     asdu(2, obj(1, 1, "s2"), "spor=\"0\" cycl=\"-1\""))),
              "");
    // Starting adopts the current values, and after the stop the test calls cycle() itself, so
    // each row is handled in exactly one cycle. The client connects afterwards because the end of
    // the thread empties the client table.
    out()->start();
    out()->stop();
    ASSERT_TRUE(tm_test::wait_for([&] { return !out()->thread_running(); }, 5000));
    connect("c");
    struct row {
        const char* name;
        const char* sig;
        double v;
        uint32_t flags;
        strings filed;  // appended to the client's queue by this change
    };
    // The rows build on each other, since a change is compared with the last reported value and
    // not with the last one received. For m1 with a band of 1: 10 is reported, 10.6 is 0.6 away
    // and stays, 11.1 is 1.1 away and goes out, 12 is 0.9 from 11.1 and stays. For m2 the band is
    // 10 percent of 100.
    const row rows[] = {
        {"a first value", "s1", 1, 0, {"1:1=1"}},
        {"the same", "s1", 1, 0, {}},
        {"normalised to the kind", "s1", 5, 0, {}},
        {"only aCALC, aUSE and aBLOCK", "s1", 1, aCALC | aUSE | aBLOCK, {}},
        {"aOLD", "s1", 1, aOLD, {"1:1=1"}},
        {"back", "s1", 1, 0, {"1:1=1"}},
        {"a measurement", "m1", 10, 0, {"6:2=10"}},
        {"within the band", "m1", 10.6, 0, {}},
        {"measured from the last reported value", "m1", 11.1, 0, {"6:2=11.1"}},
        {"the band again", "m1", 12, 0, {}},
        {"invalid: reported within the band", "m1", 12, aBAD, {"6:2=12"}},
        {"a relative band", "m2", 100, 0, {"6:3=100"}},
        {"within 10 %", "m2", 109, 0, {}},
        {"beyond", "m2", 111, 0, {"6:3=111"}},
        {"no spontaneous transmission", "s2", 1, 0, {}},
    };
    // Length of the queue before the row. Comparing the tail works because no engine takes
    // anything here and the eight reported changes stay far below the queue limit of 100.
    size_t before = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        clear_handed_over();
        change(r.sig, r.v, r.flags);
        out()->cycle();
        const strings all = queued("c");
        EXPECT_EQ(strings(all.begin() + static_cast<long>(before), all.end()), r.filed);
        before = all.size();
        // Every change reaches the point's object state, reported or not.
        ASSERT_EQ(conf.core.oks.size(), 1u);
        EXPECT_EQ(conf.core.oks.front().state->signal, sig(r.sig));
    }
    EXPECT_EQ(conf.core.ok_states.at("_lokO1_2")->value.value, 12) << "stored though not reported";
    EXPECT_EQ(conf.core.ok_states.at("_lokO2_1")->value.value, 1);
}

TEST_F(IecOut, TheStartAdoptsTheCurrentValuesWithoutReporting) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1") + obj(2, 6, "m1")))), "");
    // Both changes are pending before the start. The start takes them over as the current state: 7
    // becomes 1 for a single point, while the flags and the time stay as they came.
    change("s1", 7, aNT, 5000);
    change("m1", 2.5, 0, 6000);
    out()->start();
    EXPECT_TRUE(out()->thread_running());
    EXPECT_EQ(conf.core.ok_states.at("_lokO1_1")->value.value, 1) << "normalised";
    EXPECT_EQ(conf.core.ok_states.at("_lokO1_1")->value.flags, aNT);
    EXPECT_EQ(conf.core.ok_states.at("_lokO1_2")->value.time, 6000);
    ASSERT_EQ(conf.core.oks.size(), 2u);
    connect("c");
    out()->stop();
    ASSERT_TRUE(tm_test::wait_for([&] { return !out()->thread_running(); }, 5000));
    EXPECT_EQ(out()->client_keys(), strings{}) << "the thread's end empties the client table";
    // The same value with a newer time. It is not reported, since time alone does not make a
    // change reportable.
    change("m1", 2.5, 0, 7000);
    connect("c");
    out()->cycle();
    EXPECT_EQ(queued("c"), strings{}) << "the adopted value is the last reported one";
}

// ---- interrogation ----

TEST_F(IecOut, InterrogationGroups) {
    // X packs consecutive addresses of one kind into runs: 1, 2, 3 form one group, 5 starts
    // another because 4 is missing, 6 is another kind, and 7 and 8 are counters. Y has cyclt, so
    // its group carries time tags.
    ASSERT_EQ(run(link104(k_out, asdu(1,
                                      obj(1, 1, "s1") + obj(2, 1, "s2") + obj(3, 1, "s3") + obj(5, 1, "s4") +
                                          obj(6, 6, "m1") + obj(7, 7, "m2") + obj(8, 7, "m3"),
                                      "spor=\"1\" cycl=\"-1\" sq=\"1\"", "X") +
                                     asdu(1, obj(20, 6, "m4"), "spor=\"1\" cycl=\"30\" cyclt=\"1\"", "Y") +
                                     asdu(4, obj(1, 2, "s5")))),
              "");
    out()->start();
    change("s2", 1);
    change("m2", 42);
    change("m4", 2.5);
    change("s5", 1);
    out()->stop();
    out()->cycle();
    // The four choices of a request: common address 0 means every address, a null group means
    // every group of the address, filter 0 leaves out kind 7 and filter 7 asks for it alone.
    auto ask = [&](uint16_t ca, tm_asdu_out* group, uint16_t cause, uint8_t filter) {
        t_iec_out_data d;
        d.cause = cause;
        d.kind_filter = filter;
        out()->interrogate(ca, group, d);
        return groups_of(d);
    };
    EXPECT_EQ(ask(1, nullptr, 20, 0),
              (strings{"1/1 sq:1=0,2=1,3=0", "1/1 sq:5=0", "1/6 sq:6=0", "1/6 t:20=2.5"}))
        << "no integrated totals; runs of one kind";
    EXPECT_EQ(ask(1, nullptr, 37, 7), (strings{"1/7 sq:7=42,8=0"})) << "the counters alone";
    EXPECT_EQ(ask(1, conf.named<tm_asdu_out>("Y"), 1, 0), (strings{"1/6 t:20=2.5"})) << "one cyclic group";
    EXPECT_EQ(ask(4, conf.named<tm_asdu_out>("Y"), 1, 0), strings{}) << "a group of another address";
    EXPECT_EQ(ask(9, nullptr, 20, 0), strings{});
    EXPECT_EQ(ask(0, nullptr, 20, 0),
              (strings{"1/1 sq:1=0,2=1,3=0", "1/1 sq:5=0", "1/6 sq:6=0", "1/6 t:20=2.5", "4/2:1=1"}))
        << "every address";
    // Quality and time go along.
    t_iec_out_data d;
    out()->interrogate(1, conf.named<tm_asdu_out>("Y"), d);
    EXPECT_EQ(d.entries.at(1).group_map.begin()->second.values.front().v.time, 1709251200123LL);
    t_iec_out_data bad;
    out()->interrogate(1, conf.named<tm_asdu_out>("X"), bad);
    // s1 is the first point of X and was never changed, so its initial bad state goes out as it is
    // instead of being left out of the answer.
    EXPECT_EQ(bad.entries.at(1).group_map.begin()->second.values.front().v.flags, aBAD)
        << "a point without a value yet is invalid";
}

// Through the ASDU engine: the end of initialisation per served address, a
// cyclic group on its period with cause 1, a station interrogation that
// leaves out the counters, and the counter interrogation that has them.
TEST_F(IecOut, TheRoadThroughTheEngine) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1") + obj(2, 7, "m1"), "spor=\"1\" cycl=\"-1\"", "X") +
                                     asdu(1, obj(10, 6, "m2"), "spor=\"1\" cycl=\"10\"", "Y") +
                                     asdu(3, obj(1, 1, "s2")))),
              "");
    tm_test::moved_clock clock;
    out()->start();
    change("s1", 1);
    change("m1", 42);
    change("m2", 2.5);
    out()->stop();
    ASSERT_TRUE(tm_test::wait_for([&] { return !out()->thread_running(); }, 5000));
    // Run before the client exists, so the three changes update the points but enter no queue.
    // Otherwise spontaneous data would mix with the answers expected below.
    out()->cycle();
    // A copy, so that the client key can be set without touching the link's own parameters. The
    // key has to be the one given to connect().
    qvtm_ASDU_par p = link_par();
    p.client = "c";
    connect("c");
    iec_test::test_asdu e(p);
    // Builds the next ASDU with send counter 0 and nothing acknowledged, and shortens it to
    // "type/cause/common address". An empty text means the engine had nothing to send.
    auto next = [&] { return iec_test::summary(e.sent_bytes(e.build_asdu(0, 65534))); };
    EXPECT_EQ(next(), "70/4/1");
    EXPECT_EQ(next(), "70/4/3");
    clock.advance_ms(1);
    EXPECT_EQ(next(), "13/1/1") << "the cyclic group, due at once";
    EXPECT_EQ(next(), "");
    clock.advance_ms(10001);
    EXPECT_EQ(next(), "13/1/1") << "and on its period";
    EXPECT_EQ(next(), "");
    // An interrogation command in hex: type 64 is 100, one object, cause 6 activation, common
    // address 1, object address 0, and qualifier 14 is 20, the whole station. The answer runs
    // confirmation 7, data with cause 20, termination 10.
    e.receive("64 01 06 00 01 00 00 00 00 14");
    EXPECT_EQ(next(), "100/7/1");
    EXPECT_EQ(next(), "1/20/1");
    EXPECT_EQ(next(), "13/20/1") << "no integrated totals";
    EXPECT_EQ(next(), "100/10/1");
    // The counter interrogation: type 65 is 101 and qualifier 05 asks for all counters. Now type
    // 15 comes with cause 37, and the points of the other kinds stay out.
    e.receive("65 01 06 00 01 00 00 00 00 05");
    EXPECT_EQ(next(), "101/7/1");
    EXPECT_EQ(next(), "15/37/1");
    EXPECT_EQ(next(), "101/10/1");
}

// ---- commands and the clock ----

TEST_F(IecOut, CommandCauses) {
    ASSERT_EQ(run(link104(k_out, asdu(1, cmd(10, 1, "K1", "se=\"1\"") + cmd(11, 1, "K2", "se=\"1\"") +
                                             cmd(12, 6, "K3")))),
              "");
    auto command = [](int addr, double v) { return iec_test::value(addr, v, 0, 1709251200500LL); };
    struct row {
        const char* name;
        bool select;
        uint16_t ca;
        int addr;
        uint8_t kind;
        int cause;
    };
    // The rows are one sequence, as a selection lives from row to row. Address 10 is selected,
    // then an execute of 11 is refused with 71 and also drops that selection, so the execute of 10
    // after it is refused too. Cause 46 is an unknown common address, 47 an unknown object address
    // or a kind that does not match.
    const row rows[] = {
        {"execute without a select", false, 1, 10, 1, 71},
        {"select", true, 1, 10, 1, 7},
        {"execute of another object", false, 1, 11, 1, 71},
        {"the selection went with that execute", false, 1, 10, 1, 71},
        {"unknown common address", true, 2, 10, 1, 46},
        {"unknown object address", true, 1, 99, 1, 47},
        {"another kind", true, 1, 10, 2, 47},
        {"select again", true, 1, 10, 1, 7},
        {"execute", false, 1, 10, 1, 7},
        {"no select needed", false, 1, 12, 6, 7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        clear_handed_over();
        t_iec_value v = command(r.addr, 1);
        const int cause = r.select ? out()->command_select("c", r.ca, v, r.kind)
                                   : out()->command_execute("c", r.ca, v, r.kind);
        EXPECT_EQ(cause, r.cause);
        // A select changes nothing in the core. Just an execute answered with 7 hands the value to
        // the signal and to the command's object state, both with the time of the command.
        const bool pushed = !r.select && cause == 7;
        ASSERT_EQ(conf.core.values.size(), pushed ? 1u : 0u);
        if (pushed) {
            EXPECT_EQ(conf.core.values.front().value.value, 1);
            EXPECT_EQ(conf.core.values.front().value.time, 1709251200500LL);
            ASSERT_EQ(conf.core.oks.size(), 1u);
            EXPECT_EQ(conf.core.oks.front().state->id, "_lokO1_" + std::to_string(r.addr));
        }
    }
    // One client's selection is not another's.
    t_iec_value v = command(10, 0);
    // Selections are held per client key: the execute from "b" is refused and leaves the selection
    // of "a" intact, so the last call still succeeds.
    EXPECT_EQ(out()->command_select("a", 1, v, 1), 7);
    EXPECT_EQ(out()->command_execute("b", 1, v, 1), 71);
    EXPECT_EQ(out()->command_execute("a", 1, v, 1), 7);
    EXPECT_EQ(conf.core.values.back().sig, sig("K1"));
    EXPECT_EQ(conf.core.values.back().value.value, 0);
}

// The runtime's interlock refuses: 71, and nothing is pushed.
TEST(IecOutCore, ARefusedCommand) {
    // The real core instead of the fake one, because the refusal comes from evaluating the
    // signal's own expression. self() stands for the commanded value, so 0 counts as a refusal and
    // 1 as consent.
    tm_core_test::installation inst;
    auto core = inst.core();
    const std::string xml =
        "<REFs ver=\"5\">" +
        ref("SIGS", "calct=\"1\"",
            ref("sig", "var=\"lok\"") + ref("sig", "var=\"cok\"") +
                "<ref tp=\"sig\" a=\"1\" var=\"K\" sigcmd=\"1\"><exp>self()</exp></ref>") +
        link104(k_out, asdu(1, cmd(10, 1, "K"))) + "</REFs>";
    ASSERT_EQ(core->load_config(xml, false, false), 1) << ::testing::PrintToString(inst.log().lines("ERR"));
    tm_iec_out* o = nullptr;
    for (tm_ref* r : core->objects) {
        if (r->tag() == "iecOut") o = dynamic_cast<tm_iec_out*>(r);
    }
    ASSERT_TRUE(o);
    t_iec_value v = iec_test::value(10, 0, 0, 1);
    EXPECT_EQ(o->command_execute("c", 1, v, 1), 71) << "self() refuses 0";
    v = iec_test::value(10, 1, 0, 1);
    EXPECT_EQ(o->command_execute("c", 1, v, 1), 7);
    // The load opened a server channel, which must be stopped before the core that owns it is
    // destroyed.
    for (tm_ref* r : core->objects) {
        if (tm_canal* ch = r->as_canal()) ch->stop();
    }
}

namespace {
// The setter is a free function without a context, so its calls are collected here, and the test
// clears the vector before it installs the setter.
std::vector<long long> clock_calls;
bool record_clock(long long ms) {
    clock_calls.push_back(ms);
    return true;
}
}  // namespace

TEST_F(IecOut, TheClockIsSetOnlyForTheIecTimeSource) {
    ASSERT_EQ(run(link104(std::string(k_out) + "dtget=\"1\"", asdu(1, obj(1, 1, "s1")))), "");
    clock_calls.clear();
    tm_iec_out::set_clock_setter(record_clock);
    // The source number is added to the time, so the recorded call tells which source got through:
    // the single entry ends in 002. Source 2 comes last, after the three refused ones.
    for (int source : {0, 1, 3, 2}) {
        SCOPED_TRACE(source);
        {
            tm_rlock l(&conf.core.timesync_mutex);
            conf.core.timesync_source = source;
        }
        EXPECT_EQ(out()->set_clock(1709251200000LL + source), source == 2);
    }
    EXPECT_EQ(clock_calls, std::vector<long long>{1709251200002LL});
}

// ---- the queues per client ----

TEST_F(IecOut, TheFirstBatchAfterAConnectionWaitsForItsAcknowledgement) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1") + obj(2, 1, "s2")))), "");
    connect("c");
    change("s1", 1);
    out()->cycle();
    // IEC 104 counts in steps of 2: nothing acknowledged is 65534.
    EXPECT_EQ(take("c", 0, 65534), strings{"1/1 t:1=1"});
    EXPECT_EQ(take("c", 2, 65534), strings{}) << "everything in flight";
    EXPECT_EQ(queued("c"), strings{"1:1=1|"}) << "not erased by the counter before any acknowledgement";
    EXPECT_EQ(take("c", 2, 0), strings{}) << "frame 0 acknowledged";
    EXPECT_EQ(queued("c"), strings{});

    // Across the wrap of the counters.
    change("s1", 0);
    out()->cycle();
    EXPECT_EQ(take("c", 65534, 65530), strings{"1/1 t:1=0"});
    change("s2", 1);
    out()->cycle();
    // The second batch is frame 0 after the wrap while frame 65534 is still open. As a plain
    // number 0 is smaller than 65534, so a simple comparison would take the new batch for
    // acknowledged as well; the distance has to be computed modulo 65536.
    EXPECT_EQ(take("c", 0, 65532), strings{"1/1 t:2=1"});
    EXPECT_EQ(queued("c"), (strings{"1:1=0", "1:2=1|"}));
    EXPECT_EQ(take("c", 2, 65534), strings{});
    EXPECT_EQ(queued("c"), (strings{"1:2=1|"}))
        << "65534 confirms the batch sent as 65534, not the one sent as 0";
    EXPECT_EQ(take("c", 2, 0), strings{});
    EXPECT_EQ(queued("c"), strings{});
}

TEST_F(IecOut, BatchesKindsAndLimits) {
    ASSERT_EQ(
        run(link104(k_out, asdu(1, obj(1, 1, "s1") + obj(2, 1, "s2") + obj(3, 1, "s3") + obj(9, 6, "m1")) +
                               asdu(2, obj(1, 1, "s4"), "spor=\"1\" cycl=\"-1\""))),
        "");
    connect("c");
    // The order is deliberate: s4 belongs to common address 2 and stands between s2 and s3 of
    // address 1. A batch holds one common address, so s3 may not overtake s4 to join s2.
    for (const char* s : {"s1", "s2", "s4", "s3"}) change(s, 1);
    change("m1", 2.5);
    out()->cycle();
    // A limit of 1 sends one object per batch; each batch in flight is
    // confirmed by the number of its frame, several at once by the latest.
    EXPECT_EQ(take("c", 0, 65534, 1), strings{"1/1 t:1=1"});
    EXPECT_EQ(take("c", 2, 65534, 1), strings{"1/1 t:2=1"});
    EXPECT_EQ(take("c", 4, 0, 1), strings{"2/1:1=1"}) << "another ASDU: its own batch, without time tags";
    EXPECT_EQ(queued("c"), (strings{"1:2=1", "1:1=1|", "1:3=1", "6:9=2.5"}))
        << "frame 0 confirmed: its batch goes, the later ones wait for theirs";
    // Acknowledging frame 4 clears the batches of frames 2 and 4 at once. The measurement is then
    // already marked in flight although it still waits in the engine's record, and it gets its
    // number with the next call.
    EXPECT_EQ(take("c", 6, 4, 1), strings{"1/1 t:3=1"});
    EXPECT_EQ(queued("c"), (strings{"1:3=1|", "6:9=2.5|"})) << "the next kind waits in the engine";
    EXPECT_EQ(take("c", 8, 4, 1), strings{"1/6 t:9=2.5"}) << "the next kind once this one is in flight";
    EXPECT_EQ(take("c", 10, 8, 0), strings{});
    EXPECT_EQ(queued("c"), strings{});
    // A limit of 0 is 256.
    for (int i = 0; i < 300; ++i) change(i % 2 ? "s1" : "s2", i % 4 < 2 ? 1 : 0);
    out()->cycle();
    const strings big = take("c", 12, 10, 0);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(std::count(big[0].begin(), big[0].end(), ','), 255);
}

// The engine keeps a batch when an answer goes first: it is confirmed by
// the number of the frame that carries it.
TEST_F(IecOut, ABatchHeldByTheEngineTakesTheNumberOfItsFrame) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1")))), "");
    connect("c");
    change("s1", 1);
    out()->cycle();
    const std::string key = "c";
    t_iec_out_data d;
    d.client = &key;
    d.confirmed = 65534;
    d.cause = 3;
    // The first call takes the batch as frame 0, but the test does not send it. The second call
    // finds it still in the record with the counter at 6 and moves it to that number.
    out()->take_spontaneous(d);
    ASSERT_FALSE(d.empty());
    d.sent = 6;  // an answer took frames 0 to 4
    out()->take_spontaneous(d);
    // take() uses a fresh record of its own, so it just delivers the acknowledgements: 2 must
    // leave the batch in place and 6 must remove it.
    EXPECT_EQ(take("c", 8, 2), strings{});
    EXPECT_EQ(queued("c"), strings{"1:1=1|"}) << "frame 2 is not the batch's";
    EXPECT_EQ(take("c", 8, 6), strings{});
    EXPECT_EQ(queued("c"), strings{});
}

// The engine waits 100 ms while its record is empty: the next batch waits
// in the record, in the order of the queue, and is not confirmed before
// the frame that carries it.
TEST_F(IecOut, TheNextBatchWaitsInTheEnginesRecord) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1")) + asdu(2, obj(1, 1, "s2")))), "");
    connect("c");
    // Filed order under limit 1: address 1, address 1, address 2, address 1. The record sends the
    // lowest common address first, so a batch may wait there only if it does not sort before one
    // already waiting.
    change("s1", 1);
    change("s1", 0);
    change("s2", 1);
    change("s1", 1);
    out()->cycle();
    EXPECT_EQ(take("c", 0, 65534, 1), strings{"1/1 t:1=1"});
    EXPECT_EQ(held("c"), 1u) << "one ahead";
    EXPECT_EQ(take("c", 2, 0, 1), strings{"1/1 t:1=0"}) << "frame 0 acknowledged: the one ahead stays";
    EXPECT_EQ(queued("c"), (strings{"1:1=0", "1:1=1|", "1:1=1"}));
    // The batch for address 2 was already waiting. The last change, for address 1, would pass it
    // in the record, so it stays in the queue until the record is empty.
    EXPECT_EQ(take("c", 4, 0, 1), strings{"2/1 t:1=1"});
    EXPECT_EQ(held("c"), 0u) << "address 1 after 2 would be sent first: nothing ahead";
    EXPECT_EQ(take("c", 6, 4, 1), strings{"1/1 t:1=1"});
    EXPECT_EQ(queued("c"), (strings{"1:1=1|"}));
    EXPECT_EQ(take("c", 8, 6, 1), strings{});
    EXPECT_EQ(queued("c"), strings{});
}

TEST_F(IecOut, AReconnectSendsTheBatchInFlightAgain) {
    ASSERT_EQ(
        run(link104(k_out, asdu(1, obj(1, 1, "s1") + obj(2, 1, "s2"), "spor=\"2\" cycl=\"-1\" wsend=\"1\""))),
        "");
    connect("c");
    EXPECT_FALSE(out()->client_open("c")) << "connected already";
    change("s1", 1);
    change("s2", 1);
    out()->cycle();
    EXPECT_EQ(take("c", 0, 65534, 1), strings{"1/1 t:1=1"});
    // The frame was sent but not acknowledged, so its change returns to the queue as unsent, as
    // the missing "|" below shows. The centre may receive that value twice, but none is lost.
    disconnect("c");
    change("s1", 0);
    out()->cycle();
    EXPECT_EQ(queued("c"), (strings{"1:1=1", "1:2=1", "1:1=0"})) << "held while away, in order";
    connect("c");
    // The counters of a new connection start again at 0. With limit 0 everything fits one group,
    // and address 1 appears twice in it, old value first.
    EXPECT_EQ(take("c", 0, 65534, 0), strings{"1/1 t:1=1,2=1,1=0"});
}

TEST_F(IecOut, TrimmingToTheQueueLimit) {
    // The first 30 single points belong to common address 2, the next 20 to
    // 1: the engine holds no batch of those ahead.
    ASSERT_EQ(run(link104(k_out, asdu(2, obj(1, 1, "s1")) + asdu(1, obj(1, 1, "s2") + obj(2, 6, "m1")))), "");
    open_link_log();
    connect("192.0.2.1");
    // 30 + 20 + 100 make 150 changes, each different from the one before, so all are reported. The
    // limit is 100.
    for (int i = 0; i < 30; ++i) change("s1", i % 2);
    for (int i = 0; i < 20; ++i) change("s2", i % 2);
    for (int i = 0; i < 100; ++i) change("m1", i);
    out()->cycle();
    EXPECT_EQ(take("192.0.2.1", 0, 65534, 30).size(), 1u);
    EXPECT_EQ(held("192.0.2.1"), 0u);
    EXPECT_EQ(queued("192.0.2.1")[29], "1:1=1|") << "30 single points in flight";
    // The next cycle has to remove 50: first the 30 single points in flight, then the 20 oldest
    // measurements, values 0 to 19. What stays is 20 single points and 80 measurements, so index
    // 20 holds the value 20.
    out()->cycle();
    const strings q = queued("192.0.2.1");
    ASSERT_EQ(q.size(), 100u);
    EXPECT_EQ(q.front(), "1:1=0") << "the 30 in flight are gone first";
    EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const std::string& s) { return s[0] == '1'; }), 20);
    EXPECT_EQ(q[20], "6:2=20") << "then the 20 oldest of the highest kind";
    EXPECT_NE(link_log().find("=== Переполнение буфера передачи клиента '192.0.2.1', удалено сигналов: 50 "
                              "========================="),
              std::string::npos)
        << link_log();
}

TEST_F(IecOut, ExpiryAndTheReconnectWindow) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1"), "spor=\"1\" cycl=\"-1\" wsend=\"2\""))), "");
    open_link_log();
    tm_test::moved_clock clock;
    const std::string expired = "=== Отмена отложенной передачи для клиента '";
    // Away once: no warning when it goes.
    connect("a");
    clock.advance_ms(31000);
    disconnect("a");
    // Exactly 60 s, the old_t of one minute. The record goes just when the wait is exceeded, so
    // one more millisecond is needed.
    clock.advance_ms(60000);
    out()->cycle();
    EXPECT_EQ(out()->client_keys(), strings{"a"}) << "not more than old_t";
    clock.advance_ms(1);
    out()->cycle();
    EXPECT_EQ(out()->client_keys(), strings{});
    EXPECT_EQ(link_log().find(expired), std::string::npos);
    // Back within 30 s and away again: the waiting began at the first loss.
    connect("b");
    clock.advance_ms(31000);
    disconnect("b");
    clock.advance_ms(20000);
    connect("b");
    clock.advance_ms(5000);
    disconnect("b");
    // Since the first loss 20000 + 5000 + 35001 = 60001 ms have passed, which is over the minute.
    // Counted from the second loss it would be 35001 ms and the client would still be there.
    clock.advance_ms(35001);
    out()->cycle();
    EXPECT_EQ(out()->client_keys(), strings{});
    EXPECT_NE(link_log().find(expired + "b' - истек таймаут ожидания подключения ========================="),
              std::string::npos)
        << link_log();
    // A connected client never expires.
    connect("c");
    clock.advance_ms(3600000);
    out()->cycle();
    EXPECT_EQ(out()->client_keys(), strings{"c"});
}

// What "wsend" keeps for a client that is not connected: 0 nothing, 1
// single and double points, 2 everything.
TEST_F(IecOut, WhatIsKeptForAbsentClients) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1") + obj(2, 2, "s2") + obj(3, 6, "m1"),
                                      "spor=\"1\" cycl=\"-1\" wsend=\"0\"") +
                                     asdu(2, obj(1, 1, "s3") + obj(2, 2, "s4") + obj(3, 6, "m2"),
                                          "spor=\"1\" cycl=\"-1\" wsend=\"1\"") +
                                     asdu(3, obj(1, 1, "s5") + obj(2, 2, "s6") + obj(3, 6, "m3"),
                                          "spor=\"1\" cycl=\"-1\" wsend=\"2\""))),
              "");
    connect("c");
    for (const char* s : {"s1", "s2", "s3", "s4", "s5", "s6"}) change(s, 1);
    for (const char* s : {"m1", "m2", "m3"}) change(s, 1);
    out()->cycle();
    EXPECT_EQ(queued("c").size(), 9u);
    // At the loss of a connection the first entry of each kind decides for the whole queue of that
    // kind. Here these are s1, s2 and m1 with wsend 0, so the entries of the other two groups go
    // as well.
    disconnect("c");
    EXPECT_EQ(queued("c"), strings{}) << "the first entries of each kind come from wsend 0";
    for (const char* s : {"s1", "s2", "s3", "s4", "s5", "s6"}) change(s, 0);
    for (const char* s : {"m1", "m2", "m3"}) change(s, 0);
    // While the client is away each change is judged by its own group. Kept are s3 and s5 of kind
    // 1, s4 and s6 of kind 2, and m3 of kind 6; wsend 1 drops m2 and wsend 0 drops s1, s2 and m1.
    out()->cycle();
    EXPECT_EQ(queued("c"), (strings{"1:1=0", "1:1=0", "2:2=0", "2:2=0", "6:3=0"}));

    // Under an IEC 103 link double points are not kept.
    tm_test_conf c103;
    ASSERT_EQ(
        c103.run(doc(ref(
            "port", "nm=\"P\" var_ok=\"pok\" log_sz=\"1\" kpsz=\"1\"",
            ref("canalTCP", "nm=\"C\" var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1\"") +
                ref("iec103", "nm=\"L\" var_ok=\"lok\" m101=\"0\" kp=\"1\"",
                    ref("iecOut", std::string("nm=\"O\" ") + k_out,
                        asdu(1, obj(1, 1, "s1") + obj(2, 2, "s2"), "spor=\"1\" cycl=\"-1\" wsend=\"1\"")))))),
        "");
    tm_iec_out* o = c103.named<tm_iec_out>("O");
    // change() works on the fixture's conf, so the pending list of this second configuration is
    // filled directly, under its own mutex.
    for (const char* s : {"s1", "s2"}) {
        tm_rlock l(&c103.core.consumer_mutex);
        tm_upd_list_push(*c103.core.pending.at(static_cast<const void*>(o)), c103.sig(s), muDS{1, 0, 1});
    }
    ASSERT_TRUE(o->client_open("x"));
    // Closed before the cycle, so both changes are filed for an absent client and wsend 1 applies.
    // Kind 2 then has no queue at all.
    o->client_close("x");
    o->cycle();
    tm_iec_client x;
    ASSERT_TRUE(o->client_copy("x", x));
    EXPECT_EQ(x.queues.size(), 1u);
    EXPECT_EQ(x.queues.count(1), 1u);
    iec_test::stop_channels(c103);
}

TEST_F(IecOut, ThePreBuffer) {
    ASSERT_EQ(run(link104(std::string(k_out) + "prebuff=\"1\"",
                          asdu(1, obj(1, 1, "s1") + obj(2, 6, "m1"), "spor=\"1\" cycl=\"-1\" wsend=\"1\""))),
              "");
    tm_test::moved_clock clock(1709251200000LL);
    // The pre-buffer is a client record under a reserved key, present from loading on without a
    // connection.
    EXPECT_EQ(out()->client_keys(), strings{"preBuff"});
    change("s1", 1, 0, 1709251200000LL - 70000);
    change("s1", 0, 0, 1709251200000LL - 50000);
    change("m1", 3, 0, 1709251200000LL);
    out()->cycle();
    EXPECT_EQ(queued("preBuff"), (strings{"1:1=1", "1:1=0"})) << "what is kept for absent clients";
    // Expiry runs before filing, as the queue limit does, so the change that was 70 s old on
    // arrival is removed in this second cycle. The one 50 s old is still within the minute.
    out()->cycle();
    EXPECT_EQ(queued("preBuff"), (strings{"1:1=0"})) << "aged by its own times: over a minute old";
    connect("first");
    EXPECT_EQ(queued("first"), (strings{"1:1=0"})) << "a copy for a first-time client";
    EXPECT_EQ(queued("preBuff"), (strings{"1:1=0"})) << "the pre-buffer keeps it";
    EXPECT_EQ(take("first", 0, 65534), strings{"1/1:1=0"});
    disconnect("first");
    connect("first");
    EXPECT_EQ(queued("first"), (strings{"1:1=0"})) << "not a copy again: its own queue, batch back";
    EXPECT_EQ(out()->client_open("preBuff"), true);
    // The remaining change is now 50000 + 50001 ms old by its own time tag.
    clock.advance_ms(50001);
    out()->cycle();
    EXPECT_EQ(queued("preBuff"), strings{}) << "gone after old_t";
}

TEST_F(IecOut, TheResetSignal) {
    ASSERT_EQ(run(link104(std::string(k_out) + "varoldreset=\"R\"",
                          asdu(1, obj(1, 1, "s1"), "spor=\"1\" cycl=\"-1\" wsend=\"1\""))),
              "");
    open_link_log();
    connect("active");
    // Three states of a client: "active" is in data transfer, "idle" is connected without it, and
    // "away" has lost its connection. The reset is meant for the last two.
    ASSERT_TRUE(out()->client_open("idle"));
    ASSERT_TRUE(out()->client_open("away"));
    disconnect("away");
    change("s1", 1);
    out()->cycle();
    EXPECT_EQ(queued("idle").size(), 1u);
    EXPECT_EQ(queued("away").size(), 1u);
    change("R", 1, aBAD, 1, reset_key());
    change("s1", 0);
    out()->cycle();
    EXPECT_FALSE(out()->reset_active()) << "invalid: no reset";
    // Filed in the same cycle as the reset: the active client receives this change of s1 as its
    // third, while the other two end with empty queues, this change included.
    change("R", 1, 0, 2, reset_key());
    change("s1", 1);
    out()->cycle();
    EXPECT_TRUE(out()->reset_active());
    EXPECT_EQ(queued("active").size(), 3u);
    EXPECT_EQ(queued("idle"), strings{});
    EXPECT_EQ(queued("away"), strings{});
    // A second cycle under the same reset. The log must still hold two warnings, one per emptied
    // client, and not one per cycle.
    change("s1", 0);
    out()->cycle();
    const std::string log = link_log();
    const std::string warning = "=== Сброс буфера отложенной передачи для клиента '";
    EXPECT_EQ(tm_test::count_of(log, warning), 2u) << log;
    EXPECT_NE(log.find(warning + "idle'"), std::string::npos);
    change("R", 0, 0, 3, reset_key());
    change("s1", 1);
    out()->cycle();
    EXPECT_FALSE(out()->reset_active());
    EXPECT_EQ(queued("idle").size(), 1u);
}

// client_active neither creates a record nor follows from client_open. With apdu_act 0 a client
// has to be activated explicitly, with -1 it counts as active once opened.
TEST_F(IecOut, ActiveClients) {
    ASSERT_EQ(run(link104(k_out, asdu(1, obj(1, 1, "s1")))), "");
    EXPECT_FALSE(out()->any_active());
    out()->client_active("nobody", true);
    EXPECT_FALSE(out()->any_active()) << "a key without a record is ignored";
    ASSERT_TRUE(out()->client_open("a"));
    EXPECT_FALSE(out()->any_active());
    out()->client_active("a", true);
    EXPECT_TRUE(out()->any_active());
    out()->client_active("a", false);
    EXPECT_FALSE(out()->any_active());

    tm_test_conf act;
    ASSERT_EQ(act.run(doc(link104(k_out, asdu(1, obj(1, 1, "s1")), "apdu_act=\"-1\""))), "");
    tm_iec_out* o = act.named<tm_iec_out>("O");
    ASSERT_TRUE(o->client_open("a"));
    EXPECT_TRUE(o->any_active()) << "apdu_act -1: active from the start";
    iec_test::stop_channels(act);
}

// ---- engines and the thread together ----

namespace {

// An IEC 104 client's side of one engine, on its own thread: STARTDT, then
// S-frames for what it received, until told to stop.
struct centre {
    std::unique_ptr<qv_buf_parser> engine;
    // Atomic because the test's thread reads both counters while the centre runs; vr belongs to
    // the centre's own thread.
    std::atomic<int> frames{0};
    std::atomic<int> objects{0};
    uint16_t vr = 0;

    void feed(const std::vector<uint8_t>& b) {
        std::memcpy(engine->in_buffer(), b.data(), b.size());
        handle(engine->process(static_cast<int>(b.size())));
    }
    void handle(int rc) {
        if (rc == 0) return;
        const uint8_t* o = engine->out_buffer();
        const int n = engine->out_size();
        // The buffer may hold several frames. Octet 1 of each is the length of the rest, so the
        // next frame starts at p + 2 + length; a frame of 4 control octets and a 10-octet ASDU
        // takes 16.
        for (int p = 0; p + 2 <= n; p += 2 + o[p + 1]) {
            // A zero low bit in the first control octet marks an I-frame, the kind that carries
            // data and counts in the sequence. Octet 7 is then the second octet of the ASDU, whose
            // low seven bits are the number of objects.
            if ((o[p + 2] & 1) == 0) {
                ++frames;
                objects += o[p + 7] & 0x7F;
                // Steps of 2, as the control field keeps the number one bit to the left. The value
                // can so be written into the S-frame unchanged, and the cast lets it wrap at
                // 65536.
                vr = static_cast<uint16_t>(vr + 2);
            }
        }
        // Releases the output after it was read; the engine can then fill the buffer again.
        engine->out_consumed();
    }
    void run(std::atomic<bool>& go) {
        // STARTDT act. Until the engine has received it, it sends this centre no data.
        feed({0x68, 4, 0x07, 0, 0, 0});
        int turns = 0;
        while (go) {
            // A call without input gives the engine the chance to send what has become due.
            handle(engine->process(0));
            // The link has apdu_k 12, so the engine stops after 12 unacknowledged frames. An
            // S-frame every fourth turn keeps it going, and between them several frames wait for
            // one acknowledgement.
            if (++turns % 4 == 0)
                feed({0x68, 4, 0x01, 0, static_cast<uint8_t>(vr), static_cast<uint8_t>(vr >> 8)});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

}  // namespace

// The output thread, two control centres on their own carrier threads and
// the runtime's changes, all at once: every change reaches both, and the
// ThreadSanitizer build watches the locks.
TEST_F(IecOut, TheOutputThreadAndTwoClients) {
    std::string points;
    for (int i = 1; i <= 5; ++i) points += obj(i, 6, "m" + std::to_string(i));
    ASSERT_EQ(run(link104(k_out, asdu(1, points + cmd(20, 1, "K1")), "apdu_act=\"0\"")), "");
    tm_iec104* link = conf.named<tm_iec104>("L");
    iec_test::fake_canal canal;
    link->add_canal(&canal);
    out()->start();
    centre a, b;
    // The text given to create() becomes the client key, which is how the two queues are told
    // apart and how client_keys() lists them at the end.
    a.engine.reset(link->create(static_cast<i_canal*>(&canal), "127.0.0.2"));
    b.engine.reset(link->create(static_cast<i_canal*>(&canal), "127.0.0.3"));
    ASSERT_TRUE(a.engine && b.engine);
    std::atomic<bool> go{true};
    std::thread ta([&] { a.run(go); });
    std::thread tb([&] { b.run(go); });
    ASSERT_TRUE(
        tm_test::wait_for([&] { return out()->any_active() && a.frames >= 1 && b.frames >= 1; }, 5000))
        << "end of initialisation on both";
    // The end of initialisation counted as an object too, so the 200 changes are measured from
    // here.
    const int a0 = a.objects, b0 = b.objects;
    // Each of the five signals gets values five apart, m1 for example 0, 5, 10, so all changes are
    // reportable. The pause after every 20 lets the output thread and the engines keep up; a
    // backlog over the queue limit of 100 would be trimmed and the counts below would fall short.
    for (int i = 0; i < 200; ++i) {
        change(("m" + std::to_string(i % 5 + 1)).c_str(), i, 0, 1709251200000LL + i);
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i % 50 == 0) {
            t_iec_value v = iec_test::value(20, 1, 0, 1);
            EXPECT_EQ(out()->command_execute("127.0.0.2", 1, v, 1), 7);
        }
    }
    EXPECT_TRUE(tm_test::wait_for([&] { return a.objects - a0 >= 200 && b.objects - b0 >= 200; }, 10000))
        << a.objects - a0 << " " << b.objects - b0;
    // The threads must end before their engines are destroyed, because run() uses the engine until
    // it sees the flag.
    go = false;
    ta.join();
    tb.join();
    a.engine.reset();
    b.engine.reset();
    // The end of an engine closes its client but leaves the record waiting for a reconnect. Both
    // keys are still listed because the output thread runs on; its end would empty the table.
    EXPECT_EQ(out()->client_keys(), (strings{"127.0.0.2", "127.0.0.3"}));
    EXPECT_FALSE(out()->any_active());
}
