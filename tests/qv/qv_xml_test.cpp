#include "qv/qv_xml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_exception.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::read_file;
using tm_test::temp_dir;
using tm_test::write_file;

namespace {

// A conf.xml of the usual shape: root "REFs", typed "ref" objects with an
// expression child.
const std::string conf_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<REFs ver=\"5\">\n"
    "  <ref tp=\"folder\" nm=\"Подстанция\" a=\"1\">\n"
    "    <ref tp=\"sig\" nm=\"U1\" a=\"1\" un=\"kV &amp; more\"/>\n"
    "    <ref tp=\"sig\" nm=\"U2\" a=\"0x1F\">\n"
    "      <exp>\n"
    "        U1*2\n"
    "      </exp>\n"
    "    </ref>\n"
    "  </ref>\n"
    "</REFs>\n";

// Writes every call as a line: "load path [begin,end)", "text tag |text|",
// "end tag [end_tag,end)".
class recorder : public qv_xml_client {
public:
    void load(qv_xml_elem* e) override {
        lines.push_back("load " + e->path + " [" + std::to_string(e->pos_begin) + "," +
                        std::to_string(e->pos_end) + ")");
        attrs.push_back(e->attrs);
        if (throw_at == static_cast<int>(lines.size())) {
            thrown_at_pos = e->pos_begin;
            if (throw_other) throw std::runtime_error("other");
            throw qv_exception("bad");
        }
    }
    void load_text(qv_xml_elem* e) override { lines.push_back("text " + e->tag + " |" + e->text + "|"); }
    void load_end(qv_xml_elem* e) override {
        lines.push_back("end " + e->tag + " [" + std::to_string(e->pos_end_tag) + "," +
                        std::to_string(e->pos_end) + ")");
    }

    std::vector<std::string> lines;
    std::vector<std::map<std::string, std::string>> attrs;
    int throw_at = 0;  // number of the call that throws, 0 none
    bool throw_other = false;
    int thrown_at_pos = -1;
};

std::vector<std::string> parse_lines(const std::string& text, const char* prefix, int chunk = 5000) {
    qv_inixml r(text, chunk, false);
    recorder c;
    EXPECT_TRUE(r.parse(prefix, &c)) << r.error_text();
    return c.lines;
}

using lines = std::vector<std::string>;

// The text of the qv_exception that fn throws; "(none)" when it throws none.
std::string thrown_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const qv_exception& e) {
        return e.what();
    }
    return "(none)";
}

// "[begin,end)" of the nth occurrence of needle in doc.
std::string span(const std::string& doc, const std::string& needle, int nth = 1) {
    size_t at = doc.find(needle);
    while (--nth > 0 && at != std::string::npos) at = doc.find(needle, at + 1);
    EXPECT_NE(at, std::string::npos) << needle;
    return "[" + std::to_string(at) + "," + std::to_string(at + needle.size()) + ")";
}

// ---- Attribute getters ----

