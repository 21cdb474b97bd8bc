// Plain HTTP: the cookie parser, the routes of a path, and the requests as
// the handler answers them in an installation, with and without a session:
// pages and their rights, the virtual folders and theirs, the name fix,
// the URL login and the one-shot log copy.
#include "web/tm_ws_http.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <vector>

#include "qv/qv_file.h"
#include "tests/web/tm_web_test.h"
#include "web/tm_login.h"
#include "web/tm_users.h"
#include "web/tm_ws_protocol.h"

using namespace tm_web_test;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// Spaces are dropped around names but kept in values: "conf_sess =x_1 " gives the name conf_sess
// and the value "x_1 " with its space. A piece is split at its first '=', so a=b=c keeps "b=c". An
// empty piece between two ';' ends the parsing and loses what follows, while the pairs read before
// it stay.
TEST(CookieParse, PiecesNamesAndValues) {
    typedef std::map<std::string, std::string> pairs;
    struct row {
        const char* name;
        const char* header;
        pairs parsed;
    } rows[] = {
        {"spaces around names",
         " a=1;  conf_sess =x_1 ; b= 2",
         {{"a", "1"}, {"conf_sess", "x_1 "}, {"b", " 2"}}},
        {"the later duplicate wins", "conf_sess=a; conf_sess=b", {{"conf_sess", "b"}}},
        {"a piece without '='", "flag; a=1", {{"flag", ""}, {"a", "1"}}},
        {"';;' stops the parsing", "a=1;;b=2", {{"a", "1"}}},
        {"a value may hold '='", "a=b=c", {{"a", "b=c"}}},
        {"a trailing ';'", "a=1;", {{"a", "1"}}},
        {"empty", "", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh map for each row, so that a pair left over from the row before cannot hide a
        // missing one.
        pairs out;
        tm_ws_cookie_parse(r.header, out);
        EXPECT_EQ(out, r.parsed);
    }
}

TEST(HttpRoutes, WhatAPathAsksFor) {
    typedef tm_ws_route t;
    struct row {
        const char* path;
        // A path is refused when a whole segment is "..", while "/a..b/..c" is an ordinary page.
        // "/$img/..,5" shows that the check must also catch a ".." that appears only once the
        // suffix is cut off. A URL login takes exactly one '&': without it, or with a second one,
        // the path is refused.
        t::kind_t kind;
        t::folder_t where;
        // Pages keep their leading slash, folder names come without it. img keeps subfolders, as
        // in s/a.png, but /$schimg/a/b/c.png,3 and /$/luascript/x/y are cut to their last segment,
        // c.png and y. A log name loses its .log.
        const char* name;
        // A comma and digits at the end of the path ask for caching and are cut from the name:
        // "/a/b,c/d.js,9" gives "/a/b,c/d.js". In "x,y.cfg" no number follows the comma, so it
        // stays part of the name.
        bool cache;
        // 21 is the right for the configurator's page, configuration files, logs and scripts, 22
        // the one for the client page. 0 asks for no particular right, which does not mean that no
        // session is needed: the handler closes an img request without one.
        int right;
    } rows[] = {
        {"/login.html", t::page, t::none, "/login.html", false, 0},
        {"/client.html,173", t::page, t::none, "/client.html", true, 22},
        {"/conf.html", t::page, t::none, "/conf.html", false, 21},
        {"/a/b,c/d.js,9", t::page, t::none, "/a/b,c/d.js", true, 0},
        {"/$img/a b.png", t::folder, t::img, "a b.png", false, 0},
        {"/$img/s/a.png,5", t::folder, t::img, "s/a.png", true, 0},
        {"/$img", t::folder, t::img, "", false, 0},
        {"/$/dis/x,y.cfg", t::folder, t::dis, "x,y.cfg", false, 0},
        {"/$/conf/conf.xml", t::folder, t::conf_xml, "conf.xml", false, 21},
        {"/$/conf/pats.xml", t::folder, t::pats_xml, "pats.xml", false, 21},
        {"/$/conf/x.xml", t::folder, t::confs, "x.xml", false, 21},
        {"/$/scheme/s.xml,4", t::folder, t::scheme, "s.xml", true, 0},
        {"/$/local", t::local, t::none, "", false, 0},
        {"/$/logs/tm_web.log", t::log_copy, t::none, "tm_web", false, 21},
        {"/$/logarh/a.gz", t::folder, t::logarh, "a.gz", false, 21},
        {"/$schimg/a/b/c.png,3", t::folder, t::scheme, "c.png", true, 0},
        {"/$/luascript/x/y", t::folder, t::luascript, "y", false, 21},
        {"/$audio/_ring.wav,5", t::folder, t::audio, "_ring.wav", true, 0},
        {"/$audio/ring.wav", t::folder, t::audiouser, "ring.wav", false, 0},
        {"/$conf.html&admin=pw", t::url_login, t::none, "conf.html", false, 21},
        {"/$client.html&op=a=b", t::url_login, t::none, "client.html", false, 22},
        {"/$conf.html", t::refused, t::none, "", false, 0},
        {"/$conf.html.x&admin=pw", t::refused, t::none, "", false, 0},
        {"/$client.html&a=b&c=d", t::refused, t::none, "", false, 0},
        {"/$xyz/a", t::unknown, t::none, "", false, 0},
        {"/$", t::unknown, t::none, "", false, 0},
        {"/a/../b", t::refused, t::none, "", false, 0},
        {"/$img/..,5", t::refused, t::none, "", false, 0},
        {"/$schimg/..,1", t::refused, t::none, "", false, 0},
        {"/..", t::refused, t::none, "", false, 0},
        {"/a..b/..c", t::page, t::none, "/a..b/..c", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const tm_ws_route route = tm_ws_route_path(r.path);
        EXPECT_EQ(route.kind, r.kind);
        EXPECT_EQ(route.where, r.where);
        // For these three kinds the name is not compared; the "" in their rows is only a filler.
        if (r.kind != t::local && r.kind != t::refused && r.kind != t::unknown) {
            EXPECT_EQ(route.name, r.name);
        }
        EXPECT_EQ(route.cache, r.cache);
        EXPECT_EQ(route.right, r.right);
    }
    // The login text is what follows the '&', passed on whole, so a password may itself hold '='.
    EXPECT_EQ(tm_ws_route_path("/$client.html&op=a=b").login, "op=a=b");
    EXPECT_TRUE(tm_ws_route_path("/$/dis/a").name_fix);
    EXPECT_TRUE(tm_ws_route_path("/$/scheme/a").name_fix);
    // /$schimg/ reads the same folder as /$/scheme/ but does not ask for the rename.
    EXPECT_FALSE(tm_ws_route_path("/$schimg/a").name_fix);
}

// Calls the handler directly, without a socket, on an installation of its own. The constructor
// lays out one file for each target and opens three sessions whose rights differ: op may open the
// client page, Иван the configurator, admin both. Tests send a path through ask() and then check
// the reply and the log lines it left.
class HttpTest : public ::testing::Test, protected web_installation {
protected:
    // The log is a member and so is built after the base classes; inst is ready when its folder is
    // used here.
    HttpTest() : web(inst.tmp.file("tm_web.log")) {
        standard();
        tm_users_buff::instance().load(false);
        html = tm_path_html_dir();
        put(html + "login.html", "login");
        put(html + "conf.html", "conf");
        put(html + "client.html", "client");
        put(html + "favicon.ico", "icon");
        put(html + "data.json", "{}");
        put(tm_path_img_dir() + "a b.png", "png");
        put(tm_path_conf_xml(), "<REFs/>");
        put(tm_path_confs_dir() + "x.xml", "<x/>");
        put(tm_path_audio_file("_ring.wav"), "ring");
        put(tm_path_audiouser_file("ring.wav"), "user ring");
        admin = tm_web_sessions::instance().create("admin", "127.0.0.1:1");
        op = tm_web_sessions::instance().create("op", "127.0.0.1:1");
        ivan = tm_web_sessions::instance().create("Иван", "127.0.0.1:1");
    }

    tm_ws_http_reply ask(const std::string& path, const std::string& id = "", bool tls = false) {
        tm_ws_http_request q;
        q.path = path;
        // Another cookie always comes first, so the handler has to find conf_sess by its name. An
        // empty id sends that other cookie alone, which stands for a visitor without a session.
        q.cookie = id.empty() ? "other=1" : "other=1; conf_sess=" + id;
        q.peer = "127.0.0.1:5000";
        q.tls = tls;
        // Cleared before each request, so web.lines() holds the lines of the last one only.
        web.clear();
        return tm_ws_http_answer(q, web.log);
    }

    tm_core_test::captured_log web;
    std::string html;
    std::string admin;
    std::string op;
    std::string ivan;
};

// There are three ways to be turned away. A page without its right becomes the login page, never
// cached, even if the path had a suffix. Another file without a session is closed with no error
// line. A folder file whose right the user lacks is closed with the "not found" line, the same as
// for an unknown folder, so the log line does not tell the two apart.
TEST_F(HttpTest, PagesFoldersAndTheirRights) {
    typedef tm_ws_http_reply r;
    const std::string none;
    const std::string login = html + "login.html";
    const std::string not_found = "ERR http:127.0.0.1:5000 :ошибка GET: не найден файл ";
    struct row {
        const char* path;
        std::string id;
        r::what_t what;
        std::string file;
        const char* mime;
        bool cache;
        std::string error;  // the error line, "" for none
    } rows[] = {
        {"/", none, r::serve, login, "text/html", false, ""},
        {"/favicon.ico", none, r::serve, html + "favicon.ico", "image/x-icon", false, ""},
        {"/conf.html", none, r::serve, login, "text/html", false, ""},
        {"/conf.html", op, r::serve, login, "text/html", false, ""},
        {"/conf.html,173", op, r::serve, login, "text/html", false, ""},
        {"/conf.html", ivan, r::serve, html + "conf.html", "text/html", false, ""},
        {"/conf.html", "stale_0123456789abcdef0123456789abcdef", r::serve, login, "text/html", false, ""},
        {"/client.html,173", op, r::serve, html + "client.html", "text/html", true, ""},
        {"/client.html", ivan, r::serve, login, "text/html", false, ""},
        {"/client.html", admin, r::serve, html + "client.html", "text/html", false, ""},
        {"/data.json", none, r::close, "", "", false, ""},
        {"/data.json", op, r::serve, html + "data.json", "", false, ""},
        {"/$/logs/tm.html", none, r::serve, login, "text/html", false, ""},
        {"/$img/a b.png", none, r::close, "", "", false, ""},
        {"/$img/a b.png,5", op, r::serve, tm_path_img_dir() + "a b.png", "", true, ""},
        {"/$/conf/conf.xml", ivan, r::serve, tm_path_conf_xml(), "text/xml", false, ""},
        {"/$/conf/x.xml", admin, r::serve, tm_path_confs_dir() + "x.xml", "text/xml", false, ""},
        {"/$/conf/conf.xml", op, r::close, "", "", false, not_found + "/$/conf/conf.xml"},
        {"/$/logarh/a.gz", op, r::close, "", "", false, not_found + "/$/logarh/a.gz"},
        {"/$/luascript/x", op, r::close, "", "", false, not_found + "/$/luascript/x"},
        {"/$/logs/tm_web", op, r::close, "", "", false, not_found + "/$/logs/tm_web"},
        {"/$audio/_ring.wav,5", op, r::serve, tm_path_audio_file("_ring.wav"), "audio/wav", true, ""},
        {"/$audio/ring.wav", op, r::serve, tm_path_audiouser_file("ring.wav"), "audio/wav", false, ""},
        {"/$zzz/x&secret", op, r::close, "", "", false, not_found + "/$zzz/x"},
        {"/a/../sess", op, r::close, "", "", false, ""},
        {"/$img/..,5", op, r::close, "", "", false, ""},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(std::string(w.path) + " as " + (w.id.empty() ? "nobody" : w.id.substr(0, 5)));
        const tm_ws_http_reply reply = ask(w.path, w.id);
        EXPECT_EQ(reply.what, w.what);
        EXPECT_EQ(reply.file, w.file);
        EXPECT_EQ(reply.mime, w.mime);
        EXPECT_EQ(reply.cache, w.cache);
        // These replies name lasting files of the installation; once is for temporary ones, which
        // are deleted after serving.
        EXPECT_FALSE(reply.once);
        const std::vector<std::string> lines = web.lines();
        ASSERT_GE(lines.size(), 1u);
        // The request is logged up to the '&', where a URL login would carry its password:
        // "/$zzz/x&secret" leaves "/$zzz/x". Without an '&' find gives npos and substr keeps the
        // whole path, suffix included.
        EXPECT_EQ(lines[0], "MES http:127.0.0.1:5000 :GET " +
                                std::string(w.path).substr(0, std::string(w.path).find('&')));
        EXPECT_EQ(lines.size(), w.error.empty() ? 1u : 2u);
        if (!w.error.empty() && lines.size() > 1) {
            EXPECT_EQ(lines[1], w.error);
        }
    }
}

TEST_F(HttpTest, WindowsNamesOfSchemesAndRecordsAreRenamed) {
    const std::string cp_name = "\xd1\xf5\xe5\xec\xe0.xml";  // "Схема.xml" in windows-1251
    put(tm_path_scheme_dir() + cp_name, "<scheme/>");
    put(tm_path_dis_dir() + "\xc0.cfg", "record");  // "А.cfg"
    // The request uses the UTF-8 name while the disk has the windows-1251 one. The rename happens
    // while the answer is made, so the file can be read under its new name as soon as ask()
    // returns. The ",2" only asks for caching and is no part of the name.
    const tm_ws_http_reply scheme = ask("/$/scheme/Схема.xml,2", op);
    EXPECT_EQ(scheme.file, tm_path_scheme_dir() + "Схема.xml");
    EXPECT_TRUE(scheme.cache);
    EXPECT_EQ(read_file(scheme.file), "<scheme/>");
    EXPECT_FALSE(tm_test::file_exists(tm_path_scheme_dir() + cp_name));
    const tm_ws_http_reply record = ask("/$/dis/А.cfg", op);
    EXPECT_EQ(read_file(record.file), "record");
    // A UTF-8 file stays as it is.
    put(tm_path_scheme_dir() + "plain.xml", "p");
    // An ASCII name has the same bytes in both encodings, so there is nothing to rename.
    EXPECT_EQ(read_file(ask("/$/scheme/plain.xml", op).file), "p");
}

TEST_F(HttpTest, TheUrlLoginGivesAPageThatSetsTheCookie) {
    const tm_ws_http_reply reply = ask("/$conf.html&admin=s3cret");
    ASSERT_EQ(reply.what, tm_ws_http_reply::serve);
    EXPECT_TRUE(reply.once);
    EXPECT_EQ(reply.mime, "");
    const std::string local = tm_path_temp_local_dir();
    // Asserted first, because the next line cuts off the folder by its length: the page's file
    // name is the session id itself. Such a name has no extension, which goes with the empty mime
    // type above.
    ASSERT_EQ(reply.file.compare(0, local.size(), local), 0) << reply.file;
    const std::string id = reply.file.substr(local.size());
    EXPECT_EQ(tm_session_user(id), "admin");
    // The session is valid as soon as the page is written, before the browser has sent the cookie
    // back.
    EXPECT_TRUE(tm_web_sessions::instance().validate(id));
    EXPECT_EQ(read_file(reply.file), "<!DOCTYPE html><html><script>document.cookie='conf_sess=" + id +
                                         "; SameSite=Lax';window.location='conf.html';</script></html>");
    EXPECT_EQ(web.lines(), std::vector<std::string>{"MES http:127.0.0.1:5000 :GET /$conf.html"});
    // Over TLS the cookie is Secure; a client user opens the client page.
    const tm_ws_http_reply tls = ask("/$client.html&op=op pass", "", true);
    // The path reaches the handler already decoded, so the password "op pass" is written with a
    // plain space. A browser sends a Secure cookie over HTTPS only, hence the flag depends on the
    // request's tls.
    ASSERT_EQ(tls.what, tm_ws_http_reply::serve);
    const std::string op_id = tls.file.substr(local.size());
    EXPECT_EQ(read_file(tls.file),
              "<!DOCTYPE html><html><script>document.cookie='conf_sess=" + op_id +
                  "; SameSite=Lax; Secure';window.location='client.html';</script></html>");

    // close_later answers a complete name and password that were tried and failed, so that
    // guessing costs time. Requests that are no proper login are closed at once, as there was
    // nothing to try.
    struct row {
        const char* name;
        const char* path;
        tm_ws_http_reply::what_t what;
    } refused[] = {
        {"a wrong password waits", "/$conf.html&admin=wrong", tm_ws_http_reply::close_later},
        {"an unknown user waits", "/$conf.html&nobody=x", tm_ws_http_reply::close_later},
        {"a page the user may not open waits", "/$conf.html&op=op pass", tm_ws_http_reply::close_later},
        {"no pair", "/$conf.html&", tm_ws_http_reply::close},
        {"no '&'", "/$conf.html", tm_ws_http_reply::close},
        {"another target", "/$conf.htm&admin=s3cret", tm_ws_http_reply::close},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        // The pages of the two logins above still lie in the folder, since nothing here serves and
        // deletes them. So the test compares the names before and after instead of expecting an
        // empty folder.
        std::set<std::string> before;
        tm_ws_scan_files(before, local, "*", 1);
        EXPECT_EQ(ask(r.path).what, r.what);
        std::set<std::string> after;
        tm_ws_scan_files(after, local, "*", 1);
        EXPECT_EQ(after, before) << "no page, no session";
        // The row with another target carries the real password, so this check covers a refused
        // path as well.
        for (const std::string& l : web.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos);
    }
}

TEST_F(HttpTest, APageThatCannotBeWrittenIsLoggedAndServingGoesOn) {
    std::string local = tm_path_temp_local_dir();
    qvCODE::qv_StripSlash(local);
    // rmdir succeeds on an empty folder only. The slash was stripped because the same path is used
    // next as the name of a file.
    ASSERT_EQ(rmdir(local.c_str()), 0);
    // With a file in the folder's place no page can be created below it, even for root, whom
    // changed permissions would not stop.
    write_file(local, "a file in the folder's place");
    const tm_ws_http_reply reply = ask("/$conf.html&admin=s3cret");
    // The reply is still serve: the failure is logged here, and the missing file is left for the
    // serving step to find.
    EXPECT_EQ(reply.what, tm_ws_http_reply::serve);
    const std::vector<std::string> lines = web.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 tests for a prefix. The length check below allows 13 characters after
    // the folder: the '/' and the first 12 of the id, "admin_" and six hex digits.
    EXPECT_EQ(lines[1].rfind("ERR http:127.0.0.1:5000 :не удалось создать " + local + "/admin_", 0), 0u)
        << lines[1];
    // The id in the line is masked.
    EXPECT_EQ(lines[1].size(),
              std::string("ERR http:127.0.0.1:5000 :не удалось создать ").size() + local.size() + 13);
}

TEST_F(HttpTest, LogCopiesAndTheSessionsOwnFileGoOutOnce) {
    put(tm_path_log_file("saved", false), "persistent");
    put(tm_path_log_file("both", false), "persistent");
    // When a log exists in both places the temporary one is served, as the text of the second row
    // proves.
    put(tm_path_log_file("both", true), "temporary");
    const std::string local = tm_path_temp_local_dir();
    struct row {
        const char* path;
        const char* copy;
        const char* text;
    } rows[] = {{"/$/logs/saved", "saved.log.", "persistent"},
                {"/$/logs/both.log", "both.log.", "temporary"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const tm_ws_http_reply reply = ask(r.path, admin);
        ASSERT_EQ(reply.what, tm_ws_http_reply::serve);
        EXPECT_TRUE(reply.once);
        // The copy's name ends in the session id, so two users who fetch the same log do not share
        // a file. The path may name the log with or without .log; the copy has it once either way.
        EXPECT_EQ(reply.file, local + r.copy + admin);
        EXPECT_EQ(read_file(reply.file), r.text);
    }
    // No log in either place means no copy to serve, so the request is closed.
    EXPECT_EQ(ask("/$/logs/missing", admin).what, tm_ws_http_reply::close);

    EXPECT_EQ(ask("/$/local", admin).what, tm_ws_http_reply::serve) << "served, and fails there when missing";
    // A session's own file is named by its whole id, and the path carries no name. A user can thus
    // reach only the file of the session in the cookie, and without a session there is none to
    // look for.
    write_file(local + admin, "prepared");
    const tm_ws_http_reply own = ask("/$/local", admin);
    EXPECT_EQ(own.file, local + admin);
    EXPECT_TRUE(own.once);
    EXPECT_EQ(ask("/$/local", "").what, tm_ws_http_reply::close);
}

}  // namespace
