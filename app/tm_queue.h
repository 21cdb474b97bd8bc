// The runtime core as every other part of the program sees it: tm_queue, the
// abstract base of the runtime core tm_buff. Configuration objects call it in
// their checks (signals, availability states, command groups, signal
// classes); drivers, protocol outputs, archives, the web side and scripts
// call it while running (value and availability hand-over, consumers and
// news subscribers, commands, raw data, caches, archive hooks). The members
// that callers read or fill directly live here too, with the locks that
// guard them.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "core/tm_upd.h"
#include "muParser/tm_muds.h"
#include "qv/qv_ptr.h"
#include "qv/qv_thread.h"

namespace qvCODE {
class qv_log;
class i_backupdb_progress;
}  // namespace qvCODE

class i_archive;
class tm_dbvals;
class tm_ref_ts2;
class tm_ref_tu;
class tm_nsub;
struct tm_news_rec;
struct tm_news_batch;
struct tm_raw_rec;
struct tm_archive_query;
struct tm_sig_class;

// Signal -> consumer key: a change of the signal goes to the key's pending list.
typedef std::multimap<tm_sig*, const void*> tm_sig_consumer_map;

// One runtime core per loaded configuration (and a short-lived one per
// configuration test). Consumer keys, raw subscribers and web connections are
// opaque addresses; the core never calls them. Every operation takes the
// locks it needs itself unless its comment says that the caller holds one.
// Lock order: consumer_mutex before signal_mutex; tm_limits_lock inside
// signal_mutex.
class tm_queue {
public:
    // An empty core with the given log (not owned) and log flag (1: objects'
    // own logs go to the temporary logs folder); the thread group polls every
    // 100 ms.
    tm_queue(qvCODE::qv_log* log, unsigned char log_flag);
    // Deletes every configuration object, last.
    virtual ~tm_queue();
    tm_queue(const tm_queue&) = delete;
    tm_queue& operator=(const tm_queue&) = delete;

    // One user's acknowledgement cache entry.
    class t_cvit;

    // ---- Expressions ----

    // The structure of the named signal's single expression as JSON text for
    // the web configurator; empty when the signal is unknown, has not exactly
    // one statement or its statement does not parse.
    virtual std::string check_expression(const std::string& name) = 0;

    // ---- Configuration checks (the loading thread) ----

    // The signal of that name or null; mark_used sets aUSE on the current
    // value of a signal found.
    virtual tm_sig* find_signal(const std::string& name, bool mark_used) = 0;
    // Records writer as the signal's single writer. Null when the signal had
    // no writer yet or admits several ("msrc"); otherwise the earlier writer,
    // and nothing is recorded.
    virtual tm_ref* claim_signal(tm_sig* signal, tm_ref* writer) = 0;
    // Registers the state under its id: the new number of states, 0 when the
    // id is taken. An id over 100 characters throws qv_exception_ref_init.
    virtual int register_ok_state(tm_ok_state* state) = 0;
    // Enters a signal into the signal table (nothing for an empty name).
    // Throws qv_exception_ref_init for a name over 100 characters, a name
    // already in the table or a name the expression parser refuses.
    virtual void add_signal(tm_sig* signal) = 0;
    // 1 when the class record was registered under name, 0 when the name is
    // taken.
    virtual int register_signal_class(const std::string& name, tm_sig_class* record) = 0;
    // The class record of that name, or null.
    virtual tm_sig_class* find_signal_class(const std::string& name) = 0;
    // Puts the command signal into the set of the group in tu_group_sigs.
    virtual void add_group_signal(unsigned char group, tm_sig* signal) = 0;
    // Registers a group object (command kinds 4 to 6) in tu_group_objects;
    // when its group already holds an object of the same kind, that object is
    // returned and nothing is registered; else null.
    virtual tm_ref_tu* add_group_object(tm_ref_tu* object) = 0;
    // Notes an object's availability change for the restart watch (objects
    // whose restart_on_fail answers false are not watched): OK removes it
    // from watch, not OK enters it with the current time unless it is there.
    void note_ok_change(bool ok, tm_ref_ok* object);

    // ---- Producers (any thread) ----

