// An event-list request of a web client, any bytes. It is read without a
// throw, its limit stays within 10 and 1000, no name or user reaches the
// query's text, and the query prepares and runs on a vLIST of the status
// archive's columns with every parameter bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/tm_dbts.h"
#include "qv/qvdb.h"
#include "tests/support/tm_fuzz.h"

using tm_fuzz::require;

namespace {

qvCODE::qvdb_base_sqlite& database() {
    static qvCODE::qvdb_base_sqlite* db = [] {
        auto* d = new qvCODE::qvdb_base_sqlite;
        d->open(":memory:");
        d->exec(
            "CREATE TABLE vLIST (fID integer, fVR text, fTP integer, fGR integer, fNM text, fDT integer, "
            "fVL double, fST integer, fUN text, fDB text);"
            "INSERT INTO vLIST VALUES(1, 'TS1', 0, 2, 'a', 1000, 1, 0, '', 'main');"
            "INSERT INTO vLIST VALUES(2, 'KRU_1', 0, 0, '', 2000, 0, 128, 'ivanov', 'main');");
        return d;
    }();
    return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tm_event_request r = tm_parse_event_request(text, 1709251200000LL);
    require(r.limit >= 10 && r.limit <= 1000);
    qvCODE::qvdb_params params;
    const std::string sql = tm_event_query(r, params);
    // The text holds only what the program wrote: no quote but the escape
    // character's, no byte of the request's names.
    std::string bare = sql;
    for (size_t at; (at = bare.find("ESCAPE '\\'")) != std::string::npos;) bare.erase(at, 10);
    for (char c : bare) require(c != '\'' && c != '"' && c != ';' && static_cast<unsigned char>(c) >= 0x20);
    size_t marks = 0;
    for (char c : sql) marks += c == '?';
    require(marks == params.size());
    qvCODE::qvdb_select_sqlite cur(&database());
    qvCODE::qvdb_cursor_close_guard closing(&cur);
    cur.open(sql, params);
    for (int n = 0; !cur.is_closed() && n < 10; ++n) cur.next();
    return 0;
}
