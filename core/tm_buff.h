// The runtime core tm_buff, the implementation of tm_queue, and its
// configuration loader: load_config reads conf.xml (or a configuration text)
// through tm_xml_client into a tree of objects made by the type registry,
// registers the signals, classes and availability states, and runs the two
// check passes. The server object makes one core per configuration; the web
// configurator makes a short-lived one to test an uploaded text in check mode.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/tm_queue.h"
#include "app/tm_sig.h"
#include "core/tm_archive.h"
#include "core/tm_expr_funcs.h"
#include "core/tm_expr_pause.h"
#include "core/tm_limits.h"
#include "core/tm_news.h"
#include "core/tm_raw.h"
#include "core/tm_sig_set.h"
#include "core/tm_store.h"
#include "core/tm_upd_bound.h"
#include "qv/qv_ptr.h"
#include "qv/qv_sys.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"
#include "qv/qv_xml.h"
#include "qv/qvdb.h"

namespace mu {
class Parser;
}

class i_restart;
class i_archive;
class i_archive_query;
class i_archive_files;

// Makes the configuration object of a plug-in type for the parent, the
// caller owning it; null when the tag is no plug-in type. Installed before
// main by the unit that defines the plug-in object; the loader asks it for a
// tag that the type registry does not know.
typedef tm_ref* (*tm_plugin_creator)(tm_ref* parent, const std::string& tag);
// Installs the creator (null: plug-in types are not created).
void tm_set_plugin_creator(tm_plugin_creator creator);

// Runs around every configuration read, on the loading thread under
// tm_config_mutex: begin when the loader's XML client is made, end when it
// goes. For objects that share process-wide state only while a document is
// read (the IEC 61850 server's class registry).
typedef void (*tm_load_hook)();
// Adds a pair of hooks; before main, from the folder that needs them. The
// begin hooks run in the order added, the end hooks in the reverse order.
void tm_add_load_hooks(tm_load_hook begin, tm_load_hook end);

// Turns the elements of a conf.xml document into configuration objects: each
// enabled "ref" becomes an object of its "tp" under the object that encloses
// it and is appended to objects in document order. A "ref" whose "a" reads 0
// (or is absent) is skipped with its whole subtree. The elements below a
// plug-in object are handed to that object (load, load_text, load_end) and
// never created. A type that neither the registry nor the plug-in types know
// makes the alias file be read, once per process, and is then tried again;
// still unknown, it ends the parse with "unknown type '<tp>'". The root
// "REFs" must carry "ver" 5 or 3 ("queXmlVer" otherwise).
//
// Lives for one parse on the loading thread, under tm_config_mutex; the load
// hooks run at its making and its end.
class tm_xml_client : public qvCODE::qv_xml_client {
public:
    explicit tm_xml_client(qvCODE::qv_ptr_set<std::vector<tm_ref*>>& objects);
    ~tm_xml_client();
    tm_xml_client(const tm_xml_client&) = delete;
    tm_xml_client& operator=(const tm_xml_client&) = delete;

    void load(qvCODE::qv_xml_elem* elem) override;
    void load_text(qvCODE::qv_xml_elem* elem) override;
    void load_end(qvCODE::qv_xml_elem* elem) override;

    // The exception that ended the parse (the reader only keeps its text);
    // null when none did.
    std::exception_ptr failure;
    // Where an attribute that should be a number and holds none is reported
    // (WAR, naming source, the line, the attribute and its text); none when
    // null.
    qvCODE::qv_log* log = nullptr;
    std::string source;

    // Forgets that the alias file was read, as in a fresh process. For
    // tests, under tm_config_mutex.
    static void forget_aliases_read();

private:
    // Runs step, keeping any exception it throws in failure.
    template <class F>
    void guarded(F step);
    void start(qvCODE::qv_xml_elem* elem);
    void end(qvCODE::qv_xml_elem* elem);
    // Reports and forgets the element's not_numbers.
    void report_not_numbers(qvCODE::qv_xml_elem* elem);
    // A new object of the type under parent_: registry, plug-in types, then
    // the aliases. Throws qv_exception for an unknown type, naming the line
    // of its element.
    tm_ref* create(const std::string& type, int line);

    qvCODE::qv_ptr_set<std::vector<tm_ref*>>& objects_;
    // The object that receives element texts (and, inside a plug-in object,
    // the elements below it).
    tm_ref* current_ = nullptr;
    // The open objects, innermost last.
    std::list<tm_ref*> stack_;
    // The parent of the next object; null at the top of the file.
    tm_ref* parent_ = nullptr;
    // > 0 inside a switched-off subtree: its depth in "ref" elements.
    int skip_depth_ = 0;
    // > 0 inside a plug-in object: the depth of "ref" elements from it.
    int plugin_depth_ = 0;
};

// One user's acknowledgement cache entry of the web client.
class tm_queue::t_cvit {
public:
    virtual ~t_cvit() = default;
    // Web logins of the user that hold the entry.
    int refs = 0;
    // Raised each time the text is rebuilt from the status archive.
    int version = 1;
    // The user's last acknowledgements as JSON; null until first built.
    std::unique_ptr<std::string> text;
};

