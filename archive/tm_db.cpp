#include "archive/tm_db.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_sig.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

using qvCODE::qv_exception;
using qvCODE::qvdb_base_sqlite;
using qvCODE::qvdb_exception;
using qvCODE::qvdb_select_sqlite;

namespace {

const long long ns_per_s = 1000000000LL;
// SQLite's result codes for a file that is damaged or is no database; a
// check of a file whose schema it cannot read fails with the generic error.
const int sqlite_error = 1;
const int sqlite_corrupt = 11;
const int sqlite_notadb = 26;
// A refused constraint: the signal already has a row at that time.
const int sqlite_constraint = 19;
// Failed reopenings in a row after which the worker leaves the card, then
// gives up.
const int reopen_tries = 11;

std::atomic<int> process_page_size{0};

// One archive at a time runs its size and disk checks.
tm_rmutex& token_lock() {
    static tm_rmutex* lock = new tm_rmutex;
    return *lock;
}
bool token_free = true;  // under token_lock

// The crash marker is one file for both archives: marking, the check it
// guards, unmarking and the recovery at an open run under this lock, so that
// one archive never takes the other's check for a crash.
tm_rmutex& marker_lock() {
    static tm_rmutex* lock = new tm_rmutex;
    return *lock;
}

// Current files whose integrity and version were checked in this process.
std::mutex& examined_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::set<std::string>& examined() {
    static std::set<std::string>* paths = new std::set<std::string>;
    return *paths;
}
bool first_examination(const std::string& path) {
    std::lock_guard<std::mutex> l(examined_lock());
    return examined().insert(path).second;
}

// Whether both paths name one existing file or folder, however spelled.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool matches(const std::string& pattern, const std::string& name) {
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// The name a crash leaves a file under: its last "arh" becomes "err", or
// "err" is added to a name without one. Folders keep their names.
std::string crashed_name(const std::string& path) {
    const std::string folder = qvCODE::qv_PathPart(path.c_str(), 3);
    std::string name = qvCODE::qv_PathPart(path.c_str(), 4);
    const size_t at = name.rfind("arh");
    if (at == std::string::npos) {
        name += "err";
    } else {
        name.replace(at, 3, "err");
    }
    return folder + name + qvCODE::qv_PathPart(path.c_str(), 8);
}

}  // namespace

tm_db::tm_db(tm_queue* core, int kind, int version) : tm_dbi(core, kind), version_(version) {
    report_temp_zero_ = true;
    if (process_page_size.load() == 0) {
        int size = 0;
        if (!qvCODE::qv_DiskBlockSize(tm_path_db_dir().c_str(), size) || size < 1024) size = 1024;
        int unset = 0;
        process_page_size.compare_exchange_strong(unset, size);
    }
}

tm_db::~tm_db() {
    stop_and_wait();
    tm_rlock l(&lock_);
    close_all_client_cursors();
    db_.close();
}

const char* const tm_db::datetime_view =
    "SELECT datetime(fDT/1000,'unixepoch') || '.' || CASE length(fDT%1000) WHEN 1 THEN '00' WHEN 2 THEN '0' "
    "ELSE "
    "'' END || (fDT%1000) as dtUTC, datetime(datetime(fDT/1000,'unixepoch'),'localtime') || '.' || CASE "
    "length(fDT%1000) WHEN 1 THEN '00' WHEN 2 THEN '0' ELSE '' END || (fDT%1000) as dtLOC, * FROM vMES";

int tm_db::page_size() {
    const int size = process_page_size.load();
    return size ? size : 1024;
}

std::string tm_db::path() {
    tm_rlock l(&lock_);
    return path_;
}

// ---- Hooks of tm_db itself ----

void tm_db::after_rotate() {
    apply_limits();
}

void tm_db::apply_limits() {
    if (tm_db_in_temp()) wal_ = normal_ = false;
}

