#include "iec/tm_iec_in.h"

#include <cmath>

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "iec/qvtm_asdu.h"
#include "qv/qv_codec.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace {

// The flags whose change is a change of a received value: quality, the
// double point's intermediate state and the counters' sequence bits, not the
// runtime's own marks (aCALC, aUSE, aBLOCK).
constexpr uint32_t k_value_flags = 0x1ff01f3;
// A point whose current flags have this bit passes every update.
constexpr uint32_t k_every_update = 0x100;

// Guards the busy mark of every input of the process.
tm_rmutex& claim_mutex() {
    static tm_rmutex m;
    return m;
}

// Whether a change to v gives a command under tutp, and with which value.
bool tutp_gives(uint8_t tutp, double v, double& out) {
    switch (tutp) {
        case 0:
            out = v;
            return true;
        case 1:
            out = v;
            return v != 0;
        case 2:
            out = 1;
            return v == 0;
        case 3:
            out = 1;
            return true;
        case 4:
            out = 0;
            return true;
        default:
            return false;
    }
}

// A command value in its kind's range: NaN is 0 for every kind; on/off for
// the kinds 1 to 3, the wire conversions of the codec for set points
// (integers clamped to the 32-bit range before the 16-bit cut).
double command_value(uint8_t kind, double v) {
    if (std::isnan(v)) return 0.0;
    if (kind >= 1 && kind <= 3) return v != 0 ? 1.0 : 0.0;
    return qvCODE::qvtm_ASDU::shape_out(kind, v);
}

}  // namespace

// ---- tm_iec_in ----

tm_iec_in::tm_iec_in(tm_ref* parent) : tm_ref(parent) {
    cursor_ = returns_.end();
}

tm_iec_in::~tm_iec_in() = default;

void tm_iec_in::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    qvCODE::qvtm_ASDU_par* p = parent ? parent->as_asdu_par() : nullptr;
    if (!p) return;
    clock_attr_ = elem->attr_int("in_t103");
    p->clock_period = clock_attr_;
    p->zone_in = elem->attr_int("zonet");
    dayl_attr_ = elem->attr_int("dayl");
    p->dayl_in = dayl_attr_ != 0 ? 1 : 0;
    tret_ = elem->attr_int_def("tret", 1000);
}

void tm_iec_in::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) {
        tm_ref* link = require_parent();
        qvCODE::qvtm_ASDU_par* p = link->as_asdu_par();
        require_ptr(p, "Родитель не принимает ASDU");
        i_protocol_iec* protocol = link->as_protocol_iec();
        require_parent_type(protocol, tm_component_name("iec101") + ", " + tm_component_name("iec104"));
        protocol->set_input(this);
        core_ = core;
        par_ = p;
        check_int_range(clock_attr_, -2, 1440, "in_t103", false);
        check_int_range(p->zone_in, -11, 13, "zonet", false);
        check_int_range(dayl_attr_, 0, 1, "dayl", false);
        if (tag() == "iecIn") {
            check_int_range(static_cast<int>(tret_), 50, 60000, "tret", false);
            tret_ *= 1000000;
        }
        return;
    }
    if (pass != 2) return;
    if (asdus_.empty()) raise("Добавьте '" + tm_component_name("asduIn") + "' в ", false);
    cursor_ = returns_.end();
    bool any = false;
    for (auto& [ca, asdu] : asdus_) {
        for (uint32_t a : asdu->command_addrs) {
            auto r = asdu->commands.find(a);
            if (r == asdu->commands.end()) continue;
            tm_sig* s = r->second.signal;
            if (commands_.count(s) == 0) core->add_signal_link(s, consumer_key());
            t_command_entry e;
            e.addr = a;
            e.record = &r->second;
            e.ca = ca;
            // Equal keys keep their order of insertion.
            commands_.emplace(s, e);
            any = true;
        }
    }
    if (any) core->add_consumer(consumer_key());
}

