// The controlled station's objects of conf.xml: under an IEC link object one
// output "iecOut" (tm_iec_out), under it one or more "asduOut" (tm_asdu_out)
// per served common address, and under each its points "objOut"
// (tm_reg_out) and commands "cmdRecv" (tm_tu_in). The output takes the
// changes of its signals from the runtime core in its own thread, decides
// which are reportable and files them into one queue per control centre
// (delayed transmission); the link's engines reach it through its
// qvtm_iec_out part: interrogations, spontaneous data from a client's
// queues, received commands and clock synchronisations, and the
// connections of control centres.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "core/tm_upd.h"
#include "iec/qvtm_asdu_par.h"
#include "iec/qvtm_iec.h"
#include "iec/tm_asdu.h"
#include "qv/qv_thread.h"

class tm_asdu_out;

// One reportable change waiting for a client.
struct tm_iec_queued_change {
    tm_asdu_out* asdu = nullptr;
    uint32_t addr = 0;
    muDS value{0.0, 0, 0};
};

// The changes of one kind for one client, in arrival order. The batches in
// flight (taken but not confirmed) are always a prefix of the list: its last
// element is the Part's cursor, none in flight is the cursor at the end.
// Each batch in flight keeps its size and its send number (the sent counter
// of the frame that carries it), oldest first.
struct tm_iec_kind_queue {
    struct t_batch {
        size_t size = 0;
        uint16_t send_number = 0;
    };
    std::list<tm_iec_queued_change> changes;
    size_t in_flight = 0;  // the sum of the batches' sizes
    std::vector<t_batch> batches;
};

// One control centre (or the pre-buffer "preBuff").
struct tm_iec_client {
    bool connected = false;
    bool active = false;                          // data transfer started
    std::map<uint8_t, tm_iec_kind_queue> queues;  // by kind, ascending
    const tm_iec_command_record* selected = nullptr;
    long long wait_start_ns = 0;  // monotonic
    long long last_loss_ns = 0;
    // The kinds of the batches in the engine's record, in the order the
    // engine sends them (at most two: the one of the current call and one
    // ahead); each batch's send number is set by the call that sends it.
    std::vector<uint8_t> unsent;
};

// "iecOut". Owned by the runtime core's object list; its tables are built by
// the check passes on the loading thread and only read afterwards. The
// output thread (every 100 ms) and the engines' carrier threads meet here:
// values_mutex_ guards the current values of the points (held only while a
// value is copied), clients_mutex_ the client table, the selected commands
// and the stop flag; the two are never held together, and the runtime core
// is called with neither of them held.
class tm_iec_out : public tm_ref, public i_asdu_out_set, public qvCODE::qvtm_iec_out, public i_started {
public:
    // The clock setter (qv_SetSystemTimeMs unless a test replaced it).
    typedef bool (*clock_setter)(long long ms);
    // Replaces the setter of every output; returns the previous one.
    static clock_setter set_clock_setter(clock_setter setter);

    // A point of the signal table: the signal's point in one ASDU.
    struct t_point_entry {
        tm_sig* signal = nullptr;
        tm_asdu_out* asdu = nullptr;
        uint32_t addr = 0;
        tm_aperture* point = nullptr;  // in the ASDU's point map
        double last_reported = 0.0;
    };

    // The key of the pre-buffer's client record.
    static const char* const k_prebuffer;

    explicit tm_iec_out(tm_ref* parent);
    ~tm_iec_out() override;

    std::string tag() const override { return "iecOut"; }
    // tm_ref::load; with a parent that has ASDU parameters, "dtget", "cp56",
    // "zonet", "dayl" and "actlen" (0 is 255) go into them; then "sz_buff",
    // "old_t" (minutes), "varoldreset" and "prebuff".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: a parent with ASDU parameters ("Родитель не принимает ASDU",
    // structural) that is an IEC link ("refCheckParentTp"), which takes this
    // output (a second one: "refCheckOne"); "dtget" 0..1, "cp56" 0..1,
    // "zonet" -11..13, "dayl" 0..1, "actlen" 20..255, "sz_buff" 100..10000,
    // "old_t" 1..50000; the pre-buffer's record with "prebuff". Pass 2: at
    // least one ASDU ("Добавьте '...' в"); the output a consumer of every
    // point's signal, and of the reset signal under a key of its own.
    void check(int pass, tm_queue* core) override;
    i_asdu_out_set* as_asdu_out_set() override { return this; }
    i_started* as_started() override { return this; }

