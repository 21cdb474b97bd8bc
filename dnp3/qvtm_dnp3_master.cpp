#include "dnp3/qvtm_dnp3_master.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "muParser/tm_muds.h"
#include "qv/qv_codec.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

typedef dnp::Station S;
typedef dnp::AppHeader AH;

constexpr uint32_t k_frames = 1;
constexpr uint32_t k_traces = 2;
constexpr uint32_t k_errors = 0x80000000u;
constexpr int64_t k_ns_per_ms = 1000000;
constexpr int64_t k_ns_per_s = 1000000000;

// The DNP3 flag octet of a point.
constexpr uint8_t f_online = 0x01;
constexpr uint8_t f_restart = 0x02;
constexpr uint8_t f_comm_lost = 0x04;
constexpr uint8_t f_forced = 0x08 | 0x10;  // remote or local
constexpr uint8_t f_bit5 = 0x20;           // chatter filter, over-range or rollover
constexpr uint8_t f_reference_err = 0x40;

const char* const k_point_names[] = {"BI", "DI", "AI", "CI", "BO", "AO"};
const char* const k_status_names[] = {"ACCEPTED",      "ARM_TIMEOUT",    "NO_SELECT",      "FORMAT_ERROR",
                                      "NOT_SUPPORTED", "ALREADY_ACTIVE", "HARDWARE_ERROR", "LOCAL",
                                      "TOO_MANY_OPS",  "NOT_AUTHORIZED"};

const char* function_name(uint8_t fn) {
    switch (fn) {
        case AH::SELECT:
            return "SELECT";
        case AH::DIRECT_OPERATE:
            return "DIR_OPERATE";
        case AH::DIRECT_OPERATE_NO_ACK:
            return "DIR_OPERATE_NO_RESP";
        default:
            return "";
    }
}

const char* operation_name(uint8_t code) {
    switch (code & 7) {
        case dnp::ControlOutputRelayBlock::PULSE_ON:
            return "PULSE_ON";
        case dnp::ControlOutputRelayBlock::PULSE_OFF:
            return "PULSE_OFF";
        case dnp::ControlOutputRelayBlock::LATCH_ON:
            return "LATCH_ON";
        case dnp::ControlOutputRelayBlock::LATCH_OFF:
            return "LATCH_OFF";
        default:
            return "";
    }
}

// The program's quality of a point, and for a double-bit input its value.
uint32_t quality(uint8_t f, int point_type, double& value) {
    uint32_t q = 0;
    if (!(f & f_online) || (f & f_comm_lost)) q |= aOLD;
    if (f & f_restart) q |= aBAD;
    if (f & f_forced) q |= aHAND | aREPL;
    switch (point_type) {
        case dnp::DnpObject::BINARY_INPUT:
            if (f & f_bit5) q |= aBAD;
            break;
        case dnp::DnpObject::ANALOG_INPUT:
            if (f & f_bit5) q |= aOV;
            if (f & f_reference_err) q |= aBAD;
            break;
        case dnp::DnpObject::COUNTER:
            if (f & f_bit5) q |= aOV;
            break;
        case dnp::DnpObject::DOUBLE_BIT_INPUT:
            // 0 intermediate, 1 off, 2 on, 3 indeterminate.
            if (value == 0 || value == 3) q |= aUNC;
            value = value > 1 ? 1.0 : 0.0;
            break;
        default:
            break;
    }
    return q;
}

}  // namespace

// ---- qvtm_dnp3_impl ----

