#include "qv/qvdb.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"

namespace qvCODE {

namespace {

const int ATTACH_WANTED = 120;

bool busy(int code) {
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int clamp_retry(int v) {
    return v < 1 ? 1 : (v > 1000 ? 1000 : v);
}

// A schema name as an SQL identifier; names cannot be bound.
std::string quote_name(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        q += c;
        if (c == '"') q += '"';
    }
    return q + "\"";
}

void warn_stderr(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::atomic<qvdb_warning_hook> warning_hook{nullptr};

void warn(const std::string& text) {
    qvdb_warning_hook hook = warning_hook.load();
    (hook ? hook : warn_stderr)(text);
}

std::string error_text_of(const std::string& file, int code, const char* message) {
    return "\n" + file + "\n SQL error: (" + std::to_string(code) + ") " + message;
}

}  // namespace

void qvdb_set_warning_hook(qvdb_warning_hook hook) {
    warning_hook.store(hook);
}

qvdb_close_guard::~qvdb_close_guard() {
    if (!db_) return;
    try {
        db_->close();
    } catch (...) {
    }
}

qvdb_cursor_close_guard::~qvdb_cursor_close_guard() {
    if (!cursor_) return;
    try {
        cursor_->close();
    } catch (...) {
    }
}

// ---- connection

qvdb_base_sqlite::~qvdb_base_sqlite() {
    qvdb_base_sqlite::close();
}

std::string qvdb_base_sqlite::error_text() const {
    return error_text_of(file_, code_, db_ ? sqlite3_errmsg(db_) : "database is not open");
}

void qvdb_base_sqlite::fail(const std::string& head, const std::string& tail) const {
    throw qvdb_exception(head + error_text() + tail, code_);
}

void qvdb_base_sqlite::need_handle(const std::string& head, const std::string& tail) const {
    if (db_) return;
    // SQLite dereferences a null handle in most calls.
    throw qvdb_exception(head + error_text_of(file_, SQLITE_MISUSE, "database is not open") + tail,
                         SQLITE_MISUSE);
}

void qvdb_base_sqlite::open(const std::string& file) {
    close();
    file_ = file;
    code_ = sqlite3_open(file.c_str(), &db_);
    if (code_ == SQLITE_OK) return;
    const int code = code_;
    const std::string text = "Can't open database: " + error_text();
    close();
    code_ = code;
    throw qvdb_exception(text, code);
}

int qvdb_base_sqlite::close() {
    if (!db_) return 0;
    for (qvdb_select_sqlite* c : cursors_) c->drop_statement(true);
    finalize_statements();
    // Every statement of this layer is finalized and backups finish inside
    // backup(), so the handle goes at once; _v2 never leaves it half open.
    code_ = sqlite3_close_v2(db_);
    db_ = nullptr;
    return code_;
}

void qvdb_base_sqlite::exec(const std::string& sql) {
    if (!db_) need_handle("exec()", "\n" + sql);
    for (int attempt = 1;; ++attempt) {
        code_ = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        if (code_ == SQLITE_OK) return;
        if (!busy(code_) || attempt >= retries_) break;
        pause_ms(retry_ms_);
    }
    fail("exec()", "\n" + sql);
}

qvdb_base_sqlite::cached_statement* qvdb_base_sqlite::take_statement(const std::string& sql) {
    for (auto it = statements_.begin(); it != statements_.end(); ++it) {
        if (it->in_use || it->sql != sql) continue;
        it->in_use = true;
        statements_.splice(statements_.begin(), statements_, it);
        return &statements_.front();
    }
    return nullptr;
}

qvdb_base_sqlite::cached_statement* qvdb_base_sqlite::keep_statement(const std::string& sql,
                                                                     sqlite3_stmt* stmt) {
    // A second cursor on a text that runs elsewhere keeps its own statement:
    // one kept per text is enough.
    if (statement_kept(sql)) return nullptr;
    if (statements_.size() >= qvdb_statement_cache) {
        auto unused = statements_.end();
        for (auto it = statements_.begin(); it != statements_.end(); ++it) {
            if (!it->in_use) unused = it;
        }
        // Every kept statement runs in a cursor now.
        if (unused == statements_.end()) return nullptr;
        sqlite3_finalize(unused->stmt);
        statements_.erase(unused);
    }
    statements_.push_front(cached_statement{sql, stmt, true});
    return &statements_.front();
}

void qvdb_base_sqlite::release_statement(cached_statement* entry, bool bad) {
    for (auto it = statements_.begin(); it != statements_.end(); ++it) {
        if (&*it != entry) continue;
        if (bad) {
            sqlite3_finalize(it->stmt);
            statements_.erase(it);
        } else {
            it->in_use = false;
        }
        return;
    }
}

bool qvdb_base_sqlite::statement_kept(const std::string& sql) const {
    for (const cached_statement& c : statements_) {
        if (c.sql == sql) return true;
    }
    return false;
}

void qvdb_base_sqlite::finalize_statements() {
    for (cached_statement& c : statements_) sqlite3_finalize(c.stmt);
    statements_.clear();
}

qvdb_select* qvdb_base_sqlite::make_select() {
    return new qvdb_select_sqlite(this);
}

void qvdb_base_sqlite::set_retry(int count, int pause) {
    retries_ = clamp_retry(count);
    retry_ms_ = clamp_retry(pause);
}

void qvdb_base_sqlite::pragma(const char* name, const char* value) {
    exec(std::string("PRAGMA ") + name + " = " + value + ";");
}

void qvdb_base_sqlite::pragma_int(const char* name, int value) {
    pragma(name, std::to_string(value).c_str());
}

void qvdb_base_sqlite::set_page_size_auto(const std::string& path) {
    std::string folder = qv_PathPart(path.c_str(), 3);
    if (folder.empty()) folder = ".";
    int size = 0;
    if (!qv_DiskBlockSize(folder.c_str(), size) || size < 1024) size = 1024;
    pragma_int("page_size", size);
}

void qvdb_base_sqlite::set_user_version(int version) {
    pragma_int("user_version", version);
}

void qvdb_base_sqlite::journal_mode(const char* mode) {
    pragma("journal_mode", mode);
}

void qvdb_base_sqlite::set_synchronous(const char* value) {
    pragma("synchronous", value);
}

int qvdb_base_sqlite::wal_hook(void* self, sqlite3* db, const char*, int frames) {
    if (frames <= static_cast<qvdb_base_sqlite*>(self)->wal_frames_) return SQLITE_OK;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // The commit is done by now; a checkpoint that another connection holds
    // up is retried at the next commit. Reporting busy here would make exec
    // run the committed statement a second time.
    return busy(rc) ? SQLITE_OK : rc;
}

void qvdb_base_sqlite::set_wal_threshold(int frames) {
    need_handle("set_wal_threshold()");
    wal_frames_ = frames;
    sqlite3_wal_hook(db_, &qvdb_base_sqlite::wal_hook, this);
}

int qvdb_base_sqlite::allow_attach() {
    need_handle("allow_attach()");
    const int before = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, ATTACH_WANTED);
    const int now = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, -1);
    if (now < ATTACH_WANTED) {
        warn("SQLite allows only " + std::to_string(now) + " attached databases, " +
             std::to_string(ATTACH_WANTED) + " wanted: " + file_);
    }
    return before;
}

