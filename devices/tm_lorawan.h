// "LoRaWANen" (tm_LoRaWANen): signal values fed to a LoRaWAN end-node modem
// on a port, with its parameters "LoRaWANenPAR" (tm_LoRaWANen_par), each a
// signal sent on change or once per period. The object is its port's
// engine factory and the engine itself (devices/qvtm_lorawan.h); a worker
// thread of its own takes the signals' changes from the runtime core into
// the engine's queues.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "app/tm_ref.h"
#include "devices/qvtm_lorawan.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"

// "LoRaWANenPAR": the signal "sig" sent under the id "lwparid", stamped with
// its time when "lwpartm" is set, every "lwper" minutes or (0) on change;
// "atstart" sends it with the first values after the start, or makes a
// periodic one due at once. Loaded and checked on the loading thread;
// afterwards only read.
class tm_LoRaWANen_par : public tm_ref {
public:
    explicit tm_LoRaWANen_par(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "LoRaWANenPAR"; }
    // tm_ref::load, then "sig", "lwparid", "lwpartm", "lwper" and "atstart"
    // of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the signal, the parent a LoRaWANen through folders
    // (structural), "lwparid" (a status 0-127 with one-byte ids, 0-32767
    // with two, anything else 0-255 or 0-65535), "lwper" 0-10080, and the
    // parameter entered with the object.
    void check(int pass, tm_queue* core) override;

    std::string sig;
    int lwparid = 0;
    int lwpartm = 0;
    int lwper = 0;
    int atstart = 0;
    // Resolved in pass 1; not owned.
    tm_sig* signal = nullptr;
};

// "LoRaWANen". Owned by the runtime core's object list; loaded and checked
// on the loading thread. The engine part runs on the port's carrier thread,
// the worker on its own thread, start and stop on the thread that starts
// the configuration: the engine's mutex() guards the stop flag and the
// running mark besides what the engine names.
class tm_LoRaWANen : public tm_ref_ok,
                     public i_started,
                     public qvCODE::qv_buf_parser_factory,
                     public qvCODE::qvtm_lorawan {
public:
    explicit tm_LoRaWANen(tm_ref* parent) : tm_ref_ok(parent) {}

    std::string tag() const override { return "LoRaWANen"; }
    tm_LoRaWANen* as_lorawanen() override { return this; }
    i_started* as_started() override { return this; }
    // tm_ref_ok::load, then "TZ", "lwsrcid", "lwparidsz", "lwpllen" (32 when
    // absent), "workper", "startpause", "log", "log_sz" and "log_dd" of a
    // "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1 (after tm_ref_ok's): the ranges of "lwpllen", "workper",
    // "startpause", "TZ" (when given), "log", "log_sz" and "log_dd", then
    // "lwsrcid" (pairs of hex digits, at most 8 bytes), the own log, the
    // parent a "port" (structural), the registration on the port as an
    // active protocol that cannot listen, and the object a consumer of the
    // runtime core. Pass 2: "Parameters must to add" without parameters.
    void check(int pass, tm_queue* core) override;

    // The object's engine part, opened anew (its start line written); the
    // carrier never deletes it.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The own log ("log"), null without one; the factory's and the engine's.
    qvCODE::qv_log* log() override { return own_log_.get(); }
    std::string name() override { return "LoRaWAN"; }

    // Under mutex(), when stopped: the stop flag cleared and the worker
    // started in the runtime core's thread group.
    void start() override;
    // Under mutex(): the stop flag set; the worker ends within 100 ms of
    // its pause.
    void stop() override;

    // Registration by a parameter's check (loading thread): "<id> override.
    // '<lwparid's name>' must be unique." for an id of the same kind
    // (status or value) twice, "<signal> override. '<sig's name>' must be
    // unique." for a signal twice, both raised on par. The record's id is
    // "_" + var_ok + "_" + the id + the next generated name.
    void add_parameter(tm_LoRaWANen_par* par, tm_queue* core);

    // ---- The worker's steps, in the order its thread runs them ----
    // The start banner; not available, silently.
    void worker_begin();
    // When the restored values are stale: the start-pause line and the
    // pause of "startpause" seconds. False when a stop ended it.
    bool worker_pause();
    // Unless stopped (false): the pending updates into the engine.
    bool worker_pass();
    // "workper" of sleep, ended early by a stop.
    void worker_rest();
    // The stop banner.
    void worker_end();

    // Whether the worker thread runs (under mutex()).
    bool working();
    const void* consumer_key() const { return static_cast<const tm_LoRaWANen*>(this); }
    unsigned workper_ms() const { return workper_ms_; }
    // Bytes of a parameter id, from "lwparidsz".
    int id_size() const { return id_size_; }

protected:
    void record_sent(tm_ok_list& oks) override;

private:
    static void* worker_body(void* arg);
    void banner(const std::string& text);

    bool tz_given_ = false;
    int tz_ = 0;
    std::string lwsrcid_;
    int lwparidsz_ = 0;
    int lwpllen_ = 32;
    unsigned workper_ms_ = 0;
    int startpause_ = 0;
    int log_mode_ = 0;
    int log_sz_ = 0;
    int log_dd_ = 0;
    int id_size_ = 1;
    std::unique_ptr<qvCODE::qv_log> own_log_;
    // The ids of each kind, until the check passes end.
    std::set<int> status_ids_;
    std::set<int> value_ids_;

    // The worker's own: the next batch is the first after the start.
    bool first_batch_ = true;
    // ---- under mutex() ----
    unsigned char stop_ = 1;
    bool running_ = false;
};
