// The connection framework of the web server's four data sub-protocols
// ("tm_send", "tm_data", "tm_ti", "tm_list"). A registry (tm_ws_base, one
// subclass per sub-protocol) owns the connections of its sub-protocol and
// steps every one of them every 10 ms on its own worker thread; a connection
// (tm_ws_protocol) holds what it received, what it is to send, its status
// and its user, and gives the message handlers their services. The
// libwebsockets callback tm_ws_callback, on the web service thread, makes
// and deletes the connections, appends what arrives and sends the output in
// text frames of at most 4080 bytes, never cut inside a UTF-8 character.
//
// Every connection proves its web session with its first message: the
// session id and '*'. The connections of the four sub-protocols are those
// of web/tm_ws_handlers.h; the default registry's connections are closed by
// the default step.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <set>
#include <string>

#include "qv/qv_log.h"
#include "qv/qv_thread.h"

class tm_ws;
class tm_ws_base;

// A text that gives memory back after a peak. Owned by its connection and
// guarded by the connection's mutex.
class tm_ws_buffer {
public:
    // Trims act on every period-th trim call; the capacity never goes below
    // floor.
    explicit tm_ws_buffer(int period, int floor = 256);
    // Empties the text, keeping its capacity, and notes that capacity.
    void clear();
    // Every period-th call: a capacity above the floor and above the largest
    // noted since the last trim goes back to fit the text and then to that
    // mark; the mark halves.
    void trim();
    // The text moves to a new string of its own size.
    void fit();

    std::string text;
    int floor;
    int mark = 0;
    int countdown;
    int period;
};

// The length of the next frame of a text to send: all of it up to 4080
// bytes; else 4080 when byte 4079 is ASCII, otherwise up to the lead byte of
// the UTF-8 character that holds byte 4079. A text without a lead byte in
// its last 4 bytes before the cut is cut at 4080 all the same.
size_t tm_ws_chunk_length(const std::string& text);

// One WebSocket connection of a data sub-protocol. Made by its registry on
// the service thread, stepped by the registry's worker with the registry's
// mutex held, deleted under that mutex on the service thread (or with the
// registry). mutex guards input, output and status; the fields the handlers
// parse (work, pos, user) belong to the worker, which alone steps the
// connection (check_session also runs there).
class tm_ws_protocol {
public:
    // name: the display name, sub-protocol + ":" + peer address + ":" +
    // peer port + " :", that starts every log line of the connection.
    tm_ws_protocol(tm_ws_base* registry, const std::string& name);
    // With a user: the line name + "стоп" in the web log.
    virtual ~tm_ws_protocol();
    tm_ws_protocol(const tm_ws_protocol&) = delete;
    tm_ws_protocol& operator=(const tm_ws_protocol&) = delete;

    // One step of the worker. Here, the default: input dropped for good,
    // output emptied, status -1.
    virtual void step();
    // The session id that the connection proved; nothing here.
    virtual void set_session(const std::string& id);

    // ---- The service thread's side ----
    // Appends what arrived to the input (nothing once the input is gone).
    void received(const void* data, size_t size);
    // Cuts the next frame off the front of the output (tm_ws_chunk_length);
    // remaining: what is left after it.
    void take_chunk(std::string& chunk, size_t& remaining);

    // ---- The handlers' services, on the worker; "the message" is work
    // ---- from pos ----
    // The session check on the text received so far. True when the text
    // holds a valid session id before a '*': user is its user, pos lies past
    // the '*', and the web log says "старт " + the masked id. False to wait
    // for more (no '*' yet, under 81 bytes and no '#'), and false with
    // status -1 for a wrong protocol or an unknown or expired session, each
    // logged (an unknown id once per session timeout).
    bool check_session(const std::string& text);
    // The output becomes the character count of text, "#" and text, in
    // place of what was still pending.
    void answer(const std::string& text);
    // Whether user holds the right; without it, the answer
    // "ERR - Для выполнения нет прав.".
    bool check_right(int right);
    // atoi of the message up to the next '#', and pos past it; 0 with pos
    // unmoved when no '#' follows.
    int next_int();
    // Where c stands at or after pos; npos when nowhere.
    size_t find(char c) const;
    // out = the message from pos up to end; pos moves past end.
    void next_field(size_t end, std::string& out);
    // With the right: the rest of the message written to path (synced) and
    // the answer "OK", or "ERR" when the write failed; the result is the
    // write's. Without the right nothing is written (false).
    bool write_file(const std::string& path, int right);
    // The file from offset to its end (a negative offset: next_int) as the
    // answer, text that is not UTF-8 taken as windows-1251, and status -1.
    // False, with nothing changed, when nothing could be read.
    bool send_file(const std::string& path, long long offset);
    // text as the answer, taken as windows-1251 when it is not UTF-8, and
    // status -1: how send_file sends what it read.
    void send_text(const std::string& text);
    // A file command on folder + name + extension: with more message, the
    // action up to '#' and the name after it: "load" sends the file, "del"
    // deletes it ("OK" or "ERR - " and the catalogue's delete error; with a
    // del_right above 0 only for a user who holds it), a
    // missing file or a name with a ".." component answers "ERR - " and the
    // catalogue's find error. Without more message: the answer lists the
    // files "*" + extension down to 2 levels, each as its path below folder
    // without extension and "\r\n".
    void file_command(const std::string& folder, const std::string& extension, int del_right = 0);

