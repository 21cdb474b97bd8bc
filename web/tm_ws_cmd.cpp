/*
 * Carries out the text commands a browser page sends over its connection. tm_ws_cmd_dispatch cuts
 * the command word off at the first '#', finds its row in the table, checks the right named there
 * and calls the row's handler. A handler takes its arguments from the text behind c.pos, so fields
 * must be read in the order they were sent. Replies go back through the connection object, and a
 * few commands stay unanswered on purpose. No state is kept here between messages: it lives in the
 * core, the user and session singletons, the web server and the files on disk.
 */
#include "web/tm_ws_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "app/tm_paths.h"
#include "app/tm_server.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "web/tm_login.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_data.h"
#include "web/tm_ws_handlers.h"
#include "web/tm_ws_sys.h"
#include "web/tm_ws_update.h"

using namespace qvCODE;

namespace {

// Numbers handed to check_right. The table uses 0 for "no right needed", so a right numbered 0
// could not be demanded there.
constexpr int right_set_value = 2;
constexpr int right_settings = 10;
constexpr int right_system = 11;
constexpr int right_service = 15;
constexpr int right_schemes = 16;
constexpr int right_dis_list = 17;
constexpr int right_dis_del = 18;
constexpr int right_card_db = 20;
constexpr int right_configurator = 21;
constexpr int right_log_archive = 25;
constexpr int right_db_reset = 26;
constexpr int right_user_scripts = 27;
// Upper bound on what list_scripts reads from the head of a Lua script to serve as its
// description.
constexpr int description_bytes = 50;
constexpr int ntpq_limit_ms = 60000;
constexpr int scan_depth = 1;

using command = tm_ws_protocol_SEND;

// The message from pos to its end.
std::string rest_of(const command& c) {
    // The test keeps substr from throwing when pos lies beyond the text. pos itself is not moved,
    // so a second call returns the same rest.
    return c.pos < c.work.text.size() ? c.work.text.substr(c.pos) : std::string();
}

// The field up to the next '#' (pos past it); without a '#' the rest, and
// has_hash false.
std::string field_or_rest(command& c, bool& has_hash) {
    std::string out;
    const size_t hash = c.find('#');
    has_hash = hash != std::string::npos;
    // npos stands for "take everything that is left", which makes the last field of a message
    // readable without a closing '#'.
    c.next_field(has_hash ? hash : std::string::npos, out);
    return out;
}

// A name from the browser that is to be one file of its folder: no path
// component of its own.
bool plain_name(const std::string& name) {
    // An empty name is refused too, because folder + "" would name the folder itself. Callers may
    // build the path beforehand but must test the name before they touch the disk.
    return !name.empty() && name.find('/') == std::string::npos && !tm_ws_has_dotdot(name);
}

// One component of letters, digits, '_' and '-': the N of "loc.N" and
// "json.N", which goes into several paths.
bool token_name(const std::string& name) {
    // A dot is refused as well, so "loc.a.b" yields the name "a.b" and fails here. The ranges are
    // spelled out rather than left to isalnum, which keeps the result independent of the locale;
    // bytes of non-ASCII letters fail.
    if (name.empty()) return false;
    for (const char ch : name) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
              u == '-'))
            return false;
    }
    return true;
}

// A read offset sent by the browser: empty is 0; only decimal digits count,
// so a negative or broken offset never reaches the reader. -1 for those.
long long offset_of(const std::string& text) {
    if (text.empty()) return 0;
    for (const char ch : text)
        if (ch < '0' || ch > '9') return -1;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good number. "120" gives 120; a value too large for long long comes back as -1, like
    // "-5" or "12x".
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? -1 : value;
}

void not_found(command& c, const std::string& path) {
    // The catalogue's text ends in the system's: whatever made the file
    // count as missing, it is missing.
    errno = ENOENT;
    c.answer("ERR - " + qv_LocMsg().file_find_err(path));
}

// path sent from offset, else the find error.
void send_or_not_found(command& c, const std::string& path, long long offset) {
    // The offset is tested first, so send_file is not called with the -1 that offset_of returns
    // for a broken number.
    if (offset < 0 || !c.send_file(path, offset)) not_found(c, path);
}

