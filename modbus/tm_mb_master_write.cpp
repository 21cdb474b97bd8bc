// The write side of the Modbus master: "MBRegTU", "MBfnWrite" and "MBRegW",
// and tm_mb_master::take_commands, which turns the changes of their signals
// (and the commands of "MBtu2" outputs) into writes for the engine.
#include "modbus/tm_mb_master_write.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "app/tm_auto_name.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "modbus/tm_mb_master.h"
#include "qv/qv_time.h"

namespace {

// The type is long long because the products exceed 32 bits: the longest delay, 60000 ms, is
// 60,000,000,000 ns, and the longest period, 7200 s, is 7,200,000,000,000 ns.
const long long ns_per_ms = 1000000;
const long long ns_per_s = 1000000000;

// The value of the time signal with index 0 to 12 ("_YEAR" ... "_mSECmin").
double time_part(const qvCODE::qv_DateParts& t, int index) {
    switch (index) {
        case 0:
            return t.year;
        case 1:
            return t.month;
        case 2:
            return t.day;
        case 3:
            return t.hour;
        case 4:
            return t.minute;
        case 5:
            return t.second;
        case 6:
            return t.weekday;
        case 7:
            return t.ms;
        case 8:
            return t.dst;
        case 9:
            return t.year - 2000;
        case 10:
            // Packed forms put two parts into one register, the first in the high byte: 3 November
            // gives 11 * 256 + 3 = 2819, and 14:30 gives 14 * 256 + 30 = 3614.
            return t.month * 256 + t.day;
        case 11:
            return t.hour * 256 + t.minute;
        case 12:
            // At second 59 and 999 ms this gives 59999, which fits an unsigned 16-bit register but
            // not a signed one.
            return t.second * 1000 + t.ms;
        default:
            return 0;
    }
}

}  // namespace

// ---- tm_MBTU ----

void tm_MBTU::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(sig, "sig", elem);
    // The int copies keep the configured number, so that check can refuse 257, which the 8-bit
    // field would turn into a valid 1.
    mbrt_attr_ = elem->attr_int("mbrt");
    mbfn_attr_ = elem->attr_int("mbfn");
    mbrt = static_cast<uint8_t>(mbrt_attr_);
    mbfn = static_cast<uint8_t>(mbfn_attr_);
    mbn = static_cast<uint16_t>(elem->attr_int("mbn"));
    mbto = elem->attr_int("mbto");
    mbtu_attr_ = elem->attr_int("mbtu");
    mbtu = static_cast<uint8_t>(mbtu_attr_);
    // Cleared first so that a repeated load without "mbvl" does not keep an earlier fixed value in
    // force.
    flags &= ~tm_mb_flag_mbvl;
    if (elem->has_attr("mbvl")) {
        flags |= tm_mb_flag_mbvl;
        mbvl = elem->attr_int("mbvl");
    }
}

void tm_MBTU::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_int_range(mbrt_attr_, tm_mb_vt_bits, tm_mb_vt_f32, "mbrt", false);
    check_int_range(mbfn_attr_, 1, 127, "mbfn", false);
    check_int_range(static_cast<int>(mbto), 0, 60000, "mbto", false);
    // Converted only after the range check, which is in ms; from here on mbto is compared with
    // monotonic ns, so 1500 becomes 1,500,000,000. Running pass 1 twice after one load would apply
    // the factor twice.
    mbto *= ns_per_ms;
    check_int_range(mbtu_attr_, 0, 2, "mbtu", false);
    signal = find_signal(core, sig, "sig", false);
    master = require_real_parent()->as_mb_master();
    // Stands before the first use of master, whose var_ok goes into the point's id below.
    require_parent_tag(master, "MBclient");
    tm_aperture_init(state, mbrt, signal, 0.0);
    state.value = muDS{0.0, aBAD, 0};
    state.id = "_" + master->var_ok + "_" + std::to_string(mbn) + tm_next_auto_name();
    // take_commands finds the command by its signal with equal_range, so several commands may
    // share one signal and each makes its own write.
    master->add_command(signal, this);
}

std::string tm_MBTU::title() const {
    return sig + " " + tm_ref::title();
}

// A NaN differs from 0, so it triggers mode 1 and not mode 2.
bool tm_MBTU::triggers(double value) const {
    switch (mbtu) {
        case 1:
            return value != 0;
        case 2:
            return value == 0;
        default:
            return true;
    }
}

// ---- tm_mb_func_write ----

void tm_mb_func_write::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_func::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    mbfirst = static_cast<uint16_t>(elem->attr_int("mbfirst"));
    mbgr = elem->attr_int_def("mbgr", 4);
    cycl = elem->attr_int("cycl");
    mbspor = elem->attr_int("mbspor") != 0 ? 1 : 0;
}

