#include "modbus/qvtm_mb_client.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "qv/qv_crc.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

double bits_to_double(uint64_t w) {
    double d;
    std::memcpy(&d, &w, sizeof d);
    return d;
}

// A date part: the value as an unsigned integer cut to 16 bits.
unsigned low16(double v) {
    if (!(v == v) || std::fabs(v) >= 9.0e18) return 0;
    return static_cast<unsigned>(static_cast<int64_t>(v) & 0xFFFF);
}

// Bytes a structure element occupies in the answer, 0 for unknown types.
int element_bytes(int type) {
    switch (type) {
        case tm_mb_el_bit:
        case tm_mb_el_i8:
        case tm_mb_el_u8:
        case tm_mb_el_i16:
        case tm_mb_el_u16:
            return 2;
        case tm_mb_el_i32:
        case tm_mb_el_u32:
        case tm_mb_el_f32:
            return 4;
        case tm_mb_el_i64:
        case tm_mb_el_u64:
        case tm_mb_el_f64:
            return 8;
        default:
            return 0;
    }
}

// The size in bytes an element type counts when the request's quantity is
// enlarged for its last element.
int element_size(int type) {
    if (type == tm_mb_el_bit) return 0;
    if (type == tm_mb_el_i8 || type == tm_mb_el_u8) return 1;
    return element_bytes(type);
}

uint16_t clamp16(long v) {
    return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

}  // namespace

// ---- qvtm_mb_client --------------------------------------------------------

qvtm_mb_client::qvtm_mb_client(const tm_mb_params* params, qvtm_mb_destination* destination, int header_len)
    : qvtm_mb_base(params, header_len), destination_(destination), requests_(destination->requests()) {
    filter_.set(params_.log, params_.log_dd | k_errors, 1024);
    gap_ms_ = static_cast<int>(20.0 * char_ms_) + 3;
    cursor_ = requests_.end();
    if (params_.log) {
        char text[96];
        params_.log->mes(
            qv_FormatBuf(text, sizeof text, "--- %d СТАРТ modbus клиент ----------------", params_.kp));
    }
    destination_->attach();
    build_frames();
}

qvtm_mb_client::~qvtm_mb_client() {
    destination_->detach();
    if (params_.log) {
        char text[96];
        params_.log->mes(
            qv_FormatBuf(text, sizeof text, "--- %d СТОП modbus клиент -----------------", params_.kp));
    }
}

void qvtm_mb_client::set_flags(int flags) {
    listen_ = static_cast<unsigned char>(flags & 0xFF);
    if (listen_) no_answer_ = 0;
}

void qvtm_mb_client::set_poll_token(int token) {
    if (!phase_) token_ = token;
}

int qvtm_mb_client::poll_token() {
    return phase_ ? 1 : token_;
}

void qvtm_mb_client::set_speed(int baud) {
    qvtm_mb_base::set_speed(baud);
    if (baud <= 0) return;
    gap_ms_ = static_cast<int>(20.0 * char_ms_) + 3;
    wait_ms_ = gap_ms_;
}

