#include "iec/qvtm_101.h"

#include <cstring>
#include <exception>

#include "app/tm_ref.h"
#include "qv/qv_codec.h"
#include "qv/qv_crc.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

// Traffic-filter categories.
enum : uint32_t {
    ud_dump = 0x01,  // user data and its acknowledgements
    ud_text = 0x02,
    lc_dump = 0x04,  // link control
    lc_text = 0x08,
    cr_dump = 0x10,  // class requests and their answers without data
    cr_text = 0x20,
    nack_dump = ud_dump | lc_dump,
    nack_text = ud_text | lc_text,
    all_lines = 0xFFFFFFFFu,
};

// Function codes.
enum : uint8_t {
    fc_reset = 0,
    fc_user_data = 3,
    fc_user_no_reply = 4,
    fc_status = 9,
    fc_class1 = 10,
    fc_class2 = 11,
    // of a secondary
    fc_ack = 0,
    fc_nack = 1,
    fc_data = 8,
    fc_no_data = 9,
    fc_link_status = 11,
    fc_not_implemented = 15,
    fc_none = 255,
};

const uint8_t k_prm = 0x40;
const uint8_t k_fcb = 0x20;  // ACD from a secondary
const uint8_t k_fcv = 0x10;  // DFC from a secondary

uint32_t dump_of(uint32_t text_kind) {
    return text_kind >> 1;
}

uint8_t sum8(const uint8_t* p, int n) {
    uint8_t s = 0;
    if (n > 0) qv_Sum8(&s, p, p + n - 1);
    return s;
}

std::string fmt(const char* format, int a, int b = 0) {
    char buf[160];
    return qv_FormatBuf(buf, sizeof buf, format, a, b);
}

}  // namespace

uint32_t qvtm_101::selection(const t_par& p) {
    return ((static_cast<uint32_t>(p.log_c) << 2 | (p.log_d & ~0xCu)) & ~0x30u & 0x3FFu) |
           static_cast<uint32_t>(p.log_r) << 4;
}

qvtm_101::qvtm_101(const t_par& link, const qvtm_ASDU_par& asdu)
    : qvtm_ASDU(5 + link.kpsz, asdu, selection(link)),
      link_(link),
      is103_(asdu.dis != nullptr),
      mask_(link.kpsz >= 4 ? 0xFFFFFFFFu : (1u << (8 * link.kpsz)) - 1),
      fixed_len_(link.kpsz + 4),
      dir_(link.m101 == 1 && link.bdir ? 0x80 : 0) {
    char buf[16];
    e5_text_ = qv_FormatBuf(buf, sizeof buf, "%02X ", link_.e5);
    if (link_.kpsz != 0) prefix_ = fmt(";КП=%d; ", link_.kp);
    set_speed(0);
    reset(0);
    trace_.set_kind(all_lines);
    if (trace_.is_on())
        trace_.log()->mes(fmt("--- %d СТАРТ ", link_.kp) + (is103_ ? "103" : "101") +
                          " --------------------------");
}

qvtm_101::~qvtm_101() {
    report_ok(false);
    trace_.set_kind(all_lines);
    if (trace_.is_on())
        trace_.log()->mes(fmt("--- %d СТОП ", link_.kp) + (is103_ ? "103" : "101") +
                          " --------------------------");
}

void qvtm_101::report_ok(bool ok) {
    if (link_.ok) link_.ok->set_ok(ok);
}

void qvtm_101::set_speed(int baud) {
    qvtm_ASDU::set_speed(baud);
    if (baud != 0) {
        const double bit15 = 15000.0 / baud;
        wait_ = static_cast<int>(bit15 * 10.0) + 1;
        if (baud > 0) t150_ms_ = static_cast<int>(10000.0 / (baud / 15.0));
    }
    if (t150_ms_ < 3) t150_ms_ = 3;
    const long long ms = static_cast<long long>(t150_ms_) * 50;
    if (ms < 0)
        warn_line(lc_text, fmt("(3) %d, %d ", static_cast<int>(ms), t150_ms_) +
                               fmt("%d========================", baud));
    timeout_ = ms * 1000000;
}