TEST(XmlElem, AttrIntTable) {
    struct row {
        const char* name;
        const char* value;  // null: absent
        int expected;
        bool not_number;  // noted as holding no number
    } rows[] = {
        {"decimal", "42", 42, false},
        {"hex with 0x", "0x1F", 31, false},
        {"hex letters", "FF", 255, false},
        {"decimal prefix wins", "1F", 1, false},
        {"all hex letters", "abc", 2748, false},
        {"no digits", "true", 0, true},
        {"a word", "yes", 0, true},
        {"a sign alone", "-", 0, true},
        {"blanks alone", "  ", 0, true},
        {"negative hex", "-0x10", -16, false},
        {"negative decimal", "-7", -7, false},
        {"hex beyond int", "FFFFFFFF", 2147483647, false},
        {"decimal beyond int", "99999999999", 2147483647, false},
        {"decimal below int", "-99999999999", -2147483647 - 1, false},
        {"leading blanks", "  12", 12, false},
        {"fraction", "0.5", 0, false},
        {"empty", "", 0, false},
        {"absent", nullptr, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        qv_xml_elem e;
        if (r.value) e.attrs["v"] = r.value;
        EXPECT_EQ(e.attr_int("v"), r.expected);
        EXPECT_EQ(e.attr_missing(), r.value == nullptr);
        // Asked twice, noted once.
        e.attr_int_def("v", 3);
        std::vector<std::pair<std::string, std::string>> notes;
        if (r.not_number) notes.emplace_back("v", r.value);
        EXPECT_EQ(e.not_numbers, notes);
    }
}

TEST(XmlElem, DoublesThatHoldNoNumberAreNoted) {
    qv_xml_elem e;
    e.attrs = {{"a", "1e3"}, {"b", "x"}, {"c", "-0.5 V"}, {"d", ""}, {"e", "nan"}};
    EXPECT_EQ(e.attr_double("a"), 1000.0);
    EXPECT_EQ(e.attr_double_def("b", 2.5), 0.0);
    EXPECT_EQ(e.attr_double("c"), -0.5);
    EXPECT_EQ(e.attr_double("d"), 0.0);
    EXPECT_TRUE(std::isnan(e.attr_double("e")));
    EXPECT_EQ(e.attr_double_def("z", 2.5), 2.5);
    EXPECT_EQ(e.not_numbers, (std::vector<std::pair<std::string, std::string>>{{"b", "x"}}));
}

TEST(XmlElem, DefaultsApplyOnlyToAbsentAttributes) {
    struct row {
        const char* name;
        const char* value;  // null: absent
        int int_def7;
        double double_def15;
        double plain_double;
        const char* str_def;
    } rows[] = {
        {"absent", nullptr, 7, 1.5, 0.0, "dflt"}, {"empty", "", 0, 0.0, 0.0, ""},
        {"zero", "0", 0, 0.0, 0.0, "0"},          {"letters", "abc", 2748, 0.0, 0.0, "abc"},
        {"fraction", "0.5", 0, 0.5, 0.5, "0.5"},  {"negative", "-2.25", -2, -2.25, -2.25, "-2.25"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        qv_xml_elem e;
        if (r.value) e.attrs["v"] = r.value;
        EXPECT_EQ(e.attr_int_def("v", 7), r.int_def7);
        EXPECT_EQ(e.attr_missing(), r.value == nullptr);
        EXPECT_DOUBLE_EQ(e.attr_double_def("v", 1.5), r.double_def15);
        EXPECT_DOUBLE_EQ(e.attr_double("v"), r.plain_double);
        EXPECT_EQ(e.attr_str_def("v", "dflt"), r.str_def);
        EXPECT_EQ(e.attr_missing(), r.value == nullptr);
    }
}

TEST(XmlElem, MissingFlagFollowsTheLastLookupButNotHasAttr) {
    qv_xml_elem e;
    e.attrs["nm"] = "U1";
    const std::string& absent = e.attr("x");
    EXPECT_EQ(&absent, &e.empty);
    EXPECT_TRUE(absent.empty());
    EXPECT_TRUE(e.attr_missing());
    EXPECT_TRUE(e.has_attr("nm"));
    EXPECT_TRUE(e.attr_missing()) << "has_attr leaves the flag alone";
    EXPECT_EQ(e.find_attr("nm"), "U1");
    EXPECT_FALSE(e.attr_missing());
    EXPECT_FALSE(e.has_attr("x"));
    EXPECT_FALSE(e.attr_missing());
    EXPECT_EQ(e.attr_str_def("x", nullptr), "");
    EXPECT_TRUE(e.attr_missing());
}

TEST(XmlElem, FlagMasksMarkOnlyPresentAttributes) {
    qv_xml_elem e;
    e.attrs["on"] = "1";
    e.attrs["off"] = "0";
    e.attrs["hex"] = "A";
    int present = 0, value = 0;
    e.attr_bit(&present, &value, "on", 1);
    e.attr_bit(&present, &value, "off", 2);
    e.attr_bit(&present, &value, "absent", 4);
    e.attr_bit(&present, &value, "hex", 8);
    EXPECT_EQ(present, 1 | 2 | 8);
    EXPECT_EQ(value, 1 | 8);
    // mark_bit follows the flag of the lookup before it.
    e.attr("absent");
    e.mark_bit(&present, &value, true, 16);
    EXPECT_EQ(present, 1 | 2 | 8);

    uint8_t p8 = 0, v8 = 0;
    e.attr_bit8(&p8, &v8, "on", 0x80);
    e.attr_bit8(&p8, &v8, "off", 0x01);
    e.attr_bit8(&p8, &v8, "absent", 0x02);
    EXPECT_EQ(p8, 0x81);
    EXPECT_EQ(v8, 0x80);
}

// ---- Walking a document ----

TEST(XmlParse, ReportsConfXmlWithPathsPositionsAndText) {
    const std::string& d = conf_xml;
    const lines expected = {
        "load REFs " + span(d, "<REFs ver=\"5\">"),
        "load REFs/ref " + span(d, "<ref tp=\"folder\" nm=\"Подстанция\" a=\"1\">"),
        "load REFs/ref/ref " + span(d, "<ref tp=\"sig\" nm=\"U1\" a=\"1\" un=\"kV &amp; more\"/>"),
        "end ref " + span(d, "<ref tp=\"sig\" nm=\"U1\" a=\"1\" un=\"kV &amp; more\"/>"),
        "load REFs/ref/ref " + span(d, "<ref tp=\"sig\" nm=\"U2\" a=\"0x1F\">"),
        "load REFs/ref/ref/exp " + span(d, "<exp>"),
        "text exp |        U1*2|",
        "end exp " + span(d, "</exp>"),
        "text ref |U1*2|",
        "end ref " + span(d, "</ref>"),
        "text ref |U1*2|",
        "end ref " + span(d, "</ref>", 2),
        "text REFs |U1*2|",
        "end REFs " + span(d, "</REFs>"),
    };
    EXPECT_EQ(parse_lines(conf_xml, "REFs"), expected);
}

TEST(XmlParse, PositionsAndEventsDoNotDependOnTheChunk) {
    const lines whole = parse_lines(conf_xml, "");
    for (int chunk : {1, 2, 7, 64, 0}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(parse_lines(conf_xml, "", chunk), whole);
    }
    temp_dir dir;
    write_file(dir.file("conf.xml"), conf_xml);
    for (int chunk : {1, 5, 5000}) {
        SCOPED_TRACE(chunk);
        qv_inixml r(dir.file("conf.xml"), chunk, true);
        EXPECT_EQ(r.text(), nullptr);
        recorder c;
        ASSERT_TRUE(r.parse("", &c)) << r.error_text();
        EXPECT_EQ(c.lines, whole);
    }
}

// Pieces grow while a token has not ended; what the client sees stays the
// same whatever the pieces.
TEST(XmlParse, LongTokensGiveTheSameEventsInAnyPieces) {
    const std::string doc = "<REFs ver=\"5\">\n<!--" + std::string(20000, 'c') + "-->\n<ref v=\"" +
                            std::string(30000, 'v') + "\" a=\"1\">" + std::string(25000, 't') +
                            "</ref>\n</REFs>\n";
    const lines whole = parse_lines(doc, "", INT_MAX);
    for (int chunk : {1, 7, 5000, 0}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(parse_lines(doc, "", chunk), whole);
    }
    temp_dir dir;
    write_file(dir.file("conf.xml"), doc);
    for (int chunk : {1, 5000}) {
        SCOPED_TRACE(chunk);
        qv_inixml r(dir.file("conf.xml"), chunk, true);
        recorder c;
        ASSERT_TRUE(r.parse("", &c)) << r.error_text();
        EXPECT_EQ(c.lines, whole);
        EXPECT_EQ(c.attrs[1].at("v").size(), 30000u);
    }
}

// A 16 MB comment or attribute costs expat a bounded number of passes over
// its bytes, from a text or from a file: the work grows with the size, not
// with its square (with 5000-byte pieces alone a 16 MB token is scanned
// about 3300 times).
TEST(XmlParse, LongTokensAreScannedInLinearTime) {
    const struct {
        const char* name;
        const char* open;
        const char* close;
    } tokens[] = {{"comment", "<a><!--", "--></a>"}, {"attribute", "<a v=\"", "\"/>"}};
    temp_dir dir;
    for (const auto& t : tokens) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(t.name) + (from_file ? " in a file" : " in a text"));
            std::map<size_t, int64_t> scanned;
            for (size_t mb : {1, 4, 16}) {
                const std::string doc = t.open + std::string(mb << 20, 'x') + t.close;
                const std::string path = dir.file("big.xml");
                if (from_file) write_file(path, doc);
                qv_inixml r(from_file ? path : doc, 5000, from_file);
                recorder c;
                ASSERT_TRUE(r.parse("", &c)) << r.error_text();
                const qv_xml_feed_stats& st = r.feed_stats();
                EXPECT_LE(st.scanned, 3 * static_cast<int64_t>(doc.size())) << mb << " MB";
                EXPECT_LT(st.calls, 40) << mb << " MB";
                scanned[mb] = st.scanned;
            }
            EXPECT_LE(scanned[16], 5 * scanned[4]);
            EXPECT_LE(scanned[4], 5 * scanned[1]);
        }
    }
    // A document without long tokens goes in pieces of the chunk.
    std::string refs = "<REFs>";
    while (refs.size() < 1000000) refs += "<ref tp=\"sig\" a=\"1\" var=\"x\"/>\n";
    refs += "</REFs>";
    qv_inixml r(refs, 5000, false);
    ASSERT_TRUE(r.parse("", nullptr));
    EXPECT_EQ(r.feed_stats().calls, static_cast<int64_t>((refs.size() + 4999) / 5000));
    EXPECT_LE(r.feed_stats().scanned, static_cast<int64_t>(refs.size() + 200 * r.feed_stats().calls));
}

