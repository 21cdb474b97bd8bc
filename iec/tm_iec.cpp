#include "iec/tm_iec.h"

#include <algorithm>
#include <cstdlib>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_server.h"
#include "qv/qv_time.h"

namespace {

// Tries of an IEC 104 connection while the input or the output refuses it.
const int k_tries = 20;
const int k_try_ms = 100;

}  // namespace

// ---- tm_iec ----

tm_iec::tm_iec(tm_ref* parent) : tm_ref_ok(parent) {
    par_.log = &log_;
    par_.clock_period = -1;
}

tm_iec::~tm_iec() = default;

void tm_iec::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    numlen_ = elem->attr_int("asdu_numlen");
    prlen_ = elem->attr_int("asdu_prlen");
    addrlen_ = elem->attr_int("asdu_addrlen");
    log_mode_ = elem->attr_int("log");
    // "500", or "500 backup 3": kB, and the days renamed logs are kept.
    const std::string sz = elem->attr("log_sz");
    log_sz_ = std::atoi(sz.c_str());
    const size_t at = sz.find("backup");
    backup_ = 0;
    if (at != std::string::npos) {
        backup_ = std::atoi(sz.c_str() + at + 6);
        if (backup_ <= 0) backup_ = 1;
    }
}

void tm_iec::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    check_int_range(numlen_, 1, 2, "asdu_numlen", false);
    check_int_range(prlen_, 1, 2, "asdu_prlen", false);
    check_int_range(addrlen_, 1, 3, "asdu_addrlen", false);
    check_int_range(log_mode_, 0, 2, "log", false);
    par_.ca_len = static_cast<uint16_t>(numlen_);
    par_.cause_len = static_cast<uint16_t>(prlen_);
    par_.addr_len = static_cast<uint16_t>(addrlen_);
    if (log_mode_ == 0) return;
    check_int_range(log_sz_, 1, backup_ > 0 ? 2000000 : 10000, "log_sz", false);
    const bool temporary = log_mode_ == 2 || core->log_flag != 0;
    log_.open(tm_path_log_file(var_ok, temporary).c_str(), static_cast<int64_t>(log_sz_) * 1000, backup_);
}

void tm_iec::set_input(qvCODE::qvtm_iec_in* input) {
    if (par_.input) raise_only_one(tm_component_name("iecIn"));
    par_.input = input;
}

void tm_iec::set_output(qvCODE::qvtm_iec_out* output) {
    if (par_.output) raise_only_one(tm_component_name("iecOut"));
    par_.output = output;
}

std::string tm_iec::child_name(tm_ref*) {
    return "_" + var_ok;
}

void tm_iec::restart() {
    {
        tm_rlock l(&core->threads.lock);
        if (core->stopping) return;
    }
    if (par_.input) par_.input->link_lost();
}

bool tm_iec::claim(const std::string& peer) {
    const bool with_input = par_.input != nullptr;
    if (with_input && !par_.input->acquire()) return false;
    if (par_.output && !par_.output->client_open(peer)) {
        if (with_input) par_.input->release();
        return false;
    }
    return true;
}

// ---- tm_iec104 ----

tm_iec104::tm_iec104(tm_ref* parent) : tm_iec(parent) {
    apci_.ok = this;
}

void tm_iec104::load(qvCODE::qv_xml_elem* elem) {
    tm_iec::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    act_ = elem->attr_int("apdu_act");
    k_ = elem->attr_int("apdu_k");
    w_ = elem->attr_int("apdu_w");
    t0_ = elem->attr_int("apdu_t0");
    t1_ = elem->attr_int("apdu_t1");
    t2_ = elem->attr_int("apdu_t2");
    t3_ = elem->attr_int("apdu_t3");
    log_i_ = elem->attr_int("log_i");
    log_s_ = elem->attr_int("log_s");
    log_u_ = elem->attr_int("log_u");
}

void tm_iec104::check(int pass, tm_queue* core) {
    tm_iec::check(pass, core);
    if (pass == 2) {
        if (canals_.empty()) raise_text("Нет каналов", false);
        return;
    }
    if (pass != 1) return;
    check_int_range(act_, -1, 1, "apdu_act", false);
    check_int_range(k_, 1, 32767, "apdu_k", false);
    check_int_range(w_, 1, 32767, "apdu_w", false);
    check_int_range(t0_, 1, 255, "apdu_t0", false);
    check_int_range(t1_, 1, 255, "apdu_t1", false);
    check_int_range(t2_, 1, 255, "apdu_t2", false);
    check_int_range(t3_, 1, 255, "apdu_t3", false);
    core->startup_extra_s = std::max(core->startup_extra_s, std::max(t1_, t3_));
    check_int_range(log_i_, 0, 3, "log_i", false);
    check_int_range(log_s_, 0, 3, "log_s", false);
    check_int_range(log_u_, 0, 3, "log_u", false);
    apci_.act = static_cast<int8_t>(act_);
    apci_.k = static_cast<uint16_t>(k_);
    apci_.w = static_cast<uint16_t>(w_);
    apci_.t0 = t0_;
    apci_.t1 = t1_;
    apci_.t2 = t2_;
    apci_.t3 = t3_;
    apci_.log_i = static_cast<uint8_t>(log_i_);
    apci_.log_s = static_cast<uint8_t>(log_s_);
    apci_.log_u = static_cast<uint8_t>(log_u_);
}

void tm_iec104::set_output(qvCODE::qvtm_iec_out* output) {
    tm_iec::set_output(output);
    if (act_ == -1) output->set_initial_active(1);
}

