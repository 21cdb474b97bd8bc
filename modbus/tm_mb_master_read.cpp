/*
 * Builds a Modbus master's polling list from the configuration elements. Loading keeps the
 * attributes; in pass 1 a function or module element appends one request to its master, and the
 * registers, parameters, statuses and outputs below it add entries keyed by address to that
 * request. A parent must therefore finish pass 1 before its children, which reach the request and
 * the master through it. Each entry points back to its element, whose point state starts invalid
 * and is registered with the core. Pass 2 here only ties outputs to the command signals that drive
 * them.
 */
#include "modbus/tm_mb_master_read.h"

#include <cmath>

#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "modbus/tm_mb_master.h"

namespace {

// One wording for the entry kinds below, so a clash reads the same whichever element meets it.
std::string address_taken(unsigned address) {
    return "Регистр с адресом " + std::to_string(address) + " уже есть";
}

}  // namespace

// ---- Helpers ----

bool tm_mb_has_entry(const tm_mb_request& request, unsigned address) {
    // Entries of any kind count, so a status cannot take an address that a register of the same
    // request already holds. Other requests are not searched.
    return request.regs.count(static_cast<uint16_t>(address)) != 0;
}

// Common start of the point state for every kind of entry. The request must already have its
// function code, word mode and word address, because the id is composed from them.
void tm_mb_init_point(tm_aperture& state, tm_mb_master_base& master, const tm_mb_request& request,
                      unsigned address, tm_sig* signal, double band, tm_queue* core) {
    tm_aperture_init(state, request.value_type, signal, 0.0);
    // The band comes as it is kept: absolute, or already the relative fraction.
    state.band = band;
    // Starts as 0.0 with aBAD and time 0, so the point does not pass for a valid zero before the
    // first answer has been decoded.
    state.value = muDS{0.0, aBAD, 0};
    state.id = master.point_id(request, address);
    core->register_ok_state(&state);
}

// ---- tm_mb_func ----

void tm_mb_func::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    // The full integers are kept beside the narrowed bytes so that the range check sees what was
    // configured: an "mbfn" of 259 narrows to 3 and would pass as a valid code if the byte were
    // checked.
    mbrt_attr_ = elem->attr_int("mbrt");
    mbfn_attr_ = elem->attr_int("mbfn");
    mbrt = static_cast<uint8_t>(mbrt_attr_);
    mbfn = static_cast<uint8_t>(mbfn_attr_);
}

// Shows the function code as configured, not the narrowed byte, so a message about an out-of-range
// value names that value.
std::string tm_mb_func::title() const {
    return std::to_string(mbfn_attr_) + " " + tm_ref::title();
}

// Also finds the master, so it has to run before add_request and bind_signals, which both use it.
// A structure passes false because its value type is fixed and "mbrt" plays no part.
void tm_mb_func::check_function(bool check_type) {
    if (check_type) check_int_range(mbrt_attr_, tm_mb_vt_bits, tm_mb_vt_f32, "mbrt", false);
    check_int_range(mbfn_attr_, 1, 127, "mbfn", false);
    master = require_real_parent()->as_mb_master();
    require_parent_tag(master, "MBclient");
}

void tm_mb_func::load_bindings(qvCODE::qv_xml_elem* elem) {
    tm_xml_attr_string(varactive, "varactive", elem);
    tm_xml_attr_string(mbaddrsig, "mbaddrsig", elem);
}

// The master binds to the request added last. Call this straight after add_request; a request
// added in between would receive the lock and the address instead.
void tm_mb_func::bind_signals(tm_queue* core) {
    if (!varactive.empty()) master->bind_lock(find_signal(core, varactive, "varactive", false));
    if (!mbaddrsig.empty()) master->bind_address(find_signal(core, mbaddrsig, "mbaddrsig", false));
}

