// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, serves its web port on
// 127.0.0.1. curl finds plain HTTP requests closed (and, with TLS, plain
// HTTP redirected to https); npm's ws logs in over "tm_login" as a browser
// does, over ws and wss, with the installation's initial administrator
// password and with a client user's; refused logins get their texts, a
// wrong password its second while a good login beside it is answered at
// once; the "users" log shows masked ids and "sess" digests only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"
#include "tests/web/tm_web_test.h"

using tm_test::read_file;
using tm_test::write_file;
using tm_web_test::file_mode;

namespace {

// Client hashes and the verifier of the users below, from Python's hashlib
// (sha256(password + user), sha256(sha256(client hash + user))).
const char* const k_admin_password = "Start-pass 1";
const char* const k_admin_hash = "93108fa1ab5296f20483a18736598246b898d608baa54a2ba6a77c1483d5fa65";
const char* const k_oper_hash = "ed0e6608c459ee810499722c37be5aaa8d063ffce159c7173d07471c73522d9e";
const char* const k_oper_verifier = "4cb0cc620099ef6ad5e1f99371097cc38eb6ea3d638d51b3150aca56791d973b";
const char* const k_bad_login = "Неверное имя пользователя или пароль.";
const char* const k_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\"><ref tp=\"sig\" a=\"1\" "
    "var=\"x\"/></ref></REFs>";

const std::regex k_admin_session("^conf_sess=admin_[0-9a-f]{32};user=admin;$");
const std::regex k_oper_session("^conf_sess=oper_[0-9a-f]{32};user=oper;$");

std::string ws_modules() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string cache = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.cache";
    return cache + "/tm_gateway/npm/node_modules";
}

std::string message(const std::string& user, const std::string& hash, int client) {
    return "user=" + user + "\nhash=" + hash + "\nclient=" + std::to_string(client);
}

struct login_result {
    long long ms = -1;
    int code = 0;
    std::string answer;
};

class WebGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        for (const char* p : {"node", "curl", "openssl"}) {
            if (qvCODE::qv_FindProgram(p).empty()) GTEST_SKIP() << p << " is missing (scripts/deps/web.txt)";
        }
        if (!tm_test::file_exists(ws_modules() + "/ws/package.json"))
            GTEST_SKIP() << "npm's ws is missing in " << ws_modules() << " (scripts/deps/web.sh)";
        port = tm_test::free_port();
    }
    void TearDown() override {
        if (pid_ > 0) {
            EXPECT_TRUE(stop_service(pid_));
        }
        if (HasFailure()) {
            printf("--- main log\n%s\n--- tm_web\n%s\n--- out\n%s\n", read_file(main_log).c_str(),
                   read_file(tmp.path() + "/ram/logs/tm_web.log").c_str(),
                   read_file(tmp.path() + "/out").c_str());
        }
    }

    // Lays the installation out with users.xml (admin, and oper who may
    // open the web client only) and oper's verifier.
    void lay_out_web(const std::string& extra_cfg) {
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(port) +
                                          "\n" + extra_cfg),
                  "");
        write_file(prog + "conf.xml", k_conf);
        write_file(prog + "users.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
                   "<user a=\"1\" n=\"admin\"/>\r\n<user a=\"1\" n=\"oper\" g=\"client\"/>\r\n"
                   "<group n=\"client\" r=\"22\"/>\r\n</MAIN>\r\n");
        write_file(prog + "users.cfg", std::string("oper=") + k_oper_verifier + "\n");
    }
    void start() {
        ASSERT_TRUE(start_service(pid_));
        const int fd = tm_test::connect_retry(port, 10000);
        ASSERT_GE(fd, 0) << "the web port does not answer";
        close(fd);
    }

    // The logins (delay ms after the start, message) over their own
    // connections to url.
    std::vector<login_result> logins(const std::string& url, const std::string& ca,
                                     const std::vector<std::pair<int, std::string>>& list) {
        std::vector<std::string> args = {"env",  "NODE_PATH=" + ws_modules(),
                                         "node", std::string(TM_TEST_DIR) + "/ws_login.js",
                                         url,    ca.empty() ? "-" : ca};
        for (const auto& l : list) {
            args.push_back(std::to_string(l.first));
            args.push_back(l.second);
        }
        const std::string out = tmp.file("node.out");
        const pid_t pid = tm_test::spawn(args, tmp.file("node.err"), out);
        const int status = tm_test::wait_exit(pid, 20000);
        EXPECT_EQ(status, 0) << read_file(out) << read_file(tmp.file("node.err"));
        std::vector<login_result> results(list.size());
        std::istringstream lines(read_file(out));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            size_t i = 0;
            login_result r;
            if (!(in >> i >> r.ms >> r.code) || i >= results.size()) continue;
            in.get();
            std::getline(in, r.answer);
            results[i] = r;
        }
        return results;
    }

    // curl's "%{http_code} %{redirect_url}" for url, and its exit status.
    std::string curl(const std::string& url, int& exit_code) {
        const std::string out = tmp.file("curl.out");
        const pid_t pid = tm_test::spawn(
            {"curl", "-s", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", url},
            tmp.file("curl.err"), out);
        const int status = tm_test::wait_exit(pid, 10000);
        exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return read_file(out);
    }

    std::string users_log() { return read_file(prog + "logs/users.log"); }

    int port = 0;
    pid_t pid_ = -1;
};

TEST_F(WebGateway, LoginsOverTmLogin) {
    lay_out_web("");
    write_file(prog + "admin_password", std::string(k_admin_password) + "\n");
    start();

    // Plain HTTP requests are closed without an answer.
    int curl_exit = 0;
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/conf.html", curl_exit), "000 ");
    EXPECT_EQ(curl_exit, 52) << "curl: empty reply from server";

    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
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
    write_file(prog + "admin_password", std::string(k_admin_password) + "\n");
    const pid_t made = tm_test::spawn(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
         prog + "tm_gateway.key", "-out", prog + "tm_gateway.crt"},
        tmp.file("openssl.err"));
    ASSERT_EQ(tm_test::wait_exit(made, 20000), 0) << read_file(tmp.file("openssl.err"));
    start();

    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::vector<login_result> r =
        logins("wss://" + host + "/", prog + "tm_gateway.crt",
               {{0, message("admin", k_admin_hash, 0)}, {0, message("oper", k_oper_hash, 1)}});
    EXPECT_TRUE(std::regex_match(r[0].answer, k_admin_session)) << r[0].answer;
    EXPECT_TRUE(std::regex_match(r[1].answer, k_oper_session)) << r[1].answer;

    int curl_exit = 0;
    const std::string redirect = curl("http://" + host + "/conf.html", curl_exit);
    EXPECT_EQ(curl_exit, 0);
    EXPECT_EQ(redirect.substr(0, 4), "301 ") << redirect;
    EXPECT_NE(redirect.find("https://"), std::string::npos) << redirect;
    EXPECT_NE(read_file(tmp.path() + "/ram/logs/tm_web.log").find("HTTPS СТАРТ https://" + host),
              std::string::npos);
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
    const std::vector<login_result> r = logins("ws://127.0.0.1:" + std::to_string(port) + "/", "",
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
    const std::vector<login_result> r =
        logins("ws://127.0.0.1:" + std::to_string(port) + "/", "", {{0, message("admin", hash, 0)}});
    EXPECT_TRUE(std::regex_match(r[0].answer, k_admin_session)) << r[0].answer;
}

}  // namespace
