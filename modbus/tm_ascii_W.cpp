#include "modbus/tm_ascii_W.h"

#include <cmath>

#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "core/tm_upd.h"
#include "qv/qv_time.h"

namespace {

// The port's buffers: room for the request and for an answer.
constexpr int k_port_buffer = 100;

}  // namespace

tm_ascii_W::tm_ascii_W(tm_ref* parent) : tm_ref_ok(parent), iif_(0.0), kp_(0), mbtin_(0), log_rr_(0) {}

tm_ascii_W::~tm_ascii_W() = default;

void tm_ascii_W::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kp_ = elem->attr_int("kp");
    mbtin_ = elem->attr_int("mbtin");
    log_rr_ = elem->attr_int("log_rr");
    iif_ = elem->attr_double("iif");
    tm_xml_attr_string(sig_, "sig", elem);
}

void tm_ascii_W::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    check_int_range(log_rr_, 0, 1, "log_rr", false);
    check_int_range(mbtin_, 0, 2000, "mbtin", false);
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    if (port->kpsz() != 1 && core->log)
        core->log->war(message_prefix(true) + "Параметр '" + tm_param_name("kpsz") + "' игнорируется");
    check_int_range(kp_, 1, 255, "kp", false);
    port->add_protocol(true, this, false);
    port->need_shared(k_port_buffer, k_port_buffer);

    params_.kp = kp_;
    params_.ok = this;
    params_.log = port->log();
    params_.log_rr = log_rr_;
    params_.mbtin = mbtin_;

    tm_sig* signal = find_user_signal(core, sig_, "sig", false);
    qvCODE::qvtm_ascii_value& entry = table_[0];
    entry.band = std::fabs(iif_);
    tm_aperture_init(entry.state, 0, signal, 0.0);
    // Without a name the object's status signal names the record, as it
    // names the object's own.
    entry.state.id = "_" + (tm_ref::name ? *tm_ref::name : var_ok + "_0");
    entry.state.value = muDS{0.0, aBAD, 0};
    core->register_ok_state(&entry.state);
}

qvCODE::qv_buf_parser* tm_ascii_W::create_engine() {
    return new qvCODE::qvtm_ascii(&params_, this);
}

qvCODE::qv_buf_parser* tm_ascii_W::create(void*, const std::string&) {
    return create_engine();
}

void tm_ascii_W::publish_locked(tm_upd_pair& pair, tm_aperture& state) {
    state.value.time = qvCODE::qv_NowMs();
    tm_upd_pair_add_ok(pair, &state);
}

void tm_ascii_W::on_value() {
    if (table_.empty()) return;
    qvCODE::qvtm_ascii_value& entry = table_.begin()->second;
    tm_upd_pair pair;
    {
        tm_rlock l(&core->threads.lock);
        tm_aperture& st = entry.state;
        const double v = entry.value;
        if (st.value.flags != 0) {
            // The first value after an invalid one is published whatever it is.
            st.value.flags = 0;
        } else if (v == st.value.value || (entry.band != 0.0 && entry.band > std::fabs(st.value.value - v))) {
            return;
        }
        st.value.value = v;
        publish_locked(pair, st);
    }
    core->push_batch(pair);
}

void tm_ascii_W::restart() {
    if (table_.empty()) return;
    tm_upd_pair pair;
    {
        tm_rlock l(&core->threads.lock);
        if (core->stopping) return;
        tm_aperture& st = table_.begin()->second.state;
        st.value.flags = aBAD;
        publish_locked(pair, st);
    }
    core->push_batch(pair);
}

static const tm_type_registrar tm_ascii_W_types({{"devWxx", tm_creator<tm_ascii_W>}}, {"Wxx"});
