#include "qv/qv_codec.h"

#include <cfloat>
#include <cmath>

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

int32_t qv_DoubleToI32(double v) {
    if (!(v == v)) return 0;
    v = std::trunc(v);
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
}

float qv_DoubleToFloat(double v) {
    if (v > FLT_MAX) return INFINITY;
    if (v < -FLT_MAX) return -INFINITY;
    return static_cast<float>(v);
}

long long qv_StampMonotonicNs(long long& stamp) {
    stamp = qv_MonotonicNs();
    return stamp;
}

}  // namespace qvCODE
