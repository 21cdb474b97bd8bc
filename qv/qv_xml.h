// The XML reader behind every XML text of the system (conf.xml, users.xml,
// ".ini" documents): qv_inixml walks a document over expat and reports the
// elements under a path prefix to a qv_xml_client, which reads attributes
// through the typed getters of qv_xml_elem. qv_inixml::replace_elem rewrites
// or inserts one element of a document and saves it; qv_XmlCompare walks two
// documents in lock-step for a qv_xmlcmp_client to judge element by element.
//
// Every parser is made with expat's protections kept: no external entity is
// ever loaded, parameter entities are not parsed, and entity expansion is
// limited, since configurations also arrive through the web.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvCODE {

// The element of the current client call: its tag and attributes, its text,
// its byte positions in the document and its path. The reader owns it and
// passes it to every call; clients read it during the call only.
class qv_xml_elem {
public:
    // Tag of the element of the current call.
    std::string tag;
    // Attributes of the most recently started element.
    std::map<std::string, std::string> attrs;
    // Always empty: the value of an absent attribute.
    std::string empty;
    // The last lookup found no such attribute.
    bool missing = false;
    // Character data since the last start tag, trimmed at the end tag.
    std::string text;
    // Byte index of the most recently started element's start tag.
    int pos_begin = 0;
    // Byte index just after the start tag (at a start) or the end tag (at an end).
    int pos_end = 0;
    // 0 at a start; at an end the byte index of the end tag (of the tag itself
    // for an empty-element tag).
    int pos_end_tag = 0;
    // Tags from the outermost element to the current one, joined by "/".
    std::string path;
    // The line of the most recently started element's start tag (from 1).
    int line = 0;
    // The attributes read as numbers since the last start tag whose values
    // hold none ("yes", "x", " "; an empty value reads 0 without a note),
    // each once, as name and value. The number getters note them; the reader
    // clears them at every start tag; a client may report them.
    std::vector<std::pair<std::string, std::string>> not_numbers;

    // Attribute getters. All but has_attr set missing to whether the element
    // lacks the attribute. Values are as expat delivered them: entities
    // resolved, UTF-8.

    // The value, or a reference to empty when absent.
    const std::string& find_attr(const std::string& name);
    const std::string& attr(const char* name);
    // A copy of the value (empty values included), or of def when absent
    // (a null def gives "").
    std::string attr_str_def(const char* name, const char* def);
    // The decimal reading of the value and, when that gives 0, its
    // hexadecimal reading (an optional "0x"): "42" 42, "0x1F" 31, "FF" 255,
    // "1F" 1, "abc" 2748, "-0x10" -16, "0.5" 0; empty or absent 0. Readings
    // beyond the int range saturate at its ends ("FFFFFFFF" 2147483647). A
    // value that neither reading can begin ("yes") gives 0 and is noted in
    // not_numbers.
    int attr_int(const char* name);
    // attr_int of the value (an empty value gives 0), or def when absent.
    int attr_int_def(const char* name, int def);
    // atof of the value ("abc" gives 0.0, noted in not_numbers); 0.0 when
    // absent.
    double attr_double(const char* name);
    // attr_double of the value, or def when absent.
    double attr_double_def(const char* name, double def);
    // True when present; leaves missing as it was.
    bool has_attr(const char* name) const;
    // The missing flag of the last lookup.
    bool attr_missing() const { return missing; }

    // Presence and value masks of optional flags. Unless the last lookup
    // missed, ORs mask into *present, and into *value too when flag is set.
    void mark_bit(int* present, int* value, bool flag, int mask);
    // mark_bit with the flag attr_int(name) != 0; an absent attribute leaves
    // both masks untouched.
    void attr_bit(int* present, int* value, const char* name, int mask);
    void mark_bit8(uint8_t* present, uint8_t* value, bool flag, uint8_t mask);
    void attr_bit8(uint8_t* present, uint8_t* value, const char* name, uint8_t mask);

private:
    // Notes the attribute in not_numbers unless its value is empty.
    void note_not_number(const char* name, const std::string& value);
};

// Receives the elements of a parse, on the thread that called
// qv_inixml::parse. The reader never deletes a client, so the destructor is
// protected and not virtual. A client may throw to end the parse (see parse).
class qv_xml_client {
public:
    // At a start tag: tag, attrs, path and the start-tag positions are set.
    virtual void load(qv_xml_elem* elem) = 0;
    // At an end tag, when the element's trimmed text is not empty.
    virtual void load_text(qv_xml_elem* elem) { (void)elem; }
    // At every end tag, after load_text.
    virtual void load_end(qv_xml_elem* elem) { (void)elem; }

protected:
    qv_xml_client() = default;
    qv_xml_client(const qv_xml_client&) = default;
    qv_xml_client& operator=(const qv_xml_client&) = default;
    ~qv_xml_client() = default;
};

// Finds the byte positions that qv_inixml::replace_elem needs: the first
// element with the target path and the end tag of the first element with the
// parent path. -1 means not seen.
class qv_temp_xml_client : public qv_xml_client {
public:
    qv_temp_xml_client(const std::string& target, const std::string& parent)
        : target_path(target), parent_path(parent) {}
    void load(qv_xml_elem* elem) override;
    void load_end(qv_xml_elem* elem) override;

