#include "web/tm_users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_cfg.h"
#include "qv/qv_digest.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"
#include "web/tm_login.h"

using namespace qvCODE;

namespace {

const char* const k_admin = "admin";
const char* const k_default_users_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<MAIN ver=\"1\" dt=\"\">\r\n"
    "<user a=\"1\" n=\"admin\"/>\r\n"
    "<group n=\"admin\"/>\r\n"
    "</MAIN>";
const int k_change_pause_ms = 500;
const int k_wrong_old_pause_ms = 1000;
const int k_initial_password_length = 12;

// Every change of users.cfg reads, changes and writes it whole under this
// lock, taken inside the table's (the default file is also written without
// the table).
tm_rmutex& users_cfg_lock() {
    static tm_rmutex lock;
    return lock;
}

// users.cfg, read afresh; null (with an ERR line) when it exists but cannot
// be read.
std::unique_ptr<qv_cfg> open_users_cfg() {
    const std::string path = tm_path_users_cfg();
    try {
        return std::unique_ptr<qv_cfg>(new qv_cfg(path.c_str()));
    } catch (...) {
        qv_LogDefault().err("не удалось прочитать " + path);
        return nullptr;
    }
}

// Saves users.cfg private to the program's user: the file keeps its mode
// over the save, so it is narrowed first.
bool save_users_cfg(qv_cfg& cfg) {
    if (!cfg.changed()) return true;
    if (!tm_make_private_file(cfg.path()) || !cfg.save()) {
        qv_LogDefault().err(qv_LocMsg().file_write_err(cfg.path()));
        return false;
    }
    return true;
}

bool verifier_matches(const std::string& stored, const std::string& computed) {
    return stored.size() == computed.size() &&
           CRYPTO_memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

// Gives "admin" the verifier of the initial administrator password.
bool set_initial_admin(qv_cfg& cfg) {
    std::string password;
    if (!tm_users_initial_password(password)) return false;
    cfg.set_string(k_admin, tm_password_verifier(k_admin, tm_client_hash(k_admin, password)));
    return save_users_cfg(cfg);
}

// Unbiased picks from an alphabet without look-alike characters.
bool random_password(std::string& out) {
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const unsigned n = sizeof alphabet - 1;
    const unsigned limit = 256 - 256 % n;
    out.clear();
    while (out.size() < static_cast<size_t>(k_initial_password_length)) {
        unsigned char b[32];
        if (RAND_bytes(b, sizeof b) != 1) return false;
        for (unsigned char c : b) {
            if (c < limit && out.size() < static_cast<size_t>(k_initial_password_length))
                out += alphabet[c % n];
        }
    }
    return true;
}

bool write_private(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) ok = false;
        if (w > 0) done += static_cast<size_t>(w);
    }
    ok = ok && fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Numbers of a "," list, up to the first below 1 (atoi: also a non-number
// or an empty field).
void read_rights(const std::string& text, std::set<int>& out) {
    std::list<std::string> parts;
    qv_SplitStr(text, parts, ",", true);
    for (const std::string& p : parts) {
        const int v = std::atoi(p.c_str());
        if (v < 1) break;
        out.insert(v);
    }
}

}  // namespace

// ---- The reader ----

void tm_xml_users::load(qv_xml_elem* elem) {
    if (elem->tag == "MAIN") {
        if (elem->attr_int("ver") != 1) {
            throw qv_exception("Не поддерживается 'users.xml' версии '" + elem->attr("ver") +
                               "'. Поддерживается версия '1'.");
        }
        main_seen_ = true;
        return;
    }
    if (!main_seen_) return;
    if (elem->tag == "user") {
        if (elem->attr_int_def("a", 0) != 1) return;
        std::unique_ptr<tm_user> u(new tm_user);
        u->n = elem->attr("n");
        u->f = elem->attr("f");
        u->i = elem->attr("i");
        u->o = elem->attr("o");
        u->r = elem->attr("r");
        tm_user*& slot = users_[u->n];
        delete slot;
        slot = u.release();
        user_groups_[slot->n] = elem->attr("g");
    } else if (elem->tag == "group") {
        std::unique_ptr<std::set<int>> rights(new std::set<int>);
        read_rights(elem->attr("r"), *rights);
        std::set<int>*& slot = groups_[elem->attr("n")];
        delete slot;
        slot = rights.release();
    }
}

void tm_xml_users::grant_rights() {
    for (const auto& ug : user_groups_) {
        const auto u = users_.find(ug.first);
        if (u == users_.end()) continue;
        std::list<std::string> names;
        qv_SplitStr(ug.second, names, ",", false);
        for (const std::string& g : names) {
            const auto it = groups_.find(g);
            if (it != groups_.end()) u->second->rights.insert(it->second->begin(), it->second->end());
        }
    }
}

// ---- The table ----

tm_users_buff& tm_users_buff::instance() {
    static tm_users_buff* table = [] {
        tm_users_buff* t = new tm_users_buff;
        t->load(false);
        return t;
    }();
    return *table;
}

tm_users_buff::tm_users_buff() = default;

tm_users_buff::~tm_users_buff() = default;

bool tm_users_buff::load(bool clean) {
    tm_rlock l(&lock_);
    users_.clear_owned();
    const std::string path = tm_path_users_xml();
    qv_log& log = qv_LogDefault();
    log.mes("load " + path);
    if (!qv_FileExists(path.c_str()) && !tm_users_default_file()) {
        log.err("не удалось создать " + path);
        return false;
    }
    tm_user_map read;
    tm_xml_users reader(read);
    qv_inixml xml(path, 0, true);
    if (!xml.parse("MAIN", &reader)) {
        log.err("XML: " + xml.error_text());
        return false;
    }
    reader.grant_rights();
    for (auto& u : read) {
        users_[u.first] = u.second;
        u.second = nullptr;
    }
    tm_rlock cfg_lock(&users_cfg_lock());
    std::unique_ptr<qv_cfg> cfg = open_users_cfg();
    if (!cfg) return true;
    if (users_.count(k_admin) && cfg->value(k_admin).empty()) set_initial_admin(*cfg);
    if (clean) {
        // The keys as the settings reader reads them.
        std::string text;
        qv_FileRead(cfg->path().c_str(), text, 0);
        qv_str_map keys;
        qv_ParseKeyValues(text, keys);
        std::list<std::string> gone;
        for (const auto& e : keys) {
            if (!users_.count(e.first)) gone.push_back(e.first);
        }
        for (const std::string& k : gone) cfg->remove(k);
        if (!gone.empty()) save_users_cfg(*cfg);
    }
    return true;
}

void tm_users_buff::snapshot(std::map<std::string, std::string>& out) {
    std::unique_ptr<qv_cfg> cfg = open_users_cfg();
    for (const auto& e : users_) {
        const tm_user& u = *e.second;
        std::string line = u.f + ":" + u.i + ":" + u.o + ":" + u.r;
        for (int r : u.rights) line += std::to_string(r) + ":";
        if (cfg) line += cfg->value(e.first);
        out[e.first] = line;
    }
}

bool tm_users_buff::reload_changed(std::string& out) {
    tm_rlock l(&lock_);
    std::map<std::string, std::string> before;
    snapshot(before);
    if (!load(true)) return false;
    std::map<std::string, std::string> after;
    snapshot(after);
    for (const auto& b : before) {
        const auto a = after.find(b.first);
        if (a != after.end() && a->second == b.second) continue;
        if (!out.empty()) out += ",";
        out += b.first;
    }
    return true;
}

bool tm_users_buff::has_right(const std::string& user, int right) {
    if (user == k_admin) return true;
    tm_rlock l(&lock_);
    const auto it = users_.find(user);
    return it != users_.end() && it->second->rights.count(right) != 0;
}

bool tm_users_buff::check_password(const std::string& user, const std::string& client_hash) {
    tm_rlock l(&lock_);
    if (!users_.count(user)) return false;
    std::unique_ptr<qv_cfg> cfg = open_users_cfg();
    return cfg && verifier_matches(cfg->value(user), tm_password_verifier(user, client_hash));
}

bool tm_users_buff::check_plain(const std::string& user, const std::string& password) {
    return check_password(user, tm_client_hash(user, password));
}

bool tm_users_buff::set_password(const std::string& user, const std::string& client_hash) {
    tm_rlock l(&lock_);
    tm_rlock cfg_lock(&users_cfg_lock());
    std::unique_ptr<qv_cfg> cfg = open_users_cfg();
    if (!cfg) return false;
    cfg->set_string(user, tm_password_verifier(user, client_hash));
    return save_users_cfg(*cfg);
}

bool tm_users_buff::change_password(const std::string& message, const std::string& session_user,
                                    std::string& out) {
    // Read as key=value lines, where "#old" is a key, not a comment.
    qv_str_map pairs;
    size_t pos = 0;
    std::string line;
    while (qv_NextLine(message, pos, line)) {
        const size_t eq = line.find('=');
        if (line[0] == '#' && line.compare(0, eq, "#old") != 0) continue;
        std::string& v = pairs[line.substr(0, eq)];
        if (v.empty() && eq != std::string::npos) v = line.substr(eq + 1);
    }
    bool old_ok = false;
    const auto old = pairs.find("#old");
    if (old != pairs.end()) {
        if (!check_password(session_user, old->second)) {
            // A wrong guess costs as much as a wrong login, without holding
            // the table from everyone else meanwhile.
            qv_SleepMs(k_wrong_old_pause_ms);
            out = "Cтарый пароль неверный.";
            return false;
        }
        old_ok = true;
        pairs.erase(old);
    }
    qv_SleepMs(k_change_pause_ms);
    tm_rlock l(&lock_);
    const auto pair = pairs.begin();
    if (((pair != pairs.end() && pair->first != session_user) || !old_ok) && !has_right(session_user, 13)) {
        out = "Для выполнения нет прав.";
        return false;
    }
    if (pair == pairs.end()) {
        out = "Ошибка параметров.";
        return false;
    }
    return set_password(pair->first, pair->second);
}

bool tm_users_buff::validate_session(const std::string& id) {
    return tm_web_sessions::instance().validate(id);
}

// ---- Forms and files ----

std::string tm_session_user(const std::string& id) {
    const size_t at = id.rfind('_');
    return at == std::string::npos ? std::string() : id.substr(0, at);
}

std::string tm_session_masked(const std::string& id) {
    const size_t at = id.rfind('_');
    if (at == std::string::npos) return std::string();
    return id.substr(0, at + 1) + id.substr(at + 1, 6);
}

std::string tm_client_hash(const std::string& user, const std::string& password) {
    std::string out;
    qv_Sha256HexStr(password + user, out);
    return out;
}

std::string tm_password_verifier(const std::string& user, const std::string& client_hash) {
    std::string inner;
    qv_Sha256HexStr(client_hash + user, inner);
    std::string out;
    qv_Sha256HexStr(inner, out);
    return out;
}

bool tm_users_default_file() {
    const std::string path = tm_path_users_xml();
    if (!qv_FileWriteStr(path.c_str(), k_default_users_xml, true)) return false;
    tm_rlock cfg_lock(&users_cfg_lock());
    std::unique_ptr<qv_cfg> cfg = open_users_cfg();
    return cfg && set_initial_admin(*cfg);
}

std::string tm_users_initial_password_file() {
    const std::string cfg = tm_path_users_cfg();
    return cfg.substr(0, cfg.rfind('/') + 1) + "admin_password";
}

bool tm_users_initial_password(std::string& password) {
    const std::string path = tm_users_initial_password_file();
    std::string text;
    if (qv_FileRead(path.c_str(), text, 1000) > 0) {
        size_t pos = 0;
        if (qv_NextLine(text, pos, password) && !password.empty()) return true;
    }
    if (!random_password(password) || !write_private(path, password + "\n")) {
        password.clear();
        qv_LogDefault().err("не удалось создать начальный пароль пользователя admin в " + path);
        return false;
    }
    qv_LogDefault().war("начальный пароль пользователя admin записан в " + path);
    return true;
}

bool tm_random_hex(int n, std::string& out) {
    std::vector<unsigned char> b(static_cast<size_t>(n));
    if (n < 1 || RAND_bytes(b.data(), n) != 1) return false;
    static const char digits[] = "0123456789abcdef";
    out.clear();
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return true;
}

bool tm_make_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0);
    ::close(fd);
    return ok;
}
