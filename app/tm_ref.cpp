#include "app/tm_ref.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "qv/qv_file.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

// ---- tm_ref ----

tm_ref::tm_ref(tm_ref* parent) : flags(0), parent(parent) {}

tm_ref::~tm_ref() = default;

void tm_ref::load(qvCODE::qv_xml_elem* elem) {
    if (!tm_xml_elem_is_ref(elem)) return;
    if (elem->attr_int("a") != 0) {
        flags &= ~tm_ref_flag_off;
    } else {
        flags |= tm_ref_flag_off;
    }
    read_name_attr(elem, name, "nm");
}

void tm_ref::load_text(qvCODE::qv_xml_elem*) {}

void tm_ref::load_end(qvCODE::qv_xml_elem*) {}

tm_ref* tm_ref::scope() {
    return this;
}

std::string tm_ref::title() const {
    if (name && !name->empty()) return *name;
    return type_name();
}

bool tm_ref::can_apply_text_live(qvCODE::qv_xml_elem*, const std::string&) {
    return false;
}

bool tm_ref::strip_live_attrs(std::map<std::string, std::string>& current,
                              std::map<std::string, std::string>&) {
    current.erase("nm");
    return true;
}

bool tm_ref::flag_in_chain(uint32_t mask) const {
    for (const tm_ref* r = this; r; r = r->parent) {
        if (r->flags & mask) return true;
    }
    return false;
}

void tm_ref::read_name_attr(qvCODE::qv_xml_elem* elem, std::unique_ptr<std::string>& holder,
                            const char* attr) {
    const std::string& value = elem->attr(attr);
    if (value.empty()) {
        holder.reset();
    } else if (holder) {
        *holder = value;
    } else {
        holder.reset(new std::string(value));
    }
}

std::string tm_ref::type_name() const {
    return tm_component_name(tag());
}

std::string tm_ref::path() const {
    std::vector<const tm_ref*> chain;
    for (const tm_ref* r = this; r; r = r->parent) chain.push_back(r);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out += " / ";
        out += (*it)->title();
    }
    return out;
}

// ---- tm_ref_ok ----

tm_ref_ok::tm_ref_ok(tm_ref* parent) : tm_ref(parent), core(nullptr) {}

tm_ref_ok::~tm_ref_ok() = default;

void tm_ref_ok::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(var_ok, "var_ok", elem);
}

void tm_ref_ok::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) {
        require_string(var_ok, "var_ok", true);
        state.signal = find_user_signal(core, var_ok, "var_ok", false);
        state.id = "_" + var_ok;
        state.value = muDS{0.0, 0, 0};
        {
            // The status signal starts valid and shows "not OK".
            tm_rlock l(&core->signal_mutex);
            state.signal->value.flags &= ~aBAD;
            state.signal->input.flags &= ~aBAD;
        }
        this->core = core;
        core->register_ok_state(&state);
    } else if (pass == 2) {
        // An object that restarts itself counts as not OK until it reports OK.
        core->note_ok_change(false, this);
        core->ok_objects.push_back(this);
    }
}

std::string tm_ref_ok::title() const {
    return var_ok + " " + tm_ref::title();
}

bool tm_ref_ok::restart_on_fail() {
    return false;
}

void tm_ref_ok::restart() {}

void tm_ref_ok::set_ok(bool ok) {
    muDS value;
    {
        tm_rlock l(&core->threads.lock);
        if (ok == (state.value.value != 0.0)) return;
        // Objects that are being stopped do not report themselves down.
        if (core->stopping) return;
        state.value.time = qvCODE::qv_NowMs();
        state.value.value = ok ? 1.0 : 0.0;
        value = state.value;
    }
    core->note_ok_change(ok, this);
    tm_upd_list values;
    values.push_back(tUPD{state.signal, value});
    core->push_values(values);
    tm_ok_list oks;
    oks.push_back(tm_ok_upd{&state, value});
    core->push_ok_states(oks);
}

