// The history-read request tm_archive_query: filled by OPC UA and the IEC
// 61850 server, resolved by tm_queue::query_archive and answered by the
// signal's archive (core/tm_archive.h).
#pragma once

#include <list>
#include <string>

#include "muParser/tm_muds.h"

class tm_sig;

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

// The software-archive request of the web side's system commands: nothing to
// do here, answered as done (1).
int tm_backup_server_stub();
