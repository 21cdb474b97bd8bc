// Link frames against golden hex. The expected CRCs come from
// tests/dnplib/golden/dnp_crc.py, written from IEEE 1815 alone.
#include "dnplib/lpdu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_support.h"

using dnp::Bytes;
using dnp::LinkFrame;
using dnp::Stats;
using dnp_test::hex;
using dnp_test::q;

namespace {

// A receive frame bound to a data-link-shaped statistics table.
class Rx {
public:
    Rx() {
        for (int i = 0; i < dnp::DL_NUM_STATS; ++i) {
            table_[i] = Stats::Element{};
            table_[i].index = static_cast<uint8_t>(i);
            std::snprintf(table_[i].name, sizeof table_[i].name, "s%d", i);
            table_[i].type = Stats::COUNTER;
        }
        stats_ = Stats("DL 1 ", 1, &level_, table_, dnp::DL_NUM_STATS, &events, 10);
    }
    uint32_t stat(int i) const { return stats_.get(i); }
    dnp_test::Events events;
    LinkFrame frame{&stats_};

private:
    int level_ = 1;
    Stats::Element table_[dnp::DL_NUM_STATS];
    Stats stats_;
};

Bytes pattern(size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

struct Golden {
    const char* name;
    uint8_t dir, prm, fcb, fcv, fn;
    uint16_t dest, src;
    size_t data;  // octets of pattern() user data
    const char* wire;
};

const Golden goldens[] = {
    {"reset link, master 1024 to 1", 1, 1, 0, 0, 0, 1, 1024, 0, "05 64 05 C0 01 00 00 04 E9 21"},
    {"request link status", 1, 1, 0, 0, 9, 3, 1, 0, "05 64 05 C9 03 00 01 00 39 ED"},
    {"link status", 0, 0, 0, 0, 11, 1, 3, 0, "05 64 05 0B 01 00 03 00 B7 29"},
    {"ack", 0, 0, 0, 0, 0, 1, 3, 0, "05 64 05 00 01 00 03 00 F4 19"},
    {"nack", 0, 0, 0, 0, 1, 1, 3, 0, "05 64 05 01 01 00 03 00 F2 3A"},
    {"one octet of user data", 1, 1, 0, 0, 4, 3, 1, 1, "05 64 06 C4 03 00 01 00 3E 84 00 FF FF"},
    {"16 octets: one full block", 0, 1, 0, 0, 4, 1, 3, 16,
     "05 64 15 44 01 00 03 00 97 DD 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F EC 10"},
    {"17 octets: a block and one", 0, 1, 0, 0, 4, 1, 3, 17,
     "05 64 16 44 01 00 03 00 C7 4E 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F EC 10 10 94 4D"},
    {"32 octets: two full blocks", 0, 1, 0, 0, 4, 1, 3, 32,
     "05 64 25 44 01 00 03 00 D4 54 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F EC 10 10 11 12 13 14 15 "
     "16 17 "
     "18 19 1A 1B 1C 1D 1E 1F 27 03"},
};

TEST(DnpLinkFrame, CrcCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(LinkFrame::calcCrc(reinterpret_cast<const uint8_t*>(text), 9), 0xEA82);
    const Bytes header = q("05 64 05 C0 01 00 00 04 E9 21");
    EXPECT_TRUE(LinkFrame::checkCrc(header.data(), 10));
    EXPECT_FALSE(LinkFrame::checkCrc(header.data(), 9));
}

TEST(DnpLinkFrame, GoldenFramesBothWays) {
    for (const Golden& g : goldens) {
        SCOPED_TRACE(g.name);
        LinkFrame tx;
        if (g.data)
            tx.build(g.dir, g.prm, g.fcb, g.fcv, g.fn, g.dest, g.src, pattern(g.data));
        else
            tx.build(g.dir, g.prm, g.fcb, g.fcv, g.fn, g.dest, g.src);
        EXPECT_EQ(hex(tx.bytes()), g.wire);

        Rx rx;
        Bytes in = q(g.wire);
        ASSERT_TRUE(rx.frame.buildFromBytes(in));
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(rx.frame.getDir(), g.dir);
        EXPECT_EQ(rx.frame.getPrm(), g.prm);
        EXPECT_EQ(rx.frame.getFunctionCode(), g.fn);
        EXPECT_EQ(rx.frame.getDest(), g.dest);
        EXPECT_EQ(rx.frame.getSrc(), g.src);
        EXPECT_EQ(rx.frame.getLength(), 5 + g.data);
        EXPECT_EQ(rx.frame.expectedLength(), static_cast<int>(q(g.wire).size()));
        dnp::RxUserData ud;
        rx.frame.getUserData(ud);
        EXPECT_EQ(hex(ud.data), hex(pattern(g.data)));
        EXPECT_EQ(ud.src, g.src);
        EXPECT_EQ(ud.dest, g.dest);
        EXPECT_EQ(rx.stat(dnp::DL_RX_START_OCTETS), 1u);
        EXPECT_EQ(rx.stat(dnp::DL_CRC_ERRORS), 0u);
    }
}

TEST(DnpLinkFrame, LongestUserDataGivesLen255And292Octets) {
    LinkFrame tx;
    tx.build(0, 1, 0, 0, 4, 1, 3, pattern(250));
    const Bytes& f = tx.bytes();
    ASSERT_EQ(f.size(), 292u);
    EXPECT_EQ(hex(Bytes(f.data(), 10)), "05 64 FF 44 01 00 03 00 80 2F");
    const char* crcs[] = {"EC 10", "27 03", "7A 37", "B1 24", "C0 5F", "0B 4C", "56 78", "9D 6B",
                          "B4 8E", "7F 9D", "22 A9", "E9 BA", "98 C1", "53 D2", "0E E6", "DC A0"};
    for (int b = 0; b < 16; ++b) {
        SCOPED_TRACE(b);
        const size_t end = b < 15 ? 10 + 18 * (b + 1) : 292;
        EXPECT_EQ(hex(Bytes(f.data() + end - 2, 2)), crcs[b]);
    }
    EXPECT_EQ(LinkFrame::calculateLengthField(250), 255);
    EXPECT_EQ(LinkFrame::frameLength(255), 292);
    Rx rx;
    Bytes in = f;
    ASSERT_TRUE(rx.frame.buildFromBytes(in));
    dnp::RxUserData ud;
    rx.frame.getUserData(ud);
    EXPECT_EQ(hex(ud.data), hex(pattern(250)));
}

TEST(DnpLinkFrameDeath, UserDataOver250StopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, tm_test::death_test_style());
    EXPECT_DEATH(LinkFrame::calculateLengthField(251), "l <= 255");
    LinkFrame tx;
    EXPECT_DEATH(tx.build(0, 1, 0, 0, 4, 1, 3, pattern(251)), "l <= 255");
    EXPECT_DEATH(LinkFrame::checkCrc(nullptr, 2), "len > 2");
}

TEST(DnpLinkFrame, EveryProperPrefixWaits) {
    for (const Golden& g : goldens) {
        SCOPED_TRACE(g.name);
        const Bytes whole = q(g.wire);
        for (size_t k = 0; k < whole.size(); ++k) {
            SCOPED_TRACE(k);
            Rx rx;
            Bytes in(whole.data(), k);
            EXPECT_FALSE(rx.frame.buildFromBytes(in));
            EXPECT_TRUE(in.empty());
            Bytes rest(whole.data() + k, whole.size() - k);
            EXPECT_TRUE(rx.frame.buildFromBytes(rest));
            EXPECT_EQ(rx.stat(dnp::DL_LOST_BYTES), 0u);
            EXPECT_EQ(rx.stat(dnp::DL_CRC_ERRORS), 0u);
        }
        // One octet per read.
        Rx rx;
        int done = 0;
        for (size_t k = 0; k < whole.size(); ++k) {
            Bytes one(whole.data() + k, 1);
            done += rx.frame.buildFromBytes(one);
            EXPECT_TRUE(one.empty());
        }
        EXPECT_EQ(done, 1);
    }
}

TEST(DnpLinkFrame, RejectRules) {
    const char* good = "05 64 05 C9 03 00 01 00 39 ED";
    struct Row {
        const char* name;
        const char* wire;
        uint32_t crcErrors;
        bool corrupt;  // "corrupt message - start over"
    };
    const Row rows[] = {
        {"bad header CRC", "05 64 05 C9 03 00 01 00 39 EE", 1, true},
        {"header field changed", "05 64 05 C9 04 00 01 00 39 ED", 1, true},
        {"LEN 4 with a good CRC", "05 64 04 C9 03 00 01 00 DE 58", 0, true},
        {"bad CRC of a full last block",
         "05 64 15 44 01 00 03 00 97 DD 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F EC 11", 1, false},
        {"data changed in the first of two blocks",
         "05 64 25 44 01 00 03 00 D4 54 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0E EC 10 10 11 12 13 14 "
         "15 16 "
         "17 18 19 1A 1B 1C 1D 1E 1F 27 03",
         1, false},
        {"bad CRC of the second full block",
         "05 64 25 44 01 00 03 00 D4 54 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F EC 10 10 11 12 13 14 "
         "15 16 "
         "17 18 19 1A 1B 1C 1D 1E 1F 27 04",
         1, false},
        {"bad CRC of a short last block",
         "05 64 16 44 01 00 03 00 C7 4E 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F EC 10 10 94 4E", 1,
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Rx rx;
        Bytes in = q(r.wire);
        EXPECT_FALSE(rx.frame.buildFromBytes(in));
        EXPECT_EQ(rx.stat(dnp::DL_CRC_ERRORS), r.crcErrors);
        EXPECT_EQ(rx.events.info("corrupt message - start over"), r.corrupt);
        // The search starts over after the dropped frame.
        Bytes next = q(std::string(r.wire) + " " + good);
        Rx again;
        int found = 0;
        for (int i = 0; i < 4 && !next.empty(); ++i) found += again.frame.buildFromBytes(next);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(again.frame.getDest(), 3);
        EXPECT_EQ(again.frame.getFunctionCode(), 9);
    }
}

TEST(DnpLinkFrame, SearchForTheStart) {
    {
        SCOPED_TRACE("start octets split over two reads");
        Rx rx;
        Bytes a = q("AA 05");
        EXPECT_FALSE(rx.frame.buildFromBytes(a));
        EXPECT_TRUE(a.empty());
        Bytes b = q("64 05 C9 03 00 01 00 39 ED");
        EXPECT_TRUE(rx.frame.buildFromBytes(b));
        EXPECT_EQ(rx.stat(dnp::DL_LOST_BYTES), 1u);
        EXPECT_EQ(rx.stat(dnp::DL_RX_START_OCTETS), 1u);
    }
    {
        SCOPED_TRACE("05 05 64: the first 05 is lost");
        Rx rx;
        Bytes a = q("05 05 64 05 C9 03 00 01 00 39 ED");
        EXPECT_TRUE(rx.frame.buildFromBytes(a));
        EXPECT_EQ(rx.stat(dnp::DL_LOST_BYTES), 1u);
    }
    {
        SCOPED_TRACE("a lone 05, then something else");
        Rx rx;
        Bytes a = q("05");
        EXPECT_FALSE(rx.frame.buildFromBytes(a));
        Bytes b = q("11 05 64 05 C9 03 00 01 00 39 ED");
        EXPECT_TRUE(rx.frame.buildFromBytes(b));
        EXPECT_EQ(rx.stat(dnp::DL_LOST_BYTES), 1u);
    }
    {
        SCOPED_TRACE("a lone garbage octet");
        Rx rx;
        Bytes a = q("64");
        EXPECT_FALSE(rx.frame.buildFromBytes(a));
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(rx.stat(dnp::DL_LOST_BYTES), 1u);
    }
    {
        SCOPED_TRACE("two frames in one read come out one per call");
        Rx rx;
        Bytes a = q("05 64 05 C9 03 00 01 00 39 ED 05 64 05 0B 01 00 03 00 B7 29");
        EXPECT_TRUE(rx.frame.buildFromBytes(a));
        EXPECT_EQ(a.size(), 10u);
        rx.frame.clear();
        EXPECT_TRUE(rx.frame.buildFromBytes(a));
        EXPECT_EQ(rx.frame.getFunctionCode(), 11);
    }
}

TEST(DnpLinkFrame, OneCallOnANoisyLineIsBounded) {
    Bytes noise;
    for (int i = 0; i < 3000; ++i) noise.push_back(0x11);
    Rx rx;
    EXPECT_FALSE(rx.frame.buildFromBytes(noise));
    // 50 passes of at most 50 octets each.
    EXPECT_EQ(noise.size(), 500u);
    EXPECT_EQ(rx.stat(dnp::DL_LOST_BYTES), 2500u);
}

TEST(DnpLinkFrame, DescribeAndHexText) {
    struct Row {
        const char* wire;
        const char* text;
    };
    const Row rows[] = {
        {"05 64 05 00 01 00 03 00 F4 19", "ACK [Dir:0,Prm:0,Fcv:0] Len=5, Dest=1, Src=3\n"},
        {"05 64 05 0B 01 00 03 00 B7 29", "Link Status [Dir:0,Prm:0,Fcv:0] Len=5, Dest=1, Src=3\n"},
        {"05 64 05 C9 03 00 01 00 39 ED", "Request Link Status [Dir:1,Prm:1,Fcv:0] Len=5, Dest=3, Src=1\n"},
        {"05 64 05 C0 01 00 00 04 E9 21", "Undefined [Dir:1,Prm:1,Fcv:0] Len=5, Dest=1, Src=1024\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.wire);
        Rx rx;
        Bytes in = q(r.wire);
        ASSERT_TRUE(rx.frame.buildFromBytes(in));
        EXPECT_EQ(rx.frame.describe(), r.text);
    }
    LinkFrame tx;
    tx.build(1, 1, 1, 1, 3, 3, 1);
    char buf[64];
    EXPECT_STREQ(tx.hexText(buf, sizeof buf), "05 64 05 f3 03 00 01 00 b3 4c ");
    EXPECT_EQ(tx.getFcb(), 1);
    EXPECT_EQ(tx.getFcv(), 1);
    EXPECT_EQ(tx.getDataFlowControlBit(), 1);
}

}  // namespace
