#include "core/tm_buff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/tm_sigs.h"
#include "muParser/muParserBase.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::captured_log;
using tm_core_test::installation;
using tm_core_test::test_dev;
using tm_core_test::test_probe;
using tm_core_test::text;
using tm_test::write_file;

namespace {

// Two pairs of load hooks, as two folders above the core would add them.
const tm_registration load_hooks([] {
    tm_add_load_hooks([] { tm_core_test::load_hook_calls.push_back("begin 1"); },
                      [] { tm_core_test::load_hook_calls.push_back("end 1"); });
    tm_add_load_hooks([] { tm_core_test::load_hook_calls.push_back("begin 2"); },
                      [] { tm_core_test::load_hook_calls.push_back("end 2"); });
});

// A document with the signal section holding in_sigs, then after.
std::string conf(const std::string& in_sigs, const std::string& after = "", const std::string& ver = "5") {
    return "<REFs ver=\"" + ver + "\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + in_sigs + "</ref>" + after +
           "</REFs>";
}

std::string sig(const std::string& var, const std::string& more = "") {
    return "<ref tp=\"sig\" a=\"1\" var=\"" + var + "\"" + more + "/>";
}

std::string probe(const std::string& nm, const std::string& action, const std::string& arg = "") {
    return "<ref tp=\"testProbe\" a=\"1\" nm=\"" + nm + "\" do=\"" + action + "\" arg=\"" + arg + "\"/>";
}

// The objects of the core of type T, in document order.
template <class T>
std::vector<T*> objects_of(tm_buff& core, const std::string& tag) {
    std::vector<T*> out;
    for (tm_ref* r : core.objects) {
        if (r->tag() == tag) out.push_back(static_cast<T*>(r));
    }
    return out;
}

test_probe* probe_named(tm_buff& core, const std::string& nm) {
    for (test_probe* p : objects_of<test_probe>(core, "testProbe")) {
        if (p->name && *p->name == nm) return p;
    }
    return nullptr;
}

class BuffTest : public ::testing::Test {
protected:
    installation inst;
};

// ---- The demo configuration ----

TEST_F(BuffTest, DemoConfigurationLoadsFromFileWithEverythingRegistered) {
    write_file(inst.prog + "conf.xml", tm_core_test::demo_conf());
    auto core = inst.core();
    ASSERT_EQ(core->load_config("", false, true), 1);
    captured_log& log = inst.log();
    EXPECT_EQ(log.lines("ERR"), std::vector<std::string>());
    EXPECT_TRUE(log.has("MES " + text("queConfLoad", "Load configuration") + " " + inst.prog + "conf.xml"));
    // 316 configured signals, twelve limit signals for each of the 48 with
    // limits, 13 time and 14 system signals.
    EXPECT_TRUE(log.has("MES " + text("queExpCount", "Total signals 919")));
    EXPECT_TRUE(log.has("MES " + text("queExpErrs", "Total signals errors 0")));
    EXPECT_TRUE(log.has("MES " + text("queInitErrCount", "Total initialization errors 0")));

    // Switched-off vol, sig and device are not there.
    EXPECT_EQ(core->signals.size(), 919u);
    EXPECT_EQ(core->find_signal("PS1_Reserve_Ia", false), nullptr);
    EXPECT_EQ(core->find_signal("PS1_Spare", false), nullptr);
    tm_sig* ua = core->find_signal("PS1_T1_Ua", false);
    ASSERT_NE(ua, nullptr);
    EXPECT_EQ(ua->kind, tm_sig_kind_ti);
    EXPECT_EQ(*ua->reserve_name(), "PS1_T2_Ua");
    // "calct" in seconds gives the period in ms.
    EXPECT_EQ(core->calc_period, 200);

    // Every statement of the demo reads only its signals and the standard
    // functions, so the expression checks compiled all of them.
    int statements = 0;
    for (const auto& entry : core->signals) {
        if (!entry.second->statements) continue;
        SCOPED_TRACE(entry.first);
        ASSERT_TRUE(entry.second->parsers);
        for (mu::Parser* p : *entry.second->parsers) {
            EXPECT_NO_THROW(p->Compute());
            ++statements;
        }
    }
    EXPECT_EQ(statements, 16 * 4 + 2 * 4 + 1 + 48 * 6);

    // Signals with an "old" time-out.
    EXPECT_EQ(std::count_if(core->signals.begin(), core->signals.end(),
                            [](const auto& e) { return e.second->old_timeout_ns != 0; }),
              16 * 4 + 1);
    // Classes: the six defaults and the three enabled ones; the limit state
    // signals have the default classes of their kinds.
    for (const char* name : {"_max", "_AM", "_WM", "_wm", "_am", "_min", "avar", "pred", "sost"}) {
        EXPECT_NE(core->find_signal_class(name), nullptr) << name;
    }
    EXPECT_EQ(core->find_signal_class("old"), nullptr);
    int limited = 0;
    for (const auto& entry : core->signals) {
        if (!entry.second->limits) continue;
        ++limited;
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(core->signals.at("_max_" + entry.first)->sig_class, core->find_signal_class("_max"));
        EXPECT_EQ(core->signals.at("_min_" + entry.first)->sig_class, core->find_signal_class("_min"));
    }
    EXPECT_EQ(limited, 48);
    // The two enabled devices: states registered, passes in order, started
    // in configuration order.
    const auto devs = objects_of<test_dev>(*core, "testDev");
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(core->ok_states.size(), 2u);
    EXPECT_EQ(core->ok_states.at("_diag_okC1"), &devs[0]->state);
    EXPECT_EQ(devs[1]->passes, (std::vector<int>{1, 2}));
    qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
    core->start(false);
    EXPECT_EQ(devs[0]->starts, 1);
    EXPECT_EQ(devs[1]->starts, 1);
    EXPECT_LT(devs[0]->start_rank, devs[1]->start_rank);
    core->stop();
    // What only the checks need is gone: the writers the checks recorded
    // are forgotten.
    tm_folder other(nullptr);
    EXPECT_EQ(core->claim_signal(core->signals.at("diag_okC1"), &other), nullptr);
    // The web-client settings are closed.
    EXPECT_EQ(core->client_pars(), "[]");
}

TEST_F(BuffTest, DemoConfigurationTestedAsTextInCheckMode) {
    auto core = inst.core();
    ASSERT_EQ(core->load_config(tm_core_test::demo_conf(), true, false), 1);
    EXPECT_EQ(core->signals.size(), 919u);
    // A text load names no file.
    for (const std::string& l : inst.log().lines("MES"))
        EXPECT_EQ(l.find("queConfLoad"), std::string::npos) << l;
}

// ---- Reading the document ----

TEST_F(BuffTest, SwitchOffAttribute) {
    struct row {
        const char* name;
        const char* a;  // null: absent
        bool loaded;
    } rows[] = {
        {"a=0", "0", false}, {"a=0x0", "0x0", false}, {"absent", nullptr, false}, {"empty", "", false},
        {"a=1", "1", true},  {"a=5", "5", true},      {"a=0x1", "0x1", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string a = r.a ? std::string(" a=\"") + r.a + "\"" : "";
        auto core = inst.core();
        // The sig inside is enabled but goes with its switched-off volume.
        EXPECT_EQ(
            core->load_config(conf("<ref tp=\"vol\" var=\"v\"" + a + ">" + sig("s") + "</ref>" + sig("t")),
                              false, false),
            1);
        EXPECT_EQ(core->find_signal("v_s", false) != nullptr, r.loaded);
        EXPECT_EQ(core->objects.size(), r.loaded ? 4u : 2u);
        EXPECT_NE(core->find_signal("t", false), nullptr);
    }
}

// An attribute that should be a number and holds none is said, naming the
// file, the line, the attribute and its text; it reads as the rules say
// (a="yes" switches the element off).
TEST_F(BuffTest, AttributesThatHoldNoNumberAreSaid) {
    const std::string doc = "<REFs ver=\"5\">\n<ref tp=\"SIGS\" a=\"1\" calct=\"1\">\n" +
                            sig("A", " sigtp=\"x\"") + "\n<ref tp=\"sig\" a=\"yes\" var=\"B\"/>\n" +
                            sig("C", " sigtp=\"\"") + "\n</ref></REFs>\n";
    const std::string path = inst.prog + "numbers.xml";
    write_file(path, doc);
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "file" : "text");
        const std::string source = from_file ? path : "conf.xml";
        auto core = inst.core();
        EXPECT_EQ(core->load_config(from_file ? path : doc, false, from_file), 1);
        EXPECT_EQ(inst.log().lines("WAR"), (std::vector<std::string>{
                                               source + ", line 3: sigtp=\"x\" is not a number",
                                               source + ", line 4: a=\"yes\" is not a number",
                                           }));
        ASSERT_NE(core->find_signal("A", false), nullptr);
        EXPECT_EQ(core->find_signal("A", false)->kind, 0);
        EXPECT_EQ(core->find_signal("B", false), nullptr);
    }
}

