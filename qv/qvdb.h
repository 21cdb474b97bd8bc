// The thin object layer over SQLite through which every database of the system
// is reached (current values, limits, archives, scripts): connections that run
// statements with a retry while the database is busy or locked, set PRAGMAs,
// create schema objects when missing and copy a database online, and cursors
// that walk the rows of one query. Every SQLite failure is a qvdb_exception
// (qv/qv_exception.h) carrying the SQLite result code and a text that names
// the file and, where there is one, the statement.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "qv/qv_exception.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvCODE {

class qvdb_select;
class qvdb_select_sqlite;

// Prepared statements a connection keeps for its cursors.
constexpr size_t qvdb_statement_cache = 16;

// A database connection as its users hold it (through qv_ptr or a base
// pointer).
class qvdb_base {
public:
    virtual ~qvdb_base() = default;
    // Closes, then opens or creates the file; throws qvdb_exception.
    virtual void open(const std::string& file) = 0;
    // Closes the cursors, then the database; the close code, 0 when not open.
    virtual int close() = 0;
    // Runs SQL without a result; throws qvdb_exception.
    virtual void exec(const std::string& sql) = 0;
    // A new cursor on this connection, owned by the caller; the connection
    // must outlive it.
    virtual qvdb_select* make_select() = 0;
};

// A text bound without a copy. The bytes must stay as they are for as long as
// the cursor that binds them is open (a query reads its parameters at every
// row).
struct qvdb_text_ref {
    const char* data;
    size_t size;
};

// One parameter bound to a "?" of a statement: a text, an integer, a
// floating-point number or NULL, each bound as its own SQL type. Values from
// outside (signal names, user names, file names) always travel this way,
// never pasted into the SQL text. A null C string or a default parameter
// binds SQL NULL.
class qvdb_param {
public:
    qvdb_param() : is_null(true) {}
    qvdb_param(const std::string& text) : is_text(true), text(text) {}
    qvdb_param(const char* text)
        : is_text(text != nullptr), is_null(text == nullptr), text(text ? text : "") {}
    qvdb_param(qvdb_text_ref ref) : is_text(true), ref(ref.data ? ref.data : ""), ref_size(ref.size) {}
    template <class T, class = std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>>
    qvdb_param(T number) : number(static_cast<long long>(number)) {}
    qvdb_param(double real) : is_real(true), real(real) {}
    qvdb_param(bool) = delete;

    // The bytes to bind for a text: the reference when one was given.
    const char* text_data() const { return ref ? ref : text.data(); }
    size_t text_size() const { return ref ? ref_size : text.size(); }

    bool is_text = false;
    bool is_null = false;
    bool is_real = false;
    std::string text;
    long long number = 0;
    double real = 0;
    const char* ref = nullptr;
    size_t ref_size = 0;
};
typedef std::vector<qvdb_param> qvdb_params;

// A cursor over the rows of one query. After open it stands on the first row
// or is already closed; the reading loop is
//   cur.open(sql); while (!cur.is_closed()) { read columns; cur.next(); }
// Columns are 0-based; the by-name getters need map_columns after open.
class qvdb_select {
public:
    virtual ~qvdb_select() = default;
    // Prepares sql (retrying while busy or locked) and steps to the first
    // row; throws qvdb_exception "open()" + error text + "\n" + sql.
    virtual void open(const std::string& sql) = 0;
    // Clears the column map and finalizes the statement; the finalize code
    // (0 when nothing was open). Throws qvdb_exception when finalizing fails
    // and the connection held no error before.
    virtual int close() = 0;
    // 100 when the cursor stands on a row; at the end it closes and returns
    // the result of close (0). Throws qvdb_exception "next()" on failure.
    virtual int next() = 0;
    // True when no row is current: never opened, closed or past the last row.
    virtual bool is_closed() const = 0;

