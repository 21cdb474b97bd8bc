// The redundancy owner tm_reserve_server: two installations of the gateway
// run as a main and a reserve joined by the pair link (TCP on "RES_PORT",
// TLS when its files are set), and only one of them runs its runtime core in
// work mode. The owner decides the node's role, owns the link's transport
// and makes the protocol engines of archive/tm_reserve.h for each connection,
// runs the watch threads "main" and "reserve", and guards against a restart
// loop with the file "timestart". This unit registers it as the server
// object's redundancy owner (app/tm_server_parts.h).
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "app/tm_server_parts.h"
#include "qv/qv_buf.h"
#include "qv/qv_tcp.h"
#include "qv/qv_thread.h"

class tm_buff;

// Made and deleted by the server object, which calls start and stop on the
// thread that starts or stops the server and deletes it only once its
// thread group is empty (the transport's and the watch threads are in it).
// create runs on the transport's threads, the engines call back from their
// connections' threads and the watch threads run on their own. lock_ (the
// pair mutex) guards the stopped flag, the settings, the watch, its stamp,
// the watch threads' flags and the warnings given; run_mutex_ serialises the
// core's starts and stops. Lock order: run_mutex_, then lock_, then the
// core's locks; lock_ is never held while the core starts or stops.
class tm_reserve_server : public i_reserve, public qvCODE::qv_buf_parser_factory {
public:
    // Redundancy states (the core's first reserve_state byte).
    enum {
        state_stopped = 1,
        state_working = 2,    // main, single, or a reserve that took over
        state_reserve = 3,    // a reserve that waits, told to stop or connected
        state_wait_main = 4,  // a reserve whose watch runs
        state_unexpected_restart = 6
    };
    // What the reserve's watch waits for.
    enum { watch_none = 0, watch_main = 1, watch_stop = 2 };

    // Bound to the core (not owned) and the group its threads run in;
    // stopped, state 1, peer link 0.
    tm_reserve_server(tm_buff* core, qvCODE::qv_thread_registry* group);
    // stop; the transport goes with the object.
    ~tm_reserve_server() override;
    tm_reserve_server(const tm_reserve_server&) = delete;
    tm_reserve_server& operator=(const tm_reserve_server&) = delete;

    // Once per process the restart guard: when the previous start lies less
    // than 300 s back, a warning, state 6, true (the server then waits before
    // it restarts), nothing started. Otherwise, when stopped, the role of
    // "RES_ACTIVE": 0 works alone; 1 listens for the reserve and works once
    // one has been told to stop or none came within the time-out; 2
    // connects to the main, waits in wait mode, and with a loaded
    // configuration takes over when no main has told it to stop within the
    // time-out. False.
    bool start(const tm_reserve_settings& settings) override;
    // Removes "timestart" (a clean stop is no restart to guard against) and,
    // when running: state 1, peer link 0, the core and the transport
    // stopped. Idempotent.
    void stop() override;

    // ---- The transport's factory (its threads) ----

    // The main's engine for a connection from peer, the reserve's for a
    // connection to the main; null refuses the connection: on the main a
    // peer from "RES_ADDR2" (silently) and a second reserve.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    qvCODE::qv_log* log() override;
    std::string name() override { return "RES"; }

    // ---- For the engines and the watch threads ----

    // Puts the core into work (0) or wait (1) mode: nothing when it already
    // runs so; a core in the other mode is stopped first; a reserve going to
    // wait mode first closes the drivers' cached connections. Nothing once
    // stopped.
    void run(int mode);
    // Writes the redundancy state and the peer link into the core.
    void set_state(int state, int link);
    // The core's redundancy state and peer link.
    int state();
    int link();
    // True when the redundancy state is 2.
    bool is_working();
    // The main told this reserve to stop working: state 3, watch 2.
    void stop_requested();
    // The reserve waits for the main again: state 4, watch 1 from now.
    void wait_for_main();
    // A main's engine began (peer link 2; false when another one holds the
    // link, logged, or silently once stopped) or went (peer link 1; when
    // the core does not work yet, the main's watch runs again from now).
    bool main_engine_made();
    void main_engine_gone();
    // A reserve's engine went: it waits for the main again (not once stopped).
    void reserve_engine_gone();
    // The server, to restart it; null before start.
    i_restart* server();
    // True the first time a warning with this key is asked for.
    bool warn_once(const std::string& key);

    // Forgets that the guard was checked, as in a fresh process. For tests.
    static void forget_guard_checked();
    // The guard's file: "timestart" in the program folder.
    static std::string guard_path();

protected:
    // The core's run state and its start and stop, under run_mutex_; the
    // link's transport (client: the reserve's); the watch thread of the role
    // (false when it could not start). Tests replace them to watch the
    // decisions without a core, a socket or a thread.
    virtual bool core_running();
    virtual void core_start(bool wait);
    virtual void core_stop();
    virtual void start_link(const qvCODE::qv_tcp_settings& link, bool client);
    virtual bool start_watch(bool main);

    tm_buff* core_;

private:
    // run, or with only_when_stopped nothing unless the core is stopped.
    void switch_core(int mode, bool only_when_stopped);
    // True when the previous start was less than 300 s ago; writes now.
    bool recent_restart();
    // The TLS block of the settings' files; false (logged) when they are set
    // only in part. Leaves the block unused when none is set.
    bool make_tls(const tm_reserve_settings& settings);
    static void* main_body(void* self);
    static void* reserve_body(void* self);
    // The body of a watch thread: a pass every 100 ms until one says to end.
    [[noreturn]] void watch(const char* name, bool (tm_reserve_server::*pass)());
    // One pass of each watch: false when the thread ends.
    bool main_pass();
    bool reserve_pass();

    qvCODE::qv_thread_registry* group_;
    tm_rmutex lock_;
    tm_rmutex run_mutex_;
    tm_reserve_settings settings_;
    bool stopped_ = true;
    int watch_ = watch_none;
    long long watch_stamp_ = 0;
    bool main_thread_ = false;
    std::set<std::string> warned_;
    // The mode the core was last started in by run: 0 work, 1 wait.
    std::atomic<int> core_mode_{-1};
    std::unique_ptr<qvCODE::qv_tcp> transport_;
    // The TLS block and its files; they outlive the transport's connections.
    bool tls_on_ = false;
    qvCODE::qv_tls_settings tls_;
    std::string ca_file_;
    std::string cert_file_;
    std::string key_file_;
};
