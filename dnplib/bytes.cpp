#include "dnplib/bytes.h"

#include <cstring>

#include "dnplib/contract.h"
#include "qv/qv_reader.h"

namespace dnp {

using qvCODE::qv_reader;

void throwParseError(int code) {
    throw code;
}

void Bytes::eraseFront(size_t n) {
    DNP_ASSERT(n <= size());
    head_ += n;
    if (head_ == buf_.size()) {
        clear();
    } else if (head_ >= 1024 && head_ * 2 >= buf_.size()) {
        // Consumed octets are dropped once they outweigh the rest: front
        // removal stays amortised constant.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

bool Bytes::operator==(const Bytes& other) const {
    return size() == other.size() && (size() == 0 || std::memcmp(data(), other.data(), size()) == 0);
}

namespace {

template <class T>
void appendLe(Bytes& q, T v, int n) {
    for (int i = 0; i < n; ++i) q.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

// Reads one field at the front through a bounded reader; the octets leave
// the queue only when the read succeeded.
template <class T>
T take(Bytes& q, bool (qv_reader::*read)(T&), int code) {
    qv_reader r(q.data(), q.size());
    T v{};
    if (!(r.*read)(v)) throwParseError(code);
    q.eraseFront(r.pos());
    return v;
}

}  // namespace

void appendU8(Bytes& q, uint8_t v) {
    q.push_back(v);
}
void appendU16(Bytes& q, uint16_t v) {
    appendLe(q, v, 2);
}
void appendI16(Bytes& q, int16_t v) {
    appendLe(q, static_cast<uint16_t>(v), 2);
}
void appendU24(Bytes& q, uint32_t v) {
    appendLe(q, v, 3);
}
void appendU32(Bytes& q, uint32_t v) {
    appendLe(q, v, 4);
}
void appendI32(Bytes& q, int32_t v) {
    appendLe(q, static_cast<uint32_t>(v), 4);
}
void appendU48(Bytes& q, uint64_t v) {
    appendLe(q, static_cast<uint32_t>(v), 4);
    appendLe(q, static_cast<uint16_t>(v >> 32), 2);
}
void appendFloat(Bytes& q, float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    appendLe(q, u, 4);
}
void appendDouble(Bytes& q, double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    appendLe(q, u, 8);
}
void appendBytes(Bytes& q, const uint8_t* p, size_t n) {
    q.append(p, n);
}
void appendBytes(Bytes& q, const Bytes& other) {
    if (&q == &other) {
        const std::vector<uint8_t> copy(other.begin(), other.end());
        q.append(copy.data(), copy.size());
        return;
    }
    q.append(other.data(), other.size());
}

void needOctets(const Bytes& q, size_t n) {
    if (q.size() < n) throwParseError(PARSE_OBJECT_SIZE);
}

uint8_t removeU8(Bytes& q) {
    return take(q, &qv_reader::u8, PARSE_U8);
}
uint16_t removeU16(Bytes& q) {
    return take(q, &qv_reader::u16le, PARSE_U16);
}
int16_t removeI16(Bytes& q) {
    return take(q, &qv_reader::i16le, PARSE_U16);
}
uint32_t removeU24(Bytes& q) {
    return take(q, &qv_reader::u24le, PARSE_U24);
}
uint32_t removeU32(Bytes& q) {
    return take(q, &qv_reader::u32le, PARSE_U32);
}
int32_t removeI32(Bytes& q) {
    return take(q, &qv_reader::i32le, PARSE_U32);
}
uint64_t removeU48(Bytes& q) {
    qv_reader r(q.data(), q.size());
    uint32_t low;
    uint16_t high;
    if (!r.u32le(low) || !r.u16le(high)) throwParseError(PARSE_U48);
    q.eraseFront(r.pos());
    return static_cast<uint64_t>(high) << 32 | low;
}
float removeFloat(Bytes& q) {
    return take(q, &qv_reader::f32le, PARSE_FLOAT);
}
double removeDouble(Bytes& q) {
    return take(q, &qv_reader::f64le, PARSE_DOUBLE);
}

void removeBytes(Bytes& q, uint8_t* dst, size_t n) {
    qv_reader r(q.data(), q.size());
    if (!r.copy(dst, n)) throwParseError(PARSE_BLOCK);
    q.eraseFront(n);
}

void moveBytes(Bytes& q, size_t n, Bytes& target) {
    if (n > q.size()) throwParseError(PARSE_MOVE);
    DNP_ASSERT(&q != &target);
    target.append(q.data(), n);
    q.eraseFront(n);
}

char* hexText(const Bytes& q, char* buf, size_t bufSize) {
    static const char digits[] = "0123456789abcdef";
    if (bufSize == 0) return buf;
    const size_t fit = (bufSize - 1) / 3;
    const size_t n = q.size() < fit ? q.size() : fit;
    char* p = buf;
    for (size_t i = 0; i < n; ++i) {
        *p++ = digits[q[i] >> 4];
        *p++ = digits[q[i] & 15];
        *p++ = ' ';
    }
    *p = 0;
    return buf;
}

}  // namespace dnp
