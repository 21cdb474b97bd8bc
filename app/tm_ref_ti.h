// The measurement-point bases tm_ref_ti0 (a signal) and tm_ref_ti (a signal
// with a dead band) that the drivers' measurement registers derive from, and
// the dead-band record tm_aperture that drivers and protocol outputs keep per
// point to suppress insignificant changes.
#pragma once

#include <string>

#include "app/tm_ref.h"

// A measurement point. Loaded and checked on the loading thread; afterwards
// only read.
class tm_ref_ti0 : public tm_ref {
public:
    explicit tm_ref_ti0(tm_ref* parent) : tm_ref(parent), signal(nullptr) {}

    // tm_ref::load, then "isig" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the signal is looked up and claimed (find_user_signal).
    void check(int pass, tm_queue* core) override;

    // "isig"
    std::string signal_name;
    // Resolved in pass 1; not owned.
    tm_sig* signal;
};

// A measurement point with a dead band: the derived class reports a new
// measurement only when it differs from the last reported one by at least
// band, or when the last report was not valid.
class tm_ref_ti : public tm_ref_ti0 {
public:
    explicit tm_ref_ti(tm_ref* parent) : tm_ref_ti0(parent), band(0.0) {}

    // tm_ref_ti0::load, then "iif" (its absolute value).
    void load(qvCODE::qv_xml_elem* elem) override;

    double band;
};

// The dead-band record of one point. Its leading part is the point's
// availability record, so drivers register it with the runtime core as an
// OK state; published is the last reported value. The user of the record
// keeps its id and values.
struct tm_aperture : tm_ok_state {
    // 0 none; above 0 an absolute band; below 0 a relative band stored as
    // the negative fraction (-0.02 for 2 %).
    double band = 0.0;
    // The user's value type, given at initialisation.
    unsigned char type = 0;
};

// Empty id, type, signal and band; a negative band is in percent and becomes
// the negative fraction (band / 100).
void tm_aperture_init(tm_aperture& record, unsigned char type, tm_sig* signal, double band);
// A band given in percent becomes relative: -|band| / 100.
void tm_aperture_make_relative(tm_aperture& record);
// True when the change from last to new_value lies inside the band and is
// not to be reported: never without a band; within |band| for an absolute
// band; within |band| x |last| for a relative one (so negative values have
// a band too).
bool tm_aperture_is_within(const tm_aperture& record, double new_value, double last);
