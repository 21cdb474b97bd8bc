// The disturbance records' configuration ("dis103", "dis103a", "dis103d")
// loaded and checked from small conf.xml documents on the fake core: what
// the link is handed, and each check's message on the object it names.
#include <gtest/gtest.h>

#include <string>

#include "iec/qvtm_asdu_par.h"
#include "iec/tm_dis.h"
#include "iec/tm_iec.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/iec/iec_conf_support.h"

namespace {

// Texts for the checks, with %...% marks that are filled in before a message is raised:
// refCheckParIntSet with dis_lf and its set gives "dis_lf одно из 50, 60". The rows of Checks
// spell out the filled text, so a change of wording here must be made there too. The "Уже есть"
// messages of the duplicate rows have no entry here.
const char* const k_catalog =
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
    "refCheckParIntSet=%xml_par% одно из %vl_set%\n"
    "refCheckParStrSz=длина %xml_par% от %szmin% до %szmax%\n"
    "refCheckOne=только один %type_par%\n";
const char* const k_messages = R"({"refCheckParentTp": "родитель должен быть '%parent_type%'"})";

// Attributes and children are pasted in unescaped, so values must be free of quotes, & and <. No
// children gives a self-closed element.
std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

// The name is fixed to "D", so attrs must not bring another nm, as XML forbids a repeated
// attribute. A second record with its own name is written with ref directly.
std::string dis(const std::string& attrs, const std::string& channels = "") {
    return ref("dis103", "nm=\"D\" " + attrs, channels);
}

// The number is written as given, which lets Checks pass 0 and 129. A channel has no nm unless
// attrs supplies one, and a test that looks it up by name must do so.
std::string analog(int nn, const std::string& attrs = "") {
    return ref("dis103a", "dis_nn=\"" + std::to_string(nn) + "\" " + attrs);
}

std::string digital(int fun, int inf, const std::string& attrs = "") {
    return ref("dis103d",
               "dis_fun=\"" + std::to_string(fun) + "\" dis_inf=\"" + std::to_string(inf) + "\" " + attrs);
}

// A link under a port of its own: link tag, input tag, ASDU tag and what
// the ASDU holds.
std::string link(int n, const std::string& under_asdu, const char* link_tp = "iec103",
                 const char* input_tp = "iecIn103", const char* asdu_tp = "asduIn103") {
    // The number goes into the names and the var_ok signals, so two links can stand in one
    // document. Only 1 and 2 will do, since doc declares signals for no others. The three tag
    // parameters let Checks put a wrong ancestor at one chosen level.
    const std::string k = std::to_string(n);
    return ref("port", "nm=\"P" + k + "\" var_ok=\"pok" + k + "\" log_sz=\"1\" kpsz=\"1\"",
               ref("canalTCP", "nm=\"C" + k + "\" var_ok=\"cok" + k + "\" ip=\"127.0.0.1\" port=\"1\"") +
                   ref(link_tp,
                       "nm=\"L" + k + "\" var_ok=\"lok" + k +
                           "\" m101=\"0\" kp=\"1\" asdu_numlen=\"1\" asdu_prlen=\"1\" asdu_addrlen=\"2\"",
                       ref(input_tp, "nm=\"I" + k + "\"",
                           ref(asdu_tp, "nm=\"A" + k + "\" asdu_addr=\"1\" in_t100=\"1\"", under_asdu))));
}

std::string doc(const std::string& body) {
    std::string sigs;
    // Signals of both links are declared even when the body holds one link, so each var_ok finds
    // its signal.
    for (const char* n : {"pok1", "cok1", "lok1", "pok2", "cok2", "lok2"})
        sigs += ref("sig", "var=\"" + std::string(n) + "\"");
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"1\"", sigs) + body + "</REFs>";
}

class Dis103 : public ::testing::Test {
protected:
    Dis103() : catalog_(k_catalog, k_messages) {}
    // Runs before the members are destroyed, so the channels are stopped while conf_ still exists.
    ~Dis103() override { iec_test::stop_channels(conf_); }

