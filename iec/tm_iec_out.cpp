#include "iec/tm_iec_out.h"

#include <memory>

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "iec/qvtm_asdu.h"
#include "qv/qv_log.h"
#include "qv/qv_time.h"

namespace {

// The flags whose change is a change to report: quality, the double point's
// intermediate state and the counters' sequence bits, not the runtime's own
// marks (aCALC, aUSE, aBLOCK).
constexpr uint32_t k_value_flags = 0x1ff01f3;
// A stored value whose flags have this bit reports every change.
constexpr uint32_t k_every_update = 0x100;

std::atomic<tm_iec_out::clock_setter> clock_set{qvCODE::qv_SetSystemTimeMs};

}  // namespace

const char* const tm_iec_out::k_prebuffer = "preBuff";

tm_iec_out::clock_setter tm_iec_out::set_clock_setter(clock_setter setter) {
    return clock_set.exchange(setter ? setter : qvCODE::qv_SetSystemTimeMs);
}

// ---- tm_iec_out: configuration ----

tm_iec_out::tm_iec_out(tm_ref* parent) : tm_ref(parent) {}

tm_iec_out::~tm_iec_out() = default;

void tm_iec_out::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    dtget_attr_ = elem->attr_int("dtget");
    cp56_attr_ = elem->attr_int("cp56");
    zonet_attr_ = elem->attr_int("zonet");
    dayl_attr_ = elem->attr_int("dayl");
    actlen_attr_ = elem->attr_int("actlen");
    if (actlen_attr_ == 0) actlen_attr_ = 255;
    if (qvCODE::qvtm_ASDU_par* p = parent ? parent->as_asdu_par() : nullptr) {
        p->dtget = dtget_attr_ != 0 ? 1 : 0;
        p->cp56 = cp56_attr_ != 0 ? 1 : 0;
        p->zone_out = zonet_attr_;
        p->dayl_out = dayl_attr_ != 0 ? 1 : 0;
        p->max_frame = static_cast<uint8_t>(actlen_attr_);
    }
    sz_buff_ = elem->attr_int("sz_buff");
    old_t_attr_ = elem->attr_int("old_t");
    reset_name_ = elem->attr("varoldreset");
    prebuff_ = elem->attr_int("prebuff") != 0 ? 1 : 0;
}

void tm_iec_out::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) {
        tm_ref* link = require_parent();
        qvCODE::qvtm_ASDU_par* p = link->as_asdu_par();
        require_ptr(p, "Родитель не принимает ASDU");
        i_protocol_iec* protocol = link->as_protocol_iec();
        require_parent_type(protocol, tm_component_name("iec101") + ", " + tm_component_name("iec104"));
        protocol->set_output(this);
        core_ = core;
        par_ = p;
        check_int_range(dtget_attr_, 0, 1, "dtget", false);
        check_int_range(cp56_attr_, 0, 1, "cp56", false);
        check_int_range(zonet_attr_, -11, 13, "zonet", false);
        check_int_range(dayl_attr_, 0, 1, "dayl", false);
        check_int_range(actlen_attr_, 20, 255, "actlen", false);
        check_int_range(sz_buff_, 100, 10000, "sz_buff", false);
        check_int_range(old_t_attr_, 1, 50000, "old_t", false);
        old_t_ns_ = static_cast<long long>(old_t_attr_) * 60LL * 1000000000LL;
        if (prebuff_) {
            tm_rlock l(&clients_mutex_);
            tm_iec_client& pre = clients_[k_prebuffer];
            pre.wait_start_ns = 0;
            pre.last_loss_ns = 0;
        }
        return;
    }
    if (pass != 2) return;
    if (asdus_.empty()) raise("Добавьте '" + tm_component_name("asduOut") + "' в", false);
    core->add_consumer(consumer_key());
    for (auto& [ca, asdu] : asdus_) {
        for (auto& [addr, point] : asdu->points) {
            core->add_signal_link(point.signal, consumer_key());
            t_point_entry e;
            e.signal = point.signal;
            e.asdu = asdu;
            e.addr = addr;
            e.point = &point;
            signals_.emplace(point.signal, e);
        }
    }
    if (!reset_name_.empty()) {
        reset_signal_ = find_signal(core, reset_name_, "varoldreset", false);
        // A key of this output's own: two outputs may watch one reset signal.
        core->add_consumer(reset_key());
        core->add_signal_link(reset_signal_, reset_key());
    }
}

