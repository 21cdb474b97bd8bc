#include "qv/qv_xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The system's expat is built with DTD support; its header declares the
// entity-expansion limits only under this macro.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"

namespace qvCODE {

namespace {

const char* const blanks = " \t\v";
const char* const line_breaks = "\r\n";
const char* const white = " \t\v\r\n";

// Entity expansion may not grow a document beyond this many bytes at more
// than expat's default amplification; a router has little memory to spare.
const unsigned long long expansion_threshold = 1024 * 1024;
const float expansion_factor = 100.0f;

// A parser for UTF-8 with expat's protections made explicit: no handler for
// external entities is ever set, so none is loaded; parameter entities are
// not parsed; entity expansion is bounded. Null when out of memory.
XML_Parser make_parser() {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) return nullptr;
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4)
    XML_SetBillionLaughsAttackProtectionActivationThreshold(p, expansion_threshold);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, expansion_factor);
#endif
    return p;
}

struct parser_holder {
    explicit parser_holder(XML_Parser parser) : p(parser) {}
    ~parser_holder() {
        if (p) XML_ParserFree(p);
    }
    parser_holder(const parser_holder&) = delete;
    parser_holder& operator=(const parser_holder&) = delete;
    XML_Parser p;
};

int clamp_long(long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The element's text at its end tag: blanks and tabs go from the front, then
// line breaks, so a break after the start tag goes while the first line
// keeps its indentation; trailing white space goes unless the text holds
// nothing else.
void trim_element_text(std::string& text) {
    qv_TrimLeftSet(text, blanks);
    qv_TrimLeftSet(text, line_breaks);
    const size_t last = text.find_last_not_of(white);
    if (last != std::string::npos) text.erase(last + 1);
}

const std::string default_ini = "<ini>\r\n</ini>\r\n";

// Deeper documents are refused: no configuration nests like that, and the
// walks over an object's ancestors would take minutes.
const int max_depth = 1000;

// Bytes of a token that expat has not finished after fed bytes: it scans
// them again with the next piece. Before expat can tell, all of them.
int64_t unfinished(XML_Parser p, int64_t fed) {
    const int64_t at = static_cast<int64_t>(XML_GetCurrentByteIndex(p));
    return at < 0 || at > fed ? fed : fed - at;
}

}  // namespace

// ---- qv_xml_elem ----

const std::string& qv_xml_elem::find_attr(const std::string& name) {
    const auto it = attrs.find(name);
    missing = it == attrs.end();
    return missing ? empty : it->second;
}

const std::string& qv_xml_elem::attr(const char* name) {
    return find_attr(name ? name : "");
}

std::string qv_xml_elem::attr_str_def(const char* name, const char* def) {
    const std::string& v = attr(name);
    if (missing) return def ? def : "";
    return v;
}

void qv_xml_elem::note_not_number(const char* name, const std::string& value) {
    if (value.empty()) return;
    for (const auto& n : not_numbers) {
        if (n.first == name) return;
    }
    not_numbers.emplace_back(name, value);
}

int qv_xml_elem::attr_int(const char* name) {
    const std::string& value = attr(name);
    const char* v = value.c_str();
    // strtol in place of atoi: the same readings with defined overflow, equal
    // on every word size.
    char* end = nullptr;
    int n = clamp_long(std::strtol(v, &end, 10));
    bool read = end != v;
    if (n == 0) {
        n = clamp_long(std::strtol(v, &end, 16));
        read = read || end != v;
    }
    if (!read && !missing) note_not_number(name, value);
    return n;
}

int qv_xml_elem::attr_int_def(const char* name, int def) {
    const int n = attr_int(name);
    return missing ? def : n;
}

double qv_xml_elem::attr_double(const char* name) {
    const std::string& value = attr(name);
    char* end = nullptr;
    const double d = std::strtod(value.c_str(), &end);
    if (end == value.c_str() && !missing) note_not_number(name, value);
    return d;
}

double qv_xml_elem::attr_double_def(const char* name, double def) {
    const double d = attr_double(name);
    return missing ? def : d;
}

