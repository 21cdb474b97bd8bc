#include "qv/qv_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

const char* const tag_err = " | ERR | ";
const char* const tag_war = " | WAR | ";
const char* const tag_mes = " | MES | ";
const char* const tag_info = " |INFO | ";
const char* const tag_debug = " |DEBUG| ";
const char* const tag_trace = " |TRACE| ";

const long long day_ms = 86400000LL;

struct log_registry {
    tm_rmutex lock;
    std::map<std::string, qv_log*> logs;
};

// One function-local static for the map and its lock, so both exist together.
log_registry& registry() {
    static log_registry r;
    return r;
}

void unregister(const std::string& path, const qv_log* log) {
    if (path.empty()) return;
    log_registry& r = registry();
    tm_rlock l(&r.lock);
    auto it = r.logs.find(path);
    if (it != r.logs.end() && it->second == log) r.logs.erase(it);
}

std::string log_file_name(const char* path) {
    if (!path || !*path) {
        const std::string exe = qv_GetExePath();
        return qv_PathPart(exe.c_str(), 2 | 4) + ".log";
    }
    if (!qv_PathPart(path, 2).empty()) return path;
    std::string name = qv_ExeDir();
    name += path;
    if (qv_PathPart(path, 8).empty()) name += ".log";
    return name;
}

int text_length(const char* text, int length) {
    if (!text) return 0;
    return length > 0 ? length : static_cast<int>(std::strlen(text));
}

const char* arrow(int direction) {
    return direction ? "-->" : "<==";
}

// Rotated files are name-yymmdd-HHMMSS.ext; those whose day began more than
// keep_days ago are deleted. Other files that match the pattern stay.
void delete_old_rotations(const std::string& folder, const std::string& name, const std::string& ext,
                          int keep_days) {
    std::set<std::string> found;
    qv_ScanSpec spec{1, 20000, folder.empty() ? "." : folder, name + "-*" + ext};
    qv_ScanFiles(found, spec);
    const long long oldest = qv_NowMs() - keep_days * day_ms;
    const std::string prefix = name + "-";
    for (const std::string& file : found) {
        const std::string base = qv_PathPart(file.c_str(), 4);
        // The name is matched as text, never used as a scan format: a '%' in
        // a configured log name must not reach sscanf.
        if (base.compare(0, prefix.size(), prefix) != 0) continue;
        int yy = 0, mm = 0, dd = 0;
        if (std::sscanf(base.c_str() + prefix.size(), "%2d%2d%2d", &yy, &mm, &dd) != 3) continue;
        if (qv_DateFromParts(2000 + yy, mm, dd, 0, 0, 0, 0) < oldest) std::remove(file.c_str());
    }
}

void report_thread_error(const char* text) {
    qv_LogDefault().err(text);
}

[[maybe_unused]] const bool thread_reporter_installed =
    (qv_SetThreadErrorReporter(report_thread_error), true);

}  // namespace

// ---- qv_log ----

qv_log::qv_log() {
    // Logs may be destroyed at exit; the registry they unregister from must
    // have been built first so that it is destroyed after them.
    registry();
}

qv_log::~qv_log() {
    try {
        close();
    } catch (...) {
    }
}

bool qv_log::open(const char* path, int64_t max_size, int keep_days) {
    close();
    std::string name;
    {
        tm_rlock l(&lock_);
        keep_days_ = keep_days;
        name = log_file_name(path);
        max_size_ = max_size;
        // Close-on-exec: plug-ins and shell commands must not inherit logs.
        file_ = std::fopen(name.c_str(), "a+be");
        if (!file_) return false;
        path_ = name;
    }
    log_registry& r = registry();
    tm_rlock l(&r.lock);
    r.logs[name] = this;
    return true;
}

void qv_log::close() {
    // Unregistered first: once the listeners are told, no one can find the
    // log to add another that would never hear of the close.
    unregister(file_path(), this);
    tm_rlock l(&lock_);
    const std::set<i_log_view*> views = views_;
    views_.clear();
    for (i_log_view* v : views) v->closed();
    if (file_) std::fclose(file_);
    file_ = nullptr;
    path_.clear();
}

