// The IEC 60870-5 link objects of conf.xml: "iec104" (tm_iec104) on TCP
// channels, "iec101" (tm_iec101) and "iec103" (tm_iec103) on a port. Each
// holds the application parameter block and its link's parameters, owns a
// log, takes one input ("iecIn": the gateway polls) and one output ("iecOut":
// the gateway serves), and is the engine factory of its channels or port:
// an IEC 104 engine per TCP connection, an FT1.2 engine per opening of the
// port. Its availability follows the engines.
#pragma once

#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "iec/qvtm_101.h"
#include "iec/qvtm_apdu.h"
#include "iec/qvtm_asdu_par.h"
#include "iec/qvtm_iec.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

// What the three link objects share. Owned by the runtime core's object
// list; loaded and checked on the loading thread, after which the parameter
// block is only read, except the client key, which factory_mutex_ guards
// while a factory call of a carrier thread fills it for the engine's copy.
class tm_iec : public tm_ref_ok, public i_protocol_iec {
public:
    explicit tm_iec(tm_ref* parent);
    ~tm_iec() override;

    // tm_ref_ok::load, then the attributes of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the lengths of the ASDU fields, "log" and "log_sz", then the
    // own log.
    void check(int pass, tm_queue* core) override;
    qvCODE::qvtm_ASDU_par* as_asdu_par() override { return &par_; }
    i_protocol_iec* as_protocol_iec() override { return this; }
    tm_iec* as_iec() override { return this; }

    // A second input or output: "refCheckOne".
    void set_input(qvCODE::qvtm_iec_in* input) override;
    void set_output(qvCODE::qvtm_iec_out* output) override;
    // "_" + var_ok.
    std::string child_name(tm_ref* child) override;

    // The server's watch loop restarts a link with an input that stays
    // not OK; the restart makes the input's values invalid.
    bool restart_on_fail() override { return par_.input != nullptr; }
    void restart() override;

    // "log_sz" in kB and the days of "backup" (0 without the word).
    int log_size_kb() const { return log_sz_; }
    int backup_days() const { return backup_; }
    qvCODE::qv_log& own_log() { return log_; }

protected:
    // One try of the input's acquire and the output's client_open for the
    // peer; false (and the input released again) when either refuses.
    bool claim(const std::string& peer);

    qvCODE::qvtm_ASDU_par par_;
    qvCODE::qv_log log_;
    int log_sz_ = 0;
    int backup_ = 0;
    int log_mode_ = 0;
    int numlen_ = 0;
    int prlen_ = 0;
    int addrlen_ = 0;
    tm_rmutex factory_mutex_;
};

// "iec104". The channels register in their check pass 1 (the loading
// thread); start and stop run on the runtime's start and stop thread; create
// and set_ok run in the channels' carrier threads.
class tm_iec104 : public tm_iec, public i_started, public i_protocol, public qvCODE::qv_buf_parser_factory {
public:
    explicit tm_iec104(tm_ref* parent);

    std::string tag() const override { return "iec104"; }
    i_protocol* as_protocol() override { return this; }
    i_started* as_started() override { return this; }
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the APCI ranges, the core's longest protocol time-out raised
    // to t1 and t3, the traffic selections. Pass 2: "Нет каналов" without
    // a channel.
    void check(int pass, tm_queue* core) override;
    // With "apdu_act" -1 the output's clients are active from the start.
    void set_output(qvCODE::qvtm_iec_out* output) override;
    int add_canal(i_canal* canal) override;
    void start() override;
    void stop() override;
    // With an output: whether any client has started data transfer.
    void set_ok(bool ok) override;

    // An engine for a connection of one of the channels: 20 tries of 100 ms
    // while the input or the output refuses, then null (the channel's link
    // reported down again).
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The own log with "log", else null.
    qvCODE::qv_log* log() override { return log_mode_ != 0 ? &log_ : nullptr; }
    std::string name() override { return var_ok; }

    const qvCODE::qvtm_APDU::t_par& apci() const { return apci_; }

private:
    qvCODE::qvtm_APDU::t_par apci_;
    int act_ = 0, k_ = 0, w_ = 0, t0_ = 0, t1_ = 0, t2_ = 0, t3_ = 0;
    int log_i_ = 0, log_s_ = 0, log_u_ = 0;
    std::vector<i_canal*> canals_;
};

// "iec101", under a "port". Checked on the loading thread; create runs in
// the port's carrier thread.
class tm_iec101 : public tm_iec, public i_started, public qvCODE::qv_buf_parser_factory {
public:
    explicit tm_iec101(tm_ref* parent);

    std::string tag() const override { return "iec101"; }
    i_started* as_started() override { return this; }
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the link ranges, the parent port, its link-address length,
    // "kp" within it, and the registration on the port.
    void check(int pass, tm_queue* core) override;
    // The output's clients are active from the start.
    void set_output(qvCODE::qvtm_iec_out* output) override;
    void start() override;
    void stop() override {}

    // An FT1.2 engine after one try of the input and the output, else null.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;

    const qvCODE::qvtm_101::t_par& link() const { return link_; }

protected:
    qvCODE::qvtm_101::t_par link_;
    int m101_ = 0, kp_ = 0, e5_ = 0, bdir_ = 0, mbtin_ = 0, packrep_ = 3, clsp1_ = 0, clsp2_ = 0;
    int log_d_ = 0, log_c_ = 0, log_r_ = 0;
};

// "iec103": an "iec101" whose engines speak the IEC 60870-5-103 profile,
// with the common address and cause of one octet and the object address of
// two, whatever the file says. It gives the disturbance transfer its folder,
// the folder's cleaner and its "dis103" configuration.
class tm_iec103 : public tm_iec101, public qvCODE::qvtm_ASDU_par::i_iec103_dis {
public:
    explicit tm_iec103(tm_ref* parent);

    std::string tag() const override { return "iec103"; }
    tm_iec103* as_iec103() override { return this; }
    void load(qvCODE::qv_xml_elem* elem) override;
    // The process-wide mark of an active IEC 103 link is set here and
    // cleared only by stop.
    void start() override;
    void stop() override;

    std::string folder() override;
    bool clean() override;
    const qvCODE::t_dis* config() override { return dis_; }
    // Called by the "dis103" check.
    void set_config(const qvCODE::t_dis* dis) { dis_ = dis; }

private:
    const qvCODE::t_dis* dis_ = nullptr;
};
