#include "devices/tm_granit.h"

#include <cmath>
#include <exception>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "core/tm_upd.h"
#include "devices/tm_subscription_guard.h"
#include "qv/qv_time.h"

namespace {

// A command frame codes its object and the low digit of its group with one
// bit of eight.
constexpr int k_addressable = 8;

void warn(tm_queue* core, const std::string& text, const tm_ref& object) {
    if (core->log) core->log->war(text + object.message_prefix(false));
}

}  // namespace

// ---- groups ----

void tm_granit_VLs::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) grafb = elem->attr_int("grafb");
}

void tm_granit_VLs::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_int_range(grafb, 0, 15, "grafb", false);
    granit = require_real_parent()->as_granit();
    require_parent_tag(granit, "Granit");
}

void tm_granit_TSs::check(int pass, tm_queue* core) {
    tm_granit_VLs::check(pass, core);
    if (pass == 1) granit->add_group(this, qvCODE::qvtm_granit::k_ts);
}

void tm_granit_TIs::load(qvCODE::qv_xml_elem* elem) {
    tm_granit_VLs::load(elem);
    if (tm_xml_elem_is_ref(elem)) extended = elem->attr_int("grex") != 0;
}

void tm_granit_TIs::check(int pass, tm_queue* core) {
    tm_granit_VLs::check(pass, core);
    if (pass == 1)
        granit->add_group(this, extended ? qvCODE::qvtm_granit::k_ti_ext : qvCODE::qvtm_granit::k_ti);
}

void tm_granit_TUs::load(qvCODE::qv_xml_elem* elem) {
    tm_granit_VLs::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    block = elem->attr_int("grblok");
    group = elem->attr_int("grgr");
}

void tm_granit_TUs::check(int pass, tm_queue* core) {
    tm_granit_VLs::check(pass, core);
    if (pass != 1) return;
    check_int_range(block, 1, 2, "grblok", false);
    check_int_range(group, 1, 16, "grgr", false);
    if (group > k_addressable && group < 16)
        warn(core, "Группа ТУ " + std::to_string(group) + " недоступна командам", *this);
}

// ---- points ----

void tm_granit_vl::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(sig, "sig", elem);
}

void tm_granit_ts::check(int pass, tm_queue* core) {
    tm_granit_vl::check(pass, core);
    if (pass != 1) return;
    tm_granit_TSs* group = require_parent()->as_granit_tss();
    require_parent_tag(group, "GranitTSs");
    signal = find_signal(core, sig, "sig", false);
    group->granit->add_point(group->grafb, qvCODE::qvtm_granit::k_ts, signal, 0.0, core);
}

void tm_granit_ti::load(qvCODE::qv_xml_elem* elem) {
    tm_granit_vl::load(elem);
    if (tm_xml_elem_is_ref(elem)) band = std::fabs(elem->attr_double("mbf"));
}

void tm_granit_ti::check(int pass, tm_queue* core) {
    tm_granit_vl::check(pass, core);
    if (pass != 1) return;
    tm_granit_TIs* group = require_parent()->as_granit_tis();
    require_parent_tag(group, "GranitTIs");
    signal = find_signal(core, sig, "sig", false);
    const int kind = group->extended ? qvCODE::qvtm_granit::k_ti_ext : qvCODE::qvtm_granit::k_ti;
    group->granit->add_point(group->grafb, kind, signal, band, core);
}

void tm_granit_tu::check(int pass, tm_queue* core) {
    tm_granit_vl::check(pass, core);
    if (pass != 1) return;
    tm_granit_TUs* group = require_parent()->as_granit_tus();
    require_parent_tag(group, "GranitTUs");
    signal = find_signal(core, sig, "sig", false);
    const int object = ++group->objects;
    group->granit->add_command(group, object, signal, core);
    if (object > k_addressable)
        warn(core, "Объект ТУ " + std::to_string(object) + " недоступен командам", *this);
}

// ---- tm_granit ----

tm_granit::tm_granit(tm_ref* parent) : tm_ref_ok(parent) {}

tm_granit::~tm_granit() = default;

void tm_granit::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kp_ = elem->attr_int("kp");
    log_mode_ = elem->attr_int("log");
    log_sz_ = elem->attr_int("log_sz");
    log_dd_ = elem->attr_int("log_dd");
}

void tm_granit::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass == 2) {
        reset_cursors();
        return;
    }
    if (pass != 1) return;
    check_int_range(log_mode_, 0, 2, "log", false);
    check_int_range(log_sz_, 1, 10000, "log_sz", false);
    check_int_range(log_dd_, 0, 3, "log_dd", false);
    if (log_mode_ != 0) {
        own_log_.reset(new qvCODE::qv_log);
        const bool temporary = core->log_flag != 0 || log_mode_ == 2;
        own_log_->open(tm_path_log_file(var_ok, temporary).c_str(), static_cast<int64_t>(log_sz_) * 1000, 0);
    }
    configure(kp_, own_log_.get(), log_dd_);
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    check_int_range(kp_, 1, 128, "kp", false);
    port->add_protocol(false, this, false);
}

void tm_granit::add_group(tm_granit_VLs* group, int kind) {
    if (!claim_block(group->grafb, kind)) raise("АФБ " + std::to_string(group->grafb) + " уже есть", false);
}

