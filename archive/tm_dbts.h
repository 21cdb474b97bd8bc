// The status archive tm_dbts (status signals and commands) with its query
// view tm_dbits, and the measurement archive tm_dbti with tm_dbiti. The
// runtime core makes one of each and keeps pointers to the archive, its
// query view and its file view.
#pragma once

#include "archive/tm_dbi.h"

class tm_dbts;
class tm_dbti;

// The web queries of the status archive; part of it.
class tm_dbits {
public:
    explicit tm_dbits(tm_dbts* archive) : archive(archive) {}
    // Not owned: the archive that holds this view.
    tm_dbts* archive;
};

// The web queries of the measurement archive; part of it.
class tm_dbiti {
public:
    explicit tm_dbiti(tm_dbti* archive) : archive(archive) {}
    tm_dbti* archive;
};

// Owned by the runtime core (as tm_dbi).
class tm_dbts : public tm_db {
public:
    explicit tm_dbts(tm_queue* core) : tm_db(core), query(this) {}
    ~tm_dbts() override;
    tm_dbits query;
};

class tm_dbti : public tm_db {
public:
    explicit tm_dbti(tm_queue* core) : tm_db(core), query(this) {}
    ~tm_dbti() override;
    tm_dbiti query;
};
