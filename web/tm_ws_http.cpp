/*
 * Turns one HTTP request into one served file or a closed connection. The callback gathers path,
 * cookie, peer and TLS flag into a plain request; tm_ws_http_answer checks the session and rights,
 * has the path routed to a kind and a file, and fills a reply that serve hands to libwebsockets.
 * Routing looks at the path alone, while the answer may also create a session, write a page, copy
 * a log or rename a file. A reply starts as close and a route as refused, so an early return turns
 * the request down. A file meant for one download is held in the connection's slot until released.
 */
#include "web/tm_ws_http.h"

#include <sys/stat.h>

#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "web/tm_login.h"
#include "web/tm_mime_types.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_protocol.h"

using namespace qvCODE;

namespace {

const char* const k_login_page = "/login.html";
// Right numbers handed to has_right: 21 guards conf.html and the configuration, log and luascript
// folders, 22 guards client.html.
constexpr int k_conf_right = 21;
constexpr int k_client_right = 22;

// The part of a path after its first n bytes.
std::string after(const std::string& path, size_t n) {
    return path.size() > n ? path.substr(n) : std::string();
}

// Whether word first occurs at index.
bool word_at(const std::string& path, const char* word, size_t index) {
    // In "/$img/a.png" the word "img" is found at 2, right behind "/$"; the words tested at 3
    // leave room for one more character after the '$'. An earlier copy of the word makes the test
    // fail.
    return path.find(word) == index;
}

// Serves two callers: tm_ws_http_answer lets such a path through without a session, and
// tm_ws_route_path then parses it. The match is loose: "/$confabc" passes here and is refused by
// the router for its missing '&'.
bool is_url_login(const std::string& path) {
    return path.size() > 1 && path[1] == '$' && (word_at(path, "conf", 2) || word_at(path, "client", 2));
}

std::string web_root() {
    std::string root = tm_path_html_dir();
    // Page names keep their leading slash, so the root gives up its trailing one: the two join
    // with a single slash.
    qv_StripSlash(root);
    return root;
}

// The URL login: a session for the user of the credentials and a page of
// its own that puts the id into the cookie and moves to the target.
void url_login(const tm_ws_http_request& q, const tm_ws_route& route, qv_log& log, tm_ws_http_reply& reply) {
    qv_str_map pairs;
    qv_ParseKeyValues(route.login, pairs);
    // Credentials without a pair leave the reply at close, with no delay. Otherwise the first
    // pair's key is the user and its value the password.
    if (pairs.empty()) return;
    const std::string& user = pairs.begin()->first;
    const std::string& password = pairs.begin()->second;
    tm_users_buff& users = tm_users_buff::instance();
    // A wrong password, or a target the user may not open, costs the client
    // a second, as a refused login does.
    if (!users.check_plain(user, password) || !users.has_right(user, route.right)) {
        reply.what = tm_ws_http_reply::close_later;
        return;
    }
    const std::string id = tm_web_sessions::instance().create(user, q.peer);
    // An empty id means that no session was made: the reply stays at close.
    if (id.empty()) return;
    const std::string folder = tm_path_temp_local_dir();
    const std::string page = folder + id;
    // The target is relative: from "/$conf.html&..." the browser moves to "/conf.html", this time
    // with the cookie. The cookie has no Path, so it belongs to the folder of the login address,
    // here "/", and goes with requests for the whole site. Secure is added for TLS alone, because
    // browsers may drop such a cookie when it is set over plain HTTP.
    const std::string text = "<!DOCTYPE html><html><script>document.cookie='conf_sess=" + id +
                             "; SameSite=Lax" + (q.tls ? "; Secure" : "") + "';window.location='" +
                             route.name + "';</script></html>";
    // A failed write is logged but does not stop the reply: if no file came of it, serve finds
    // none and closes the connection.
    if (!qv_FileWriteStr(page.c_str(), text, true))
        log.err(reply.prefix + "не удалось создать " + folder + tm_session_masked(id));
    reply.file = page;
    reply.once = true;
    reply.what = tm_ws_http_reply::serve;
}

// A copy of the log for the session, from the temporary logs folder or else
// the persistent one.
void log_copy(const std::string& id, const tm_ws_route& route, tm_ws_http_reply& reply) {
    std::string source = tm_path_log_file(route.name, true);
    if (!qv_FileExists(source.c_str())) source = tm_path_log_file(route.name, false);
    if (!qv_FileExists(source.c_str())) return;
    // The id at the end keeps the copies of two sessions apart. The copy is what gets deleted
    // after serving, so the log itself stays in place.
    const std::string copy = tm_path_temp_local_dir() + qv_PathPart(source.c_str(), 12) + "." + id;
    if (!qv_FileCopy(source.c_str(), copy.c_str())) return;
    reply.file = copy;
    reply.once = true;
    reply.what = tm_ws_http_reply::serve;
}

}  // namespace

