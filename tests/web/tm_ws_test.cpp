// The web server object: its settings, its service thread on
// libwebsockets, the retry on a busy port, the brand files, the transfer
// list, the caching headers and the library's log hook.
#include "web/tm_ws.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "app/tm_paths.h"
#include "qv/qv_cfg.h"
#include "qv/qv_locstr.h"
#include "qv/qv_sys.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_net.h"

using tm_core_test::installation;
using tm_test::count_of;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// Keeps the listening socket on the loopback interface. The text ends with a line end, so a test
// can append further settings to it directly.
const std::string k_loopback = "HTTP_ADDR=127.0.0.1\n";

// Gives each test its own installation and thread registry. A test writes all.cfg into the program
// folder first and starts a tm_ws afterwards, since the settings come from that file. The registry
// shows whether a service thread is running and under which name.
class WebServerTest : public ::testing::Test {
protected:
    WebServerTest() { qvCODE::qv_ThreadRegistryInit(&group, 10); }
    // Runs after the locals of the test body are destroyed, so a tm_ws built there has already let
    // go of the registry.
    ~WebServerTest() override { qvCODE::qv_ThreadRegistryFree(&group); }

    // The names of the group's threads.
    std::vector<std::string> threads() {
        // Service threads enter and leave the registry while a test polls it. The names are copied
        // under the lock, and the caller compares the copy after the lock is released.
        tm_rlock l(&group.lock);
        std::vector<std::string> out;
        for (const auto& t : group.threads) out.push_back(t.second);
        return out;
    }
    // Reads the file anew on each call, so a polling test sees lines written since the last call.
    std::string web_log() { return read_file(tm_path_log_file("tm_web", true)); }

    installation inst;
    qvCODE::qv_thread_registry group;
};

TEST_F(WebServerTest, SettingsPortsAndTheServiceThread) {
    const std::string free = std::to_string(tm_test::free_port());
    // Here port is what the server must end up with, which can differ from cfg: with TLS, 80
    // becomes 443, and without it 443 becomes 80. Other ports stay as given. The thread's name is
    // built from the scheme and this final port, so "HTTP_SSL=1, HTTP_PORT=80" gives "HTTPS:443".
    struct row {
        const char* name;
        std::string cfg;
        int port;
        bool tls;
        std::string thread;
    } rows[] = {
        {"plain", "HTTP_PORT=" + free + "\n", std::stoi(free), false, "HTTP:" + free},
        {"TLS on port 80", "HTTP_SSL=1\nHTTP_PORT=80\n", 443, true, "HTTPS:443"},
        {"plain on port 443", "HTTP_SSL=0\nHTTP_PORT=443\n", 80, false, "HTTP:80"},
        {"TLS elsewhere", "HTTP_SSL=1\nHTTP_PORT=" + free + "\n", std::stoi(free), true, "HTTPS:" + free},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(inst.prog + "all.cfg", k_loopback + r.cfg);
        tm_ws ws(nullptr, &group, nullptr);
        EXPECT_FALSE(ws.is_started());
        ws.start();
        EXPECT_TRUE(ws.is_started());
        EXPECT_EQ(ws.port(), r.port);
        EXPECT_EQ(ws.tls(), r.tls);
        // The thread registers itself some time after start() returns, hence the wait. Comparing
        // the whole list also shows that no second thread was started.
        EXPECT_TRUE(tm_test::wait_for([&] { return threads() == std::vector<std::string>{r.thread}; }, 3000));
        // The adjusted port goes back into the file, so the row with TLS on port 80 must read 443
        // here.
        qvCODE::qv_cfg saved((inst.prog + "all.cfg").c_str());
        EXPECT_EQ(saved.get_int("HTTP_PORT", 0, false), r.port);
        ws.stop();
        EXPECT_FALSE(ws.is_started());
        // No wait is needed: when stop() returns, the service thread has already left the
        // registry. The next row can therefore use the same port again.
        EXPECT_TRUE(threads().empty());
    }
}

