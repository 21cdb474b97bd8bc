// The connections of the four data sub-protocols, on the framework of
// web/tm_ws_protocol.h: "tm_ti" answers a history request from the
// measurement archive (rows, then its live lines), "tm_list" an event-list
// request from the status archive (events, then the new ones), "tm_send"
// carries the configurator's commands, a watched log and the progress of a
// backup, and "tm_data" sends the web client its opening message and then
// its live data (web/tm_ws_data.h). Each connection keeps a step handler
// that its step calls and that a handler replaces to move on.
#pragma once

#include <cstdio>
#include <string>

#include "core/tm_news.h"
#include "qv/qv_log.h"
#include "qv/qvdb.h"
#include "web/tm_ws_data.h"
#include "web/tm_ws_protocol.h"

class tm_buff;

// The longest request of "tm_ti" and "tm_list".
constexpr size_t tm_ws_request_limit = 10000;
// The pending output beyond which a "tm_list" connection is closed.
constexpr size_t tm_ws_list_output_limit = 1024000;

// The runtime core of a connection's web server; null without one.
tm_buff* tm_ws_core_of(const tm_ws_protocol& connection);

// The services of the step handlers, on the connection's worker.
// Moves what arrived into the work text: false when nothing did (or later
// input is dropped).
bool tm_ws_take_input(tm_ws_protocol& connection);
// The session check of the first handler, once: the text so far proves the
// session (the connection has its user), or the handler waits (or the check
// closed the connection).
bool tm_ws_session_proved(tm_ws_protocol& connection);
void tm_ws_set_status(tm_ws_protocol& connection, int status);
// The work text gives its memory back.
void tm_ws_release_work(tm_ws_protocol& connection);
// Later input is dropped.
void tm_ws_drop_input(tm_ws_protocol& connection);

// "tm_ti": a history request "<session>*<request>#", at most
// tm_ws_request_limit bytes, from a user with right 5 (without it the answer
// "ERR - Для выполнения нет прав." and the close). Then the rows of the
// archive's answer; a request with an end closes after them, one without
// gets the live lines that follow. Owned and stepped as every connection.
class tm_ws_protocol_TI : public tm_ws_protocol {
public:
    using tm_ws_protocol::tm_ws_protocol;
    // Forgets the connection in the measurement archive.
    ~tm_ws_protocol_TI() override;
    void step() override { (this->*handler_)(); }

    // The request (later input dropped once it is taken).
    void on_request();
    // The answer's rows; a complete answer closes the connection.
    void on_next_chunk();
    // The live lines, while the archive has an entry for the connection.
    void on_pending();

private:
    void (tm_ws_protocol_TI::*handler_)() = &tm_ws_protocol_TI::on_request;
};

// "tm_list": an event-list request "<session>*<request>#", at most
// tm_ws_request_limit bytes, from a user with right 5 (without it nothing
// happens: no answer, and the connection stays open). Then the events, and
// the new ones as the archive writes them; more than
// tm_ws_list_output_limit bytes waiting closes the connection. Owned and
// stepped as every connection.
class tm_ws_protocol_LIST : public tm_ws_protocol {
public:
    using tm_ws_protocol::tm_ws_protocol;
    // Forgets the connection in the status archive.
    ~tm_ws_protocol_LIST() override;
    void step() override { (this->*handler_)(); }

    void on_request();
    void on_pending();

private:
    void (tm_ws_protocol_LIST::*handler_)() = &tm_ws_protocol_LIST::on_request;
};

// "tm_send": one command of the configurator per connection
// (web/tm_ws_send.h); besides, the lines of a watched log and the progress
// of an archive backup go into the output. line, closed and progress come
// from the thread that writes the log or runs the backup and take only the
// connection's mutex (the log's lock is held around line and closed: the
// connection never logs with its mutex held). The upload's file belongs to
// the worker.
class tm_ws_protocol_SEND : public tm_ws_protocol,
                            public qvCODE::i_log_view,
                            public qvCODE::i_backupdb_progress {
public:
    using handler = void (tm_ws_protocol_SEND::*)();
    using tm_ws_protocol::tm_ws_protocol;
    // Leaves the watched log and closes the upload's file.
    ~tm_ws_protocol_SEND() override;
    void step() override { (this->*handler_)(); }
    // The handler of the next steps.
    void set_handler(handler next) { handler_ = next; }

    // The watched log's text, as it is.
    void line(const std::string& text) override;
    // The watched log closed: so does the connection.
    void closed() override;
    // "%%%" + the percentage + "#": parts and the current part's index come
    // from progress_steps, remaining of total is left of that part. Nothing
    // when either count is 0.
    void progress(int remaining, int total) override;

    // The message until it is complete: tm_ws_send_handler.
    void on_command();
    // The content of an upload: tm_ws_upload_step.
    void on_upload();
    // Once the output is sent: on_idle.
    void on_drain();
    // Gives the output's memory back after peaks.
    void on_idle();

    // The log that the connection watches (qv_LogAddView), empty for none.
    std::string log_path;
    // Low byte: the backup's number of parts; above it: the current part.
    int progress_steps = 0;
    // The file an upload writes (null when none is open) and the bytes of
    // it still to come.
    FILE* upload_file = nullptr;
    long long upload_left = 0;

protected:
    handler handler_ = &tm_ws_protocol_SEND::on_command;
};

// "tm_data": the web client's (or the configurator's) live data. The first
// message "<session>*<kind>#" ("client" for the web client) gets the
// opening message; then tm_ws_data_handler steps the connection. A news
// subscriber of the runtime core from then on; the kind "client" takes no
// availability news (ok_wanted 0), any other kind does. Owned and stepped
// as every connection; its data state is its worker's, and the core reads
// ok_wanted only under its subscriber lock, once the connection subscribed.
class tm_ws_protocol_DATA : public tm_ws_protocol, public tm_nsub {
public:
    // Enters the web server's notice queue.
    tm_ws_protocol_DATA(tm_ws_base* registry, const std::string& name);
    // In order: the user's acknowledgement reference, the notice queue, the
    // news subscription, the raw-data queue.
    ~tm_ws_protocol_DATA() override;
    void step() override { (this->*handler_)(); }
    void set_session(const std::string& id) override { session_ = id; }

    void on_hello();
    void on_data() { tm_ws_data_handler(*this); }

    const std::string& session() const { return session_; }
    tm_ws* web() const;

    tm_ws_data_state data;

private:
    void (tm_ws_protocol_DATA::*handler_)() = &tm_ws_protocol_DATA::on_hello;
    std::string session_;
    // on_hello took the acknowledgement reference and subscribed.
    bool greeted_ = false;
};

// The opening message of a data connection: "VER", "VERARH", "VERDT",
// "PROTS", "ClassTS" and, for a web client, "clientPars".
std::string tm_ws_opening_message(tm_buff* core, bool client);
