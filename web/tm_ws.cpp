#include "web/tm_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_sys.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"
#include "web/tm_login.h"
#include "web/tm_users.h"
#include "web/tm_ws_handlers.h"
#include "web/tm_ws_http.h"
#include "web/tm_ws_protocol.h"

using namespace qvCODE;

namespace {

constexpr int poll_ms = 50;
constexpr int retry_ms = 1000;
constexpr int group_wait_ms = 90000;
constexpr long long transfer_age_ms = 600000;
constexpr lws_usec_t tick_us = 50 * LWS_US_PER_MS;

std::atomic<qv_log*> web_log{nullptr};
std::string static_headers;

i_web* make_web(tm_queue* core, qv_thread_registry* group, i_restart* server) {
    // The saved sessions and the user table are read once per process, at
    // the first start, so that the first start makes the default users.
    static const bool once = [] {
        tm_web_sessions::instance().load_saved();
        tm_users_buff::instance();
        return true;
    }();
    (void)once;
    // The server's core is a tm_buff; the shell's factory knows only its
    // base.
    return new tm_ws(dynamic_cast<tm_buff*>(core), group, server);
}

const tm_registration registration([] { tm_set_web_factory(make_web); });

void release(tm_ws_transfer* t) {
    if (t->keep == 0) std::remove(t->text.c_str());
    delete t;
}

}  // namespace

lws_protocols tm_ws_protocols[7] = {
    {"http-only", tm_ws_http_handler, sizeof(tm_ws_slot), 0, 0, nullptr, 0},
    {"tm_login", tm_login, sizeof(tm_ws_slot), 0, 0, nullptr, 0},
    {"tm_send", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {"tm_data", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {"tm_ti", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {"tm_list", tm_ws_callback, sizeof(void*), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

std::string tm_ws_peer_text(lws* wsi) {
    const int fd = lws_get_socket_fd(wsi);
    std::string address;
    int port = 0;
    qv_PeerAddress(fd, address, port);
    if (address.empty()) {
        sockaddr_in6 a6;
        socklen_t len = sizeof a6;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a6), &len) == 0 && a6.sin6_family == AF_INET6) {
            char text[INET6_ADDRSTRLEN] = "";
            const bool mapped = IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr);
            if (mapped) {
                inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
            } else {
                inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
            }
            address = text;
            port = ntohs(a6.sin6_port);
        }
    }
    return address + ":" + std::to_string(port);
}

const std::string& tm_ws_static_headers() {
    return static_headers;
}

qv_log* tm_ws_web_log() {
    return web_log.load();
}

void tm_ws_mask_secrets(std::string& text) {
    // The parser's trace shows a request byte by byte, as "WSI_TOK_(n) 'c'":
    // no line holds a whole secret, so every value byte is masked.
    const size_t token = text.find("WSI_TOK_(");
    if (token != std::string::npos) {
        const size_t open = text.find('\'', token);
        const size_t close = text.rfind('\'');
        if (open != std::string::npos && close > open) text.replace(open + 1, close - open - 1, "*");
    }
    static const std::string key = "conf_sess=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        const size_t begin = at + key.size();
        size_t end = text.find_first_of("; \t\r\n&\"',", begin);
        if (end == std::string::npos) end = text.size();
        const std::string masked = tm_session_masked(text.substr(begin, end - begin));
        text.replace(begin, end - begin, masked);
        at = begin + masked.size();
    }
    for (size_t at = text.find("/$"); at != std::string::npos; at = text.find("/$", at)) {
        size_t end = text.find_first_of(" \t\r\n\"'", at);
        if (end == std::string::npos) end = text.size();
        const size_t amp = text.find('&', at);
        if (amp != std::string::npos && amp < end) {
            text.replace(amp + 1, end - amp - 1, "***");
            end = amp + 4;
        }
        at = end;
    }
}

