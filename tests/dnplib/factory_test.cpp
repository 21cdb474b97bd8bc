#include "dnplib/factory.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dnplib/auth_object.h"
#include "tests/dnplib/dnp_test_support.h"

using dnp::Bytes;
using dnp::DnpObject;
using dnp_test::hex;
using dnp_test::q;

namespace {

// A factory for station 3 with its statistics, and the master's loop over
// the object headers of a fragment body.
class Body {
public:
    Body() : factory(&events), station(3, &events, &level) {}
    // Parses every header of body; the last object decoded without an index.
    DnpObject* parse(Bytes& body) {
        DnpObject* last = nullptr;
        for (int i = 0; i < 100 && !body.empty(); ++i) {
            dnp::ObjectHeader oh;
            oh.decode(body, station.stats);
            last = factory.decode(oh, body, 3, station.stats);
            if (last && oh.group == 51) factory.setCto(last->time);
        }
        return last;
    }
    DnpObject* parse(const std::string& hexBody) {
        Bytes b = q(hexBody);
        DnpObject* last = parse(b);
        EXPECT_TRUE(b.empty());
        return last;
    }
    // The failure code, or 0.
    int failure(Bytes& b) {
        try {
            parse(b);
        } catch (int code) {
            return code;
        }
        return 0;
    }
    std::vector<std::string> points() const {
        std::vector<std::string> out;
        for (const auto& o : events.objects)
            out.push_back(std::to_string(o.index) + ":" + std::to_string(static_cast<long long>(o.value)));
        return out;
    }

    int level = 1;
    dnp_test::Events events;
    dnp::Factory factory;
    dnp_test::StationStats station;
};

TEST(DnpFactory, PackedBinaryInputs) {
    Body b;
    EXPECT_EQ(b.parse("01 01 00 00 09 A5 01"), nullptr);
    const std::vector<std::string> want = {"0:1", "1:0", "2:1", "3:0", "4:0",
                                           "5:1", "6:0", "7:1", "8:1", "9:0"};
    EXPECT_EQ(b.points(), want);
    EXPECT_EQ(b.events.objects[0].flags, 0x81);
    EXPECT_EQ(b.events.objects[1].flags, 0x01);
    EXPECT_EQ(b.events.objects[0].pointType, 0);
    EXPECT_EQ(b.events.traces, (std::vector<std::string>{"begin 3 0", "end"}));
    EXPECT_TRUE(b.events.info("MS (3) Info: Decoding: 10 object(s)"));
}

TEST(DnpFactory, PackedDoubleBitInputs) {
    Body b;
    b.parse("03 01 00 00 04 9E 02");
    EXPECT_EQ(b.points(), (std::vector<std::string>{"0:2", "1:3", "2:1", "3:2", "4:2"}));
    EXPECT_EQ(b.events.objects[1].flags, 0xC1);
    EXPECT_EQ(b.events.objects[0].pointType, 1);
    EXPECT_EQ(b.events.traces, (std::vector<std::string>{"begin 3 1", "end"}));
}

TEST(DnpFactory, Qualifiers) {
    {
        SCOPED_TRACE("0x17: 8-bit indexes");
        Body b;
        EXPECT_EQ(b.parse("1E 02 17 02 05 01 E8 03 09 01 FF FF"), nullptr);
        EXPECT_EQ(b.points(), (std::vector<std::string>{"5:1000", "9:-1"}));
    }
    {
        SCOPED_TRACE("0x28: 16-bit indexes and count");
        Body b;
        b.parse("1E 01 28 01 00 34 12 01 10 00 00 00");
        EXPECT_EQ(b.points(), (std::vector<std::string>{"4660:16"}));
    }
    {
        SCOPED_TRACE("0x01: 16-bit start and stop");
        Body b;
        b.parse("14 06 01 FE FF FF FF 01 00 02 00");
        EXPECT_EQ(b.points(), (std::vector<std::string>{"65534:1", "65535:2"}));
    }
    {
        SCOPED_TRACE("0x07 without indexes: the last object");
        Body b;
        DnpObject* last = b.parse("34 02 07 01 2C 01");
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->intValue(), 300);
        EXPECT_TRUE(b.events.objects.empty());
        EXPECT_EQ(b.events.traces, (std::vector<std::string>{"begin 3 6", "end"}));
    }
    {
        SCOPED_TRACE("0x5B: a sized object");
        Body b;
        DnpObject* last = b.parse("78 01 5B 01 0A 00 07 00 00 01 04 01 AA BB CC DD");
        ASSERT_NE(last, nullptr);
        const dnp::Challenge* c = dynamic_cast<const dnp::Challenge*>(last);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->csq, 7u);
        EXPECT_EQ(hex(c->challengeData), "AA BB CC DD");
        EXPECT_TRUE(b.events.objects.empty());
        EXPECT_TRUE(b.events.info("Decoding: 1 object of size 10"));
    }
}

