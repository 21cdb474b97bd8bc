// The web-client parameter objects, loaded and checked from small conf.xml
// documents: the settings text in its key order with every text escaped,
// the map-first flag, each check's message, and the runtime core's part:
// the text handed over in pass 2, and the warning of a raw-data input that
// nobody publishes, continued by the object's reference.
#include "web/tm_clpars.h"

#include <gtest/gtest.h>

#include <string>

#include "qv/qv_sys.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"
#include "web/tm_ws_handlers.h"

namespace {

const char* const k_catalog =
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
    "refCheckParIf=нет %xml_par%\n"
    "refCheckSig=нет сигнала в %xml_par%\n"
    "refCheckSigNo=нет сигнала %sig_var%\n";
const char* const k_messages =
    R"({"refCheckParentTp": "родитель должен быть '%parent_type%'", "queRepeat": "повтор %PAR%: %VL%"})";

std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

std::string doc(const std::string& body) {
    return "<REFs ver=\"5\">" +
           ref("SIGS", "calct=\"1\"",
               ref("sig", "var=\"a\"") + ref("sig", "var=\"b\"") + ref("sig", "var=\"c\"")) +
           body + "</REFs>";
}

std::string pars(const std::string& attrs, const std::string& children = "") {
    return ref("clientPars", "nm=\"P\" " + attrs, children);
}

class ClientPars : public ::testing::Test {
protected:
    ClientPars() : catalog_(k_catalog, k_messages) {}

    // Loads and checks the document on a fresh fake core: the error's text,
    // "" when it passed, with the settings text of its "clientPars" "P".
    static std::string run(const std::string& body, std::string* json = nullptr, bool* fatal = nullptr,
                           size_t* buttons = nullptr) {
        tm_test_conf conf;
        const std::string error = conf.run(doc(body), fatal);
        tm_clpars* p = conf.named<tm_clpars>("P");
        if (json) *json = p && error.empty() ? p->json() : "";
        if (buttons) *buttons = p ? p->buttons.size() : 0;
        return error;
    }
    static std::string json(const std::string& body) {
        std::string text;
        EXPECT_EQ(run(body, &text), "");
        return text;
    }

