#include "devices/tm_crc16_ccitt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "devices/tm_meter_params.h"

namespace {

uint16_t crc_of(const char* text) {
    uint16_t crc = 0;
    for (size_t i = 0; i < std::strlen(text); ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^
                                    crc16_ccitt_table[((crc >> 8) ^ static_cast<uint8_t>(text[i])) & 0xFF]);
    }
    return crc;
}

TEST(TmCrc16Ccitt, TableIsFilledBeforeMain) {
    EXPECT_EQ(crc16_ccitt_table[0], 0x0000);
    EXPECT_EQ(crc16_ccitt_table[1], 0x1021);
    EXPECT_EQ(crc16_ccitt_table[0x80], 0x9188);
    EXPECT_EQ(crc16_ccitt_table[0xFF], 0x1EF0);
    // The check value of CRC-16 with this polynomial and initial value 0.
    EXPECT_EQ(crc_of("123456789"), 0x31C3);
    crc16_ccitt_table_init();
    EXPECT_EQ(crc_of("123456789"), 0x31C3);
}

TEST(TmMeterParams, TwentyOneNamesInDataOrder) {
    EXPECT_STREQ(tm_meter_param_names[0], "f");
    EXPECT_STREQ(tm_meter_param_names[14], "Uab");
    EXPECT_STREQ(tm_meter_param_names[tm_meter_param_count - 1], "Q");
}

}  // namespace