// The runtime core. Owned by the server object (or by the web configurator's
// test). load_config runs on the caller's thread under tm_config_mutex while
// no runtime thread of this core runs; what the checks fill (signals, classes,
// writers, states, the parser) is only read afterwards. Everyone else reaches
// the core through tm_queue and the public operations here; its lists, sets
// and run state are its own. Each list has its own lock and hand-over is a
// splice under it.
//
// Lock order (a lock may be taken while holding those before it on its line,
// never the reverse):
//   tm_config_mutex (a whole load) > start_mutex (START and STOP throughout)
//     > everything below;
//   consumer_mutex > signal_mutex (snapshots of consumers);
//   signal_mutex > published_mutex (the store's restore), tm_limits_lock;
//   subscriber_mutex > published_mutex, ok_published_mutex (news snapshots);
//   web_raw_mutex > raw_mutex;
//   archive_mutex > an archive's own locks; ack_mutex > the status archive's;
//   the status archive's lock > signal_mutex > user_actions.lock > its list
//   lock (its writer).
// The rest are leaves, held only for a splice or a read, with nothing taken
// inside: push_mutex, changed_mutex, ok_mutex, threads.lock (stopped,
// calc_ready, stopping), reserve_mutex, watch_mutex, timesync_mutex. CALC
// holds signal_mutex only while it applies and evaluates, and never together
// with push_mutex, consumer_mutex or changed_mutex; NEWS holds one lock at a
// time.
class tm_buff : public tm_queue {
public:
    // Every member built, nothing loaded, stopped.
    tm_buff(qvCODE::qv_log* log, unsigned char log_flag);
    // Deletes the parser, then (in tm_queue) every configuration object.
    ~tm_buff() override;

    // Loads and checks a configuration: source is a path (empty: conf.xml)
    // when from_file is set, else the XML text itself; check_mode gives the
    // expression functions their checking twins (the web configurator's
    // test). 1 on success; 0 on failure, every failure written to the log.
    // Never throws. Meant to run once per core; a failed load leaves the
    // objects made so far in objects.
    int load_config(const std::string& source, bool check_mode, bool from_file);

    // The signal when a consumer is linked to it or an expression reads it,
    // else null.
    tm_sig* is_signal_used(tm_sig* signal);
    // What the expression checks found: the signals that signal reads (its
    // reserve among them), and the signals calculated from it; each once, in
    // no order that counts. After a load, on any thread.
    std::vector<tm_sig*> inputs_of(tm_sig* signal) const;
    std::vector<tm_sig*> readers_of(tm_sig* signal) const;

    // START: nothing when started; in wait mode only the mode is noted; in
    // work mode the archives open, the values are restored, the consumers
    // get their snapshots, NEWS, CALC and ntpget run and every object of
    // started is started. STOP (also run by the destructor): nothing when
    // stopped; otherwise the objects, the threads and the archives stop and,
    // in work mode or on a reserve node, every value is written to
    // sigs.sqlite. Both hold start_mutex throughout; any thread but the
    // core's own.
    void start(bool wait);
    void stop();
    // The server object, set by the server after creation (not owned): asked
    // for the node's role and told to restart.
    void set_owner(i_restart* server) { owner = server; }

    // A file of the configuration folder changed (the web side's file
    // manager): for the folder token "(CFG)" and the name "clients.json" the
    // result of load_clients_json; 1 for every other file.
    int file_changed(const std::string& folder, const std::string& name);
    // Builds the diagnostics archive (logs, configuration, system files) in
    // the log archive folder: true with the archive's file name in name;
    // false when the folder cannot be made, the temporary root is not
    // private or the archive cannot be stored. Any thread; the steps log
    // into the "logarh" log.
    bool make_diag_archive(std::string& name);
    // The text of the exception being handled (call only inside a handler):
    // what() of a standard exception, the message of a parser error, else
    // "unknown error".
    static std::string exception_text();

    // The system signals, in the order the core makes them.
    enum t_system_index {
        sys_db_disk_free,
        sys_reserve,
        sys_rescon,
        sys_dbts_size,
        sys_dbti_size,
        sys_dbts,
        sys_dbti,
        sys_cpu,
        sys_gpsd,
        sys_gps,
        sys_sat,
        sys_sat_use,
        sys_tuts,
        sys_ntp_state,
        sys_count
    };

    // ---- tm_queue ----
    std::string check_expression(const std::string& name) override;

    tm_sig* find_signal(const std::string& name, bool mark_used) override;
    tm_ref* claim_signal(tm_sig* signal, tm_ref* writer) override;
    int register_ok_state(tm_ok_state* state) override;
    void add_signal(tm_sig* signal) override;
    int register_signal_class(const std::string& name, tm_sig_class* record) override;
    tm_sig_class* find_signal_class(const std::string& name) override;
    void add_group_signal(unsigned char group, tm_sig* signal) override;
    tm_ref_tu* add_group_object(tm_ref_tu* object) override;

    void push_values(tm_upd_list& list) override;
    void push_ok_states(tm_ok_list& list) override;
    bool execute_command(tm_sig* signal, const muDS& value) override;