void tm_iec_out::add_asdu(uint16_t ca, tm_asdu_out* asdu) {
    asdus_.emplace(ca, asdu);
}

void tm_iec_out::check_object(uint16_t ca, int addr) {
    check_int_range(addr, 1, tm_iec_max_object_address(*par_), "addr", false);
    const auto range = asdus_.equal_range(ca);
    for (auto it = range.first; it != range.second; ++it) {
        const tm_asdu_out* a = it->second;
        const uint32_t n = static_cast<uint32_t>(addr);
        if (a->points.count(n) || a->commands.count(n))
            a->raise("Для ASDU с адресом " + std::to_string(ca) + " уже есть объект информации с адресом " +
                         std::to_string(addr),
                     false);
    }
}

std::string tm_iec_out::path_text(tm_ref*) {
    return parent->as_protocol_iec()->child_name(this) + "O";
}

bool tm_iec_out::keeps_for_absent(const tm_asdu_out* asdu, uint8_t kind) const {
    switch (asdu->wsend) {
        case 2:
            return true;
        case 1:
            // Double points are not held under an IEC 60870-5-103 parent.
            return kind == qvCODE::iec_single || (kind == qvCODE::iec_double && !parent->as_iec103());
        default:
            return false;
    }
}

void tm_iec_out::warn(const std::string& text) {
    if (par_ && par_->log) par_->log->war(text);
}

// ---- the output thread ----

void tm_iec_out::start() {
    {
        tm_rlock l(&clients_mutex_);
        if (!stopped_) return;
        stopped_ = 0;
    }
    // The values the runtime starts from are taken as reported.
    tm_ok_list oks;
    if (const std::unique_ptr<tm_upd_list> updates = core_->take_updates(consumer_key())) {
        for (const tUPD& u : *updates) {
            const auto range = signals_.equal_range(u.sig);
            for (auto it = range.first; it != range.second; ++it) {
                t_point_entry& e = it->second;
                muDS v = u.value;
                v.value = qvCODE::qvtm_ASDU::shape_out(e.point->type, v.value);
                {
                    tm_rlock l(&values_mutex_);
                    e.point->value = v;
                }
                e.last_reported = v.value;
                oks.push_back(tm_ok_upd{e.point, v});
            }
        }
    }
    core_->push_ok_states(oks);
    {
        tm_rlock l(&clients_mutex_);
        // A stop and a start within one cycle leave the running thread on.
        if (thread_running_) return;
        thread_running_ = true;
    }
    if (qvCODE::qv_ThreadStart(&core_->threads, thread_body, this) != 0) {
        tm_rlock l(&clients_mutex_);
        thread_running_ = false;
        stopped_ = 1;
    }
}

void tm_iec_out::stop() {
    tm_rlock l(&clients_mutex_);
    stopped_ = 1;
}

bool tm_iec_out::thread_running() {
    tm_rlock l(&clients_mutex_);
    return thread_running_;
}

void* tm_iec_out::thread_body(void* arg) {
    tm_iec_out* self = static_cast<tm_iec_out*>(arg);
    tm_queue* const core = self->core_;
    core->register_thread(self->path_text(self).c_str());
    for (;;) {
        qvCODE::qv_SleepMs(100);
        try {
            self->cycle();
        } catch (const std::exception& e) {
            if (core->log) core->log->err(self->path_text(self) + ": " + e.what());
        }
        tm_rlock l(&self->clients_mutex_);
        if (self->stopped_) {
            // The queues end with the thread; a later start begins afresh.
            self->clients_.clear();
            self->thread_running_ = false;
            break;
        }
    }
    qvCODE::qv_ThreadEnd(&core->threads);
}