void tm_db::read_settings(qvCODE::qv_cfg& settings) {
    wal_ = settings.get_int("DB_WAL", 1, true) != 0;
    normal_ = settings.get_int("DB_NORMAL", 1, true) != 0;
    run_period_ns_ = 3600 * ns_per_s;
    disk_period_ns_ = 60 * ns_per_s;
}

void tm_db::read_size_and_count(qvCODE::qv_cfg& settings, const char* size_key, int size_default,
                                const char* count_key, int count_default) {
    size_mb_ = settings.get_int(size_key, size_default, true);
    count_setting_ = settings.get_int(count_key, count_default, true);
    size_kib_ = size_mb_ * 1024;
    file_count_ = count_setting_;
}

bool tm_db::create_schema(qvdb_base_sqlite& db) {
    db.create_table("tLOG",
                    "fNL integer NOT NULL, fD1 integer NOT NULL, fD2 integer NOT NULL, fAC integer NOT NULL",
                    "fNL");
    db.create_table(
        "tSIG",
        "fID integer NOT NULL, fVR VARCHAR(100) NOT NULL, fTP integer NOT NULL, fGR integer NOT NULL, "
        "fNM varchar(100) NOT NULL",
        "fID");
    return false;
}

// ---- Start and the worker ----

void tm_db::start(qvCODE::qv_cfg& settings) {
    if (!is_stopped()) return;
    // A worker that was told to stop may still be in its last cycle.
    wait_worker_end();
    tm_rlock l(&lock_);
    if (!stopped_) return;
    stopped_ = false;
    set_accepting(true);
    read_settings(settings);
    if (settings.changed()) settings.save();
    run_refresh_ns_ = disk_check_ns_ = qvCODE::qv_MonotonicNs();
    // A run begins now, not where the last one stopped: a restart of the
    // core in the same process must not hide the time it was stopped.
    run_start_ms_ = 0;
    prefix_ = qvCODE::qv_PathPart(path_.c_str(), 4);
    set_log_prefix("SQL (" + prefix_ + "): ");
    remove_old_files(false);
    after_rotate();
    open_ = open_current(true) != 0;
    if (!open_ && !tm_db_in_temp()) {
        log_war("инициализация временной БД на старте");
        tm_db_location_select(true);
        after_rotate();
        open_ = open_current(true) != 0;
    }
    if (!open_) {
        set_accepting(false);
        return;
    }
    publish_disk_free(disk_free());
    failures_ = 0;
    {
        std::lock_guard<std::mutex> w(worker_mutex_);
        worker_running_ = true;
    }
    if (qvCODE::qv_ThreadStart(&core_->threads, &tm_db::worker_body, this) != 0) {
        {
            std::lock_guard<std::mutex> w(worker_mutex_);
            worker_running_ = false;
        }
        log_err("не удалось запустить поток архива");
        db_.close();
        open_ = false;
        attached_.clear();
        set_accepting(false);
    }
}

void* tm_db::worker_body(void* self) {
    tm_db* archive = static_cast<tm_db*>(self);
    qvCODE::qv_thread_registry* group = &archive->core_->threads;
    bool failed = false;
    try {
        archive->run();
    } catch (const std::exception& e) {
        archive->log_err(e.what());
        failed = true;
    } catch (...) {
        archive->log_err("исключение в потоке архива");
        failed = true;
    }
    if (failed) {
        tm_rlock l(&archive->lock_);
        archive->db_.close();
        archive->open_ = false;
        archive->attached_.clear();
        if (!archive->stopped_) archive->set_accepting(false);
    }
    archive->worker_ended();
    // The archive may be gone from here on.
    qvCODE::qv_ThreadEnd(group);
}

void tm_db::worker_ended() {
    std::lock_guard<std::mutex> w(worker_mutex_);
    worker_running_ = false;
    worker_cv_.notify_all();
}

void tm_db::wait_worker_end() {
    std::unique_lock<std::mutex> w(worker_mutex_);
    worker_cv_.wait(w, [this] { return !worker_running_; });
}

void tm_db::stop_and_wait() {
    request_stop();
    wait_worker_end();
}