    // Adopts the pending values without reporting them, then starts the
    // output thread (only while stopped).
    void start() override;
    // The thread ends within one cycle and empties the client table.
    void stop() override;

    // ---- i_asdu_out_set ----
    void add_asdu(uint16_t ca, tm_asdu_out* asdu) override;
    // "addr" by the link's object address length, then unique within the
    // common address: "Для ASDU с адресом ... уже есть объект информации с
    // адресом ..." on the ASDU that holds it.
    void check_object(uint16_t ca, int addr) override;
    // The link's path text ("_" + its var_ok) + "O"; also the thread's name.
    std::string path_text(tm_ref* child) override;

    // ---- qvtm_iec_out (carrier threads) ----
    // The current values of the address (0: every ASDU), of one cyclic
    // group when group is given; consecutive addresses of one kind form a
    // group; without a kind filter no integrated totals.
    void interrogate(uint16_t ca, tm_asdu_out* group, qvCODE::t_iec_out_data& data) override;
    // The client's next batch: one kind, one ASDU, at most the kind's limit;
    // batches confirmed by the record's counter are erased first. One batch
    // more goes into the record as long as the engine sends them in queue
    // order, so that the engine, which waits 100 ms while its record is
    // empty, finds the next one at once.
    void take_spontaneous(qvCODE::t_iec_out_data& data) override;
    // 1 when the client was not connected; a first-time client gets a copy
    // of the pre-buffer.
    bool client_open(const std::string& client) override;
    // The batch in flight goes back to the queue; kinds the ASDU does not
    // keep for absent clients are emptied.
    void client_close(const std::string& client) override;
    // 7 accepted (and remembered as the client's selection), 71 refused by
    // the runtime, 46 no ASDU of the address, 47 no command at the object
    // address or one of another kind.
    int command_select(const std::string& client, uint16_t ca, qvCODE::t_iec_value& command,
                       uint8_t kind) override;
    // The same; with "se" the command must be the client's selection (71
    // otherwise); an accepted command's value goes to its signal and its
    // object state.
    int command_execute(const std::string& client, uint16_t ca, qvCODE::t_iec_value& command,
                        uint8_t kind) override;
    // Sets the system clock only when SYS_TIMESYNC_SOURCE is 2.
    bool set_clock(long long ms) override;
    void client_active(const std::string& client, bool active) override;
    void set_initial_active(int active) override;
    bool any_active() override;

    // ---- the output thread's cycle (public for the tests) ----
    // Reset signal, expiry, trimming, the changes, the object states.
    void cycle();
    // Whether the thread runs (tests).
    bool thread_running();

    // Diagnostics and tests: the clients' keys, a copy of one client's
    // record (false when there is none), the signal table's size.
    std::vector<std::string> client_keys();
    bool client_copy(const std::string& key, tm_iec_client& out);
    size_t signal_entries() const { return signals_.size(); }
    bool reset_active() const { return reset_active_ != 0; }
    long long wait_ns() const { return old_t_ns_; }
    int queue_limit() const { return sz_buff_; }

protected:
    static void* thread_body(void* arg);
    const void* consumer_key() const { return this; }
    const void* reset_key() const { return &reset_active_; }

