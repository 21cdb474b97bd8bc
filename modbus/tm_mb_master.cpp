#include "modbus/tm_mb_master.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "app/tm_auto_name.h"
#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "modbus/tm_mb_master_read.h"
#include "modbus/tm_mb_master_write.h"

namespace {

// A start address from a signal value: the value truncated and cut to 16
// bits (NaN gives 0).
uint16_t address_of(double value) {
    if (!(value == value)) return 0;
    return static_cast<uint16_t>(static_cast<unsigned long long>(muds_int64(value)) & 0xFFFF);
}

}  // namespace

// ---- tm_mb_base ----

tm_mb_base::tm_mb_base(tm_ref* parent) : tm_ref_ok(parent) {}

tm_mb_base::~tm_mb_base() = default;

const tm_attr_table<tm_mb_base>& tm_mb_base::attrs() {
    using a = tm_attr<tm_mb_base>;
    static const tm_attr_table<tm_mb_base> table{
        a("mbtp", &tm_mb_base::mbtp_).range(0, 2),
        a("kp", &tm_mb_base::kp_).range(0, 255).stage(attrs_unit),
        a("mbb2", &tm_mb_base::mbb2_).range(0, 1),
        a("mbb4", &tm_mb_base::mbb4_).range(0, 3),
        a("mbc4", &tm_mb_base::mbc4_).range(0, 1),
        a("log", &tm_mb_base::log_mode_).range(0, 2),
        a("log_sz", &tm_mb_base::log_sz_).range(1, 10000),
        a("log_dd", &tm_mb_base::log_dd_).range(0, 3),
        a("mbtin", &tm_mb_base::mbtin_).range(0, 2000).stage(attrs_master),
        a("mbpause", &tm_mb_base::mbpause_).range(0, 200).stage(attrs_master),
        a("mbtout", &tm_mb_base::mbtout_).range(1, 10000).stage(attrs_slave),
    };
    return table;
}

void tm_mb_base::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    tm_load_attrs(*this, attrs(), elem);
}

void tm_mb_base::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    tm_check_attrs(*this, attrs(), attrs_link);
    if (log_mode_ != 0) {
        // The ASCII coder dumps its text lines itself.
        if (mbtp_ == 1 && (log_dd_ & 3)) log_dd_ &= 4;
        log_.reset(new qvCODE::qv_log);
        const bool temporary = core->log_flag != 0 || log_mode_ == 2;
        log_->open(tm_path_log_file(var_ok, temporary).c_str(), static_cast<int64_t>(log_sz_) * 1000, 0);
    }
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    kpsz_ = static_cast<unsigned char>(port->kpsz());
    if (kpsz_ != 1) {
        if (core->log) {
            core->log->war("Параметр '" + tm_param_name("kpsz") + "' игнорируется" + message_prefix(false));
        }
        kpsz_ = 1;
    }
    tm_check_attrs(*this, attrs(), attrs_unit);
    const bool client = tag() == "MBclient";
    port->add_protocol(client, this, true);
    const int size = mbtp_ == 1 ? (client ? 1120 : 560) : (client ? 560 : 280);
    port->need_shared(size, size);

    params_.kp = kp_;
    params_.ok = this;
    params_.log = log_.get();
    params_.log_dd = static_cast<uint8_t>(log_dd_);
    params_.kpsz = kpsz_;
    params_.mbb2 = static_cast<uint8_t>(mbb2_);
    params_.mbb4 = static_cast<uint8_t>(mbb4_);
    params_.mbc4 = static_cast<uint8_t>(mbc4_);
    params_.mbtin = mbtin_;
    params_.mbtout = mbtout_;
    params_.mbpause = mbpause_;
}

void tm_mb_base::stop() {
    tm_rlock l(&mutex_);
    stopped_ = 1;
}

bool tm_mb_base::stopped() {
    tm_rlock l(&mutex_);
    return stopped_ != 0;
}

// ---- tm_mb_master_base ----

tm_mb_master_base::tm_mb_master_base(tm_ref* parent) : tm_mb_base(parent) {}

tm_mb_master_base::~tm_mb_master_base() {
    for (tm_mb_request* r : requests_) delete r;
    requests_.clear();
}

void tm_mb_master_base::start() {
    tm_rlock l(&mutex_);
    if (!stopped_) return;
    set_ok_silent(false);
    stopped_ = 0;
}

