// The measurement archive tm_dbti (measurements, kinds 1 and 2): short-term
// files with every stored value and long-term "_long" files into which the
// oldest short-term files are averaged, all behind one vLIST; and its web
// query object tm_dbiti, which writes the archive and serves the web
// client's measurement history with the live feed of the signals it
// watches.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/tm_db.h"

class tm_dbti;

// One history request of a web client as read from its text: fields
// separated by ";", the last (the names) running to the end.
struct tm_history_request {
    // Rows at most, 10 to 10000.
    int limit = 10;
    // With an end: the first time (ms since the epoch); without one: how far
    // back from now (ms).
    bool has_start = false;
    long long start = 0;
    bool has_end = false;
    long long end = 0;
    // Blanks and "'" removed, empty names dropped.
    std::vector<std::string> names;
};

// Reads a request (the text before its "#"); never throws. A time field
// that is no decimal number counts as empty.
tm_history_request tm_parse_history_request(const std::string& text);

// The averaging of the long-term files, one signal after another: a window
// begins at its first sample and spans the period; its row has the time of
// its last sample, the pairwise running mean of its samples (each new one
// weighs one half), the union of their flags and, when it stands for more
// than one sample, 0x4000. Stored files rely on this mean.
class tm_ti_averager {
public:
    struct t_row {
        int id;
        long long time;
        double value;
        int flags;
    };
    explicit tm_ti_averager(long long period_ms) : period_ms_(period_ms) {}
    // The next sample, in (id, time) order: true with the row it closes.
    bool add(const t_row& sample, t_row& closed);
    // The last open row: true when there is one.
    bool finish(t_row& closed);

private:
    const long long period_ms_;
    bool pending_ = false;
    t_row row_{};
    long long window_end_ = 0;
};

// The writer and the history queries of the measurement archive; part of
// it. The web side's threads call the queries (each connection is a
// client), the archive's worker calls the writer. list_lock_ (the query
// lock) guards the clients and their waiting texts; the live subscriptions,
// the live clients and the cursors are the archive lock's (lock order:
// archive lock > the core's signal lock > list_lock_).
class tm_dbiti : public tm_db_list, public i_archive_query {
public:
    explicit tm_dbiti(tm_dbti* archive);
    int kind() const override { return 1; }
    // No acknowledgements here.
    bool last_acks_json(const std::string& user, std::string& text) override;

    // Starts a request for the client, in place of its previous one: 1, or
    // 0 when it names no signal, the archive is not open or a query failed
    // (logged). A request without an end is live: the client then receives
    // every new value of the signals it named.
    int query_history(const void* client, const std::string& request) override;
    // Appends the next rows (oldest first, at most 10000) and what waits for
    // the client to out: 0 when the client has no open request, or when a
    // live request has delivered its rows (the live lines follow through
    // take_output); 1 when the answer is complete.
    int next_history_chunk(const void* client, std::string& out) override;
    bool take_output(const void* client, std::string& out) override;
    void remove_client(const void* client) override;

    // The archive's worker, archive lock held: a server-time line for every
    // client, then the queue in one transaction with the live lines.
    void write_pending();
    // The same for a new file, after the snapshot of every measurement.
    void on_new_file();

    // The statement that stores one value of a signal with its archive id.
    static std::string build_insert(const std::string& id, const muDS& value, int precision);

private:
    // Forgets the client's cursor, its live subscriptions and its place
    // among the live clients. Archive lock held.
    void drop_request(const void* client);
    void feed_live(const tm_sig* signal, const muDS& value, const std::string& value_text);

    tm_dbti* measurement_;
    std::multimap<const tm_sig*, const void*> live_subscriptions_;
    std::set<const void*> live_clients_;
};

// Owned by the runtime core (as tm_dbi). Files ti.sqlite (schema 6) and
// their "_long" successors; its worker writes about every 500 ms.
class tm_dbti : public tm_db {
public:
    explicit tm_dbti(tm_queue* core);
    ~tm_dbti() override;
    i_archive_query* query() override { return &query_view; }

    tm_dbiti query_view;

protected:
    friend class tm_dbiti;

    void read_settings(qvCODE::qv_cfg& settings) override;
    void apply_limits() override;
    // The limits, then the compressions that are due.
    void after_rotate() override;
    bool create_schema(qvCODE::qvdb_base_sqlite& db) override;
    int migrate(qvCODE::qvdb_base_sqlite& db, int old_version, const std::string& path) override;
    void sync_signals() override;
    void write_markers() override {}
    void on_new_file() override;
    // The short-term and long-term archived files, in time order.
    void list_archived(std::set<std::string>& out) override;
    void publish_disk_free(long long) override {}
    void write_pending() override;
    // The meters' clean-up stamp.
    void files_removed() override;

    // Compresses the oldest short-term files beyond the short-term count
    // less one.
    void compress_due();
    // Averages one short-term archived file into its "_long" file. A file
    // that fails stays a short-term file and is tried again at the next
    // rotation.
    void compress_file(const std::string& file);

    int short_setting_ = 5;
    int short_count_ = 5;
    long long period_ms_ = 60000;
};