qvtm_dnp3_impl::qvtm_dnp3_impl(qvtm_dnp3_master* engine)
    : engine_(engine), debug_level_(engine->cfg().debug_level) {
    const qvtm_dnp3_master_cfg& cfg = engine->cfg();
    master_config_.addr = static_cast<uint16_t>(cfg.address);
    master_config_.consecutiveTimeoutLimit = cfg.timeout_limit;
    master_config_.debugLevel = &debug_level_;
    link_config_.addr = static_cast<uint16_t>(cfg.address);
    link_config_.isMaster = 1;
    link_config_.debugLevel = &debug_level_;
    link_config_.tx = this;
    const int64_t periods[k_timers] = {cfg.response_timeout_ms * k_ns_per_ms,
                                       cfg.integrity_period_ms * k_ns_per_ms, 1800 * k_ns_per_s,
                                       1200 * k_ns_per_s, 900 * k_ns_per_s};
    for (int i = 0; i < k_timers; ++i) timers_[i].period = periods[i];
    for (qvtm_dnp3_station& s : engine->stations()) {
        dnp::StationConfig c;
        c.addr = s.address;
        c.debugLevel = &s.debug_level;
        c.handler = static_cast<void*>(s.ok);
        station_configs_.push_back(c);
        if (s.sync_period > 0) s.sync_period *= 60 * k_ns_per_s;
    }
    master_.reset(new dnp::Master(master_config_, link_config_, station_configs_.data(),
                                  static_cast<int>(station_configs_.size()), this, this));
}

qvtm_dnp3_impl::~qvtm_dnp3_impl() {
    master_.reset();
    station_configs_.clear();
}

void qvtm_dnp3_impl::check_timers() {
    for (int id = 0; id < k_timers; ++id) {
        t_timer& t = timers_[id];
        if (!t.active || qv_MonotonicNs() - t.start <= t.period) continue;
        // Cleared before the report: the master restarts what it still needs.
        t.active = 0;
        master_->timeout(id);
    }
}

void qvtm_dnp3_impl::activate(int id) {
    if (id < 0 || id >= k_timers) return;
    timers_[id].active = 1;
    timers_[id].start = qv_MonotonicNs();
}

void qvtm_dnp3_impl::cancel(int id) {
    if (id >= 0 && id < k_timers) timers_[id].active = 0;
}

bool qvtm_dnp3_impl::isActive(int id) {
    return id >= 0 && id < k_timers && timers_[id].active;
}

void qvtm_dnp3_impl::changePoint(uint16_t station, int index, int point_type, uint32_t value, int) {
    if (index != S::COMMUNICATION || point_type != S::POINT_TYPE + dnp::Stats::STATE) return;
    for (qvtm_dnp3_station& s : engine_->stations()) {
        if (s.address != station) continue;
        if (s.ok) s.ok->set_ok(value != 0);
        return;
    }
}

void qvtm_dnp3_impl::changeObject(uint16_t station, dnp::DnpObject* object) {
    const double raw = object->value();
    double value = raw;
    const uint32_t q = quality(object->flags, object->pointType, value);
    qv_log_filter& filter = engine_->filter();
    const int state = master_->curStationState();
    if (state == S::IDLE || state == S::WAIT_FOR_POLL_RESPONSE) {
        std::list<qvtm_dnp3_value>* list = engine_->values_of(station);
        if (list) {
            qvtm_dnp3_value v;
            v.value = value;
            v.flags = q;
            v.time = object->time;
            v.index = static_cast<uint16_t>(object->index);
            v.point_type = static_cast<uint8_t>(object->pointType);
            list->push_back(v);
        } else {
            filter.line() += "err station addr";
        }
    }
    filter.set_kind(k_traces);
    if (!filter.is_on()) return;
    std::string time;
    if (object->time > 0) qv_DateToText(time, " %Y.%m.%d %H:%M:%S.%V", object->time);
    char text[96];
    std::snprintf(text, sizeof text, "[i:%u,v:%s,f:%02x%s]", static_cast<unsigned>(object->index),
                  qv_DoubleToString(raw).c_str(), object->flags, time.c_str());
    filter.line() += text;
    if (state != S::WAIT_FOR_OPERATE_RESPONSE) return;
    const dnp::ControlOutputRelayBlock* crob = dynamic_cast<const dnp::ControlOutputRelayBlock*>(object);
    const uint8_t status = crob ? crob->status : object->flags;
    if (status <= 9)
        filter.line() += std::string(" ") + k_status_names[status];
    else if (status & 0x7F)
        filter.line() += " UNDEFINED";
}

