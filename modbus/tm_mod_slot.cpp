#include "modbus/tm_mod_slot.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "core/tm_limits.h"
#include "modbus/tm_mod_reg.h"
#include "qv/qv_exception.h"
#include "qv/qv_time.h"

namespace {

// The value of a channel that is to be reported again whatever it holds.
constexpr double report_again = std::numeric_limits<double>::max();

inline uint32_t bit(int channel) {
    return 1u << channel;
}

}  // namespace

// ---- tm_mod_slot ----

tm_mod_slot::tm_mod_slot(tm_ref* parent)
    : tm_ref_ok(parent),
      owner(nullptr),
      scratch{0.0, 0, 0},
      log_filter(nullptr),
      slot(0),
      count(0),
      has_data(0),
      offline(1),
      offline_applied(0),
      fail_count(0),
      slot_attr_(0) {}

tm_mod_slot::~tm_mod_slot() = default;

void tm_mod_slot::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (tm_xml_elem_is_ref(elem)) slot_attr_ = elem->attr_int("slot");
}

void tm_mod_slot::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    check_int_range(slot_attr_, 1, 254, "slot", false);
    slot = static_cast<unsigned char>(slot_attr_);
    owner = require_real_parent()->as_mods();
    if (owner) {
        owner->add_slot(this);
        log_filter = &owner->log_filter;
    } else {
        own_filter_.reset(new qvCODE::qv_log_filter);
        log_filter = own_filter_.get();
    }
}

void tm_mod_slot::startup_next() {}
void tm_mod_slot::poll_next() {}
void tm_mod_slot::reset_state() {}
void tm_mod_slot::begin_cycle() {}
void tm_mod_slot::set_char_time(int) {}

void tm_mod_slot::poll_ok() {
    if (!offline) return;
    set_ok(true);
    offline = 0;
    fail_count = 0;
}

void tm_mod_slot::poll_failed() {
    if (offline && !is_ok()) return;
    if (fail_count < 3) {
        ++fail_count;
        return;
    }
    set_ok(false);
    offline = 1;
}

void tm_mod_slot::line_closed() {
    set_ok(false);
    offline = 1;
}

void tm_mod_slot::publish() {
    detect_changes();
    if (!has_data) return;
    tm_upd_pair pair;
    push_changes(pair);
    core->push_batch(pair);
}

void tm_mod_slot::add_state_update(tm_upd_pair& pair, uint32_t key, double value) {
    const auto it = states.find(key);
    if (it == states.end()) return;
    tm_ok_state& st = it->second;
    st.value = muDS{value, scratch.flags, scratch.time};
    pair.oks.push_back(tm_ok_upd{&st, st.value});
}

tm_ok_state* tm_mod_slot::state_of(int channel) {
    const auto it = states.find(state_key(channel));
    return it == states.end() ? nullptr : &it->second;
}

tm_ok_state& tm_mod_slot::add_state(int channel, tm_sig* signal) {
    tm_ok_state& st = states[state_key(channel)];
    st.id = "_" + var_ok + "_" + std::to_string(channel);
    st.signal = signal;
    st.value = muDS{0.0, aBAD, 0};
    core->register_ok_state(&st);
    return st;
}

template <class Reg>
void tm_mod_slot::claim_channel(std::vector<Reg*>& table, int inum) {
    check_int_range(inum, 0, static_cast<int>(table.size()) - 1, "inum", false);
    if (table[static_cast<size_t>(inum)])
        raise("регистр " + std::to_string(inum) + " уже используется", false);
}

muDS tm_mod_slot::invalid_value(tm_sig* signal) {
    muDS v;
    {
        tm_rlock l(&core->signal_mutex);
        v = signal->input;
    }
    // The request bits of the last input are not ours to repeat.
    v.flags = (v.flags & muds_carry_mask & ~(aFORCE | aBLOCK)) | aBAD;
    v.time = scratch.time;
    return v;
}

void tm_mod_slot::note_data() {
    has_data = 1;
    if (owner) owner->data_flag = 1;
}

// ---- tm_mod_ts ----

tm_mod_ts::tm_mod_ts(tm_ref* parent)
    : tm_mod_slot(parent),
      raw(~0u),
      prev_raw(~0u),
      published(~0u),
      pending(0),
      state_changed(0),
      ilpf(0),
      last_detect(0),
      force(0),
      tpm_attr_(0) {}

void tm_mod_ts::load(qvCODE::qv_xml_elem* elem) {
    tm_mod_slot::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tpm_attr_ = elem->attr_int("tpm");
    ilpf = elem->attr_int("ilpf");
}

