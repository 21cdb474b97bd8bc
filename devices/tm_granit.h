// "Granit" (tm_granit): the gateway as a Granit controlled station on a
// port, and its points: status groups "GranitTSs" with their "GranitTS",
// measurement groups "GranitTIs" with their "GranitTI", command groups
// "GranitTUs" with their "GranitTU". The object is the port's passive
// protocol, its own engine factory and its own engine (devices/qvtm_granit.h);
// a worker thread of its own folds the changes of the transmitted signals
// into the blocks the engine sends, and the commands the engine decodes go
// into the command points' signals.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "devices/qvtm_granit.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"

class tm_granit;

// Base of the three group objects: the AFB "grafb" and the station. Loaded
// and checked on the loading thread, only read afterwards.
class tm_granit_VLs : public tm_ref {
public:
    explicit tm_granit_VLs(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "grafb".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "grafb" 0..15 and the nearest ancestor that is no folder a
    // "Granit" (structural).
    void check(int pass, tm_queue* core) override;

    int grafb = 0;
    tm_granit* granit = nullptr;
};

// "GranitTSs": one status group of 64 registers under its AFB.
class tm_granit_TSs : public tm_granit_VLs {
public:
    explicit tm_granit_TSs(tm_ref* parent) : tm_granit_VLs(parent) {}

    std::string tag() const override { return "GranitTSs"; }
    tm_granit_TSs* as_granit_tss() override { return this; }
    // The base's pass 1, then the AFB's block.
    void check(int pass, tm_queue* core) override;
};

// "GranitTIs": measurement groups under its AFB, 32 registers of one byte,
// or with "grex" of 16 bits.
class tm_granit_TIs : public tm_granit_VLs {
public:
    explicit tm_granit_TIs(tm_ref* parent) : tm_granit_VLs(parent) {}

    std::string tag() const override { return "GranitTIs"; }
    tm_granit_TIs* as_granit_tis() override { return this; }
    // The base's load, then "grex".
    void load(qvCODE::qv_xml_elem* elem) override;
    // The base's pass 1, then the AFB's block.
    void check(int pass, tm_queue* core) override;

    bool extended = false;
};

// "GranitTUs": the commands of block "grblok" (1..2), group "grgr"
// (1..16); receipts report its AFB. Its children are numbered from 1 in
// document order.
class tm_granit_TUs : public tm_granit_VLs {
public:
    explicit tm_granit_TUs(tm_ref* parent) : tm_granit_VLs(parent) {}

    std::string tag() const override { return "GranitTUs"; }
    tm_granit_TUs* as_granit_tus() override { return this; }
    // The base's load, then "grblok" and "grgr".
    void load(qvCODE::qv_xml_elem* elem) override;
    // The base's pass 1, then "grblok" 1..2 and "grgr" 1..16; groups 9 to
    // 15 load with a warning, as no command frame can address them.
    void check(int pass, tm_queue* core) override;

    int block = 0;
    int group = 0;
    // The object number last given to a child.
    int objects = 0;
};

// Base of the points: the signal "sig".
class tm_granit_vl : public tm_ref {
public:
    explicit tm_granit_vl(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "sig".
    void load(qvCODE::qv_xml_elem* elem) override;

    std::string sig;
    tm_sig* signal = nullptr;
};

// "GranitTS": a status register of its group.
class tm_granit_ts : public tm_granit_vl {
public:
    explicit tm_granit_ts(tm_ref* parent) : tm_granit_vl(parent) {}

    std::string tag() const override { return "GranitTS"; }
    // Pass 1: the parent a "GranitTSs" (structural), the signal, the
    // register.
    void check(int pass, tm_queue* core) override;
};

// "GranitTI": a measurement register of its group with the dead band
// "mbf" (its absolute value).
class tm_granit_ti : public tm_granit_vl {
public:
    explicit tm_granit_ti(tm_ref* parent) : tm_granit_vl(parent) {}