void tm_mb_func::check_address_unit(int mbgr) {
    static const int units[] = {-1, 2, 4, -1};
    check_int_set(mbgr, units, "mbgr", false);
}

// ---- tm_mb_func_read ----

void tm_mb_func_read::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_func::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    flags &= ~tm_mb_flag_word;
    // "mbword" is read only for bit requests and "mbgr" only for the others, where a missing
    // attribute gives 2.
    if (mbrt_attr_ == tm_mb_vt_bits) {
        if (elem->has_attr("mbword")) {
            flags |= tm_mb_flag_word;
            word_address = static_cast<uint16_t>(elem->attr_int("mbword"));
        }
    } else {
        mbgr = elem->attr_int_def("mbgr", 2);
    }
    load_bindings(elem);
}

void tm_mb_func_read::check(int pass, tm_queue* core) {
    tm_mb_func::check(pass, core);
    if (pass != 1) return;
    check_function(true);
    // The address unit is checked only for the wide value types, although it is copied into every
    // request.
    if (tm_mb_vt_wide(mbrt_attr_)) check_address_unit(mbgr);
    request = master->add_request(mbrt, mbfn);
    request->addr_unit = static_cast<uint8_t>(mbgr);
    if (word_mode()) {
        // Set before any child runs its check, since the ids of the children's point states
        // include the word address in word mode.
        request->word_mode = 1;
        request->start = word_address;
    }
    bind_signals(core);
}

// ---- tm_mb_struct_read ----

void tm_mb_struct_read::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_func::load(elem);
    if (tm_xml_elem_is_ref(elem)) load_bindings(elem);
}

void tm_mb_struct_read::check(int pass, tm_queue* core) {
    tm_mb_func::check(pass, core);
    if (pass != 1) return;
    check_function(false);
    request = master->add_request(tm_mb_vt_struct, mbfn);
    bind_signals(core);
}

// ---- tm_mb_mod_tu ----

void tm_mb_mod_tu::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    master = require_real_parent()->as_mb_master();
    require_parent_tag(master, "MBclient");
    // An output module polls bits with function code 1, so the outputs' states are read back
    // through the same list as the other values.
    request = master->add_request(tm_mb_vt_bits, 1);
}

// ---- tm_mb_reg ----

void tm_mb_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(sig, "sig", elem);
}

std::string tm_mb_reg::title() const {
    return sig + " " + tm_ref::title();
}

// ---- tm_mb_reg_func ----

void tm_mb_reg_func::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_reg::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    mbn_attr_ = elem->attr_int("mbn");
    mbn = static_cast<uint16_t>(mbn_attr_);
    // The sign tells the two kinds of band apart: positive is absolute, negative is a relative
    // fraction. That is why fabs comes first. An "mbf" of -5 becomes 5, and with "apperc" set it
    // is kept as -0.05.
    band = std::fabs(elem->attr_double("mbf"));
    if (elem->attr_int("apperc") != 0) band = band / -100.0;
}

void tm_mb_reg_func::check_address() {
    check_int_range(mbn_attr_, 0, 65535, "mbn", false);
}

// ---- tm_mb_reg_read ----

void tm_mb_reg_read::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_reg_func::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    // "su" overrides the signedness given by the function: 1 is signed, 2 is unsigned, and any
    // other value leaves both flags clear so the request's value type decides.
    flags &= ~(tm_mb_flag_su | tm_mb_flag_signed);
    const int su = elem->attr_int("su");
    if (su == 1) flags |= tm_mb_flag_su | tm_mb_flag_signed;
    if (su == 2) flags |= tm_mb_flag_su;
}

