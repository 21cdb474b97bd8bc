// "PC6806" (tm_pc6806): one PC6806 transducer on a port, with its status
// inputs "PC6806ts", measured values "PC6806ti" and telecontrol outputs
// "PC6806tu". The object is the port's engine factory and the engine's
// destination: it turns decoded data into signal and availability updates
// and command updates of its output signals into the wanted output mask.
#pragma once

#include <map>
#include <string>

#include "app/tm_ref_ti.h"
#include "app/tm_ref_ts2.h"
#include "app/tm_ref_tu.h"
#include "devices/qvtm_pc6806.h"
#include "devices/tm_meter_device.h"

class tm_pc6806;

// "PC6806ts": status input "inum" (тс1-8). Loaded and checked on the
// loading thread; its record and the point's steps then belong to the
// device's carrier thread (and its restart, under the device's mutex).
class tm_pc6806_ts_reg : public tm_ref_ts2 {
public:
    explicit tm_pc6806_ts_reg(tm_ref* parent) : tm_ref_ts2(parent) {}

    std::string tag() const override { return "PC6806ts"; }
    // tm_ref_ts2::load, then "inum".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ts2::check; pass 1 then the parent a PC6806 (structural),
    // "inum" 1-8 and the device's status table.
    void check(int pass, tm_queue* core) override;
    // "inum", a blank, then tm_ref::title.
    std::string title() const override;
    // The port of the device: points under one port share its thread.
    tm_ref* driver() override;

    int inum = 0;
    tm_ok_state state;
    tm_pc6806* device = nullptr;
};

// "PC6806ti": measured value "pci" (0-20, devices/tm_meter_params.h).
class tm_pc6806_ti_reg : public tm_ref_ti {
public:
    explicit tm_pc6806_ti_reg(tm_ref* parent) : tm_ref_ti(parent) {}

    std::string tag() const override { return "PC6806ti"; }
    // tm_ref_ti::load, then "pci".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ti::check; pass 1 then the parent a PC6806 (structural), "pci"
    // 0-20 and the device's measurement table.
    void check(int pass, tm_queue* core) override;
    // The value's name ("pci" as a number beyond the table), a blank, then
    // tm_ref::title.
    std::string title() const override;

    int pci = 0;
    // The record with the dead band "iif".
    tm_aperture state;
};

// "PC6806tu": telecontrol output "inum" (ту1-4). Its record follows the
// output state the device reports ("osig").
class tm_pc6806_tu_reg : public tm_ref_tu {
public:
    explicit tm_pc6806_tu_reg(tm_ref* parent) : tm_ref_tu(parent) {}

    std::string tag() const override { return "PC6806tu"; }
    // tm_ref_tu::load, then "inum".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_tu::check; pass 1 then the parent a PC6806 (structural) and
    // "inum" 1-4; pass 2 the device's output table and the routing of its
    // command signal.
    void check(int pass, tm_queue* core) override;
    // "inum", a blank, then tm_ref::title.
    std::string title() const override;

    int inum = 0;
    // The output state last read back: 0 or 1, -1 before the first.
    int read_back = -1;
    tm_ok_state state;
    tm_pc6806* device = nullptr;
};

// "PC6806". See tm_meter_device for owner, threads and locks; mutex_ also
// guards the output mask and its timers.
class tm_pc6806 : public tm_meter_device, public qvCODE::qvtm_pc6806_destination {
public:
    explicit tm_pc6806(tm_ref* parent) : tm_meter_device(parent, qvCODE::qvtm_pc6806::k_buffer_size) {}

    std::string tag() const override { return "PC6806"; }
    tm_pc6806* as_pc6806() override { return this; }

    // A new engine for one opening of the port, owned by the port's
    // container.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;

    // ---- qvtm_pc6806_destination (the carrier thread) ----
    // Rebuilds the output mask from the command signals (one that holds no
    // value yet counts as off; an output with "otm" stays on only while its
    // on-timer runs), then, for the first engine alive, registers the object
    // as a consumer of its commands.
    void subscribe() override;
    // The last engine gone: the consumer is removed.
    void unsubscribe() override;
    // Status inputs, pending status inputs, output states, measurements,
    // handed over in one pair.
    void on_data(qvtm_pc6806_data* data) override;
    // The expired "otm" and "otb" timers, then the pending command updates,
    // decide the mask.
    uint8_t output_mask() override;

    // The server's watch loop, unless the runtime is stopped: every status
    // input and every measurement still valid is marked invalid now.
    void restart() override;

    // ---- Registration by the registers' checks (loading thread) ----
    void add_status(tm_pc6806_ts_reg* reg, tm_queue* core);
    void add_measurement(tm_pc6806_ti_reg* reg, tm_queue* core);
    void add_output(tm_pc6806_tu_reg* reg, tm_queue* core);

    // For tests and diagnostics (under mutex_).
    uint8_t current_mask();

private:
    tm_pc6806_ts_reg* status_[8] = {};
    tm_pc6806_ti_reg* measured_[21] = {};
    tm_pc6806_tu_reg* outputs_[4] = {};
    // Output index -> start (monotonic ns) of its running "otm" and "otb".
    std::map<int, long long> on_timers_;
    std::map<int, long long> off_delays_;
    uint8_t mask_ = 0;
};