// "" once the file is gone, else "НЕ удалось удалить файл: " + path, "\r\n"
// and the system's text. A name that may not be used counts as missing.
std::string remove_file(const std::string& path, bool allowed) {
    if (allowed && std::remove(path.c_str()) == 0) return "";
    // The error is fetched before the message is put together, since later calls could overwrite
    // errno. With allowed false nothing was removed and the fixed ENOENT is reported instead.
    const int error = allowed ? qv_Errno() : ENOENT;
    return "НЕ удалось удалить файл: " + path + "\r\n" + qv_StrError(error);
}

// The set gives callers sorted paths without duplicates, so listings come out in the same order
// from one call to the next.
std::set<std::string> files_of(const std::string& folder, const std::string& pattern) {
    std::set<std::string> out;
    tm_ws_scan_files(out, folder, pattern, scan_depth);
    return out;
}

// The form in which listings show a file to the page. cmd_confs and cmd_logarhdel append such a
// name to their folder again when the page sends it back.
std::string name_of(const std::string& path) {
    return qv_PathPart(path.c_str(), 12);
}

// The web server of the connection, null in a test without one.
tm_ws* web_of(const command& c) {
    return c.registry ? c.registry->owner() : nullptr;
}

// Null when the connection has no web server; callers test for that and then skip the action.
i_restart* server_of(const command& c) {
    tm_ws* ws = web_of(c);
    return ws ? ws->server() : nullptr;
}

// ---- The words ----

void cmd_exp(command& c) {
    // A missing core, an empty name and an empty result from the core all end in the same error
    // answer.
    const std::string name = rest_of(c);
    tm_buff* core = tm_ws_core_of(c);
    const std::string info = core && !name.empty() ? core->check_expression(name) : std::string();
    c.answer(info.empty() ? std::string("ERR - not found expr") : info);
}

void cmd_sysconf(command& c) {
    if (tm_buff* core = tm_ws_core_of(c)) core->load_sys_cfg();
    c.answer("OK");
}

void cmd_loc_catalogue(command& c) {
    const std::string path = tm_path_loc_cfg("js", qv_LocMsg().lang());
    send_or_not_found(c, path, 0);
}

// The N after the word's first '.', when it is a plain token.
bool loc_name(const std::string& word, std::string& name) {
    // "loc.abc" gives "abc". The table matches these words by prefix, so a word without a dot gets
    // here too; its name is empty and the result false. The name is set even on failure, because
    // callers build the path for the error text from it.
    const size_t dot = word.find('.');
    name = dot == std::string::npos ? std::string() : word.substr(dot + 1);
    return token_name(name);
}

void cmd_loc(command& c, const std::string& word) {
    std::string name;
    const bool ok = loc_name(word, name);
    const std::string& lang = qv_LocMsg().lang();
    std::string path;
    for (const std::string& p : {tm_path_loc_name_json(name), tm_path_web_conf_plugin_json(name, lang),
                                 tm_path_web_client_plugin_json(name, lang)}) {
        // Copied out of the loop because the list's strings are gone after it. If none of the
        // three files can be sent, the error names the last one tried.
        path = p;
        if (ok && c.send_file(path, 0)) return;
    }
    not_found(c, path);
}

void cmd_json(command& c, const std::string& word) {
    std::string name;
    const bool ok = loc_name(word, name);
    const std::string path = tm_path_loc_json(name);
    // The path is built even for a refused name, but then it serves the error text and no file is
    // opened.
    if (!ok) return not_found(c, path);
    send_or_not_found(c, path, 0);
}

