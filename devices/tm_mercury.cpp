#include "devices/tm_mercury.h"

#include <algorithm>
#include <cstring>

#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "devices/tm_meter_device.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

namespace {

// The definition option that a profile channel sets on its signal.
constexpr unsigned k_profile_signal_option = 8;
// Every update of a profile or energy value is reported.
constexpr uint32_t k_report_every = 0x100;
constexpr int k_port_area = 128;

// The record's new time and value; flags that are not 0 become flags.
void renew(tm_ok_state& state, double value, long long time, uint32_t flags) {
    if (state.value.flags != 0) state.value.flags = flags;
    state.value.value = value;
    state.value.time = time;
}

}  // namespace

// ---- registers ----

void tm_mercury_ti_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ti::load(elem);
    if (tm_xml_elem_is_ref(elem)) meri = elem->attr_int("meri");
}

void tm_mercury_ti_reg::check(int pass, tm_queue* core) {
    tm_ref_ti::check(pass, core);
    if (pass != 1) return;
    tm_mercury* meter = require_real_parent()->as_mercury();
    require_parent_tag(meter, "Mercury");
    check_int_range(meri, 0, mercury_quantity_count - 1, "meri", false);
    meter->add_register(this, core);
}

void tm_mercury_mem::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ti0::load(elem);
    if (tm_xml_elem_is_ref(elem)) key = static_cast<uint8_t>(elem->attr_int("mercan") & 3);
}

tm_mercury* tm_mercury_mem::meter_of(tm_queue* core) {
    tm_ref_ti0::check(1, core);
    tm_mercury* meter = require_real_parent()->as_mercury();
    require_parent_tag(meter, "Mercury");
    return meter;
}

void tm_mercury_prof::check(int pass, tm_queue* core) {
    if (pass != 1) {
        tm_ref_ti0::check(pass, core);
        return;
    }
    tm_mercury* meter = meter_of(core);
    signal->set_option(true, k_profile_signal_option);
    meter->add_profile(this, core);
}

void tm_mercury_en::load(qvCODE::qv_xml_elem* elem) {
    tm_mercury_mem::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    mertar = elem->attr_int("mertar");
    key = static_cast<uint8_t>(key | (elem->attr_int("mermas") & 3) << 2 | (mertar & 7) << 4);
}

void tm_mercury_en::check(int pass, tm_queue* core) {
    if (pass != 1) {
        tm_ref_ti0::check(pass, core);
        return;
    }
    tm_mercury* meter = meter_of(core);
    // The arrays at the start of a period keep no sixth tariff.
    check_int_range(mertar, 0, kind() < 2 ? 5 : 4, "mertar", false);
    meter->add_energy(this, core);
}

// ---- tm_mercury ----

void tm_mercury::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kp_ = elem->attr_int("kp");
    log_dp_ = elem->attr_int("log_dp");
    mbtin_ = elem->attr_int("mbtin");
    merpwdl_ = elem->attr_int("merpwdl");
    merdt_ = elem->attr_int("merdt");
    merdtp_ = elem->attr_int("merdtp");
    merprof_ = elem->attr_int("merprof");
    // Six bytes: the text's first six characters (zeros after a shorter
    // one), or the number's six low bytes, least significant first.
    const std::string& password = elem->attr("merpwd");
    std::memset(cfg_.password, 0, sizeof cfg_.password);
    if (elem->attr_int("merpwdf") == 0) {
        std::memcpy(cfg_.password, password.data(), std::min<size_t>(password.size(), 6));
    } else {
        uint64_t number = qvCODE::qv_StrToU64(password.c_str());
        for (uint8_t& b : cfg_.password) {
            b = static_cast<uint8_t>(number);
            number >>= 8;
        }
    }
}

void tm_mercury::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass == 2) {
        if (profile_.empty()) merprof_ = 0;
        cfg_.address = kp_;
        cfg_.ok = this;
        cfg_.log_mode = log_dp_;
        cfg_.timeout_ms = mbtin_;
        cfg_.last_profile_ms = 0;
        cfg_.time_mode = static_cast<uint8_t>(merdt_);
        cfg_.access_level = static_cast<uint8_t>(merpwdl_);
        cfg_.profile_depth = static_cast<uint16_t>(merprof_);
        return;
    }
    if (pass != 1) return;
    check_int_range(log_dp_, 0, 3, "log_dp", false);
    check_int_range(mbtin_, 0, 2000, "mbtin", false);
    check_int_range(merpwdl_, 1, 2, "merpwdl", false);
    check_int_range(merprof_, 48, 4080, "merprof", false);
    check_int_range(merdt_, 0, 2, "merdt", false);
    check_int_range(merdtp_, 1, 98, "merdtp", false);
    cfg_.clock_period_ns = merdtp_ * 3600LL * 1000000000LL;
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    check_int_range(kp_, 0, 253, "kp", false);
    port->add_protocol(true, this, false);
    port->need_shared(k_port_area, k_port_area);
    cfg_.log = port->log();
}