void qvtm_101::asdu_hook() {
    warn_line(all_lines, fmt("canalReset %d", link_.m101));
    reset(link_.m101);
}

void qvtm_101::reset(int kind) {
    report_ok(false);
    timeout_ = 0;
    in_count_ = 0;
    if (kind != 2) {
        link_up_ = 0;
        next_fc_ = link_.m101 == 2 ? fc_none : is103_ ? fc_reset : fc_status;
        pending_fc_ = fc_none;
        error_budget_ = 5;
        fcb_ = 0;
        user_frame_len_ = 0;
    }
    if (kind != 1) {
        link_reset_ = 0;
        last_rx_fcb_ = 255;
        last_rx_fcv_ = 0;
        last_reply_len_ = 0;
    }
    qv_StampMonotonicNs(last_event_);
    init();
}

void qvtm_101::set_timeout(long long ms, const char* diag, int a, int b) {
    if (ms < 0) warn_line(lc_text, fmt(diag, static_cast<int>(ms), a) + fmt("%d========================", b));
    timeout_ = ms * 1000000;
    qv_StampMonotonicNs(last_event_);
}

// ---- traffic log ---------------------------------------------------------------

void qvtm_101::text(uint32_t kind, int direction, int fc, const std::string& t) {
    trace_.set_kind(kind);
    if (!trace_.is_on()) return;
    trace_.begin_line(direction);
    trace_.line() += std::to_string(fc) + " " + prefix_ + t;
    trace_.flush_line();
}

void qvtm_101::dump(uint32_t kind, int direction, const uint8_t* p, int n) {
    trace_.set_kind(kind);
    if (trace_.is_on()) trace_.dump_hex(direction, p, n);
}

void qvtm_101::error_line(const std::string& t) {
    trace_.set_kind(all_lines);
    if (trace_.is_on()) trace_.log()->err(t);
}

void qvtm_101::warn_line(uint32_t kind, const std::string& t) {
    trace_.set_kind(kind);
    if (trace_.is_on()) trace_.log()->war(t);
}

void qvtm_101::begin_user_line(int direction, int fc) {
    trace_.set_kind(ud_text);
    trace_.begin_line(direction);
    trace_.line() += std::to_string(fc) + " " + prefix_;
}

void qvtm_101::end_user_line() {
    trace_.set_kind(ud_text);
    if (trace_.is_on() && !trace_.line().empty()) trace_.flush_line();
    trace_.line().clear();
}

// ---- frames ----------------------------------------------------------------------

void qvtm_101::put_address(uint8_t* p) const {
    uint8_t a[4];
    qv_PutU32(a, static_cast<uint32_t>(link_.kp));
    std::memcpy(p, a, link_.kpsz);
}

uint32_t qvtm_101::read_address(const uint8_t* p) const {
    uint32_t a = 0;
    for (int i = link_.kpsz - 1; i >= 0; --i) a = a << 8 | p[i];
    return a & mask_;
}

int qvtm_101::fixed(uint8_t c) {
    out_[0] = 0x10;
    out_[1] = c;
    put_address(out_ + 2);
    out_[2 + link_.kpsz] = sum8(out_ + 1, 1 + link_.kpsz);
    out_[3 + link_.kpsz] = 0x16;
    return fixed_len_;
}

int qvtm_101::variable(uint8_t c, int end) {
    const uint8_t l = static_cast<uint8_t>(end - 4);
    out_[0] = 0x68;
    out_[1] = l;
    out_[2] = l;
    out_[3] = 0x68;
    out_[4] = c;
    put_address(out_ + 5);
    out_[end] = sum8(out_ + 4, l);
    out_[end + 1] = 0x16;
    return end + 2;
}

int qvtm_101::reply_fixed(uint8_t fc, uint32_t kind, const char* t) {
    text(kind, 0, fc, t);
    const int n = fixed(static_cast<uint8_t>(dir_ | fc));
    dump(dump_of(kind), 0, out_, n);
    return n;
}

int qvtm_101::reply_ack(uint32_t kind, const char* t) {
    if (link_.e5 == 0) return reply_fixed(fc_ack, kind, t);
    out_[0] = link_.e5;
    trace_.set_kind(kind);
    if (trace_.is_on()) {
        trace_.begin_line(0);
        trace_.line() += e5_text_;
        trace_.flush_line();
    }
    dump(dump_of(kind), 0, out_, 1);
    return 1;
}

