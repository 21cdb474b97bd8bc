// The archives of archive/ behind the runtime core's archive seam
// (core/tm_archive.h): tm_dbi, the base of the status and measurement
// archives with the start and stop protocol and the signals an archive
// reports its state in, and tm_db, the archive as a set of database files.
// Until the archives store values, starting one only marks it started, it
// takes no value from CALC and its reads find nothing.
#pragma once

#include "core/tm_archive.h"
#include "qv/qv_thread.h"

class tm_queue;
class tm_sig;

// Owned by the runtime core, which deletes it after its STOP. START and STOP
// call it on their thread; the stopped flag is guarded by the archive lock.
class tm_dbi : public i_archive {
public:
    // Bound to the core; stopped until started.
    explicit tm_dbi(tm_queue* core);
    ~tm_dbi() override;
    tm_dbi(const tm_dbi&) = delete;
    tm_dbi& operator=(const tm_dbi&) = delete;

    bool is_stopped() override;
    void request_stop() override;

    void set_disk_free_signal(tm_sig* signal) override;
    void set_state_signal(tm_sig* signal) override;
    void set_db_size_signal(tm_sig* signal) override;

    tm_sig* disk_free_signal() const { return disk_free_signal_; }
    tm_sig* state_signal() const { return state_signal_; }
    tm_sig* db_size_signal() const { return db_size_signal_; }

    // No writer yet: the values stay with CALC.
    void push(tm_upd_list& list) override;
    bool value_at_or_before(tm_sig* signal, long long time_ms, muDS& out) override;
    bool value_at_or_after(tm_sig* signal, long long time_ms, muDS& out) override;
    int query_series(tm_archive_query& request) override;
    long long cleanup_stamp() override { return 0; }

    i_archive_query* query() override { return nullptr; }
    i_archive_files* files() override { return nullptr; }

protected:
    // Clears the stopped flag.
    void mark_started();

    tm_queue* core_;

private:
    tm_rmutex lock_;
    bool stopped_ = true;
    tm_sig* disk_free_signal_ = nullptr;
    tm_sig* state_signal_ = nullptr;
    tm_sig* db_size_signal_ = nullptr;
};

// An archive kept in database files; its own file view.
class tm_db : public tm_dbi, public i_archive_files {
public:
    explicit tm_db(tm_queue* core) : tm_dbi(core) {}
    void start(qvCODE::qv_cfg& settings) override;

    i_archive_files* files() override { return this; }
    // No files yet: nothing to copy, nothing listed.
    std::string copy_file(const std::string& source, const std::string& target,
                          qvCODE::i_backupdb_progress* progress) override;
    void list_files(std::list<std::string>& out) override;
};
