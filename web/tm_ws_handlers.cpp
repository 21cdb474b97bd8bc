/*
 * Runs the steps of four kinds of web connection, each a small state machine whose current handler
 * replaces itself when its phase is over. The first handler gathers input into the work text,
 * waits for the session to be proved and then takes the request out of it. The archive kinds hand
 * the request to a query object of the runtime core and later poll that object for text. Worker
 * and other threads meet in the connection's output and status, so those are changed under its
 * mutex, while longer calls to the core run before it is taken.
 */
#include "web/tm_ws_handlers.h"

#include <cstdio>
#include <string>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "core/tm_archive.h"
#include "core/tm_buff.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_send.h"

using namespace qvCODE;

namespace {

i_archive_query* ts_query(const tm_ws_protocol& c) {
    tm_buff* core = tm_ws_core_of(c);
    return core ? core->ts_query() : nullptr;
}

i_archive_query* ti_query(const tm_ws_protocol& c) {
    tm_buff* core = tm_ws_core_of(c);
    return core ? core->ti_query() : nullptr;
}

// What the archive has waiting for the connection goes into its output;
// without an entry there the connection closes, and with more than limit
// bytes of output still unsent it overflows.
void take_waiting(tm_ws_protocol& c, i_archive_query* q, size_t limit) {
    std::string text;
    // Asked before the mutex is taken, so no archive call runs while the connection is locked. A
    // missing query object counts as a missing entry and closes the connection.
    const bool entry = q && q->take_output(&c, text);
    tm_rlock l(&c.mutex);
    if (!entry) {
        c.status = -1;
    } else if (!text.empty()) {
        // Tests what was unsent before this text, so one addition may carry the output past the
        // limit. On overflow the text just taken from the archive is not added.
        if (c.output.text.size() > limit) {
            c.status = -2;
            return;
        }
        c.output.trim();
        c.output.text += text;
    }
}

}  // namespace

bool tm_ws_take_input(tm_ws_protocol& c) {
    tm_rlock l(&c.mutex);
    if (!c.input || c.input->text.empty()) return false;
    // Appended, not assigned, because a message may arrive in pieces over several steps.
    c.work.text += c.input->text;
    c.input->clear();
    c.input->trim();
    return true;
}

bool tm_ws_session_proved(tm_ws_protocol& c) {
    // Once user is set, the check is skipped, so later pieces of a request are not parsed as a
    // session again.
    return !c.user.empty() || c.check_session(c.work.text);
}

void tm_ws_set_status(tm_ws_protocol& c, int status) {
    tm_rlock l(&c.mutex);
    c.status = status;
}

void tm_ws_release_work(tm_ws_protocol& c) {
    c.work.text.clear();
    c.work.fit();
}

void tm_ws_drop_input(tm_ws_protocol& c) {
    tm_rlock l(&c.mutex);
    delete c.input;
    // The null pointer is what tm_ws_take_input tests: from here on it returns false at once.
    c.input = nullptr;
}

tm_buff* tm_ws_core_of(const tm_ws_protocol& connection) {
    tm_ws* ws = connection.registry ? connection.registry->owner() : nullptr;
    return ws ? ws->core() : nullptr;
}

// ---- "tm_ti" ----

tm_ws_protocol_TI::~tm_ws_protocol_TI() {
    if (i_archive_query* q = ti_query(*this)) q->remove_client(this);
}

void tm_ws_protocol_TI::on_request() {
    if (!tm_ws_take_input(*this) || !tm_ws_session_proved(*this)) return;
    // The size counts the whole work text, session part included, and is tested before the closing
    // mark is looked for, so an endless request cannot grow unchecked.
    if (!check_right(5) || work.text.size() > tm_ws_request_limit) {
        tm_ws_set_status(*this, -1);
        return;
    }
    const size_t hash = work.text.rfind('#');
    // The last mark ends the request, so earlier ones stay part of it. With pos 10, a mark at 14
    // gives the four characters 10 to 13; a mark at 10 or before leaves nothing, and the handler
    // waits for more input.
    if (hash == std::string::npos || hash <= pos) return;
    const std::string request = work.text.substr(pos, hash - pos);
    i_archive_query* q = ti_query(*this);
    if (!q || q->query_history(this, request) == 0) {
        tm_ws_set_status(*this, -1);
        return;
    }
    tm_ws_release_work(*this);
    tm_ws_drop_input(*this);
    handler_ = &tm_ws_protocol_TI::on_next_chunk;
}

