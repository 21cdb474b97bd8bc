#include "web/tm_login.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_cfg.h"
#include "qv/qv_digest.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"

using namespace qvCODE;

namespace {

constexpr long long ns_per_minute = 60LL * 1000000000LL;
constexpr long long first_sweep_back_ns = 300LL * 1000000000LL;
constexpr int sess_limit = 10000;
const char* const k_bad_login = "Неверное имя пользователя или пароль.";

std::string digest(const std::string& id) {
    std::string out;
    qv_Sha256HexStr(id, out);
    return out;
}

}  // namespace

// ---- Sessions ----

tm_web_sessions& tm_web_sessions::instance() {
    static tm_web_sessions* registry = new tm_web_sessions;
    return *registry;
}

tm_web_sessions::tm_web_sessions()
    : last_sweep_(qv_MonotonicNs() - first_sweep_back_ns), timeout_ns_(5 * ns_per_minute) {
    log_.open(tm_path_users_log().c_str(), 20480, 0);
}

tm_web_sessions::~tm_web_sessions() {
    log_.close();
}

void tm_web_sessions::set_timeout(int minutes) {
    tm_rlock l(&lock_);
    timeout_ns_ = (minutes < 5 ? 5 : minutes) * ns_per_minute;
}

long long tm_web_sessions::timeout_ns() {
    tm_rlock l(&lock_);
    return timeout_ns_;
}

std::string tm_web_sessions::create(const std::string& user, const std::string& peer) {
    std::string tail;
    if (!tm_random_hex(16, tail)) {
        log_.err("нет случайных чисел для сессии " + user);
        return std::string();
    }
    const std::string id = user + "_" + tail;
    tm_rlock l(&lock_);
    sessions_[id] = qv_MonotonicNs();
    save();
    log_.mes("ВХОД  " + tm_session_masked(id) + " - " + peer);
    return id;
}

bool tm_web_sessions::validate(const std::string& id) {
    tm_rlock l(&lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        const auto r = restored_.find(digest(id));
        if (r == restored_.end()) return false;
        it = sessions_.emplace(id, r->second).first;
        restored_.erase(r);
    }
    const long long now = qv_MonotonicNs();
    if (now - it->second > timeout_ns_) {
        end(id, "timeout");
        return false;
    }
    it->second = now;
    return true;
}

bool tm_web_sessions::note_unknown(const std::string& id) {
    tm_rlock l(&lock_);
    const long long now = qv_MonotonicNs();
    const auto r = unknown_.emplace(id, now);
    if (r.second) return true;
    r.first->second = now;
    return false;
}

