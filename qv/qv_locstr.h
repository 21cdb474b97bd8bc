// Message catalogues of the current locale: the texts that the server, the
// runtime core and the configuration checks show to people, looked up by key
// with a built-in default. qv_locstr is the key=value catalogue
// "svr_<locale>.cfg" (comments, continuation lines); qv_locmsg is the JSON
// table "svr_<locale>.json", which also builds the library's standard
// operation messages with "%name%" placeholders and the system error text.
// Each exists once per process (qv_LocStr, qv_LocMsg); both are filled at
// start, before the worker threads run, and only read afterwards, so they
// have no lock.
#pragma once

#include <map>
#include <string>

#include "qv/qv_str_map.h"

namespace qvCODE {

class qv_json_read;

// The locale code kept in the file "curloc" (its first 5 bytes, trailing
// blanks and line ends dropped). When the file is missing or gives an empty
// code, "RU" is written into it and returned.
std::string qv_ReadLocale(const std::string& curloc_path);

// The key=value catalogue. A missing key reads as an empty text.
class qv_locstr {
public:
    // Line parser of catalogue texts. Lines are the runs between CR and LF
    // characters (empty lines vanish); "#" starts a comment line; a line that
    // begins with a backslash continues the previous text: the backslash
    // becomes a line feed, the result is left in line and on_continuation is
    // called. Any other line is split at its first "=" into key and value
    // (nothing trimmed; no "=": an empty value); a value that is not valid
    // UTF-8 becomes key + " not UTF-8"; then on_pair is called.
    class t_sParser {
    public:
        t_sParser() = default;
        virtual ~t_sParser() = default;
        void parse(const std::string& text);
        virtual void on_pair() {}
        virtual void on_continuation() {}

        std::string key;
        std::string value;
        std::string line;
    };

    // Empties the catalogue, then reads path. False when the file is missing
    // or cannot be read; an empty file gives true with the locale unchanged.
    // The first non-empty text of a key wins.
    bool load(const std::string& locale, const std::string& path);
    // The locale of the last successful load of a non-empty file.
    const std::string& lang() const { return locale_; }
    const qv_str_map& entries() const { return entries_; }
    // Replaces the first occurrence of placeholder in text by value; nothing
    // when the placeholder is empty or absent.
    static void set_par(std::string& text, const std::string& placeholder, const std::string& value);

private:
    friend class t_par_parser;
    qv_str_map entries_;
    std::string locale_;
};

// Fills a qv_locstr: a pair is stored unless the key already has a non-empty
// text; a continuation is appended to the text that the last stored pair set
// (and ignored before the first one).
class t_par_parser : public qv_locstr::t_sParser {
public:
    explicit t_par_parser(qv_locstr* target) : target_(target) {}
    void on_pair() override;
    void on_continuation() override;

private:
    std::string* last_value_ = nullptr;
    qv_locstr* target_;
};

// The JSON message table. Every text operation returns a new string or
// appends to a given one; a missing key gives "<" + key + ">: " + def. Keys
// and defaults are C strings; a null default reads as empty.
class qv_locmsg {
public:
    // Empties the table and reads path: one object of name/text members
    // (names cut to 100 bytes, texts to 2048). A repeated name keeps its first
    // text and appends "\n", json_position, " repeat " and the name to errors.
    // False when the file is missing, empty or unreadable, and when it is not
    // well-formed: then json_position and the reader's message are appended
    // to errors and the table stays empty, so every text falls back to its
    // default; the caller writes errors as an ERR line.
    bool load_json(const std::string& locale, const std::string& path, std::string& errors);
    // The same on a text already read (up to its first NUL); the locale is
    // left as it is.
    bool read_json(const std::string& text, std::string& errors);
    // The locale given to the last load.
    const std::string& lang() const { return locale_; }

    std::string text(const char* key, const char* def) const;
    // "<" + key + ">: " + (the key's text, or def).
    std::string text_prefixed(const char* key, const char* def) const;
    // Appends text (prefix clear) or text_prefixed (prefix set).
    void append_text(std::string& out, bool prefix, const char* key, const char* def) const;

    // text with placeholders filled. The list is name, value, name, value,
    // ..., nullptr; for each pair in order the first occurrence of the name is
    // replaced, each search starting again at the beginning, so a placeholder
    // used twice takes two pairs.
    std::string format(const char* key, const char* def, ...) const __attribute__((sentinel));
    std::string format_prefixed(const char* key, const char* def, ...) const __attribute__((sentinel));
    // Appends text and fills the placeholders within the appended part only.
    void append_format(std::string& out, const char* key, const char* def, ...) const
        __attribute__((sentinel));
    void append_format_prefixed(std::string& out, const char* key, const char* def, ...) const
        __attribute__((sentinel));

    // Appends "json: pos %d, row %d, col %d. " with the reader's mark, row and column.
    static void json_position(const qv_json_read& reader, std::string& out);
    // Appends subject + "\n" + qv_StrError(error_number).
    static void add_errno_text(const std::string& subject, std::string& out, int error_number);
    static void add_errno_text_now(const std::string& subject, std::string& out);
    // "--- " + text + " ---------------------------------"
    static std::string banner_dash(const std::string& text);
    // "=== " + text + " ================================="
    static std::string banner_eq(const std::string& text);

    // Standard operation messages. Those that end in the system error text
    // read errno first, before anything can change it.
    std::string file_rename_err(const std::string& from, const std::string& to) const;
    std::string file_copy_err(const std::string& from, const std::string& to) const;
    std::string start_pause(const std::string& prefix, int seconds) const;
    std::string file_deleted(const std::string& path) const;
    std::string start_text() const;
    std::string stop_text() const;
    std::string start_banner(const std::string& prefix) const;
    std::string stop_banner(const std::string& prefix) const;
    std::string process_ret(int code, const std::string& subject) const;
    std::string process_close_err(int code) const;
    std::string file_read_err(const std::string& path) const;
    std::string file_write_err(const std::string& path) const;
    std::string file_del_err(const std::string& path) const;
    std::string file_find_err(const std::string& path) const;
    std::string dir_find_err(const std::string& path) const;
    std::string dir_mk_err(const std::string& path) const;
    std::string process_open_err(const std::string& command) const;

private:
    // Text of key, or null when missing.
    const std::string* find(const char* key) const;
    std::string path_error(int error_number, const char* key, const char* def, const std::string& path) const;
    std::string two_path_error(int error_number, const char* key, const char* def, const std::string& from,
                               const std::string& to) const;

    std::map<std::string, std::string> entries_;
    std::string locale_;
};

// The process's catalogues, built on first use, destroyed at exit.
qv_locstr& qv_LocStr();
qv_locmsg& qv_LocMsg();

}  // namespace qvCODE

// The catalogue's text for key, or its shared empty text when the key is
// missing (or null).
const std::string& tm_catalog_text(const qvCODE::qv_locstr& catalogue, const char* key);
