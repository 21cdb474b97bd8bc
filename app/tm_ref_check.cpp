// The check functions of tm_ref, the base check and the two check passes.
#include <cmath>
#include <string>

#include "app/tm_queue.h"
#include "app/tm_ref.h"
#include "app/tm_registry.h"
#include "qv/qv_exception.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"

namespace {

// The catalogue text of a parameter message with "%xml_par%" and
// "%xml_par_nm%" filled, then the further placeholders.
std::string param_text(const char* key, const std::string& param,
                       std::initializer_list<std::pair<const char*, std::string>> more = {}) {
    std::string text = tm_catalog_text(qvCODE::qv_LocStr(), key);
    qvCODE::qv_locstr::set_par(text, "%xml_par%", param);
    qvCODE::qv_locstr::set_par(text, "%xml_par_nm%", tm_param_name(param));
    for (const auto& p : more) qvCODE::qv_locstr::set_par(text, p.first, p.second);
    return text;
}

}  // namespace

std::string tm_check_text(const char* key, std::initializer_list<std::pair<const char*, std::string>> pars) {
    std::string text = tm_catalog_text(qvCODE::qv_LocStr(), key);
    for (const auto& p : pars) qvCODE::qv_locstr::set_par(text, p.first, p.second);
    return text;
}

std::string tm_param_name(const std::string& param) {
    return tm_name_map_get(tm_param_names(), param);
}

// ---- Throw functions ----

void tm_ref::raise(const std::string& message, bool fatal) const {
    // The tail from message_prefix(false) names the failing component, so callers pass only the
    // reason: "X" becomes "X : 'type' (path)". The fatal flag just travels in the exception;
    // tm_init_objects ends its check passes for either value.
    throw qv_exception_ref_init(message + message_prefix(false), fatal);
}

// A null message becomes an empty one, because building a std::string from a null pointer is
// undefined.
void tm_ref::raise_text(const char* message, bool fatal) const {
    raise(std::string(message ? message : ""), fatal);
}

void tm_ref::require_ptr(const void* p, const char* message) const {
    if (!p) raise_text(message, true);
}

// With append set, the component comes first and more text can follow ("'type' (path) : ");
// otherwise the result is a tail for a finished message (" : 'type' (path)").
std::string tm_ref::message_prefix(bool append) const {
    const std::string ref = "'" + type_name() + "' (" + path() + ")";
    return append ? ref + " : " : " : " + ref;
}

// The other component goes on a line of its own, and raise() then adds this one after the last
// line break, so the message names both parties.
void tm_ref::raise_conflict(const std::string& text, const tm_ref& other, bool fatal) const {
    raise(text + "\r\n" + other.message_prefix(false) + "\r\n", fatal);
}

// ---- Structure checks ----

tm_ref* tm_ref::require_parent() const {
    if (!parent) raise(tm_check_text("refCheckParent"), true);
    return parent;
}

// require_parent() throws when there is no parent, so scope() is never called through null. A
// parent whose scope() is null is reported with a different text.
tm_ref* tm_ref::require_real_parent() const {
    tm_ref* real = require_parent()->scope();
    if (!real) raise(tm_check_text("refCheckParentReal"), true);
    return real;
}

// The caller passes its parent already converted to the wanted type; null means the conversion
// failed, and type_text is used only for the message.
void tm_ref::require_parent_type(const void* typed_parent, const std::string& type_text) const {
    if (typed_parent) return;
    raise(qvCODE::qv_LocMsg().format("refCheckParentTp", "Parent must be '%parent_type%'", "%parent_type%",
                                     type_text.c_str(), nullptr),
          true);
}

void tm_ref::require_parent_tag(const void* typed_parent, const std::string& tag) const {
    // The pointer is tested here first so that the component name is looked up only on failure;
    // the nullptr passed on then forces the throw.
    if (!typed_parent) require_parent_type(nullptr, tm_component_name(tag));
}

void tm_ref::require_child_type(const void* child, const std::string& tag) const {
    if (child) return;
    raise(qvCODE::qv_LocMsg().format("refCheckChildTp", "must have a child component '%child_type%'",
                                     "%child_type%", tm_component_name(tag).c_str(), nullptr),
          true);
}

