// The CRQ service without a socket: the readers of a query (parameters,
// times, tariffs, numbers) as tables; "CRQsvr" and "CRQch" through the
// runtime core's checks with their texts; and the answers a request target
// gets: current values in list and range mode with the channels' filters,
// the request errors and the targets closed without an answer, the answer
// limit, the server's time, the channels' descriptions, and archived values
// read from a measurement archive's file in the service's zone.
#include "devices/tm_crq.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "devices/tm_crq_request.h"
#include "tests/devices/crq_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_zone.h"

using crq_test::channel;
using crq_test::k_march;
using crq_test::ref;
using crq_test::service;

namespace {

// Pairs are taken from left to right and split at their first '=', so "t1=a=b?c" gives the value
// "a=b?c". A pair without '=' or without a name stops the reading but keeps what came before:
// "req=current&g1&g2=a2" yields req alone, and g2 is lost. An empty value is still an entry, which
// is why "req=" differs from a query without req in the map.
TEST(CrqRequest, ParametersOfAQuery) {
    const struct {
        const char* name;
        const char* query;
        std::map<std::string, std::string> params;
    } rows[] = {
        {"in order", "req=current&g1=a1&g2=a2", {{"req", "current"}, {"g1", "a1"}, {"g2", "a2"}}},
        {"the first occurrence wins", "req=archive&req=current", {{"req", "archive"}}},
        {"an empty value", "req=&g1=a1", {{"req", ""}, {"g1", "a1"}}},
        {"a value holding '=' and '?'", "t1=a=b?c", {{"t1", "a=b?c"}}},
        {"no percent-decoding", "g1=a%31+b", {{"g1", "a%31+b"}}},
        {"a pair without '=' ends them", "req=current&g1&g2=a2", {{"req", "current"}}},
        {"an empty pair ends them", "req=current&&g2=a2", {{"req", "current"}}},
        {"an empty name ends them", "req=current&=x&g2=a2", {{"req", "current"}}},
        {"a trailing '&'", "req=gettime&", {{"req", "gettime"}}},
        {"nothing", "", {}},
        {"a lone '/'", "/", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_crq_params(r.query), r.params);
    }
}

// The digits are fields of local time, and the result is UTC in milliseconds: the fields read as
// UTC plus zone_west seconds. 15:34:56 with -10800 becomes 12:34:56 UTC. Text with fewer than six
// readable fields gives exactly 0 with no zone added, so callers see the same 0 in any zone.
TEST(CrqRequest, TimesInAZone) {
    // 2024-03-01 12:34:56.789 UTC.
    const long long t = 1709296496789LL;
    // zone_west counts seconds west of UTC, so zones east of it are negative. The part after the
    // point is a whole number of milliseconds and not a decimal fraction: ".7" adds 7 ms, hence t
    // - 789 + 7 = t - 782. Month 13 of 2024 is carried over to 1 January 2025 rather than refused.
    const struct {
        const char* name;
        const char* text;
        int zone_west;
        long long ms;
    } rows[] = {
        {"with milliseconds", "20240301123456.789", 0, t},
        {"without", "20240301123456", 0, t - 789},
        {"a point alone", "20240301123456.", 0, t - 789},
        {"one digit of milliseconds", "20240301123456.7", 0, t - 782},
        {"a further character ignored", "20240301123456.789Z", 0, t},
        {"a fourth digit ignored", "20240301123456.7891", 0, t},
        {"UTC+3", "20240301153456.789", -10800, t},
        {"UTC-5", "20240301073456.789", 18000, t},
        {"blanks before the fields, as scanf reads them", "2024 03 01 12 34 56", 0, t - 789},
        {"a month that carries into the year", "20241301000000", 0, 1735689600000LL},
        {"empty", "", 0, 0},
        {"empty in a zone", "", -10800, 0},
        {"five fields", "202403011234", 0, 0},
        {"a letter in a field", "2024O301123456", 0, 0},
        {"no digits", "now", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_crq_time(r.text, r.zone_west), r.ms);
    }
}

// The three readers never report an error: unusable text turns into an empty mask, code 0 or a
// number, and the request goes on with that.
TEST(CrqRequest, TariffsIntervalsAndNumbers) {
    // A tariff is one bit of a 16-bit mask, moved up by the shift. "all" is 0x01F8, bits 3 to 8,
    // which makes six bits for the tariffs 0 to 5 that the crqt check admits.
    const auto bit = [](int tariff) { return static_cast<uint16_t>(1 << (tm_crq_tariff_shift + tariff)); };
    // At most six numbers are read, so the 0 at the seventh place of "5,5,5,5,5,5,0" adds nothing.
    // A blank before a number is skipped, but one before the comma ends the list: "1, 3" gives
    // both tariffs and "1 ,3" just the first. 65536 comes out as tariff 0, as a number cut to 16
    // bits does, while 9 and -1 set no bit.
    const struct {
        const char* text;
        uint16_t mask;
    } tariffs[] = {
        {"all", 0x01F8},
        {"2", bit(2)},
        {"1,3", static_cast<uint16_t>(bit(1) | bit(3))},
        {"1,3,9", static_cast<uint16_t>(bit(1) | bit(3))},
        {"1, 3", static_cast<uint16_t>(bit(1) | bit(3))},
        {"1 ,3", bit(1)},
        {"5,5,5,5,5,5,0", bit(5)},
        {"1,x,3", bit(1)},
        {"-1", 0},
        {"65536", bit(0)},
        {"ALL", 0},
        {"", 0},
    };
    for (const auto& r : tariffs) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(tm_crq_tariff_mask(r.text), r.mask);
    }
    // The codes are the values of a channel's crqi, so "main" finds channels with crqi 2. Names
    // are compared with their case, and an unknown name gives the same 0 as "-", meaning no
    // interval.
    const struct {
        const char* name;
        int code;
    } intervals[] = {{"-", 0},    {"short", 1}, {"main", 2}, {"day", 3}, {"month", 4},
                     {"year", 5}, {"Day", 0},   {"", 0},     {"week", 0}};
    for (const auto& r : intervals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_crq_interval_code(r.name), r.code);
    }
    // The default stands in for empty text only. Text without digits gives 0 even when the default
    // is 1, digits before a letter count, and a number too long is held at 999999999999.
    EXPECT_EQ(tm_crq_number("", 999999), 999999);
    EXPECT_EQ(tm_crq_number("12", 1), 12);
    EXPECT_EQ(tm_crq_number("12x", 1), 12);
    EXPECT_EQ(tm_crq_number("-3", 1), -3);
    EXPECT_EQ(tm_crq_number("x", 1), 0);
    EXPECT_EQ(tm_crq_number("99999999999999999999999", 1), 999999999999LL);
}

