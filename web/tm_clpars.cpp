#include "web/tm_clpars.h"

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"

namespace {

// text as a JSON string, quotes included.
std::string quoted(const std::string& text) {
    std::string escaped;
    qvCODE::qv_JsonEscape(escaped, text);
    return "\"" + escaped + "\"";
}

const char* flag(bool on) {
    return on ? "1" : "0";
}

}  // namespace

// ---- tm_clpars ----

void tm_clpars::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    clmenu = elem->attr_int("clmenu") != 0;
    clbtns = elem->attr_int("clbtns") != 0;
    clkiosk = elem->attr_int("clkiosk") != 0;
    clconmenu = elem->attr_int("clconmenu") != 0;
    clsleep = elem->attr_int("clsleep");
}

void tm_clpars::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) check_int_range(clsleep, 1, 3000, "clsleep", false);
    if (pass == 2) core->add_client_pars(json());
}

std::string tm_clpars::json() const {
    std::string out = std::string("{\"options\":{\"clmenu\":") + flag(clmenu) +
                      ",\"clbtns\":" + flag(clbtns) + ",\"clkiosk\":" + flag(clkiosk) +
                      ",\"clconmenu\":" + flag(clconmenu) + ",\"clsleep\":" + std::to_string(clsleep) + "}";
    // Each list as "key":[...] of its elements, nothing when it is empty.
    auto list = [&out](const char* key, size_t count, auto element) {
        if (count == 0) return;
        out += std::string(",\"") + key + "\":[";
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ",";
            out += element(i);
        }
        out += "]";
    };
    list("users", users.size(), [this](size_t i) { return quoted(users[i]->value); });
    list("buttons", buttons.size(), [this](size_t i) {
        return "{\"sig\":" + quoted(buttons[i]->value) + ",\"tpbtn\":\"" +
               std::to_string(buttons[i]->clbtntp) + "\"}";
    });
    if (mapMain) out += ",\"mapMain\":1";
    list("maps", maps.size(), [this](size_t i) { return "{\"nm\":" + quoted(maps[i]->value) + "}"; });
    list("schemes", schemes.size(), [this](size_t i) {
        const tm_clScheme& s = *schemes[i];
        return "{\"sig\":" + quoted(s.value) + ",\"sigX\":" + quoted(s.clsigX) +
               ",\"sigY\":" + quoted(s.clsigY) + ",\"nm\":" + quoted(s.clsch) + "}";
    });
    return out + "}";
}

// ---- The children ----

tm_clpars* tm_clpar::owner(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return nullptr;
    tm_clpars* pars = require_real_parent()->as_clpars();
    require_parent_tag(pars, "clientPars");
    return pars;
}

void tm_cluser::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(value, "cluser", elem);
}

void tm_cluser::check(int pass, tm_queue* core) {
    tm_clpars* pars = owner(pass, core);
    if (!pars) return;
    require_string(value, "cluser", false);
    for (const tm_cluser* u : pars->users) {
        if (u->value == value) raise_repeat(value, "cluser", false);
    }
    pars->users.push_back(this);
}

void tm_clbtn::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(value, "sig", elem);
    clbtntp = elem->attr_int("clbtntp");
}

void tm_clbtn::check(int pass, tm_queue* core) {
    tm_clpars* pars = owner(pass, core);
    if (!pars) return;
    check_int_range(clbtntp, 0, 3, "clbtntp", false);
    find_signal(core, value, "sig", false);
    pars->buttons.push_back(this);
}

void tm_clScheme::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(value, "sig", elem);
    tm_xml_attr_string(clsigX, "clsigX", elem);
    tm_xml_attr_string(clsigY, "clsigY", elem);
    tm_xml_attr_string(clsch, "clsch", elem);
}

void tm_clScheme::check(int pass, tm_queue* core) {
    tm_clpars* pars = owner(pass, core);
    if (!pars) return;
    find_signal(core, value, "sig", false);
    for (const tm_clScheme* s : pars->schemes) {
        if (s->value == value) raise_repeat(value, "clsch", false);
    }
    pars->schemes.push_back(this);
}

void tm_clMap::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(value, "clmap", elem);
}

void tm_clMap::check(int pass, tm_queue* core) {
    tm_clpars* pars = owner(pass, core);
    if (!pars) return;
    if (pars->maps.empty() && pars->schemes.empty()) pars->mapMain = true;
    pars->maps.push_back(this);
}

void tm_clRawIn::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(value, "rawid", elem);
}

void tm_clRawIn::check(int pass, tm_queue* core) {
    if (owner(pass, core)) require_string(value, "rawid", false);
    if (pass != 2) return;
    // The web side's subscriptions are the core's own key: its records reach
    // every data connection (tm_queue::take_raw_web), the last one kept for
    // connections that come later.
    if (core->add_raw_subscriber(value, core, true) == 0 && core->log) {
        // The core's warning names the id; this names the object, on its line.
        core->log->write_string(message_prefix(false), false);
    }
}

static const tm_type_registrar tm_clpars_types({{"clientPars", tm_creator<tm_clpars>},
                                                {"clientUser", tm_creator<tm_cluser>},
                                                {"clientBtn", tm_creator<tm_clbtn>},
                                                {"clientSch", tm_creator<tm_clScheme>},
                                                {"clientInRaw", tm_creator<tm_clRawIn>},
                                                {"clientMap", tm_creator<tm_clMap>}});