void qvtm_mb_client::build_frames() {
    for (tm_mb_request* r : requests_) {
        if (r->expected != 0) continue;
        const long n = r->count;
        long quantity = n;
        long expected = 2 * n;
        switch (r->value_type) {
            case tm_mb_vt_bits:
                if (r->word_mode) {
                    quantity = (n + 15) / 16;
                    expected = 2 * quantity;
                    r->decoder = dec_reg_bits;
                } else {
                    expected = (n + 7) / 8;
                    r->decoder = dec_bits;
                }
                break;
            case tm_mb_vt_i16:
            case tm_mb_vt_u16:
                r->decoder = dec_16;
                break;
            case tm_mb_vt_i32:
            case tm_mb_vt_u32:
            case tm_mb_vt_f32:
                r->decoder = r->value_type == tm_mb_vt_f32 ? dec_float : dec_32;
                expected = 4 * n;
                if (params_.mbc4) quantity = 2 * n;
                break;
            case tm_mb_vt_raw:
                r->decoder = dec_raw;
                break;
            case tm_mb_vt_struct:
                r->decoder = dec_struct;
                // A wider last element reaches past the item count.
                quantity = n + tm_mb_struct_tail(*r);
                expected = 2 * quantity;
                break;
            default:
                r->decoder = dec_none;
                break;
        }
        r->quantity = clamp16(quantity);
        r->expected = clamp16(expected);
        r->frame[0] = static_cast<uint8_t>(params_.kp);
        r->frame[1] = r->fn;
        r->frame[2] = static_cast<uint8_t>(r->start >> 8);
        r->frame[3] = static_cast<uint8_t>(r->start);
        r->frame[4] = static_cast<uint8_t>(r->quantity >> 8);
        r->frame[5] = static_cast<uint8_t>(r->quantity);
    }
    cursor_ = requests_.end();
    current_ = nullptr;
}

void qvtm_mb_client::drop_current() {
    if (!listen_) current_ = nullptr;
}

void qvtm_mb_client::next_request() {
    out_len_ = 0;
    if (listen_) return;
    if ((token_ == 0 && !phase_) || token_ > 0) {
        send_commands();
        if (command_sent_ || token_ > 0) return;
    }
    // Between two polling requests the line is offered to the port's other
    // engines once; poll_token tells them this engine is mid-cycle.
    phase_ = !phase_;
    if (phase_ && !requests_.empty() && cursor_ == requests_.end()) phase_ = false;
    if (phase_) return;

    qv_ReportOkByCounter(params_.ok, ok_flag_, no_answer_, 7);
    ++no_answer_;

    // The list is the master's and never changes its length here.
    if (requests_.empty()) {
        if (destination_->take_address_changes()) build_frames();
        // Nothing to poll: the object counts as available.
        command_state_ = 2;
        first_fetch_ = true;
        no_answer_ = 0;
        return;
    }
    if (cursor_ == requests_.end()) {
        if (current_) {
            // End of the polling cycle.
            current_ = nullptr;
            command_state_ = 2;
            first_fetch_ = true;
            return;
        }
        if (destination_->take_address_changes()) build_frames();
        cursor_ = requests_.begin();
    }

    destination_->update_locks();
    tm_mb_request* chosen = nullptr;
    while (cursor_ != requests_.end()) {
        tm_mb_request* r = *cursor_++;
        if (r->locked != r->lock_logged) {
            warningf("%s func %d addr %d", r->locked ? "LOCK" : "unlock", r->fn, r->start);
            r->lock_logged = r->locked;
        }
        if (!r->locked && !r->addr_invalid) {
            chosen = r;
            break;
        }
    }
    if (!chosen) return;

    current_ = chosen;
    if (params_.mbpause > 0) qv_SleepMs(params_.mbpause);
    begin_frame();
    for (uint8_t b : chosen->frame) put8(b);
    if (overflow_) {
        out_len_ = 0;
        return;
    }
    if (selected(k_decoded)) {
        filter_.begin_line(0);
        appendf("kp=%d,fn=%d,addr=%d,count=%d", params_.kp, chosen->fn, chosen->start, chosen->quantity);
        filter_.flush_line();
    }
}

void qvtm_mb_client::send_commands() {
    if (command_state_ == 0) {
        command_sent_ = false;
        return;
    }
    command_sent_ = false;
    if (commands_.empty()) {
        destination_->take_commands(commands_, first_fetch_ && token_ == 0);
        if (token_ == 0) first_fetch_ = false;
        if (commands_.empty()) return;
    }
    const int pass = command_state_;
    command_state_ = 0;
    for (auto it = commands_.begin(); it != commands_.end();) {
        if (it->delay != 0) {
            if (pass == 2) --it->delay;
            ++it;
            continue;
        }
        if (command_sent_) {
            command_state_ = 1;
            ++it;
            continue;
        }
        build_command(*it);
        command_sent_ = out_len_ > 0;
        it = commands_.erase(it);
    }
}

