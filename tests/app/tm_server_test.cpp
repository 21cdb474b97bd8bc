// The server object: start and stop in their order, the configuration
// fallback, restarts, the redundancy role, the thread monitor, the database
// reset and the stored-version check.
#include "app/tm_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app/tm_server_parts.h"
#include "core/tm_buff.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_time.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

const char* const server_texts =
    ".tmServer=SERVER\n.START=START\n.STOP=STOP\n.reserve=RESERVE\n.reboot=REBOOT\nThErrEnd=THREAD LOST\n"
    "SvrErrStartConf=NO CONF\nSvrWarStartRestart=RETRY WITH\n";

const char* const good_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\"><ref tp=\"sig\" a=\"1\" "
    "var=\"x\"/></ref></REFs>";
const char* const broken_conf = "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\"";

// The level lines of a log file as "ERR text", "WAR text", "MES text", in
// file order; texts keep their inner line ends.
std::vector<std::string> log_lines(const std::string& path) {
    static const std::regex line(R"re(\n\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d \| (ERR|WAR|MES) \| )re");
    const std::string text = read_file(path);
    std::vector<std::string> out;
    std::smatch m;
    std::string::const_iterator from = text.begin();
    std::string level;
    std::string::const_iterator body;
    bool open = false;
    while (std::regex_search(from, text.end(), m, line)) {
        if (open) out.push_back(level + " " + std::string(body, m[0].first));
        level = m[1];
        body = m[0].second;
        open = true;
        from = m[0].second;
    }
    if (open) out.push_back(level + " " + std::string(body, text.end()));
    return out;
}

int count_of(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

int index_of(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The ERR lines but those of a first start on a machine without an NTP
// daemon: no stored values yet, no answer from the daemon.
std::vector<std::string> unexpected_errors(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.compare(0, 4, "ERR ") != 0 || l.compare(0, 12, "ERR ntpget: ") == 0) continue;
        if (l.find("not found file") != std::string::npos && l.find("sigs.sqlite") != std::string::npos)
            continue;
        out.push_back(l);
    }
    return out;
}

std::string start_banner() {
    return "MES " + qvCODE::qv_locmsg::banner_eq(std::string("SERVER ") + tm_version_text() + " START (RU)");
}
std::string stop_banner() {
    return "MES " + qvCODE::qv_locmsg::banner_eq("SERVER STOP");
}

// What the server's parts were asked, in order ("reserve start", "web
// stop", ...); the parts are made, started, stopped and deleted on the
// threads that start and stop the server.
tm_rmutex parts_lock;
std::vector<std::string> part_calls;

void note(const std::string& call) {
    tm_rlock l(&parts_lock);
    part_calls.push_back(call);
}
std::vector<std::string> notes() {
    tm_rlock l(&parts_lock);
    return part_calls;
}

// The redundancy owner as the server sees it: it starts the core as the
// node's role says (work for 0 and 1, wait for 2) unless told that the last
// start was recent, and stops it.
class fake_reserve : public i_reserve {
public:
    fake_reserve(tm_buff* core, qvCODE::qv_thread_registry* group) : core_(core) {
        made = this;
        made_group = group;
    }
    ~fake_reserve() override {
        note("reserve deleted");
        made = nullptr;
    }
    bool start(const tm_reserve_settings& settings) override {
        note("reserve start");
        last = settings;
        if (!recent) core_->start(settings.mode == 2);
        return recent;
    }
    void stop() override {
        note("reserve stop");
        core_->stop();
    }

    static inline fake_reserve* made = nullptr;
    static inline qvCODE::qv_thread_registry* made_group = nullptr;
    static inline tm_reserve_settings last;
    static inline bool recent = false;

private:
    tm_buff* core_;
};

class fake_web : public i_web {
public:
    fake_web(tm_queue* core, qvCODE::qv_thread_registry* group, i_restart* server) {
        made_core = core;
        made_group = group;
        made_server = server;
    }
    ~fake_web() override { note("web deleted"); }
    void start() override {
        note("web start");
        started_ = true;
    }
    void stop() override {
        note("web stop");
        started_ = false;
    }
    bool is_started() override { return started_; }

    static inline tm_queue* made_core = nullptr;
    static inline qvCODE::qv_thread_registry* made_group = nullptr;
    static inline i_restart* made_server = nullptr;

private:
    bool started_ = false;
};

