// Small helpers of the protocol codecs: little-endian fields of frames (the
// IEC 60870-5 link and APCI layers) over the library's byte-order table,
// defined conversions of doubles into wire fields, and monotonic time stamps
// of engines.
#pragma once

#include <cstdint>

namespace qvCODE {

// The 16-bit little-endian value at p (any alignment).
uint16_t qv_GetU16(const void* p);
// Stores the value at p little-endian (any alignment).
void qv_PutU16(void* p, uint16_t value);
void qv_PutU32(void* p, uint32_t value);

// A double as a 32-bit integer field: truncated toward zero, clamped to the
// 32-bit range rather than left undefined, NaN 0. Protocols that cut a value
// to 16 bits take the low half of this, so every target gives the same bytes.
int32_t qv_DoubleToI32(double v);
// A double as an IEEE 754 single: beyond the single range it is an infinity
// of its sign (the conversion is undefined there), NaN stays NaN.
float qv_DoubleToFloat(double v);

// Reads the monotonic clock (nanoseconds, meaningful only as differences),
// stores it into stamp and returns it.
long long qv_StampMonotonicNs(long long& stamp);

}  // namespace qvCODE