    std::string target_path;
    std::string parent_path;
    int begin = -1;           // start tag of the target
    int end = -1;             // just after the target's end tag
    int parent_end_tag = -1;  // the parent's end tag (or its empty-element tag)
    int parent_end = -1;      // just after it
};

// What the pieces of a parse cost expat: the calls, and the bytes it scanned
// in them (each piece, and again what it still held of an unfinished token).
struct qv_xml_feed_stats {
    int64_t calls = 0;
    int64_t scanned = 0;
};

// Reads one XML document, from a file in pieces or from a text in memory.
// Owned by one thread at a time; no locks. Each parse makes and frees its own
// expat parser.
class qv_inixml {
public:
    // is_file: source is a file name that parse reads piece by piece.
    // Otherwise source is the text itself, kept by pointer: it must outlive
    // the reader and stay unchanged while it is parsed. Either way expat gets
    // pieces of chunk bytes, larger while it holds a token that has not ended
    // (as large as what it holds), so that a long comment or attribute costs
    // time in proportion to its size. A chunk below 1 counts as 5000.
    qv_inixml(const std::string& source, int chunk, bool is_file);
    // With is_file the file is loaded into a text the reader owns: a null
    // file means the executable's path with ".ini" for its extension, a bare
    // name one in the executable's folder. A missing file is created with
    // default_text (null: "<ini>\r\n</ini>\r\n"), and so is an empty one.
    // Without is_file *file is the text, kept by pointer as above. chunk is
    // 5000. Throws qv_exception with "не удалось открыть файл " or
    // "не удалось прочитать файл " followed by the name and the error text.
    qv_inixml(const std::string* file, bool is_file, const char* default_text);
    virtual ~qv_inixml();
    qv_inixml(const qv_inixml&) = delete;
    qv_inixml& operator=(const qv_inixml&) = delete;

    // Reports to client (null: none) every element from the first whose path
    // begins with prefix (a plain string prefix: "REF" also matches "REFs";
    // "" or null match all) until the end of the element whose path equals
    // it. True when the whole document passed. False otherwise, with the
    // reason in error_text(): "Couldn't allocate memory for parser", the
    // error-number text of a file that cannot be opened or read, "the file
    // is empty: " + the file's name,
    // "Parse error at line N: <expat's reason>", or "Parse error at line N:
    // elements nested deeper than 1000 levels". A client's exception ends
    // the parse: a qv_exception appends its text to error_text() (after a
    // blank when that is not empty), any other " Неожиданная ошибка". Never
    // throws; error_text() is not cleared by a new parse.
    bool parse(const char* prefix, qv_xml_client* client);
    const std::string& error_text() const;
    // The pieces of the last parse.
    const qv_xml_feed_stats& feed_stats() const;
    // The document text; null when the reader reads a file in pieces.
    const std::string* text() const;

    // Replaces the first element with the given path ("a/b/c") by new_text,
    // which holds the whole element with the line break after it; without
    // one, inserts new_text before the end tag of its parent ("a/b"). An
    // empty-element parent ("<b/>") is opened to hold it. The reader's text
    // changes (a caller's text is copied first and left as it was) and, for
    // a reader of a file, the file is replaced through a temporary file
    // beside it and a rename, never rewritten in place. Throws qv_exception
    // when the text is not in memory, the document does not parse, the
    // parent is not found ("позиция родительского элемента 0: " + parent path),
    // or the file cannot be saved ("не удалось открыть файл " /
    // "не удалось сохранить файл " + name + error text).
    void replace_elem(const char* path, const char* new_text);

private:
    struct tstate;
    std::unique_ptr<tstate> state_;
};

// An element of a comparison: tag, attributes and trimmed text (the
// positions and path stay unset), and how often the comparison stood on it.
class qv_xmlcmp_elem : public qv_xml_elem {
public:
    int visits = 0;
};

// One side of a comparison. The caller owns it and the text; the text must
// outlive the comparison. stack holds the ancestors and the current element
// (its last one).
class qv_xmlcmp_doc {
public:
    qv_xmlcmp_doc(const std::string* doc_text, const char* root_tag)
        : text(doc_text), root(root_tag ? root_tag : "") {}

    const std::string* text;
    // Elements before this tag starts are passed over.
    std::string root;
    std::list<qv_xmlcmp_elem> stack;
    // Elements open since the root tag.
    int depth = 0;
};

// Judges the current elements of two documents; holds the documents itself.
class qv_xmlcmp_client {
public:
    // False ends the comparison as unequal.
    virtual bool compare() = 0;

protected:
    ~qv_xmlcmp_client() = default;
};

// Walks a and b one event at a time, each start tag and each end tag of
// their root elements, calling client.compare() at every step: at a start
// the current element has visits 0 and no text, at its end visits >= 1 and
// its trimmed text. True when both documents end together without a false
// compare (two documents without the root tag compare true at once); false
// when one ends first, on a parse error or on a false compare. Never throws
// for document errors; the stacks are reset at the start.
bool qv_XmlCompare(qv_xmlcmp_doc& a, qv_xmlcmp_doc& b, qv_xmlcmp_client& client);

}  // namespace qvCODE