void qvtm_dnp3_impl::registerName(uint16_t station, int index, int point_type, const char* name, int value) {
    qv_log_filter& filter = engine_->filter();
    filter.set_kind(k_traces);
    if (!filter.is_on()) return;
    char text[160];
    std::snprintf(text, sizeof text, "%d,i:%d,tp:%d,vl:%d %s -----------", station, index, point_type, value,
                  name ? name : "");
    filter.log()->mes(text);
}

void qvtm_dnp3_impl::logMessage(const char* text) {
    qv_log_filter& filter = engine_->filter();
    filter.set_kind(k_errors);
    if (filter.is_on()) filter.log()->mes(text);
}

void qvtm_dnp3_impl::logWarning(const char* text) {
    qv_log_filter& filter = engine_->filter();
    filter.set_kind(k_errors);
    if (filter.is_on()) filter.log()->war(text);
}

void qvtm_dnp3_impl::logError(const char* text) {
    qv_log_filter& filter = engine_->filter();
    filter.set_kind(k_errors);
    if (filter.is_on()) filter.log()->err(text);
}

void qvtm_dnp3_impl::beginTrace(uint16_t station, int point_type) {
    qv_log_filter& filter = engine_->filter();
    filter.set_kind(k_traces);
    // The line starts even unlogged: changeObject may mark it.
    filter.begin_line(1);
    if (!filter.is_on()) return;
    char text[32];
    if (point_type >= 0 && point_type <= 5)
        std::snprintf(text, sizeof text, "%d %s", station, k_point_names[point_type]);
    else
        std::snprintf(text, sizeof text, "%d %d", station, point_type);
    filter.line() += text;
}

void qvtm_dnp3_impl::endTrace() {
    qv_log_filter& filter = engine_->filter();
    filter.set_kind(k_traces);
    if (filter.is_on()) filter.flush_line();
}

int64_t qvtm_dnp3_impl::getTime() {
    return qv_NowMs();
}

int64_t qvtm_dnp3_impl::getElapsed(int64_t start) {
    const int64_t d = qv_NowMs() - start;
    if (d > 2 * engine_->cfg().response_timeout_ms) return 0;
    // 0 means nothing measured to the master: a round trip within the same
    // millisecond would never be followed by its time write.
    return d < 1 ? 1 : d;
}

void qvtm_dnp3_impl::transmit(const uint8_t* frame, int length) {
    if (!frame || length <= 0) return;
    engine_->queue_frame(frame, length);
    qv_log_filter& filter = engine_->filter();
    filter.set_kind(k_frames);
    if (filter.is_on()) filter.dump_hex(0, frame, length);
}

// ---- qvtm_dnp3_master ----

qvtm_dnp3_master::qvtm_dnp3_master(const qvtm_dnp3_master_cfg& cfg) : cfg_(cfg), stations_(cfg.stations) {
    in_ = own_in_;
    out_ = own_out_;
    filter_.set(cfg_.log, cfg_.dump_mask | k_errors, 1024);
    bridge_.reset(new qvtm_dnp3_impl(this));
    for (const qvtm_dnp3_station& s : stations_) {
        values_[s.address];
        commands_[s.address];
    }
    const int64_t count = stations_.empty() ? 1 : static_cast<int64_t>(stations_.size());
    poll_period_ns_ = cfg_.poll_period_ms * k_ns_per_ms / count;
    last_start_ = qv_MonotonicNs() - poll_period_ns_;
    qv_StampMonotonicNs(last_rx_);
    silence_ns_ = cfg_.response_timeout_ms * 3 * cfg_.timeout_limit * k_ns_per_ms;
    if (cfg_.destination) cfg_.destination->subscribe();
    if (cfg_.ok) cfg_.ok->set_ok(true);
    filter_.set_kind(k_errors);
    if (filter_.is_on()) cfg_.log->mes("--------- Старт ---------");
}

qvtm_dnp3_master::~qvtm_dnp3_master() {
    if (cfg_.destination) cfg_.destination->unsubscribe();
    if (cfg_.ok) cfg_.ok->set_ok(false);
    for (const qvtm_dnp3_station& s : stations_) {
        if (s.ok) s.ok->set_ok(false);
    }
    bridge_.reset();
    filter_.set_kind(k_errors);
    if (filter_.is_on()) cfg_.log->mes("--------- Стоп  ---------");
    values_.clear();
    commands_.clear();
    filter_.set(nullptr, 0, 0);
}

