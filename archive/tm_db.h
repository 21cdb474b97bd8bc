// tm_db, an archive kept in SQLite files: the current file and its
// time-stamped archived ("arh"), damaged ("err") and outdated ("old")
// successors in the archive's folder, rotation by size, deletion by count and
// when the disk runs low, the open with its crash-marker recovery, integrity
// and version checks and SQLite settings, the archived files attached behind
// the TEMP views vLIST and vLOG, the worker thread that writes the queue, and
// the copy of archive files for the web backup. The status and measurement
// archives (archive/tm_dbts.h) derive from it and give it their schema; also
// tm_db_list, the base of their web query objects.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/tm_dbi.h"

namespace qvCODE {
class qv_cfg;
}

// Owned as tm_dbi. The worker thread ("DB:" + file name, in the runtime
// core's thread group) runs from a start that opened a file until a stop, or
// until it gives up after its failures. lock_ guards everything below; the
// process-wide disk-check token, crash-marker lock and examined paths have
// locks of their own (lock order: token > lock_ > marker lock).
// A derived archive's destructor calls stop_and_wait first, so that no worker
// calls its hooks after it is gone.
class tm_db : public tm_dbi, public i_archive_files {
public:
    // Reasons of a rotation, as in the names they give.
    enum { reason_arh = 0, reason_err = 1, reason_old = 2 };

    // kind as tm_dbi; version: the schema version in user_version.
    tm_db(tm_queue* core, int kind, int version);
    ~tm_db() override;

    qvCODE::qvdb_base_sqlite& db() override { return db_; }
    // Under lock_, when stopped: reads the settings (missing keys written
    // back), deletes old files, applies the limits, opens the current file
    // (in the temporary folder when the card fails) and starts the worker.
    // An archive that opens nothing stays started without a worker. Waits
    // first for a worker that has not seen its stop yet.
    void start(qvCODE::qv_cfg& settings) override;
    void run() override;

    i_archive_files* files() override { return this; }
    // Copies a file that list_files names: online backup while the archive
    // is open, a file copy while closed. "" on success, else the error text
    // (also logged); "не найден файл: " + source for any other path.
    std::string copy_file(const std::string& source, const std::string& target,
                          qvCODE::i_backupdb_progress* progress) override;
    // The archived files in name order, then the current file.
    void list_files(std::list<std::string>& out) override;

    // The current file's path.
    std::string path();
    // vMESdt of both archives: vMES with the time as text, UTC and local.
    static const char* const datetime_view;
    // The page size the archives create files with: the block size of the
    // database folder's file system (at least 1024), fixed by the first
    // archive made.
    static int page_size();

protected:
    // ---- What each archive adds; called under lock_ ----
    // The version check's upgrade of a file of an older version: 0 failed, 1
    // upgraded in place, 2 upgraded and to be archived.
    virtual int migrate(qvCODE::qvdb_base_sqlite& db, int old_version, const std::string& path) = 0;
    // After the current file moved away (and at start): apply_limits.
    virtual void after_rotate();
    // The tables tLOG and tSIG when missing; an archive adds its own and
    // answers whether its value table was created.
    virtual bool create_schema(qvCODE::qvdb_base_sqlite& db);
    virtual void sync_signals() = 0;
    virtual void write_markers() = 0;
    virtual void on_new_file() = 0;
    // The archived files to attach, in name order.
    virtual void list_archived(std::set<std::string>& out) = 0;
    virtual void publish_disk_free(long long bytes) = 0;
    // Writes the queue in one transaction; throws qv_exception on a database
    // error.
    virtual void write_pending() = 0;
    virtual void files_removed() {}
    // Clears WAL and NORMAL in the temporary folder; an archive then sets
    // path_, size_kib_ and file_count_ from its settings.
    virtual void apply_limits();
    // DB_WAL and DB_NORMAL; an archive reads its own keys after them.
    virtual void read_settings(qvCODE::qv_cfg& settings);
    // For read_settings: the file size (MiB) and count under an archive's
    // keys (missing keys written back with the defaults), also as the limits
    // in force until apply_limits.
    void read_size_and_count(qvCODE::qv_cfg& settings, const char* size_key, int size_default,
                             const char* count_key, int count_default);

