// The archives as the runtime core sees them: tm_dbi, the base of the status
// and measurement archives with the start and stop protocol and the signals
// an archive reports its state in, and tm_db, the archive as a set of
// database files. The runtime core makes both archives at its first START in
// work mode, starts them while they are stopped and asks them to stop at
// STOP. Until the archives store values, starting one only marks it started.
#pragma once

#include "qv/qv_thread.h"

namespace qvCODE {
class qv_cfg;
}

class tm_queue;
class tm_sig;

// Owned by the runtime core, which deletes it after its STOP. START and STOP
// call it on their thread; the stopped flag is guarded by the archive lock.
class tm_dbi {
public:
    // Bound to the core; stopped until started.
    explicit tm_dbi(tm_queue* core);
    virtual ~tm_dbi();
    tm_dbi(const tm_dbi&) = delete;
    tm_dbi& operator=(const tm_dbi&) = delete;

    // Starts the archive with the server's settings (all.cfg).
    virtual void start(qvCODE::qv_cfg& settings) = 0;
    // True from construction until started, and after request_stop.
    bool is_stopped();
    // Sets the stopped flag; the archive's work ends by itself.
    void request_stop();

    // Where the archive reports the free space of its disk (status archive
    // only), its state and its size; null for none. Not owned.
    void set_size_signal(tm_sig* signal);
    void set_state_signal(tm_sig* signal);
    void set_aux_signal(tm_sig* signal);

    tm_sig* size_signal() const { return size_signal_; }
    tm_sig* state_signal() const { return state_signal_; }
    tm_sig* aux_signal() const { return aux_signal_; }

protected:
    // Clears the stopped flag.
    void mark_started();

    tm_queue* core_;

private:
    tm_rmutex lock_;
    bool stopped_ = true;
    tm_sig* size_signal_ = nullptr;
    tm_sig* state_signal_ = nullptr;
    tm_sig* aux_signal_ = nullptr;
};

// An archive kept in database files; the runtime core's file view of both
// archives.
class tm_db : public tm_dbi {
public:
    explicit tm_db(tm_queue* core) : tm_dbi(core) {}
    void start(qvCODE::qv_cfg& settings) override;
};