// Nesting is bounded: a thousand levels read, one more is refused at once,
// and so is a document nested a hundred thousand deep.
TEST(XmlParse, NestingDeeperThanAThousandLevelsIsRefused) {
    const auto nested = [](int levels) {
        std::string d;
        for (int i = 0; i < levels; ++i) d += "<ref a=\"1\">";
        for (int i = 0; i < levels; ++i) d += "</ref>";
        return d;
    };
    {
        const std::string doc = nested(1000);
        qv_inixml r(doc, 5000, false);
        recorder c;
        EXPECT_TRUE(r.parse("", &c)) << r.error_text();
        EXPECT_EQ(c.lines.size(), 2000u);
    }
    for (int levels : {1001, 100000}) {
        SCOPED_TRACE(levels);
        const std::string doc = nested(levels);
        qv_inixml r(doc, 5000, false);
        recorder c;
        EXPECT_FALSE(r.parse("", &c));
        EXPECT_EQ(r.error_text(), "Parse error at line 1: elements nested deeper than 1000 levels");
        EXPECT_EQ(c.lines.size(), 1000u);
    }
}

// The reader starts every element with no notes and tells its line.
TEST(XmlParse, NotesAndTheLineBelongToTheElementStarted) {
    struct noter : qv_xml_client {
        void load(qv_xml_elem* e) override {
            seen.push_back(std::to_string(e->line) + ":" + std::to_string(e->not_numbers.size()));
            e->attr_int("a");
        }
        std::vector<std::string> seen;
    } c;
    const std::string doc = "<r a=\"x\">\n\n<s a=\"y\"/>\n<t\n a=\"1\"/></r>";
    qv_inixml r(doc, 5000, false);
    ASSERT_TRUE(r.parse("", &c));
    EXPECT_EQ(c.seen, (lines{"1:0", "3:0", "4:0"}));
}

