#include "qv/qv_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace qvCODE;

namespace {

using op = std::function<void(qv_json_read&)>;

struct failure {
    std::string message;  // "" when nothing was thrown
    int mark = -1;
    int row = 0;
    int col = 0;
};

// Runs ops on a fresh reader over text and reports what it threw.
failure run(const std::string& text, const op& ops, int name_max = 50, int value_max = 255) {
    qv_json_read r(text.c_str(), name_max, value_max);
    failure f;
    try {
        ops(r);
    } catch (const qv_exception_json& e) {
        f.message = e.message;
        f.mark = r.mark();
        f.row = r.error_row();
        f.col = r.error_col();
    }
    return f;
}

void begin_param(qv_json_read& r) {
    r.obj_begin();
    r.next_param();
}

void begin_value(qv_json_read& r) {
    begin_param(r);
    r.next_value();
}

// Walks an array with has_next and read_value; the values read and the kind
// that ended the walk.
template <class Reader>
std::vector<std::string> walk_values(const char* text, int* end_kind) {
    Reader r(text, 50, 255);
    std::vector<std::string> out;
    r.array_begin();
    for (int guard = 0; guard < 20 && r.has_next(); ++guard) out.push_back(r.read_value());
    *end_kind = r.next_kind();
    r.array_end();
    return out;
}

// Reads every member of one object; skipped members show as name=~.
std::vector<std::string> members(qv_json_read& r, const char* skipped) {
    std::vector<std::string> out;
    r.obj_begin();
    for (int guard = 0; guard < 20 && r.has_next(); ++guard) {
        r.next_param();
        if (r.is_param(skipped)) {
            r.skip();
            out.push_back(std::string(r.name()) + "=~");
        } else {
            out.push_back(std::string(r.name()) + "=" + r.next_value());
        }
    }
    r.obj_end();
    return out;
}

}  // namespace

TEST(QvJson, StringEscapesAndCodePoints) {
    struct row {
        const char* name;
        const char* text;
        std::string value;
    };
    const row rows[] = {
        {"plain", R"({"a":"abc"})", "abc"},
        {"simple escapes", R"({"a":"q\"b\\s\bf\fn\nr\rt\t"})", "q\"b\\s\bf\fn\nr\rt\t"},
        {"two-byte", R"({"a":"x\u0416y"})", "x\xD0\x96y"},
        {"one- and three-byte", R"({"a":"\u0041\u20ACb"})",
         "A\xE2\x82\xAC"
         "b"},
        {"lower-case hex", R"({"a":"\u00e9"})", "\xC3\xA9"},
        {"u0000 gives nothing", R"({"a":"a\u0000b"})", "ab"},
        {"largest code point", R"({"a":"\uFFFF"})", "\xEF\xBF\xBF"},
        {"raw UTF-8 kept", "{\"a\":\"\xD0\x9F\xD1\x83\"}", "\xD0\x9F\xD1\x83"},
        {"brackets and colons are text", R"({"a":"[}:, {"})", "[}:, {"},
        {"empty", R"({"a":""})", ""},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        qv_json_read r(t.text, 50, 255);
        r.obj_begin();
        ASSERT_TRUE(r.has_next());
        EXPECT_EQ(r.next_kind(), qv_json_read::kind_value);
        r.next_param();
        EXPECT_TRUE(r.is_param("a"));
        EXPECT_EQ(std::string(r.next_value()), t.value);
        EXPECT_TRUE(r.is_value(t.value.c_str()));
        EXPECT_TRUE(r.value_is_string());
        EXPECT_FALSE(r.has_next());
        EXPECT_EQ(r.next_kind(), qv_json_read::kind_object_end);
        r.obj_end();
        EXPECT_FALSE(r.has_next());
        EXPECT_EQ(r.next_kind(), qv_json_read::kind_end);
    }
}

TEST(QvJson, EscapesInNamesAndTheirFailures) {
    std::string name;
    auto f = run(R"({"\u0416\"x":1})", [&](qv_json_read& r) {
        r.obj_begin();
        r.next_param();
        name = r.name();
    });
    EXPECT_EQ(f.message, "");
    EXPECT_EQ(name, "\xD0\x96\"x");

    struct row {
        const char* name;
        const char* text;
        const char* message;
    };
    const row rows[] = {
        {"slash is not an escape", R"({"a":"x\/y"})", "escape err \\"},
        {"unknown letter", R"({"a":"\x"})", "escape err \\"},
        {"short hex", R"({"a":"\u12G4"})", "escape err \\"},
        {"hex cut by the end", "{\"a\":\"\\u12", "next_value: unexpected end json"},
        {"backslash at the end", "{\"a\":\"x\\", "next_value: unexpected end json"},
        {"string cut by the end", "{\"a\":\"x", "next_value: unexpected end json"},
        {"bad escape in a name", R"({"a\q":1})", "escape err \\"},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(run(t.text, begin_value).message, t.message);
    }
}