TEST_F(BuffTest, TextsOfASwitchedOffSubtreeReachNobody) {
    auto core = inst.core();
    ASSERT_EQ(core->load_config(conf("",
                                     "<ref tp=\"testProbe\" a=\"1\" nm=\"p\"><note>first</note>"
                                     "<ref tp=\"testProbe\" a=\"0\" nm=\"off\"><note>hidden</note></ref>"
                                     "<note>last</note></ref>"),
                                false, false),
              1);
    test_probe* p = probe_named(*core, "p");
    ASSERT_NE(p, nullptr);
    // The reader hands an element's end the text of its last child again,
    // up to the root's.
    EXPECT_EQ(p->texts, (std::vector<std::string>{"note:first", "note:last", "ref:last", "REFs:last"}));
    EXPECT_EQ(probe_named(*core, "off"), nullptr);
}

std::string version_error(const std::string& ver) {
    return text("queXmlVer",
                "Not supported by 'conf.xml' version " + ver + ". The version of 5 is supported.");
}

TEST_F(BuffTest, VersionOfTheRoot) {
    struct row {
        const char* name;
        const char* ver;
        const char* error;  // null: loads
    } rows[] = {
        {"5", "5", nullptr}, {"3", "3", nullptr}, {"0x5", "0x5", nullptr},
        {"4", "4", "4"},     {"6", "6", "6"},     {"text", "abc", "2748"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto core = inst.core();
        EXPECT_EQ(core->load_config(conf(sig("x"), "", r.ver), false, false), r.error ? 0 : 1);
        if (r.error) {
            EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{version_error(r.error)});
        } else {
            EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>());
        }
    }
    auto core = inst.core();
    EXPECT_EQ(core->load_config("<REFs><ref tp=\"SIGS\" a=\"1\"/></REFs>", false, false), 0);
    EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{version_error("0")});
    // The catalogue's text takes the same values.
    tm_test_catalog catalog(
        "", R"({"queXmlVer": "%conf_xml%: версия %ver_xml% не поддерживается, нужна %ver%"})");
    core = inst.core();
    EXPECT_EQ(core->load_config(conf(sig("x"), "", "4"), false, false), 0);
    EXPECT_EQ(inst.log().lines("ERR"),
              std::vector<std::string>{"conf.xml: версия 4 не поддерживается, нужна 5"});
}