    int add_consumer(const void* consumer) override;
    void add_consumer_snapshot(const void* consumer) override;
    void add_signal_link(tm_sig* signal, const void* consumer) override;
    tm_sig_consumer_map::iterator link_signal(tm_sig* signal, const void* consumer) override;
    void link_signal_input(tm_sig* signal, const void* consumer) override;
    std::unique_ptr<tm_upd_list> take_updates(const void* consumer) override;
    void remove_consumer(const void* consumer) override;
    void remove_consumer_locked(const void* consumer) override;

    void add_all_subscriber(tm_nsub* subscriber) override;
    void add_set_subscriber(tm_nsub* subscriber, const std::set<std::string>& names) override;
    void take_news(tm_nsub* subscriber, std::list<tm_news_rec>& out) override;
    void take_news_batches(tm_nsub* subscriber, tm_news_batches& out) override;
    void remove_subscriber(tm_nsub* subscriber) override;
    void send_new_snapshots() override;

    bool is_stopped() override;
    void load_sys_cfg() override;

    tm_dbvals* retained_values() override { return &vals; }

    int add_raw_publisher(const std::string& id, bool keep) override;
    int add_raw_subscriber(const std::string& id, const void* subscriber, bool keep) override;
    void publish_raw(const std::string& id, const void* data, int length) override;
    int take_raw(const void* subscriber, std::list<tm_raw_rec>& out) override;
    int remove_raw_subscriber(const void* subscriber) override;
    int take_raw_web(const void* connection, std::list<tm_raw_rec>& out) override;
    void remove_web_raw(const void* connection) override;
    void warn_raw_without_subscribers() override;

    void add_client_pars(const std::string& text) override;
    std::string client_pars() override;
    void cvit_add_ref(const std::string& user) override;
    void cvit_release(const std::string& user) override;
    int cvit_version(const std::string& user) override;
    int cvit_text(const std::string& user, std::string& out) override;
    void cvit_refresh(const std::string& user) override;

    void limits_text(const std::string& name, std::string& out) override;
    bool set_limits(const std::string& text) override;

    int add_lua_source(const std::string& name, tm_luasource* source) override;
    tm_luasource* find_lua_source(const std::string& name) override;
    void add_user_lua_source(const std::string& name) override;
    bool has_user_lua_source(const std::string& name) override;

    int archive_last(tm_sig* signal, long long time_ms, muDS& out) override;
    int archive_first(tm_sig* signal, long long time_ms, muDS& out) override;
    int archive_last_by_name(const std::string& name, long long time_ms, muDS& out) override;
    int query_archive(tm_archive_query& request) override;
    std::string backup_ts_file(const std::string& source, const std::string& target,
                               qvCODE::i_backupdb_progress* progress) override;
    std::string backup_ti_file(const std::string& source, const std::string& target,
                               qvCODE::i_backupdb_progress* progress) override;
    void list_ts_files(std::list<std::string>& out) override;
    void list_ti_files(std::list<std::string>& out) override;
    long long ti_cleanup_stamp() override;
    // archive_ti under archive_mutex.
    i_archive* measurement_archive() override {
        tm_rlock l(&archive_mutex);
        return archive_ti;
    }

    // ---- Steps of START, STOP, CALC and NEWS; the core's threads run them,
    // and tests run them on their own thread while those do not ----

    // Before the first cycle: signals without an update yet start their
    // time-outs now; every signal gets its number and the sets their room.
    void calc_prepare();
    // Starts the time-outs of signals without an update, numbers every
    // signal and gives CALC's sets their room (signal_mutex).
    void calc_number_signals();
    // One calculation cycle: the time step, then turns until no update,
    // time-out or pause is left to apply. The CALC thread, or another once
    // CALC has ended (STOP's last cycle); never two at once.
    void calc_cycle();
    // Publishes what CALC applied and what objects reported since the last
    // turn: signal news first, then availability news to the subscribers that
    // want them.
    void news_turn();
    // NEWS and CALC alone, as START runs them after its first steps: stopped
    // cleared, both threads started, CALC's first cycle awaited. True once it
    // came. For tests and benchmarks of the pipeline without the archives,
    // the store, ntpget and the objects; stop_threads ends it.
    bool run_pipeline();
    // stopped = 1, then waits until the thread group is empty (NEWS, CALC
    // and every other thread of the group see it and end); aborts the
    // process after stop_wait_ms.
    void stop_threads();
    // CALC, first in every cycle (now: monotonic ns). At most every 100 ms:
    // a wall-clock jump beyond "SYS_TIMESYNC_REBOOT" asks the owner for a
    // restart; objects not OK for bad_restart_s are restarted; "_CPU" about
    // once a second, the used time signals and "_RESCON" are updated, all in
    // one push_values.
    void time_step(long long now_ns);

    // ---- Signals the core makes itself (the signal checks) ----

