// Limits of measurements and the retained values: the names, captions and
// expressions of the limit signals that the runtime core makes for every
// signal with limits, and tm_dbvals, the store vals.sqlite that keeps the
// limit values across restarts (table tRAN) and the retained integers of the
// I/O module drivers (table tVAL). The runtime core owns one store; the web
// configurator reaches the limits through tm_queue::limits_text and
// tm_queue::set_limits, the IEC 61850 server names limit signals with
// tm_limit_name.
#pragma once

#include <array>
#include <string>

#include "app/tm_sig.h"
#include "qv/qv_thread.h"
#include "qv/qvdb.h"

namespace qvCODE {
class qv_log;
}

// The value signal prefix of limit index 0-5 ("_maxv_", "_AMv_", "_WMv_",
// "_wmv_", "_amv_", "_minv_"); null for any other index.
const char* tm_limit_name(int index);

// The fixed texts of one limit index, in tm_sig_limit order.
struct tm_limit_kind {
    // The value signal's prefix, as tm_limit_name.
    const char* value_prefix;
    // The state signal's prefix ("_max_", "_AM_", ...).
    const char* state_prefix;
    // Put before the owner's caption in both signals' descriptions.
    const char* caption_prefix;
    // Between the value signal's name and the owner's name in the state
    // expression: " <" for the upper limits, " >" for the lower ones.
    const char* comparison;
    // The state signal's group.
    signed char group;
};
extern const std::array<tm_limit_kind, tm_lim_count> tm_limit_kinds;

// Forgets that an old limits file was imported in this process, as in a
// fresh one (tm_buff::import_lim_cfg runs at most once per process). For
// tests.
void tm_forget_lim_cfg_import();

typedef std::array<double, tm_lim_count> tm_limit_block;

// The store of vals.sqlite. One lives inside the runtime core, which opens it
// when it is made; CALC saves limits, the web threads read none of it
// directly, drivers keep retained values from their own threads. Every
// database access takes the store lock, and database errors throw
// qvdb_exception with the lock released.
class tm_dbvals {
public:
    // The connection object and the lock; nothing is opened. log (not owned,
    // may be null) receives the store's own messages.
    explicit tm_dbvals(qvCODE::qv_log* log);
    // Closes the database.
    ~tm_dbvals();
    tm_dbvals(const tm_dbvals&) = delete;
    tm_dbvals& operator=(const tm_dbvals&) = delete;

    // Opens or creates the file (tm_path_vals_db when path is empty) and
    // brings its schema up by one version: a new file is made with version 1
    // and the tables tRAN and tVAL; below version 2 the rows of an old tLIM
    // table move into tRAN and the version goes up by one. A file that fails
    // because it is unusable (not a database, corrupt, tables that do not
    // fit) is written to the log as ERR, set aside under its name + ".bad"
    // and replaced by a new one. Throws qvdb_exception when that is not
    // possible or the error has another cause; the store is then closed and
    // every later access throws.
    void open(const std::string& path = std::string());
    // True after a successful open.
    bool is_open();
    // Closes the database; later accesses throw until the next open.
    void close();

    // The tRAN row of name into out in limit order: true; false, with out
    // untouched, when there is no row.
    bool load_ranges(const std::string& name, tm_limit_block& out);
    // Stores the six limits of name, each first made the number that
    // tm_format_double gives with precision (whole part for precision 0 or
    // less). An existing row is rewritten only when a stored number differs.
    void save_ranges(const std::string& name, const tm_limit_block& values, int precision);
    // Stores a retained value under key in tVAL, as a decimal number; an
    // equal stored value is left alone.
    void save_value_int(const std::string& key, int value);
    // The same for a number given as text (a text that is no number stores
    // 0).
    void save_value_text(const std::string& key, const std::string& text);
    // fVL of key's tVAL row into out: true; false, out untouched, when there
    // is no row.
    bool load_value(const std::string& key, double& out);

private:
    // The steps of open on the file at path; throws on any database error.
    void open_file(const std::string& path);
    void log_err(const std::string& text);

    qvCODE::qv_log* log_;
    qvCODE::qvdb_base_sqlite db_;
    tm_rmutex lock_;
    bool open_ = false;
};
