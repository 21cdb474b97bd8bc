#include "web/tm_ws_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>

#include "app/i_restart.h"
#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_data.h"
#include "web/tm_ws_handlers.h"
#include "web/tm_ws_protocol.h"
#include "web/tm_ws_sys.h"

using namespace qvCODE;

namespace {

// The rights of the user table that guard these files.
constexpr int right_apply = 7;
constexpr int right_test = 8;
constexpr int right_configurator = 21;
constexpr int right_conf = 9;
constexpr int right_all_cfg = 10;
constexpr int right_sys_cfg = 11;
constexpr int right_users = 12;
constexpr int right_schemes = 16;
constexpr int right_luauser = 27;
constexpr int deletion_limit = 100;
constexpr int test_log_size = 1000000;

const char* const cfg_extension = ".json";

tm_ws* web_of(tm_ws_protocol& c) {
    return c.registry ? c.registry->owner() : nullptr;
}

void notify(tm_ws_protocol& c, const std::string& key, const std::string& value) {
    if (tm_ws* ws = web_of(c)) tm_ws_post_file_change(ws, key, value);
}

// The next field up to its '#'; false, with pos unmoved, when no '#'
// follows or the field is empty: a name field that is missing.
bool name_field(tm_ws_protocol& c, std::string& out) {
    const size_t hash = c.find('#');
    if (hash == std::string::npos || hash == c.pos) return false;
    c.next_field(hash, out);
    return true;
}

// A "CFG" file of the configuration folder, opened without following a
// link and only when it is a regular file (a FIFO there must not block the
// worker); -1 otherwise.
int open_cfg(const std::string& name, int flags) {
    if (!tm_ws_cfg_name_ok(name)) return -1;
    const std::string path = tm_path_conf_dir() + name;
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bytes of fd from offset to its end; false when none could be read.
bool read_from(int fd, long long offset, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return !out.empty();
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void get_cfg(tm_ws_protocol& c, const std::string& target) {
    std::string name;
    if (name_field(c, name)) {
        const long long offset = c.next_int();
        const int fd = open_cfg(name, O_RDONLY);
        if (fd >= 0) {
            std::string text;
            const bool read = offset >= 0 && read_from(fd, offset, text);
            ::close(fd);
            if (read) {
                c.send_text(text);
                return;
            }
        }
    }
    c.answer("ERR - not found " + target);
}

void post_cfg(tm_ws_protocol& c) {
    std::string name;
    if (!name_field(c, name)) {
        c.answer("ERR");
        return;
    }
    // A name outside the configuration files is a file that cannot be
    // written: nothing is tried and nobody is told.
    if (!tm_ws_cfg_name_ok(name)) {
        c.answer("ERR");
        return;
    }
    if (c.check_right(right_conf)) {
        const int fd = open_cfg(name, O_WRONLY | O_CREAT);
        bool ok = fd >= 0 && ftruncate(fd, 0) == 0 &&
                  write_all(fd, c.pos < c.work.text.size() ? c.work.text.substr(c.pos) : std::string()) &&
                  fsync(fd) == 0;
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        c.answer(ok ? "OK" : "ERR");
    }
    notify(c, "(CFG)", name);
}

void post_luauser(tm_ws_protocol& c) {
    std::string name;
    if (!name_field(c, name) || tm_ws_has_dotdot(name)) {
        c.answer("ERR");
    } else if (name.compare(0, 3, "tms") == 0) {
        c.answer("ERR - 'tms' scripts read only");
    } else {
        c.write_file(tm_path_luauser_file(name), right_luauser);
    }
}

void post_users(tm_ws_protocol& c) {
    if (!c.write_file(tm_path_users_xml(), right_users)) return;
    std::string changed;
    if (tm_users_buff::instance().reload_changed(changed) && !changed.empty()) notify(c, "(USR)", changed);
}

void post_local(tm_ws_protocol& c) {
    // The session id names the file; the HTTP side serves no id with a
    // folder in it.
    const std::string id = c.work.text.substr(0, c.work.text.find('*'));
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
        c.answer("ERR");
        return;
    }
    c.write_file(tm_path_temp_local_dir() + id, right_conf);
}

// Writes text to a temporary file beside path (through a link, beside its
// target), syncs it and renames it over path: a failure anywhere leaves the
// old file whole.
bool replace_file(const std::string& path, const std::string& text) {
    std::string target = path;
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    std::string temp = target + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return false;
    struct stat old;
    const mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        // The catalogue's text reads the failure's errno.
        const int error = errno;
        unlink(temp.c_str());
        errno = error;
        return false;
    }
    qv_FolderSync(target);
    return true;
}

// The private test log of one test or apply, on the "tm_send" worker that
// runs it: opened with the connection as its view, closed and deleted at
// the end. The log's own lock guards it; the connection's view takes the
// connection's mutex inside it, which the worker never holds while it logs.
class test_log {
public:
    test_log(const std::string& path, tm_ws_protocol_SEND& connection)
        : path_(path), connection_(connection) {
        log.open(path.c_str(), test_log_size, 0);
        qv_LogAddView(log.file_path(), &connection_);
    }
    ~test_log() {
        qv_LogRemoveView(log.file_path(), &connection_);
        log.close();
        std::remove(path_.c_str());
    }
    test_log(const test_log&) = delete;
    test_log& operator=(const test_log&) = delete;

