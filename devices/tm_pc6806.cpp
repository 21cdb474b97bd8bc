#include "devices/tm_pc6806.h"

#include <memory>

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "devices/tm_meter_params.h"
#include "qv/qv_log.h"
#include "qv/qv_time.h"

// ---- registers ----

void tm_pc6806_ts_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ts2::load(elem);
    if (tm_xml_elem_is_ref(elem)) inum = elem->attr_int("inum");
}

void tm_pc6806_ts_reg::check(int pass, tm_queue* core) {
    tm_ref_ts2::check(pass, core);
    if (pass != 1) return;
    device = require_real_parent()->as_pc6806();
    require_parent_tag(device, "PC6806");
    check_int_range(inum, 1, 8, "inum", false);
    device->add_status(this, core);
}

std::string tm_pc6806_ts_reg::title() const {
    return std::to_string(inum) + " " + tm_ref::title();
}

tm_ref* tm_pc6806_ts_reg::driver() {
    return device && device->parent ? device->parent : parent;
}

void tm_pc6806_ti_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ti::load(elem);
    if (tm_xml_elem_is_ref(elem)) pci = elem->attr_int("pci");
}

void tm_pc6806_ti_reg::check(int pass, tm_queue* core) {
    tm_ref_ti::check(pass, core);
    if (pass != 1) return;
    tm_pc6806* device = require_real_parent()->as_pc6806();
    require_parent_tag(device, "PC6806");
    check_int_range(pci, 0, tm_meter_param_count - 1, "pci", false);
    device->add_measurement(this, core);
}

std::string tm_pc6806_ti_reg::title() const {
    const bool named = pci >= 0 && pci < tm_meter_param_count;
    return (named ? std::string(tm_meter_param_names[pci]) : std::to_string(pci)) + " " + tm_ref::title();
}

void tm_pc6806_tu_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_tu::load(elem);
    if (tm_xml_elem_is_ref(elem)) inum = elem->attr_int("inum");
}

void tm_pc6806_tu_reg::check(int pass, tm_queue* core) {
    tm_ref_tu::check(pass, core);
    if (pass == 1) {
        device = require_real_parent()->as_pc6806();
        require_parent_tag(device, "PC6806");
        check_int_range(inum, 1, 4, "inum", false);
    } else if (pass == 2) {
        device->add_output(this, core);
    }
}

std::string tm_pc6806_tu_reg::title() const {
    return std::to_string(inum) + " " + tm_ref::title();
}

// ---- tm_pc6806 ----

void tm_pc6806::add_status(tm_pc6806_ts_reg* reg, tm_queue* core) {
    take_slot(status_[reg->inum - 1], reg, reg->inum);
    settings_.request_mask |= 0x80;
    register_point(reg->state, reg->signal, std::to_string(reg->inum), core);
}

void tm_pc6806::add_measurement(tm_pc6806_ti_reg* reg, tm_queue* core) {
    take_slot(measured_[reg->pci], reg, reg->pci);
    settings_.request_mask |= tm_meter_param_groups[reg->pci];
    tm_aperture_init(reg->state, 0, reg->signal, reg->band);
    register_point(reg->state, reg->signal, tm_meter_param_names[reg->pci], core);
}

void tm_pc6806::add_output(tm_pc6806_tu_reg* reg, tm_queue* core) {
    take_slot(outputs_[reg->inum - 1], reg, reg->inum);
    register_point(reg->state, reg->state_signal, "u" + std::to_string(reg->inum), core);
    if (reg->command_signal) {
        core->link_signal(reg->command_signal, consumer_key());
        return;
    }
    // The group kinds have no command signal of their own: nothing tells
    // such an output when to switch, so it only reports its state.
    if (core->log) core->log->war("Выход без сигнала команды не управляется" + reg->message_prefix(false));
}

qvCODE::qv_buf_parser* tm_pc6806::create(void*, const std::string&) {
    return new qvCODE::qvtm_pc6806(settings_, this);
}

void tm_pc6806::subscribe() {
    tm_rlock l(&mutex_);
    {
        tm_rlock s(&core->signal_mutex);
        for (int i = 0; i < 4; ++i) {
            const tm_pc6806_tu_reg* reg = outputs_[i];
            const uint8_t bit = static_cast<uint8_t>(1 << i);
            bool on = false;
            if (reg && reg->otm > 0) {
                // A pulse that has ended must not come back from the signal
                // that started it.
                on = (mask_ & bit) && on_timers_.count(i);
            } else if (reg && reg->command_signal) {
                const muDS& v = reg->command_signal->value;
                on = v.value != 0 && !(v.flags & aINIT);
            }
            mask_ = static_cast<uint8_t>(on ? mask_ | bit : mask_ & ~bit);
        }
    }
    if (!first_engine()) return;
    tm_rlock c(&core->consumer_mutex);
    core->add_consumer(consumer_key());
}

void tm_pc6806::unsubscribe() {
    if (!last_engine()) return;
    tm_rlock c(&core->consumer_mutex);
    core->remove_consumer(consumer_key());
}

