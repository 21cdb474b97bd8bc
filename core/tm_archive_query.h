// What the runtime core asks of the status and measurement archives on
// behalf of scripts, history reads, the web client's acknowledgements and
// backups: the history-read request tm_archive_query (filled by OPC UA and the
// IEC 61850 server, resolved by tm_queue::query_archive) and the table of
// archive calls that the archive unit installs before main. Without a table,
// or while the core has no archive, the core's archive hooks answer that
// there is nothing to read.
#pragma once

#include <list>
#include <string>

#include "muParser/tm_muds.h"

namespace qvCODE {
class i_backupdb_progress;
}

class tm_sig;
class tm_dbi;
class tm_dbits;
class tm_db;

// One history read of one signal. The caller fills name, the times and the
// row bound; the runtime core sets sig; the archive appends the rows.
struct tm_archive_query {
    // The signal's name.
    std::string name;
    // ms since the epoch, both inclusive.
    long long from = 0;
    long long to = 0;
    // At most max_rows + 1 rows are read.
    int max_rows = 0;
    // Set by the runtime core; not owned.
    tm_sig* sig = nullptr;
    // Value, status and time of each row, oldest first.
    std::list<muDS> result;
};

// The archive operations the core forwards to. The archives lock themselves;
// every call may come from any thread. Null members are not offered.
struct tm_archive_calls {
    // The last stored value of the signal at or before time_ms (last) or the
    // first at or after it (first); false when there is none.
    bool (*last_value)(tm_dbi* archive, tm_sig* signal, long long time_ms, muDS& out);
    bool (*first_value)(tm_dbi* archive, tm_sig* signal, long long time_ms, muDS& out);
    // Reads the request's rows; the archive's result code.
    int (*query_series)(tm_dbi* archive, tm_archive_query& request);
    // Copies one archive file; the error text, empty on success.
    std::string (*copy_file)(tm_db* files, const std::string& source, const std::string& target,
                             qvCODE::i_backupdb_progress* progress);
    // Appends the paths of every file of the archive.
    void (*list_files)(tm_db* files, std::list<std::string>& out);
    // The user's last acknowledgements as JSON text; false when the status
    // archive cannot say.
    bool (*last_acks_json)(tm_dbits* view, const std::string& user, std::string& text);
};

// Installs the table (not owned, lives to the end of the process; null: no
// archive calls). The archive unit calls it before main, tests around
// their cases.
void tm_set_archive_calls(const tm_archive_calls* calls);
// The table installed, or null.
const tm_archive_calls* tm_archive_calls_installed();

// The software-archive request of the web side's system commands: nothing to
// do here, answered as done (1).
int tm_backup_server_stub();