// Cuts at ';' first and then at the first '=' of a piece, so a value may hold further '=' signs.
// In "a=1; conf_sess=x=y" the second piece is " conf_sess=x=y": trimming drops the space, and the
// entry is conf_sess with the value "x=y".
void tm_ws_cookie_parse(const std::string& header, std::map<std::string, std::string>& out) {
    size_t begin = 0;
    while (begin < header.size()) {
        size_t end = header.find(';', begin);
        if (end == std::string::npos) end = header.size();
        if (end == begin) break;
        const std::string piece = header.substr(begin, end - begin);
        const size_t eq = piece.find('=');
        std::string name = piece.substr(0, eq);
        const size_t first = name.find_first_not_of(' ');
        name = first == std::string::npos ? std::string()
                                          : name.substr(first, name.find_last_not_of(' ') - first + 1);
        out[name] = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        begin = end + 1;
    }
}

// The branches are tried in order and the first match wins, so a new folder word must not be
// caught by an earlier one. Fixed offsets then cut the prefix off: 6 for "/$img/", 7 for "/$", one
// character and "dis/".
tm_ws_route tm_ws_route_path(const std::string& path_in) {
    tm_ws_route r;
    std::string path = path_in;
    // A zero byte is refused because file functions take c_str() and would open a shorter name
    // than the one checked here. The route is still in its initial refused state.
    if (path.find('\0') != std::string::npos || tm_ws_has_dotdot(path)) return r;
    // Drops everything from the last ',' on: "/a.js,7" becomes "/a.js" with caching on. Branches
    // that do not call it keep commas in their names. The cut can uncover a "..": "/..,x" passes
    // the check above and turns into "/..", which is why the name is checked again at the end.
    const auto cut = [&] {
        const size_t comma = path.rfind(',');
        if (comma == std::string::npos) return;
        path.erase(comma);
        r.cache = true;
    };
    const auto to_folder = [&](tm_ws_route::folder_t where, const std::string& name) {
        r.kind = tm_ws_route::folder;
        r.where = where;
        r.name = name;
    };
    const auto last_component = [&] { return qv_PathPart(path.c_str(), 12); };
    if (path.size() < 2 || path[1] != '$') {
        cut();
        r.kind = tm_ws_route::page;
        r.name = path;
        // The right is chosen by a substring of the cut path, so "/sub/conf.html" needs it as much
        // as "/conf.html". Pages that match neither name need no right.
        if (path.find("conf.html") != std::string::npos) {
            r.right = k_conf_right;
        } else if (path.find("client.html") != std::string::npos) {
            r.right = k_client_right;
        }
    } else if (word_at(path, "img", 2)) {
        cut();
        to_folder(tm_ws_route::img, after(path, 6));
    } else if (word_at(path, "dis", 3)) {
        to_folder(tm_ws_route::dis, after(path, 7));
        r.name_fix = true;
    } else if (word_at(path, "conf", 3)) {
        const std::string name = after(path, 8);
        // These two names have path getters of their own in tm_ws_route_file, which does not use
        // the name for them.
        to_folder(name == "conf.xml"   ? tm_ws_route::conf_xml
                  : name == "pats.xml" ? tm_ws_route::pats_xml
                                       : tm_ws_route::confs,
                  name);
        r.right = k_conf_right;
    } else if (word_at(path, "scheme", 3)) {
        cut();
        to_folder(tm_ws_route::scheme, after(path, 10));
        r.name_fix = true;
    } else if (word_at(path, "local", 3)) {
        r.kind = tm_ws_route::local;
    } else if (is_url_login(path)) {
        // In "/$conf.html&u=p" the last '&' is at 11: the nine characters from 2 on are the target
        // and "u=p" is the login. A second '&' would leave the first one in the target and fail
        // the comparison below, so the credentials cannot hold one.
        const size_t amp = path.rfind('&');
        if (amp == std::string::npos) return r;
        // Only the two pages: the target goes into the page's script.
        const std::string target = path.substr(2, amp - 2);
        if (target != "conf.html" && target != "client.html") return r;
        r.kind = tm_ws_route::url_login;
        r.name = target;
        r.login = path.substr(amp + 1);
        r.right = target == "conf.html" ? k_conf_right : k_client_right;
        return r;
    } else if (word_at(path, "logs", 3)) {
        r.kind = tm_ws_route::log_copy;
        r.name = qv_PathPart(path.c_str(), 4);
        r.right = k_conf_right;
    } else if (word_at(path, "logarh", 3)) {
        to_folder(tm_ws_route::logarh, after(path, 10));
        r.right = k_conf_right;
    } else if (word_at(path, "schimg", 2)) {
        cut();
        to_folder(tm_ws_route::scheme, last_component());
    } else if (word_at(path, "luascript", 3)) {
        to_folder(tm_ws_route::luascript, last_component());
        r.right = k_conf_right;
    } else if (word_at(path, "audio", 2)) {
        cut();
        // An '_' directly behind "/$audio/", at index 8, selects the audio folder. If the first
        // '_' comes elsewhere, or there is none, the file is sought in audiouser.
        to_folder(path.find('_') == 8 ? tm_ws_route::audio : tm_ws_route::audiouser, last_component());
    } else {
        r.kind = tm_ws_route::unknown;
        return r;
    }
    // What is left of the path after a cut at ',' holds no ".." either.
    if (tm_ws_has_dotdot(r.name)) r = tm_ws_route();
    return r;
}