bool qvtm_dnp3_master::set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) {
    if (!in || !out || in_size < 1 || out_size < 1) return false;
    in_ = in;
    in_capacity_ = in_size;
    out_ = out;
    out_capacity_ = out_size;
    return true;
}

void qvtm_dnp3_master::set_speed(int baud) {
    if (baud > 0) char_time_ = 15000.0 / baud + 1.0;
}

void qvtm_dnp3_master::out_consumed() {
    wait_ms_ = static_cast<int>(out_size_ * char_time_);
    out_size_ = 0;
}

std::list<qvtm_dnp3_value>* qvtm_dnp3_master::values_of(uint16_t station) {
    const auto it = values_.find(station);
    return it == values_.end() ? nullptr : &it->second;
}

void qvtm_dnp3_master::queue_frame(const uint8_t* frame, int length) {
    waiting_.emplace_back(frame, frame + length);
    fill_output();
}

void qvtm_dnp3_master::fill_output() {
    while (!waiting_.empty()) {
        const std::vector<uint8_t>& f = waiting_.front();
        const int n = static_cast<int>(f.size());
        if (out_size_ + n > out_capacity_) {
            if (out_size_ > 0) return;
            // Larger than the whole area: it could never go.
            filter_.set_kind(k_errors);
            if (filter_.is_on())
                cfg_.log->err("frame of " + qv_IntToString(n) + " bytes does not fit the output");
            waiting_.pop_front();
            continue;
        }
        std::memcpy(out_ + out_size_, f.data(), f.size());
        out_size_ += n;
        waiting_.pop_front();
    }
}

int qvtm_dnp3_master::process(int n) {
    fill_output();
    bridge_->check_timers();
    dnp::Master& m = bridge_->master();
    bool idle = m.curStationState() == S::IDLE;
    if (n > 0) {
        qv_StampMonotonicNs(last_rx_);
        filter_.set_kind(k_frames);
        if (filter_.is_on()) filter_.dump_hex(1, in_, n);
        bool handled = true;
        try {
            dnp::Bytes rx(in_, static_cast<size_t>(n));
            idle = m.rxData(rx) == S::IDLE;
        } catch (...) {
            handled = false;
            filter_.set_kind(k_errors);
            if (filter_.is_on()) cfg_.log->err("catch( ... ) rxData");
        }
        if (handled && cfg_.destination) {
            for (auto& kv : values_) {
                if (kv.second.empty()) continue;
                cfg_.destination->put_values(kv.first, kv.second);
                kv.second.clear();
            }
        }
    } else if (qv_MonotonicNs() - last_rx_ > silence_ns_) {
        return 0;
    }
    if (out_size_ > 0 || !waiting_.empty() || !idle) return -1;
    serve_idle();
    return -1;
}

void qvtm_dnp3_master::serve_idle() {
    dnp::Master& m = bridge_->master();
    const uint16_t a = m.curStationAddr();
    std::list<qvtm_dnp3_command>& pending = commands_[a];
    if (pending.empty() && cfg_.destination) cfg_.destination->get_commands(m.curStationHandler(), pending);
    if (!pending.empty()) {
        const qvtm_dnp3_command c = pending.front();
        pending.pop_front();
        send_outputs(*bridge_, a, c);
        return;
    }
    const int64_t now = qv_MonotonicNs();
    for (qvtm_dnp3_station& s : stations_) {
        if (s.address != a || s.sync_period <= 0) continue;
        if (now - s.last_sync > s.sync_period) {
            m.requestTimeSync();
            s.last_sync = now;
        }
        break;
    }
    if (now - last_start_ <= poll_period_ns_) return;
    last_start_ = now;
    try {
        m.startNewTransaction();
    } catch (const std::exception& e) {
        filter_.set_kind(k_errors);
        if (filter_.is_on()) cfg_.log->err(e.what());
    } catch (...) {
        filter_.set_kind(k_errors);
        if (filter_.is_on()) cfg_.log->err("catch( ... ) startNewTransaction");
    }
}