void tm_db::run() {
    std::string name;
    {
        tm_rlock l(&lock_);
        name = "DB:" + qvCODE::qv_PathPart(path_.c_str(), 12);
    }
    core_->register_thread(name.c_str());
    for (;;) {
        // A check due while the other archive holds the token waits for the
        // next cycle: the pause still comes, so nothing spins meanwhile.
        bool checked = false;
        if (qvCODE::qv_MonotonicNs() - disk_check_ns_ > disk_period_ns_ && take_disk_token()) {
            // Given back on every path, or the other archive never checks again.
            struct token_holder {
                ~token_holder() { give_disk_token(); }
            } holding;
            check_size();
            check_disk();
            disk_check_ns_ = qvCODE::qv_MonotonicNs();
            checked = true;
        }
        if (!checked) qvCODE::qv_SleepMs(sleep_ms_);

        tm_rlock l(&lock_);
        try {
            write_pending();
        } catch (const qv_exception& e) {
            log_err(e.what());
            set_state(state_failed);
        }
        if (stopped_ || qvCODE::qv_MonotonicNs() - run_refresh_ns_ > run_period_ns_) {
            try {
                if (db_.is_open()) update_run_row(stopped_);
            } catch (const qv_exception& e) {
                log_err(e.what());
            }
        }
        if (stopped_) {
            db_.close();
            open_ = false;
            attached_.clear();
            return;
        }
        if (state_ != state_failed) continue;
        if (rotate(reason_err)) {
            failures_ = 0;
            continue;
        }
        if (++failures_ < reopen_tries) continue;
        if (tm_db_in_temp()) {
            log_err("не удалось создать временную БД");
            db_.close();
            open_ = false;
            attached_.clear();
            set_accepting(false);
            return;
        }
        log_war("инициализация временной БД");
        tm_db_location_select(true);
        failures_ = 0;
    }
}

bool tm_db::take_disk_token() {
    tm_rlock l(&token_lock());
    if (!token_free) return false;
    token_free = false;
    return true;
}

void tm_db::give_disk_token() {
    tm_rlock l(&token_lock());
    token_free = true;
}

void tm_db::check_size() {
    tm_rlock l(&lock_);
    // A closed archive is reopened by the worker's own cycle.
    if (!open_) return;
    try {
        qvdb_select_sqlite cur(&db_);
        cur.open("PRAGMA page_count;");
        const long long pages = cur.is_closed() ? 0 : cur.get_int64(0);
        cur.close();
        if (pages >= page_limit_) rotate(reason_arh);
    } catch (const qv_exception& e) {
        log_err(e.what());
    }
}

long long tm_db::disk_free() {
    int64_t bytes = 0;
    if (!qvCODE::qv_DiskFree(qvCODE::qv_PathPart(path_.c_str(), 3).c_str(), bytes)) {
        const int error = qvCODE::qv_Errno();
        log_err("НЕ удалось получить размер диска" + qvCODE::qv_StrError(error));
        return 0;
    }
    return bytes;
}

void tm_db::check_disk() {
    tm_rlock l(&lock_);
    const long long free = disk_free();
    publish_disk_free(free);
    if (free == 0) return;
    if (static_cast<double>(free) > 2.5 * size_kib_ * 1024.0) return;
    const bool was_open = open_;
    if (was_open) {
        log_war("чистка диска");
        close_all_client_cursors();
        db_.close();
        open_ = false;
        attached_.clear();
    } else {
        log_war("чистка диска, БД закрыта");
    }
    remove_old_files(true);
    if (was_open) open_ = open_current(false) != 0;
}

// ---- Files ----

std::string tm_db::alias_name(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "arh%03d", number);
    return text;
}

void tm_db::list_in_folder(const std::string& pattern, std::set<std::string>& out) {
    qvCODE::qv_ScanFiles(out, qvCODE::qv_ScanSpec{1, 10000, qvCODE::qv_PathPart(path_.c_str(), 3), pattern});
}