// Uses the request and master that the parent function set in its own pass 1. The duplicate test
// comes before the point state is set up and the entry is added.
void tm_mb_reg_read::check(int pass, tm_queue* core) {
    tm_mb_reg_func::check(pass, core);
    if (pass != 1) return;
    require_string(sig, "sig", false);
    tm_mb_func_read* function = require_parent()->as_mb_func_read();
    require_parent_tag(function, "MBfnRead");
    check_address();
    signal = find_user_signal(core, sig, "sig", false);
    tm_mb_request& r = *function->request;
    if (tm_mb_has_entry(r, mbn)) raise(address_taken(mbn), false);
    tm_mb_init_point(state, *function->master, r, mbn, signal, band, core);
    tm_mb_reg_entry e;
    e.reg = this;
    e.kind = tm_mb_entry_reg;
    if (flags & tm_mb_flag_su) {
        e.type = (flags & tm_mb_flag_signed) ? 1 : 0;
    } else {
        // Without an override only the two signed integer types give 1; every other value type,
        // floating point included, gives 0.
        e.type = r.value_type == tm_mb_vt_i16 || r.value_type == tm_mb_vt_i32 ? 1 : 0;
    }
    r.regs.emplace(mbn, e);
}

// ---- tm_mb_par_read ----

void tm_mb_par_read::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_reg_func::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    mbpt_attr_ = elem->attr_int("mbpt");
    mbi_attr_ = elem->attr_int("mbi");
    mbpp_attr_ = elem->attr_int("mbpp");
}

void tm_mb_par_read::check(int pass, tm_queue* core) {
    tm_mb_reg_func::check(pass, core);
    if (pass != 1) return;
    check_int_range(mbpt_attr_, tm_mb_el_bit, tm_mb_el_f64, "mbpt", true);
    // The index picks a part of the 16-bit register: 0-15 for a bit, 0-1 for a byte. Wider types
    // start at the register itself, so theirs is forced to 0 whatever was configured.
    if (mbpt_attr_ == tm_mb_el_bit) {
        check_int_range(mbi_attr_, 0, 15, "mbi", true);
    } else if (mbpt_attr_ <= tm_mb_el_u8) {
        check_int_range(mbi_attr_, 0, 1, "mbi", true);
    } else {
        mbi_attr_ = 0;
    }
    check_int_range(mbpp_attr_, 0, 6, "mbpp", true);
    mbpt = static_cast<uint8_t>(mbpt_attr_);
    mbi = static_cast<uint8_t>(mbi_attr_);
    mbpp = static_cast<uint8_t>(mbpp_attr_);
    check_address();
    signal = find_user_signal(core, sig, "sig", false);

    tm_mb_master_base* owner = nullptr;
    tm_mb_request* r = nullptr;
    tm_ref* p = require_parent();
    if (tm_mb_struct_read* s = p->as_mb_struct_read()) {
        owner = s->master;
        r = s->request;
    } else {
        // Any element straight under the master (a folder) lends its place:
        // the parameter joins the request added last.
        owner = p->parent ? p->parent->as_mb_master_base() : nullptr;
        // Here the order of elements matters: the parameter lands in whichever request is the
        // newest when this check runs.
        if (owner) r = owner->last_request();
    }
    // Reached when the grandparent is not a master, or when the master has no request yet for the
    // parameter to join.
    if (!owner || !r) {
        require_parent_tag(nullptr, "MBstructR");
        return;
    }
    // Several parameters may share one register as long as their indexes differ: bits 0 and 3 of
    // address 10 give two entries, while a second bit 3 is refused. A type of 16 bits or more is
    // refused as soon as the address holds anything.
    const auto range = r->regs.equal_range(mbn);
    for (auto it = range.first; it != range.second; ++it) {
        if (mbpt >= tm_mb_el_i16) raise(address_taken(mbn), false);
        if (it->second.index == mbi) {
            raise("Регистр с адресом " + std::to_string(mbn) + " и индексом " + std::to_string(mbi) +
                      " уже есть",
                  false);
        }
    }
    tm_mb_init_point(state, *owner, *r, mbn, signal, band, core);
    tm_mb_reg_entry e;
    e.reg = this;
    e.kind = tm_mb_entry_par;
    e.index = mbi;
    e.date_role = mbpp;
    e.type = mbpt;
    r->regs.emplace(mbn, e);
}