    virtual int get_int(int col) = 0;
    virtual int get_int(const char* name) = 0;
    virtual long long get_int64(int col) = 0;
    virtual long long get_int64(const char* name) = 0;
    virtual double get_double(int col) = 0;
    virtual double get_double(const char* name) = 0;
    // The column as UTF-8, null for SQL NULL; len, when given, receives the
    // byte length. Valid until the next step.
    virtual const char* get_text(int col, int* len = nullptr) = 0;
    virtual const char* get_text(const char* name, int* len = nullptr) = 0;
    // The column's text, length-exact (embedded NULs kept), empty for NULL;
    // valid until the next get_string of this cursor.
    virtual const std::string& get_string(int col) = 0;
    virtual const std::string& get_string(const char* name) = 0;
    virtual bool is_null(int col) = 0;
    virtual bool is_null(const char* name) = 0;
    // The blob, null when empty or NULL; len receives its byte length.
    virtual const void* get_blob(int col, int& len) = 0;
    virtual const void* get_blob(const char* name, int& len) = 0;
    // 1 integer, 2 float, 3 text, 4 blob, 5 null.
    virtual int col_type(int col) = 0;
    virtual int col_type(const char* name) = 0;

    virtual const char* col_name(int col) = 0;
    virtual int col_count() = 0;
    // The index map_columns gave name; throws qvdb_exception
    // "not found col '" + name + "'" with code 1 for any other name.
    virtual int col_index(const char* name) = 0;
    // Maps each result column name to its index, once per open; a repeated
    // name keeps its first column.
    virtual void map_columns() = 0;
    virtual bool is_text(int col) = 0;
    virtual bool is_text(const char* name) = 0;

    // As open(sql), with params bound to the statement's parameters in order
    // between preparing and the first step; parameters not given are NULL.
    virtual void open(const std::string& sql, const qvdb_params& params) = 0;
};

// Progress of an online backup: called after every step with the pages still
// to copy and the pages in all, on the thread that runs the backup.
class i_backupdb_progress {
public:
    virtual ~i_backupdb_progress() = default;
    virtual void progress(int remaining, int total) = 0;
};

// One SQLite connection. Owned by whoever opened it (a store, an archive, a
// script); it has no lock: the connection and its cursors belong to one
// thread at a time. Contention with other connections or processes shows as
// SQLITE_BUSY / SQLITE_LOCKED, which exec and the cursors absorb by retrying
// on the calling thread.
//
// The statements its cursors run are kept prepared, up to
// qvdb_statement_cache of them keyed by their SQL text, the least recently
// used leaving first: a cursor opened again on the same text binds and steps
// the kept statement instead of preparing it anew. close finalizes them.
class qvdb_base_sqlite : public qvdb_base {
public:
    qvdb_base_sqlite() = default;
    ~qvdb_base_sqlite() override;
    qvdb_base_sqlite(const qvdb_base_sqlite&) = delete;
    qvdb_base_sqlite& operator=(const qvdb_base_sqlite&) = delete;

    // Throws "Can't open database: " + error text; closed after a failure.
    void open(const std::string& file) override;
    // Finalizes every registered cursor (they stay registered, closed), then
    // closes the database; the close code, 0 when not open. Never throws.
    int close() override;
    // sqlite3_exec, up to retries() times while busy or locked; throws
    // "exec()" + error text + "\n" + sql, with code 5 when still busy.
    void exec(const std::string& sql) override;
    qvdb_select* make_select() override;

    // Attempts and pause for busy or locked statements, each clamped to 1..1000.
    void set_retry(int count, int pause_ms);
    int retries() const { return retries_; }
    int retry_ms() const { return retry_ms_; }

    // "PRAGMA " + name + " = " + value + ";"; name and value come from the
    // calling code.
    void pragma(const char* name, const char* value);
    void pragma_int(const char* name, int value);
    // page_size = the block size of the file system that holds path's folder
    // (the current folder for a bare name); 1024 when that cannot be read or
    // is smaller. Takes effect on a database without pages yet.
    void set_page_size_auto(const std::string& path);
    void set_user_version(int version);
    void journal_mode(const char* mode);
    void journal_delete() { journal_mode("DELETE"); }
    void journal_off() { journal_mode("OFF"); }
    void journal_wal() { journal_mode("WAL"); }
    void set_synchronous(const char* value);
    void sync_full() { set_synchronous("2"); }
    void sync_normal() { set_synchronous("1"); }