void qv_log::err(const std::string& text) {
    level_line(tag_err, text.data(), static_cast<int>(text.size()));
}
void qv_log::war(const std::string& text) {
    level_line(tag_war, text.data(), static_cast<int>(text.size()));
}
void qv_log::mes(const std::string& text) {
    level_line(tag_mes, text.data(), static_cast<int>(text.size()));
}
void qv_log::level_text(int level, const std::string& text) {
    if (level == 0)
        err(text);
    else if (level == 1)
        war(text);
    else
        mes(text);
}
void qv_log::info(const std::string& text) {
    level_line(tag_info, text.data(), static_cast<int>(text.size()));
}
void qv_log::debug(const std::string& text) {
    level_line(tag_debug, text.data(), static_cast<int>(text.size()));
}
void qv_log::trace(const std::string& text) {
    level_line(tag_trace, text.data(), static_cast<int>(text.size()));
}
void qv_log::err_n(const char* text, int length) {
    level_line(tag_err, text, text_length(text, length));
}
void qv_log::war_n(const char* text, int length) {
    level_line(tag_war, text, text_length(text, length));
}
void qv_log::mes_n(const char* text, int length) {
    level_line(tag_mes, text, text_length(text, length));
}
void qv_log::info_n(const char* text, int length) {
    level_line(tag_info, text, text_length(text, length));
}
void qv_log::debug_n(const char* text, int length) {
    level_line(tag_debug, text, text_length(text, length));
}
void qv_log::trace_n(const char* text, int length) {
    level_line(tag_trace, text, text_length(text, length));
}

void qv_log::level_line(const char* tag, const char* text, int length) {
    tm_rlock l(&lock_);
    if (!file_) return;
    if (!keep_within_limit()) return;
    std::string line;
    qv_DateToText(line, "\n%y.%m.%d %H:%M:%S.%V", qv_NowMs());
    line.reserve(line.size() + 9 + static_cast<size_t>(length));
    line += tag;
    if (length > 0) line.append(text, static_cast<size_t>(length));
    std::fseek(file_, 0, SEEK_END);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    tell_views(line);
}

bool qv_log::keep_within_limit() {
    const int64_t size = qv_FileSizeOf(file_);
    if (size < 0 || size <= max_size_) return true;
    if (keep_days_ < 1) {
        trim(size);
        return true;
    }
    return rotate();
}

// Drops the oldest tenth (also in the middle of a line) by moving the rest to
// the front in small blocks: no buffer of the file's size, and a failure half
// way leaves a longer file, never a shorter one.
void qv_log::trim(int64_t size) {
    std::fflush(file_);
    const int fd = fileno(file_);
    const int flags = fcntl(fd, F_GETFL);
    // Positioned writes would append while O_APPEND is set.
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) < 0) return;
    const int64_t cut = size / 10;
    const int64_t keep = size - cut;
    std::vector<char> block(size_t{64} * 1024);
    int64_t done = 0;
    while (done < keep) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(keep - done, static_cast<int64_t>(block.size())));
        const ssize_t got = pread(fd, block.data(), want, static_cast<off_t>(cut + done));
        if (got <= 0 || pwrite(fd, block.data(), static_cast<size_t>(got), static_cast<off_t>(done)) != got)
            break;
        done += got;
    }
    if (done == keep) {
        const int rc = ftruncate(fd, static_cast<off_t>(keep));
        (void)rc;  // a file left longer loses nothing; the next line tries again
    }
    fcntl(fd, F_SETFL, flags);
    std::fseek(file_, 0, SEEK_END);
}

bool qv_log::rotate() {
    const std::string folder = qv_PathPart(path_.c_str(), 2);
    const std::string name = qv_PathPart(path_.c_str(), 4);
    const std::string ext = qv_PathPart(path_.c_str(), 8);
    // Old files go first, so a pass never deletes the file it rotates now.
    delete_old_rotations(folder, name, ext, keep_days_);
    std::string stamp;
    qv_DateToText(stamp, "-%y%m%d-%H%M%S", qv_NowMs());
    const std::string rotated = folder + name + stamp + ext;
    // A second rotation within the same second would replace the first one's
    // file: the log goes on growing until the name is free.
    if (qv_PathExists(rotated.c_str())) return true;
    std::fclose(file_);
    file_ = nullptr;
    std::rename(path_.c_str(), rotated.c_str());
    file_ = std::fopen(path_.c_str(), "a+be");
    return file_ != nullptr;
}

void qv_log::tell_views(const std::string& text) {
    for (i_log_view* v : views_) v->line(text);
}

void qv_log::write_raw(const std::string& text) {
    tm_rlock l(&lock_);
    if (!file_) return;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    tell_views(text);
}