    // The 13 time signals (value -1.0, indexed in time_index) and the system
    // signals, made anew and entered into the signal table; the signal checks
    // run it after emptying the table. Throws what add_signal throws.
    void create_core_signals();
    // Makes the system signal of that index (kind 0 status, 1 integer
    // measurement; unit null or empty for none), keeps it at that free index
    // and enters it. Throws what add_signal throws.
    void add_system_signal(int index, const char* name, const char* caption, unsigned char kind,
                           const char* unit);
    // The system signal of that index; null before the signal checks.
    tm_auto_sig* system_signal(int index);

    // ---- Archives and current-value store (START, STOP and CALC) ----

    // The owner's redundancy mode: 0 off (also without an owner), 1 main
    // node, 2 reserve node.
    int reserve_mode();
    // Creates the archives at the first call and starts those that are
    // stopped, then restores the values (restore_sigs).
    void open_archives();
    // Asks both archives to stop.
    void stop_archives();
    // Reads the store into the signal table: sigs.sqlite, else the spare
    // sigs_back.sqlite copied onto it, else the running store; a file that
    // fails three readings is set aside as <file>.bad and the next one is
    // read. Sets values_stale, fills to_eval with what CALC's first cycle
    // recalculates, ends with init_sigs_store and then deletes the file read
    // (unless the new running store replaced it), but only once the kept
    // values are in the new running store: a file that could not be replaced
    // stays for the next start.
    void restore_sigs();
    // What init_sigs_store did: no signal is kept; the kept signals could not
    // be written (logged); or they are in the new running store.
    enum class store_init { nothing, failed, made };
    // Writes every kept signal (vlmem or blocked) into a new store under
    // tm_path_sigs_mem_create_db, synced, renames it over sigs_mem.sqlite and
    // opens it as the running store.
    store_init init_sigs_store();
    // Replaces the rows of the given signals in the store at path (through
    // connection, or a connection of its own when null): the rows of every
    // given signal are deleted, then a row is written for each that is not
    // excluded, has a time, has had a value and does not read a command. One
    // transaction. 1 on success; 0 after a database error, which is logged
    // (for the running store each text once until a write succeeds), and the
    // running store is closed so that the next write opens it afresh (a file
    // that cannot serve is set aside as <file>.bad).
    int write_sigs(const std::map<std::string, tm_sig*>& sigs, const std::string& path,
                   const std::set<tm_sig*>& excluded, qvCODE::qvdb_base_sqlite* connection);
    // CALC, at the end of a cycle: to_store into the running store (the
    // released signals' rows deleted), then to_store emptied. A running store
    // opened afresh gets every kept signal.
    void store_changed();
    // STOP: every signal but the time and system signals into
    // sigs_create.sqlite, renamed onto sigs.sqlite when complete; a failed
    // write leaves sigs.sqlite as it was.
    void write_all_sigs();

    // ---- Limits (the signal checks, CALC, the constructor) ----

    // The twelve limit signals of a signal with a limits block (the signal
    // checks, after the owner entered the table): six value signals that
    // start with the stored limits (0 without a stored row, also when the
    // store cannot be read, which is logged) and are linked to the limits
    // consumer, and six state signals whose expressions compare the owner
    // with them. Registers the limits consumer. Throws what add_signal
    // throws.
    void add_limit_signals(tm_sig* owner);
    // CALC: the pending values of the limit value signals go into their
    // owners' blocks under tm_limits_lock, and the owners into
    // limits_changed.
    void apply_limit_updates();
    // CALC: the blocks of limits_changed go to vals.sqlite, which is then
    // emptied; a database error is logged and the limits stay unsaved.
    void save_changed_limits();
    // The constructor, at most once per process: the old limits file
    // "lim.cfg" of the program folder goes into vals.sqlite and is deleted
    // (kept when the store refuses a row).
    void import_lim_cfg();

    // ---- Web-client settings (the loading thread, the web side's file manager) ----

    // Closes the web-client settings text: "]" appended, or "[]" when no
    // piece was added.
    void close_client_pars();
    // Reads clients.json, the web side's raw-data subscriptions: 1 when it
    // was read and walked, 0 otherwise (nothing changes then).
    int load_clients_json();

    // ---- Clocks, probes and periods: set before START; tests move them ----

    // The clock and the CPU probe of the time step and ntpget; tests replace
    // them.
    long long (*wall_clock)() = qvCODE::qv_NowMs;
    double (*cpu_probe)(qvCODE::qv_cpu_sample&) = qvCODE::qv_CpuLoad;
    // Where ntpget asks the NTP daemon.
    std::string ntp_host = "127.0.0.1";
    int ntp_port = 123;
    // NEWS's period; the cap of a stalled subscriber's backlog (0: news_cap's
    // default).
    int news_period_ms = 500;
    size_t news_backlog_cap = 0;
    // The start phase before the objects' status signals are resynchronised,
    // without the largest IEC 60870-5-104 time-out (startup_extra_s).
    int start_phase_ms = 10000;
    // The pause between two readings of a store file that failed.
    int store_retry_ms = 100;
    // Values a queue of the update road holds before newer measurement
    // values merge into the waiting ones ("QUEUE_MAX" of all.cfg, read at
    // START).
    static constexpr size_t default_queue_max = 10000;
    size_t queue_max = default_queue_max;