TEST(XmlParse, AttributesArriveResolvedInUtf8) {
    qv_inixml r(conf_xml, 5000, false);
    recorder c;
    ASSERT_TRUE(r.parse("REFs", &c));
    ASSERT_EQ(c.attrs.size(), 5u);
    EXPECT_EQ(c.attrs[1].at("nm"), "Подстанция");
    EXPECT_EQ(c.attrs[2].at("un"), "kV & more");
    qv_xml_elem e;
    e.attrs = c.attrs[3];
    EXPECT_EQ(e.attr_int("a"), 31);
}

TEST(XmlParse, PrefixSelectsSubtreesAsPlainStringPrefix) {
    const std::string doc = "<root><REFs><ref/></REFs><other><x/></other><REFsX/><REFs><y/></REFs></root>";
    const lines second_half = {
        "load root/REFsX " + span(doc, "<REFsX/>"),
        "end REFsX " + span(doc, "<REFsX/>"),
        "load root/REFs " + span(doc, "<REFs>", 2),
        "load root/REFs/y " + span(doc, "<y/>"),
        "end y " + span(doc, "<y/>"),
        "end REFs " + span(doc, "</REFs>", 2),
    };
    lines by_path = {
        "load root/REFs " + span(doc, "<REFs>"),
        "load root/REFs/ref " + span(doc, "<ref/>"),
        "end ref " + span(doc, "<ref/>"),
        "end REFs " + span(doc, "</REFs>"),
    };
    by_path.insert(by_path.end(), second_half.begin(), second_half.end());
    lines mid_tag = {
        "load root/other " + span(doc, "<other>"),
        "load root/other/x " + span(doc, "<x/>"),
        "end x " + span(doc, "<x/>"),
        "end other " + span(doc, "</other>"),
    };
    // Once active, the walk reports on until the end of an element whose
    // path equals the prefix: here never.
    mid_tag.insert(mid_tag.end(), second_half.begin(), second_half.end());
    mid_tag.push_back("end root " + span(doc, "</root>"));
    struct row {
        const char* name;
        const char* prefix;
        lines expected;
    } rows[] = {
        {"subtrees by exact path", "root/REFs", by_path},
        {"nothing matches", "root/none", {}},
        {"prefix in the middle of a tag", "root/oth", mid_tag},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse_lines(doc, r.prefix), r.expected);
    }
    // "REF" matches the root "REFs", so every element is reported.
    const lines all = parse_lines(conf_xml, "");
    EXPECT_EQ(parse_lines(conf_xml, "REF"), all);
    EXPECT_EQ(parse_lines(conf_xml, nullptr), all);
    EXPECT_EQ(all.front(), "load REFs " + span(conf_xml, "<REFs ver=\"5\">"));
}

