// The Modbus master object "MBclient" (tm_mb_master) and its bases:
// tm_mb_base (the attributes, own log, port registration and engine
// parameters shared with the Modbus slave) and tm_mb_master_base (the polling
// list, the engine factory and the "varactive"/"mbaddrsig" bindings). The
// read functions and registers under it (modbus/tm_mb_master_read.h) build
// its polling list; the write side (modbus/tm_mb_master_write.h) feeds
// take_commands. The port's carrier asks the master for a client engine per
// carrier run, and the engine reports back through qvtm_mb_destination.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/tm_attr.h"
#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "core/tm_upd.h"
#include "modbus/qvtm_mb_base.h"
#include "modbus/qvtm_mb_client.h"
#include "modbus/tm_mb_request.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"

class tm_port;
class tm_MBTU;
class tm_mb_func_write;
class tm_mb_tu2;
class tm_ref_ts2;

// What the Modbus master and slave share: the link attributes, the own log,
// the registration on the port and the engine parameter record. Owned by the
// runtime core's object list; loaded and checked on the loading thread.
// start and stop run on the runtime's start/stop thread and take mutex_,
// which guards stopped_. The parameter record is only read after pass 1.
class tm_mb_base : public tm_ref_ok, public i_started, public qvCODE::qv_buf_parser_factory {
public:
    explicit tm_mb_base(tm_ref* parent);
    ~tm_mb_base() override;

    // tm_ref_ok::load, then "mbtp", "kp", "mbb2", "mbb4", "mbc4", "log",
    // "log_sz", "log_dd", "mbtin", "mbpause" and "mbtout" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1 (after tm_ref_ok's): the attribute ranges, the own log, the
    // direct parent a "port" (its "kpsz" forced to 1 with a warning), "kp"
    // 0-255, the registration on the port and its buffer sizes.
    void check(int pass, tm_queue* core) override;
    i_started* as_started() override { return this; }
    void stop() override;

    // The own log, null without "log".
    qvCODE::qv_log* log() override { return log_.get(); }
    // The "var_ok" name.
    std::string name() override { return var_ok; }

    // Filled in pass 1; engines copy it.
    const tm_mb_params& params() const { return params_; }
    // "mbtp": 0 RTU, 1 ASCII, 2 TCP.
    int transport() const { return mbtp_; }
    // 1 while not started (read under mutex_).
    bool stopped();

protected:
    // The stages in which the attributes are checked: the link's, the unit
    // address's after the parent, the master's and the slave's own.
    enum { attrs_link, attrs_unit, attrs_master, attrs_slave };
    // "mbtp", "kp", "mbb2", "mbb4", "mbc4", "log", "log_sz", "log_dd",
    // "mbtin" and "mbpause" (checked by the master), "mbtout" (by the slave).
    static const tm_attr_table<tm_mb_base>& attrs();

    int mbtp_ = 0;
    int kp_ = 0;
    int mbb2_ = 0;
    int mbb4_ = 0;
    int mbc4_ = 0;
    int log_mode_ = 0;
    int log_sz_ = 0;
    int log_dd_ = 0;
    int mbtin_ = 0;
    int mbpause_ = 0;
    long long mbtout_ = 0;
    // The port's address size as copied in pass 1 (always 1 afterwards).
    unsigned char kpsz_ = 0;
    std::unique_ptr<qvCODE::qv_log> log_;
    tm_mb_params params_;
    unsigned char stopped_ = 1;
    tm_rmutex mutex_;
};

// The master side of tm_mb_base: the polling list that the read functions
// build, the engine factory and the request bindings of "varactive" (lock
// map) and "mbaddrsig" (address map), whose changes reach the master through
// the runtime core's consumer queues keyed by the maps' addresses. The list
// and the maps are built on the loading thread; afterwards the destination
// operations run on the carrier thread of the port, one engine at a time.
class tm_mb_master_base : public tm_mb_base, public qvCODE::qvtm_mb_destination {
public:
    explicit tm_mb_master_base(tm_ref* parent);
    // Deletes the requests with their entries; the engine is the carrier's.
    ~tm_mb_master_base() override;

