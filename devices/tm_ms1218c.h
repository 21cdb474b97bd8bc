// "MS1218C" (tm_ms1218c): one MS1218C temperature unit on a port, with its
// channels "MS1218CRegT". The object is the port's engine factory and the
// engine's destination: it turns decoded channel temperatures into signal
// and availability updates.
#pragma once

#include <string>

#include "app/tm_ref_ti.h"
#include "devices/qvtm_ms1218c.h"
#include "devices/tm_meter_device.h"

// "MS1218CRegT": channel "inum" (0-7) into a measurement signal, with the
// dead band "iif".
class tm_ms1218c_ti_reg : public tm_ref_ti {
public:
    explicit tm_ms1218c_ti_reg(tm_ref* parent) : tm_ref_ti(parent) {}

    std::string tag() const override { return "MS1218CRegT"; }
    // tm_ref_ti::load, then "inum".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ti::check; pass 1 then the parent an MS1218C (structural),
    // "inum" 0-7 and the device's channel table.
    void check(int pass, tm_queue* core) override;
    // "inum", a blank, then tm_ref::title.
    std::string title() const override;

    int inum = 0;
    tm_aperture state;
};

// "MS1218C". See tm_meter_device for owner, threads and locks; start and
// stop run on the thread that starts the configuration.
class tm_ms1218c : public tm_meter_device, public qvCODE::qvtm_ms1218c_destination, public i_started {
public:
    explicit tm_ms1218c(tm_ref* parent) : tm_meter_device(parent, qvCODE::qvtm_ms1218c::k_buffer_size) {}

    std::string tag() const override { return "MS1218C"; }
    tm_ms1218c* as_ms1218c() override { return this; }
    i_started* as_started() override { return this; }

    // A new engine for one opening of the port, owned by the port's
    // container.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;

    // ---- qvtm_ms1218c_destination (the carrier thread) ----
    // The first engine alive registers the object as a consumer.
    void subscribe() override;
    // The last engine gone removes it.
    void unsubscribe() override;
    // The changed channels, invalid ones with aBAD, in one pair.
    void on_data(qvtm_ms1218c_data* data) override;

    // Not available, without telling the status signal.
    void start() override { set_ok_silent(false); }
    void stop() override {}
    // The server's watch loop, unless the runtime is stopped: every channel
    // still valid is marked invalid now.
    void restart() override;

    // Registration by the channels' checks (loading thread).
    void add_channel(tm_ms1218c_ti_reg* reg, tm_queue* core);

private:
    tm_ms1218c_ti_reg* channels_[8] = {};
};
