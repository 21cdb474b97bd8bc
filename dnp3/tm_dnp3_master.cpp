#include "dnp3/tm_dnp3_master.h"

#include <cstdio>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "core/tm_upd.h"
#include "qv/qv_time.h"

namespace {

// What the port's shared areas must hold: a link frame is at most 292 bytes.
constexpr int k_port_buffer = 512;

}  // namespace

// ---- tm_dnp3_master ----

tm_dnp3_master::tm_dnp3_master(tm_ref* parent) : tm_ref_ok(parent) {}

tm_dnp3_master::~tm_dnp3_master() {
    if (log_) log_->close();
}

void tm_dnp3_master::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    dnpaddr_ = elem->attr_int("dnpaddr");
    dnpper_ = elem->attr_int("dnpper");
    dnpcom_ = elem->attr_int("dnpcom");
    dnprto_ = elem->attr_int("dnprto");
    dnpbad_ = elem->attr_int("dnpbad");
    log_dd_ = elem->attr_int("log_dd");
    log_mode_ = elem->attr_int("log");
    log_sz_ = elem->attr_int("log_sz");
    logdebug_ = elem->attr_int("logdebug");
}

void tm_dnp3_master::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass == 2) {
        if (cfg_.stations.empty()) raise("Нет " + tm_component_name("DNP3INstation"), false);
        if (!log_) {
            for (qvCODE::qvtm_dnp3_station& s : cfg_.stations) s.debug_level = 0;
        }
        return;
    }
    if (pass != 1) return;
    check_int_range(dnpaddr_, 0, 65535, "dnpaddr", false);
    check_int_range(dnpper_, 0, 10000, "dnpper", false);
    check_int_range(dnpcom_, 1, 7200, "dnpcom", false);
    check_int_range(dnprto_, 100, 60000, "dnprto", false);
    check_int_range(dnpbad_, 1, 10, "dnpbad", false);
    check_int_range(log_mode_, 0, 2, "log", false);
    check_int_range(log_sz_, 1, 10000, "log_sz", false);
    check_int_range(log_dd_, 0, 3, "log_dd", false);
    check_int_range(logdebug_, 0, 1, "logdebug", false);
    if (log_mode_ != 0) {
        log_.reset(new qvCODE::qv_log);
        const bool temporary = core->log_flag != 0 || log_mode_ == 2;
        log_->open(tm_path_log_file(var_ok, temporary).c_str(), static_cast<int64_t>(log_sz_) * 1000, 0);
    } else {
        logdebug_ = 0;
    }
    tm_port* port = require_parent()->as_port();
    require_parent_tag(port, "port");
    port->add_protocol(true, this, false);
    port->need_shared(k_port_buffer, k_port_buffer);

    cfg_.address = dnpaddr_;
    cfg_.poll_period_ms = dnpper_;
    cfg_.integrity_period_ms = static_cast<int64_t>(dnpcom_) * 1000;
    cfg_.response_timeout_ms = dnprto_;
    cfg_.timeout_limit = dnpbad_;
    cfg_.ok = this;
    cfg_.log = log_.get();
    cfg_.debug_level = logdebug_;
    cfg_.dump_mask = static_cast<uint8_t>(log_dd_);
    cfg_.destination = this;
}

void tm_dnp3_master::restart() {
    // Nothing to do here: each session of the port starts the stack afresh.
    tm_rlock l(&core->threads.lock);
}

void tm_dnp3_master::start() {
    tm_rlock l(&mutex_);
    if (!stopped_) return;
    set_ok_silent(false);
    stopped_ = 0;
}

void tm_dnp3_master::stop() {
    tm_rlock l(&mutex_);
    stopped_ = 1;
}

qvCODE::qv_buf_parser* tm_dnp3_master::create(void*, const std::string&) {
    return new qvCODE::qvtm_dnp3_master(cfg_);
}

qvCODE::qvtm_OK* tm_dnp3_master::station_key(uint16_t address) const {
    for (const qvCODE::qvtm_dnp3_station& s : cfg_.stations) {
        if (s.address == address) return s.ok;
    }
    return nullptr;
}