// The reverse of require_child_type: here a non-null pointer is the error. Pass the child found so
// far before storing another one, since afterwards even the first child would be rejected.
void tm_ref::require_single_child(const void* found, const std::string& tag) const {
    if (!found) return;
    raise(qvCODE::qv_LocMsg().format("refCheckChildOne", "must have only one '%child_type%'", "%child_type%",
                                     tm_component_name(tag).c_str(), nullptr),
          true);
}

void tm_ref::raise_only_one(const std::string& type_text) const {
    raise(tm_check_text("refCheckOne", {{"%type_par%", type_text}}), false);
}

void tm_ref::raise_already(const std::string& component, bool fatal) const {
    raise(qvCODE::qv_LocMsg().format("queAlready", "%comp% is already in the configuration", "%comp%",
                                     component.c_str(), nullptr),
          fatal);
}

void tm_ref::raise_repeat(const std::string& value, const std::string& param, bool fatal) const {
    raise(qvCODE::qv_LocMsg().format("queRepeat", "Parameter '%PAR%'. Repeat value '%VL%'. Must be unique",
                                     "%PAR%", tm_param_name(param).c_str(), "%VL%", value.c_str(), nullptr),
          fatal);
}

// ---- Parameter checks ----

void tm_ref::check_int_range(int value, int min, int max, const std::string& param, bool fatal) const {
    // Both limits are allowed values: with 1 and 10, 1 and 10 pass while 0 and 11 throw.
    if (value >= min && value <= max) return;
    raise(param_text("refCheckParInt", param,
                     {{"%min_vl%", qvCODE::qv_IntToString(min)}, {"%max_vl%", qvCODE::qv_IntToString(max)}}),
          fatal);
}

// The value is in milliseconds but the limits are in seconds, so they are converted before the
// inclusive comparison. The message shows the limits without their fraction: a minimum of 0.5 is
// printed as 0 although the comparison uses the full value.
void tm_ref::check_ms_range(unsigned int value, double min_s, double max_s, const std::string& param) const {
    if (value >= tm_sec_to_ms(min_s) && value <= tm_sec_to_ms(max_s)) return;
    // Whole seconds; adding 0.0 turns a truncated -0 into 0.
    raise(param_text("refCheckParInt", param,
                     {{"%min_vl%", qvCODE::qv_DoubleToString(std::trunc(min_s) + 0.0)},
                      {"%max_vl%", qvCODE::qv_DoubleToString(std::trunc(max_s) + 0.0)}}),
          false);
}

void tm_ref::check_int_set(int value, const int* allowed, const std::string& param, bool fatal) const {
    // The first element is not an allowed value but the end mark, which must appear again after
    // the last one. With {-1, 1, 2, 4, -1} the values 1, 2 and 4 are accepted, and 3 throws with
    // the list "1, 2, 4". The end mark itself can never be accepted, and an array without the
    // second mark would be read past its end.
    const int end = allowed[0];
    std::string list;
    for (const int* v = allowed + 1; *v != end; ++v) {
        if (*v == value) return;
        if (!list.empty()) list += ", ";
        list += qvCODE::qv_IntToString(*v);
    }
    raise(param_text("refCheckParIntSet", param, {{"%vl_set%", list}}), fatal);
}

void tm_ref::check_str_size(const std::string& text, int min, int max, const std::string& param,
                            bool fatal) const {
    // The size is made signed before comparing; against an unsigned size a negative minimum would
    // turn into a huge number and reject every text. The length is counted in bytes, not
    // characters.
    const long long size = static_cast<long long>(text.size());
    if (size >= min && size <= max) return;
    raise(param_text("refCheckParStrSz", param,
                     {{"%szmin%", qvCODE::qv_IntToString(min)}, {"%szmax%", qvCODE::qv_IntToString(max)}}),
          fatal);
}

void tm_ref::require_if(bool missing, const std::string& param, bool fatal) const {
    if (missing) raise(param_text("refCheckParIf", param), fatal);
}

void tm_ref::require_string(const std::string& text, const std::string& param, bool fatal) const {
    require_if(text.empty(), param, fatal);
}

void tm_ref::require_flag(bool value, const std::string& param, bool fatal) const {
    require_if(!value, param, fatal);
}

// ---- Signal lookups ----