TEST_F(BuffTest, DocumentFailures) {
    struct row {
        const char* name;
        std::string source;
        bool from_file;
        std::string error;
        std::string warning;
    } rows[] = {
        {"missing file", inst.prog + "none.xml", true, "", ""},
        {"syntax", "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\"></REFs>", false,
         "XML parser: Parse error at line 1: mismatched tag", ""},
        {"no signal section", "<REFs ver=\"5\"><ref tp=\"folder\" a=\"1\"/></REFs>", false, "",
         "sigs not found"},
        {"error in a load", conf("", probe("p", "load_error")), false, "probe load error", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto core = inst.core();
        EXPECT_EQ(core->load_config(r.source, false, r.from_file), 0);
        const auto errors = inst.log().lines("ERR");
        if (r.from_file) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("not found file"), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(r.source), std::string::npos) << errors[0];
        } else if (r.error.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>());
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{r.error});
        }
        EXPECT_EQ(inst.log().lines("WAR"),
                  r.warning.empty() ? std::vector<std::string>() : std::vector<std::string>{r.warning});
    }
    // An empty file says that it is empty.
    const std::string empty = inst.prog + "empty.xml";
    write_file(empty, "");
    auto core = inst.core();
    EXPECT_EQ(core->load_config(empty, false, true), 0);
    EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{"XML parser: the file is empty: " + empty});
}

