#include "devices/tm_xx3020.h"

#include <cmath>
#include <cstdio>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "core/tm_upd.h"
#include "qv/qv_time.h"

// ---- tm_xx3020_vl ----

void tm_xx3020_vl::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(signal_name, "isig", elem);
    band = std::fabs(elem->attr_double("iif"));
    fn3020 = elem->attr_int("fn3020");
}

void tm_xx3020_vl::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    tm_xx3020* device = require_real_parent()->as_xx3020();
    require_parent_tag(device, "xx3020");
    signal = find_signal(core, signal_name, "isig", true);
    device->add_register(this, core);
}

// ---- tm_xx3020 ----

void tm_xx3020::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kp_ = elem->attr_int("kp");
    mbtin_ = elem->attr_int("mbtin");
    mbpause_ = elem->attr_int("mbpause");
    log_mode_ = elem->attr_int("log");
    log_sz_ = elem->attr_int("log_sz");
    log_dd_ = elem->attr_int("log_dd");
}

void tm_xx3020::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass == 1) {
        check_int_range(mbtin_, 0, 2000, "mbtin", false);
        check_int_range(mbpause_, 0, 2000, "mbpause", false);
        check_int_range(log_mode_, 0, 2, "log", false);
        check_int_range(log_sz_, 1, 10000, "log_sz", false);
        check_int_range(log_dd_, 0, 3, "log_dd", false);
        if (log_mode_ != 0) {
            own_log_.reset(new qvCODE::qv_log);
            const bool temporary = core->log_flag != 0 || log_mode_ == 2;
            own_log_->open(tm_path_log_file(var_ok, temporary).c_str(), static_cast<int64_t>(log_sz_) * 1000,
                           0);
        }
        tm_port* port = require_parent()->as_port();
        require_parent_tag(port, "port");
        check_int_range(kp_, 0, 255, "kp", false);
        port->add_protocol(true, this, false);
        qvtm_xx3020_settings s;
        s.address = kp_;
        s.timeout_ms = mbtin_;
        s.pause_ms = mbpause_;
        s.ok = this;
        s.log = own_log_.get();
        s.log_sel = log_dd_;
        configure(s);
    } else if (pass == 2) {
        if (registers().empty()) raise_text("Добавьте регистры", false);
    }
}

void tm_xx3020::add_register(tm_xx3020_vl* vl, tm_queue* core) {
    const uint16_t code = static_cast<uint16_t>(vl->fn3020 < 256 ? vl->fn3020 << 8 : vl->fn3020);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(vl->fn3020));
    if (find_register(code)) vl->raise(std::string("Регистр с функцией 0x") + hex + " уже есть", false);
    qvtm_xx3020_reg& reg = append_register(code);
    tm_aperture_init(reg.state, 0, vl->signal, vl->band);
    reg.state.value = muDS{0.0, 0, 0};
    reg.state.id = "_" + var_ok + "_" + hex;
    core->register_ok_state(&reg.state);
}

qvCODE::qv_buf_parser* tm_xx3020::create(void*, const std::string&) {
    open();
    return this;
}

void tm_xx3020::publish(qvtm_xx3020_reg& reg) {
    tm_upd_pair pair;
    tm_upd_pair_add_ok(pair, &reg.state);
    core->push_batch(pair);
}

void tm_xx3020::restart() {
    if (core->is_stopped()) return;
    tm_rlock l(&registers_mutex());
    const long long now = qvCODE::qv_NowMs();
    tm_upd_pair pair;
    for (const std::unique_ptr<qvtm_xx3020_reg>& reg : registers()) {
        reg->state.value.flags |= aBAD;
        reg->state.value.time = now;
        tm_upd_pair_add_ok(pair, &reg->state);
    }
    if (!pair.values.empty()) core->push_batch(pair);
}

static const tm_type_registrar tm_xx3020_types({{"xx3020", tm_creator<tm_xx3020>},
                                                {"xx3020vl", tm_creator<tm_xx3020_vl>}});
