// What the runtime core keeps for the web side and the scripts: the
// web-client settings text, the web side's raw-data subscriptions from
// clients.json, the acknowledgement cache, the Lua source registry, and the
// hooks that forward to the archives.
#include <cerrno>
#include <cstdio>

#include "app/tm_paths.h"
#include "core/tm_archive.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_json.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"

namespace {

// Nested "__" arrays deeper than this are passed over unread, so that a
// hostile file cannot exhaust the stack.
constexpr int clients_json_depth = 100;

// Reads the whole file into text: 0 read (maybe empty), else the errno of
// the failure.
int read_whole_file(const std::string& path, std::string& text) {
    const qvCODE::qv_file_holder file(std::fopen(path.c_str(), "rbe"));
    if (!file.f) return qvCODE::qv_Errno();
    char buf[4096];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, file.f);
        text.append(buf, n);
        if (n < sizeof buf) break;
    }
    if (!std::ferror(file.f)) return 0;
    const int error = qvCODE::qv_Errno();
    return error != 0 ? error : EIO;
}

// The reader stands before a member's value (or an array element): true
// when that is of the kind asked. The look-ahead moves nothing.
bool next_is(qvCODE::qv_json_read& json, int kind) {
    return json.has_next() && json.next_kind() == kind;
}

// Walks the clients of clients.json: an array of objects, each a client
// whose children are in "__". Raw-input clients subscribe the web side.
class clients_walk {
public:
    clients_walk(qvCODE::qv_json_read& json, tm_queue& core) : json_(json), core_(core) {}

    void array(int depth) {
        json_.array_begin();
        while (json_.has_next()) {
            if (json_.next_kind() == qvCODE::qv_json_read::kind_object) {
                object(depth);
            } else {
                json_.skip();
            }
        }
        json_.array_end();
    }

private:
    void object(int depth) {
        json_.obj_begin();
        bool raw_input = false;
        while (json_.has_next()) {
            json_.next_param();
            if (json_.is_param("tp")) {
                // Any other type, or no text, leaves the rest of this
                // client unread.
                if (!next_is(json_, qvCODE::qv_json_read::kind_value)) break;
                json_.next_value();
                raw_input = json_.is_value("clientInRaw");
                if (raw_input || json_.is_value("clientsCfg") || json_.is_value("clientPars") ||
                    json_.is_value("inRawFolder")) {
                    continue;
                }
                break;
            }
            if (json_.is_param("L") && next_is(json_, qvCODE::qv_json_read::kind_value)) {
                // A client switched off: the rest of it is not looked at.
                json_.next_value();
                if (json_.is_value("1")) break;
                continue;
            }
            if (json_.is_param("pr") && raw_input && next_is(json_, qvCODE::qv_json_read::kind_object)) {
                parameters();
            } else if (json_.is_param("__") && depth < clients_json_depth &&
                       next_is(json_, qvCODE::qv_json_read::kind_array)) {
                array(depth + 1);
            } else {
                json_.skip();
            }
        }
        json_.obj_end();
    }

    // The "pr" object of a raw-input client: every "rawid" subscribes the
    // core (the web side) with keep.
    void parameters() {
        json_.obj_begin();
        while (json_.has_next()) {
            json_.next_param();
            if (json_.is_param("rawid") && next_is(json_, qvCODE::qv_json_read::kind_value)) {
                const std::string id = json_.next_value();
                core_.add_raw_subscriber(id, &core_, true);
            } else {
                json_.skip();
            }
        }
        json_.obj_end();
    }

    qvCODE::qv_json_read& json_;
    tm_queue& core_;
};

// Rebuilds an acknowledgement entry from the status archive; the version
// goes up only when the archive answered.
void cvit_rebuild(tm_queue::t_cvit& entry, i_archive_query* view, const std::string& user) {
    entry.text.reset(new std::string);
    if (!view) return;
    if (view->last_acks_json(user, *entry.text)) {
        ++entry.version;
    } else {
        // Half an answer is no list of acknowledgements.
        entry.text->clear();
    }
}

}  // namespace

// ---- Web-client settings ----

void tm_buff::add_client_pars(const std::string& text) {
    client_pars_text += client_pars_text.empty() ? "[" : ",";
    client_pars_text += text;
}

std::string tm_buff::client_pars() {
    return client_pars_text;
}

void tm_buff::close_client_pars() {
    if (client_pars_text.empty()) {
        client_pars_text = "[]";
    } else {
        client_pars_text += "]";
    }
}

int tm_buff::load_clients_json() {
    const std::string path = tm_path_conf_dir() + "clients.json";
    if (!qvCODE::qv_FileExists(path.c_str())) return 0;
    std::string text;
    const int error = read_whole_file(path, text);
    if (error != 0) {
        log_err("read " + path + qvCODE::qv_StrError(error));
        return 0;
    }
    if (text.empty()) {
        log_war("empty " + path);
        return 0;
    }
    // Only a file that was read replaces the web side's subscriptions.
    remove_raw_subscriber(this);
    qvCODE::qv_json_read json(text.c_str(), 100, 1024);
    try {
        clients_walk(json, *this).array(0);
    } catch (const qvCODE::qv_exception_json& e) {
        std::string message = path + "\njson: ";
        tm_json_error_position(json, message);
        log_err(message + e.message);
        return 0;
    } catch (...) {
        log_err(path + "\nunknown error");
        return 0;
    }
    return 1;
}

