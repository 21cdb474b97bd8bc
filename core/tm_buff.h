// The runtime core tm_buff, the implementation of tm_queue, and its
// configuration loader: load_config reads conf.xml (or a configuration text)
// through tm_xml_client into a tree of objects made by the type registry,
// registers the signals, classes and availability states, and runs the two
// check passes. The server object makes one core per configuration; the web
// configurator makes a short-lived one to test an uploaded text in check mode.
#pragma once

#include <array>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/tm_queue.h"
#include "app/tm_sig.h"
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
class tm_dbi;
class tm_dbits;
class tm_dbiti;
class tm_db;

// Makes the configuration object of a plug-in type (one that tm_plugin_types
// knows) for the parent; the caller owns it. Installed before main by the
// unit that defines the plug-in object.
typedef tm_ref* (*tm_plugin_creator)(tm_ref* parent, const std::string& tag);
// Installs the creator (null: plug-in types are not created).
void tm_set_plugin_creator(tm_plugin_creator creator);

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
// Lives for one parse on the loading thread, under tm_config_mutex; while it
// lives the IEC 61850 class registry exists.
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

    // Forgets that the alias file was read, as in a fresh process. For
    // tests, under tm_config_mutex.
    static void forget_aliases_read();

private:
    // Runs step, keeping any exception it throws in failure.
    template <class F>
    void guarded(F step);
    void start(qvCODE::qv_xml_elem* elem);
    void end(qvCODE::qv_xml_elem* elem);
    // A new object of the type under parent_: registry, plug-in types, then
    // the aliases. Throws qv_exception for an unknown type.
    tm_ref* create(const std::string& type);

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
// writers, states, the parser) is only read afterwards. The runtime parts lock
// as tm_queue says: each list has its own lock, hand-over is a splice under it.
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

    // The steps of load_config, in its order; each writes its failures to
    // the log and reports them in its result.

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
    // object: true when none failed. Configuration errors are written and
    // counted, a structural one ends the check at once; false without a
    // "SIGS" object.
    bool check_signals();
    // The two check passes (tm_init_objects) after resetting the generated
    // names: 1 when no check failed.
    int init_objects();

    // The signal when a consumer is linked to it or an expression reads it,
    // else null.
    tm_sig* is_signal_used(tm_sig* signal);
    // limit_classes from the classes registered under the six default names.
    void resolve_limit_classes();
    // Closes the web-client settings text: "]" appended, or "[]" when no
    // piece was added.
    void close_client_pars();
    // Reads clients.json, the web side's raw-data subscriptions: 1 when it
    // was read and walked, 0 otherwise (nothing changes then).
    int load_clients_json();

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
    void remove_subscriber(tm_nsub* subscriber) override;
    void send_new_snapshots() override;

    bool is_stopped() override;
    void load_sys_cfg() override;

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

    // ---- System and time signals, time step, ntpget, diagnostics ----
    // (core/tm_sysinfo.cpp)

    // Indexes of system_signals.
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
    // CALC, first in every cycle (now: monotonic ns). At most every 100 ms:
    // a wall-clock jump beyond "SYS_TIMESYNC_REBOOT" asks the owner for a
    // restart; objects not OK for bad_restart_s are restarted; "_CPU" about
    // once a second, the used time signals and "_RESCON" are updated, all in
    // one push_values.
    void time_step(long long now_ns);
    // Starts the ntpget thread in threads: 0, or the pthread error.
    int start_ntpget();
    // The ntpget thread: "_ntpST" from the NTP daemon on the first and every
    // eleventh turn of 500 ms, until the runtime is stopped.
    void ntpget();
    // Builds the diagnostics archive (logs, configuration, system files) in
    // the log archive folder: true with the archive's file name in name;
    // false when the folder cannot be made, the temporary root is not
    // private or the archive cannot be stored. Any thread; the steps log
    // into the "logarh" log.
    bool make_diag_archive(std::string& name);

    // The clock and the CPU probe of the time step and ntpget; tests replace
    // them.
    long long (*wall_clock)() = qvCODE::qv_NowMs;
    double (*cpu_probe)(qvCODE::qv_cpu_sample&) = qvCODE::qv_CpuLoad;
    // The CPU sampler of "_CPU" (CALC only).
    qvCODE::qv_cpu_sample cpu;
    // Where ntpget asks the NTP daemon.
    std::string ntp_host = "127.0.0.1";
    int ntp_port = 123;
    // The limit value and limit state signals; the address of limit_signals
    // is the consumer key of the limit values.
    qvCODE::qv_ptr_set<std::list<tm_auto_sig*>> auto_signals;
    qvCODE::qv_ptr_set<std::list<tm_auto_sig*>> limit_signals;
    // Some signal has limits: CALC serves the limits consumer.
    unsigned char limits_consumer = 0;
    // Owners whose limits changed; CALC saves them.
    std::set<tm_sig*> limits_changed;

    // ---- Expression dependencies (filled by the checks, used by CALC) ----

    // A calculated signal -> the signals it reads; an input -> the signals
    // calculated from it.
    std::multimap<tm_sig*, tm_sig*> deps;
    std::multimap<tm_sig*, tm_sig*> dependents;

    // ---- Update pipeline ----

    // Guards incoming.
    tm_rmutex push_mutex;
    // Producers' hand-over list; CALC's private work list.
    tm_upd_list incoming;
    tm_upd_list working;
    // Guards changed; published_mutex guards every signal's published value.
    tm_rmutex changed_mutex;
    tm_rmutex published_mutex;
    // Applied changes waiting for NEWS.
    tm_upd_list changed;
    // Guards ok_updates; ok_published_mutex every state's published value.
    tm_rmutex ok_mutex;
    tm_rmutex ok_published_mutex;
    tm_ok_list ok_updates;
    // CALC's working sets.
    std::set<tm_sig*> to_eval;
    std::set<tm_sig*> done;
    std::set<tm_sig*> changed_now;
    // Monotonic ns: the next scan of timed_signals, and one day.
    long long timeout_next;
    long long timeout_day;

    // ---- News subscribers (subscriber_mutex) ----

    tm_rmutex subscriber_mutex;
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
    // The server object, set by the server after creation; not owned.
    i_restart* owner = nullptr;

    // START (wait or work mode) and STOP; nothing when already started or
    // stopped. Stand-ins until the runtime start lands (core/tm_start_seam.cpp).
    void start(bool wait);
    void stop();

    // ---- Current-value store ----

    // Signals whose rows of the running store are rewritten, and the released
    // ones among them whose rows are only deleted.
    std::map<std::string, tm_sig*> to_store;
    std::set<tm_sig*> to_store_released;
    // "DB_WAL" and "DB_NORMAL" of all.cfg.
    unsigned char sigs_flags[2] = {1, 1};
    // The running store.
    qvCODE::qvdb_base_sqlite sigs_db;

    // ---- Archives (made at the first START in work mode; not owned yet) ----

    tm_rmutex archive_mutex;
    tm_dbi* archive_ts = nullptr;
    tm_dbi* archive_ti = nullptr;
    tm_dbits* archive_ts_query = nullptr;
    tm_dbiti* archive_ti_query = nullptr;
    tm_db* archive_ts_files = nullptr;
    tm_db* archive_ti_files = nullptr;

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

private:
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
