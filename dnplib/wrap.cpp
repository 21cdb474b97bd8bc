#include "dnplib/wrap.h"

#include <cstring>

#include "dnplib/aes.h"
#include "dnplib/contract.h"

namespace dnp {

namespace {

const uint8_t initialValue[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

}  // namespace

int aes_wrap(const uint8_t* kek, int n, const uint8_t* plain, uint8_t* wrapped) {
    DNP_ASSERT((n * 5 + n) < 255);
    DNP_ASSERT(n >= 0);
    AesContext ctx;
    aesKeySchedule(ctx, kek, 128);
    uint8_t a[8];
    std::memcpy(a, initialValue, 8);
    uint8_t* r = wrapped + 8;
    std::memmove(r, plain, static_cast<size_t>(n) * 8);
    uint8_t b[16];
    for (int j = 0; j <= 5; ++j) {
        for (int i = 1; i <= n; ++i) {
            std::memcpy(b, a, 8);
            std::memcpy(b + 8, r + 8 * (i - 1), 8);
            aesEncryptBlock(ctx, b, b);
            std::memcpy(a, b, 8);
            a[7] ^= static_cast<uint8_t>(n * j + i);
            std::memcpy(r + 8 * (i - 1), b + 8, 8);
        }
    }
    std::memcpy(wrapped, a, 8);
    return 0;
}

int aes_unwrap(const uint8_t* kek, int n, const uint8_t* wrapped, uint8_t* plain) {
    DNP_ASSERT(n * 5 + n < 255);
    DNP_ASSERT(n >= 0);
    AesContext ctx;
    aesKeySchedule(ctx, kek, 128);
    uint8_t a[8];
    std::memcpy(a, wrapped, 8);
    std::memmove(plain, wrapped + 8, static_cast<size_t>(n) * 8);
    uint8_t b[16];
    for (int j = 5; j >= 0; --j) {
        for (int i = n; i >= 1; --i) {
            std::memcpy(b, a, 8);
            b[7] ^= static_cast<uint8_t>(n * j + i);
            std::memcpy(b + 8, plain + 8 * (i - 1), 8);
            aesDecryptBlock(ctx, b, b);
            std::memcpy(a, b, 8);
            std::memcpy(plain + 8 * (i - 1), b + 8, 8);
        }
    }
    if (std::memcmp(a, initialValue, 8) != 0) {
        std::memset(plain, 0, static_cast<size_t>(n) * 8);
        return -1;
    }
    return 0;
}

}  // namespace dnp
