// Plain HTTP of the web server: tm_ws_http_handler, the callback of the
// "http-only" row, serves the pages of the html folder, guards every path
// but the public ones (web/tm_mime_types.h) with the session cookie
// "conf_sess", maps the virtual folders (paths whose second character is
// '$') to the program's data folders, logs a browser in through a URL that
// carries the credentials, and hands a log copy or a prepared temporary
// file out once. Every file goes out through the library's file serving.
//
// The library decodes the path's %XX escapes itself (and refuses a '%' that
// two hex digits do not follow), drops "." and ".." segments and turns '+'
// into a space; it splits the path at every '&', which the handler joins
// back. So the path is decoded once, by the library, and the handler only
// refuses the ".." components that are left.
#pragma once

#include <libwebsockets.h>

#include <map>
#include <string>

#include "qv/qv_log.h"

// The Cookie header's pieces at ';', each name (spaces trimmed) '=' value
// (as it is; empty without '='), into out; a later name wins. Stops at the
// first empty piece.
void tm_ws_cookie_parse(const std::string& header, std::map<std::string, std::string>& out);

// What a path asks for, from the path alone.
struct tm_ws_route {
    enum kind_t {
        refused,    // closed silently: a ".." component, a bad URL login
        unknown,    // a '$' path that names no virtual folder
        page,       // name: a path below the web root
        folder,     // name: a file below the folder
        local,      // the session's own file of the temporary "local" folder
        url_login,  // name: the target page; login: the credentials
        log_copy,   // name: the log's name
    };
    enum folder_t { none, img, dis, conf_xml, pats_xml, confs, scheme, logarh, luascript, audio, audiouser };
    kind_t kind = refused;
    folder_t where = none;
    std::string name;
    std::string login;
    bool cache = false;     // the path was cut at its last ',': caching headers
    bool name_fix = false;  // a windows-1251 name is renamed to UTF-8
    // The right the session's user needs: a page without it is the login
    // page, a folder without it is unknown. For a URL login, the right the
    // user needs to get a session for the target.
    int right = 0;
};
tm_ws_route tm_ws_route_path(const std::string& path);
// The file of a folder route (the folder is created where its getter does).
std::string tm_ws_route_file(const tm_ws_route& route);

// One HTTP request: the path as the library gives it, the Cookie header,
// the peer's "address:port", and whether it came over TLS.
struct tm_ws_http_request {
    std::string path;
    std::string cookie;
    std::string peer;
    bool tls = false;
};
// What the handler does with it.
struct tm_ws_http_reply {
    enum what_t { close, close_later, serve };
    // close_later: a refused URL login, closed a second later.
    what_t what = close;
    std::string file;
    std::string mime;
    bool cache = false;
    bool once = false;   // the file is deleted once served (or after 10 min)
    std::string shown;   // the path as logs show it: cut before its first '&'
    std::string prefix;  // "http:" + peer + " :"
};
// Routes the request and makes what it serves (the name fix, the URL
// login's session and page, the log copy); logs into log. On the service
// thread.
tm_ws_http_reply tm_ws_http_answer(const tm_ws_http_request& request, qvCODE::qv_log& log);

// The libwebsockets callback of row 0; user is the connection's transfer
// slot (tm_ws_slot). 0 goes on, -1 closes.
int tm_ws_http_handler(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
