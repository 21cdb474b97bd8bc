#include "app/tm_ref_tu.h"

#include <limits>

#include "app/tm_queue.h"

namespace {

// Seconds from the file as whole ms; out of the int range (and NaN) they
// saturate, so the range check refuses them instead of a conversion going
// undefined.
long long seconds_to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms >= std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(ms);
}

const long long ns_per_ms = 1000000;

}  // namespace

tm_ref_tu::tm_ref_tu(tm_ref* parent)
    : tm_ref(parent),
      command_signal(nullptr),
      state_signal(nullptr),
      otm(0),
      otb(0),
      kind(0),
      group(0),
      convert_(&tm_ref_tu::same),
      kind_attr_(0),
      group_attr_(0) {}

void tm_ref_tu::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    kind_attr_ = elem->attr_int("otp");
    kind = static_cast<unsigned char>(kind_attr_);
    group_attr_ = elem->attr_int("ogr");
    group = static_cast<unsigned char>(group_attr_);
    tm_xml_attr_string(command_name, "ocmd", elem);
    tm_xml_attr_string(state_name, "osig", elem);
    otb = seconds_to_ms(elem->attr_double("otb"));
    otm = seconds_to_ms(elem->attr_double("otm"));
}

void tm_ref_tu::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass == 1) {
        check_int_range(kind_attr_, 0, 6, "otp", true);
        check_int_range(static_cast<int>(otm), kind_attr_ != 0 ? 1 : 0, 60000, "otm", true);
        otm *= ns_per_ms;
        check_int_range(static_cast<int>(otb), 0, 60000, "otb", true);
        otb *= ns_per_ms;

        if (!state_name.empty()) {
            state_signal = find_user_signal(core, state_name, "osig", false);
        } else {
            state_signal = core->find_signal("_TUTS", false);
        }

        if (kind <= tm_tu_pulse) {
            check_int_range(group_attr_, 0, 255, "ogr", true);
            command_signal = find_signal(core, command_name, "ocmd", false);
            if (group != 0) core->add_group_signal(group, command_signal);
        } else {
            command_signal = nullptr;
        }

        switch (kind) {
            case tm_tu_direct:
                convert_ = &tm_ref_tu::same;
                break;
            case tm_tu_on:
                convert_ = &tm_ref_tu::same;
                register_half(core->tu_on, "refCheckTuON");
                break;
            case tm_tu_off:
                convert_ = &tm_ref_tu::inverted;
                register_half(core->tu_off, "refCheckTuOFF");
                break;
            case tm_tu_pulse:
                convert_ = &tm_ref_tu::always_on;
                break;
            default: {
                convert_ = kind == tm_tu_group_on ? &tm_ref_tu::always_on
                           : kind == tm_tu_group  ? &tm_ref_tu::same
                                                  : &tm_ref_tu::inverted;
                if (!command_name.empty()) {
                    raise(tm_check_text("refCheckTuCOM",
                                        {{"%xml_par%", "ocmd"}, {"%xml_par_nm%", tm_param_name("ocmd")}}),
                          true);
                }
                check_int_range(group_attr_, 1, 255, "ogr", false);
                tm_ref_tu* other = core->add_group_object(this);
                if (other) {
                    other->raise_conflict(
                        tm_check_text("refCheckTuGR", {{"%gr_num%", std::to_string(group)}}), *this, true);
                }
                break;
            }
        }
    } else if (pass == 2) {
        if (kind == tm_tu_on && !core->tu_off.count(command_signal)) {
            raise(tm_check_text("refCheckTuOFFno", {{"%sig_var%", command_name}}), true);
        }
        if (kind == tm_tu_off && !core->tu_on.count(command_signal)) {
            raise(tm_check_text("refCheckTuONno", {{"%sig_var%", command_name}}), true);
        }
        if (kind >= tm_tu_group_on) {
            const auto it = core->tu_group_sigs.find(group);
            if (it == core->tu_group_sigs.end() || it->second.empty()) {
                raise(tm_check_text("refCheckTuGRsig", {{"%gr_num%", std::to_string(group)}}), true);
            }
        }
        if (kind != tm_tu_group_on && group != 0 && !core->tu_group_objects.count(group)) {
            raise(tm_check_text("refCheckTuGRno", {{"%gr_num%", std::to_string(group)}}), true);
        }
    }
}

void tm_ref_tu::register_half(std::map<tm_sig*, tm_ref_tu*>& halves, const char* conflict_key) {
    const auto it = halves.find(command_signal);
    if (it != halves.end()) {
        it->second->raise_conflict(tm_check_text(conflict_key, {{"%sig_var%", command_name}}), *this, true);
    }
    halves.emplace(command_signal, this);
}

tm_ref_tu* tm_ref_tu_register_group_object(std::multimap<unsigned char, tm_ref_tu*>& objects,
                                           tm_ref_tu* object) {
    const auto range = objects.equal_range(object->group);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->kind == object->kind) return it->second;
    }
    objects.emplace(object->group, object);
    return nullptr;
}