void cmd_confs(command& c) {
    // Nothing after "confs#" asks for the list; otherwise the rest is "offset#name", as in
    // "confs#100#a.xml".
    if (c.pos >= c.work.text.size()) {
        std::set<std::string> paths;
        tm_ws_scan_confs(paths);
        std::string list;
        for (const std::string& p : paths) {
            struct stat st;
            std::string stamp;
            // A file that vanishes between the scan and this call is still listed, just without
            // its time. st_mtime counts seconds, hence the factor 1000 for milliseconds.
            if (qv_FileStat(p.c_str(), st))
                qv_DateToText(stamp, " (%Y.%m.%d %H:%M:%S)", static_cast<long long>(st.st_mtime) * 1000);
            list += name_of(p) + stamp + "\r\n";
        }
        return c.answer(list);
    }
    bool has_hash = false;
    // Must come before rest_of: reading the offset moves pos to where the name begins.
    const long long offset = offset_of(field_or_rest(c, has_hash));
    const std::string name = rest_of(c);
    std::string path = tm_path_confs_dir() + name;
    // A name that is refused or not found falls back to the main configuration file instead of
    // giving an error. plain_name is tested first, so a name with a path in it is not looked up on
    // disk.
    if (!plain_name(name) || !qv_FileExists(path.c_str())) path = tm_path_conf_xml();
    send_or_not_found(c, path, offset);
}

void cmd_logs(command& c) {
    std::set<std::string> names;
    // Both log folders feed one set of bare names, so a log present in both shows as one line.
    for (const bool temporary : {false, true})
        for (const std::string& p : files_of(tm_path_logs_dir(temporary), "*.log")) names.insert(name_of(p));
    std::string list;
    for (const std::string& n : names) list += n + "\r\n";
    c.answer(list);
}

void cmd_lim(command& c) {
    const size_t hash = c.find('#');
    if (hash == std::string::npos) return c.answer("ERR - not found lim");
    std::string what;
    c.next_field(hash, what);
    tm_buff* core = tm_ws_core_of(c);
    if (what == "set") {
        // Changing limits needs a right that reading them does not, which is why the table row
        // carries 0 and the check sits here.
        if (!c.check_right(right_set_value)) return;
        std::string lines = rest_of(c);
        // The page separates lines with ";;": "a;;b" becomes "a\r\nb". Both strings are two bytes
        // long, so stepping by 2 lands right behind the inserted line end, and ";;;;" gives two of
        // them.
        for (size_t at = 0; (at = lines.find(";;", at)) != std::string::npos; at += 2)
            lines.replace(at, 2, "\r\n");
        if (core) core->set_limits(lines);
        return c.answer("OK");
    }
    std::string text;
    if (core) core->limits_text(rest_of(c), text);
    c.answer(text);
}

// Deliberately unanswered: the page leaves or reloads after it.
void cmd_logout(command& c) {
    // A message without '*' cannot match: the comparison then takes the whole text, which is
    // longer than the part after "logout#".
    const std::string id = rest_of(c);
    // Only the connection's own session, whose id opens its message.
    if (!id.empty() && id == c.work.text.substr(0, c.work.text.find('*')))
        tm_web_sessions::instance().end_and_save(id, "logout");
}

void cmd_ntpq(command& c) {
    tm_ws_command ntpq;
    ntpq.argv = {"ntpq", "-p"};
    ntpq.limit_ms = ntpq_limit_ms;
    std::string text;
    int error = 0;
    // Output that was captured is sent even if the run failed; the error text is used when there
    // is nothing else to show.
    if (tm_ws_run_capture(ntpq, text, error) < 0 && text.empty())
        text = "ERR - call system" + qv_StrError(error);
    c.answer(text);
}

void cmd_setpass(command& c) {
    std::string out;
    // out serves both results: "OK" replaces it on success, otherwise it goes back as
    // change_password left it. The user is taken from the connection, not from the message.
    if (tm_users_buff::instance().change_password(rest_of(c), c.user, out)) out = "OK";
    c.answer(out);
}

// "reboot", "restart" and "setsys" are deliberately unanswered: the server
// or the system goes away under the page, which reconnects.
void cmd_reboot(command& c) {
    // Restarts through the server object, whereas cmd_restart below concerns the web server alone.
    if (i_restart* server = server_of(c)) server->restart();
}

void cmd_restart(command& c) {
    // Stopping the web server waits for its service thread and its group's threads, so a thread of
    // the group must not do it directly; request_restart hands the work to a thread outside the
    // group.
    if (tm_ws* ws = web_of(c)) ws->request_restart();
}

