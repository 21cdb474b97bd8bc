#include "iec/tm_asdu.h"

#include <cmath>

#include "app/tm_queue.h"

uint32_t tm_iec103_pack(int fun, int inf, uint8_t low, bool low_bad) {
    uint32_t a = 0;
    a |= fun >= 0 && fun <= 255 ? static_cast<uint32_t>(fun) << 16 : 0x4000000u;
    a |= inf >= 0 && inf <= 255 ? static_cast<uint32_t>(inf) << 8 : 0x2000000u;
    a |= low_bad ? 0x1000000u : low;
    return a;
}

// ---- tm_asdu ----

void tm_asdu::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    addr_attr_ = elem->attr_int("asdu_addr");
    asdu_addr = static_cast<uint16_t>(addr_attr_);
}

qvCODE::qvtm_ASDU_par* tm_asdu::link_par() const {
    return parent && parent->parent ? parent->parent->as_asdu_par() : nullptr;
}

void tm_asdu::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    require_parent()->require_parent();
    const qvCODE::qvtm_ASDU_par* par = link_par();
    require_ptr(par, "Родитель не принимает ASDU");
    check_int_range(addr_attr_, 1, par->ca_len == 1 ? 255 : 65535, "asdu_addr", false);
}

void tm_asdu::register_states(tm_queue* core, const std::string& prefix) {
    for (auto& [addr, point] : points) {
        point.id = prefix + std::to_string(addr);
        point.value = muDS{0.0, aBAD, 0};
        core->register_ok_state(&point);
    }
    for (auto& [addr, command] : commands) {
        command.id = prefix + std::to_string(addr);
        command.value = muDS{0.0, 0, 0};
        core->register_ok_state(&command);
    }
}

// ---- tm_reg ----

void tm_reg::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kind_attr_ = elem->attr_int("tpi");
    kind = static_cast<uint8_t>(kind_attr_);
    addr = static_cast<uint32_t>(elem->attr_int("addr"));
    sig_name = elem->attr("sig");
    band = std::fabs(elem->attr_double("mbf"));
    if (elem->attr_int("apperc") != 0) band = -band;
}

void tm_reg::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    if (tag() != "objIn103") check_int_range(kind_attr_, 1, 7, "tpi", false);
    require_real_parent();
    require_string(sig_name, "sig", false);
}

// ---- tm_tu ----

void tm_tu::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kind_attr_ = elem->attr_int("tpc");
    kind = static_cast<uint8_t>(kind_attr_);
    addr = static_cast<uint32_t>(elem->attr_int("addr"));
    sig_name = elem->attr("sig");
    if (elem->attr_int("se") != 0) flags |= tm_tu_se;
    if (elem->attr_int("tudt") != 0) flags |= tm_tu_tudt;
}

void tm_tu::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_int_range(kind_attr_, 1, 6, "tpc", false);
    require_real_parent();
    require_string(sig_name, "sig", false);
}
