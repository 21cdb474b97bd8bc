// "Mercury" (tm_mercury): one Mercury electricity meter on a port, with its
// instantaneous quantities "MerTI", load-profile channels "MerProf" and
// energies "MerEn". The object checks the tree, is the port's engine
// factory, builds the engine's settings (devices/qvtm_mercury.h) and turns
// the engine's results into signal and availability updates.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "core/tm_upd.h"
#include "devices/qvtm_mercury.h"
#include "qv/qv_buf.h"
#include "qv/qv_thread.h"

class tm_mercury;

// "MerTI": quantity "meri" (0-50 of mercury_quantity_names) into a
// measurement signal, with the dead band "iif". Loaded and checked on the
// loading thread; its record then belongs to the meter (under its mutex).
class tm_mercury_ti_reg : public tm_ref_ti {
public:
    explicit tm_mercury_ti_reg(tm_ref* parent) : tm_ref_ti(parent) {}

    std::string tag() const override { return "MerTI"; }
    // tm_ref_ti::load, then "meri".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ti::check; pass 1 then the nearest ancestor that is no folder a
    // Mercury (structural), "meri" 0-50 and the meter's tables.
    void check(int pass, tm_queue* core) override;

    int meri = 0;
    tm_aperture state;
};

// What "MerProf" and "MerEn" share: a measurement signal and the key byte,
// bits 0-1 the channel "mercan" (A+, A-, R+, R-), 2-3 the array kind, 4-6 the
// tariff; each attribute keeps its low bits only.
class tm_mercury_mem : public tm_ref_ti0 {
public:
    explicit tm_mercury_mem(tm_ref* parent) : tm_ref_ti0(parent) {}

    // tm_ref_ti0::load, then "mercan".
    void load(qvCODE::qv_xml_elem* elem) override;

    int channel() const { return key & 3; }
    int kind() const { return key >> 2 & 3; }
    int tariff() const { return key >> 4 & 7; }

    uint8_t key = 0;
    tm_ok_state state;

protected:
    // tm_ref_ti0::check of pass 1, then the meter above (structural when
    // none).
    tm_mercury* meter_of(tm_queue* core);
};

// "MerProf": one channel of the load profile.
class tm_mercury_prof : public tm_mercury_mem {
public:
    explicit tm_mercury_prof(tm_ref* parent) : tm_mercury_mem(parent) {}

    std::string tag() const override { return "MerProf"; }
    // Pass 1: the meter's profile table.
    void check(int pass, tm_queue* core) override;
};

// "MerEn": one energy of a channel, array kind "mermas" (0-3) and tariff
// "mertar".
class tm_mercury_en : public tm_mercury_mem {
public:
    explicit tm_mercury_en(tm_ref* parent) : tm_mercury_mem(parent) {}

    std::string tag() const override { return "MerEn"; }
    // tm_mercury_mem::load, then "mermas" and "mertar".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "mertar" 0-5 for kinds 0 and 1, 0-4 for kinds 2 and 3, then
    // the meter's energy table.
    void check(int pass, tm_queue* core) override;

    int mertar = 0;
};

// "Mercury". Owned by the runtime core's object list; loaded and checked on
// the loading thread, its settings only read afterwards. The engines call
// the destination operations on the port's carrier thread and the server's
// watch loop calls restart on its own thread: mutex_ guards the records of
// the registers, profile channels and energies, and is taken before any lock
// of the runtime core.
class tm_mercury : public tm_ref_ok,
                   public qvCODE::qv_buf_parser_factory,
                   public qvCODE::qvtm_mercury_destination {
public:
    explicit tm_mercury(tm_ref* parent) : tm_ref_ok(parent) {}

    // tm_ref_ok::load, then the meter's attributes; the password's bytes
    // are taken from "merpwd" by "merpwdf" and the text is not kept.
    void load(qvCODE::qv_xml_elem* elem) override;
    tm_mercury* as_mercury() override { return this; }
    // Pass 1 (after tm_ref_ok's): "log_dp" 0-3, "mbtin" 0-2000, "merpwdl"
    // 1-2, "merprof" 48-4080, "merdt" 0-2, "merdtp" 1-98, the parent a
    // "port" (structural), "kp" 0-253, the registration on the port as an
    // active protocol that cannot listen, its areas raised to 128 bytes, and
    // the port's log. Pass 2: no profile channel turns the profile off; the
    // engine's settings are complete.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "Mercury"; }
    // The server restarts a meter that stays unavailable: restart marks its
    // quantities invalid.
    bool restart_on_fail() override { return true; }
    // The server's watch loop, unless the runtime is stopping: every "MerTI"
    // whose signal is valid is marked invalid now, in one batch.
    void restart() override;

    // A new engine for one opening of the port, owned by the port's
    // container.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;

    // ---- qvtm_mercury_destination (the carrier thread) ----
    // A quantity is handed over when its record was invalid, else when it
    // changed by the dead band (any change without one).
    void put_registers(t_mercury_data* data) override;
    // Every value is handed over, with flag 0x100 (report every update).
    void put_profile(t_mercury_data* data) override;
    void put_energy(t_mercury_data* data) override;
    // The runtime core's stamp of the measurement archive's clean-up.
    long long archive_cleanup_stamp() override;

    // ---- Registration by the registers' checks (loading thread) ----
    // A taken quantity, channel or energy raises "... уже используется" on
    // the meter (not structural).
    void add_register(tm_mercury_ti_reg* reg, tm_queue* core);
    void add_profile(tm_mercury_prof* reg, tm_queue* core);
    void add_energy(tm_mercury_en* reg, tm_queue* core);

    // Complete after the check passes; every engine copies it.
    const t_mercury_cfg& cfg() const { return cfg_; }

private:
    // The record's id "_" + var_ok + "_" + suffix, its signal, value 0 at
    // time 0 with aBAD, registered with the core.
    void register_point(tm_ok_state& state, tm_sig* signal, const std::string& suffix, tm_queue* core);
    // Hands the pair over unless it is empty.
    void hand_over(tm_upd_pair& pair);

    int kp_ = 0;
    int log_dp_ = 0;
    int mbtin_ = 0;
    int merpwdl_ = 0;
    int merdt_ = 0;
    int merdtp_ = 0;
    int merprof_ = 0;
    t_mercury_cfg cfg_;
    // In registration order: the position is the index of the value.
    std::vector<tm_mercury_ti_reg*> registers_;
    std::vector<tm_mercury_prof*> profile_;
    // The full key byte -> its energy.
    std::map<uint8_t, tm_mercury_en*> energy_;
    tm_rmutex mutex_;
};
