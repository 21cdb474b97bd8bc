// The status archive tm_dbts (status signals and commands) with its query
// view tm_dbits, and the measurement archive tm_dbti with tm_dbiti. This
// unit registers the factory with which the runtime core makes one of each.
#pragma once

#include "archive/tm_dbi.h"

class tm_dbts;
class tm_dbti;

// The web queries of the status archive; part of it.
class tm_dbits : public i_archive_query {
public:
    explicit tm_dbits(tm_dbts* archive) : archive(archive) {}
    // No acknowledgements are stored yet.
    bool last_acks_json(const std::string& user, std::string& text) override;
    // Not owned: the archive that holds this view.
    tm_dbts* archive;
};

// The web queries of the measurement archive; part of it. It keeps no
// acknowledgements.
class tm_dbiti : public i_archive_query {
public:
    explicit tm_dbiti(tm_dbti* archive) : archive(archive) {}
    bool last_acks_json(const std::string& user, std::string& text) override;
    tm_dbti* archive;
};

// Owned by the runtime core (as tm_dbi).
class tm_dbts : public tm_db {
public:
    explicit tm_dbts(tm_queue* core) : tm_db(core), query_view(this) {}
    ~tm_dbts() override;
    i_archive_query* query() override { return &query_view; }
    tm_dbits query_view;
};

class tm_dbti : public tm_db {
public:
    explicit tm_dbti(tm_queue* core) : tm_db(core), query_view(this) {}
    ~tm_dbti() override;
    i_archive_query* query() override { return &query_view; }
    tm_dbiti query_view;
};

// The factory the runtime core makes its archives with: tm_dbts for the
// status archive, tm_dbti for the measurement archive. Registered before main.
i_archive* tm_make_archive(tm_queue* core, tm_archive_kind kind);