    tm_test_catalog catalog_;
};

TEST_F(ClientPars, TheSettingsTextInItsOrder) {
    const std::string children =
        ref("clientSch", "sig=\"a\" clsigX=\"x1\" clsigY=\"y1\" clsch=\"Схема 1\"") +
        ref("clientUser", "cluser=\"Иван\"") + ref("clientBtn", "sig=\"b\" clbtntp=\"2\"") +
        ref("folder", "nm=\"F\"", ref("clientBtn", "sig=\"b\"") + ref("clientUser", "cluser=\"oper\"")) +
        ref("clientMap", "clmap=\"Карта\"") + ref("clientSch", "sig=\"c\"") +
        ref("clientInRaw", "rawid=\"R\"");
    EXPECT_EQ(json(pars("clmenu=\"5\" clbtns=\"0x10\" clkiosk=\"0\" clsleep=\"3000\"", children)),
              "{\"options\":{\"clmenu\":1,\"clbtns\":1,\"clkiosk\":0,\"clconmenu\":0,\"clsleep\":3000},"
              "\"users\":[\"Иван\",\"oper\"],"
              "\"buttons\":[{\"sig\":\"b\",\"tpbtn\":\"2\"},{\"sig\":\"b\",\"tpbtn\":\"0\"}],"
              "\"maps\":[{\"nm\":\"Карта\"}],"
              "\"schemes\":[{\"sig\":\"a\",\"sigX\":\"x1\",\"sigY\":\"y1\",\"nm\":\"Схема 1\"},"
              "{\"sig\":\"c\",\"sigX\":\"\",\"sigY\":\"\",\"nm\":\"\"}]}");
    EXPECT_EQ(json(pars("clconmenu=\"1\" clsleep=\"1\"")),
              "{\"options\":{\"clmenu\":0,\"clbtns\":0,\"clkiosk\":0,\"clconmenu\":1,\"clsleep\":1}}")
        << "no children: the options alone";
}

TEST_F(ClientPars, AMapBeforeEverySchemeOpensTheClientOnTheMap) {
    const std::string map = ref("clientMap", "clmap=\"m\"");
    const std::string scheme = ref("clientSch", "sig=\"a\"");
    struct row {
        const char* name;
        std::string children;
        bool map_main;
    } rows[] = {
        {"a map alone", map, true},
        {"a map, then a scheme", map + scheme, true},
        {"a scheme, then a map", scheme + map, false},
        {"a user first does not count", ref("clientUser", "cluser=\"u\"") + map + scheme, true},
        {"no map", scheme, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string text = json(pars("clsleep=\"5\"", r.children));
        EXPECT_EQ(text.find(",\"mapMain\":1,\"maps\":") != std::string::npos, r.map_main) << text;
    }
}

TEST_F(ClientPars, TextsAreEscapedSoTheTextStaysJson) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "Debian's python3 is missing";
    const std::string odd = "a &quot;b&quot; \\ c&#9;q";
    const std::string text =
        json(pars("clsleep=\"5\"", ref("clientUser", "cluser=\"" + odd + "\"") +
                                       ref("clientSch", "sig=\"a\" clsigX=\"" + odd + "\" clsigY=\"" + odd +
                                                            "\" clsch=\"" + odd + "\"") +
                                       ref("clientMap", "clmap=\"" + odd + "\"")));
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("pars.json"), text);
    const pid_t pid =
        tm_test::spawn({"/usr/bin/python3", "-c",
                        "import json,sys; d=json.load(open(sys.argv[1])); "
                        "print(d['users'][0]); print(d['schemes'][0]['nm']); print(d['maps'][0]['nm'])",
                        dir.file("pars.json")},
                       dir.file("py.err"), dir.file("py.out"));
    EXPECT_EQ(tm_test::wait_exit(pid, 20000), 0) << text << tm_test::read_file(dir.file("py.err"));
    const std::string plain = "a \"b\" \\ c\tq\n";
    EXPECT_EQ(tm_test::read_file(dir.file("py.out")), plain + plain + plain);
}

