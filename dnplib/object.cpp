#include "dnplib/object.h"

#include <cfloat>
#include <cmath>

namespace dnp {

void DnpObject::encode(Bytes&) const {
    throw static_cast<int>(FAIL_ENCODE);
}
void DnpObject::decode(Bytes&) {
    throw static_cast<int>(FAIL_DECODE);
}
void DnpObject::decodeSized(Bytes&, uint32_t) {
    throw static_cast<int>(FAIL_DECODE_SIZED);
}
uint32_t DnpObject::size() const {
    throw static_cast<int>(FAIL_SIZE);
}

void DnpObjectUInt::putValue(Bytes& q, int width) const {
    if (width == 2)
        appendU16(q, static_cast<uint16_t>(val));
    else
        appendU32(q, val);
}
void DnpObjectUInt::takeValue(Bytes& q, int width) {
    val = width == 2 ? removeU16(q) : removeU32(q);
}

void DnpObjectInt::putValue(Bytes& q, int width) const {
    if (width == 2)
        appendI16(q, static_cast<int16_t>(val));
    else
        appendI32(q, val);
}
void DnpObjectInt::takeValue(Bytes& q, int width) {
    val = width == 2 ? removeI16(q) : removeI32(q);
}

void DnpObjectDouble::putValue(Bytes& q, int width) const {
    if (width == 8) {
        appendDouble(q, val);
        return;
    }
    // Beyond the single range the value goes as an infinity of its sign.
    float f;
    if (std::isnan(val))
        f = NAN;
    else if (val > FLT_MAX)
        f = INFINITY;
    else if (val < -FLT_MAX)
        f = -INFINITY;
    else
        f = static_cast<float>(val);
    appendFloat(q, f);
}
void DnpObjectDouble::takeValue(Bytes& q, int width) {
    val = width == 8 ? removeDouble(q) : removeFloat(q);
}

void TimeAndDate::encode(Bytes& q) const {
    appendU48(q, static_cast<uint64_t>(time));
}
void TimeAndDate::decode(Bytes& q) {
    time = static_cast<int64_t>(removeU48(q));
}

void ControlOutputRelayBlock::encode(Bytes& q) const {
    appendU8(q, code);
    appendU8(q, count);
    appendU32(q, onTime);
    appendU32(q, offTime);
    appendU8(q, status);
}

void ControlOutputRelayBlock::decode(Bytes& q) {
    needOctets(q, 11);
    code = removeU8(q);
    count = removeU8(q);
    onTime = removeU32(q);
    offTime = removeU32(q);
    status = removeU8(q);
}

double ControlOutputRelayBlock::value() const {
    if (code & CLOSE) return 1.0;
    if (code & TRIP) return 0.0;
    switch (code & 0x0F) {
        case PULSE_ON:
        case LATCH_ON:
            return 1.0;
        default:
            return 0.0;
    }
}

}  // namespace dnp
