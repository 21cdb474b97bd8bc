#include "qv/qv_locstr.h"

#include <cerrno>
#include <cstdarg>

#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_json.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"

namespace qvCODE {

namespace {

const char* const default_locale = "RU";

std::string missing(const char* key, const char* def) {
    std::string out = "<";
    out += key ? key : "";
    out += ">: ";
    out += def ? def : "";
    return out;
}

}  // namespace

std::string qv_ReadLocale(const std::string& curloc_path) {
    std::string code;
    qv_FileRead(curloc_path.c_str(), code, 5);
    // A code saved by an editor ends in a line feed; it is no part of a file name.
    qv_TrimRightSet(code, " \t\r\n");
    if (code.empty()) {
        qv_FileWriteStr(curloc_path.c_str(), default_locale, false);
        code = default_locale;
    }
    return code;
}

// ---- qv_locstr ----

void qv_locstr::t_sParser::parse(const std::string& text) {
    size_t pos = 0;
    while (qv_NextLine(text, pos, line)) {
        if (line[0] == '#') continue;
        if (line[0] == '\\') {
            line[0] = '\n';
            on_continuation();
            continue;
        }
        const size_t eq = line.find('=');
        key.assign(line, 0, eq);
        value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        // Texts reach the browser and the logs; a broken one would spoil them.
        if (!qv_IsUtf8(value)) value = key + " not UTF-8";
        on_pair();
    }
}

void t_par_parser::on_pair() {
    std::string& slot = target_->entries_[key];
    if (!slot.empty()) return;
    slot = value;
    last_value_ = &slot;
}

void t_par_parser::on_continuation() {
    if (last_value_) *last_value_ += line;
}

bool qv_locstr::load(const std::string& locale, const std::string& path) {
    entries_.clear();
    const int64_t size = qv_FileSize(path.c_str());
    if (size < 0) return false;
    if (size == 0) return true;
    std::string text;
    if (qv_FileRead(path.c_str(), text, 0) == 0) return false;
    t_par_parser parser(this);
    parser.parse(text);
    locale_ = locale;
    return true;
}

void qv_locstr::set_par(std::string& text, const std::string& placeholder, const std::string& value) {
    if (placeholder.empty()) return;
    const size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

qv_locstr& qv_LocStr() {
    static qv_locstr catalogue;
    return catalogue;
}

// ---- qv_locmsg ----

bool qv_locmsg::load_json(const std::string& locale, const std::string& path, std::string& errors) {
    locale_ = locale;
    entries_.clear();
    if (qv_FileSize(path.c_str()) <= 0) return false;
    std::string text;
    if (qv_FileRead(path.c_str(), text, 0) == 0) return false;
    return read_json(text, errors);
}

bool qv_locmsg::read_json(const std::string& text, std::string& errors) {
    entries_.clear();
    qv_json_read reader(text.c_str(), 100, 2048);
    try {
        reader.obj_begin();
        while (reader.has_next()) {
            reader.next_param();
            const std::string name = reader.name();
            reader.next_value();
            if (!entries_.emplace(name, reader.value()).second) {
                errors += "\n";
                json_position(reader, errors);
                errors += " repeat ";
                errors += name;
            }
        }
        reader.obj_end();
    } catch (const qv_exception_json& e) {
        // A broken catalogue must not stop the start: the defaults serve.
        entries_.clear();
        errors += "\n";
        json_position(reader, errors);
        errors += e.message;
        return false;
    }
    return true;
}

const std::string* qv_locmsg::find(const char* key) const {
    if (!key) return nullptr;
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::string qv_locmsg::text(const char* key, const char* def) const {
    const std::string* found = find(key);
    return found ? *found : missing(key, def);
}

std::string qv_locmsg::text_prefixed(const char* key, const char* def) const {
    const std::string* found = find(key);
    return missing(key, found ? found->c_str() : def);
}

void qv_locmsg::append_text(std::string& out, bool prefix, const char* key, const char* def) const {
    out += prefix ? text_prefixed(key, def) : text(key, def);
}

std::string qv_locmsg::format(const char* key, const char* def, ...) const {
    std::string out = text(key, def);
    va_list pairs;
    va_start(pairs, def);
    qv_ReplacePairsV(out, 0, pairs);
    va_end(pairs);
    return out;
}

std::string qv_locmsg::format_prefixed(const char* key, const char* def, ...) const {
    std::string out = text_prefixed(key, def);
    va_list pairs;
    va_start(pairs, def);
    qv_ReplacePairsV(out, 0, pairs);
    va_end(pairs);
    return out;
}

void qv_locmsg::append_format(std::string& out, const char* key, const char* def, ...) const {
    const int start = static_cast<int>(out.size());
    out += text(key, def);
    va_list pairs;
    va_start(pairs, def);
    qv_ReplacePairsV(out, start, pairs);
    va_end(pairs);
}

void qv_locmsg::append_format_prefixed(std::string& out, const char* key, const char* def, ...) const {
    const int start = static_cast<int>(out.size());
    out += text_prefixed(key, def);
    va_list pairs;
    va_start(pairs, def);
    qv_ReplacePairsV(out, start, pairs);
    va_end(pairs);
}

void qv_locmsg::json_position(const qv_json_read& reader, std::string& out) {
    char buf[96];
    out += qv_FormatBuf(buf, sizeof buf, "json: pos %d, row %d, col %d. ", reader.mark(), reader.error_row(),
                        reader.error_col());
}

void qv_locmsg::add_errno_text(const std::string& subject, std::string& out, int error_number) {
    out += subject;
    out += "\n";
    out += qv_StrError(error_number);
}

void qv_locmsg::add_errno_text_now(const std::string& subject, std::string& out) {
    add_errno_text(subject, out, errno);
}

std::string qv_locmsg::banner_dash(const std::string& text) {
    return "--- " + text + " ---------------------------------";
}

std::string qv_locmsg::banner_eq(const std::string& text) {
    return "=== " + text + " =================================";
}

std::string qv_locmsg::two_path_error(int error_number, const char* key, const char* def,
                                      const std::string& from, const std::string& to) const {
    std::string subject = text(key, def);
    qv_ReplacePairs(subject, 0, "%fn_old%", from.c_str(), "%fn_new%", to.c_str(), nullptr);
    std::string out;
    add_errno_text(subject, out, error_number);
    return out;
}

std::string qv_locmsg::file_rename_err(const std::string& from, const std::string& to) const {
    const int e = errno;
    return two_path_error(e, ".FileRenameErr", "could not rename file: %fn_old% to %fn_new%", from, to);
}

std::string qv_locmsg::file_copy_err(const std::string& from, const std::string& to) const {
    const int e = errno;
    return two_path_error(e, ".FileCopyErr", "could not copy file: %fn_old% to %fn_new%", from, to);
}

std::string qv_locmsg::start_pause(const std::string& prefix, int seconds) const {
    std::string t = text(".startpause", "start-pause %sec% sec");
    qv_ReplacePairs(t, 0, "%sec%", qv_IntToString(seconds).c_str(), nullptr);
    return prefix + ": " + t;
}

std::string qv_locmsg::file_deleted(const std::string& path) const {
    return text(".MesDelFile", "deleted file") + ": " + path;
}

std::string qv_locmsg::start_text() const {
    return text(".start", "start");
}

std::string qv_locmsg::stop_text() const {
    return text(".stop", "stop");
}

std::string qv_locmsg::start_banner(const std::string& prefix) const {
    return prefix + ": " + banner_dash(start_text());
}

std::string qv_locmsg::stop_banner(const std::string& prefix) const {
    return prefix + ": " + banner_dash(stop_text());
}

std::string qv_locmsg::process_ret(int code, const std::string& subject) const {
    return text(".ProcessRet", "return code") + ": " + qv_IntToString(code) + "\n" + subject;
}

std::string qv_locmsg::process_close_err(int code) const {
    const int e = errno;
    std::string out;
    add_errno_text(text(".ProcessCloseErr", "failed to stop") + ": " + qv_IntToString(code), out, e);
    return out;
}

std::string qv_locmsg::path_error(int error_number, const char* key, const char* def,
                                  const std::string& path) const {
    std::string out;
    add_errno_text(text(key, def) + ": " + path, out, error_number);
    return out;
}

std::string qv_locmsg::file_read_err(const std::string& path) const {
    const int e = errno;
    return path_error(e, ".FileReadErr", "could not read file", path);
}

std::string qv_locmsg::file_write_err(const std::string& path) const {
    const int e = errno;
    return path_error(e, ".FileWriteErr", "could not write to file", path);
}

std::string qv_locmsg::file_del_err(const std::string& path) const {
    const int e = errno;
    return path_error(e, ".FileDelErr", "could not delete file", path);
}

std::string qv_locmsg::file_find_err(const std::string& path) const {
    const int e = errno;
    return path_error(e, ".FileFindErr", "not found file", path);
}

std::string qv_locmsg::dir_find_err(const std::string& path) const {
    const int e = errno;
    return path_error(e, ".DirFindErr", "not found dir", path);
}

std::string qv_locmsg::dir_mk_err(const std::string& path) const {
    const int e = errno;
    return path_error(e, ".DirMkErr", "could not create folder", path);
}

std::string qv_locmsg::process_open_err(const std::string& command) const {
    const int e = errno;
    std::string out;
    add_errno_text(text(".ProcessOpenErr", "failed to start") + ": \n" + command, out, e);
    return out;
}

qv_locmsg& qv_LocMsg() {
    static qv_locmsg table;
    return table;
}

}  // namespace qvCODE

const std::string& tm_catalog_text(const qvCODE::qv_locstr& catalogue, const char* key) {
    static const std::string none;
    return key ? catalogue.entries().get(key) : none;
}
