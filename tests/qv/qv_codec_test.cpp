#include "qv/qv_codec.h"

#include <gtest/gtest.h>

#include "qv/qv_time.h"

using namespace qvCODE;

TEST(Codec, LittleEndianFieldsAtAnyAddress) {
    uint8_t b[8] = {0xEE, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(qv_GetU16(b + 1), 0x1234);
    qv_PutU16(b + 3, 0xBEEF);
    EXPECT_EQ(b[3], 0xEF);
    EXPECT_EQ(b[4], 0xBE);
    qv_PutU32(b + 1, 0x01020304);
    EXPECT_EQ(b[1], 0x04);
    EXPECT_EQ(b[2], 0x03);
    EXPECT_EQ(b[3], 0x02);
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(b[5], 0xEE);
}

TEST(Codec, StampStoresAndReturnsTheMonotonicClock) {
    long long stamp = 0;
    const long long before = qv_MonotonicNs();
    const long long got = qv_StampMonotonicNs(stamp);
    EXPECT_EQ(got, stamp);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, qv_MonotonicNs());
}