void tm_mb_func_write::check(int pass, tm_queue* core) {
    tm_mb_func::check(pass, core);
    if (pass != 1) return;
    // Has to come before the rest because it sets master, which add_cyclic below and the registers
    // of the block use.
    check_function(true);
    check_address_unit(mbgr);
    check_int_range(static_cast<int>(cycl), -1, 7200, "cycl", false);
    // -1 keeps the block out of the cyclic list, which leaves a changed signal as its only way to
    // a write; without mbspor too it would never be written, so the configuration is refused. A
    // period of 0 is accepted and makes the block due at every call that allows cyclic writes.
    if (cycl == -1) {
        if (mbspor) return;
        std::string period = "cycl";
        std::string change = "mbspor";
        raise("Значение 'НЕТ' у двух параметров " + tm_param_display_name(period) + " и" +
                  tm_param_display_name(change),
              false);
    }
    cycl *= ns_per_s;
    // The first cyclic write is due at once.
    last_write_ns = qvCODE::qv_MonotonicNs() - cycl;
    master->add_cyclic(this);
}

unsigned tm_mb_func_write::next_address() const {
    // Derived from the registers entered so far: from mbfirst 100 the fourth register gets 106
    // with mbgr 2 and 103 with mbgr 4. The order in which the registers are checked therefore
    // decides their addresses.
    return mbfirst + static_cast<unsigned>(regs.size()) * (mbgr == 2 ? 2 : 1);
}

// ---- tm_mb_reg_write ----

void tm_mb_reg_write::check(int pass, tm_queue* core) {
    tm_mb_reg::check(pass, core);
    if (pass != 1) return;
    require_string(sig, "sig", false);
    // The block's own pass 1 must have run already, since its master is dereferenced below.
    function = require_parent()->as_mb_func_write();
    require_parent_tag(function, "MBfnWrite");
    signal = find_signal(core, sig, "sig", false);
    // Taken before the emplace below, which raises the count that the next register's address
    // comes from.
    const unsigned address = function->next_address();
    tm_aperture_init(state, function->mbrt, signal, 0.0);
    state.value = muDS{0.0, 0, 0};
    state.id = "_" + function->master->var_ok + "_i_" + std::to_string(address) + tm_next_auto_name();
    core->register_ok_state(&state);
    function->master->add_write_register(signal, &state, function);
    // The map holds a pointer to this object's own state, so the register must live as long as its
    // block is written.
    function->regs.emplace(static_cast<int32_t>(address), &state);
    if (!function->time_write && core->time_index.count(signal)) function->time_write = 1;
}

// ---- tm_mb_master: the writes ----

void tm_mb_master::write_output(tm_mb_tu2* output, int value, std::list<tm_mb_write>& commands) {
    // Remembered for each write, also for the 0 that ends a pulse or an off delay, so that the
    // resend in take_outputs repeats the latest state and not an older command.
    output->last_output = value;
    tm_mb_write w;
    w.values.push_back(value);
    w.start = static_cast<uint16_t>(output->mbn);
    w.value_type = tm_mb_vt_bits;
    w.fn = 5;
    commands.push_back(std::move(w));
}

void tm_mb_master::write_command(tm_MBTU* command, const muDS& value, std::list<tm_mb_write>& commands,
                                 tm_ok_list& oks) {
    // The command's value is copied whole and "mbvl" then replaces only the number, so the point
    // keeps the time of the command that caused the write.
    command->state.value = value;
    if (command->fixed_value()) command->state.value.value = command->mbvl;
    tm_mb_write w;
    w.values.push_back(command->state.value.value);
    w.start = command->mbn;
    w.value_type = command->mbrt;
    w.fn = command->mbfn;
    commands.push_back(std::move(w));
    oks.push_back(tm_ok_upd{&command->state, command->state.value});
}

void tm_mb_master::write_function(tm_mb_func_write* function, std::list<tm_mb_write>& commands,
                                  tm_ok_list* oks, const qvCODE::qv_DateParts* now) {
    tm_mb_write w;
    w.start = function->mbfirst;
    w.value_type = function->mbrt;
    w.fn = function->mbfn;
    w.values.reserve(function->regs.size());
    // The map is ordered by address, so the values stand in the order of the registers from
    // mbfirst on.
    for (const auto& kv : function->regs) {
        tm_aperture* st = kv.second;
        if (now) {
            // Only registers bound to time signals are refreshed here; the others send the value
            // that take_commands stored last.
            const auto t = core->time_index.find(st->signal);
            if (t != core->time_index.end()) st->value.value = time_part(*now, t->second);
        }
        w.values.push_back(st->value.value);
        if (oks) oks->push_back(tm_ok_upd{st, st->value});
    }
    commands.push_back(std::move(w));
}

