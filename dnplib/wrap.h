// AES key wrap (RFC 3394) under a 128-bit key-encryption key, for the session
// keys of secure authentication. The step counter is kept in one octet, so a
// wrap takes at most 42 blocks of 8 octets; the stack never passes more
// than 41.
#pragma once

#include <cstdint>

namespace dnp {

// plain: n × 8 octets; wrapped: (n + 1) × 8 octets. 6 × n must stay below
// 255 (a contract). Returns 0.
int aes_wrap(const uint8_t* kek, int n, const uint8_t* plain, uint8_t* wrapped);
// wrapped: (n + 1) × 8 octets; plain: n × 8 octets. 0 when the integrity
// value matches, −1 otherwise (plain then holds no key).
int aes_unwrap(const uint8_t* kek, int n, const uint8_t* wrapped, uint8_t* plain);

}  // namespace dnp