std::string tm_db::archived_name(int reason, long long at) {
    static const char* const reasons[] = {"arh", "err", "old"};
    const std::string folder = qvCODE::qv_PathPart(path_.c_str(), 3);
    // Two rotations within one second would give one name, and the rename
    // would replace the earlier file: the stamp moves on to a free second.
    std::string stamp;
    for (int i = 0; i < 1000; ++i, at += 1000) {
        qvCODE::qv_DateToText(stamp, "%y%m%d%H%M%S", at);
        std::set<std::string> taken;
        list_in_folder(prefix_ + stamp + "*", taken);
        if (taken.empty()) break;
    }
    return folder + prefix_ + stamp + reasons[reason] + ".sqlite";
}

bool tm_db::rename_db_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int error = qvCODE::qv_Errno();
        log_err("не удалось переименовать файл БД:\r\nиз " + from + "\r\n в " + to + "\r\n" +
                qvCODE::qv_StrError(error));
        return false;
    }
    // A log left beside the file belongs to it, not to whatever takes the
    // old name next.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string companion = from + suffix;
        if (qvCODE::qv_FileExists(companion.c_str())) std::rename(companion.c_str(), (to + suffix).c_str());
    }
    return true;
}

int tm_db::delete_db_file(const std::string& path) {
    std::remove((path + "-shm").c_str());
    std::remove((path + "-wal").c_str());
    if (std::remove(path.c_str()) != 0) {
        const int error = qvCODE::qv_Errno();
        log_err("НЕ удалось удалить файл БД: " + path + "\r\n" + qvCODE::qv_StrError(error));
        return 0;
    }
    log_mes("удален файл БД: " + path);
    return 1;
}

int tm_db::store_row(const std::string& sql) {
    try {
        db_.exec(sql);
        return 1;
    } catch (const qvdb_exception& e) {
        if ((e.code & 0xFF) == sqlite_constraint) {
            if (log_duplicates_) log_err(e.what());
            return 0;
        }
        log_err(e.what());
    } catch (const qv_exception& e) {
        log_err(e.what());
    }
    set_state(state_failed);
    return -1;
}

void tm_db::write_snapshot(const std::function<std::string(const tm_sig*)>& row) {
    try {
        tm_rlock values(&core_->signal_mutex);
        db_.exec("BEGIN");
        for (const auto& entry : core_->signals) {
            const tm_sig* s = entry.second;
            if (!keeps(s) || !s->archive_id || s->archive_id->empty() || (s->value.flags & aINIT)) continue;
            db_.exec(row(s));
        }
        update_run_row(false);
        db_.exec("END");
        // What CALC queued before the file was new is in the snapshot
        // already.
        log_duplicates_ = false;
        write_pending();
        log_duplicates_ = true;
    } catch (const qv_exception& e) {
        log_duplicates_ = true;
        log_err(e.what());
    }
}

bool tm_db::is_stray(const std::string& file) {
    const std::string folder = qvCODE::qv_PathPart(file.c_str(), 3);
    const std::string name = qvCODE::qv_PathPart(file.c_str(), 12);
    // Either archive may keep its files in the database folder itself.
    for (const std::string& current : {path_, tm_path_ts_db(), tm_path_ti_db()}) {
        if (!same_file(folder, qvCODE::qv_PathPart(current.c_str(), 3))) continue;
        if (matches(qvCODE::qv_PathPart(current.c_str(), 4) + "*.sqlite", name) ||
            name == "temp_short.sqlite")
            return false;
    }
    for (const std::string& named :
         {tm_path_sigs_db(), tm_path_sigs_back_db(), tm_path_sigs_create_db(), tm_path_sigs_mem_db(),
          tm_path_sigs_mem_create_db(), tm_path_vals_db()}) {
        if (same_file(file, named)) return false;
    }
    return true;
}

