#include "modbus/qvtm_mb_base.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/tm_ref.h"
#include "modbus/tm_mb_request.h"
#include "qv/qv_codec.h"
#include "qv/qv_crc.h"
#include "qv/qv_file.h"

namespace qvCODE {

void qv_ReportOkByCounter(qvtm_OK* ok, unsigned char& flag, int& counter, int limit) {
    if (counter > limit) {
        --counter;
        if (flag) {
            flag = 0;
            if (ok) ok->set_ok(false);
        }
    } else if (!flag) {
        flag = 1;
        if (ok) ok->set_ok(true);
    }
}

const char* qvtm_mb_exception_text(int code) {
    static const char* const texts[] = {"other error",        "ILLEGAL FUNCTION",     "ILLEGAL DATA ADDRESS",
                                        "ILLEGAL DATA VALUE", "SLAVE DEVICE FAILURE", "ACKNOWLEDGE",
                                        "SLAVE DEVICE BUSY",  "NEGATIVE ACKNOWLEDGE"};
    return code >= 1 && code <= 7 ? texts[code] : texts[0];
}

int32_t qvtm_mb_to_i32(double v) {
    return qv_DoubleToI32(v);
}

uint32_t qvtm_mb_to_u32(double v) {
    if (!(v == v)) return 0;
    v = std::trunc(v);
    if (v >= 4294967295.0) return UINT32_MAX;
    if (v <= -2147483648.0) return 0x80000000u;
    return v < 0 ? static_cast<uint32_t>(static_cast<int32_t>(v)) : static_cast<uint32_t>(v);
}

uint32_t qvtm_mb_float_bits(double v) {
    const float f = qv_DoubleToFloat(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float qvtm_mb_bits_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

bool qvtm_mb_ascii_ended(const uint8_t* text, int total) {
    return total >= 2 && text[total - 2] == '\r' && text[total - 1] == '\n';
}

int qvtm_mb_ascii_decode(const uint8_t* text, int total, uint8_t* out, int cap) {
    int count = (total - 3) / 2;
    if (count > cap) count = cap;
    for (int i = 0; i < count; ++i)
        out[i] = qv_HexPair(reinterpret_cast<const char*>(text + 1 + 2 * static_cast<ptrdiff_t>(i)));
    return count > 0 ? count : 0;
}

int qvtm_mb_ascii_encode(const uint8_t* frame, int len, uint8_t* text, int cap) {
    if (len < 0 || 2 * len + 5 > cap) return 0;
    char* t = reinterpret_cast<char*>(text);
    t[0] = ':';
    for (int i = 0; i < len; ++i) qv_HexByte(t + 1 + 2 * static_cast<ptrdiff_t>(i), frame[i]);
    qv_HexByte(t + 1 + 2 * static_cast<ptrdiff_t>(len), qv_Lrc8(frame, len));
    t[2 * len + 3] = '\r';
    t[2 * len + 4] = '\n';
    return 2 * len + 5;
}

qvtm_mb_base::qvtm_mb_base(const tm_mb_params* params, int header_len)
    : params_(*params), hdr_len_(header_len) {
    // Most significant value byte first: the wire byte it comes from.
    static const uint8_t orders[4][4] = {{2, 3, 0, 1}, {3, 2, 1, 0}, {0, 1, 2, 3}, {1, 0, 3, 2}};
    std::memcpy(w32_order_, orders[params_.mbb4 & 3], sizeof w32_order_);
}

qvtm_mb_base::~qvtm_mb_base() {
    if (params_.ok) params_.ok->set_ok(false);
}

void qvtm_mb_base::out_consumed() {
    wait_ms_ = static_cast<int>(out_len_ * char_ms_);
    out_len_ = 0;
}

bool qvtm_mb_base::set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) {
    in_ = in;
    in_size_ = in && in_size > 0 ? in_size : 0;
    in_count_ = 0;
    out_ = out;
    out_cap_ = out && out_size > 0 ? out_size : 0;
    out_len_ = 0;
    return true;
}

void qvtm_mb_base::set_speed(int baud) {
    if (baud <= 0) return;
    char_ms_ = 15000.0 / baud + 1.0;
}

uint16_t qvtm_mb_base::reg16_at(const uint8_t* p) const {
    return params_.mbb2 ? static_cast<uint16_t>(p[1] << 8 | p[0]) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t qvtm_mb_base::w32_at(const uint8_t* p) const {
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) v = v << 8 | p[w32_order_[j]];
    return v;
}

uint64_t qvtm_mb_base::be64_at(const uint8_t* p) {
    return qv_ReadU64BE(p);
}

void qvtm_mb_base::begin_frame() {
    overflow_ = out_cap_ < hdr_len_;
    out_len_ = overflow_ ? 0 : hdr_len_;
}

void qvtm_mb_base::put8(unsigned v) {
    if (overflow_ || out_len_ >= out_cap_) {
        overflow_ = true;
        return;
    }
    out_[out_len_++] = static_cast<uint8_t>(v);
}

void qvtm_mb_base::put_hdr16(unsigned v) {
    put8(v >> 8);
    put8(v);
}

void qvtm_mb_base::put_reg16(unsigned v) {
    if (params_.mbb2) {
        put8(v);
        put8(v >> 8);
    } else {
        put_hdr16(v);
    }
}

void qvtm_mb_base::put_w32(uint32_t v) {
    if (overflow_ || out_len_ + 4 > out_cap_) {
        overflow_ = true;
        return;
    }
    for (int j = 0; j < 4; ++j) out_[out_len_ + w32_order_[j]] = static_cast<uint8_t>(v >> (8 * (3 - j)));
    out_len_ += 4;
}

void qvtm_mb_base::put_value(int type, double v, bool line) {
    if (type == tm_mb_vt_f32) {
        put_w32(qvtm_mb_float_bits(v));
        if (line) appendf("%f", v);
    } else if (tm_mb_vt_wide(type)) {
        const uint32_t w =
            type == tm_mb_vt_u32 ? qvtm_mb_to_u32(v) : static_cast<uint32_t>(qvtm_mb_to_i32(v));
        put_w32(w);
        if (!line) return;
        if (type == tm_mb_vt_u32)
            appendf("%u", w);
        else
            appendf("%d", static_cast<int32_t>(w));
    } else {
        const uint32_t w =
            type == tm_mb_vt_u16 ? qvtm_mb_to_u32(v) : static_cast<uint32_t>(qvtm_mb_to_i32(v));
        put_reg16(w & 0xFFFF);
        if (line) appendf("%d", static_cast<int>(w));
    }
}

bool qvtm_mb_base::selected(uint32_t kind) {
    filter_.set_kind(kind);
    return filter_.is_on();
}

void qvtm_mb_base::error(const char* text) {
    if (params_.log) params_.log->err(text);
}

void qvtm_mb_base::warning(const char* text) {
    if (params_.log) params_.log->war(text);
}

void qvtm_mb_base::vformat(std::string& out, const char* format, va_list args) {
    char local[256];
    char* buf = filter_.buffer() ? filter_.buffer() : local;
    const size_t size = filter_.buffer() ? static_cast<size_t>(filter_.buffer_size()) : sizeof local;
    qv_FormatBufV(buf, size, format, args);
    out += buf;
}

void qvtm_mb_base::level_linev(bool is_error, const char* format, va_list args) {
    if (!params_.log) return;
    std::string text;
    vformat(text, format, args);
    if (is_error)
        params_.log->err(text);
    else
        params_.log->war(text);
}

void qvtm_mb_base::errorf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    level_linev(true, format, args);
    va_end(args);
}

void qvtm_mb_base::warningf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    level_linev(false, format, args);
    va_end(args);
}

void qvtm_mb_base::appendf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vformat(filter_.line(), format, args);
    va_end(args);
}

void qvtm_mb_base::append_real(int key, double value) {
    char text[400];  // a float64 printed with %f runs to 309 digits
    std::snprintf(text, sizeof text, "%.6f", value);
    size_t len = std::strlen(text);
    if (std::strchr(text, '.') || std::strchr(text, ',')) {
        while (len > 0 && text[len - 1] == '0') --len;
        if (len > 0 && (text[len - 1] == '.' || text[len - 1] == ',')) --len;
    }
    text[len] = 0;
    appendf(" %d:%s", key, text);
}

}  // namespace qvCODE
