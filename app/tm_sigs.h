// The signal definitions of conf.xml: the signal section "SIGS" (tm_struct),
// the name scopes (tm_var; "vol" = tm_vol) whose names prefix the signals
// inside them, the signal definition "sig" (tm_ref_sig, which is both a
// configuration object and the signal record itself), and the signal classes
// "sigClass" (tm_class_ts) with their levels "sigClPar" (tm_class_par). The
// runtime core creates them through the type registry, enters their signals
// into its table and checks them.
//
// Like every configuration object they are loaded and checked on the loading
// thread under tm_config_mutex; afterwards they are only read.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/tm_ref.h"
#include "app/tm_sig.h"

// A name scope: contributes var_name() to the identifiers of the signals
// inside it.
class tm_var : public tm_ref {
public:
    explicit tm_var(tm_ref* parent) : tm_ref(parent) {}

    tm_var* as_var() override { return this; }
    // Pass 1: a name ("nm") that begins with "." is relative: the object
    // needs a parent ("refCheckParent") and the "." becomes the parent's name
    // (nothing when the parent has none; no separator is added).
    void check(int pass, tm_queue* core) override;
    // "(" + var_name() + ")" + tm_ref::title().
    std::string title() const override;

    // The name this scope contributes (for a "sig", the signal's name).
    virtual std::string& var_name() = 0;
    virtual const std::string& var_name() const = 0;

    // The identifier rule, then the prefix: the name must not be empty
    // ("refCheckParIf" for "var", structural), must not contain "_" and must
    // not begin or end with ":" (not structural). Then, when the parent's
    // scope is a name scope with a non-empty name, the name becomes that
    // name + "_" + the name. Run once per load for every scope in document
    // order by the signal checks, so nested scopes accumulate.
    void check_identifier();
};

// "vol": a named scope of signals.
class tm_vol : public tm_var {
public:
    explicit tm_vol(tm_ref* parent) : tm_var(parent) {}
    ~tm_vol() override;

    // tm_ref::load, then "var" and "varvols" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    tm_var* as_var() override { return this; }
    tm_vol* as_vol() override { return this; }
    std::string tag() const override { return "vol"; }
    std::string& var_name() override { return var; }
    const std::string& var_name() const override { return var; }

    std::string var;
    // "varvols"; null when absent or empty. Kept, read by nothing here.
    std::unique_ptr<std::string> varvols;
};

// tm_ref and tm_sig both have title(); this part gives the signal's title
// its own slot, so that a "sig" answers both differently.
class tm_ref_sig_part : public tm_sig {
public:
    std::string title() const final { return sig_title(); }

protected:
    tm_ref_sig_part() = default;
    ~tm_ref_sig_part() override = default;
    virtual std::string sig_title() const = 0;
};

// "sig": one signal definition, which is also the signal record. The
// signal's options live in the object's flags.
class tm_ref_sig : public tm_var, public tm_ref_sig_part {
public:
    explicit tm_ref_sig(tm_ref* parent) : tm_var(parent) {}
    ~tm_ref_sig() override;

    // tm_ref::load, then the attributes of a "ref" element: "res", "var",
    // "old" (seconds until pass 1), "sigcmd", "sigtp", "sigpr", "lim" (a
    // limits block of six zeros for kinds 1 and 2), "gr", "db" (an empty
    // archive id), "un" (interned), "cl", "vlmem" and "msrc".
    void load(qvCODE::qv_xml_elem* elem) override;
    // The text of a child element "exp": the expression, without carriage
    // returns, block and line comments, split at ";" into trimmed statements;
    // no statement leaves the signal without expression.
    void load_text(qvCODE::qv_xml_elem* elem) override;
    tm_var* as_var() override { return this; }
    tm_sig* as_sig() override { return this; }
    tm_ref_sig* as_ref_sig() override { return this; }
    // tm_var::check; pass 1: "old" 0-86400 (then in ns), "sigtp" 0-2, "sigpr"
    // 1-9 for kind 2 (else precision 0), "gr" 0-4; pass 2: the class named by
    // "cl" must exist.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "sig"; }
    // Like tm_ref's when "nm" is the same in both maps; false when it
    // differs, since a renamed signal needs a restart.
    bool strip_live_attrs(std::map<std::string, std::string>& current,
                          std::map<std::string, std::string>& fresh) override;
    std::string& var_name() override { return name; }
    const std::string& var_name() const override { return name; }