    // After each commit, a passive checkpoint of every attached database once
    // the write-ahead log holds more than frames frames.
    void set_wal_threshold(int frames);
    // Raises the limit of attached databases to 120; the limit in force
    // before. When the library grants less (it is built for 125), the
    // warning hook gets a line.
    int allow_attach();
    // The limit of attached databases in force now.
    int attach_limit();
    // Passive checkpoint of every attached database; throws
    // "Can't WAL checkpoint: " + error text.
    void wal_checkpoint();
    void release_memory();
    // The last result code was SQLITE_FULL (disk or quota full).
    bool is_full() const { return code_ == 13; }
    // "\n" + file + "\n SQL error: (" + code + ") " + SQLite's message.
    std::string error_text() const;
    // The result code of the last SQLite call.
    int result_code() const { return code_; }
    // Statements kept prepared now (at most qvdb_statement_cache).
    size_t cached_statements() const { return statements_.size(); }
    // Whether a statement of this SQL text is kept prepared.
    bool statement_kept(const std::string& sql) const;
    // True between a successful open and the next close.
    bool is_open() const { return db_ != nullptr; }
    const std::string& file_name() const { return file_; }

    // Copies the schema (main, or an attached name) into the file target's
    // main, 1000 pages a step with 30 ms between steps, calling progress
    // (may be null) after every step. The target connection is closed on
    // every path. Throws "Can't backup " + schema + " : " + target + error
    // text, or the target's open failure.
    void backup(const char* schema, const char* target, i_backupdb_progress* progress);

    // Whether the schema table holds an object of that type ("table", "view",
    // "index") and name; both are bound, not pasted.
    bool exists(const std::string& name, const std::string& type);
    bool table_exists(const std::string& name) { return exists(name, "table"); }
    bool view_exists(const std::string& name) { return exists(name, "view"); }
    bool index_exists(const std::string& name) { return exists(name, "index"); }
    // As exists, in the schema table of the attached database db.
    bool exists_in(const std::string& name, const std::string& type, const std::string& db);

    // Create the object unless it exists; true when created. Names,
    // definitions and select texts come from the calling code's fixed
    // schemas, never from outside input.
    bool create_table(const std::string& name, const std::string& columns, const std::string& keys);
    bool create_view(const std::string& name, const std::string& select);
    bool create_index(const std::string& name, const std::string& table, const std::string& columns);
    // PRAGMA user_version, and its text when asked; 0 for a fresh database.
    // Throws "не удалось проверить версию БД " + error text without a row.
    int get_user_version(std::string* text = nullptr);

private:
    friend class qvdb_select_sqlite;
    // Throws for calls on a closed connection (code 21, SQLITE_MISUSE).
    void need_handle(const std::string& head, const std::string& tail = std::string()) const;
    [[noreturn]] void fail(const std::string& head, const std::string& tail = std::string()) const;
    static int wal_hook(void* self, sqlite3* db, const char* name, int frames);

    // A prepared statement kept for reuse; in_use while a cursor runs it.
    struct cached_statement {
        std::string sql;
        sqlite3_stmt* stmt;
        bool in_use;
    };
    // The kept statement of sql that no cursor runs, marked in use and made
    // the most recent; null when there is none.
    cached_statement* take_statement(const std::string& sql);
    // Keeps a statement just prepared, marked in use, when there is room or
    // an unused one can leave; null when it stays the cursor's own.
    cached_statement* keep_statement(const std::string& sql, sqlite3_stmt* stmt);
    // A cursor is done with a kept statement; it leaves the cache when bad.
    void release_statement(cached_statement* entry, bool bad);
    void finalize_statements();

    std::set<qvdb_select_sqlite*> cursors_;   // every live cursor made on this connection
    std::list<cached_statement> statements_;  // the most recently used first
    sqlite3* db_ = nullptr;
    int code_ = 0;
    int retries_ = 10;
    int retry_ms_ = 10;
    int wal_frames_ = 0;
    std::string file_;
};