int qvdb_base_sqlite::attach_limit() {
    need_handle("attach_limit()");
    return sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, -1);
}

void qvdb_base_sqlite::wal_checkpoint() {
    need_handle("Can't WAL checkpoint: ");
    code_ = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (code_ != SQLITE_OK) fail("Can't WAL checkpoint: ");
}

void qvdb_base_sqlite::release_memory() {
    if (db_) sqlite3_db_release_memory(db_);
}

void qvdb_base_sqlite::backup(const char* schema, const char* target, i_backupdb_progress* progress) {
    const std::string head = std::string("Can't backup ") + schema + " : " + target;
    need_handle(head);
    qvdb_base_sqlite to;
    to.open(target);
    qvdb_close_guard close_target(&to);

    // SQLite reports backup failures on the target connection, so its message
    // is the one that explains them.
    auto failure = [&]() {
        throw qvdb_exception(head + error_text_of(file_, code_, sqlite3_errmsg(to.db_)), code_);
    };
    sqlite3_backup* b = sqlite3_backup_init(to.db_, "main", db_, schema);
    if (!b) {
        code_ = sqlite3_errcode(to.db_);
        failure();
    }
    int step = SQLITE_OK;
    try {
        for (;;) {
            step = sqlite3_backup_step(b, 1000);
            if (progress) progress->progress(sqlite3_backup_remaining(b), sqlite3_backup_pagecount(b));
            if (step != SQLITE_OK && !busy(step)) break;
            sqlite3_sleep(30);
        }
    } catch (...) {
        sqlite3_backup_finish(b);
        throw;
    }
    code_ = sqlite3_backup_finish(b);
    if (code_ == SQLITE_OK || busy(code_)) {
        if (step == SQLITE_DONE) return;
        code_ = step;
    }
    failure();
}

