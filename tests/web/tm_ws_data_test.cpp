// The data connection's messages: value items as the client reads them,
// the client's input as the parser hands it on (and what it keeps for
// later), and the whole step over a core: flow control, the value cache
// with its 3500-byte cut, the filter, manual values and commands with their
// rights, acknowledgements, the session check and the message's other
// items.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/tm_sig.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"
#include "tests/core/tm_pipeline_test.h"
#include "tests/support/tm_test_clock.h"
#include "tests/web/tm_ws_data_test.h"
#include "web/tm_ws_data.h"

using namespace tm_web_test;
using strings = std::vector<std::string>;

namespace {

// ---- Value items ----

std::string item(const std::string& name, const tm_sig* s, int kind, const muDS& value) {
    // Builds the cache entry by hand and formats it alone, without a connection. A null s stands
    // for an availability record; the const_cast is needed because the entry's source pointer is
    // not const.
    tm_ws_cache_entry e;
    e.value = value;
    e.source = const_cast<tm_sig*>(s);
    // As the rows below use it, 2 is a signal's value and 1 an availability record's; 4 added to
    // either marks a first value, so 6 asks for the description.
    e.kind = kind;
    std::string out;
    char buffer[50];
    tm_ws_append_value_item(out, name, e, buffer);
    return out;
}

// For a measurement, precision is the number of decimals written, trailing zeros included. The
// first table rounds e: three decimals give 2.718, four give 2.7183. The second covers rounding of
// halves, values that JSON has no number for, and kinds written without a precision.
TEST(WsValueItems, NumbersByKindAndPrecision) {
    tm_sig m;
    m.kind = tm_sig_kind_ti;
    const double e = 2.718281828459045;
    const char* const by_precision[] = {"3",       "2.7",      "2.72",      "2.718",      "2.7183",
                                        "2.71828", "2.718282", "2.7182818", "2.71828183", "2.718281828"};
    for (int p = 0; p <= 9; ++p) {
        SCOPED_TRACE(p);
        // The same signal serves all ten passes, so its precision is set before each call.
        m.precision = static_cast<signed char>(p);
        EXPECT_EQ(item("m", &m, 2, muDS{e, 0, 1}), std::string("[\"m\",") + by_precision[p] + "]");
    }
    tm_sig i;
    i.kind = tm_sig_kind_ti_int;
    tm_sig ts;
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        const char* name;
        const tm_sig* sig;
        int precision;
        double value;
        const char* text;
    } rows[] = {
        {"halves away from zero", &m, 0, 2.5, "3"},
        {"negative halves too", &m, 0, -2.5, "-3"},
        {"0.125 is exact: rounded up, not to even", &m, 2, 0.125, "0.13"},
        {"NaN", &m, 2, std::nan(""), "\"NaN\""},
        {"infinity", &m, 2, inf, "\"NaN\""},
        {"minus infinity", &i, 0, -inf, "\"NaN\""},
        {"an integer measurement", &i, 0, 41.6, "42"},
        {"a status", &ts, 0, 1, "1"},
        {"a status with a fraction", &ts, 0, 0.5, "0.5"},
        {"an availability record", nullptr, 0, 1, "1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rows that point to m share one object; without this they would be formatted with the 9
        // left by the loop above or with the previous row's precision. Rows with other signals
        // ignore the column.
        if (r.sig == &m) m.precision = static_cast<signed char>(r.precision);
        const int kind = r.sig ? 2 : 1;
        EXPECT_EQ(item("x", r.sig, kind, muDS{r.value, 0, 1}), std::string("[\"x\",") + r.text + "]");
    }
}

// An item is name, value, flag letters, description. Flags 0 are left out of a plain value, but a
// first value writes 0 in their place, so that the description stays the fourth element.
TEST(WsValueItems, FlagsAndDescriptions) {
    const std::string unit = "МВт";
    tm_auto_sig p("P", "Мощность \"ввод\"", tm_sig_kind_ti, nullptr, &unit, false);
    p.precision = 2;
    tm_auto_sig k("K", "", tm_sig_kind_ts, nullptr, nullptr, false);
    k.command = 1;
    // The two classes differ in levels: an item whose class has them carries the time as "t",
    // unless the time is 0, while "l" comes from texts[0] in both.
    tm_sig_class leveled;
    leveled.texts[0] = "avar";
    leveled.levels = "[{\"vl\":1,\"ack\":1}]";
    tm_sig_class plain;
    plain.texts[0] = "sost";
    tm_auto_sig a("A", "Авария", tm_sig_kind_ts, nullptr, false, 0, &leveled);
    tm_auto_sig q("Q", "", tm_sig_kind_ts, nullptr, false, 0, &plain);
    struct row {
        const char* name;
        const tm_sig* sig;
        int kind;
        muDS value;
        const char* text;
    } rows[] = {
        {"f and o give 192 and \"of\"", &p, 2, {1, aBAD | aOLD, 5}, "[\"x\",1.00,\"of\"]"},
        {"every letter in bit order", &k, 2, {0, 0x7ff, 5}, "[\"x\",0,\"vpcdhnofrbs\"]"},
        {"bits above 10 have no letter", &k, 2, {0, aINIT | aRELEASE, 5}, "[\"x\",0]"},
        {"a first value without flags: 0, then the description",
         &p,
         6,
         {1.5, 0, 5},
         "[\"x\",1.50,0,{\"d\":2,\"z\":2,\"u\":\"МВт\",\"n\":\"Мощность \\\"ввод\\\"\"}]"},
        {"a first value with flags",
         &p,
         6,
         {1.5, aBAD, 5},
         "[\"x\",1.50,\"f\",{\"d\":2,\"z\":2,\"u\":\"МВт\",\"n\":\"Мощность \\\"ввод\\\"\"}]"},
        {"a command, no precision, unit or name", &k, 6, {1, 0, 5}, "[\"x\",1,0,{\"d\":0,\"c\":1}]"},
        {"a class with levels gives the time",
         &a,
         6,
         {1, 0, 1709251200123},
         "[\"x\",1,0,{\"d\":0,\"n\":\"Авария\",\"t\":1709251200123,\"l\":\"avar\"}]"},
        {"but no time 0", &a, 6, {1, 0, 0}, "[\"x\",1,0,{\"d\":0,\"n\":\"Авария\",\"l\":\"avar\"}]"},
        {"a class without levels", &q, 6, {0, 0, 5}, "[\"x\",0,0,{\"d\":0,\"l\":\"sost\"}]"},
        {"an availability record is never described", nullptr, 5, {1, 0, 5}, "[\"x\",1,0]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(item("x", r.sig, r.kind, r.value), r.text);
    }
    // Names go through the same escaping as texts; an unescaped quote would end the JSON string
    // early and break the whole message.
    EXPECT_EQ(item("a\"b\\c", &k, 2, muDS{0, 0, 1}), "[\"a\\\"b\\\\c\",0]") << "the name is escaped";
    std::string control;
    tm_ws_append_json_string(control, std::string("a\x01\n", 3));
    EXPECT_EQ(control, "\"a\\u0001\\n\"");
}

// The way back from letters to bits. A letter's place in "vpcdhnofrbs", counted from 0, is its
// bit: o is place 6 (64) and f place 7 (128), together 192. Order does not matter, unknown letters
// add nothing, and a repeated letter sets its bit once.
TEST(WsValueItems, FlagLetters) {
    struct row {
        const char* letters;
        uint32_t bits;
    } rows[] = {{"", 0},    {"fo", 192},   {"of", 192}, {"vpcdhnofrbs", 0x7ff},
                {"xyz", 0}, {"hh", aHAND}, {"s", 1024}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.letters);
        EXPECT_EQ(tm_ws_flag_bits(r.letters), r.bits);
    }
}

// ---- The parser ----

// What the parser handed on, one line per request.
class recorder : public i_ws_data_requests {
public:
    void ready() override { calls.push_back("OK"); }
    void acknowledge(const std::string& text) override { calls.push_back("cvit " + text); }
    // The names arrive as a std::set, so the line shows them sorted and without duplicates,
    // whatever order the client sent.
    void subscribe(const std::set<std::string>& names) override {
        std::string line = "VRs";
        for (const std::string& n : names) line += " " + n;
        calls.push_back(line);
    }
    // One call stands for one vls array, with the cmd known at that moment. The time goes to a
    // list of its own, so that the expected call lines do not depend on the clock.
    void set_values(const std::string& cmd, const std::vector<tm_ws_set_element>& elements,
                    long long time_ms) override {
        std::string line = "set " + cmd;
        for (const tm_ws_set_element& e : elements)
            line += " [" + e.name + "|" + e.value + "|" + e.flags + "]";
        calls.push_back(line);
        times.push_back(time_ms);
    }
    // Marks where a "set" object was finished; one object with several vls arrays gives several
    // "set" lines but a single "end".
    void set_end() override { calls.push_back("end"); }

