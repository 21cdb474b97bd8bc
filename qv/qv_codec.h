// Small helpers of the protocol codecs: little-endian fields of frames (the
// IEC 60870-5 link and APCI layers) over the library's byte-order table, and
// monotonic time stamps of engines.
#pragma once

#include <cstdint>

namespace qvCODE {

// The 16-bit little-endian value at p (any alignment).
uint16_t qv_GetU16(const void* p);
// Stores the value at p little-endian (any alignment).
void qv_PutU16(void* p, uint16_t value);
void qv_PutU32(void* p, uint32_t value);

// Reads the monotonic clock (nanoseconds, meaningful only as differences),
// stores it into stamp and returns it.
long long qv_StampMonotonicNs(long long& stamp);

}  // namespace qvCODE