// The plug-in registry's hooks note, at the load, how many start banners
// the main log held.
int banners_at_plugin_load = -1;

// An installation with settings that keep the real watchdog closed, the
// server's catalogue texts and the fake parts registered.
class ServerTest : public ::testing::Test {
protected:
    ServerTest() : catalogue(server_texts, "{}") {
        write_file(inst.prog + "all.cfg", "WATCHDOG=0\n");
        wd.device = inst.tmp.file("watchdog_device");
        wd.keepalive_ms = 100;
        {
            tm_rlock l(&parts_lock);
            part_calls.clear();
        }
        fake_reserve::recent = false;
        fake_reserve::last = tm_reserve_settings();
        tm_set_reserve_factory([](tm_buff* core, qvCODE::qv_thread_registry* group) -> i_reserve* {
            return new fake_reserve(core, group);
        });
        tm_set_web_factory([](tm_queue* core, qvCODE::qv_thread_registry* group,
                              i_restart* server) -> i_web* { return new fake_web(core, group, server); });
        tm_set_plugin_registry(
            [] {
                note("plugins load");
                banners_at_plugin_load = count_of(log_lines(tm_path_main_log_file(true)), start_banner());
            },
            [] { note("plugins clear"); });
    }
    ~ServerTest() override {
        tm_set_reserve_factory(nullptr);
        tm_set_web_factory(nullptr);
        tm_set_plugin_registry(nullptr, nullptr);
        tm_set_dis_records(false);
        tm_set_exit_hook(nullptr);
        qvCODE::qv_LogDefault().close();
        tm_threads_log().close();
    }

    std::unique_ptr<tm_server> make() { return std::unique_ptr<tm_server>(new tm_server(wd)); }
    std::vector<std::string> main_log() { return log_lines(tm_path_main_log_file(true)); }
    void settings(const std::string& text) { write_file(inst.prog + "all.cfg", text); }
    // Waits (bounded) until the main log holds count lines that begin with
    // prefix.
    bool wait_log(const std::string& prefix, int count, int limit_ms = 6000) {
        return tm_test::wait_for([&] { return count_of(main_log(), prefix) >= count; }, limit_ms);
    }

    installation inst;
    tm_test_catalog catalogue;
    tm_wd_settings wd;
};

// ---- Settings and maintenance ----