// Meant for folder routes: the other kinds leave where at none and get an empty string. Names are
// appended unchecked, so the route has to come from tm_ws_route_path. An empty name, as from
// "/$img/", gives the folder itself, which serve then turns down as no regular file.
std::string tm_ws_route_file(const tm_ws_route& r) {
    switch (r.where) {
        case tm_ws_route::img:
            return tm_path_img_dir() + r.name;
        case tm_ws_route::dis:
            return tm_path_dis_dir() + r.name;
        case tm_ws_route::conf_xml:
            return tm_path_conf_xml();
        case tm_ws_route::pats_xml:
            return tm_path_pats_xml();
        case tm_ws_route::confs:
            return tm_path_confs_dir() + r.name;
        case tm_ws_route::scheme:
            return tm_path_scheme_dir() + r.name;
        case tm_ws_route::logarh:
            return tm_path_logarh_dir() + r.name;
        case tm_ws_route::luascript:
            return tm_path_luascript_file(r.name);
        case tm_ws_route::audio:
            return tm_path_audio_file(r.name);
        case tm_ws_route::audiouser:
            return tm_path_audiouser_file(r.name);
        case tm_ws_route::none:
            break;
    }
    return std::string();
}

tm_ws_http_reply tm_ws_http_answer(const tm_ws_http_request& q, qv_log& log) {
    tm_ws_http_reply reply;
    reply.prefix = "http:" + q.peer + " :";
    // A URL login's credentials follow its '&': they never reach a log.
    reply.shown = q.path.substr(0, q.path.find('&'));
    log.mes(reply.prefix + "GET " + reply.shown);
    // A bare "/" is the login page even for a browser with a valid session.
    std::string path = q.path == "/" ? k_login_page : q.path;

    std::map<std::string, std::string> cookies;
    tm_ws_cookie_parse(q.cookie, cookies);
    // The lookup adds an empty entry when the cookie is absent, so a missing id and an empty one
    // both count as no session.
    const std::string id = cookies["conf_sess"];
    const bool valid = !id.empty() && tm_web_sessions::instance().validate(id);
    if (!valid) {
        const bool html = path.find(".html") != std::string::npos;
        // Without a valid session there are three outcomes: a public path or a URL login goes on
        // as asked, another path with ".html" in it becomes the login page, and the rest closes
        // the connection.
        const bool open = tm_ws_public_paths().count(path) || (html && is_url_login(path));
        if (!open && !html) return reply;
        if (!open) path = k_login_page;
    }
    const std::string user = valid ? tm_session_user(id) : std::string();
    tm_users_buff& users = tm_users_buff::instance();
    tm_ws_route route = tm_ws_route_path(path);
    // A folder of the configurator's is no folder to whoever may not open it.
    const bool folder = route.kind == tm_ws_route::folder || route.kind == tm_ws_route::log_copy;
    // Tested before the switch, so that no name is fixed and no log copied for a user without the
    // right.
    if (folder && route.right && !users.has_right(user, route.right)) route.kind = tm_ws_route::unknown;
    switch (route.kind) {
        case tm_ws_route::refused:
            return reply;
        case tm_ws_route::unknown:
            log.err(reply.prefix + "ошибка GET: не найден файл " + reply.shown);
            return reply;
        case tm_ws_route::page:
            if (route.right && !users.has_right(user, route.right)) {
                // The login page in place of a page goes uncached: the
                // browser would keep it for that page's address.
                reply.file = web_root() + k_login_page;
            } else {
                reply.file = web_root() + route.name;
                reply.cache = route.cache;
            }
            break;
        case tm_ws_route::folder: {
            reply.file = tm_ws_route_file(route);
            // The rename has to come before serve looks for the file, which by then must exist
            // under its UTF-8 name.
            if (route.name_fix)
                tm_ws_fix_name(qv_PathPart(reply.file.c_str(), 3), qv_PathPart(reply.file.c_str(), 12));
            reply.cache = route.cache;
            break;
        }
        case tm_ws_route::local:
            // The id names its file; one with a folder in it names none.
            if (!valid || id.find('/') != std::string::npos) return reply;
            reply.file = tm_path_temp_local_dir() + id;
            reply.once = true;
            break;
        case tm_ws_route::url_login:
            url_login(q, route, log, reply);
            // url_login leaves close or close_later when it fails; going on to the end of the
            // function would overwrite that with serve.
            if (reply.what != tm_ws_http_reply::serve) return reply;
            break;
        case tm_ws_route::log_copy:
            log_copy(id, route, reply);
            if (reply.what != tm_ws_http_reply::serve) return reply;
            break;
    }
    reply.what = tm_ws_http_reply::serve;
    // Looked up from the file finally chosen, so a login page sent in place of another page gets
    // its own type.
    reply.mime = tm_mime_table().type_of(qv_PathPart(reply.file.c_str(), 8));
    return reply;
}