void tm_db::remove_old_files(bool all) {
    std::set<std::string> files;
    qvCODE::qv_ScanFiles(files, qvCODE::qv_ScanSpec{1, 10000, tm_path_db_dir(), "*.sqlite"});
    int deleted = 0;
    for (const std::string& f : files) {
        if (is_stray(f)) deleted += delete_db_file(f);
    }
    if (deleted) return;

    files.clear();
    list_in_folder(prefix_ + "*.sqlite", files);
    if (files.empty()) {
        if (all) log_war("нет файлов БД для удаления");
        return;
    }
    // The current file counts but is never deleted; after a rotation it is
    // not there yet, and the new one makes the count.
    long long n = all ? 0 : static_cast<long long>(files.size()) - file_count_;
    for (const std::string& f : files) {
        if (n < 0) break;
        if (f == path_) continue;
        delete_db_file(f);
        --n;
    }
    files_removed();
}

void tm_db::mark_file(const std::string& path) {
    const std::string marker = tm_path_dbtest();
    if (!qvCODE::qv_FileWriteStr(marker.c_str(), path, false)) {
        const int error = qvCODE::qv_Errno();
        log_err("НЕ удалось создать файл: " + marker + "\r\n" + qvCODE::qv_StrError(error));
    }
}

void tm_db::unmark_file() {
    const std::string marker = tm_path_dbtest();
    if (std::remove(marker.c_str()) != 0) {
        const int error = qvCODE::qv_Errno();
        log_err("НЕ удалось удалить файл: " + marker + "\r\n" + qvCODE::qv_StrError(error));
    }
}

void tm_db::recover_marked_file() {
    tm_rlock m(&marker_lock());
    const std::string marker = tm_path_dbtest();
    if (!qvCODE::qv_FileExists(marker.c_str())) return;
    std::string path;
    if (qvCODE::qv_FileRead(marker.c_str(), path, 4096) <= 0) {
        log_err("не удалось прочитать " + marker);
    } else {
        rename_db_file(path, crashed_name(path));
    }
    unmark_file();
}

// ---- Opening ----

int tm_db::check_version(qvdb_base_sqlite& db, const std::string& path) {
    try {
        const int found = db.get_user_version();
        if (found == 0) {
            log_war("БД без версии, установлена версия " + std::to_string(version_) + ": " + path);
            db.set_user_version(version_);
            return 1;
        }
        if (found == version_) return 1;
        log_war("БД устарела, версия " + std::to_string(found) + ": " + path);
        const int result = migrate(db, found, path);
        if (result == 0) log_err("БД обновить версию не удалось: " + path);
        return result;
    } catch (const qv_exception& e) {
        log_err(e.what());
        return 0;
    }
}

void tm_db::set_version(qvdb_base_sqlite& db, int version, const std::string& path) {
    db.set_user_version(version);
    log_mes("БД обновлена до версии " + std::to_string(version) + ": " + path);
}