void qvtm_mb_client::build_command(tm_mb_write& c) {
    const int type = c.value_type;
    const bool wide = tm_mb_vt_wide(type);
    int n = static_cast<int>(c.values.size());
    const bool line = selected(k_decoded);
    if (line) filter_.begin_line(0);
    begin_frame();
    put8(static_cast<unsigned>(params_.kp));
    put8(c.fn);
    put_hdr16(c.start);
    if (n == 1 && (c.fn == 5 || c.fn == 6)) {
        const double v = c.values[0];
        if (line) appendf("kp=%d,addr=%d [", params_.kp, c.start);
        if (type == tm_mb_vt_bits) {
            put_reg16(v != 0 ? 0xFF00 : 0x0000);
            if (line) appendf("%d", v != 0 ? 1 : 0);
        } else {
            put_value(type, v, line);
        }
        if (line) filter_.line() += " ]";
    } else {
        // One frame carries at most what its function allows and its one-byte
        // byte count holds.
        const int limit = wide ? k_max_values32 : type == tm_mb_vt_bits ? k_max_coils : k_max_regs16;
        if (n > limit) {
            warningf("максимальное количество значений %d", limit);
            n = limit;
        }
        const int quantity = wide && params_.mbc4 ? 2 * n : n;
        const int size = type == tm_mb_vt_bits ? (n + 7) / 8 : wide ? 4 * n : 2 * n;
        put_hdr16(static_cast<unsigned>(quantity));
        put8(static_cast<unsigned>(size));
        if (line) appendf("fn=%d,addr=%d,count=%d,sz=%d [ ", c.fn, c.start, quantity, size);
        if (type == tm_mb_vt_bits) {
            for (int i = 0; i < size; ++i) {
                unsigned byte = 0;
                for (int b = 0; b < 8 && 8 * i + b < n; ++b)
                    if (c.values[8 * static_cast<size_t>(i) + static_cast<size_t>(b)] != 0) byte |= 1u << b;
                put8(byte);
            }
        }
        for (int i = 0; i < n; ++i) {
            const double v = c.values[static_cast<size_t>(i)];
            if (line) appendf("%d:", c.start + i);
            if (type == tm_mb_vt_bits) {
                if (line) appendf("%d", v != 0 ? 1 : 0);
            } else {
                put_value(type, v, line);
            }
            if (line) filter_.line() += ' ';
        }
        if (line) filter_.line() += "]";
    }
    if (overflow_) {
        out_len_ = 0;
        errorf("команда fn=%d addr=%d не помещается в буфер передачи", c.fn, c.start);
        return;
    }
    if (line) filter_.flush_line();
}

void qvtm_mb_client::flush_answer_line() {
    if (answer_line_) filter_.flush_line();
    answer_line_ = false;
}