    // ---- The engine; callers hold lock_ ----
    // Opens path_: 1 when open and working. check: the integrity and version
    // checks (once per path in the process).
    int open_current(bool check);
    // Closes the current file, moves it to its archived name for the reason,
    // deletes old files and opens a new current file: its result.
    int rotate(int reason);
    // Strays in the database folder first; otherwise this archive's oldest
    // files beyond the file count (all: the oldest file but the current).
    void remove_old_files(bool all);
    void check_size();
    void check_disk();
    // Free bytes on the archive's file system; 0 when that cannot be read.
    long long disk_free();
    // 0 failed, 1 current or upgraded, 2 upgraded but to be archived.
    int check_version(qvCODE::qvdb_base_sqlite& db, const std::string& path);
    // Sets user_version as one upgrade step's last act.
    void set_version(qvCODE::qvdb_base_sqlite& db, int version, const std::string& path);
    void attach_archives();
    int check_archived_file(const std::string& path);
    void recover_marked_file();
    void mark_file(const std::string& path);
    void unmark_file();
    // Renames a database file with its "-wal" and "-shm"; false (logged) on
    // failure.
    bool rename_db_file(const std::string& from, const std::string& to);
    // Deletes a database file with its "-wal" and "-shm": 1, or 0 (logged).
    int delete_db_file(const std::string& path);
    // The archived name for a reason with the time stamp of at_ms (local
    // time), moved on to a free second when taken.
    std::string archived_name(int reason, long long at_ms);

    // One row of a writer's batch: 1 stored; 0 refused as a second row of
    // the signal at that time (logged while log_duplicates_ is set); -1 any
    // other error (logged, the state failed: the batch ends there).
    int store_row(const std::string& sql);
    // A new file's first rows, by on_new_file: under the core's signal lock,
    // in one transaction, the statement row gives for the current value of
    // every signal of this archive with an archive id and a value since
    // start; then the queue, whose repeats of these rows go unlogged. What
    // fails is logged.
    void write_snapshot(const std::function<std::string(const tm_sig*)>& row);
    // "arh001", "arh002", ...
    static std::string alias_name(int number);
    // Adds the files of the archive's folder whose names match the pattern.
    void list_in_folder(const std::string& pattern, std::set<std::string>& out);

    // For the destructors of derived archives: sets the stop and waits until
    // the worker has ended.
    void stop_and_wait();
    // The process-wide disk-check token: true when taken, false while the
    // other archive holds it.
    static bool take_disk_token();
    static void give_disk_token();

    // Settings as read, and the limits in force (apply_limits).
    int size_mb_ = 10;
    int count_setting_ = 10;
    int size_kib_ = 10240;
    int file_count_ = 10;
    long long run_period_ns_ = 3600LL * 1000000000LL;
    long long disk_period_ns_ = 60LL * 1000000000LL;
    bool wal_ = true;
    bool normal_ = true;
    std::string path_;
    std::string prefix_;
    int page_limit_ = 0;
    const int version_;
    qvCODE::qvdb_base_sqlite db_;
    // (alias, path) of the attached files, in alias order.
    std::vector<std::pair<std::string, std::string>> attached_;

private:
    static void* worker_body(void* self);
    void worker_ended();
    void wait_worker_end();
    // Whether a file directly in the database folder belongs to no archive
    // and to none of the system's named databases.
    bool is_stray(const std::string& file);

    int failures_ = 0;
    std::mutex worker_mutex_;
    std::condition_variable worker_cv_;
    bool worker_running_ = false;
};

// Base of the web query objects of an archive: the web clients with the text
// each has waiting. Part of its archive, which it keeps; the web side's
// threads and the archive's writer call it; list_lock_ guards clients_ and
// is taken inside the archive's lock.
class tm_db_list {
public:
    explicit tm_db_list(tm_db* archive);
    // 0 the status archive's event queries, 1 the measurement history.
    virtual int kind() const = 0;
    virtual ~tm_db_list();
    tm_db_list(const tm_db_list&) = delete;
    tm_db_list& operator=(const tm_db_list&) = delete;

    // A web client's waiting text at most, bytes: one that stops taking its
    // text is dropped rather than left to fill the memory.
    static constexpr size_t max_pending = 4u << 20;

    // True when no client is registered.
    bool no_clients();
    // Moves the client's waiting text, when there is any, into out in place
    // of what it held: false when the client has no entry (out untouched).
    bool take_text(const void* client, std::string& out);
    // Appends the text to every client's waiting text; a client whose text
    // would pass max_pending loses its entry (a WAR), so that its next
    // take_output answers false and the web side reconnects.
    void append_to_all(const std::string& text);

protected:
    // Appends the text to the client's waiting text when it has an entry,
    // under the cap of append_to_all. Caller holds list_lock_.
    void append_to(const void* client, const std::string& text);

    std::map<const void*, std::string> clients_;
    tm_rmutex list_lock_;
    tm_db* archive_;
    qvCODE::qvdb_base_sqlite* db_;
};