void tm_iec_out::cycle() {
    if (reset_signal_) {
        if (const std::unique_ptr<tm_upd_list> r = core_->take_updates(reset_key())) {
            if (!r->empty()) {
                const muDS& v = r->back().value;
                reset_active_ = v.value != 0 && (v.flags & (aUNC | aBAD)) == 0 ? 1 : 0;
            }
        }
    }
    const bool connected = expire_clients();
    trim_queues();
    tm_ok_list oks;
    if (const std::unique_ptr<tm_upd_list> updates = core_->take_updates(consumer_key())) {
        for (const tUPD& u : *updates) {
            const auto range = signals_.equal_range(u.sig);
            for (auto it = range.first; it != range.second; ++it) {
                t_point_entry& e = it->second;
                tm_aperture& point = *e.point;
                // Every point of the signal starts from the received value.
                muDS v = u.value;
                v.value = qvCODE::qvtm_ASDU::shape_out(point.type, v.value);
                oks.push_back(tm_ok_upd{&point, v});
                // This thread alone writes the stored value.
                const muDS stored = point.value;
                const bool same_flags =
                    ((v.flags ^ stored.flags) & k_value_flags) == 0 && (stored.flags & k_every_update) == 0;
                const bool reportable =
                    e.asdu->spor != 0 &&
                    !(same_flags &&
                      (v.value == stored.value || tm_aperture_is_within(point, v.value, e.last_reported)));
                if (reportable) e.last_reported = v.value;
                {
                    tm_rlock l(&values_mutex_);
                    point.value = v;
                }
                if (reportable && (connected || keeps_for_absent(e.asdu, point.type)))
                    append_change(point.type, e.asdu, e.addr, v);
            }
        }
    }
    core_->push_ok_states(oks);
}

// ---- interrogation ----

void tm_iec_out::interrogate(uint16_t ca, tm_asdu_out* group, qvCODE::t_iec_out_data& data) {
    auto first = ca == 0 ? asdus_.begin() : asdus_.lower_bound(ca);
    auto last = ca == 0 ? asdus_.end() : asdus_.upper_bound(ca);
    if (group) {
        auto it = first;
        while (it != last && it->second != group) ++it;
        if (it == last) return;
        first = it;
        last = std::next(it);
    }
    for (auto a = first; a != last; ++a) {
        tm_asdu_out* asdu = a->second;
        qvCODE::t_iec_out_data::t_group* g = nullptr;
        uint8_t kind = 0;
        uint32_t previous = 0;
        for (auto& [addr, point] : asdu->points) {
            const bool taken =
                data.kind_filter == 0 ? point.type != qvCODE::iec_totals : point.type == data.kind_filter;
            if (!taken) continue;
            if (!g || point.type != kind || addr != previous + 1) {
                g = &data.add_group(asdu->asdu_addr, point.type, data.cause, asdu->cyclt, asdu->sq);
                kind = point.type;
            }
            previous = addr;
            qvCODE::t_iec_value v;
            v.addr = static_cast<int>(addr);
            {
                tm_rlock l(&values_mutex_);
                v.v = point.value;
            }
            g->values.push_back(v);
            ++g->count;
        }
    }
}

// ---- commands and the clock ----

// A command is taken from any connected control centre: IEC 104 has no
// authentication of its own (a channel with TLS requires a verified client
// certificate unless "sslpermissive" is set).
int tm_iec_out::command_cause(uint16_t ca, const qvCODE::t_iec_value& command, uint8_t kind,
                              tm_iec_command_record*& record) {
    record = nullptr;
    const auto range = asdus_.equal_range(ca);
    if (range.first == range.second) return 46;
    for (auto it = range.first; it != range.second && !record; ++it) {
        auto c = it->second->commands.find(static_cast<uint32_t>(command.addr));
        if (c != it->second->commands.end()) record = &c->second;
    }
    if (!record || record->type != kind) return 47;
    return core_->execute_command(record->signal, command.v) ? 7 : 71;
}

int tm_iec_out::command_select(const std::string& client, uint16_t ca, qvCODE::t_iec_value& command,
                               uint8_t kind) {
    tm_iec_command_record* record = nullptr;
    const int cause = command_cause(ca, command, kind, record);
    if (cause == 7) {
        // A selection never expires: an execute only has to name it.
        tm_rlock l(&clients_mutex_);
        client_record(client).selected = record;
    }
    return cause;
}

