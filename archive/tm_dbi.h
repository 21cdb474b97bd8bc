// tm_dbi, the base of the status and measurement archives as the rest of the
// server sees them behind the runtime core's archive seam (core/tm_archive.h):
// the archive lock, the start and stop protocol, the state code with the
// signals it is published in, the queue CALC hands changed values into, and
// the reads over the archive's view vLIST (a value at or around a time, the
// series of one signal, the CSV lines of the CRQ service). The archive as a
// set of files and its worker thread are tm_db (archive/tm_db.h).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/tm_archive.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"
#include "qv/qvdb.h"

class tm_queue;
class tm_sig;

// One CRQ archive request, filled by the CRQ service: the lines of one signal
// between from and to (ms, both inclusive) are appended to *out.
struct tm_crq_query {
    std::string* out = nullptr;  // not owned
    tm_sig* sig = nullptr;       // its name and precision are used; not owned
    long long from = 0;
    long long to = 0;
    // strftime pattern; "%V" stands for the milliseconds.
    std::string time_format;
    // The answer stops after the first line that takes *out past this length.
    int limit = 0;
    std::string prefix;
    // Seconds west of UTC, used unless local_time is set.
    int zone = 0;
    bool local_time = false;
};

// The archive's code of a value's status word as ",%u": 0 plain, +1 invalid
// (aBAD), +0x4000 by hand (aHAND), +0x8000 substituted by hand (aREPL with
// aHAND) or +0x28000 substituted (aREPL alone).
std::string tm_db_state_code_text(uint32_t flags);

// Owned by the runtime core (through the factory), which deletes it after its
// STOP. The core's START and STOP run the protocol on their thread, CALC calls
// push, the reads come from any thread (scripts, history reads, the CRQ
// service, the web side), the worker thread of tm_db writes.
// lock_ (the archive lock) guards the connection and every field below it;
// queue_lock_ guards the queue and is never held with lock_ by CALC.
// Lock order: lock_ > the core's signal_mutex > the core's user records > the
// list lock of the archive's web query object; lock_ > queue_lock_.
class tm_dbi : public i_archive {
public:
    // Codes of set_state.
    enum { state_failed = 0, state_open = 1, state_new = 2 };

    // kind 0: the status archive ("ts"), 1: the measurement archive ("ti").
    // Opens the log "tm_db" + kind in the temporary logs folder.
    tm_dbi(tm_queue* core, int kind);
    ~tm_dbi() override;
    tm_dbi(const tm_dbi&) = delete;
    tm_dbi& operator=(const tm_dbi&) = delete;

    // The archive's connection; used under lock_.
    virtual qvCODE::qvdb_base_sqlite& db() = 0;
    // The worker loop; returns when the worker ends.
    virtual void run() = 0;

    bool is_stopped() override;
    void request_stop() override;
    void set_disk_free_signal(tm_sig* signal) override;
    void set_state_signal(tm_sig* signal) override;
    void set_db_size_signal(tm_sig* signal) override;

    // Splices the list into the queue; the list is left empty. While the
    // archive runs no worker after its failures the list is left as it is
    // (dropped by CALC), with one WAR until the archive runs again.
    void push(tm_upd_list& list) override;

    // The newest stored row of the signal at or before time_ms, or the oldest
    // at or after it, over every attached file: false when there is none, on
    // a database error (logged) and while the archive is closed.
    bool value_at_or_before(tm_sig* signal, long long time_ms, muDS& out) override;
    bool value_at_or_after(tm_sig* signal, long long time_ms, muDS& out) override;
    // At most max_rows + 1 rows of the request's signal, oldest first: 0 when
    // the rows ended, 1 when the bound cut them, 2 on a database error
    // (logged) and while the archive is closed.
    int query_series(tm_archive_query& request) override;
    // The CRQ lines of the request: 1 when the rows ended or the answer was
    // cut at its limit; 0 on a database error or while the archive is
    // closed, with the error text as the whole output.
    int query_crq_csv(tm_crq_query& request);
    long long cleanup_stamp() override { return cleanup_stamp_.load(); }
    // An archive without web queries; the two archives give their own.
    i_archive_query* query() override { return nullptr; }

