// The controlling station's objects of conf.xml: under an IEC link object one
// input "iecIn" (tm_iec_in; "iecIn103" under an IEC 60870-5-103 link), under
// it one "asduIn" (tm_asdu_in; "asduIn103") per common address, and under
// each ASDU its points "objIn" (tm_reg_in; "objIn103"), its commands
// "cmdSend" and parameters "iecPar" (iec/tm_tu_out.h). The link's engines
// report through the input's qvtm_iec_in part: received values become signal
// values and object states, changes of command signals become commands.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/tm_upd.h"
#include "iec/qvtm_asdu_par.h"
#include "iec/qvtm_iec.h"
#include "iec/tm_asdu.h"
#include "qv/qv_thread.h"

// The input of a link. Owned by the runtime core's object list; its tables
// are built by the check passes on the loading thread and only read
// afterwards. The engine that holds the input (acquire) calls on_values and
// next_command from its carrier thread; link_lost runs on the thread of the
// server's watch loop; start on the runtime's start thread. points_mutex_
// guards the current values of the points (on_values and link_lost write
// them); the core's consumer_mutex guards the pending changes, the time of
// the last command and the supervision cursor; the command records and
// their counters belong to the engine's thread. Lock order: consumer_mutex,
// then the core's signal_mutex; points_mutex_, then signal_mutex.
class tm_iec_in : public tm_ref, public i_asdu_in_set, public qvCODE::qvtm_iec_in, public i_started {
public:
    // One command of the command table.
    struct t_command_entry {
        uint32_t addr = 0;
        tm_iec_command_record* record = nullptr;  // in its ASDU's command map
        uint16_t ca = 0;
        uint8_t repeats = 0;  // supervision's repetitions, 0 to 3
        uint8_t done = 0;     // looked at for the change at the head of the list
    };

    explicit tm_iec_in(tm_ref* parent);
    ~tm_iec_in() override;

    std::string tag() const override { return "iecIn"; }
    // tm_ref::load; then, when the parent has ASDU parameters, "in_t103"
    // (the clock synchronisation period, minutes), "zonet" (hours) and
    // "dayl" go into them, and "tret" (ms, default 1000) is read.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: a parent with ASDU parameters ("Родитель не принимает ASDU",
    // structural) that is an IEC link ("refCheckParentTp"); registers with
    // it as its input (a second one: "refCheckOne"); "in_t103" -2..1440,
    // "zonet" -11..13, "dayl" 0..1 and, for "iecIn", "tret" 50..60000 ms.
    // Pass 2: at least one ASDU ("Добавьте '...' в "); the command table in
    // ascending common address and each ASDU's order of commands, every
    // command signal subscribed once, and the input a consumer when it has
    // commands.
    void check(int pass, tm_queue* core) override;
    i_asdu_in_set* as_asdu_in_set() override { return this; }
    i_started* as_started() override { return this; }
    tm_iec_in* as_iec_in() override { return this; }

    // Drops the changes of command signals that came before the start.
    void start() override;
    void stop() override {}

    // A second ASDU of the address: "Уже есть ASDU с адресом ".
    void add_asdu(uint16_t ca, tm_asdu_in* asdu) override;
    // The link's path text of the input ("_" + its var_ok) + "I".
    std::string path_text(tm_ref* child) override;

    // The values of the common address whose point has that kind, when they
    // change value or flags (mask 0x1ff01f3), or always for a signal with an
    // ageing period or a point that asks for every update (0x100): one batch
    // of signal values and object states, pushed even when empty. A list for
    // an unknown common address is ignored.
    void on_values(int kind, uint16_t ca, std::list<qvCODE::t_iec_value>& values) override;
    // One connection of the link at a time; one process-wide lock guards
    // the busy marks of every input.
    bool acquire() override;
    void release() override;
    // The next command: for the change at the head of the pending list, the
    // first of its signal's commands that gives one under its "tutp" (the
    // change stays until its last command went); without a pending change,
    // every "tret" a round over the return signals, which repeats the
    // command of a pair that disagrees. False when nothing is to be sent.
    bool next_command(qvCODE::t_iec_command& command) override;
    // Every point gets aBAD and one time; values are kept.
    void link_lost() override;

    // The command signal's return signal; the first one configured stays.
    void tm_iec_in_add_return_pair(tm_sig* command, tm_sig* ret);

    // The table sizes (tests and diagnostics).
    size_t command_count() const { return commands_.size(); }
    size_t return_count() const { return returns_.size(); }

protected:
    // The command record's value normalised to its kind; the engine's
    // command filled from record and entry; the record's object state
    // published.
    void tm_iec_in_fill_command(qvCODE::t_iec_command& command, t_command_entry& entry);
    const void* consumer_key() const { return this; }
    // The next command for the pending changes; called under consumer_mutex,
    // which it may release.
    bool command_for_change(tm_upd_list& pending, tm_rlock& lock, qvCODE::t_iec_command& command);
    bool command_for_return(qvCODE::t_iec_command& command);

