#include "iec/qvtm_apdu.h"

#include <cstring>
#include <exception>

#include "app/tm_ref.h"
#include "qv/qv_codec.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

const long long k_ns = 1000000000LL;

// Traffic-filter categories.
enum : uint32_t {
    s_dump = 0x01,
    s_text = 0x02,
    u_dump = 0x04,
    u_text = 0x08,
    i_dump = 0x10,
    i_text = 0x20,
    all_lines = 0xFFFFFFFFu,
};

}  // namespace

uint32_t qvtm_APDU::selection(const t_par& p) {
    return ((static_cast<uint32_t>(p.log_s) | static_cast<uint32_t>(p.log_i) << 4) & ~0xCu & 0xFFFu) |
           static_cast<uint32_t>(p.log_u) << 2;
}

qvtm_APDU::qvtm_APDU(const t_par& apci, const qvtm_ASDU_par& asdu)
    : qvtm_ASDU(6, asdu, selection(apci)), apci_(apci) {
    // The state must be cleared before set_started(), which compares against the current started
    // flag and reports only a change.
    clear();
    startdt_act_pending = apci_.act == 1;
    set_started(apci_.act == -1);
    apci_.t0 *= k_ns;
    apci_.t1 *= k_ns;
    apci_.t2 *= k_ns;
    apci_.t3 *= k_ns;
    qv_StampMonotonicNs(t0_start_);
    qv_StampMonotonicNs(last_sent_);
    qv_StampMonotonicNs(first_unacked_rx_);
    qv_StampMonotonicNs(last_rx_);
    // Doubled to match the sequence numbers, which step by 2: k = 12 becomes 24, and send()
    // compares it directly with vs - ack_nr.
    apci_.k = static_cast<uint16_t>(apci_.k * 2);
    // Written once for the connection's life: the application layer builds its ASDU from offset 6
    // on, and the frame builders here start at out_[1].
    out_[0] = 0x68;
}

qvtm_APDU::~qvtm_APDU() {
    set_started(false);
    // set_started(false) stays silent if transfer never started, so the link object is told here
    // in that case too.
    if (apci_.ok) apci_.ok->set_ok(false);
}

void qvtm_APDU::set_started(bool on) {
    // Repeated calls with the same state report nothing, so the output and the link object see
    // each change once.
    if ((started != 0) == on) return;
    if (output()) output()->client_active(client(), on);
    if (apci_.ok) apci_.ok->set_ok(on);
    started = on ? 1 : 0;
}

int qvtm_APDU::wait_ms() {
    return output_pending() ? 1 : 100;
}

bool qvtm_APDU::link_ok() {
    if (!closing) stop_pending = 1;
    return closing != 0;
}

qv_buf_parser::t_work_info* qvtm_APDU::save_work_info() {
    qvtm_apdu_work_info* w = new qvtm_apdu_work_info;
    // Copies just the qvtm_APDU_state part. The time stamps are not kept, so a restored engine
    // counts its timeouts from its own construction.
    w->state = *this;
    w->eoi_pending = eoi_pending() ? 1 : 0;
    return w;
}

bool qvtm_APDU::restore_work_info(t_work_info* info) {
    qvtm_apdu_work_info* w = info && info->kind == 1 ? dynamic_cast<qvtm_apdu_work_info*>(info) : nullptr;
    if (!w) return false;
    // Must come before the state is copied: afterwards started would already equal the new value
    // and set_started() would report nothing.
    set_started(w->state.started != 0);
    static_cast<qvtm_APDU_state&>(*this) = w->state;
    set_eoi_pending(w->eoi_pending != 0);
    return true;
}

// ---- traffic log -------------------------------------------------------------

void qvtm_APDU::text_line(uint32_t kind, int direction, const char* text) {
    trace_.set_kind(kind);
    if (!trace_.is_on()) return;
    trace_.begin_line(direction);
    trace_.line() += text;
    trace_.flush_line();
}

void qvtm_APDU::dump(uint32_t kind, int direction, const uint8_t* p, int n) {
    trace_.set_kind(kind);
    if (trace_.is_on()) trace_.dump_hex(direction, p, n);
}

void qvtm_APDU::error_line(const std::string& text) {
    trace_.set_kind(all_lines);
    if (trace_.is_on()) trace_.log()->err(text);
}

// ---- process -------------------------------------------------------------------

