// The stack's random fill: challenge data, session keys and key status
// challenges of secure authentication.
#pragma once

#include "dnplib/bytes.h"

namespace dnp {

// Replaces q's content with count octets of the FIPS 186-2 generator, run
// over whole 40-octet blocks from a fresh 16-octet seed of the operating
// system's random source.
void fillRandom(Bytes& q, int count);

}  // namespace dnp