bool qv_xml_elem::has_attr(const char* name) const {
    return attrs.count(name ? name : "") != 0;
}

namespace {

template <class T>
void mark_masks(bool missing, T* present, T* value, bool flag, T mask) {
    if (missing) return;
    *present |= mask;
    if (flag) *value |= mask;
}

}  // namespace

void qv_xml_elem::mark_bit(int* present, int* value, bool flag, int mask) {
    mark_masks(missing, present, value, flag, mask);
}

void qv_xml_elem::attr_bit(int* present, int* value, const char* name, int mask) {
    const bool flag = attr_int(name) != 0;
    mark_masks(missing, present, value, flag, mask);
}

void qv_xml_elem::mark_bit8(uint8_t* present, uint8_t* value, bool flag, uint8_t mask) {
    mark_masks(missing, present, value, flag, mask);
}

void qv_xml_elem::attr_bit8(uint8_t* present, uint8_t* value, const char* name, uint8_t mask) {
    const bool flag = attr_int(name) != 0;
    mark_masks(missing, present, value, flag, mask);
}

// ---- qv_temp_xml_client ----

void qv_temp_xml_client::load(qv_xml_elem* elem) {
    if (begin < 0 && elem->path == target_path) begin = elem->pos_begin;
}

void qv_temp_xml_client::load_end(qv_xml_elem* elem) {
    if (parent_end_tag < 0 && elem->path == parent_path) {
        parent_end_tag = elem->pos_end_tag;
        parent_end = elem->pos_end;
    } else if (end < 0 && elem->path == target_path) {
        end = elem->pos_end;
    }
}

// ---- qv_inixml ----

struct qv_inixml::tstate {
    int chunk = 5000;
    const std::string* text = nullptr;
    std::string prefix;
    qv_xml_elem elem;
    qv_xml_client* client = nullptr;
    XML_Parser parser = nullptr;
    std::string file_name;
    bool active = false;
    std::unique_ptr<std::string> owned_text;
    std::string error_text;

    // The start tag last seen, to tell an empty-element tag at its end.
    long last_start_begin = 0;
    long last_start_end = -1;
    // A client's exception, kept until expat has returned: it may not pass
    // through expat's C frames.
    bool client_failed = false;
    // The reader stopped the parse itself; error_text says why.
    bool refused = false;
    // Open elements.
    int depth = 0;
    // What the pieces of the last parse cost expat.
    qv_xml_feed_stats stats;

    void fail_from_client(const char* what) {
        if (!client_failed) {
            if (what) {
                if (!error_text.empty()) error_text += " ";
                error_text += what;
            } else {
                error_text += " Неожиданная ошибка";
            }
        }
        client_failed = true;
        XML_StopParser(parser, XML_FALSE);
    }

    void on_start(const char* name, const char** atts);
    void on_text(const char* s, int len);
    void on_end(const char* name);
    // The size of the next piece of at most left bytes after fed bytes:
    // chunk, or as much as expat holds of an unfinished token, so that a
    // large token is scanned a bounded number of times, not once per chunk.
    int next_piece(int64_t fed, int64_t left);
    // One piece to expat; data null: the piece is in expat's buffer.
    bool feed(const char* data, int len, int64_t fed, bool final);
    bool parse_text();
    bool parse_file();

    // Runs one step of the walk; a client's exception becomes the parse's
    // error and stops it.
    template <class Fn>
    static void guarded(void* user, Fn fn);
    static void XMLCALL start_handler(void* user, const char* name, const char** atts);
    static void XMLCALL text_handler(void* user, const char* s, int len);
    static void XMLCALL end_handler(void* user, const char* name);
};

