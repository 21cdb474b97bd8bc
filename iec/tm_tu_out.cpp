#include "iec/tm_tu_out.h"

#include "app/tm_registry.h"
#include "iec/tm_iec_in.h"
#include "qv/qv_str.h"

// ---- tm_tu_out ----

void tm_tu_out::load(qvCODE::qv_xml_elem* elem) {
    tm_tu::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    retsig = elem->attr("retsig");
    tutp = elem->attr_int("tutp");
}

void tm_tu_out::check(int pass, tm_queue* core) {
    tm_tu::check(pass, core);
    if (pass != 1) return;
    signal = find_signal(core, sig_name, "sig", true);
    tm_asdu_in* asdu = require_real_parent()->as_asdu_in();
    require_parent_tag(asdu, "asduIn");
    check_int_range(tutp, 0, 4, "tutp", true);
    tm_iec_command_record record;
    tm_aperture_init(record, kind, signal, 0.0);
    record.cmd_flags = static_cast<uint8_t>(flags & (tm_tu_se | tm_tu_tudt));
    record.tutp = static_cast<uint8_t>(tutp);
    asdu->tm_asdu_in_register_command(addr, record);
    if (retsig.empty()) return;
    return_signal = find_signal(core, retsig, "retsig", true);
    tm_iec_in* input = asdu->parent ? asdu->parent->as_iec_in() : nullptr;
    require_parent_tag(input, "iecIn");
    input->tm_iec_in_add_return_pair(signal, return_signal);
}

std::string tm_tu_out::title() const {
    return std::to_string(addr) + " " + tm_ref::title();
}

// ---- tm_tu103_out ----

void tm_tu103_out::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    sig_name = elem->attr("sig");
    kind_attr_ = 2;
    kind = 2;
    fun_ = elem->attr_int("fun103");
    inf_ = elem->attr_int("inf103");
    addr = tm_iec103_pack(fun_, inf_, 0xff, false);
}

void tm_tu103_out::check(int pass, tm_queue* core) {
    tm_tu_out::check(pass, core);
    if (pass != 1) return;
    if (addr & 0x4000000u) check_int_range(-1, 0, 255, "fun103", false);
    if (addr & 0x2000000u) check_int_range(-1, 0, 255, "inf103", false);
}

std::string tm_tu103_out::title() const {
    char buf[64];
    return qvCODE::qv_FormatBuf(buf, sizeof buf, "%d %d ", fun_, inf_) + tm_ref::title();
}

// ---- tm_iecpar ----

void tm_iecpar::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    addr = elem->attr_int("paraddr");
    value = static_cast<float>(elem->attr_double("parval"));
    period = elem->attr_int("parper");
    type_attr_ = elem->attr_int("partpi");
    type = static_cast<uint8_t>(type_attr_);
    qpm = static_cast<uint8_t>(elem->attr_int("parqpm"));
    per0_attr_ = elem->attr_int("per0");
    per0 = static_cast<uint8_t>(per0_attr_);
}

void tm_iecpar::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    tm_ref* ancestor = require_real_parent();
    require_parent()->require_parent();
    tm_asdu_in* asdu = ancestor->as_asdu_in();
    require_parent_tag(asdu, "asduIn");
    asdu->require_parent()->require_parent();
    qvCODE::qvtm_ASDU_par* par = asdu->link_par();
    require_parent_type(par, "qvtm_ASDU_par");
    const auto polled = par->in.find(asdu->asdu_addr);
    if (polled == par->in.end()) raise("Неправильный адрес ASDU" + std::to_string(asdu->asdu_addr), true);
    check_int_range(addr, 1, tm_iec_max_object_address(*par), "paraddr", false);
    check_int_range(static_cast<int>(period), -1, 86400, "parper", false);
    require_if(period == 0, "parper", false);
    if (period > 0) period *= 1000000000LL;
    check_int_range(type_attr_, 110, 112, "partpi", false);
    check_int_range(per0_attr_, 0, 2, "per0", false);
    polled->second.pars.push_back(*this);
}

std::string tm_iecpar::title() const {
    return std::to_string(addr) + " " + tm_ref::title();
}

static const tm_type_registrar tm_tu_out_types({{"cmdSend", tm_creator<tm_tu_out>},
                                                {"cmdSend103", tm_creator<tm_tu103_out>},
                                                {"iecPar", tm_creator<tm_iecpar>}});