TEST_F(BuffTest, UnknownTypesAndTheAliasFile) {
    // Aliases stay registered for the process: every run takes new names.
    static int run = 0;
    const std::string alias = "tbAlias" + std::to_string(++run);
    const std::string later = "tbLater" + std::to_string(run);
    ASSERT_TRUE(qvCODE::qv_MkDirs((inst.prog + "html/loc/").c_str()));
    const std::string aliases = inst.prog + "html/loc/aliases.json";
    {
        // Without the alias file the reading itself fails, naming the file.
        auto core = inst.core();
        EXPECT_EQ(core->load_config(conf(sig("x"), "<ref tp=\"" + alias + "\" a=\"1\"/>"), false, false), 0);
        EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{aliases});
    }
    write_file(aliases, "{\"" + alias + "\": \"sig\"}");
    {
        // An alias loads as its type.
        auto core = inst.core();
        ASSERT_EQ(
            core->load_config(conf(sig("x") + "<ref tp=\"" + alias + "\" a=\"1\" var=\"y\"/>"), false, false),
            1);
        tm_sig* y = core->find_signal("y", false);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(static_cast<tm_ref_sig*>(y)->tag(), "sig");
    }
    write_file(aliases, "{\"" + alias + "\": \"sig\", \"" + later + "\": \"sig\"}");
    {
        // Read once per process: an alias added later is not seen.
        auto core = inst.core();
        EXPECT_EQ(
            core->load_config(conf(sig("x") + "<ref tp=\"" + later + "\" a=\"1\" var=\"y\"/>"), false, false),
            0);
        EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{"unknown type '" + later + "', line 1"});
    }
}

TEST_F(BuffTest, ChildrenOfAPluginObjectGoToIt) {
    tm_set_plugin_creator(tm_core_test::make_test_plugin);
    auto core = inst.core();
    const int result =
        core->load_config(conf(sig("x"),
                               "<ref tp=\"tbPlug\" a=\"1\" nm=\"pl\"><cfg>c</cfg>"
                               "<ref tp=\"meter\" a=\"1\"><ref tp=\"reg\" a=\"1\">r</ref></ref>"
                               "<ref tp=\"meter\" a=\"0\"><ref tp=\"reg\" a=\"1\"/></ref>"
                               "</ref>" +
                                   probe("after", "")),
                          false, false);
    tm_set_plugin_creator(nullptr);
    ASSERT_EQ(result, 1);
    const auto plugins = objects_of<tm_core_test::test_plugin>(*core, "tbPlug");
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0]->calls,
              (std::vector<std::string>{"load tbPlug", "text cfg:c", "load meter", "load reg", "text ref:r",
                                        "end ref", "text ref:r", "end ref", "end ref"}));
    // Its children are no objects; the next object is a sibling again.
    EXPECT_EQ(core->objects.size(), 4u);
    test_probe* after = probe_named(*core, "after");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->parent, nullptr);
}

TEST_F(BuffTest, LoadHooksRunAroundTheRead) {
    tm_core_test::load_hook_calls.clear();
    auto core = inst.core();
    ASSERT_EQ(core->load_config(conf("", probe("p", "")), false, false), 1);
    // Made before the first object, in the order added; ended in reverse.
    EXPECT_EQ(probe_named(*core, "p")->hook_calls_seen, (std::vector<std::string>{"begin 1", "begin 2"}));
    EXPECT_EQ(tm_core_test::load_hook_calls,
              (std::vector<std::string>{"begin 1", "begin 2", "end 2", "end 1"}));
}

// ---- Signals, states and classes ----