qvCODE::qv_buf_parser* tm_mb_master_base::create(void*, const std::string&) {
    {
        tm_rlock l(&engine_mutex_);
        engine_ = nullptr;
    }
    qvCODE::qv_buf_parser* engine = nullptr;
    switch (mbtp_) {
        case 0:
            engine = new qvCODE::qvtm_mb_client_RTU(&params_, this);
            break;
        case 1:
            engine = new qvCODE::qvtm_mb_client_coder_ASCII(&params_, this);
            break;
        case 2:
            engine = new qvCODE::qvtm_mb_client_TCP(&params_, this);
            break;
        default:
            return nullptr;
    }
    tm_rlock l(&engine_mutex_);
    engine_ = engine;
    return engine;
}

qvCODE::qv_buf_parser* tm_mb_master_base::last_engine() {
    tm_rlock l(&engine_mutex_);
    return engine_;
}

bool tm_mb_master_base::locks(const muDS& value) {
    return (value.flags & (aUNC | aBAD)) != 0 || value.value == 0;
}

void tm_mb_master_base::move_request(tm_mb_request& request, uint16_t address) {
    request.expected = 0;
    // Word mode: the bits keep their numbers from the word address on.
    if (request.word_mode) {
        request.start = address;
        return;
    }
    const int delta = address - request.start;
    request.start = address;
    if (delta == 0) return;
    std::multimap<uint16_t, tm_mb_reg_entry> moved;
    for (const auto& kv : request.regs) {
        moved.emplace_hint(moved.end(), static_cast<uint16_t>(kv.first + delta), kv.second);
    }
    request.regs.swap(moved);
}

bool tm_mb_master_base::first_attach() {
    tm_rlock l(&engine_mutex_);
    return attached_++ == 0;
}

bool tm_mb_master_base::last_detach() {
    tm_rlock l(&engine_mutex_);
    return attached_ > 0 && --attached_ == 0;
}

void tm_mb_master_base::attach_bindings() {
    if (!lock_map_.empty()) {
        core->add_consumer_snapshot(&lock_map_);
        tm_rlock l(&core->signal_mutex);
        for (auto it = lock_map_.begin(); it != lock_map_.end();) {
            const bool locked = locks(it->first->value);
            const auto end = lock_map_.upper_bound(it->first);
            for (; it != end; ++it) it->second->locked = locked ? 1 : 0;
        }
    }
    if (!address_map_.empty()) {
        core->add_consumer_snapshot(&address_map_);
        tm_rlock l(&core->signal_mutex);
        for (auto it = address_map_.begin(); it != address_map_.end();) {
            const muDS value = it->first->value;
            const auto end = address_map_.upper_bound(it->first);
            for (; it != end; ++it) {
                it->second->addr_invalid = (value.flags & (aUNC | aBAD)) != 0 ? 1 : 0;
                move_request(*it->second, address_of(value.value));
            }
        }
    }
}

void tm_mb_master_base::detach_bindings() {
    if (!lock_map_.empty()) core->remove_consumer_locked(&lock_map_);
    if (!address_map_.empty()) core->remove_consumer_locked(&address_map_);
}

void tm_mb_master_base::attach() {
    if (first_attach()) attach_bindings();
}

void tm_mb_master_base::detach() {
    if (last_detach()) detach_bindings();
}

void tm_mb_master_base::update_locks() {
    if (lock_map_.empty()) return;
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(&lock_map_);
    if (!updates) return;
    for (const tUPD& u : *updates) {
        const bool locked = locks(u.value);
        const auto range = lock_map_.equal_range(u.sig);
        for (auto it = range.first; it != range.second; ++it) it->second->locked = locked ? 1 : 0;
    }
}

int tm_mb_master_base::take_address_changes() {
    if (address_map_.empty()) return 0;
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(&address_map_);
    if (!updates || updates->empty()) return 0;
    for (const tUPD& u : *updates) {
        const bool invalid = (u.value.flags & (aUNC | aBAD)) != 0;
        const uint16_t address = address_of(u.value.value);
        const auto range = address_map_.equal_range(u.sig);
        for (auto it = range.first; it != range.second; ++it) {
            it->second->addr_invalid = invalid ? 1 : 0;
            move_request(*it->second, address);
        }
    }
    return 1;
}

void tm_mb_master_base::restart() {
    {
        tm_rlock l(&core->threads.lock);
        if (core->stopping) return;
    }
    mark_invalid(false);
}

