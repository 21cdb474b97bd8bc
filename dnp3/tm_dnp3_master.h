// The DNP3 master's configuration objects: "DNP3master" (tm_dnp3_master), a
// protocol of its port, with its outstations "DNP3INstation"
// (tm_dnp3_in_station) and their registers "DNP3INreg" (tm_dnp3_in_reg, a
// received point) and "DNP3OUTreg" (tm_dnp3_out_reg, an output and its
// command signal). The master object makes the port's engines
// (dnp3/qvtm_dnp3_master.h) and is their destination: received points go to
// the registers' signals, new values of command signals become commands.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "app/tm_ref.h"
#include "dnp3/qvtm_dnp3_master.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

class tm_dnp3_out_reg;

// One configured point of a station: its availability record, whose
// signal is the register's.
struct tm_dnp3_reg_entry {
    tm_ok_state state;
    uint8_t point_type = 0;
};

// "DNP3master". Owned by the runtime core's object list; loaded and checked
// on the loading thread, which builds the register table, the station list
// and the command-signal map; afterwards those are only read, except the
// entries' records, which put_values changes under mutex_. The destination
// operations run on the port's carrier thread; start and stop on the
// runtime's start/stop thread, under mutex_ (which guards stopped_ too).
class tm_dnp3_master : public tm_ref_ok,
                       public i_started,
                       public qvCODE::qv_buf_parser_factory,
                       public qvCODE::qvtm_dnp3_destination {
public:
    explicit tm_dnp3_master(tm_ref* parent);
    ~tm_dnp3_master() override;

    std::string tag() const override { return "DNP3master"; }
    i_started* as_started() override { return this; }
    tm_dnp3_master* as_dnp3_master() override { return this; }
    // tm_ref_ok::load, then "dnpaddr", "dnpper", "dnpcom", "dnprto",
    // "dnpbad", "log_dd", "log", "log_sz" and "logdebug".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the ranges, the own log ("log" 0 forces "logdebug" 0), the
    // parent a "port", the registration as its active protocol and its
    // 512-byte areas. Pass 2: "Нет " + the station's component name when no
    // station has a register.
    void check(int pass, tm_queue* core) override;
    // The server's watch loop may restart the master; restarting touches
    // nothing, the port's sessions bring it back.
    bool restart_on_fail() override { return true; }
    void restart() override;

    // ---- i_started ----
    // Presets the availability to not OK once per run.
    void start() override;
    void stop() override;

    // ---- qv_buf_parser_factory (carrier threads) ----
    // A new engine over the configuration block, owned by the carrier.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    qvCODE::qv_log* log() override { return log_.get(); }
    std::string name() override { return var_ok; }

    // ---- qvtm_dnp3_destination (the carrier thread) ----
    // Changed points go to their signals in one hand-over; an unchanged one
    // keeps its time, one without a time takes the call's.
    void put_values(uint16_t station, std::list<qvCODE::qvtm_dnp3_value>& values) override;
    void subscribe() override;
    void unsubscribe() override;
    // The station's pending command updates, except those with aUNC or aBAD
    // and those of signals no output names.
    bool get_commands(void* station, std::list<qvCODE::qvtm_dnp3_command>& commands) override;

    // ---- Registrations of the register checks (loading thread) ----
    // Enters a point of the station into the register table (and the
    // station into the station list on its first point); a point already
    // there raises the duplicate-register message on the master.
    void add_register(tm_ref* station, int point_type, int index, tm_sig* signal);
    // Maps the command signal to its first out register and links it to the
    // register's station.
    void add_command(tm_ref* station, tm_sig* signal, tm_dnp3_out_reg* reg);

    // The block every engine copies; complete after the check passes.
    const qvCODE::qvtm_dnp3_master_cfg& cfg() const { return cfg_; }
    // The entry of a point, null when none; for tests and diagnostics.
    const tm_dnp3_reg_entry* entry(uint16_t station, uint8_t point_type, uint32_t index) const;

private:
    typedef std::map<uint32_t, tm_dnp3_reg_entry> t_points;
    // Station address -> point type -> point index -> entry.
    typedef std::map<uint16_t, std::map<uint8_t, t_points>> t_table;

    // The consumer key and stack handler of the station record of address.
    qvCODE::qvtm_OK* station_key(uint16_t address) const;

    int dnpaddr_ = 0;
    int dnpper_ = 0;
    int dnpcom_ = 0;
    int dnprto_ = 0;
    int dnpbad_ = 0;
    int log_mode_ = 0;
    int log_sz_ = 0;
    int log_dd_ = 0;
    int logdebug_ = 0;
    qvCODE::qvtm_dnp3_master_cfg cfg_;
    std::unique_ptr<qvCODE::qv_log> log_;
    tm_rmutex mutex_;
    unsigned char stopped_ = 1;
    t_table table_;
    std::map<tm_sig*, tm_dnp3_out_reg*> commands_;
};