// ---- tm_mb_ts2 ----

void tm_mb_ts2::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ts2::load(elem);
    if (tm_xml_elem_is_ref(elem)) mbn = static_cast<uint16_t>(elem->attr_int("mbn"));
}

// The base check runs first because the signal used for the point state comes from it. Statuses
// have no dead band, hence 0.0.
void tm_mb_ts2::check(int pass, tm_queue* core) {
    tm_ref_ts2::check(pass, core);
    if (pass != 1) return;
    tm_mb_func_read* function = require_parent()->as_mb_func_read();
    require_parent_tag(function, "MBfnRead");
    master = function->master;
    tm_mb_request& r = *function->request;
    if (tm_mb_has_entry(r, mbn)) raise(address_taken(mbn), false);
    tm_mb_init_point(state, *master, r, mbn, signal, 0.0, core);
    tm_mb_reg_entry e;
    e.reg = this;
    e.kind = tm_mb_entry_ts2;
    r.regs.emplace(mbn, e);
}

std::string tm_mb_ts2::title() const {
    return std::to_string(mbn) + " " + tm_ref::title();
}

// Prefers the port above the master, then the master itself. Until pass 1 has set the master, the
// parent stands in.
tm_ref* tm_mb_ts2::driver() {
    if (!master) return parent;
    if (master->parent && master->parent->as_port()) return master->parent;
    return master;
}

// ---- tm_mb_tu2 ----

void tm_mb_tu2::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_tu::load(elem);
    if (tm_xml_elem_is_ref(elem)) mbn = elem->attr_int("mbn");
}

// Pass 1 adds the output's read-back state to the module's request; pass 2 registers its commands
// and relies on the master stored in pass 1.
void tm_mb_tu2::check(int pass, tm_queue* core) {
    tm_ref_tu::check(pass, core);
    if (pass == 1) {
        tm_mb_mod_tu* module = require_parent()->as_mb_mod_tu();
        require_parent_tag(module, "MBmodTU");
        master = module->master;
        tm_mb_request& r = *module->request;
        const unsigned address = static_cast<uint16_t>(mbn);
        if (tm_mb_has_entry(r, address)) raise(address_taken(address), false);
        tm_mb_init_point(state, *master, r, address, state_signal, 0.0, core);
        tm_mb_reg_entry e;
        e.reg = this;
        e.kind = tm_mb_entry_tu2;
        r.regs.emplace(static_cast<uint16_t>(address), e);
    } else if (pass == 2) {
        // An own command signal takes precedence: the group is not looked up then, so the output
        // is registered under that one signal only.
        if (command_signal) {
            master->add_output(command_signal, this);
            return;
        }
        // A group object follows every command of its group.
        const auto it = core->tu_group_sigs.find(group);
        // With neither an own signal nor a known group the output gets no commands, but its state
        // is still polled.
        if (it == core->tu_group_sigs.end()) return;
        for (tm_sig* s : it->second) master->add_output(s, this);
    }
}

std::string tm_mb_tu2::title() const {
    return std::to_string(mbn) + " " + tm_ref::title();
}

// Ties each element tag to the creator of its class during static initialisation; a new element
// type of this kind needs an entry here.
static const tm_type_registrar tm_mb_master_read_types({{"MBfnRead", tm_creator<tm_mb_func_read>},
                                                        {"MBstructR", tm_creator<tm_mb_struct_read>},
                                                        {"MBmodTU", tm_creator<tm_mb_mod_tu>},
                                                        {"MBRegR", tm_creator<tm_mb_reg_read>},
                                                        {"MBparR", tm_creator<tm_mb_par_read>},
                                                        {"MBts2", tm_creator<tm_mb_ts2>},
                                                        {"MBtu2", tm_creator<tm_mb_tu2>}});
