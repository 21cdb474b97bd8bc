// What an "MBclient" reads: the read functions "MBfnRead", "MBstructR" and
// "MBmodTU", each one request of the master's polling list, and the
// registers that join their request as entries: "MBRegR" (a register or
// coil), "MBparR" (a typed element of a structure), "MBts2" (a status point)
// and "MBtu2" (a command output whose coil is read back; its command side is
// the master's take_commands). Also the function base tm_mb_func that the
// write function "MBfnWrite" shares.
//
// Loaded and checked on the loading thread like every configuration object;
// afterwards the master reads their fields and their point states (guarded
// by the master's mutex).
#pragma once

#include <cstdint>
#include <string>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "app/tm_ref_ts2.h"
#include "app/tm_ref_tu.h"
#include "modbus/tm_mb_request.h"

class tm_mb_master;
class tm_mb_master_base;

// Flag-word bits of the Modbus children (bit 0 is the switched-off bit).
constexpr uint32_t tm_mb_flag_word = 0x2;    // "MBfnRead": "mbword" given
constexpr uint32_t tm_mb_flag_su = 0x2;      // "MBRegR": "su" given
constexpr uint32_t tm_mb_flag_signed = 0x4;  // "MBRegR": signed by "su"
constexpr uint32_t tm_mb_flag_mbvl = 0x2;    // "MBRegTU": "mbvl" given

// Base of the Modbus functions: the register type "mbrt" and the function
// code "mbfn".
class tm_mb_func : public tm_ref {
public:
    explicit tm_mb_func(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "mbrt" and "mbfn" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // The function code, a blank, then tm_ref::title.
    std::string title() const override;

    // 1 bits, 2/3 signed/unsigned 16-bit, 4/5 signed/unsigned 32-bit, 6 float.
    uint8_t mbrt = 0;
    uint8_t mbfn = 0;
    // The master: the nearest ancestor that is no folder, set in pass 1.
    tm_mb_master* master = nullptr;
    // Its request (read functions), set in pass 1.
    tm_mb_request* request = nullptr;
    // Read functions: the signal that switches the request on and off, and
    // the one that gives its start address; empty: none.
    std::string varactive;
    std::string mbaddrsig;

protected:
    // "mbrt" 1-6 when check_type, "mbfn" 1-127, then the master.
    void check_function(bool check_type);
    // The read functions' "varactive" and "mbaddrsig".
    void load_bindings(qvCODE::qv_xml_elem* elem);
    // Binds them (when given) to the request.
    void bind_signals(tm_queue* core);
    // "mbgr": 2 or 4.
    void check_address_unit(int mbgr);

    int mbrt_attr_ = 0;
    int mbfn_attr_ = 0;
};

// "MBfnRead": one read request of registers, coils or inputs.
class tm_mb_func_read : public tm_mb_func {
public:
    explicit tm_mb_func_read(tm_ref* parent) : tm_mb_func(parent) {}

    std::string tag() const override { return "MBfnRead"; }
    tm_mb_func_read* as_mb_func_read() override { return this; }
    // tm_mb_func::load, then "mbword" (bits only), "mbgr" (default 2),
    // "varactive" and "mbaddrsig".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the function, "mbgr" 2 or 4 for the 32-bit types, the request
    // appended to the master's list with its bindings.
    void check(int pass, tm_queue* core) override;

    // Bits read as 16-bit words from word_address on.
    bool word_mode() const { return (flags & tm_mb_flag_word) != 0; }

    uint16_t word_address = 0;
    // 2: the keys of 32-bit values are register addresses; 4: one key each.
    int mbgr = 2;
};

// "MBstructR": one read of typed elements ("MBparR") from consecutive
// registers, with an optional date-time among them.
class tm_mb_struct_read : public tm_mb_func {
public:
    explicit tm_mb_struct_read(tm_ref* parent) : tm_mb_func(parent) {}

    std::string tag() const override { return "MBstructR"; }
    tm_mb_struct_read* as_mb_struct_read() override { return this; }
    // tm_mb_func::load, then "varactive" and "mbaddrsig".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "mbfn", the master, the request (value type 0) and its bindings.
    void check(int pass, tm_queue* core) override;
};

// "MBmodTU": the coils of its "MBtu2" outputs, read back with function 1.
class tm_mb_mod_tu : public tm_ref {
public:
    explicit tm_mb_mod_tu(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "MBmodTU"; }
    tm_mb_mod_tu* as_mb_mod_tu() override { return this; }
    // Pass 1: the master, and its request of coils.
    void check(int pass, tm_queue* core) override;

