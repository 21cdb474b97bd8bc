// The web server object as the server object uses it: its settings, its
// service thread and its start and stop.
#include "web/tm_ws.h"

#include <gtest/gtest.h>

#include "app/tm_paths.h"
#include "qv/qv_cfg.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;
using tm_test::read_file;
using tm_test::write_file;

namespace {

class WebServerTest : public ::testing::Test {
protected:
    WebServerTest() { qvCODE::qv_ThreadRegistryInit(&group, 10); }
    ~WebServerTest() override { qvCODE::qv_ThreadRegistryFree(&group); }

    // The names of the group's threads.
    std::vector<std::string> threads() {
        tm_rlock l(&group.lock);
        std::vector<std::string> out;
        for (const auto& t : group.threads) out.push_back(t.second);
        return out;
    }

    installation inst;
    qvCODE::qv_thread_registry group;
};

TEST_F(WebServerTest, SettingsPortsAndTheServiceThread) {
    struct row {
        const char* name;
        const char* cfg;
        int port;
        bool tls;
        const char* thread;
    } rows[] = {
        {"defaults", "", 8081, false, "HTTP:8081"},
        {"TLS on port 80", "HTTP_SSL=1\nHTTP_PORT=80\n", 443, true, "HTTPS:443"},
        {"plain on port 443", "HTTP_SSL=0\nHTTP_PORT=443\n", 80, false, "HTTP:80"},
        {"TLS elsewhere", "HTTP_SSL=1\nHTTP_PORT=8443\n", 8443, true, "HTTPS:8443"},
        {"plain elsewhere", "HTTP_PORT=81\n", 81, false, "HTTP:81"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(inst.prog + "all.cfg", r.cfg);
        tm_ws ws(nullptr, &group, nullptr);
        EXPECT_FALSE(ws.is_started());
        ws.start();
        EXPECT_TRUE(ws.is_started());
        EXPECT_EQ(ws.port(), r.port);
        EXPECT_EQ(ws.tls(), r.tls);
        EXPECT_TRUE(tm_test::wait_for([&] { return threads() == std::vector<std::string>{r.thread}; }, 3000));
        qvCODE::qv_cfg saved((inst.prog + "all.cfg").c_str());
        EXPECT_EQ(saved.get_int("HTTP_PORT", 0, false), r.port);
        ws.stop();
        EXPECT_FALSE(ws.is_started());
        EXPECT_TRUE(threads().empty());
    }
}

TEST_F(WebServerTest, MissingSettingsAreWrittenBack) {
    write_file(inst.prog + "all.cfg", "HTTP_SESS=1\nOTHER=x\n");
    tm_ws ws(nullptr, &group, nullptr);
    ws.start();
    EXPECT_EQ(ws.session_minutes(), 5);
    EXPECT_EQ(ws.lws_log_mask(), 3);
    EXPECT_EQ(ws.address(), "");
    ws.stop();
    EXPECT_EQ(
        read_file(inst.prog + "all.cfg"),
        "HTTP_ADDR=\nHTTP_PORT=8081\nHTTP_SESS=1\nHTTP_SSL=0\nHTTP_WSLOG=3\nLOG_SIZE_CONF=1000\nOTHER=x\n");
    // The service thread wrote its start and stop into "tm_web".
    const std::string web_log = read_file(tm_path_log_file("tm_web", true));
    EXPECT_NE(web_log.find("HTTP СТАРТ http://:8081"), std::string::npos);
    EXPECT_NE(web_log.find("HTTP СТОП"), std::string::npos);
}

// A port that is no number serves on the default and stays as the user
// wrote it, while the keys the file lacked are added.
TEST_F(WebServerTest, APortThatIsNoNumberIsKeptAsWritten) {
    write_file(inst.prog + "all.cfg", "# the user's port\nHTTP_PORT=abc\n");
    tm_ws ws(nullptr, &group, nullptr);
    ws.start();
    EXPECT_EQ(ws.port(), 8081);
    ws.stop();
    EXPECT_EQ(read_file(inst.prog + "all.cfg"),
              "HTTP_ADDR=\nHTTP_PORT=abc\nHTTP_SESS=5\nHTTP_SSL=0\nHTTP_WSLOG=3\nLOG_SIZE_CONF=1000\n");
}

TEST_F(WebServerTest, StartOnceStopOnceAndTheLocalFolderEmptied) {
    write_file(tm_path_temp_local_dir() + "a.tmp", "x");
    write_file(tm_path_temp_local_dir() + "b.tmp", "y");
    tm_ws ws(nullptr, &group, nullptr);
    ws.stop();
    EXPECT_FALSE(ws.is_started());
    ws.start();
    ws.start();
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().size() == 1; }, 3000));
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_local_dir() + "a.tmp"));
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_local_dir() + "b.tmp"));
    ws.stop();
    ws.stop();
    EXPECT_TRUE(threads().empty());
    // A start after a stop runs a new service thread.
    ws.start();
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().size() == 1; }, 3000));
}

TEST_F(WebServerTest, RegisteredAsTheServersWebServer) {
    const tm_web_factory make = tm_web_factory_installed();
    ASSERT_NE(make, nullptr);
    std::unique_ptr<i_web> web(make(nullptr, &group, nullptr));
    ASSERT_NE(dynamic_cast<tm_ws*>(web.get()), nullptr);
    EXPECT_FALSE(web->is_started());
}

}  // namespace