void tm_ws_protocol_TI::on_next_chunk() {
    std::string text;
    i_archive_query* q = ti_query(*this);
    // Without a query object this counts as incomplete; the next step, on_pending, then finds no
    // entry and closes the connection.
    const int complete = q ? q->next_history_chunk(this, text) : 0;
    tm_rlock l(&mutex);
    if (complete != 0) {
        status = -1;
    } else {
        handler_ = &tm_ws_protocol_TI::on_pending;
    }
    output.text += text;
}

void tm_ws_protocol_TI::on_pending() {
    // With npos as the limit, the overflow test in take_waiting can never be true.
    take_waiting(*this, ti_query(*this), std::string::npos);
}

// ---- "tm_list" ----

tm_ws_protocol_LIST::~tm_ws_protocol_LIST() {
    if (i_archive_query* q = ts_query(*this)) q->remove_client(this);
}

void tm_ws_protocol_LIST::on_request() {
    if (!tm_ws_take_input(*this) || !tm_ws_session_proved(*this)) return;
    if (!tm_users_buff::instance().has_right(user, 5)) {
        // No answer, and the connection stays: what it sends is not kept.
        tm_ws_release_work(*this);
        tm_ws_drop_input(*this);
        return;
    }
    if (work.text.size() > tm_ws_request_limit) {
        tm_ws_set_status(*this, -1);
        return;
    }
    const size_t hash = work.text.find('#');
    if (hash == std::string::npos || hash <= pos) return;
    const std::string request = work.text.substr(pos, hash - pos);
    tm_ws_release_work(*this);
    // Nothing reads what follows the request.
    tm_ws_drop_input(*this);
    std::string answer;
    i_archive_query* q = ts_query(*this);
    // The events are collected in a local text first, so the mutex is held only for the append.
    const bool ok = q && q->query_events(this, request, answer) != 0;
    tm_rlock l(&mutex);
    if (!ok) {
        status = -1;
        return;
    }
    handler_ = &tm_ws_protocol_LIST::on_pending;
    output.text += answer;
}

void tm_ws_protocol_LIST::on_pending() {
    take_waiting(*this, ts_query(*this), tm_ws_list_output_limit);
}

// ---- "tm_send" ----

tm_ws_protocol_SEND::~tm_ws_protocol_SEND() {
    if (!log_path.empty()) qv_LogRemoveView(log_path, this);
    if (upload_file) std::fclose(upload_file);
}

void tm_ws_protocol_SEND::line(const std::string& text) {
    tm_rlock l(&mutex);
    output.text += text;
}

void tm_ws_protocol_SEND::closed() {
    tm_ws_set_status(*this, -1);
}

void tm_ws_protocol_SEND::progress(int remaining, int total) {
    const int parts = progress_steps & 0xFF;
    const int index = progress_steps >> 8;
    if (parts == 0 || total == 0) return;
    // Finished parts plus the share of the current one, each division rounding down. For
    // progress_steps 0x104 (4 parts, index 1) with 25 of 100 remaining: 25 + 75 / 4 = 43, sent as
    // "%%%43#".
    const int percent = index * 100 / parts + (total - remaining) * 100 / total / parts;
    tm_rlock l(&mutex);
    output.text += "%%%" + std::to_string(percent) + "#";
}

void tm_ws_protocol_SEND::on_command() {
    tm_ws_send_handler(*this);
}

void tm_ws_protocol_SEND::on_upload() {
    tm_ws_upload_step(*this);
}

void tm_ws_protocol_SEND::on_drain() {
    tm_rlock l(&mutex);
    // Tried again at each step until the output is empty; only then can its memory be given back.
    if (!output.text.empty()) return;
    output.fit();
    handler_ = &tm_ws_protocol_SEND::on_idle;
}

void tm_ws_protocol_SEND::on_idle() {
    tm_rlock l(&mutex);
    output.trim();
}

// ---- "tm_data" ----

tm_ws_protocol_DATA::tm_ws_protocol_DATA(tm_ws_base* registry, const std::string& name)
    : tm_ws_protocol(registry, name) {
    ok_wanted = 1;
    // Entered before the hello arrives, so file changes posted in the meantime are already queued
    // for this connection.
    tm_ws_register_data_connection(web(), this);
}