    // Declared ahead of conf_: built first and destroyed last, so the texts are there for the
    // configuration's whole life.
    tm_test_catalog catalog_;
    tm_test_conf conf_;
};

}  // namespace

// The record and its channels as the link hands them on: maps by number and
// by (FUN << 8) | INF, strings only when given, folders between the record
// and its channels, the same numbers under another link.
TEST_F(Dis103, TheLinkHoldsTheRecord) {
    const std::string channels =
        analog(3, "nm=\"a3\" dis_id=\"IL1\" dis_ph=\"A\" dis_uu=\"kA\" dis_skew=\"-5\"") +
        ref("folder", "nm=\"F\"", analog(1, "nm=\"a1\"") + digital(1, 2, "nm=\"d12\" dis_id=\"Trip\"")) +
        digital(2, 1, "nm=\"d21\"");
    // An empty string means the load raised nothing. Channel 3 and tag 1:2 appear under both
    // links, which shows that numbers need to be unique within one record only.
    ASSERT_EQ(conf_.run(doc(link(1, dis("dis_nm=\"Bay1\" dis_lf=\"50\" dis_log=\"1\"", channels)) +
                            link(2, dis("dis_lf=\"60\"", analog(3) + digital(1, 2))))),
              "");
    tm_iec103* l = conf_.named<tm_iec103>("L1");
    ASSERT_NE(l, nullptr);
    const qvCODE::t_dis* d = l->config();
    // Both records are named "D"; the lookup has to give the one under L1, which comes first in
    // the document.
    ASSERT_EQ(d, conf_.named<tm_dis>("D"));
    EXPECT_EQ(d->dis_nm, "Bay1");
    EXPECT_EQ(d->dis_lf, 50);
    EXPECT_EQ(d->dis_log, 1);
    ASSERT_EQ(d->analog.size(), 2u);
    const qvCODE::t_dischA* a3 = d->analog.at(3);
    EXPECT_EQ(a3, conf_.named<tm_dischA>("a3"));
    // Asserted, not merely expected, because the lines below dereference these strings.
    ASSERT_TRUE(a3->dis_id && a3->dis_ph && a3->dis_uu);
    EXPECT_EQ(*a3->dis_id, "IL1");
    EXPECT_EQ(*a3->dis_uu, "kA");
    EXPECT_EQ(a3->dis_skew, -5);
    EXPECT_FALSE(a3->dis_cc) << "not given";
    EXPECT_FALSE(d->analog.at(1)->dis_id);
    ASSERT_EQ(d->digital.size(), 2u);
    // The key is (1 << 8) | 2 = 258 here and (2 << 8) | 1 = 513 for the other tag. The mirrored
    // pair would expose FUN and INF being swapped.
    EXPECT_EQ(d->digital.at(258), conf_.named<tm_dischD>("d12")) << "FUN 1, INF 2";
    EXPECT_EQ(d->digital.at(513), conf_.named<tm_dischD>("d21")) << "FUN 2, INF 1";
    EXPECT_NE(conf_.named<tm_iec103>("L2")->config(), d);
    // A title joins the number or record name, the identifier and nm with spaces. Without an
    // identifier its place stays empty, hence the two spaces in "2:1  d21".
    EXPECT_EQ(conf_.named<tm_ref>("D")->title(), "Bay1 D");
    EXPECT_EQ(conf_.named<tm_ref>("a3")->title(), "3 IL1 a3");
    EXPECT_EQ(conf_.named<tm_ref>("d12")->title(), "1:2 Trip d12");
    EXPECT_EQ(conf_.named<tm_ref>("d21")->title(), "2:1  d21");
}