bool tm_ref_ok::is_ok() {
    tm_rlock l(&core->threads.lock);
    return state.value.value != 0.0;
}

void tm_ref_ok::resync_signal() {
    if (!core || !state.signal) return;
    double input;
    {
        tm_rlock l(&core->signal_mutex);
        input = state.signal->input.value;
    }
    muDS value;
    {
        tm_rlock l(&core->threads.lock);
        value = state.value;
    }
    if (input == value.value) return;
    value.time = qvCODE::qv_NowMs();
    tm_upd_list values;
    values.push_back(tUPD{state.signal, value});
    core->push_values(values);
}

muDS tm_ref_ok::begin_run() {
    tm_rlock l(&core->threads.lock);
    state.value = muDS{0.0, 0, qvCODE::qv_NowMs()};
    return state.value;
}

void tm_ref_ok::set_ok_silent(bool ok) {
    tm_rlock l(&core->threads.lock);
    state.value.value = ok ? 1.0 : 0.0;
    state.value.flags = 0;
}

// ---- tm_folder ----

tm_ref* tm_folder::scope() {
    return parent ? parent->scope() : nullptr;
}

static const tm_type_registrar tm_ref_types({{"folder", tm_creator<tm_folder>}});

// ---- Helpers ----

bool tm_xml_elem_is_ref(const qvCODE::qv_xml_elem* elem) {
    return elem->tag == "ref";
}

void tm_xml_attr_string(std::string& target, const char* attr, qvCODE::qv_xml_elem* elem) {
    target = elem->attr(attr);
}

const std::string& tm_empty_string() {
    static const std::string empty;
    return empty;
}

const std::string& tm_str_or_empty(const std::string* s) {
    return s ? *s : tm_empty_string();
}

unsigned int tm_sec_to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    // Attributes come from files: a negative or huge value must not make the
    // conversion undefined.
    if (!(ms > 0.0)) return 0;
    if (ms >= static_cast<double>(std::numeric_limits<unsigned int>::max())) {
        return std::numeric_limits<unsigned int>::max();
    }
    return static_cast<unsigned int>(ms);
}

double tm_ms_to_sec(unsigned int ms) {
    return ms / 1000.0;
}

void tm_str_prefix_underscore(std::string& s) {
    s.insert(0, 1, '_');
}

std::string tm_format_double(int digits, double value) {
    if (!std::isfinite(value)) value = 0.0;
    if (digits <= 0) return qvCODE::qv_Int64ToString(muds_int64(value));
    double rounded = qvCODE::qv_RoundTo(value, digits);
    if (!std::isfinite(rounded)) rounded = value;
    if (rounded == 0.0) rounded = 0.0;  // no "-0"
    // "%f" alone keeps 6 decimals; more digits than that would be lost.
    const int decimals = digits > 6 ? digits : 6;
    const int n = std::snprintf(nullptr, 0, "%.*f", decimals, rounded);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%.*f", decimals, rounded);
    text.resize(static_cast<size_t>(n));
    qvCODE::qv_StripZeros(text);
    return text;
}

tm_rmutex& tm_config_mutex() {
    static tm_rmutex m;
    return m;
}

tm_rmutex& tm_ts2_pair_mutex() {
    static tm_rmutex m;
    return m;
}

tm_rmutex& tm_limits_lock() {
    static tm_rmutex m;
    return m;
}

long long tm_program_start_ms() {
    static const long long start = qvCODE::qv_NowMs();
    return start;
}

namespace {
// Made before main, so that the start time is the program's and the locks
// exist before any thread.
struct tm_ref_statics {
    tm_ref_statics() {
        tm_program_start_ms();
        tm_empty_string();
        tm_config_mutex();
        tm_ts2_pair_mutex();
        tm_limits_lock();
    }
} const tm_ref_statics_init;
}  // namespace
