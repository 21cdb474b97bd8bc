#include "devices/tm_ms1218c.h"

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "qv/qv_time.h"

void tm_ms1218c_ti_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ti::load(elem);
    if (tm_xml_elem_is_ref(elem)) inum = elem->attr_int("inum");
}

void tm_ms1218c_ti_reg::check(int pass, tm_queue* core) {
    tm_ref_ti::check(pass, core);
    if (pass != 1) return;
    tm_ms1218c* device = require_real_parent()->as_ms1218c();
    require_parent_tag(device, "MS1218C");
    check_int_range(inum, 0, 7, "inum", false);
    device->add_channel(this, core);
}

std::string tm_ms1218c_ti_reg::title() const {
    return std::to_string(inum) + " " + tm_ref::title();
}

void tm_ms1218c::add_channel(tm_ms1218c_ti_reg* reg, tm_queue* core) {
    take_slot(channels_[reg->inum], reg, reg->inum);
    // The channel mask rides in the settings; the engine does not read it.
    settings_.request_mask |= 1u << reg->inum;
    tm_aperture_init(reg->state, 0, reg->signal, reg->band);
    register_point(reg->state, reg->signal, std::to_string(reg->inum), core);
}

qvCODE::qv_buf_parser* tm_ms1218c::create(void*, const std::string&) {
    return new qvCODE::qvtm_ms1218c(settings_, this);
}

void tm_ms1218c::subscribe() {
    if (first_engine()) core->add_consumer_snapshot(consumer_key());
}

void tm_ms1218c::unsubscribe() {
    if (!last_engine()) return;
    tm_rlock c(&core->consumer_mutex);
    core->remove_consumer(consumer_key());
}

void tm_ms1218c::on_data(qvtm_ms1218c_data* d) {
    tm_rlock l(&mutex_);
    tm_upd_pair pair;
    for (int n = 0; n < 8 && d->changed; ++n) {
        const uint32_t bit = 1u << n;
        if (!(d->changed & bit)) continue;
        d->changed &= ~bit;
        tm_ms1218c_ti_reg* reg = channels_[n];
        if (!reg || keeps(reg->state, d->values[n])) continue;
        reg->state.value = muDS{d->values[n], (d->valid & bit) ? 0u : aBAD, d->time};
        tm_upd_pair_add_ok(pair, &reg->state);
    }
    hand_over(pair);
}

void tm_ms1218c::restart() {
    if (core->is_stopped()) return;
    tm_rlock l(&mutex_);
    const long long now = qvCODE::qv_NowMs();
    tm_upd_pair pair;
    for (tm_ms1218c_ti_reg* reg : channels_) {
        if (reg && !(reg->state.value.flags & aBAD)) mark_invalid(pair, reg->state, now);
    }
    hand_over(pair);
}

static const tm_type_registrar tm_ms1218c_types({{"MS1218C", tm_creator<tm_ms1218c>},
                                                 {"MS1218CRegT", tm_creator<tm_ms1218c_ti_reg>}});
