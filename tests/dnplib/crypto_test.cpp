// The primitives of secure authentication against the published vectors
// (FIPS 197, FIPS 180, RFC 2202, RFC 3394, FIPS 186-2 change notice 1), and
// against OpenSSL's own functions where it has them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "dnplib/aes.h"
#include "dnplib/prf.h"
#include "dnplib/sha1.h"
#include "dnplib/wrap.h"
#include "tests/support/tm_test_support.h"

using tm_test::bytes;

namespace {

std::string lower(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string lower(const std::vector<uint8_t>& v) {
    return lower(v.data(), v.size());
}

TEST(DnpAes, Fips197AppendixCBothWays) {
    struct Row {
        int bits;
        const char* key;
        const char* cipher;
    };
    const Row rows[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::vector<uint8_t> plain = bytes("00112233445566778899aabbccddeeff");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bits);
        dnp::AesContext ctx;
        dnp::aesKeySchedule(ctx, bytes(r.key).data(), r.bits);
        EXPECT_EQ(ctx.rounds, r.bits / 32 + 6);
        uint8_t block[16];
        dnp::aesEncryptBlock(ctx, plain.data(), block);
        EXPECT_EQ(lower(block, 16), r.cipher);
        // In place.
        dnp::aesDecryptBlock(ctx, block, block);
        EXPECT_EQ(lower(block, 16), lower(plain));
    }
    dnp::AesContext unset;
    dnp::aesKeySchedule(unset, bytes(rows[0].key).data(), 100);
    EXPECT_EQ(unset.rounds, 0);
}

std::string sha1Of(const std::string& text, int pieces) {
    dnp::Sha1Context ctx;
    dnp::sha1Begin(ctx);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const int n = static_cast<int>(text.size());
    int at = 0;
    for (int i = 1; i <= pieces; ++i) {
        const int end = n * i / pieces;
        dnp::sha1Add(ctx, p + at, end - at);
        at = end;
    }
    dnp::sha1Add(ctx, p, 0);
    dnp::sha1Add(ctx, p, -5);
    uint8_t digest[20];
    dnp::sha1End(ctx, digest);
    return lower(digest, 20);
}

TEST(DnpSha1, Fips180Examples) {
    EXPECT_EQ(sha1Of("abc", 1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha1Of(m448, 1), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Of(m448, 7), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1Of("", 1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(DnpSha1, SameAsOpenSslForEveryLengthAroundTheBlocks) {
    std::string text;
    for (int n = 0; n <= 200; ++n) {
        SCOPED_TRACE(n);
        uint8_t ref[20];
        unsigned int len = 0;
        EVP_Digest(text.data(), text.size(), ref, &len, EVP_sha1(), nullptr);
        EXPECT_EQ(sha1Of(text, 1 + n % 5), lower(ref, 20));
        text += static_cast<char>('a' + n * 7 % 26);
    }
}

TEST(DnpSha1, CompressionAloneIsTheFirstBlockOfAPaddedMessage) {
    // "abc" padded by hand is one block whose compression is the digest.
    std::vector<uint8_t> block(64, 0);
    block[0] = 'a';
    block[1] = 'b';
    block[2] = 'c';
    block[3] = 0x80;
    block[63] = 24;
    dnp::Sha1Context ctx;
    dnp::sha1Begin(ctx);
    dnp::sha1Compress(ctx, block.data());
    EXPECT_EQ(ctx.h[0], 0xa9993e36u);
    EXPECT_EQ(ctx.h[4], 0x9cd0d89du);
}

TEST(DnpHmacSha1, Rfc2202CasesOneToFive) {
    struct Row {
        std::vector<uint8_t> key, data;
        const char* mac;
    };
    auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
    const Row rows[] = {
        {std::vector<uint8_t>(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), text("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(++n);
        uint8_t mac[20];
        dnp::hmacSha1Mac(r.key.data(), static_cast<int>(r.key.size()), r.data.data(),
                         static_cast<int>(r.data.size()), mac);
        EXPECT_EQ(lower(mac, 20), r.mac);
    }
}

TEST(DnpKeyWrap, Rfc3394Section41BothWays) {
    const std::vector<uint8_t> kek = bytes("000102030405060708090A0B0C0D0E0F");
    const std::vector<uint8_t> key = bytes("00112233445566778899AABBCCDDEEFF");
    uint8_t wrapped[24];
    EXPECT_EQ(dnp::aes_wrap(kek.data(), 2, key.data(), wrapped), 0);
    EXPECT_EQ(lower(wrapped, 24), "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
    uint8_t plain[16];
    EXPECT_EQ(dnp::aes_unwrap(kek.data(), 2, wrapped, plain), 0);
    EXPECT_EQ(lower(plain, 16), lower(key));
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        uint8_t bad[24];
        std::memcpy(bad, wrapped, 24);
        bad[i] ^= 0x01;
        EXPECT_EQ(dnp::aes_unwrap(kek.data(), 2, bad, plain), -1);
    }
}

// OpenSSL's RFC 3394 wrap, for the comparison.
std::vector<uint8_t> opensslWrap(const std::vector<uint8_t>& kek, const std::vector<uint8_t>& plain) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    std::vector<uint8_t> out(plain.size() + 8);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr);
    EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TEST(DnpKeyWrap, SameAsOpenSslUpToTheLargestBlockCount) {
    const std::vector<uint8_t> kek = bytes("8899AABBCCDDEEFF0011223344556677");
    for (int n = 2; n <= 42; ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> plain(static_cast<size_t>(n) * 8);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + n);
        std::vector<uint8_t> wrapped((n + 1) * 8);
        EXPECT_EQ(dnp::aes_wrap(kek.data(), n, plain.data(), wrapped.data()), 0);
        EXPECT_EQ(lower(wrapped), lower(opensslWrap(kek, plain)));
        std::vector<uint8_t> back(plain.size());
        EXPECT_EQ(dnp::aes_unwrap(kek.data(), n, wrapped.data(), back.data()), 0);
        EXPECT_EQ(back, plain);
    }
}

TEST(DnpKeyWrapDeath, MoreThanFortyTwoBlocksStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, tm_test::death_test_style());
    const std::vector<uint8_t> kek(16, 1);
    std::vector<uint8_t> plain(43 * 8), wrapped(44 * 8);
    EXPECT_DEATH(dnp::aes_wrap(kek.data(), 43, plain.data(), wrapped.data()), "\\(n \\* 5 \\+ n\\) < 255");
    EXPECT_DEATH(dnp::aes_unwrap(kek.data(), 43, wrapped.data(), plain.data()), "n \\* 5 \\+ n < 255");
}

TEST(DnpPrf, Fips186ChangeNoticeExampleAndReference) {
    // Change notice 1's example: XKEY bd029bbe..., two 20-octet outputs.
    const std::vector<uint8_t> xkey = bytes("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6");
    uint8_t out[80];
    dnp::prfFips186(xkey.data(), 20, out, 40);
    EXPECT_EQ(lower(out, 40),
              "2070b3223dba372fde1c0ffc7b2e3b498b2606143c6c18bacb0f6c55babb13788e20d737a3275116");
    // A 16-octet seed as fillRandom gives it; the outputs of
    // tests/dnplib/golden/fips186_prf.py.
    const std::vector<uint8_t> seed = bytes("000102030405060708090a0b0c0d0e0f");
    std::memset(out, 0xEE, sizeof out);
    dnp::prfFips186(seed.data(), 16, out, 80);
    EXPECT_EQ(
        lower(out, 80),
        "cbf9990df171d58859ce71dcd7cb36acabd18012bb12f6b84b2e7b258cd8c35e8f87fc18412ee8cfe9450d569af77d0d"
        "7168b5d4656cc8dd304fac1c7afb520ff1ff7d7407ce323e14a41341ae7978e9");
    // Only whole 40-octet blocks are written.
    std::memset(out, 0xEE, sizeof out);
    dnp::prfFips186(seed.data(), 16, out, 79);
    EXPECT_EQ(lower(out, 40),
              "cbf9990df171d58859ce71dcd7cb36acabd18012bb12f6b84b2e7b258cd8c35e8f87fc18412ee8cf");
    EXPECT_EQ(out[40], 0xEE);
}

}  // namespace