TEST(QvJson, NameWithBlankOrColonIsRejectedWithMarkOnIt) {
    struct row {
        const char* name;
        const char* text;
        int mark;
    };
    const row rows[] = {
        {"blank", R"({"ab cd":1})", 4},
        {"colon", R"({"ab:cd":1})", 4},
        {"tab", "{\"ab\tcd\":1}", 4},
        {"escaped line feed", R"({"ab\ncd":1})", 4},
        {"escaped blank", R"({"ab\u0020cd":1})", 4},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        auto f = run(t.text, begin_param);
        EXPECT_EQ(f.message, "next_param: unexpected char");
        EXPECT_EQ(f.mark, t.mark);
    }
}

TEST(QvJson, BareTokensComeAsTheirText) {
    const std::string text = "{\"n\":12,\"f\":-3.5e2 ,\"t\":true,\"z\":null\n,\"w\":abc}";
    qv_json_read r(text.c_str(), 50, 255);
    r.obj_begin();
    std::vector<std::string> got;
    while (r.has_next()) {
        r.next_param();
        got.push_back(std::string(r.name()) + "=" + r.next_value());
        EXPECT_FALSE(r.value_is_string());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"n=12", "f=-3.5e2", "t=true", "z=null", "w=abc"}));
    EXPECT_EQ(r.next_kind(), qv_json_read::kind_object_end);
    // The last token leaves the reader on the brace that ended it.
    EXPECT_EQ(r.position(), static_cast<int>(text.size()) - 1);
}

TEST(QvJson, ReadValueWalksElementsAndLeavesTheMark) {
    qv_json_read r(R"({"l":[ "a b" , 12,{"x":1}]})", 50, 255);
    r.obj_begin();
    r.next_param();
    r.array_begin();
    const int mark = r.mark();
    EXPECT_EQ(mark, 4);
    EXPECT_STREQ(r.read_value(), "a b");
    EXPECT_TRUE(r.value_is_string());
    EXPECT_STREQ(r.read_value(), "12");
    EXPECT_FALSE(r.value_is_string());
    // An object met here is a token up to its first stopping character.
    EXPECT_STREQ(r.read_value(), "{\"x\":1");
    EXPECT_EQ(r.mark(), mark);
}

TEST(QvJson, HasNextGatewayPassesBareValuesPluginStopsAtThem) {
    struct row {
        const char* name;
        const char* text;
        std::vector<std::string> gateway;
        std::vector<std::string> plugin;
    };
    const row rows[] = {
        {"bare numbers", "[1,2,3]", {}, {"1", "2", "3"}},      {"one bare value", "[ 7 ]", {}, {"7"}},
        {"strings", R"(["a", "b"])", {"a", "b"}, {"a", "b"}},  {"empty", "[ ]", {}, {}},
        {"string then bare", R"(["a",2])", {"a"}, {"a", "2"}},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        int kind = -1;
        EXPECT_EQ(walk_values<qv_json_read>(t.text, &kind), t.gateway);
        EXPECT_EQ(kind, qv_json_read::kind_array_end);
        EXPECT_EQ(walk_values<qv_json_read_plugin>(t.text, &kind), t.plugin);
        EXPECT_EQ(kind, qv_json_read::kind_array_end);
    }
}

TEST(QvJson, BothVariantsWalkObjectsAlike) {
    const char* text = R"({"loglevel":3
,"tmpdir":"/tmp/tm/temp/"
,"startIDs":["m1","m2"]
})";
    qv_json_read gw(text, 50, 255);
    qv_json_read_plugin pl(text, 50, 255);
    for (qv_json_read* r : {&gw, static_cast<qv_json_read*>(&pl)}) {
        std::vector<std::string> got;
        r->obj_begin();
        while (r->has_next()) {
            r->next_param();
            if (!r->is_param("startIDs")) {
                got.push_back(r->next_value());
                continue;
            }
            r->array_begin();
            while (r->has_next()) got.push_back(r->read_value());
            r->array_end();
        }
        EXPECT_EQ(r->next_kind(), qv_json_read::kind_object_end);
        r->obj_end();
        EXPECT_EQ(got, (std::vector<std::string>{"3", "/tmp/tm/temp/", "m1", "m2"}));
    }
    // Between members the plug-in's reader stops at the comma, the gateway's
    // at the next name; both say a value follows.
    const char* two = R"({"a":1 , "b":2})";
    for (bool plugin : {false, true}) {
        qv_json_read gw2(two, 50, 255);
        qv_json_read_plugin pl2(two, 50, 255);
        qv_json_read& r = plugin ? static_cast<qv_json_read&>(pl2) : gw2;
        r.obj_begin();
        r.next_param();
        r.next_value();
        EXPECT_TRUE(r.has_next());
        EXPECT_EQ(r.next_kind(), qv_json_read::kind_value);
    }
}