void tm_mod_ts::check(int pass, tm_queue* core) {
    tm_mod_slot::check(pass, core);
    if (pass != 1) return;
    static const int sizes[] = {-1, 8, 16, 32, -1};
    check_int_range(ilpf, 0, 20000, "ilpf", false);
    check_int_set(tpm_attr_, sizes, "tpm", false);
    count = static_cast<unsigned char>(tpm_attr_);
    registers.resize(count, nullptr);
}

void tm_mod_ts::add_register(tm_ireg* reg) {
    claim_channel(registers, reg->inum);
    registers[static_cast<size_t>(reg->inum)] = reg;
    add_state(reg->inum, reg->signal);
}

void tm_mod_ts::detect_changes() {
    if (offline != offline_applied) {
        offline_applied = offline;
        prev_raw = ~raw;
        force = 1;
    } else if (prev_raw == raw && published == raw && !force) {
        return;
    }
    const long long now = qvCODE::qv_NowMs();
    last_detect = now;
    state_changed = 0;
    bool settled = true;
    for (int i = 0; i < count; ++i) {
        const uint32_t b = bit(i);
        tm_ireg* reg = registers[static_cast<size_t>(i)];
        if ((raw ^ prev_raw) & b) {
            if (reg) {
                reg->change_time = now;
                settled = false;
            }
            continue;
        }
        if (!reg || (!((published ^ prev_raw) & b) && !force)) continue;
        // Whole 64-bit times: the low 32 bits wrap every 49.7 days.
        if (std::llabs(now - reg->change_time) < reg->ito) {
            settled = false;
            continue;
        }
        state_changed |= b;
        pending |= b;
        published = (published & ~b) | (raw & b);
        reg->set_state((raw & b) == 0);
    }
    if (state_changed) note_data();
    prev_raw = raw;
    if (settled) {
        published = raw;
        force = 0;
    }
}

void tm_mod_ts::push_changes(tm_upd_pair& pair) {
    const uint32_t flags = push_flags();
    for (int i = 0; i < count; ++i) {
        const uint32_t b = bit(i);
        tm_ireg* reg = registers[static_cast<size_t>(i)];
        if (!reg || !((state_changed | pending) & b)) continue;
        // The state record and the value carry the same time: when the
        // input changed, less the module's input delay.
        scratch.flags = flags;
        scratch.time = reg->change_time - ilpf;
        if (state_changed & b) {
            state_changed &= ~b;
            add_state_update(pair, state_key(i), (published & b) ? 0.0 : 1.0);
        }
        if ((pending & b) && reg->read_value(&scratch)) {
            pending &= ~b;
            tm_upd_list_push(pair.values, reg->signal, scratch);
        }
    }
    if (!pending) has_data = 0;
}

void tm_mod_ts::reset_state() {
    prev_raw = ~0u;
    raw = 0;
    force = 1;
}

// ---- tm_mod_tu ----

tm_mod_tu::tm_mod_tu(tm_ref* parent)
    : tm_mod_slot(parent), desired(0), prev_rb(0), rb(0), changed(0), retain_on(0), otpm_attr_(0) {}

void tm_mod_tu::load(qvCODE::qv_xml_elem* elem) {
    tm_mod_slot::load(elem);
    if (tm_xml_elem_is_ref(elem)) otpm_attr_ = elem->attr_int("otpm");
}

void tm_mod_tu::check(int pass, tm_queue* core) {
    tm_mod_slot::check(pass, core);
    if (pass == 1) {
        static const int sizes[] = {-1, 4, 8, 16, 32, -1};
        check_int_set(otpm_attr_, sizes, "otpm", false);
        count = static_cast<unsigned char>(otpm_attr_);
        registers.resize(count, nullptr);
    } else if (pass == 2 && !registers.empty()) {
        core->add_consumer(this);
    }
}