void qvtm_mb_client::on_answer(const uint8_t* p, int n) {
    if (selected(k_data)) filter_.dump_hex(1, p, n);
    if (listen_) {
        if (n == 6) {
            // Another master's request: its answer follows.
            for (tm_mb_request* r : requests_) {
                if (r->expected != 0 && std::memcmp(r->frame, p, 6) == 0) {
                    current_ = r;
                    qv_ReportOkByCounter(params_.ok, ok_flag_, no_answer_, 7);
                    ++no_answer_;
                    return;
                }
            }
            current_ = nullptr;
        } else if (!current_) {
            return;
        }
    }
    if (n < 2) {
        errorf("неверный счетчик байт %d", n > 0 ? n : 0);
        return;
    }
    const int address = p[0];
    const int fn = p[1];
    answer_line_ = selected(k_decoded);
    if (answer_line_) filter_.begin_line(1);

    if (command_sent_) {
        command_state_ = 2;
        if (!(fn & 0x80)) {
            // A receipt: nothing in it is compared with the command.
            if (n < 6) {
                flush_answer_line();
                errorf("неверный счетчик байт %d", n);
                return;
            }
            if (answer_line_) {
                appendf("kp=%d,fn=%d,addr=%d - квитанция", address, fn, hdr16_at(p + 2));
                flush_answer_line();
            }
            no_answer_ = 0;
        } else {
            exception_answer(p, n, "");
        }
        return;
    }

    // Function 72 carries a two-byte byte count.
    const int data_at = fn == 72 ? 4 : 3;
    int count = 0;
    if (n >= data_at) count = fn == 72 ? reg16_at(p + 2) : p[2];
    if (answer_line_) appendf("kp=%d,fn=%d,sz=%d [", address, fn, count);

    if (address != (params_.kp & 0xFF)) {
        if (listen_) {
            answer_line_ = false;
            return;
        }
        flush_answer_line();
        errorf("неверный адрес: %d", address);
        return;
    }
    if (!current_) {
        flush_answer_line();
        error("такие данные не ожидаются");
        return;
    }
    if (fn == current_->fn) {
        // The count must be the one asked for and the data must hold it.
        if (n < data_at || count != current_->expected || n - data_at < count) {
            flush_answer_line();
            errorf("неверный счетчик байт %d", count);
            return;
        }
        no_answer_ = 0;
        decode(*current_, p + data_at, count);
        if (answer_line_) {
            filter_.line() += " ]";
            flush_answer_line();
        }
        return;
    }
    if (fn & 0x80) {
        exception_answer(p, n, " ]");
        return;
    }
    flush_answer_line();
    errorf("неверная функция %d", fn);
}

void qvtm_mb_client::exception_answer(const uint8_t* p, int n, const char* tail) {
    const int code = n >= 3 ? p[2] : 0;
    if (answer_line_) {
        appendf("err=%d - %s%s", code, qvtm_mb_exception_text(code), tail);
        flush_answer_line();
    }
    destination_->on_exception(current_, code);
}

void qvtm_mb_client::decode(tm_mb_request& r, const uint8_t* data, int count) {
    long long time = 0;
    switch (r.decoder) {
        case dec_bits:
            decode_bits(r, data, count);
            break;
        case dec_reg_bits:
            decode_reg_bits(r, data, count);
            break;
        case dec_16:
            decode_16(r, data, count);
            break;
        case dec_32:
            decode_32(r, data, count, false);
            break;
        case dec_float:
            decode_32(r, data, count, true);
            break;
        case dec_raw:
            destination_->on_raw(data, r.expected);
            return;
        case dec_struct:
            time = decode_struct(r, data, count);
            break;
        default:
            return;
    }
    destination_->on_values(&r, time);
}

// Each decoder walks the entries once in key order with one cursor that
// moves on a match only: an entry whose key the answer skipped stops the
// walk for every entry after it.

void qvtm_mb_client::decode_bits(tm_mb_request& r, const uint8_t* data, int count) {
    walk_bits(r, data, count, 8, r.start);
}

void qvtm_mb_client::decode_reg_bits(tm_mb_request& r, const uint8_t* data, int count) {
    walk_bits(r, data, count / 2, 16, 0);
}

// Bit b of unit u (a byte or a 16-bit register) has the key first + width * u
// + b.
void qvtm_mb_client::walk_bits(tm_mb_request& r, const uint8_t* data, int units, int width, long first) {
    auto it = r.regs.begin();
    for (int u = 0; u < units && it != r.regs.end(); ++u) {
        const unsigned bits = width == 8 ? data[u] : reg16_at(data + 2 * static_cast<ptrdiff_t>(u));
        for (int b = 0; b < width && it != r.regs.end(); ++b) {
            const long key = first + static_cast<long>(width) * u + b;
            if (it->first != key) continue;
            const int v = bits >> b & 1;
            it->second.value = v;
            if (answer_line_) appendf("%ld:%d ", key, v);
            ++it;
        }
    }
}

