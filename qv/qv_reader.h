// A bounded cursor over received bytes, for every decoder whose lengths and
// counts come off the wire or out of a file. Each read checks the bytes left
// first and fails instead of reading past the end; a failed read leaves the
// cursor where it was and marks the reader failed, so a decoder may test each
// result or run a sequence and test ok() once. The reader never owns, never
// allocates and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvCODE {

// Owned by the decoder that makes it, on that decoder's thread; it reads the
// caller's bytes, which must outlive it.
class qv_reader {
public:
    qv_reader() = default;
    qv_reader(const uint8_t* data, size_t size) : p_(data), size_(data ? size : 0) {}

    size_t size() const { return size_; }
    size_t pos() const { return pos_; }
    size_t left() const { return size_ - pos_; }
    bool empty() const { return pos_ == size_; }
    // False once any read failed.
    bool ok() const { return ok_; }
    // The next unread byte (valid while left() > 0).
    const uint8_t* here() const { return p_ + pos_; }

    [[nodiscard]] bool u8(uint8_t& v) { return take(&v, 1); }
    [[nodiscard]] bool i8(int8_t& v) {
        uint8_t b;
        if (!u8(b)) return false;
        v = static_cast<int8_t>(b);
        return true;
    }
    [[nodiscard]] bool u16le(uint16_t& v) { return le(v); }
    [[nodiscard]] bool u16be(uint16_t& v) { return be(v); }
    [[nodiscard]] bool u24le(uint32_t& v) { return nle(v, 3); }
    [[nodiscard]] bool u24be(uint32_t& v) { return nbe(v, 3); }
    [[nodiscard]] bool u32le(uint32_t& v) { return le(v); }
    [[nodiscard]] bool u32be(uint32_t& v) { return be(v); }
    [[nodiscard]] bool u64le(uint64_t& v) { return le(v); }
    [[nodiscard]] bool u64be(uint64_t& v) { return be(v); }
    [[nodiscard]] bool i16le(int16_t& v) { return as_signed(v, &qv_reader::u16le); }
    [[nodiscard]] bool i16be(int16_t& v) { return as_signed(v, &qv_reader::u16be); }
    [[nodiscard]] bool i32le(int32_t& v) { return as_signed(v, &qv_reader::u32le); }
    [[nodiscard]] bool i32be(int32_t& v) { return as_signed(v, &qv_reader::u32be); }
    [[nodiscard]] bool i64le(int64_t& v) { return as_signed(v, &qv_reader::u64le); }
    [[nodiscard]] bool i64be(int64_t& v) { return as_signed(v, &qv_reader::u64be); }
    // IEEE 754 single and double in either byte order.
    [[nodiscard]] bool f32le(float& v) { return as_float(v, &qv_reader::u32le); }
    [[nodiscard]] bool f32be(float& v) { return as_float(v, &qv_reader::u32be); }
    [[nodiscard]] bool f64le(double& v) { return as_float(v, &qv_reader::u64le); }
    [[nodiscard]] bool f64be(double& v) { return as_float(v, &qv_reader::u64be); }
    // Copies n bytes to dst.
    [[nodiscard]] bool copy(void* dst, size_t n) { return take(dst, n); }
    // Points view at the next n bytes, in place, and passes them.
    [[nodiscard]] bool bytes(const uint8_t*& view, size_t n) {
        if (!has(n)) return false;
        view = p_ + pos_;
        pos_ += n;
        return true;
    }
    // A reader over the next n bytes alone (a length-prefixed field), passed here.
    [[nodiscard]] bool sub(qv_reader& part, size_t n) {
        const uint8_t* view = nullptr;
        if (!bytes(view, n)) return false;
        part = qv_reader(view, n);
        return true;
    }
    [[nodiscard]] bool skip(size_t n) {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }
    // The byte at offset ahead of the cursor, not passed.
    [[nodiscard]] bool peek(uint8_t& v, size_t ahead = 0) const {
        if (ahead >= left()) return false;
        v = p_[pos_ + ahead];
        return true;
    }

private:
    bool has(size_t n) {
        if (n <= left()) return true;
        ok_ = false;
        return false;
    }
    bool take(void* dst, size_t n) {
        if (!has(n)) return false;
        if (n) std::memcpy(dst, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    template <class T>
    bool le(T& v) {
        return nle(v, sizeof(T));
    }
    template <class T>
    bool be(T& v) {
        return nbe(v, sizeof(T));
    }
    template <class T>
    bool nle(T& v, size_t n) {
        if (!has(n)) return false;
        T r = 0;
        for (size_t i = n; i-- > 0;) r = static_cast<T>((r << 8) | p_[pos_ + i]);
        pos_ += n;
        v = r;
        return true;
    }
    template <class T>
    bool nbe(T& v, size_t n) {
        if (!has(n)) return false;
        T r = 0;
        for (size_t i = 0; i < n; ++i) r = static_cast<T>((r << 8) | p_[pos_ + i]);
        pos_ += n;
        v = r;
        return true;
    }
    template <class S, class U>
    bool as_signed(S& v, bool (qv_reader::*read)(U&)) {
        U u;
        if (!(this->*read)(u)) return false;
        std::memcpy(&v, &u, sizeof v);
        return true;
    }
    template <class F, class U>
    bool as_float(F& v, bool (qv_reader::*read)(U&)) {
        static_assert(sizeof(F) == sizeof(U), "float width");
        U u;
        if (!(this->*read)(u)) return false;
        std::memcpy(&v, &u, sizeof v);
        return true;
    }

    const uint8_t* p_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace qvCODE
