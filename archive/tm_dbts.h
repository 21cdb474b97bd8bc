// The status archive tm_dbts (status signals and commands) with its web query
// object tm_dbits, and the measurement archive tm_dbti with tm_dbiti. This
// unit registers the factory with which the runtime core makes one of each.
// Their schemas are not in this build yet: until they are, starting one only
// marks it started, it keeps no value and opens no file.
#pragma once

#include "archive/tm_db.h"

class tm_dbts;
class tm_dbti;

// The web queries of the status archive; part of it.
class tm_dbits : public tm_db_list, public i_archive_query {
public:
    explicit tm_dbits(tm_dbts* archive);
    int kind() const override { return 0; }
    // No acknowledgements are stored yet.
    bool last_acks_json(const std::string& user, std::string& text) override;
};

// The web queries of the measurement archive; part of it. It keeps no
// acknowledgements.
class tm_dbiti : public tm_db_list, public i_archive_query {
public:
    explicit tm_dbiti(tm_dbti* archive);
    int kind() const override { return 1; }
    bool last_acks_json(const std::string& user, std::string& text) override;
};

// Owned by the runtime core (as tm_dbi).
class tm_dbts : public tm_db {
public:
    explicit tm_dbts(tm_queue* core);
    ~tm_dbts() override;
    i_archive_query* query() override { return &query_view; }
    void start(qvCODE::qv_cfg& settings) override;
    void push(tm_upd_list& list) override;

    tm_dbits query_view;

protected:
    int migrate(qvCODE::qvdb_base_sqlite& db, int old_version, const std::string& path) override;
    void sync_signals() override;
    void write_markers() override {}
    void on_new_file() override {}
    void list_archived(std::set<std::string>& out) override;
    void publish_disk_free(long long) override {}
    void write_pending() override;
};

class tm_dbti : public tm_db {
public:
    explicit tm_dbti(tm_queue* core);
    ~tm_dbti() override;
    i_archive_query* query() override { return &query_view; }
    void start(qvCODE::qv_cfg& settings) override;
    void push(tm_upd_list& list) override;

    tm_dbiti query_view;

protected:
    int migrate(qvCODE::qvdb_base_sqlite& db, int old_version, const std::string& path) override;
    void sync_signals() override;
    void write_markers() override {}
    void on_new_file() override {}
    void list_archived(std::set<std::string>& out) override;
    void publish_disk_free(long long) override {}
    void write_pending() override;
};

// The factory the runtime core makes its archives with: tm_dbts for the
// status archive, tm_dbti for the measurement archive. Registered before main.
i_archive* tm_make_archive(tm_queue* core, tm_archive_kind kind);