    // Who set which value by hand or sent which command: the web side adds
    // the records, the status archive takes each with the value it belongs
    // to (user_actions.lock).
    tm_user_actions user_actions;

    // ---- The web side's reads (any thread) ----

    // The web client's queries of the status (ts) and the measurement (ti)
    // archive: null while the core has no such archive (before its first
    // START in work mode, or without an archive factory). They live as long
    // as the core.
    i_archive_query* ts_query();
    i_archive_query* ti_query();
    // Every registered signal class by name, the default limit classes among
    // them; filled by the checks, only read afterwards.
    const std::map<std::string, tm_sig_class*>& signal_classes() const { return sig_classes; }

private:
    // ---- The steps of load_config, in its order; each writes its failures
    // to the log and reports them in its result ----

    // Creates the parser (once per core) with the system's operators,
    // functions and constants, in check or run mode.
    void define_parser(bool check_mode);
    // The six default limit classes "_max", "_AM", "_WM", "_wm", "_am",
    // "_min", made and registered once per core.
    void add_default_limit_classes();
    // Reads the document into objects: 1 when it was read whole; 0 when the
    // file is missing, the XML is malformed or a qv_exception ended it. Other
    // exceptions pass through.
    int load_xml(const std::string& source, bool from_file);
    // Registers the signals of the signal definitions after the first "SIGS"
    // object, then checks their expressions (check_expressions): true when
    // none failed. Configuration errors are written and counted, a structural
    // one ends the check at once; false without a "SIGS" object.
    bool check_signals();
    // The two check passes (tm_init_objects) after resetting the generated
    // names: 1 when no check failed.
    int init_objects();

    // limit_classes from the classes registered under the six default names.
    void resolve_limit_classes();

    // The server object (set_owner); not owned.
    i_restart* owner = nullptr;

    // ---- Loading and checks (the loading thread) ----

    // Scratch space of formatted configuration-error texts (cut to its size).
    char msg_buf[5000];
    // The expression parser whose definitions every statement parser
    // shares; made by the first load.
    std::unique_ptr<mu::Parser> parser;
    // The single writer of each signal; emptied after a successful load.
    std::map<tm_sig*, tm_ref*> writers;
    // Every registered signal class by name, and the six default ones the
    // core owns.
    std::map<std::string, tm_sig_class*> sig_classes;
    std::map<std::string, tm_sig_class> default_classes;
    // The classes of the six limit kinds, in limit order; null where none.
    std::array<tm_sig_class*, tm_lim_count> limit_classes{};
    // Objects to start and stop, in configuration order (pass 1).
    std::list<i_started*> started;
    // Signals with an "old" time-out; CALC watches them.
    std::list<tm_sig*> timed_signals;

    // ---- Signals the core makes itself ----

    // The 13 time signals and the system signals; made by the signal checks.
    qvCODE::qv_ptr_set<std::vector<tm_auto_sig*>> time_signals;
    qvCODE::qv_ptr_set<std::vector<tm_auto_sig*>> system_signals;
    // Set after a load when some time signal is used.
    unsigned char time_used = 0;
    // Set after a load when "_ntpST" is used: only then does ntpget ask the
    // NTP daemon, so an installation without one and without a use for its
    // state probes nothing and logs no error.
    unsigned char ntp_used = 0;

    // ---- System and time signals, time step, ntpget, diagnostics ----
    // (core/tm_sysinfo.cpp)

    // Starts the ntpget thread in threads: 0, or the pthread error.
    int start_ntpget();
    // The ntpget thread: "_ntpST" from the NTP daemon on the first and every
    // eleventh turn of 500 ms, until the runtime is stopped.
    void ntpget();
    // One turn of ntpget, slept in steps: false once the runtime stopped.
    bool ntp_pause();

    // The CPU sampler of "_CPU" (CALC only).
    qvCODE::qv_cpu_sample cpu;

    // The limit value and limit state signals; the address of limit_signals
    // is the consumer key of the limit values.
    qvCODE::qv_ptr_set<std::list<tm_auto_sig*>> auto_signals;
    qvCODE::qv_ptr_set<std::list<tm_auto_sig*>> limit_signals;
    // Some signal has limits: CALC serves the limits consumer.
    unsigned char limits_consumer = 0;
    // Owners whose limits changed; CALC saves them.
    std::set<tm_sig*> limits_changed;
    // The limits and retained values of vals.sqlite; opened by the
    // constructor.
    tm_dbvals vals;

    // The limit state signals whose class is named name take record.
    void rebind_limit_classes(const std::string& name, tm_sig_class* record);

    // ---- Expression dependencies (filled by the checks, used by CALC) ----

    // A calculated signal -> the signals it reads; an input -> the signals
    // calculated from it.
    std::multimap<tm_sig*, tm_sig*> deps;
    std::multimap<tm_sig*, tm_sig*> dependents;

    // Signal name -> the names its statements read, as far as the expression
    // checks have gone; the cycle search walks it.
    typedef std::multimap<std::string, std::string> t_dep_names;

