// The AES block cipher (FIPS 197) with 128, 192 and 256-bit keys, one block at
// a time, for the key wrap of secure authentication. The rounds are OpenSSL's.
#pragma once

#include <cstdint>

struct evp_cipher_ctx_st;

namespace dnp {

// The keyed cipher in both directions. Owned by one caller on its thread.
struct AesContext {
    AesContext() = default;
    ~AesContext();
    AesContext(const AesContext&) = delete;
    AesContext& operator=(const AesContext&) = delete;

    evp_cipher_ctx_st* enc = nullptr;
    evp_cipher_ctx_st* dec = nullptr;
    int rounds = 0;  // 10, 12 or 14; 0 while no key is set
};

// keyBits 128, 192 or 256; any other length leaves the context unset.
void aesKeySchedule(AesContext& ctx, const uint8_t* key, int keyBits);
// One block; in and out may be the same. The context must be set.
void aesEncryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);
void aesDecryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]);

}  // namespace dnp