void tm_granit::add_point(int afb, int kind, tm_sig* signal, double band, tm_queue* core) {
    const int index = next_register(afb, kind);
    const int limit = register_limit(kind);
    if (index >= limit) {
        raise(
            "Для АФБ " + std::to_string(afb) + " максимальное количество регистров " + std::to_string(limit),
            false);
    }
    const uint32_t key = static_cast<uint32_t>(afb) << 8 | static_cast<uint32_t>(index);
    tm_aperture& record = points_[key];
    tm_aperture_init(record, static_cast<unsigned char>(kind), signal, 0.0);
    record.band = band;
    record.id = "_" + var_ok + "_" + std::to_string(afb) + "_" + std::to_string(index);
    // One link per signal, however many registers show it: the worker walks
    // links_ for each change, and the first snapshot brings the signal's
    // current value.
    if (links_.find(signal) == links_.end()) core->link_signal_input(signal, consumer_key());
    links_.emplace(signal, key);
    record.value.value = encode(afb, index, kind, 0.0);
    core->register_ok_state(&record);
}

void tm_granit::add_command(tm_granit_TUs* group, int object, tm_sig* signal, tm_queue* core) {
    const uint32_t key = static_cast<uint32_t>(group->block) << 16 |
                         static_cast<uint32_t>(group->group) << 8 | static_cast<uint32_t>(object);
    if (tu_points_.count(key)) {
        raise("ТУ (блок " + std::to_string(group->block) + ", группа " + std::to_string(group->group) +
                  ", объект " + std::to_string(object) + ") уже есть",
              false);
    }
    tm_aperture& record = tu_points_[key];
    tm_aperture_init(record, static_cast<unsigned char>(group->grafb), signal, 0.0);
    record.id = "_" + var_ok + "_" + std::to_string(group->block) + "g" + std::to_string(group->group) + "_" +
                std::to_string(object);
    core->register_ok_state(&record);
}

qvCODE::qv_buf_parser* tm_granit::create(void*, const std::string&) {
    return this;
}

int tm_granit::execute(int block, int group, int object, bool on) {
    const uint32_t key = static_cast<uint32_t>(block) << 16 | static_cast<uint32_t>(group) << 8 |
                         static_cast<uint32_t>(object);
    const auto it = tu_points_.find(key);
    if (it == tu_points_.end()) return -1;
    tm_aperture& record = it->second;
    record.value = muDS{on ? 1.0 : 0.0, 0, qvCODE::qv_NowMs()};
    tm_upd_pair pair;
    tm_upd_pair_add_ok(pair, &record);
    core->push_batch(pair);
    return record.type & 0x0F;
}

void tm_granit::start() {
    tm_rlock l(&lock_);
    if (!stopped_) return;
    set_ok_silent(false);
    stopped_ = false;
    if (worker_running_) return;
    worker_running_ = true;
    if (qvCODE::qv_ThreadStart(&core->threads, worker_body, this) != 0) {
        worker_running_ = false;
        stopped_ = true;
    }
}

void tm_granit::stop() {
    tm_rlock l(&lock_);
    stopped_ = true;
}

bool tm_granit::worker_running() {
    tm_rlock l(&lock_);
    return worker_running_;
}

void* tm_granit::worker_body(void* arg) {
    auto* self = static_cast<tm_granit*>(arg);
    tm_queue* const core = self->core;
    core->register_thread(self->var_ok.c_str());
    for (;;) {
        try {
            self->worker_loop();
        } catch (const std::exception& e) {
            const std::string text = self->var_ok + ": " + e.what();
            if (core->log) core->log->err(text);
            if (self->own_log_) self->own_log_->err(text);
            tm_rlock l(&self->lock_);
            self->worker_running_ = false;
            break;
        }
        tm_rlock l(&self->lock_);
        // A start that came while the loop was leaving finds this thread
        // still counted as running: it goes on for it.
        if (self->stopped_) {
            self->worker_running_ = false;
            break;
        }
    }
    qvCODE::qv_ThreadEnd(&core->threads);
}

void tm_granit::worker_loop() {
    core->add_consumer_snapshot(consumer_key());
    tm_subscription_guard guard(core, consumer_key());
    do {
        qvCODE::qv_SleepMs(100);
    } while (work_pass());
}

bool tm_granit::work_pass() {
    tm_rlock l(&lock_);
    if (stopped_) return false;
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(consumer_key());
    if (!updates) return true;
    tm_ok_list oks;
    for (const tUPD& u : *updates) {
        const auto range = links_.equal_range(u.sig);
        for (auto it = range.first; it != range.second; ++it) {
            tm_aperture& record = points_[it->second];
            const double value = u.value.value;
            if (value == record.value.value || tm_aperture_is_within(record, value, record.value.value))
                continue;
            const int afb = static_cast<int>(it->second >> 8);
            const int index = static_cast<int>(it->second & 0xFF);
            record.value.value = encode(afb, index, record.type, value);
            record.value.time = u.value.time;
            oks.push_back(tm_ok_upd{&record, record.value});
        }
    }
    if (!oks.empty()) core->push_ok_states(oks);
    return true;
}

static const tm_type_registrar tm_granit_types({{"Granit", tm_creator<tm_granit>},
                                                {"GranitTSs", tm_creator<tm_granit_TSs>},
                                                {"GranitTIs", tm_creator<tm_granit_TIs>},
                                                {"GranitTUs", tm_creator<tm_granit_TUs>},
                                                {"GranitTS", tm_creator<tm_granit_ts>},
                                                {"GranitTI", tm_creator<tm_granit_ti>},
                                                {"GranitTU", tm_creator<tm_granit_tu>}});