tm_sig* tm_ref::find_signal(tm_queue* core, const std::string& name, const std::string& param,
                            bool mark_used) const {
    // An empty name and an unknown name get different messages. As raise() throws, the lookup
    // never sees an empty name and the caller never receives null.
    if (name.empty()) raise(param_text("refCheckSig", param), false);
    tm_sig* signal = core->find_signal(name, mark_used);
    if (!signal) raise(param_text("refCheckSigNo", param, {{"%sig_var%", name}}), false);
    return signal;
}

tm_sig* tm_ref::find_user_signal(tm_queue* core, const std::string& name, const std::string& param,
                                 bool shared) {
    // The lookup runs first because it rejects an empty name, so name[0] below is a real
    // character. It also marks the signal as used.
    tm_sig* signal = find_signal(core, name, param, true);
    // The table holds the signal under exactly this name.
    if (name[0] == '_') raise(param_text("refCheckSigSys", param, {{"%sig_var%", name}}), false);
    // The claim is made for shared use too, but an earlier owner is then accepted. Without shared,
    // a second component asking for the same signal fails.
    const tm_ref* previous = core->claim_signal(signal, this);
    if (!previous || shared) return signal;
    // Raised on the earlier owner with this object as the other party, so the message lists the
    // newcomer first and the earlier owner last.
    previous->raise_conflict(param_text("refCheckSigUse", param, {{"%sig_var%", name}}), *this, false);
}

// ---- Base check ----

void tm_ref::check(int pass, tm_queue*) {
    // The name is tested in the first pass only, as a second test would give the same answer. An
    // empty name passes; "a;b" or "a#b" throws.
    if (pass != 1) return;
    const std::string& nm = tm_str_or_empty(name.get());
    if (nm.find_first_of(";#") == std::string::npos) return;
    raise(tm_param_name("nm") + "=" + nm + ". " + tm_check_text("refCheckNmCh") + " (;#)", false);
}

// ---- Check passes ----

int tm_init_objects(tm_queue* core, std::list<i_started*>& started, void (*link_pairs)(tm_queue* core),
                    std::list<qv_exception_ref_init>* reported) {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    qvCODE::qv_log* log = core->log;
    started.clear();
    if (log) log->mes(msg.text("queInit", "Initialization"));
    if (core->objects.empty()) {
        if (log) log->war("The list of objects to initialize is empty");
        return 0;
    }
    int errors = 0;
    try {
        // Every object finishes pass 1 before any object enters pass 2, so a second-pass check can
        // rely on what the first pass set up in other objects, whatever their order in the list.
        for (int pass = 1; pass <= 2; ++pass) {
            for (tm_ref* object : core->objects) {
                // An object switched off, itself or through its chain, is skipped in both passes
                // and never reaches the started list.
                if (object->flag_in_chain(tm_ref_flag_off)) continue;
                object->check(pass, core);
                if (pass != 1) continue;
                // Collected only after the object's own first check succeeded, and only in pass 1,
                // so no object is entered twice. If a later check throws, the list keeps what was
                // gathered until then.
                if (i_started* s = object->as_started()) started.push_back(s);
            }
        }
    } catch (const qv_exception_ref_init& e) {
        if (log) log->err(e.what());
        if (reported) reported->push_back(e);
        // The try block surrounds both loops, so the first failed check ends all checking and the
        // count is 0 or 1, never more.
        errors = 1;
    }
    // Pairs are linked only after both passes succeeded, when each checked object has done its
    // part.
    if (!errors) {
        try {
            if (link_pairs) link_pairs(core);
            // Needed only while checking.
            core->tu_on.clear();
            core->tu_off.clear();
        } catch (const qv_exception_ref_init& e) {
            // A pair without its partner is reported but does not stop the load.
            if (log) log->err(e.what());
            if (reported) reported->push_back(e);
        }
    }
    // Publishers and subscribers register in the checks; a failed pass is no
    // reason to keep quiet about what it registered.
    core->warn_raw_without_subscribers();
    if (log) {
        log->mes(msg.format("queInitErrCount", "Total initialization errors %errs%", "%errs%",
                            qvCODE::qv_IntToString(errors).c_str(), nullptr));
    }
    // The result is 1 for success and 0 for failure, the reverse of the error count. An empty
    // object list also gives 0, while a failed pair link still gives 1.
    return errors ? 0 : 1;
}