TEST(QvJson, HasNextKindsAndLooksWithoutMoving) {
    qv_json_read r(R"([{"a":[]}])", 50, 255);
    EXPECT_TRUE(r.has_next());
    EXPECT_EQ(r.next_kind(), qv_json_read::kind_array);
    EXPECT_EQ(r.position(), 0);
    r.array_begin();
    EXPECT_TRUE(r.has_next());
    EXPECT_EQ(r.next_kind(), qv_json_read::kind_object);
    r.obj_begin();
    r.next_param();
    EXPECT_TRUE(r.has_next());
    EXPECT_EQ(r.next_kind(), qv_json_read::kind_array);
    r.array_begin();
    EXPECT_FALSE(r.has_next());
    EXPECT_EQ(r.next_kind(), qv_json_read::kind_array_end);
}

TEST(QvJson, SkipPassesMemberValuesOfEveryKind) {
    struct row {
        const char* name;
        const char* value;
    };
    const row rows[] = {
        {"string", R"("x y: z")"},
        {"number", "-12.5"},
        {"bare word", "true"},
        {"nested object", R"({"p":{"q":[1,{"r":"}"}]},"s":2})"},
        {"array of objects", R"([{"id":1},{"id":2}])"},
        {"brackets in strings", R"(["x]",1,"\"]"])"},
        {"braces in strings", R"({"k":"}}","l":"{"})"},
        {"empty containers", "[]"},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        const std::string text = std::string("{\"a\" : ") + t.value + ",\"c\":\"after\"}";
        qv_json_read r(text.c_str(), 50, 255);
        EXPECT_EQ(members(r, "a"), (std::vector<std::string>{"a=~", "c=after"}));
        EXPECT_FALSE(r.has_next());
        EXPECT_EQ(r.next_kind(), qv_json_read::kind_end);
    }
}

TEST(QvJson, SkipPassesArrayElements) {
    qv_json_read r(R"([{"a":"]"}, "b c:", 12, [3,[4]], "last"])", 50, 255);
    r.array_begin();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        r.skip();
    }
    EXPECT_STREQ(r.read_value(), "last");
    auto f = run("[1]", [](qv_json_read& r2) {
        r2.array_begin();
        r2.skip();
        r2.skip();
    });
    EXPECT_EQ(f.message, "skip: unexpected char");
    EXPECT_EQ(f.mark, 2);
}

TEST(QvJson, WalksParameterFileWithNestedUnknownMembers) {
    const char* text =
        "{\r\n"
        "  \"dirs\": {\"CONFIG\": \"/etc/tm\", \"DB\": \"/mnt/mmcblk0p1/\"},\r\n"
        "  \"comment\": {\"why\": [\"moved ] here\", {\"x\": null}]},\r\n"
        "  \"files\": {\"users\": \"%subdir1%_users.xml\"},\r\n"
        "  \"version\": 15601\r\n"
        "}\r\n";
    qv_json_read r(text, 100, 1024);
    std::vector<std::string> got;
    r.obj_begin();
    while (r.has_next()) {
        r.next_param();
        if (r.is_param("dirs") || r.is_param("files")) {
            const std::string group = r.name();
            r.obj_begin();
            while (r.has_next()) {
                r.next_param();
                got.push_back(group + "." + r.name() + "=" + r.next_value());
            }
            r.obj_end();
        } else if (r.is_param("version")) {
            got.push_back(std::string("version=") + r.next_value());
        } else {
            r.skip();
        }
    }
    r.obj_end();
    EXPECT_EQ(got, (std::vector<std::string>{"dirs.CONFIG=/etc/tm", "dirs.DB=/mnt/mmcblk0p1/",
                                             "files.users=%subdir1%_users.xml", "version=15601"}));
}

