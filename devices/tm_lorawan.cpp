#include "devices/tm_lorawan.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>

#include "app/tm_auto_name.h"
#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "qv/qv_crc.h"
#include "qv/qv_locstr.h"
#include "qv/qv_time.h"

namespace {

// The worker's sleep is cut into steps, so that a stop is seen soon even
// with a pause far longer than the runtime core waits for its threads.
constexpr unsigned k_rest_step_ms = 100;

// The bytes of two hex digits each; false for any other text.
bool hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        out.push_back(qvCODE::qv_HexPair(text.c_str() + i));
    }
    return true;
}

}  // namespace

// ---- tm_LoRaWANen_par ----

void tm_LoRaWANen_par::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(sig, "sig", elem);
    lwparid = elem->attr_int("lwparid");
    lwpartm = elem->attr_int("lwpartm");
    lwper = elem->attr_int("lwper");
    atstart = elem->attr_int("atstart");
}

void tm_LoRaWANen_par::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    signal = find_signal(core, sig, "sig", true);
    tm_LoRaWANen* owner = require_real_parent()->as_lorawanen();
    require_parent_tag(owner, "LoRaWANen");
    const bool status = signal->kind == tm_sig_kind_ts;
    const bool wide = owner->id_size() == 2;
    check_int_range(lwparid, 0, status ? (wide ? 32767 : 127) : (wide ? 65535 : 255), "lwparid", false);
    check_int_range(lwper, 0, 10080, "lwper", false);
    owner->add_parameter(this, core);
}

// ---- tm_LoRaWANen ----

void tm_LoRaWANen::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tz_given_ = !elem->attr("TZ").empty();
    tz_ = elem->attr_int("TZ");
    tm_xml_attr_string(lwsrcid_, "lwsrcid", elem);
    lwparidsz_ = elem->attr_int("lwparidsz");
    lwpllen_ = elem->attr_int_def("lwpllen", 32);
    workper_ms_ = tm_sec_to_ms(elem->attr_double("workper"));
    startpause_ = elem->attr_int("startpause");
    log_mode_ = elem->attr_int("log");
    log_sz_ = elem->attr_int("log_sz");
    log_dd_ = elem->attr_int("log_dd");
    id_size_ = lwparidsz_ == 0 ? 1 : 2;
}

void tm_LoRaWANen::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass == 2) {
        if (parameters().empty()) raise_text("Parameters must to add", false);
        status_ids_.clear();
        value_ids_.clear();
        return;
    }
    if (pass != 1) return;
    check_int_range(lwpllen_, 32, 250, "lwpllen", false);
    check_ms_range(workper_ms_, 1.0, 1000.0, "workper");
    check_int_range(startpause_, 0, 600, "startpause", false);
    if (tz_given_) check_int_range(tz_, -12, 14, "TZ", false);
    check_int_range(log_mode_, 0, 2, "log", false);
    check_int_range(log_sz_, 1, 10000, "log_sz", false);
    check_int_range(log_dd_, 0, 3, "log_dd", false);
    qvtm_lorawan_settings s;
    if (lwsrcid_.size() > 16 || !hex_bytes(lwsrcid_, s.source_id))
        raise("lwsrcid: до 8 байт, по две шестнадцатеричные цифры на байт", false);
    if (tz_given_) {
        s.zone_ms = -static_cast<long long>(tz_) * 3600000LL;
    } else {
        // The zone's standard offset: the stamps never follow summer time.
        tzset();
        s.zone_ms = static_cast<long long>(timezone) * 1000LL;
    }
    if (log_mode_ != 0) {
        own_log_.reset(new qvCODE::qv_log);
        const bool temporary = core->log_flag != 0 || log_mode_ == 2;
        own_log_->open(tm_path_log_file(var_ok, temporary).c_str(), static_cast<int64_t>(log_sz_) * 1000, 0);
    }
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    port->add_protocol(true, this, false);
    core->add_consumer(consumer_key());
    s.id_size = id_size_;
    s.payload_max = lwpllen_;
    s.ok = this;
    s.log = own_log_.get();
    s.log_sel = log_dd_;
    configure(s);
}