    strings calls;
    std::vector<long long> times;
};

// The outcome of one parser pass. kept is the text still to be parsed, which the next pass must
// get in front of newer input.
struct parsed {
    tm_ws_parse_result result;
    strings calls;
    std::string kept;
    std::string error;
};

// Runs one pass with a new reader and recorder, so nothing but kept carries over from one call to
// the next. Values longer than the 1024 given to the reader are cut.
parsed parse(const std::string& text) {
    qvCODE::qv_json_read json(nullptr, 50, 1024);
    recorder r;
    parsed p;
    p.kept = text;
    // kept goes in as the whole input and comes out holding what was not consumed.
    p.result = tm_ws_parse_data_input(p.kept, json, r, p.error);
    p.calls = r.calls;
    return p;
}

TEST(WsDataInput, MembersAreHandedOnInOrder) {
    tm_test::moved_clock clock;
    const parsed p = parse(
        " {\"cvit\":[\"A\", \"cvitALL\"],\"OK\":1,\"VRs\":[\"y\",\"x\",7],\"test\":{\"deep\":[[1]]},"
        "\"unknown\":[{\"OK\":1}],"
        "\"set\":{\"cmd\":\"HB\",\"vls\":[[\"s\",\"5\"],[\"t\", 6 ,\"fo\",\"extra\"],\"no array\",[]]}}\n"
        "{\"set\":{\"vls\":[[\"a\",\"1\"]],\"cmd\":\"H\",\"vls\":[[\"b\",\"2\"]],\"x\":1}}");
    EXPECT_EQ(p.result, tm_ws_parse_result::done);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.kept, "");
    // The number 6 is handed on as text, a fourth element is ignored, "no array" is skipped, and
    // [] still counts as an element with three empty fields. In the second object the first vls
    // comes before any cmd, so its cmd is empty; the later one gets H.
    EXPECT_EQ(p.calls, (strings{"cvit A", "cvit cvitALL", "OK", "VRs 7 x y", "set HB [s|5|] [t|6|fo] [||]",
                                "end", "set  [a|1|]", "set H [b|2|]", "end"}));
}