TEST(QvJson, EveryFailureTextWithItsMark) {
    struct row {
        const char* name;
        const char* text;
        op ops;
        const char* message;
        int mark;
    };
    const row rows[] = {
        {"no brace", "  [1]", [](qv_json_read& r) { r.obj_begin(); }, "obj_begin: '{' not found", 0},
        {"no bracket", "{}", [](qv_json_read& r) { r.array_begin(); }, "array_begin: '[' not found", 0},
        {"obj_end before obj_begin", "{}", [](qv_json_read& r) { r.obj_end(); }, "obj_end: '}' not found", 0},
        {"array_end before array_begin", "[]", [](qv_json_read& r) { r.array_end(); },
         "array_end: ']' not found", 0},
        {"unclosed object", R"({"a":{"b":1)",
         [](qv_json_read& r) {
             begin_param(r);
             r.skip();
         },
         "obj_end: '}' not found", 6},
        {"unclosed array", "[[1]",
         [](qv_json_read& r) {
             r.array_begin();
             r.array_end();
         },
         "array_end: ']' not found", 1},
        {"no quote before name", "{ a:1}", begin_param, "next_param: '\"' not found", 2},
        {"name cut by the end", R"({"ab)", begin_param, "next_param: unexpected end json", 1},
        {"end before name", "{ ,", begin_param, "next_param: unexpected end json", 1},
        {"no colon", R"({"a" 1})", begin_value, "next_value: ':' not found", 5},
        {"value cut by the end", R"({"a":12)", begin_value, "next_value: unexpected end json", 4},
        {"skip at a closing brace", R"({"a":1})",
         [](qv_json_read& r) {
             begin_value(r);
             r.skip();
         },
         "skip: unexpected char", 6},
        {"skip at the end", R"({"a" )",
         [](qv_json_read& r) {
             begin_param(r);
             r.skip();
         },
         "skip: unexpected end json", 5},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        auto f = run(t.text, t.ops);
        EXPECT_EQ(f.message, t.message);
        EXPECT_EQ(f.mark, t.mark);
    }
}

TEST(QvJson, RowAndColumnOfAFailure) {
    struct row {
        const char* name;
        const char* text;
        int row;
        int col;
    };
    // Each text fails in next_value at the character X.
    const row rows[] = {
        {"first line", R"({"a"X)", 1, 5},
        {"second line, fifth character", "{\"a\"\n    X", 2, 5},
        {"CR LF line ends", "{\r\n\"a\"\r\n  X", 3, 3},
        {"bare CR counts for the column only", "{\"a\"\r X", 1, 2},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        auto f = run(t.text, begin_value);
        EXPECT_EQ(f.message, "next_value: ':' not found");
        EXPECT_EQ(std::string(t.text).substr(f.mark, 1), "X");
        EXPECT_EQ(f.row, t.row);
        EXPECT_EQ(f.col, t.col);
    }
}

TEST(QvJson, LongNamesAndValuesAreCut) {
    const std::string long_value(300, 'v');
    const std::string text = "{\"" + std::string(60, 'n') + "\":\"" + long_value +
                             "\",\"b\":" + std::string(300, '7') + ",\"u\":\"ab\\u20AC\"}";
    qv_json_read r(text.c_str(), 50, 255);
    r.obj_begin();
    r.next_param();
    EXPECT_EQ(std::string(r.name()), std::string(50, 'n'));
    EXPECT_EQ(std::string(r.next_value()), std::string(255, 'v'));
    // The reader still ends after the closing quote.
    EXPECT_EQ(r.position(), static_cast<int>(text.find("\",\"b\"")) + 1);
    r.next_param();
    EXPECT_EQ(std::string(r.next_value()), std::string(255, '7'));
    // A cut can fall inside the bytes of one escape.
    qv_json_read small(text.c_str() + text.find(",\"u\""), 10, 3);
    small.next_param();
    EXPECT_EQ(std::string(small.next_value()), "ab\xE2");
    EXPECT_FALSE(small.has_next());
    // A token cut by the end of the text still leaves a terminated buffer.
    qv_json_read cut(R"({"a":"vvvvvvvv","b":12)", 50, 255);
    cut.obj_begin();
    cut.next_param();
    cut.next_value();
    cut.next_param();
    EXPECT_THROW(cut.next_value(), qv_exception_json);
    EXPECT_STREQ(cut.value(), "12");
}

TEST(QvJson, SetTextAndRewindStartOver) {
    const std::string long_text = std::string(40, ' ') + "{\"a\" x";
    qv_json_read r(long_text.c_str(), 50, 255);
    r.obj_begin();
    r.next_param();
    EXPECT_THROW(r.next_value(), qv_exception_json);
    EXPECT_GT(r.mark(), 40);
    // A mark of the longer text must not count beyond the new one.
    r.set_text("{}");
    EXPECT_EQ(r.mark(), 0);
    EXPECT_EQ(r.error_row(), 1);
    EXPECT_EQ(r.error_col(), 1);
    EXPECT_THROW(r.obj_end(), qv_exception_json);
    r.obj_begin();
    r.obj_end();
    r.rewind();
    EXPECT_EQ(r.position(), 0);
    EXPECT_THROW(r.obj_end(), qv_exception_json);
    r.set_text(nullptr);
    EXPECT_FALSE(r.has_next());
    EXPECT_EQ(r.next_kind(), qv_json_read::kind_end);
}
