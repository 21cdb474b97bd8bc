// The test's side of secure authentication: a master played by hand with
// OpenSSL's HMAC and AES key wrap as the oracle (independent of the stack's
// own primitives), in front of the stack's outstation.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "tests/dnplib/dnp_outstation_peer.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_clock.h"

namespace dnp_test {

constexpr const char* KEY = "TestUpdateKey-01";
constexpr uint16_t OS_ADDR = 10;
constexpr uint16_t MASTER_ADDR = 1;
constexpr uint8_t USER = 5;

inline std::vector<std::string> hexFrames(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(tm_test::hex(f));
    return out;
}

// hex matches pattern, where "xx" stands for any octet.
inline bool matches(const std::string& hex, const std::string& pattern) {
    const std::vector<std::string> want = [&] {
        std::vector<std::string> v;
        for (size_t i = 0; i < pattern.size(); i += 3) v.push_back(pattern.substr(i, 2));
        return v;
    }();
    if (hex.size() != pattern.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != "xx" && hex.compare(3 * i, 2, want[i]) != 0) return false;
    return true;
}

// HMAC-SHA-1 of OpenSSL under the update key and its zero octet, cut to 8.
inline std::vector<uint8_t> opensslMac(const std::vector<uint8_t>& message, const char* key = KEY) {
    std::string k = key;
    k.push_back('\0');
    uint8_t out[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), k.data(), static_cast<int>(k.size()), message.data(), message.size(), out, &n);
    return std::vector<uint8_t>(out, out + 8);
}

// RFC 3394 key wrap of OpenSSL under the first 16 octets of the key.
inline std::vector<uint8_t> opensslWrap(const std::vector<uint8_t>& plain, const char* key = KEY) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, reinterpret_cast<const uint8_t*>(key), nullptr);
    std::vector<uint8_t> out(plain.size() + 8);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The test's master: its fragments go out through the master side's
// transport and data link, the outstation's frames come back into fragments.
// Made and used by the test's thread; installs a moved clock.
struct Bench {
    explicit Bench(const char* key = KEY)
        : peer(OS_ADDR, MASTER_ADDR, USER, key),
          master(MASTER_ADDR, OS_ADDR, USER, &level, &masterEvents, nullptr, &masterWire, nullptr) {}

    // The fragments the outstation answered one request with, as hex.
    std::vector<std::string> exchange(const std::string& request) {
        master.request(dnp_test::q(request));
        frames = peer.receive(masterWire.take());
        const size_t before = master.processed.size();
        for (const auto& f : frames) master.rxData(f.data(), f.size());
        std::vector<std::string> out;
        for (size_t i = before; i < master.processed.size(); ++i)
            out.push_back(dnp_test::hex(master.processed[i]));
        return out;
    }
    std::string one(const std::string& request) {
        const std::vector<std::string> answers = exchange(request);
        EXPECT_EQ(answers.size(), 1u) << request;
        return answers.empty() ? "" : answers[0];
    }
    uint32_t stat(int index) const { return peer.outstation.getStat(index); }
    uint32_t secStat(int index) const { return peer.outstation.getSecAuthStat(index); }

    // Key status request and key change, as the test's master makes them;
    // the outstation is then in "Idle" with the two keys.
    void changeKeys() {
        const std::string status = one("C1 01 78 04 07 01 05");
        ASSERT_TRUE(
            matches(status, "C1 81 00 00 78 05 5B 01 0E 00 01 00 00 05 01 02 xx xx xx xx xx xx xx xx"))
            << status;
        const std::vector<uint8_t> statusObject = tm_test::bytes(status.substr(30));
        std::vector<uint8_t> plain;
        for (int i = 0; i < 32; ++i) plain.push_back(static_cast<uint8_t>(i));
        plain = cat(plain, statusObject);
        plain.resize(48, 0);
        const std::vector<uint8_t> wrapped = opensslWrap(plain);
        ASSERT_EQ(wrapped.size(), 56u);
        const std::string confirm = one("C2 02 78 06 5B 01 3C 00 01 00 00 05 " + tm_test::hex(wrapped));
        ASSERT_TRUE(
            matches(confirm, "C2 81 00 00 78 05 5B 01 0E 00 02 00 00 05 01 01 xx xx xx xx xx xx xx xx"))
            << confirm;
    }

    tm_test::moved_clock clock;
    int level = 1;
    dnp_test::Events masterEvents;
    dnp_test::FrameQueue masterWire;
    dnp_test::OutstationPeer peer;
    dnp_test::StandInMaster master;
    std::vector<std::vector<uint8_t>> frames;
    // A test's note of the last answer it looked at.
    std::string last;
};

}  // namespace dnp_test
