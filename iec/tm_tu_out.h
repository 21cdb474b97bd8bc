// The commands and parameters that the controlling station sends to a
// station, under an "asduIn" (iec/tm_iec_in.h): "cmdSend" (tm_tu_out) turns
// the changes of a command signal into commands, optionally watched through
// a return signal; "cmdSend103" (tm_tu103_out) is its IEC 60870-5-103 form;
// "iecPar" (tm_iecpar) is a parameter of measured values sent once or
// periodically. All are loaded and checked on the loading thread and only
// read afterwards: the input object and the link's engines do the work.
#pragma once

#include <string>

#include "iec/qvtm_asdu_par.h"
#include "iec/tm_asdu.h"

// "cmdSend".
class tm_tu_out : public tm_tu {
public:
    explicit tm_tu_out(tm_ref* parent) : tm_tu(parent) {}

    std::string tag() const override { return "cmdSend"; }
    // tm_tu::load, then "retsig" and "tutp".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: tm_tu's checks; "sig" names a signal (shared ones too); the
    // nearest ancestor that is no folder is an ASDU ("refCheckParentTp");
    // "tutp" 0..4 (structural); the command recorded at its address
    // (checked as a point's); with "retsig", the ASDU's parent an input
    // ("refCheckParentTp"), which takes the pair of signals.
    void check(int pass, tm_queue* core) override;
    // The address, a blank, the base title.
    std::string title() const override;

    std::string retsig;
    int tutp = 0;
    tm_sig* signal = nullptr;
    tm_sig* return_signal = nullptr;
};

// "cmdSend103": a double command at the packed address of "fun103" and
// "inf103" (0xff in the low octet); no select, time tag, return signal or
// "tutp".
class tm_tu103_out : public tm_tu_out {
public:
    explicit tm_tu103_out(tm_ref* parent) : tm_tu_out(parent) {}

    std::string tag() const override { return "cmdSend103"; }
    // tm_ref::load, then "sig", "fun103" and "inf103".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_tu_out's checks, then a part that did not fit a byte fails as -1
    // against 0..255.
    void check(int pass, tm_queue* core) override;
    // "fun inf ", then the base title.
    std::string title() const override;

private:
    int fun_ = 0, inf_ = 0;
};

// "iecPar": its in_par part goes into the parameter list of its common
// address in the link's parameters.
class tm_iecpar : public tm_ref, public qvCODE::qvtm_ASDU_par::in_par {
public:
    explicit tm_iecpar(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "iecPar"; }
    // tm_ref::load, then "paraddr", "parval", "parper" (seconds, -1 once),
    // "partpi", "parqpm" and "per0".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the nearest ancestor that is no folder is an ASDU under an
    // input under a link with ASDU parameters ("refCheckParentTp"), which
    // polls that common address ("Неправильный адрес ASDU", structural);
    // "paraddr" by the object address length, "parper" -1..86400 and not 0,
    // "partpi" 110..112, "per0" 0..2; then the parameter (its period in ns)
    // joins the address's list.
    void check(int pass, tm_queue* core) override;
    // The object address, a blank, the base title.
    std::string title() const override;

private:
    int type_attr_ = 0;
    int per0_attr_ = 0;
};