void qv_inixml::tstate::on_start(const char* name, const char** atts) {
    if (++depth > max_depth) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "Parse error at line %d: elements nested deeper than %d levels",
                      static_cast<int>(XML_GetCurrentLineNumber(parser)), max_depth);
        error_text = buf;
        refused = true;
        XML_StopParser(parser, XML_FALSE);
        return;
    }
    if (!elem.path.empty()) elem.path += "/";
    elem.path += name;
    if (elem.path.compare(0, prefix.size(), prefix) == 0) active = true;
    const long index = static_cast<long>(XML_GetCurrentByteIndex(parser));
    last_start_begin = index;
    last_start_end = index + XML_GetCurrentByteCount(parser);
    if (!active || !client) return;
    elem.attrs.clear();
    elem.not_numbers.clear();
    elem.line = static_cast<int>(XML_GetCurrentLineNumber(parser));
    elem.text.clear();
    elem.tag = name;
    elem.pos_begin = static_cast<int>(last_start_begin);
    elem.pos_end = static_cast<int>(last_start_end);
    elem.pos_end_tag = 0;
    for (const char** a = atts; a[0] && a[1]; a += 2) elem.attrs[a[0]] = a[1];
    client->load(&elem);
}

void qv_inixml::tstate::on_text(const char* s, int len) {
    if (active && client) elem.text.append(s, static_cast<size_t>(len));
}

void qv_inixml::tstate::on_end(const char* name) {
    if (active && client) {
        const long index = static_cast<long>(XML_GetCurrentByteIndex(parser));
        const int count = XML_GetCurrentByteCount(parser);
        elem.tag = name;
        if (count == 0 && index == last_start_end) {
            // An empty-element tag: expat reports its end after the tag.
            elem.pos_end_tag = static_cast<int>(last_start_begin);
            elem.pos_end = static_cast<int>(index);
        } else {
            elem.pos_end_tag = static_cast<int>(index);
            elem.pos_end = static_cast<int>(index + count);
        }
        trim_element_text(elem.text);
        if (!elem.text.empty()) client->load_text(&elem);
        if (client_failed) return;
        client->load_end(&elem);
    }
    last_start_end = -1;
    --depth;
    if (elem.path == prefix) active = false;
    const size_t slash = elem.path.rfind('/');
    if (slash != std::string::npos) elem.path.erase(slash);
}

template <class Fn>
void qv_inixml::tstate::guarded(void* user, Fn fn) {
    auto* st = static_cast<tstate*>(user);
    if (st->client_failed || st->refused) return;
    try {
        fn(st);
    } catch (const qv_exception& e) {
        st->fail_from_client(e.what());
    } catch (...) {
        st->fail_from_client(nullptr);
    }
}

void XMLCALL qv_inixml::tstate::start_handler(void* user, const char* name, const char** atts) {
    guarded(user, [&](tstate* st) { st->on_start(name, atts); });
}

void XMLCALL qv_inixml::tstate::text_handler(void* user, const char* s, int len) {
    guarded(user, [&](tstate* st) { st->on_text(s, len); });
}

void XMLCALL qv_inixml::tstate::end_handler(void* user, const char* name) {
    guarded(user, [&](tstate* st) { st->on_end(name); });
}

int qv_inixml::tstate::next_piece(int64_t fed, int64_t left) {
    int64_t n = chunk;
    if (fed > 0) n = std::max<int64_t>(n, unfinished(parser, fed));
    return static_cast<int>(std::min<int64_t>({n, left, INT_MAX}));
}

bool qv_inixml::tstate::feed(const char* data, int len, int64_t fed, bool final) {
    ++stats.calls;
    stats.scanned += len + (fed > 0 ? unfinished(parser, fed) : 0);
    const XML_Status status =
        data ? XML_Parse(parser, data, len, final ? 1 : 0) : XML_ParseBuffer(parser, len, final ? 1 : 0);
    if (status != XML_STATUS_ERROR) return true;
    if (!client_failed && !refused) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "Parse error at line %d: %s",
                      static_cast<int>(XML_GetCurrentLineNumber(parser)),
                      XML_ErrorString(XML_GetErrorCode(parser)));
        error_text = buf;
    }
    return false;
}