int qvtm_APDU::process(int n) {
    // Nothing the application layer throws may reach the carrier's thread:
    // the connection ends instead.
    try {
        if (n > 0 && !receive(n)) return 0;
        // closing was set when an earlier call sent STOPDT act. That frame has had its chance to
        // go out, so the connection ends now.
        if (closing) return 0;
        out_len_ = send();
        // Concerns the controlling station alone. t0 counts from construction, and STARTDT con
        // ends the wait by setting started.
        if (apci_.act == 1 && !started && qv_MonotonicNs() - t0_start_ > apci_.t0) {
            error_line("истек таймаут t0 ожидания ответа на STARTDT(act)");
            return 0;
        }
        return -1;
    } catch (const std::exception& e) {
        error_line(std::string("ошибка обработки APDU: ") + e.what());
    } catch (...) {
        error_line("ошибка обработки APDU");
    }
    out_len_ = 0;
    return 0;
}

bool qvtm_APDU::receive(int n) {
    const int total = in_count_ + n;
    // Reset first, so each early return below drops the remaining input; only the incomplete-frame
    // branch stores a count again.
    in_count_ = 0;
    int p = 0;
    char buf[160];
    while (p < total) {
        const uint8_t* f = in_ + p;
        const int held = total - p;
        if (f[0] != 0x68) {
            error_line("Ожидается 68H");
            dump(all_lines, 1, f, held);
            return false;
        }
        if (held >= 2 && f[1] < 4) {
            // A length below the four control octets frames nothing: the
            // stream cannot be trusted past it.
            error_line(qv_FormatBuf(buf, sizeof buf, "недопустимая длина APDU %d (меньше 4)", f[1]));
            dump(all_lines, 1, f, held);
            return false;
        }
        // With four octets or fewer the frame is incomplete whatever its length octet says, and
        // f[1] is not read when only one octet is held. The tail moves to the start of in_, where
        // the next input is appended to it.
        if (held <= 4 || held < 2 + f[1]) {
            if (2 + (held >= 2 ? f[1] : 0) > k_in_size) {
                error_line("ошибка буфера");
                return false;
            }
            if (p > 0) std::memmove(in_, f, static_cast<size_t>(held));
            in_count_ = static_cast<uint16_t>(held);
            return true;
        }
        const int len = 2 + f[1];
        qv_StampMonotonicNs(last_rx_);
        const uint8_t c1 = f[2];
        if ((c1 & 1) == 0) {
            const uint16_t ns = qv_GetU16(f + 2);
            ack_nr = qv_GetU16(f + 4);
            if (ns != vr && !(vr == 0 && !accepted_any)) {
                error_line(qv_FormatBuf(buf, sizeof buf,
                                        "нарушение последовательности, ожидается %X, принято _CON[%d]=%X", vr,
                                        p + 2, ns));
                dump(all_lines, 1, f, held);
                stop_pending = 1;
                // True, not false, so that send() still runs and can put out STOPDT act before the
                // connection ends.
                return true;
            }
            dump(i_dump, 1, f, len);
            trace_.set_kind(i_text);
            trace_.begin_line(1);
            vr = static_cast<uint16_t>(vr + 2);
            accepted_any = 1;
            // Both positions are inclusive indexes into in_. A frame with L = 4 gives a last
            // position below the first, which the ASDU layer reads as empty.
            receive_asdu(p + 6, p + len - 1);
            trace_.set_kind(i_text);
            if (trace_.is_on() && !trace_.line().empty()) trace_.flush_line();
            // t2 runs from the oldest unacknowledged frame, so later frames must not restart it.
            if (rx_unacked == 0) qv_StampMonotonicNs(first_unacked_rx_);
            ++rx_unacked;
            wait_ack = 0;
        } else if ((c1 & 3) == 1) {
            ack_nr = qv_GetU16(f + 4);
            dump(s_dump, 1, f, len);
            text_line(s_text, 1, qv_FormatBuf(buf, sizeof buf, "квитанция %d", ack_nr));
            wait_ack = 0;
        } else {
            dump(u_dump, 1, f, len);
            // Each U function has its own bit above the two low ones: 0x43 is caught by 0x40 and
            // 0x0B by 0x08.
            if (c1 & 0x40) {
                testfr_con_pending = 1;
                text_line(u_text, 1, "TESTFR(act) - тест канала");
                wait_ack = 0;
            } else if (c1 & 0x80) {
                text_line(u_text, 1, "TESTFR(con) - ok");
                wait_ack = 0;
            } else if (c1 & 0x08) {
                if (apci_.act == 1) set_started(true);
                text_line(u_text, 1, "STARTDT(con) - ok");
                wait_ack = 0;
            } else if (c1 & 0x04) {
                startdt_con_pending = apci_.act == 0;
                text_line(u_text, 1, "STARTDT(act) - старт передачи");
                wait_ack = 0;
            } else if (c1 & 0x20) {
                if (apci_.act == 1) set_started(false);
                text_line(u_text, 1, "STOPDT(con) - ok");
                return false;
            } else if (c1 & 0x10) {
                stopdt_con_pending = apci_.act == 0;
                text_line(u_text, 1, "STOPDT(act) - стоп передачи");
                return true;
            }
        }
        p += len;
    }
    return true;
}