TEST_F(WebServerTest, MissingSettingsAreWrittenBack) {
    // TLS without a certificate: the defaults bind no port anywhere.
    write_file(inst.prog + "all.cfg", "HTTP_SESS=1\nHTTP_SSL=1\nOTHER=x\n");
    tm_ws ws(nullptr, &group, nullptr);
    ws.start();
    ws.stop();
    // A session time of 1 minute is raised to 5 in memory, while the file checked below keeps the
    // user's HTTP_SESS=1.
    EXPECT_EQ(ws.session_minutes(), 5);
    EXPECT_EQ(ws.lws_log_mask(), 3);
    EXPECT_EQ(ws.address(), "");
    // The whole file is compared, so a lost or extra key fails too. Missing keys are added with
    // their defaults, the unknown key OTHER survives, and the keys come out in alphabetical order.
    EXPECT_EQ(
        read_file(inst.prog + "all.cfg"),
        "HTTP_ADDR=\nHTTP_PORT=8081\nHTTP_SESS=1\nHTTP_SSL=1\nHTTP_WSLOG=3\nLOG_SIZE_CONF=1000\nOTHER=x\n");
    // The service thread wrote its start and stop into "tm_web".
    EXPECT_NE(web_log().find("HTTPS СТАРТ https://:8081"), std::string::npos);
    EXPECT_NE(web_log().find("HTTPS СТОП"), std::string::npos);
}

// A port that is no number serves on the default and stays as the user
// wrote it, while the keys the file lacked are added.
TEST_F(WebServerTest, APortThatIsNoNumberIsKeptAsWritten) {
    write_file(inst.prog + "all.cfg", "# the user's port\nHTTP_ADDR=127.0.0.1\nHTTP_PORT=abc\n");
    tm_ws ws(nullptr, &group, nullptr);
    ws.start();
    EXPECT_EQ(ws.port(), 8081);
    ws.stop();
    // Rewriting the file drops the comment line, but the value "abc" is left alone. This differs
    // from the ports 80 and 443, whose adjusted values are saved.
    EXPECT_EQ(
        read_file(inst.prog + "all.cfg"),
        "HTTP_ADDR=127.0.0.1\nHTTP_PORT=abc\nHTTP_SESS=5\nHTTP_SSL=0\nHTTP_WSLOG=3\nLOG_SIZE_CONF=1000\n");
}

TEST_F(WebServerTest, StartOnceStopOnceAndTheLocalFolderEmptied) {
    const int port = tm_test::free_port();
    write_file(inst.prog + "all.cfg", k_loopback + "HTTP_PORT=" + std::to_string(port) + "\n");
    // Leftovers planted before the start; both must be gone once the server is up.
    write_file(tm_path_temp_local_dir() + "a.tmp", "x");
    write_file(tm_path_temp_local_dir() + "b.tmp", "y");
    tm_ws ws(nullptr, &group, nullptr);
    // A stop without a start before it must return at once and leave the state unchanged.
    ws.stop();
    EXPECT_FALSE(ws.is_started());
    ws.start();
    // The second start must change nothing: the list below has to hold one thread, and the log
    // count at the end would be too high had another been started.
    ws.start();
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().size() == 1; }, 3000));
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_local_dir() + "a.tmp"));
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_local_dir() + "b.tmp"));
    // It serves: a connection is taken.
    const int fd = tm_test::connect_retry(port, 3000);
    // A failed connection is reported without ending the test, so the stop below still runs. For
    // the same reason the descriptor is closed just when it is valid.
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    // With no client, a stop takes about one 50 ms tick.
    const auto before = std::chrono::steady_clock::now();
    ws.stop();
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
            .count();
    // The bound leaves room above the 50 ms tick for scheduling delays, and more of it where a
    // sanitizer or an emulator slows the program down.
    EXPECT_LT(ms, tm_test::under_sanitizer() || tm_test::under_emulation() ? 1000 : 300);
    ws.stop();
    EXPECT_TRUE(threads().empty());
    // The listening socket has to be closed by the time stop() returns, not merely at some later
    // moment.
    EXPECT_LT(tm_test::connect_to(port), 0);
    // A start after a stop runs a new service thread, which logs its start
    // once it serves.
    ws.start();
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().size() == 1; }, 3000));
    const std::string started = "HTTP СТАРТ http://127.0.0.1:" + std::to_string(port);
    // The wait ends as soon as two lines are there; the exact comparison after it catches a third.
    // The first run accounts for one line and the restart for the other, so the repeated start()
    // above logged nothing.
    EXPECT_TRUE(tm_test::wait_for([&] { return count_of(web_log(), started) >= 2; }, 3000));
    EXPECT_EQ(count_of(web_log(), started), 2u);
}