void tm_ws_lws_log(int level, const char* line) {
    static const char* const names[] = {"ERR",    "WARN",   "NOTICE",    "INFO",   "DEBUG",
                                        "PARSER", "HEADER", "EXTENSION", "CLIENT", "LATENCY"};
    qv_log* log = web_log.load();
    if (!log || !line) return;
    std::string text = line;
    int index = -1;
    for (int v = level; v > 0; v >>= 1) ++index;
    if (index >= 0 && index <= 9) {
        if (!text.empty()) text.pop_back();
        text = std::string(names[index]) + ": " + text;
    }
    tm_ws_mask_secrets(text);
    log->mes(text);
}

void tm_ws_unregister_data_connection(tm_ws_protocol_DATA* connection) {
    tm_ws* ws = connection->web();
    if (!ws) return;
    tm_rlock l(&ws->notice_lock_);
    ws->notices_.erase(connection);
}

// ---- Life ----

tm_ws::tm_ws(tm_buff* core, qv_thread_registry* group, i_restart* server)
    : core_(core), group_(group), server_(server), default_registry_(new tm_ws_base("", this, &log_, group)) {
    web_log = &log_;
    static_headers = "Expires: Thu, 31 Dec " + std::to_string(qv_UtcYear(qv_NowMs()) + 10) +
                     " 23:55:55 GMT\r\n"
                     "Cache-Control: public, only-if-cached, immutable, max-age=315360000\r\n";
}

tm_ws::~tm_ws() {
    {
        // No restart may begin from here on, and those under way end first:
        // each holds this object.
        std::unique_lock<std::mutex> l(restarts_lock_);
        closing_ = true;
        restarts_done_.wait(l, [this] { return restarts_ == 0; });
    }
    stop();
    qv_log* mine = &log_;
    web_log.compare_exchange_strong(mine, nullptr);
    for (tm_ws_transfer* t : transfers_) release(t);
    transfers_.clear();
    delete default_registry_;
    log_.close();
}

bool tm_ws::is_started() {
    tm_rlock l(&group_->lock);
    return !stopped_;
}

tm_ws* tm_ws::of(lws* wsi) {
    lws_context* context = wsi ? lws_get_context(wsi) : nullptr;
    return context ? static_cast<tm_ws*>(lws_context_user(context)) : nullptr;
}

tm_ws_base* tm_ws::registry(const std::string& protocol) {
    const auto it = registries_.find(protocol);
    return it == registries_.end() ? default_registry_ : it->second;
}

void tm_ws::start() {
    std::lock_guard<std::mutex> cycle(cycle_lock_);
    start_now();
}

void tm_ws::stop() {
    std::lock_guard<std::mutex> cycle(cycle_lock_);
    stop_now();
}

bool tm_ws::request_restart() {
    {
        std::lock_guard<std::mutex> l(restarts_lock_);
        if (closing_) return false;
        ++restarts_;
    }
    int error = 0;
    if (qv_ThreadCreateDetached(tm_ws_restart_thread, this, &error)) return true;
    log_.err("restart" + qv_StrError(error));
    restart_done();
    return false;
}

void tm_ws::restart_now() {
    log_.mes("Изменение конфигурации.");
    {
        std::lock_guard<std::mutex> cycle(cycle_lock_);
        // A stop of the owner's that came first stays: the server is on its
        // way out.
        if (is_started()) {
            stop_now();
            start_now();
        }
    }
    restart_done();
}

void tm_ws::restart_done() {
    std::lock_guard<std::mutex> l(restarts_lock_);
    --restarts_;
    // Under the lock: the destructor may go on only once this thread is done
    // with the object.
    restarts_done_.notify_all();
}

void* tm_ws_restart_thread(void* ws) {
    qv_SetThreadName("WS_RESTART");
    static_cast<tm_ws*>(ws)->restart_now();
    return nullptr;
}

