// The application procedures of the 101/104 profile in both roles: what a
// received ASDU starts, and which ASDU is sent next.
#include "iec/qvtm_asdu.h"

#include "qv/qv_time.h"

namespace qvCODE {

namespace {

bool same_command(const t_iec_command& a, const t_iec_command& b) {
    return a.kind == b.kind && a.ca == b.ca && a.addr == b.addr && a.value == b.value;
}

}  // namespace

qvtm_ASDU_par::in_asdu* qvtm_ASDU::in_entry(uint16_t ca) {
    auto it = par_.in.find(ca);
    return it == par_.in.end() ? nullptr : &it->second;
}

// ---- received ----------------------------------------------------------------

void qvtm_ASDU::on_header() {
    // An interrogation that keeps answering is not ended by the quiet time.
    if ((cause_ & 0x3F) != 20) return;
    if (qvtm_ASDU_par::in_asdu* a = in_entry(ca_)) a->gi_activity = qv_MonotonicNs();
}

void qvtm_ASDU::on_end_of_init() {
    if (qvtm_ASDU_par::in_asdu* a = in_entry(ca_)) a->initialised = 1;
}

void qvtm_ASDU::on_interrogation() {
    const int cause = cause_ & 0x3F;
    if (cause == 6) {
        for (auto& kv : par_.out) {
            if (ca_ != broadcast_ && kv.first != ca_) continue;
            kv.second.gi_state = 6;
            kv.second.qoi = qoi_;
        }
    } else if (cause == 10) {
        if (qvtm_ASDU_par::in_asdu* a = in_entry(ca_)) {
            a->gi_running = 0;
            a->gi_armed = a->gi_enabled;
        }
    }
}

void qvtm_ASDU::on_counter_interrogation(uint8_t qcc) {
    const int cause = cause_ & 0x3F;
    if (cause == 6) {
        // Only the general request with read is served; anything else gets
        // no answer at all.
        if (qcc != 5) return;
        for (auto& kv : par_.out) {
            if (ca_ == broadcast_ || kv.first == ca_) kv.second.ci_state = 6;
        }
    } else if (cause == 10) {
        if (qvtm_ASDU_par::in_asdu* a = in_entry(ca_)) a->ci_armed = a->ci_enabled;
    }
}

void qvtm_ASDU::on_clock(long long t) {
    if ((cause_ & 0x3F) != 6 || !par_.dtget) return;
    clock_rx_ = t;
    clock_set_ = 0;
    if (par_.output) {
        if (!par_.output->set_clock(t + delay_ms_)) return;
        clock_set_ = 1;
    }
    for (auto& kv : par_.out) {
        if (ca_ == broadcast_ || kv.first == ca_) kv.second.clock_pending = 1;
    }
}

void qvtm_ASDU::on_command(const t_iec_command& c, long long t) {
    const long long now = qv_MonotonicNs();
    switch (c.cause & 0x3F) {
        case 6: {
            if (!par_.output) return;
            t_iec_value v;
            v.addr = c.addr;
            v.v = muDS{c.value, 0, t};
            const int r = c.select ? par_.output->command_select(par_.client, c.ca, v, c.kind)
                                   : par_.output->command_execute(par_.client, c.ca, v, c.kind);
            if (r == 0) return;
            answer_command(c, static_cast<uint16_t>(r), c.select);
            if (!c.select && r == 7) answer_command(c, 10, 0);
            return;
        }
        case 7: {
            if (!c.select) return;
            for (auto it = awaiting_.begin(); it != awaiting_.end(); ++it) {
                if (!same_command(it->c, c)) continue;
                const bool fresh = now - it->sent <= k_confirm_ns;
                t_iec_command execute = it->c;
                awaiting_.erase(it);
                if (fresh && !(c.cause & 0x40)) {
                    execute.select = 0;
                    execute.cause = 6;
                    send_queue_.push_back(execute);
                }
                return;
            }
            return;
        }
        case 8:
            poll_last_ = now - poll_period_ - 1;
            answer_command(c, 9, 0);
            return;
        case 10:
            poll_last_ = now - poll_period_ - 1;
            return;
        default:
            return;
    }
}

void qvtm_ASDU::answer_command(const t_iec_command& c, uint16_t cause, uint8_t select) {
    t_iec_command a = c;
    a.cause = cause;
    a.select = select;
    send_queue_.push_back(a);
}

// ---- sent --------------------------------------------------------------------

int qvtm_ASDU::build_controlling() {
    auto it = in_cursor_set_ ? par_.in.upper_bound(in_cursor_) : par_.in.begin();
    if (it == par_.in.end()) it = par_.in.begin();
    in_cursor_ = it->first;
    in_cursor_set_ = true;
    qvtm_ASDU_par::in_asdu& a = it->second;
    if (!a.initialised) return 0;
    const long long now = qv_MonotonicNs();

    if ((par_.clock_period > 0 && now - a.clock_last > par_.clock_period) || par_.clock_period == -1) {
        if (par_.clock_period == -1) par_.clock_period = -2;
        a.clock_last = now;
        clock_sent_ = 1;
        clock_built_ms_ = qv_NowMs() + clock_fix_ms_;
        return send_clock(a.ca, 6, clock_built_ms_, zone_in_ms_);
    }
    if (a.gi_armed) {
        if (now - a.gi_ref > a.t100) {
            a.gi_running = 1;
            a.gi_armed = 0;
            advance_ref(a.gi_ref, a.t100, a.per0);
            a.gi_activity = now;
            return send_interrogation(a.ca, 6, 20);
        }
        for (auto p = a.pars.begin(); p != a.pars.end(); ++p) {
            if (now - p->ref <= p->period) continue;
            advance_ref(p->ref, p->period, p->per0);
            const qvtm_ASDU_par::in_par sent = *p;
            if (p->period > 0) a.pars.push_back(*p);
            a.pars.erase(p);
            return send_parameter(a.ca, sent);
        }
    } else if ((a.t100 >= 0 || a.gi_running) && now - a.gi_activity > k_quiet_ns) {
        // Also a single interrogation that was never terminated ends, so
        // that it does not hold back the counter interrogation for ever.
        a.gi_running = 0;
        a.gi_armed = a.gi_enabled;
    }
    if (a.ci_armed && !a.gi_running) {
        if (now - a.ci_ref > a.t101) {
            a.ci_armed = 0;
            a.ci_ref += a.t101;
            a.ci_last = now;
            return send_counter_interrogation(a.ca, 6, 5);
        }
    } else if (!a.ci_armed && a.t101 >= 0 && now - a.ci_last > k_quiet_ns) {
        a.ci_armed = a.ci_enabled;
    }
    for (auto w = awaiting_.begin(); w != awaiting_.end();) {
        if (now - w->sent > k_confirm_ns)
            w = awaiting_.erase(w);
        else
            ++w;
    }
    if (now - poll_last_ > poll_period_) {
        t_iec_command c;
        if (par_.input->next_command(c)) {
            c.cause = 6;
            send_queue_.push_back(c);
            poll_last_ = now;
            if (c.select) {
                bool found = false;
                for (t_awaiting& w : awaiting_) {
                    if (!same_command(w.c, c)) continue;
                    w.sent = now;
                    found = true;
                    break;
                }
                if (!found) awaiting_.push_back({c, now});
            }
        }
    }
    return 0;
}

bool qvtm_ASDU::take_clock_mark() {
    const bool marked = clock_sent_ != 0;
    clock_sent_ = 0;
    return marked;
}

long long qvtm_ASDU::restamp_clock(uint8_t* tag) {
    const long long now = qv_NowMs() + clock_fix_ms_;
    const long long diff = now - clock_built_ms_;
    if (diff == 0) return 0;
    const t_iec_time t = encode_time(now, zone_in_ms_);
    for (int i = 0; i < 7; ++i) tag[i] = t.b[i];
    clock_fix_ms_ += diff;
    return diff;
}

int qvtm_ASDU::build_answers() {
    auto it = out_cursor_set_ ? par_.out.lower_bound(out_cursor_) : par_.out.begin();
    const long long now = qv_MonotonicNs();
    for (; it != par_.out.end(); ++it) {
        out_cursor_ = it->first;
        out_cursor_set_ = true;
        qvtm_ASDU_par::out_asdu& a = it->second;
        const uint16_t ca = it->first;
        const bool held = answers_.entries.count(ca) != 0;
        if (a.clock_pending) {
            a.clock_pending = 0;
            return send_clock(ca, 7, clock_rx_ + (clock_set_ ? delay_ms_ : 0), zone_out_ms_);
        }
        if (a.gi_state == 6) {
            a.gi_state = 7;
            return send_interrogation(ca, 7, static_cast<uint8_t>(a.qoi));
        }
        if (a.gi_state == 10 && !held) {
            a.gi_state = 0;
            return send_interrogation(ca, 10, static_cast<uint8_t>(a.qoi));
        }
        if (a.ci_state == 6) {
            a.ci_state = 7;
            return send_counter_interrogation(ca, 7, 5);
        }
        if (a.ci_state == 10 && !held) {
            a.ci_state = 0;
            return send_counter_interrogation(ca, 10, 5);
        }
        if (!answers_.empty()) continue;
        if (a.gi_state == 7) {
            a.gi_state = 10;
            answers_.cause = a.qoi;
            par_.output->interrogate(ca, nullptr, answers_);
        } else {
            for (auto& g : a.cyclic) {
                if (g.period < 0 || now - g.last <= g.period) continue;
                answers_.cause = 1;
                par_.output->interrogate(ca, g.group, answers_);
                g.last = now;
            }
        }
        if (!answers_.empty()) return send_data(answers_);
        if (a.ci_state == 7) {
            a.ci_state = 10;
            answers_.cause = 37;
            answers_.kind_filter = 7;
            par_.output->interrogate(ca, nullptr, answers_);
            answers_.kind_filter = 0;
            if (!answers_.empty()) return send_data(answers_);
        }
    }
    out_cursor_set_ = false;
    return 0;
}

int qvtm_ASDU::build_101(uint16_t sent, uint16_t confirmed) {
    pos_ = header_;
    if (par_.input && !par_.in.empty()) {
        const int end = build_controlling();
        if (end) return end;
    }
    if (!send_queue_.empty()) {
        const t_iec_command c = send_queue_.front();
        send_queue_.pop_front();
        return send_command(c);
    }
    if (!par_.output) return 0;
    if (eoi_pending_) {
        auto it = eoi_cursor_set_ ? par_.out.upper_bound(eoi_cursor_) : par_.out.begin();
        if (it != par_.out.end()) {
            eoi_cursor_ = it->first;
            eoi_cursor_set_ = true;
            return send_end_of_init(it->first, 0);
        }
        eoi_pending_ = 0;
    }
    spont_.sent = sent;
    spont_.confirmed = confirmed;
    spont_.cause = 3;
    par_.output->take_spontaneous(spont_);
    // Spontaneous data goes first: under sustained spontaneous traffic the
    // confirmation and the answers of an interrogation wait until a call
    // finds the spontaneous record empty.
    if (after_init_ || spont_.empty()) {
        after_init_ = 0;
        const int end = build_answers();
        if (end) return end;
        return send_data(answers_);
    }
    return send_data(spont_);
}

}  // namespace qvCODE