void tm_dnp3_master::add_register(tm_ref* station_ref, int point_type, int index, tm_sig* signal) {
    tm_dnp3_in_station* station = station_ref->as_dnp3_in_station();
    const uint16_t address = station->address;
    auto found = table_.find(address);
    if (found == table_.end()) {
        found = table_.emplace(address, std::map<uint8_t, t_points>()).first;
        qvCODE::qvtm_dnp3_station record;
        record.address = address;
        record.debug_level = station->logdebug;
        record.ok = station;
        record.sync_period = station->sync_minutes;
        cfg_.stations.push_back(record);
    }
    t_points& points = found->second[static_cast<uint8_t>(point_type)];
    const uint32_t at = static_cast<uint32_t>(index);
    if (points.count(at)) {
        char text[80];
        std::snprintf(text, sizeof text, "станция %d, тип %d, индекс %d", address, point_type, index);
        raise(std::string("регистр ") + text + " уже используется", false);
    }
    tm_dnp3_reg_entry& e = points[at];
    e.point_type = static_cast<uint8_t>(point_type);
    e.state.id = "_" + station->var_ok + "_" + std::to_string(point_type) + "_" + std::to_string(index);
    e.state.signal = signal;
    e.state.value = muDS{0.0, aBAD, 0};
    core->register_ok_state(&e.state);
}

void tm_dnp3_master::add_command(tm_ref* station_ref, tm_sig* signal, tm_dnp3_out_reg* reg) {
    commands_.emplace(signal, reg);
    // The key of the station record that took the register's points (a
    // second station of the same address shares the first one's).
    const qvCODE::qvtm_OK* key = station_key(station_ref->as_dnp3_in_station()->address);
    core->link_signal(signal, static_cast<const void*>(key));
}

const tm_dnp3_reg_entry* tm_dnp3_master::entry(uint16_t station, uint8_t point_type, uint32_t index) const {
    const auto s = table_.find(station);
    if (s == table_.end()) return nullptr;
    const auto t = s->second.find(point_type);
    if (t == s->second.end()) return nullptr;
    const auto i = t->second.find(index);
    return i == t->second.end() ? nullptr : &i->second;
}

void tm_dnp3_master::put_values(uint16_t station, std::list<qvCODE::qvtm_dnp3_value>& values) {
    const auto s = table_.find(station);
    if (s == table_.end()) return;
    tm_upd_pair pair;
    long long now = 0;
    {
        tm_rlock l(&mutex_);
        for (const qvCODE::qvtm_dnp3_value& v : values) {
            const auto t = s->second.find(v.point_type);
            if (t == s->second.end()) continue;
            const auto i = t->second.find(v.index);
            if (i == t->second.end()) continue;
            tm_ok_state& state = i->second.state;
            if (state.value.value == v.value && state.value.flags == v.flags) continue;
            if (v.time <= 0 && now == 0) now = qvCODE::qv_NowMs();
            state.value = muDS{v.value, v.flags, v.time > 0 ? v.time : now};
            tm_upd_pair_add_ok(pair, &state);
        }
    }
    if (!pair.values.empty() || !pair.oks.empty()) core->push_batch(pair);
}

void tm_dnp3_master::subscribe() {
    if (commands_.empty()) return;
    for (const qvCODE::qvtm_dnp3_station& s : cfg_.stations)
        core->add_consumer_snapshot(static_cast<const void*>(s.ok));
}

void tm_dnp3_master::unsubscribe() {
    if (commands_.empty()) return;
    for (const qvCODE::qvtm_dnp3_station& s : cfg_.stations) {
        tm_rlock l(&core->consumer_mutex);
        core->remove_consumer(static_cast<const void*>(s.ok));
    }
}

bool tm_dnp3_master::get_commands(void* station, std::list<qvCODE::qvtm_dnp3_command>& commands) {
    if (commands_.empty()) return false;
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(station);
    if (!updates) return false;
    for (const tUPD& u : *updates) {
        if (u.value.flags & (aUNC | aBAD)) continue;
        const auto it = commands_.find(u.sig);
        if (it == commands_.end()) continue;
        const tm_dnp3_out_reg* reg = it->second;
        qvCODE::qvtm_dnp3_command c;
        c.value = u.value.value;
        c.index = reg->index;
        c.point_type = static_cast<uint8_t>(reg->dnptpdo);
        c.pars = &reg->pars;
        commands.push_back(c);
    }
    return !commands.empty();
}