void tm_pc6806::on_data(qvtm_pc6806_data* d) {
    tm_rlock l(&mutex_);
    tm_upd_pair pair;
    const uint32_t status_bit = 1u << qvtm_pc6806_status;
    if (d->changed & status_bit) {
        d->changed &= ~status_bit;
        const int inputs = static_cast<int>(d->values[qvtm_pc6806_status]);
        for (int i = 0; i < 8; ++i) {
            tm_pc6806_ts_reg* reg = status_[i];
            if (!reg) continue;
            const double bit = inputs >> i & 1;
            if (!(reg->state.value.flags & aBAD) && reg->state.value.value == bit) continue;
            reg->change_time = d->time;
            reg->set_state(bit != 0);
            d->pending_status |= static_cast<uint8_t>(1 << i);
            reg->state.value = muDS{bit, 0, d->time};
            pair.oks.push_back(tm_ok_upd{&reg->state, reg->state.value});
        }
    }
    for (int i = 0; i < 8 && d->pending_status; ++i) {
        const uint8_t bit = static_cast<uint8_t>(1 << i);
        if (!(d->pending_status & bit)) continue;
        tm_pc6806_ts_reg* reg = status_[i];
        muDS out{0.0, 0, d->time};
        // An input without a register has nothing to wait for.
        if (reg && !reg->read_value(&out)) continue;
        d->pending_status &= static_cast<uint8_t>(~bit);
        if (reg) pair.values.push_back(tUPD{reg->signal, out});
    }
    const uint32_t output_bit = 1u << qvtm_pc6806_outputs;
    if (d->changed & output_bit) {
        d->changed &= ~output_bit;
        const int states = static_cast<int>(d->values[qvtm_pc6806_outputs]);
        for (int i = 0; i < 4; ++i) {
            tm_pc6806_tu_reg* reg = outputs_[i];
            if (!reg) continue;
            const int bit = states >> i & 1;
            if (!(reg->state.value.flags & aBAD) && reg->read_back == bit) continue;
            reg->read_back = bit;
            reg->state.value = muDS{static_cast<double>(bit), 0, d->time};
            tm_upd_pair_add_ok(pair, &reg->state);
        }
    }
    for (int i = 0; i < tm_meter_param_count && d->changed; ++i) {
        const uint32_t bit = 1u << i;
        if (!(d->changed & bit)) continue;
        d->changed &= ~bit;
        tm_pc6806_ti_reg* reg = measured_[i];
        if (!reg || keeps(reg->state, d->values[i])) continue;
        reg->state.value = muDS{d->values[i], 0, d->time};
        tm_upd_pair_add_ok(pair, &reg->state);
    }
    hand_over(pair);
}

uint8_t tm_pc6806::output_mask() {
    tm_rlock l(&mutex_);
    const long long now = qvCODE::qv_MonotonicNs();
    auto expire = [&](std::map<int, long long>& timers, long long tm_ref_tu::*limit) {
        for (auto it = timers.begin(); it != timers.end();) {
            if (now - it->second > outputs_[it->first]->*limit) {
                mask_ = static_cast<uint8_t>(mask_ & ~(1 << it->first));
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
    };
    expire(on_timers_, &tm_ref_tu::otm);
    expire(off_delays_, &tm_ref_tu::otb);
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(consumer_key());
    if (!updates) return mask_;
    for (const tUPD& u : *updates) {
        for (int i = 0; i < 4; ++i) {
            tm_pc6806_tu_reg* reg = outputs_[i];
            if (!reg || reg->command_signal != u.sig) continue;
            const uint8_t bit = static_cast<uint8_t>(1 << i);
            if (reg->convert(u.value.value != 0 ? 1 : 0) != 0) {
                mask_ |= bit;
                if (reg->otb > 0) off_delays_.erase(i);
                if (reg->otm > 0) on_timers_[i] = now;
                continue;
            }
            if (reg->otm > 0) {
                mask_ = static_cast<uint8_t>(mask_ & ~bit);
                on_timers_.erase(i);
            }
            if (reg->otb > 0) {
                off_delays_[i] = now;
            } else {
                mask_ = static_cast<uint8_t>(mask_ & ~bit);
            }
        }
    }
    return mask_;
}

uint8_t tm_pc6806::current_mask() {
    tm_rlock l(&mutex_);
    return mask_;
}

void tm_pc6806::restart() {
    if (core->is_stopped()) return;
    tm_rlock l(&mutex_);
    const long long now = qvCODE::qv_NowMs();
    tm_upd_pair pair;
    for (tm_pc6806_ts_reg* reg : status_) {
        if (!reg) continue;
        // The second side of a pair reports its partner's value: its own
        // bit would overwrite the pair's.
        if (reg->mode == tm_ts2_second) {
            reg->state.value.flags |= aBAD;
            reg->state.value.time = now;
            pair.oks.push_back(tm_ok_upd{&reg->state, reg->state.value});
            continue;
        }
        mark_invalid(pair, reg->state, now);
    }
    for (tm_pc6806_ti_reg* reg : measured_) {
        if (reg && !(reg->state.value.flags & aBAD)) mark_invalid(pair, reg->state, now);
    }
    hand_over(pair);
}

static const tm_type_registrar tm_pc6806_types({{"PC6806", tm_creator<tm_pc6806>},
                                                {"PC6806ts", tm_creator<tm_pc6806_ts_reg>},
                                                {"PC6806ti", tm_creator<tm_pc6806_ti_reg>},
                                                {"PC6806tu", tm_creator<tm_pc6806_tu_reg>}});