void qvtm_mb_client::decode_16(tm_mb_request& r, const uint8_t* data, int count) {
    auto it = r.regs.begin();
    for (int k = 0; k < count / 2 && it != r.regs.end(); ++k) {
        const long key = r.start + static_cast<long>(k);
        if (it->first != key) continue;
        const uint16_t reg = reg16_at(data + 2 * static_cast<ptrdiff_t>(k));
        const int v = it->second.type ? static_cast<int16_t>(reg) : reg;
        it->second.value = v;
        if (answer_line_) appendf(" %ld:%d", key, v);
        ++it;
    }
}

void qvtm_mb_client::decode_32(tm_mb_request& r, const uint8_t* data, int count, bool real) {
    const int step = r.addr_unit == 2 ? 2 : 4;
    auto it = r.regs.begin();
    for (int k = 0; k < count / step && it != r.regs.end(); ++k) {
        const int at = k * step;
        if (at + 4 > count) break;
        const long key = r.start + static_cast<long>(k);
        if (it->first != key) continue;
        const uint32_t w = w32_at(data + at);
        if (real) {
            const float f = qvtm_mb_bits_float(w);
            const double v = std::isfinite(f) ? f : 0.0;
            it->second.value = v;
            if (answer_line_) append_real(static_cast<int>(key), v);
        } else if (it->second.type) {
            it->second.value = static_cast<int32_t>(w);
            if (answer_line_) appendf(" %ld:%d", key, static_cast<int32_t>(w));
        } else {
            it->second.value = w;
            if (answer_line_) appendf(" %ld:%u", key, w);
        }
        ++it;
    }
}

long long qvtm_mb_client::decode_struct(tm_mb_request& r, const uint8_t* data, int count) {
    unsigned date[7] = {};  // by date role
    for (auto& [key, e] : r.regs) {
        if (key < r.start) continue;
        const int at = 2 * (key - r.start);
        const int bytes = element_bytes(e.type);
        if (bytes > 0 && at + bytes > count) continue;
        const uint8_t* p = data + at;
        switch (e.type) {
            case tm_mb_el_bit: {
                const unsigned reg = reg16_at(p);
                const unsigned mask = 1u << (e.index & 15);
                e.value = (reg & mask) ? 1 : 0;
                if (answer_line_) appendf(" %d:%d:%u", key, e.index, reg & mask);
                break;
            }
            case tm_mb_el_i8:
            case tm_mb_el_u8: {
                const unsigned reg = reg16_at(p);
                const unsigned byte = e.index ? reg >> 8 : reg & 0xFF;
                const int v = e.type == tm_mb_el_i8 ? static_cast<int8_t>(byte) : static_cast<int>(byte);
                e.value = v;
                if (answer_line_) appendf(" %d:%d:%d", key, e.index, v);
                break;
            }
            case tm_mb_el_i16:
            case tm_mb_el_u16: {
                const uint16_t reg = reg16_at(p);
                const int v = e.type == tm_mb_el_i16 ? static_cast<int16_t>(reg) : reg;
                e.value = v;
                if (answer_line_) appendf(" %d:%d", key, v);
                break;
            }
            case tm_mb_el_i32:
                e.value = static_cast<int32_t>(w32_at(p));
                if (answer_line_) appendf(" %d:%d", key, static_cast<int32_t>(w32_at(p)));
                break;
            case tm_mb_el_u32:
                e.value = w32_at(p);
                if (answer_line_) appendf(" %d:%u", key, w32_at(p));
                break;
            case tm_mb_el_i64:
                e.value = static_cast<double>(static_cast<int64_t>(be64_at(p)));
                if (answer_line_) appendf(" %d:%lld", key, static_cast<long long>(be64_at(p)));
                break;
            case tm_mb_el_u64:
                e.value = static_cast<double>(be64_at(p));
                if (answer_line_) appendf(" %d:%llu", key, static_cast<unsigned long long>(be64_at(p)));
                break;
            case tm_mb_el_f32:
            case tm_mb_el_f64:
                e.value = e.type == tm_mb_el_f32 ? qvtm_mb_bits_float(w32_at(p)) : bits_to_double(be64_at(p));
                if (answer_line_) append_real(key, e.value);
                break;
            default:
                break;
        }
        if (e.date_role >= 1 && e.date_role <= 6) date[e.date_role] = low16(e.value);
    }
    if (date[1] == 0) return 0;
    const int year = date[1] < 2000 ? static_cast<int>(date[1]) + 2000 : static_cast<int>(date[1]);
    const long long time = qv_DateFromParts(year, static_cast<int>(date[2]), static_cast<int>(date[3]),
                                            static_cast<int>(date[4]), static_cast<uint16_t>(date[5]),
                                            static_cast<uint16_t>(date[6]), 0);
    if (answer_line_) {
        std::string text;
        filter_.line() += " DT:";
        filter_.line() += qv_DateToText(text, "%Y.%m.%d %H:%M:%S", time);
    }
    return time;
}