int tm_db::open_current(bool check) {
    recover_marked_file();
    try {
        db_.set_retry(500, 10);
        log_mes("открытие");
        db_.open(path_);
        db_.pragma("locking_mode", "EXCLUSIVE");
        // Before anything writes: the version check gives a new file its
        // first page, and the page size is fixed from then on.
        const int expected = page_size();
        db_.pragma_int("page_size", expected);
        if (check && first_examination(path_)) {
            log_mes("проверка целостности");
            std::string problem;
            try {
                qvdb_select_sqlite cur(&db_);
                cur.open("PRAGMA integrity_check;");
                if (cur.is_closed()) {
                    log_err("не удалось проверить целостность");
                } else if (cur.get_string(0) != "ok") {
                    problem = cur.get_string(0);
                }
            } catch (const qvdb_exception& e) {
                // A file too damaged to check (no database, a broken page, a
                // schema that cannot be read) is as damaged as one that fails
                // the check: kept aside, and the archive goes on. A busy or
                // unreadable file is not.
                const int code = e.code & 0xFF;
                if (code != sqlite_corrupt && code != sqlite_notadb && code != sqlite_error) throw;
                problem = e.what();
            }
            if (!problem.empty()) {
                log_err("нарушение целостности:\r\n" + problem);
                return rotate(reason_err);
            }
            log_mes("проверка версии БД - текущая версия " + std::to_string(version_));
            int result = 0;
            {
                tm_rlock m(&marker_lock());
                mark_file(path_);
                result = check_version(db_, path_);
                unmark_file();
            }
            if (result == 0) {
                log_err("создание новой БД");
                return rotate(reason_old);
            }
            if (result == 2) {
                log_war("обновление версии частичное - создание новой БД");
                return rotate(reason_arh);
            }
        }

        log_mes("установка параметров");
        db_.set_user_version(version_);
        if (!wal_) {
            db_.journal_delete();
            db_.sync_full();
            db_.pragma("journal_size_limit", "409600");
        } else {
            db_.journal_wal();
            if (normal_) {
                db_.sync_normal();
            } else {
                db_.sync_full();
            }
        }
        int actual = expected;
        {
            qvdb_select_sqlite cur(&db_);
            cur.open("PRAGMA page_size;");
            if (cur.is_closed()) {
                log_err("не удалось получить размер страницы БД.");
            } else {
                actual = cur.get_int(0);
                if (actual != expected) {
                    log_war("размер страницы БД должен быть " + std::to_string(expected) +
                            ", а реальный размер " + std::to_string(actual));
                }
                if (actual < 1024) actual = 1024;
            }
        }
        page_limit_ = size_kib_ / (actual / 1024);
        // Small files checkpoint early, so that the log never outgrows the
        // file's own limit.
        if (wal_ && page_limit_ < 1000) db_.set_wal_threshold(page_limit_);

        log_mes("проверка структуры");
        const bool created = create_schema(db_);
        sync_signals();
        if (run_start_ms_ == 0) run_start_ms_ = qvCODE::qv_NowMs();
        open_run_row();
        write_markers();
        if (created) on_new_file();
        attach_archives();
        set_state(state_open);
        return 1;
    } catch (const qv_exception& e) {
        set_state(state_failed);
        log_err(e.what());
        return 0;
    }
}

int tm_db::check_archived_file(const std::string& path) {
    tm_rlock m(&marker_lock());
    mark_file(path);
    int result = 0;
    try {
        qvdb_base_sqlite file;
        qvCODE::qvdb_close_guard closing(&file);
        file.open(path);
        result = check_version(file, path);
    } catch (const qv_exception& e) {
        log_err(e.what());
        result = 0;
    }
    unmark_file();
    return result;
}

void tm_db::attach_archives() {
    log_mes("привязка архивов");
    attached_.clear();
    db_.allow_attach();
    // The limit granted, not the one before: beyond it every ATTACH fails.
    const int bound = db_.attach_limit();
    std::set<std::string> files;
    list_archived(files);
    for (const std::string& path : files) {
        if (static_cast<int>(attached_.size()) >= bound) break;
        if (check_archived_file(path) == 0) continue;
        const std::string alias = alias_name(static_cast<int>(attached_.size()) + 1);
        // A file that cannot be attached (a schema or an encoding SQLite
        // refuses) keeps only itself out, not every newer file.
        try {
            qvdb_select_sqlite cur(&db_);
            cur.open("ATTACH DATABASE ?1 AS " + alias, {path});
        } catch (const qv_exception& e) {
            log_err(e.what());
            continue;
        }
        attached_.emplace_back(alias, path);
        log_mes("архив '" + alias + "' : " + path);
    }
    if (attached_.empty()) log_mes("архивов нет");

    std::string list = "CREATE TEMP VIEW vLIST AS\r\nSELECT *, 'main' as fDB FROM vMES";
    std::string runs = "CREATE TEMP VIEW vLOG AS\r\nSELECT *, 'main' as fDB FROM tLOG";
    for (const auto& [alias, path] : attached_) {
        bool whole = true;
        try {
            for (const auto& [kind, name] :
                 {std::make_pair("view", "vMES"), std::make_pair("table", "tLOG")}) {
                if (db_.exists_in(name, kind, alias)) continue;
                log_err(std::string("Ненайден ") + kind + " " + alias + "." + name);
                whole = false;
                break;
            }
        } catch (const qv_exception& e) {
            log_err(e.what());
            whole = false;
        }
        if (!whole) continue;
        list += "\r\nUNION ALL\r\nSELECT *, '" + alias + "' as fDB FROM " + alias + ".vMES";
        runs += "\r\nUNION ALL\r\nSELECT *, '" + alias + "' as fDB FROM " + alias + ".tLOG";
    }
    db_.exec(list);
    db_.exec(runs);
}

