/*
 * Loads a component bound to one signal of its own and an optional band, and provides the band
 * test, in which a positive band is an absolute distance, a negative one a fraction of the last
 * value, and zero switches the test off.
 */
#include "app/tm_ref_ti.h"

#include <cmath>

#include "app/tm_queue.h"

void tm_ref_ti0::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(signal_name, "isig", elem);
}

void tm_ref_ti0::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    // Not shared, so a second claimant of this signal fails the check.
    if (pass == 1) signal = find_user_signal(core, signal_name, "isig", false);
}

void tm_ref_ti::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ti0::load(elem);
    if (tm_xml_elem_is_ref(elem)) band = std::fabs(elem->attr_double("iif"));
}

void tm_aperture_init(tm_aperture& record, unsigned char type, tm_sig* signal, double band) {
    record.id.clear();
    record.type = type;
    record.signal = signal;
    // A negative input is a percentage: -5 is stored as -0.05, while 5 stays an absolute 5.
    record.band = band < 0.0 ? band / 100.0 : band;
}

void tm_aperture_make_relative(tm_aperture& record) {
    // Apply once to a percentage; a second call would divide by 100 again.
    record.band = -std::fabs(record.band) / 100.0;
}

bool tm_aperture_is_within(const tm_aperture& record, double new_value, double last) {
    if (record.band == 0.0) return false;
    const double diff = std::fabs(last - new_value);
    if (record.band > 0.0) return record.band > diff;
    // With band -0.05 and last 200 the limit is 10, so 208 is within and 212 is not. A last value
    // of 0 gives limit 0, so nothing is within.
    return std::fabs(record.band) * std::fabs(last) > diff;
}