    // One line in the test log and in the main log.
    void both(bool error, const std::string& text) {
        if (error) {
            log.err(text);
            qv_LogDefault().err(text);
        } else {
            log.mes(text);
            qv_LogDefault().mes(text);
        }
    }

    qv_log log;

private:
    std::string path_;
    tm_ws_protocol_SEND& connection_;
};

// The apply after a check that passed: conf.xml, conf_back.xml, restart.
void apply_config(test_log& t, const std::string& text, i_restart* server) {
    const qv_locmsg& msg = qv_LocMsg();
    t.both(false, msg.text("confApply", "Configuration apply"));
    std::string reason;
    if (server && server->reserve_text(reason) == 0) {
        t.both(true, msg.text("confApplyErr", "Failed to apply") + ": " + reason + ".");
        return;
    }
    const std::string conf = tm_path_conf_xml();
    if (!replace_file(conf, text)) {
        t.both(true, msg.file_write_err(conf));
    } else if (!qv_FileCopy(conf.c_str(), tm_path_conf_back_xml().c_str())) {
        t.both(true, msg.file_copy_err(conf, tm_path_conf_back_xml()));
    }
    // Even after a failed write: the restart loads the old conf.xml, which
    // the failure left whole.
    if (server) server->restart();
}

void set_status(tm_ws_protocol& c, int status) {
    tm_rlock l(&c.mutex);
    c.status = status;
}

int conf_back_limit() {
    int limit = tm_ws_conf_back_default;
    try {
        qv_cfg settings(tm_path_all_cfg().c_str());
        limit = settings.get_int("CONF_MAX_BACK", tm_ws_conf_back_default, false);
    } catch (...) {
        // An unreadable all.cfg leaves the default.
    }
    if (limit < tm_ws_conf_back_default) return tm_ws_conf_back_default;
    return limit > tm_ws_conf_back_max ? tm_ws_conf_back_max : limit;
}

}  // namespace

bool tm_ws_cfg_name_ok(const std::string& name) {
    const size_t extension = std::string(cfg_extension).size();
    if (name.size() <= extension || name[0] == '.') return false;
    if (name.compare(name.size() - extension, extension, cfg_extension) != 0) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    }
    return name != "pars_default.json" && name != "pars_replace.json";
}

void tm_ws_get_file(tm_ws_protocol& c) {
    // conf.xml holds meter passwords, users.xml the users: only the
    // configurator reads them.
    if (!c.check_right(right_configurator)) return;
    std::string target;
    c.next_field(c.find('#'), target);
    std::string path;
    if (target == "conf.xml") {
        path = tm_path_conf_xml();
        if (!qv_FileExists(path.c_str())) path = tm_path_conf_back_xml();
    } else if (target == "conf_back.xml") {
        path = tm_path_conf_back_xml();
    } else if (target == "pats.xml") {
        path = tm_path_pats_xml();
    } else if (target == "pats_base.xml") {
        path = tm_path_pats_base_xml();
    } else if (target == "users.xml") {
        path = tm_path_users_xml();
        if (!qv_FileExists(path.c_str())) tm_users_default_file();
    } else if (target == "all.cfg") {
        path = tm_path_all_cfg();
    } else if (target == "sys.cfg") {
        path = tm_path_sys_cfg();
    } else if (target == "CFG") {
        get_cfg(c, target);
        return;
    } else {
        c.answer("ERR - UNKNOWN get");
        return;
    }
    if (!c.send_file(path, -1)) c.answer("ERR - not found " + target);
}