TEST_F(ClientPars, CheckMessages) {
    const std::string user = ref("clientUser", "cluser=\"u\"");
    struct row {
        const char* name;
        std::string body;
        const char* message;  // the start of the error's text
        bool fatal;
    } rows[] = {
        {"no clsleep", pars(""), "clsleep от 1 до 3000 : 'clientPars' (P)", false},
        {"clsleep above 3000", pars("clsleep=\"3001\""), "clsleep от 1 до 3000", false},
        {"clbtntp above 3", pars("clsleep=\"1\"", ref("clientBtn", "sig=\"a\" clbtntp=\"4\"")),
         "clbtntp от 0 до 3", false},
        {"a repeated user", pars("clsleep=\"1\"", user + ref("folder", "nm=\"F\"", user)), "повтор cluser: u",
         false},
        {"a repeated scheme signal",
         pars("clsleep=\"1\"", ref("clientSch", "sig=\"a\"") + ref("clientSch", "sig=\"a\"")),
         "повтор clsch: a", false},
        {"a user without a name", pars("clsleep=\"1\"", ref("clientUser", "")), "нет cluser", false},
        {"a raw input without its id", pars("clsleep=\"1\"", ref("clientInRaw", "")), "нет rawid", false},
        {"a button without a signal", pars("clsleep=\"1\"", ref("clientBtn", "")), "нет сигнала в sig",
         false},
        {"a scheme of an unknown signal", pars("clsleep=\"1\"", ref("clientSch", "sig=\"z\"")),
         "нет сигнала z", false},
        {"a child outside a clientPars", ref("INPUT", "nm=\"I\"", ref("folder", "nm=\"F\"", user)),
         "родитель должен быть 'clientPars'", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bool fatal = false;
        const std::string error = run(r.body, nullptr, &fatal);
        EXPECT_EQ(error.compare(0, std::string(r.message).size(), r.message), 0) << error;
        EXPECT_EQ(fatal, r.fatal);
    }
    size_t buttons = 0;
    EXPECT_EQ(run(pars("clsleep=\"1\"", ref("clientBtn", "sig=\"a\"") + ref("clientBtn", "sig=\"a\"")),
                  nullptr, nullptr, &buttons),
              "");
    EXPECT_EQ(buttons, 2u) << "two buttons of one signal are both kept";
}

TEST(ClientParsInTheCore, PassTwoHandsTheTextOverAndAnUnpublishedRawIdIsLogged) {
    tm_core_test::installation inst;
    std::unique_ptr<tm_buff> core = inst.core();
    ASSERT_EQ(core->load_config(doc(ref("testProbe", "do=\"raw_pub\" arg=\"R1\"") +
                                    pars("clsleep=\"7\"", ref("clientInRaw", "rawid=\"R1\"") +
                                                              ref("clientInRaw", "nm=\"In2\" rawid=\"R2\""))),
                                false, false),
              1)
        << ::testing::PrintToString(inst.log().lines());
    EXPECT_EQ(core->client_pars(),
              "[{\"options\":{\"clmenu\":0,\"clbtns\":0,\"clkiosk\":0,\"clconmenu\":0,\"clsleep\":7}}]");
    const std::string log = tm_test::read_file(inst.log().log.file_path());
    EXPECT_NE(log.find("raw data 'R2' has no publishers : 'clientInRaw' (P / In2)"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("'R1' has no"), std::string::npos);
    // The published id reaches the web side.
    core->publish_raw("R1", "x", 1);
    std::list<tm_raw_rec> raw;
    int dummy = 0;
    EXPECT_EQ(core->take_raw_web(&dummy, raw), 1);
    core->publish_raw("R1", "y", 1);
    raw.clear();
    EXPECT_EQ(core->take_raw_web(&dummy, raw), 1);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw.front().data, "y");
}

// demo/conf.xml without its devices (their types are not in this program):
// the opening message of a web client names the demonstration's user,
// button and scheme.
TEST(ClientParsInTheCore, TheDemonstrationsClientSettings) {
    std::string text = tm_test::read_file(std::string(TM_SOURCE_DIR) + "/demo/conf.xml");
    const size_t input = text.find("<ref tp=\"INPUT\"");
    ASSERT_NE(input, std::string::npos);
    size_t end = input;
    for (int depth = 0;;) {
        const size_t open = text.find("<ref ", end + 1);
        const size_t close = text.find("</ref>", end + 1);
        ASSERT_NE(close, std::string::npos);
        if (open < close) {
            const size_t tag_end = text.find('>', open);
            if (text[tag_end - 1] != '/') ++depth;
            end = tag_end;
        } else if (depth-- == 0) {
            end = close + 6;
            break;
        } else {
            end = close;
        }
    }
    text.erase(input, end - input);
    tm_core_test::installation inst;
    std::unique_ptr<tm_buff> core = inst.core();
    ASSERT_EQ(core->load_config(text, false, false), 1) << ::testing::PrintToString(inst.log().lines("ERR"));
    const std::string message = tm_ws_opening_message(core.get(), true);
    EXPECT_NE(message.find(
                  ",\"clientPars\":[{\"options\":{\"clmenu\":1,\"clbtns\":0,\"clkiosk\":0,\"clconmenu\":0,"
                  "\"clsleep\":60},\"users\":[\"oper\"],\"buttons\":[{\"sig\":\"PS_TQ1\",\"tpbtn\":\"1\"}],"
                  "\"schemes\":[{\"sig\":\"PS_Q1\",\"sigX\":\"\",\"sigY\":\"\",\"nm\":\"ПС "
                  "Демонстрационная\"}]}]}"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("\"sost\":{\"tp\":\"Положение\",\"v0\":\"откл\",\"v1\":\"вкл\"}"),
              std::string::npos);
}

}  // namespace
