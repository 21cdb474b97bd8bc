// The DNP3 object header that precedes the objects of a fragment:
//
//   group(1) variation(1) qualifier(1) range field
//
// qualifier: bits 4-6 the prefix code, bits 0-3 the range code. Range fields
// by range code (low octet first): 0 start(1) stop(1); 1 start(2) stop(2);
// 6 none (all objects); 7 count(1); 8 count(2); 11 count(1) of objects each
// preceded by its size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dnplib/bytes.h"
#include "dnplib/stats.h"

namespace dnp {

class ObjectHeader {
public:
    enum {
        RANGE_START_STOP_8 = 0,
        RANGE_START_STOP_16 = 1,
        RANGE_ALL = 6,
        RANGE_COUNT_8 = 7,
        RANGE_COUNT_16 = 8,
        RANGE_COUNT_SIZED_8 = 11
    };
    enum { FAIL_UNSUPPORTED_RANGE = 161 };

    ObjectHeader() = default;
    ObjectHeader(uint8_t group, uint8_t variation, uint8_t qualifier, uint32_t count, uint32_t start,
                 uint32_t stop);

    // Appends the header and its range field.
    void encode(Bytes& q) const;
    // Takes a header from the front of q. An unsupported range code logs
    // "Unsupported Qualifier code 0x%x" through stats and throws 161; too few
    // octets raise the parse error.
    void decode(Bytes& q, Stats& stats);
    uint16_t key() const { return static_cast<uint16_t>(group << 8 | variation); }
    // "Oh: Grp:%d,Var=%d" into buf; buf.
    char* str(char* buf, size_t size) const;

    uint8_t group = 0;
    uint8_t variation = 0;
    uint8_t qualifier = 0;
    uint8_t prefixCode = 0;
    uint8_t rangeCode = 0;
    uint32_t count = 0;
    uint32_t start = 0;
    uint32_t stop = 0;
};

}  // namespace dnp
