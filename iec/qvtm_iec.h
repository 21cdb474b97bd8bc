// Where the IEC 60870-5 engines meet the configuration objects: the input
// (controlling station: the gateway polls a field station) and the output
// (controlled station: the gateway serves a control centre) that an engine
// calls, and the registration interfaces through which the link, input and
// output objects collect their children.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "iec/qvtm_asdu_par.h"

class tm_ref;
class tm_asdu_in;
class tm_asdu_out;

namespace qvCODE {

// The input object ("iecIn"), shared by the engines of its link. Engines call
// it from their carrier threads; it locks inside each operation, and the
// engine holds no lock while it calls.
class qvtm_iec_in {
public:
    // Values decoded from one ASDU of the kind (1 to 7) and common address;
    // the engine clears the list afterwards, so the callee copies what it keeps.
    virtual void on_values(int kind, uint16_t ca, std::list<t_iec_value>& values) = 0;
    // Before an engine is made: marks the input busy under one process-wide
    // lock; false when it already was (one controlling-station engine per
    // input).
    virtual bool acquire() = 0;
    // Clears the busy mark; the engine's destructor, or INIT without received
    // addresses.
    virtual void release() = 0;
    // True when the record was filled with a command to send (the engine sets
    // its cause).
    virtual bool next_command(t_iec_command& command) = 0;
    // The link is restarted: every object of the input becomes invalid.
    virtual void link_lost() = 0;

protected:
    ~qvtm_iec_in() = default;
};

// The output object ("iecOut"), shared by the engines of its link; a client
// is named by the engine's client key. Locks inside each operation.
class qvtm_iec_out {
public:
    // Fills data with the current values of the address: every group when
    // group is null, that cyclic group otherwise; each group gets the
    // record's cause, integrated totals only when its kind filter is 7.
    virtual void interrogate(uint16_t ca, tm_asdu_out* group, t_iec_out_data& data) = 0;
    // Moves the client's pending changes into the spontaneous record, using
    // its client key, link counters and per-kind limits.
    virtual void take_spontaneous(t_iec_out_data& data) = 0;
    // Before an engine is made; false: no engine.
    virtual bool client_open(const std::string& client) = 0;
    virtual void client_close(const std::string& client) = 0;
    // A command with S/E = 1, cause 6: the cause of the answer, 0 none. The
    // value holds the object address and the command value with flags 0 and
    // the command time.
    virtual int command_select(const std::string& client, uint16_t ca, t_iec_value& command,
                               uint8_t kind) = 0;
    // The same with S/E = 0: 7 accepted (the engine then also sends 10), 71
    // refused, 46 common address or 47 object address not served, 0 none.
    virtual int command_execute(const std::string& client, uint16_t ca, t_iec_value& command,
                                uint8_t kind) = 0;
    // True when the system clock was set to ms; only then is the command
    // confirmed.
    virtual bool set_clock(long long ms) = 0;
    // Data transfer of the client starts or stops.
    virtual void client_active(const std::string& client, bool active) = 0;
    virtual void set_initial_active(int active) = 0;
    virtual bool any_active() = 0;

protected:
    ~qvtm_iec_out() = default;
};

}  // namespace qvCODE

// The link object as its input and output register with it.
class i_protocol_iec {
public:
    // A second input or output is a configuration error.
    virtual void set_input(qvCODE::qvtm_iec_in* input) = 0;
    virtual void set_output(qvCODE::qvtm_iec_out* output) = 0;
    // The path text of a child, joined with "_".
    virtual std::string child_name(tm_ref* child) = 0;

protected:
    ~i_protocol_iec() = default;
};

// The input as its received ASDUs register with it.
class i_asdu_in_set {
public:
    // A duplicate address is a configuration error.
    virtual void add_asdu(uint16_t ca, tm_asdu_in* asdu) = 0;
    // The path text of a child, with "I".
    virtual std::string path_text(tm_ref* child) = 0;

protected:
    ~i_asdu_in_set() = default;
};

// The output as its sent ASDUs register with it (several may share an address).
class i_asdu_out_set {
public:
    virtual void add_asdu(uint16_t ca, tm_asdu_out* asdu) = 0;
    // An object address must be unique within its common address.
    virtual void check_object(uint16_t ca, int addr) = 0;
    // The path text of a child, with "O".
    virtual std::string path_text(tm_ref* child) = 0;

protected:
    ~i_asdu_out_set() = default;
};
