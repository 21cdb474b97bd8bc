// Pages, virtual folders and data connections on the whole road: the real
// tm_gateway with the test pages of tests/web/html as its html folder. curl
// walks the routes with and without a session, npm's ws opens data
// connections that prove (or fail to prove) their session, a session
// outlives a restart of the program, and a headless chromium logs in on the
// test pages, over HTTP and HTTPS, from the login page and through a URL.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qv/qv_digest.h"
#include "tests/web/tm_web_gateway.h"

using namespace tm_web_test;
using tm_test::count_of;
using tm_test::read_file;

namespace {

// The name is spelled in byte escapes so that five single bytes, one a letter, reach the disk
// whatever encoding this source has. The last escape ends at the '.', which is no hex digit; a
// letter from a to f there would be taken into it.
const std::string k_scheme_cp1251 = "\xd1\xf5\xe5\xec\xe0.xml";  // "Схема.xml" in windows-1251

class WebPages : public WebGateway {
protected:
    // The installation of lay_out_web with the test pages and a file in
    // each folder that a route reaches.
    void lay_out_pages(const std::string& extra_cfg) {
        lay_out_web(extra_cfg);
        copy_test_pages();
        put(prog + "html/data.json", "{}");
        put(prog + "img/a b.png", "png");
        put(prog + "confs/x.xml", "<x/>");
        put(prog + "scheme/" + k_scheme_cp1251, "<scheme/>");
        // A leading '_' sends an audio request to audio, other names go to audiouser. The two
        // texts differ so that the table can tell which folder answered.
        put(prog + "audio/_ring.wav", "ring");
        put(prog + "audiouser/ring.wav", "user ring");
        put(prog + "luascript/x.lua", "-- x");
        put(prog + "logarh/a.txt", "archived");
        // It lies beside html and not in it, so a reply with this text would mean that a request
        // had climbed out of the web root.
        put(prog + "sess.html", "outside the web root");
        put(prog + "html/a%25.html", "decoded once");
    }

