#include "modbus/tm_mod_reg.h"

#include "app/tm_registry.h"
#include "modbus/tm_mod_slot.h"

// ---- tm_ireg ----

tm_ireg::tm_ireg(tm_ref* parent) : tm_ref_ts2(parent), inum(0), module(nullptr) {}

void tm_ireg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ts2::load(elem);
    if (tm_xml_elem_is_ref(elem)) inum = elem->attr_int("inum");
}

void tm_ireg::check(int pass, tm_queue* core) {
    tm_ref_ts2::check(pass, core);
    if (pass != 1) return;
    module = require_real_parent()->as_mod_ts();
    require_parent_type(module, "ТС модуль");
    module->add_register(this);
}

std::string tm_ireg::title() const {
    return std::to_string(inum) + " " + tm_ref::title();
}

tm_ref* tm_ireg::driver() {
    if (!module) return parent;
    if (module->owner) return module->owner;
    return module->parent ? module->parent->scope() : module;
}

// ---- tm_iregTU ----

tm_iregTU::tm_iregTU(tm_ref* parent)
    : tm_ref_tu(parent), inum(0), osave(0), oposv(0), state(false), module(nullptr) {}

void tm_iregTU::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_tu::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    inum = elem->attr_int("inum");
    osave = elem->attr_int("osave") != 0 ? 1 : 0;
    oposv = elem->attr_int("oposv") != 0 ? 1 : 0;
}

void tm_iregTU::check(int pass, tm_queue* core) {
    tm_ref_tu::check(pass, core);
    if (pass == 1) {
        module = require_real_parent()->as_mod_tu();
        require_parent_type(module, "модуль ТУ");
        // A kept state would fight the timer at every start.
        if (osave && (otm != 0 || otb != 0)) raise("Нельзя сохранять регистр с таймером", true);
        if (!osave) oposv = 0;
    } else if (pass == 2) {
        module->add_register(this);
    }
}

std::string tm_iregTU::title() const {
    return std::to_string(inum) + " " + tm_ref::title();
}

// ---- tm_iregTI ----

tm_iregTI::tm_iregTI(tm_ref* parent) : tm_ref_ti(parent), inum(0), itpm(0), module(nullptr) {}

void tm_iregTI::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ti::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    inum = elem->attr_int("inum");
    itpm = static_cast<unsigned char>(elem->attr_int("itpm"));
}

void tm_iregTI::check(int pass, tm_queue* core) {
    tm_ref_ti::check(pass, core);
    if (pass != 1) return;
    tm_ref* scope = parent ? parent->scope() : nullptr;
    module = scope ? scope->as_mod_ti() : nullptr;
    require_parent_type(module, "ТИ модуль");
    module->add_register(this);
}

std::string tm_iregTI::title() const {
    return std::to_string(inum) + " " + tm_ref::title();
}

static const tm_type_registrar tm_mod_reg_types({{"IReg", tm_creator<tm_ireg>},
                                                 {"IRegTU", tm_creator<tm_iregTU>},
                                                 {"IRegTI", tm_creator<tm_iregTI>}});
