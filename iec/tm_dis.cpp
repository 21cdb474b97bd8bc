#include "iec/tm_dis.h"

#include "app/tm_registry.h"
#include "iec/tm_iec.h"
#include "iec/tm_iec_in.h"

namespace {

const std::string& text_of(const std::unique_ptr<std::string>& s) {
    return tm_str_or_empty(s.get());
}

void load_channel(qvCODE::qv_xml_elem* elem, qvCODE::t_disch& c) {
    tm_ref::read_name_attr(elem, c.dis_id, "dis_id");
    tm_ref::read_name_attr(elem, c.dis_ph, "dis_ph");
    tm_ref::read_name_attr(elem, c.dis_cc, "dis_cc");
}

// The lengths both kinds of channel share.
void check_channel(const tm_ref& self, const qvCODE::t_disch& c) {
    self.check_str_size(text_of(c.dis_cc), 0, 64, "dis_cc", false);
    self.check_str_size(text_of(c.dis_id), 0, 64, "dis_id", false);
    self.check_str_size(text_of(c.dis_ph), 0, 2, "dis_ph", false);
}

// The record the channel belongs to.
tm_dis* channel_record(const tm_ref& self) {
    tm_dis* dis = self.require_real_parent()->as_dis();
    self.require_parent_tag(dis, "dis103");
    return dis;
}

std::string taken(const tm_ref& channel, const std::string& param, int value) {
    return "Уже есть '" + channel.type_name() + "' с " + tm_param_name(param) + " = " + std::to_string(value);
}

}  // namespace

// ---- tm_dis ----

void tm_dis::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    dis_nm = elem->attr("dis_nm");
    lf_attr_ = elem->attr_int("dis_lf");
    dis_lf = static_cast<uint8_t>(lf_attr_);
    dis_log = elem->attr_int("dis_log") != 0 ? 1 : 0;
}

void tm_dis::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    tm_ref* above = require_real_parent();
    static const int k_rates[] = {-1, 50, 60, -1};
    check_int_set(lf_attr_, k_rates, "dis_lf", false);
    tm_asdu103_in* asdu = above->as_asdu103_in();
    require_parent_tag(asdu, "asduIn103");
    tm_iec103_in* input = asdu->require_real_parent()->as_iec103_in();
    asdu->require_parent_tag(input, "iecIn103");
    tm_iec103* link = input->parent ? input->parent->as_iec103() : nullptr;
    input->require_parent_tag(link, "iec103");
    if (link->config()) link->raise_only_one(tm_component_name("dis103"));
    link->set_config(this);
}

std::string tm_dis::title() const {
    return dis_nm + " " + tm_ref::title();
}

// ---- tm_dischA ----

void tm_dischA::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    load_channel(elem, *this);
    read_name_attr(elem, dis_uu, "dis_uu");
    dis_skew = elem->attr_int("dis_skew");
    nn_attr_ = elem->attr_int("dis_nn");
    dis_nn = static_cast<uint8_t>(nn_attr_);
}

void tm_dischA::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_channel(*this, *this);
    check_str_size(text_of(dis_uu), 0, 32, "dis_uu", false);
    check_int_range(nn_attr_, 1, 128, "dis_nn", false);
    tm_dis* dis = channel_record(*this);
    if (!dis->analog.emplace(dis_nn, this).second) dis->raise(taken(*this, "dis_nn", dis_nn), false);
}

std::string tm_dischA::title() const {
    return std::to_string(dis_nn) + " " + text_of(dis_id) + " " + tm_ref::title();
}

// ---- tm_dischD ----

void tm_dischD::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    load_channel(elem, *this);
    dis_fun = static_cast<uint8_t>(elem->attr_int("dis_fun"));
    dis_inf = static_cast<uint8_t>(elem->attr_int("dis_inf"));
}

void tm_dischD::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_channel(*this, *this);
    tm_dis* dis = channel_record(*this);
    const uint16_t key = static_cast<uint16_t>(dis_fun << 8 | dis_inf);
    if (!dis->digital.emplace(key, this).second)
        dis->raise(taken(*this, "dis_fun", dis_fun) + "и " + tm_param_name("dis_inf") + " = " +
                       std::to_string(dis_inf),
                   false);
}

std::string tm_dischD::title() const {
    return std::to_string(dis_fun) + ":" + std::to_string(dis_inf) + " " + text_of(dis_id) + " " +
           tm_ref::title();
}

static const tm_type_registrar tm_dis_types({{"dis103", tm_creator<tm_dis>},
                                             {"dis103a", tm_creator<tm_dischA>},
                                             {"dis103d", tm_creator<tm_dischD>}});