    std::string tag() const override { return "GranitTI"; }
    // The base's load, then "mbf".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the parent a "GranitTIs" (structural), the signal, the
    // register.
    void check(int pass, tm_queue* core) override;

    double band = 0.0;
};

// "GranitTU": a command of its group, object = its number in the group.
class tm_granit_tu : public tm_granit_vl {
public:
    explicit tm_granit_tu(tm_ref* parent) : tm_granit_vl(parent) {}

    std::string tag() const override { return "GranitTU"; }
    // Pass 1: the parent a "GranitTUs" (structural), the signal, the
    // command; objects beyond 8 load with a warning, as no command frame
    // can address them.
    void check(int pass, tm_queue* core) override;
};

// "Granit". Owned by the runtime core's object list; loaded and checked on
// the loading thread. The port's carrier thread calls the engine; start and
// stop run on the thread that starts the configuration; the worker runs on
// its own thread. lock_ (the engine's) guards the blocks and groups, the
// point records, stopped_ and worker_running_; it is taken before any lock
// of the runtime core.
class tm_granit : public tm_ref_ok,
                  public i_started,
                  public qvCODE::qv_buf_parser_factory,
                  public qvCODE::qvtm_granit {
public:
    explicit tm_granit(tm_ref* parent);
    ~tm_granit() override;

    std::string tag() const override { return "Granit"; }
    tm_granit* as_granit() override { return this; }
    i_started* as_started() override { return this; }
    // tm_ref_ok::load, then "kp", "log", "log_sz", "log_dd".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1 (after tm_ref_ok's): "log" 0..2, "log_sz" 1..10000, "log_dd"
    // 0..3, the object's log, the parent a "port" (structural), "kp"
    // 1..128, and the registration on the port as a passive protocol that
    // cannot listen. Pass 2: both cursors to their first group.
    void check(int pass, tm_queue* core) override;

    // Not available, without telling the status signal; the worker starts
    // unless it still runs (a stop and a start within one pass).
    void start() override;
    // The worker ends within one pass.
    void stop() override;

    // The object itself, for every opening of the line.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The object's own log; null without "log".
    qvCODE::qv_log* log() override { return own_log_.get(); }
    // "granit", for the carrier's lines.
    std::string name() override { return "granit"; }

    // ---- Registration by the points' checks (loading thread) ----
    // The group's AFB block; "АФБ " + AFB + " уже есть" when taken.
    void add_group(tm_granit_VLs* group, int kind);
    // A register of the AFB for the signal with the dead band: its record,
    // the value 0 encoded, the signal linked to the station.
    void add_point(int afb, int kind, tm_sig* signal, double band, tm_queue* core);
    // The command record of the point.
    void add_command(tm_granit_TUs* group, int object, tm_sig* signal, tm_queue* core);

    // Whether the worker thread runs.
    bool worker_running();

    // The consumer key of the station.
    const void* consumer_key() const { return static_cast<const tm_granit*>(this); }

protected:
    int execute(int block, int group, int object, bool on) override;
    void report_ok(bool ok) override { set_ok(ok); }

private:
    static void* worker_body(void* arg);
    // The worker's body without its thread: registers the consumer, then
    // every 100 ms one pass until the station stops; the consumer is
    // released on every way out, an exception included.
    void worker_loop();
    // One pass: false once stopped. The taken updates encoded into the
    // blocks and their records handed to NEWS.
    bool work_pass();

    int kp_ = 0;
    int log_mode_ = 0;
    int log_sz_ = 0;
    int log_dd_ = 0;
    std::unique_ptr<qvCODE::qv_log> own_log_;
    bool stopped_ = true;
    bool worker_running_ = false;
    // Command key (block << 16 | group << 8 | object) -> record; the
    // record's type is the AFB its receipt reports.
    std::map<uint32_t, tm_aperture> tu_points_;
    // Register key (AFB << 8 | index) -> record; the type is the kind.
    std::map<uint32_t, tm_aperture> points_;
    std::multimap<tm_sig*, uint32_t> links_;
};
