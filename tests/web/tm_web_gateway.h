// The real tm_gateway for the web tests: an installation on 127.0.0.1 and a
// free port with the users admin (the installation's initial password) and
// oper (the web client only), run as the service manager runs it, and the
// peers that talk to it: npm's ws for logins and data connections, curl for
// plain HTTP, openssl for a certificate.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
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

namespace tm_web_test {

// Client hashes and the verifier of the users below, from Python's hashlib
// (sha256(password + user), sha256(sha256(client hash + user))).
const char* const k_admin_password = "Start-pass 1";
const char* const k_admin_hash = "93108fa1ab5296f20483a18736598246b898d608baa54a2ba6a77c1483d5fa65";
const char* const k_oper_password = "demo-oper";
const char* const k_oper_hash = "ed0e6608c459ee810499722c37be5aaa8d063ffce159c7173d07471c73522d9e";
const char* const k_oper_verifier = "4cb0cc620099ef6ad5e1f99371097cc38eb6ea3d638d51b3150aca56791d973b";
const char* const k_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\"><ref tp=\"sig\" a=\"1\" "
    "var=\"x\"/></ref></REFs>";

// Where scripts/deps/web.sh installs the npm packages.
inline std::string npm_modules() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string cache = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.cache";
    return cache + "/tm_gateway/npm/node_modules";
}

// A login message of tm_login.
inline std::string message(const std::string& user, const std::string& hash, int client) {
    return "user=" + user + "\nhash=" + hash + "\nclient=" + std::to_string(client);
}

struct login_result {
    long long ms = -1;
    int code = 0;
    std::string answer;
};

// What one connection of ws_talk.js saw: each message and the close, with
// the ms from the open.
struct talk_result {
    std::vector<std::string> messages;
    long long close_ms = -1;
    int close_code = 0;
};

// An HTTP GET as curl saw it.
struct http_result {
    std::string code;  // "000" when the connection closed without an answer
    int exit = -1;
    std::string type;
    std::string redirect;
    std::string headers;
    std::string body;
};

// The browser that the browser tests drive, empty when there is none.
inline std::string chromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        const std::string path = qvCODE::qv_FindProgram(name);
        if (!path.empty()) return path;
    }
    return std::string();
}

class WebGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        for (const char* p : {"node", "curl", "openssl"}) {
            if (qvCODE::qv_FindProgram(p).empty()) GTEST_SKIP() << p << " is missing (scripts/deps/web.txt)";
        }
        if (!tm_test::file_exists(npm_modules() + "/ws/package.json"))
            GTEST_SKIP() << "npm's ws is missing in " << npm_modules() << " (scripts/deps/web.sh)";
        port = tm_test::free_port();
    }
    void TearDown() override {
        if (pid_ > 0) {
            EXPECT_TRUE(stop_service(pid_));
        }
        if (HasFailure()) {
            printf("--- main log\n%s\n--- tm_web\n%s\n--- out\n%s\n", tm_test::read_file(main_log).c_str(),
                   web_log().c_str(), tm_test::read_file(tmp.path() + "/out").c_str());
        }
    }

    // Lays the installation out with users.xml (admin, and oper who may
    // open the web client only) and oper's verifier.
    void lay_out_web(const std::string& extra_cfg) {
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(port) +
                                          "\n" + extra_cfg),
                  "");
        tm_test::write_file(prog + "conf.xml", k_conf);
        tm_test::write_file(prog + "users.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
                            "<user a=\"1\" n=\"admin\"/>\r\n<user a=\"1\" n=\"oper\" g=\"client\"/>\r\n"
                            "<group n=\"client\" r=\"22\"/>\r\n</MAIN>\r\n");
        tm_test::write_file(prog + "users.cfg", std::string("oper=") + k_oper_verifier + "\n");
        tm_test::write_file(prog + "admin_password", std::string(k_admin_password) + "\n");
    }
    // The test pages of tests/web/html as the html folder's.
    void copy_test_pages() {
        for (const char* f : {"login.html", "conf.html", "client.html", "sock.js"}) {
            ASSERT_TRUE(qvCODE::qv_FileCopy((std::string(TM_TEST_DIR) + "/html/" + f).c_str(),
                                            (prog + "html/" + f).c_str()));
        }
    }
    // Why the browser tests cannot run here; empty when they can.
    static std::string browser_missing() {
        if (chromium().empty()) return "chromium is missing (scripts/deps/web.txt)";
        if (!tm_test::file_exists(npm_modules() + "/puppeteer-core/package.json"))
            return "npm's puppeteer-core is missing in " + npm_modules() + " (scripts/deps/web.sh)";
        return "";
    }
    // The browser over scheme ("http" or "https") on the test pages, the
    // client user oper, and, when watched is given, the first two values of
    // that signal on the client page: its steps' findings.
    std::map<std::string, std::string> browse(const std::string& scheme, const std::string& watched = "") {
        std::vector<std::string> args = {scheme + "://" + host(), chromium(), k_admin_password, "oper",
                                         k_oper_password};
        if (!watched.empty()) args.push_back(watched);
        return browser_steps(args);
    }
    // The browser's configurator login of the user on the login page over
    // HTTP: its steps' findings (the session in "configurator_cookie").
    std::map<std::string, std::string> browse_configurator(const std::string& user,
                                                           const std::string& password) {
        return browser_steps(
            {"--conf-only", "--conf-user", user, "http://" + host(), chromium(), password, "-", "-"});
    }
    std::map<std::string, std::string> browser_steps(const std::vector<std::string>& args) {
        const std::string out = node("browser.js", args, 60000);
        std::map<std::string, std::string> steps;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t space = line.find(' ');
            steps[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        return steps;
    }
    // A self-signed certificate for 127.0.0.1 as the web server's.
    void make_certificate() {
        const pid_t made = tm_test::spawn(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
             prog + "tm_gateway.key", "-out", prog + "tm_gateway.crt"},
            tmp.file("openssl.err"));
        ASSERT_EQ(tm_test::wait_exit(made, 20000), 0) << tm_test::read_file(tmp.file("openssl.err"));
    }
    void start() {
        ASSERT_TRUE(start_service(pid_));
        const int fd = tm_test::connect_retry(port, 10000);
        ASSERT_GE(fd, 0) << "the web port does not answer";
        close(fd);
    }
    void stop() { EXPECT_TRUE(stop_service(pid_)); }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string ws_url() const { return "ws://" + host() + "/"; }

    // Runs node with the npm packages on a script of this folder; its
    // standard output.
    std::string node(const std::string& script, const std::vector<std::string>& script_args,
                     int limit_ms = 20000) {
        std::vector<std::string> args = {"env", "NODE_PATH=" + npm_modules(), "node",
                                         std::string(TM_TEST_DIR) + "/" + script};
        args.insert(args.end(), script_args.begin(), script_args.end());
        const std::string out = tmp.file("node.out");
        const pid_t pid = tm_test::spawn(args, tmp.file("node.err"), out);
        const int status = tm_test::wait_exit(pid, limit_ms);
        EXPECT_EQ(status, 0) << tm_test::read_file(out) << tm_test::read_file(tmp.file("node.err"));
        return tm_test::read_file(out);
    }

    // The logins (delay ms after the start, message) over their own
    // connections to url.
    std::vector<login_result> logins(const std::string& url, const std::string& ca,
                                     const std::vector<std::pair<int, std::string>>& list) {
        std::vector<std::string> args = {url, ca.empty() ? "-" : ca};
        for (const auto& l : list) {
            args.push_back(std::to_string(l.first));
            args.push_back(l.second);
        }
        std::vector<login_result> results(list.size());
        std::istringstream lines(node("ws_login.js", args));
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
    // A new session of the user, as a browser gets it.
    std::string session(const std::string& user, const std::string& hash, int client) {
        const std::vector<login_result> r = logins(ws_url(), "", {{0, message(user, hash, client)}});
        std::smatch m;
        static const std::regex id("^conf_sess=([^;]+);");
        EXPECT_TRUE(std::regex_search(r[0].answer, m, id)) << r[0].answer;
        return m.size() > 1 ? m[1].str() : std::string();
    }

    // One connection of the sub-protocol that sends each message delay ms
    // after the open; options are ws_talk.js's ("--ok", "--for" and its ms).
    talk_result talk(const std::string& protocol, const std::vector<std::pair<int, std::string>>& list,
                     const std::vector<std::string>& options = {}) {
        return talk_lines(node("ws_talk.js", talk_args(protocol, list, options)));
    }
    // The same without waiting: the output goes to out; node's pid.
    pid_t talk_async(const std::string& protocol, const std::vector<std::pair<int, std::string>>& list,
                     const std::vector<std::string>& options, const std::string& out) {
        std::vector<std::string> args = {"env", "NODE_PATH=" + npm_modules(), "node",
                                         std::string(TM_TEST_DIR) + "/ws_talk.js"};
        const std::vector<std::string> more = talk_args(protocol, list, options);
        args.insert(args.end(), more.begin(), more.end());
        return tm_test::spawn(args, out + ".err", out);
    }
    std::vector<std::string> talk_args(const std::string& protocol,
                                       const std::vector<std::pair<int, std::string>>& list,
                                       const std::vector<std::string>& options) const {
        std::vector<std::string> args = options;
        args.push_back(ws_url());
        args.push_back(protocol);
        for (const auto& l : list) {
            args.push_back(std::to_string(l.first));
            args.push_back(l.second);
        }
        return args;
    }
    // ws_talk.js's output as what the connection saw; a line of none of its
    // kinds goes on the message before it.
    static talk_result talk_lines(const std::string& text) {
        talk_result r;
        std::istringstream lines(text);
        std::string line;
        bool in_message = false;
        while (std::getline(lines, line)) {
            if (line.compare(0, 4, "msg ") == 0) {
                r.messages.push_back(line.substr(line.find(' ', 4) + 1));
                in_message = true;
            } else if (line.compare(0, 6, "close ") == 0) {
                std::istringstream in(line.substr(6));
                in >> r.close_ms >> r.close_code;
                in_message = false;
            } else if (line.compare(0, 6, "error ") == 0 || line == "timeout") {
                in_message = false;
            } else if (in_message) {
                r.messages.back() += "\n" + line;
            }
        }
        return r;
    }

    // curl's GET of the path as written (--path-as-is), with the session id
    // in the cookie "conf_sess" when one is given.
    http_result get(const std::string& path, const std::string& id = "", const std::string& scheme = "http") {
        std::vector<std::string> args = {"curl",         "-s",
                                         "--path-as-is", "-k",
                                         "--max-time",   "5",
                                         "-D",           tmp.file("curl.headers"),
                                         "-o",           tmp.file("curl.body"),
                                         "-w",           "%{http_code}\n%{content_type}\n%{redirect_url}"};
        if (!id.empty()) {
            args.push_back("-H");
            args.push_back("Cookie: theme=dark; conf_sess=" + id);
        }
        args.push_back(scheme + "://" + host() + path);
        std::remove(tmp.file("curl.headers").c_str());
        std::remove(tmp.file("curl.body").c_str());
        const std::string out = tmp.file("curl.out");
        const pid_t pid = tm_test::spawn(args, tmp.file("curl.err"), out);
        const int status = tm_test::wait_exit(pid, 10000);
        http_result r;
        r.exit = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream w(tm_test::read_file(out));
        std::getline(w, r.code);
        std::getline(w, r.type);
        std::getline(w, r.redirect);
        r.headers = tm_test::read_file(tmp.file("curl.headers"));
        r.body = tm_test::read_file(tmp.file("curl.body"));
        return r;
    }

    std::string users_log() { return tm_test::read_file(prog + "logs/users.log"); }
    std::string web_log() { return tm_test::read_file(tmp.path() + "/ram/logs/tm_web.log"); }

    int port = 0;
    pid_t pid_ = -1;
};

}  // namespace tm_web_test
