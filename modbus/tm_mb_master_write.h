// What an "MBclient" writes: "MBRegTU" (tm_MBTU), one register or coil
// written with a command signal's value on a trigger, optionally delayed;
// "MBfnWrite" (tm_mb_func_write), a block of "MBRegW" registers
// (tm_mb_reg_write) written cyclically, on change, or both, the current
// local time among them when they are bound to the runtime's time signals.
// The checks register them with the master, whose take_commands
// (tm_mb_master_write.cpp) makes the writes on the engine's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "modbus/tm_mb_master_read.h"

// "MBRegTU": one register or coil written when its command signal changes.
class tm_MBTU : public tm_ref {
public:
    explicit tm_MBTU(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "MBRegTU"; }
    // tm_ref::load, then "sig", "mbrt", "mbfn", "mbn", "mbto" (ms), "mbtu"
    // and "mbvl".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "mbrt" 1-6, "mbfn" 1-127, "mbto" 0-60000 ms (then ns), "mbtu"
    // 0-2, the signal (shared), the master (the nearest ancestor that is no
    // folder), the point state registered and the command filed.
    void check(int pass, tm_queue* core) override;
    // "sig", a blank, then tm_ref::title.
    std::string title() const override;

    // Whether a command value triggers a write: "mbtu" 0 always, 1 only a
    // value other than 0, 2 only 0.
    bool triggers(double value) const;
    // "mbvl" replaces the command value when it was given.
    bool fixed_value() const { return (flags & tm_mb_flag_mbvl) != 0; }

    std::string sig;
    uint8_t mbrt = 0;
    uint8_t mbfn = 0;
    uint16_t mbn = 0;
    // The delay between the command and its write, ns.
    long long mbto = 0;
    uint8_t mbtu = 0;
    int32_t mbvl = 0;
    tm_aperture state;
    tm_sig* signal = nullptr;
    tm_mb_master* master = nullptr;

private:
    int mbrt_attr_ = 0;
    int mbfn_attr_ = 0;
    int mbtu_attr_ = 0;
};

// "MBfnWrite": a block of registers written together from "mbfirst" on.
class tm_mb_func_write : public tm_mb_func {
public:
    explicit tm_mb_func_write(tm_ref* parent) : tm_mb_func(parent) {}

    std::string tag() const override { return "MBfnWrite"; }
    tm_mb_func_write* as_mb_func_write() override { return this; }
    // tm_mb_func::load, then "mbfirst", "mbgr" (default 4), "cycl" (s) and
    // "mbspor".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the function, "mbgr" 2 or 4, "cycl" -1-7200 s; without "cycl"
    // the function must write on change ("mbspor"); a cyclic one joins the
    // master's cyclic list, its first write due at once.
    void check(int pass, tm_queue* core) override;

    // The address of the next register of the block.
    unsigned next_address() const;

    uint16_t mbfirst = 0;
    // 2: each register takes two addresses; 4: one.
    int mbgr = 4;
    // The write period, ns; -1: not cyclic.
    long long cycl = -1;
    unsigned char mbspor = 0;
    // The registers' point states by address.
    std::map<int32_t, tm_aperture*> regs;
    // Monotonic ns of the last cyclic write.
    long long last_write_ns = 0;
    // Some register is bound to a time signal: the block carries the clock.
    unsigned char time_write = 0;
};

// "MBRegW": one register of an "MBfnWrite", written with its signal's value.
class tm_mb_reg_write : public tm_mb_reg {
public:
    explicit tm_mb_reg_write(tm_ref* parent) : tm_mb_reg(parent) {}

    std::string tag() const override { return "MBRegW"; }
    // Pass 1: "sig" (shared), the parent an "MBfnWrite", the register at the
    // block's next address with its point state, linked to the master with
    // its current value.
    void check(int pass, tm_queue* core) override;

    tm_aperture state;
    tm_sig* signal = nullptr;
    tm_mb_func_write* function = nullptr;
};