TEST_F(WebServerTest, ABusyPortGivesOneErrorLineAndIsRetried) {
    const int port = tm_test::free_port();
    // The port is taken before the server starts, so its first attempt to bind fails.
    int busy = tm_test::listen_on("127.0.0.1", port);
    ASSERT_GE(busy, 0);
    write_file(inst.prog + "all.cfg", k_loopback + "HTTP_PORT=" + std::to_string(port) + "\n");
    // Must be in place before start(), so that the retry waits of the service thread depend on
    // this clock and not on real time.
    tm_test::gated_clock clock;
    tm_ws ws(nullptr, &group, nullptr);
    ws.start();
    // Every retry waits a second of the clock, in steps that see a stop.
    ASSERT_TRUE(clock.wait_asleep(1));
    // Five seconds pass on the test's clock, enough for five more attempts. The log must still
    // hold the one line of the first failure.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clock.advance_ms(1000));
    // The text stops before the system's own error message, so the count does not depend on its
    // wording.
    const std::string failed = " | ERR | HTTPне удалось инициализировать - . strerror: ";
    EXPECT_EQ(count_of(web_log(), failed), 1u) << web_log();
    // Once the port is free, the next retry serves.
    close(busy);
    // From here the test no longer steps the clock by hand, and the pending retry can go on.
    clock.release();
    const int fd = tm_test::connect_retry(port, 3000);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    ws.stop();
    EXPECT_EQ(count_of(web_log(), failed), 1u);
}