tm_ws_protocol_DATA::~tm_ws_protocol_DATA() {
    tm_buff* core = tm_ws_core_of(*this);
    // Pairs with cvit_add_ref in on_hello, which a connection closed before its hello never
    // reached. Both calls pass user, so it must not change in between.
    if (greeted_ && core) core->cvit_release(user);
    tm_ws_unregister_data_connection(this);
    if (core) {
        if (greeted_) core->remove_subscriber(this);
        core->remove_web_raw(this);
    }
}

tm_ws* tm_ws_protocol_DATA::web() const {
    return registry ? registry->owner() : nullptr;
}

void tm_ws_protocol_DATA::on_hello() {
    if (!tm_ws_take_input(*this) || !tm_ws_session_proved(*this)) return;
    tm_buff* core = tm_ws_core_of(*this);
    if (core) core->cvit_add_ref(user);
    const size_t hash = work.text.find('#', pos);
    // The whole word must match: "client#" does, "client2#" does not.
    const bool client = hash != std::string::npos && work.text.compare(pos, hash - pos, "client") == 0;
    // The core reads the word under its lock only once the connection
    // subscribes below.
    ok_wanted = client ? 0 : 1;
    tm_ws_release_work(*this);
    handler_ = &tm_ws_protocol_DATA::on_data;
    greeted_ = true;
    if (core) core->add_all_subscriber(this);
    // Built after subscribing, so news that comes during the building is not missed, and before
    // locking, so the mutex is not held for it.
    const std::string message = tm_ws_opening_message(core, client);
    tm_rlock l(&mutex);
    output.trim();
    output.text += message;
}

std::string tm_ws_opening_message(tm_buff* core, bool client) {
    std::string modified;
    qv_DateToText(modified, "%Y.%m.%d %H:%M:%S", qv_MsFromTimeT(qv_FileMTime(qv_GetExePath().c_str())));
    // The version text goes in without quotes, so it has to be a valid JSON value by itself.
    std::string out = std::string("{\"VER\":") + tm_version_text() + ",\"VERARH\":\"GwR2\",\"VERDT\":\"" +
                      modified + "\",\"PROTS\":{";
    bool first = true;
    for (const char* name : tm_protocol_names()) {
        if (!first) out += ",";
        first = false;
        tm_ws_append_json_string(out, name);
        out += ":{\"a\":1}";
    }
    out += "},\"ClassTS\":{";
    if (core) {
        first = true;
        for (const auto& c : core->signal_classes()) {
            if (!first) out += ",";
            first = false;
            tm_ws_append_json_string(out, c.first);
            out += ":{";
            bool member = false;
            // Entry 0 is left out. The index also picks the key, so texts and tm_sig_class_keys
            // must keep the same order.
            for (size_t i = 1; i < c.second->texts.size(); ++i) {
                if (c.second->texts[i].empty()) continue;
                if (member) out += ",";
                // Empty texts are skipped, so the comma depends on whether a member was written,
                // not on the index.
                member = true;
                out += std::string("\"") + tm_sig_class_keys[i] + "\":";
                tm_ws_append_json_string(out, c.second->texts[i]);
            }
            // The levels are inserted unescaped and must already be JSON, as must client_pars
            // below.
            if (!c.second->levels.empty())
                out += std::string(member ? "," : "") + "\"pars\":" + c.second->levels;
            out += "}";
        }
    }
    out += "}";
    if (client) out += ",\"clientPars\":" + (core ? core->client_pars() : std::string("[]"));
    return out + "}";
}

// ---- Registries ----

tm_ws_protocol* tm_ws_base_DATA::create_connection(const std::string& name) {
    // The registry passes itself on: through its owner the connection later finds the web server
    // and the runtime core.
    return new tm_ws_protocol_DATA(this, name);
}
tm_ws_protocol* tm_ws_base_TI::create_connection(const std::string& name) {
    return new tm_ws_protocol_TI(this, name);
}
tm_ws_protocol* tm_ws_base_LIST::create_connection(const std::string& name) {
    return new tm_ws_protocol_LIST(this, name);
}
tm_ws_protocol* tm_ws_base_SEND::create_connection(const std::string& name) {
    return new tm_ws_protocol_SEND(this, name);
}
