// The disturbance records' configuration of an IEC 60870-5-103 link in
// conf.xml: one "dis103" (tm_dis) under an "asduIn103", which names the
// records and asks for the disturbance log, and under it the analog
// channels "dis103a" (tm_dischA) and the digital channels "dis103d"
// (tm_dischD) that the COMTRADE files describe. The check hands the record
// to the "iec103" link, whose engines read it.
#pragma once

#include <string>

#include "app/tm_ref.h"
#include "iec/qvtm_asdu_par.h"

// Owned by the runtime core's object list; loaded and checked on the
// loading thread, only read afterwards (by the link's engines).
class tm_dis : public tm_ref, public qvCODE::t_dis {
public:
    explicit tm_dis(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "dis103"; }
    // tm_ref::load, then "dis_nm", "dis_lf" and "dis_log".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "dis_lf" 50 or 60; the parents asduIn103, iecIn103 (nearest
    // non-folder ancestors) and iec103 (the input's parent), each raised on
    // the object below it; a second record of the link ("refCheckOne",
    // raised on the link); otherwise the link takes this record.
    void check(int pass, tm_queue* core) override;
    tm_dis* as_dis() override { return this; }
    // dis_nm, a blank, the base title.
    std::string title() const override;

private:
    int lf_attr_ = 0;
};

// "dis103a", kept in its tm_dis's analog map.
class tm_dischA : public tm_ref, public qvCODE::t_dischA {
public:
    explicit tm_dischA(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "dis103a"; }
    // tm_ref::load, then "dis_id", "dis_ph", "dis_cc", "dis_uu", "dis_skew"
    // and "dis_nn".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the lengths of "dis_cc" (64), "dis_id" (64), "dis_ph" (2),
    // "dis_uu" (32), "dis_nn" 1..128; the nearest non-folder ancestor is a
    // "dis103", where a second channel of the number is refused.
    void check(int pass, tm_queue* core) override;
    // "dis_nn ", dis_id, a blank, the base title.
    std::string title() const override;

private:
    int nn_attr_ = 0;
};

// "dis103d", kept in its tm_dis's digital map.
class tm_dischD : public tm_ref, public qvCODE::t_dischD {
public:
    explicit tm_dischD(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "dis103d"; }
    // tm_ref::load, then "dis_id", "dis_ph", "dis_cc", "dis_fun" and
    // "dis_inf".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the lengths of "dis_cc", "dis_id" and "dis_ph"; the nearest
    // non-folder ancestor is a "dis103", where a second channel of the key
    // is refused.
    void check(int pass, tm_queue* core) override;
    // "dis_fun:dis_inf ", dis_id, a blank, the base title.
    std::string title() const override;
};