void tm_mb_master::take_outputs(const tm_upd_list* updates, std::list<tm_mb_write>& commands) {
    const long long now = qvCODE::qv_MonotonicNs();
    // Every sixth call an output whose coil does not show what was commanded
    // gets it again.
    if (resend_ >= 5) {
        resend_ = 0;
        for (tm_mb_tu2* o : output_order_) {
            // An output not yet commanded has -1 and is skipped. For the others the coil state
            // read back decides: a commanded 1 is repeated while the coil still reads 0.
            if (o->last_output >= 0 && o->state.value.value != o->last_output)
                write_output(o, o->last_output, commands);
        }
    } else {
        ++resend_;
    }
    // Pulses and off delays end by time alone, so both loops stand before the return for missing
    // updates. otm and otb are compared with monotonic ns.
    for (auto it = pulses_.begin(); it != pulses_.end();) {
        if (now - it->second > it->first->otm) {
            write_output(it->first, 0, commands);
            it = pulses_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = off_delays_.begin(); it != off_delays_.end();) {
        if (now - it->second > it->first->otb) {
            write_output(it->first, 0, commands);
            it = off_delays_.erase(it);
        } else {
            ++it;
        }
    }
    if (!updates) return;
    for (const tUPD& u : *updates) {
        const auto range = outputs_.equal_range(u.sig);
        for (auto it = range.first; it != range.second; ++it) {
            tm_mb_tu2* o = it->second;
            if (o->convert(u.value.value != 0 ? 1 : 0) == 0) {
                // Switching off: an output with otm gets its 0 at once and leaves pulses_, so the
                // pulse end does not send another. With otb alone the 0 waits for the delay, which
                // a further off command starts anew; with neither it is sent here.
                if (o->otm != 0) {
                    write_output(o, 0, commands);
                    pulses_.erase(o);
                }
                if (o->otb != 0) {
                    off_delays_[o] = now;
                } else if (o->otm == 0) {
                    write_output(o, 0, commands);
                }
            } else {
                write_output(o, 1, commands);
                // A new 1 cancels a pending switch-off and starts the pulse time over, so a
                // command repeated within otm lengthens the pulse.
                if (o->otb != 0) off_delays_.erase(o);
                if (o->otm != 0) pulses_[o] = now;
            }
        }
    }
}

void tm_mb_master::take_commands(std::list<tm_mb_write>& commands, bool may_add_cyclic) {
    // Tested before the lock, so a master with nothing to take costs neither a lock nor a queue
    // access.
    if (nothing_to_take_) return;
    tm_rlock l(&mutex_);
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(consumer_key());
    // Called even without updates, since resends, pulse ends and off delays do not depend on them.
    if (!outputs_.empty()) take_outputs(updates.get(), commands);

    const long long now = qvCODE::qv_MonotonicNs();
    tm_ok_list oks;
    if (!delayed_.empty()) {
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            // Each delayed command keeps its own value and start time; a later one for the same
            // signal does not replace it, so both are written in turn. A command delayed further
            // down is looked at in the next call at the earliest.
            if (now - it->since_ns > it->command->mbto) {
                write_command(it->command, it->value, commands, oks);
                it = delayed_.erase(it);
            } else {
                ++it;
            }
        }
        core->push_ok_states(oks);
    }

    // The blocks to write now, each once.
    std::vector<tm_mb_func_write*> due;
    auto add_due = [&due](tm_mb_func_write* f) {
        // A block with ten registers changed in one call is entered once and written once, after
        // all ten values have been stored.
        if (std::find(due.begin(), due.end(), f) == due.end()) due.push_back(f);
    };
    if (updates) {
        for (const tUPD& u : *updates) {
            const auto range = commands_.equal_range(u.sig);
            for (auto it = range.first; it != range.second; ++it) {
                tm_MBTU* c = it->second;
                if (!c->triggers(u.value.value)) continue;
                if (c->mbto == 0) {
                    write_command(c, u.value, commands, oks);
                } else {
                    delayed_.push_back(t_delayed{c, u.value, now});
                }
            }
            const auto regs = write_regs_.equal_range(u.sig);
            for (auto it = regs.first; it != regs.second; ++it) {
                // Stored even when the block does not write on change, because its next cyclic
                // write takes the value from here.
                it->second.state->value = u.value;
                if (!it->second.function->mbspor) continue;
                add_due(it->second.function);
                oks.push_back(tm_ok_upd{it->second.state, it->second.state->value});
            }
        }
        core->push_ok_states(oks);
    }

    if (may_add_cyclic) {
        for (tm_mb_func_write* f : cyclic_) {
            // The period counts from the call that made the block due, so a pause of several
            // periods is followed by one write, not a burst. While may_add_cyclic is false,
            // last_write_ns stays untouched and the block remains due.
            if (now - f->last_write_ns < f->cycl) continue;
            f->last_write_ns = now;
            add_due(f);
        }
    }
    if (due.empty()) return;
    // The clock is read once for every block that carries it.
    qvCODE::qv_DateParts parts{};
    bool have_parts = false;
    tm_ok_list written;
    for (tm_mb_func_write* f : due) {
        if (f->time_write && !have_parts) {
            parts = qvCODE::qv_DateToParts(qvCODE::qv_NowMs());
            have_parts = true;
        }
        // A block with mbspor reports its states as their signals change, so only the others
        // report them with the write.
        write_function(f, commands, f->mbspor ? nullptr : &written, f->time_write ? &parts : nullptr);
    }
    core->push_ok_states(written);
}

// A static object, so the types are entered during static initialisation; each tag equals what the
// class's tag() returns.
static const tm_type_registrar tm_mb_master_write_types({{"MBRegTU", tm_creator<tm_MBTU>},
                                                         {"MBfnWrite", tm_creator<tm_mb_func_write>},
                                                         {"MBRegW", tm_creator<tm_mb_reg_write>}});