TEST(WsDataInput, ValuesOfOtherKindsAreSkipped) {
    const parsed p = parse(
        "{\"cvit\":\"A\",\"VRs\":{\"a\":[\"b\"]},\"set\":[1],\"OK\":{}}"
        "{\"set\":{\"cmd\":[\"H\"],\"vls\":\"x\"},\"cvit\":[[\"nested\"],{\"o\":1},\"B\"]}");
    EXPECT_EQ(p.result, tm_ws_parse_result::done);
    // "OK" counts by its name alone, here with {} as its value. "set":[1] is no object and gives
    // nothing, while a set object without a usable member still gives its "end".
    EXPECT_EQ(p.calls, (strings{"OK", "end", "cvit B"}));
}

TEST(WsDataInput, NamesAndValuesAreCut) {
    const parsed p =
        parse("{\"VRs\":[\"" + std::string(2000, 'n') + "\"],\"" + std::string(60, 'k') + "\":1}");
    // 1024 of the 2000 characters are left. The unknown member with the 60-character name is
    // skipped without a call or an error.
    EXPECT_EQ(p.calls, strings{"VRs " + std::string(1024, 'n')});
}

// An object is handed on once its closing brace has arrived. Until then its whole text stays in
// kept and none of its members are reported, even those already complete.
TEST(WsDataInput, UnfinishedObjectsWaitAndTheRestIsKeptForLater) {
    struct row {
        const char* name;
        std::string text;
        tm_ws_parse_result result;
        strings calls;
        std::string kept;
    } rows[] = {
        {"an unfinished object waits",
         "{\"OK\":1}{\"cvit\":[\"A\"",
         tm_ws_parse_result::done,
         {"OK"},
         "{\"cvit\":[\"A\""},
        {"a brace inside a text is text",
         "{\"cvit\":[\"}\"",
         tm_ws_parse_result::done,
         {},
         "{\"cvit\":[\"}\""},
        {"an escaped quote too",
         "{\"cvit\":[\"\\\"}\"]",
         tm_ws_parse_result::done,
         {},
         "{\"cvit\":[\"\\\"}\"]"},
        {"text that begins no object is dropped", "OK 1, ]", tm_ws_parse_result::done, {}, ""},
        {"and so is text between objects",
         "{\"OK\":1} junk {\"OK\":2}x",
         tm_ws_parse_result::done,
         {"OK", "OK"},
         ""},
        {"empty", "", tm_ws_parse_result::done, {}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const parsed p = parse(r.text);
        EXPECT_EQ(p.result, r.result);
        EXPECT_EQ(p.calls, r.calls);
        EXPECT_EQ(p.kept, r.kept);
        EXPECT_EQ(p.error, "");
    }

    // Split anywhere, the two parts give what the whole gives.
    const std::string whole =
        "{\"cvit\":[\"A\"]}{\"set\":{\"cmd\":\"H\",\"vls\":[[\"s\",\"5\",\"\"]]}}{\"OK\":1,\"VRs\":[\"a "
        "b\"]}";
    const strings all = parse(whole).calls;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The cuts include both ends: at 0 the first part is empty, at whole.size() the second
        // pass gets nothing new.
        parsed first = parse(whole.substr(0, cut));
        parsed second = parse(first.kept + whole.substr(cut));
        strings calls = first.calls;
        calls.insert(calls.end(), second.calls.begin(), second.calls.end());
        // Compares the calls in order, so it would also show a member handed on twice, once from
        // the unfinished part and again from the joined text.
        EXPECT_EQ(calls, all);
        EXPECT_EQ(second.kept, "");
    }

    // 60 objects: 50 now, the other 10 at the next pass.
    std::string sixty;
    // The numbers in the names show the seam between the passes: 49 ends the first and 50 begins
    // the second, with none lost or repeated.
    for (int i = 0; i < 60; ++i) sixty += "{\"cvit\":[\"" + std::to_string(i) + "\"]}";
    parsed p = parse(sixty);
    EXPECT_EQ(p.result, tm_ws_parse_result::more);
    EXPECT_EQ(p.calls.size(), 50u);
    EXPECT_EQ(p.calls.back(), "cvit 49");
    // The second pass gets no new input, just the rest. The result "more" is what tells the caller
    // that complete objects are still waiting.
    p = parse(p.kept);
    EXPECT_EQ(p.result, tm_ws_parse_result::done);
    EXPECT_EQ(p.calls.size(), 10u);
    EXPECT_EQ(p.calls.front(), "cvit 50");
}