TEST_F(WebServerTest, BrandFilesAreInstalledIntoTheWebRoot) {
    write_file(inst.prog + "all.cfg",
               "HTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(tm_test::free_port()));
    const std::string html = tm_path_html_dir();
    const std::string brand = tm_path_brand_dir();
    qvCODE::qv_MkDirs(html.c_str());
    std::string json;
    // The name depends on the current language. It is built once and used for both the source in
    // the brand folder and the target in the localization folder.
    tm_path_append_loc_json(json, "brand", qvCODE::qv_LocMsg().lang());
    write_file(inst.prog + "favicon.ico", "program's icon");
    write_file(brand + "logo.svg", "brand logo");
    // An older file of the same name, to show that the brand's version replaces what is already in
    // the web root.
    write_file(html + "logo.svg", "old logo");
    write_file(brand + json, "{}");
    // A target that cannot be replaced.
    write_file(brand + "icon.svg", "brand icon");
    // A directory with a file in it can be neither overwritten by a file nor removed as if it were
    // empty, so installing icon.svg must fail, even for a privileged user.
    ASSERT_EQ(mkdir((html + "icon.svg").c_str(), 0700), 0);
    write_file(html + "icon.svg/keep", "x");

    tm_ws ws(nullptr, &group, nullptr);
    ws.start();
    ws.stop();
    EXPECT_EQ(read_file(html + "favicon.ico"), "program's icon");
    // The icon is moved, not copied: it must no longer be in the program folder.
    EXPECT_FALSE(tm_test::file_exists(inst.prog + "favicon.ico"));
    EXPECT_EQ(read_file(html + "logo.svg"), "brand logo");
    EXPECT_EQ(read_file(tm_path_loc_dir() + json), "{}");
    // The one failure is logged once and does not hold up the other files, which the checks above
    // found in place.
    EXPECT_EQ(count_of(web_log(), " | ERR | "), 1u) << web_log();
    EXPECT_NE(web_log().find("icon.svg"), std::string::npos);
}

TEST_F(WebServerTest, TransfersOlderThanTenMinutesAreReleased) {
    tm_test::moved_clock clock;
    tm_ws ws(nullptr, &group, nullptr);
    const std::string file = inst.tmp.file("page.html");
    write_file(file, "page");
    // A transfer is found through the address of its slot, and a slot of 0 holds none. The slots
    // are declared outside the server's calls because releasing a transfer writes to them.
    tm_ws_slot old_file = 0;
    tm_ws_slot text = 0;
    tm_ws_slot later = 0;
    // The second argument tells what the third one is: with 0 it is the path of a file, which is
    // deleted when the transfer is released; with 1 it is the text itself.
    ws.add_transfer(&old_file, 0, file);
    ws.add_transfer(&text, 1, "answer");
    ASSERT_NE(ws.find_transfer(&old_file), nullptr);
    EXPECT_EQ(ws.find_transfer(&text)->text, "answer");

    // The limit is inclusive. Both first transfers are now exactly 600000 ms old and survive the
    // next add, which comes before the check so that the server has had an occasion to drop old
    // entries.
    clock.advance_ms(600000);
    ws.add_transfer(&later, 1, "later");
    EXPECT_NE(ws.find_transfer(&old_file), nullptr) << "exactly 600000 ms stays";
    EXPECT_TRUE(tm_test::file_exists(file));

    // One more millisecond makes the first two 600001 ms old, so they go, and the page's file with
    // them. The third is 1 ms old and stays.
    clock.advance_ms(1);
    tm_ws_slot last = 0;
    ws.add_transfer(&last, 1, "last");
    EXPECT_EQ(ws.find_transfer(&old_file), nullptr);
    EXPECT_EQ(ws.find_transfer(&text), nullptr);
    EXPECT_FALSE(tm_test::file_exists(file));
    EXPECT_EQ(ws.find_transfer(&later)->text, "later");

    // A released slot is emptied; a text record deletes no file.
    write_file(inst.tmp.file("later"), "x");
    ws.release_transfer(&later);
    EXPECT_EQ(later, 0u);
    EXPECT_EQ(ws.find_transfer(&later), nullptr);
    // Releasing a slot that is already empty must do nothing.
    ws.release_transfer(&later);
    // The destructor releases what is left, files included.
    const std::string kept = inst.tmp.file("kept.html");
    write_file(kept, "page");
    tm_ws_slot slot = 0;
    {
        // The inner block ends the server's life while the slot and the file name live on, so the
        // effect of the destructor can be checked afterwards.
        tm_ws other(nullptr, &group, nullptr);
        other.add_transfer(&slot, 0, kept);
    }
    EXPECT_FALSE(tm_test::file_exists(kept));
}

TEST_F(WebServerTest, StaticHeadersNameTheYearTenYearsOn) {
    tm_test::moved_clock clock(1735689599000LL);  // 2024-12-31 23:59:59 UTC
    tm_ws ws(nullptr, &group, nullptr);
    // The year is counted in UTC: one second before the new year it is still 2024, giving 2034,
    // where a zone ahead of UTC would already give 2035. The max-age is ten years of 365 days: 10
    // * 365 * 86400 = 315360000 seconds.
    EXPECT_EQ(tm_ws_static_headers(),
              "Expires: Thu, 31 Dec 2034 23:55:55 GMT\r\n"
              "Cache-Control: public, only-if-cached, immutable, max-age=315360000\r\n");
}

TEST_F(WebServerTest, TheLibrarysLinesWithTheirLevelAndSecretsMasked) {
    // Stands in the cookie row as the 32-character end of a session id, of which the log keeps the
    // first six, "012345".
    const std::string tail = "0123456789abcdef0123456789abcdef";
    // The level is a bit mask. With several bits set the highest one names the line: 1 | 8 gives
    // INFO. A named level loses the line end, while 1024 has no name here and passes the line
    // through unchanged. The expected text leaves out the "MES " that the view puts in front.
    struct row {
        const char* name;
        int level;
        std::string line;
        std::string logged;
    } rows[] = {
        {"an error without its line end", 1, "bind failed\n", "ERR: bind failed"},
        {"a warning", 2, "slow\n", "WARN: slow"},
        {"several bits name the highest", 1 | 8, "x\n", "INFO: x"},
        {"a header line", 64, "cookie: a=1; conf_sess=op_x_" + tail + "; b=2\n",
         "HEADER: cookie: a=1; conf_sess=op_x_012345; b=2"},
        {"a URL login", 32, "GET /$conf.html&admin=secret HTTP/1.1\n",
         "PARSER: GET /$conf.html&*** HTTP/1.1"},
        {"a path with '&' but no '$'", 32, "GET /a&b\n", "PARSER: GET /a&b"},
        {"the parser's trace byte by byte", 32, "WSI_TOK_(24) 'a'\n", "PARSER: WSI_TOK_(24) '*'"},
        {"a quote as the traced byte", 32, "WSI_TOK_(0) \'\'\'\n", "PARSER: WSI_TOK_(0) '*'"},
        {"a header name is no value", 32, "WSI_TOKEN_NAME_PART 'G' 0x47\n",
         "PARSER: WSI_TOKEN_NAME_PART 'G' 0x47"},
        {"the latency level", 512, "n\n", "LATENCY: n"},
        {"a level above the names is kept whole", 1024, "as it is\n", "as it is\n"},
        {"an empty line", 1, "", "ERR: "},
    };
    // The log hook is a plain function and reaches the log through the living server, so one must
    // exist although it is not started.
    tm_ws ws(nullptr, &group, nullptr);
    // The log is opened by hand because start() is not called in this test.
    ASSERT_TRUE(ws.log().open(inst.tmp.file("tm_web.log").c_str(), 1000000, 0));
    tm_core_test::log_view view;
    ASSERT_TRUE(qvCODE::qv_LogAddView(ws.log().file_path(), &view));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row must leave exactly one line, so those of the row before are dropped first.
        view.clear();
        tm_ws_lws_log(r.level, r.line.c_str());
        EXPECT_EQ(view.lines(), std::vector<std::string>{"MES " + r.logged});
    }
    // The log refers to the view by its address. It has to be taken out before the view, a local,
    // is destroyed.
    qvCODE::qv_LogRemoveView(ws.log().file_path(), &view);
}