void cmd_setsys(command& c) {
    tm_ws_start_sys_script(rest_of(c));
}

void cmd_dbpartget(command& c) {
    std::string device;
    std::string partition;
    tm_db_card_devices(device, partition);
    std::string json = "{\"dev\":";
    // The text around the values has no quotes for them, so tm_ws_append_json_string has to supply
    // these along with the escaping.
    tm_ws_append_json_string(json, device);
    json += ",\"part\":";
    tm_ws_append_json_string(json, partition);
    c.answer(json + "}");
}

void cmd_dbpart(command& c) {
    const std::string folder = tm_path_card_db_dir();
    const bool exists = qv_PathExists(folder.c_str());
    // "test" is a pure question: "OK" if the database folder exists, "NO" if not. For any other
    // argument an existing folder is a reason to refuse, and the script is not started.
    if (rest_of(c) == "test") return c.answer(exists ? "OK" : "NO");
    if (exists) {
        return c.answer("ERR - " + qv_LocMsg().format("wsDBuse",
                                                      "disk DB is used, because exists folder: %tm_db%",
                                                      "%tm_db%", folder.c_str(), nullptr));
    }
    std::string device;
    std::string partition;
    tm_db_card_devices(device, partition);
    // Checked before the script is started, so a missing card gives the page an error. The "OK"
    // further down is sent without looking at how the script ends.
    if (!qv_PathExists(partition.c_str())) return c.answer("ERR - not found drive " + partition);
    tm_ws_start_sys_script("DBPART DBMOUNT");
    c.answer("OK");
}

void cmd_update(command& c) {
    const std::string name = rest_of(c);
    // This is the one reply made here; for a given name the connection is passed on and
    // tm_ws_update takes over.
    if (name.empty()) return c.answer("ERR - not found file name");
    tm_ws_update(c, name);
}

void cmd_dislist(command& c) {
    std::string list;
    for (const std::string& p : files_of(tm_path_dis_dir(), "*.cfg")) {
        const std::string base = qv_PathPart(p.c_str(), 7);
        // A .cfg without its .dat of the same base name is left out, so the page sees complete
        // pairs.
        if (qv_FileExists((base + ".dat").c_str())) list += qv_PathPart(p.c_str(), 4) + "\r\n";
    }
    c.answer(list);
}

void cmd_disdel(command& c) {
    const std::string name = rest_of(c);
    const bool ok = plain_name(name);
    const std::string base = tm_path_dis_dir() + name;
    std::string errors;
    for (const char* extension : {".cfg", ".dat"}) {
        // The loop goes on after a failure, so one missing file does not keep the other alive. If
        // just the .dat is missing, the .cfg is deleted and the answer is an error naming the
        // .dat.
        const std::string failed = remove_file(base + extension, ok);
        if (!failed.empty()) errors += (errors.empty() ? "" : "\r\n") + failed;
    }
    c.answer(errors.empty() ? std::string("OK") : "ERR - " + errors);
}

void cmd_confdis(command& c) {
    int size = 0;
    int count = 0;
    try {
        tm_dis_limits_load(nullptr, size, count);
    } catch (...) {
        // Leaving here keeps the cleaner's present limits, since they are replaced only after a
        // complete load.
        return c.answer("ERR - " + qv_LocMsg().file_read_err(tm_path_all_cfg()));
    }
    tm_dis_cleaner_set_limits(size, count);
    c.answer("OK");
}

void cmd_logarh(command& c) {
    tm_buff* core = tm_ws_core_of(c);
    std::string name;
    // On success the answer is the archive's name itself. A missing core ends in the same message
    // as a failed archive.
    if (core && core->make_diag_archive(name)) return c.answer(name);
    c.answer("ERR - Не удалось создать архив лог-фалов. Подробности в " + tm_path_logarh_log());
}

void cmd_logarhlist(command& c) {
    std::string list;
    for (const std::string& p : files_of(tm_path_logarh_dir(), "*")) list += name_of(p) + "\r\n";
    c.answer(list);
}