tm_mb_request* tm_mb_master_base::add_request(uint8_t value_type, uint8_t fn) {
    std::unique_ptr<tm_mb_request> r(new tm_mb_request);
    r->value_type = value_type;
    r->fn = fn;
    requests_.push_back(r.get());
    return r.release();
}

void tm_mb_master_base::bind_lock(tm_sig* signal) {
    if (!lock_map_.count(signal)) core->add_signal_link(signal, &lock_map_);
    lock_map_.emplace(signal, last_request());
}

void tm_mb_master_base::bind_address(tm_sig* signal) {
    if (!address_map_.count(signal)) core->add_signal_link(signal, &address_map_);
    address_map_.emplace(signal, last_request());
}

std::string tm_mb_master_base::point_id(const tm_mb_request& request, unsigned address) const {
    std::string id = "_" + var_ok;
    if (request.value_type != tm_mb_vt_struct) id += "_i" + std::to_string(request.fn);
    if (request.word_mode) id += "_" + std::to_string(request.start);
    id += "_" + std::to_string(address);
    return id + tm_next_auto_name();
}

void tm_mb_master_base::check_requests() {
    for (tm_mb_request* r : requests_) {
        const std::string fn = std::to_string(r->fn);
        if (r->regs.empty()) raise("Добавьте в функцию " + fn + " регистры", false);
        const bool bits_in_words = r->value_type == tm_mb_vt_bits && r->word_mode;
        const unsigned first = bits_in_words ? 0 : r->regs.begin()->first;
        const auto& last = *std::prev(r->regs.end());
        const unsigned span = last.first - first + 1;
        // What one answer must carry: a structure's last element may reach
        // past its own register.
        const unsigned reach = r->value_type == tm_mb_vt_struct ? span + tm_mb_struct_tail(*r) : span;
        const unsigned limit = tm_mb_vt_wide(r->value_type) ? 62 : 125;
        if (reach > limit) {
            raise("В функции " + fn + " (адреса с " + std::to_string(first) + " по " +
                      std::to_string(first + reach - 1) + ") диапазон адресов превышает " +
                      std::to_string(limit),
                  false);
        }
        if (bits_in_words) {
            r->bit_start = static_cast<uint16_t>(first);
        } else {
            r->start = static_cast<uint16_t>(first);
        }
        r->count = static_cast<uint16_t>(span);
        if (tm_mb_vt_wide(r->value_type) && r->addr_unit == 2)
            r->count = static_cast<uint16_t>((span + 1) / 2);
    }
}

// ---- tm_mb_master ----

tm_mb_master::tm_mb_master(tm_ref* parent) : tm_mb_master_base(parent) {}

tm_mb_master::~tm_mb_master() = default;

void tm_mb_master::check(int pass, tm_queue* core) {
    tm_mb_base::check(pass, core);
    if (pass == 1) {
        tm_check_attrs(*this, attrs(), attrs_master);
    } else if (pass == 2) {
        // The outputs of "MBtu2" register after this, in their own pass 2.
        nothing_to_take_ = commands_.empty() && write_regs_.empty() && cyclic_.empty() && outputs_.empty();
        if (requests_.empty() && core->log)
            core->log->war("Добавьте " + tm_component_name_quoted("MBfnRead"));
        check_requests();
        // A status waits in the queue at most once: with room for all of
        // them, publishing never grows it.
        size_t statuses = 0;
        for (const tm_mb_request* r : requests_) {
            for (const auto& kv : r->regs) statuses += kv.second.kind == tm_mb_entry_ts2;
        }
        pending_statuses_.reserve(statuses);
    }
}

tm_aperture* tm_mb_master::state_of(const tm_mb_reg_entry& entry) {
    switch (entry.kind) {
        case tm_mb_entry_reg:
        case tm_mb_entry_par:
            return &static_cast<tm_mb_reg_func*>(entry.reg)->state;
        case tm_mb_entry_ts2:
            return &static_cast<tm_mb_ts2*>(entry.reg)->state;
        case tm_mb_entry_tu2:
            return &static_cast<tm_mb_tu2*>(entry.reg)->state;
        default:
            return nullptr;
    }
}

