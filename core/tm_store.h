// The current-value store: the files of table tSIG that keep the signals'
// values across restarts (sigs.sqlite written at STOP, its spare
// sigs_back.sqlite, and the running store sigs_mem.sqlite that holds the
// kept signals while the core runs). This unit reads a store file into
// rows; the runtime core's restore_sigs, write_sigs and their callers
// (core/tm_store.cpp) decide what the rows do to the signal table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The schema version of every store file; others are refused.
constexpr int tm_store_version = 1;

// The table of every store file, as it is created.
extern const char* const tm_store_table_sql;

// The index that makes replacing a signal's row a lookup. New files get it
// after their rows, older files at their next write.
extern const char* const tm_store_index_name;

// How a value enters fVL or fFVL: the number that the text of
// tm_format_double(digits, value) becomes in a REAL column, found without
// making the text. kind text: only the text itself gives that number (huge
// values, many digits); bind tm_format_double's text then.
struct tm_store_number {
    enum kind_t { whole, real, text } kind = whole;
    long long whole_value = 0;
    double real_value = 0;
};
tm_store_number tm_store_number_of(int digits, double value);

// One row of tSIG.
struct tm_store_row {
    // fVR, fTP.
    std::string name;
    int kind = 0;
    // The current value: fDT, fVL, fST.
    long long time = 0;
    double value = 0;
    uint32_t flags = 0;
    // The input value (fFDT, fFVL, fFST); has_input is false when fFVL is
    // NULL.
    bool has_input = false;
    long long input_time = 0;
    double input_value = 0;
    uint32_t input_flags = 0;
    // fEXP, empty when NULL.
    std::string expression;
};

// What reading a store file found.
struct tm_store_content {
    // The file's user_version; -1 when reading it failed.
    int version = -1;
    // The text of that failure.
    std::string version_error;
    // Every row, in the order of the table; read only for version 1 or -1.
    std::vector<tm_store_row> rows;
};

// Reads the store file at path into out (emptied first) through a
// connection of its own, closed on every path. A file that does not exist
// is not created: that is a database error like any other. Throws
// qvdb_exception when opening the file or reading its rows fails (a missing
// column too).
void tm_store_read(const std::string& path, tm_store_content& out);

// Forgets that a restore ran in this process, and any store removed on
// purpose, as in a fresh one (the first restore on a main node counts the
// values as stale). For tests.
void tm_store_forget_restores();

// Tells the next restore of the process that sigs.sqlite is missing on
// purpose (the version check removed it, as on the very first start of an
// installation): it says so as a message, not as an error. Any thread.
void tm_store_removed_on_purpose();

// The moments of START's hand-over from the store file read to the new
// running store, for tests that cut a start short there: "read" (the file's
// rows are in the signal table), "created" (a new store file exists, still
// without its table), "written" (the new running store is complete under its
// temporary name), "renamed" (it is the running store now) and "deleted"
// (the file read is gone). path names the file concerned. Null: none.
using tm_store_step_hook = void (*)(const char* step, const std::string& path);
void tm_store_set_step_hook(tm_store_step_hook hook);
