// The value of every signal: a number with quality flags and a time in
// milliseconds, and the small operations that assign, compare, merge and
// normalise such values. Drivers, the expression engine, the runtime core,
// archives and outputs all share these rules.
#pragma once

#include <cstdint>
#include <limits>

// One signal value. 24 bytes on every target (the archives and the reserve
// pair rely on it).
struct muDS {
    double value;    // status signals 0 or 1 (or small integers), measurements any real
    uint32_t flags;  // quality and request bits below
    long long time;  // milliseconds since 1970-01-01 00:00 UTC
};
static_assert(sizeof(muDS) == 24, "muDS must stay 24 bytes");

// Quality bits; the low byte follows the IEC 60870-5 quality descriptor.
constexpr uint32_t aOV = 0x1;           // overflow
constexpr uint32_t aUNC = 0x2;          // uncertain (double-point intermediate position)
constexpr uint32_t aCALC = 0x4;         // the signal is calculated
constexpr uint32_t aUSE = 0x8;          // the signal is used by some object
constexpr uint32_t aHAND = 0x10;        // entered by hand
constexpr uint32_t aBL = aHAND;         // blocked
constexpr uint32_t aREPL = 0x20;        // replaced
constexpr uint32_t aSB = aREPL;         // substituted
constexpr uint32_t aOLD = 0x40;         // old
constexpr uint32_t aNT = aOLD;          // not topical
constexpr uint32_t aBAD = 0x80;         // invalid
constexpr uint32_t aIV = aBAD;          // invalid
constexpr uint32_t aFORCE = 0x100;      // every update counts as a change
constexpr uint32_t aBLOCK = 0x200;      // neither evaluated nor changed from input
constexpr uint32_t aDIRECT = 0x400;     // update request: write the current value directly
constexpr uint32_t aINIT = 0x800;       // not set since program start
constexpr uint32_t aRELEASE = 0x8000;   // update request: release a manual or blocked value
constexpr uint32_t aTEST = 0x400000;    // test data
constexpr uint32_t aOPBLK = 0x800000;   // operator blocked
constexpr uint32_t aRANGE = 0x1000000;  // out of range

// Bits an assignment takes from the new value and a change test compares:
// 0, 1, 4-9 and 16-24.
constexpr uint32_t muds_carry_mask = 0x1ff03f3;
// Bits an assignment keeps from the stored value: aCALC, aUSE, aFORCE.
constexpr uint32_t muds_keep_mask = aCALC | aUSE | aFORCE;
// Flags of a signal that has had no value since start.
constexpr uint32_t muds_initial_flags = aBAD | aINIT;

// The value of a new signal record: 0, aBAD | aINIT, the program's start time.
inline muDS muds_initial(long long start_ms) {
    return muDS{0.0, muds_initial_flags, start_ms};
}

// dst.flags |= src.flags; dst.time = the later of both times. The value is the
// caller's to compute.
inline void muds_merge(muDS& dst, const muDS& src) {
    dst.flags |= src.flags;
    if (src.time > dst.time) dst.time = src.time;
}

// Invalid wins over old (aBAD clears aOLD); entered by hand implies replaced.
inline void muds_normalize(muDS& v) {
    if ((v.flags & (aOLD | aBAD)) == (aOLD | aBAD)) v.flags &= ~aOLD;
    if ((v.flags & (aHAND | aREPL)) == aHAND) v.flags |= aREPL;
}

// muds_normalize, then a hand-entered or replaced value is never old or invalid.
inline void muds_normalize_strict(muDS& v) {
    muds_normalize(v);
    if ((v.flags & (aHAND | aREPL)) && (v.flags & (aOLD | aBAD))) v.flags &= ~(aOLD | aBAD);
}

inline void muds_copy(const muDS& src, muDS& dst) {
    dst = src;
}

// A new value n enters the stored value s: s takes n's value and carried
// flags and keeps its own aCALC, aUSE and aFORCE (so aINIT and aDIRECT go).
// An equal time moves on by 1 ms unless n carries aFORCE; any other time of n
// is taken, an older one too.
inline void muds_assign(muDS& s, const muDS& n) {
    s.value = n.value;
    if (s.time == n.time) {
        // Unsigned, so that a time at the very end of the range (a restored or
        // decoded garbage time) wraps instead of overflowing.
        if (!(n.flags & aFORCE)) s.time = static_cast<long long>(static_cast<unsigned long long>(s.time) + 1);
    } else {
        s.time = n.time;
    }
    s.flags = (n.flags & muds_carry_mask) | (s.flags & muds_keep_mask);
}

// The value truncated toward zero to 64 bits; out of range saturates and NaN
// gives the lowest value, so that no conversion is undefined.
inline long long muds_int64(double v) {
    constexpr double two63 = 9223372036854775808.0;
    if (v != v) return std::numeric_limits<long long>::min();
    if (v >= two63) return std::numeric_limits<long long>::max();
    if (v < -two63) return std::numeric_limits<long long>::min();
    return static_cast<long long>(v);
}

// True when candidate b is a change against the stored value a of a signal of
// the given kind and precision: kinds 0 and 1 compare the values truncated to
// integers, kind 2 rounded to precision decimals (a NaN always differs), any
// other kind always changes. Equal values change when their carried flags
// differ, and otherwise only when a carries aFORCE.
bool muds_changed(unsigned char kind, int precision, const muDS& a, const muDS& b);
