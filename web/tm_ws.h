// The program's one web server, tm_ws: a libwebsockets context serving the
// six sub-protocols of tm_ws_protocols on one service thread, with the
// settings of all.cfg, its log "tm_web", the list of pending transfers (login
// answers, temporary files handed to one connection), the notice queue of
// the data connections and the caching headers of static files. The server
// object makes it through the factory this unit registers
// (app/tm_server_parts.h), starts it last in every start and stops it first.
// Row 0 serves plain HTTP (web/tm_ws_http.h), row 1 logs users in
// (web/tm_login.h), rows 2-5 are the data connections, one registry each
// (web/tm_ws_protocol.h).
#pragma once

#include <libwebsockets.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "app/tm_server_parts.h"
#include "core/tm_buff.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

// One pending transfer: a file (keep 0: deleted when the record is released)
// or a text (keep 1), handed to the connection whose slot holds its number.
struct tm_ws_transfer {
    uintptr_t number = 0;
    std::string text;
    int keep = 1;
    long long created = 0;  // qv_NowMs
};
// The connection data of rows 0 and 1: the number of its transfer, 0 for
// none. A number, not the record's address: a record released by age while
// its connection lives must never be mistaken for a later one.
typedef uintptr_t tm_ws_slot;

namespace qvCODE {

// Holds a libwebsockets context and destroys it with itself.
class qv_lws_context_destroy {
public:
    explicit qv_lws_context_destroy(lws_context* context) : context_(context) {}
    virtual ~qv_lws_context_destroy() {
        if (context_) lws_context_destroy(context_);
    }
    qv_lws_context_destroy(const qv_lws_context_destroy&) = delete;
    qv_lws_context_destroy& operator=(const qv_lws_context_destroy&) = delete;
    lws_context* get() const { return context_; }

private:
    lws_context* context_;
};

}  // namespace qvCODE

// The sub-protocols in the order the browser pages rely on, ended by a zero
// row: 0 "http-only", 1 "tm_login", 2 "tm_send", 3 "tm_data", 4 "tm_ti",
// 5 "tm_list". Every connection's data is pointer-sized: its transfer slot
// (rows 0 and 1) or its connection object (rows 2-5).
extern lws_protocols tm_ws_protocols[7];

// "address:port" of the connection's peer; an IPv4 peer of a dual-stack
// listener shows as its IPv4 address.
std::string tm_ws_peer_text(lws* wsi);

// "Expires: Thu, 31 Dec <UTC year + 10> 23:55:55 GMT\r\n" and
// "Cache-Control: public, only-if-cached, immutable, max-age=315360000\r\n",
// the headers of cacheable static files; built by every tm_ws constructor
// and read by the service thread.
const std::string& tm_ws_static_headers();

// The log "tm_web" of the web server that exists, null when none does.
qvCODE::qv_log* tm_ws_web_log();
// The library's log hook: a level of bit index 0-9 gives its name ("ERR",
// "WARN", "NOTICE", "INFO", "DEBUG", "PARSER", "HEADER", "EXTENSION",
// "CLIENT", "LATENCY"), ": " and the line without its line end; a higher
// one the line as it is. Secrets masked; a MES line in the web log.
void tm_ws_lws_log(int level, const char* line);
// Masks the secrets a request can carry: every "conf_sess=" value becomes
// its masked session id, in a '$' path the text after '&' (a login name
// and password) becomes "***", and the byte of a parser trace line
// ("WSI_TOK_(n) 'c'") becomes '*'.
void tm_ws_mask_secrets(std::string& text);

// A data connection (web/tm_ws_handlers.h).
class tm_ws_protocol_DATA;
class tm_ws_base;
// Drops the connection's notices from its web server's notice queue
// (web/tm_ws_data.h fills it).
void tm_ws_unregister_data_connection(tm_ws_protocol_DATA* connection);

// The body of the detached thread that "restart" starts (ws: the tm_ws):
// "Изменение конфигурации." in the web log, then the web server stops and
// starts again, unless it was stopped meanwhile.
void* tm_ws_restart_thread(void* ws);

// Made and deleted by the server object, which calls start and stop from its
// own start and stop thread. cycle_lock_ keeps start, stop and the restarts
// apart; restarts_lock_ guards restarts_ and closing_. The web group's lock
// guards stopped_, running_ and context_; the settings and the registry map are written by start
// before the service thread runs and by stop after it has left, and read by
// it in between; the transfer list is used only on the service thread (from
// callbacks) or while that thread is not running; notice_lock_ guards the
// notice queue.
class tm_ws : public i_web {
public:
    // core may be null (no core could be made). Sets the web log pointer and
    // builds tm_ws_static_headers; nothing starts yet.
    tm_ws(tm_buff* core, qvCODE::qv_thread_registry* group, i_restart* server);
    // Waits for the restarts under way, stops, and releases every transfer
    // record (deleting the files).
    ~tm_ws() override;
    tm_ws(const tm_ws&) = delete;
    tm_ws& operator=(const tm_ws&) = delete;