// ---- tm_dnp3_in_station ----

void tm_dnp3_in_station::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    address = static_cast<uint16_t>(elem->attr_int("dnpaddr"));
    sync_minutes = static_cast<uint16_t>(elem->attr_int("dnpstm"));
    logdebug = elem->attr_int("logdebug");
}

void tm_dnp3_in_station::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    check_int_range(logdebug, 0, 1, "logdebug", false);
    master = require_real_parent()->as_dnp3_master();
    require_parent_tag(master, "DNP3master");
}

// ---- registers ----

void tm_dnp3_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    index = static_cast<uint16_t>(elem->attr_int("dnpi"));
    tm_xml_attr_string(sig, "sig", elem);
}

void tm_dnp3_reg::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    require_string(sig, "sig", false);
    station = require_real_parent()->as_dnp3_in_station();
    require_parent_tag(station, "DNP3INstation");
    signal = find_user_signal(core, sig, "sig", false);
    station->master->add_register(station, point_type(), index, signal);
}

void tm_dnp3_in_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_dnp3_reg::load(elem);
    if (tm_xml_elem_is_ref(elem)) dnptpd = static_cast<uint8_t>(elem->attr_int("dnptpd"));
}

void tm_dnp3_in_reg::check(int pass, tm_queue* core) {
    tm_dnp3_reg::check(pass, core);
    if (pass == 1) check_int_range(dnptpd, 0, 3, "dnptpd", false);
}

void tm_dnp3_out_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_dnp3_reg::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(sigout, "sigout", elem);
    dnptpdo = elem->attr_int("dnptpdo");
    const int otp = elem->attr_int("dnpotp") & 3;
    const int kind = elem->attr_int(dnptpdo == 4 ? "dnpomd" : "dnpaot") & 3;
    const int clear = elem->attr_int("dnpclear") & 1;
    const int inv = elem->attr_int("inv") & 1;
    pars.mode = static_cast<uint8_t>(otp | kind << 2 | clear << 4 | inv << 5);
    pars.count = static_cast<uint8_t>(elem->attr_int("dnpcount"));
    pars.on_time = static_cast<uint32_t>(elem->attr_int("dnpon"));
    pars.off_time = static_cast<uint32_t>(elem->attr_int("dnpoff"));
}

void tm_dnp3_out_reg::check(int pass, tm_queue* core) {
    tm_dnp3_reg::check(pass, core);
    if (pass != 1) return;
    check_int_range(dnptpdo, 4, 5, "dnptpdo", false);
    check_int_range(pars.mode & 3, 0, 2, "dnpotp", false);
    if (dnptpdo == 4) {
        check_int_range(pars.mode >> 2 & 3, 0, 2, "dnpomd", false);
        check_int_range(pars.mode >> 4 & 1, 0, 1, "dnpclear", false);
        check_int_range(pars.mode >> 5 & 1, 0, 1, "inv", false);
        check_int_range(pars.count, 1, 255, "dnpcount", false);
        check_int_range(static_cast<int>(pars.on_time), 0, 10000000, "dnpon", false);
        check_int_range(static_cast<int>(pars.off_time), 0, 10000000, "dnpoff", false);
    } else {
        check_int_range(pars.mode >> 2 & 3, 0, 3, "dnpaot", false);
    }
    command_signal = find_signal(core, sigout, "sigout", true);
    station->master->add_command(station, command_signal, this);
}

static const tm_type_registrar tm_dnp3_types({{"DNP3master", tm_creator<tm_dnp3_master>},
                                              {"DNP3INstation", tm_creator<tm_dnp3_in_station>},
                                              {"DNP3INreg", tm_creator<tm_dnp3_in_reg>},
                                              {"DNP3OUTreg", tm_creator<tm_dnp3_out_reg>}},
                                             {"dnp3"});