int tm_buff::file_changed(const std::string& folder, const std::string& name) {
    if (folder == "(CFG)" && name == "clients.json") return load_clients_json();
    return 1;
}

// ---- Acknowledgements ----

void tm_buff::cvit_add_ref(const std::string& user) {
    tm_rlock l(&ack_mutex);
    ++acks[user].refs;
}

void tm_buff::cvit_release(const std::string& user) {
    tm_rlock l(&ack_mutex);
    if (--acks[user].refs <= 0) acks.erase(user);
}

int tm_buff::cvit_version(const std::string& user) {
    tm_rlock l(&ack_mutex);
    const auto it = acks.find(user);
    return it == acks.end() ? 1 : it->second.version;
}

int tm_buff::cvit_text(const std::string& user, std::string& out) {
    tm_rlock l(&ack_mutex);
    const auto it = acks.find(user);
    if (it == acks.end()) return 0;
    if (!it->second.text) cvit_rebuild(it->second, archive_ts_query, user);
    out = *it->second.text;
    return it->second.version;
}

void tm_buff::cvit_refresh(const std::string& user) {
    tm_rlock l(&ack_mutex);
    const auto it = acks.find(user);
    if (it != acks.end()) cvit_rebuild(it->second, archive_ts_query, user);
}

// ---- Lua sources ----

int tm_buff::add_lua_source(const std::string& name, tm_luasource* source) {
    return lua_sources.emplace(name, source).second ? 1 : 0;
}

tm_luasource* tm_buff::find_lua_source(const std::string& name) {
    const auto it = lua_sources.find(name);
    return it == lua_sources.end() ? nullptr : it->second;
}

void tm_buff::add_user_lua_source(const std::string& name) {
    user_lua_sources.insert(name);
}

bool tm_buff::has_user_lua_source(const std::string& name) {
    return user_lua_sources.count(name) != 0;
}

// ---- Archives ----
// Measurements (kinds 1 and 2) live in the measurement archive, every other
// kind in the status archive.

namespace {

bool is_measurement(const tm_sig* signal) {
    return signal->kind == tm_sig_kind_ti_int || signal->kind == tm_sig_kind_ti;
}

// The archive that keeps the signal; null when it is not archived or there
// is no such archive.
i_archive* archive_of(const tm_sig* signal, i_archive* ts, i_archive* ti) {
    if (!signal->archive_id) return nullptr;
    return is_measurement(signal) ? ti : ts;
}

}  // namespace

int tm_buff::archive_last(tm_sig* signal, long long time_ms, muDS& out) {
    i_archive* archive = archive_of(signal, archive_ts, archive_ti);
    return archive && archive->value_at_or_before(signal, time_ms, out) ? 1 : 0;
}

int tm_buff::archive_first(tm_sig* signal, long long time_ms, muDS& out) {
    i_archive* archive = archive_of(signal, archive_ts, archive_ti);
    return archive && archive->value_at_or_after(signal, time_ms, out) ? 1 : 0;
}

int tm_buff::archive_last_by_name(const std::string& name, long long time_ms, muDS& out) {
    const auto it = signals.find(name);
    if (it == signals.end()) return 0;
    return archive_last(it->second, time_ms, out);
}

int tm_buff::query_archive(tm_archive_query& request) {
    const auto it = signals.find(request.name);
    if (it == signals.end()) return 2;
    request.sig = it->second;
    i_archive* archive = archive_of(request.sig, archive_ts, archive_ti);
    return archive ? archive->query_series(request) : 0;
}

std::string tm_buff::backup_ts_file(const std::string& source, const std::string& target,
                                    qvCODE::i_backupdb_progress* progress) {
    if (!archive_ts_files) return "no archive";
    return archive_ts_files->copy_file(source, target, progress);
}

std::string tm_buff::backup_ti_file(const std::string& source, const std::string& target,
                                    qvCODE::i_backupdb_progress* progress) {
    if (!archive_ti_files) return "no archive";
    return archive_ti_files->copy_file(source, target, progress);
}

void tm_buff::list_ts_files(std::list<std::string>& out) {
    if (archive_ts_files) archive_ts_files->list_files(out);
}

void tm_buff::list_ti_files(std::list<std::string>& out) {
    if (archive_ti_files) archive_ti_files->list_files(out);
}

i_archive_query* tm_buff::ts_query() {
    tm_rlock l(&archive_mutex);
    return archive_ts_query;
}

i_archive_query* tm_buff::ti_query() {
    tm_rlock l(&archive_mutex);
    return archive_ti_query;
}

long long tm_buff::ti_cleanup_stamp() {
    tm_rlock l(&archive_mutex);
    return archive_ti ? archive_ti->cleanup_stamp() : 0;
}

void tm_user_actions::add(tm_sig* signal, const std::string& user, long long time_ms) {
    tm_rlock l(&lock);
    if (count >= max_records) {
        auto oldest = records.begin();
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (it->second.time_ms < oldest->second.time_ms) oldest = it;
        }
        records.erase(oldest);
        --count;
    }
    records.emplace(signal, t_record{user, time_ms});
    ++count;
}

bool tm_user_actions::take(tm_sig* signal, long long time_ms, std::string& user) {
    const auto range = records.equal_range(signal);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.time_ms != time_ms) continue;
        user = std::move(it->second.user);
        records.erase(it);
        --count;
        return true;
    }
    return false;
}

int tm_backup_server_stub() {
    return 1;
}
