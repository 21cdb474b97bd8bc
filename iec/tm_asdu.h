// The bases that the IEC 60870-5 configuration objects of both roles share:
// tm_asdu (one common address with its points and commands), tm_reg (an
// information object: kind, address, signal, dead band) and tm_tu (a
// command: kind, address, signal, select before execute, time tag), with the
// command record an ASDU object keeps per command and the address packing of
// the IEC 60870-5-103 objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "iec/qvtm_asdu_par.h"

// Bits of a tm_tu's flags word, and of a command record's flag byte.
constexpr uint32_t tm_tu_se = 0x2;    // select before execute
constexpr uint32_t tm_tu_tudt = 0x4;  // with a time tag

// One command of an ASDU object. Its leading part is the command's object
// state: the value is the last command value handed to an engine, with the
// flags and time of the change that caused it.
struct tm_iec_command_record : tm_aperture {
    uint8_t cmd_flags = 0;  // tm_tu_se | tm_tu_tudt
    uint8_t tutp = 0;       // which changes of the signal become commands
};

// The largest information object address of the link's address length
// (one to three octets).
inline int tm_iec_max_object_address(const qvCODE::qvtm_ASDU_par& par) {
    return par.addr_len == 1 ? 255 : par.addr_len == 2 ? 65535 : 16777215;
}

// The 32-bit address of an IEC 60870-5-103 object: fun << 16 | inf << 8 |
// low. A function type or information number that does not fit a byte sets
// bit 26 or 25 instead; low_bad sets bit 24 in place of low.
uint32_t tm_iec103_pack(int fun, int inf, uint8_t low, bool low_bad);

// A common address of a link, with its points and commands by information
// object address. The base of "asduIn" and "asduOut". Loaded and checked on
// the loading thread; afterwards the maps keep their records, whose values
// belong to the object that owns the ASDU (see there).
class tm_asdu : public tm_ref {
public:
    explicit tm_asdu(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "asdu_addr".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the parent and its parent are required; the latter is the
    // link, whose ASDU parameters must exist ("Родитель не принимает ASDU",
    // structural); "asdu_addr" 1-255 with common addresses of one octet,
    // else 1-65535.
    void check(int pass, tm_queue* core) override;

    // The link's ASDU parameters (those of the parent's parent); null when
    // there is none.
    qvCODE::qvtm_ASDU_par* link_par() const;
    // Registers every point, in ascending address, as the object state
    // prefix + address with value 0, flags aBAD and time 0; then every
    // command the same way with flags 0. An id over 100 characters throws
    // (the runtime core's check).
    void register_states(tm_queue* core, const std::string& prefix);

    uint16_t asdu_addr = 0;
    std::map<uint32_t, tm_aperture> points;
    std::map<uint32_t, tm_iec_command_record> commands;

protected:
    int addr_attr_ = 0;  // as written, checked before it is narrowed
};

// An information object: the base of "objIn" and "objOut".
class tm_reg : public tm_ref {
public:
    explicit tm_reg(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "tpi", "addr", "sig", "mbf" (its absolute value)
    // and "apperc" (a band in percent: kept negative, as a relative band).
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "tpi" 1-7 (not for "objIn103"), a parent that is no folder,
    // "sig" not empty.
    void check(int pass, tm_queue* core) override;

    uint8_t kind = 0;
    uint32_t addr = 0;
    std::string sig_name;
    double band = 0.0;

protected:
    int kind_attr_ = 0;
};

// A command: the base of "cmdSend" and "cmdRecv".
class tm_tu : public tm_ref {
public:
    explicit tm_tu(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "tpc", "addr", "sig", "se" and "tudt" (bits
    // tm_tu_se and tm_tu_tudt of flags).
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "tpc" 1-6, a parent that is no folder, "sig" not empty.
    void check(int pass, tm_queue* core) override;

    uint8_t kind = 0;
    uint32_t addr = 0;
    std::string sig_name;

protected:
    int kind_attr_ = 0;
};