    // The expression half of check_signals, once every signal is registered:
    // in name order, each signal's statements are compiled into its parsers
    // (evaluated once against a placeholder signal), its reserve signal is
    // linked, its inputs enter deps and dependents, and a signal whose
    // statements read nothing (and not "self") becomes a constant. Self
    // references, cycles and a missing or used reserve are refused. Each
    // failing signal is logged with its title and counted; the result is the
    // count. Needs the parser (define_parser).
    int check_expressions();
    // One signal of check_expressions; throws the signal's first error. What
    // was done before the error stays.
    void check_signal(tm_sig& s, tm_expr_context& ctx, t_dep_names& names, long long now);
    // Throws qv_exception_ref_init (not structural) with "<x> ==> <start>"
    // when start is reached from current through names, x being the name
    // from which start was reached; nothing otherwise. Each name is searched
    // from once, so the search ends also where names loop (command signals
    // that read each other).
    void check_cycle(const std::string& start, const std::string& current, const t_dep_names& names);

    // ---- Update pipeline ----
    //
    // Producers splice into incoming under push_mutex and never wait for
    // anything else. CALC (one thread, or STOP's last cycle on its thread)
    // takes push_mutex only for that splice, then holds signal_mutex while
    // it applies and evaluates, then takes consumer_mutex only to splice each
    // consumer's changes into pending and changed_mutex only to hand the
    // turn's changes to NEWS; it never holds two of these at once.

    // Starts the NEWS thread in threads: 0, or the pthread error.
    int start_news();
    // calc_ready = 0, then starts the CALC thread in threads: 0, or the
    // pthread error.
    int start_calc();
    // Waits for CALC's first cycle: up to 100 times 100 ms; true once
    // calc_ready is 1.
    bool wait_calc_ready();
    // How long each wait of STOP for the thread group lasts before the
    // process is aborted.
    static constexpr int stop_wait_ms = 90000;

    // The bodies of the NEWS, CALC and ntpget threads (the argument is the
    // core).
    static void* news_body(void* core);
    static void* calc_body(void* core);
    static void* ntpget_body(void* core);

    // The CALC thread: the first cycle (with the pauses' first-cycle flag),
    // calc_ready, the start phase, the objects' status signals resynchronised,
    // then cycles every calc_period ms, each followed by the limits' save and
    // the new subscribers' snapshots, until stopped.
    void calc_thread();

    // Hands the list to the archive, which takes what it keeps; the archive
    // may be null.
    void push_archive(i_archive* archive, tm_upd_list& list);

    // Guards incoming.
    tm_rmutex push_mutex;
    // Producers' hand-over list; CALC's private work list.
    tm_upd_list incoming;
    tm_upd_list working;
    // Guards changed and changed_spare; published_mutex guards every
    // signal's published value.
    tm_rmutex changed_mutex;
    tm_rmutex published_mutex;
    // Applied changes waiting for NEWS.
    tm_upd_list changed;
    // List elements NEWS is done with, for CALC to reuse.
    tm_upd_list changed_spare;
    // Guards ok_updates; ok_published_mutex every state's published value.
    tm_rmutex ok_mutex;
    tm_rmutex ok_published_mutex;
    tm_ok_list ok_updates;
    // CALC's working sets (signal_mutex), numbered by calc_index.
    tm_sig_index calc_index;
    tm_sig_set to_eval{calc_index};
    tm_sig_set done{calc_index};
    tm_sig_set changed_now{calc_index};
    // Monotonic ns: the next scan of timed_signals, and one day.
    long long timeout_next;
    long long timeout_day;
    // The pause timers of the expression built-ins (signal_mutex).
    tm_expr_pause pauses;
    // What the built-ins see during CALC's evaluations: the signal, its old
    // value, the pause timers, the first cycle.
    tm_expr_context calc_context;

    // CALC's own state between and within turns (the thread running the
    // cycle only).
    struct t_eval_frame {
        tm_sig* sig;
        // The current value before this evaluation ("old").
        muDS old;
        // The inputs still to walk (positions in input_to), and whether
        // there were any.
        unsigned next, end;
        bool has_inputs;
        // Inputs other than the reserve.
        int counted;
    };
    // deps and dependents by CALC number, so that CALC walks them without a
    // lookup: the inputs of the signal numbered n are input_to[input_first[n]]
    // up to input_to[input_first[n + 1]], its dependents likewise. Built with
    // the numbers (build_dependency_index), in the order of the multimaps.
    struct t_link {
        tm_sig* sig;
        unsigned id;
    };
    std::vector<unsigned> input_first, dependent_first;
    std::vector<t_link> input_to, dependent_to;
    // Numbers every signal of the table and of deps, then builds the arrays
    // above (signal_mutex).
    void build_dependency_index();
    // Signals evaluated but not finished, innermost last: an input due in the
    // same turn is evaluated before the signal that reads it.
    std::vector<t_eval_frame> eval_stack;
    // List elements to reuse, so that a steady flow allocates none but those
    // that consumers take away; at most two turns over the whole table stay
    // at the end of a turn.
    tm_upd_list calc_spare;
    // One consumer's road from CALC: its changes of the turn (CALC's own)
    // until they are spliced into its pending list, and the bound of that
    // list (consumer_mutex).
    struct t_route {
        explicit t_route(const void* consumer, std::string name) : key(consumer), bound(std::move(name)) {}
        const void* key;
        tm_upd_list out;
        tm_upd_bound bound;
    };
    // The routes of every linked consumer, made when CALC prepares and when
    // links were added since (build_routes); the vector and route_of change
    // only under consumer_mutex.
    std::vector<std::unique_ptr<t_route>> routes;
    std::map<const void*, t_route*> route_of;
    // By CALC number: the routes a signal's changes take are
    // route_to[route_first[n]] up to route_to[route_first[n + 1]].
    std::vector<unsigned> route_first;
    std::vector<unsigned> route_to;
    // The size of sig_consumers the routes were built from.
    size_t routes_links = SIZE_MAX;
    // Builds the routes from sig_consumers (CALC, holding no lock); routes
    // of keys linked before keep their bounds.
    void build_routes();
    // The route of the consumer key; null when it has none (consumer_mutex).
    t_route* route_for(const void* consumer);
    // The consumer's name in the log: the title of the object that is the
    // key, else the key's address.
    std::string consumer_title(const void* consumer);

