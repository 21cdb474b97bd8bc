// The web server object tm_ws as the server object uses it: made with the
// runtime core, started last in every server start (also after a failed
// configuration load, so that a configuration can be uploaded), stopped
// first. start reads the web settings of all.cfg, opens the "tm_web" log,
// runs the service thread and empties the temporary "local" folder. The
// HTTP and WebSocket service itself is not part of this object yet. This
// unit registers it as the server object's web server
// (app/tm_server_parts.h).
#pragma once

#include <string>

#include "app/tm_server_parts.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

// Made and deleted by the server object, which calls start and stop from its
// own start and stop. The web group's lock guards stopped_ and running_; the
// settings are written by start before the service thread runs and only
// read afterwards.
class tm_ws : public i_web {
public:
    // core may be null (no core could be made); nothing starts yet.
    tm_ws(tm_queue* core, qvCODE::qv_thread_registry* group, i_restart* server);
    ~tm_ws() override;
    tm_ws(const tm_ws&) = delete;
    tm_ws& operator=(const tm_ws&) = delete;

    // Once until stop: the settings HTTP_SESS (5), LOG_SIZE_CONF (1000),
    // HTTP_ADDR (""), HTTP_PORT (8081), HTTP_SSL (0) and HTTP_WSLOG (3) of
    // all.cfg, missing ones written back; with TLS port 80 becomes 443,
    // without it 443 becomes 80. Then the service thread "HTTP:<port>" (or
    // "HTTPS:") in the group, and the "local" folder is emptied.
    void start() override;
    // Once after start: the service thread leaves (polled every 50 ms) and
    // the group is waited for (90 s, then the process aborts).
    void stop() override;
    bool is_started() override;

    // The settings of the last start.
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    bool tls() const { return tls_; }
    int session_minutes() const { return session_minutes_; }
    int lws_log_mask() const { return lws_log_mask_; }
    qvCODE::qv_log& log() { return log_; }

private:
    static void* service_body(void* ws);
    void service();

    tm_queue* core_;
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
};
