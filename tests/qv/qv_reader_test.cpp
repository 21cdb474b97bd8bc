#include "qv/qv_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "qv/qv_clock.h"
#include "qv/qv_time.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

using qvCODE::qv_reader;

TEST(Reader, ReadsEachWidthInBothOrders) {
    auto b = tm_test::bytes("01 02 03 04 05 06 07 08");
    struct row {
        const char* name;
        std::function<bool(qv_reader&, unsigned long long&)> read;
        unsigned long long expected;
        size_t width;
    };
    const std::vector<row> rows = {
        {"u8",
         [](qv_reader& r, unsigned long long& v) {
             uint8_t x = 0;
             bool ok = r.u8(x);
             v = x;
             return ok;
         },
         0x01, 1},
        {"u16le",
         [](qv_reader& r, unsigned long long& v) {
             uint16_t x = 0;
             bool ok = r.u16le(x);
             v = x;
             return ok;
         },
         0x0201, 2},
        {"u16be",
         [](qv_reader& r, unsigned long long& v) {
             uint16_t x = 0;
             bool ok = r.u16be(x);
             v = x;
             return ok;
         },
         0x0102, 2},
        {"u24le",
         [](qv_reader& r, unsigned long long& v) {
             uint32_t x = 0;
             bool ok = r.u24le(x);
             v = x;
             return ok;
         },
         0x030201, 3},
        {"u24be",
         [](qv_reader& r, unsigned long long& v) {
             uint32_t x = 0;
             bool ok = r.u24be(x);
             v = x;
             return ok;
         },
         0x010203, 3},
        {"u32le",
         [](qv_reader& r, unsigned long long& v) {
             uint32_t x = 0;
             bool ok = r.u32le(x);
             v = x;
             return ok;
         },
         0x04030201, 4},
        {"u32be",
         [](qv_reader& r, unsigned long long& v) {
             uint32_t x = 0;
             bool ok = r.u32be(x);
             v = x;
             return ok;
         },
         0x01020304, 4},
        {"u64le",
         [](qv_reader& r, unsigned long long& v) {
             uint64_t x = 0;
             bool ok = r.u64le(x);
             v = x;
             return ok;
         },
         0x0807060504030201ULL, 8},
        {"u64be",
         [](qv_reader& r, unsigned long long& v) {
             uint64_t x = 0;
             bool ok = r.u64be(x);
             v = x;
             return ok;
         },
         0x0102030405060708ULL, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (size_t size = 0; size <= b.size(); ++size) {
            qv_reader r(b.data(), size);
            unsigned long long v = 0;
            bool ok = row.read(r, v);
            EXPECT_EQ(ok, size >= row.width) << "size " << size;
            EXPECT_EQ(r.ok(), ok);
            if (ok) {
                EXPECT_EQ(v, row.expected);
                EXPECT_EQ(r.pos(), row.width);
            } else {
                EXPECT_EQ(r.pos(), 0u) << "a failed read must not move the cursor";
            }
        }
    }
}

TEST(Reader, SignedAndFloatValues) {
    auto b = tm_test::bytes("FE FF  00 00 C0 3F  3F F8 00 00 00 00 00 00  FF FF FF 7F");
    qv_reader r(b.data(), b.size());
    int16_t s16;
    float f;
    double d;
    int32_t s32;
    ASSERT_TRUE(r.i16le(s16));
    EXPECT_EQ(s16, -2);
    ASSERT_TRUE(r.f32le(f));
    EXPECT_EQ(f, 1.5f);
    ASSERT_TRUE(r.f64be(d));
    EXPECT_EQ(d, 1.5);
    ASSERT_TRUE(r.i32le(s32));
    EXPECT_EQ(s32, 0x7FFFFFFF);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.f32le(f));
    EXPECT_FALSE(r.ok());
}

TEST(Reader, SpansSkipsAndAnnouncedLengths) {
    // A length byte that promises more than is there is refused whole.
    auto b = tm_test::bytes("03 AA BB CC 05 01 02");
    qv_reader r(b.data(), b.size());
    uint8_t n = 0;
    qv_reader part;
    ASSERT_TRUE(r.u8(n));
    ASSERT_TRUE(r.sub(part, n));
    EXPECT_EQ(part.size(), 3u);
    uint8_t x;
    ASSERT_TRUE(part.peek(x, 2));
    EXPECT_EQ(x, 0xCC);
    EXPECT_FALSE(part.peek(x, 3));
    ASSERT_TRUE(r.u8(n));
    const uint8_t* view = nullptr;
    EXPECT_FALSE(r.bytes(view, n));
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(r.left(), 2u);
    EXPECT_FALSE(r.skip(3));
    EXPECT_TRUE(r.skip(2));
    EXPECT_TRUE(r.empty());
    uint8_t none[1];
    EXPECT_TRUE(r.copy(none, 0));
    qv_reader null_reader(nullptr, 10);
    EXPECT_EQ(null_reader.size(), 0u);
    EXPECT_FALSE(null_reader.u8(x));
}

TEST(Clock, AMovedClockReplacesTheRealOnesAndSleepsAtOnce) {
    long long real_before = qvCODE::qv_MonotonicNs();
    {
        tm_test::moved_clock clock;
        long long t0 = qvCODE::qv_MonotonicNs();
        long long w0 = qvCODE::qv_NowMs();
        EXPECT_EQ(w0, 1709251200000LL);
        qvCODE::qv_SleepMs(30000);  // a 30 s wait returns at once
        EXPECT_EQ(qvCODE::qv_MonotonicNs() - t0, 30000LL * 1000000LL);
        EXPECT_EQ(qvCODE::qv_NowMs() - w0, 30000);
        clock.advance_ns(600000);
        clock.advance_ns(600000);
        EXPECT_EQ(qvCODE::qv_NowMs() - w0, 30001) << "sub-millisecond steps accrue";
        clock.set_wall_ms(5);
        EXPECT_EQ(qvCODE::qv_NowMs(), 5);
    }
    EXPECT_EQ(qvCODE::qv_GetClock(), nullptr);
    EXPECT_GE(qvCODE::qv_MonotonicNs(), real_before);
}
