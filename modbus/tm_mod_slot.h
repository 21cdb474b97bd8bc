// The wire-independent layer of the remote I/O modules on a serial line:
// tm_mod_slot, the base of every module object (address, availability with a
// failure counter, log filter, the channel state records); the three module
// kinds that a protocol part derives from, tm_mod_ts (status inputs with
// debouncing), tm_mod_tu (command outputs with ON pulses, OFF delays and
// retained states in vals.sqlite) and tm_mod_ti (measurements with dead
// bands); and tm_mods, the abstract module set. The registers that bind one
// channel to a signal are in modbus/tm_mod_reg.h.
//
// A protocol part drives a module from its port's carrier thread: at each
// line opening reset_state, its start-up sequence, then publish; at every
// poll cycle begin_cycle, its poll steps, then poll_ok and publish or
// poll_failed; line_closed when the port closes the line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "app/tm_ref.h"
#include "core/tm_muds.h"
#include "core/tm_upd.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

class tm_ireg;
class tm_iregTU;
class tm_iregTI;
class tm_mods;

// One module on a line. Owned by the runtime core's object list; loaded and
// checked on the loading thread. Every run-time operation runs on the carrier
// thread of the module's port, which alone touches the words, maps and
// timers of the module and its kind: no lock. The calls into the runtime core
// and the availability take the core's locks themselves.
class tm_mod_slot : public tm_ref_ok {
public:
    explicit tm_mod_slot(tm_ref* parent);
    ~tm_mod_slot() override;

    // tm_ref_ok::load, then "slot" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ok::check; pass 1: "slot" 1-254, a real parent, the module set
    // of the parent's scope as owner (the module joins it and shares its
    // log filter) or a filter of the module's own.
    void check(int pass, tm_queue* core) override;

    // Direct driving by a module set: the start-up sequence; one poll cycle
    // and its accounting. Not used when a port drives the module.
    virtual void run_startup() = 0;
    virtual void run_poll() = 0;
    // Compares what the protocol stored with the previous state, marks what
    // is to be reported and sets has_data when anything is.
    virtual void detect_changes() = 0;
    // Appends the marked channels' values and state updates to pair.
    virtual void push_changes(tm_upd_pair& pair) = 0;
    // The next step of the protocol's start-up sequence; nothing here.
    virtual void startup_next();
    // The next step of the protocol's poll cycle; nothing here.
    virtual void poll_next();
    // Prepares the module for a fresh start after its line was opened;
    // nothing here.
    virtual void reset_state();
    // Called before every poll cycle; nothing here.
    virtual void begin_cycle();
    // ms of one character at the line's speed; nothing here.
    virtual void set_char_time(int ms);

    // A poll cycle succeeded: an off-line module comes on line.
    void poll_ok();
    // A poll cycle failed: the fourth failure since the module came on line
    // takes it off line. A good cycle in between does not clear the count.
    void poll_failed();
    // The port closed the line: off line at once.
    void line_closed();
    // detect_changes, and when that found anything push_changes into a fresh
    // pair that goes to the runtime core in one push_batch.
    void publish();
    // Sets the channel state record under key to (value, scratch's flags and
    // time) and appends it with that value to the pair's OK list. Nothing for
    // a key without a record.
    void add_state_update(tm_upd_pair& pair, uint32_t key, double value);

    // The key of a channel's state record: slot x 256 + channel.
    uint32_t state_key(int channel) const { return static_cast<uint32_t>(slot) * 256 + channel; }
    // The channel's state record, null when the channel has no register.
    tm_ok_state* state_of(int channel);