// ---- qvtm_mb_client_RTU ----------------------------------------------------

qvtm_mb_client_RTU::qvtm_mb_client_RTU(const tm_mb_params* params, qvtm_mb_destination* destination)
    : qvtm_mb_client(params, destination, 0) {}

void qvtm_mb_client_RTU::out_consumed() {
    qvtm_mb_client::out_consumed();
    wait_ms_ += params_.mbtin;
}

void qvtm_mb_client_RTU::set_flags(int flags) {
    qvtm_mb_client::set_flags(flags);
    if (listen_) awaiting_ = true;
}

int qvtm_mb_client_RTU::process(int n) {
    if (awaiting_) {
        const int total = in_count_ + n;
        in_count_ = 0;
        const bool complete = total >= 5 && qv_Crc16Modbus(in_, total - 2) == hdr16_at(in_ + total - 2);
        if (!complete) {
            if (n == 0) ++silent_;
            if (silent_ < 3) {
                in_count_ = total;
                wait_ms_ = gap_ms_;
                return -1;
            }
        }
        if (!listen_) awaiting_ = false;
        if (total > 0) {
            if (selected(k_frames)) filter_.dump_hex(1, in_, total);
            if (complete)
                on_answer(in_, total - 2);
            else
                error("ошибка CRC");
        }
        if (current_ && !ok_flag_) {
            drop_current();
            return 0;
        }
    } else if (n > 0 && !current_ && !listen_) {
        // Bytes nobody asked for count as a missed answer.
        ++no_answer_;
    }

    next_request();
    silent_ = 0;
    if (out_len_ > 0 && out_len_ + 2 <= out_cap_) {
        const uint16_t crc = qv_Crc16Modbus(out_, out_len_);
        out_[out_len_++] = static_cast<uint8_t>(crc >> 8);
        out_[out_len_++] = static_cast<uint8_t>(crc);
        if (selected(k_frames)) filter_.dump_hex(0, out_, out_len_);
        awaiting_ = true;
        return -1;
    }
    out_len_ = 0;
    wait_ms_ = 0;
    return -2;
}

// ---- qvtm_mb_client_TCP ----------------------------------------------------

qvtm_mb_client_TCP::qvtm_mb_client_TCP(const tm_mb_params* params, qvtm_mb_destination* destination)
    : qvtm_mb_client(params, destination, 6) {}

void qvtm_mb_client_TCP::out_consumed() {
    qvtm_mb_client::out_consumed();
    wait_ms_ = params_.mbtin;
}

