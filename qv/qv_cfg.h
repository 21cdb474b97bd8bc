// Key=value settings files (all.cfg, sys.cfg, users.cfg): qv_cfg reads one
// file at construction, answers typed lookups with defaults that can be
// written back, and rewrites the file only when something changed. The line
// parser qv_ParseKeyValues also reads other key=value texts: the limits text,
// the headers of the main/reserve pair's messages and web login parameters.
#pragma once

#include <string>

#include "qv/qv_str_map.h"

namespace qvCODE {

// Adds the entries of text to map without clearing it. Lines are separated by
// CR, LF or any run of them; a line beginning with "#" is a comment; the key
// is everything before the first "=", the value everything after it (no "=":
// an empty value); nothing is trimmed. The first non-empty value of a key
// wins: a later line replaces only an empty one.
void qv_ParseKeyValues(const std::string& text, qv_str_map& map);
// The line scanner under both settings and catalogue parsers: skips the CR
// and LF characters at pos, puts the text up to the next CR, LF or the end
// into line and moves pos past it. False, with line untouched, when nothing
// but line ends remain.
bool qv_NextLine(const std::string& text, size_t& pos, std::string& line);

// One settings file in memory. Owned by whoever reads the settings; used by
// one thread at a time (owners that share one guard it with their own lock).
// A key whose value is empty counts as missing for every getter.
class qv_cfg {
public:
    // name null: the executable's path with ".cfg" in place of its extension;
    // a bare name: that file in the executable's folder (no extension added);
    // anything else: used as it is. A missing or empty file gives an empty
    // object. Throws the int 0 when an existing non-empty file reads as
    // nothing.
    explicit qv_cfg(const char* name);
    virtual ~qv_cfg();
    qv_cfg(const qv_cfg&) = delete;
    qv_cfg& operator=(const qv_cfg&) = delete;

    const std::string& path() const { return path_; }
    // The key's value, or an empty text when absent (nothing is inserted).
    const std::string& value(const std::string& key) const { return entries_.get(key); }
    // True after a change that no save has written yet.
    bool changed() const { return changed_; }

    // The value when non-empty; otherwise def, first stored with the setter
    // when store is set, so that the next save writes it.
    std::string get_string(const std::string& key, const std::string& def, bool store);
    // atoi / atof of a non-empty value. A value that does not begin with a
    // number ("abc") gives def with a warning in the default log that names
    // the file, the key and the text; it is never replaced by def, so the
    // file keeps the user's text.
    int get_int(const std::string& key, int def, bool store);
    double get_double(const std::string& key, double def, bool store);

    // Inserts a missing key or replaces a value that differs; only those two
    // mark the object changed.
    void set_string(const std::string& key, const std::string& value);
    void set_int(const std::string& key, int value);        // "%d"
    void set_double(const std::string& key, double value);  // qv_DoubleToText(value, 2)
    // Erases the key and marks the object changed, also when it was absent.
    void remove(const std::string& key);

    // True when unchanged, or when the file was rewritten: one "key=value\n"
    // per entry in key order. The text goes to a temporary file beside the
    // target, is synced to disk and renamed over it, so a power cut leaves
    // either the old file or the new one, never a truncated one. False when
    // any step fails; the object then stays changed and the old file stays.
    bool save();

private:
    // Whether v, the value of key, begins with an integer (or any number);
    // warns when it does not.
    bool is_number(const std::string& key, const std::string& v, bool integer) const;

    std::string path_;
    qv_str_map entries_;
    bool changed_ = false;
};

}  // namespace qvCODE