void qv_log::write_text(const char* text, int length, bool newline) {
    static const std::string line_start = "\n ";
    tm_rlock l(&lock_);
    if (!file_) return;
    const std::string body(text ? text : "", static_cast<size_t>(text_length(text, length)));
    if (newline) std::fwrite(line_start.data(), 1, line_start.size(), file_);
    std::fwrite(body.data(), 1, body.size(), file_);
    std::fflush(file_);
    if (newline) tell_views(line_start);
    tell_views(body);
}

void qv_log::write_string(const std::string& text, bool newline) {
    write_text(text.data(), static_cast<int>(text.size()), newline);
}

std::string qv_log::file_path() {
    tm_rlock l(&lock_);
    return path_;
}

bool qv_log::sync() {
    tm_rlock l(&lock_);
    return file_ && fsync(fileno(file_)) == 0;
}

// ---- registry ----

void qv_LogRegistryInit() {
    log_registry& r = registry();
    tm_rlock l(&r.lock);
}

qv_log& qv_LogDefault() {
    static qv_log log;
    return log;
}

qv_log* qv_LogByName(const std::string& path) {
    log_registry& r = registry();
    tm_rlock l(&r.lock);
    auto it = r.logs.find(path);
    return it == r.logs.end() ? nullptr : it->second;
}

bool qv_log::change_view(const std::string& path, i_log_view* view, bool add) {
    log_registry& r = registry();
    tm_rlock l(&r.lock);
    auto it = r.logs.find(path);
    if (it == r.logs.end()) return false;
    qv_log* log = it->second;
    tm_rlock ll(&log->lock_);
    if (add)
        log->views_.insert(view);
    else
        log->views_.erase(view);
    return true;
}

bool qv_LogAddView(const std::string& path, i_log_view* view) {
    return qv_log::change_view(path, view, true);
}

bool qv_LogRemoveView(const std::string& path, i_log_view* view) {
    return qv_log::change_view(path, view, false);
}

// ---- changed texts ----

bool qv_AssignIfDiffers(std::string& kept, const std::string& now) {
    if (kept == now) return false;
    kept = now;
    return true;
}

bool qv_AssignIfDiffersC(std::string& kept, const char* now) {
    const char* text = now ? now : "";
    if (kept == text) return false;
    kept = text;
    return true;
}

bool qv_LogTextChanged(qv_log* log, std::string& kept, const std::string& now) {
    return log && qv_AssignIfDiffers(kept, now);
}

// ---- qv_log_filter ----

qv_log_filter::qv_log_filter() = default;

qv_log_filter::~qv_log_filter() = default;

void qv_log_filter::set(qv_log* log, uint32_t mode, int buffer_size) {
    log_ = log;
    mode_ = mode;
    buffer_.reset();
    buffer_size_ = 0;
    if (buffer_size > 0) {
        buffer_.reset(new char[static_cast<size_t>(buffer_size)]());
        buffer_size_ = buffer_size;
    }
}

bool qv_log_filter::is_on() const {
    return log_ && (mode_ & kind_) != 0;
}

void qv_log_filter::prefix_arrow(int direction) {
    line_.insert(0, arrow(direction));
}

void qv_log_filter::begin_line(int direction) {
    direction_ = direction ? 1 : 0;
    line_ = arrow(direction);
    line_ += ' ';
}

void qv_log_filter::flush_line() {
    if (log_) log_->mes(line_);
}

void qv_log_filter::dump_hex(int direction, const void* bytes, int count) {
    if (!log_) return;
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (!p) count = 0;
    line_ = arrow(direction);
    line_.reserve(3 + 3 * static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        line_ += ' ';
        line_ += digits[p[i] >> 4];
        line_ += digits[p[i] & 0x0F];
    }
    log_->mes(line_);
}

void qv_log_filter::dump_text(int direction, const void* bytes, int count) {
    if (!log_) return;
    static const char bullet[] = "\xE2\x80\xA2";
    const int8_t* p = static_cast<const int8_t*>(bytes);
    if (!p) count = 0;
    line_ = arrow(direction);
    line_ += ' ';
    for (int i = 0; i < count; ++i) {
        if (p[i] < 21)
            line_ += bullet;
        else
            line_ += static_cast<char>(p[i]);
    }
    log_->mes(line_);
}

void qv_log_filter::dump(int flags, int direction, const void* bytes, int count) {
    if (!log_) return;
    if (flags & 2) dump_text(direction, bytes, count);
    if (flags & 1) dump_hex(direction, bytes, count);
}

}  // namespace qvCODE

int64_t tm_log_size_limit(int thousands) {
    int64_t size = static_cast<int64_t>(thousands) * 1000;
    if (size > 10000000) size = 10000000;
    if (size < 10000) size = 10000;
    return size;
}
