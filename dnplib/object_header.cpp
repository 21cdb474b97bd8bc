#include "dnplib/object_header.h"

#include <cstdio>

namespace dnp {

ObjectHeader::ObjectHeader(uint8_t group, uint8_t variation, uint8_t qualifier, uint32_t count,
                           uint32_t start, uint32_t stop)
    : group(group),
      variation(variation),
      prefixCode(qualifier >> 4 & 7),
      rangeCode(qualifier & 0x0F),
      count(count),
      start(start),
      stop(stop) {
    this->qualifier = static_cast<uint8_t>((prefixCode & 7) << 4 | rangeCode);
}

void ObjectHeader::encode(Bytes& q) const {
    appendU8(q, group);
    appendU8(q, variation);
    appendU8(q, qualifier);
    switch (rangeCode) {
        case RANGE_START_STOP_8:
            appendU8(q, static_cast<uint8_t>(start));
            appendU8(q, static_cast<uint8_t>(stop));
            break;
        case RANGE_START_STOP_16:
            appendU16(q, static_cast<uint16_t>(start));
            appendU16(q, static_cast<uint16_t>(stop));
            break;
        case RANGE_COUNT_8:
        case RANGE_COUNT_SIZED_8:
            appendU8(q, static_cast<uint8_t>(count));
            break;
        case RANGE_COUNT_16:
            appendU16(q, static_cast<uint16_t>(count));
            break;
        default:
            break;
    }
}

void ObjectHeader::decode(Bytes& q, Stats& stats) {
    if (q.size() < 3) throwParseError(PARSE_OBJECT_HEADER);
    group = removeU8(q);
    variation = removeU8(q);
    qualifier = removeU8(q);
    prefixCode = qualifier >> 4 & 7;
    rangeCode = qualifier & 0x0F;
    count = start = stop = 0;
    switch (rangeCode) {
        case RANGE_START_STOP_8:
            needOctets(q, 2);
            start = removeU8(q);
            stop = removeU8(q);
            break;
        case RANGE_START_STOP_16:
            needOctets(q, 4);
            start = removeU16(q);
            stop = removeU16(q);
            break;
        case RANGE_ALL:
            break;
        case RANGE_COUNT_8:
        case RANGE_COUNT_SIZED_8:
            count = removeU8(q);
            break;
        case RANGE_COUNT_16:
            count = removeU16(q);
            break;
        default:
            stats.logWarn(false, "Unsupported Qualifier code 0x%x", qualifier);
            throw static_cast<int>(FAIL_UNSUPPORTED_RANGE);
    }
}

char* ObjectHeader::str(char* buf, size_t size) const {
    std::snprintf(buf, size, "Oh: Grp:%d,Var=%d", group, variation);
    return buf;
}

}  // namespace dnp
