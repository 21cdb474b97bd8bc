#include "core/tm_db_txn.h"

#include <cerrno>
#include <cstdio>

#include "qv/qv_file.h"

namespace {

const char* const companions[] = {"-journal", "-wal", "-shm"};

// SQLite's primary result codes that tm_db_unusable names.
constexpr int sqlite_error = 1;
constexpr int sqlite_corrupt = 11;
constexpr int sqlite_cantopen = 14;
constexpr int sqlite_format = 24;
constexpr int sqlite_notadb = 26;

bool gone(const std::string& path) {
    return !qvCODE::qv_FileExists(path.c_str());
}

}  // namespace

tm_db_txn::tm_db_txn(qvCODE::qvdb_base_sqlite& db) : db_(db) {
    db_.exec("BEGIN");
}

tm_db_txn::~tm_db_txn() {
    if (open_) rollback();
}

void tm_db_txn::commit() {
    db_.exec("END");
    open_ = false;
}

bool tm_db_txn::rollback() {
    open_ = false;
    try {
        db_.exec("ROLLBACK");
        return true;
    } catch (const qvCODE::qvdb_exception&) {
        return false;
    }
}

bool tm_db_unusable(int code) {
    switch (code & 0xff) {
        case sqlite_error:
        case sqlite_corrupt:
        case sqlite_cantopen:
        case sqlite_format:
        case sqlite_notadb:
            return true;
        default:
            return false;
    }
}

bool tm_db_set_aside(const std::string& path, const char* suffix) {
    const std::string target = path + suffix;
    if (!gone(path) && std::rename(path.c_str(), target.c_str()) != 0) return false;
    // A journal left under the old name would be played into the new file
    // made there: what cannot follow the file goes.
    bool clear = true;
    for (const char* c : companions) {
        const std::string from = path + c;
        if (gone(from)) continue;
        if (std::rename(from.c_str(), (target + c).c_str()) != 0) std::remove(from.c_str());
        clear = clear && gone(from);
    }
    return clear;
}

bool tm_db_remove(const std::string& path) {
    for (const char* c : companions) std::remove((path + c).c_str());
    if (gone(path)) return true;
    return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

bool tm_db_replace(const std::string& from, const std::string& to) {
    for (const char* c : companions) std::remove((to + c).c_str());
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    qvCODE::qv_FolderSync(to);
    return true;
}
