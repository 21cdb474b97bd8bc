#include "app/tm_sigs.h"

#include <cstring>

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "qv/qv_str.h"

// ---- Expression text ----

namespace {

void cut_all(std::string& text, const char* begin, const char* end, bool to_end) {
    int pos = 0;
    while (pos >= 0) qvCODE::qv_CutBetween(text, pos, begin, end, to_end);
}

void trim_blanks(std::string& s) {
    qvCODE::qv_TrimLeftSet(s, " \t");
    qvCODE::qv_TrimRightSet(s, " \t");
}

}  // namespace

void tm_split_statements(std::string text, std::list<std::string>& out) {
    qvCODE::qv_ReplaceChars(text, "\r", '\n');
    cut_all(text, "/*", "*/", false);
    cut_all(text, "//", "\n", true);
    std::list<std::string> pieces;
    qvCODE::qv_SplitStr(text, pieces, ";", false);
    for (std::string& piece : pieces) {
        qvCODE::qv_ReplaceChars(piece, "\r\n", ' ');
        trim_blanks(piece);
        if (!piece.empty()) out.push_back(piece);
    }
}

// ---- tm_var ----

void tm_var::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    if (!name || (*name)[0] != '.') return;
    const tm_ref* p = require_parent();
    std::string caption = tm_str_or_empty(p->name.get()) + name->substr(1);
    if (caption.empty()) {
        name.reset();
    } else {
        *name = caption;
    }
}

std::string tm_var::title() const {
    return "(" + var_name() + ")" + tm_ref::title();
}

void tm_var::check_identifier() {
    std::string& id = var_name();
    require_string(id, "var", true);
    if (id.find('_') != std::string::npos) {
        raise("Недопустимый символ _ в идентификаторе '" + id + "'", false);
    }
    if (id.front() == ':' || id.back() == ':') {
        raise("Символ ':' в идентификаторе '" + id + "' не должен быть первым или последним", false);
    }
    tm_ref* outer = parent ? parent->scope() : nullptr;
    tm_var* scope = outer ? outer->as_var() : nullptr;
    if (scope && !scope->var_name().empty()) id = scope->var_name() + "_" + id;
}

// ---- tm_vol ----

tm_vol::~tm_vol() = default;

void tm_vol::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(var, "var", elem);
    read_name_attr(elem, varvols, "varvols");
}

// ---- tm_ref_sig ----

tm_ref_sig::~tm_ref_sig() = default;

void tm_ref_sig::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    read_name_attr(elem, res, "res");
    tm_xml_attr_string(tm_sig::name, "var", elem);
    // Seconds until pass 1 checks them and turns them into nanoseconds.
    old_timeout_ns = elem->attr_int("old");
    command = elem->attr_int("sigcmd") != 0 ? 1 : 0;
    kind_attr_ = elem->attr_int("sigtp");
    kind = static_cast<unsigned char>(kind_attr_);
    precision_attr_ = elem->attr_int("sigpr");
    precision = static_cast<signed char>(precision_attr_);
    if (elem->attr_int("lim") != 0 && (kind_attr_ == tm_sig_kind_ti_int || kind_attr_ == tm_sig_kind_ti)) {
        limits.reset(new std::array<double, tm_lim_count>());
    } else {
        limits.reset();
    }
    group_attr_ = elem->attr_int("gr");
    group = static_cast<signed char>(group_attr_);
    if (elem->attr_int("db") != 0) {
        if (!archive_id) archive_id.reset(new std::string);
    } else {
        archive_id.reset();
    }
    const std::string& un = elem->attr("un");
    unit_text = un.empty() ? nullptr : tm_intern_unit(un);
    read_name_attr(elem, class_name, "cl");
    set_option(elem->attr_int("vlmem") != 0, tm_sig_opt_vlmem);
    set_option(elem->attr_int("msrc") != 0, tm_sig_opt_msrc);
}

void tm_ref_sig::load_text(qvCODE::qv_xml_elem* elem) {
    if (elem->tag != "exp" || elem->text.empty()) return;
    std::list<std::string> found;
    tm_split_statements(elem->text, found);
    if (found.empty()) return;
    if (!statements) statements.reset(new std::list<std::string>);
    statements->splice(statements->end(), found);
}

void tm_ref_sig::check(int pass, tm_queue* core) {
    tm_var::check(pass, core);
    if (pass == 1) {
        // The field still holds the attribute's seconds (or 0 when the
        // expression checks found a constant).
        check_int_range(static_cast<int>(old_timeout_ns), 0, 86400, "old", false);
        old_timeout_ns *= 1000000000LL;
        check_int_range(kind_attr_, 0, 2, "sigtp", false);
        if (kind == tm_sig_kind_ti) {
            check_int_range(precision_attr_, 1, 9, "sigpr", false);
        } else {
            precision = 0;
        }
        check_int_range(group_attr_, 0, 4, "gr", false);
    } else if (pass == 2 && class_name) {
        tm_sig_class* found = core->find_signal_class(*class_name);
        if (!found) raise(tm_component_name("sigClass") + " с именем '" + *class_name + "' не найден", false);
        sig_class = found;
    }
}