double qvtm_dnp3_master::analog_output_value(int value_type, double value) {
    // A NaN has no set-point to give, and its bits differ between targets
    // (MIPS quiets NaNs the other way round).
    if (std::isnan(value)) return 0.0;
    switch (value_type & 3) {
        case 0:
            return static_cast<int16_t>(static_cast<uint16_t>(qv_DoubleToI32(value) & 0xFFFF));
        case 1:
            return qv_DoubleToI32(value);
        case 2:
            return qv_DoubleToFloat(value);
        default:
            return value;
    }
}

uint8_t qvtm_dnp3_master::crob_code(const tm_dnp3_out_pars& pars, double value) {
    bool on = value != 0;
    if (pars.mode & 0x20) on = !on;
    uint8_t code = 0;
    switch ((pars.mode >> 2) & 3) {
        case 0:
            code = on ? dnp::ControlOutputRelayBlock::LATCH_ON : dnp::ControlOutputRelayBlock::LATCH_OFF;
            break;
        case 1:
            code = on ? dnp::ControlOutputRelayBlock::PULSE_ON : dnp::ControlOutputRelayBlock::PULSE_OFF;
            break;
        case 2:
            code = static_cast<uint8_t>(
                (on ? dnp::ControlOutputRelayBlock::CLOSE : dnp::ControlOutputRelayBlock::TRIP) |
                dnp::ControlOutputRelayBlock::PULSE_ON);
            break;
        default:
            break;
    }
    if (pars.mode & 0x10) code |= 0x20;
    return code;
}

void qvtm_dnp3_master::send_outputs(qvtm_dnp3_impl& bridge, uint16_t station, const qvtm_dnp3_command& c) {
    static const uint8_t functions[] = {AH::SELECT, AH::DIRECT_OPERATE, AH::DIRECT_OPERATE_NO_ACK};
    if (!c.pars || (c.pars->mode & 3) > 2) return;
    const uint8_t fn = functions[c.pars->mode & 3];
    qvtm_dnp3_master& engine = *bridge.engine_of();
    qv_log_filter& filter = engine.filter();
    dnp::Master& m = bridge.master();
    char text[160];
    if (c.point_type == dnp::DnpObject::BINARY_OUTPUT) {
        dnp::ControlOutputRelayBlock crob(crob_code(*c.pars, c.value), c.index, c.pars->on_time,
                                          c.pars->off_time, 0);
        crob.count = c.pars->count;
        filter.set_kind(k_traces);
        if (filter.is_on()) {
            std::snprintf(text, sizeof text, "%d BO:%d,%s%s%s,c:%d,on:%u,off:%u %s", station, c.index,
                          crob.code & 0x40 ? "CLOSE " : (crob.code & 0x80 ? "TRIP " : ""),
                          operation_name(crob.code), crob.code & 0x20 ? " CLEAR" : "", crob.count,
                          crob.onTime, crob.offTime, function_name(fn));
            filter.begin_line(0);
            filter.line() += text;
            filter.flush_line();
        }
        m.control(fn, crob);
        return;
    }
    if (c.point_type != dnp::DnpObject::ANALOG_OUTPUT) return;
    const int value_type = (c.pars->mode >> 2) & 3;
    const double v = analog_output_value(value_type, c.value);
    filter.set_kind(k_traces);
    if (filter.is_on()) {
        std::snprintf(text, sizeof text, "%d AO:%d,vl:%s %s", station, c.index, qv_DoubleToString(v).c_str(),
                      function_name(fn));
        filter.begin_line(0);
        filter.line() += text;
        filter.flush_line();
    }
    switch (value_type) {
        case 0:
            m.outputInt16(fn, dnp::AnalogOutputCommandInt16(static_cast<int32_t>(v), c.index));
            break;
        case 1:
            m.outputInt32(fn, dnp::AnalogOutputCommandInt32(static_cast<int32_t>(v), c.index));
            break;
        case 2:
            m.outputFloat(fn, dnp::AnalogOutputCommandFloat(v, c.index));
            break;
        default:
            m.outputDouble(fn, dnp::AnalogOutputCommandDouble(v, c.index));
            break;
    }
}

}  // namespace qvCODE