int qvtm_APDU::send_u(uint8_t code, const char* text) {
    out_[1] = 4;
    out_[2] = code;
    out_[3] = out_[4] = out_[5] = 0;
    text_line(u_text, 0, text);
    dump(u_dump, 0, out_, 6);
    return 6;
}

int qvtm_APDU::send() {
    char buf[64];
    const long long now = qv_MonotonicNs();
    // The 16-bit cast keeps the distance right across the wrap: vs = 2 and ack_nr = 65534 give 4,
    // two frames outstanding.
    if (started && static_cast<uint16_t>(vs - ack_nr) < apci_.k) {
        trace_.set_kind(i_text);
        trace_.begin_line(0);
        // N(R) names the next frame the peer expects, so ack_nr - 2 is the last number it has
        // confirmed.
        const int end = build_asdu(vs, static_cast<uint16_t>(ack_nr - 2));
        if (end > 0) {
            out_[1] = static_cast<uint8_t>(end - 2);
            rx_unacked = 0;
            qv_PutU16(out_ + 2, vs);
            qv_PutU16(out_ + 4, vr);
            trace_.set_kind(i_text);
            if (trace_.is_on()) {
                trace_.line() += qv_FormatBuf(buf, sizeof buf, ",S=%d,V=%d", vs, vr);
                trace_.flush_line();
            }
            vs = static_cast<uint16_t>(vs + 2);
            dump(i_dump, 0, out_, end);
            wait_ack = 1;
            qv_StampMonotonicNs(last_sent_);
            return end;
        }
        // Nothing was built, so the line begun above is dropped and cannot leak into the next
        // trace.
        trace_.line().clear();
    }
    if (rx_unacked >= apci_.w || (rx_unacked > 0 && now - first_unacked_rx_ > apci_.t2)) {
        out_[1] = 4;
        out_[2] = 1;
        out_[3] = 0;
        qv_PutU16(out_ + 4, vr);
        rx_unacked = 0;
        text_line(s_text, 0, qv_FormatBuf(buf, sizeof buf, "квитанция %d", vr / 2));
        dump(s_dump, 0, out_, 6);
        return 6;
    }
    if (testfr_con_pending) {
        testfr_con_pending = 0;
        return send_u(0x83, "TESTFR(con) - ok");
    }
    if (stop_pending) {
        stop_pending = 0;
        closing = 1;
        return send_u(0x13, "STOPDT(act) - стоп передачи");
    }
    if (wait_ack && now - last_sent_ > apci_.t1) {
        error_line("истек таймаут t1");
        wait_ack = 0;
        closing = 1;
        return send_u(0x13, "STOPDT(act) - стоп передачи");
    }
    if (now - last_rx_ > apci_.t3) {
        // Restamped so that the idle test is not repeated on every call; the next one is due after
        // another t3. Setting wait_ack puts the test under t1.
        qv_StampMonotonicNs(last_rx_);
        wait_ack = 1;
        qv_StampMonotonicNs(last_sent_);
        return send_u(0x43, "TESTFR(act) - тест канала");
    }
    if (startdt_act_pending) {
        startdt_act_pending = 0;
        return send_u(0x07, "STARTDT(act) - старт передачи");
    }
    if (startdt_con_pending) {
        startdt_con_pending = 0;
        set_started(true);
        return send_u(0x0B, "STARTDT(con) - ok");
    }
    if (stopdt_con_pending) {
        stopdt_con_pending = 0;
        set_started(false);
        return send_u(0x23, "STOPDT(con) - ok");
    }
    return 0;
}

}  // namespace qvCODE

tm_APDU_OK::~tm_APDU_OK() {
    // Runs before the base destructor, so the channel learns of the end ahead of the link object.
    // The channel is not owned here.
    if (canal_) canal_->set_link(false);
}
