#include "modbus/qvtm_mb_server.h"

#include <cstring>

#include "app/tm_ref.h"
#include "modbus/tm_mb_request.h"
#include "qv/qv_crc.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {}  // namespace

// ---- qvtm_mb_server --------------------------------------------------------

qvtm_mb_server::qvtm_mb_server(const tm_mb_params* params, qvtm_mb_source* source, int header_len)
    : qvtm_mb_base(params, header_len), source_(source) {
    filter_.set(params_.log, params_.log_dd | k_errors, 1024);
    qvtm_mb_base::set_buffers(in_area_, k_area, out_area_, k_area);
    std::memset(out_area_, 0, sizeof out_area_);
    out_area_[hdr_len_] = static_cast<uint8_t>(params_.kp);
    const long long limit_s = params_.mbtout > 0 ? params_.mbtout : 0;
    idle_limit_ns_ = (limit_s < 9000000000LL ? limit_s : 9000000000LL) * 1000000000LL;
    last_activity_ns_ = qv_MonotonicNs();
    if (params_.log) {
        char text[96];
        params_.log->mes(
            qv_FormatBuf(text, sizeof text, "--- %d СТАРТ modbus сервер ----------------", params_.kp));
    }
}

qvtm_mb_server::~qvtm_mb_server() {
    if (params_.log) {
        char text[96];
        params_.log->mes(
            qv_FormatBuf(text, sizeof text, "--- %d СТОП modbus сервер -----------------", params_.kp));
    }
    // A connection that never served the unit has raised no count to lower.
    if (first_request_) params_.ok = nullptr;
}

bool qvtm_mb_server::set_buffers(uint8_t*, int, uint8_t*, int) {
    return false;
}

void qvtm_mb_server::out_consumed() {
    last_activity_ns_ = qv_MonotonicNs();
    out_len_ = 0;
}

int qvtm_mb_server::idle_check() const {
    return qv_MonotonicNs() - last_activity_ns_ > idle_limit_ns_ ? 0 : -1;
}

bool qvtm_mb_server::too_short(int size, int need) {
    if (size >= need) return false;
    flush_request_line();
    errorf("неверная длина запроса %d", size + 2);
    return true;
}

void qvtm_mb_server::flush_request_line() {
    if (request_line_) filter_.flush_line();
    request_line_ = false;
}

//  Request at the unit byte (no CRC, LRC or MBAP header):
//    0   unit (kp; 0 is a broadcast and gets no answer either)
//    1   function
//    2-  the function's fields, header order (high byte first)
int qvtm_mb_server::handle(int at, int n) {
    out_len_ = 0;
    const uint8_t* p = in_ + at;
    if (n < 1 || p[0] != (params_.kp & 0xFF)) return idle_check();
    if (first_request_) {
        first_request_ = false;
        if (params_.ok) params_.ok->set_ok(true);
    }
    if (n < 2) {
        errorf("неверная длина запроса %d", n);
        return idle_check();
    }
    const int fn = p[1];
    if (selected(k_frames)) filter_.dump_hex(1, p, n);
    request_line_ = selected(k_decoded);
    if (request_line_) filter_.begin_line(1);

    int result = -1;
    switch (fn) {
        case 1:
        case 2:
        case 3:
        case 4:
            read_request(fn, p + 2, n - 2);
            break;
        case 5:
        case 6:
            write_single(fn, p + 2, n - 2);
            break;
        case 15:
        case 16:
            write_multiple(fn, p + 2, n - 2);
            break;
        default:
            request_line_ = false;
            exception(fn, 1);
            result = idle_check();
            break;
    }
    if (out_len_ <= 0 || overflow_) {
        out_len_ = 0;
        return idle_check();
    }
    if (selected(k_frames)) filter_.dump_hex(0, out_ + hdr_len_, out_len_ - hdr_len_);
    return result;
}