    tm_ws_buffer* input;  // null once later input is to be dropped
    tm_ws_buffer output;
    tm_ws_base* registry;
    tm_rmutex mutex;
    int status = 0;  // 0 open, -1 close once the output is sent, -2 overflow
    // The message that the services read.
    tm_ws_buffer work;
    size_t pos = 0;
    std::string user;
    std::string name;
};

// The connections of one sub-protocol and the worker that steps them. Made
// and deleted by the web server's start and stop (the default registry by
// its constructor and destructor), on that caller's thread; connections are
// added and removed on the service thread. mutex_ guards connections_ and
// stopped_ and is held through every step, so a connection is never deleted
// while it steps. Lock order: registry mutex, then connection mutex.
class tm_ws_base {
public:
    // name: the sub-protocol, empty for the default registry. log: the web
    // log; owner may be null (no web server, as in tests).
    tm_ws_base(const std::string& name, tm_ws* owner, qvCODE::qv_log* log, qvCODE::qv_thread_registry* group);
    // Deletes every connection; the worker must have ended.
    virtual ~tm_ws_base();
    tm_ws_base(const tm_ws_base&) = delete;
    tm_ws_base& operator=(const tm_ws_base&) = delete;

    // A new connection of the registry's own kind.
    virtual tm_ws_protocol* create_connection(const std::string& name);
    // Starts the worker when none runs, makes the connection and keeps it.
    tm_ws_protocol* add_connection(const std::string& name);
    // Deletes the connection.
    void remove_connection(tm_ws_protocol* connection);
    // The worker leaves at its next pass.
    void request_stop();

    const std::string& name() const { return name_; }
    tm_ws* owner() const { return owner_; }
    qvCODE::qv_log* log() const { return log_; }

private:
    static void* worker_body(void* base);
    void worker();

    const std::string name_;
    tm_ws* owner_;
    qvCODE::qv_log* log_;
    qvCODE::qv_thread_registry* group_;
    tm_rmutex mutex_;
    bool stopped_ = true;  // no worker runs, or the one that runs is to leave
    std::set<tm_ws_protocol*> connections_;
};

// The registries of the four sub-protocols, each under its name.
class tm_ws_base_DATA : public tm_ws_base {
public:
    tm_ws_base_DATA(tm_ws* owner, qvCODE::qv_log* log, qvCODE::qv_thread_registry* group)
        : tm_ws_base("tm_data", owner, log, group) {}
    tm_ws_protocol* create_connection(const std::string& name) override;
};
class tm_ws_base_TI : public tm_ws_base {
public:
    tm_ws_base_TI(tm_ws* owner, qvCODE::qv_log* log, qvCODE::qv_thread_registry* group)
        : tm_ws_base("tm_ti", owner, log, group) {}
    tm_ws_protocol* create_connection(const std::string& name) override;
};
class tm_ws_base_LIST : public tm_ws_base {
public:
    tm_ws_base_LIST(tm_ws* owner, qvCODE::qv_log* log, qvCODE::qv_thread_registry* group)
        : tm_ws_base("tm_list", owner, log, group) {}
    tm_ws_protocol* create_connection(const std::string& name) override;
};
class tm_ws_base_SEND : public tm_ws_base {
public:
    tm_ws_base_SEND(tm_ws* owner, qvCODE::qv_log* log, qvCODE::qv_thread_registry* group)
        : tm_ws_base("tm_send", owner, log, group) {}
    tm_ws_protocol* create_connection(const std::string& name) override;
};

// A data connection's socket as its writable callback sees it.
class i_ws_socket {
public:
    // Whether the socket would not take another frame now.
    virtual bool choked() = 0;
    // Sends one text frame; negative on failure.
    virtual int write(const std::string& frame) = 0;
    // Asks for another writable callback.
    virtual void want_writable() = 0;
    // The close that follows is a normal one, with its close frame.
    virtual void close_normally() = 0;

protected:
    ~i_ws_socket() = default;
};

// The writable callback's work on the service thread: the output goes out
// frame by frame while the socket takes it, the rest at the next callback
// (with a warning). The result is the callback's: the status (0 keeps the
// connection, -1 closes it once everything is sent), -1 for an overflow
// (status -2, nothing sent) or a failed write.
int tm_ws_write_out(tm_ws_protocol& connection, i_ws_socket& socket);

// The libwebsockets callback of rows 2-5 of tm_ws_protocols; user is the
// connection's slot (a tm_ws_protocol pointer). 0 goes on, -1 closes.
int tm_ws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

// The files under folder whose names match pattern, down to depth levels,
// at most 1000; nothing when the folder does not exist.
void tm_ws_scan_files(std::set<std::string>& result, const std::string& folder, const std::string& pattern,
                      int depth);
// The stored configurations: "*conf.xml" directly in their folder.
void tm_ws_scan_confs(std::set<std::string>& result);
// A file asked for under its UTF-8 name that exists only under the
// windows-1251 form of that name is renamed to the UTF-8 name. name is
// relative to folder.
void tm_ws_fix_name(const std::string& folder, const std::string& name);
// Whether a path holds a ".." component.
bool tm_ws_has_dotdot(const std::string& path);
