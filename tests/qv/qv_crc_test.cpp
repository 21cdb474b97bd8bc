#include "qv/qv_crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::bytes;

// The CRC of the check string and of the Modbus protocol's example frames,
// whose last two bytes are the CRC as sent.
TEST(Crc, Crc16ModbusInTransmissionOrder) {
    const std::string check = "123456789";
    const uint16_t crc = qv_Crc16Modbus(reinterpret_cast<const uint8_t*>(check.data()), 9);
    EXPECT_EQ(crc, 0x374B) << "CRC-16/MODBUS 0x4B37, its low byte first";
    struct row {
        const char* frame;
    } rows[] = {{"11 03 00 6B 00 03 76 87"},
                {"11 05 00 AC FF 00 4E 8B"},
                {"01 03 00 00 00 0A C5 CD"},
                {"11 0F 00 13 00 0A 02 CD 01 BF 0B"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.frame);
        const std::vector<uint8_t> f = bytes(r.frame);
        const int n = static_cast<int>(f.size()) - 2;
        const uint16_t c = qv_Crc16Modbus(f.data(), n);
        EXPECT_EQ(c >> 8, f[f.size() - 2]);
        EXPECT_EQ(c & 0xFF, f[f.size() - 1]);
    }
    EXPECT_EQ(qv_Crc16Modbus(nullptr, 0), 0xFFFF);
}

TEST(Crc, LrcAndSum) {
    const std::vector<uint8_t> f = bytes("11 03 00 6B 00 03");
    EXPECT_EQ(qv_Lrc8(f.data(), 6), 0x7E) << "the protocol's ASCII example";
    EXPECT_EQ(qv_Lrc8(f.data(), 0), 0);
    const std::vector<uint8_t> all = bytes("FF FF 03");
    EXPECT_EQ(static_cast<uint8_t>(qv_Lrc8(all.data(), 3) + 0xFF + 0xFF + 3), 0) << "sum and LRC add to 0";

    uint8_t sum = 0xAA;
    qv_Sum8(&sum, all.data(), all.data() + 2);
    EXPECT_EQ(sum, 0x01) << "modulo 256, last byte included";
    qv_Sum8(&sum, all.data() + 1, all.data());
    EXPECT_EQ(sum, 0) << "last before first";
    qv_Sum8(&sum, all.data() + 2, all.data() + 2);
    EXPECT_EQ(sum, 3);
}

TEST(Crc, HexPairs) {
    char text[3] = {};
    for (int b = 0; b < 256; ++b) {
        qv_HexByte(text, static_cast<uint8_t>(b));
        EXPECT_EQ(qv_HexPair(text), b);
    }
    qv_HexByte(text, 0xAF);
    EXPECT_STREQ(text, "AF");
    EXPECT_EQ(qv_HexPair("7E"), 0x7E);
}
