// The signal record tm_sig, one entry of the runtime core's signal table, and
// the signals the program makes by itself (tm_auto_sig: system, time and limit
// signals; tm_auto_sig_range: limit values derived from another signal). Also
// the signal-class record and the interning of unit texts. The signal
// definitions of conf.xml ("sig", app/tm_sigs.h) and the runtime core (its
// table, CALC, the stores) use them; drivers keep tm_sig pointers resolved in
// the configuration checks.
#pragma once

#include <array>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "muParser/tm_muds.h"
#include "qv/qv_ptr.h"

namespace mu {
class Parser;
}

class tm_auto_sig_range;

// One compiled expression per statement, in statement order; owns them.
typedef qvCODE::qv_ptr_set<std::list<mu::Parser*>> tm_sig_parsers;

// Options of a signal definition: bits of its object's flags, asked through
// tm_sig::has_option.
// Set by the expression checks on a non-command signal that reads a command.
constexpr unsigned tm_sig_opt_reads_command = 0x10;
// "vlmem": the value is kept in sigs.sqlite whenever it changes.
constexpr unsigned tm_sig_opt_vlmem = 0x20;
// "msrc": several objects may write the signal.
constexpr unsigned tm_sig_opt_msrc = 0x40;

// Signal kinds.
constexpr unsigned char tm_sig_kind_ts = 0;      // status (0/1)
constexpr unsigned char tm_sig_kind_ti_int = 1;  // integer measurement
constexpr unsigned char tm_sig_kind_ti = 2;      // real measurement

// Order of the limits block.
enum tm_sig_limit { tm_lim_max, tm_lim_am, tm_lim_wm, tm_lim_wml, tm_lim_aml, tm_lim_min, tm_lim_count };

// A signal class: the twelve texts in the order of tm_sig_class_attrs (name,
// type text, texts for 0, 1, 00, 11 and six further texts), then the levels
// list, a JSON array text ("" when the class has no levels). The runtime core
// keeps records by name; configured classes belong to their "sigClass"
// object, the six default limit classes to the core.
struct tm_sig_class {
    std::array<std::string, 12> texts;
    std::string levels;

    const std::string& name() const { return texts[0]; }
};
// The attribute of each text of a class: "clnm", "cltp", "cltxt0", "cltxt1",
// "cltxt00", "cltxt11", "cltxtQb", "cltxtQp", "cltxtQh", "cltxtQn", "cltxtQo",
// "cltxtQf".
extern const char* const tm_sig_class_attrs[12];
// The key under which the web client receives each text: "" for the name
// (the class is sent under it), then "tp", "v0", "v1", "v00", "v11", "Qb",
// "Qp", "Qh", "Qn", "Qo", "Qf".
extern const char* const tm_sig_class_keys[12];

// One signal. Owned by its definition object (a "sig") or by the runtime
// core's signal lists (tm_auto_sig). Built and wired on the loading thread
// during the configuration checks; afterwards value, input, published and
// last_update are read and written only under the core's signal_mutex
// (published under published_mutex), limits under tm_limits_lock, and every
// other field is only read.
class tm_sig {
public:
    // Empty name, no reserve, all three values 0 with aBAD | aINIT at the
    // program's start time, every pointer null and every number 0.
    tm_sig();
    virtual ~tm_sig();
    tm_sig(const tm_sig&) = delete;
    tm_sig& operator=(const tm_sig&) = delete;

    // The text that names the signal in messages: empty here; the definition
    // object's path for a "sig", the description for a program's own signal.
    virtual std::string title() const;
    // The description: the shared empty string here.
    virtual const std::string& caption() const;
    // The name of the reserve signal, or null (here always null).
    virtual const std::string* reserve_name() const;
    // Whether a bit of mask is among the signal's options (here never).
    virtual bool has_option(unsigned mask) const;
    // Sets (on) or clears the mask's options; the options afterwards. Here
    // nothing changes and 0 is returned.
    virtual unsigned set_option(bool on, unsigned mask);
    // The interned unit text, or null (here null).
    virtual const std::string* unit() const;
    // The signal itself when it is derived from another signal with an
    // index (a limit value signal); null otherwise.
    virtual tm_auto_sig_range* as_sig_range();

