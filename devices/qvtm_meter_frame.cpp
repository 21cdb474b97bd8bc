#include "devices/qvtm_meter_frame.h"

#include <algorithm>
#include <cstring>

#include "app/tm_ref.h"
#include "modbus/qvtm_mb_base.h"

namespace qvCODE {

namespace {

constexpr uint32_t k_dumps = 1;
constexpr uint32_t k_decoded = 2;
constexpr uint32_t k_errors = 0x80000000u;
constexpr int k_block = 14;
// A device that stays silent for years would otherwise carry the counter
// past INT_MAX and back to "available"; any cap above the limit keeps the
// rule.
constexpr int k_failure_cap = 1000;

}  // namespace

const uint16_t* qvtm_meter_crc_table() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(256);
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i << 8;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x9EB3 : crc << 1;
            t[i] = static_cast<uint16_t>(crc);
        }
        return t;
    }();
    return table.data();
}

uint16_t qvtm_meter_crc16(const uint8_t* data, int n) {
    const uint16_t* table = qvtm_meter_crc_table();
    uint16_t crc = 0;
    for (int i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

int qvtm_meter_frame_size(int length) {
    const int rest = length % k_block;
    return 2 + 16 * (length / k_block) + (rest > 0 ? rest + 2 : 0);
}

qvtm_meter_frame::qvtm_meter_frame(const qvtm_meter_settings& settings, int buffer_size)
    : settings_(settings),
      own_in_(static_cast<size_t>(buffer_size)),
      own_out_(static_cast<size_t>(buffer_size)),
      in_(own_in_.data()),
      in_size_(buffer_size),
      out_(own_out_.data()),
      out_cap_(buffer_size) {
    request_[0] = 0x05;
    request_[1] = 0x64;
    request_[4] = static_cast<uint8_t>(settings_.address);
    request_[5] = static_cast<uint8_t>(settings_.address >> 8);
    filter_.set(settings_.log, static_cast<uint32_t>(settings_.log_sel) | k_errors, 500);
    prefix_ = std::to_string(settings_.address) + ": ";
}

qvtm_meter_frame::~qvtm_meter_frame() {
    if (settings_.ok) settings_.ok->set_ok(false);
}

bool qvtm_meter_frame::set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) {
    if (in && in_size > 0) {
        in_ = in;
        in_size_ = in_size;
    }
    if (out && out_size > 0) {
        out_ = out;
        out_cap_ = out_size;
    }
    received_ = 0;
    out_size_ = 0;
    return true;
}

void qvtm_meter_frame::set_speed(int baud) {
    if (baud <= 0) return;
    ms_per_byte_ = 15000.0 / baud + 1.0;
    char_wait_ms_ = static_cast<int>(ms_per_byte_ * 18.0);
}

void qvtm_meter_frame::out_consumed() {
    wait_ms_ = static_cast<int>(out_size_ * ms_per_byte_ + settings_.timeout_ms);
    out_size_ = 0;
}

int qvtm_meter_frame::process(int n) {
    return waiting_ ? receive(n) : send();
}

int qvtm_meter_frame::send() {
    const bool answer = next_request();
    const uint16_t crc = qvtm_meter_crc16(request_ + 2, k_request_size - 4);
    request_[16] = static_cast<uint8_t>(crc >> 8);
    request_[17] = static_cast<uint8_t>(crc);
    received_ = 0;
    out_size_ = 0;
    if (out_cap_ >= k_request_size) {
        std::memcpy(out_, request_, k_request_size);
        out_size_ = k_request_size;
    }
    dump(0, request_, k_request_size);
    if (answer) {
        count_request();
        waiting_ = true;
    }
    return -1;
}

int qvtm_meter_frame::more() {
    wait_ms_ = char_wait_ms_;
    return -1;
}

int qvtm_meter_frame::receive(int n) {
    if (n > 0) received_ += std::min(n, in_size_ - received_);
    if (received_ < k_request_size) return n > 0 ? more() : settle();
    // Noise before the start sequence is skipped.
    int k = 0;
    while (k + 1 < received_ && !(in_[k] == 0x05 && in_[k + 1] == 0x64)) ++k;
    if (k + 2 >= received_) {
        dump(1, in_, received_);
        errorf("ошибка стартовой последовательности 0x0564");
        return settle();
    }
    uint8_t* data = in_ + k + 2;
    // Length and address must have arrived before they are read.
    if (received_ - (k + 2) < 4) return n > 0 ? more() : settle();
    const int address = data[2] | data[3] << 8;
    if (address != (settings_.address & 0xFFFF)) {
        dump(1, in_, received_);
        errorf("неверный адрес устройства %d", address);
        return settle();
    }
    const int length = data[0];
    const int end = k + qvtm_meter_frame_size(length);
    // A frame that cannot fit the input area could never be collected.
    if (length < k_block || end > in_size_) {
        dump(1, in_, received_);
        length_error(length);
        return settle();
    }
    if (received_ < end) return n > 0 ? more() : settle();
    dump(1, in_, received_);
    if (!join_blocks(data, length)) {
        state_ = 0;
        return settle();
    }
    decode(data, length);
    return settle();
}

bool qvtm_meter_frame::join_blocks(uint8_t* data, int length) {
    int from = 0;
    for (int block = 0, joined = 0; joined < length; ++block) {
        const int size = std::min(k_block, length - joined);
        const uint8_t* src = data + from;
        const uint16_t crc = qvtm_meter_crc16(src, size);
        const uint8_t hi = src[size];
        const uint8_t lo = src[size + 1];
        if (hi != (crc >> 8) || lo != (crc & 0xFF)) {
            // Both shown as the two bytes in line order read little-endian.
            errorf("ошибка CRC, блок %d, crc %04X(принят) <> %04X(расчитан)", block, hi | lo << 8,
                   (crc >> 8) | (crc & 0xFF) << 8);
            return false;
        }
        if (block > 0) std::memmove(data + joined, src, static_cast<size_t>(size));
        from += size + 2;
        joined += size;
    }
    return true;
}

int qvtm_meter_frame::settle() {
    qv_ReportOkByCounter(settings_.ok, ok_, failures_, k_failure_limit);
    waiting_ = false;
    if (ok_) return -2;
    count_request();
    lost();
    return 0;
}

void qvtm_meter_frame::count_request() {
    if (failures_ < k_failure_cap) ++failures_;
}

void qvtm_meter_frame::dump(int direction, const uint8_t* p, int n) {
    filter_.set_kind(k_dumps);
    if (filter_.is_on()) filter_.dump_hex(direction, p, n);
}

void qvtm_meter_frame::vformat(std::string& out, const char* format, va_list args) {
    qv_FormatBufV(filter_.buffer(), static_cast<size_t>(filter_.buffer_size()), format, args);
    out += filter_.buffer();
}

void qvtm_meter_frame::sent_line(const char* format, ...) {
    filter_.set_kind(k_decoded);
    if (!filter_.is_on()) return;
    filter_.begin_line(0);
    filter_.line() += prefix_;
    va_list args;
    va_start(args, format);
    vformat(filter_.line(), format, args);
    va_end(args);
    filter_.flush_line();
}

bool qvtm_meter_frame::begin_received() {
    filter_.set_kind(k_decoded);
    if (!filter_.is_on()) return false;
    filter_.begin_line(1);
    filter_.line() += prefix_;
    return true;
}

void qvtm_meter_frame::appendf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vformat(filter_.line(), format, args);
    va_end(args);
}

void qvtm_meter_frame::errorf(const char* format, ...) {
    filter_.set_kind(k_errors);
    if (!filter_.is_on()) return;
    std::string text = prefix_;
    va_list args;
    va_start(args, format);
    vformat(text, format, args);
    va_end(args);
    filter_.log()->err(text);
}

void qvtm_meter_frame::length_error(int length) {
    errorf("ошибка длины данных в кадре %d", length);
}

}  // namespace qvCODE