void cmd_logarhdel(command& c) {
    const std::string name = rest_of(c);
    const std::string failed = remove_file(tm_path_logarh_dir() + name, plain_name(name));
    c.answer(failed.empty() ? std::string("OK") : "ERR - " + failed);
}

void cmd_backserver(command& c) {
    c.answer("");
}

void cmd_dbdel(command& c) {
    if (i_restart* server = server_of(c)) {
        // The request has to be placed before the restart that is to act on it.
        server->request_db_reset();
        server->restart();
    }
    c.answer("OK");
}

// The scripts as [name, description] pairs, each name once, in the order of
// their sources.
void list_scripts(command& c) {
    const std::string builtin = tm_path_luascript_dir();
    const std::string user = tm_path_luauser_dir();
    // The folder members are references, valid because builtin and user outlive the array. The row
    // order decides which source wins when a name occurs twice.
    const struct {
        const std::string& folder;
        const char* pattern;
        bool lua;
    } sources[] = {{builtin, "tms*.lua", true},
                   {user, "*.lua", true},
                   {builtin, "tms*.pack", false},
                   {user, "*.pack", false}};
    std::set<std::string> seen;
    std::string json = "[";
    for (const auto& s : sources) {
        for (const std::string& p : files_of(s.folder, s.pattern)) {
            std::string name = qv_PathPart(p.c_str(), 4);
            if (s.lua) name = qv_PathPart(name.c_str(), 4);
            // The earlier source keeps the name, so a user script named like an installed one is
            // not listed. cmd_luascript likewise looks in the installed folder first.
            if (!seen.insert(name).second) continue;
            std::string description;
            if (s.lua && qv_FileRead(p.c_str(), description, description_bytes) > 0) {
                tm_text_one_line(description);
            } else {
                // Packs are not read and get an empty description, as does a Lua file that is
                // empty or cannot be read.
                description.clear();
            }
            if (json.size() > 1) json += ',';
            json += '[';
            tm_ws_append_json_string(json, name);
            json += ',';
            tm_ws_append_json_string(json, description);
            json += ']';
        }
    }
    c.answer(json + "]");
}

void cmd_luascript(command& c) {
    if (c.pos >= c.work.text.size()) {
        if (c.check_right(right_configurator)) list_scripts(c);
        return;
    }
    std::string action;
    c.next_field(c.find('#'), action);
    // Any other action is dropped without an answer, before a right is checked.
    if (action != "load" && action != "del") return;
    if (!c.check_right(action == "del" ? right_user_scripts : right_configurator)) return;
    bool has_offset = false;
    // The offset is optional: "luascript#load#a.lua#100" sends from 100, "luascript#load#a.lua"
    // from the start.
    const std::string name = field_or_rest(c, has_offset);
    const std::string builtin = tm_path_luascript_file(name);
    const std::string user = tm_path_luauser_file(name);
    const bool ok = plain_name(name);
    const bool is_builtin = ok && qv_FileExists(builtin.c_str());
    const std::string& path = is_builtin ? builtin : user;
    if (!ok || (!is_builtin && !qv_FileExists(user.c_str()))) return not_found(c, path);
    if (action == "load") return send_or_not_found(c, path, offset_of(has_offset ? rest_of(c) : ""));
    // The installation's scripts stay whatever the user's rights.
    if (is_builtin || name.compare(0, 3, "tms") == 0) return c.answer("ERR - 'tms' scripts read only");
    // Reached just for a user script whose name does not begin with "tms".
    if (std::remove(path.c_str()) == 0) return c.answer("OK");
    c.answer("ERR - НЕ удалось удалить файл: " + qv_StrError(qv_Errno()));
}

void cmd_audio(command& c) {
    // From the first folder only names starting with '_' count, from the user folder all of them.
    // The set holds full paths, so a name present in both folders is listed twice, unlike in
    // cmd_logs.
    std::set<std::string> paths = files_of(tm_path_audio_dir(), "_*");
    for (const std::string& p : files_of(tm_path_audiouser_dir(), "*")) paths.insert(p);
    std::string json = "[";
    for (const std::string& p : paths) {
        if (json.size() > 1) json += ',';
        tm_ws_append_json_string(json, name_of(p));
    }
    c.answer(json + "]");
}