    // Once until stop: the settings HTTP_SESS (5), LOG_SIZE_CONF (1000),
    // HTTP_ADDR (""), HTTP_PORT (8081), HTTP_SSL (0) and HTTP_WSLOG (3) of
    // all.cfg, missing ones written back; with TLS port 80 becomes 443,
    // without it 443 becomes 80. The "tm_web" log, the brand files, the
    // session timeout, the registries of "tm_data", "tm_ti", "tm_list" and
    // "tm_send", the temporary "local" folder emptied, then the service
    // thread "HTTP:<port>" (or "HTTPS:") in the group.
    void start() override;
    // Once after start: wakes the service thread, waits until it has left
    // (polled every 50 ms), stops the registries' workers and waits for the
    // group (90 s, then the process aborts), then deletes the registries.
    void stop() override;
    bool is_started() override;
    // Stop and start on a thread of their own, outside the group, so that
    // a thread of the group may ask for it: tm_ws_restart_thread. False
    // (with an ERR line in the web log) when the thread could not be started
    // or the object is being deleted.
    bool request_restart();

    // The transfer list, on the service thread. add_transfer first releases
    // every record older than 600000 ms, then lists a new one and puts its
    // number into *slot.
    void add_transfer(tm_ws_slot* slot, int keep, const std::string& text);
    // Releases *slot's record (when still listed) and the records as old,
    // and empties the slot.
    void release_transfer(tm_ws_slot* slot);
    // *slot's record while it is still listed, else null.
    tm_ws_transfer* find_transfer(const tm_ws_slot* slot);

    // The web server of a connection's context.
    static tm_ws* of(lws* wsi);
    // The registry of a sub-protocol, else the default registry; on the
    // service thread.
    tm_ws_base* registry(const std::string& protocol);

    // The runtime core (null when none could be made) and the server, for
    // the connections.
    tm_buff* core() const { return core_; }
    i_restart* server() const { return server_; }

    // The settings of the last start.
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    bool tls() const { return tls_; }
    int session_minutes() const { return session_minutes_; }
    int lws_log_mask() const { return lws_log_mask_; }
    qvCODE::qv_log& log() { return log_; }

private:
    friend void* tm_ws_restart_thread(void* ws);
    friend void tm_ws_unregister_data_connection(tm_ws_protocol_DATA* connection);
    friend void tm_ws_register_data_connection(tm_ws* ws, tm_ws_protocol_DATA* connection);
    friend void tm_ws_post_file_change(tm_ws* ws, const std::string& key, const std::string& value);
    friend bool tm_ws_take_file_changes(tm_ws* ws, tm_ws_protocol_DATA* connection,
                                        std::map<std::string, std::string>& out);
    typedef std::map<std::string, std::list<std::string>> notice_map;

    // The service loop's 50 ms tick, on the service thread.
    struct tick_timer {
        lws_sorted_usec_list_t sul;
        lws_context* context;
    };

    // start and stop with cycle_lock_ held.
    void start_now();
    void stop_now();
    // The restart thread's work, then restart_done.
    void restart_now();
    void restart_done();
    static void* service_body(void* ws);
    void service();
    bool stopping();
    static void tick(lws_sorted_usec_list_t* sul);
    void install_brand_files();
    // Releases every record older than 600000 ms, and exempt in any case.
    void purge(tm_ws_transfer* exempt);

    tm_buff* core_;
    qvCODE::qv_thread_registry* group_;
    i_restart* server_;
    qvCODE::qv_log log_;
    std::string address_;
    int port_ = 8081;
    bool tls_ = false;
    int session_minutes_ = 5;
    int lws_log_mask_ = 3;
    bool stopped_ = true;
    bool running_ = false;
    lws_context* context_ = nullptr;
    std::map<std::string, tm_ws_base*> registries_;
    tm_ws_base* default_registry_;
    std::list<tm_ws_transfer*> transfers_;
    uintptr_t last_number_ = 0;
    tm_rmutex notice_lock_;
    std::map<tm_ws_protocol_DATA*, notice_map> notices_;
    std::mutex cycle_lock_;
    std::mutex restarts_lock_;
    std::condition_variable restarts_done_;
    int restarts_ = 0;
    bool closing_ = false;
};