// ---- The callback ----

namespace {

// A header's text, empty when absent.
std::string header_text(lws* wsi, lws_token_indexes token) {
    // The length does not count the terminating zero that lws_hdr_copy writes, hence the extra
    // byte in both the buffer and the size passed.
    const int n = lws_hdr_total_length(wsi, token);
    if (n <= 0) return std::string();
    std::vector<char> text(static_cast<size_t>(n) + 1);
    const int got = lws_hdr_copy(wsi, text.data(), n + 1, token);
    return got > 0 ? std::string(text.data(), static_cast<size_t>(got)) : std::string();
}

// The GET path as the client wrote it, decoded: the library keeps the
// pieces between '&' apart.
std::string get_path(lws* wsi) {
    // A buffer for the whole path fits each piece of it. "/$conf.html&u=p" comes as "/$conf.html"
    // and "u=p"; the loop puts the '&' back in front of every piece but the first and ends when
    // the library reports no further piece.
    const int total = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI);
    if (total <= 0) return std::string();
    std::vector<char> piece(static_cast<size_t>(total) + 1);
    std::string path;
    for (int f = 0;; ++f) {
        const int n = lws_hdr_copy_fragment(wsi, piece.data(), total + 1, WSI_TOKEN_GET_URI, f);
        if (n < 0) break;
        if (f > 0) path += '&';
        path.append(piece.data(), static_cast<size_t>(n));
    }
    return path;
}