    std::map<uint16_t, tm_asdu_in*> asdus_;
    tm_queue* core_ = nullptr;
    qvCODE::qvtm_ASDU_par* par_ = nullptr;  // the link's
    std::multimap<tm_sig*, t_command_entry> commands_;
    std::map<tm_sig*, tm_sig*> returns_;
    std::map<tm_sig*, tm_sig*>::iterator cursor_;
    long long last_command_ns_ = 0;
    long long tret_ = 1000;  // ms as read, ns after pass 1 of "iecIn"
    int clock_attr_ = 0;
    int dayl_attr_ = 0;
    uint8_t claimed_ = 0;
    tm_rmutex points_mutex_;
};

// "iecIn103": the input of an IEC 60870-5-103 link.
class tm_iec103_in : public tm_iec_in {
public:
    explicit tm_iec103_in(tm_ref* parent) : tm_iec_in(parent) {}
    std::string tag() const override { return "iecIn103"; }
    tm_iec103_in* as_iec103_in() override { return this; }
};

// "asduIn": a common address the link polls, with its polling settings in
// the in_asdu part, which check pass 1 copies into the link's parameters.
class tm_asdu_in : public tm_asdu, public qvCODE::qvtm_ASDU_par::in_asdu {
public:
    explicit tm_asdu_in(tm_ref* parent) : tm_asdu(parent) {}

    std::string tag() const override { return "asduIn"; }
    // tm_asdu::load, then "in_t100" (minutes, kept in seconds), "in_t101"
    // (minutes, default -2), "in_70", "in_itm" and "per0".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: tm_asdu's checks; a second ASDU of the address at the link
    // ("Уже есть ASDU с адресом "); "in_t100" -2..1440 minutes, "in_t101"
    // -2..1440, "in_70" 0..1, "in_itm" 0..3; the record in the link's
    // parameters; a parent that is an input ("refCheckParentTp" naming
    // "set ASDU") registers it; "per0" 0..2. Pass 2: the object states of
    // points and commands.
    void check(int pass, tm_queue* core) override;
    tm_asdu_in* as_asdu_in() override { return this; }
    // The common address, a blank, the base title.
    std::string title() const override;

    // A point of the kind at address n: the address is checked
    // (check_point_address) and the point recorded with band 0.
    virtual void tm_asdu_in_register_point(uint8_t kind, uint32_t n, tm_sig* signal);
    // A command at address n: checked as a point, a copy of the record
    // kept, the address appended to the order of commands.
    virtual void tm_asdu_in_register_command(uint32_t n, const tm_iec_command_record& record);
    // 1..255, 65535 or 16777215 by the link's object address length
    // ("addr"), except under an IEC 60870-5-103 link; a point or command
    // already at n: "Уже есть объект информации с адресом ".
    void check_point_address(uint32_t n);

    // Command addresses in the order the commands registered.
    std::vector<uint32_t> command_addrs;

protected:
    int t101_attr_ = 0;
    int in_70_attr_ = 0;
    int itm_attr_ = 0;
    int per0_attr_ = 0;
};

// "asduIn103": always waits for the station's end of initialisation.
class tm_asdu103_in : public tm_asdu_in {
public:
    explicit tm_asdu103_in(tm_ref* parent) : tm_asdu_in(parent) {}
    std::string tag() const override { return "asduIn103"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    tm_asdu103_in* as_asdu103_in() override { return this; }
};

// "objIn": a point the station reports.
class tm_reg_in : public tm_reg {
public:
    explicit tm_reg_in(tm_ref* parent) : tm_reg(parent) {}
    std::string tag() const override { return "objIn"; }
    // Pass 1: tm_reg's checks; "sig" names a user signal that this point
    // alone feeds; the nearest ancestor that is no folder is an ASDU
    // ("refCheckParentTp"), which records the point.
    void check(int pass, tm_queue* core) override;
    // The address, a blank, the base title.
    std::string title() const override;

    tm_sig* signal = nullptr;
};

// "objIn103": its kind is "tpi103" (1 time-tagged message, 2 measurand
// with relative time, 3 measurands I, 4 measurands II) and its address
// "fun103", "inf103" and, for kinds 3 and 4, the measurand's position
// "mea103", packed.
class tm_reg103_in : public tm_reg_in {
public:
    explicit tm_reg103_in(tm_ref* parent) : tm_reg_in(parent) {}
    std::string tag() const override { return "objIn103"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_reg_in's checks, then "tpi103" 1..4 and the packed parts, each
    // failing as -1 against 0..255 when it did not fit a byte.
    void check(int pass, tm_queue* core) override;
    // "fun inf ", "mea " for kinds 3 and 4, the base title.
    std::string title() const override;

private:
    int fun_ = 0, inf_ = 0, mea_ = 0;
};
