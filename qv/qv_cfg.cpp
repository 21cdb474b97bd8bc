#include "qv/qv_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"

namespace qvCODE {

namespace {

// The target through a symbolic link, so that the link itself is kept.
std::string resolved_target(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

// Writes text to a temporary file beside path, syncs it and renames it over
// path: readers and a power cut see the old file or the new one, whole.
bool replace_file(const std::string& path, const std::string& text) {
    const std::string target = resolved_target(path);
    const std::string temp = target + "_tmp";
    struct stat st;
    const bool existed = stat(target.c_str(), &st) == 0;
    // users.cfg and the like may be private: the temporary file is created
    // afresh (a left-over one or a link in its place is not written through)
    // and has the old mode before it holds any text.
    unlink(temp.c_str());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, existed ? 0600 : 0666);
    if (fd < 0) return false;
    const bool mode_ok = !existed || fchmod(fd, st.st_mode & 07777) == 0;
    ::close(fd);
    if (!mode_ok || !qv_FileWrite(temp.c_str(), text.data(), static_cast<int>(text.size()), true) ||
        std::rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    qv_FolderSync(target);
    return true;
}

}  // namespace

bool qv_NextLine(const std::string& text, size_t& pos, std::string& line) {
    const size_t n = text.size();
    while (pos < n && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (pos >= n) return false;
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = n;
    line.assign(text, pos, end - pos);
    pos = end;
    return true;
}

void qv_ParseKeyValues(const std::string& text, qv_str_map& map) {
    size_t pos = 0;
    std::string line;
    while (qv_NextLine(text, pos, line)) {
        if (line[0] == '#') continue;
        const size_t eq = line.find('=');
        std::string& slot = map[line.substr(0, eq)];
        if (slot.empty() && eq != std::string::npos) slot.assign(line, eq + 1, std::string::npos);
    }
}

qv_cfg::qv_cfg(const char* name) {
    if (!name) {
        const std::string exe = qv_GetExePath();
        path_ = qv_PathPart(exe.c_str(), 2 | 4) + ".cfg";
    } else if (qv_PathPart(name, 4 | 8) == name) {
        path_ = qv_ExeDir();
        path_ += name;
    } else {
        path_ = name;
    }
    if (qv_FileSize(path_.c_str()) <= 0) return;  // missing (-1) or empty
    std::string text;
    if (qv_FileRead(path_.c_str(), text, 0) == 0) throw 0;
    qv_ParseKeyValues(text, entries_);
}

qv_cfg::~qv_cfg() = default;

std::string qv_cfg::get_string(const std::string& key, const std::string& def, bool store) {
    const std::string& v = value(key);
    if (!v.empty()) return v;
    if (store) set_string(key, def);
    return def;
}

bool qv_cfg::is_number(const std::string& key, const std::string& v, bool integer) const {
    char* end = nullptr;
    if (integer) {
        (void)std::strtol(v.c_str(), &end, 10);
    } else {
        (void)std::strtod(v.c_str(), &end);
    }
    if (end != v.c_str()) return true;
    qv_LogDefault().war(path_ + ": " + key + "=" + v + " is not a number");
    return false;
}

int qv_cfg::get_int(const std::string& key, int def, bool store) {
    const std::string& v = value(key);
    if (!v.empty()) return is_number(key, v, true) ? std::atoi(v.c_str()) : def;
    if (store) set_int(key, def);
    return def;
}

double qv_cfg::get_double(const std::string& key, double def, bool store) {
    const std::string& v = value(key);
    if (!v.empty()) return is_number(key, v, false) ? std::atof(v.c_str()) : def;
    if (store) set_double(key, def);
    return def;
}

void qv_cfg::set_string(const std::string& key, const std::string& value) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        entries_.emplace(key, value);
        changed_ = true;
    } else if (it->second != value) {
        it->second = value;
        changed_ = true;
    }
}

void qv_cfg::set_int(const std::string& key, int value) {
    set_string(key, qv_IntToString(value));
}

void qv_cfg::set_double(const std::string& key, double value) {
    set_string(key, qv_DoubleToText(value, 2));
}

void qv_cfg::remove(const std::string& key) {
    entries_.erase(key);
    changed_ = true;
}

bool qv_cfg::save() {
    if (!changed_) return true;
    std::string text;
    for (const auto& e : entries_) {
        text += e.first;
        text += '=';
        text += e.second;
        text += '\n';
    }
    if (text.size() > static_cast<size_t>(INT_MAX) || !replace_file(path_, text)) return false;
    changed_ = false;
    return true;
}

}  // namespace qvCODE