//  Read (1 coils, 2 discrete inputs, 3 holding, 4 input registers):
//    0-1 start address   2-3 quantity
//  Answer: unit, function, byte count, the values.
int qvtm_mb_server::read_request(int fn, const uint8_t* pdu, int size) {
    if (too_short(size, 4)) return 0;
    const int start = hdr16_at(pdu);
    int quantity = hdr16_at(pdu + 2);
    if (request_line_) {
        appendf("fn=%d,addr=%d,count=%d", fn, start, quantity);
        flush_request_line();
    }
    if (quantity > k_max_values) {
        warningf("максимальное количество значений %d", k_max_values);
        quantity = k_max_values;
    }
    int type = 0;
    int n = source_->read(fn, type, start, quantity, values_);
    if (n > quantity) n = quantity;
    if (n <= 0) {
        exception(fn, 2);
        return 0;
    }
    if (tm_mb_vt_wide(type) && n > k_max_values32) {
        warningf("максимальное количество значений %d", k_max_values32);
        n = k_max_values32;
    }
    const int size_out = type == tm_mb_vt_bits ? (n + 7) / 8 : tm_mb_vt_wide(type) ? 4 * n : 2 * n;
    const bool line = selected(k_decoded);
    if (line) {
        filter_.begin_line(0);
        appendf("fn=%d,addr=%d,count=%d,sz=%d [ ", fn, start, tm_mb_vt_wide(type) && params_.mbc4 ? 2 * n : n,
                size_out);
    }
    begin_frame();
    put8(static_cast<unsigned>(params_.kp));
    put8(static_cast<unsigned>(fn));
    put8(static_cast<unsigned>(size_out));
    if (type == 1) {
        for (int i = 0; i < size_out; ++i) {
            unsigned byte = 0;
            for (int b = 0; b < 8 && 8 * i + b < n; ++b)
                if (values_[8 * i + b] != 0) byte |= 1u << b;
            put8(byte);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (line) appendf("%d:", start + i);
        if (type == 1) {
            if (line) appendf("%d", values_[i] != 0 ? 1 : 0);
        } else {
            put_value(type, values_[i], line);
        }
        if (line) filter_.line() += ' ';
    }
    if (line) {
        filter_.line() += "]";
        filter_.flush_line();
    }
    return n;
}

//  Write single (5 coil, 6 holding register):
//    0-1 address   2-3 value (coil: FF00 on, 0000 off), register order
int qvtm_mb_server::write_single(int fn, const uint8_t* pdu, int size) {
    if (too_short(size, 4)) return 0;
    const int address = hdr16_at(pdu);
    const unsigned raw = reg16_at(pdu + 2);
    double v = raw;
    if (fn == 5) {
        // Anything but the two coil states is no command at all.
        if (raw != 0x0000 && raw != 0xFF00) {
            request_line_ = false;
            return 0;
        }
        v = raw == 0xFF00 ? 1 : 0;
        if (request_line_) appendf("fn=%d,addr=%d,vl=%d - %s", fn, address, v != 0, v != 0 ? "ВКЛ" : "откл");
    } else if (request_line_) {
        appendf("fn=%d,addr=%d,vl=%d", fn, address, static_cast<int>(raw));
    }
    flush_request_line();
    if (source_->check_write(fn, address, 1) == 0) {
        exception(fn, 2);
        return 0;
    }
    values_[0] = v;
    source_->write(fn, address, 1, values_);
    echo(in_[0], fn, pdu);
    return 1;
}

//  Write multiple (15 coils, 16 registers):
//    0-1 start address   2-3 quantity   4 byte count   5- values
int qvtm_mb_server::write_multiple(int fn, const uint8_t* pdu, int size) {
    if (too_short(size, 5)) return 0;
    const int start = hdr16_at(pdu);
    const int quantity = hdr16_at(pdu + 2);
    const int byte_count = pdu[4];
    const uint8_t* data = pdu + 5;
    if (request_line_) appendf("fn=%d,addr=%d,count=%d,sz=%d [ ", fn, start, quantity, byte_count);
    const int type = source_->check_write(fn, start, quantity);
    if (type == 0) {
        if (request_line_) filter_.line() += "ОШИБКА ]";
        flush_request_line();
        exception(fn, 2);
        return 0;
    }
    const bool wide = tm_mb_vt_wide(type);
    const int count = wide && params_.mbc4 ? quantity / 2 : quantity;
    const int need = type == 1 ? (count + 7) / 8 : wide ? 4 * count : 2 * count;
    // More values than one request may carry, or fewer data bytes than
    // they need (announced or present): nothing is stored.
    if (count > k_max_values || byte_count < need || size - 5 < need) {
        if (request_line_) filter_.line() += "ОШИБКА ]";
        flush_request_line();
        if (count > k_max_values) warningf("максимальное количество значений %d", k_max_values);
        exception(fn, 3);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        double v;
        if (type == 1) {
            const int bit = data[i / 8] >> (i % 8) & 1;
            v = bit;
            if (request_line_) appendf("%d:%x ", start + i, bit);
        } else if (!wide) {
            const uint16_t reg = reg16_at(data + 2 * i);
            const int iv = type == 2 ? static_cast<int16_t>(reg) : reg;
            v = iv;
            if (request_line_) appendf("%d:%d ", start + i, iv);
        } else {
            const uint32_t w = w32_at(data + 4 * i);
            if (type == 6) {
                v = qvtm_mb_bits_float(w);
                if (request_line_) appendf("%d:%f ", start + i, v);
            } else if (type == 4) {
                v = static_cast<int32_t>(w);
                if (request_line_) appendf("%d:%d ", start + i, static_cast<int32_t>(w));
            } else {
                v = w;
                if (request_line_) appendf("%d:%u ", start + i, w);
            }
        }
        values_[i] = v;
    }
    if (request_line_) filter_.line() += "]";
    flush_request_line();
    source_->write(fn, start, count, values_);
    echo(in_[0], fn, pdu);
    return count;
}

void qvtm_mb_server::echo(int unit, int fn, const uint8_t* pdu) {
    begin_frame();
    put8(static_cast<unsigned>(params_.kp));
    put8(static_cast<unsigned>(fn));
    for (int i = 0; i < 4; ++i) put8(pdu[i]);
    if (selected(k_decoded)) {
        filter_.begin_line(0);
        appendf("kp=%d,fn=%d,addr=%d - квитанция", unit, fn, hdr16_at(pdu));
        filter_.flush_line();
    }
}

void qvtm_mb_server::exception(int fn, int code) {
    begin_frame();
    put8(static_cast<unsigned>(params_.kp));
    put8(static_cast<unsigned>(fn | 0x80));
    put8(static_cast<unsigned>(code));
    if (selected(k_decoded)) {
        filter_.begin_line(0);
        appendf("fn=%d,err=%d - %s", fn, code, qvtm_mb_exception_text(code));
        filter_.flush_line();
    }
}

// ---- qvtm_mb_server_RTU ----------------------------------------------------

qvtm_mb_server_RTU::qvtm_mb_server_RTU(const tm_mb_params* params, qvtm_mb_source* source)
    : qvtm_mb_server(params, source, 0) {}

void qvtm_mb_server_RTU::set_speed(int baud) {
    qvtm_mb_base::set_speed(baud);
    if (baud > 0) wait_ms_ = static_cast<int>(2.0 * char_ms_) + 1;
}

int qvtm_mb_server_RTU::process(int n) {
    if (n > 0) {
        in_count_ += n;
        return -1;
    }
    const int total = in_count_;
    in_count_ = 0;
    if (total <= 4) return idle_check();
    if (selected(k_frames)) filter_.dump_hex(1, in_, total);
    if (qv_Crc16Modbus(in_, total - 2) != hdr16_at(in_ + total - 2)) {
        error("ошибка CRC");
        return idle_check();
    }
    const int result = handle(0, total - 2);
    if (out_len_ <= 0) return result;
    if (out_len_ + 2 > out_cap_) {
        out_len_ = 0;
        return result;
    }
    const uint16_t crc = qv_Crc16Modbus(out_, out_len_);
    out_[out_len_++] = static_cast<uint8_t>(crc >> 8);
    out_[out_len_++] = static_cast<uint8_t>(crc);
    if (selected(k_frames)) filter_.dump_hex(0, out_, out_len_);
    return result;
}

// ---- qvtm_mb_server_TCP ----------------------------------------------------

qvtm_mb_server_TCP::qvtm_mb_server_TCP(const tm_mb_params* params, qvtm_mb_source* source)
    : qvtm_mb_server(params, source, 6) {}

void qvtm_mb_server_TCP::out_consumed() {
    qvtm_mb_server::out_consumed();
    sent_len_ = 0;
}

//  MBAP header in front of every request and answer:
//    0-1 transaction identifier   (copied into the answer)
//    2-3 protocol identifier      (copied into the answer)
//    4-5 length of what follows: unit identifier + PDU, 2 to 254
//    6   unit identifier
int qvtm_mb_server_TCP::process(int n) {
    in_count_ += n;
    int at = 0;
    int result = 0;  // 0: no request complete
    bool answered = false;
    while (in_count_ - at >= 8) {
        const uint8_t* f = in_ + at;
        const int length = hdr16_at(f + 4);
        if (length < 2 || length > k_max_mbap_length) {
            if (selected(k_frames)) filter_.dump_hex(1, f, in_count_ - at);
            errorf("неверная длина MBAP %d", length);
            in_count_ = 0;
            sent_len_ = 0;
            return 0;
        }
        const int size = 6 + length;
        if (in_count_ - at < size) break;
        // The answers of one block share the output; the rest waits.
        if (sent_len_ + k_area > static_cast<int>(sizeof sent_)) break;
        if (selected(k_frames)) filter_.dump_hex(1, f, size);
        result = handle(at + 6, length);
        if (out_len_ > 0) {
            std::memcpy(out_, f, 4);
            out_[4] = static_cast<uint8_t>((out_len_ - 6) >> 8);
            out_[5] = static_cast<uint8_t>(out_len_ - 6);
            if (selected(k_frames)) filter_.dump_hex(0, out_, out_len_);
            std::memcpy(sent_ + sent_len_, out_, static_cast<size_t>(out_len_));
            sent_len_ += out_len_;
            out_len_ = 0;
            answered = true;
        }
        at += size;
    }
    in_count_ -= at;
    if (at > 0 && in_count_ > 0) std::memmove(in_, in_ + at, static_cast<size_t>(in_count_));
    const bool pending = in_count_ >= 8 && in_count_ >= 6 + hdr16_at(in_ + 4);
    // Requests left for want of output room are taken at the next pass.
    wait_ms_ = pending ? 0 : 100;
    if (answered) return -1;
    if (at > 0) return result;
    return in_count_ < 8 ? idle_check() : -1;
}

// ---- qvtm_mb_server_ASCII --------------------------------------------------

qvtm_mb_server_ASCII::qvtm_mb_server_ASCII(const tm_mb_params* params, qvtm_mb_source* source)
    : qvtm_mb_server(params, source, 0) {}

int qvtm_mb_server_ASCII::process(int n) {
    return handle(0, n);
}

// ---- qvtm_mb_server_coder_ASCII ---------------------------------------------

qvtm_mb_server_coder_ASCII::qvtm_mb_server_coder_ASCII(const tm_mb_params* params, qvtm_mb_source* source)
    : inner_(new qvtm_mb_server_ASCII(params, source)), params_(*params) {
    filter_.set(params_.log, params_.log_dd | 0x80000000u, 0);
}

qvtm_mb_server_coder_ASCII::~qvtm_mb_server_coder_ASCII() = default;

void qvtm_mb_server_coder_ASCII::set_speed(int baud) {
    if (baud <= 0) return;
    inner_->set_speed(baud);
    wait_ms_ = static_cast<int>(2.0 * inner_->char_ms());
}

void qvtm_mb_server_coder_ASCII::out_consumed() {
    inner_->out_consumed();
    answer_len_ = 0;
}

void qvtm_mb_server_coder_ASCII::discard() {
    if (params_.log) params_.log->war("сброс буфера приема");
    text_len_ = 0;
}

int qvtm_mb_server_coder_ASCII::process(int n) {
    const int total = text_len_ + n;
    const bool ended = qvtm_mb_ascii_ended(text_, total);
    if (n > 0 && !ended) {
        text_len_ = total;
        // A text that fills the input without its end never completes.
        if (total >= k_text) discard();
        return inner_->idle_check();
    }
    if (total <= 2) {
        text_len_ = ended ? 0 : total;
        return -1;
    }
    if (text_[0] != ':') {
        discard();
        return -1;
    }
    if (!ended) {
        text_len_ = total;
        return -1;
    }
    filter_.set_kind(1);
    if (filter_.is_on()) filter_.dump_text(1, text_, total - 2);
    text_len_ = 0;
    uint8_t* bytes = inner_->in_buffer();
    const int count = qvtm_mb_ascii_decode(text_, total, bytes, inner_->in_free());
    if (count < 1 || qv_Lrc8(bytes, count - 1) != bytes[count - 1]) {
        if (params_.log) params_.log->err("ошибка CRC");
        return -1;
    }
    const int result = inner_->process(count - 1);
    const int len = inner_->out_size();
    if (len > 0) {
        answer_len_ = qvtm_mb_ascii_encode(inner_->out_buffer(), len, answer_, k_answer);
        filter_.set_kind(1);
        if (answer_len_ > 0 && filter_.is_on()) filter_.dump_text(0, answer_, answer_len_ - 2);
    }
    return result;
}

}  // namespace qvCODE