void tm_LoRaWANen::add_parameter(tm_LoRaWANen_par* par, tm_queue* core) {
    const bool status = par->signal->kind == tm_sig_kind_ts;
    std::set<int>& ids = status ? status_ids_ : value_ids_;
    if (!ids.insert(par->lwparid).second)
        par->raise(
            std::to_string(par->lwparid) + " override. '" + tm_param_name("lwparid") + "' must be unique.",
            false);
    if (find_parameter(par->signal))
        par->raise(par->signal->name + " override. '" + tm_param_name("sig") + "' must be unique.", false);
    qvtm_lorawan_par& p = append_parameter(par->signal);
    p.id = static_cast<uint16_t>(par->lwparid);
    p.status = status;
    p.stamped = par->lwpartm != 0;
    p.period = par->lwper;
    p.atstart = par->atstart != 0;
    p.state.id = "_" + var_ok + "_" + std::to_string(par->lwparid) + tm_next_auto_name();
    p.state.value = muDS{0.0, 0, 0};
    core->register_ok_state(&p.state);
    core->link_signal(par->signal, consumer_key());
}

qvCODE::qv_buf_parser* tm_LoRaWANen::create(void*, const std::string&) {
    open();
    return this;
}

void tm_LoRaWANen::record_sent(tm_ok_list& oks) {
    core->push_ok_states(oks);
}

// ---- the worker ----

void tm_LoRaWANen::start() {
    tm_rlock l(&mutex());
    if (!stop_) return;
    stop_ = 0;
    // A stop and a start within one rest leave the running thread on.
    if (running_) return;
    running_ = true;
    if (qvCODE::qv_ThreadStart(&core->threads, worker_body, this) != 0) {
        running_ = false;
        stop_ = 1;
    }
}

void tm_LoRaWANen::stop() {
    tm_rlock l(&mutex());
    stop_ = 1;
}

bool tm_LoRaWANen::working() {
    tm_rlock l(&mutex());
    return running_;
}

void* tm_LoRaWANen::worker_body(void* arg) {
    auto* self = static_cast<tm_LoRaWANen*>(arg);
    tm_queue* const core = self->core;
    core->register_thread(self->var_ok.c_str());
    try {
        self->worker_begin();
        if (self->worker_pause()) {
            self->build_schedule();
            while (self->worker_pass()) self->worker_rest();
        }
        self->worker_end();
    } catch (const std::exception& e) {
        if (core->log) core->log->err(self->var_ok + ": " + e.what());
    }
    {
        tm_rlock l(&self->mutex());
        self->running_ = false;
    }
    qvCODE::qv_ThreadEnd(&core->threads);
}

void tm_LoRaWANen::banner(const std::string& text) {
    qvCODE::qv_log* target = own_log_ ? own_log_.get() : core->log;
    if (target) target->mes(text);
}

void tm_LoRaWANen::worker_begin() {
    banner(qvCODE::qv_LocMsg().start_banner(var_ok));
    set_ok_silent(false);
    first_batch_ = true;
}

bool tm_LoRaWANen::worker_pause() {
    if (!core->values_stale) return true;
    banner(qvCODE::qv_LocMsg().start_pause(var_ok, startpause_));
    return qvCODE::qv_WaitFlag(&mutex(), &stop_, startpause_, 100) == 0;
}

bool tm_LoRaWANen::worker_pass() {
    {
        tm_rlock l(&mutex());
        if (stop_) return false;
    }
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(consumer_key());
    if (!updates) return true;
    take(*updates, first_batch_);
    first_batch_ = false;
    return true;
}

void tm_LoRaWANen::worker_rest() {
    for (unsigned left = workper_ms_; left > 0;) {
        {
            tm_rlock l(&mutex());
            if (stop_) return;
        }
        const unsigned step = std::min(left, k_rest_step_ms);
        qvCODE::qv_SleepMs(static_cast<int>(step));
        left -= step;
    }
}

void tm_LoRaWANen::worker_end() {
    banner(qvCODE::qv_LocMsg().stop_banner(var_ok));
}

static const tm_type_registrar tm_lorawan_types({{"LoRaWANen", tm_creator<tm_LoRaWANen>},
                                                 {"LoRaWANenPAR", tm_creator<tm_LoRaWANen_par>}});