    tm_mb_master* master = nullptr;
    tm_mb_request* request = nullptr;
};

// Base of the registers: the signal "sig".
class tm_mb_reg : public tm_ref {
public:
    explicit tm_mb_reg(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "sig".
    void load(qvCODE::qv_xml_elem* elem) override;
    // "sig", a blank, then tm_ref::title.
    std::string title() const override;

    std::string sig;
};

// A register read into a signal: its address "mbn", its dead band and its
// point state.
class tm_mb_reg_func : public tm_mb_reg {
public:
    explicit tm_mb_reg_func(tm_ref* parent) : tm_mb_reg(parent) {}

    // tm_mb_reg::load, then "mbn", "mbf" (its absolute value) and "apperc".
    void load(qvCODE::qv_xml_elem* elem) override;

    uint16_t mbn = 0;
    // 0 none, above 0 absolute, below 0 the relative fraction.
    double band = 0.0;
    tm_aperture state;
    tm_sig* signal = nullptr;

protected:
    // "mbn" 0-65535.
    void check_address();

    int mbn_attr_ = 0;
};

// "MBRegR": a register, coil or input of an "MBfnRead".
class tm_mb_reg_read : public tm_mb_reg_func {
public:
    explicit tm_mb_reg_read(tm_ref* parent) : tm_mb_reg_func(parent) {}

    std::string tag() const override { return "MBRegR"; }
    // tm_mb_reg_func::load, then "su" (1 signed, 2 unsigned).
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "sig" claimed, the parent an "MBfnRead", one register per
    // address, the point state registered, the entry added.
    void check(int pass, tm_queue* core) override;
};

// "MBparR": one element of a structure read.
class tm_mb_par_read : public tm_mb_reg_func {
public:
    explicit tm_mb_par_read(tm_ref* parent) : tm_mb_reg_func(parent) {}

    std::string tag() const override { return "MBparR"; }
    // tm_mb_reg_func::load, then "mbpt", "mbi" and "mbpp".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "mbpt" 1-11, "mbi" by type, "mbpp" 0-6 (all structural), "sig"
    // claimed, the master (of the "MBstructR", or the grandparent), the
    // entry added unless its address and index are taken.
    void check(int pass, tm_queue* core) override;

    // Element type, bit or byte index, date role.
    uint8_t mbpt = 0;
    uint8_t mbi = 0;
    uint8_t mbpp = 0;

private:
    int mbpt_attr_ = 0;
    int mbi_attr_ = 0;
    int mbpp_attr_ = 0;
};

// "MBts2": a status point read from a coil, input or register bit of an
// "MBfnRead".
class tm_mb_ts2 : public tm_ref_ts2 {
public:
    explicit tm_mb_ts2(tm_ref* parent) : tm_ref_ts2(parent) {}

    std::string tag() const override { return "MBts2"; }
    // tm_ref_ts2::load, then "mbn".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ts2::check; pass 1 then the parent an "MBfnRead", one register
    // per address, the point state, the entry.
    void check(int pass, tm_queue* core) override;
    // "mbn", a blank, then tm_ref::title.
    std::string title() const override;
    // The port above the master: the two sides of a pair under one port
    // share its carrier thread.
    tm_ref* driver() override;

    uint16_t mbn = 0;
    tm_aperture state;
    tm_mb_master* master = nullptr;
};

// "MBtu2": a two-state command output written to a coil with function 5,
// whose coil state its "MBmodTU" reads back.
class tm_mb_tu2 : public tm_ref_tu {
public:
    explicit tm_mb_tu2(tm_ref* parent) : tm_ref_tu(parent) {}

    std::string tag() const override { return "MBtu2"; }
    // tm_ref_tu::load, then "mbn".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_tu::check; pass 1 then the parent an "MBmodTU", one coil per
    // address, the read-back state and its entry; pass 2 registers the
    // command signals (its own, or those of its group) with the master.
    void check(int pass, tm_queue* core) override;
    // "mbn", a blank, then tm_ref::title.
    std::string title() const override;

    // The coil address (16 bits of it are sent).
    int mbn = 0;
    // The read-back coil state (its signal is "osig").
    tm_aperture state;
    // 0 or 1 once commanded; -1 before the first command, so that nothing
    // is re-sent that nobody asked for.
    int last_output = -1;
    tm_mb_master* master = nullptr;
};

// ---- Helpers of the register checks ----

// Whether the request has an entry at the address.
bool tm_mb_has_entry(const tm_mb_request& request, unsigned address);
// Prepares a register's point state for the request (value type, signal,
// band, value 0 with aBAD at time 0, the id of point_id) and registers it
// with the core.
void tm_mb_init_point(tm_aperture& state, tm_mb_master_base& master, const tm_mb_request& request,
                      unsigned address, tm_sig* signal, double band, tm_queue* core);