    // ---- Bounds of the queues ----

    // START: queue_max from all.cfg; a missing file, key or a value below 1
    // leaves the default.
    void load_queue_max();
    // Every signal's number for the merges of the queues: filled by
    // calc_prepare under push_mutex, then only read.
    tm_sig_index queue_numbers;
    // The bound of incoming (push_mutex).
    tm_upd_bound incoming_bound{"CALC"};
    // The bound of working, which holds what CALC took and has not applied
    // yet (CALC's own); its merges are told as incoming's.
    tm_upd_bound working_bound{"CALC"};
    // The bound of changed (changed_mutex).
    tm_upd_bound changed_bound{"NEWS"};
    // The bound of ok_updates (ok_mutex); it reads queue_numbers, so its
    // appends hold push_mutex too, which comes first.
    tm_ok_bound ok_bound{"NEWS (states)"};
    // Writes a WAR line "queMerged" for every queue whose merges are due to
    // be told (final: all that are untold, as STOP does). CALC after each
    // cycle, STOP after the last one.
    void tell_merged(bool final);
    void tell_merged_line(const std::string& queue, size_t count);
    // The last error text a CALC or NEWS loop wrote (written once until it
    // changes).
    std::string calc_error;
    std::string news_error;

    // Every object of ok_objects resynchronises its status signal.
    void resync_ok_objects();
    // The parts of a cycle.
    // One turn; false when nothing was left to do (the cycle ends, after the
    // signals to store are stored).
    bool calc_turn();
    void apply_updates(long long now_ns);
    void check_timeouts(long long now_ns);
    void take_due_pauses();
    // Evaluates to_eval and what changes make due, until nothing is left.
    void evaluate_all();
    void evaluate(tm_sig* sig);
    // First steps of one evaluation: false when it ended there, true when a
    // frame waits on eval_stack for its inputs.
    bool eval_enter(tm_sig* sig);
    // The expression, the normalisation, the reserve and the change test.
    void eval_leave(const t_eval_frame& frame);
    void run_statements(tm_sig* sig, const muDS& old);
    // The turn's changes to the archives, the consumers and NEWS.
    void distribute(tm_upd_list& all, tm_upd_list& ts, tm_upd_list& ti);
    // The signal's current value to every route it takes; id is its CALC
    // number.
    void route(tm_sig* sig, unsigned id);
    // Appends (sig, value) to list, with an element of calc_spare when there
    // is one.
    void calc_push(tm_upd_list& list, tm_sig* sig, const muDS& value);
    // Runs step; what it throws goes into the log as an ERR line with the
    // thread's name, written again only when its text changes.
    void run_guarded(std::string& last_error, const char* thread, void (tm_buff::*step)());

    // ---- News subscribers (subscriber_mutex) ----
    //
    // NEWS takes changed (changed_mutex), then writes the published values
    // (published_mutex), then appends to the subscribers (subscriber_mutex),
    // one lock at a time; the snapshots take subscriber_mutex, then
    // published_mutex or ok_published_mutex inside it.

    // The NEWS thread: every news_period_ms one news_turn, until stopped.
    void news_thread();
    // Appends the batch to every current subscriber (with ok_news only to
    // those that want availability news), all sharing it; a subscriber's
    // backlog over the cap is dropped and the subscriber queued for a fresh
    // snapshot.
    void deliver_news(const tm_news_batch_ptr& batch, bool ok_news);
    // Pending news of one subscriber beyond which it counts as stalled:
    // news_backlog_cap, or when that is 0 the larger of 100000 and four
    // snapshots of every signal and state.
    size_t news_cap() const;

    tm_rmutex subscriber_mutex;
    // Current subscribers: pending news and what their snapshot covers.
    std::map<tm_nsub*, tm_news_queue> subscribers;
    // Subscribers waiting for their first snapshot of all signals, or of the
    // named signals (one entry per request).
    std::set<tm_nsub*> new_all_subscribers;
    std::multimap<tm_nsub*, std::set<std::string>> new_set_subscribers;

    // ---- Run state ----