bool tm_ref_sig::strip_live_attrs(std::map<std::string, std::string>& current,
                                  std::map<std::string, std::string>& fresh) {
    const auto a = current.find("nm");
    const auto b = fresh.find("nm");
    const bool a_has = a != current.end();
    const bool b_has = b != fresh.end();
    if (a_has != b_has || (a_has && a->second != b->second)) return false;
    return tm_ref::strip_live_attrs(current, fresh);
}

std::string tm_ref_sig::sig_title() const {
    return path();
}

const std::string& tm_ref_sig::caption() const {
    return tm_str_or_empty(tm_ref::name.get());
}

const std::string* tm_ref_sig::reserve_name() const {
    return res.get();
}

bool tm_ref_sig::has_option(unsigned mask) const {
    return (flags & mask) != 0;
}

unsigned tm_ref_sig::set_option(bool on, unsigned mask) {
    if (on) {
        flags |= mask;
    } else {
        flags &= ~mask;
    }
    return flags;
}

const std::string* tm_ref_sig::unit() const {
    return unit_text;
}

// ---- tm_struct ----

tm_struct::~tm_struct() {
    tm_forget_unit_set(&units);
}

void tm_struct::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_use_unit_set(&units);
    calc_ms = tm_sec_to_ms(elem->attr_double("calct"));
    restart_s = elem->attr_int_def("tbaddev", 300);
    log_renamed_attr_ = elem->attr_int("logrnm");
    log_renamed = static_cast<unsigned char>(log_renamed_attr_);
}

void tm_struct::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_ms_range(calc_ms, 0.001, 10000, "calct");
    check_int_range(restart_s, 0, 100000, "tbaddev", false);
    check_int_range(log_renamed_attr_, 0, 3, "logrnm", false);
    core->calc_period = static_cast<int>(calc_ms);
    core->bad_restart_s = restart_s;
}

// ---- tm_class_ts ----

tm_class_ts::~tm_class_ts() = default;

void tm_class_ts::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    for (size_t i = 0; i < record.texts.size(); ++i) {
        tm_xml_attr_string(record.texts[i], tm_sig_class_attrs[i], elem);
    }
}

namespace {
// Characters a class name must not hold: they would break the web client's
// texts and the expressions that name classes.
const char tm_class_name_refused[] = "!@#$%^&?*()[]{}`~:;'\"|\\/-+=";
}  // namespace

void tm_class_ts::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) {
        const std::string& nm = record.texts[0];
        require_string(nm, tm_sig_class_attrs[0], true);
        char bad = 0;
        if (nm[0] == '_' || (nm[0] >= '0' && nm[0] <= '9')) {
            bad = nm[0];
        } else {
            const size_t at = nm.find_first_of(tm_class_name_refused);
            if (at != std::string::npos) bad = nm[at];
        }
        if (bad) {
            raise(type_name() + " недопустимый символ '" + std::string(1, bad) + "' в имени '" + nm + "'",
                  false);
        }
        for (size_t i = 1; i <= 3; ++i) require_string(record.texts[i], tm_sig_class_attrs[i], true);
        if (core->register_signal_class(nm, &record) == 0) {
            raise(type_name() + " с именем '" + nm + "' уже есть", false);
        }
    } else if (pass == 2) {
        if (!record.levels.empty()) record.levels += "]";
        std::multimap<double, tm_class_par*> levels;
        levels.swap(level_objects);
        for (auto it = levels.begin(); it != levels.end(); ++it) {
            if (levels.count(it->first) > 1) {
                raise(qvCODE::qv_IntToString(static_cast<int>(it->first)) + " override. '" +
                          tm_param_name("clvl") + "' must be unique.",
                      false);
            }
        }
    }
}

std::string tm_class_ts::title() const {
    return record.texts[0] + " - " + tm_ref::title();
}

// ---- tm_class_par ----

tm_class_par::~tm_class_par() = default;

namespace {
tm_class_ts* class_of(tm_ref* parent) {
    tm_ref* scope = parent ? parent->scope() : nullptr;
    return scope ? scope->as_class_ts() : nullptr;
}
}  // namespace

void tm_class_par::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_class_ts* cls = class_of(parent);
    if (!cls) return;
    const int level = elem->attr_int("clvl") & 0xFF;
    std::string& list = cls->record.levels;
    list += list.empty() ? "[" : ",";
    list += "{\"vl\":" + qvCODE::qv_IntToString(level);
    list += ",\"ack\":" + qvCODE::qv_IntToString(elem->attr_int("clack"));
    const std::string& beep = elem->attr("clbeep");
    if (!beep.empty()) {
        std::string escaped;
        qvCODE::qv_JsonEscape(escaped, beep);
        list += ",\"beep\":\"" + escaped + "\"";
        list += ",\"rep\":" + qvCODE::qv_IntToString(elem->attr_int("clbeeprep") & 0xFFFF);
        list += ",\"pause\":" + qvCODE::qv_IntToString(elem->attr_int("clbeeppause") & 0xFFFF);
    }
    list += "}";
    cls->level_objects.emplace(static_cast<double>(level), this);
}

void tm_class_par::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) require_parent_tag(class_of(parent), "sigClass");
}

static const tm_type_registrar tm_sigs_types({{"SIGS", tm_creator<tm_struct>},
                                              {"vol", tm_creator<tm_vol>},
                                              {"sig", tm_creator<tm_ref_sig>},
                                              {"sigClass", tm_creator<tm_class_ts>},
                                              {"sigClPar", tm_creator<tm_class_par>}});