void tm_iec_in::start() {
    tm_rlock l(&core_->consumer_mutex);
    if (!commands_.empty()) {
        auto it = core_->pending.find(consumer_key());
        if (it != core_->pending.end()) it->second->clear();
    }
    qvCODE::qv_StampMonotonicNs(last_command_ns_);
}

void tm_iec_in::add_asdu(uint16_t ca, tm_asdu_in* asdu) {
    if (asdus_.count(ca)) raise("Уже есть ASDU с адресом " + std::to_string(ca), false);
    asdus_[ca] = asdu;
}

std::string tm_iec_in::path_text(tm_ref*) {
    return parent->as_protocol_iec()->child_name(this) + "I";
}

void tm_iec_in::on_values(int kind, uint16_t ca, std::list<qvCODE::t_iec_value>& values) {
    const auto a = asdus_.find(ca);
    if (a == asdus_.end()) return;
    tm_upd_pair pair;
    {
        tm_rlock l(&points_mutex_);
        for (const qvCODE::t_iec_value& v : values) {
            auto p = a->second->points.find(static_cast<uint32_t>(v.addr));
            if (p == a->second->points.end() || p->second.type != kind) continue;
            tm_aperture& point = p->second;
            const bool take = (point.signal && point.signal->old_timeout_ns != 0) ||
                              v.v.value != point.value.value ||
                              ((v.v.flags ^ point.value.flags) & k_value_flags) != 0 ||
                              (point.value.flags & k_every_update) != 0;
            if (!take) continue;
            point.value = v.v;
            tm_upd_pair_add_ok(pair, &point);
        }
    }
    core_->push_batch(pair);
}

bool tm_iec_in::acquire() {
    tm_rlock l(&claim_mutex());
    if (claimed_) return false;
    claimed_ = 1;
    return true;
}

void tm_iec_in::release() {
    tm_rlock l(&claim_mutex());
    claimed_ = 0;
}

void tm_iec_in::link_lost() {
    tm_upd_pair pair;
    {
        tm_rlock l(&points_mutex_);
        long long now = 0;
        bool first = true;
        for (auto& [ca, asdu] : asdus_) {
            for (auto& [addr, point] : asdu->points) {
                if (first) now = qvCODE::qv_NowMs();
                first = false;
                core_->mark_point_invalid(point, now, pair, true);
            }
        }
    }
    core_->push_batch(pair);
}

void tm_iec_in::tm_iec_in_add_return_pair(tm_sig* command, tm_sig* ret) {
    returns_.emplace(command, ret);
}

bool tm_iec_in::next_command(qvCODE::t_iec_command& command) {
    if (commands_.empty()) return false;
    tm_rlock l(&core_->consumer_mutex);
    auto it = core_->pending.find(consumer_key());
    if (it != core_->pending.end() && !it->second->empty())
        return command_for_change(*it->second, l, command);
    return command_for_return(command);
}

bool tm_iec_in::command_for_change(tm_upd_list& pending, tm_rlock& lock, qvCODE::t_iec_command& command) {
    while (!pending.empty()) {
        const tUPD u = pending.front();
        const auto range = commands_.equal_range(u.sig);
        if (range.first == range.second) {
            pending.pop_front();
            continue;
        }
        t_command_entry* given = nullptr;
        double value = 0;
        auto e = range.first;
        for (; e != range.second; ++e) {
            if (e->second.done) continue;
            e->second.done = 1;
            if (tutp_gives(e->second.record->tutp, u.value.value, value)) {
                given = &e->second;
                ++e;
                break;
            }
        }
        // A change with commands still to go stays at the head, so that the
        // next call serves the signal's next command.
        if (!given || e == range.second) {
            for (auto c = range.first; c != range.second; ++c) c->second.done = 0;
            pending.pop_front();
        }
        if (!given) return false;
        given->record->value = muDS{value, u.value.flags, u.value.time};
        qvCODE::qv_StampMonotonicNs(last_command_ns_);
        tm_lock_release(&lock);
        tm_iec_in_fill_command(command, *given);
        return true;
    }
    return false;
}

