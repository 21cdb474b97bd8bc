// Logins on the whole road in the real program: tm_gateway, run as the
// service manager runs it on an installation in a temporary folder, serves
// its web port on 127.0.0.1. npm's ws logs in over "tm_login" as a browser
// does, over ws and wss (where curl finds plain HTTP redirected to https),
// with the installation's initial administrator password and with a client
// user's; refused logins get their texts, a wrong password its second while
// a good login beside it is answered at once; the "users" log shows masked
// ids and "sess" digests only.
#include <regex>
#include <string>
#include <vector>

#include "tests/web/tm_web_gateway.h"

using namespace tm_web_test;
using tm_test::read_file;
using tm_test::write_file;

namespace {

const char* const k_bad_login = "Неверное имя пользователя или пароль.";
const std::regex k_admin_session("^conf_sess=admin_[0-9a-f]{32};user=admin;$");
const std::regex k_oper_session("^conf_sess=oper_[0-9a-f]{32};user=oper;$");

TEST_F(WebGateway, LoginsOverTmLogin) {
    lay_out_web("");
    start();

    const std::string url = ws_url();
    const std::vector<login_result> r = logins(url, "",
                                               {
                                                   {0, message("admin", k_admin_hash, 0)},
                                                   {0, message("admin", k_oper_hash, 0)},
                                                   {0, message("oper", k_oper_hash, 0)},
                                                   {300, message("oper", k_oper_hash, 1)},
                                               });
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(std::regex_match(r[0].answer, k_admin_session)) << r[0].answer;
    EXPECT_EQ(r[1].answer, std::string("user=admin;loginmess=") + k_bad_login + ";");
    EXPECT_EQ(r[2].answer, "user=oper;loginmess=У пользователя 'oper' нет прав открыть ТМ-конфигуратор.;");
    EXPECT_TRUE(std::regex_match(r[3].answer, k_oper_session)) << r[3].answer;
    // The wrong password waits its second alone: the good login that came
    // while it waited was answered at once.
    EXPECT_GE(r[1].ms, 950);
    EXPECT_LT(r[3].ms, 500);
    EXPECT_LT(r[0].ms, 500);
    EXPECT_LT(r[2].ms, 500);
    // Each connection closes after its answer.
    for (const login_result& l : r) EXPECT_EQ(l.code, 1000);

    // The users log shows the two logins with masked ids; "sess" their
    // digests; neither holds an id.
    const std::string log = users_log();
    EXPECT_EQ(tm_test::count_of(log, "ВХОД  "), 2u) << log;
    const std::string admin_id = r[0].answer.substr(10, r[0].answer.find(';') - 10);
    EXPECT_NE(log.find("ВХОД  " + admin_id.substr(0, 12) + " - 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find(admin_id), std::string::npos);
    const std::string sess = read_file(prog + "sess");
    EXPECT_TRUE(std::regex_match(sess, std::regex("([0-9a-f]{64}\r\n){2}"))) << sess;
    EXPECT_EQ(file_mode(prog + "sess"), 0600);
    EXPECT_EQ(file_mode(prog + "users.cfg"), 0600);
    // The initial password gave admin a verifier; no password reached a log.
    EXPECT_NE(read_file(prog + "users.cfg").find("admin="), std::string::npos);
    EXPECT_EQ(read_file(main_log).find(k_admin_password), std::string::npos);

    // Still serving after all that.
    const std::vector<login_result> again = logins(url, "", {{0, message("admin", k_admin_hash, 1)}});
    EXPECT_TRUE(std::regex_match(again[0].answer, k_admin_session)) << again[0].answer;
}

TEST_F(WebGateway, OverTlsWithPlainHttpRedirected) {
    lay_out_web("HTTP_SSL=1\n");
    make_certificate();
    start();

    const std::vector<login_result> r =
        logins("wss://" + host() + "/", prog + "tm_gateway.crt",
               {{0, message("admin", k_admin_hash, 0)}, {0, message("oper", k_oper_hash, 1)}});
    EXPECT_TRUE(std::regex_match(r[0].answer, k_admin_session)) << r[0].answer;
    EXPECT_TRUE(std::regex_match(r[1].answer, k_oper_session)) << r[1].answer;

    const http_result redirect = get("/conf.html");
    EXPECT_EQ(redirect.exit, 0);
    EXPECT_EQ(redirect.code, "301");
    EXPECT_EQ(redirect.redirect.compare(0, 8, "https://"), 0) << redirect.redirect;
    EXPECT_NE(web_log().find("HTTPS СТАРТ https://" + host()), std::string::npos);
}

// The users of demo/ log in as the README says: admin with demo-admin, oper
// (the web client only) with demo-oper.
TEST_F(WebGateway, TheDemonstrationsUsersLogIn) {
    lay_out_web("");
    for (const char* f : {"users.xml", "users.cfg", "admin_password"}) {
        ASSERT_TRUE(
            qvCODE::qv_FileCopy((std::string(TM_SOURCE_DIR) + "/demo/" + f).c_str(), (prog + f).c_str()));
    }
    start();
    const char* const admin_hash = "84a221e48b8cf4ba1e1f656295153b59e424d719283a153ca10019c12f909fa6";
    const std::vector<login_result> r = logins(ws_url(), "",
                                               {{0, message("admin", admin_hash, 0)},
                                                {0, message("oper", k_oper_hash, 1)},
                                                {0, message("oper", k_oper_hash, 0)}});
    EXPECT_TRUE(std::regex_match(r[0].answer, k_admin_session)) << r[0].answer;
    EXPECT_TRUE(std::regex_match(r[1].answer, k_oper_session)) << r[1].answer;
    EXPECT_EQ(r[2].answer, "user=oper;loginmess=У пользователя 'oper' нет прав открыть ТМ-конфигуратор.;");
}

TEST_F(WebGateway, AFreshInstallationMakesItsAdministratorsPassword) {
    ASSERT_EQ(
        lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(port) + "\n"), "");
    write_file(prog + "conf.xml", k_conf);
    start();
    const std::string file = prog + "admin_password";
    ASSERT_TRUE(tm_test::file_exists(file));
    EXPECT_EQ(file_mode(file), 0600);
    const std::string password = read_file(file).substr(0, 12);
    ASSERT_EQ(password.size(), 12u);
    const std::string log = read_file(main_log);
    EXPECT_NE(log.find("начальный пароль пользователя admin записан в " + file), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_TRUE(tm_test::file_exists(prog + "users.xml"));

    // The browser's client hash of that password.
    const std::string out = tmp.file("hash.out");
    const pid_t pid = tm_test::spawn({"sh", "-c", "printf %s \"$0\" | sha256sum", password + "admin"},
                                     tmp.file("hash.err"), out);
    ASSERT_EQ(tm_test::wait_exit(pid, 10000), 0);
    const std::string hash = read_file(out).substr(0, 64);
    const std::vector<login_result> r = logins(ws_url(), "", {{0, message("admin", hash, 0)}});
    EXPECT_TRUE(std::regex_match(r[0].answer, k_admin_session)) << r[0].answer;
}

}  // namespace