void tm_mod_tu::add_register(tm_iregTU* reg) {
    const int inum = reg->inum;
    claim_channel(registers, inum);
    registers[static_cast<size_t>(inum)] = reg;
    const tm_ok_state& st = add_state(inum, reg->state_signal);
    if (reg->command_signal) {
        bind_command(reg->command_signal, inum);
        if (!reg->osave) return;
        if (reg->oposv) retain_on |= bit(inum);
        tm_dbvals* store = core->retained_values();
        double v = 0.0;
        try {
            if (store && store->load_value(st.id, v) && v != 0.0) desired |= bit(inum);
        } catch (const qvCODE::qv_exception& e) {
            // The output starts off, as without a stored state.
            if (core->log) core->log->war(reg->message_prefix(true) + e.what());
        }
        return;
    }
    const auto group = core->tu_group_sigs.find(reg->group);
    if (group == core->tu_group_sigs.end() || group->second.empty()) {
        if (core->log) {
            core->log->war(reg->message_prefix(true) + "в группе " + std::to_string(reg->group) +
                           " нет сигналов команд, выход не управляется");
        }
        return;
    }
    for (tm_sig* signal : group->second) bind_command(signal, inum);
}

void tm_mod_tu::bind_command(tm_sig* signal, int inum) {
    // One link per signal: every output it drives is in commands.
    core->link_signal(signal, this);
    commands.emplace(signal, inum);
}

void tm_mod_tu::begin_cycle() {
    run_timers();
    take_commands();
}

void tm_mod_tu::run_timers() {
    if (on_timers.empty() && off_timers.empty()) return;
    const long long now = qvCODE::qv_MonotonicNs();
    const auto expire = [&](std::map<int, long long>& timers, long long tm_ref_tu::*limit) {
        for (auto it = timers.begin(); it != timers.end();) {
            if (now - it->second > registers[static_cast<size_t>(it->first)]->*limit) {
                desired &= ~bit(it->first);
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
    };
    expire(on_timers, &tm_ref_tu::otm);
    expire(off_timers, &tm_ref_tu::otb);
}

void tm_mod_tu::take_commands() {
    const std::unique_ptr<tm_upd_list> list = core->take_updates(this);
    if (!list) return;
    const long long now = qvCODE::qv_MonotonicNs();
    for (const tUPD& u : *list) {
        const auto range = commands.equal_range(u.sig);
        for (auto it = range.first; it != range.second; ++it) {
            const int inum = it->second;
            tm_iregTU* reg = registers[static_cast<size_t>(inum)];
            const uint32_t b = bit(inum);
            if (reg->convert(u.value.value != 0.0 ? 1 : 0) != 0) {
                desired |= b;
                if (save_state(reg, 1)) continue;
                if (reg->otb) off_timers.erase(inum);
                if (reg->otm) on_timers[inum] = now;
            } else {
                if (save_state(reg, 0)) {
                    desired &= ~b;
                    continue;
                }
                if (reg->otm) on_timers.erase(inum);
                if (reg->otb) {
                    off_timers[inum] = now;
                } else {
                    desired &= ~b;
                }
            }
        }
    }
}

bool tm_mod_tu::save_state(tm_iregTU* reg, int v) {
    if (!reg->osave) return false;
    tm_dbvals* store = core->retained_values();
    const tm_ok_state* st = state_of(reg->inum);
    if (!store || !st) return true;
    try {
        store->save_value_int(st->id, v);
    } catch (const qvCODE::qv_exception& e) {
        if (core->log) core->log->err(reg->message_prefix(true) + e.what());
    }
    return true;
}

void tm_mod_tu::detect_changes() {
    if (offline != offline_applied) {
        offline_applied = offline;
        prev_rb = ~rb;
    } else if (prev_rb == rb) {
        return;
    }
    changed = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t b = bit(i);
        tm_iregTU* reg = registers[static_cast<size_t>(i)];
        if (!reg || !((rb ^ prev_rb) & b)) continue;
        note_data();
        changed |= b;
        reg->state = (rb & b) != 0;
    }
    prev_rb = rb;
}

void tm_mod_tu::push_changes(tm_upd_pair& pair) {
    scratch.time = qvCODE::qv_NowMs();
    const uint32_t flags = push_flags();
    for (int i = 0; i < count; ++i) {
        const uint32_t b = bit(i);
        tm_iregTU* reg = registers[static_cast<size_t>(i)];
        if (!reg || !(changed & b)) continue;
        scratch.flags = flags;
        scratch.value = reg->state ? 1.0 : 0.0;
        if (reg->state_signal) {
            tm_upd_list_push(pair.values, reg->state_signal,
                             flags ? invalid_value(reg->state_signal) : scratch);
        }
        add_state_update(pair, state_key(i), (prev_rb & b) ? 1.0 : 0.0);
    }
    has_data = 0;
}

void tm_mod_tu::reset_state() {
    begin_cycle();
    prev_rb = ~rb;
}

// ---- tm_mod_ti ----

tm_mod_ti::tm_mod_ti(tm_ref* parent) : tm_mod_slot(parent), changed(0), itpm(0) {
    for (double& v : values) v = 0.0;
    report_all_again();
}

void tm_mod_ti::load(qvCODE::qv_xml_elem* elem) {
    tm_mod_slot::load(elem);
    if (tm_xml_elem_is_ref(elem)) itpm = static_cast<unsigned char>(elem->attr_int("itpm"));
}

void tm_mod_ti::check(int pass, tm_queue* core) {
    tm_mod_slot::check(pass, core);
    if (pass == 1) {
        count = channels;
        registers.resize(channels, nullptr);
        return;
    }
    if (pass != 2) return;
    if (!registers.empty()) core->add_consumer(this);
    if (itpm == 0) return;
    for (const tm_iregTI* reg : registers) {
        if (reg && reg->itpm != 0) {
            raise("'" + tm_name_map_get(tm_param_names(), "itpm") + "' уже указан для '" +
                      tm_component_name("IRegTI") + "' в",
                  false);
        }
    }
}

void tm_mod_ti::add_register(tm_iregTI* reg) {
    claim_channel(registers, reg->inum);
    registers[static_cast<size_t>(reg->inum)] = reg;
    add_state(reg->inum, reg->signal);
}

void tm_mod_ti::report_all_again() {
    for (double& l : last) l = report_again;
}

void tm_mod_ti::detect_changes() {
    if (offline != offline_applied) {
        offline_applied = offline;
        report_all_again();
    }
    changed = 0;
    for (int i = 0; i < channels; ++i) {
        const tm_iregTI* reg = registers[static_cast<size_t>(i)];
        if (!reg) continue;
        const double v = values[i];
        const double l = last[i];
        if (v == l) continue;
        // A change as large as the band is reported.
        if (reg->band != 0.0 && reg->band > std::fabs(l - v)) continue;
        note_data();
        changed |= bit(i);
        last[i] = v;
    }
}

void tm_mod_ti::push_changes(tm_upd_pair& pair) {
    scratch.time = qvCODE::qv_NowMs();
    const uint32_t flags = push_flags();
    for (int i = 0; i < channels; ++i) {
        const tm_iregTI* reg = registers[static_cast<size_t>(i)];
        if (!reg || !(changed & bit(i))) continue;
        scratch.value = last[i];
        scratch.flags = flags;
        tm_upd_list_push(pair.values, reg->signal, flags ? invalid_value(reg->signal) : scratch);
        add_state_update(pair, state_key(i), last[i]);
    }
    has_data = 0;
}

void tm_mod_ti::reset_state() {
    report_all_again();
}

// ---- tm_mods ----

tm_mods::tm_mods(tm_ref* parent)
    : tm_ref_ok(parent), period(0), log_sz(0), log(0), stopped(1), log_data(0), data_flag(0), log_attr_(0) {}

tm_mods::~tm_mods() = default;

void tm_mods::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    const unsigned int ms = tm_sec_to_ms(elem->attr_double("iperiod"));
    period = ms > static_cast<unsigned int>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                             : static_cast<int>(ms);
    log_attr_ = elem->attr_int("log");
    log_sz = elem->attr_int("log_sz");
    log_data = elem->attr_int("log_data") != 0 ? 1 : 0;
}