void tm_web_sessions::end(const std::string& id, const std::string& reason) {
    tm_rlock l(&lock_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    sessions_.erase(it);
    log_.mes("выход " + tm_session_masked(id) + " - " + reason);
    // The id names its page in the "local" folder; a user name with a
    // folder in it names nothing there.
    if (id.find('/') == std::string::npos) {
        const std::string page = tm_path_temp_local_dir() + id;
        if (qv_FileExists(page.c_str())) std::remove(page.c_str());
    }
}

void tm_web_sessions::end_and_save(const std::string& id, const std::string& reason) {
    tm_rlock l(&lock_);
    end(id, reason);
    save();
}

bool tm_web_sessions::sweep_due(long long now) {
    tm_rlock l(&lock_);
    return now - last_sweep_ > timeout_ns_;
}

void tm_web_sessions::sweep(long long now) {
    tm_rlock l(&lock_);
    last_sweep_ = now;
    std::vector<std::string> idle;
    for (const auto& s : sessions_) {
        if (now - s.second > timeout_ns_) idle.push_back(s.first);
    }
    bool changed = false;
    for (auto it = restored_.begin(); it != restored_.end();) {
        if (now - it->second > timeout_ns_) {
            it = restored_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    for (auto it = unknown_.begin(); it != unknown_.end();) {
        it = now - it->second > timeout_ns_ ? unknown_.erase(it) : std::next(it);
    }
    for (const std::string& id : idle) end(id, "timeout");
    if (changed || !idle.empty()) save();
}

bool tm_web_sessions::save() {
    tm_rlock l(&lock_);
    std::string text;
    for (const auto& s : sessions_) text += digest(s.first) + "\r\n";
    for (const auto& r : restored_) text += r.first + "\r\n";
    const std::string path = tm_path_sess_file();
    if (!tm_make_private_file(path) || !qv_FileWriteStr(path.c_str(), text, true)) {
        qv_LogDefault().err("Не удалось сохранить файл " + path);
        return false;
    }
    return true;
}

void tm_web_sessions::load_saved() {
    std::string text;
    if (qv_FileRead(tm_path_sess_file().c_str(), text, sess_limit) <= 0) return;
    std::vector<std::string> digests;
    tm_sess_read(text, digests);
    tm_rlock l(&lock_);
    const long long now = qv_MonotonicNs();
    for (const std::string& d : digests) restored_.emplace(d, now);
}

void tm_sess_read(const std::string& text, std::vector<std::string>& digests) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        if (end == pos) break;
        digests.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
}

// ---- The login ----

tm_login_request tm_login_parse(const std::string& message) {
    qv_str_map pairs;
    qv_ParseKeyValues(message, pairs);
    tm_login_request r;
    r.any = !pairs.empty();
    r.user = pairs.get("user");
    r.hash = pairs.get("hash");
    r.client = std::atoi(pairs.get("client").c_str());
    return r;
}

tm_login_result tm_login_answer(tm_users_buff& users, tm_web_sessions& sessions, const std::string& message,
                                const std::function<std::string()>& peer) {
    const tm_login_request request = tm_login_parse(message);
    tm_login_result result;
    std::string refusal;
    if (!request.any || !users.check_password(request.user, request.hash)) {
        refusal = k_bad_login;
        result.delayed = true;
    } else {
        const bool client = request.client != 0;
        const char* page = client ? "ТМ-клиент" : "ТМ-конфигуратор";
        if (!users.has_right(request.user, client ? 22 : 21)) {
            refusal = "У пользователя '" + request.user + "' нет прав открыть " + page + ".";
        } else {
            result.session = sessions.create(request.user, peer());
            if (result.session.empty()) refusal = "Не удалось создать сессию.";
        }
    }
    if (!result.session.empty()) result.answer += "conf_sess=" + result.session + ";";
    if (!request.user.empty()) result.answer += "user=" + request.user + ";";
    if (!refusal.empty()) result.answer += "loginmess=" + refusal + ";";
    return result;
}

int tm_login(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    tm_ws_slot* slot = static_cast<tm_ws_slot*>(user);
    tm_ws* ws = tm_ws::of(wsi);
    switch (reason) {
        case LWS_CALLBACK_RECEIVE: {
            if (!slot || !ws) return -1;
            // One message per connection: a second one, while the first
            // answer waits out a wrong password, would only jump the wait.
            if (*slot) return 0;
            const std::string message(static_cast<const char*>(in), in ? len : 0);
            const tm_login_result r = tm_login_answer(tm_users_buff::instance(), tm_web_sessions::instance(),
                                                      message, [wsi] { return tm_ws_peer_text(wsi); });
            ws->add_transfer(slot, 1, r.answer);
            // A wrong password waits on this connection alone; the service
            // thread goes on serving everyone else.
            if (r.delayed) {
                lws_set_timer_usecs(wsi, tm_login_refusal_delay_us);
            } else {
                lws_callback_on_writable(wsi);
            }
            return 0;
        }
        case LWS_CALLBACK_TIMER:
            lws_callback_on_writable(wsi);
            return 0;
        case LWS_CALLBACK_SERVER_WRITEABLE: {
            if (!slot || !*slot || !ws) return -1;
            if (const tm_ws_transfer* t = ws->find_transfer(slot)) {
                std::vector<unsigned char> frame(LWS_PRE + t->text.size());
                std::memcpy(frame.data() + LWS_PRE, t->text.data(), t->text.size());
                const int n = lws_write(wsi, frame.data() + LWS_PRE, t->text.size(), LWS_WRITE_TEXT);
                if (n < static_cast<int>(t->text.size())) {
                    std::string answer = t->text;
                    tm_ws_mask_secrets(answer);
                    if (qv_log* log = tm_ws_web_log()) log->err("ошибка передачи " + answer);
                }
            }
            lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
            return -1;
        }
        case LWS_CALLBACK_CLOSED:
            if (slot && *slot && ws) ws->release_transfer(slot);
            return 0;
        default:
            return 0;
    }
}
