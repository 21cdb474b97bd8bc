#include "dnplib/aes.h"

#include <openssl/evp.h>

#include "dnplib/contract.h"

namespace dnp {

namespace {

void release(AesContext& ctx) {
    EVP_CIPHER_CTX_free(ctx.enc);
    EVP_CIPHER_CTX_free(ctx.dec);
    ctx.enc = nullptr;
    ctx.dec = nullptr;
    ctx.rounds = 0;
}

EVP_CIPHER_CTX* keyed(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    DNP_ASSERT(c != nullptr);
    const int ok = EVP_CipherInit_ex(c, cipher, nullptr, key, nullptr, encrypt ? 1 : 0);
    DNP_ASSERT(ok == 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    return c;
}

void block(EVP_CIPHER_CTX* c, const uint8_t in[16], uint8_t out[16]) {
    uint8_t tmp[16];
    int n = 0;
    const int ok = EVP_CipherUpdate(c, tmp, &n, in, 16);
    DNP_ASSERT(ok == 1 && n == 16);
    for (int i = 0; i < 16; ++i) out[i] = tmp[i];
}

}  // namespace

AesContext::~AesContext() {
    release(*this);
}

void aesKeySchedule(AesContext& ctx, const uint8_t* key, int keyBits) {
    release(ctx);
    const EVP_CIPHER* cipher = nullptr;
    int rounds = 0;
    switch (keyBits) {
        case 128:
            cipher = EVP_aes_128_ecb(), rounds = 10;
            break;
        case 192:
            cipher = EVP_aes_192_ecb(), rounds = 12;
            break;
        case 256:
            cipher = EVP_aes_256_ecb(), rounds = 14;
            break;
        default:
            return;
    }
    ctx.enc = keyed(cipher, key, true);
    ctx.dec = keyed(cipher, key, false);
    ctx.rounds = rounds;
}

void aesEncryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]) {
    DNP_ASSERT(ctx.rounds != 0);
    block(ctx.enc, in, out);
}

void aesDecryptBlock(const AesContext& ctx, const uint8_t in[16], uint8_t out[16]) {
    DNP_ASSERT(ctx.rounds != 0);
    block(ctx.dec, in, out);
}

}  // namespace dnp