void tm_mods::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass == 1) {
        check_int_range(period, 1, 10000000, "iperiod", false);
        check_int_range(log_attr_, 0, 2, "log", false);
        check_int_range(log_sz, 1, 10000, "log_sz", false);
        check_int_range(log_data, 0, 1, "log_data", false);
        log = static_cast<unsigned char>(log_attr_);
        if (log == 0) return;
        own_log.reset(new qvCODE::qv_log);
        const bool temporary = core->log_flag != 0 || log == 2;
        own_log->open(tm_path_log_file(name ? *name : var_ok, temporary).c_str(),
                      static_cast<int64_t>(log_sz) * 1000, 0);
        log_filter.set(own_log.get(), 0x80000000u | (log_data ? 2u : 0u), 1024);
    } else if (pass == 2 && slots.empty() && core->log) {
        core->log->war(message_prefix(true) + "нет модулей");
    }
}

void tm_mods::stop() {
    tm_rlock l(&mutex);
    stopped = 1;
}

void tm_mods::add_slot(tm_mod_slot* slot) {
    for (const tm_mod_slot* s : slots) {
        if (s->slot == slot->slot) {
            slot->raise("слот-адрес " + std::to_string(slot->slot) + " уже используется", false);
        }
    }
    slots.push_back(slot);
}
