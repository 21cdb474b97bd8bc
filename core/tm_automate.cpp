#include "core/tm_automate.h"

#include <unistd.h>

#include <exception>

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "qv/qv_buf.h"
#include "qv/qv_locstr.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace {

constexpr long long ns_per_ms = 1000000;
constexpr long long ns_per_s = 1000000000;

void sleep_us(unsigned int us) {
    usleep(static_cast<useconds_t>(us));
}

// The catalogue text of key followed by one blank.
std::string message(const char* key) {
    return tm_catalog_text(qvCODE::qv_LocStr(), key) + " ";
}

// The value with its signal's precision, a blank, the signal's name.
std::string value_text(const tUPD& u) {
    return tm_format_double(u.sig->precision, u.value.value) + " " + u.sig->name;
}

// "(trigger)" when there is one, " + <delay ms>" for a delayed command,
// " <name>" for a named command object.
std::string command_text(const tm_auto_cmd* command, const tm_sig* trigger) {
    std::string text;
    if (trigger) text += "(" + trigger->name + ")";
    if (command->delay != 0) text += " + " + qvCODE::qv_Int64ToString(command->delay / ns_per_ms);
    if (command->name) text += " " + *command->name;
    return text;
}

void* worker_body(void* arg) {
    static_cast<tm_auto_calc*>(arg)->worker();
    return nullptr;
}

const tm_type_registrar tm_automate_types({{"automate", tm_creator<tm_auto_calc>},
                                           {"automateCmd", tm_creator<tm_auto_cmd>}});

}  // namespace

tm_auto_clock tm_auto_clock_system() {
    return tm_auto_clock{qvCODE::qv_MonotonicNs, qvCODE::qv_NowMs, qvCODE::qv_WaitFlag, sleep_us};
}

// ---- tm_auto_cmd ----

tm_auto_cmd::tm_auto_cmd(tm_ref* parent)
    : tm_ref(parent),
      command_signal(nullptr),
      fixed_value(0.0),
      delay(0),
      trigger_mode(0),
      increment(0),
      delay_ms_(0),
      trigger_mode_attr_(0) {}

tm_auto_cmd::~tm_auto_cmd() = default;

void tm_auto_cmd::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(trigger_name, "sig", elem);
    tm_xml_attr_string(command_name, "cmdsig", elem);
    if (!elem->attr("cmdvl").empty()) {
        fixed_value = elem->attr_double("cmdvl");
        flags |= tm_auto_cmd_flag_value;
    } else {
        flags &= ~tm_auto_cmd_flag_value;
    }
    delay_ms_ = elem->attr_int("cmdto");
    trigger_mode_attr_ = elem->attr_int("cmdtu");
    trigger_mode = static_cast<unsigned char>(trigger_mode_attr_);
    increment = elem->attr_int("cmdinc") != 0 ? 1 : 0;
}

void tm_auto_cmd::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    tm_sig* trigger = find_signal(core, trigger_name, "sig", true);
    command_signal = find_signal(core, command_name, "cmdsig", true);
    check_int_range(delay_ms_, 0, 60000, "cmdto", false);
    check_int_range(trigger_mode_attr_, 0, 2, "cmdtu", false);
    delay = static_cast<long long>(delay_ms_) * ns_per_ms;
    tm_auto_calc* automation = require_real_parent()->as_auto_calc();
    require_parent_tag(automation, "automate");
    automation->add_command(this, trigger);
}

// ---- tm_auto_calc ----

tm_auto_calc::tm_auto_calc(tm_ref* parent)
    : tm_ref_ok(parent),
      cycle_us(0),
      start_pause(0),
      log_size(0),
      limit(0),
      log_mode(0),
      stop_flag(1),
      clock(tm_auto_clock_system()),
      counting_second_(0),
      log_mode_attr_(0) {}

tm_auto_calc::~tm_auto_calc() {
    log_filter.set(nullptr, 0, 0);
}

void tm_auto_calc::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    // ms * 1000, saturated, so that the range check sees what is used.
    cycle_us = tm_sec_to_ms(elem->attr_double("workper"));
    start_pause = elem->attr_int("startpause");
    log_size = elem->attr_int("log_sz");
    limit = elem->attr_int("autmax") & 0xFF;
    log_mode_attr_ = elem->attr_int("log");
    log_mode = static_cast<unsigned char>(log_mode_attr_);
}

void tm_auto_calc::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    // The cycle is in µs, so bounds of 1 and 1000 "seconds" are 1-1000 ms.
    check_ms_range(cycle_us, 1.0, 1000.0, "workper");
    check_int_range(limit, 1, 100, "autmax", false);
    check_int_range(start_pause, 0, 600, "startpause", false);
    check_int_range(log_mode_attr_, 0, 2, "log", false);
    check_int_range(log_size, 1, 10000, "log_sz", false);
    if (log_mode != 0 && !log) {
        log.reset(new qvCODE::qv_log);
        log->open(tm_path_log_file(var_ok, log_mode == 2 || core->log_flag != 0).c_str(),
                  static_cast<int64_t>(log_size) * 1000, 0);
        log_filter.set(log.get(), 0xFFFFFFFFu, 1024);
    }
    core->add_consumer(this);
}