// ---- process -----------------------------------------------------------------------

int qvtm_101::process(int n) {
    // Nothing the application layer throws may reach the port's thread: the
    // link is reset instead.
    try {
        out_len_ = 0;
        if (n > 0) {
            t_rx rx;
            receive(n, rx);
            qv_StampMonotonicNs(last_event_);
            // Only a station that speaks again earns repetitions again.
            repeat_count_ = 0;
            if (rx.reply > 0) {
                set_timeout((static_cast<long long>(rx.reply) * t150_ms_ + 50) * 30 + link_.mbtin,
                            "(2) %d, %d, ", t150_ms_, rx.reply);
                last_reply_len_ = last_rx_fcv_ ? rx.reply : 0;
                user_frame_len_ = 0;
                out_len_ = rx.reply;
                return -1;
            }
            if (rx.unexpected) error_line("НЕОЖИДАННЫЙ БАЙТ");
            if (rx.handled) return -2;
            if (rx.unexpected) return -1;
        }
        const long long idle = qv_MonotonicNs() - last_event_;
        if (link_.m101 == 2) {
            if (timeout_ != 0 && idle > timeout_) {
                warn_line(all_lines, std::string("канальный уровень 2 - сброс по таймауту ") +
                                         std::to_string(timeout_) + " (" +
                                         std::to_string(timeout_ / 1000000) + " ms)");
                reset(2);
                return 0;
            }
            return -1;
        }
        if (pending_fc_ != fc_none && idle > timeout_) {
            if (last_out_len_ != 0) {
                ++repeat_count_;
                if (repeat_count_ <= link_.packrep) {
                    warn_line(all_lines, fmt("repeat %d", repeat_count_));
                    out_len_ = last_out_len_;
                    qv_StampMonotonicNs(last_event_);
                    return -1;
                }
            }
            warn_line(all_lines, std::string("канальный уровень 1 - сброс по таймауту ") +
                                     std::to_string(timeout_) + " (" + std::to_string(timeout_ / 1000000) +
                                     " ms)");
            reset(1);
            return 0;
        }
        out_len_ = primary_send();
        return -1;
    } catch (const std::exception& e) {
        error_line(std::string("ошибка обработки кадра FT1.2: ") + e.what());
    } catch (...) {
        error_line("ошибка обработки кадра FT1.2");
    }
    reset(link_.m101);
    out_len_ = 0;
    return 0;
}

int qvtm_101::out_size() {
    if (out_len_ <= 0) return out_len_;
    last_out_len_ = out_len_;
    // A clock synchronisation carries the time at which it leaves.
    if (take_clock_mark() && out_[0] == 0x68 && out_len_ >= 9) {
        const long long diff = restamp_clock(out_ + out_len_ - 9);
        if (diff != 0) {
            out_[out_len_ - 2] = sum8(out_ + 4, out_[1]);
            out_[out_len_ - 1] = 0x16;
            warn_line(ud_text, fmt("%d ms", static_cast<int>(diff)));
        }
    }
    return out_len_;
}

// ---- receive ---------------------------------------------------------------------

