#include "modbus/qvtm_ascii.h"

#include <algorithm>
#include <cstring>

#include "app/tm_ref.h"
#include "modbus/qvtm_ascii_number.h"
#include "modbus/qvtm_mb_base.h"
#include "qv/qv_crc.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

// The checksum digits of an answer: upper-case hex only.
int upper_hex(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr uint32_t k_all_lines = 0xFFFFFFFFu;

}  // namespace

qvtm_ascii::qvtm_ascii(const tm_ascii_params* params, qvtm_ascii_destination* destination)
    : params_(*params), destination_(destination), no_answer_(7), ok_flag_(1) {
    qvtm_ascii_table& table = destination_->value_table();
    if (!table.empty()) value_ = &table.begin()->second.value;
    // The engine starts available, as it reports itself; the counter at the
    // limit takes a device that does not answer off line at the next request.
    if (params_.ok) params_.ok->set_ok(true);
    if (params_.log_rr != 0 && params_.log) filter_.set(params_.log, k_all_lines, 0);
    request_[0] = '#';
    qv_HexByte(request_ + 1, static_cast<uint8_t>(params_.kp));
    uint8_t sum = 0;
    const uint8_t* text = reinterpret_cast<const uint8_t*>(request_);
    qv_Sum8(&sum, text, text + 2);
    qv_HexByte(request_ + 3, sum);
    request_[5] = '\r';
    request_[6] = 0;
    request_len_ = 6;
}

qvtm_ascii::~qvtm_ascii() {
    if (params_.ok) params_.ok->set_ok(false);
}

bool qvtm_ascii::set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) {
    in_ = in;
    in_size_ = in ? std::max(in_size, 0) : 0;
    out_ = out;
    out_size_ = out ? std::max(out_size, 0) : 0;
    in_count_ = 0;
    out_len_ = 0;
    return true;
}

void qvtm_ascii::set_speed(int) {
    wait_ms_ = 20;
    gap_ms_ = 40;
}

void qvtm_ascii::out_consumed() {
    wait_ms_ = static_cast<int>(out_len_ * char_ms_ + params_.mbtin);
    out_len_ = 0;
    deadline_ns_ = qv_MonotonicNs() + static_cast<long long>(wait_ms_) * 1000000LL;
}

int qvtm_ascii::process(int n) {
    // Without the port's buffers there is nothing to send or receive.
    if (!in_ || !out_ || out_size_ < request_len_) return -2;
    if (!sent_) {
        // The availability rule once per request, before it is counted.
        qv_ReportOkByCounter(params_.ok, ok_flag_, no_answer_, 7);
        ++no_answer_;
        in_count_ = 0;
        std::memcpy(out_, request_, static_cast<size_t>(request_len_));
        out_len_ = request_len_;
        trace(0, out_, request_len_ - 1);
        sent_ = true;
        return -1;
    }

    const int total = in_count_ + n;
    const bool ended = total > 0 && in_[total - 1] == '\r';
    if (total > 0 && !ended && total < in_size_) {
        // Part of an answer: the rest may come within the gap between
        // characters, or while the answer wait lasts.
        if (n > 0) {
            in_count_ = total;
            wait_ms_ = gap_ms_;
            return -1;
        }
        if (wait_more()) {
            in_count_ = total;
            return -1;
        }
    }
    in_count_ = 0;
    if (total > 3) {
        trace(1, in_, ended ? total - 1 : total);
        if (ended && in_[0] == '>') {
            take_answer(total);
            return end_exchange();
        }
        // A line of another kind, an answer that never ended or one too long
        // for the buffer.
        say(false, "сброс буфера приема");
        if (ended && wait_more()) return -1;
        return end_exchange();
    }
    // A line too short to be an answer is passed over.
    if (ended && wait_more()) return -1;
    return end_exchange();
}

//  > value text  C S CR
//  0 1 ...       total-3, total-2, total-1
void qvtm_ascii::take_answer(int total) {
    const int at = total - 3;
    const int hi = upper_hex(in_[at]);
    const int lo = upper_hex(in_[at + 1]);
    uint8_t sum = 0;
    qv_Sum8(&sum, in_, in_ + at - 1);
    if (hi < 0 || lo < 0 || hi * 16 + lo != sum) {
        say(true, "ошибка CRC");
        return;
    }
    no_answer_ = 0;
    double v = 0.0;
    const char* text = reinterpret_cast<const char*>(in_);
    qvtm_ascii_number(text + 1, text + at, v);
    if (!value_) return;
    *value_ = v;
    destination_->on_value();
}

int qvtm_ascii::end_exchange() {
    sent_ = false;
    return ok_flag_ ? -2 : 0;
}

bool qvtm_ascii::wait_more() {
    const long long left = deadline_ns_ - qv_MonotonicNs();
    if (left <= 0) return false;
    wait_ms_ = static_cast<int>(std::max(1LL, (left + 999999) / 1000000));
    return true;
}

void qvtm_ascii::trace(int direction, const uint8_t* text, int length) {
    filter_.set_kind(1);
    if (filter_.is_on()) filter_.dump_text(direction, text, length);
}

void qvtm_ascii::say(bool error, const char* text) {
    filter_.set_kind(1);
    if (!filter_.is_on()) return;
    if (error)
        filter_.log()->err(text);
    else
        filter_.log()->war(text);
}

}  // namespace qvCODE
