#include "qv/qv_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

// Reference values below come from md5sum and sha256sum.

// Bytes (i * 7 + 3) & 255 for i = 0 .. n-1.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 255);
    return s;
}

std::string md5_of(const std::string& text) {
    std::string out;
    qv_Md5Hex(text.c_str(), out);
    return out;
}

std::string sha256_of(const std::string& bytes) {
    std::string out;
    qv_Sha256HexN(bytes.data(), bytes.size(), out);
    return out;
}

TEST(Digest, TextsAgreeWithTheReferenceTools) {
    struct row {
        const char* text;
        const char* md5;
        const char* sha256;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"a", "0cc175b9c0f1b6a831c399e269772661",
         "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
         "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
         "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string md5 = "old", sha = "old";
        qv_Md5Hex(r.text, md5);
        qv_Sha256Hex(r.text, sha);
        EXPECT_EQ(md5, r.md5);
        EXPECT_EQ(sha, r.sha256);
        qv_Sha256HexStr(r.text, sha);
        EXPECT_EQ(sha, r.sha256);
    }
}

// Lengths around the 56-byte padding limit and the 64-byte block, and one
// that spans several 512-byte pieces.
TEST(Digest, LengthsAroundBlockBoundaries) {
    struct row {
        size_t n;
        const char* md5;
        const char* sha256;
    } rows[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b",
         "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "46c9907fc908ee68b1e7b8e71286a518",
         "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {57, "1c805dd236c35cab25fcb1bc73802c51",
         "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73"},
        {63, "a62f6d59e837867693f042f5b8f5a236",
         "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead",
         "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "70bd662e7aefbda85a0f7244167b7897",
         "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "e84905d4214f4d1ca56c2cdcc152b143",
         "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc",
         "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {128, "10b2da1a82f16d99a81a7203fe9f02cb",
         "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
        {1000, "10046f077f2082ac19676b8079f1cb1a",
         "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
    };
    tm_test::temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.n);
        const std::string data = pattern(r.n);
        EXPECT_EQ(sha256_of(data), r.sha256);
        // Through a file: the longer patterns hold zero bytes.
        const std::string path = dir.file("p");
        tm_test::write_file(path, data);
        std::string md5;
        qv_Md5FileHex(path.c_str(), md5);
        EXPECT_EQ(md5, r.md5);
    }
}

TEST(Digest, MillionTimesA) {
    const std::string a(1000000, 'a');
    EXPECT_EQ(md5_of(a), "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(sha256_of(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("a"), a);
    std::string md5;
    qv_Md5FileHex(dir.file("a").c_str(), md5);
    EXPECT_EQ(md5, "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Digest, Sha256RawDigestAndEmbeddedZero) {
    uint8_t digest[32];
    qv_Sha256("abc", 3, digest);
    EXPECT_EQ(tm_test::hex(digest, 8), "BA 78 16 BF 8F 01 CF EA");
    EXPECT_EQ(tm_test::hex(digest + 24, 8), "B4 10 FF 61 F2 00 15 AD");

    std::string out;
    qv_Sha256HexStr(std::string("a\0b", 3), out);
    EXPECT_EQ(out, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Digest, Md5FileLeavesOutputAloneWhenUnreadable) {
    tm_test::temp_dir dir;
    std::string out = "keep";
    qv_Md5FileHex(dir.file("missing").c_str(), out);
    EXPECT_EQ(out, "keep");
    // A folder opens but cannot be read.
    qv_Md5FileHex(dir.path().c_str(), out);
    EXPECT_EQ(out, "keep");

    tm_test::write_file(dir.file("empty"), "");
    qv_Md5FileHex(dir.file("empty").c_str(), out);
    EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
