#include "dnplib/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dnplib/random.h"
#include "tests/dnplib/dnp_test_support.h"

using dnp::Bytes;
using dnp_test::hex;
using dnp_test::q;

namespace {

TEST(DnpBytes, AppendsLowOctetFirst) {
    Bytes b;
    dnp::appendU8(b, 0xAB);
    dnp::appendU16(b, 0x1234);
    dnp::appendI16(b, -2);
    dnp::appendU24(b, 0x030201);
    dnp::appendU32(b, 0xDEADBEEF);
    dnp::appendI32(b, -1000);
    dnp::appendU48(b, 0x0000123456789ABCULL);
    EXPECT_EQ(hex(b), "AB 34 12 FE FF 01 02 03 EF BE AD DE 18 FC FF FF BC 9A 78 56 34 12");
    Bytes f;
    dnp::appendFloat(f, 1.5f);
    dnp::appendDouble(f, -2.0);
    EXPECT_EQ(hex(f), "00 00 C0 3F 00 00 00 00 00 00 00 C0");
}

TEST(DnpBytes, RemovesWhatWasWritten) {
    Bytes b =
        q("AB 34 12 FE FF 01 02 03 EF BE AD DE 18 FC FF FF BC 9A 78 56 34 12 00 00 C0 3F 00 00 00 00 00 00 "
          "00 C0 77 88");
    EXPECT_EQ(dnp::removeU8(b), 0xAB);
    EXPECT_EQ(dnp::removeU16(b), 0x1234);
    EXPECT_EQ(dnp::removeI16(b), -2);
    EXPECT_EQ(dnp::removeU24(b), 0x030201u);
    EXPECT_EQ(dnp::removeU32(b), 0xDEADBEEFu);
    EXPECT_EQ(dnp::removeI32(b), -1000);
    EXPECT_EQ(dnp::removeU48(b), 0x123456789ABCULL);
    EXPECT_EQ(dnp::removeFloat(b), 1.5f);
    EXPECT_EQ(dnp::removeDouble(b), -2.0);
    uint8_t two[2];
    dnp::removeBytes(b, two, 2);
    EXPECT_EQ(two[0], 0x77);
    EXPECT_EQ(two[1], 0x88);
    EXPECT_TRUE(b.empty());
}

TEST(DnpBytes, ShortReadsRaiseTheParseErrorAndTakeNothing) {
    struct Row {
        const char* name;
        const char* content;
        void (*read)(Bytes&);
    };
    const Row rows[] = {
        {"8 from none", "", [](Bytes& b) { dnp::removeU8(b); }},
        {"16 from 1", "01", [](Bytes& b) { dnp::removeU16(b); }},
        {"signed 16 from 1", "01", [](Bytes& b) { dnp::removeI16(b); }},
        {"24 from 2", "01 02", [](Bytes& b) { dnp::removeU24(b); }},
        {"32 from 3", "01 02 03", [](Bytes& b) { dnp::removeU32(b); }},
        {"signed 32 from 3", "01 02 03", [](Bytes& b) { dnp::removeI32(b); }},
        {"48 from 5", "01 02 03 04 05", [](Bytes& b) { dnp::removeU48(b); }},
        {"float from 3", "01 02 03", [](Bytes& b) { dnp::removeFloat(b); }},
        {"double from 7", "01 02 03 04 05 06 07", [](Bytes& b) { dnp::removeDouble(b); }},
        {"block 4 from 3", "01 02 03",
         [](Bytes& b) {
             uint8_t d[4];
             dnp::removeBytes(b, d, 4);
         }},
        {"move 4 from 3", "01 02 03",
         [](Bytes& b) {
             Bytes t;
             dnp::moveBytes(b, 4, t);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes b = q(r.content);
        const std::string before = hex(b);
        try {
            r.read(b);
            ADD_FAILURE() << "no parse error";
        } catch (int code) {
            EXPECT_TRUE(dnp::isParseError(code)) << code;
        }
        EXPECT_EQ(hex(b), before);
    }
    Bytes three = q("01 02 03");
    EXPECT_EQ(dnp::removeU24(three), 0x030201u);
}

TEST(DnpBytes, BlocksMoveAndHexText) {
    Bytes a = q("01 02 03 04");
    Bytes t = q("AA");
    dnp::moveBytes(a, 3, t);
    EXPECT_EQ(hex(a), "04");
    EXPECT_EQ(hex(t), "AA 01 02 03");
    dnp::appendBytes(t, a);
    dnp::appendBytes(t, t);
    EXPECT_EQ(hex(t), "AA 01 02 03 04 AA 01 02 03 04");

    char buf[10];
    EXPECT_STREQ(dnp::hexText(q("0A FF 10 20"), buf, sizeof buf), "0a ff 10 ");
    char exact[13];
    EXPECT_STREQ(dnp::hexText(q("0A FF 10 20"), exact, sizeof exact), "0a ff 10 20 ");
    EXPECT_STREQ(dnp::hexText(Bytes(), exact, sizeof exact), "");
}

TEST(DnpBytes, LongQueuesConsumedFromTheFrontStayIntact) {
    Bytes b;
    uint32_t next_in = 0, next_out = 0;
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 97; ++i) dnp::appendU16(b, static_cast<uint16_t>(next_in++));
        for (int i = 0; i < 90; ++i) ASSERT_EQ(dnp::removeU16(b), static_cast<uint16_t>(next_out++));
    }
    EXPECT_EQ(b.size(), (next_in - next_out) * 2);
    EXPECT_EQ(b.front(), static_cast<uint8_t>(next_out));
}

TEST(DnpBytes, OwnedArray) {
    dnp::t_buff<unsigned char> buf(41);
    EXPECT_EQ(buf.size, 41u);
    EXPECT_EQ(buf.owns, 1);
    buf.data[40] = 7;
    EXPECT_EQ(buf.data[40], 7);
}

TEST(DnpRandom, FillsWholeBlocksCutToTheCount) {
    for (int count : {0, 4, 8, 16, 40, 41, 80, 336}) {
        SCOPED_TRACE(count);
        Bytes b = q("01 02 03");
        dnp::fillRandom(b, count);
        EXPECT_EQ(b.size(), static_cast<size_t>(count));
    }
    Bytes a, b;
    dnp::fillRandom(a, 16);
    dnp::fillRandom(b, 16);
    EXPECT_NE(hex(a), hex(b));
}

}  // namespace