// An error stops the pass, but requests handed on before it stand: in the first row "OK" was
// already reported. The row with the zero byte gives its length, 9, because a plain literal would
// end at that byte. The last row is 9 characters over the limit of 4 * 1024 * 1024 bytes.
TEST(WsDataInput, JsonErrors) {
    struct row {
        const char* name;
        std::string text;
        const char* error;
        strings calls;  // what came before the error
    } rows[] = {
        {"a blank inside a name", "{\"OK\":1}{\"na me\":1}", "next_param: unexpected char", {"OK"}},
        {"an unknown escape", "{\"cvit\":[\"a\\q\"]}", "escape err \\", {}},
        {"an object in place of a name", "{{\"OK\":1}}", "next_param: '\"' not found", {}},
        {"a member without its value", "{\"OK\"}", "skip: unexpected char", {}},
        {"a closing bracket for a brace", "{]", "obj_end: '}' not found", {}},
        {"a zero byte ends the text", std::string("{\"OK\":1\0}", 9), "next_value: unexpected end json", {}},
        {"a cmd without its value", "{\"set\":{\"cmd\"}}", "next_value: ':' not found", {}},
        {"a vls element that ends early", "{\"set\":{\"vls\":[[\"a\",}]}}", "array_end: ']' not found", {}},
        {"an unfinished object over 4 MiB",
         "{\"VRs\":[\"" + std::string(tm_ws_data_input_limit, 'x'),
         "unfinished object over 4194304 bytes",
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const parsed p = parse(r.text);
        EXPECT_EQ(p.result, tm_ws_parse_result::error);
        EXPECT_EQ(p.error, r.error);
        EXPECT_EQ(p.calls, r.calls);
    }
}

// The parser takes the time once per vls, so values sent together can be archived under the same
// time.
TEST(WsDataInput, AllValuesOfOneVlsShareTheTimeItBegan) {
    tm_test::moved_clock clock(1709251200000LL);
    qvCODE::qv_json_read json(nullptr, 50, 1024);
    recorder r;
    std::string text = "{\"set\":{\"cmd\":\"H\",\"vls\":[[\"a\",\"1\"],[\"b\",\"2\"]]}}";
    std::string error;
    tm_ws_parse_data_input(text, json, r, error);
    clock.advance_ms(250);
    text = "{\"set\":{\"vls\":[[\"a\",\"1\"]]}}";
    tm_ws_parse_data_input(text, json, r, error);
    // Two entries for three values: the first vls has two elements but one call. The second is 250
    // ms later, as the clock was moved.
    EXPECT_EQ(r.times, (std::vector<long long>{1709251200000LL, 1709251200250LL}));
}

// ---- The step over a core ----

// A command signal K, a measurement M and statuses A and B; Bk is the
// signal the tests block.
std::string data_signals() {
    using tm_pipeline_test::sig;
    // M has two decimals, a unit and a name, so its description has every part that a
    // measurement's can have here; A and B have none and give {"d":0}.
    return sig("A") + sig("B") + sig("Bk") + sig("K", " sigcmd=\"1\"") +
           sig("M", " sigtp=\"2\" sigpr=\"2\" un=\"МВт\" nm=\"Мощность\"");
}

// A core with a few signals and a clock that stands still. Tests open connections with data(user),
// where r2 to r6 are users named for the right they have, change signals and read the messages
// that result.
class DataStep : public WebCore {
protected:
    void SetUp() override {
        // The probe publishes raw data under R1, and clientInRaw with the same id is what lets it
        // through to the clients, where it appears as "#R1".
        load(data_signals(),
             "<ref tp=\"testProbe\" a=\"1\" do=\"raw_pub\" arg=\"R1\"/>"
             "<ref tp=\"clientPars\" a=\"1\" clsleep=\"1\"><ref tp=\"clientInRaw\" a=\"1\" "
             "rawid=\"R1\"/></ref>");
    }

    // The next message, its items cut apart; the core's own signals are
    // left out.
    strings message(tm_ws_protocol_DATA& c) {
        c.step();
        strings out;
        for (const std::string& i : items_of(take(c))) {
            if (item_name(i)[0] != '_') out.push_back(i);
        }
        return out;
    }
    // The names of a message's value items, in order.
    static strings value_names(const strings& items) {
        // Leaves out the service items in parentheses, the acknowledgement list "*", raw data
        // "#..." and the core's own "_..." signals. Order and duplicates are kept, which the
        // resume test relies on.
        strings out;
        for (const std::string& i : items) {
            const std::string n = item_name(i);
            if (n[0] != '(' && n[0] != '*' && n[0] != '#' && n[0] != '_') out.push_back(n);
        }
        return out;
    }
    static size_t count(const strings& items, const std::string& name) {
        size_t n = 0;
        for (const std::string& i : items) n += item_name(i) == name;
        return n;
    }
    // Gives the first match, or an empty string when the message has no such item; tests use that
    // to check that something was not sent.
    static std::string find(const strings& items, const std::string& name) {
        for (const std::string& i : items) {
            if (item_name(i) == name) return i;
        }
        return "";
    }

    // The client's OK, and the message that it brought.
    static std::string ok(tm_ws_protocol_DATA& c) {
        // No step() is needed here: send() lets the connection work on its input, and a message
        // that is due is ready to be taken. An empty result means that there was nothing to send.
        send(c, "{\"OK\":1}");
        return take(c);
    }
    static std::string date_text(const char* pattern, long long ms) {
        std::string out;
        return qvCODE::qv_DateToText(out, pattern, ms);
    }

    // Stands still until a test advances it, so (dt), (T) and the times of values can be compared
    // exactly. As a member it is in place before SetUp loads the core.
    tm_test::moved_clock clock{1709251200000LL};
};

// 150 measurements with long names: a snapshot of several messages.
class DataMany : public DataStep {
protected:
    // Replaces the base SetUp rather than extending it, so A, M, K and the raw data do not exist
    // here. The name text alone is 49 bytes in UTF-8, 7350 for 150 signals, more than twice the
    // 3500-byte cut.
    void SetUp() override {
        std::string sigs;
        char name[8];
        for (int i = 0; i < 150; ++i) {
            // Three digits with leading zeros make the order of the texts the order of the
            // numbers; the test compares names as strings.
            std::snprintf(name, sizeof name, "s%03d", i);
            sigs += tm_pipeline_test::sig(name, " sigtp=\"2\" sigpr=\"3\" nm=\"измерение с длинным именем\"");
        }
        load(sigs);
    }
};

TEST_F(DataStep, NothingWithoutOkThenOneMessagePerOk) {
    tm_ws_protocol_DATA* c = data("none");
    // Five changes for each of two signals while no OK has come. A ends at 1 and M at 7.5, the
    // values that the first message must show.
    for (int i = 1; i <= 5; ++i) {
        change("A", muDS{static_cast<double>(i % 2), 0, 1709251200000LL + i});
        change("M", muDS{i * 1.5, 0, 1709251200000LL + i});
        c->step();
        EXPECT_EQ(take(*c), "");
    }
    const std::string first = ok(*c);
    const strings items = items_of(first);
    EXPECT_EQ(first.front(), '[');
    EXPECT_EQ(first.back(), ']');
    for (const char* name : {"*", "(S)", "(R)", "(dt)", "(D)", "(T)", "A", "M", "K"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count(items, name), 1u) << first;
    }
    EXPECT_EQ(find(items, "*"), "[\"*\",[[\"cvitALL\",1]]]");
    EXPECT_EQ(find(items, "(S)"), "[\"(S)\",-1]");
    EXPECT_EQ(find(items, "(R)"), "[\"(R)\",-1]");
    EXPECT_EQ(find(items, "(dt)"), "[\"(dt)\",1709251200000]");
    EXPECT_EQ(find(items, "(D)"), "[\"(D)\",\"" + date_text("%d.%m.%Y", 1709251200000LL) + "\"]");
    EXPECT_EQ(find(items, "(T)"), "[\"(T)\",\"" + date_text("%H:%M:%S", 1709251200000LL) + "\"]");
    // The cache held one entry per signal: the last value, still described.
    EXPECT_EQ(find(items, "A"), "[\"A\",1,0,{\"d\":0}]");
    EXPECT_EQ(find(items, "M"), "[\"M\",7.50,0,{\"d\":2,\"z\":2,\"u\":\"МВт\",\"n\":\"Мощность\"}]");
    EXPECT_EQ(find(items, "K"), "[\"K\",0,\"f\",{\"d\":0,\"c\":1}]") << "no value yet";

    // Without a new OK nothing follows, however much changes.
    change("A", muDS{0, 0, 1709251200100LL});
    c->step();
    EXPECT_EQ(take(*c), "");
    // What changed since, not described; no pair codes, date or second
    // again.
    EXPECT_EQ(items_of(ok(*c)), (strings{"[\"(dt)\",1709251200000]", "[\"A\",0]"}));
    // An OK with nothing new: the message waits for something to send.
    EXPECT_EQ(ok(*c), "");
    // The OK sent just before is still unanswered, so this change goes out at the next step
    // without another one.
    change("A", muDS{1, aBAD, 1709251200200LL});
    c->step();
    EXPECT_EQ(items_of(take(*c)), (strings{"[\"(dt)\",1709251200000]", "[\"A\",1,\"f\"]"}));
    // The next second and a pair code come as they change.
    clock.advance_ms(1000);
    {
        // Element 1 of reserve_state is the code sent as (R); it is changed under the mutex that
        // guards it.
        tm_rlock l(&core->reserve_mutex);
        core->reserve_state[1] = 2;
    }
    // No (dt) this time, although the clock moved: it accompanies value items, and this message
    // has none.
    EXPECT_EQ(items_of(ok(*c)),
              (strings{"[\"(R)\",2]", "[\"(T)\",\"" + date_text("%H:%M:%S", 1709251201000LL) + "\"]"}));
    EXPECT_EQ(ok(*c), "") << "one second, one (T)";
}

// The cache is sent in name order. A message that reaches the cut remembers where it stopped, and
// the next one goes on from there, passing over newer changes at the front until it has reached
// the end.
TEST_F(DataMany, ValuesResumeAfter3500BytesAndWrap) {
    char name[16];
    tm_ws_protocol_DATA* c = data("none");
    const strings first = value_names(items_of(ok(*c)));
    ASSERT_FALSE(first.empty());
    const std::string last = first.back();
    EXPECT_LT(last, "s149") << "the snapshot does not fit one message";
    // s000 changes after it was sent, before the message's resume key.
    change("s000", muDS{1, 0, 1709251200001LL});
    // Lies behind the resume point, so it has to wait until the rest has been sent.
    strings rest;
    size_t longest = 0;
    // Twenty rounds are a bound that keeps the test from looping; it normally ends with the first
    // empty message.
    for (int i = 0; i < 20; ++i) {
        const std::string m = ok(*c);
        if (m.empty()) break;
        longest = std::max(longest, m.size());
        const strings names = value_names(items_of(m));
        rest.insert(rest.end(), names.begin(), names.end());
    }
    // The cut is at 3500 bytes; 3700 allows for the item that crosses it and the closing text.
    EXPECT_LT(longest, 3700u);
    ASSERT_GE(rest.size(), 2u);
    // If the first message ended with s040, the next must begin with s041. The remainder keeps the
    // number within three digits.
    std::snprintf(name, sizeof name, "s%03d", (std::atoi(last.c_str() + 1) + 1) % 1000);
    EXPECT_EQ(rest.front(), name) << "resumed at the next signal";
    EXPECT_EQ(rest[rest.size() - 2], "s149");
    EXPECT_EQ(rest.back(), "s000") << "then wrapped to the first";
    std::set<std::string> all(first.begin(), first.end());
    all.insert(rest.begin(), rest.end());
    // s000 is in both parts, hence the 1. With 40 names first and 111 after, the set would hold
    // 150.
    EXPECT_EQ(all.size(), first.size() + rest.size() - 1) << "each once, s000 twice";
}

TEST_F(DataStep, AFilterDropsTheOtherSignals) {
    tm_ws_protocol_DATA* c = data("none");
    // Filter and OK arrive in one object, after the snapshot has already filled the cache, so the
    // filter has to clear entries as well as refuse new ones. The unknown name does no harm.
    send(*c, "{\"VRs\":[\"A\",\"nosuch\"],\"OK\":1}");
    EXPECT_EQ(value_names(items_of(take(*c))), strings{"A"}) << "the snapshot's others were dropped";
    core->send_new_snapshots();
    core->news_turn();
    change("B", muDS{1, 0, 1709251200001LL});
    // Changes A before its first value has been sent. The entry takes the new value and still
    // counts as a first one, so the description is not lost.
    change("A", muDS{1, 0, 1709251200002LL});
    const strings items = items_of(ok(*c));
    EXPECT_EQ(value_names(items), strings{"A"});
    EXPECT_EQ(find(items, "A"), "[\"A\",1,0,{\"d\":0}]") << "the subscription's first value, described";
    EXPECT_EQ(ok(*c), "") << "B is not kept for later";
}

TEST_F(DataStep, SplitObjectsAndSixtyObjectsAreAllApplied) {
    tm_ws_protocol_DATA* c = data("r6");
    // The connection itself keeps the unfinished text between two inputs; nothing may be
    // acknowledged before the object is complete.
    send(*c, "{\"cvit\":[\"A\"");
    EXPECT_EQ(fake_ts->taken_calls(), strings{});
    send(*c, "]}");
    EXPECT_EQ(fake_ts->taken_calls(), strings{"ack A r6"});
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "{\"cvit\":[\"s" + std::to_string(i) + "\"]}";
    send(*c, sixty);
    // taken_calls() also empties the list, so the count after the next step covers the remaining
    // ten alone.
    EXPECT_EQ(fake_ts->taken_calls().size(), 50u);
    // A step without new input must still parse the rest, or the last ten would wait until the
    // client sends something again.
    c->step();
    const strings rest = fake_ts->taken_calls();
    ASSERT_EQ(rest.size(), 10u);
    EXPECT_EQ(rest.back(), "ack s59 r6");
}

TEST_F(DataStep, ManualValuesAndCommandsByRight) {
    data("none");
    core->forward = false;
    {
        tm_rlock l(&core->signal_mutex);
        // Blocks Bk for all rows; the row that sends it a value expects a release instead of that
        // value.
        sig("Bk")->value.flags |= aBLOCK;
    }
    const std::string now = std::to_string(1709251200000LL);
    struct row {
        const char* name;
        const char* user;
        const char* set;  // the "set" object
        strings pushed;
        strings noted;  // user actions
    } rows[] = {
        {"H with right 3", "r3", R"({"cmd":"H","vls":[["A","5",""]]})", {"A=5 f0x430"}, {"A r3"}},
        {"HB also blocks", "r3", R"({"cmd":"HB","vls":[["M","2.5"]]})", {"M=2.5 f0x630"}, {"M r3"}},
        {"H on a command needs right 4", "r3", R"({"cmd":"H","vls":[["K","1"]]})", {}, {}},
        {"H on a command with right 4", "r4", R"({"cmd":"H","vls":[["K","1"]]})", {"K=1 f0x430"}, {"K r4"}},
        {"A releases with right 3", "r3", R"({"cmd":"A","vls":[["A","9"]]})", {"A=0 f0x8000"}, {}},
        {"A without right 3", "r2", R"({"cmd":"A","vls":[["A"]]})", {}, {}},
        {"a value with right 2 and its flag letters", "r2", R"({"vls":[["A","1","fo"]]})", {"A=1 f0xc0"}, {}},
        {"a value for a command needs right 4", "r2", R"({"vls":[["K","1"]]})", {}, {}},
        {"a command with right 4 notes the user",
         "r4",
         R"({"cmd":"x","vls":[["K","1"]]})",
         {"K=1 f0"},
         {"K r4"}},
        {"a value for a blocked signal releases it", "r2", R"({"vls":[["Bk","1"]]})", {"Bk=0 f0x8000"}, {}},
        {"a value that is no number", "r2", R"({"vls":[["A","abc"],["A",""],["A","1x"]]})", {}, {}},
        {"nor for a manual value", "r3", R"({"cmd":"H","vls":[["A","abc"],["A","nan"]]})", {}, {}},
        {"an unknown name", "admin", R"({"cmd":"H","vls":[["nosuch","1"]]})", {}, {}},
        {"without any right", "none", R"({"cmd":"H","vls":[["A","1"]],"cmd":"","vls":[["A","1"]]})", {}, {}},
        {"each vls takes the cmd read before it",
         "admin",
         R"({"vls":[["A","1"]],"cmd":"H","vls":[["M"," 2 "]]})",
         {"A=1 f0", "M=2 f0x430"},
         {"M admin"}},
    };
    // The expected flags follow the letters: 0x430 is h, n and s (16 + 32 + 1024), and HB adds b
    // (512) to make 0x630. 0x8000 lies above the letters and marks a release, which does not take
    // over the value sent. Manual values and commands note the user; plain values and releases do
    // not.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new connection per row, because the rights belong to the session's user. What was
        // pushed and noted before is cleared, so that each row sees just its own effects.
        tm_ws_protocol_DATA* c = data(r.user);
        core->take_pushed();
        {
            tm_rlock l(&core->user_actions.lock);
            core->user_actions.records.clear();
            core->user_actions.count = 0;
        }
        send(*c, std::string("{\"set\":") + r.set + "}");
        strings pushed;
        for (const tUPD& u : core->take_pushed()) {
            char flags[16];
            // With %#x zero is printed as plain 0, without 0x; hence "f0" in the rows without
            // flags.
            std::snprintf(flags, sizeof flags, "%#x", u.value.flags);
            pushed.push_back(u.sig->name + "=" + qvCODE::qv_DoubleToString(u.value.value) + " f" + flags);
            EXPECT_EQ(u.value.time, 1709251200000LL) << "the time of the vls";
        }
        EXPECT_EQ(pushed, r.pushed);
        strings noted;
        {
            tm_rlock l(&core->user_actions.lock);
            for (const auto& a : core->user_actions.records) {
                noted.push_back(a.first->name + " " + a.second.user);
                EXPECT_EQ(a.second.time_ms, 1709251200000LL);
            }
        }
        EXPECT_EQ(noted, r.noted);
    }
}