void tm_ws::start_now() {
    {
        tm_rlock l(&group_->lock);
        if (!stopped_) return;
        stopped_ = false;
    }
    const std::string path = tm_path_all_cfg();
    int log_size = 1000;
    try {
        qv_cfg settings(path.c_str());
        session_minutes_ = std::max(settings.get_int("HTTP_SESS", 5, true), 5);
        log_size = settings.get_int("LOG_SIZE_CONF", 1000, true);
        address_ = settings.get_string("HTTP_ADDR", "", true);
        port_ = settings.get_int("HTTP_PORT", 8081, true);
        tls_ = settings.get_int("HTTP_SSL", 0, true) != 0;
        lws_log_mask_ = settings.get_int("HTTP_WSLOG", 3, true);
        // Only a port moved here is written back: the user's text stays.
        const int read_port = port_;
        if (tls_ && port_ == 80) port_ = 443;
        if (!tls_ && port_ == 443) port_ = 80;
        if (port_ != read_port) settings.set_int("HTTP_PORT", port_);
        if (!settings.save()) qv_LogDefault().err(qv_LocMsg().file_write_err(path));
    } catch (...) {
        // A settings file that cannot be read is left as it is: the web
        // server still starts on its defaults, so that it can be repaired.
        qv_LogDefault().err(qv_LocMsg().file_read_err(path));
    }
    // The log first, so that a brand file that fails to copy is reported.
    log_.open(tm_path_log_file("tm_web", true).c_str(), tm_log_size_limit(log_size), 0);
    install_brand_files();
    tm_web_sessions::instance().set_timeout(session_minutes_);
    for (tm_ws_base* base : std::initializer_list<tm_ws_base*>{
             new tm_ws_base_DATA(this, &log_, group_), new tm_ws_base_TI(this, &log_, group_),
             new tm_ws_base_LIST(this, &log_, group_), new tm_ws_base_SEND(this, &log_, group_)})
        registries_[base->name()] = base;
    // Emptied before the service thread can hand out a file there.
    std::set<std::string> files;
    qv_ScanFiles(files, qv_ScanSpec{1, 10000, tm_path_temp_local_dir(), "*"});
    for (const std::string& f : files) std::remove(f.c_str());
    tm_rlock l(&group_->lock);
    running_ = true;
    if (qv_ThreadStart(group_, service_body, this) != 0) running_ = false;
}

void tm_ws::install_brand_files() {
    const std::string html = tm_path_html_dir();
    const std::string brand = tm_path_brand_dir();
    auto copy = [&](const std::string& from, const std::string& to, bool move) {
        if (!qv_FileExists(from.c_str())) return;
        if (qv_FileExists(to.c_str())) {
            if (qv_FilesEqual(from.c_str(), to.c_str())) return;
            std::remove(to.c_str());
        }
        if (!qv_FileCopy(from.c_str(), to.c_str())) {
            log_.err(qv_LocMsg().file_copy_err(from, to));
        } else if (move) {
            std::remove(from.c_str());
        }
    };
    copy(tm_paths::program_dir() + "favicon.ico", html + "favicon.ico", true);
    for (const char* f : {"favicon.ico", "icon.svg", "logo.svg"}) copy(brand + f, html + f, false);
    std::string name;
    tm_path_append_loc_json(name, "brand", qv_LocMsg().lang());
    copy(brand + name, tm_path_loc_dir() + name, false);
}

void tm_ws::stop_now() {
    {
        tm_rlock l(&group_->lock);
        if (stopped_) return;
        stopped_ = true;
        if (context_) lws_cancel_service(context_);
    }
    for (;;) {
        {
            tm_rlock l(&group_->lock);
            if (!running_) break;
        }
        qv_SleepMs(poll_ms);
    }
    for (const auto& r : registries_) r.second->request_stop();
    // Its worker too, or the wait below would outlast it.
    default_registry_->request_stop();
    qv_ThreadWaitAll(group_, 0, group_wait_ms);
    for (const auto& r : registries_) delete r.second;
    registries_.clear();
}

// ---- The service thread ----

void* tm_ws::service_body(void* ws) {
    static_cast<tm_ws*>(ws)->service();
    return nullptr;
}

bool tm_ws::stopping() {
    tm_rlock l(&group_->lock);
    return stopped_;
}

void tm_ws::tick(lws_sorted_usec_list_t* sul) {
    tick_timer* t = lws_container_of(sul, tick_timer, sul);
    for (int row = 2; row <= 5; ++row)
        lws_callback_on_writable_all_protocol(t->context, &tm_ws_protocols[row]);
    tm_web_sessions& sessions = tm_web_sessions::instance();
    const long long now = qv_MonotonicNs();
    if (sessions.sweep_due(now)) sessions.sweep(now);
    lws_sul_schedule(t->context, 0, sul, tick, tick_us);
}