TEST(ServerSettings, StoredVersionDecidesWhetherOldValuesAreRead) {
    installation inst;
    const int current = tm_version_current();
    struct row {
        const char* name;
        const char* stored;  // null: no key
        bool kept;
    } rows[] = {{"no key", nullptr, false}, {"0", "0", false},     {"83", "83", false},
                {"84", "84", true},         {"current", "", true}, {"newer", "99999", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string stored = r.stored && !*r.stored ? std::to_string(current)
                                   : r.stored             ? r.stored
                                                          : "";
        write_file(inst.prog + "all.cfg", r.stored ? "VERSION=" + stored + "\n" : "");
        write_file(tm_path_sigs_db(), "values");
        qvCODE::qv_cfg cfg((inst.prog + "all.cfg").c_str());
        tm_version_check(cfg);
        EXPECT_EQ(file_exists(tm_path_sigs_db()), r.kept);
        EXPECT_EQ(cfg.get_int("VERSION", -1, false), current);
    }
}

TEST(ServerSettings, DatabaseResetDeletesEveryDatabase) {
    installation inst;
    tm_test::temp_dir logs;
    tm_test_catalog catalogue("", "{}");
    qvCODE::qv_LogDefault().open(logs.file("main.log").c_str(), 1000000, 0);
    const std::string ts = qvCODE::qv_PathPart(tm_path_ts_db().c_str(), 3);
    const std::string ti = qvCODE::qv_PathPart(tm_path_ti_db().c_str(), 3);
    ASSERT_TRUE(qvCODE::qv_MkDirs(ts.c_str()) && qvCODE::qv_MkDirs(ti.c_str()));
    for (const std::string& f :
         {tm_path_sigs_db(), ts + "ts.sqlite", ts + "ts_2401.sqlite", ti + "ti.sqlite"})
        write_file(f, "db");
    write_file(ts + "notes.txt", "kept");
    tm_db_reset();
    qvCODE::qv_LogDefault().close();
    EXPECT_FALSE(file_exists(tm_path_sigs_db()));
    EXPECT_FALSE(file_exists(ts + "ts.sqlite"));
    EXPECT_FALSE(file_exists(ts + "ts_2401.sqlite"));
    EXPECT_FALSE(file_exists(ti + "ti.sqlite"));
    EXPECT_TRUE(file_exists(ts + "notes.txt"));
    const std::vector<std::string> lines = log_lines(logs.file("main.log"));
    EXPECT_EQ(count_of(lines, "MES <.MesDelFile>: deleted file: "), 4);
    EXPECT_EQ(count_of(lines, "ERR"), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "MES <DbReset>: reset DB - : --- <.start>: start ---------------------------------");
    EXPECT_EQ(lines.back(),
              "MES <DbReset>: reset DB - : --- <.stop>: stop ---------------------------------");
}

// ---- Start and stop ----

TEST_F(ServerTest, StartAndStopInTheirOrder) {
    settings("WATCHDOG=1\n");
    write_file(wd.device, "");
    write_file(inst.prog + "conf.xml", good_conf);
    auto server = make();
    ASSERT_EQ(server->start(), 0);

    // Plug-in types first, then the logs and the components; the web server
    // starts last.
    EXPECT_EQ(banners_at_plugin_load, 0);
    EXPECT_EQ(notes(), (std::vector<std::string>{"plugins load", "reserve start", "web start"}));
    const std::vector<std::string> lines = main_log();
    const int banner = index_of(lines, start_banner());
    ASSERT_GE(banner, 0);
    EXPECT_EQ(lines[static_cast<size_t>(banner) + 1], "MES GwR2");
    EXPECT_EQ(lines[static_cast<size_t>(banner) + 2], "MES pid " + std::to_string(getpid()));
    const int endian = index_of(lines, "MES little endian", banner);
    const int load =
        index_of(lines, "MES <queConfLoad>: Load configuration " + inst.prog + "conf.xml", banner);
    EXPECT_GT(endian, banner);
    EXPECT_GT(load, endian);
    EXPECT_EQ(unexpected_errors(lines), std::vector<std::string>());
    EXPECT_TRUE(tm_test::wait_for(
        [&] {
            return read_file(tm_path_log_file("watchdog", false)).find("WatchDog: СТАРТ") !=
                   std::string::npos;
        },
        3000));

    tm_buff* core = server->core();
    ASSERT_NE(core, nullptr);
    EXPECT_NE(core->find_signal("x", false), nullptr);
    EXPECT_FALSE(core->is_stopped());
    // The parts are made for this core, in their groups.
    ASSERT_NE(server->reserve_server(), nullptr);
    EXPECT_EQ(server->reserve_server(), fake_reserve::made);
    EXPECT_EQ(fake_reserve::made_group, &server->work_group());
    EXPECT_EQ(fake_reserve::last.mode, 0);
    EXPECT_EQ(fake_reserve::last.port, 22224);
    EXPECT_EQ(fake_reserve::last.time_out_ms, 5000);
    EXPECT_EQ(fake_reserve::last.server, server.get());
    EXPECT_TRUE(fake_reserve::last.config_loaded);
    ASSERT_NE(server->web_server(), nullptr);
    EXPECT_TRUE(server->web_server()->is_started());
    EXPECT_EQ(fake_web::made_core, core);
    EXPECT_EQ(fake_web::made_group, &server->web_group());
    EXPECT_EQ(fake_web::made_server, server.get());
    // The settings with every default.
    const std::string saved = read_file(inst.prog + "all.cfg");
    for (const char* line : {"LOG_SIZE_SERVER=1000", "WATCHDOG=1", "RES_ACTIVE=0", "RES_PORT=22224",
                             "RES_TIME_OUT=5000", "RES_SSLCAFILE=", "RES_SSLCERTFILE=", "RES_SSLKEYFILE="})
        EXPECT_NE(saved.find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_NE(saved.find("VERSION=" + std::to_string(tm_version_current()) + "\n"), std::string::npos);

    ASSERT_EQ(server->stop_final(), 0);
    EXPECT_EQ(server->core(), nullptr);
    EXPECT_EQ(server->reserve_server(), nullptr);
    EXPECT_EQ(server->web_server(), nullptr);
    // The web server stops first; the registry empties last.
    EXPECT_EQ(notes(),
              (std::vector<std::string>{"plugins load", "reserve start", "web start", "web stop",
                                        "reserve stop", "web deleted", "reserve deleted", "plugins clear"}));
    EXPECT_EQ(main_log().back(), stop_banner());
    // A second stop does nothing.
    server->stop();
    EXPECT_EQ(count_of(main_log(), stop_banner()), 1);
    server.reset();
    // The watchdog was fed and disarmed with the magic close.
    const std::string fed = read_file(wd.device);
    ASSERT_FALSE(fed.empty());
    EXPECT_EQ(fed.back(), 'V');
}

TEST_F(ServerTest, BrokenConfigurationFallsBackToTheLastGoodOne) {
    write_file(inst.prog + "conf.xml", broken_conf);
    write_file(inst.prog + "conf_back.xml", good_conf);
    auto server = make();
    {
        tm_rlock l(&server->start_stop_lock());
        server->start();
        const std::vector<std::string> lines = main_log();
        EXPECT_EQ(count_of(lines, "ERR NO CONF"), 1);
        EXPECT_EQ(count_of(lines, "WAR RETRY WITH conf_back.xml"), 1);
        // No web server and no saved settings before the retry.
        ASSERT_NE(server->web_server(), nullptr);
        EXPECT_FALSE(server->web_server()->is_started());
        EXPECT_EQ(read_file(inst.prog + "all.cfg"), "WATCHDOG=0\n");
    }
    // 2 s later the restart loads conf_back.xml.
    ASSERT_TRUE(wait_log("MES REBOOT", 1));
    tm_rlock l(&server->start_stop_lock());
    const std::vector<std::string> lines = main_log();
    EXPECT_GE(index_of(lines, "MES <queConfLoad>: Load configuration " + inst.prog + "conf_back.xml"), 0);
    EXPECT_EQ(count_of(lines, "ERR NO CONF"), 1);
    ASSERT_NE(server->core(), nullptr);
    EXPECT_NE(server->core()->find_signal("x", false), nullptr);
    EXPECT_TRUE(server->web_server()->is_started());
    EXPECT_NE(read_file(inst.prog + "all.cfg").find("RES_ACTIVE=0"), std::string::npos);
    server->stop_final();
}

TEST_F(ServerTest, BothConfigurationsBrokenStillStartTheWebServerOnce) {
    // A load that throws counts as a failed load like a malformed file.
    write_file(inst.prog + "conf.xml",
               "<REFs ver=\"5\"><ref tp=\"testProbe\" a=\"1\" nm=\"p\" do=\"load_oom\"/></REFs>");
    write_file(inst.prog + "conf_back.xml", broken_conf);
    auto server = make();
    server->start();
    ASSERT_TRUE(wait_log("MES REBOOT", 1));
    {
        tm_rlock l(&server->start_stop_lock());
        const std::vector<std::string> lines = main_log();
        EXPECT_EQ(count_of(lines, "ERR NO CONF"), 2);
        EXPECT_EQ(count_of(lines, "WAR RETRY WITH"), 1);
        ASSERT_NE(server->web_server(), nullptr);
        EXPECT_TRUE(server->web_server()->is_started());
        ASSERT_NE(server->core(), nullptr);
        EXPECT_TRUE(server->core()->is_stopped());
    }
    // No further restart comes.
    EXPECT_FALSE(wait_log("MES REBOOT", 2, 2600));
    EXPECT_EQ(count_of(main_log(), start_banner()), 2);
    server->stop_final();
}

TEST_F(ServerTest, StopDuringTheRestartDelayEndsTheRestart) {
    write_file(inst.prog + "conf.xml", broken_conf);
    {
        auto server = make();
        server->start();
        EXPECT_EQ(count_of(main_log(), "WAR RETRY WITH"), 1);
        server->stop_final();
        // A restart asked for now does nothing either.
        server->restart();
    }
    // Past the delay: the pending restart neither ran nor touched the freed
    // server (AddressSanitizer would say so).
    qvCODE::qv_SleepMs(2300);
    EXPECT_EQ(count_of(main_log(), "MES REBOOT"), 0);
    EXPECT_EQ(count_of(main_log(), start_banner()), 1);
}

TEST_F(ServerTest, RestartStopsAndStartsTheWholeRuntime) {
    write_file(inst.prog + "conf.xml", good_conf);
    auto server = make();
    server->start();
    EXPECT_EQ(server->restart(), 0);
    ASSERT_TRUE(wait_log("MES REBOOT", 1));
    {
        tm_rlock l(&server->start_stop_lock());
        const std::vector<std::string> lines = main_log();
        const int reboot = index_of(lines, "MES REBOOT");
        const int stop = index_of(lines, stop_banner(), reboot);
        const int start = index_of(lines, start_banner(), stop);
        EXPECT_GT(stop, reboot);
        EXPECT_GT(start, stop);
        ASSERT_NE(server->core(), nullptr);
        EXPECT_FALSE(server->core()->is_stopped());
        EXPECT_TRUE(server->web_server()->is_started());
    }
    server->stop_final();
}

// ---- Redundancy role ----

TEST_F(ServerTest, ReserveNodeWaitsEvenWithoutAConfiguration) {
    settings("WATCHDOG=0\nRES_ACTIVE=2\n");
    write_file(inst.prog + "conf.xml", broken_conf);
    auto server = make();
    server->start();
    EXPECT_EQ(count_of(main_log(), "ERR NO CONF"), 0);
    // The redundancy decides even without a configuration: the core waits.
    ASSERT_NE(server->reserve_server(), nullptr);
    EXPECT_EQ(fake_reserve::last.mode, 2);
    EXPECT_FALSE(fake_reserve::last.config_loaded);
    EXPECT_FALSE(server->core()->is_stopped());
    EXPECT_TRUE(server->web_server()->is_started());
    EXPECT_EQ(server->reserve_mode(), 2);
    std::string text;
    EXPECT_EQ(server->reserve_text(text), 0);
    EXPECT_EQ(text, "RESERVE SERVER");
    server->stop_final();
    // Without a core no node is a reserve.
    text = "kept";
    EXPECT_EQ(server->reserve_text(text), 1);
    EXPECT_EQ(text, "kept");
}

TEST_F(ServerTest, MainNodeHasNoReserveText) {
    settings(
        "WATCHDOG=0\nRES_ACTIVE=1\nRES_SSLCAFILE=ca.pem\nRES_SSLCERTFILE=main.pem\nRES_SSLKEYFILE=main."
        "key\n");
    write_file(inst.prog + "conf.xml", good_conf);
    auto server = make();
    server->start();
    EXPECT_EQ(server->reserve_mode(), 1);
    // The pair link's TLS files go to the redundancy owner as written.
    EXPECT_EQ(fake_reserve::last.ssl_ca_file, "ca.pem");
    EXPECT_EQ(fake_reserve::last.ssl_cert_file, "main.pem");
    EXPECT_EQ(fake_reserve::last.ssl_key_file, "main.key");
    // The core asks the server, its owner.
    EXPECT_EQ(server->core()->reserve_mode(), 1);
    std::string text = "kept";
    EXPECT_EQ(server->reserve_text(text), 1);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(fake_reserve::last.mode, 1);
    server->stop_final();
}

TEST_F(ServerTest, StartSoonAfterTheLastOneWaitsInsteadOfWorking) {
    write_file(inst.prog + "conf.xml", good_conf);
    fake_reserve::recent = true;
    auto server = make();
    server->start();
    EXPECT_TRUE(server->core()->is_stopped());
    EXPECT_TRUE(server->web_server()->is_started());
    // The stop disarms the timer that would restart the server.
    server->stop_final();
    server.reset();
    EXPECT_EQ(count_of(main_log(), "MES REBOOT"), 0);
}

TEST_F(ServerTest, WithoutRegisteredPartsTheNodeWorksAlone) {
    tm_set_reserve_factory(nullptr);
    tm_set_web_factory(nullptr);
    tm_set_plugin_registry(nullptr, nullptr);
    write_file(inst.prog + "conf.xml", good_conf);
    auto server = make();
    server->start();
    EXPECT_EQ(server->reserve_server(), nullptr);
    EXPECT_EQ(server->web_server(), nullptr);
    ASSERT_NE(server->core(), nullptr);
    EXPECT_FALSE(server->core()->is_stopped());
    // Working: CALC runs.
    EXPECT_GT(tm_core_test::running_threads(*server->core()), 0u);
    EXPECT_EQ(unexpected_errors(main_log()), std::vector<std::string>());
    // The stop stops the core, which writes the values.
    server->stop_final();
    EXPECT_EQ(server->core(), nullptr);
    EXPECT_TRUE(file_exists(tm_path_sigs_db()));
    EXPECT_TRUE(notes().empty());
}

// ---- Requests of the web side ----

TEST_F(ServerTest, ExitRequestNeedsTheWorkersHook) {
    auto server = make();
    EXPECT_EQ(server->request_exit(), 0);
    static int asked;
    asked = 0;
    tm_set_exit_hook([] { ++asked; });
    EXPECT_EQ(server->request_exit(), 1);
    EXPECT_EQ(asked, 1);
}

TEST_F(ServerTest, DatabaseResetRunsAtTheNextStart) {
    write_file(inst.prog + "conf.xml", good_conf);
    write_file(tm_path_sigs_db(), "values");
    // The reset comes before the start re-opens the main log: the log of
    // the program's start-up takes it.
    qvCODE::qv_LogDefault().open(tm_path_main_log_file(true).c_str(), 1000000, 0);
    auto server = make();
    EXPECT_EQ(server->request_db_reset(), 1);
    EXPECT_TRUE(file_exists(tm_path_sigs_db()));
    server->start();
    const std::vector<std::string> lines = main_log();
    EXPECT_EQ(count_of(lines, "MES <.MesDelFile>: deleted file: " + tm_path_sigs_db()), 1);
    EXPECT_LT(index_of(lines, "MES <DbReset>"), index_of(lines, "MES <queConfLoad>"));
    server->stop_final();
    // Once.
    server->start();
    server->stop_final();
    EXPECT_EQ(count_of(main_log(), "MES <DbReset>"), 2);
}

// ---- Disturbance folder ----

TEST_F(ServerTest, DisturbanceCleanerOnlyWhileRecordsAreFetched) {
    settings("WATCHDOG=0\nDIS_FILE_COUNT=8\n");
    write_file(inst.prog + "conf.xml", good_conf);
    // The databases, and the records, on the card.
    ASSERT_TRUE(qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str()));
    auto server = make();
    server->start();
    EXPECT_FALSE(tm_dis_cleaner_start());
    server->stop_final();

    const std::string dis = tm_path_dis_dir();
    for (int i = 0; i < 20; ++i) write_file(dis + "rec" + std::to_string(100 + i), "");
    tm_set_dis_records(true);
    server->start();
    std::set<std::string> files;
    EXPECT_TRUE(tm_test::wait_for(
        [&] {
            files.clear();
            qvCODE::qv_ScanFiles(files, qvCODE::qv_ScanSpec{1, 100, dis, "*"});
            return files.size() == 16;
        },
        3000));
    EXPECT_EQ(*files.begin(), dis + "rec104");
    EXPECT_TRUE(tm_test::wait_for([] { return tm_dis_cleaner_start(); }, 3000));
    EXPECT_TRUE(tm_dis_cleaner_set_limits(1000, 10));
    server->stop_final();
    EXPECT_FALSE(tm_dis_cleaner_start());
    EXPECT_FALSE(tm_dis_cleaner_set_limits(1000, 10));
}

// ---- "TEST THREADS" ----

void* vanishing_thread(void* group) {
    qvCODE::qv_ThreadBegin(static_cast<qvCODE::qv_thread_registry*>(group), "vanishing");
    return nullptr;
}

TEST_F(ServerTest, AThreadThatVanishesStopsTheServerAndAborts) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "thread ids of an emulator";
    write_file(inst.prog + "conf.xml", good_conf);
    const std::regex lost("ERR STOP: THREAD LOST [0-9]+ 'vanishing'");
    const struct {
        const char* name;
        qvCODE::qv_thread_registry* (*group)(tm_server& server);
    } rows[] = {
        {"work group", [](tm_server& s) { return &s.work_group(); }},
        {"runtime core", [](tm_server& s) { return &s.core()->threads; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int status = tm_test::run_in_child(
            [&] {
                auto server = make();
                server->start();
                qvCODE::qv_thread_registry* group = r.group(*server);
                qvCODE::qv_ThreadStart(group, vanishing_thread, group);
                qvCODE::qv_SleepMs(5000);
                _exit(3);
            },
            15000);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);
        const std::vector<std::string> lines = main_log();
        int at = -1;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (std::regex_match(lines[i], lost)) at = static_cast<int>(i);
        }
        ASSERT_GE(at, 0);
        // The server stopped before the abort.
        EXPECT_GT(index_of(lines, stop_banner(), at), at);
        // The server log has it too.
        const std::vector<std::string> own = log_lines(tm_path_log_file("watchdog", false));
        EXPECT_TRUE(std::any_of(own.begin(), own.end(),
                                [&](const std::string& l) { return std::regex_match(l, lost); }));
        std::remove(tm_path_main_log_file(true).c_str());
    }
}

}  // namespace
