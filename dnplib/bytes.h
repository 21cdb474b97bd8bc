// The byte queues of the DNP3 stack and their little-endian field readers and
// writers. Fragments, segments, object bodies and keys are queues that grow at
// the back and are consumed at the front. A reader that finds too few octets
// raises the stack's parse error and takes nothing.
//
// The parse error is thrown as a plain int, like the stack's decoding failure
// codes, so one handler at the fragment processing catches both and logs the
// number. Parse error numbers lie in [PARSE_ERROR_FIRST, PARSE_ERROR_LAST];
// the decoding failure codes of the object layer lie below 1000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace dnp {

enum ParseError {
    PARSE_ERROR_FIRST = 1000,
    PARSE_U8 = 1001,
    PARSE_U16 = 1002,
    PARSE_U24 = 1003,
    PARSE_U32 = 1004,
    PARSE_U48 = 1005,
    PARSE_FLOAT = 1006,
    PARSE_DOUBLE = 1007,
    PARSE_BLOCK = 1008,
    PARSE_MOVE = 1009,
    PARSE_APP_HEADER = 1010,
    PARSE_APP_PEEK = 1011,
    PARSE_OBJECT_SIZE = 1012,
    PARSE_OBJECT_RANGE = 1013,
    PARSE_OBJECT_HEADER = 1014,
    PARSE_ERROR_LAST = 1099,
};

// Throws code (an int).
[[noreturn]] void throwParseError(int code);
inline bool isParseError(int code) {
    return code >= PARSE_ERROR_FIRST && code <= PARSE_ERROR_LAST;
}

// A double-ended byte queue kept contiguous, so that readers and CRC checks
// look at it in place. Belongs to one layer object, used on its thread.
class Bytes {
public:
    Bytes() = default;
    Bytes(const uint8_t* p, size_t n) : buf_(p, p + n) {}
    Bytes(std::initializer_list<uint8_t> init) : buf_(init) {}

    size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    const uint8_t* data() const { return buf_.data() + head_; }
    uint8_t* data() { return buf_.data() + head_; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    uint8_t operator[](size_t i) const { return buf_[head_ + i]; }
    uint8_t& operator[](size_t i) { return buf_[head_ + i]; }
    // Both need a non-empty queue.
    uint8_t front() const { return buf_[head_]; }
    uint8_t back() const { return buf_.back(); }

    void push_back(uint8_t b) { buf_.push_back(b); }
    void append(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
    // n must not exceed size().
    void eraseFront(size_t n);
    void pop_front() { eraseFront(1); }
    void clear() {
        buf_.clear();
        head_ = 0;
    }

    bool operator==(const Bytes& other) const;
    bool operator!=(const Bytes& other) const { return !(*this == other); }

private:
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
};

void appendU8(Bytes& q, uint8_t v);
void appendU16(Bytes& q, uint16_t v);
void appendI16(Bytes& q, int16_t v);
void appendU24(Bytes& q, uint32_t v);
void appendU32(Bytes& q, uint32_t v);
void appendI32(Bytes& q, int32_t v);
// The low 48 bits: the low 32 first, then the high 16, low octet first.
void appendU48(Bytes& q, uint64_t v);
void appendFloat(Bytes& q, float v);
void appendDouble(Bytes& q, double v);
void appendBytes(Bytes& q, const uint8_t* p, size_t n);
void appendBytes(Bytes& q, const Bytes& other);

// Raises the parse error (PARSE_OBJECT_SIZE) unless q holds n octets.
void needOctets(const Bytes& q, size_t n);

// Each takes its octets from the front, or raises the parse error and takes
// nothing.
uint8_t removeU8(Bytes& q);
uint16_t removeU16(Bytes& q);
int16_t removeI16(Bytes& q);
uint32_t removeU24(Bytes& q);
uint32_t removeU32(Bytes& q);
int32_t removeI32(Bytes& q);
uint64_t removeU48(Bytes& q);
float removeFloat(Bytes& q);
double removeDouble(Bytes& q);
// n octets into dst.
void removeBytes(Bytes& q, uint8_t* dst, size_t n);
// The first n octets of q to the back of target.
void moveBytes(Bytes& q, size_t n, Bytes& target);

// Every octet as two lowercase hex digits and a blank, as many octets as fit
// into bufSize characters with the terminating zero; buf.
char* hexText(const Bytes& q, char* buf, size_t bufSize);

// An owned array, uninitialised; used for the key and message of MAC
// computations and the random generator's output.
template <class T>
class t_buff {
public:
    explicit t_buff(uint32_t n) : data(new T[n]), size(n), owns(1) {}
    virtual ~t_buff() {
        if (owns) delete[] data;
    }
    t_buff(const t_buff&) = delete;
    t_buff& operator=(const t_buff&) = delete;

    T* data;
    uint32_t size;
    int owns;
};

}  // namespace dnp