void qvtm_101::receive(int n, t_rx& rx) {
    const int total = in_count_ + n;
    in_count_ = 0;
    int p = 0;
    while (p < total) {
        const uint8_t* f = in_ + p;
        const int held = total - p;
        const auto keep = [&] {
            if (p > 0) std::memmove(in_, f, static_cast<size_t>(held));
            in_count_ = static_cast<uint16_t>(held);
        };
        if (f[0] == 0x10 || f[0] == 0x68) {
            const bool var = f[0] == 0x68;
            int len = fixed_len_;
            int c_at = 1;
            if (var) {
                if (held < 6) return keep();
                if (f[1] != f[2]) {
                    frame_error(f, held, fmt("ОШИБКА размера пакета (%02X <> %02X)", f[1], f[2]));
                    p += 6;
                    rx.handled = true;
                    continue;
                }
                // A length that leaves no room for the control field and the
                // address frames nothing that could be decoded.
                if (f[1] < 1 + link_.kpsz) {
                    frame_error(f, held, fmt("ОШИБКА размера пакета (%02X < %02X)", f[1], 1 + link_.kpsz));
                    p += 6;
                    rx.handled = true;
                    continue;
                }
                len = f[1] + 6;
                c_at = 4;
            }
            if (held < len) return keep();
            const uint8_t c = f[c_at];
            if (link_.kpsz > 0 && read_address(f + c_at + 1) != (static_cast<uint32_t>(link_.kp) & mask_)) {
                p += len;
                continue;
            }
            if (var && f[3] != 0x68) {
                frame_error(f, held, "нет повтора 68h");
            } else if ((c & 0x80) && link_.m101 != 1) {
                frame_error(f, held, "DIR = 1, только для балансного режима");
            } else if (f[len - 1] != 0x16) {
                frame_error(f, held, "последний символ не 16h");
            } else if (sum8(f + c_at, len - c_at - 2) != f[len - 2]) {
                frame_error(f, held,
                            fmt("ОШИБКА crc8 (%02X <> %02X)", sum8(f + c_at, len - c_at - 2), f[len - 2]));
            } else if (c & k_prm) {
                if (link_.m101 == 0) {
                    frame_error(f, held, "пакет от первичной");
                } else {
                    const int r = from_primary(f, p, var);
                    if (r > 0) rx.reply = r;
                }
            } else if (link_.m101 == 2) {
                frame_error(f, held, "пакет от вторичной");
            } else {
                from_secondary(f, p, var);
            }
            rx.handled = true;
            p += len;
        } else if (link_.e5 != 0 && f[0] == link_.e5) {
            if (link_.m101 == 2)
                frame_error(f, held, e5_text_);
            else
                single_character(f);
            rx.handled = true;
            p += 1;
        } else {
            dump(all_lines, 1, f, held);
            rx.unexpected = true;
            return;
        }
    }
}

void qvtm_101::frame_error(const uint8_t* f, int avail, const std::string& t) {
    dump(all_lines, 1, f, avail < 5 ? avail : 5);
    error_line(t);
    if (link_.m101 == 2 || pending_fc_ == fc_none) return;
    if (--error_budget_ <= 0) {
        reset(1);
        return;
    }
    fcb_ ^= k_fcb;
    next_fc_ = pending_fc_;
    pending_fc_ = fc_none;
    --sent_count_;
}

bool qvtm_101::repeated(uint8_t c) {
    if (!(c & k_fcv)) return false;
    const uint8_t b = c & k_fcb;
    if (last_rx_fcb_ != 255 && last_rx_fcb_ == b) return true;
    last_rx_fcb_ = b;
    acked_count_ = sent_count_;
    return false;
}

int qvtm_101::repeat_reply() {
    if (last_reply_len_ > 0) {
        warn_line(all_lines, "повтор FCB - необходим ПОВТОР ПАКЕТА");
        return last_reply_len_;
    }
    warn_line(all_lines, "повтор FCB");
    return 0;
}

