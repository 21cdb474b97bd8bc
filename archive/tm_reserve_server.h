// The redundancy owner tm_reserve_server as the server object uses it: the
// guard against a restart loop (the file "timestart" remembers the last
// start) and the node's role, which decides whether the runtime core works
// or waits. The pair protocol with a peer is not part of this object yet: a
// main node works alone and a reserve node waits. This unit registers it as
// the server object's redundancy owner (app/tm_server_parts.h).
#pragma once

#include <string>

#include "app/tm_server_parts.h"
#include "qv/qv_thread.h"

class tm_buff;

// Made and deleted by the server object (start and stop run on the thread
// that starts or stops the server, under its start/stop lock); lock_ guards
// the state and the stopped flag.
class tm_reserve_server : public i_reserve {
public:
    // States of the node.
    enum { state_stopped = 1, state_working = 2, state_reserve = 3, state_unexpected_restart = 6 };

    // Bound to the core (not owned) and the group its threads would run in;
    // stopped.
    tm_reserve_server(tm_buff* core, qvCODE::qv_thread_registry* group);
    ~tm_reserve_server() override;
    tm_reserve_server(const tm_reserve_server&) = delete;
    tm_reserve_server& operator=(const tm_reserve_server&) = delete;

    // Once per process the restart guard: when the previous start lies less
    // than 300 s back, a warning, state 6, true (the server then waits before
    // it restarts). Otherwise, when stopped, the core starts by the mode
    // (work for 0 and 1, wait for 2) and false is returned.
    bool start(const tm_reserve_settings& settings) override;
    // Removes "timestart" (a clean stop is no restart to guard against) and,
    // when running, stops the core. Idempotent.
    void stop() override;
    int state();

    // Forgets that the guard was checked, as in a fresh process. For tests.
    static void forget_guard_checked();
    // The guard's file: "timestart" in the program folder.
    static std::string guard_path();

private:
    // True when the previous start was less than 300 s ago; writes now.
    bool recent_restart();

    tm_buff* core_;
    qvCODE::qv_thread_registry* group_;
    tm_rmutex lock_;
    tm_reserve_settings settings_;
    bool stopped_ = true;
    int state_ = state_stopped;
};