int tm_iec_out::command_execute(const std::string& client, uint16_t ca, qvCODE::t_iec_value& command,
                                uint8_t kind) {
    tm_iec_command_record* record = nullptr;
    const int cause = command_cause(ca, command, kind, record);
    tm_upd_pair pair;
    {
        tm_rlock l(&clients_mutex_);
        const tm_iec_command_record* selected = nullptr;
        const auto c = clients_.find(client);
        if (c != clients_.end()) {
            selected = c->second.selected;
            c->second.selected = nullptr;
        }
        if (cause != 7) return cause;
        if ((record->cmd_flags & tm_tu_se) && selected != record) return 71;
        record->value = command.v;
        tm_upd_pair_add_ok(pair, record);
    }
    core_->push_batch(pair);
    return 7;
}

bool tm_iec_out::set_clock(long long ms) {
    int source = 0;
    {
        tm_rlock l(&core_->timesync_mutex);
        source = core_->timesync_source;
    }
    // 2: the runtime takes its time from the IEC protocol.
    if (source != 2) return false;
    return clock_set.load()(ms);
}

// ---- asduOut, objOut, cmdRecv ----

void tm_asdu_out::load(qvCODE::qv_xml_elem* elem) {
    tm_asdu::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    sq_attr_ = elem->attr_int("sq");
    spor_attr_ = elem->attr_int("spor");
    cycl_attr_ = elem->attr_int("cycl");
    cyclt_attr_ = elem->attr_int("cyclt");
    wsend_attr_ = elem->attr_int("wsend");
    sq = static_cast<uint8_t>(sq_attr_);
    spor = static_cast<uint8_t>(spor_attr_);
    cycl = cycl_attr_;
    cyclt = static_cast<uint8_t>(cyclt_attr_);
    wsend = static_cast<uint8_t>(wsend_attr_);
}

void tm_asdu_out::check(int pass, tm_queue* core) {
    tm_asdu::check(pass, core);
    if (pass == 1) {
        qvCODE::qvtm_ASDU_par* par = link_par();
        qvCODE::qvtm_ASDU_par::out_asdu& out = par->out[asdu_addr];
        out.ca = asdu_addr;
        qvCODE::qvtm_ASDU_par::out_asdu::t_cyclic group;
        group.period = cycl;
        group.group = this;
        out.cyclic.push_back(group);
        check_int_range(sq_attr_, 0, 1, "sq", false);
        check_int_range(spor_attr_, 0, 2, "spor", false);
        check_int_range(cycl_attr_, -1, 7200, "cycl", false);
        check_int_range(cyclt_attr_, 0, 1, "cyclt", false);
        check_int_range(wsend_attr_, 0, 2, "wsend", false);
        i_asdu_out_set* set = parent->as_asdu_out_set();
        require_parent_type(set, "set ASDU");
        set->add_asdu(asdu_addr, this);
        return;
    }
    if (pass == 2)
        register_states(core, parent->as_asdu_out_set()->path_text(this) + std::to_string(asdu_addr) + "_");
}

void tm_reg_out::check(int pass, tm_queue* core) {
    tm_reg::check(pass, core);
    if (pass != 1) return;
    signal = find_signal(core, sig_name, "sig", false);
    tm_asdu_out* asdu = require_real_parent()->as_asdu_out();
    require_parent_tag(asdu, "asduOut");
    asdu->parent->as_asdu_out_set()->check_object(asdu->asdu_addr, static_cast<int>(addr));
    tm_aperture& point = asdu->points[addr];
    tm_aperture_init(point, kind, signal, band);
}

void tm_tu_in::check(int pass, tm_queue* core) {
    tm_tu::check(pass, core);
    if (pass != 1) return;
    signal = find_user_signal(core, sig_name, "sig", false);
    signal->value.flags &= ~static_cast<uint32_t>(aBAD);
    tm_asdu_out* asdu = require_real_parent()->as_asdu_out();
    require_parent_tag(asdu, "asduOut");
    asdu->parent->as_asdu_out_set()->check_object(asdu->asdu_addr, static_cast<int>(addr));
    tm_iec_command_record record;
    tm_aperture_init(record, kind, signal, 0.0);
    record.cmd_flags = static_cast<uint8_t>(flags & (tm_tu_se | tm_tu_tudt));
    asdu->commands[addr] = record;
}

static const tm_type_registrar tm_iec_out_types({{"iecOut", tm_creator<tm_iec_out>},
                                                 {"asduOut", tm_creator<tm_asdu_out>},
                                                 {"objOut", tm_creator<tm_reg_out>},
                                                 {"cmdRecv", tm_creator<tm_tu_in>}});
