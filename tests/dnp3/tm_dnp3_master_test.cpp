// The DNP3 master's configuration objects loaded from conf.xml documents on
// the fake core: their checks and messages, the register table and the
// command-signal map, the engine's configuration block, the hand-over of
// received points and the commands taken from the core, the runtime start
// and stop, and an engine made by the object driving the whole way from a
// scripted outstation to the core's lists and back.
#include "dnp3/tm_dnp3_master.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_canal.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "qv/qv_thread.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/core/tm_core_test.h"
#include "tests/dnp3/dnp3_test_support.h"
#include "tests/support/tm_test_clock.h"

using qvCODE::qvtm_dnp3_command;
using qvCODE::qvtm_dnp3_value;

namespace {

// A passive protocol, to share a port with the master.
class passive_protocol : public tm_ref, public qvCODE::qv_buf_parser_factory {
public:
    explicit passive_protocol(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "tmDnpTestPas"; }
    // Pass 1 registers the object with its port, with false as the first argument. The row
    // "passive port" relies on this: with the master on the same port, the port must report that
    // active and passive protocols can't be combined.
    void check(int pass, tm_queue* core) override {
        tm_ref::check(pass, core);
        if (pass == 1) require_parent()->as_port()->add_protocol(false, this, true);
    }
    // No engine comes from this protocol; the row that uses it ends at the configuration check, so
    // create has nothing to supply.
    qvCODE::qv_buf_parser* create(void*, const std::string&) override { return nullptr; }
};

// A static object, so the tag is known to the loader before any test parses a document. The string
// has to equal what tag() returns and what the rows write in tp.
const tm_type_registrar test_types({{"tmDnpTestPas", tm_creator<passive_protocol>}});

// The texts the expected messages in CheckMessages are built from: with dnpaddr out of range the
// placeholders become "dnpaddr от 0 до 65535". Changing a template here means changing the rows
// too.
const char* server_catalog() {
    return "refCheckParIf=нужен %xml_par%\n"
           "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
           "refCheckSigNo=нет сигнала %sig_var%\n"
           "refCheckSigUse=сигнал %sig_var% уже записан\n";
}

// The parent type message comes from this JSON table, not from the catalog above; three rows of
// CheckMessages expect its text.
const char* message_table() {
    return R"({"refCheckParentTp": "родитель должен быть '%parent_type%'"})";
}

// Attributes and children go in verbatim, without escaping, so callers pass complete name="value"
// pairs. Without children the element closes itself, which is how "stations without registers"
// gets an empty station.
std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

std::string in_reg(const std::string& sig, int type, int index, const std::string& more = "") {
    return ref("DNP3INreg", "sig=\"" + sig + "\" dnptpd=\"" + std::to_string(type) + "\" dnpi=\"" +
                                std::to_string(index) + "\" " + more);
}

// A dnpcount of 1 is supplied unless more names one, because a binary output accepts 1 to 255.
// Adding it unconditionally would give the element the same attribute twice, which is not
// well-formed XML.
std::string out_reg(const std::string& sig, const std::string& sigout, int type, int index,
                    const std::string& more = "") {
    return ref("DNP3OUTreg", "sig=\"" + sig + "\" sigout=\"" + sigout + "\" dnptpdo=\"" +
                                 std::to_string(type) + "\" dnpi=\"" + std::to_string(index) + "\" " +
                                 (more.find("dnpcount=") == std::string::npos ? "dnpcount=\"1\" " : "") +
                                 more);
}

// The address also makes the name, so station 5 is "S5" in error paths and in lookups. Two
// stations of one address in a document therefore share a name, while var_ok still tells them
// apart.
std::string station(const std::string& var_ok, int address, const std::string& children,
                    const std::string& more = "") {
    return ref("DNP3INstation",
               "nm=\"S" + std::to_string(address) + "\" var_ok=\"" + var_ok + "\" dnpaddr=\"" +
                   std::to_string(address) + "\" " + more,
               children);
}

// Master "M" (var_ok mok) under port "P" with a TCP client channel; the
// master's attributes default to valid ones that attrs does not name.
std::string master(const std::string& children, const std::string& attrs = "",
                   const std::string& port_attrs = "", const std::string& siblings = "") {
    std::string all = attrs;
    // These six values pass the range checks, so a row can put a single attribute out of range and
    // be sure that the message is about that one.
    for (const char* d : {"dnpaddr=\"1\"", "dnpper=\"500\"", "dnpcom=\"60\"", "dnprto=\"1000\"",
                          "dnpbad=\"3\"", "log_sz=\"10\""}) {
        // The key keeps its equals sign: "log_sz=" is looked for, so an attribute such as log="2"
        // doesn't pass for it. With attrs dnpaddr="65536" the default dnpaddr="1" is left out and
        // the other five are added.
        const std::string key = std::string(d).substr(0, std::string(d).find('=') + 1);
        if (attrs.find(key) == std::string::npos) all += std::string(" ") + d;
    }
    // The channel comes first, then the siblings, then the master, so an object passed in siblings
    // is a child of the same port as the master.
    return ref("port", "nm=\"P\" var_ok=\"pok\" log_sz=\"1\" " + port_attrs,
               ref("canalTCP", "nm=\"C\" var_ok=\"cok\" ip=\"127.0.0.1\" port=\"20000\"") + siblings +
                   ref("DNP3master", "nm=\"M\" var_ok=\"mok\" " + all, children));
}

// Status signals, measurements a1-a9 and commands c1-c3, then body.
std::string conf_xml(const std::string& body) {
    std::string sigs;
    for (const char* n : {"mok", "pok", "cok", "st5ok", "st6ok", "st7ok"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(n) + "\"/>";
    // Several measurements are needed because a signal accepts one writing register; a second one
    // is the conflict that "sig written twice" expects.
    for (int i = 1; i <= 9; ++i)
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"a" + std::to_string(i) + "\" sigtp=\"2\" sigpr=\"3\"/>";
    for (int i = 1; i <= 3; ++i)
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"c" + std::to_string(i) + "\" sigcmd=\"1\"/>";
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + sigs + "</ref>" + body + "</REFs>";
}

// A station 5 with one point of each input type and two outputs.
std::string usual() {
    // The numbers are chosen to be told apart later: a3 sits at index 17, the outputs at 3 and 4,
    // and dnpotp, dnpomd and inv of the first output each leave their own bits in the mode.
    return master(station("st5ok", 5,
                          in_reg("a1", 0, 0) + in_reg("a2", 1, 0) + in_reg("a3", 2, 17) + in_reg("a4", 3, 0) +
                              out_reg("a5", "c1", 4, 3, "dnpotp=\"0\" dnpomd=\"2\" inv=\"1\" dnpon=\"100\"") +
                              out_reg("a6", "c2", 5, 4, "dnpotp=\"1\" dnpaot=\"2\""),
                          "dnpstm=\"10\" logdebug=\"1\""),
                  "log=\"2\" log_dd=\"3\" logdebug=\"1\"");
}

// Values compare as text so that a failure prints all three parts: 12.5 with flags 0 at time 1000
// reads "12.5 0 1000". %g keeps six significant digits, so test values should differ within those.
std::string text(const muDS& v) {
    char b[80];
    std::snprintf(b, sizeof b, "%g %u %lld", v.value, static_cast<unsigned>(v.flags), v.time);
    return b;
}
// A list of one, to compare with take(): equality then also proves that the signal got exactly one
// update, not a repeated one.
std::vector<std::string> one(double v, uint32_t flags, long long time) {
    return {text(muDS{v, flags, time})};
}

// Fixture with one configuration on the fake core. A test loads a document with run(), reaches
// objects by name, plays the calculation side with queue() and reads what the master delivered
// with take(). Tests that need a second configuration make their own and pass it to stop().
class DnpObjects : public ::testing::Test {
protected:
    DnpObjects() : catalog(server_catalog(), message_table()) {}
    // Channels stop before the members go, since conf owns the core whose thread list stop() waits
    // on.
    ~DnpObjects() override { stop(conf); }

    // Static, so it serves the extra configurations inside tests as well. All channels are told to
    // stop first and the wait follows; waiting before that would be waiting for threads nobody had
    // asked to end.
    static void stop(tm_test_conf& c) {
        for (tm_ref* r : c.core.objects) {
            if (tm_canal* ch = r->as_canal()) ch->stop();
        }
        qvCODE::qv_ThreadWaitAll(&c.core.threads, 0, 20000);
    }
    // The result is the error text of the load, empty when the document was accepted.
    std::string run(const std::string& body) { return conf.run(conf_xml(body)); }
    tm_dnp3_master* m() { return conf.named<tm_dnp3_master>("M"); }
    tm_sig* sig(const std::string& name) { return conf.sig(name); }
    // The core identifies a consumer by address, and the address of a base subobject can differ
    // from that of the whole object. The cast to qvtm_OK* must therefore come before the one to
    // void*, to match the ok pointer the configuration block holds for the station.
    const void* key(const std::string& station_nm) {
        return static_cast<const void*>(
            static_cast<qvCODE::qvtm_OK*>(conf.named<tm_dnp3_in_station>(station_nm)));
    }
    // The values the master handed over for the signal, taken out of the
    // fake core's record, as "value flags time".
    std::vector<std::string> take(const std::string& name) {
        // Matching records are erased as they are read, so a second call returns what came since
        // the first. Records of other signals stay, which lets PutValues check afterwards that
        // nothing unexpected was delivered. The lock is held for the whole walk, and erase
        // supplies the next valid iterator.
        tm_sig* s = sig(name);
        std::vector<std::string> out;
        tm_rlock l(&conf.core.values_mutex);
        for (auto it = conf.core.values.begin(); it != conf.core.values.end();) {
            if (it->sig == s) {
                out.push_back(text(it->value));
                it = conf.core.values.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    // Queues an update of the signal for the consumer, as CALC would.
    void queue(const void* consumer, const std::string& name, double value, uint32_t flags = 0) {
        // The consumer has to be subscribed already, by subscribe() or by a running engine: its
        // list in pending comes from the subscription, and this line dereferences it.
        tm_rlock l(&conf.core.consumer_mutex);
        conf.core.pending[consumer]->push_back(tUPD{sig(name), muDS{value, flags, 0}});
    }

    // Declaration order matters: the installation and the message catalog exist before the
    // configuration is made and, as members are destroyed in reverse, outlive it.
    tm_core_test::installation inst;
    tm_test_catalog catalog;
    tm_test_conf conf;
};

// Each row loads one document and compares the whole error text, which is the message followed by
// the tag and path of the object that reports it. An empty text means the document must load.
TEST_F(DnpObjects, CheckMessages) {
    // The path lists the ancestors as "var_ok nm". A register has neither, so its tag stands in
    // the last place of the two register suffixes.
    const std::string at_m = " : 'DNP3master' (pok P / mok M)";
    const std::string at_s = " : 'DNP3INstation' (pok P / mok M / st5ok S5)";
    const std::string reg_in_at = " : 'DNP3INreg' (pok P / mok M / st5ok S5 / DNP3INreg)";
    const std::string reg_out_at = " : 'DNP3OUTreg' (pok P / mok M / st5ok S5 / DNP3OUTreg)";
    // A valid station for the rows that test the master's own attributes; without a register the
    // master would report that it has no stations.
    const std::string one = station("st5ok", 5, in_reg("a1", 2, 17));
    struct row {
        const char* name;
        std::string body;
        std::string error;
    } rows[] = {
        {"valid", usual(), ""},
        {"dnpaddr", master(one, "dnpaddr=\"65536\""), "dnpaddr от 0 до 65535" + at_m},
        {"dnpper", master(one, "dnpper=\"10001\""), "dnpper от 0 до 10000" + at_m},
        {"dnpcom", master(one, "dnpcom=\"0\""), "dnpcom от 1 до 7200" + at_m},
        {"dnprto", master(one, "dnprto=\"99\""), "dnprto от 100 до 60000" + at_m},
        {"dnpbad", master(one, "dnpbad=\"11\""), "dnpbad от 1 до 10" + at_m},
        {"log", master(one, "log=\"3\""), "log от 0 до 2" + at_m},
        {"log_sz, even without a log", master(one, "log_sz=\"0\""), "log_sz от 1 до 10000" + at_m},
        {"log_dd", master(one, "log_dd=\"4\""), "log_dd от 0 до 3" + at_m},
        {"logdebug", master(one, "logdebug=\"2\""), "logdebug от 0 до 1" + at_m},
        {"the first range first", master(one, "dnpbad=\"0\" dnpper=\"-1\""), "dnpper от 0 до 10000" + at_m},
        {"parent not a port",
         ref("folder", "nm=\"F\"",
             ref("DNP3master",
                 "nm=\"M\" var_ok=\"mok\" dnpcom=\"1\" "
                 "dnprto=\"100\" dnpbad=\"1\" log_sz=\"1\"",
                 one)),
         "родитель должен быть 'port' : 'DNP3master' (F / mok M)"},
        {"passive port", master(one, "", "", ref("tmDnpTestPas", "nm=\"X\"")),
         "Недопустимо сочетание активного и пассивного протоколов. : 'port' (pok P)"},
        {"listening port", master(one, "", "plisten=\"1\" plistento=\"5000\""),
         "Все компоненты должны уметь работать в режиме прослушивания. : 'port' (pok P)"},
        {"stations without registers", master(station("st5ok", 5, "") + station("st6ok", 6, "")),
         "Нет DNP3INstation" + at_m},
        {"station logdebug", master(station("st5ok", 5, in_reg("a1", 0, 0), "logdebug=\"2\"")),
         "logdebug от 0 до 1" + at_s},
        {"station under a port", master("", "", "", station("st5ok", 5, in_reg("a1", 0, 0))),
         "родитель должен быть 'DNP3master' : 'DNP3INstation' (pok P / st5ok S5)"},
        {"register without sig", master(station("st5ok", 5, ref("DNP3INreg", "dnptpd=\"0\""))),
         "нужен sig" + reg_in_at},
        {"register under the master", master(in_reg("a1", 0, 0)),
         "родитель должен быть 'DNP3INstation' : 'DNP3INreg' (pok P / mok M / DNP3INreg)"},
        {"unknown sig", master(station("st5ok", 5, in_reg("zz", 0, 0))), "нет сигнала zz" + reg_in_at},
        {"dnptpd", master(station("st5ok", 5, in_reg("a1", 4, 0))), "dnptpd от 0 до 3" + reg_in_at},
        {"duplicate register",
         master(station("st5ok", 5, in_reg("a1", 2, 17)) + station("st6ok", 6, in_reg("a2", 2, 17)) +
                station("st7ok", 5, in_reg("a3", 2, 17))),
         "регистр станция 5, тип 2, индекс 17 уже используется" + at_m},
        {"dnptpdo", master(station("st5ok", 5, out_reg("a1", "c1", 3, 0))), "dnptpdo от 4 до 5" + reg_out_at},
        {"dnpotp 3", master(station("st5ok", 5, out_reg("a1", "c1", 4, 0, "dnpotp=\"3\""))),
         "dnpotp от 0 до 2" + reg_out_at},
        {"dnpotp 5 is 1", master(station("st5ok", 5, out_reg("a1", "c1", 4, 0, "dnpotp=\"5\""))), ""},
        {"dnpomd 3", master(station("st5ok", 5, out_reg("a1", "c1", 4, 0, "dnpomd=\"3\""))),
         "dnpomd от 0 до 2" + reg_out_at},
        {"dnpcount 256", master(station("st5ok", 5, out_reg("a1", "c1", 4, 0, "dnpcount=\"256\""))),
         "dnpcount от 1 до 255" + reg_out_at},
        {"dnpon", master(station("st5ok", 5, out_reg("a1", "c1", 4, 0, "dnpon=\"10000001\""))),
         "dnpon от 0 до 10000000" + reg_out_at},
        {"dnpoff", master(station("st5ok", 5, out_reg("a1", "c1", 4, 0, "dnpoff=\"-1\""))),
         "dnpoff от 0 до 10000000" + reg_out_at},
        {"analog output: binary attributes unchecked",
         master(station("st5ok", 5, out_reg("a1", "c1", 5, 0, "dnpcount=\"0\" dnpon=\"-5\" dnpaot=\"4\""))),
         ""},
        {"unknown sigout", master(station("st5ok", 5, out_reg("a1", "zz", 4, 0))),
         "нет сигнала zz" + reg_out_at},
        {"sig written twice", master(station("st5ok", 5, in_reg("a1", 0, 0) + in_reg("a1", 0, 1))),
         "сигнал a1 уже записан"},
    };
    // In "duplicate register" the stations have addresses 5, 6 and 5, all with type 2, index 17:
    // station 6 is no conflict, the second 5 is, so the key is address, type and index. Its
    // registers write a1, a2 and a3, as a shared signal would raise the other conflict. "the first
    // range first" breaks two ranges and expects dnpper alone, so checking ends at the first
    // error.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh configuration per row: objects, signals and register keys of one document can't
        // collide with those of the next.
        tm_test_conf c;
        const std::string e = c.run(conf_xml(r.body));
        // A conflict names the other object too: its first line is enough.
        if (std::string(r.name) == "sig written twice")
            EXPECT_EQ(e.substr(0, r.error.size()), r.error);
        else
            EXPECT_EQ(e, r.error);
        // Needed for rejected documents too, before c and its core go out of scope at the end of
        // the turn.
        stop(c);
    }
}

// What the checks build: the configuration block, the register table with
// its records, the port's areas, the own log.
TEST_F(DnpObjects, TablesAndBlock) {
    ASSERT_EQ(run(usual()), "");
    const qvCODE::qvtm_dnp3_master_cfg& cfg = m()->cfg();
    EXPECT_EQ(cfg.address, 1);
    EXPECT_EQ(cfg.poll_period_ms, 500);
    // dnpcom is given in seconds and kept in milliseconds: 60 becomes 60000. dnpper and dnprto are
    // milliseconds already and pass unchanged.
    EXPECT_EQ(cfg.integrity_period_ms, 60000);
    EXPECT_EQ(cfg.response_timeout_ms, 1000);
    EXPECT_EQ(cfg.timeout_limit, 3);
    EXPECT_EQ(cfg.debug_level, 1);
    EXPECT_EQ(cfg.dump_mask, 3);
    EXPECT_EQ(cfg.ok, static_cast<qvCODE::qvtm_OK*>(m()));
    ASSERT_NE(cfg.log, nullptr);
    EXPECT_EQ(cfg.log->file_path(), tm_path_log_file("mok", true));
    EXPECT_EQ(m()->log(), cfg.log);
    EXPECT_EQ(m()->name(), "mok");
    ASSERT_EQ(cfg.stations.size(), 1u);
    EXPECT_EQ(cfg.stations[0].address, 5);
    EXPECT_EQ(cfg.stations[0].debug_level, 1);
    EXPECT_EQ(cfg.stations[0].sync_period, 10) << "minutes until an engine takes it";
    EXPECT_EQ(static_cast<const void*>(cfg.stations[0].ok), key("S5"));
    EXPECT_EQ(conf.named<tm_port>("P")->shared_in_size(), 512);
    EXPECT_EQ(conf.named<tm_port>("P")->shared_out_size(), 512);

    // The arguments are station address, point type and index, here the register of a3.
    const tm_dnp3_reg_entry* e = m()->entry(5, 2, 17);
    ASSERT_NE(e, nullptr);
    // The id joins the station's var_ok, the type and the index, so it stays unique among stations
    // with different var_ok.
    EXPECT_EQ(e->state.id, "_st5ok_2_17");
    EXPECT_EQ(e->state.signal, sig("a3"));
    // Until a first value arrives the point counts as bad, so its starting value can't be taken
    // for a measurement.
    EXPECT_EQ(e->state.value.flags, aBAD);
    // The core keeps a pointer to the state inside the table entry, not a copy, so entries must
    // stay at their address while the core uses them.
    EXPECT_EQ(conf.core.ok_states.at("_st5ok_2_17"), &e->state);
    // Outputs share the table with inputs, under types 4 and 5. A wrong index or an unknown
    // station gives null, as the next two checks show.
    EXPECT_NE(m()->entry(5, 4, 3), nullptr);
    EXPECT_EQ(m()->entry(5, 2, 18), nullptr);
    EXPECT_EQ(m()->entry(6, 2, 17), nullptr);
    const tm_dnp3_out_reg* out = nullptr;
    // Takes the first output in document order, the one that writes a5. The tag is compared before
    // the cast because static_cast doesn't check the object's type.
    for (tm_ref* r : conf.core.objects) {
        if (r->tag() == "DNP3OUTreg" && !out) out = static_cast<tm_dnp3_out_reg*>(r);
    }
    ASSERT_NE(out, nullptr);
    // dnpotp fills the lowest bits, dnpomd is shifted left by two and inv sets 0x20: 0 + 8 + 32 =
    // 40. The shift binds tighter than the or, so no brackets are needed.
    EXPECT_EQ(out->pars.mode, 0 | 2 << 2 | 0x20);
    EXPECT_EQ(out->pars.on_time, 100u);
    EXPECT_EQ(out->pars.count, 1);

    // dnpcom in seconds, log 0 forcing every debug level to 0; a second
    // station of an address in use joins the first.
    tm_test_conf c;
    // Three station objects but two addresses, 5, 6 and 5 again. The third brings an input and an
    // output, to show where the parts of a joined station end up.
    ASSERT_EQ(c.run(conf_xml(master(station("st5ok", 5, in_reg("a1", 0, 0), "logdebug=\"1\"") +
                                        station("st6ok", 6, in_reg("a2", 0, 0), "logdebug=\"1\"") +
                                        station("st7ok", 5, in_reg("a3", 0, 1) + out_reg("a4", "c1", 4, 0)),
                                    "dnpcom=\"3600\" log=\"0\" logdebug=\"1\""))),
              "");
    const qvCODE::qvtm_dnp3_master_cfg& quiet = c.named<tm_dnp3_master>("M")->cfg();
    EXPECT_EQ(quiet.integrity_period_ms, 3600000);
    EXPECT_EQ(quiet.log, nullptr);
    EXPECT_EQ(quiet.debug_level, 0);
    // The stations asked for logdebug 1 themselves, yet get 0 because the master has no log.
    ASSERT_EQ(quiet.stations.size(), 2u);
    EXPECT_EQ(quiet.stations[0].debug_level, 0);
    EXPECT_EQ(quiet.stations[1].debug_level, 0);
    // The third station's input is found under address 5, while its id in the next check still
    // carries its own var_ok, st7ok.
    EXPECT_NE(c.named<tm_dnp3_master>("M")->entry(5, 0, 1), nullptr);
    EXPECT_EQ(c.core.ok_states.count("_st7ok_0_1"), 1u);
    // The merged station's command signal goes to the first station's key.
    const void* first =
        static_cast<const void*>(static_cast<qvCODE::qvtm_OK*>(c.named<tm_dnp3_in_station>("S5")));
    // A signal may have several consumers, so the lookup gives a range; it must be non-empty
    // before its first element is read.
    const auto links = c.core.sig_consumers.equal_range(c.sig("c1"));
    ASSERT_NE(links.first, links.second);
    EXPECT_EQ(links.first->second, first);
    stop(c);
}

// put_values: changed points go to their signals in one hand-over, an
// unchanged one keeps its time, one without a time takes the call's, an
// unconfigured one is dropped.
TEST_F(DnpObjects, PutValues) {
    ASSERT_EQ(run(usual()), "");
    // With the clock under the test's control, times given by put_values can be compared exactly
    // instead of within a tolerance.
    tm_test::moved_clock clock;
    auto value = [](int type, int index, double v, uint32_t flags, long long t) {
        qvtm_dnp3_value r;
        r.point_type = static_cast<uint8_t>(type);
        r.index = static_cast<uint16_t>(index);
        r.value = v;
        r.flags = flags;
        r.time = t;
        return r;
    };
    // Four points: one without a time, one with its own, one whose index 18 has no register, and
    // one with a quality flag. Three of them should arrive.
    std::list<qvtm_dnp3_value> list{value(2, 17, 12.5, 0, 0), value(0, 0, 1, 0, 1700000000000LL),
                                    value(2, 18, 3, 0, 0), value(3, 0, 5, aOV, 0)};
    m()->put_values(5, list);
    const long long now = clock.wall_ms();
    ASSERT_EQ(take("a3"), one(12.5, 0, now));
    ASSERT_EQ(take("a1"), one(1, 0, 1700000000000LL));
    ASSERT_EQ(take("a4"), one(5, aOV, now));
    {
        // The braces end the lock before the calls below, since take() locks the same mutex.
        tm_rlock l(&conf.core.values_mutex);
        EXPECT_TRUE(conf.core.values.empty()) << "index 18 has no register";
        // One availability record for each accepted point, in the order of the list, so the front
        // one belongs to type 2, index 17.
        EXPECT_EQ(conf.core.oks.size(), 3u);
        EXPECT_EQ(conf.core.oks.front().state, &m()->entry(5, 2, 17)->state);
        conf.core.oks.clear();
    }
    // Time moves on so that a repeated update would show: it would carry now + 5000 instead of
    // now.
    clock.advance_ms(5000);
    // The first point repeats value and flags exactly. The second keeps its value 5 but loses aOV,
    // and a change of quality alone has to count as a change.
    std::list<qvtm_dnp3_value> again{value(2, 17, 12.5, 0, 0), value(3, 0, 5, 0, 0)};
    m()->put_values(5, again);
    EXPECT_EQ(take("a3"), std::vector<std::string>()) << "unchanged: no update, the time stays";
    EXPECT_EQ(take("a4"), one(5, 0, now + 5000)) << "the quality changed";
    EXPECT_EQ(m()->entry(5, 2, 17)->state.value.time, now);
    // Same type and index as a3 but from station 6. A lookup that ignored the address would write
    // 1 to a3.
    std::list<qvtm_dnp3_value> other{value(2, 17, 1, 0, 0)};
    m()->put_values(6, other);
    EXPECT_EQ(take("a3"), std::vector<std::string>()) << "a station without registers";
}

// Subscriptions of the stations' keys, commands taken from the core.
TEST_F(DnpObjects, CommandsFromTheCore) {
    // c1 drives an output of both stations, and each station has at least one output, so each gets
    // a subscription of its own.
    ASSERT_EQ(run(master(station("st5ok", 5,
                                 out_reg("a1", "c1", 4, 3, "dnpotp=\"2\" dnpomd=\"1\" dnpcount=\"7\"") +
                                     out_reg("a2", "c2", 5, 4, "dnpaot=\"3\"")) +
                         station("st6ok", 6, out_reg("a3", "c1", 5, 9) + in_reg("a4", 0, 0)))),
              "");
    m()->subscribe();
    ASSERT_EQ(conf.core.pending.count(key("S5")), 1u);
    ASSERT_EQ(conf.core.pending.count(key("S6")), 1u);
    std::list<qvtm_dnp3_command> commands;
    // With nothing queued the call returns false and there are no commands to send.
    EXPECT_FALSE(m()->get_commands(const_cast<void*>(key("S5")), commands));
    // Five updates become two commands: c1 ends at 0 and c2 at 2.5, the latest of each, in the
    // order the signals first appeared. The 1 and 7.5 before them are not sent, and a4 gives no
    // command because no output of the station is driven by it.
    queue(key("S5"), "c1", 1, aBAD);
    queue(key("S5"), "c2", 7.5, aUNC);
    queue(key("S5"), "a4", 1);
    queue(key("S5"), "c1", 0);
    queue(key("S5"), "c2", 2.5);
    ASSERT_TRUE(m()->get_commands(const_cast<void*>(key("S5")), commands));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands.front().value, 0);
    EXPECT_EQ(commands.front().index, 3);
    EXPECT_EQ(commands.front().point_type, 4);
    // dnpotp 2 plus dnpomd 1 shifted left by two: 2 + 4 = 6.
    EXPECT_EQ(commands.front().pars->mode, 2 | 1 << 2);
    EXPECT_EQ(commands.front().pars->count, 7);
    EXPECT_EQ(commands.back().value, 2.5);
    EXPECT_EQ(commands.back().point_type, 5);
    EXPECT_EQ(commands.back().index, 4);
    // c1 of station 6 goes with the first register's index and parameters.
    commands.clear();
    queue(key("S6"), "c1", 1);
    ASSERT_TRUE(m()->get_commands(const_cast<void*>(key("S6")), commands));
    EXPECT_EQ(commands.front().index, 3);
    EXPECT_EQ(commands.front().point_type, 4);
    m()->unsubscribe();
    EXPECT_EQ(conf.core.pending.count(key("S5")), 0u);
    EXPECT_EQ(conf.core.pending.count(key("S6")), 0u);

    // Without outputs nobody subscribes.
    tm_test_conf c;
    ASSERT_EQ(c.run(conf_xml(master(station("st5ok", 5, in_reg("a1", 0, 0))))), "");
    c.named<tm_dnp3_master>("M")->subscribe();
    EXPECT_TRUE(c.core.pending.empty());
    stop(c);
}

// The state value serves as a probe: it is set to 1 before a call, and a 0 afterwards shows that
// start did its reset.
TEST_F(DnpObjects, StartAndStop) {
    ASSERT_EQ(run(usual()), "");
    tm_dnp3_master* master = m();
    master->state.value = muDS{1.0, 0, 5};
    ASSERT_EQ(master->as_started(), static_cast<i_started*>(master));
    EXPECT_TRUE(master->restart_on_fail());
    master->start();
    EXPECT_EQ(master->state.value.value, 0.0);
    // The second start comes without a stop between and must leave this 1 alone. After stop, the
    // next start resets again.
    master->state.value.value = 1.0;
    master->start();
    EXPECT_EQ(master->state.value.value, 1.0) << "once per run";
    master->stop();
    master->start();
    EXPECT_EQ(master->state.value.value, 0.0);
    master->restart();
    EXPECT_EQ(master->state.value.value, 0.0);
}

// An engine from the object, with a scripted outstation: values reach the
// core with quality and time, station and master availability follow the
// session, a command update in the core goes on the wire.
TEST_F(DnpObjects, EngineOverTheObjects) {
    ASSERT_EQ(run(usual()), "");
    tm_test::moved_clock clock;
    // start comes before create because it sets the master's state to 0; the engine then reports
    // the master available, as checked below.
    m()->start();
    // The test owns the engine that create returns. The clock is declared earlier and so outlives
    // it.
    std::unique_ptr<qvCODE::qv_buf_parser> engine(m()->create(nullptr, "127.0.0.1"));
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(m()->is_ok());
    tm_test::engine_setup s;
    s.clock = &clock;
    s.buffer_size = 512;
    tm_test::engine_harness line(*engine, s);
    dnp3_test::station_sim sim(5);
    // One point each for a1, a2 and a3. The flag byte 81 has to arrive as 1 without flags, C1 as 1
    // with aUNC, and 21 in front of 250 as aOV. The index 11 is hexadecimal, 17 in the register
    // table.
    sim.class0 = "01 02 00 00 00 81 03 02 00 00 00 C1 1E 01 00 11 11 21 " + dnp3_test::le(250, 4);
    dnp3_test::bytes_t answers;
    auto polled = [&] {
        for (const std::string& r : sim.requests)
            if (r.find("3C 01 06") != std::string::npos) return true;
        return false;
    };
    // What the station answers in one pass is fed to the engine in the next, so answers is emptied
    // before new bytes are added. The limit of 200 passes turns a session that never reaches the
    // poll into a failure instead of a hang.
    for (int i = 0; i < 200 && !polled(); ++i) {
        const dnp3_test::bytes_t out = line.pass(answers);
        answers.clear();
        for (const dnp3_test::frame& f : dnp3_test::frames_of(out)) {
            const dnp3_test::bytes_t a = sim.receive(f);
            answers.insert(answers.end(), a.begin(), a.end());
        }
    }
    ASSERT_TRUE(polled());
    // The loop ends as soon as the poll is seen, with its answer still waiting in answers; this
    // pass delivers it.
    line.pass(answers);
    const long long now = clock.wall_ms();
    EXPECT_EQ(take("a1"), one(1, 0, now));
    EXPECT_EQ(take("a2"), one(1, aUNC, now));
    EXPECT_EQ(take("a3"), one(250, aOV, now));
    EXPECT_TRUE(conf.named<tm_dnp3_in_station>("S5")->is_ok());

    queue(key("S5"), "c2", 4.25);
    dnp3_test::bytes_t out;
    // Sending may take more than one pass, so the loop runs until bytes appear, at most 20 times.
    for (int i = 0; i < 20 && out.empty(); ++i) out = line.pass();
    const std::vector<std::string> apps = dnp3_test::apps_of(out);
    ASSERT_EQ(apps.size(), 1u);
    // The first byte is skipped because it carries the sequence number. Function 05 is a direct
    // operate, from dnpotp 1; then come a float output block, index 04 and the value: 4.25 is
    // 0x40880000, sent low byte first as 00 00 88 40, and a status of 00.
    EXPECT_EQ(apps[0].substr(3), "05 29 03 17 01 04 00 00 88 40 00");

    // Destroying the engine is what ends the session: both availabilities drop and the station's
    // subscription goes. The harness still refers to the engine, so line must not be used after
    // this.
    engine.reset();
    EXPECT_FALSE(m()->is_ok());
    EXPECT_FALSE(conf.named<tm_dnp3_in_station>("S5")->is_ok());
    EXPECT_EQ(conf.core.pending.count(key("S5")), 0u);
}

}  // namespace