bool qvdb_base_sqlite::exists(const std::string& name, const std::string& type) {
    qvdb_select_sqlite cur(this);
    cur.open("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?;", {type, name});
    return !cur.is_closed();
}

bool qvdb_base_sqlite::exists_in(const std::string& name, const std::string& type, const std::string& db) {
    qvdb_select_sqlite cur(this);
    cur.open("SELECT 1 FROM " + quote_name(db) + ".sqlite_master WHERE type = ? AND name = ?;", {type, name});
    return !cur.is_closed();
}

bool qvdb_base_sqlite::create_table(const std::string& name, const std::string& columns,
                                    const std::string& keys) {
    if (table_exists(name)) return false;
    exec("CREATE TABLE " + name + " ( " + columns + (keys.empty() ? "" : ", PRIMARY KEY( " + keys + ")") +
         " )");
    return true;
}

bool qvdb_base_sqlite::create_view(const std::string& name, const std::string& select) {
    if (view_exists(name)) return false;
    exec("CREATE VIEW " + name + " AS " + select);
    return true;
}

bool qvdb_base_sqlite::create_index(const std::string& name, const std::string& table,
                                    const std::string& columns) {
    if (index_exists(name)) return false;
    exec("CREATE INDEX " + name + " ON " + table + " (" + columns + ")");
    return true;
}

int qvdb_base_sqlite::get_user_version(std::string* text) {
    qvdb_select_sqlite cur(this);
    cur.open("PRAGMA user_version;");
    if (cur.is_closed()) fail("не удалось проверить версию БД ");
    const int version = cur.get_int(0);
    if (text) *text = cur.get_string(0);
    return version;
}

// ---- cursor

qvdb_select_sqlite::qvdb_select_sqlite(qvdb_base_sqlite* connection) : db_(connection) {
    db_->cursors_.insert(this);
}

qvdb_select_sqlite::~qvdb_select_sqlite() {
    drop_statement();
    db_->cursors_.erase(this);
}

