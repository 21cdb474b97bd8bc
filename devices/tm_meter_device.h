// What the "PC6806" and "MS1218C" objects share (tm_meter_device): the
// device attributes "kp", "mbtin" and "log_dp", the registration as an
// active protocol of their port, the engine settings, the availability
// records of their registers, the consumer registration that every engine
// of the object shares, and the rules by which a register reports a value.
#pragma once

#include <string>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "core/tm_upd.h"
#include "devices/qvtm_meter_frame.h"
#include "qv/qv_buf.h"
#include "qv/qv_thread.h"

// Owned by the runtime core's object list; loaded and checked on the
// loading thread, its settings only read afterwards. The engines call the
// derived objects on the port's carrier thread and the server's watch loop
// calls restart on its own thread: mutex_ guards the registers' records and
// whatever the derived class names, and is taken before any lock of the
// runtime core. engine_mutex_ guards the engine count.
class tm_meter_device : public tm_ref_ok, public qvCODE::qv_buf_parser_factory {
public:
    // buffer_size: what the engine needs of the port's shared areas.
    tm_meter_device(tm_ref* parent, int buffer_size);

    // tm_ref_ok::load, then "kp", "mbtin" and "log_dp" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1 (after tm_ref_ok's): "log_dp" 0-3, "mbtin" 0-2000, the parent a
    // "port" (structural), "kp" 1-65535, the registration on the port as an
    // active protocol that cannot listen, its areas raised to the engine's
    // size, and the port's log for the engine.
    void check(int pass, tm_queue* core) override;
    // The server restarts a device that stays unavailable: restart marks its
    // values invalid.
    bool restart_on_fail() override { return true; }
    // The "var_ok" name.
    std::string name() override { return var_ok; }

    // Complete after the check passes; every engine copies it.
    const qvtm_meter_settings& settings() const { return settings_; }

    // A register's record: id "_" + var_ok + "_" + suffix, the signal, value
    // 0 at time 0 with aBAD (never reported), registered with the core.
    void register_point(tm_ok_state& state, tm_sig* signal, const std::string& suffix, tm_queue* core);
    // Puts reg into its slot; an occupied one raises "регистр " + number +
    // " уже используется" on reg (not structural).
    template <class T>
    static void take_slot(T*& slot, T* reg, int number) {
        if (slot) reg->raise("регистр " + std::to_string(number) + " уже используется", false);
        slot = reg;
    }
    // Whether a measurement keeps its last report: it was reported (no aBAD)
    // and the new value is equal or within the record's dead band.
    static bool keeps(const tm_aperture& state, double value);
    // Marks the record invalid at now and appends it (value and record).
    static void mark_invalid(tm_upd_pair& pair, tm_ok_state& state, long long now);

protected:
    // Counts an engine in: true for the first one alive, which registers the
    // object as a consumer. Out: true for the last one, which removes it. Two
    // channels of one port run two engines at once.
    bool first_engine();
    bool last_engine();
    const void* consumer_key() const { return static_cast<const tm_meter_device*>(this); }
    // Hands the pair over unless it is empty.
    void hand_over(tm_upd_pair& pair);

    qvtm_meter_settings settings_;
    tm_rmutex mutex_;

private:
    const int buffer_size_;
    int kp_ = 0;
    int mbtin_ = 0;
    int log_dp_ = 0;
    int engines_ = 0;
    tm_rmutex engine_mutex_;
};
