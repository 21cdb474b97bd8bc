// The command-output base tm_ref_tu that the command registers of the
// drivers derive from: it reads the command and state signals, the pulse and
// delay times, the command kind and the command group, and checks them
// against each other in the two check passes (switch-on/switch-off pairs,
// group objects and the command signals of their group).
#pragma once

#include <map>
#include <string>

#include "app/tm_ref.h"

// Command kinds ("otp").
enum tm_tu_kind : unsigned char {
    tm_tu_direct = 0,     // the command value as it is
    tm_tu_on = 1,         // switch-on half of a pair
    tm_tu_off = 2,        // switch-off half of a pair: the value inverted
    tm_tu_pulse = 3,      // always on
    tm_tu_group_on = 4,   // group object: always on
    tm_tu_group = 5,      // group object: the value as it is
    tm_tu_group_inv = 6,  // group object: the value inverted
};

// A command output. Loaded and checked on the loading thread; afterwards
// only read, convert called from the driver's thread.
class tm_ref_tu : public tm_ref {
public:
    explicit tm_ref_tu(tm_ref* parent);

    // tm_ref::load, then "otp", "ogr", "ocmd", "osig", "otb" and "otm"
    // (seconds, kept as whole ms until pass 1) of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "otp" 0-6, "otm" 1-60000 ms (0 allowed for kind 0) and "otb"
    // 0-60000 ms, then both in ns; the state signal ("osig" claimed, else
    // "_TUTS"); kinds 0-3 look "ocmd" up and file it in their group; kinds
    // 1 and 2 register as switch-on or switch-off ("refCheckTuON",
    // "refCheckTuOFF" for a second one); kinds 4-6 take no "ocmd"
    // ("refCheckTuCOM"), need a group 1-255 and register as its group object
    // ("refCheckTuGR" for a second one of the same kind). Pass 2: a switch-on
    // needs its switch-off and back ("refCheckTuOFFno", "refCheckTuONno"), a
    // group object the command signals of its group ("refCheckTuGRsig"),
    // and a command in a group the group's object ("refCheckTuGRno").
    void check(int pass, tm_queue* core) override;

    // The output for a command value, by kind: unchanged, inverted (value
    // XOR 1) or always 1.
    int convert(int value) { return (this->*convert_)(value); }

    // "ocmd"
    std::string command_name;
    // "osig"
    std::string state_name;
    // Null for the group kinds 4-6. Not owned.
    tm_sig* command_signal;
    // The "osig" signal, or "_TUTS" when "osig" is empty. Not owned.
    tm_sig* state_signal;
    // "otm" and "otb": ms after loading, ns after pass 1 (for a monotonic
    // clock); their meaning at the device is the driver's.
    long long otm;
    long long otb;
    // tm_tu_kind
    unsigned char kind;
    // 0 no group, else 1-255.
    unsigned char group;

private:
    int same(int value) { return value; }
    int inverted(int value) { return value ^ 1; }
    int always_on(int) { return 1; }
    // Enters this reference under its command signal into tu_on or tu_off;
    // a second one there raises the conflict_key message on the first.
    void register_half(std::map<tm_sig*, tm_ref_tu*>& halves, const char* conflict_key);

    int (tm_ref_tu::*convert_)(int);
    // The attributes as written, checked in pass 1 before they are narrowed.
    int kind_attr_;
    int group_attr_;
};

// Registers object (kind 4-6) as a group object of its group in the core's
// tu_group_objects, unless the group already holds one of the same kind:
// that one is returned and nothing is registered; else null. The work of
// tm_queue::add_group_object.
tm_ref_tu* tm_ref_tu_register_group_object(std::multimap<unsigned char, tm_ref_tu*>& objects,
                                           tm_ref_tu* object);