bool tm_iec_in::command_for_return(qvCODE::t_iec_command& command) {
    if (returns_.empty()) return false;
    const long long now = qvCODE::qv_MonotonicNs();
    if (now - last_command_ns_ <= tret_) return false;
    if (cursor_ == returns_.end()) {
        last_command_ns_ = now;
        cursor_ = returns_.begin();
    } else {
        ++cursor_;
    }
    for (; cursor_ != returns_.end(); ++cursor_) {
        tm_sig* c = cursor_->first;
        tm_sig* r = cursor_->second;
        const auto e = commands_.find(c);
        if (e == commands_.end()) return false;
        t_command_entry& entry = e->second;
        {
            tm_rlock values(&core_->signal_mutex);
            const bool agrees = (r->value.flags & (aUNC | aBAD)) == 0 && r->value.value == c->value.value &&
                                c->value.value == entry.record->value.value;
            if (agrees) continue;
            entry.record->value = c->value;
        }
        // After three repetitions that did not bring the return signal
        // round, the command is inverted: the gateway then sends the
        // opposite command of its own accord, and counts again.
        if (entry.repeats < 3) {
            ++entry.repeats;
        } else {
            entry.repeats = 0;
            entry.record->value.value = entry.record->value.value == 0 ? 1 : 0;
        }
        tm_iec_in_fill_command(command, entry);
        return true;
    }
    return false;
}

void tm_iec_in::tm_iec_in_fill_command(qvCODE::t_iec_command& command, t_command_entry& entry) {
    tm_iec_command_record& rec = *entry.record;
    rec.value.value = command_value(rec.type, rec.value.value);
    command.value = rec.value.value;
    command.select = (rec.cmd_flags & tm_tu_se) ? 1 : 0;
    command.addr = static_cast<int>(entry.addr);
    command.ca = entry.ca;
    command.tag =
        qvCODE::qvtm_ASDU::encode_time(rec.value.time, static_cast<long long>(par_->zone_in) * 3600000);
    command.kind = rec.type;
    command.with_time = (rec.cmd_flags & tm_tu_tudt) ? 1 : 0;
    tm_ok_list states;
    states.push_back(tm_ok_upd{&rec, rec.value});
    core_->push_ok_states(states);
}

// ---- tm_asdu_in ----

void tm_asdu_in::load(qvCODE::qv_xml_elem* elem) {
    tm_asdu::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    const double minutes = elem->attr_double("in_t100");
    t100 = minutes > 0 ? static_cast<long long>(minutes * 60) : static_cast<long long>(minutes);
    t101_attr_ = elem->attr_int_def("in_t101", -2);
    t101 = t101_attr_;
    in_70_attr_ = elem->attr_int("in_70");
    in_70 = in_70_attr_ != 0 ? 1 : 0;
    itm_attr_ = elem->attr_int("in_itm");
    itm = static_cast<uint8_t>(itm_attr_);
    per0_attr_ = elem->attr_int("per0");
    per0 = static_cast<uint8_t>(per0_attr_);
}

void tm_asdu_in::check(int pass, tm_queue* core) {
    tm_asdu::check(pass, core);
    if (pass == 1) {
        require_parent()->require_parent();
        qvCODE::qvtm_ASDU_par* par = link_par();
        require_parent_type(par, "qvtm_ASDU_par");
        if (par->in.count(asdu_addr)) raise("Уже есть ASDU с адресом " + std::to_string(asdu_addr), false);
        check_int_range(static_cast<int>(t100 / 60), -2, 1440, "in_t100", false);
        check_int_range(t101_attr_, -2, 1440, "in_t101", false);
        check_int_range(in_70_attr_, 0, 1, "in_70", false);
        check_int_range(itm_attr_, 0, 3, "in_itm", false);
        qvCODE::qvtm_ASDU_par::in_asdu record;
        record.ca = asdu_addr;
        record.t100 = t100;
        record.t101 = t101;
        record.itm = itm;
        record.per0 = per0;
        record.in_70 = in_70;
        par->in[asdu_addr] = record;
        i_asdu_in_set* set = parent->as_asdu_in_set();
        require_parent_type(set, "set ASDU");
        set->add_asdu(asdu_addr, this);
        check_int_range(per0_attr_, 0, 2, "per0", false);
        return;
    }
    if (pass == 2)
        register_states(core, parent->as_asdu_in_set()->path_text(this) + std::to_string(asdu_addr) + "_");
}