int tm_db::rotate(int reason) {
    if (db_.is_open() && !run_number_.empty()) {
        try {
            update_run_row(true);
        } catch (const qv_exception& e) {
            log_err(e.what());
        }
    }
    run_number_.clear();
    close_all_client_cursors();
    // The moved file keeps no log of its own beside it.
    if (db_.is_open()) {
        try {
            db_.journal_delete();
            db_.sync_full();
        } catch (const qv_exception& e) {
            log_err(e.what());
        }
    }
    db_.close();
    open_ = false;
    attached_.clear();

    const std::string name = archived_name(reason, qvCODE::qv_NowMs());
    if (reason == reason_arh) {
        log_mes("Файл БД в архив: " + name);
    } else if (reason == reason_err) {
        log_err("Файл БД с ошибками: " + name);
    } else {
        log_war("Файл БД старой версии: " + name);
    }
    rename_db_file(path_, name);
    remove_old_files(false);
    after_rotate();
    open_ = open_current(false) != 0;
    return open_ ? 1 : 0;
}

// ---- Copies ----

void tm_db::list_files(std::list<std::string>& out) {
    tm_rlock l(&lock_);
    if (path_.empty()) return;
    std::set<std::string> files;
    list_archived(files);
    out.insert(out.end(), files.begin(), files.end());
    out.push_back(path_);
}

std::string tm_db::copy_file(const std::string& source, const std::string& target,
                             qvCODE::i_backupdb_progress* progress) {
    tm_rlock l(&lock_);
    log_mes("копирование " + source + " в " + target);
    const auto not_found = [&] {
        const std::string text = "не найден файл: " + source;
        log_err(text);
        return text;
    };
    // Only the archive's own files leave through here, whatever path a
    // request names.
    std::list<std::string> files;
    list_files(files);
    if (std::find(files.begin(), files.end(), source) == files.end()) return not_found();
    if (!open_) {
        if (qvCODE::qv_FileCopy(source.c_str(), target.c_str())) return "";
        const std::string text = "Не удалось скопировать файл'" + source + "' в '" + target + "'";
        log_err(text);
        return text;
    }
    std::string schema;
    if (source == path_) {
        schema = "main";
    } else {
        for (const auto& [alias, path] : attached_) {
            if (path == source) schema = alias;
        }
    }
    if (schema.empty()) return not_found();
    try {
        db_.backup(schema.c_str(), target.c_str(), progress);
    } catch (const qv_exception& e) {
        log_err(e.what());
        return e.what();
    }
    return "";
}

// ---- tm_db_list ----

tm_db_list::tm_db_list(tm_db* archive) : archive_(archive), db_(&archive->db()) {}

tm_db_list::~tm_db_list() = default;

bool tm_db_list::no_clients() {
    tm_rlock l(&list_lock_);
    return clients_.empty();
}

bool tm_db_list::take_text(const void* client, std::string& out) {
    tm_rlock l(&list_lock_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    if (!it->second.empty()) {
        out = std::move(it->second);
        it->second.clear();
    }
    return true;
}

void tm_db_list::append_to_all(const std::string& text) {
    tm_rlock l(&list_lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        const void* client = it++->first;
        append_to(client, text);
    }
}

void tm_db_list::append_to(const void* client, const std::string& text) {
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    if (it->second.size() + text.size() <= max_pending) {
        it->second += text;
        return;
    }
    archive_->log_war("веб-клиент не забирает данные, клиент отключен (" + std::to_string(it->second.size()) +
                      " байт)");
    clients_.erase(it);
}