class Crq : public crq_test::fixture {};

// Within one service a channel is identified by its name together with interval, tariff and
// cumulative bit; the signal is not part of it. Two a1 on m1 and m2 therefore clash, while a1 with
// crqt 1 beside a plain a1 is accepted. Another service may use the same name again.
TEST_F(Crq, ChecksAndTheirTexts) {
    const std::string one = channel("a1", "m1");
    const struct {
        const char* name;
        std::string body;
        std::string error;  // "" when the checks pass
    } rows[] = {
        {"a service with a channel", service(one), ""},
        {"TZ -12", service(one, "TZ=\"-12\""), ""},
        {"TZ below -12", service(one, "TZ=\"-13\""), "TZ от -12 до 14"},
        {"TZ 14", service(one, "TZ=\"14\""), ""},
        {"TZ beyond 14", service(one, "TZ=\"15\""), "TZ от -12 до 14"},
        {"port 0", service(one, "port=\"0\""), "port от 1 до 65535"},
        {"port 65536", service(one, "port=\"65536\""), "port от 1 до 65535"},
        {"crqmax 0", service(one, "crqmax=\"0\""), "crqmax от 1 до 1024"},
        {"crqmax 1024", service(one, "crqmax=\"1024\""), ""},
        {"crqmax 1025", service(one, "crqmax=\"1025\""), "crqmax от 1 до 1024"},
        {"log 3", service(one, "log=\"3\""), "log от 0 до 2"},
        {"log_sz 0", service(one, "log_sz=\"0\""), "log_sz от 1 до 10000"},
        {"crqi 6", service(channel("a1", "m1", "crqi=\"6\"")), "crqi от 0 до 5"},
        {"crqt -1", service(channel("a1", "m1", "crqt=\"-1\"")), "crqt от 0 до 5"},
        {"no channel name", service(channel("", "m1")), "нужен crqc"},
        {"no signal", service(channel("a1", "")), "пустой sig"},
        {"an unknown signal", service(channel("a1", "zz")), "нет сигнала zz"},
        {"a channel in a folder", service(ref("folder", "F", "", one)), ""},
        {"a channel outside a service", ref("folder", "F", "", one),
         "родитель должен быть 'CRQsvr' : 'CRQch'"},
        {"a name twice with the same flags", service(one + channel("a1", "m2")),
         "уже есть CRQch имя 'a1' : 'CRQsvr'"},
        {"with an interval", service(channel("a1", "m1", "crqi=\"2\"") + channel("a1", "m2", "crqi=\"2\"")),
         "уже есть CRQch имя 'a1', архивный интервал 'main' : 'CRQsvr'"},
        {"cumulative", service(channel("a1", "m1", "crqn=\"1\"") + channel("a1", "m2", "crqn=\"1\"")),
         "уже есть CRQch имя 'a1', накопительный итог : 'CRQsvr'"},
        {"both",
         service(channel("a1", "m1", "crqi=\"3\" crqn=\"1\"") + channel("a1", "m2", "crqi=\"3\" crqn=\"1\"")),
         "уже есть CRQch имя 'a1', архивный интервал 'day', накопительный итог : 'CRQsvr'"},
        {"the same tariff is the same flags",
         service(channel("a1", "m1", "crqt=\"4\"") + channel("a1", "m2", "crqt=\"4\"")),
         "уже есть CRQch имя 'a1'"},
        {"a name with another tariff", service(one + channel("a1", "m2", "crqt=\"1\"")), ""},
        {"a name with another interval", service(one + channel("a1", "m2", "crqi=\"1\"")), ""},
        {"a name cumulative and not", service(one + channel("a1", "e1", "crqn=\"1\"")), ""},
        {"a name in two services",
         service(one) + ref("CRQsvr", "D", "var_ok=\"t1\" port=\"2\" crqmax=\"1\" log_sz=\"1\"", one), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string errors = load(r.body);
        // A row that should pass allows no error text at all. A failing row is searched for its
        // text, so words the core puts around it do not matter.
        if (r.error.empty()) {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}

TEST_F(Crq, SettingsTitleAndLog) {
    // Both log modes must give the service a log; the load further down, without the attribute,
    // must give none.
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(load(service(channel("a1", "m1"),
                               "ip=\"127.0.0.1\" port=\"2048\" crqmax=\"3\" https=\"1\" log=\"" +
                                   std::to_string(mode) + "\"")),
                  "");
        EXPECT_EQ(crq()->address(), "127.0.0.1");
        EXPECT_EQ(crq()->port(), 2048);
        EXPECT_TRUE(crq()->tls());
        // The limit is kept in bytes: crqmax 3 is 3 * 1024 = 3072.
        EXPECT_EQ(crq()->answer_limit(), 3072);
        ASSERT_NE(crq()->log(), nullptr);
        // The core of the tests puts every object's log in the temporary folder.
        EXPECT_EQ(crq()->log()->file_path(), tm_path_log_file("cok", true));
        EXPECT_EQ(crq()->as_started(), static_cast<i_started*>(crq()));
    }
    ASSERT_EQ(load(service(channel("a1", "m1"))), "");
    EXPECT_EQ(crq()->log(), nullptr);
    EXPECT_FALSE(crq()->tls());
    // The list mixes the service and its channel, so the channel is picked out by its tag. One
    // channel is loaded, so keeping the last match is enough.
    tm_ref* ch = nullptr;
    for (tm_ref* r : core->objects) {
        if (r->tag() == "CRQch") ch = r;
    }
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->title(), "m1 a1 a1");
}

// Values set as CALC sets them: m1 12.5, m2 -3.25 (one digit), m3 7
// invalid and by hand.
class CrqCurrent : public crq_test::fixture {
protected:
    // a1 exists four times with different flags, which the duplicate check permits, so a request
    // must choose by flags and not by name alone. a10 tells order by number from order by text, B7
    // and 1x have a type that is no small letter, and a1000000 lies beyond the default index
    // range.
    void SetUp() override {
        ASSERT_EQ(load(service(channel("a1", "m1") + channel("a2", "m2") + channel("a3", "m3") +
                               channel("b1", "m1") + channel("a10", "m2") + channel("z5", "m3") +
                               channel("B7", "m1") + channel("1x", "m1") + channel("a1", "m2", "crqt=\"1\"") +
                               channel("a1", "m3", "crqi=\"1\"") + channel("a1", "e1", "crqn=\"1\"") +
                               channel("a1000000", "m1"))),
                  "");
        set("m1", 12.5);
        set("m2", -3.25);
        set("m3", 7, aBAD | aHAND);
    }
};

// A non-empty g1 selects list mode: names are looked up in the order asked until the first g that
// is absent or empty. Otherwise the channels are walked by type and then by index, filtered by the
// first letter of type and by n1 and n2, both inclusive. Types sort by character code, so B7 comes
// before a1, and a10 follows a3.
TEST_F(CrqCurrent, ListAndRangeModes) {
    const std::string head = "ShortChanName,Value,State\r\n";
    const std::string a1 = "A1,12.5,0\r\n";
    // -3.25 is exact in binary, so -3.3 shows that a half is rounded away from zero; a plain
    // printf with one digit would give -3.2 by rounding to even.
    const std::string a2 = "A2,-3.3,0\r\n";
    // State is the signal's whole flag word in decimal: 16385 is 16384 for aHAND plus 1 for aBAD.
    // A whole value is written without a decimal point.
    const std::string a3 = "A3,7,16385\r\n";
    const std::string a10 = "A10,-3.3,0\r\n";
    // 1x has no digits after its first character, so its index is 0. The default range starts
    // above that, which keeps it out of the full listing; n1=0 brings it in, under the name built
    // from type and index, "10", where list mode answers "1x".
    const struct {
        const char* name;
        const char* target;
        std::string text;
    } rows[] = {
        {"list mode", "/crq?req=current&g1=a1&g2=a2", head + a1 + a2},
        {"a missing g3 ends the list", "/crq?req=current&g1=a1&g2=a2&g4=a3", head + a1 + a2},
        {"an empty one too", "/crq?req=current&g1=a1&g2=&g3=a2", head + a1},
        {"the order asked", "/crq?req=current&g1=a3&g2=a1", head + a3 + a1},
        {"an unknown name answers nothing", "/crq?req=current&g1=q9&g2=a2", head + a2},
        {"a name asked twice", "/crq?req=current&g1=a2&g2=a2", head + a2 + a2},
        {"a name that is no letter", "/crq?req=current&g1=1x", head + "1x,12.5,0\r\n"},
        {"a name with a capital", "/crq?req=current&g1=B7", head + "B7,12.5,0\r\n"},
        {"every type in letter order", "/crq?req=current",
         head + "B7,12.5,0\r\n" + a1 + a2 + a3 + a10 + "B1,12.5,0\r\nZ5,7,16385\r\n"},
        {"an empty g1 is range mode",
         "/crq?req=current&g1=", head + "B7,12.5,0\r\n" + a1 + a2 + a3 + a10 + "B1,12.5,0\r\nZ5,7,16385\r\n"},
        {"one type", "/crq?req=current&type=a", head + a1 + a2 + a3 + a10},
        {"its first letter counts", "/crq?req=current&type=abc", head + a1 + a2 + a3 + a10},
        {"a range", "/crq?req=current&type=a&n1=2&n2=3", head + a2 + a3},
        {"from n1 on", "/crq?req=current&type=a&n1=3", head + a3 + a10},
        {"up to n2", "/crq?req=current&n2=1", head + a1 + "B1,12.5,0\r\n"},
        {"n1 above n2", "/crq?req=current&n1=5&n2=2", head},
        {"the default range ends at 999999", "/crq?req=current&type=a&n1=999999", head},
        {"an index beyond it when asked", "/crq?req=current&type=a&n1=1000000&n2=1000000",
         head + "A1000000,12.5,0\r\n"},
        {"a type without channels", "/crq?req=current&type=q", head},
        {"range mode names a row by type and index", "/crq?req=current&n1=0&n2=0", head + "10,12.5,0\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(answer(r.target), r.text);
    }
}

// "current" lists only the channels without interval, tariff and cumulative
// bit; the value is read at the request.
TEST_F(CrqCurrent, OnlyPlainChannelsAndTheValueOfTheMoment) {
    // Four channels are called a1, yet one row comes back, the one of the channel without flags.
    EXPECT_EQ(answer("/crq?req=current&g1=a1"), "ShortChanName,Value,State\r\nA1,12.5,0\r\n");
    set("m1", 0.004, aBAD | aREPL);
    // 0.004 rounds to zero and is written as a bare "0", and the replaced and bad flags are passed
    // on in State unchanged.
    EXPECT_EQ(answer("/crq?req=current&g1=a1"), "ShortChanName,Value,State\r\nA1,0,163841\r\n");
    set("m1", std::numeric_limits<double>::infinity());
    // An infinite value is written as 0, so the answer stays numeric. State still holds the flags
    // as set, here none.
    EXPECT_EQ(answer("/crq?req=current&g1=a1"), "ShortChanName,Value,State\r\nA1,0,0\r\n");
}

// A target has to start with "/crq" in small letters and carry a query, or it is closed;
// characters between "crq" and the first '?' are ignored. From there on mistakes are answered with
// a text. A second '?' belongs to the value, so "req=current?g1=a1" asks for a request named
// "current?g1=a1".
TEST_F(CrqCurrent, RequestErrorsAndTargetsClosed) {
    const struct {
        const char* name;
        const char* target;
        const char* text;
    } rows[] = {
        {"no req", "/crq?g1=a1", "error: no parameter 'req'"},
        {"an empty req", "/crq?req=&g1=a1", "error: no parameter 'req'"},
        {"a query of '/' alone", "/crq?/", "error: no parameter 'req'"},
        {"another req", "/crq?req=values", "error: request 'values' is not supported"},
        {"req in capitals", "/crq?req=Current", "error: request 'Current' is not supported"},
        {"a '?' in req", "/crq?req=current?g1=a1", "error: request 'current?g1=a1' is not supported"},
        {"more path after crq", "/crqdata?req=current&g1=a1", "ShortChanName,Value,State\r\nA1,12.5,0\r\n"},
        {"no query", "/crq", "(closed)"},
        {"no crq", "/index.html?req=current", "(closed)"},
        {"crq elsewhere", "/xcrq?req=current", "(closed)"},
        {"CRQ in capitals", "/CRQ?req=current", "(closed)"},
        {"too short", "/cr", "(closed)"},
        {"empty", "", "(closed)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(answer(r.target), r.text);
    }
}

// Past crqmax kB the whole answer becomes the too-long text: lines of 11
// and 12 bytes under a header of 27 take A1 to A83 within 1024 bytes.
TEST_F(Crq, TheAnswerLimit) {
    std::string channels;
    for (int i = 1; i <= 100; ++i) channels += channel("a" + std::to_string(i), "m1");
    ASSERT_EQ(load(service(channels, "crqmax=\"1\"")), "");
    set("m1", 12.5);
    const std::string within = answer("/crq?req=current&n2=83");
    // 27 for the header, 9 lines of 11 for A1 to A9 and 74 lines of 12 for A10 to A83 make 27 + 99
    // + 888 = 1014.
    EXPECT_EQ(within.size(), 1014u);
    EXPECT_EQ(within.substr(within.size() - 12), "A83,12.5,0\r\n");
    // A84 would bring it to 1026, above 1024. Rows already gathered are dropped, so a client never
    // takes a shortened list for a full one.
    EXPECT_EQ(answer("/crq?req=current&n2=84"), "error: too long answer, more 1 kB");
    EXPECT_EQ(answer("/crq?req=current"), "error: too long answer, more 1 kB");
    // The limit holds for descriptions as well: at 32 bytes or more per channel, a hundred of them
    // are far past 1024.
    EXPECT_EQ(answer("/crq?req=chan_info"), "error: too long answer, more 1 kB");
}

TEST_F(Crq, TheServersTimeOnTheMovedClock) {
    // POSIX zone strings count westwards, so "UTC-3" is three hours ahead of UTC and 12:34:56 UTC
    // reads 15:34:56. The service's TZ of -5 would have given 07:34:56, so the two cannot be
    // confused.
    tm_test::tz_guard zone("UTC-3");
    tm_test::moved_clock clock(1709296496789LL);
    ASSERT_EQ(load(service(channel("a1", "m1"), "TZ=\"-5\"")), "");
    EXPECT_EQ(answer("/crq?req=gettime"), "01-03-2024 15:34:56.789") << "local time, whatever TZ says";
    // 56.789 s plus 1.211 s is exactly 58 s, which also checks the carry and that zero
    // milliseconds keep their three digits.
    clock.advance_ms(1211);
    EXPECT_EQ(answer("/crq?req=gettime&g1=a1"), "01-03-2024 15:34:58.000");
}

TEST_F(Crq, ChannelDescriptions) {
    ASSERT_EQ(load(service(channel("a1", "m1") + channel("a1", "m2", "crqt=\"1\"") + channel("a2", "m3") +
                           channel("b1", "m1", "crqi=\"4\""))),
              "");
    const std::string a1 = "Name=A1\r\nUnits=кВт\r\nArc=YES\r\n";
    const std::string a2 = "Name=A2\r\nUnits=\r\nArc=NO\r\n";
    const std::string b1 = "Name=B1\r\nUnits=кВт\r\nArc=YES\r\n";
    EXPECT_EQ(answer("/crq?req=chan_info&g1=a1&g2=a2"), a1 + a2) << "a name once, whatever its channels";
    // Unlike "current", the descriptions include channels with flags: b1 has nothing but a monthly
    // channel and is still listed, and the two channels of a1 share one entry.
    EXPECT_EQ(answer("/crq?req=chan_info"), a1 + a2 + b1);
    EXPECT_EQ(answer("/crq?req=chan_info&type=b"), b1);
}

// The stored rows of m1 (two within the first minute of March, one before
// and one an hour after), m2, m3 and e1, read by channels of every kind.
class CrqArchive : public crq_test::fixture {
protected:
    // Each kind of a1 reads its own signal, so the values tell which channel answered: 12.5 and 13
    // the plain one, 1.5 tariff 1, 7 interval main, 100.25 the cumulative one. b2 reads m1 again
    // and is told apart by its name and tariff.
    void load_with(const std::string& attrs) {
        ASSERT_EQ(load(service(channel("a1", "m1") + channel("a1", "m2", "crqt=\"1\"") +
                                   channel("a1", "m3", "crqi=\"2\"") + channel("a1", "e1", "crqn=\"1\"") +
                                   channel("b2", "m1", "crqt=\"2\""),
                               attrs)),
                  "");
        // k_march is midnight UTC on 1 March 2024. The first row of m1 lies a second before it and
        // the last an hour after, so both fall outside the minute asked for, and either one in an
        // answer shows a bound that failed.
        ASSERT_TRUE(archive_of({{"m1", k_march - 1000, 11, 0},
                                {"m1", k_march + 10000, 12.5, 0},
                                {"m1", k_march + 20000, 13, aBAD},
                                {"m1", k_march + 3600000, 14, 0},
                                {"m2", k_march + 15000, 1.5, 0},
                                {"m3", k_march + 30000, 7, 0},
                                {"e1", k_march + 40000, 100.25, 0}}));
    }
    const std::string head = "ShortChanName,Value,State,Time\r\n";
    const std::string m1 = "A1,12.5,0,01-03-2024 00:00:10.000\r\nA1,13,1,01-03-2024 00:00:20.000\r\n";
    const std::string range = "&t1=20240301000000&t2=20240301000100";
};

// A channel answers when its interval, its tariff and its cumulative bit all fit the request;
// "total" asks for the cumulative bit and "archive" for its absence. Without a tariff parameter
// only tariff 0 fits and the Tariff column is left out. Rows are grouped by channel and not merged
// by time: with tariff=all, 00:00:20 of tariff 0 stands before 00:00:15 of tariff 1.
TEST_F(CrqArchive, BetweenTwoTimesByKind) {
    load_with("TZ=\"0\"");
    const std::string tariffs = "ShortChanName,Value,State,Time,Tariff\r\n";
    // An unreadable or absent time is 0, with opposite effects at the two ends: a short t1 opens
    // the range back to 1970 and lets in the row of 29 February, whereas a missing t2 ends it
    // before it begins and leaves just the header.
    const struct {
        const char* name;
        std::string query;
        std::string text;
    } rows[] = {
        {"archive", "req=archive&g1=a1" + range, head + m1},
        {"the bounds are inclusive", "req=archive&g1=a1&t1=20240301000010&t2=20240301000020", head + m1},
        {"milliseconds of t1", "req=archive&g1=a1&t1=20240301000010.001&t2=20240301000100",
         head + "A1,13,1,01-03-2024 00:00:20.000\r\n"},
        {"a t1 of fewer fields is 0", "req=archive&g1=a1&t1=2024030100&t2=20240301000100",
         head + "A1,11,0,29-02-2024 23:59:59.000\r\n" + m1},
        {"no t2: nothing", "req=archive&g1=a1&t1=20240301000000", head},
        {"an interval", "req=archive&g1=a1&interval=main" + range,
         head + "A1,7,0,01-03-2024 00:00:30.000\r\n"},
        {"an unknown interval is none", "req=archive&g1=a1&interval=week" + range, head + m1},
        {"total: the cumulative one", "req=total&g1=a1" + range,
         head + "A1,100.25,0,01-03-2024 00:00:40.000\r\n"},
        {"total with an interval: none", "req=total&g1=a1&interval=short" + range, head},
        {"a tariff", "req=archive&g1=a1&tariff=1" + range,
         tariffs + "A1,1.5,0,01-03-2024 00:00:15.000,1\r\n"},
        {"every tariff, in registration order", "req=archive&g1=a1&tariff=all" + range,
         tariffs + "A1,12.5,0,01-03-2024 00:00:10.000,0\r\nA1,13,1,01-03-2024 00:00:20.000,0\r\n"
                   "A1,1.5,0,01-03-2024 00:00:15.000,1\r\n"},
        {"range mode with tariffs", "req=archive&tariff=0,2" + range,
         tariffs + "A1,12.5,0,01-03-2024 00:00:10.000,0\r\nA1,13,1,01-03-2024 00:00:20.000,0\r\n"
                   "B2,12.5,0,01-03-2024 00:00:10.000,2\r\nB2,13,1,01-03-2024 00:00:20.000,2\r\n"},
        {"tariff 0 alone without the column", "req=archive&type=b" + range, head},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(answer("/crq?" + r.query), r.text);
    }
}

// One zone serves both to read t1 and t2 and to print the times. The attribute counts hours east
// of UTC, so with TZ 3 the stored midnight is asked for and printed as 03:00. The system's zone is
// set five hours ahead, unlike either attribute value, so a service that used it in place of its
// own TZ would miss the rows.
TEST_F(CrqArchive, TimesInTheServicesZone) {
    tm_test::tz_guard zone("UTC-5");
    const struct {
        const char* name;
        const char* attrs;
        const char* range;
        std::string text;
    } rows[] = {
        {"TZ 3", "TZ=\"3\"", "&t1=20240301030000&t2=20240301030100",
         "A1,12.5,0,01-03-2024 03:00:10.000\r\nA1,13,1,01-03-2024 03:00:20.000\r\n"},
        {"TZ 3 does not read UTC", "TZ=\"3\"", "&t1=20240301000000&t2=20240301000100", ""},
        {"TZ -5", "TZ=\"-5\"", "&t1=20240229190000&t2=20240229190100",
         "A1,12.5,0,29-02-2024 19:00:10.000\r\nA1,13,1,29-02-2024 19:00:20.000\r\n"},
        {"the system's zone", "", "&t1=20240301050000&t2=20240301050100",
         "A1,12.5,0,01-03-2024 05:00:10.000\r\nA1,13,1,01-03-2024 05:00:20.000\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // TZ belongs to the service, so each row needs its own load, and the archive is filled
        // again with it.
        load_with(r.attrs);
        EXPECT_EQ(answer(std::string("/crq?req=archive&g1=a1") + r.range), head + r.text);
    }
}

TEST_F(CrqArchive, TheLimitCutsWithinAChannel) {
    // With a single channel the limit can be reached only between its rows. The header has 32
    // bytes and a row 35, so 40 rows come to 32 + 1400 = 1432, and the 29th is the first to pass
    // 1024.
    ASSERT_EQ(load(service(channel("a1", "m1"), "TZ=\"0\" crqmax=\"1\"")), "");
    std::vector<crq_test::row> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({"m1", k_march + i * 1000, 12.5, 0});
    ASSERT_TRUE(archive_of(rows));
    EXPECT_EQ(answer("/crq?req=archive&g1=a1" + range), "error: too long answer, more 1 kB");
    // Both bounds are inclusive, so seconds 0 to 20 are 21 rows and 32 + 735 = 767 bytes.
    EXPECT_EQ(answer("/crq?req=archive&g1=a1&t1=20240301000000&t2=20240301000020").size(), 32u + 21 * 35)
        << "21 lines are within";
}

TEST_F(Crq, WithoutAMeasurementArchive) {
    ASSERT_EQ(load(service(channel("a1", "m1") + channel("a2", "m2"))), "");
    const std::string range = "&t1=20240301000000&t2=20240301000100";
    // With no archive the error prefix stands before the header already built, and no row follows.
    EXPECT_EQ(answer("/crq?req=archive&g1=a1" + range), "error: ShortChanName,Value,State,Time\r\n");
    // Neither channel is cumulative, so the total finds nothing to read and the lack of an archive
    // does not show.
    EXPECT_EQ(answer("/crq?req=total&g1=a1&tariff=all" + range), "ShortChanName,Value,State,Time,Tariff\r\n")
        << "no channel, no archive asked";
    // An archive that is not open answers its own text.
    tm_db_test::test_archive closed(core.get(), inst.tmp.file("ti.sqlite"));
    // The core takes a plain pointer to a local object, so it has to be taken back before this
    // test ends.
    core->archive = &closed;
    EXPECT_EQ(answer("/crq?req=archive&g1=a1" + range), "error: БД архива закрыта");
    // m2 was never set here, and such a signal reads as 0 with the bad flag, State 1.
    EXPECT_EQ(answer("/crq?req=current&g1=a2"), "ShortChanName,Value,State\r\nA2,0,1\r\n")
        << "current values need no archive";
    // The local archive is destroyed when the body ends, while the core lives on in the fixture
    // and would keep a dangling pointer through its teardown. The checks above are EXPECT, so a
    // failed one still reaches this line.
    core->archive = nullptr;
}

}  // namespace
