// Automation objects of conf.xml: "automate" (tm_auto_calc) turns changes of
// trigger signals into command values, at once or after a delay, with a
// per-second limit per command signal; each child "automateCmd"
// (tm_auto_cmd) binds one trigger signal to one command signal. The
// automation is a consumer of the runtime core and hands its commands back
// as values, so they travel through CALC to the objects that own the command
// signals.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "app/tm_ref.h"
#include "core/tm_upd.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

class tm_auto_calc;

// Flag bit of tm_auto_cmd: "cmdvl" was given (not empty).
constexpr uint32_t tm_auto_cmd_flag_value = 0x2;

// "automateCmd": one trigger signal -> one command signal. Loaded and checked
// on the loading thread; afterwards only read, by its automation's worker.
class tm_auto_cmd : public tm_ref {
public:
    explicit tm_auto_cmd(tm_ref* parent);
    ~tm_auto_cmd() override;

    // tm_ref::load, then "sig", "cmdsig", "cmdvl", "cmdto", "cmdtu" and
    // "cmdinc" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: both signals must exist ("refCheckSig", "refCheckSigNo"),
    // "cmdto" 0-60000 ms and "cmdtu" 0-2 ("refCheckParInt"), the parent's
    // scope must be an "automate" ("refCheckParentReal", "refCheckParentTp");
    // then the object joins its automation under its trigger.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "automateCmd"; }

    // Whether "cmdvl" was given: the command then carries it in place of the
    // trigger's value.
    bool has_fixed_value() const { return (flags & tm_auto_cmd_flag_value) != 0; }

    // "sig"
    std::string trigger_name;
    // "cmdsig"
    std::string command_name;
    // Resolved in pass 1; not owned.
    tm_sig* command_signal;
    // "cmdvl"
    double fixed_value;
    // "cmdto" in ns after pass 1; 0 sends at once.
    long long delay;
    // "cmdtu": 0 every change of the trigger, 1 only to non-zero, 2 only to 0.
    unsigned char trigger_mode;
    // "cmdinc" non-zero: the command signal's current value is added.
    unsigned char increment;

private:
    // "cmdto" and "cmdtu" as written, checked in pass 1.
    int delay_ms_;
    int trigger_mode_attr_;
};

// The clocks and waits of an automation's worker; tests put controllable
// ones in before the worker starts.
struct tm_auto_clock {
    // ns of a monotonic clock (due times, the counting second).
    long long (*monotonic_ns)();
    // ms since the epoch (the time of every command sent).
    long long (*wall_ms)();
    // The start pause: qv_WaitFlag's contract.
    int (*wait_flag)(tm_rmutex* mutex, unsigned char* flag, int seconds, int step_ms);
    // The pause after each cycle.
    void (*sleep_us)(unsigned int us);
};
// The real clocks.
tm_auto_clock tm_auto_clock_system();

// "automate": an object with an availability state and its own worker
// thread. Loaded and checked on the loading thread; start and stop come from
// the runtime core's START and STOP. lock guards stop_flag, which the worker
// reads at every cycle; triggers is only read after the checks; the pending
// commands, the counters and the counting second belong to the worker (or to
// a test that drives cycle() while no worker runs).
class tm_auto_calc : public tm_ref_ok, public i_started {
public:
    explicit tm_auto_calc(tm_ref* parent);
    ~tm_auto_calc() override;

    // tm_ref_ok::load, then "workper", "startpause", "log_sz", "autmax" and
    // "log" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    i_started* as_started() override { return this; }
    tm_auto_calc* as_auto_calc() override { return this; }
    // tm_ref_ok::check; pass 1: "workper" 1-1000 ms, "autmax" 1-100,
    // "startpause" 0-600, "log" 0-2, "log_sz" 1-10000 ("refCheckParInt");
    // the own log opened when "log" is not 0; the object registers as a
    // consumer of the core.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "automate"; }
    void set_ok(bool ok) override;

    // Starts the worker in the core's thread group unless it runs. A thread
    // that cannot be made leaves the object stopped, so that the next start
    // tries again.
    void start() override;
    // Asks the worker to end; it ends at its next check and drops the
    // commands still pending.
    void stop() override;

    // Files the command object under its trigger signal and links the
    // trigger to this object (once per pair), so that each of its changes
    // reaches this object's pending list once.
    void add_command(tm_auto_cmd* command, tm_sig* trigger);
    // The per-second limit of the command's signal: true when the command is
    // refused (written as "atCmdMax"); otherwise it is counted.
    bool count_command(tm_auto_cmd* command);
    // One cycle of the worker: takes the pending updates, handles them,
    // sends the commands that fell due and hands the sent ones to the core
    // with the wall-clock time. No sleep.
    void cycle();
    // The thread body; ends with qv_ThreadEnd.
    void worker();

    tm_rmutex lock;
    // "workper" in microseconds.
    unsigned int cycle_us;
    // "startpause" in seconds.
    int start_pause;
    // "log_sz": the log's limit in units of 1000 bytes.
    int log_size;
    // "autmax" (low byte): commands per command signal and counting second
    // beyond the first.
    int limit;
    // The object's own log; null when "log" is 0.
    std::unique_ptr<qvCODE::qv_log> log;
    // Every message of the worker goes through it.
    qvCODE::qv_log_filter log_filter;
    // Trigger signal -> the command objects it drives, in document order.
    std::multimap<tm_sig*, tm_auto_cmd*> triggers;
    // "log": 0 none, 1 an own log (persistent unless the core's log flag is
    // set), 2 an own log in the temporary logs folder.
    unsigned char log_mode;
    // 1 while stopped (from construction), 0 while the worker runs.
    unsigned char stop_flag;
    // Command signal -> commands sent in the current counting second.
    std::map<tm_sig*, int> counters;
    // Replaced by tests before start.
    tm_auto_clock clock;

private:
    // A command waiting for its due time (monotonic ns).
    struct t_pending {
        long long due;
        tUPD upd;
        tm_auto_cmd* command;
    };

    // Reacts to one trigger update for one command object at now (ns).
    void handle(const tUPD& update, tm_auto_cmd* command, long long now, tm_upd_list& out);
    // A MES line in the own log; nothing without one.
    void write(const std::string& text);

    // Sorted by due time; equal due times keep their order.
    std::list<t_pending> pending_;
    // The second of the monotonic clock whose commands counters holds.
    long long counting_second_;
    // "log" as written, checked in pass 1.
    int log_mode_attr_;
};
