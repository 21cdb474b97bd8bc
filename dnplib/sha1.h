// SHA-1 (FIPS 180) with its bare compression function, which the FIPS 186-2
// generator needs, and HMAC-SHA-1 (RFC 2104) for the MACs of secure
// authentication. No state is shared between calls.
#pragma once

#include <cstdint>

namespace dnp {

// One digest in progress, owned by its caller.
struct Sha1Context {
    uint32_t h[5];
    uint32_t count[2];  // message length in octets: low, high
    uint8_t block[64];
};

// The initial chaining values, length 0.
void sha1Begin(Sha1Context& ctx);
// count 0 or less adds nothing.
void sha1Add(Sha1Context& ctx, const uint8_t* data, int count);
// Pads with the bit length and writes the digest.
void sha1End(Sha1Context& ctx, uint8_t digest[20]);
// The compression function on one block, no padding, no length.
void sha1Compress(Sha1Context& ctx, const uint8_t block[64]);

// HMAC-SHA-1 over message; the stack's keys have at most 64 octets.
void hmacSha1Mac(const uint8_t* key, int keyLength, const uint8_t* message, int messageLength,
                 uint8_t mac[20]);

}  // namespace dnp
