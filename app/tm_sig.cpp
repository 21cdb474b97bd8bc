#include "app/tm_sig.h"

#include "app/tm_ref.h"
#include "muParser/muParserBase.h"

const char* const tm_sig_class_attrs[12] = {"clnm",    "cltp",    "cltxt0",  "cltxt1",  "cltxt00", "cltxt11",
                                            "cltxtQb", "cltxtQp", "cltxtQh", "cltxtQn", "cltxtQo", "cltxtQf"};
const char* const tm_sig_class_keys[12] = {"",   "tp", "v0", "v1", "v00", "v11",
                                           "Qb", "Qp", "Qh", "Qn", "Qo",  "Qf"};

// ---- tm_sig ----

tm_sig::tm_sig()
    : reserve(nullptr),
      value(muds_initial(tm_program_start_ms())),
      input(value),
      published(value),
      last_update_ns(0),
      old_timeout_ns(0),
      command(0),
      kind(0),
      precision(0),
      group(0),
      sig_class(nullptr) {}

tm_sig::~tm_sig() = default;

std::string tm_sig::title() const {
    return std::string();
}

const std::string& tm_sig::caption() const {
    return tm_empty_string();
}

const std::string* tm_sig::reserve_name() const {
    return nullptr;
}

bool tm_sig::has_option(unsigned) const {
    return false;
}

unsigned tm_sig::set_option(bool, unsigned) {
    return 0;
}

const std::string* tm_sig::unit() const {
    return nullptr;
}

tm_auto_sig_range* tm_sig::as_sig_range() {
    return nullptr;
}

bool tm_sig::value_changed(const muDS& stored, const muDS& candidate) const {
    return muds_changed(kind, precision, stored, candidate);
}

void tm_sig::expression_text(std::string& out) const {
    out.clear();
    if (!statements) return;
    for (const std::string& s : *statements) {
        if (!out.empty()) out += ';';
        out += s;
    }
}

// ---- tm_auto_sig ----

tm_auto_sig* tm_auto_sig::tm_auto_sig_simple(const std::string& name, const std::string& description,
                                             unsigned char kind, const std::string* unit) {
    return new tm_auto_sig(name, description, kind, nullptr, unit, false);
}

tm_auto_sig::tm_auto_sig(const std::string& name, const std::string& description, unsigned char kind,
                         const char* statement, bool archived, signed char group, tm_sig_class* sig_class)
    : tm_auto_sig(name, description, kind, statement, nullptr, archived) {
    this->group = group;
    this->sig_class = sig_class;
}

tm_auto_sig::tm_auto_sig(const std::string& name, const std::string& description, unsigned char kind,
                         const char* statement, const std::string* unit, bool archived)
    : description(description), unit_text(unit), used(0) {
    this->name = name;
    this->kind = kind;
    if (statement) statements.reset(new std::list<std::string>{statement});
    if (archived) archive_id.reset(new std::string);
}

tm_auto_sig::~tm_auto_sig() = default;

std::string tm_auto_sig::title() const {
    return description;
}

const std::string& tm_auto_sig::caption() const {
    return description;
}

const std::string* tm_auto_sig::unit() const {
    return unit_text;
}

// ---- tm_auto_sig_range ----

tm_auto_sig_range::tm_auto_sig_range(const std::string& name, const std::string& description, tm_sig* source,
                                     int index)
    : tm_auto_sig(name, description, source->kind, nullptr, source->unit(), source->archive_id != nullptr),
      source(source),
      index(index) {}

tm_auto_sig_range::~tm_auto_sig_range() = default;

// ---- Units ----

namespace {
std::set<std::string>*& unit_set_in_force() {
    static std::set<std::string>* set = nullptr;
    return set;
}
}  // namespace

const std::string* tm_intern_unit(const std::string& text) {
    // A set that outlives every section, for units met while none is in
    // force (a section already gone must never be written to).
    static std::set<std::string> fallback;
    std::set<std::string>* set = unit_set_in_force();
    if (!set) set = &fallback;
    return &*set->insert(text).first;
}

void tm_use_unit_set(std::set<std::string>* set) {
    unit_set_in_force() = set;
}

void tm_forget_unit_set(const std::set<std::string>* set) {
    if (unit_set_in_force() == set) unit_set_in_force() = nullptr;
}