    // Moves every element of list to the end of the core's incoming values
    // (the list is left empty); CALC applies them in list order.
    virtual void push_values(tm_upd_list& list) = 0;
    // Moves every element of list to the availability updates that NEWS
    // publishes (the list is left empty).
    virtual void push_ok_states(tm_ok_list& list) = 0;
    // push_values of the values, then push_ok_states of the OK list.
    void push_batch(tm_upd_pair& pair);
    // A driver's point marked invalid at now (its device is away): the state
    // gets aBAD and that time and joins pair.oks; with with_signal, its signal
    // gets an update in pair.values that keeps the signal's own value and
    // flags (last written, or restored from the store) and adds aBAD, so that
    // no invented value takes the place of a kept one. A signal without a
    // value since start that already reads invalid gets no update. Takes
    // signal_mutex to read the signal; for every driver that marks its points.
    void mark_point_invalid(tm_ok_state& state, long long now, tm_upd_pair& pair, bool with_signal);
    // Whether a command value may pass: true for a signal that is no command
    // signal or has no expression; otherwise the signal's expressions are
    // evaluated with the value (under signal_mutex) and a non-zero result
    // answers true. Applies nothing: the caller pushes the value afterwards.
    virtual bool execute_command(tm_sig* signal, const muDS& value) = 0;

    // ---- Consumers ----

    // Registers the key with an empty pending list: 1, or 0 when it was
    // registered. The caller holds consumer_mutex (or runs the checks).
    virtual int add_consumer(const void* consumer) = 0;
    // Under consumer_mutex: add_consumer and, only when that added the key,
    // queues the current value of every signal that consumer_sigs links to it.
    virtual void add_consumer_snapshot(const void* consumer) = 0;
    // Adds (signal -> key) to sig_consumers, duplicates included. No lock: the
    // checks and the consumer's own set-up call it.
    virtual void add_signal_link(tm_sig* signal, const void* consumer) = 0;
    // The same unless exactly that pair is linked; the pair's entry.
    virtual tm_sig_consumer_map::iterator link_signal(tm_sig* signal, const void* consumer) = 0;
    // Adds (signal -> key) and, for a signal that is no command signal, also
    // (key -> signal) to consumer_sigs, so its value is in the first snapshot.
    virtual void link_signal_input(tm_sig* signal, const void* consumer) = 0;
    // Under consumer_mutex: the key's pending updates, replaced by an empty
    // list; null when nothing is pending. The key must be registered.
    virtual std::unique_ptr<tm_upd_list> take_updates(const void* consumer) = 0;
    // Removes the key and frees its pending list; later changes for it are
    // dropped. The caller holds consumer_mutex; an unknown key does nothing.
    virtual void remove_consumer(const void* consumer) = 0;
    // The same, taking consumer_mutex itself.
    virtual void remove_consumer_locked(const void* consumer) = 0;

    // ---- News subscribers ----

    // The subscriber gets a snapshot of every signal (and of every OK state
    // when it wants them) after the next calculation cycle, then every change.
    virtual void add_all_subscriber(tm_nsub* subscriber) = 0;
    // The same for the signals of the named set (names without a signal are
    // skipped); each call gives one snapshot.
    virtual void add_set_subscriber(tm_nsub* subscriber, const std::set<std::string>& names) = 0;
    // Moves the subscriber's pending news to the end of out; nothing for an
    // unknown subscriber.
    virtual void take_news(tm_nsub* subscriber, std::list<tm_news_rec>& out) = 0;
    // The same without copying: the pending batches are moved to the end of
    // out, shared with the other subscribers they were for. This base
    // makes one batch of what take_news gives.
    virtual void take_news_batches(tm_nsub* subscriber,
                                   std::vector<std::shared_ptr<const tm_news_batch>>& out);
    // Forgets the subscriber and frees its pending news; afterwards the core
    // holds no reference to it.
    virtual void remove_subscriber(tm_nsub* subscriber) = 0;
    // Gives the subscribers added since the last call their snapshots.
    virtual void send_new_snapshots() = 0;

    // ---- Run state ----

    // True while the runtime is not started (read under threads.lock); the
    // loops of the core's and drivers' threads end when it reads true.
    virtual bool is_stopped() = 0;
    // Names the calling thread and registers it in threads, so that STOP
    // waits for it (qv_ThreadBegin); the thread ends with qv_ThreadEnd.
    void register_thread(const char* name);
    // Reads sys.cfg again (created when missing) into the time settings.
    virtual void load_sys_cfg() = 0;

