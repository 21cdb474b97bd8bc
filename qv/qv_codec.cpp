#include "qv/qv_codec.h"

#include "qv/qv_file.h"
#include "qv/qv_time.h"

namespace qvCODE {

uint16_t qv_GetU16(const void* p) {
    return static_cast<uint16_t>(qv_ReadU16LE(p));
}

void qv_PutU16(void* p, uint16_t value) {
    qv_WriteU16LE(value, p);
}

void qv_PutU32(void* p, uint32_t value) {
    qv_WriteU32LE(value, p);
}

long long qv_StampMonotonicNs(long long& stamp) {
    stamp = qv_MonotonicNs();
    return stamp;
}

}  // namespace qvCODE
