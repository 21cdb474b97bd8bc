// The server object tm_server, which builds, runs and tears down the whole
// runtime of tm_gateway: plug-in types, the logs, the hardware watchdog, the
// runtime core, the redundancy owner and the web server, the configuration
// load with its fallback to the last good one, and the "TEST THREADS"
// monitor that turns a lost thread into a stop and an abort. The worker and
// the console mode make one; everyone else reaches it through i_restart.
// The same unit holds the database reset, the stored-version check, the
// device serial reader and the disturbance folder's cleaner.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/i_restart.h"
#include "app/tm_server_parts.h"
#include "app/tm_watchdog.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

namespace qvCODE {
class qv_cfg;
}

class tm_buff;

// One per process, owned by the worker (or the console mode), which calls
// start, later stop_final, then deletes it. start and stop run on whichever
// thread calls them: the worker's main thread, the restart thread, the
// monitor. Every caller of start or stop holds the start/stop lock, except
// the worker's first start; the restart thread and the monitor take it
// themselves. The work group's lock guards core_ while it is made or
// deleted and the reserve timer flag; the monitor group's lock guards the
// monitor's stop flag; helper_lock_ guards closing_ and helpers_.
class tm_server : public i_restart {
public:
    // Starts the monitor "TEST THREADS" and opens the thread log; nothing
    // else runs. The watchdog settings say where the hardware watchdog is.
    explicit tm_server(const tm_wd_settings& watchdog = tm_wd_settings());
    // Stops what still runs (stop_final), waits for the restart and timer
    // threads, then the monitor and the groups (aborts after 90 s).
    virtual ~tm_server();
    tm_server(const tm_server&) = delete;
    tm_server& operator=(const tm_server&) = delete;

    // Builds and starts the runtime with conf.xml (conf_back.xml on the retry
    // after a failed load). A failed load without the retry flag schedules a
    // restart and starts no web server; any exception of the core or the
    // load counts as a failed load. Always 0.
    int start();
    // Stops and deletes the web server, the redundancy owner and the core;
    // nothing when nothing was started. Always 0.
    int stop();
    // stop under the start/stop lock; afterwards a restart that is pending or
    // asked for later does nothing. For the worker and the console mode,
    // before they delete the server.
    int stop_final();

    // ---- i_restart ----
    // Starts the restart thread: after 2 s, ".reboot", then stop and start
    // under the start/stop lock. Always 0; nothing is started once
    // stop_final ran.
    int restart() override;
    int request_exit() override;
    int reserve_text(std::string& out) override;
    int reserve_mode() override;
    int request_db_reset() override;

    tm_rmutex& start_stop_lock() { return start_stop_; }
    qvCODE::qv_thread_registry& work_group() { return work_; }
    qvCODE::qv_thread_registry& monitor_group() { return monitor_; }
    qvCODE::qv_thread_registry& web_group() { return web_; }
    // The file "watchdog", also the hardware watchdog's log.
    qvCODE::qv_log& server_log() { return log_; }
    // Null while stopped. Read under the work group's lock when other threads
    // may start or stop the server.
    tm_buff* core() { return core_; }
    // Null while stopped, or when the folder of the part registered nothing
    // (tm_server_parts.h).
    i_reserve* reserve_server() { return reserve_; }
    i_web* web_server() { return ws_; }

private:
    static void* monitor_body(void* server);
    static void* restart_body(void* server);
    static void* reserve_timer_body(void* server);
    void monitor();
    // Waits one monitor period; false as soon as the monitor must end.
    bool monitor_pause();
    // The first thread of the core's, web, work and monitor groups that is
    // gone, taken out of its group: its id with its name in name, 0 when
    // none.
    int take_lost_thread(std::string& name);
    void run_restart();
    void run_reserve_timer();
    // Counts a restart or timer thread in (false once closing) and out.
    bool helper_begin();
    void helper_end();

    tm_buff* core_ = nullptr;
    i_reserve* reserve_ = nullptr;
    tm_rmutex start_stop_;
    qvCODE::qv_thread_registry work_;
    qvCODE::qv_thread_registry monitor_;
    qvCODE::qv_thread_registry web_;
    qvCODE::qv_log log_;
    tm_wd wd_;
    i_web* ws_ = nullptr;
    std::atomic<int> reserve_mode_{0};
    bool reserve_timer_ = false;
    bool retry_ = false;
    std::atomic<bool> db_reset_{false};
    bool monitor_stop_ = false;
    // start made the components that stop deletes.
    bool started_ = false;
    tm_rmutex helper_lock_;
    bool closing_ = false;
    int helpers_ = 0;
};

// The exit callback of request_exit: installed by the worker (null, the
// default: console mode, no callback). It asks the worker's main thread to
// stop and returns once that thread has stopped and deleted the server, so
// its caller must be a thread of none of the server's groups.
void tm_set_exit_hook(void (*hook)());

// ---- Settings and maintenance ----

// The stored-version check: "VERSION" of settings becomes the version in
// force; a stored version below it and below 84 (0 when missing) deletes
// sigs.sqlite (its values have an older format). Runs once per process from
// the first start.
void tm_version_check(qvCODE::qv_cfg& settings);
// Deletes sigs.sqlite and every "*.sqlite" of the status and measurement
// archive folders, logging each file.
void tm_db_reset();
// The output of "fw_printenv -n serial" (at most 400 bytes, as read): true
// with it in out; the first serial read is kept and stands in when a later
// read gives nothing. False, with the failure in the default log, when none
// was ever read.
bool tm_read_device_serial(std::string& out);

// ---- Disturbance records ----

// The IEC 60870-5-103 polling objects say whether disturbance records are
// fetched; the next start makes the disturbance folder's cleaner only then.
void tm_set_dis_records(bool on);
bool tm_dis_records();
// A pass of the disturbance folder's cleaner: false when there is no cleaner
// or a pass runs. Any thread.
bool tm_dis_cleaner_start();
// New limits for the disturbance folder's cleaner (the web configuration);
// false when there is none.
bool tm_dis_cleaner_set_limits(int64_t size_bytes, int count);