// Each row loads a document of its own through error_of, leaving the fixture's conf_ unused. A
// wrong parent is reported on the child that sits under it, a duplicate on the object that holds
// both: the record for channels, the link for records.
TEST_F(Dis103, Checks) {
    // One character past the limits of 32 for a unit and 64 for an identifier or component.
    const std::string l33(33, 'u');
    const std::string l65(65, 'i');
    // Rows aimed at another check give the record a valid dis_lf, so the line frequency check
    // cannot answer in its place.
    const struct {
        const char* name;
        std::string body;
        std::string error;  // the start of the message and the object raised on
    } rows[] = {
        {"no line frequency", link(1, dis("")), "dis_lf одно из 50, 60 : 'dis103'"},
        {"another line frequency", link(1, dis("dis_lf=\"16\"")), "dis_lf одно из 50, 60 : 'dis103'"},
        {"under an asduIn", link(1, dis("dis_lf=\"50\""), "iec103", "iecIn103", "asduIn"),
         "родитель должен быть 'asduIn103' : 'dis103'"},
        {"under an iecIn", link(1, dis("dis_lf=\"50\""), "iec103", "iecIn"),
         "родитель должен быть 'iecIn103' : 'asduIn103'"},
        {"under an iec101", link(1, dis("dis_lf=\"50\""), "iec101"),
         "родитель должен быть 'iec103' : 'iecIn103'"},
        {"two records under a link", link(1, dis("dis_lf=\"50\"") + ref("dis103", "nm=\"E\" dis_lf=\"50\"")),
         "только один dis103 : 'iec103'"},
        {"a channel number twice", link(1, dis("dis_lf=\"50\"", analog(3) + analog(3))),
         "Уже есть 'dis103a' с dis_nn = 3 : 'dis103'"},
        {"a tag key twice", link(1, dis("dis_lf=\"50\"", digital(1, 2) + digital(1, 2))),
         "Уже есть 'dis103d' с dis_fun = 1и dis_inf = 2 : 'dis103'"},
        {"channel number 0", link(1, dis("dis_lf=\"50\"", analog(0))), "dis_nn от 1 до 128 : 'dis103a'"},
        {"channel number 129", link(1, dis("dis_lf=\"50\"", analog(129))), "dis_nn от 1 до 128 : 'dis103a'"},
        {"a phase of three", link(1, dis("dis_lf=\"50\"", analog(1, "dis_ph=\"ABC\""))),
         "длина dis_ph от 0 до 2 : 'dis103a'"},
        {"a digital phase of three", link(1, dis("dis_lf=\"50\"", digital(1, 1, "dis_ph=\"ABC\""))),
         "длина dis_ph от 0 до 2 : 'dis103d'"},
        {"a unit of 33", link(1, dis("dis_lf=\"50\"", analog(1, "dis_uu=\"" + l33 + "\""))),
         "длина dis_uu от 0 до 32 : 'dis103a'"},
        {"an identifier of 65", link(1, dis("dis_lf=\"50\"", analog(1, "dis_id=\"" + l65 + "\""))),
         "длина dis_id от 0 до 64 : 'dis103a'"},
        {"a component of 65", link(1, dis("dis_lf=\"50\"", digital(1, 1, "dis_cc=\"" + l65 + "\""))),
         "длина dis_cc от 0 до 64 : 'dis103d'"},
        {"a channel without its record", link(1, analog(1)), "родитель должен быть 'dis103' : 'dis103a'"},
        {"a tag without its record", link(1, digital(1, 1)), "родитель должен быть 'dis103' : 'dis103d'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string e = iec_test::error_of(doc(r.body));
        // Compares only as many characters as the row gives, so text after the object's tag is
        // free to vary. An empty expectation would match anything, so a faultless load needs the
        // exact comparison below.
        EXPECT_EQ(e.compare(0, r.error.size(), r.error), 0) << e;
    }
    // The accepted side of the limits: channel numbers 1 and 128, given in descending order, and
    // the second permitted line frequency.
    EXPECT_EQ(iec_test::error_of(doc(link(1, dis("dis_lf=\"60\"", analog(128) + analog(1))))), "");
}