    // 1 while the runtime is not started; read under threads.lock.
    unsigned char stopped = 1;
    // START's mode: 1 wait, 0 work.
    unsigned char wait_mode = 0;
    // Held by START and STOP for their whole run.
    tm_rmutex start_mutex;
    // 1 once CALC finished its first cycle (threads.lock).
    int calc_ready = 0;
    // Divides the reserve-link signal's update to every tenth time step; 0
    // never.
    int rescon_countdown = 0;
    // Monotonic ns of CALC's last time step and CPU sample.
    long long last_step;
    long long last_cpu;
    // START, after the restore: every object of ok_objects begins its run
    // not OK, and its status signal shows that at once (value 0, valid, the
    // time of the start; published too) in place of the value the store or
    // the last run left; the states go to the news subscribers.
    void begin_ok_states();

    // ---- Current-value store ----

    // Signals whose rows of the running store are rewritten, and the released
    // ones among them whose rows are only deleted.
    std::map<std::string, tm_sig*> to_store;
    std::set<tm_sig*> to_store_released;
    // "DB_WAL" and "DB_NORMAL" of all.cfg.
    unsigned char sigs_flags[2] = {1, 1};
    // The running store sigs_mem.sqlite; open from START's restore (when
    // some signal is kept) or the first change of a kept signal until STOP.
    // Written by START before CALC runs, then by CALC only.
    qvCODE::qvdb_base_sqlite sigs_db;
    unsigned char sigs_db_open = 0;
    // The errors written for the running store since its last successful
    // write; they are not written again until one succeeds.
    std::set<std::string> sigs_db_errors;

    // The journal and sync settings of the running store (sigs_flags) on db.
    void running_store_mode(qvCODE::qvdb_base_sqlite& db);
    // The parts of restore_sigs: one file (false when it was set aside), and
    // its rows into the signals.
    bool restore_from(const std::string& path, time_t file_time);
    void apply_store_rows(const std::vector<tm_store_row>& rows, long long file_age_s);
    // Adds every signal that is kept in the running store.
    void collect_kept(std::map<std::string, tm_sig*>& out);
    void store_error(bool running, const std::string& text);

    // ---- Archives (made by the registered factory at the first START in work
    // mode, deleted with the core; null without a factory) ----

    // The archive that keeps the signal; null when it is not archived or
    // there is no such archive. Takes signal_mutex for a moment.
    i_archive* archive_of(const tm_sig* signal);

    tm_rmutex archive_mutex;
    i_archive* archive_ts = nullptr;
    i_archive* archive_ti = nullptr;
    // Their views, parts of the archives.
    i_archive_query* archive_ts_query = nullptr;
    i_archive_query* archive_ti_query = nullptr;
    i_archive_files* archive_ts_files = nullptr;
    i_archive_files* archive_ti_files = nullptr;

    // ---- Raw data (raw_mutex) ----

    tm_rmutex raw_mutex;
    // Published id -> its subscribers in subscription order.
    std::map<std::string, std::list<const void*>> raw_routes;
    // Subscriber -> the ids it subscribed to.
    std::map<const void*, std::list<std::string>> raw_sub_ids;
    // Ids that keep their last data -> the subscribers that asked for it.
    std::map<std::string, std::set<const void*>> raw_keep;

    // ---- Web side and scripts ----

    // The web-client settings text, a JSON array once closed.
    std::string client_pars_text;
    tm_rmutex ack_mutex;
    std::map<std::string, t_cvit> acks;
    std::map<std::string, tm_luasource*> lua_sources;
    std::set<std::string> user_lua_sources;

    // ==== Commands, raw data and client caches ====

    // Guarded by raw_mutex, like the raw maps above.
    // Subscriber -> its pending records; the web side's key is the core.
    std::map<const void*, tm_raw_queue> raw_queues;
    // Id that keeps its last data -> the data published last under it.
    std::map<std::string, std::string> raw_last;
    // Guards web_raw_queues; taken before raw_mutex, never inside it.
    tm_rmutex web_raw_mutex;
    // Web data connection -> the web side's records it has not taken yet.
    std::map<const void*, tm_raw_queue> web_raw_queues;

    // ==== end of commands, raw data and client caches ====

    // load_config under tm_config_mutex; throws what the steps throw.
    int load_config_locked(const std::string& source, bool check_mode, bool from_file);
    void log_err(const std::string& text);
    void log_war(const std::string& text);
    void log_mes(const std::string& text);
};

// ---- Thread log and device serial (core/tm_sysinfo.cpp) ----

// The thread log: one process-wide log, made on first use; the server object
// opens it on "tm_threads".
qvCODE::qv_log& tm_threads_log();
// A MES line of the calling thread's kernel id ("%6d ") and the text into
// the thread log: the begin hook of the core's and the server's thread groups.
void tm_threads_log_line(const char* text);
// The device serial number, read once per process (tm_read_device_serial)
// and made one word by tm_serial_one_word; empty when it cannot be read.
const std::string& tm_device_serial();
// The text without the white space (blank, tab, vertical tab, CR, LF) at its
// ends and with every inner white-space character made "-".
std::string tm_serial_one_word(const std::string& text);