TEST(XmlParse, TextIsTrimmedAtTheEndTag) {
    struct row {
        const char* name;
        const char* doc;
        lines expected;
    } rows[] = {
        {"leaf keeps its first line's indentation",
         "<a>\n    value\n  </a>",
         {"load a [0,3)", "text a |    value|", "end a [16,20)"}},
        {"line break and blanks leave the blanks",
         "<a>\n  </a>",
         {"load a [0,3)", "text a |  |", "end a [6,10)"}},
        {"blanks then a break then text",
         " <a> \t\r\n x \n</a>",
         {"load a [1,4)", "text a | x|", "end a [12,16)"}},
        {"no text: no load_text, still load_end", "<a></a>", {"load a [0,3)", "end a [3,7)"}},
        {"parent after a child keeps the child's text",
         "<a>\n  <b>\n    y\n  </b>\n</a>",
         {"load a [0,3)", "load a/b [6,9)", "text b |    y|", "end b [18,22)", "text a |y|",
          "end a [23,27)"}},
        {"CDATA is text", "<a><![CDATA[<x>]]></a>", {"load a [0,3)", "text a |<x>|", "end a [18,22)"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse_lines(r.doc, ""), r.expected);
    }
}

TEST(XmlParse, ClientExceptionEndsTheParseAtItsElement) {
    // The third call is the load of the first inner "ref".
    qv_inixml r(conf_xml, 5000, false);
    recorder c;
    c.throw_at = 3;
    EXPECT_FALSE(r.parse("REFs", &c));
    EXPECT_EQ(r.error_text(), "bad");
    EXPECT_EQ(c.lines.size(), 3u) << "no call after the exception";
    EXPECT_EQ(c.thrown_at_pos, static_cast<int>(conf_xml.find("<ref tp=\"sig\"")));

    // The text is appended to what the reader held, after a blank: a new
    // parse does not clear it.
    const std::string good = "<a/>";
    qv_inixml r2(good, 5000, false);
    recorder c2;
    c2.throw_at = 1;
    EXPECT_FALSE(r2.parse("", &c2));
    EXPECT_EQ(r2.error_text(), "bad");
    recorder c3;
    c3.throw_at = 1;
    EXPECT_FALSE(r2.parse("", &c3));
    EXPECT_EQ(r2.error_text(), "bad bad");

    recorder other;
    other.throw_at = 1;
    other.throw_other = true;
    qv_inixml r4(good, 5000, false);
    EXPECT_FALSE(r4.parse("", &other));
    EXPECT_EQ(r4.error_text(), " Неожиданная ошибка");
}

TEST(XmlParse, ErrorsNameTheLineAndReason) {
    struct row {
        const char* name;
        std::string doc;
        const char* expected;
    } rows[] = {
        {"mismatched tag", "<REFs>\n  <ref>\n  </REFs>\n", "Parse error at line 3: mismatched tag"},
        {"empty text", "", "Parse error at line 1: no element found"},
        {"unclosed root", "<REFs>\n<ref/>\n", "Parse error at line 3: no element found"},
        {"junk after the root", "<a/>\n<b/>", "Parse error at line 2: junk after document element"},
        {"not UTF-8", "<a>\xff</a>", "Parse error at line 1: not well-formed (invalid token)"},
        {"bad attribute", "<a\nb=1/>", "Parse error at line 2: not well-formed (invalid token)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int chunk : {1, 5000}) {
            qv_inixml x(r.doc, chunk, false);
            recorder c;
            EXPECT_FALSE(x.parse("", &c));
            EXPECT_EQ(x.error_text(), r.expected);
        }
    }
}

TEST(XmlParse, FileThatCannotBeReadGivesTheErrorNumberText) {
    temp_dir dir;
    qv_inixml missing(dir.file("none.xml"), 5000, true);
    EXPECT_FALSE(missing.parse("", nullptr));
    EXPECT_EQ(missing.error_text(), qv_StrError(ENOENT));

    // An empty file says so; no error number belongs to it.
    write_file(dir.file("empty.xml"), "");
    errno = ENOENT;
    qv_inixml empty(dir.file("empty.xml"), 5000, true);
    EXPECT_FALSE(empty.parse("", nullptr));
    EXPECT_EQ(empty.error_text(), "the file is empty: " + dir.file("empty.xml"));
}

// ---- expat's protections ----

TEST(XmlParse, EntityExpansionIsBounded) {
    // Ten levels of ten: 10^10 copies if expanded.
    std::string doc = "<!DOCTYPE r [\n<!ENTITY e0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">\n";
    for (int i = 1; i <= 10; ++i) {
        doc += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&e" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    doc += "]>\n<r a=\"&e10;\">&e10;</r>\n";
    const auto start = std::chrono::steady_clock::now();
    qv_inixml r(doc, 5000, false);
    recorder c;
    EXPECT_FALSE(r.parse("", &c));
    EXPECT_NE(r.error_text().find("amplification"), std::string::npos) << r.error_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(XmlParse, ExternalAndParameterEntitiesAreNeverLoaded) {
    temp_dir dir;
    write_file(dir.file("secret.txt"), "SECRET");
    write_file(dir.file("secret.dtd"), "<!ENTITY leak \"SECRET\">");
    const std::string doc =
        "<!DOCTYPE r [\n"
        "<!ENTITY ext SYSTEM \"file://" +
        dir.file("secret.txt") +
        "\">\n"
        "<!ENTITY % pe SYSTEM \"file://" +
        dir.file("secret.dtd") +
        "\">\n"
        "%pe;\n"
        "]>\n<r>[&ext;]</r>";
    qv_inixml r(doc, 5000, false);
    recorder c;
    r.parse("", &c);
    for (const std::string& line : c.lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(c.lines, (lines{"load r " + span(doc, "<r>"), "text r |[]|", "end r " + span(doc, "</r>")}));
}

// ---- The file constructor ----

TEST(XmlFile, MissingAndEmptyFilesGetTheDefaultText) {
    temp_dir dir;
    const std::string missing = dir.file("a.ini");
    qv_inixml a(&missing, true, "<MAIN ver=\"1\"/>");
    ASSERT_NE(a.text(), nullptr);
    EXPECT_EQ(*a.text(), "<MAIN ver=\"1\"/>");
    EXPECT_EQ(read_file(missing), "<MAIN ver=\"1\"/>");
    recorder c;
    EXPECT_TRUE(a.parse("MAIN", &c));
    EXPECT_EQ(c.lines.size(), 2u);

    const std::string empty = dir.file("b.ini");
    write_file(empty, "");
    qv_inixml b(&empty, true, nullptr);
    EXPECT_EQ(*b.text(), "<ini>\r\n</ini>\r\n");
    EXPECT_EQ(read_file(empty), "<ini>\r\n</ini>\r\n");

    const std::string kept = dir.file("c.ini");
    write_file(kept, "<c/>");
    qv_inixml c2(&kept, true, nullptr);
    EXPECT_EQ(*c2.text(), "<c/>");

    // An empty default is written once and read as it is.
    const std::string blank = dir.file("d.ini");
    qv_inixml d(&blank, true, "");
    EXPECT_EQ(*d.text(), "");
    EXPECT_TRUE(tm_test::file_exists(blank));
}

TEST(XmlFile, NamesResolveAgainstTheExecutable) {
    // A bare name lives in the executable's folder.
    const std::string bare = "qv_xml_test_" + std::to_string(getpid()) + ".ini";
    {
        qv_inixml r(&bare, true, nullptr);
        EXPECT_EQ(read_file(qv_ExeDir() + bare), "<ini>\r\n</ini>\r\n");
    }
    std::remove((qv_ExeDir() + bare).c_str());

    // No name: the executable's path with ".ini" for its extension.
    temp_dir dir;
    const std::string exe = qv_GetExePath();
    qv_SetExePath(dir.file("prog.bin").c_str());
    try {
        qv_inixml r(nullptr, true, "<p/>");
        EXPECT_EQ(read_file(dir.file("prog.ini")), "<p/>");
    } catch (...) {
        qv_SetExePath(exe.c_str());
        throw;
    }
    qv_SetExePath(exe.c_str());
}

TEST(XmlFile, UnopenableAndUnreadableFilesThrow) {
    temp_dir dir;
    const std::string nowhere = dir.file("no/such/folder/a.ini");
    EXPECT_EQ(thrown_text([&] { qv_inixml r(&nowhere, true, nullptr); }),
              "не удалось открыть файл " + nowhere + qv_StrError(ENOENT));
    // A folder opens but cannot be read; it must stay as it is.
    const std::string folder = dir.file("sub");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(thrown_text([&] { qv_inixml r(&folder, true, nullptr); }),
              "не удалось прочитать файл " + folder + qv_StrError(EISDIR));
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Without is_file the string is the text itself.
    const std::string text = "<t/>";
    qv_inixml t(&text, false, nullptr);
    EXPECT_EQ(t.text(), &text);
}

// ---- replace_elem ----

const std::string ini_doc =
    "<ini>\r\n"
    "  <net ip=\"10.0.0.1\"/>\r\n"
    "  <ports>\r\n"
    "    <port n=\"1\">a</port>\r\n"
    "  </ports>\r\n"
    "  <empty/>\r\n"
    "</ini>\r\n";

bool have_xmllint() {
    return std::system("command -v xmllint >/dev/null 2>&1") == 0;
}

bool xmllint_ok(const std::string& path) {
    return std::system(("xmllint --noout '" + path + "'").c_str()) == 0;
}

TEST(XmlReplace, ReplacesInsertsOrRefusesInMemory) {
    struct row {
        const char* name;
        const char* path;
        const char* new_text;
        std::string expected;  // empty: throws
    } rows[] = {
        {"replace with the line break after it", "ini/net", "<net ip=\"10.0.0.2\"/>\r\n  ",
         "<ini>\r\n  <net ip=\"10.0.0.2\"/>\r\n  <ports>\r\n    <port n=\"1\">a</port>\r\n  </ports>\r\n"
         "  <empty/>\r\n</ini>\r\n"},
        {"replace a nested element", "ini/ports/port", "<port n=\"2\"/>\r\n  ",
         "<ini>\r\n  <net ip=\"10.0.0.1\"/>\r\n  <ports>\r\n    <port n=\"2\"/>\r\n  </ports>\r\n"
         "  <empty/>\r\n</ini>\r\n"},
        {"insert before the parent's end tag", "ini/log", "  <log on=\"1\"/>\r\n",
         "<ini>\r\n  <net ip=\"10.0.0.1\"/>\r\n  <ports>\r\n    <port n=\"1\">a</port>\r\n  </ports>\r\n"
         "  <empty/>\r\n  <log on=\"1\"/>\r\n</ini>\r\n"},
        {"insert into an empty-element parent", "ini/empty/x", "<x/>",
         "<ini>\r\n  <net ip=\"10.0.0.1\"/>\r\n  <ports>\r\n    <port n=\"1\">a</port>\r\n  </ports>\r\n"
         "  <empty><x/></empty>\r\n</ini>\r\n"},
        // White space at the very end of the text stays.
        {"replace the root at byte 0", "ini", "<ini/>\r\n", "<ini/>\r\n\r\n"},
        {"missing parent", "ini/none/x", "<x/>", ""},
        {"missing root", "other", "<x/>", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string original = ini_doc;
        qv_inixml x(original, 5000, false);
        if (r.expected.empty()) {
            EXPECT_THROW(x.replace_elem(r.path, r.new_text), qv_exception);
            continue;
        }
        x.replace_elem(r.path, r.new_text);
        EXPECT_EQ(*x.text(), r.expected);
        EXPECT_EQ(original, ini_doc) << "the caller's text is left alone";
        recorder c;
        EXPECT_TRUE(x.parse("", &c)) << x.error_text();
    }
}

TEST(XmlReplace, MissingParentAndBrokenDocumentsSayWhy) {
    qv_inixml x(ini_doc, 5000, false);
    EXPECT_EQ(thrown_text([&] { x.replace_elem("ini/none/x", "<x/>"); }),
              "позиция родительского элемента 0: ini/none");
    const std::string broken = "<ini><a></ini>";
    qv_inixml b(broken, 5000, false);
    EXPECT_EQ(thrown_text([&] { b.replace_elem("ini/a", "<a/>"); }), "Parse error at line 1: mismatched tag");
    EXPECT_EQ(*b.text(), broken);
    // A reader of a file in pieces holds no text to change.
    const std::string name = "/tmp/x.ini";
    qv_inixml f(name, 5000, true);
    EXPECT_EQ(thrown_text([&] { f.replace_elem("ini/a", "<a/>"); }),
              "текст документа не загружен: /tmp/x.ini");
}

TEST(XmlReplace, SavesTheFileThroughARename) {
    temp_dir dir;
    const std::string path = dir.file("set.ini");
    write_file(path, ini_doc);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // A reader that holds the old file open keeps seeing the old bytes.
    FILE* old_reader = std::fopen(path.c_str(), "rb");
    ASSERT_NE(old_reader, nullptr);

    qv_inixml x(&path, true, nullptr);
    x.replace_elem("ini/ports/port", "<port n=\"7\">b &amp; c</port>\r\n  ");
    x.replace_elem("ini/log", "  <log/>\r\n");
    const std::string expected =
        "<ini>\r\n  <net ip=\"10.0.0.1\"/>\r\n  <ports>\r\n    <port n=\"7\">b &amp; c</port>\r\n"
        "  </ports>\r\n  <empty/>\r\n  <log/>\r\n</ini>\r\n";
    EXPECT_EQ(*x.text(), expected);
    EXPECT_EQ(read_file(path), expected);

    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    char head[6] = {};
    EXPECT_EQ(std::fread(head, 1, 5, old_reader), 5u);
    EXPECT_STREQ(head, "<ini>");
    std::fclose(old_reader);
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0)
        << "no temporary file left behind";
    if (!have_xmllint()) GTEST_SKIP() << "xmllint not installed";
    EXPECT_TRUE(xmllint_ok(path));
}

TEST(XmlReplace, LinkedFileIsReplacedAtItsTarget) {
    temp_dir dir;
    const std::string real = dir.file("real.ini");
    const std::string link = dir.file("link.ini");
    write_file(real, ini_doc);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    qv_inixml x(&link, true, nullptr);
    x.replace_elem("ini/net", "<net/>\r\n  ");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(real), *x.text());
}

// ---- qv_XmlCompare ----

// Records each step as "tag:visits:text" of both sides, and accepts while
// tags, attributes and texts agree.
class cmp_recorder : public qv_xmlcmp_client {
public:
    cmp_recorder(qv_xmlcmp_doc& a, qv_xmlcmp_doc& b) : a_(a), b_(b) {}
    bool compare() override {
        const qv_xmlcmp_elem& x = a_.stack.back();
        const qv_xmlcmp_elem& y = b_.stack.back();
        steps.push_back(x.tag + ":" + std::to_string(x.visits) + ":" + x.text + "|" + y.tag + ":" +
                        std::to_string(y.visits) + ":" + y.text);
        return x.tag == y.tag && x.attrs == y.attrs && x.text == y.text && x.visits == y.visits;
    }
    std::vector<std::string> steps;

private:
    qv_xmlcmp_doc& a_;
    qv_xmlcmp_doc& b_;
};

struct cmp_result {
    bool equal;
    std::vector<std::string> steps;
};

cmp_result compare(const std::string& x, const std::string& y, const char* root = "REFs") {
    qv_xmlcmp_doc a(&x, root);
    qv_xmlcmp_doc b(&y, root);
    cmp_recorder c(a, b);
    const bool equal = qv_XmlCompare(a, b, c);
    return {equal, c.steps};
}

TEST(XmlCompare, WalksBothDocumentsInLockStep) {
    const cmp_result same = compare(conf_xml, conf_xml);
    EXPECT_TRUE(same.equal);
    // Each element once at its start and once at its end.
    EXPECT_EQ(same.steps.size(), 10u);
    EXPECT_EQ(same.steps[0], "REFs:0:|REFs:0:");
    EXPECT_EQ(same.steps[3], "ref:1:|ref:1:") << "the end of the empty-element \"sig\"";
    EXPECT_EQ(same.steps[5], "exp:0:|exp:0:");
    EXPECT_EQ(same.steps[6], "exp:1:U1*2|exp:1:U1*2");
}

TEST(XmlCompare, Verdicts) {
    struct row {
        const char* name;
        std::string a, b;
        bool equal;
        size_t steps;
    } rows[] = {
        {"empty-element and open-close forms", "<REFs><a x=\"1\"/></REFs>", "<REFs><a x=\"1\"></a></REFs>",
         true, 4},
        {"text trimmed on both sides", "<REFs><a>\n  v \n</a></REFs>", "<REFs><a>v</a></REFs>", true, 4},
        {"one more element at the end", "<REFs><a/></REFs>", "<REFs><a/><b/></REFs>", false, 4},
        {"different attribute", "<REFs><a x=\"1\"/></REFs>", "<REFs><a x=\"2\"/></REFs>", false, 2},
        {"no root tag on either side", "<other><a/></other>", "<x/>", true, 0},
        {"root tag on one side only", "<other/>", "<REFs/>", false, 0},
        {"root nested in an outer element", "<cfg><skip/><REFs><a/></REFs></cfg>", "<REFs><a/></REFs>", true,
         4},
        {"parse error", "<REFs><a></REFs>", "<REFs><a></a></REFs>", false, 2},
        {"parse error before the root", "<x", "<REFs/>", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const cmp_result got = compare(r.a, r.b);
        EXPECT_EQ(got.equal, r.equal);
        EXPECT_EQ(got.steps.size(), r.steps);
    }
}

TEST(XmlCompare, DocumentsCanBeComparedAgain) {
    const std::string x = "<REFs><a/></REFs>";
    qv_xmlcmp_doc a(&x, "REFs");
    qv_xmlcmp_doc b(&x, "REFs");
    cmp_recorder c(a, b);
    EXPECT_TRUE(qv_XmlCompare(a, b, c));
    EXPECT_TRUE(qv_XmlCompare(a, b, c));
    EXPECT_EQ(c.steps.size(), 8u);
}

}  // namespace