int qvtm_101::from_primary(const uint8_t* f, int pos, bool var) {
    const uint8_t c = var ? f[4] : f[1];
    const uint8_t fc = c & 0x0F;
    int reply = 0;
    if (!var) dump(fc == fc_class1 || fc == fc_class2 ? cr_dump : lc_dump, 1, f, fixed_len_);
    if (!var && fc == fc_status) {
        text(lc_text, 1, fc, "запрос статуса канала");
        reply = reply_fixed(fc_link_status, lc_text, "канал ОК");
    } else if (!var && fc == fc_reset) {
        text(lc_text, 1, fc, "сброс канала");
        reset(2);
        report_ok(true);
        link_reset_ = 1;
        reply = reply_ack(lc_text, "ACK - сброс выполнен");
    } else if (!var && (fc == fc_class1 || fc == fc_class2)) {
        text(cr_text, 1, fc, fmt("запрос класса %d", fc - 9));
        if (!link_reset_) {
            warn_line(all_lines, "недоступен канальный уровень 2");
            return 0;
        }
        if (repeated(c)) return repeat_reply();
        begin_user_line(0, fc_data);
        const int end = build_asdu(sent_count_, static_cast<uint16_t>(acked_count_ - 1));
        if (end > 0) {
            ++sent_count_;
            end_user_line();
            reply = variable(static_cast<uint8_t>(dir_ | fc_data), end);
            dump(ud_dump, 0, out_, reply);
        } else {
            trace_.line().clear();
            reply =
                link_.e5 ? reply_ack(cr_text, "нет данных") : reply_fixed(fc_no_data, cr_text, "нет данных");
        }
    } else if (var && (fc == fc_user_data || fc == fc_user_no_reply)) {
        dump(ud_dump, 1, f, f[1] + 6);
        if (!link_reset_) {
            warn_line(all_lines, "недоступен канальный уровень 2");
            return 0;
        }
        if (repeated(c)) return repeat_reply();
        begin_user_line(1, fc);
        receive_asdu(pos + 5 + link_.kpsz, pos + f[1] + 3);
        end_user_line();
        if (fc == fc_user_no_reply) return 0;
        reply = reply_ack(ud_text, "ACK - данные приняты");
    } else {
        text(lc_text, 1, fc, "неизвестная функция");
        reply = reply_fixed(fc_not_implemented, lc_text, "услуги канала не предусмотрены");
    }
    if (link_reset_) last_rx_fcv_ = c & k_fcv ? 1 : 0;
    return reply;
}

void qvtm_101::unexpected_answer(const uint8_t* f, int n) {
    dump(all_lines, 1, f, n);
    text(all_lines, 1, pending_fc_, fmt("ERR: неожиданный ответ на FC=%d", pending_fc_));
}

bool qvtm_101::from_secondary(const uint8_t* f, int pos, bool var) {
    const uint8_t c = var ? f[4] : f[1];
    const uint8_t fc = c & 0x0F;
    const int n = var ? f[1] + 6 : fixed_len_;
    if (var) {
        if (fc != fc_data) return false;
        dump(ud_dump, 1, f, n);
        if (!link_up_) {
            warn_line(all_lines, "недоступен канальный уровень 1");
            return false;
        }
        begin_user_line(1, fc);
        receive_asdu(pos + 5 + link_.kpsz, pos + f[1] + 3);
        end_user_line();
        plan_next((c & k_fcb) != 0);
        return true;
    }
    const uint8_t pending = pending_fc_;
    const bool class_request = pending == fc_class1 || pending == fc_class2;
    if (fc == fc_ack) {
        if (pending == fc_reset || pending == 1) {
            dump(lc_dump, 1, f, n);
            text(lc_text, 1, fc, "ACK - сброс выполнен");
            fcb_ = is103_ ? 0 : k_fcb;
            link_up_ = 1;
            report_ok(true);
        } else if (pending == fc_user_data) {
            dump(ud_dump, 1, f, n);
            text(ud_text, 1, fc, "ACK - данные приняты");
            acked_count_ = sent_count_;
            user_frame_len_ = 0;
        } else if (class_request) {
            dump(cr_dump, 1, f, n);
            text(cr_text, 1, fc, "ACK - нет данных");
        } else {
            unexpected_answer(f, n);
            return false;
        }
    } else if (fc == fc_nack && (pending == fc_reset || pending == 1 || pending == fc_user_data)) {
        dump(nack_dump, 1, f, n);
        text(nack_text, 1, fc,
             std::string("NACK - ") + (pending == fc_user_data ? "пакет НЕ принят" : "сброс НЕ выполнен"));
        if (pending != fc_user_data) {
            pending_fc_ = fc_none;
            next_fc_ = fc_reset;
            return true;
        }
    } else if (fc == fc_no_data && class_request) {
        dump(cr_dump, 1, f, n);
        text(cr_text, 1, fc, "нет данных");
    } else if (fc == fc_link_status) {
        dump(lc_dump, 1, f, n);
        text(lc_text, 1, fc, (c & k_fcv) ? "DFC=1 переполнение буфера канал ОК" : "канал ОК");
        next_fc_ = fc_reset;
        pending_fc_ = fc_none;
        return true;
    } else {
        unexpected_answer(f, n);
        return false;
    }
    plan_next((c & k_fcb) != 0);
    return true;
}