std::string tm_asdu_in::title() const {
    return std::to_string(asdu_addr) + " " + tm_ref::title();
}

void tm_asdu_in::check_point_address(uint32_t n) {
    const qvCODE::qvtm_ASDU_par* par = link_par();
    if (par && !par->dis) {
        check_int_range(static_cast<int>(n), 1, tm_iec_max_object_address(*par), "addr", false);
    }
    if (points.count(n) || commands.count(n))
        raise("Уже есть объект информации с адресом " + std::to_string(n), false);
}

void tm_asdu_in::tm_asdu_in_register_point(uint8_t kind, uint32_t n, tm_sig* signal) {
    check_point_address(n);
    tm_aperture& point = points[n];
    tm_aperture_init(point, kind, signal, 0.0);
}

void tm_asdu_in::tm_asdu_in_register_command(uint32_t n, const tm_iec_command_record& record) {
    check_point_address(n);
    commands[n] = record;
    command_addrs.push_back(n);
}

void tm_asdu103_in::load(qvCODE::qv_xml_elem* elem) {
    tm_asdu_in::load(elem);
    in_70 = 1;
}

// ---- tm_reg_in ----

void tm_reg_in::check(int pass, tm_queue* core) {
    tm_reg::check(pass, core);
    if (pass != 1) return;
    signal = find_user_signal(core, sig_name, "sig", false);
    tm_asdu_in* asdu = require_real_parent()->as_asdu_in();
    require_parent_tag(asdu, "asduIn");
    asdu->tm_asdu_in_register_point(kind, addr, signal);
}

std::string tm_reg_in::title() const {
    return std::to_string(addr) + " " + tm_ref::title();
}

void tm_reg103_in::load(qvCODE::qv_xml_elem* elem) {
    tm_reg_in::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kind_attr_ = elem->attr_int("tpi103");
    kind = static_cast<uint8_t>(kind_attr_);
    fun_ = elem->attr_int("fun103");
    inf_ = elem->attr_int("inf103");
    mea_ = elem->attr_int("mea103");
    const bool measurand = kind >= 3;
    const bool mea_fits = mea_ >= 0 && mea_ <= 255;
    addr = tm_iec103_pack(fun_, inf_, measurand && mea_fits ? static_cast<uint8_t>(mea_) : 0,
                          measurand && !mea_fits);
}

void tm_reg103_in::check(int pass, tm_queue* core) {
    tm_reg_in::check(pass, core);
    if (pass != 1) return;
    check_int_range(kind_attr_, 1, 4, "tpi103", false);
    if (addr & 0x4000000u) check_int_range(-1, 0, 255, "fun103", false);
    if (addr & 0x2000000u) check_int_range(-1, 0, 255, "inf103", false);
    if (addr & 0x1000000u) check_int_range(-1, 0, 255, "mea103", false);
}

std::string tm_reg103_in::title() const {
    char buf[64];
    std::string t = qvCODE::qv_FormatBuf(buf, sizeof buf, "%d %d ", fun_, inf_);
    if (kind >= 3) t += qvCODE::qv_FormatBuf(buf, sizeof buf, "%d ", mea_);
    return t + tm_ref::title();
}

static const tm_type_registrar tm_iec_in_types({{"iecIn", tm_creator<tm_iec_in>},
                                                {"iecIn103", tm_creator<tm_iec103_in>},
                                                {"asduIn", tm_creator<tm_asdu_in>},
                                                {"asduIn103", tm_creator<tm_asdu103_in>},
                                                {"objIn", tm_creator<tm_reg_in>},
                                                {"objIn103", tm_creator<tm_reg103_in>}});