    // Null when the module sits under a port (always, in this system).
    tm_mods* owner;
    // The value being built for an update.
    muDS scratch;
    // One record per register, by state_key.
    std::map<uint32_t, tm_ok_state> states;
    // The owner's filter or the module's own; the protocol attaches its log.
    qvCODE::qv_log_filter* log_filter;
    // Module address on the line, "slot" 1-254.
    unsigned char slot;
    // Number of channels.
    unsigned char count;
    // Changes wait to be pushed.
    unsigned char has_data;
    // The module does not answer; 1 until the first good cycle.
    unsigned char offline;
    // The offline value the channel values were last evaluated with.
    unsigned char offline_applied;
    // Failed cycles counted since the module came on line.
    unsigned char fail_count;

protected:
    // Creates the channel's state record (id "_" + var_ok + "_" + channel,
    // status signal signal, value 0 invalid at time 0) and registers it with
    // the runtime core. The record's id also names a retained state.
    tm_ok_state& add_state(int channel, tm_sig* signal);
    // The checks of a register's channel on this module, shared by the
    // kinds: "inum" within 0..count-1 and the channel free in table; the
    // failures name the module.
    template <class Reg>
    void claim_channel(std::vector<Reg*>& table, int inum);
    // flags for the values of this push: aBAD while the module was off line
    // at the detection that produced them.
    uint32_t push_flags() const { return offline_applied ? aBAD : 0; }
    // What an output-state or measurement signal gets while the module is
    // off line: its current input value and flags (its value so far, or the
    // one restored at start) with aBAD added, at scratch's time.
    muDS invalid_value(tm_sig* signal);
    // Marks that the kind found something to push, for the owner too.
    void note_data();

    // "slot" as written, checked before it is narrowed.
    int slot_attr_;

private:
    std::unique_ptr<qvCODE::qv_log_filter> own_filter_;
};

// Status inputs. A cleared bit of the input word is an active input. Each
// change must stay for its register's "ito" before it is reported, and is
// reported with the time it first appeared less the module's "ilpf".
class tm_mod_ts : public tm_mod_slot {
public:
    explicit tm_mod_ts(tm_ref* parent);

    // tm_mod_slot::load, then "tpm" and "ilpf".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_mod_slot::check; pass 1: "ilpf" 0-20000, "tpm" 8, 16 or 32.
    void check(int pass, tm_queue* core) override;
    tm_mod_ts* as_mod_ts() override { return this; }

    void detect_changes() override;
    void push_changes(tm_upd_pair& pair) override;
    // Every input counts as just changed at the next detection.
    void reset_state() override;

    // The register's check, pass 1: its channel and state record.
    void add_register(tm_ireg* reg);

    // Input word as stored by the protocol; bit i is channel i.
    uint32_t raw;
    // Input word of the previous detection.
    uint32_t prev_raw;
    // Debounced state per channel.
    uint32_t published;
    // Channels whose value waits to be pushed.
    uint32_t pending;
    // Channels whose state record is to be updated.
    uint32_t state_changed;
    // Register per channel, null where none; sized to count in pass 1.
    std::vector<tm_ireg*> registers;
    // "ilpf": input delay of the module in ms, subtracted from change times.
    int ilpf;
    // qv_NowMs of the last detection.
    long long last_detect;
    // Re-evaluate every channel even when nothing changed.
    unsigned char force;

private:
    int tpm_attr_;
};

// Command outputs. Commands routed to the module are taken at every cycle
// start; the protocol writes desired when it differs from the read-back word
// rb, and the read-back state goes to the output-state signals.
class tm_mod_tu : public tm_mod_slot {
public:
    explicit tm_mod_tu(tm_ref* parent);

    // tm_mod_slot::load, then "otpm".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_mod_slot::check; pass 1: "otpm" 4, 8, 16 or 32; pass 2: the module
    // becomes a consumer of the runtime core.
    void check(int pass, tm_queue* core) override;
    tm_mod_tu* as_mod_tu() override { return this; }

    void detect_changes() override;
    void push_changes(tm_upd_pair& pair) override;
    // begin_cycle; every output is reported after the next detection.
    void reset_state() override;
    // run_timers, then take_commands.
    void begin_cycle() override;

    // Ends the ON pulses and OFF delays that have run out (monotonic clock).
    void run_timers();
    // Maps the pending command values to the outputs of their registers.
    void take_commands();
    // The register's check, pass 2: its channel, state record and command
    // signals, and its retained state.
    void add_register(tm_iregTU* reg);