    // The rule of "wsend" for a client that is not connected.
    bool keeps_for_absent(const tm_asdu_out* asdu, uint8_t kind) const;
    // The steps of a client's queue, each under the client mutex.
    void append_change(uint8_t kind, tm_asdu_out* asdu, uint32_t addr, const muDS& value);
    bool expire_clients();
    void trim_queues();
    // The link's log (null when the link has none).
    void warn(const std::string& text);
    // Steps 1 to 3 of a received command: the cause, and the record found.
    int command_cause(uint16_t ca, const qvCODE::t_iec_value& command, uint8_t kind,
                      tm_iec_command_record*& record);
    tm_iec_client& client_record(const std::string& key);
    // The next batch of the client into the record (ascending kind, one
    // ASDU, the kind's limit), only when its common address is at least
    // min_ca; its kind, 0 when none was taken.
    uint8_t take_batch(tm_iec_client& c, qvCODE::t_iec_out_data& data, uint16_t min_ca);

    std::multimap<uint16_t, tm_asdu_out*> asdus_;
    std::multimap<tm_sig*, t_point_entry> signals_;
    tm_queue* core_ = nullptr;
    qvCODE::qvtm_ASDU_par* par_ = nullptr;  // the link's
    tm_rmutex values_mutex_;
    tm_rmutex clients_mutex_;
    std::map<std::string, tm_iec_client> clients_;
    uint8_t stopped_ = 1;
    bool thread_running_ = false;  // under clients_mutex_
    int sz_buff_ = 0;
    long long old_t_ns_ = 0;
    int old_t_attr_ = 0;
    uint8_t prebuff_ = 0;
    uint8_t initial_active_ = 0;
    long long reconnect_window_ns_ = 30000000000LL;
    std::string reset_name_;
    tm_sig* reset_signal_ = nullptr;
    uint8_t reset_active_ = 0;  // written by the output thread only
    int dtget_attr_ = 0, cp56_attr_ = 0, zonet_attr_ = 0, dayl_attr_ = 0, actlen_attr_ = 0;
};

// "asduOut": a served common address; its out_asdu part is what the engine
// reads of it (cyclic period, group), the rest is the output's.
class tm_asdu_out : public tm_asdu {
public:
    explicit tm_asdu_out(tm_ref* parent) : tm_asdu(parent) {}

    std::string tag() const override { return "asduOut"; }
    // tm_asdu::load, then "sq", "spor", "cycl", "cyclt", "wsend".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: tm_asdu's checks; a cyclic group under the common address in
    // the link's parameters; "sq" 0..1, "spor" 0..2, "cycl" -1..7200,
    // "cyclt" 0..1, "wsend" 0..2; a parent that is an output
    // ("refCheckParentTp" naming "set ASDU") registers it. Pass 2: the
    // object states of points and commands.
    void check(int pass, tm_queue* core) override;
    tm_asdu_out* as_asdu_out() override { return this; }

    long long cycl = -1;  // seconds
    uint8_t sq = 0;
    uint8_t spor = 0;   // 0 none, 1 spontaneous, 2 with time tags
    uint8_t wsend = 0;  // held for absent clients: 0 nothing, 1 status points, 2 all
    uint8_t cyclt = 0;  // time tags in cyclic and interrogation answers

protected:
    int sq_attr_ = 0, spor_attr_ = 0, cycl_attr_ = 0, cyclt_attr_ = 0, wsend_attr_ = 0;
};

// "objOut": a signal served at an object address.
class tm_reg_out : public tm_reg {
public:
    explicit tm_reg_out(tm_ref* parent) : tm_reg(parent) {}
    std::string tag() const override { return "objOut"; }
    // Pass 1: tm_reg's checks; "sig" names a signal; the nearest ancestor
    // that is no folder is an "asduOut" ("refCheckParentTp"); the address
    // is checked by the output and the point recorded with its band.
    void check(int pass, tm_queue* core) override;

    tm_sig* signal = nullptr;
};

// "cmdRecv": a command a control centre may send to a signal.
class tm_tu_in : public tm_tu {
public:
    explicit tm_tu_in(tm_ref* parent) : tm_tu(parent) {}
    std::string tag() const override { return "cmdRecv"; }
    // Pass 1: tm_tu's checks; "sig" names a user signal that this command
    // alone writes, whose aBAD is cleared; an "asduOut" ancestor; the
    // address checked by the output; the command recorded with its "se" and
    // "tudt".
    void check(int pass, tm_queue* core) override;

    tm_sig* signal = nullptr;
};