    // The signal part: the object's path; its "nm" or the empty string; its
    // "res"; its options; its "un".
    std::string sig_title() const override;
    const std::string& caption() const override;
    const std::string* reserve_name() const override;
    bool has_option(unsigned mask) const override;
    unsigned set_option(bool on, unsigned mask) override;
    const std::string* unit() const override;

    // Both bases have name-like members: the signal's name is tm_sig::name,
    // the object's "nm" tm_ref::name.
    using tm_sig::name;
    // title() is the object's; the signal's title is sig_title().
    using tm_var::title;

    // "res": the reserve signal's name; null when empty.
    std::unique_ptr<std::string> res;
    // "un", interned; null when empty.
    const std::string* unit_text = nullptr;
    // "cl": the class name; null when empty.
    std::unique_ptr<std::string> class_name;

private:
    // The attributes as written, checked in pass 1 before they are narrowed.
    int kind_attr_ = 0;
    int precision_attr_ = 0;
    int group_attr_ = 0;
};

// "SIGS": the signal section. Loading it makes its unit set the one units
// are interned in.
class tm_struct : public tm_ref {
public:
    explicit tm_struct(tm_ref* parent) : tm_ref(parent) {}
    ~tm_struct() override;

    // tm_ref::load, then "calct" (seconds, kept in ms), "tbaddev" (default
    // 300) and "logrnm" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "calct" 0.001-10000 s, "tbaddev" 0-100000, "logrnm" 0-3; the
    // calculation period and the restart delay go to the core.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "SIGS"; }

    // CALC period, ms.
    unsigned int calc_ms = 0;
    // Seconds an object may stay not OK before it is restarted.
    int restart_s = 300;
    // The interned unit texts of this configuration.
    std::set<std::string> units;
    // Logging of identifiers the expression checks rename (0-3).
    unsigned char log_renamed = 0;

private:
    int log_renamed_attr_ = 0;
};

class tm_class_par;

// "sigClass": a signal class, registered with the core under its name in
// pass 1; its levels ("sigClPar" children) build the levels list.
class tm_class_ts : public tm_ref {
public:
    explicit tm_class_ts(tm_ref* parent) : tm_ref(parent) {}
    ~tm_class_ts() override;

    // tm_ref::load, then the twelve texts of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    tm_class_ts* as_class_ts() override { return this; }
    // Pass 1: "clnm" required and free of the characters the rule refuses,
    // "cltp", "cltxt0" and "cltxt1" required, the name registered once. Pass
    // 2: the levels list is closed and every level value must be unique.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "sigClass"; }
    // clnm + " - " + tm_ref::title().
    std::string title() const override;

    tm_sig_class record;
    // Level value -> its level object; only during the checks.
    std::multimap<double, tm_class_par*> level_objects;
};

// "sigClPar": one level of a signal class; loading it appends the level to
// its class's levels list.
class tm_class_par : public tm_ref {
public:
    explicit tm_class_par(tm_ref* parent) : tm_ref(parent) {}
    ~tm_class_par() override;

    // tm_ref::load; under a class, a "ref" element appends
    // {"vl":..,"ack":..} (with "beep", "rep" and "pause" when "clbeep" is
    // given) to the class's levels list and enters the level value.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the parent must be a "sigClass".
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "sigClPar"; }
};

// Splits an expression text into statements as "exp" does: carriage returns
// become line feeds, block comments ("/*" to "*/"; an unclosed one stays) and
// line comments ("//" to the end of the line) go, the rest is split at ";",
// each piece loses line breaks and surrounding blanks and tabs, and the
// non-empty pieces are appended to out in order.
void tm_split_statements(std::string text, std::list<std::string>& out);