// "DNP3INstation": one outstation under the master. Its availability
// follows the station's "Communication" statistic, reported by the engine
// from the carrier thread.
class tm_dnp3_in_station : public tm_ref_ok {
public:
    explicit tm_dnp3_in_station(tm_ref* parent) : tm_ref_ok(parent) {}

    std::string tag() const override { return "DNP3INstation"; }
    tm_dnp3_in_station* as_dnp3_in_station() override { return this; }
    // tm_ref_ok::load, then "dnpaddr", "dnpstm" and "logdebug".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "logdebug" 0-1, the parent a "DNP3master".
    void check(int pass, tm_queue* core) override;

    uint16_t address = 0;
    uint16_t sync_minutes = 0;
    int logdebug = 0;
    tm_dnp3_master* master = nullptr;
};

// What both registers share: "dnpi" and "sig". Loaded and checked on the
// loading thread, read only afterwards.
class tm_dnp3_reg : public tm_ref {
public:
    explicit tm_dnp3_reg(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "dnpi" and "sig".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "sig" given, the parent a "DNP3INstation", "sig" a signal of
    // this register's own, then the point in the master's register table.
    void check(int pass, tm_queue* core) override;

    uint16_t index = 0;
    std::string sig;
    tm_sig* signal = nullptr;
    tm_dnp3_in_station* station = nullptr;

protected:
    // The point type entered into the table.
    virtual int point_type() const = 0;
};

// "DNP3INreg": a received point of type "dnptpd" 0-3.
class tm_dnp3_in_reg : public tm_dnp3_reg {
public:
    explicit tm_dnp3_in_reg(tm_ref* parent) : tm_dnp3_reg(parent) {}

    std::string tag() const override { return "DNP3INreg"; }
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_dnp3_reg::check; pass 1 then "dnptpd" 0-3.
    void check(int pass, tm_queue* core) override;

    uint8_t dnptpd = 0;

protected:
    int point_type() const override { return dnptpd; }
};

// "DNP3OUTreg": a binary (4) or analog (5) output whose command signal
// "sigout" is sent to the station.
class tm_dnp3_out_reg : public tm_dnp3_reg {
public:
    explicit tm_dnp3_out_reg(tm_ref* parent) : tm_dnp3_reg(parent) {}

    std::string tag() const override { return "DNP3OUTreg"; }
    // "sigout", "dnptpdo", "dnpotp", "dnpomd" (binary) or "dnpaot" (analog),
    // "dnpclear", "inv", "dnpcount", "dnpon", "dnpoff", each kept in its
    // width.
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_dnp3_reg::check; pass 1 then the ranges (for an analog output only
    // "dnptpdo", "dnpotp" and "dnpaot"), then "sigout" and its entry into
    // the command-signal map.
    void check(int pass, tm_queue* core) override;

    std::string sigout;
    tm_sig* command_signal = nullptr;
    int dnptpdo = 0;
    tm_dnp3_out_pars pars;

protected:
    int point_type() const override { return dnptpdo; }
};