void tm_mb_master::on_values(tm_mb_request* request, long long time) {
    tm_rlock l(&mutex_);
    long long now = time;
    auto stamp = [&now] {
        if (now == 0) now = qvCODE::qv_NowMs();
        return now;
    };
    for (auto& kv : request->regs) {
        tm_mb_reg_entry& e = kv.second;
        tm_aperture* st = state_of(e);
        if (!st) continue;
        double v = e.value;
        if (e.kind == tm_mb_entry_reg || e.kind == tm_mb_entry_par) {
            uint32_t fl = 0;
            if (!std::isfinite(v)) {
                v = 0.0;
                fl = aBAD;
            }
            if (fl != st->value.flags) {
                st->value.flags = fl;
            } else if (tm_aperture_is_within(*st, v, st->value.value)) {
                continue;
            }
        } else {
            if (st->value.flags == 0 && v == st->value.value) continue;
            st->value.flags = 0;
        }
        const long long t = stamp();
        if (e.kind == tm_mb_entry_ts2) {
            auto* ts = static_cast<tm_mb_ts2*>(e.reg);
            // A status that changes again within "ito" waits until it holds.
            const long long since = t - ts->change_time;
            if (since < ts->ito && since > -ts->ito) continue;
            st->value.value = v;
            st->value.time = t;
            ts->change_time = t;
            ts->set_state(v != 0);
            if (std::find(pending_statuses_.begin(), pending_statuses_.end(), ts) == pending_statuses_.end())
                pending_statuses_.push_back(ts);
        } else {
            st->value.value = v;
            st->value.time = t;
            if (st->signal) pair_.values.push_back(tUPD{st->signal, st->value});
        }
        pair_.oks.push_back(tm_ok_upd{st, st->value});
    }
    if (!pending_statuses_.empty()) {
        const long long t = stamp();
        // Those still incomplete close up, in their order.
        size_t kept = 0;
        for (tm_ref_ts2* ts : pending_statuses_) {
            muDS out{0.0, 0, t};
            if (ts->read_value(&out)) {
                pair_.values.push_back(tUPD{ts->signal, out});
            } else {
                pending_statuses_[kept++] = ts;
            }
        }
        pending_statuses_.resize(kept);
    }
    core->push_batch(pair_);
}

void tm_mb_master::attach() {
    if (!first_attach()) return;
    attach_bindings();
    if (!nothing_to_take_) core->add_consumer_snapshot(consumer_key());
}

void tm_mb_master::detach() {
    if (!last_detach()) return;
    detach_bindings();
    if (!nothing_to_take_) core->remove_consumer_locked(consumer_key());
}

void tm_mb_master::mark_invalid(bool only_valid) {
    tm_rlock l(&mutex_);
    long long now = 0;
    for (tm_mb_request* r : requests_) {
        for (auto& kv : r->regs) {
            tm_aperture* st = state_of(kv.second);
            if (!st || (only_valid && (st->value.flags & aBAD))) continue;
            if (now == 0) now = qvCODE::qv_NowMs();
            // The second side of a pair reports its partner's state: its own
            // would overwrite the pair's value.
            const bool second_side = kv.second.kind == tm_mb_entry_ts2 &&
                                     static_cast<tm_mb_ts2*>(kv.second.reg)->mode == tm_ts2_second;
            core->mark_point_invalid(*st, now, pair_, !second_side);
        }
    }
    core->push_batch(pair_);
}

// Each signal is linked to the master once, whatever writes it: a change is
// handed over once per link, and a second link would write it twice.
void tm_mb_master::add_command(tm_sig* signal, tm_MBTU* command) {
    core->link_signal(signal, consumer_key());
    core->register_ok_state(&command->state);
    commands_.emplace(signal, command);
}

void tm_mb_master::add_write_register(tm_sig* signal, tm_aperture* state, tm_mb_func_write* function) {
    if (!write_regs_.count(signal)) {
        core->link_signal(signal, consumer_key());
        // In the first snapshot, so a block starts with the current value.
        if (!signal->command) core->consumer_sigs.emplace(consumer_key(), signal);
    }
    write_regs_.emplace(signal, t_write_reg{state, function});
}

void tm_mb_master::add_output(tm_sig* signal, tm_mb_tu2* output) {
    outputs_.emplace(signal, output);
    if (std::find(output_order_.begin(), output_order_.end(), output) == output_order_.end())
        output_order_.push_back(output);
    core->link_signal(signal, consumer_key());
    nothing_to_take_ = 0;
}

static const tm_type_registrar tm_mb_master_types({{"MBclient", tm_creator<tm_mb_master>}});
