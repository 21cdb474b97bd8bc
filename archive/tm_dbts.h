// The status archive tm_dbts (status signals and commands with the users who
// set them, acknowledgements, the server's start and stop events) with its
// web query object tm_dbits (event lists, acknowledgements). This unit also
// registers the factory with which the runtime core makes one status and one
// measurement archive (archive/tm_dbti.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "archive/tm_db.h"

class tm_dbts;

// One event-list request of a web client as read from its text: fields
// separated by ";", the last running to the end. Names and users that hold a
// character a signal or user name never has are no filter at all.
struct tm_event_request {
    // The first field was "1"; any other version lists nothing.
    bool version_ok = false;
    // Lines at most, 10 to 1000.
    int limit = 10;
    bool has_from = false;
    long long from = 0;
    // The given end, or the time of the request.
    long long to = 0;
    // Bit n stands for the number n modulo 32; 0 is no filter.
    uint32_t groups = 0;
    uint32_t types = 0;
    // Class names, "" for no class; empty is no filter.
    std::set<std::string> classes;
    // Rows with none of these status bits are left out; 0 is no filter.
    uint32_t status = 0;
    // Names selected whole, and those selected as a prefix ("KRU_").
    std::vector<std::string> names;
    std::vector<std::string> prefixes;
    std::vector<std::string> users;

    // The group, type and class filters act on the rows the query returns.
    bool post_filters() const { return groups != 0 || types != 0 || !classes.empty(); }
};

// Reads a request (the text before its "#"); now_ms stands in for a missing
// or malformed end. Never throws.
tm_event_request tm_parse_event_request(const std::string& text, long long now_ms);
// The query over vLIST for the request, newest first: every name and user
// goes to params, the numbers into the text; the limit is ten times the
// request's with post-filters.
std::string tm_event_query(const tm_event_request& request, qvCODE::qvdb_params& params);

// The event lists and acknowledgements of the status archive; part of it.
// The web side's threads call the queries (each connection is a client), the
// archive's writer appends notifications, the core asks for the last
// acknowledgements. list_lock_ guards the clients and their waiting texts;
// the queries take the archive lock first (lock order: archive lock >
// list_lock_).
class tm_dbits : public tm_db_list, public i_archive_query {
public:
    explicit tm_dbits(tm_dbts* archive);
    int kind() const override { return 0; }

    // The events of the request over the whole archive, oldest first, into
    // out ("#" when none); the client gets every row written from then on.
    // 0 while the archive is not open, else 1 (a version other than 1 lists
    // nothing).
    int query_events(const void* client, const std::string& request, std::string& out) override;
    // Moves the client's waiting text into out when there is any; false for
    // a client without an entry (out untouched).
    bool take_output(const void* client, std::string& out) override;
    void remove_client(const void* client) override;
    // Stores the user's acknowledgement of a name ("cvitALL": all) now,
    // rebuilds the user's acknowledgement text in the core and tells the
    // clients: 1, or 0 for a name that no signal can have (";", "#", a
    // double quote, a backslash, a control character), on a database error
    // and while the archive is closed.
    int write_ack(const std::string& name, const std::string& user) override;
    // [["name",time],...] of the user's last acknowledgement of each name,
    // newest first; [["cvitALL",0]] for none. False while closed and on a
    // database error (text then empty).
    bool last_acks_json(const std::string& user, std::string& text) override;

    // The writer, archive lock held: the line of a row it wrote, for every
    // client.
    void notify(tm_sig* signal, long long time_ms, const std::string& value, uint32_t flags,
                const std::string& user);

private:
    tm_dbts* status_;
};

// Owned by the runtime core (as tm_dbi). Files ts.sqlite (schema 5): tUSER,
// tMES with the user of each row, the views vMES and vMESdt, and the tSIG
// rows of the server's events (START -1, WORK -2, STOP -3). Its worker
// writes every 100 ms; user_actions_ is read under its own lock inside the
// archive lock.
class tm_dbts : public tm_db {
public:
    explicit tm_dbts(tm_queue* core);
    ~tm_dbts() override;
    i_archive_query* query() override { return &query_view; }
    void set_user_actions(tm_user_actions* actions) override;

    // The text a value is stored as: precision 0 the whole part (saturated
    // to 64 bits), else rounded to precision decimals with the zeros after
    // the point dropped (3.0 with precision 2 gives "3."); NaN and the
    // infinities give 0.
    static std::string format_value(int precision, double value);

    tm_dbits query_view;

protected:
    friend class tm_dbits;

    void read_settings(qvCODE::qv_cfg& settings) override;
    void apply_limits() override;
    bool create_schema(qvCODE::qvdb_base_sqlite& db) override;
    int migrate(qvCODE::qvdb_base_sqlite& db, int old_version, const std::string& path) override;
    void sync_signals() override;
    void write_markers() override;
    void on_new_file() override;
    void list_archived(std::set<std::string>& out) override;
    void publish_disk_free(long long bytes) override;
    void write_pending() override;

    // The tUSER id of the name, added when new. Caller holds lock_; throws
    // qvdb_exception.
    int user_id(const std::string& name);

private:
    // One row of tMES as the statement that stores it.
    static std::string insert_row(const std::string& id, long long time_ms, const std::string& value,
                                  uint32_t flags, int user);

    tm_user_actions* user_actions_ = nullptr;
    // The free space last published, MiB.
    long long disk_free_mib_ = 0;
};

// The factory the runtime core makes its archives with: tm_dbts for the
// status archive, tm_dbti for the measurement archive. Registered before main.
i_archive* tm_make_archive(tm_queue* core, tm_archive_kind kind);