void tm_ws_post_file(tm_ws_protocol& c) {
    std::string target;
    c.next_field(c.find('#'), target);
    if (target == "conf.xml") {
        if (!c.check_right(right_conf)) return;
        c.answer(tm_ws_save_conf_copy(c.pos < c.work.text.size() ? c.work.text.substr(c.pos) : std::string())
                     ? "OK"
                     : "ERR");
    } else if (target == "pats.xml") {
        c.write_file(tm_path_pats_xml(), right_conf);
    } else if (target == "all.cfg") {
        c.write_file(tm_path_all_cfg(), right_all_cfg);
    } else if (target == "sys.cfg") {
        c.write_file(tm_path_sys_cfg(), right_sys_cfg);
    } else if (target == "users.xml") {
        post_users(c);
    } else if (target == "scheme") {
        tm_ws_upload_named(c, tm_path_scheme_dir(), ".xml", "(SCH)", right_schemes);
    } else if (target == "maps") {
        tm_ws_upload_named(c, tm_path_maps_dir(), ".map", "(MAP)", right_schemes);
    } else if (target == "local") {
        post_local(c);
    } else if (target == "luauser") {
        post_luauser(c);
    } else if (target == "CFG") {
        post_cfg(c);
    } else {
        c.answer("ERR - not found <post>");
    }
}

void tm_ws_upload_named(tm_ws_protocol& c, const std::string& folder_in, const std::string& extension,
                        const std::string& key, int right) {
    std::string name;
    std::string folder = folder_in;
    qv_AddSlash(folder);
    // The right comes first: without it not even a folder is made.
    if (!name_field(c, name) || tm_ws_has_dotdot(name) ||
        !tm_users_buff::instance().has_right(c.user, right)) {
        c.answer("ERR");
        return;
    }
    const std::string file = folder + name + extension;
    if (!qv_MkDirs(qv_PathPart(file.c_str(), 3).c_str()) || !c.write_file(file, right)) {
        c.answer("ERR");
        return;
    }
    notify(c, key, name);
}

bool tm_ws_save_conf_copy(const std::string& text) {
    const int limit = conf_back_limit();
    std::set<std::string> copies;
    tm_ws_scan_confs(copies);
    for (int deleted = 0; static_cast<int>(copies.size()) >= limit && deleted < deletion_limit; ++deleted) {
        std::remove(copies.begin()->c_str());
        copies.erase(copies.begin());
    }
    const int number = copies.empty() ? 1 : std::atoi(qv_PathPart(copies.rbegin()->c_str(), 4).c_str()) + 1;
    char name[32];
    std::snprintf(name, sizeof name, "%06d", number);
    const std::string path = tm_path_confs_dir() + name + "conf.xml";
    if (qv_FileWriteStr(path.c_str(), text, true)) return true;
    qv_LogDefault().err("Не удалось сохранить файл " + path);
    return false;
}

void tm_ws_test_apply(tm_ws_protocol_SEND& c, bool apply) {
    if (!c.check_right(apply ? right_apply : right_test)) {
        set_status(c, -1);
        return;
    }
    c.work.text.erase(0, c.pos);
    c.pos = 0;
    std::string stamp;
    qv_DateToText(stamp, "_test_%y%m%d%H_%M%S%V", qv_NowMs());
    try {
        test_log t(tm_path_log_file(tm_ws_safe_name(c.user) + stamp, true), c);
        bool loaded;
        {
            // A core of its own, in check mode on the test log: the running
            // one shares nothing with it but the configuration lock.
            std::unique_ptr<tm_buff> core(new tm_buff(&t.log, 1));
            loaded = core->load_config(c.work.text, true, false) == 1;
        }
        if (!loaded) {
            t.both(true, "Ошибка инициализации.");
        } else {
            t.both(false, "OK.");
            tm_ws* ws = web_of(c);
            if (apply) apply_config(t, c.work.text, ws ? ws->server() : nullptr);
        }
    } catch (const std::exception& e) {
        qv_LogDefault().err(qv_LocMsg().text("confTestErr", "Failed to apply or to test") + ". " + e.what());
    } catch (...) {
        qv_LogDefault().err(qv_LocMsg().text("confTestErr", "Failed to apply or to test") + ". " +
                            qv_StrError(qv_Errno()));
    }
    set_status(c, -1);
}