void tm_ws::service() {
    const std::string scheme = tls_ ? "HTTPS" : "HTTP";
    const std::string name = scheme + ":" + std::to_string(port_);
    qv_ThreadBegin(group_, name.c_str());
    log_.mes(scheme + " СТАРТ " + (tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_));

    const std::string crt = tm_path_tls_crt();
    const std::string key = tm_path_tls_key();
    // The context listens through one vhost made after it: a context whose
    // listener fails costs the library memory at every retry, a vhost that
    // fails nothing, so only the vhost is retried.
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = tm_ws_protocols;
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | (tls_ ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0);
    info.gid = -1;
    info.uid = -1;
    info.user = this;
    info.max_http_header_pool = 20;
    info.server_string = "tm_server";
    lws_context_creation_info vhost = info;
    vhost.port = port_;
    vhost.iface = address_.empty() ? nullptr : address_.c_str();
    // A busy port fails the vhost, which is then retried.
    vhost.options = LWS_SERVER_OPTION_FAIL_UPON_UNABLE_TO_BIND;
    if (tls_) {
        vhost.ssl_cert_filepath = crt.c_str();
        vhost.ssl_private_key_filepath = key.c_str();
        vhost.options |=
            LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_REDIRECT_HTTP_TO_HTTPS;
        // WebSocket stays on HTTP/1.1: browsers would otherwise speak
        // HTTP/2 to this port.
        vhost.alpn = "http/1.1";
    }

    std::string last_error;
    // One error line per distinct text, then a second's wait that sees a stop.
    auto failed = [&](int error) {
        const std::string text = scheme + "не удалось инициализировать - " + qv_StrError(error);
        if (qv_AssignIfDiffers(last_error, text)) log_.err(text);
        for (int waited = 0; waited < retry_ms && !stopping(); waited += poll_ms) qv_SleepMs(poll_ms);
    };
    while (!stopping()) {
        lws_set_log_level(lws_log_mask_, tm_ws_lws_log);
        errno = 0;
        lws_context* context = lws_create_context(&info);
        if (!context) {
            failed(errno);
            continue;
        }
        qv_lws_context_destroy guard(context);
        bool listening = false;
        while (!listening && !stopping()) {
            errno = 0;
            listening = lws_create_vhost(context, &vhost) != nullptr;
            if (!listening) failed(errno);
        }
        if (!listening) break;
        {
            tm_rlock l(&group_->lock);
            context_ = context;
        }
        tick_timer timer;
        std::memset(&timer, 0, sizeof timer);
        timer.context = context;
        lws_sul_schedule(context, 0, &timer.sul, tick, tick_us);
        while (!stopping()) lws_service(context, 0);
        lws_sul_schedule(context, 0, &timer.sul, tick, LWS_SET_TIMER_USEC_CANCEL);
        tm_rlock l(&group_->lock);
        context_ = nullptr;
    }

    log_.mes(scheme + " СТОП");
    {
        tm_rlock l(&group_->lock);
        running_ = false;
    }
    qv_ThreadEnd(group_);
}

// ---- Transfers ----

void tm_ws::purge(tm_ws_transfer* exempt) {
    const long long now = qv_NowMs();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (*it == exempt || now - (*it)->created > transfer_age_ms) {
            release(*it);
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

void tm_ws::add_transfer(tm_ws_slot* slot, int keep, const std::string& text) {
    purge(nullptr);
    tm_ws_transfer* t = new tm_ws_transfer;
    if (++last_number_ == 0) ++last_number_;
    t->number = last_number_;
    t->text = text;
    t->keep = keep;
    t->created = qv_NowMs();
    transfers_.push_back(t);
    *slot = t->number;
}

void tm_ws::release_transfer(tm_ws_slot* slot) {
    if (!*slot) return;
    purge(find_transfer(slot));
    *slot = 0;
}

tm_ws_transfer* tm_ws::find_transfer(const tm_ws_slot* slot) {
    if (!*slot) return nullptr;
    for (tm_ws_transfer* t : transfers_) {
        if (t->number == *slot) return t;
    }
    return nullptr;
}
