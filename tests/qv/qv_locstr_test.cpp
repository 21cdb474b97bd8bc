#include "qv/qv_locstr.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "qv/qv_json.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

using entries = std::map<std::string, std::string>;

// Records what the line parser reports, in order.
struct recording_parser : qv_locstr::t_sParser {
    std::vector<std::string> calls;
    void on_pair() override { calls.push_back("pair[" + key + "][" + value + "]"); }
    void on_continuation() override { calls.push_back("cont[" + line + "]"); }
};

entries loaded(const std::string& text) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("svr_RU.cfg"), text);
    qv_locstr cat;
    EXPECT_TRUE(cat.load("RU", dir.file("svr_RU.cfg")));
    return entries(cat.entries().begin(), cat.entries().end());
}

}  // namespace

TEST(LocStr, LineParser) {
    struct row {
        const char* name;
        std::string text;
        std::vector<std::string> calls;
    } rows[] = {
        {"pairs, comment, blank lines",
         "a=1\r\n\r\n# c=2\nb\n=e\n",
         {"pair[a][1]", "pair[b][]", "pair[][e]"}},
        {"continuation: the backslash becomes a line feed",
         "k=first\n\\second\r\\\n",
         {"pair[k][first]", "cont[\nsecond]", "cont[\n]"}},
        {"nothing is trimmed, further = belong to the value", " k = a=b \n", {"pair[ k ][ a=b ]"}},
        {"invalid UTF-8 value",
         "bad=\xC3\x28\nok=\xD0\x9F\n",
         {"pair[bad][bad not UTF-8]", "pair[ok][\xD0\x9F]"}},
        {"control byte in a value", "bell=a\x07z\n", {"pair[bell][bell not UTF-8]"}},
        {"a continuation's text is not checked", "\\\xFF\n", {"cont[\n\xFF]"}},
        {"empty text", "", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        recording_parser p;
        p.parse(r.text);
        EXPECT_EQ(p.calls, r.calls);
    }
}

TEST(LocStr, CatalogueFill) {
    struct row {
        const char* name;
        std::string text;
        entries expected;
    } rows[] = {
        {"continuation joins the text stored last", "k=first\n\\second\nk=third\n", {{"k", "first\nsecond"}}},
        {"continuation before any pair is dropped", "\\lost\na=1\n", {{"a", "1"}}},
        {"an ignored repeat does not take the continuation",
         "a=1\nb=2\na=3\n\\more\n",
         {{"a", "1"}, {"b", "2\nmore"}}},
        {"an empty text is filled by a later line", "k=\nk=v\n\\w\n", {{"k", "v\nw"}}},
        {"several continuation lines", "m=x\r\n\\y\r\n\\z\r\n", {{"m", "x\ny\nz"}}},
        {"invalid UTF-8 becomes a marker text", "bad=\xE2\x82\n", {{"bad", "bad not UTF-8"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(loaded(r.text), r.expected);
    }
}

TEST(LocStr, LoadResults) {
    tm_test::temp_dir dir;
    qv_locstr cat;
    tm_test::write_file(dir.file("a.cfg"), "k=v\n");
    tm_test::write_file(dir.file("empty.cfg"), "");
    ASSERT_TRUE(cat.load("EN", dir.file("a.cfg")));
    EXPECT_EQ(cat.lang(), "EN");
    EXPECT_EQ(tm_catalog_text(cat, "k"), "v");
    // An empty file empties the catalogue but keeps the locale.
    EXPECT_TRUE(cat.load("DE", dir.file("empty.cfg")));
    EXPECT_EQ(cat.lang(), "EN");
    EXPECT_TRUE(cat.entries().empty());
    ASSERT_TRUE(cat.load("EN", dir.file("a.cfg")));
    EXPECT_FALSE(cat.load("FR", dir.file("missing.cfg")));
    EXPECT_TRUE(cat.entries().empty());
    EXPECT_EQ(cat.lang(), "EN");
    // Missing keys give the catalogue's empty text.
    EXPECT_EQ(tm_catalog_text(cat, "k"), "");
    EXPECT_EQ(tm_catalog_text(cat, nullptr), "");
}

TEST(LocStr, SetParReplacesTheFirstOccurrence) {
    struct row {
        const char* name;
        std::string text, placeholder, value, expected;
    } rows[] = {
        {"first only", "%xml_par% and %xml_par%", "%xml_par%", "ip", "ip and %xml_par%"},
        {"absent", "no placeholder", "%a%", "x", "no placeholder"},
        {"empty placeholder", "text", "", "x", "text"},
        {"empty value", "[%a%]", "%a%", "", "[]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string t = r.text;
        qv_locstr::set_par(t, r.placeholder, r.value);
        EXPECT_EQ(t, r.expected);
    }
}

TEST(LocStr, LocaleFile) {
    tm_test::temp_dir dir;
    const std::string curloc = dir.file("curloc");
    EXPECT_EQ(qv_ReadLocale(curloc), "RU");
    EXPECT_EQ(tm_test::read_file(curloc), "RU");
    struct row {
        const char* name;
        std::string content, code, after;
    } rows[] = {
        {"plain", "EN", "EN", "EN"},
        {"line end dropped", "EN\r\n", "EN", "EN\r\n"},
        {"at most five bytes", "ABCDEFGH", "ABCDE", "ABCDEFGH"},
        {"empty file", "", "RU", "RU"},
        {"only a line end", "\n", "RU", "RU"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::write_file(curloc, r.content);
        EXPECT_EQ(qv_ReadLocale(curloc), r.code);
        EXPECT_EQ(tm_test::read_file(curloc), r.after);
    }
}

// ---- JSON message table ----

TEST(LocMsg, LoadAndRepeatedNames) {
    tm_test::temp_dir dir;
    const std::string path = dir.file("svr_RU.json");
    tm_test::write_file(path,
                        "{\n \"x\": \"first\",\n \"y\": \"\\u0414\\n\",\n \"x\": \"second\", \"n\": 12\n}");
    qv_locmsg msg;
    std::string errors;
    ASSERT_TRUE(msg.load_json("RU", path, errors));
    EXPECT_EQ(msg.lang(), "RU");
    EXPECT_EQ(msg.text("x", "d"), "first");
    EXPECT_EQ(msg.text("y", "d"), "\xD0\x94\n");
    EXPECT_EQ(msg.text("n", "d"), "12");
    // One report, with the position of the second x.
    EXPECT_EQ(errors, "\njson: pos 39, row 4, col 5.  repeat x");
}

TEST(LocMsg, CutsNamesAndTexts) {
    const std::string long_name(150, 'n'), long_text(3000, 't');
    qv_locmsg msg;
    std::string errors;
    ASSERT_TRUE(msg.read_json("{\"" + long_name + "\":\"" + long_text + "\", \"k\":\"v\"}", errors));
    EXPECT_EQ(msg.text(long_name.substr(0, 100).c_str(), "d"), long_text.substr(0, 2048));
    EXPECT_EQ(msg.text("k", "d"), "v");
    EXPECT_EQ(errors, "");
}

// A broken catalogue is reported and leaves the built-in defaults; it never
// stops the start.
TEST(LocMsg, MalformedCatalogueFallsBackToDefaults) {
    tm_test::temp_dir dir;
    struct row {
        const char* name;
        std::string text;
        std::string report;
    } rows[] = {
        {"missing colon", "{\"a\":\"1\",\n \"b\" \"2\"}",
         "\njson: pos 15, row 2, col 6. next_value: ':' not found"},
        {"no object", "just text", "\njson: pos 0, row 1, col 1. obj_begin: '{' not found"},
        {"cut in a text", "{\"a\":\"1", "\njson: pos 4, row 1, col 5. next_value: unexpected end json"},
        {"bad escape", "{\"a\":\"\\/\"}", "\njson: pos 4, row 1, col 5. escape err \\"},
        {"no closing brace", "{\"a\":\"1\"", "\njson: pos 8, row 1, col 9. obj_end: '}' not found"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file("svr_RU.json");
        tm_test::write_file(path, r.text);
        qv_locmsg msg;
        std::string errors = "Loading localization\n";
        EXPECT_FALSE(msg.load_json("RU", path, errors));
        EXPECT_EQ(errors, "Loading localization\n" + r.report);
        EXPECT_EQ(msg.text("a", "default a"), "<a>: default a");
        EXPECT_EQ(msg.start_text(), "<.start>: start");
    }
}

TEST(LocMsg, MissingOrEmptyFiles) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("empty.json"), "");
    qv_locmsg msg;
    std::string errors;
    ASSERT_TRUE(msg.read_json("{\"a\":\"1\"}", errors));
    EXPECT_FALSE(msg.load_json("EN", dir.file("missing.json"), errors));
    EXPECT_EQ(msg.lang(), "EN");
    EXPECT_EQ(msg.text("a", "d"), "<a>: d");
    EXPECT_FALSE(msg.load_json("DE", dir.file("empty.json"), errors));
    EXPECT_EQ(msg.lang(), "DE");
    EXPECT_EQ(errors, "");
}

TEST(LocMsg, TextsAndPlaceholders) {
    qv_locmsg msg;
    std::string errors;
    ASSERT_TRUE(msg.read_json(R"({"k":"value %a% and %a%", "e":"", "p":"%x%-%y%"})", errors));
    EXPECT_EQ(msg.text("k", "d"), "value %a% and %a%");
    EXPECT_EQ(msg.text("e", "d"), "");
    EXPECT_EQ(msg.text("none", "d"), "<none>: d");
    EXPECT_EQ(msg.text("none", nullptr), "<none>: ");
    EXPECT_EQ(msg.text_prefixed("k", "d"), "<k>: value %a% and %a%");
    EXPECT_EQ(msg.text_prefixed("none", "d"), "<none>: d");
    std::string out = "x ";
    msg.append_text(out, false, "e", "d");
    msg.append_text(out, true, "e", "d");
    EXPECT_EQ(out, "x <e>: ");

    // A placeholder used twice takes two pairs, each search from the start.
    EXPECT_EQ(msg.format("k", "d", "%a%", "1", "%a%", "2", nullptr), "value 1 and 2");
    EXPECT_EQ(msg.format("k", "d", "%a%", "1", nullptr), "value 1 and %a%");
    EXPECT_EQ(msg.format("k", "d", "%a%", "%a%", "%a%", "2", nullptr), "value 2 and %a%");
    EXPECT_EQ(msg.format("k", "d", "%a%", nullptr), "value %a% and %a%");  // a name without value
    EXPECT_EQ(msg.format("none", "%x% of %y%", "%y%", "b", "%x%", "a", nullptr), "<none>: a of b");
    EXPECT_EQ(msg.format_prefixed("p", "d", "%x%", "1", "%y%", "2", nullptr), "<p>: 1-2");

    // Appending fills the appended part only.
    out = "%x% before: ";
    msg.append_format(out, "p", "d", "%x%", "1", "%y%", "2", nullptr);
    EXPECT_EQ(out, "%x% before: 1-2");
    out = "%x%";
    msg.append_format_prefixed(out, "p", "d", "%x%", "1", nullptr);
    EXPECT_EQ(out, "%x%<p>: 1-%y%");
}

TEST(LocMsg, StandardMessagesWithTheDefaults) {
    const qv_locmsg msg;  // empty: every key is missing
    const std::string enoent = qv_StrError(ENOENT);
    struct row {
        const char* name;
        std::string (*make)(const qv_locmsg&);
        std::string expected;
    } rows[] = {
        {"file_rename_err", [](const qv_locmsg& m) { return m.file_rename_err("a", "b"); },
         "<.FileRenameErr>: could not rename file: a to b\n" + enoent},
        {"file_copy_err", [](const qv_locmsg& m) { return m.file_copy_err("a", "b"); },
         "<.FileCopyErr>: could not copy file: a to b\n" + enoent},
        {"start_pause", [](const qv_locmsg& m) { return m.start_pause("obj", 15); },
         "obj: <.startpause>: start-pause 15 sec"},
        {"file_deleted", [](const qv_locmsg& m) { return m.file_deleted("/x"); },
         "<.MesDelFile>: deleted file: /x"},
        {"start_text", [](const qv_locmsg& m) { return m.start_text(); }, "<.start>: start"},
        {"stop_text", [](const qv_locmsg& m) { return m.stop_text(); }, "<.stop>: stop"},
        {"start_banner", [](const qv_locmsg& m) { return m.start_banner("p"); },
         "p: --- <.start>: start ---------------------------------"},
        {"stop_banner", [](const qv_locmsg& m) { return m.stop_banner("p"); },
         "p: --- <.stop>: stop ---------------------------------"},
        {"process_ret", [](const qv_locmsg& m) { return m.process_ret(-3, "ls"); },
         "<.ProcessRet>: return code: -3\nls"},
        {"process_close_err", [](const qv_locmsg& m) { return m.process_close_err(7); },
         "<.ProcessCloseErr>: failed to stop: 7\n" + enoent},
        {"file_read_err", [](const qv_locmsg& m) { return m.file_read_err("/f"); },
         "<.FileReadErr>: could not read file: /f\n" + enoent},
        {"file_write_err", [](const qv_locmsg& m) { return m.file_write_err("/f"); },
         "<.FileWriteErr>: could not write to file: /f\n" + enoent},
        {"file_del_err", [](const qv_locmsg& m) { return m.file_del_err("/f"); },
         "<.FileDelErr>: could not delete file: /f\n" + enoent},
        {"file_find_err", [](const qv_locmsg& m) { return m.file_find_err("/f"); },
         "<.FileFindErr>: not found file: /f\n" + enoent},
        {"dir_find_err", [](const qv_locmsg& m) { return m.dir_find_err("/d"); },
         "<.DirFindErr>: not found dir: /d\n" + enoent},
        {"dir_mk_err", [](const qv_locmsg& m) { return m.dir_mk_err("/d"); },
         "<.DirMkErr>: could not create folder: /d\n" + enoent},
        {"process_open_err", [](const qv_locmsg& m) { return m.process_open_err("run x"); },
         "<.ProcessOpenErr>: failed to start: \nrun x\n" + enoent},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        errno = ENOENT;
        EXPECT_EQ(r.make(msg), r.expected);
    }
    EXPECT_EQ(qv_locmsg::banner_eq("x"), "=== x =================================");
    std::string out = "s: ";
    errno = EACCES;
    qv_locmsg::add_errno_text_now("subject", out);
    EXPECT_EQ(out, "s: subject\n" + qv_StrError(EACCES));
}

TEST(LocMsg, StandardMessagesWithTranslatedTexts) {
    qv_locmsg msg;
    std::string errors;
    ASSERT_TRUE(
        msg.read_json("{\".start\":\"\xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x82\", "
                      "\".FileRenameErr\":\"%fn_new% <- %fn_old%\", \".startpause\":\"%sec%s\"}",
                      errors));
    EXPECT_EQ(msg.start_banner("tcp"),
              "tcp: --- \xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x82 ---------------------------------");
    errno = EEXIST;
    EXPECT_EQ(msg.file_rename_err("a", "b"), "b <- a\n" + qv_StrError(EEXIST));
    EXPECT_EQ(msg.start_pause("o", 3), "o: 3s");
}

TEST(LocMsg, JsonPosition) {
    qv_json_read reader("{\n  \"a\" 1}", 10, 10);
    std::string out = "x ";
    try {
        reader.obj_begin();
        reader.next_param();
        reader.next_value();
    } catch (const qv_exception_json&) {
    }
    qv_locmsg::json_position(reader, out);
    EXPECT_EQ(out, "x json: pos 8, row 2, col 7. ");
}

TEST(LocMsg, SingletonsLiveForTheProcess) {
    EXPECT_EQ(&qv_LocMsg(), &qv_LocMsg());
    EXPECT_EQ(&qv_LocStr(), &qv_LocStr());
}