int tm_iec104::add_canal(i_canal* canal) {
    canals_.push_back(canal);
    return static_cast<int>(canals_.size());
}

void tm_iec104::start() {
    set_ok_silent(false);
    for (i_canal* c : canals_) c->start(this);
}

void tm_iec104::stop() {
    for (i_canal* c : canals_) c->stop();
}

void tm_iec104::set_ok(bool ok) {
    if (par_.output) ok = par_.output->any_active();
    tm_ref_ok::set_ok(ok);
}

qvCODE::qv_buf_parser* tm_iec104::create(void* context, const std::string& peer) {
    i_canal* canal = nullptr;
    for (i_canal* c : canals_) {
        if (static_cast<void*>(c) == context) canal = c;
    }
    if (!canal) return nullptr;
    canal->set_link(true);
    for (int i = 0; i < k_tries; ++i) {
        qvCODE::qv_SleepMs(k_try_ms);
        if (!claim(peer)) continue;
        tm_rlock l(&factory_mutex_);
        if (par_.output) par_.client = peer;
        qvCODE::qv_buf_parser* engine = new tm_APDU_OK(apci_, par_, canal);
        par_.client.clear();
        return engine;
    }
    canal->set_link(false);
    return nullptr;
}

// ---- tm_iec101 ----

tm_iec101::tm_iec101(tm_ref* parent) : tm_iec(parent) {
    link_.ok = this;
}

void tm_iec101::load(qvCODE::qv_xml_elem* elem) {
    tm_iec::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    m101_ = elem->attr_int("m101");
    kp_ = elem->attr_int("kp");
    e5_ = elem->attr_int("e5");
    bdir_ = elem->attr_int("bdir");
    mbtin_ = elem->attr_int("mbtin");
    packrep_ = elem->attr_int_def("packrep", 3);
    clsp1_ = elem->attr_int_def("clsp1", 0);
    clsp2_ = elem->attr_int_def("clsp2", 0);
    log_d_ = elem->attr_int("log_d");
    log_c_ = elem->attr_int("log_c");
    log_r_ = elem->attr_int("log_r");
}

void tm_iec101::check(int pass, tm_queue* core) {
    tm_iec::check(pass, core);
    if (pass != 1) return;
    check_int_range(m101_, 0, 2, "m101", false);
    check_int_range(e5_, 0, 229, "e5", false);
    check_int_range(bdir_, 0, 1, "bdir", false);
    check_int_range(mbtin_, 0, 10000, "mbtin", false);
    check_int_range(packrep_, 0, 200, "packrep", false);
    check_int_range(clsp1_, 0, 200, "clsp1", false);
    check_int_range(clsp2_, 0, 200, "clsp2", false);
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    const int kpsz = port->kpsz();
    port->need_shared(265, 265);
    // In 64 bits, so that four octets cannot wrap into a range; a length of
    // 0 or 4 leaves none.
    const long long top = kpsz >= 1 && kpsz <= 3 ? (1LL << (8 * kpsz)) - 2 : 0;
    check_int_range(kp_, 1, static_cast<int>(top), "kp", false);
    port->add_protocol(m101_ != 2, this, false);
    check_int_range(log_d_, 0, 3, "log_d", false);
    check_int_range(log_c_, 0, 3, "log_c", false);
    check_int_range(log_r_, 0, 3, "log_r", false);
    link_.kp = kp_;
    link_.log_d = static_cast<uint8_t>(log_d_);
    link_.log_c = static_cast<uint8_t>(log_c_);
    link_.log_r = static_cast<uint8_t>(log_r_);
    link_.e5 = static_cast<uint8_t>(e5_);
    link_.m101 = static_cast<uint8_t>(m101_);
    link_.bdir = static_cast<uint8_t>(bdir_);
    link_.kpsz = static_cast<uint8_t>(kpsz);
    link_.packrep = static_cast<uint8_t>(packrep_);
    link_.mbtin = mbtin_;
    link_.clsp1 = static_cast<uint8_t>(clsp1_);
    link_.clsp2 = static_cast<uint8_t>(clsp2_);
}

void tm_iec101::set_output(qvCODE::qvtm_iec_out* output) {
    tm_iec::set_output(output);
    output->set_initial_active(1);
}

void tm_iec101::start() {
    set_ok_silent(false);
}

qvCODE::qv_buf_parser* tm_iec101::create(void*, const std::string& peer) {
    if (!claim(peer)) return nullptr;
    tm_rlock l(&factory_mutex_);
    if (par_.output) par_.client = peer;
    qvCODE::qv_buf_parser* engine = new qvCODE::qvtm_101(link_, par_);
    par_.client.clear();
    return engine;
}

// ---- tm_iec103 ----

tm_iec103::tm_iec103(tm_ref* parent) : tm_iec101(parent) {
    par_.dis = this;
}

void tm_iec103::load(qvCODE::qv_xml_elem* elem) {
    tm_iec101::load(elem);
    numlen_ = 1;
    prlen_ = 1;
    addrlen_ = 2;
}

void tm_iec103::start() {
    tm_iec101::start();
    tm_set_dis_records(true);
}

void tm_iec103::stop() {
    tm_set_dis_records(false);
}

std::string tm_iec103::folder() {
    return tm_path_dis_dir();
}

bool tm_iec103::clean() {
    return tm_dis_cleaner_start();
}

static const tm_type_registrar tm_iec_types({{"iec104", tm_creator<tm_iec104>},
                                             {"iec101", tm_creator<tm_iec101>},
                                             {"iec103", tm_creator<tm_iec103>}});
