#include "devices/tm_meter_device.h"

#include "app/tm_port.h"
#include "app/tm_queue.h"

tm_meter_device::tm_meter_device(tm_ref* parent, int buffer_size)
    : tm_ref_ok(parent), buffer_size_(buffer_size) {}

void tm_meter_device::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kp_ = elem->attr_int("kp");
    mbtin_ = elem->attr_int("mbtin");
    log_dp_ = elem->attr_int("log_dp");
}

void tm_meter_device::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    check_int_range(log_dp_, 0, 3, "log_dp", false);
    check_int_range(mbtin_, 0, 2000, "mbtin", false);
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    check_int_range(kp_, 1, 65535, "kp", false);
    port->add_protocol(true, this, false);
    port->need_shared(buffer_size_, buffer_size_);
    settings_.address = kp_;
    settings_.ok = this;
    settings_.log = port->log();
    settings_.log_sel = log_dp_;
    settings_.timeout_ms = mbtin_;
}

void tm_meter_device::register_point(tm_ok_state& state, tm_sig* signal, const std::string& suffix,
                                     tm_queue* core) {
    state.id = "_" + var_ok + "_" + suffix;
    state.signal = signal;
    state.value = muDS{0.0, aBAD, 0};
    core->register_ok_state(&state);
}

bool tm_meter_device::keeps(const tm_aperture& state, double value) {
    if (state.value.flags & aBAD) return false;
    return value == state.value.value || tm_aperture_is_within(state, value, state.value.value);
}

void tm_meter_device::mark_invalid(tm_upd_pair& pair, tm_ok_state& state, long long now) {
    state.value.flags |= aBAD;
    state.value.time = now;
    tm_upd_pair_add_ok(pair, &state);
}

bool tm_meter_device::first_engine() {
    tm_rlock l(&engine_mutex_);
    return engines_++ == 0;
}

bool tm_meter_device::last_engine() {
    tm_rlock l(&engine_mutex_);
    return engines_ > 0 && --engines_ == 0;
}

void tm_meter_device::hand_over(tm_upd_pair& pair) {
    if (!pair.values.empty() || !pair.oks.empty()) core->push_batch(pair);
}
