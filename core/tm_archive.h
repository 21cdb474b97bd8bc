// The status (ts) and measurement (ti) archives as the runtime core sees
// them: i_archive, one archive with the start and stop protocol, the signals
// it reports its state in, the hand-over of changed values and the reads the
// core forwards for scripts and history reads; and its two views,
// i_archive_query (the web client's queries) and i_archive_files (backups);
// and tm_user_actions, the core's pending user records that the status
// archive takes the users of its rows from.
// archive/ implements them and registers the factory with which the core
// makes both archives at its first START in work mode. Without a factory the
// core has no archive: CALC builds no archive lists and every archive read
// answers that there is nothing to read.
#pragma once

#include <list>
#include <map>
#include <string>

#include "core/tm_archive_query.h"
#include "core/tm_upd.h"
#include "qv/qv_thread.h"

namespace qvCODE {
class qv_cfg;
class i_backupdb_progress;
}  // namespace qvCODE

class tm_queue;
class tm_sig;

// Which of the two archives a factory makes.
enum tm_archive_kind { tm_archive_ts, tm_archive_ti };

// The queries of the web client. Part of its archive; the web side's
// threads call them with their connection as the client key, the core
// asks for acknowledgements. Each archive answers its own; the others
// answer as an archive that is not open.
class i_archive_query {
public:
    virtual ~i_archive_query() = default;
    // The user's last acknowledgements as JSON text; false when the archive
    // cannot say (text is then no answer).
    virtual bool last_acks_json(const std::string& user, std::string& text) = 0;

    // Status archive. An event-list request (the text before its "#"): out
    // gets the matching events, oldest first, and the client the events
    // written from then on. 0 while the archive is not open, else 1.
    virtual int query_events(const void* /*client*/, const std::string& /*request*/, std::string& /*out*/) {
        return 0;
    }
    // Stores the user's acknowledgement of the named signal ("cvitALL": of
    // all): 1, or 0 when it was refused or not stored.
    virtual int write_ack(const std::string& /*name*/, const std::string& /*user*/) { return 0; }

    // Measurement archive. A history request (the text before its "#") in
    // place of the client's previous one: 1 when set up, 0 when it names no
    // signal, the archive is not open or a query failed. A request without
    // an end is live: the values written from then on follow.
    virtual int query_history(const void* /*client*/, const std::string& /*request*/) { return 0; }
    // Appends the next part of the answer to out: 0 when the client has no
    // open request or a live one has delivered its rows (its live lines
    // follow through take_output), 1 when the answer is complete.
    virtual int next_history_chunk(const void* /*client*/, std::string& /*out*/) { return 0; }

    // Moves the client's waiting text, when there is any, into out in
    // place of what it held: false when the archive has no entry for the
    // client (out untouched).
    virtual bool take_output(const void* /*client*/, std::string& /*out*/) { return false; }
    // Forgets the client; its connection is closing.
    virtual void remove_client(const void* /*client*/) {}
};

// The pending user records: which web user set a value by hand or sent a
// command, until the status archive writes that value. Owned by the runtime
// core, which hands it to its status archive. The web side adds records on
// its threads; the archive's writer holds lock over a batch while records
// remain and takes them. lock guards records and count.
class tm_user_actions {
public:
    struct t_record {
        std::string user;
        long long time_ms;
    };
    // A value that never reaches the archive (unchanged, or of a signal kept
    // by no archive) leaves its record behind: beyond this many the oldest
    // goes.
    static constexpr size_t max_records = 1000;

    // Takes lock: the user set the signal's value of time_ms (ms).
    void add(tm_sig* signal, const std::string& user, long long time_ms);
    // Caller holds lock: removes the signal's record of exactly time_ms, true
    // with its user; false when there is none.
    bool take(tm_sig* signal, long long time_ms, std::string& user);

    tm_rmutex lock;
    std::multimap<tm_sig*, t_record> records;
    // Records in records; the writer tests it to let go of lock early.
    size_t count = 0;
};

// The archive as a set of database files, for the web side's backup. Part of
// its archive; any thread.
class i_archive_files {
public:
    virtual ~i_archive_files() = default;
    // Copies one archive file to target, reporting progress: the error text,
    // empty on success.
    virtual std::string copy_file(const std::string& source, const std::string& target,
                                  qvCODE::i_backupdb_progress* progress) = 0;
    // Appends the paths of every file of the archive, the current one last.
    virtual void list_files(std::list<std::string>& out) = 0;
};

// Made by the factory and owned by the runtime core, which deletes it after
// its STOP. START and STOP call the protocol on their thread, CALC hands
// changes over, the reads come from any thread; the archive locks itself.
class i_archive {
public:
    virtual ~i_archive() = default;

    // Starts the archive with the server's settings (all.cfg); the core calls
    // it while the archive is stopped, after giving it its signals.
    virtual void start(qvCODE::qv_cfg& settings) = 0;
    // True from construction until started, and after request_stop.
    virtual bool is_stopped() = 0;
    // Sets the stopped flag; the archive's work ends by itself.
    virtual void request_stop() = 0;

    // Where the archive reports the free space of its disk (status archive
    // only) and its state, and the signal that names its size; null for
    // none. Not owned.
    virtual void set_disk_free_signal(tm_sig* signal) = 0;
    virtual void set_state_signal(tm_sig* signal) = 0;
    virtual void set_db_size_signal(tm_sig* signal) = 0;
    // The core's pending user records (status archive only); not owned.
    virtual void set_user_actions(tm_user_actions* /*actions*/) {}

    // CALC: the changed values of this archive's signals. What the archive
    // keeps it moves out of the list, in a splice under its queue lock; it
    // never waits for its database here.
    virtual void push(tm_upd_list& list) = 0;

    // The last stored value of the signal at or before time_ms, or the first
    // at or after it: false when there is none.
    virtual bool value_at_or_before(tm_sig* signal, long long time_ms, muDS& out) = 0;
    virtual bool value_at_or_after(tm_sig* signal, long long time_ms, muDS& out) = 0;
    // Reads the request's rows (its signal is set): 0 when the rows ended, 1
    // when the bound cut them, 2 on an error.
    virtual int query_series(tm_archive_query& request) = 0;
    // The time (ms) at which the archive last deleted old files; 0 before it
    // deleted any.
    virtual long long cleanup_stamp() = 0;

    // The archive's views; null for none. They live as long as the archive.
    virtual i_archive_query* query() = 0;
    virtual i_archive_files* files() = 0;
};

// Makes the archive of that kind bound to the core; the core owns it.
typedef i_archive* (*tm_archive_factory)(tm_queue* core, tm_archive_kind kind);
// Installs the factory (null: no archive). archive/ installs it before main
// (tm_registration), tests around their cases, never while a core runs.
void tm_set_archive_factory(tm_archive_factory factory);
// The factory installed, or null.
tm_archive_factory tm_archive_factory_installed();