    tm_mb_master_base* as_mb_master_base() override { return this; }

    // Sets aBAD with the current time on the point states of every entry
    // (only_valid: on those still valid) and publishes them; their signals
    // keep their values and get aBAD (tm_queue::mark_point_invalid).
    virtual void mark_invalid(bool only_valid) = 0;
    // Under mutex_, when stopped: the state preset to not OK, stopped cleared.
    void start() override;
    // By "mbtp": a client engine (RTU, the ASCII text coder, TCP) over the
    // parameter record and this destination, owned by the carrier; null for
    // any other "mbtp". Kept as the engine created last.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;

    // ---- qvtm_mb_destination (the carrier thread) ----
    std::list<tm_mb_request*>& requests() override { return requests_; }
    void on_raw(const uint8_t*, int) override {}
    void on_exception(tm_mb_request*, int) override {}
    // The pending "varactive" changes: a zero, uncertain or invalid value
    // locks every request bound to the signal, anything else unlocks it.
    void update_locks() override;
    // Registers the lock and address consumers and takes the current lock
    // and address state of every bound request. A second engine that starts
    // before the previous one has gone shares the registrations.
    void attach() override;
    // Removes the consumers once the last engine has gone.
    void detach() override;
    // The pending "mbaddrsig" changes move their requests: 1 when there were
    // some (the engine rebuilds the frames), else 0.
    int take_address_changes() override;

    // The server's watch loop restarts a master that stays unavailable.
    bool restart_on_fail() override { return true; }
    // mark_invalid(false) unless the runtime core is stopping.
    void restart() override;

    // ---- Registrations of the checks (loading thread) ----

    // Appends a new request to the polling list; the request the following
    // registers join.
    tm_mb_request* add_request(uint8_t value_type, uint8_t fn);
    // The request added last; null while the list is empty.
    tm_mb_request* last_request() { return requests_.empty() ? nullptr : requests_.back(); }
    // Binds the signal to the request added last: its value locks or unlocks
    // it ("varactive"), or gives its start address ("mbaddrsig").
    void bind_lock(tm_sig* signal);
    void bind_address(tm_sig* signal);
    // The id of a register's point state: "_" + var_ok, "_i" + function code
    // (not for structures), "_" + word address in word mode, "_" + address,
    // then a generated name.
    std::string point_id(const tm_mb_request& request, unsigned address) const;
    // The key of this object's own consumer queue.
    const void* consumer_key() const { return static_cast<const tm_mb_master_base*>(this); }

    // The engine created last (not owned; may be gone). For diagnostics.
    qvCODE::qv_buf_parser* last_engine();

protected:
    // Pass 2: every request needs registers and a span that one frame can
    // carry; its start address and item count follow from them.
    void check_requests();
    // A request's start address moves to address (the word address in word
    // mode); its entries move with it, its frame is built anew.
    static void move_request(tm_mb_request& request, uint16_t address);
    // Whether a "varactive" value locks.
    static bool locks(const muDS& value);
    // Counts an engine in: true for the first one. Out: true for the last.
    bool first_attach();
    bool last_detach();
    // The lock and address consumers with the bound requests' current state;
    // their removal.
    void attach_bindings();
    void detach_bindings();

    std::list<tm_mb_request*> requests_;
    std::multimap<tm_sig*, tm_mb_request*> lock_map_;
    std::multimap<tm_sig*, tm_mb_request*> address_map_;
    // Engines attached and not yet detached (the carrier thread, and the
    // thread of a port's next link while the previous one ends).
    int attached_ = 0;
    qvCODE::qv_buf_parser* engine_ = nullptr;
    // Guards attached_ and engine_.
    tm_rmutex engine_mutex_;
};