TEST(WebLogHook, NothingWithoutAWebServer) {
    // Tests run earlier in the same process may have built servers, so a null pointer here also
    // means that the last one withdrew its log when it was destroyed.
    EXPECT_EQ(tm_ws_web_log(), nullptr);
    tm_ws_lws_log(1, "nobody listens\n");
}

TEST_F(WebServerTest, RegisteredAsTheServersWebServer) {
    const tm_web_factory make = tm_web_factory_installed();
    ASSERT_NE(make, nullptr);
    // The factory hands over ownership, and the object is deleted through its interface.
    std::unique_ptr<i_web> web(make(nullptr, &group, nullptr));
    ASSERT_NE(dynamic_cast<tm_ws*>(web.get()), nullptr);
    EXPECT_FALSE(web->is_started());
    // The order matters: libwebsockets gives plain HTTP requests to the first protocol of the
    // array.
    EXPECT_STREQ(tm_ws_protocols[0].name, "http-only");
    const char* const names[] = {"http-only", "tm_login", "tm_send", "tm_data", "tm_ti", "tm_list"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(tm_ws_protocols[i].name, names[i]);
        // The library reserves room for one pointer per connection; the connection's object itself
        // lives elsewhere.
        EXPECT_EQ(tm_ws_protocols[i].per_session_data_size, sizeof(void*));
        EXPECT_EQ(tm_ws_protocols[i].rx_buffer_size, 0u);
    }
    // The entry without a name ends the array. The library walks it up to this entry, so a new
    // protocol has to be added before it.
    EXPECT_EQ(tm_ws_protocols[6].name, nullptr);
}

}  // namespace