void qvdb_select_sqlite::let_go(bool bad) {
    if (cached_) {
        db_->release_statement(cached_, bad);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    cached_ = nullptr;
}

void qvdb_select_sqlite::drop_statement(bool gone) {
    columns_.clear();
    if (!stmt_) return;
    if (gone) {
        // The connection finalizes its kept statements itself.
        if (!cached_) sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        cached_ = nullptr;
        return;
    }
    // Reset leaves no lock or read transaction behind in a kept statement.
    let_go(sqlite3_reset(stmt_) != SQLITE_OK);
}

void qvdb_select_sqlite::open(const std::string& sql) {
    open(sql, nullptr, 0);
}

void qvdb_select_sqlite::open(const std::string& sql, const qvdb_params& params) {
    open(sql, params.data(), params.size());
}

void qvdb_select_sqlite::prepare(const std::string& sql) {
    for (int attempt = 1;; ++attempt) {
        db_->code_ = sqlite3_prepare_v2(db_->db_, sql.c_str(), -1, &stmt_, nullptr);
        if (db_->code_ == SQLITE_OK) break;
        if (!busy(db_->code_) || attempt >= db_->retries_) db_->fail("open()", "\n" + sql);
        pause_ms(db_->retry_ms_);
    }
    if (stmt_) cached_ = db_->keep_statement(sql, stmt_);
}

void qvdb_select_sqlite::bind(const std::string& sql, const qvdb_param* params, size_t count) {
    const int places = sqlite3_bind_parameter_count(stmt_);
    // Values beyond the statement's places are bound too, so that SQLite
    // refuses them as before.
    const int last = std::max(places, static_cast<int>(count));
    for (int n = 1; n <= last; ++n) {
        const size_t i = static_cast<size_t>(n) - 1;
        int rc;
        if (i >= count || params[i].is_null) {
            // A kept statement still holds the values of its last run.
            rc = sqlite3_bind_null(stmt_, n);
        } else if (params[i].is_text) {
            const qvdb_param& p = params[i];
            rc = sqlite3_bind_text(stmt_, n, p.text_data(), static_cast<int>(p.text_size()),
                                   p.ref ? SQLITE_STATIC : SQLITE_TRANSIENT);
        } else if (params[i].is_real) {
            rc = sqlite3_bind_double(stmt_, n, params[i].real);
        } else {
            rc = sqlite3_bind_int64(stmt_, n, params[i].number);
        }
        if (rc != SQLITE_OK) {
            db_->code_ = rc;
            const std::string text = "open()" + db_->error_text() + "\n" + sql;
            drop_statement();
            throw qvdb_exception(text, rc);
        }
    }
}

void qvdb_select_sqlite::open(const std::string& sql, const qvdb_param* params, size_t count) {
    close();
    if (!db_->db_) db_->need_handle("open()", "\n" + sql);
    cached_ = db_->take_statement(sql);
    const bool reused = cached_ != nullptr;
    if (reused) {
        stmt_ = cached_->stmt;
    } else {
        prepare(sql);
    }
    // Only blanks or comments: nothing to run, the cursor stays closed.
    if (!stmt_) return;
    bind(sql, params, count);
    if (!reused) {
        next();
        return;
    }
    try {
        next();
    } catch (const qvdb_exception& e) {
        // A kept statement meets a schema changed under it (a table dropped,
        // a database detached) only when it runs: prepared anew, the failure
        // is the one open reports, as for a statement seen the first time.
        if (e.code != SQLITE_ERROR && e.code != SQLITE_SCHEMA) throw;
        if (stmt_) let_go(true);
        prepare(sql);
        if (!stmt_) return;
        bind(sql, params, count);
        next();
    }
}

int qvdb_select_sqlite::close() {
    columns_.clear();
    if (!stmt_) return 0;
    const int before = db_->code_;
    // A failed step shows again here; it is reported only when nothing was
    // reported yet.
    const int rc = sqlite3_reset(stmt_);
    db_->code_ = rc;
    std::string text;
    if (rc != SQLITE_OK && before == SQLITE_OK)
        text = "close()" + db_->error_text() + "\n" + sqlite3_sql(stmt_);
    let_go(rc != SQLITE_OK);
    if (!text.empty()) throw qvdb_exception(text, rc);
    return rc;
}

int qvdb_select_sqlite::next() {
    if (!stmt_) return 0;
    for (int attempt = 1;; ++attempt) {
        db_->code_ = sqlite3_step(stmt_);
        if (db_->code_ == SQLITE_ROW) return SQLITE_ROW;
        if (db_->code_ == SQLITE_DONE) return close();
        if (!busy(db_->code_) || attempt >= db_->retries_) break;
        pause_ms(db_->retry_ms_);
    }
    db_->fail("next()", std::string("\n") + sqlite3_sql(stmt_));
}

int qvdb_select_sqlite::get_int(int col) {
    return sqlite3_column_int(stmt_, col);
}

long long qvdb_select_sqlite::get_int64(int col) {
    return sqlite3_column_int64(stmt_, col);
}

double qvdb_select_sqlite::get_double(int col) {
    return sqlite3_column_double(stmt_, col);
}

const char* qvdb_select_sqlite::get_text(int col, int* len) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (len) *len = sqlite3_column_bytes(stmt_, col);
    return p;
}

const std::string& qvdb_select_sqlite::get_string(int col) {
    int len = 0;
    const char* p = get_text(col, &len);
    if (p) {
        text_.assign(p, static_cast<size_t>(len));
    } else {
        text_.clear();
    }
    return text_;
}

const void* qvdb_select_sqlite::get_blob(int col, int& len) {
    const void* p = sqlite3_column_blob(stmt_, col);
    len = sqlite3_column_bytes(stmt_, col);
    return p;
}

int qvdb_select_sqlite::col_type(int col) {
    return sqlite3_column_type(stmt_, col);
}

const char* qvdb_select_sqlite::col_name(int col) {
    return stmt_ ? sqlite3_column_name(stmt_, col) : nullptr;
}

int qvdb_select_sqlite::col_count() {
    return sqlite3_column_count(stmt_);
}

void qvdb_select_sqlite::map_columns() {
    if (!columns_.empty() || !stmt_) return;
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name) columns_.emplace(name, i);
    }
}

int qvdb_select_sqlite::col_index(const char* name) {
    auto it = columns_.find(name);
    if (it == columns_.end()) throw qvdb_exception(std::string("not found col '") + name + "'", 1);
    return it->second;
}

}  // namespace qvCODE