// "MBclient": a Modbus master polling one unit over its port. on_values
// publishes what the engine decoded; take_commands turns command and set-point
// changes into writes. Both run on the carrier thread; mark_invalid runs on
// the server's watch thread: mutex_ also guards the point states of the
// entries, the pending statuses and the hand-over pair. The write containers
// are built by the checks and used by take_commands alone afterwards.
class tm_mb_master : public tm_mb_master_base {
public:
    explicit tm_mb_master(tm_ref* parent);
    ~tm_mb_master() override;

    std::string tag() const override { return "MBclient"; }
    tm_mb_master* as_mb_master() override { return this; }
    // tm_mb_base::check; pass 1 then "mbtin" 0-2000 and "mbpause" 0-200.
    // Pass 2 decides whether the master takes any commands, warns about an
    // empty polling list, then checks the requests (tm_mb_master_base).
    void check(int pass, tm_queue* core) override;

    // ---- qvtm_mb_destination ----
    // Publishes the entries' values (time 0: now) and the point states in
    // one hand-over: registers and structure elements when their validity
    // changes or they leave the dead band, statuses and command states when
    // value or validity change.
    void on_values(tm_mb_request* request, long long time) override;
    // Appends the writes that are due (algorithm in tm_mb_master_write.cpp);
    // may_add_cyclic: cyclic write functions may be due.
    void take_commands(std::list<tm_mb_write>& commands, bool may_add_cyclic) override;
    void attach() override;
    void detach() override;
    void mark_invalid(bool only_valid) override;

    // ---- Registrations of the write side (loading thread) ----

    void add_command(tm_sig* signal, tm_MBTU* command);
    void add_cyclic(tm_mb_func_write* function) { cyclic_.push_back(function); }
    void add_write_register(tm_sig* signal, tm_aperture* state, tm_mb_func_write* function);
    // Pass 2 of an "MBtu2": the command signal drives the output.
    void add_output(tm_sig* signal, tm_mb_tu2* output);

    // 1 when the master writes nothing, so it takes no commands.
    bool nothing_to_take() const { return nothing_to_take_ != 0; }

    // A command of an "MBRegTU" waiting for its delay.
    struct t_delayed {
        tm_MBTU* command;
        muDS value;
        long long since_ns;
    };
    struct t_write_reg {
        tm_aperture* state;
        tm_mb_func_write* function;
    };

private:
    // The entry's point state, null for none.
    static tm_aperture* state_of(const tm_mb_reg_entry& entry);
    // Appends the write of an "MBtu2" output and keeps it as commanded.
    static void write_output(tm_mb_tu2* output, int value, std::list<tm_mb_write>& commands);
    // The write of an "MBRegTU" with the command value.
    static void write_command(tm_MBTU* command, const muDS& value, std::list<tm_mb_write>& commands,
                              tm_ok_list& oks);
    // The "MBtu2" part of take_commands.
    void take_outputs(const tm_upd_list* updates, std::list<tm_mb_write>& commands);
    // The write of a block; oks gets the written registers' states unless null.
    void write_function(tm_mb_func_write* function, std::list<tm_mb_write>& commands, tm_ok_list* oks,
                        const qvCODE::qv_DateParts* now);

    // Statuses whose value is not complete yet (a pair within its window),
    // each once; room for every status of the master is kept from pass 2.
    std::vector<tm_ref_ts2*> pending_statuses_;
    tm_upd_pair pair_;
    unsigned char nothing_to_take_ = 1;

    std::multimap<tm_sig*, tm_MBTU*> commands_;
    std::list<t_delayed> delayed_;
    std::list<tm_mb_func_write*> cyclic_;
    std::multimap<tm_sig*, t_write_reg> write_regs_;
    std::multimap<tm_sig*, tm_mb_tu2*> outputs_;
    // Each output once, in registration order.
    std::vector<tm_mb_tu2*> output_order_;
    // Running "otm" pulses and "otb" delays: their start (monotonic ns).
    std::map<tm_mb_tu2*, long long> pulses_;
    std::map<tm_mb_tu2*, long long> off_delays_;
    // Counts take_commands calls 0 to 5; the sixth re-sends outputs.
    int resend_ = 0;
};
