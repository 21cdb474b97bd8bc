#include "app/tm_ref_ts2.h"

#include "app/tm_queue.h"
#include "app/tm_sig.h"
#include "qv/qv_time.h"

tm_ref_ts2::tm_ref_ts2(tm_ref* parent)
    : tm_ref(parent),
      signal(nullptr),
      partner(nullptr),
      window(0),
      ito(0),
      change_time(0),
      mode(tm_ts2_single),
      set_state_(&tm_ref_ts2::set_plain),
      read_value_(&tm_ref_ts2::read_single),
      its_(0),
      core_(nullptr) {}

void tm_ref_ts2::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(signal_name, "isig", elem);
    if (signal_name.empty()) tm_xml_attr_string(signal_name, "sig", elem);
    mode = elem->attr_int("ict");
    its_ = elem->attr_int("its");
    ito = elem->attr_int("ito");
}

void tm_ref_ts2::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) {
        core_ = core;
        require_real_parent();
        check_int_range(ito, 0, 1000, "ito", false);
        check_int_range(mode, 0, 2, "ict", false);
        if (mode == tm_ts2_second) {
            check_int_range(its_, 0, 60, "its", false);
            signal = find_signal(core, signal_name, "isig", false);
        } else {
            signal = find_user_signal(core, signal_name, "isig", false);
            if (mode == tm_ts2_single) {
                window = 0;
                return;
            }
            check_int_range(its_, 0, 60, "its", false);
            const auto it = core->pending_pairs.find(signal);
            if (it != core->pending_pairs.end()) {
                it->second->raise_conflict(tm_check_text("refCheckTsNR", {{"%sig_var%", signal_name}}), *this,
                                           true);
            }
            core->pending_pairs.emplace(signal, this);
        }
        // Not armed until the point passes the intermediate position.
        window = its_ * -1000;
    } else if (pass == 2 && mode == tm_ts2_second) {
        const auto it = core->pending_pairs.find(signal);
        if (it == core->pending_pairs.end()) {
            raise(tm_check_text("refCheckTsNRno", {{"%sig_var%", signal_name}}), true);
        }
        tm_ref_ts2* first = it->second;
        partner = first;
        if (first->partner) {
            first->partner->raise_conflict(tm_check_text("refCheckTsNZ", {{"%sig_var%", first->signal_name}}),
                                           *this, true);
        }
        first->partner = this;
    }
}

long long tm_ref_ts2::now_ms() const {
    return qvCODE::qv_NowMs();
}

// ---- Steps ----

void tm_ref_ts2::set_plain(bool state) {
    if (state) {
        flags |= tm_ref_flag_off;
    } else {
        flags &= ~tm_ref_flag_off;
    }
}

void tm_ref_ts2::set_timed(bool state) {
    if (state || partner->state_bit()) {
        if (window > 0) window = -window;
    } else if (window < 0) {
        // Both sides off: the intermediate position starts the window.
        window = -window;
    }
    set_plain(state);
}

template <void (tm_ref_ts2::*Step)(bool)>
void tm_ref_ts2::set_locked(bool state) {
    tm_rlock l(&tm_ts2_pair_mutex());
    (this->*Step)(state);
}

bool tm_ref_ts2::read_single(muDS* out) {
    out->value = state_bit() ? 1.0 : 0.0;
    return true;
}

template <bool Other, bool Window>
bool tm_ref_ts2::read_pair(muDS* out) {
    const bool s = state_bit();
    const bool p = partner->state_bit();
    out->value = (Other ? p : s) ? 1.0 : 0.0;
    if (s == p) {
        out->flags |= aUNC;
    } else {
        out->flags &= ~aUNC;
    }
    return Window ? window_passed() : true;
}

template <bool Other, bool Window>
bool tm_ref_ts2::read_pair_locked(muDS* out) {
    tm_rlock l(&tm_ts2_pair_mutex());
    return read_pair<Other, Window>(out);
}

bool tm_ref_ts2::window_passed() {
    if (window <= 0) return true;
    bool bad;
    {
        tm_rlock l(&core_->signal_mutex);
        bad = (signal->value.flags & aBAD) != 0;
    }
    // An invalid signal gains nothing by waiting.
    if (!bad && now_ms() - window < change_time) return false;
    window = -window;
    return true;
}

void tm_ref_ts2::link_side(bool first, bool same_driver) {
    const bool timed = window != 0;
    if (same_driver) {
        set_state_ = timed ? &tm_ref_ts2::set_timed : &tm_ref_ts2::set_plain;
        if (first) {
            read_value_ = timed ? &tm_ref_ts2::read_pair<false, true> : &tm_ref_ts2::read_pair<false, false>;
        } else {
            read_value_ = timed ? &tm_ref_ts2::read_pair<true, true> : &tm_ref_ts2::read_pair<true, false>;
        }
        return;
    }
    set_state_ = timed ? &tm_ref_ts2::set_locked<&tm_ref_ts2::set_timed>
                       : &tm_ref_ts2::set_locked<&tm_ref_ts2::set_plain>;
    if (first) {
        read_value_ =
            timed ? &tm_ref_ts2::read_pair_locked<false, true> : &tm_ref_ts2::read_pair_locked<false, false>;
    } else {
        read_value_ =
            timed ? &tm_ref_ts2::read_pair_locked<true, true> : &tm_ref_ts2::read_pair_locked<true, false>;
    }
}

void tm_ref_ts2_link_pairs(tm_queue* core) {
    for (const auto& entry : core->pending_pairs) {
        tm_ref_ts2* first = entry.second;
        tm_ref_ts2* second = first->partner;
        if (!second) {
            first->raise(tm_check_text("refCheckTsNZno", {{"%sig_var%", first->signal_name}}), true);
        }
        const bool same = first->driver() == second->driver();
        first->link_side(true, same);
        second->link_side(false, same);
    }
    core->pending_pairs.clear();
}
