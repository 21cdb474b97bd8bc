// What the runtime core's own SQLite files (vals.sqlite, sigs.sqlite and its
// companions) share: a transaction that is rolled back on every way out but
// its commit, the test whether a database error means that the file itself
// is unusable, and setting such a file aside so that a new one can take its
// place. The limits store and the current-value store use them.
#pragma once

#include <string>

#include "qv/qvdb.h"

// One transaction on a connection, begun by the constructor. The owner of
// the connection holds it on the connection's thread.
class tm_db_txn {
public:
    // "BEGIN"; throws what exec throws.
    explicit tm_db_txn(qvCODE::qvdb_base_sqlite& db);
    // Rolls back unless committed; never throws.
    ~tm_db_txn();
    tm_db_txn(const tm_db_txn&) = delete;
    tm_db_txn& operator=(const tm_db_txn&) = delete;

    // "END"; throws what exec throws, and the transaction is then rolled
    // back by the destructor.
    void commit();
    // "ROLLBACK" now: true when it went through, false when SQLite refused
    // it (also when SQLite had already ended the transaction itself). Never
    // throws; afterwards the destructor does nothing.
    bool rollback();

private:
    qvCODE::qvdb_base_sqlite& db_;
    bool open_ = true;
};

// True when a database error with this SQLite result code says that the file
// cannot serve as the database it should be (not a database, corrupt, a
// schema that does not fit, cannot be opened at all). Busy, locked, full,
// read-only, out of memory and I/O errors are no reason to drop a file.
bool tm_db_unusable(int code);

// Renames the database file to path + suffix, and its companions "-journal",
// "-wal" and "-shm" to path + suffix + the same ending, so that a hot
// journal never meets the new file made under the old name (a companion that
// cannot be renamed is deleted). Files already under the new names are
// replaced. True when nothing is left under the old names; false, with
// everything left in place, when the database file cannot be renamed.
bool tm_db_set_aside(const std::string& path, const char* suffix);

// Deletes the database file and its companions; true when the database file
// is gone (or was not there).
bool tm_db_remove(const std::string& path);

// Puts the complete, closed database file from in the place of to: the
// companions of to go first (a journal of the old file must never meet the
// new one), then from is renamed over to and the folder is synchronised, so
// that a cut at any moment leaves the old file or the new one under to. True
// when the rename went through (errno tells why not).
bool tm_db_replace(const std::string& from, const std::string& to);