    // ---- Raw data ----

    // Registers the id as published: 1, or 0 when it has a publisher. keep
    // makes the id keep its last data for later subscribers.
    virtual int add_raw_publisher(const std::string& id, bool keep) = 0;
    // Subscribes to the id: 1; 0 and a warning in the core's log when the id
    // has no publisher. With keep, the id's last data is queued at once.
    virtual int add_raw_subscriber(const std::string& id, const void* subscriber, bool keep) = 0;
    // Queues a copy of the data for every subscriber of the id (at most 9
    // records each, the oldest dropped); nothing for an id without publisher.
    virtual void publish_raw(const std::string& id, const void* data, int length) = 0;
    // Moves the subscriber's pending records to the end of out: 1, or 0 when
    // none were pending.
    virtual int take_raw(const void* subscriber, std::list<tm_raw_rec>& out) = 0;
    // Drops every subscription of the subscriber and its queue: 1, or 0 when
    // it subscribed to nothing.
    virtual int remove_raw_subscriber(const void* subscriber) = 0;
    // The web side's raw records for one web connection: a new connection
    // first gets the kept last data of the web side's ids. 1 when out got
    // records, else 0.
    virtual int take_raw_web(const void* connection, std::list<tm_raw_rec>& out) = 0;
    // Forgets a web connection's raw queue.
    virtual void remove_web_raw(const void* connection) = 0;
    // A WAR line ("queRDemptySUB") in the core's log for every id that has a
    // publisher but no subscriber; the check passes call it at their end.
    virtual void warn_raw_without_subscribers() = 0;

    // ---- Web-client settings and acknowledgements ----

    // Appends a JSON piece to the web-client settings text.
    virtual void add_client_pars(const std::string& text) = 0;
    // The web-client settings text, a JSON array.
    virtual std::string client_pars() = 0;
    // One more reference to the user's acknowledgement entry (created when
    // missing).
    virtual void cvit_add_ref(const std::string& user) = 0;
    // One reference less; the entry goes at 0.
    virtual void cvit_release(const std::string& user) = 0;
    // The version of the user's acknowledgement text; 1 without an entry.
    virtual int cvit_version(const std::string& user) = 0;
    // Copies the user's acknowledgement text (built on first use) into out
    // and returns its version; 0 when the user has no entry.
    virtual int cvit_text(const std::string& user, std::string& out) = 0;
    // Rebuilds the user's text when the user has an entry (the status archive
    // calls it after storing an acknowledgement).
    virtual void cvit_refresh(const std::string& user) = 0;

    // ---- Retained values ----

    // The store of vals.sqlite that drivers keep retained states in; null
    // when the core keeps none. Its calls take the store's own lock.
    virtual tm_dbvals* retained_values() { return nullptr; }

    // ---- Limits ----

    // Appends the six limits of the named signal as "prefix+name=value\r\n"
    // lines; nothing for an unknown signal or one without limits.
    virtual void limits_text(const std::string& name, std::string& out) = 0;
    // Applies limit values given as key=value lines; true when the named
    // signal has limits.
    virtual bool set_limits(const std::string& text) = 0;

    // ---- Lua sources ----

    // 1 when the luaSource object was entered under name, 0 when the name is
    // taken.
    virtual int add_lua_source(const std::string& name, tm_luasource* source) = 0;
    // The luaSource object of that name, or null.
    virtual tm_luasource* find_lua_source(const std::string& name) = 0;
    // Marks the name as a user script's source.
    virtual void add_user_lua_source(const std::string& name) = 0;
    virtual bool has_user_lua_source(const std::string& name) = 0;

    // ---- Archives ----