bool qv_inixml::tstate::parse_text() {
    // In place; an empty text still gets its final call, so that it fails
    // as a document without an element.
    const char* data = text->data();
    const int64_t size = static_cast<int64_t>(text->size());
    int64_t fed = 0;
    do {
        const int n = next_piece(fed, size - fed);
        if (!feed(data + fed, n, fed, fed + n == size)) return false;
        fed += n;
    } while (fed < size);
    return true;
}

bool qv_inixml::tstate::parse_file() {
    FILE* f = std::fopen(file_name.c_str(), "rbe");
    qv_file_holder holder(f);
    const int64_t size = f ? qv_FileSizeOf(f) : -1;
    if (size == 0) {
        // No call failed: errno would name whatever failed before.
        error_text = "the file is empty: " + file_name;
        return false;
    }
    if (!f || size < 0) {
        error_text = qv_StrError(errno);
        return false;
    }
    // Read straight into expat's buffer, which keeps what it has not parsed.
    int64_t fed = 0;
    while (fed < size) {
        const int n = next_piece(fed, size - fed);
        void* buf = XML_GetBuffer(parser, n);
        if (!buf) {
            error_text = "Couldn't allocate memory for parser";
            return false;
        }
        if (std::fread(buf, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
            error_text = qv_StrError(errno);
            return false;
        }
        if (!feed(nullptr, n, fed, fed + n == size)) return false;
        fed += n;
    }
    return true;
}

qv_inixml::qv_inixml(const std::string& source, int chunk, bool is_file) : state_(new tstate) {
    if (chunk > 0) state_->chunk = chunk;
    if (is_file)
        state_->file_name = source;
    else
        state_->text = &source;
}

qv_inixml::qv_inixml(const std::string* file, bool is_file, const char* default_text) : state_(new tstate) {
    if (!is_file) {
        state_->text = file;
        return;
    }
    std::string& name = state_->file_name;
    if (!file) {
        name = qv_PathPart(qv_GetExePath().c_str(), 7) + ".ini";
    } else if (qv_PathPart(file->c_str(), 12) == *file) {
        name = qv_ExeDir() + *file;
    } else {
        name = *file;
    }
    const std::string fresh = default_text ? std::string(default_text) : default_ini;
    // A missing or empty file gets the default text, once: an empty default
    // then reads as an empty text. A file that exists but cannot be opened is
    // left alone rather than overwritten.
    bool created = false;
    for (;;) {
        FILE* f = std::fopen(name.c_str(), "rbe");
        if (!f && (errno != ENOENT || created))
            throw qv_exception("не удалось открыть файл " + name + qv_StrError(errno));
        qv_file_holder holder(f);
        const int64_t size = f ? qv_FileSizeOf(f) : 0;
        if (size <= 0 && !created) {
            qv_FileHolderClose(&holder.f);
            if (!qv_FileWriteStr(name.c_str(), fresh, false))
                throw qv_exception("не удалось открыть файл " + name + qv_StrError(errno));
            created = true;
            continue;
        }
        auto text = std::make_unique<std::string>(static_cast<size_t>(size > 0 ? size : 0), '\0');
        if (size > 0 && std::fread(&(*text)[0], 1, text->size(), f) != text->size())
            throw qv_exception("не удалось прочитать файл " + name + qv_StrError(errno));
        state_->owned_text = std::move(text);
        state_->text = state_->owned_text.get();
        return;
    }
}

qv_inixml::~qv_inixml() = default;

const std::string& qv_inixml::error_text() const {
    return state_->error_text;
}

const std::string* qv_inixml::text() const {
    return state_->text;
}

bool qv_inixml::parse(const char* prefix, qv_xml_client* client) {
    tstate& st = *state_;
    parser_holder holder(make_parser());
    if (!holder.p) {
        st.error_text = "Couldn't allocate memory for parser";
        return false;
    }
    st.parser = holder.p;
    st.client = client;
    st.prefix = prefix ? prefix : "";
    st.active = false;
    st.client_failed = false;
    st.refused = false;
    st.depth = 0;
    st.stats = qv_xml_feed_stats();
    st.last_start_end = -1;
    st.elem.path.clear();
    XML_SetUserData(holder.p, &st);
    XML_SetElementHandler(holder.p, tstate::start_handler, tstate::end_handler);
    XML_SetCharacterDataHandler(holder.p, tstate::text_handler);

    const bool ok = st.text ? st.parse_text() : st.parse_file();
    st.parser = nullptr;
    return ok && !st.client_failed && !st.refused;
}

const qv_xml_feed_stats& qv_inixml::feed_stats() const {
    return state_->stats;
}

void qv_inixml::replace_elem(const char* path, const char* new_text) {
    tstate& st = *state_;
    if (!st.text) throw qv_exception("текст документа не загружен: " + st.file_name);
    const std::string target = path ? path : "";
    const size_t slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : target.substr(0, slash);
    qv_temp_xml_client where(target, parent);
    if (!parse(parent.c_str(), &where)) throw qv_exception(st.error_text);

    // The caller's text stays as it was: the change goes into a copy.
    if (!st.owned_text) {
        st.owned_text = std::make_unique<std::string>(*st.text);
        st.text = st.owned_text.get();
    }
    std::string& text = *st.owned_text;
    const std::string insert = new_text ? new_text : "";
    if (where.begin >= 0 && where.end >= 0) {
        size_t end = static_cast<size_t>(where.end);
        const size_t next = text.find_first_not_of(white, end);
        if (next != std::string::npos) end = next;
        text.replace(static_cast<size_t>(where.begin), end - static_cast<size_t>(where.begin), insert);
    } else if (where.parent_end_tag >= 0) {
        const size_t at = static_cast<size_t>(where.parent_end_tag);
        const size_t after = static_cast<size_t>(where.parent_end);
        if (text.compare(at, 2, "</") != 0 && after >= at + 4 && text.compare(after - 2, 2, "/>") == 0) {
            // "<b .../>" becomes "<b ...>" + new_text + "</b>".
            const std::string tag = parent.substr(parent.rfind('/') + 1);
            text.replace(after - 2, 2, ">" + insert + "</" + tag + ">");
        } else {
            text.insert(at, insert);
        }
    } else {
        throw qv_exception("позиция родительского элемента 0: " + parent);
    }
    if (st.file_name.empty()) return;

    // The new text goes to a temporary file beside the real one (through a
    // link, beside its target), which then takes the file's place: a failure
    // halfway leaves the old file whole.
    std::string real = st.file_name;
    if (char* resolved = realpath(st.file_name.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    std::string tmp = real + ".XXXXXX";
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) throw qv_exception("не удалось открыть файл " + st.file_name + qv_StrError(errno));
    struct stat old;
    const mode_t mode = stat(real.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    const bool mode_ok = fchmod(fd, mode) == 0;
    close(fd);
    if (!mode_ok || !qv_FileWriteStr(tmp.c_str(), text, true) ||
        std::rename(tmp.c_str(), real.c_str()) != 0) {
        const int error = errno;
        unlink(tmp.c_str());
        throw qv_exception("не удалось сохранить файл " + st.file_name + qv_StrError(error));
    }
}

// ---- qv_XmlCompare ----

namespace {

// One side of a running comparison. status is expat's last: 0 error,
// 1 finished, 2 suspended.
struct tcmp_side {
    explicit tcmp_side(qv_xmlcmp_doc& d) : doc(&d) {}
    ~tcmp_side() {
        if (parser) XML_ParserFree(parser);
    }
    tcmp_side(const tcmp_side&) = delete;
    tcmp_side& operator=(const tcmp_side&) = delete;

    int status = 0;
    XML_Parser parser = nullptr;
    qv_xmlcmp_doc* doc;
    bool root_seen = false;
    // expat still reports the end of an empty-element tag after the start
    // handler has suspended; that end is kept for the next step, so that
    // "<a/>" and "<a></a>" take the same steps.
    bool pending_end = false;
};

void walk_start(tcmp_side* side, const char* name, const char** atts) {
    qv_xmlcmp_doc& d = *side->doc;
    while (static_cast<int>(d.stack.size()) > d.depth) d.stack.pop_back();
    ++d.depth;
    d.stack.emplace_back();
    qv_xmlcmp_elem& e = d.stack.back();
    e.tag = name;
    for (const char** a = atts; a[0] && a[1]; a += 2) e.attrs[a[0]] = a[1];
}

// False when no element was open since the root tag.
bool walk_end(tcmp_side* side) {
    qv_xmlcmp_doc& d = *side->doc;
    while (static_cast<int>(d.stack.size()) > d.depth) d.stack.pop_back();
    if (d.depth == 0) return false;
    --d.depth;
    std::string& text = d.stack.back().text;
    qv_TrimLeftSet(text, white);
    qv_TrimRightSet(text, white);
    return true;
}

// An exception (out of memory) may not pass into expat's frames: it ends
// that side's parse as an error.
void XMLCALL cmp_start(void* user, const char* name, const char** atts) {
    auto* side = static_cast<tcmp_side*>(user);
    try {
        if (!side->root_seen && side->doc->root != name) return;
        side->root_seen = true;
        walk_start(side, name, atts);
        XML_StopParser(side->parser, XML_TRUE);
    } catch (...) {
        XML_StopParser(side->parser, XML_FALSE);
    }
}

void XMLCALL cmp_end(void* user, const char*) {
    auto* side = static_cast<tcmp_side*>(user);
    XML_ParsingStatus ps;
    XML_GetParsingStatus(side->parser, &ps);
    if (ps.parsing == XML_SUSPENDED && side->doc->depth > 0) {
        side->pending_end = true;
        return;
    }
    try {
        if (walk_end(side)) XML_StopParser(side->parser, XML_TRUE);
    } catch (...) {
        XML_StopParser(side->parser, XML_FALSE);
    }
}

void XMLCALL cmp_text(void* user, const char* s, int len) {
    auto* side = static_cast<tcmp_side*>(user);
    if (side->doc->stack.empty()) return;
    try {
        side->doc->stack.back().text.append(s, static_cast<size_t>(len));
    } catch (...) {
        XML_StopParser(side->parser, XML_FALSE);
    }
}

int to_status(XML_Status s) {
    return s == XML_STATUS_SUSPENDED ? 2 : s == XML_STATUS_OK ? 1 : 0;
}

// The whole text in one final call: it runs until the root tag starts
// (suspended) or to the end when there is none.
bool begin_side(tcmp_side& side) {
    qv_xmlcmp_doc& doc = *side.doc;
    doc.stack.clear();
    doc.depth = 0;
    side.parser = make_parser();
    if (!side.parser) return false;
    XML_SetUserData(side.parser, &side);
    XML_SetElementHandler(side.parser, cmp_start, cmp_end);
    XML_SetCharacterDataHandler(side.parser, cmp_text);
    const std::string empty;
    const std::string& text = doc.text ? *doc.text : empty;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    side.status = to_status(XML_Parse(side.parser, text.data(), static_cast<int>(text.size()), 1));
    return side.status != 0;
}

bool step_side(tcmp_side& side) {
    if (side.pending_end) {
        side.pending_end = false;
        walk_end(&side);
        return true;
    }
    side.status = to_status(XML_ResumeParser(side.parser));
    return side.status != 0;
}

}  // namespace

bool qv_XmlCompare(qv_xmlcmp_doc& a, qv_xmlcmp_doc& b, qv_xmlcmp_client& client) {
    tcmp_side sa(a);
    tcmp_side sb(b);
    if (!begin_side(sa) || !begin_side(sb)) return false;
    for (;;) {
        if (sa.status == 1 && sb.status == 1) return true;
        if (sa.status == 1 || sb.status == 1) return false;
        if (a.stack.empty() || b.stack.empty() || !client.compare()) return false;
        ++a.stack.back().visits;
        ++b.stack.back().visits;
        if (!step_side(sa) || !step_side(sb)) return false;
    }
}

}  // namespace qvCODE