void tm_mercury::register_point(tm_ok_state& state, tm_sig* signal, const std::string& suffix,
                                tm_queue* core) {
    state.id = "_" + var_ok + "_" + suffix;
    state.signal = signal;
    state.value = muDS{0.0, aBAD, 0};
    core->register_ok_state(&state);
}

void tm_mercury::add_register(tm_mercury_ti_reg* reg, tm_queue* core) {
    uint8_t& slot = cfg_.register_slots[reg->meri];
    if (slot != mercury_no_slot)
        raise(tm_component_name("MerTI") + " " + std::to_string(reg->meri) + " уже используется", false);
    if (const mercury_request_rec* group = mercury_request_of(reg->meri)) cfg_.groups[group->key] = group;
    slot = static_cast<uint8_t>(registers_.size());
    registers_.push_back(reg);
    tm_aperture_init(reg->state, 0, reg->signal, reg->band);
    register_point(reg->state, reg->signal, mercury_quantity_names[reg->meri], core);
}

void tm_mercury::add_profile(tm_mercury_prof* reg, tm_queue* core) {
    uint8_t& slot = cfg_.profile_slots[reg->channel()];
    if (slot != mercury_no_slot)
        raise(tm_component_name("MerProf") + " " + std::to_string(reg->channel()) + " уже используется",
              false);
    slot = static_cast<uint8_t>(profile_.size());
    profile_.push_back(reg);
    register_point(reg->state, reg->signal, mercury_channel_names[reg->channel()], core);
}

void tm_mercury::add_energy(tm_mercury_en* reg, tm_queue* core) {
    if (!energy_.emplace(reg->key, reg).second) {
        raise(tm_component_name("MerEn") + " (канал " + std::to_string(reg->channel()) + ", тариф " +
                  std::to_string(reg->tariff()) + ") уже используется",
              false);
    }
    cfg_.energy.insert(static_cast<uint8_t>(reg->key >> 2 & 0x1F));
    register_point(reg->state, reg->signal,
                   std::string(mercury_channel_names[reg->channel()]) + "_" + std::to_string(reg->tariff()) +
                       "_" + std::to_string(reg->kind()),
                   core);
}

qvCODE::qv_buf_parser* tm_mercury::create(void*, const std::string&) {
    return new qvCODE::qvtm_mercury(cfg_, this);
}

void tm_mercury::hand_over(tm_upd_pair& pair) {
    if (!pair.values.empty() || !pair.oks.empty()) core->push_batch(pair);
}

void tm_mercury::put_registers(t_mercury_data* d) {
    tm_rlock l(&mutex_);
    tm_upd_pair pair;
    for (size_t i = 0; i < registers_.size(); ++i) {
        tm_aperture& state = registers_[i]->state;
        const double v = d->values[i];
        if (state.value.flags == 0 && tm_meter_device::keeps(state, v)) continue;
        renew(state, v, d->time, 0);
        tm_upd_pair_add_ok(pair, &state);
    }
    hand_over(pair);
}

void tm_mercury::put_profile(t_mercury_data* d) {
    tm_rlock l(&mutex_);
    tm_upd_pair pair;
    for (size_t i = 0; i < profile_.size(); ++i) {
        renew(profile_[i]->state, d->values[i], d->time, k_report_every);
        tm_upd_pair_add_ok(pair, &profile_[i]->state);
    }
    hand_over(pair);
}

void tm_mercury::put_energy(t_mercury_data* d) {
    tm_rlock l(&mutex_);
    tm_upd_pair pair;
    for (int c = 0; c < 4; ++c) {
        const auto it = energy_.find(static_cast<uint8_t>((d->tariff & 7) << 4 | (d->kind & 3) << 2 | c));
        if (it == energy_.end()) continue;
        renew(it->second->state, d->values[c], d->time, k_report_every);
        tm_upd_pair_add_ok(pair, &it->second->state);
    }
    hand_over(pair);
}

long long tm_mercury::archive_cleanup_stamp() {
    return core ? core->ti_cleanup_stamp() : 0;
}

void tm_mercury::restart() {
    if (core->is_stopped()) return;
    tm_rlock l(&mutex_);
    const long long now = qvCODE::qv_NowMs();
    tm_upd_pair pair;
    {
        tm_rlock s(&core->signal_mutex);
        for (tm_mercury_ti_reg* reg : registers_) {
            if (!(reg->signal->value.flags & aBAD)) tm_meter_device::mark_invalid(pair, reg->state, now);
        }
    }
    hand_over(pair);
}

static const tm_type_registrar tm_mercury_types({{"Mercury", tm_creator<tm_mercury>},
                                                 {"MerTI", tm_creator<tm_mercury_ti_reg>},
                                                 {"MerProf", tm_creator<tm_mercury_prof>},
                                                 {"MerEn", tm_creator<tm_mercury_en>}});