    // The last stored value of the signal at or before time_ms: the
    // archive's answer, 0 when the signal is not archived.
    virtual int archive_last(tm_sig* signal, long long time_ms, muDS& out) = 0;
    // The first stored value at or after time_ms, likewise.
    virtual int archive_first(tm_sig* signal, long long time_ms, muDS& out) = 0;
    // archive_last of the named signal; 0 for an unknown name.
    virtual int archive_last_by_name(const std::string& name, long long time_ms, muDS& out) = 0;
    // History read: 2 when the request names no signal; else the signal is
    // stored in the request, 0 when it is not archived, otherwise the
    // archive's answer.
    virtual int query_archive(tm_archive_query& request) = 0;
    // Copies one file of the status (ts) or measurement (ti) archive to
    // target, reporting progress; the error text, empty on success.
    virtual std::string backup_ts_file(const std::string& source, const std::string& target,
                                       qvCODE::i_backupdb_progress* progress) = 0;
    virtual std::string backup_ti_file(const std::string& source, const std::string& target,
                                       qvCODE::i_backupdb_progress* progress) = 0;
    // Appends the paths of every file of the archive, the current one last.
    virtual void list_ts_files(std::list<std::string>& out) = 0;
    virtual void list_ti_files(std::list<std::string>& out) = 0;
    // The time (ms) at which the measurement archive last deleted old files;
    // 0 for a core without one, or before it deleted any.
    virtual long long ti_cleanup_stamp() { return 0; }
    // The measurement archive, for a reader that needs more of it than the
    // reads above (the CRQ service's CSV lines); null for a core without
    // one. It lives until the core is deleted.
    virtual i_archive* measurement_archive() { return nullptr; }

    // ---- Members read and filled by the objects ----

    // Every configuration object, in document order; owned, deleted last.
    qvCODE::qv_ptr_set<std::vector<tm_ref*>> objects;

    // Guards pending (and consumer_sigs snapshots).
    tm_rmutex consumer_mutex;
    tm_sig_consumer_map sig_consumers;
    // Consumer key -> signals whose current value is in its first snapshot.
    std::multimap<const void*, tm_sig*> consumer_sigs;
    // Consumer key -> its pending updates (owned).
    qvCODE::qv_ptr_map<std::map<const void*, tm_upd_list*>> pending;

    // Registered availability states by id.
    std::map<std::string, tm_ok_state*> ok_states;
    // Written by the reserve logic under reserve_mutex; the second byte 2
    // means that the reserve peer is connected.
    unsigned char reserve_state[2];
    tm_rmutex reserve_mutex;

    // The signal-table lock: every signal's values are read and written under it.
    tm_rmutex signal_mutex;
    // The signal table, by name.
    std::map<std::string, tm_sig*> signals;
    // Time signal -> its index 0 to 12.
    std::map<tm_sig*, int> time_index;

    // CALC period in ms ("calct" of the signal section).
    int calc_period;
    // Seconds an object may stay not OK before it is restarted ("tbaddev").
    int bad_restart_s;
    // The largest IEC 60870-5-104 t1 or t3 time-out in seconds; lengthens
    // CALC's start phase.
    int startup_extra_s;

    // Not owned; every message of the core goes there.
    qvCODE::qv_log* log;
    unsigned char log_flag;

    // The thread group of the core's and the drivers' threads. Its lock also
    // guards stopping, the availability values of tm_ref_ok and the stop
    // flags of objects' workers.
    qvCODE::qv_thread_registry threads;
    // Set while STOP stops the started objects: availability changes are
    // ignored meanwhile.
    unsigned char stopping;

    // Objects that are not OK since the stored time (ms); guarded by watch_mutex.
    std::map<tm_ref_ok*, long long> watch;
    tm_rmutex watch_mutex;
    // Objects whose status signal CALC resynchronises after its start phase.
    std::list<tm_ref_ok*> ok_objects;
    // The values restored at the last START cannot be taken as current.
    unsigned char values_stale;

    // Time settings of sys.cfg, guarded by timesync_mutex.
    tm_rmutex timesync_mutex;
    // "SYS_TIMESYNC_SOURCE": 2 means that the IEC protocol sets the clock.
    int timesync_source;
    // "SYS_TIMESYNC_REBOOT" in seconds; 0 no restart.
    int timesync_reboot_s;
    // The wall clock (ms) at the last time step.
    long long last_wall;

    // Registers of the configuration checks (loading thread only).
    // First sides of status pairs by signal, until the pairs are linked.
    std::map<tm_sig*, tm_ref_ts2*> pending_pairs;
    // Switch-on and switch-off command references by command signal; emptied
    // after the check passes.
    std::map<tm_sig*, tm_ref_tu*> tu_on;
    std::map<tm_sig*, tm_ref_tu*> tu_off;
    // Command group -> its command signals.
    std::map<unsigned char, std::set<tm_sig*>> tu_group_sigs;
    // Command group -> its group objects, in registration order.
    std::multimap<unsigned char, tm_ref_tu*> tu_group_objects;
};