    // The state code (state_*), read under the lock.
    int state();
    // "ts" or "ti".
    const std::string& kind_text() const { return kind_; }
    tm_sig* disk_free_signal();
    tm_sig* state_signal();
    tm_sig* db_size_signal();
    // Lines of the archive's own log, with its prefix; any thread.
    void log_mes(const std::string& text);
    void log_war(const std::string& text);
    void log_err(const std::string& text);

protected:
    // Stores the code; a change is published in the state signal (0 while
    // the databases live in the temporary folder and report_temp_zero_ is
    // set). The caller may hold lock_.
    void set_state(int code);
    // For a writer that found the queue empty: "SELECT 1" once every
    // keep_alive_period_ calls, so that the connection is used now and then.
    // Throws what the statement throws. Caller holds lock_.
    void keep_alive();
    // Closes and forgets the history cursor of one web client, or of all.
    // Caller holds lock_.
    void close_client_cursor(const void* client);
    void close_all_client_cursors();
    // The client's history cursor; with make a new one on the connection in
    // place of the old. Null when the client has none. Caller holds lock_.
    qvCODE::qvdb_select* client_cursor(const void* client, bool make);
    // The first row of the query as {fVL, fST, fDT}: false without a row, on
    // an error (logged) and while closed.
    bool query_value(const std::string& sql, const qvCODE::qvdb_params& params, muDS& out);
    // Moves the whole queue to the end of out. The writer calls it under lock_.
    void take_queue(tm_upd_list& out);
    // A writer's first step: take_queue, and for an empty queue the
    // keep-alive (false); otherwise the keep-alive count starts again (true).
    // Throws what keep_alive throws.
    bool take_batch(tm_upd_list& out);
    // Whether the signal belongs to this archive by its kind.
    bool keeps(const tm_sig* signal) const;

    // Run rows of tLOG: a new row for run_start_ms_; the refresh of its fD2
    // (with the stop mark also fAC = 1, the next run starting now, and the
    // row closed). Caller holds lock_; both throw qvdb_exception.
    void open_run_row();
    void update_run_row(bool stop_mark);
    // Gives every archived signal of this archive its tSIG id, adding a row
    // for a signal new or changed in name, kind, group or description; the
    // live markers are none.
    void sync_signal_table();
    int max_signal_id();
    void insert_signal_row(int id, tm_sig* signal);

    // Queue acceptance: off while no worker will take the queue after the
    // archive failed; on again at the next start.
    void set_accepting(bool on);
    // The clean-up stamp the measurement archive keeps for the meters.
    void note_cleanup(long long ms) { cleanup_stamp_.store(ms); }

    // The text in front of every line of the archive's own.
    void set_log_prefix(const std::string& prefix);

    tm_queue* core_;
    const std::string kind_;
    tm_rmutex lock_;

    bool open_ = false;
    // Rows refused by the primary key are logged.
    bool log_duplicates_ = true;
    long long run_start_ms_ = 0;
    long long run_refresh_ns_ = 0;
    // Decimal tLOG number of the open run row; empty without one.
    std::string run_number_;
    int state_ = state_new;
    // The worker's pause between cycles.
    int sleep_ms_ = 100;
    int keep_alive_period_ = 200;
    int keep_alive_count_ = 200;
    bool report_temp_zero_ = false;
    qvCODE::qv_log log_;
    bool stopped_ = true;
    long long disk_check_ns_ = 0;
    // Signals that are archived nowhere but watched live: their empty id
    // holder makes CALC hand their changes to this archive, which never
    // stores them. Kept, like the holders, as long as the signals.
    std::set<const tm_sig*> markers_;

private:
    std::string prefixed(const std::string& text);

    // Only the status archive publishes free space; the size signal is kept
    // for whoever reads it.
    tm_sig* disk_free_signal_ = nullptr;
    tm_sig* state_signal_ = nullptr;
    tm_sig* db_size_signal_ = nullptr;

    // A leaf: CALC logs through it without the archive lock.
    std::mutex prefix_lock_;
    std::string log_prefix_;

    tm_rmutex queue_lock_;
    tm_upd_list queue_;
    bool accepting_ = true;
    bool drop_warned_ = false;

    // Web client -> its open history cursor (owned).
    std::map<const void*, std::unique_ptr<qvCODE::qvdb_select>> client_cursors_;
    std::atomic<long long> cleanup_stamp_{0};
};
