// qv_json_read, the pull reader behind every JSON text of the system:
// parameter files, the alias file, message catalogues, plug-in descriptions
// and messages, web requests and script data. The caller walks the text with
// calls that mirror the structure it expects; no tree is built.
#pragma once

#include <memory>

#include "qv/qv_exception.h"

namespace qvCODE {

// Reads a NUL-terminated text in place; the caller keeps the text alive and
// unchanged while the reader is set on it. Each name and value is copied into
// a buffer of fixed size (longer ones are cut without an error), so nothing is
// allocated after construction. Bad input throws qv_exception_json by value
// with one of the fixed texts below; the reader then stands where scanning
// stopped, and the caller abandons the text and reports mark(), error_row()
// and error_col() with the message.
//
// Typical walk:
//   array_begin(); while (has_next()) { obj_begin(); while (has_next()) {
//     next_param(); if (is_param("id")) next_value(); else skip(); }
//     obj_end(); } array_end();
//
// Owned by one thread at a time; no locks.
class qv_json_read {
public:
    // Kinds that has_next() stores in next_kind().
    enum {
        kind_end = 0,         // end of the text
        kind_value = 1,       // a string (or, in the plug-in's reader, a comma or a bare value)
        kind_object = 2,      // an opening brace
        kind_array = 3,       // an opening bracket
        kind_object_end = 4,  // a closing brace
        kind_array_end = 5,   // a closing bracket
    };

    // name_max and value_max are the buffer capacities in bytes; values below
    // 1 count as 1. A null text reads as an empty one.
    qv_json_read(const char* text, int name_max, int value_max);
    virtual ~qv_json_read();
    qv_json_read(const qv_json_read&) = delete;
    qv_json_read& operator=(const qv_json_read&) = delete;

    // Starts over on text (null reads as empty): position, mark and the begun
    // counters go to 0; the buffers keep their contents.
    void set_text(const char* text);
    // Starts over on the same text.
    void rewind();

    // Moves over any characters to the next '{' and past it.
    // Throws "obj_begin: '{' not found" at the end of the text.
    void obj_begin();
    // The same for '[', with "array_begin: '[' not found".
    void array_begin();
    // Moves just past the '}' that closes the current object, passing nested
    // objects and strings whole. Throws "obj_end: '}' not found" at the end of
    // the text, and at once when no object was begun since the text was set.
    void obj_end();
    // The same for ']', with "array_end: ']' not found".
    void array_end();

    // Looks ahead without moving: true when a string, an object or an array
    // comes before the next closing brace or bracket, false at a closing one
    // or at the end of the text. Other characters (bare values, colons,
    // commas) are passed over, so after array_begin() on [1,2,3] the answer is
    // false. The plug-in's reader answers true (kind_value) at a comma too,
    // and at a bare value that begins at the position (after array_begin()).
    // Sets next_kind().
    bool has_next();
    int next_kind() const { return next_kind_; }

    // Reads the next member name into name() and returns the new position,
    // just after the name's closing quote. Throws "next_param: '\"' not found"
    // when something other than blanks and commas comes before the quote,
    // "next_param: unexpected char" at a colon or blank inside the name (mark
    // on it), "next_param: unexpected end json" at the end of the text.
    // Strings (names and values) know the escapes \" \\ \b \f \n \r \t and
    // \uXXXX (written as UTF-8, each on its own; \u0000 gives nothing); any
    // other escape, \/ too, throws "escape err " followed by one backslash.
    // A cut may fall inside the bytes of a UTF-8 sequence.
    int next_param();
    // Moves over blanks and commas to the ':' and past it, then read_value().
    // Throws "next_value: ':' not found" (mark on the offending character).
    const char* next_value();
    // Reads a quoted string or a bare token (numbers, true, false, null as
    // their text, unchecked) into value() and returns it. A bare token ends
    // before a comma, blank, ']' or '}' and the position stays there. Throws
    // "next_value: unexpected end json" when the text ends first. Leaves
    // mark() as it was.
    const char* read_value();
    // Passes over one value: after next_param() the member's value whatever
    // its kind; otherwise the string, token, object or array at the position.
    // Throws "skip: unexpected char" at a closing brace or bracket (nothing to
    // pass) and "skip: unexpected end json" at the end of the text, with the
    // mark where scanning stopped.
    void skip();

    bool is_param(const char* text) const;
    bool is_value(const char* text) const;
    // The last value read was quoted.
    bool value_is_string() const { return value_is_string_; }
    // The last member name and value, NUL-terminated, cut at their capacities.
    const char* name() const { return name_.get(); }
    const char* value() const { return value_.get(); }
    int name_max() const { return name_max_; }
    int value_max() const { return value_max_; }

    // Index of the next character to read.
    int position() const { return position_; }
    // Where the last operation started, or where a failed one met the wrong
    // character; error texts print it.
    int mark() const { return mark_; }
    // 1 + the line feeds before mark().
    int error_row() const;
    // 1 + the characters between the last line feed or carriage return before
    // mark() and mark().
    int error_col() const;

protected:
    // next_at_comma selects the plug-in's has_next(); see qv_json_read_plugin.
    qv_json_read(const char* text, int name_max, int value_max, bool next_at_comma);

private:
    // Reads string contents from just after the opening quote to just after
    // the closing one into buf (at most max bytes kept). False when the text
    // ends first. In a name a colon or blank throws "next_param: unexpected char".
    bool read_string(char* buf, int max, bool in_name);
    void close_level(char open, char close, int begun, const char* not_found);
    // Sets the mark and moves over blanks and commas to target and past it.
    void pass_to(char target, const char* end_err, const char* not_found);
    void begin(char open, const char* not_found);

    int position_ = 0;
    int mark_ = 0;
    int arrays_begun_ = 0;
    int objects_begun_ = 0;
    const char* text_;
    std::unique_ptr<char[]> name_;
    std::unique_ptr<char[]> value_;
    char escape_[8];  // UTF-8 bytes of the last \u escape
    int name_max_;
    int value_max_;
    int next_kind_ = kind_end;
    bool value_is_string_ = false;
    const bool next_at_comma_;
};

// The reader of the plug-in programs, the same code with one difference:
// has_next() also answers true (kind_value) at a comma and at a bare value, so
// that arrays of bare values such as [1,2,3] and [7] can be walked with
// has_next() and read_value(). The plug-in constructs only this type.
class qv_json_read_plugin : public qv_json_read {
public:
    qv_json_read_plugin(const char* text, int name_max, int value_max)
        : qv_json_read(text, name_max, value_max, true) {}
};

}  // namespace qvCODE