TEST_F(BuffTest, SignalNames) {
    const std::string n100(100, 'n');
    const auto too_long = [](const std::string& name) {
        return text("queSigMaxSz", "Maximum signal identifier size 100:\n " + name + ".");
    };
    const std::string bad_variable =
        text("queVarErr",
             "error (18) add variable 'a-b':\n message: Invalid function-, variable- or constant name.");
    struct row {
        const char* name;
        std::string in_sigs;
        std::vector<std::string> errors;
    } rows[] = {
        {"100 characters", sig(n100), {}},
        {"101 characters", sig(n100 + "x"), {too_long(n100 + "x")}},
        {"101 with the prefix",
         "<ref tp=\"vol\" a=\"1\" var=\"v\">" + sig(std::string(99, 'm')) + "</ref>",
         {too_long("v_" + std::string(99, 'm'))}},
        {"not a parser name", sig("a-b"), {bad_variable}},
        {"every faulty signal reported",
         sig(n100 + "x") + sig("a-b") + sig("ok"),
         {too_long(n100 + "x"), bad_variable}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto core = inst.core();
        const int result = core->load_config(conf(r.in_sigs), false, false);
        EXPECT_EQ(result, r.errors.empty() ? 1 : 0);
        EXPECT_EQ(inst.log().lines("ERR"), r.errors);
        EXPECT_TRUE(inst.log().has("MES " + text("queExpErrs", "Total signals errors ") +
                                   std::to_string(r.errors.size())));
        EXPECT_EQ(inst.log().has("MES " + text("queInit", "Initialization")), r.errors.empty());
    }
}

TEST_F(BuffTest, DuplicateSignalNameNamesBothSignals) {
    auto core = inst.core();
    EXPECT_EQ(core->load_config(conf("<ref tp=\"vol\" a=\"1\" var=\"v\" nm=\"V\">" +
                                     sig("a", " nm=\"first\"") + sig("a", " nm=\"second\"") + "</ref>"),
                                false, false),
              0);
    const auto sigs = objects_of<tm_ref_sig>(*core, "sig");
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(
        inst.log().lines("ERR"),
        std::vector<std::string>{text("queSigVarUnErr",
                                      "Signal identifiers must be unique.\n Identifier 'v_a' is assigned to "
                                      "signals:\n '" +
                                          sigs[0]->sig_title() + "',\n '" + sigs[1]->sig_title() + "'.")});
    EXPECT_EQ(core->signals.at("v_a"), static_cast<tm_sig*>(sigs[0]));
}

TEST_F(BuffTest, AvailabilityIds) {
    struct row {
        const char* name;
        size_t signal_size;
        bool loads;
    } rows[] = {{"id of 100", 99, true}, {"id of 101", 100, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string var(r.signal_size, 'k');
        auto core = inst.core();
        EXPECT_EQ(core->load_config(conf(sig(var), "<ref tp=\"testDev\" a=\"1\" var_ok=\"" + var + "\"/>"),
                                    false, false),
                  r.loads ? 1 : 0);
        if (r.loads) {
            EXPECT_EQ(core->ok_states.count("_" + var), 1u);
        } else {
            EXPECT_EQ(inst.log().lines("ERR"),
                      std::vector<std::string>{"Max dig ID size 100:\r\n _" + var + "."});
            EXPECT_TRUE(core->ok_states.empty());
        }
    }
}

TEST_F(BuffTest, RegistriesOfTheChecks) {
    auto core = inst.core();
    tm_ref_sig a(nullptr), shared(nullptr);
    a.name = "a";
    shared.name = "s";
    shared.flags |= tm_sig_opt_msrc;
    tm_folder w1(nullptr), w2(nullptr);
    EXPECT_EQ(core->claim_signal(&a, &w1), nullptr);
    EXPECT_EQ(core->claim_signal(&a, &w2), &w1);
    EXPECT_EQ(core->claim_signal(&shared, &w1), nullptr);
    EXPECT_EQ(core->claim_signal(&shared, &w2), nullptr);

    core->add_signal(&a);
    EXPECT_EQ(core->find_signal("a", false)->value.flags & aUSE, 0u);
    EXPECT_EQ(core->find_signal("a", true), &a);
    EXPECT_NE(a.value.flags & aUSE, 0u);
    EXPECT_EQ(core->find_signal("b", true), nullptr);

    tm_ok_state s1, s2, again;
    s1.id = "_x";
    s2.id = "_y";
    again.id = "_x";
    EXPECT_EQ(core->register_ok_state(&s1), 1);
    EXPECT_EQ(core->register_ok_state(&s2), 2);
    EXPECT_EQ(core->register_ok_state(&again), 0);

    // The six default limit classes come with every load, once.
    ASSERT_EQ(core->load_config(conf(sig("x")), false, false), 1);
    tm_sig_class* max = core->find_signal_class("_max");
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(max->texts[1], "МАКСИМУМ");
    EXPECT_EQ(max->texts[2], "возврат");
    EXPECT_EQ(max->texts[3], "ВЫХОД");
    EXPECT_EQ(core->find_signal_class("_min")->texts[1], "Минимум");
    tm_sig_class other;
    EXPECT_EQ(core->register_signal_class("_max", &other), 0);
    EXPECT_EQ(core->register_signal_class("k", &other), 1);
}

// ---- The check passes ----

TEST_F(BuffTest, FirstFailureEndsBothPasses) {
    struct row {
        const char* name;
        const char* action;
        std::vector<int> later_passes;  // of the objects after the failing one
        const char* error;
    } rows[] = {
        {"pass 1", "fail1", {}, "probe failed : 'testProbe' (bad)"},
        {"pass 1 structural", "fatal1", {}, "probe broken : 'testProbe' (bad)"},
        {"pass 2", "fail2", {1}, "probe failed : 'testProbe' (bad)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto core = inst.core();
        // The failing object comes first in the document.
        const std::string doc = "<REFs ver=\"5\">" + probe("bad", r.action) +
                                "<ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + sig("k") + "</ref>" +
                                "<ref tp=\"testDev\" a=\"1\" var_ok=\"k\"/>" + probe("later", "") + "</REFs>";
        EXPECT_EQ(core->load_config(doc, false, false), 0);
        EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{r.error});
        EXPECT_TRUE(inst.log().has("MES " + text("queInitErrCount", "Total initialization errors 1")));
        EXPECT_EQ(probe_named(*core, "later")->passes, r.later_passes);
        EXPECT_EQ(objects_of<test_dev>(*core, "testDev")[0]->passes, r.later_passes);
    }
}

TEST_F(BuffTest, GeneratedNamesStartAgainWithEveryLoad) {
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        tm_next_auto_name();
        auto core = inst.core();
        ASSERT_EQ(core->load_config(conf("", probe("p", "auto")), false, false), 1);
        EXPECT_EQ(probe_named(*core, "p")->auto_name, "_1");
    }
}

TEST_F(BuffTest, RawIdsWithoutSubscribersAreReportedAtTheEndOfThePasses) {
    struct row {
        const char* name;
        std::string objects;
        int result;
    } rows[] = {
        {"lonely", probe("a", "raw_pub", "r1") + probe("b", "raw_pub", "r2") + probe("c", "raw_sub", "r2"),
         1},
        {"after a failure", probe("a", "raw_pub", "r1") + probe("f", "fail2"), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto core = inst.core();
        EXPECT_EQ(core->load_config(conf("", r.objects), false, false), r.result);
        const auto lines = inst.log().lines();
        const auto warning = std::find(lines.begin(), lines.end(),
                                       "WAR " + text("queRDemptySUB", "raw data 'r1' has no subscribers"));
        ASSERT_NE(warning, lines.end());
        EXPECT_EQ(*(warning + 1), "MES " + text("queInitErrCount", "Total initialization errors ") +
                                      std::to_string(1 - r.result));
        EXPECT_EQ(inst.log().lines("WAR").size(), 1u);
    }
}

TEST_F(BuffTest, WebClientSettingsClosedAfterTheLoad) {
    auto core = inst.core();
    ASSERT_EQ(core->load_config(conf("", probe("a", "clpars", "{&quot;a&quot;:1}") +
                                             probe("b", "clpars", "{&quot;b&quot;:2}")),
                                false, false),
              1);
    EXPECT_EQ(core->client_pars(), "[{\"a\":1},{\"b\":2}]");
}

// ---- Failures that are no configuration errors ----

TEST_F(BuffTest, AnyExceptionEndsAsAFailedLoad) {
    struct row {
        const char* name;
        const char* action;
        const char* error;
    } rows[] = {
        {"database", "db", "Configuration load failed: database disk image is malformed"},
        {"memory in a check", "oom", "Configuration load failed: std::bad_alloc"},
        {"memory in a load", "load_oom", "Configuration load failed: std::bad_alloc"},
        {"parser", "parser", "Configuration load failed: probe parser error"},
        {"anything", "int", "Configuration load failed: unknown error"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto core = inst.core();
        EXPECT_EQ(core->load_config(conf(sig("x"), probe("p", r.action)), false, false), 0);
        EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{r.error});
        // The configuration mutex is free again for another thread.
        auto other = std::async(std::launch::async, [this] {
            auto c = inst.core();
            return c->load_config(conf(sig("y")), true, false);
        });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(other.get(), 1);
    }
}

// ---- Concurrency ----

TEST_F(BuffTest, ATestLoadWaitsForARealLoad) {
    tm_core_test::probes_inside = 0;
    tm_core_test::probes_inside_max = 0;
    auto real = inst.core("real");
    auto test = inst.core("test");
    const std::string doc = conf(sig("x"), probe("p", "slow", "20") + probe("q", "slow", "20"));
    int real_result = -1;
    int test_result = -1;
    std::thread a([&] { real_result = real->load_config(doc, false, false); });
    std::thread b([&] { test_result = test->load_config(doc, true, false); });
    a.join();
    b.join();
    EXPECT_EQ(real_result, 1);
    EXPECT_EQ(test_result, 1);
    EXPECT_EQ(tm_core_test::probes_inside_max.load(), 1);
}

// ---- Runtime registrations ----

TEST_F(BuffTest, ConsumersAndRawSubscriptions) {
    auto core = inst.core();
    tm_ref_sig a(nullptr), b(nullptr), cmd(nullptr);
    a.value = muDS{1.0, 0, 10};
    b.value = muDS{2.0, 0, 20};
    cmd.command = 1;
    int consumer = 0;
    const void* key = &consumer;
    core->link_signal_input(&a, key);
    core->link_signal_input(&cmd, key);
    core->link_signal(&b, key);
    core->link_signal(&b, key);
    EXPECT_EQ(core->sig_consumers.size(), 3u);
    EXPECT_EQ(core->consumer_sigs.count(key), 1u);
    EXPECT_EQ(core->is_signal_used(&b), &b);
    EXPECT_EQ(core->is_signal_used(&cmd), &cmd);

    core->add_consumer_snapshot(key);
    core->add_consumer_snapshot(key);
    std::unique_ptr<tm_upd_list> first = core->take_updates(key);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().sig, &a);
    EXPECT_EQ(first->front().value.value, 1.0);
    EXPECT_EQ(core->take_updates(key), nullptr);
    EXPECT_EQ(core->add_consumer(key), 0);
    core->remove_consumer_locked(key);
    EXPECT_EQ(core->add_consumer(key), 1);

    tm_upd_list values;
    tm_upd_list_push(values, &a, muDS{3.0, 0, 30});
    core->push_values(values);
    EXPECT_TRUE(values.empty());

    EXPECT_EQ(core->add_raw_publisher("r", true), 1);
    EXPECT_EQ(core->add_raw_publisher("r", false), 0);
    EXPECT_EQ(core->add_raw_subscriber("none", key, false), 0);
    EXPECT_EQ(inst.log().lines("WAR"),
              std::vector<std::string>{text("queRDemptyPUB", "raw data 'none' has no publishers")});
    EXPECT_EQ(core->add_raw_subscriber("r", key, true), 1);
    std::list<tm_raw_rec> raw;
    core->publish_raw("r", "1", 1);
    EXPECT_EQ(core->take_raw(key, raw), 1);
    EXPECT_EQ(core->remove_raw_subscriber(key), 1);
    EXPECT_EQ(core->remove_raw_subscriber(key), 0);
    core->publish_raw("r", "2", 1);
    EXPECT_EQ(core->take_raw(key, raw), 0);
    EXPECT_EQ(raw.size(), 1u);

    EXPECT_EQ(core->cvit_version("u"), 1);
    core->cvit_add_ref("u");
    std::string text = "x";
    EXPECT_EQ(core->cvit_text("u", text), 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(core->cvit_text("v", text), 0);
    core->cvit_release("u");
    EXPECT_EQ(core->cvit_text("u", text), 0);
}

TEST_F(BuffTest, CommandsWithoutInterlockPass) {
    auto core = inst.core();
    tm_ref_sig status(nullptr), plain(nullptr), interlocked(nullptr);
    plain.command = 1;
    interlocked.command = 1;
    interlocked.name = "c";
    interlocked.statements.reset(new std::list<std::string>{"0"});
    interlocked.value = muDS{0.0, 0, 5};
    EXPECT_TRUE(core->execute_command(&status, muDS{1.0, 0, 1}));
    EXPECT_TRUE(core->execute_command(&plain, muDS{1.0, 0, 1}));
    // Not compiled: the old value (0) decides, and the log says why.
    EXPECT_FALSE(core->execute_command(&interlocked, muDS{1.0, 0, 7}));
    EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>{"cno parsers"});
    // The check leaves the signal as it was.
    EXPECT_EQ(interlocked.input.value, 0.0);
    EXPECT_EQ(interlocked.value.time, 5);
}

}  // namespace