TEST_F(DataStep, AcknowledgementsNeedRight6) {
    tm_ws_protocol_DATA* none = data("r5");
    // Leaves no trace: the list checked further down holds every call since the start, and none is
    // by r5.
    send(*none, R"({"cvit":["A"]})");
    tm_ws_protocol_DATA* c = data("r6");
    EXPECT_EQ(items_of(ok(*c))[0], "[\"*\",[[\"cvitALL\",1]]]") << "built for r6 at its first message";
    send(*c, R"({"cvit":["A","cvitALL"]})");
    // "acks r6" comes from building the list for the first message. "cvitALL" is passed on like a
    // signal name, after A, in the order sent.
    EXPECT_EQ(fake_ts->taken_calls(), (strings{"acks r6", "ack A r6", "ack cvitALL r6"}));
    EXPECT_EQ(ok(*c), "") << "nothing new";
    // The archive rebuilds the list once it stored them: the next message
    // carries it.
    core->cvit_refresh("r6");
    EXPECT_EQ(items_of(ok(*c)), strings{"[\"*\",[[\"cvitALL\",2]]]"});
}

// The session is checked before the input is parsed. In the other order, a user already logged out
// could still acknowledge or send commands with the last input.
TEST_F(DataStep, AnEndedSessionClosesBeforeTheInputIsRead) {
    tm_ws_protocol_DATA* c = data("r6");
    tm_web_sessions::instance().end(c->session(), "test");
    // Empties the list, so that the check at the end sees nothing but what this input caused.
    fake_ts->taken_calls();
    send(*c, R"({"OK":1,"cvit":["A"]})");
    EXPECT_EQ(status_of(*c), -1);
    EXPECT_EQ(take(*c), "");
    EXPECT_EQ(fake_ts->taken_calls(), strings{});
}

