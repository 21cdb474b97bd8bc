// The FIPS 186-2 general-purpose random generator (change notice 1, b = 160,
// XSEED = 0) over the SHA-1 compression function: the stack's source of
// challenge data and session keys, seeded by fillRandom.
#pragma once

#include <cstdint>

namespace dnp {

// XKEY is the seed's first 64 octets, zero-padded; outputLength / 40 blocks
// of 40 octets are written (a remainder of the length is left untouched).
void prfFips186(const uint8_t* seed, int seedLength, uint8_t* output, int outputLength);

}  // namespace dnp