    // The files of the temporary "local" folder.
    std::set<std::string> local_files() {
        // The set is a snapshot, so the waits below call this method again on each try until it
        // comes back empty.
        std::set<std::string> files;
        qvCODE::qv_ScanFiles(files, qvCODE::qv_ScanSpec{1, 100, tmp.path() + "/ram/temp/local/", "*"});
        return files;
    }
};

TEST_F(WebPages, CurlWalksTheRoutes) {
    lay_out_pages("");
    start();
    const std::string admin = session("admin", k_admin_hash, 0);
    const std::string oper = session("oper", k_oper_hash, 1);
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(oper.empty());
    // The rows hold their id by reference, so the three strings need names and must outlive the
    // table.
    const std::string none;
    // The closing line break is part of the search, so a further directive behind max-age would
    // fail the cached rows.
    const std::string caching = "Cache-Control: public, only-if-cached, immutable, max-age=315360000\r\n";
    struct row {
        const char* path;
        const std::string& id;
        const char* code;  // "000": closed without an answer
        const char* body;  // a page's title, or the file's text
        const char* type;
        bool cached;
    } rows[] = {
        {"/", none, "200", "<title>login</title>", "text/html", false},
        {"/sock.js", none, "200", "function login", "application/javascript", false},
        {"/conf.html", none, "200", "<title>login</title>", "text/html", false},
        {"/conf.html", oper, "200", "<title>login</title>", "text/html", false},
        {"/conf.html,173", oper, "200", "<title>login</title>", "text/html", false},
        {"/conf.html", admin, "200", "<title>conf</title>", "text/html", false},
        {"/client.html,173", oper, "200", "<title>client</title>", "text/html", true},
        {"/client.html,173", none, "200", "<title>login</title>", "text/html", false},
        {"/data.json", none, "000", "", "", false},
        {"/data.json", oper, "200", "{}", "", false},
        {"/$/logs/tm.html", none, "200", "<title>login</title>", "text/html", false},
        {"/$img/a%20b.png", none, "000", "", "", false},
        {"/$img/a%20b.png,5", oper, "200", "png", "", true},
        // Decoded once, by the library, which drops the ".." segments.
        {"/$img/..%2f..%2fsess.html", oper, "000", "", "", false},
        {"/$img/..%2f..%2fsess", oper, "000", "", "", false},
        {"/%2e%2e/%2e%2e/sess", admin, "000", "", "", false},
        {"/a%2525.html", admin, "200", "decoded once", "text/html", false},
        {"/x%2", admin, "403", "", "text/html", false},
        {"/$zzz/x", admin, "000", "", "", false},
        {"/nothing.html", admin, "000", "", "", false},
        {"/$/conf/conf.xml", admin, "200", "<REFs", "text/xml", false},
        {"/$/conf/conf.xml", oper, "000", "", "", false},
        {"/$/conf/x.xml", admin, "200", "<x/>", "text/xml", false},
        {"/$/logs/tm_web", admin, "200", "HTTP СТАРТ", "", false},
        {"/$/logs/tm_web", oper, "000", "", "", false},
        {"/$/logarh/a.txt", admin, "200", "archived", "", false},
        {"/$/logarh/a.txt", oper, "000", "", "", false},
        {"/$/luascript/x", admin, "200", "-- x", "", false},
        {"/$/luascript/x", oper, "000", "", "", false},
        {"/$/scheme/%D0%A1%D1%85%D0%B5%D0%BC%D0%B0.xml,7", oper, "200", "<scheme/>", "text/xml", true},
        {"/$schimg/any/where/%D0%A1%D1%85%D0%B5%D0%BC%D0%B0.xml", oper, "200", "<scheme/>", "text/xml",
         false},
        {"/$audio/_ring.wav,5", oper, "200", "ring", "audio/wav", true},
        {"/$audio/ring.wav", oper, "200", "user ring", "audio/wav", false},
        {"/$/local", oper, "000", "", "", false},
    };
    // The order of the rows matters for the scheme file: the /$/scheme/ request gives it its UTF-8
    // name, and the /$schimg/ request after it, whose route asks for no name fix, finds it under
    // that name.
    for (const row& r : rows) {
        // Five characters of the id are enough to tell the users apart, "admin" or "oper_", and
        // keep the session itself out of the test's output.
        SCOPED_TRACE(std::string(r.path) + (r.id.empty() ? "" : " as " + r.id.substr(0, 5)));
        const http_result h = get(r.path, r.id);
        EXPECT_EQ(h.code, r.code);
        if (std::string(r.code) == "000") {
            // curl reports 000 for a refused connection too. Exit code 52 narrows it down: the
            // gateway took the connection and closed it without sending a byte.
            EXPECT_EQ(h.exit, 52) << "curl: empty reply from server";
        } else if (*r.body) {
            EXPECT_NE(h.body.find(r.body), std::string::npos) << h.body;
        }
        EXPECT_EQ(h.type, r.type);
        // Both headers are checked in both directions, so a row that is not cached fails if either
        // turns up. The suffix alone does not decide it: /conf.html,173 as oper gets the login
        // page, which must not stay in the browser's cache in place of the page asked for.
        EXPECT_EQ(h.headers.find("Expires: Thu, 31 Dec ") != std::string::npos, r.cached) << h.headers;
        EXPECT_EQ(h.headers.find(caching) != std::string::npos, r.cached) << h.headers;
    }
    // The windows-1251 scheme file went by its UTF-8 name.
    EXPECT_TRUE(tm_test::file_exists(prog + "scheme/Схема.xml"));
    // The old name must be gone as well, which tells a rename from a copy.
    EXPECT_FALSE(tm_test::file_exists(prog + "scheme/" + k_scheme_cp1251));
    const std::string log = web_log();
    EXPECT_NE(log.find("ошибка GET: не найден файл /$zzz/x"), std::string::npos) << log;
    // A path the user has no right to is logged just like an unknown one such as /$zzz/x. The
    // missing page /nothing.html needs no right and leaves a line of another form, with a result
    // code.
    EXPECT_NE(log.find("ошибка GET: не найден файл /$/conf/conf.xml"), std::string::npos);
    EXPECT_NE(log.find("ошибка GET /nothing.html, r=-1"), std::string::npos);
    EXPECT_EQ(log.find(admin), std::string::npos) << "no whole session id";

    // The URL login: the page that sets the cookie, deleted once served and
    // closed; the request line cut at '&'.
    const http_result login = get("/$conf.html&admin=Start-pass%201");
    EXPECT_EQ(login.code, "200");
    // The anchors demand that the page is the whole body. Group 1 takes the new session id, which
    // is then sent as an ordinary session to open conf.html. The match points into login.body, so
    // login has to stay alive while m is in use.
    const std::regex page(
        "^<!DOCTYPE html><html><script>document.cookie='conf_sess=(admin_[0-9a-f]{32}); SameSite=Lax';"
        "window.location='conf.html';</script></html>$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(login.body, m, page)) << login.body;
    // curl may have its answer before the gateway has closed and deleted the file, so the folder
    // is polled and not looked at once.
    EXPECT_TRUE(tm_test::wait_for([&] { return local_files().empty(); }, 3000));
    EXPECT_NE(get("/conf.html", m[1].str()).body.find("<title>conf</title>"), std::string::npos);
    const long long before = tm_test::mono_ms();
    EXPECT_EQ(get("/$conf.html&admin=wrong").code, "000");
    // Only a lower bound can be held, as the time includes the run of curl; the 100 ms below the
    // second leave room for timer rounding.
    EXPECT_GE(tm_test::mono_ms() - before, 900) << "a refused URL login costs a second";
    EXPECT_EQ(get("/$conf.html&oper=demo-oper").code, "000") << "oper may not open the configurator";
    // The same pair opens the client page, so the refusal just before came from the missing right
    // and not from the password.
    EXPECT_EQ(get("/$client.html&oper=demo-oper").code, "200");
    EXPECT_EQ(web_log().find("Start-pass"), std::string::npos);
    EXPECT_EQ(web_log().find("demo-oper"), std::string::npos);
    EXPECT_NE(web_log().find(":GET /$conf.html\n"), std::string::npos);

    // The log copy goes out once, too.
    EXPECT_EQ(get("/$/logs/tm_web", admin).code, "200");
    EXPECT_TRUE(tm_test::wait_for([&] { return local_files().empty(); }, 3000));
    // Still serving.
    EXPECT_EQ(get("/").code, "200");
}

TEST_F(WebPages, DataConnectionsProveTheirSessionFirst) {
    lay_out_pages("");
    start();
    const std::string admin = session("admin", k_admin_hash, 0);
    // Three letters wait: the '#' that follows closes with them.
    const talk_result wrong = talk("tm_data", {{0, "abc"}, {300, "#"}});
    // Had the gateway closed on "abc" alone, the close would have come before the '#' was sent at
    // 300 ms. The log line below shows both messages joined as abc#.
    EXPECT_GE(wrong.close_ms, 300);
    EXPECT_EQ(wrong.close_code, 1000);
    EXPECT_NE(web_log().find(" неправильный протокол:\r\nabc#"), std::string::npos) << web_log();

    const std::string ghost = "ghost_0123456789abcdef0123456789abcdef";
    // The id has the right form, a name, '_' and 32 hex digits, but no such session exists. Both
    // connections are closed, yet each log gets the line once, so a client that keeps trying does
    // not fill it. The id is cut to 12 characters there, also where the received text is quoted.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(talk("tm_ti", {{0, ghost + "*1#2#"}}).close_code, 1000);
    EXPECT_EQ(count_of(web_log(), "нет сессии: ghost_012345\r\nghost_012345*1"), 1u) << web_log();
    EXPECT_EQ(count_of(read_file(main_log), "нет сессии: ghost_012345"), 1u);

    // A proved session: the data connection's opening message, which
    // stays; the commands' connection closes after the answer to its one
    // command; a history and an event list with a request no archive takes.
    for (const char* sub : {"tm_data", "tm_ti", "tm_list", "tm_send"}) {
        SCOPED_TRACE(sub);
        const bool commands = std::string(sub) == "tm_send";
        const talk_result ok =
            talk(sub, {{0, admin + (commands ? "*send$4#xyz#" : "*conf#")}}, {"--for", "1000"});
        if (std::string(sub) == "tm_data") {
            // The count is asserted, not just expected, because the next lines read messages[0].
            ASSERT_EQ(ok.messages.size(), 1u);
            EXPECT_EQ(ok.messages[0].compare(0, 7, "{\"VER\":"), 0) << ok.messages[0];
            // The clientPars member belongs to the answer to *client#, as the restart test shows;
            // a *conf# request must not get it.
            EXPECT_EQ(ok.messages[0].find("clientPars"), std::string::npos);
        } else if (commands) {
            EXPECT_EQ(ok.close_code, 1000);
            // The number before '#' is the length of the text after it: "ERR - UNKNOWN send" has
            // 18 characters.
            EXPECT_EQ(ok.messages, (std::vector<std::string>{"18#ERR - UNKNOWN send"}));
        }
        EXPECT_NE(web_log().find(std::string(sub) + ":127.0.0.1:"), std::string::npos);
    }
    // The stops are logged after the clients have gone, so the log is read for the counts only
    // when all four are in. The three refused connections above must add no stop line, or the
    // count would pass 4.
    EXPECT_TRUE(tm_test::wait_for([&] { return count_of(web_log(), " :стоп") == 4u; }, 3000)) << web_log();
    const std::string log = web_log();
    EXPECT_EQ(count_of(log, ":старт " + admin.substr(0, 12)), 4u) << log;
    EXPECT_EQ(log.find(admin), std::string::npos) << "no whole session id";
    for (const char* worker :
         {"tm_data: ***старт***", "tm_ti: ***старт***", "tm_list: ***старт***", "tm_send: ***старт***"}) {
        // One worker start for each name, although tm_data took two connections and tm_ti three:
        // later connections join the running worker.
        EXPECT_EQ(count_of(log, worker), 1u) << worker;
    }
}

TEST_F(WebPages, ASessionFromBeforeARestartIsAccepted) {
    lay_out_pages("");
    start();
    const std::string admin = session("admin", k_admin_hash, 0);
    stop();
    const std::string sess = read_file(prog + "sess");
    std::string digest;
    // The file knows a session by the SHA-256 of its id in hex, at the end of a line. It is read
    // after stop(), when the program no longer writes to it.
    qvCODE::qv_Sha256HexStr(admin, digest);
    EXPECT_NE(sess.find(digest + "\r\n"), std::string::npos) << sess;
    // The layout is not repeated here, so the second run finds the sess file that the first one
    // left.
    start();
    const talk_result data = talk("tm_data", {{0, admin + "*client#"}}, {"--for", "1000"});
    ASSERT_EQ(data.messages.size(), 1u);
    EXPECT_NE(data.messages[0].find(",\"clientPars\":[]}"), std::string::npos) << data.messages[0];
    EXPECT_NE(web_log().find("старт " + admin.substr(0, 12)), std::string::npos) << web_log();
    // The session lives on as one of this run.
    EXPECT_NE(get("/conf.html", admin).body.find("<title>conf</title>"), std::string::npos);
}

TEST_F(WebPages, ABrowserLogsInOverHttpAndHttps) {
    const std::string missing = browser_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        lay_out_pages(scheme == "https" ? "HTTP_SSL=1\n" : "");
        if (scheme == "https") make_certificate();
        // The log of the round before has to go, as the counts below are meant for one scheme.
        std::remove((tmp.path() + "/ram/logs/tm_web.log").c_str());
        start();
        // The map is not const because operator[] adds a missing step as an empty string. A step
        // that was never reached thus fails its comparison instead of throwing.
        std::map<std::string, std::string> steps = browse(scheme);
        EXPECT_EQ(steps["error"], "");
        EXPECT_EQ(steps["root"], "login");
        EXPECT_EQ(steps["configurator"], "conf");
        EXPECT_EQ(steps["configurator_data"], "data conf");
        // A cookie step reads as the id, the SameSite value and the Secure flag, so the expected
        // end is "Lax true" over HTTPS and "Lax false" over HTTP.
        const std::string cookie = "Lax " + std::string(scheme == "https" ? "true" : "false");
        EXPECT_TRUE(
            std::regex_match(steps["configurator_cookie"], std::regex("admin_[0-9a-f]{32} " + cookie)))
            << steps["configurator_cookie"];
        EXPECT_EQ(steps["client"], "client");
        EXPECT_EQ(steps["client_data"], "data client");
        EXPECT_EQ(steps["client_conf"], "login");
        EXPECT_EQ(steps["url_login"], "conf");
        EXPECT_EQ(steps["url_login_data"], "data conf");
        EXPECT_TRUE(std::regex_match(steps["url_login_cookie"], std::regex("admin_[0-9a-f]{32} " + cookie)))
            << steps["url_login_cookie"];
        // The browser has gone: its URL-login page with it.
        EXPECT_TRUE(tm_test::wait_for([&] { return local_files().empty(); }, 5000));
        const std::string log = web_log();
        EXPECT_NE(log.find(":GET /$conf.html\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Start-pass"), std::string::npos);
        // The three are the data steps checked above: configurator, client and URL login. The last
        // stop may be logged after the browser has ended, hence the wait.
        EXPECT_TRUE(
            tm_test::wait_for([&] { return count_of(web_log(), "tm_data:127.0.0.1:") == 3u * 2u; }, 5000))
            << "start and stop of three data connections";
        // The next round rewrites the installation and starts the program again, so this run must
        // end first.
        stop();
    }
}

}  // namespace