TEST_F(DataStep, MalformedJsonIsLoggedAndTheRestDropped) {
    tm_ws_protocol_DATA* c = data("r6");
    fake_ts->taken_calls();
    const std::string input = R"({"cvit":["A"]}{"na me":1}{"cvit":["B"]})";
    web.clear();
    send(*c, input);
    // The object before the error has taken effect and stays so; the one after it is dropped
    // although it is well formed.
    EXPECT_EQ(fake_ts->taken_calls(), strings{"ack A r6"});
    EXPECT_EQ(web.lines(),
              strings{std::string("ERR ") + k_connection + "data : next_param: unexpected char"});
    // The first object is 14 characters long, so the logged text must begin with the faulty object
    // and include all that followed it.
    EXPECT_NE(tm_test::read_file(inst.tmp.file("tm_web.log")).find("\n " + input.substr(14)),
              std::string::npos)
        << "the input that was not parsed";
    send(*c, R"({"cvit":["C"]})");
    EXPECT_EQ(fake_ts->taken_calls(), strings{"ack C r6"}) << "later input is read again";
}

TEST_F(DataStep, FileChangesAndRawData) {
    tm_ws_protocol_DATA* c = data("none");
    // Takes the first message with its snapshot out of the way, so that the next ones hold just
    // the notices and raw data.
    ok(*c);
    tm_ws_post_file_change(ws.get(), "(SCH)", "a.xml");
    tm_ws_post_file_change(ws.get(), "(SCH)", "b \"new\".xml");
    tm_ws_post_file_change(ws.get(), "(USR)", "users.xml");
    core->publish_raw("R1", "x\"y\n", 4);
    // Two notices share the key (SCH). The first goes out now and the second waits for the next
    // message, so neither file name is lost.
    EXPECT_EQ(items_of(ok(*c)),
              (strings{"[\"(SCH)\",\"a.xml\"]", "[\"(USR)\",\"users.xml\"]", "[\"#R1\",\"x\\\"y\\n\"]"}));
    EXPECT_EQ(items_of(ok(*c)), strings{"[\"(SCH)\",\"b \\\"new\\\".xml\"]"})
        << "one value per key and message";
    EXPECT_EQ(ok(*c), "");
    // A later connection gets the raw data that was kept.
    tm_ws_protocol_DATA* late = data("none");
    const strings items = items_of(ok(*late));
    EXPECT_EQ(find(items, "#R1"), "[\"#R1\",\"x\\\"y\\n\"]");
    EXPECT_EQ(find(items, "(SCH)"), "") << "notices are for the connections open when they came";
}

}  // namespace