// stat follows symbolic links, so a link to a file passes, while a folder, a device or a missing
// name does not.
bool regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int serve(lws* wsi, qv_log& log, const tm_ws_http_reply& r) {
    // The library answers a file it cannot open with its own 404 and goes
    // on: the request fails here instead, as the failure it is.
    if (!regular_file(r.file)) {
        log.err(r.prefix + "ошибка GET " + r.shown + ", r=-1");
        return -1;
    }
    const std::string& headers = r.cache ? tm_ws_static_headers() : std::string();
    const int n =
        lws_serve_http_file(wsi, r.file.c_str(), r.mime.c_str(), headers.empty() ? nullptr : headers.c_str(),
                            static_cast<int>(headers.size()));
    if (n < 0) {
        log.err(r.prefix + "ошибка GET " + r.shown + ", r=" + std::to_string(n));
        return -1;
    }
    // A positive result means that the response is already complete, so the transaction is ended
    // here. With 0 the library goes on sending by itself, and the file completion callback ends
    // the transaction later. A nonzero lws_http_transaction_completed asks for the connection to
    // be closed.
    if (n > 0) {
        log.mes(r.prefix + r.shown + ", r=" + std::to_string(n));
        if (lws_http_transaction_completed(wsi)) {
            log.mes(r.prefix + "transaction_completed " + r.shown + ", r=" + std::to_string(n));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int tm_ws_http_handler(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    tm_ws_slot* slot = static_cast<tm_ws_slot*>(user);
    switch (reason) {
        case LWS_CALLBACK_HTTP: {
            tm_ws* ws = tm_ws::of(wsi);
            if (!ws || !slot) return -1;
            tm_ws_http_request q;
            q.path = get_path(wsi);
            // Only GET: other methods have no GET path.
            if (q.path.empty()) return -1;
            q.cookie = header_text(wsi, WSI_TOKEN_HTTP_COOKIE);
            q.peer = tm_ws_peer_text(wsi);
            q.tls = ws->tls();
            const tm_ws_http_reply r = tm_ws_http_answer(q, ws->log());
            if (r.what == tm_ws_http_reply::close_later) {
                // A timer instead of a sleep keeps the service thread free for other connections;
                // LWS_CALLBACK_TIMER below closes this one.
                lws_set_timer_usecs(wsi, tm_login_refusal_delay_us);
                return 0;
            }
            if (r.what != tm_ws_http_reply::serve) return -1;
            if (r.once) {
                // A keep-alive connection's earlier file goes first.
                ws->release_transfer(slot);
                // Registered before serve runs: if serving fails, the closing callback still finds
                // the file in the slot and releases it.
                ws->add_transfer(slot, 0, r.file);
            }
            return serve(wsi, ws->log(), r);
        }
        case LWS_CALLBACK_TIMER:
            return -1;
        case LWS_CALLBACK_HTTP_FILE_COMPLETION:
            if (tm_ws* ws = tm_ws::of(wsi)) ws->log().mes("http:" + tm_ws_peer_text(wsi) + " :стоп");
            // The library leaves the end of the transaction to its user: a
            // kept-alive connection serves its next request only after it.
            return lws_http_transaction_completed(wsi) ? -1 : 0;
        // The library drops a connection's data at the end of each
        // transaction too: the file served once goes with it.
        case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
        case LWS_CALLBACK_CLOSED_HTTP:
            if (tm_ws* ws = tm_ws::of(wsi)) {
                if (slot && *slot) ws->release_transfer(slot);
            }
            return 0;
        default:
            return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}