// A cursor on a qvdb_base_sqlite; registered with the connection while it
// lives, so that closing the connection finalizes its statement first. Used
// on the connection's thread only.
class qvdb_select_sqlite : public qvdb_select {
public:
    explicit qvdb_select_sqlite(qvdb_base_sqlite* connection);
    ~qvdb_select_sqlite() override;
    qvdb_select_sqlite(const qvdb_select_sqlite&) = delete;
    qvdb_select_sqlite& operator=(const qvdb_select_sqlite&) = delete;

    void open(const std::string& sql) override;
    void open(const std::string& sql, const qvdb_params& params) override;
    // As open(sql, params) with count parameters from an array.
    void open(const std::string& sql, const qvdb_param* params, size_t count);
    int close() override;
    int next() override;
    bool is_closed() const override { return stmt_ == nullptr; }

    int get_int(int col) override;
    int get_int(const char* name) override { return get_int(col_index(name)); }
    long long get_int64(int col) override;
    long long get_int64(const char* name) override { return get_int64(col_index(name)); }
    double get_double(int col) override;
    double get_double(const char* name) override { return get_double(col_index(name)); }
    const char* get_text(int col, int* len = nullptr) override;
    const char* get_text(const char* name, int* len = nullptr) override {
        return get_text(col_index(name), len);
    }
    const std::string& get_string(int col) override;
    const std::string& get_string(const char* name) override { return get_string(col_index(name)); }
    bool is_null(int col) override { return col_type(col) == 5; }
    bool is_null(const char* name) override { return is_null(col_index(name)); }
    const void* get_blob(int col, int& len) override;
    const void* get_blob(const char* name, int& len) override { return get_blob(col_index(name), len); }
    int col_type(int col) override;
    int col_type(const char* name) override { return col_type(col_index(name)); }
    const char* col_name(int col) override;
    int col_count() override;
    int col_index(const char* name) override;
    void map_columns() override;
    bool is_text(int col) override { return col_type(col) == 3; }
    bool is_text(const char* name) override { return is_text(col_index(name)); }

private:
    friend class qvdb_base_sqlite;
    // Lets the statement go without reporting (for the destructor and the
    // connection's close); a kept one goes back to the cache, unless gone is
    // set because the connection finalizes them all.
    void drop_statement(bool gone = false);
    // Gives stmt_ back to the cache (leaving it when bad) or finalizes a
    // statement of the cursor's own.
    void let_go(bool bad);
    // Prepares sql (retrying while busy or locked) into stmt_ and keeps it
    // when the cache has room; throws "open()".
    void prepare(const std::string& sql);
    void bind(const std::string& sql, const qvdb_param* params, size_t count);

    qvdb_base_sqlite* db_;  // not owned
    sqlite3_stmt* stmt_ = nullptr;
    // The cache entry of stmt_, null for a statement of the cursor's own.
    qvdb_base_sqlite::cached_statement* cached_ = nullptr;
    std::string text_;  // the result of get_string
    std::map<std::string, int> columns_;
};

// Closes a connection when the scope ends, on every path; nothing of its own
// can fail.
class qvdb_close_guard {
public:
    explicit qvdb_close_guard(qvdb_base* db) : db_(db) {}
    ~qvdb_close_guard();
    qvdb_close_guard(const qvdb_close_guard&) = delete;
    qvdb_close_guard& operator=(const qvdb_close_guard&) = delete;

private:
    qvdb_base* db_;
};

// Closes a cursor when the scope ends, on every path, so that its statement
// never holds a lock or a read transaction past the code that used it; a
// failing close is swallowed.
class qvdb_cursor_close_guard {
public:
    explicit qvdb_cursor_close_guard(qvdb_select* cursor) : cursor_(cursor) {}
    ~qvdb_cursor_close_guard();
    qvdb_cursor_close_guard(const qvdb_cursor_close_guard&) = delete;
    qvdb_cursor_close_guard& operator=(const qvdb_cursor_close_guard&) = delete;

private:
    qvdb_select* cursor_;
};

// Receives this layer's warnings (a too-low attach limit) until the logs take
// them over; null restores the default, a line on stderr.
typedef void (*qvdb_warning_hook)(const std::string& text);
void qvdb_set_warning_hook(qvdb_warning_hook hook);

}  // namespace qvCODE