    // Output word the module shall have; bit i is output i.
    uint32_t desired;
    // Read-back word of the previous detection.
    uint32_t prev_rb;
    // Output word read back from the module, stored by the protocol.
    uint32_t rb;
    // Read-back bits changed in the last detection.
    uint32_t changed;
    // Outputs whose retained state is also the module's power-on and safe
    // value.
    uint32_t retain_on;
    // Register per output, null where none; sized to count in pass 1.
    std::vector<tm_iregTU*> registers;
    // Which command signals drive which outputs.
    std::multimap<tm_sig*, int> commands;
    // Running ON pulses and OFF delays: output -> start in monotonic ns.
    std::map<int, long long> on_timers;
    std::map<int, long long> off_timers;

private:
    // Stores v as the register's retained state: false for a register
    // without "osave". A store that fails is logged; the output still
    // follows the command.
    bool save_state(tm_iregTU* reg, int v);
    // Routes the command signal's values to the output.
    void bind_command(tm_sig* signal, int inum);

    int otpm_attr_;
};

// Measurements: up to ten values stored by the protocol, each reported when
// it moves by at least its register's dead band.
class tm_mod_ti : public tm_mod_slot {
public:
    static constexpr int channels = 10;

    explicit tm_mod_ti(tm_ref* parent);

    // tm_mod_slot::load, then "itpm".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_mod_slot::check; pass 2: the module becomes a consumer of the
    // runtime core, and "itpm" may not be set on the module and on one of
    // its registers at once.
    void check(int pass, tm_queue* core) override;
    tm_mod_ti* as_mod_ti() override { return this; }

    void detect_changes() override;
    void push_changes(tm_upd_pair& pair) override;
    // Every value is reported at the next detection.
    void reset_state() override;

    // The register's check, pass 1: its channel and state record.
    void add_register(tm_iregTI* reg);

    // Stored by the protocol; index = channel.
    double values[channels];
    // Value last pushed per channel; the largest double when all are to be
    // reported again.
    double last[channels];
    uint32_t changed;
    // Register per channel, null where none.
    std::vector<tm_iregTI*> registers;
    // "itpm": input type code for all channels, 0 keeps the module's own.
    unsigned char itpm;

private:
    void report_all_again();
};

// The abstract module set: an object that owns module slots and would poll
// them itself every "iperiod". This system has no concrete set; its checks,
// its log and the sharing with its slots are here. Loaded and checked on the
// loading thread; stop runs on the runtime's stop thread and writes stopped
// under mutex.
class tm_mods : public tm_ref_ok, public i_started {
public:
    explicit tm_mods(tm_ref* parent);
    ~tm_mods() override;

    // tm_ref_ok::load, then "iperiod" (seconds, kept in ms), "log",
    // "log_sz" and "log_data" (non-zero reads 1).
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ok::check; pass 1: "iperiod" 1-10000000 ms, "log" 0-2,
    // "log_sz" 1-10000, "log_data" 0-1, and the set's own log when "log" is
    // set; pass 2: a WAR in the core's log for a set without slots.
    void check(int pass, tm_queue* core) override;
    tm_mods* as_mods() override { return this; }
    i_started* as_started() override { return this; }
    void stop() override;

    // Appends the slot; a second slot of the same address fails the check on
    // the new slot.
    void add_slot(tm_mod_slot* slot);

    // "iperiod" in ms.
    int period;
    int log_sz;
    tm_rmutex mutex;
    tm_rmutex mutex2;
    // Not owned: the configuration tree owns the slots.
    std::vector<tm_mod_slot*> slots;
    // Null when "log" is 0.
    std::unique_ptr<qvCODE::qv_log> own_log;
    // Shared by the slots.
    qvCODE::qv_log_filter log_filter;
    unsigned char log;
    // 1 until started; written under mutex.
    unsigned char stopped;
    unsigned char log_data;
    // Set to 1 by a slot that found changes.
    int data_flag;

private:
    // "log" as written, checked before it is narrowed.
    int log_attr_;
};