void tm_auto_calc::set_ok(bool ok) {
    tm_ref_ok::set_ok(ok);
}

void tm_auto_calc::start() {
    {
        tm_rlock l(&lock);
        if (!stop_flag) return;
        stop_flag = 0;
    }
    // Not under lock: qv_ThreadStart takes the group's lock, which STOP may
    // hold while it stops the objects.
    if (qvCODE::qv_ThreadStart(&core->threads, worker_body, this) != 0) {
        tm_rlock l(&lock);
        stop_flag = 1;
    }
}

void tm_auto_calc::stop() {
    tm_rlock l(&lock);
    stop_flag = 1;
}

void tm_auto_calc::add_command(tm_auto_cmd* command, tm_sig* trigger) {
    triggers.emplace(trigger, command);
    core->link_signal(trigger, this);
}

bool tm_auto_calc::count_command(tm_auto_cmd* command) {
    // The first command of a signal in a counting second only creates its
    // counter, so limit + 1 commands pass per second, not limit; installations
    // are tuned to that.
    const auto it = counters.find(command->command_signal);
    if (it == counters.end()) {
        counters.emplace(command->command_signal, 0);
        return false;
    }
    if (it->second >= limit) {
        write(message("atCmdMax") + command->command_signal->name);
        return true;
    }
    ++it->second;
    return false;
}

void tm_auto_calc::write(const std::string& text) {
    if (qvCODE::qv_log* l = log_filter.log()) l->mes(text);
}

void tm_auto_calc::handle(const tUPD& update, tm_auto_cmd* command, long long now, tm_upd_list& out) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->upd.sig != command->command_signal) continue;
        write(message("atCmdCancel") + value_text(it->upd) + command_text(it->command, nullptr));
        pending_.erase(it);
        break;
    }
    double v = command->has_fixed_value() ? command->fixed_value : update.value.value;
    if (command->increment) {
        tm_rlock l(&core->signal_mutex);
        v += command->command_signal->value.value;
    }
    const tUPD cmd{command->command_signal, muDS{v, update.value.flags, update.value.time}};
    if (command->delay == 0) {
        if (count_command(command)) return;
        write(message("atCmd") + value_text(cmd) + command_text(command, update.sig));
        out.push_back(cmd);
        return;
    }
    const long long due = now + command->delay;
    auto before = pending_.begin();
    while (before != pending_.end() && before->due <= due) ++before;
    pending_.insert(before, t_pending{due, cmd, command});
    std::string text = message("atCmdPause") + value_text(cmd) + command_text(command, update.sig);
    if (before != pending_.end())
        text += "\r before " + value_text(before->upd) + command_text(before->command, nullptr);
    write(text);
}

void tm_auto_calc::cycle() {
    tm_upd_list out;
    long long now = 0;
    bool have_now = false;
    if (std::unique_ptr<tm_upd_list> taken = core->take_updates(this)) {
        now = clock.monotonic_ns();
        have_now = true;
        if (now / ns_per_s != counting_second_) {
            counters.clear();
            counting_second_ = now / ns_per_s;
        }
        for (const tUPD& u : *taken) {
            const auto range = triggers.equal_range(u.sig);
            for (auto it = range.first; it != range.second; ++it) {
                tm_auto_cmd* command = it->second;
                if (command->trigger_mode == 1 && u.value.value == 0) continue;
                if (command->trigger_mode == 2 && u.value.value != 0) continue;
                handle(u, command, now, out);
            }
        }
    }
    if (!pending_.empty()) {
        if (!have_now) now = clock.monotonic_ns();
        while (!pending_.empty() && pending_.front().due <= now) {
            // A due command over the limit is dropped like an immediate one:
            // keeping it would only delay it into a later second's count.
            const t_pending p = pending_.front();
            pending_.pop_front();
            if (count_command(p.command)) continue;
            write(message("atCmd") + value_text(p.upd) + command_text(p.command, nullptr));
            out.push_back(p.upd);
        }
    }
    if (out.empty()) return;
    const long long wall = clock.wall_ms();
    for (tUPD& u : out) u.value.time = wall;
    core->push_values(out);
}

void tm_auto_calc::worker() {
    core->register_thread(var_ok.c_str());
    try {
        const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
        write(msg.start_banner(var_ok));
        set_ok_silent(false);
        bool run = true;
        if (core->values_stale) {
            write(msg.start_pause(var_ok, start_pause));
            run = clock.wait_flag(&lock, &stop_flag, start_pause, 100) == 0;
        }
        while (run) {
            {
                tm_rlock l(&lock);
                if (stop_flag) {
                    write(msg.stop_banner(var_ok));
                    break;
                }
            }
            set_ok(true);
            pending_.clear();
            counting_second_ = 0;
            for (;;) {
                {
                    tm_rlock l(&lock);
                    if (stop_flag) break;
                }
                cycle();
                clock.sleep_us(cycle_us);
            }
            // Commands still pending are not sent after a stop.
            pending_.clear();
        }
    } catch (const std::exception& e) {
        if (core->log) core->log->err(var_ok + ": " + e.what());
    }
    qvCODE::qv_ThreadEnd(&core->threads);
}