TEST(DnpFactory, CommonTimeOfOccurrence) {
    Body b;
    // g51v1 at 1709251200000, then g2v3 events 10 s and 1 s later, then a
    // g2v2 event with its own time.
    b.parse(
        "33 01 07 01 00 84 4F F7 8D 01 02 03 17 02 00 01 10 27 01 81 E8 03 02 02 17 01 04 81 AB 89 67 45 23 "
        "01");
    ASSERT_EQ(b.events.objects.size(), 3u);
    EXPECT_EQ(b.events.objects[0].time, 1709251200000LL + 10000);
    EXPECT_EQ(b.events.objects[0].index, 0u);
    EXPECT_EQ(b.events.objects[1].time, 1709251200000LL + 1000);
    EXPECT_EQ(b.events.objects[1].value, 1.0);
    EXPECT_EQ(b.events.objects[2].time, 0x0123456789ABLL);
    // Double-bit relative-time events take it too.
    b.events.clear();
    b.parse("04 03 17 01 02 81 64 00");
    EXPECT_EQ(b.events.objects[0].time, 1709251200000LL + 100);
    EXPECT_EQ(b.events.objects[0].value, 2.0);
}

TEST(DnpFactory, FailureCodes) {
    struct Row {
        const char* name;
        const char* body;
        int code;
        const char* warning;
        const char* left;  // what stays of the body
    };
    const Row rows[] = {
        {"range code 2", "1E 02 02 00 00 00 00 01 00 00", 161, "MS (3) Warn: Unsupported Qualifier code 0x2",
         "00 00 00 00 01 00 00"},
        {"range code 9", "1E 02 09 01 00 00 00 01 00 00", 161, "Unsupported Qualifier code 0x9", nullptr},
        {"an index prefix with start and stop", "1E 02 10 00 00 01 00 00", 376, "Rx Unsupported Qualifier 16",
         nullptr},
        {"index size 3 with a count", "1E 02 37 01 00 00 00 00 01 00 00", 403, "Rx Unsupported Index Size 3",
         nullptr},
        {"no size prefix with range 11", "78 01 1B 01 00 01 02", 426, "Unsupported Qualifier code 0x1b",
         nullptr},
        {"all objects in a response", "3C 02 06", 442, "Rx Unsupported Qualifier 6", nullptr},
        {"g30v7 is not registered", "1E 07 00 00 00 01 00 00 01 02 00 00 01 02 03", 558,
         "Rx Unsupported Object grp=30 var=7", ""},
        {"g1v1 with a count of sized objects", "01 01 5B 01 01 00 81", 0, nullptr, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Body b;
        Bytes body = q(r.body);
        EXPECT_EQ(b.failure(body), r.code);
        EXPECT_TRUE(!r.warning || b.events.error(r.warning));
        if (r.left) {
            EXPECT_EQ(hex(body), r.left);
        }
    }
    // A stop index below the start is no range.
    Body b;
    Bytes body = q("1E 02 00 05 02 01 00 00");
    EXPECT_TRUE(dnp::isParseError(b.failure(body)));
}

// A response body with several headers; the offsets where one header's
// objects end.
const char* RESPONSE =
    "01 01 00 00 09 A5 01 "                             // packed binary inputs 0-9
    "1E 02 00 03 04 01 E8 03 01 FF FF "                 // g30v2 3-4
    "20 03 17 01 07 01 E8 03 00 00 00 84 4F F7 8D 01 "  // g32v3 index 7 with time
    "33 01 07 01 00 84 4F F7 8D 01 "                    // common time
    "02 03 17 02 00 01 10 27 01 81 E8 03 "              // two relative-time events
    "03 01 01 00 00 01 00 9E "                          // double-bit inputs 0-1
    "78 01 5B 01 0A 00 07 00 00 01 04 01 AA BB CC DD";
const size_t BOUNDARIES[] = {7, 18, 34, 44, 56, 64, 80};

TEST(DnpFactory, EveryProperPrefixOfAResponseRaisesTheParseError) {
    const Bytes whole = q(RESPONSE);
    ASSERT_EQ(whole.size(), BOUNDARIES[6]);
    const std::set<size_t> ends(std::begin(BOUNDARIES), std::end(BOUNDARIES));
    for (size_t k = 1; k < whole.size(); ++k) {
        SCOPED_TRACE(k);
        Body b;
        Bytes body(whole.data(), k);
        const int code = b.failure(body);
        if (ends.count(k))
            EXPECT_EQ(code, 0);
        else
            EXPECT_TRUE(dnp::isParseError(code)) << code;
        // Every header's trace is closed, whatever happened.
        int open = 0;
        for (const std::string& t : b.events.traces) open += t == "end" ? -1 : 1;
        EXPECT_EQ(open, 0);
    }
    Body b;
    Bytes body = whole;
    EXPECT_EQ(b.failure(body), 0);
    EXPECT_EQ(b.events.objects.size(), 10u + 2 + 1 + 2 + 2);
}

TEST(DnpObjects, EveryPrototypeRoundTrips) {
    dnp::Factory f(nullptr);
    EXPECT_EQ(f.objectMap().size(), 102u);
    for (const auto& entry : f.objectMap()) {
        SCOPED_TRACE("g" + std::to_string(entry.first >> 8) + "v" + std::to_string(entry.first & 0xFF));
        DnpObject& o = *entry.second;
        const bool sized = entry.first >> 8 == 120 && entry.first != (120 << 8 | 4);
        Bytes first;
        o.encode(first);
        Bytes in = first;
        if (sized)
            o.decodeSized(in, o.size());
        else
            o.decode(in);
        EXPECT_TRUE(in.empty());
        Bytes second;
        o.encode(second);
        EXPECT_EQ(hex(second), hex(first));
        EXPECT_FALSE(first.empty());
    }
}

}  // namespace