//  MBAP header in front of every frame:
//    0-1 transaction identifier   (high byte first)
//    2-3 protocol identifier, 0
//    4-5 length of what follows: unit identifier + PDU, at most 254
//    6   unit identifier
bool qvtm_mb_client_TCP::take_frames() {
    bool answered = false;
    while (in_count_ >= 8) {
        const int length = hdr16_at(in_ + 4);
        if (length < 2 || length > k_max_mbap_length) {
            if (selected(k_frames)) filter_.dump_hex(1, in_, in_count_);
            errorf("неверная длина MBAP %d", length);
            in_count_ = 0;
            return answered;
        }
        const int size = 6 + length;
        if (in_count_ < size) {
            if (in_free() <= 0) {
                errorf("неверная длина MBAP %d", length);
                in_count_ = 0;
            }
            return answered;
        }
        if (selected(k_frames)) filter_.dump_hex(1, in_, size);
        const int id = hdr16_at(in_);
        const int protocol = hdr16_at(in_ + 2);
        if (listen_ || (id == transaction_ && protocol == 0)) {
            on_answer(in_ + 6, length);
            answered = true;
            // In listen mode the other master's frames may come in one block;
            // otherwise nothing after the answer belongs to a request.
            if (!listen_) {
                in_count_ = 0;
                return true;
            }
        } else {
            errorf("неверный заголовок MBAP: транзакция %d, протокол %d (ожидается %d, 0)", id, protocol,
                   transaction_);
        }
        in_count_ -= size;
        std::memmove(in_, in_ + size, static_cast<size_t>(in_count_));
    }
    return answered;
}

int qvtm_mb_client_TCP::next_frame() {
    next_request();
    if (out_len_ <= 0) {
        // Nothing to wait for: the port's next step comes at once.
        wait_ms_ = 0;
        return -2;
    }
    ++transaction_;
    out_[0] = static_cast<uint8_t>(transaction_ >> 8);
    out_[1] = static_cast<uint8_t>(transaction_);
    out_[2] = 0;
    out_[3] = 0;
    out_[4] = static_cast<uint8_t>((out_len_ - 6) >> 8);
    out_[5] = static_cast<uint8_t>(out_len_ - 6);
    if (selected(k_frames)) filter_.dump_hex(0, out_, out_len_);
    return -1;
}

int qvtm_mb_client_TCP::process(int n) {
    if (n > 0) {
        in_count_ += n;
        if (!take_frames()) return -1;
        return next_frame();
    }
    if (in_count_ > 0) {
        // An answer cut short must not be completed by the next one's bytes.
        if (selected(k_frames)) filter_.dump_hex(1, in_, in_count_);
        errorf("неполный ответ, отброшено байт: %d", in_count_);
        in_count_ = 0;
    }
    if (current_ && !ok_flag_) {
        drop_current();
        return 0;
    }
    return next_frame();
}

// ---- qvtm_mb_client_ASCII --------------------------------------------------

qvtm_mb_client_ASCII::qvtm_mb_client_ASCII(const tm_mb_params* params, qvtm_mb_destination* destination)
    : qvtm_mb_client(params, destination, 0) {}

int qvtm_mb_client_ASCII::process(int n) {
    if (n > 0) {
        on_answer(in_, n);
        return -1;
    }
    if (current_ && !ok_flag_) {
        drop_current();
        return 0;
    }
    next_request();
    return out_len_ > 0 ? -1 : -2;
}

// ---- qvtm_mb_client_coder_ASCII ---------------------------------------------

qvtm_mb_client_coder_ASCII::qvtm_mb_client_coder_ASCII(const tm_mb_params* params,
                                                       qvtm_mb_destination* destination)
    : inner_(new qvtm_mb_client_ASCII(params, destination)), params_(*params) {
    filter_.set(params_.log, params_.log_dd | 0x80000000u, 0);
}

qvtm_mb_client_coder_ASCII::~qvtm_mb_client_coder_ASCII() = default;