    // Whether candidate is a change against stored for this signal's kind
    // and precision (muds_changed).
    bool value_changed(const muDS& stored, const muDS& candidate) const;
    // The statements joined by ";"; empty without statements.
    void expression_text(std::string& out) const;

    // Unique in the signal table; for a "sig" the prefixed "var".
    std::string name;
    // Stands in while this signal's value is hand-entered, old or invalid and
    // the reserve's is not; set by the expression checks. Not owned.
    tm_sig* reserve;
    // The current value.
    muDS value;
    // The last value a producer delivered; the current value is formed from it.
    muDS input;
    // The value last published to news subscribers.
    muDS published;
    // The expression split into statements; null without one.
    std::unique_ptr<std::list<std::string>> statements;
    // One compiled expression per statement; built by the expression checks.
    std::unique_ptr<tm_sig_parsers> parsers;
    // Non-null marks an archived signal; the text belongs to the archives.
    std::unique_ptr<std::string> archive_id;
    // Monotonic ns of the last update applied to a signal with a time-out.
    long long last_update_ns;
    // ns without updates after which the value turns old; 0 never.
    long long old_timeout_ns;
    // 1 for a command signal.
    unsigned char command;
    // tm_sig_kind_ts, tm_sig_kind_ti_int or tm_sig_kind_ti.
    unsigned char kind;
    // Decimal digits of a real measurement (1 to 9), else 0.
    signed char precision;
    // 0 to 4, kept with the signal's description in the archives.
    signed char group;
    // Not owned; null without a class.
    tm_sig_class* sig_class;
    // Maximum, upper alarm, upper warning, lower warning, lower alarm,
    // minimum (tm_sig_limit order); measurements only, null without limits.
    std::unique_ptr<std::array<double, tm_lim_count>> limits;
};

// A signal the program makes by itself (system, time and limit signals).
// Owned by the runtime core's signal lists.
class tm_auto_sig : public tm_sig {
public:
    // A signal of that name and kind with the description and unit (unit may
    // be null); no statements, not archived (system and time signals).
    static tm_auto_sig* tm_auto_sig_simple(const std::string& name, const std::string& description,
                                           unsigned char kind, const std::string* unit);
    // No unit; a non-null statement becomes the signal's single statement as
    // it stands (it is not split at ";"); archived gives it an empty archive
    // id; group and class (may be null) as given (limit state signals).
    tm_auto_sig(const std::string& name, const std::string& description, unsigned char kind,
                const char* statement, bool archived, signed char group, tm_sig_class* sig_class);
    // The same with a unit, without group or class.
    tm_auto_sig(const std::string& name, const std::string& description, unsigned char kind,
                const char* statement, const std::string* unit, bool archived);
    ~tm_auto_sig() override;

    // The description.
    std::string title() const override;
    const std::string& caption() const override;
    const std::string* unit() const override;

    std::string description;
    // Interned, not owned; may be null.
    const std::string* unit_text;
    // Set by the runtime core on the time signals the configuration uses.
    int used;
};

// A signal derived from another signal with an index: the limit value
// signals. Owned by the runtime core's limit signal list.
class tm_auto_sig_range : public tm_auto_sig {
public:
    // Kind and unit of the source, archived when the source is, no
    // statements.
    tm_auto_sig_range(const std::string& name, const std::string& description, tm_sig* source, int index);
    ~tm_auto_sig_range() override;

    tm_auto_sig_range* as_sig_range() override { return this; }

    // Not owned.
    tm_sig* source;
    int index;
};

// Unit texts are interned: a signal keeps a pointer to the stored copy.
// These run on the loading thread only, under tm_config_mutex.

// The stored copy of text in the unit set in force (that of the signal
// section loaded last), inserted when absent. Without a set in force a
// process-wide set takes the text. The pointer lives as long as its set.
const std::string* tm_intern_unit(const std::string& text);
// Makes set (owned by a signal section) the one tm_intern_unit fills.
void tm_use_unit_set(std::set<std::string>* set);
// Called as the owner of set goes: when set is in force, none is any more.
void tm_forget_unit_set(const std::set<std::string>* set);