bool qvtm_101::single_character(const uint8_t* f) {
    const uint8_t pending = pending_fc_;
    const uint32_t kind = pending == fc_user_data                        ? ud_text
                          : pending == fc_class1 || pending == fc_class2 ? cr_text
                                                                         : lc_text;
    dump(dump_of(kind), 1, f, 1);
    if (pending == fc_reset || pending == 1) {
        text(lc_text, 1, pending, e5_text_ + "- ACK - сброс выполнен");
        fcb_ = is103_ ? 0 : k_fcb;
        link_up_ = 1;
        report_ok(true);
    } else if (pending == fc_user_data) {
        text(ud_text, 1, pending, e5_text_ + "- ACK - данные приняты");
        acked_count_ = sent_count_;
        user_frame_len_ = 0;
    } else if (pending == fc_class1 || pending == fc_class2) {
        text(cr_text, 1, pending, e5_text_ + "- NACK - нет данных");
    } else {
        error_line("неожиданный " + e5_text_);
        return false;
    }
    plan_next(false);
    return true;
}

void qvtm_101::plan_next(bool acd) {
    pending_fc_ = fc_none;
    if (link_.m101 != 0) {
        next_fc_ = fc_none;
        return;
    }
    next_fc_ = acd ? fc_class1 : fc_class2;
    if (next_fc_ == fc_class1 && link_.clsp2 > 0) {
        if (class_count_ - 1 < -link_.clsp2) {
            next_fc_ = fc_class2;
            class_count_ = 0;
            warn_line(all_lines, "class 2");
        } else {
            --class_count_;
        }
    } else if (next_fc_ == fc_class2 && link_.clsp1 > 0) {
        if (class_count_ + 1 > link_.clsp1) {
            next_fc_ = fc_class1;
            class_count_ = 0;
            warn_line(all_lines, "class 1");
        } else {
            ++class_count_;
        }
    }
}

// ---- send ------------------------------------------------------------------------

int qvtm_101::primary_send() {
    int len = 0;
    uint8_t sent = fc_none;
    if (link_up_ && pending_fc_ == fc_none) {
        if (next_fc_ == fc_user_data && user_frame_len_ > 0) {
            // The frame whose answer was garbled goes again unchanged.
            fcb_ ^= k_fcb;
            ++sent_count_;
            len = user_frame_len_;
            sent = fc_user_data;
            warn_line(all_lines, "повтор пакета данных");
        } else {
            begin_user_line(0, fc_user_data);
            const int end = build_asdu(sent_count_, static_cast<uint16_t>(acked_count_ - 1));
            if (end > 0) {
                fcb_ ^= k_fcb;
                ++sent_count_;
                end_user_line();
                len = variable(static_cast<uint8_t>(dir_ | k_prm | k_fcv | fcb_ | fc_user_data), end);
                user_frame_len_ = len;
                sent = fc_user_data;
                dump(ud_dump, 0, out_, len);
            } else {
                trace_.line().clear();
            }
        }
    }
    if (sent == fc_none) {
        user_frame_len_ = 0;
        switch (next_fc_) {
            case fc_status:
                text(lc_text, 0, fc_status, "запрос статуса канала");
                len = fixed(static_cast<uint8_t>(dir_ | k_prm | fc_status));
                dump(lc_dump, 0, out_, len);
                break;
            case fc_reset:
                text(lc_text, 0, fc_reset, "сброс канала");
                len = fixed(static_cast<uint8_t>(dir_ | k_prm | fc_reset));
                dump(lc_dump, 0, out_, len);
                break;
            case fc_class1:
            case fc_class2:
                fcb_ ^= k_fcb;
                text(cr_text, 0, next_fc_, fmt("запрос класса %d", next_fc_ - 9));
                len = fixed(static_cast<uint8_t>(dir_ | k_prm | k_fcv | fcb_ | next_fc_));
                dump(cr_dump, 0, out_, len);
                break;
            default:
                return 0;
        }
        sent = next_fc_;
    }
    pending_fc_ = sent;
    next_fc_ = fc_none;
    set_timeout(static_cast<long long>(t150_ms_) * len + 50 + link_.mbtin, "(1) %d, %d ", t150_ms_, len);
    return len;
}

}  // namespace qvCODE