bool qvtm_mb_client_coder_ASCII::set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) {
    const int in_half = in && in_size > 0 ? in_size / 2 : 0;
    const int out_half = out && out_size > 0 ? out_size / 2 : 0;
    in_ = in;
    in_size_ = in_half;
    in_count_ = 0;
    out_ = out;
    out_cap_ = out_half;
    out_len_ = 0;
    inner_->set_buffers(in ? in + in_half : nullptr, in_size - in_half, out ? out + out_half : nullptr,
                        out_size - out_half);
    return true;
}

void qvtm_mb_client_coder_ASCII::set_speed(int baud) {
    inner_->set_speed(baud);
    char_ms_ = inner_->char_ms();
    wait_ms_ = static_cast<int>(char_ms_);
    char_wait_ms_ = static_cast<int>(2.0 * char_ms_);
}

void qvtm_mb_client_coder_ASCII::out_consumed() {
    inner_->out_consumed();
    wait_ms_ = static_cast<int>(out_len_ * char_ms_ + params_.mbtin);
    out_len_ = 0;
}

bool qvtm_mb_client_coder_ASCII::ends_line(int total) const {
    return qvtm_mb_ascii_ended(in_, total);
}

void qvtm_mb_client_coder_ASCII::discard(int total) {
    filter_.set_kind(1);
    if (filter_.is_on()) filter_.dump_text(1, in_, total);
    if (params_.log) params_.log->war("сброс буфера приема");
    in_count_ = 0;
    silent_ = 0;
}

void qvtm_mb_client_coder_ASCII::take_text(int total) {
    filter_.set_kind(1);
    if (filter_.is_on()) filter_.dump_text(1, in_, total - 2);
    in_count_ = 0;
    silent_ = 0;
    uint8_t* bytes = inner_->in_buffer();
    const int count = qvtm_mb_ascii_decode(in_, total, bytes, inner_->in_free());
    if (count < 1 || qv_Lrc8(bytes, count - 1) != bytes[count - 1]) {
        if (params_.log) params_.log->err("ошибка CRC");
        return;
    }
    if (count - 1 < 1) {
        if (params_.log) params_.log->err("неверный счетчик байт 0");
        return;
    }
    inner_->process(count - 1);
}

int qvtm_mb_client_coder_ASCII::step() {
    in_count_ = 0;
    const int r = inner_->process(0);
    const int len = inner_->out_size();
    if (len <= 0) {
        wait_ms_ = 0;
        return r;
    }
    out_len_ = qvtm_mb_ascii_encode(inner_->out_buffer(), len, out_, out_cap_);
    if (out_len_ == 0) {
        if (params_.log) params_.log->err("кадр не помещается в буфер передачи");
        inner_->out_consumed();
        return r;
    }
    silent_ = 0;
    filter_.set_kind(1);
    if (filter_.is_on()) filter_.dump_text(0, out_, out_len_ - 2);
    return r;
}

int qvtm_mb_client_coder_ASCII::process(int n) {
    const int total = in_count_ + n;
    if (n > 0 && !ends_line(total)) {
        if (total >= in_size_) {
            // A text that fills the buffer without its end never completes.
            discard(total);
            return step();
        }
        in_count_ = total;
        wait_ms_ = char_wait_ms_;
        return -1;
    }
    if (total >= 3) {
        if (in_[0] != ':') {
            discard(total);
            return -1;
        }
        if (!ends_line(total)) {
            // A silent wait in the middle of a text: given up after three,
            // like an RTU answer.
            if (++silent_ < 3) {
                in_count_ = total;
                wait_ms_ = inner_->gap_ms();
                return -1;
            }
            discard(total);
            return step();
        }
        take_text(total);
    }
    return step();
}

}  // namespace qvCODE

unsigned tm_mb_struct_tail(const tm_mb_request& r) {
    if (r.regs.empty()) return 0;
    int widest = 0;
    const auto last = r.regs.equal_range(std::prev(r.regs.end())->first);
    for (auto it = last.first; it != last.second; ++it)
        widest = std::max(widest, qvCODE::element_size(it->second.type));
    return widest > 2 ? static_cast<unsigned>(widest - 2) / 2 : 0;
}
