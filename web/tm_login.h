// Logging in and the web sessions. A browser opens a WebSocket of the
// sub-protocol "tm_login", sends its user name, the client hash of its
// password and the page it wants, and gets one answer back, then the close:
// on success the session id that it keeps in the cookie "conf_sess" and
// puts in front of every data connection and HTTP request. tm_web_sessions,
// one per process, keeps the open sessions with their last activity, ends
// idle ones, writes logins and logouts into the "users" log and keeps the
// sessions across a restart in the file "sess" as SHA-256 digests only.
//
// A session id is the user name, "_" and 32 lowercase hex digits of 128
// random bits; logs only show its masked form (tm_session_masked).
#pragma once

#include <libwebsockets.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qv/qv_log.h"
#include "qv/qv_thread.h"

class tm_users_buff;

// The process's session registry. Called from the web service thread (login,
// HTTP, sweep), the registry workers (validate, note_unknown) and the
// "tm_send" worker (logout); lock_ guards the three maps, the timeout and
// the file "sess". Times are monotonic ns (qv_MonotonicNs).
class tm_web_sessions {
public:
    // The registry, made on first use.
    static tm_web_sessions& instance();

    // An empty registry with a 5-minute timeout and the "users" log open; its
    // last sweep lies 300 s back.
    tm_web_sessions();
    virtual ~tm_web_sessions();
    tm_web_sessions(const tm_web_sessions&) = delete;
    tm_web_sessions& operator=(const tm_web_sessions&) = delete;

    // The idle timeout: max(minutes, 5) minutes.
    void set_timeout(int minutes);
    long long timeout_ns();

    // A new session of the user from peer ("address:port"), saved, with an
    // "ВХОД  " line in the users log. Empty when no random id could be had.
    std::string create(const std::string& user, const std::string& peer);
    // True when the session exists (or its digest was read back from "sess")
    // and was active within the timeout; refreshes it. An idle one ends with
    // the reason "timeout".
    bool validate(const std::string& id);
    // True the first time an invalid id is presented within a timeout.
    bool note_unknown(const std::string& id);
    // Ends the session when it exists: "выход " line, its file in the
    // temporary "local" folder deleted.
    void end(const std::string& id, const std::string& reason);
    // end, then save (the logout command).
    void end_and_save(const std::string& id, const std::string& reason);
    // Whether now lies more than the timeout after the last sweep.
    bool sweep_due(long long now);
    // Ends the sessions idle beyond the timeout and forgets restored digests
    // and unknown ids as old; saves when a session or digest went.
    void sweep(long long now);
    // Writes "sess" (mode 0600): the digest of every session id and every
    // restored digest, each followed by "\r\n". False, with an ERR line in
    // the default log, when it could not be written.
    bool save();
    // Reads "sess" (at most 10000 bytes) into the restored digests, with
    // now as their last activity; lines up to the first empty one.
    void load_saved();

private:
    std::map<std::string, long long> sessions_;  // id -> last activity
    std::map<std::string, long long> restored_;  // digest of an id -> last activity
    std::map<std::string, long long> unknown_;   // id -> last presented
    long long last_sweep_;
    long long timeout_ns_;
    qvCODE::qv_log log_;
    tm_rmutex lock_;
};

// The lines of a "sess" text, up to the first empty one (a last line
// without "\r\n" counts), appended to digests.
void tm_sess_read(const std::string& text, std::vector<std::string>& digests);

// What a login message asks: key=value lines "user", "hash" and "client"
// (non-zero: the web client; 0 or missing: the configurator).
struct tm_login_request {
    bool any = false;  // the message held a key=value pair
    std::string user;
    std::string hash;
    int client = 0;
};
tm_login_request tm_login_parse(const std::string& message);

// The answer to a login message: fields "conf_sess" (on success), "user"
// (when one was given) and "loginmess" (the refusal), each key=value;.
// delayed: the password was wrong, so the answer waits a second.
struct tm_login_result {
    std::string answer;
    std::string session;  // the new session id, empty when refused
    bool delayed = false;
};
// Checks the message against the users and makes the session; peer is
// asked for the peer's "address:port" only when a session is made.
tm_login_result tm_login_answer(tm_users_buff& users, tm_web_sessions& sessions, const std::string& message,
                                const std::function<std::string()>& peer);

// How long a refused password waits before its answer.
constexpr lws_usec_t tm_login_refusal_delay_us = 1000000;

// The libwebsockets callback of "tm_login"; user is the connection's
// transfer slot (tm_ws_slot). One answer per connection: later messages
// are ignored, and the connection closes once the answer is written.
int tm_login(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
