#include "qv/qv_codec.h"

#include <gtest/gtest.h>

#include <cmath>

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

// The same bytes on every target: out-of-range values clamp, NaN is 0, and a
// 16-bit field is the low half of the clamped value.
TEST(Codec, DoublesBecomeDefinedIntegerAndSingleFields) {
    struct row {
        double in;
        int32_t out;
    };
    const row rows[] = {{0.0, 0},
                        {-0.9, 0},
                        {40000.7, 40000},
                        {-1.5, -1},
                        {3e9, INT32_MAX},
                        {-3e9, INT32_MIN},
                        {NAN, 0},
                        {INFINITY, INT32_MAX},
                        {-INFINITY, INT32_MIN},
                        {2147483647.9, INT32_MAX},
                        {-2147483648.5, INT32_MIN}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(qv_DoubleToI32(r.in), r.out);
    }
    EXPECT_EQ(static_cast<int16_t>(qv_DoubleToI32(40000.7) & 0xFFFF), -25536);
    EXPECT_EQ(qv_DoubleToFloat(1e300), INFINITY);
    EXPECT_EQ(qv_DoubleToFloat(-1e300), -INFINITY);
    EXPECT_EQ(qv_DoubleToFloat(0.5), 0.5f);
    EXPECT_TRUE(std::isnan(qv_DoubleToFloat(NAN)));
}