// One word of the table: whole or prefix, the right it needs (0: none, or
// checked inside), and what it does.
struct cmd_word {
    const char* word;
    bool prefix;
    int right;
    // Gets the complete word, because prefix commands carry their argument inside it, as "loc.abc"
    // does.
    void (*run)(command& c, const std::string& word);
};

// Fits a handler that does not need the word to the signature of cmd_word::run. With the handler
// as template argument, each one gets its own ordinary function whose address the table can hold.
template <void (*F)(command&)>
void plain(command& c, const std::string&) {
    F(c);
}

void cmd_scheme(command& c, const std::string&) {
    // The right travels with the call instead of standing in the table, where this word has 0.
    c.file_command(tm_path_scheme_dir(), ".xml", right_schemes);
}

void cmd_maps(command& c, const std::string&) {
    c.file_command(tm_path_maps_dir(), ".map", right_schemes);
}

// Tested in this order: "loc" whole before its prefix.
const cmd_word words[] = {
    {"exp", false, 0, plain<cmd_exp>},
    {"sysconf", false, right_system, plain<cmd_sysconf>},
    {"loc", false, 0, plain<cmd_loc_catalogue>},
    {"loc", true, 0, cmd_loc},
    {"json", true, 0, cmd_json},
    {"confs", false, right_configurator, plain<cmd_confs>},
    {"scheme", false, 0, cmd_scheme},
    {"maps", false, 0, cmd_maps},
    {"logs", true, right_configurator, plain<cmd_logs>},
    {"lim", false, 0, plain<cmd_lim>},
    {"logout", false, 0, plain<cmd_logout>},
    {"ntpq", false, right_service, plain<cmd_ntpq>},
    {"setpass", false, 0, plain<cmd_setpass>},
    {"reboot", false, right_service, plain<cmd_reboot>},
    {"restart", false, right_service, plain<cmd_restart>},
    {"setsys", false, right_system, plain<cmd_setsys>},
    {"dbpartget", false, 0, plain<cmd_dbpartget>},
    {"dbpart", false, right_card_db, plain<cmd_dbpart>},
    {"update", false, right_system, plain<cmd_update>},
    {"dislist", false, right_dis_list, plain<cmd_dislist>},
    {"disdel", false, right_dis_del, plain<cmd_disdel>},
    {"confdis", false, right_settings, plain<cmd_confdis>},
    {"logarh", false, right_log_archive, plain<cmd_logarh>},
    {"logarhlist", false, right_log_archive, plain<cmd_logarhlist>},
    {"logarhdel", false, right_log_archive, plain<cmd_logarhdel>},
    {"BACKserver", false, 0, plain<cmd_backserver>},
    {"dbdel", false, right_db_reset, plain<cmd_dbdel>},
    {"luascript", false, 0, plain<cmd_luascript>},
    {"audio", false, 0, plain<cmd_audio>},
};

}  // namespace

void tm_ws_cmd_dispatch(tm_ws_protocol_SEND& c) {
    // The '#' is required even for a command without arguments: "audio#" works, "audio" gets the
    // error.
    const size_t end = c.find('#');
    if (end == std::string::npos) {
        c.answer("ERR - not found par");
        return;
    }
    std::string word;
    c.next_field(end, word);
    for (const cmd_word& w : words) {
        // The first matching row decides. "loc.abc" fails the whole-word row "loc" and is caught
        // by the prefix row after it. A word shorter than the prefix, such as "lo", compares
        // unequal.
        if (w.prefix ? word.compare(0, std::string(w.word).size(), w.word) != 0 : word != w.word) continue;
        // A refused right ends the search; later rows are not tried.
        if (w.right > 0 && !c.check_right(w.right)) return;
        w.run(c, word);
        return;
    }
    c.answer("ERR - UNKNOWN cmd " + word);
}
