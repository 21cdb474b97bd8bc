// The attributes of a configuration class, written once: a table of entries
// (the attribute's name in conf.xml, the member that holds it, its value
// when absent, what pass 1 holds it to and whether a failure is structural)
// that load and check both walk. A class keeps its table in a function-local
// static of its own, so that the entries may name private members, reads it
// with tm_load_attrs in load and checks it with tm_check_attrs in pass 1. A
// failed check says what the check function of tm_ref says: a range
// "refCheckParInt", a required text "refCheckParIf".
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/tm_ref.h"
#include "qv/qv_xml.h"

// One attribute of a T, a class derived from tm_ref. Built once, with the
// modifiers below, into a table that is only read afterwards.
template <class T>
class tm_attr {
public:
    using object = T;

    // An integer, a 64-bit integer read as an integer, a flag (the integer
    // is non-zero) or a text (tm_xml_attr_string: empty when absent).
    tm_attr(const char* name, int T::*m) : tm_attr(name, k_int, [m](T& o) -> void* { return &(o.*m); }) {}
    tm_attr(const char* name, long long T::*m)
        : tm_attr(name, k_i64, [m](T& o) -> void* { return &(o.*m); }) {}
    tm_attr(const char* name, bool T::*m) : tm_attr(name, k_flag, [m](T& o) -> void* { return &(o.*m); }) {}
    tm_attr(const char* name, std::string T::*m)
        : tm_attr(name, k_text, [m](T& o) -> void* { return &(o.*m); }) {}
    // The same for a member of a record that T holds (a transport's
    // settings, filled in place).
    template <class R, class M>
    tm_attr(const char* name, R T::*record, M R::*m)
        : tm_attr(name, kind_of(static_cast<M*>(nullptr)),
                  [record, m](T& o) -> void* { return &((o.*record).*m); }) {}

    // The value when the attribute is absent (integers; 0 unless given).
    tm_attr& def(int value) {
        def_ = value;
        return *this;
    }
    // Pass 1: min <= value <= max.
    tm_attr& range(int min, int max) {
        check_ = c_range;
        min_ = min;
        max_ = max;
        return *this;
    }
    // With range: 0 passes too (the attribute is off).
    tm_attr& or_zero() {
        or_zero_ = true;
        return *this;
    }
    // Pass 1: the text must not be empty.
    tm_attr& required() {
        check_ = c_required;
        return *this;
    }
    // A failed check is structural.
    tm_attr& fatal() {
        fatal_ = true;
        return *this;
    }
    // The check waits for tm_check_attrs with this stage (0 unless given):
    // for checks that come after the object's other checks.
    tm_attr& stage(int n) {
        stage_ = n;
        return *this;
    }
    // Pass 1 skips the check while the integer gate (read before) is non-zero.
    tm_attr& unless(int T::*gate) {
        unless_ = gate;
        return *this;
    }
    // Read only while the integer gate (read before) is non-zero; otherwise
    // the member takes value, whatever the element says.
    tm_attr& only_with(int T::*gate, int value) {
        only_with_ = gate;
        otherwise_ = value;
        return *this;
    }

    // The member from the element (a "ref" element).
    void load(T& o, qvCODE::qv_xml_elem* elem) const {
        void* p = at_(o);
        if (kind_ == k_text) {
            tm_xml_attr_string(*static_cast<std::string*>(p), name_, elem);
            return;
        }
        const int v = only_with_ && o.*only_with_ == 0 ? otherwise_ : elem->attr_int_def(name_, def_);
        switch (kind_) {
            case k_int:
                *static_cast<int*>(p) = v;
                break;
            case k_i64:
                *static_cast<long long*>(p) = v;
                break;
            default:
                *static_cast<bool*>(p) = v != 0;
                break;
        }
    }
    // Pass 1's check of the member, when it has one in this stage.
    void check(T& o, int stage) const {
        if (check_ == c_none || stage != stage_ || (unless_ && o.*unless_ != 0)) return;
        const tm_ref& ref = o;
        void* p = at_(o);
        if (check_ == c_required) {
            ref.require_string(*static_cast<const std::string*>(p), name_, fatal_);
            return;
        }
        const int v = kind_ == k_i64 ? static_cast<int>(*static_cast<long long*>(p)) : *static_cast<int*>(p);
        if (or_zero_ && v == 0) return;
        ref.check_int_range(v, min_, max_, name_, fatal_);
    }

private:
    enum kind_t { k_int, k_i64, k_flag, k_text };
    enum check_t { c_none, c_range, c_required };

    tm_attr(const char* name, kind_t kind, std::function<void*(T&)> at)
        : name_(name), kind_(kind), at_(std::move(at)) {}
    static constexpr kind_t kind_of(int*) { return k_int; }
    static constexpr kind_t kind_of(long long*) { return k_i64; }
    static constexpr kind_t kind_of(bool*) { return k_flag; }
    static constexpr kind_t kind_of(std::string*) { return k_text; }

    const char* name_;
    kind_t kind_;
    std::function<void*(T&)> at_;
    int def_ = 0;
    check_t check_ = c_none;
    int min_ = 0;
    int max_ = 0;
    bool or_zero_ = false;
    bool fatal_ = false;
    int stage_ = 0;
    int T::*unless_ = nullptr;
    int T::*only_with_ = nullptr;
    int otherwise_ = 0;
};

template <class T>
using tm_attr_table = std::vector<tm_attr<T>>;

// Every attribute of the table from a "ref" element, in table order (an
// entry read with only_with comes after its gate); other elements are left
// alone, as every load does.
template <class T>
void tm_load_attrs(typename tm_attr<T>::object& o, const tm_attr_table<T>& table, qvCODE::qv_xml_elem* elem) {
    if (!tm_xml_elem_is_ref(elem)) return;
    for (const tm_attr<T>& a : table) a.load(o, elem);
}

// Pass 1's checks of the table's attributes of that stage, in table order;
// the first failure throws as the check functions of tm_ref do.
template <class T>
void tm_check_attrs(typename tm_attr<T>::object& o, const tm_attr_table<T>& table, int stage = 0) {
    for (const tm_attr<T>& a : table) a.check(o, stage);
}
