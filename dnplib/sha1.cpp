#include "dnplib/sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "dnplib/contract.h"

namespace dnp {

namespace {

inline uint32_t rol(uint32_t x, int n) {
    return x << n | x >> (32 - n);
}

inline uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

void sha1Begin(Sha1Context& ctx) {
    ctx.h[0] = 0x67452301;
    ctx.h[1] = 0xEFCDAB89;
    ctx.h[2] = 0x98BADCFE;
    ctx.h[3] = 0x10325476;
    ctx.h[4] = 0xC3D2E1F0;
    ctx.count[0] = ctx.count[1] = 0;
}

void sha1Compress(Sha1Context& ctx, const uint8_t block[64]) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = be32(block + 4 * t);
    for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = ctx.h[0], b = ctx.h[1], c = ctx.h[2], d = ctx.h[3], e = ctx.h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t temp = rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = temp;
    }
    ctx.h[0] += a;
    ctx.h[1] += b;
    ctx.h[2] += c;
    ctx.h[3] += d;
    ctx.h[4] += e;
}

void sha1Add(Sha1Context& ctx, const uint8_t* data, int count) {
    if (count <= 0) return;
    uint32_t fill = ctx.count[0] & 63;
    const uint32_t n = static_cast<uint32_t>(count);
    ctx.count[0] += n;
    if (ctx.count[0] < n) ++ctx.count[1];
    uint32_t left = n;
    if (fill) {
        const uint32_t part = 64 - fill < left ? 64 - fill : left;
        std::memcpy(ctx.block + fill, data, part);
        data += part;
        left -= part;
        fill += part;
        if (fill < 64) return;
        sha1Compress(ctx, ctx.block);
    }
    // Whole blocks straight from the caller's buffer.
    for (; left >= 64; left -= 64, data += 64) sha1Compress(ctx, data);
    if (left) std::memcpy(ctx.block, data, left);
}

void sha1End(Sha1Context& ctx, uint8_t digest[20]) {
    const uint32_t low = ctx.count[0], high = ctx.count[1];
    uint8_t length[8];
    const uint32_t bits_high = high << 3 | low >> 29, bits_low = low << 3;
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<uint8_t>(bits_high >> (24 - 8 * i));
        length[4 + i] = static_cast<uint8_t>(bits_low >> (24 - 8 * i));
    }
    static const uint8_t pad[64] = {0x80};
    const uint32_t fill = low & 63;
    sha1Add(ctx, pad, static_cast<int>(fill < 56 ? 56 - fill : 120 - fill));
    sha1Add(ctx, length, 8);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(ctx.h[i] >> (24 - 8 * j));
}

void hmacSha1Mac(const uint8_t* key, int keyLength, const uint8_t* message, int messageLength,
                 uint8_t mac[20]) {
    static const uint8_t none = 0;
    unsigned int n = 0;
    const uint8_t* done = HMAC(EVP_sha1(), keyLength > 0 ? key : &none, keyLength > 0 ? keyLength : 0,
                               messageLength > 0 ? message : &none,
                               messageLength > 0 ? static_cast<size_t>(messageLength) : 0, mac, &n);
    DNP_ASSERT(done != nullptr && n == 20);
}

}  // namespace dnp
