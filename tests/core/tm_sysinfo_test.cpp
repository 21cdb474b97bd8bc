// The runtime core's own signals: system and time signals, the time step
// with its clock-jump restart and object restarts, sys.cfg, ntpget, the
// thread log, the device serial and the diagnostics archive.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/i_restart.h"
#include "app/tm_server.h"
#include "core/tm_buff.h"
#include "muParser/muParserBase.h"
#include "qv/qv_time.h"
#include "tests/app/tm_default_log.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_net.h"

using tm_core_test::installation;
using tm_test::write_file;

namespace {

std::string conf(const std::string& in_sigs) {
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + in_sigs + "</ref></REFs>";
}

struct fake_owner : i_restart {
    std::atomic<int> restarts{0};
    int restart() override {
        ++restarts;
        return 0;
    }
    int request_exit() override { return 0; }
    int reserve_text(std::string&) override { return 1; }
    int reserve_mode() override { return 0; }
    int request_db_reset() override { return 1; }
};

// The wall clock of the core under test.
long long fake_now_ms = 0;
long long fake_clock() {
    return fake_now_ms;
}

// The CPU probe's next answers.
double fake_load = 0;
double fake_cpu(qvCODE::qv_cpu_sample&) {
    return fake_load;
}

// The 13 time signals in the order of their index.
const std::vector<std::string> time_names = {"_YEAR",     "_MONTH",   "_DAY",    "_HOUR",  "_MIN",
                                             "_SEC",      "_wDAY",    "_mSEC",   "_ISDST", "_year",
                                             "_MONTHDAY", "_HOURMIN", "_mSECmin"};

// A device the core restarts while it stays not OK.
class watched_dev : public tm_ref_ok {
public:
    watched_dev() : tm_ref_ok(nullptr) {}
    std::string tag() const override { return "watchedDev"; }
    bool restart_on_fail() override { return true; }
    void restart() override { ++restarts; }
    int restarts = 0;
};

class SysInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
        core = inst.core<tm_core_test::recording_core>();
        core->wall_clock = fake_clock;
        core->cpu_probe = fake_cpu;
        core->set_owner(&owner);
        fake_now_ms = qvCODE::qv_DateFromPartsUtc(2024, 3, 5, 14, 7, 9, 250);
        fake_load = 0;
    }
    void TearDown() override {
        core.reset();
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    void load(const std::string& sigs = "<ref tp=\"sig\" a=\"1\" var=\"x\"/>") {
        ASSERT_EQ(core->load_config(conf(sigs), false, false), 1)
            << testing::PrintToString(inst.log().lines("ERR"));
    }
    // What the core was handed since the last call, by signal name.
    std::vector<std::pair<std::string, muDS>> taken() {
        std::vector<std::pair<std::string, muDS>> out;
        for (const tUPD& u : core->take_pushed()) out.emplace_back(u.sig->name, u.value);
        return out;
    }
    // One time step 200 ms after the last one, the wall clock moved by ms.
    void step(long long wall_ms = 0) {
        fake_now_ms += wall_ms;
        now_ns_ += 200000000LL;
        core->time_step(now_ns_);
    }
    // A signal section in which "t" reads the named core signals, so that
    // the load marks them used.
    static std::string reading(const std::vector<std::string>& names) {
        std::string sum;
        for (const std::string& n : names) sum += (sum.empty() ? "" : " + ") + n;
        return "<ref tp=\"sig\" a=\"1\" var=\"x\"/><ref tp=\"sig\" a=\"1\" var=\"t\" sigtp=\"2\" "
               "sigpr=\"1\"><exp>" +
               sum + "</exp></ref>";
    }
    // As CALC applies what the time step pushed.
    void apply(const std::vector<std::pair<std::string, muDS>>& updates) {
        for (const auto& u : updates) core->signals.at(u.first)->value = u.second;
    }

    installation inst;
    fake_owner owner;
    std::unique_ptr<tm_core_test::recording_core> core;
    long long now_ns_ = qvCODE::qv_MonotonicNs();

private:
    std::string saved_tz_;
    bool had_tz_ = false;
};

// ---- The signals ----

TEST_F(SysInfoTest, SystemAndTimeSignalsEnterTheTableWithTheLoad) {
    // "t" reads every time signal: each is a variable of the expressions.
    load(reading(time_names));
    // 2 configured, 13 time and 14 system signals.
    EXPECT_EQ(core->signals.size(), 29u);
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(time_names[i]);
        tm_sig* s = core->find_signal(time_names[i], false);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(core->time_index.at(s), i);
        EXPECT_EQ(s->kind, 1);
        EXPECT_EQ(s->value.value, -1.0);
        EXPECT_EQ(s->unit(), nullptr);
    }
    struct row {
        int index;
        const char* name;
        const char* caption;
        unsigned char kind;
        const char* unit;
    } rows[] = {
        {tm_buff::sys_db_disk_free, "_DB_DISK_FREE", "Свободное место на диске БД (Мб)", 1, "Мб"},
        {tm_buff::sys_rescon, "_RESCON", "Резерв есть", 0, nullptr},
        {tm_buff::sys_cpu, "_CPU", "Загрузка процессора", 1, "%"},
        {tm_buff::sys_sat_use, "_SAT_USE", "Спутников используется", 1, "шт"},
        {tm_buff::sys_tuts, "_TUTS", "Заглушка состояния ТУ", 0, nullptr},
        {tm_buff::sys_ntp_state, "_ntpST", "ntp status: 0-err, 1-sync, 2-61sec, 3-59sec, 4-run", 1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_auto_sig* s = core->system_signal(r.index);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name, r.name);
        EXPECT_EQ(s->caption(), r.caption);
        EXPECT_EQ(s->kind, r.kind);
        EXPECT_EQ(s->unit() ? *s->unit() : std::string("none"), r.unit ? r.unit : "none");
        EXPECT_EQ(core->signals.at(r.name), s);
    }
    EXPECT_EQ(core->system_signal(tm_buff::sys_count), nullptr);
}

TEST_F(SysInfoTest, TimeSignalsNothingReadsAreNotUpdated) {
    load();
    step();
    for (const auto& u : taken()) EXPECT_EQ(core->time_index.count(core->signals.at(u.first)), 0u) << u.first;
}

// ---- The time step ----

TEST_F(SysInfoTest, TimeSignalsAtAFixedInstant) {
    load(reading(time_names));
    step();
    const double expected[13] = {2024, 3, 5, 14, 7, 9, 2, 250, 0, 24, 773, 3591, 9250};
    const auto updates = taken();
    ASSERT_EQ(updates.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        SCOPED_TRACE(updates[i].first);
        EXPECT_EQ(updates[i].first, time_names[i]);
        EXPECT_EQ(updates[i].second.value, expected[i]);
        EXPECT_EQ(updates[i].second.flags, 0u);
        EXPECT_EQ(updates[i].second.time, fake_now_ms);
    }
    // Once CALC took them, only what changed comes again: 300 ms later the
    // milliseconds and their composite.
    apply(updates);
    step(300);
    const auto later = taken();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].first, "_mSEC");
    EXPECT_EQ(later[0].second.value, 550);
    EXPECT_EQ(later[1].first, "_mSECmin");
    EXPECT_EQ(later[1].second.value, 9550);
}

TEST_F(SysInfoTest, OnlyUsedTimeSignalsAndAtMostEvery100ms) {
    load(reading({"_YEAR"}));
    step();
    auto updates = taken();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, "_YEAR");
    // 50 ms after a step nothing happens at all, not even for a value that
    // differs.
    core->signals.at("_YEAR")->value.value = 0;
    core->time_step(now_ns_ + 50000000LL);
    EXPECT_TRUE(taken().empty());
    step();
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(SysInfoTest, ClockJumpBeyondTheSettingRestartsOnce) {
    tm_default_log log(inst.tmp.file("main.log"));
    tm_test_catalog catalogue("queTmCorDetect=Коррекция времени\n", "{}");
    write_file(inst.prog + "sys.cfg", "SYS_TIMESYNC_REBOOT=10\n");
    load();
    core->load_sys_cfg();
    step(9000);
    EXPECT_EQ(owner.restarts, 0);
    step(-9000);
    EXPECT_EQ(owner.restarts, 0);
    const long long before = fake_now_ms;
    step(11000);
    EXPECT_EQ(owner.restarts, 1);
    std::string old_text;
    std::string new_text;
    EXPECT_EQ(log.count("WAR Коррекция времени: " +
                        qvCODE::qv_DateToText(old_text, "\r\nold %Y.%m.%d %H:%M:%S", before) +
                        qvCODE::qv_DateToText(new_text, "\r\nnew %Y.%m.%d %H:%M:%S", fake_now_ms)),
              1);
    // The new time is the reference from now on.
    step();
    step(1000);
    EXPECT_EQ(owner.restarts, 1);
    // Backwards as well.
    step(-20000);
    EXPECT_EQ(owner.restarts, 2);
}

TEST_F(SysInfoTest, ClockIsNotWatchedWithoutTheSetting) {
    write_file(inst.prog + "sys.cfg", "SYS_TIMESYNC_REBOOT=0\n");
    load();
    core->load_sys_cfg();
    step(3600000);
    step(-7200000);
    EXPECT_EQ(owner.restarts, 0);
}

TEST_F(SysInfoTest, TimeSettingsOfSysCfg) {
    struct row {
        const char* name;
        const char* file;  // null: no file
        int source;
        int reboot;
        const char* text;
    } rows[] = {
        {"no file", nullptr, 2, 0, "<queTimeSyncSrc>: source of time - IEC protocol."},
        {"source missing", "X=1\n", 2, 0, "<queTimeSyncSrc>: source of time - IEC protocol."},
        {"source 1", "SYS_TIMESYNC_SOURCE=1\n", 1, 0, "<queTimeSyncSrc>: source of time - NTP GPS."},
        {"reboot 30", "SYS_TIMESYNC_SOURCE=2\nSYS_TIMESYNC_REBOOT=30\n", 2, 30,
         "<queTimeSyncSrc>: source of time - IEC protocol. <queTimeSyncReboot>: Reboot if time correction is "
         "more than 30 seconds."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove((inst.prog + "sys.cfg").c_str());
        if (r.file) write_file(inst.prog + "sys.cfg", r.file);
        auto c = inst.core();
        c->wall_clock = fake_clock;
        c->load_sys_cfg();
        EXPECT_EQ(c->timesync_source, r.source);
        EXPECT_EQ(c->timesync_reboot_s, r.reboot);
        EXPECT_EQ(c->last_wall, fake_now_ms);
        EXPECT_TRUE(inst.log().has("MES <queCfgSysLoad>: Loading " + inst.prog + "sys.cfg"));
        EXPECT_TRUE(inst.log().has(std::string("MES ") + r.text));
        EXPECT_TRUE(inst.log().lines("ERR").empty());
        // Read only, never written.
        EXPECT_EQ(tm_test::file_exists(inst.prog + "sys.cfg"), r.file != nullptr);
    }
}

TEST_F(SysInfoTest, ObjectsThatStayNotOkAreRestartedOnce) {
    load();
    watched_dev dev;
    watched_dev recovered;
    core->bad_restart_s = 300;
    core->watch[&dev] = fake_now_ms;
    core->watch[&recovered] = fake_now_ms;
    step(299000);
    EXPECT_EQ(dev.restarts, 0);
    core->note_ok_change(true, &recovered);
    step(1000);
    EXPECT_EQ(dev.restarts, 1);
    EXPECT_EQ(core->watch.count(&dev), 0u);
    step(600000);
    EXPECT_EQ(dev.restarts, 1);
    EXPECT_EQ(recovered.restarts, 0);
}

TEST_F(SysInfoTest, CpuLoadAboutOnceASecondAndOnlyAbove0) {
    load();
    struct row {
        double load;
        bool pushed;
    } rows[] = {{0, false}, {-1, false}, {-3, false}, {42.5, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.load);
        fake_load = r.load;
        now_ns_ += 1000000000LL;
        core->time_step(now_ns_);
        const auto updates = taken();
        ASSERT_EQ(updates.size(), r.pushed ? 1u : 0u);
        if (r.pushed) {
            EXPECT_EQ(updates[0].first, "_CPU");
            EXPECT_EQ(updates[0].second.value, 42.5);
            EXPECT_EQ(updates[0].second.time, fake_now_ms);
        }
    }
    // Steps within the 970 ms take no sample.
    for (int i = 0; i < 4; ++i) step();
    EXPECT_TRUE(taken().empty());
    step();
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(SysInfoTest, ReserveLinkOnEveryTenthStep) {
    // An expression reads it, so the load has the time step update it.
    load(reading({"_RESCON"}));
    {
        tm_rlock l(&core->reserve_mutex);
        core->reserve_state[1] = 2;
    }
    step();
    auto updates = taken();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, "_RESCON");
    EXPECT_EQ(updates[0].second.value, 1.0);
    core->system_signal(tm_buff::sys_rescon)->value.value = 1.0;
    {
        tm_rlock l(&core->reserve_mutex);
        core->reserve_state[1] = 1;
    }
    for (int i = 0; i < 9; ++i) step();
    EXPECT_TRUE(taken().empty());
    step();
    updates = taken();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].second.value, 0.0);
}

// ---- ntpget ----

// One UDP socket on a free loopback port that answers each query with a
// synchronised server reply.
struct ntp_daemon {
    int fd = -1;
    int port = 0;
    std::atomic<bool> done{false};
    std::atomic<int> queries{0};
    std::thread thread;

    ntp_daemon() {
        fd = tm_test::udp_on_loopback(port);
        thread = std::thread([this] {
            while (!done) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                uint8_t buf[512];
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len) <= 0)
                    continue;
                ++queries;
                uint8_t reply[48] = {0x24};
                sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        });
    }
    ~ntp_daemon() {
        done = true;
        thread.join();
        close(fd);
    }
};

TEST_F(SysInfoTest, NtpgetReportsTheDaemonsState) {
    struct row {
        const char* name;
        bool daemon;
        double state;
    } rows[] = {{"synchronised daemon", true, 1}, {"no daemon", false, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = inst.core<tm_core_test::recording_core>();
        c->wall_clock = fake_clock;
        ASSERT_EQ(
            c->load_config(conf("<ref tp=\"sig\" a=\"1\" var=\"x\"><exp>_ntpST</exp></ref>"), false, false),
            1);
        std::unique_ptr<ntp_daemon> daemon(r.daemon ? new ntp_daemon : nullptr);
        c->ntp_port = daemon ? daemon->port : 1;
        c->start(false);
        std::vector<tUPD> got;
        EXPECT_TRUE(tm_test::wait_for(
            [&] {
                for (const tUPD& u : c->take_pushed()) {
                    if (u.sig->name == "_ntpST") got.push_back(u);
                }
                return !got.empty();
            },
            3000));
        {
            tm_rlock l(&c->threads.lock);
            bool named = false;
            for (const auto& t : c->threads.threads) named = named || t.second == "ntpget";
            EXPECT_TRUE(named);
        }
        c->stop();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sig->name, "_ntpST");
        EXPECT_EQ(got[0].value.value, r.state);
        EXPECT_EQ(got[0].value.time, fake_now_ms);
        std::vector<std::string> errors;
        for (const std::string& l : inst.log().lines("ERR")) {
            if (l.compare(0, 8, "ntpget: ") == 0) errors.push_back(l);
        }
        EXPECT_EQ(errors.size(), r.daemon ? 0u : 1u);
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].compare(0, 9, "ntpget: ."), 0);
        }
    }
}

// Without a use for "_ntpST" nothing asks the daemon, and a missing daemon
// is no error. The first turn asks before the thread looks at the stop, so
// a core stopped at once after its START shows what it would do.
TEST_F(SysInfoTest, NtpgetAsksOnlyWhileSomethingReadsItsState) {
    const struct {
        const char* name;
        const char* sig;
        bool daemon;
        int queries;
        size_t errors;
    } rows[] = {
        {"read by an expression", "<ref tp=\"sig\" a=\"1\" var=\"x\"><exp>_ntpST</exp></ref>", true, 1, 0},
        {"read by nobody", "<ref tp=\"sig\" a=\"1\" var=\"x\"/>", true, 0, 0},
        {"read by nobody, no daemon", "<ref tp=\"sig\" a=\"1\" var=\"x\"/>", false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = inst.core<tm_core_test::recording_core>();
        ASSERT_EQ(c->load_config(conf(r.sig), false, false), 1);
        std::unique_ptr<ntp_daemon> daemon(r.daemon ? new ntp_daemon : nullptr);
        c->ntp_port = daemon ? daemon->port : 1;
        c->start(false);
        c->stop();
        if (daemon) {
            EXPECT_EQ(daemon->queries, r.queries);
        }
        int states = 0;
        for (const tUPD& u : c->take_pushed()) states += u.sig->name == "_ntpST";
        EXPECT_EQ(states, r.queries);
        std::vector<std::string> errors;
        for (const std::string& l : inst.log().lines("ERR")) {
            if (l.compare(0, 8, "ntpget: ") == 0) errors.push_back(l);
        }
        EXPECT_EQ(errors.size(), r.errors);
    }
}

// ---- Thread log ----

TEST(ThreadLog, LinesCarryTheKernelThreadId) {
    tm_test::temp_dir dir;
    tm_core_test::log_view view;
    ASSERT_TRUE(tm_threads_log().open(dir.file("tm_threads.log").c_str(), 10000, 0));
    qvCODE::qv_LogAddView(tm_threads_log().file_path(), &view);
    tm_threads_log_line("work_start-------------");
    int id = 0;
    std::thread([&] {
        id = qvCODE::qv_GetTid();
        tm_threads_log_line("other");
    }).join();
    qvCODE::qv_LogRemoveView(tm_threads_log().file_path(), &view);
    tm_threads_log().close();
    char expected[64];
    std::snprintf(expected, sizeof expected, "MES %6d work_start-------------", qvCODE::qv_GetTid());
    EXPECT_TRUE(view.has(expected));
    std::snprintf(expected, sizeof expected, "MES %6d other", id);
    EXPECT_TRUE(view.has(expected));
}

// ---- Device serial ----

TEST(DeviceSerial, OneWord) {
    struct row {
        const char* name;
        const char* raw;
        const char* word;
    } rows[] = {
        {"outer blanks and inner blank and tab", "  AB12 CD34\tEF56\n", "AB12-CD34-EF56"},
        {"as it is", "SN-0042", "SN-0042"},
        {"only white space", " \t\r\n\v", ""},
        {"empty", "", ""},
        {"inner line ends", "A\r\nB", "A--B"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_serial_one_word(r.raw), r.word);
    }
}

// A fw_printenv that prints what its file says, first on PATH.
class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        write_file(dir.file("fw_printenv"), "#!/bin/sh\n[ \"$1 $2\" = \"-n serial\" ] || exit 3\ncat " +
                                                dir.file("answer") + " 2>/dev/null\n");
        chmod(dir.file("fw_printenv").c_str(), 0755);
        setenv("PATH", (dir.path() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    tm_test::temp_dir dir;

private:
    std::string saved_path_;
};

TEST_F(SerialTest, ReadThroughAPipeAndKeptForLaterReads) {
    // In a child: the kept serial belongs to the process.
    const int status = tm_test::run_in_child([&] {
        tm_default_log log(dir.file("main.log"));
        std::string out = "unchanged";
        if (tm_read_device_serial(out)) _exit(10);
        if (out != "unchanged") _exit(11);
        if (log.count_prefix("ERR read SN") != 1) _exit(12);
        write_file(dir.file("answer"), "  AB12 CD34\tEF56\n");
        if (!tm_read_device_serial(out) || out != "  AB12 CD34\tEF56\n") _exit(13);
        std::remove(dir.file("answer").c_str());
        out.clear();
        if (!tm_read_device_serial(out) || out != "  AB12 CD34\tEF56\n") _exit(14);
        write_file(dir.file("answer"), "NEW\n");
        if (!tm_read_device_serial(out) || out != "NEW\n") _exit(15);
        // No file of the serial is left anywhere.
        if (tm_test::file_exists(dir.file("mimn"))) _exit(16);
        if (tm_device_serial() != "NEW") _exit(17);
        std::remove(dir.file("answer").c_str());
        if (tm_device_serial() != "NEW") _exit(18);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SerialTest, MissingCommandIsReported) {
    const int status = tm_test::run_in_child([&] {
        tm_default_log log(dir.file("main.log"));
        setenv("PATH", "/no/such/folder", 1);
        std::string out;
        if (tm_read_device_serial(out)) _exit(10);
        if (log.count_prefix("ERR call system") != 1) _exit(11);
        if (tm_device_serial() != "") _exit(12);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Diagnostics archive ----

class DiagArchive : public ::testing::Test {
protected:
    // The names in the archive, as tar lists them.
    std::vector<std::string> listing(const std::string& archive) {
        const std::string out = inst.tmp.file("list.txt");
        const std::string command = "tar -tzf '" + archive + "' > '" + out + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return {};
        std::vector<std::string> names;
        std::string text = tm_test::read_file(out);
        size_t from = 0;
        for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
            names.push_back(text.substr(from, at - from));
        return names;
    }
    static bool holds(const std::vector<std::string>& names, const std::string& end) {
        for (const std::string& n : names) {
            if (n.size() >= end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0) return true;
        }
        return false;
    }

    installation inst;
};

TEST_F(DiagArchive, PacksLogsAndConfigurationWithoutAShell) {
    if (qvCODE::qv_FindProgram("tar").empty() || qvCODE::qv_FindProgram("gzip").empty())
        GTEST_SKIP() << "no tar or gzip";
    auto core = inst.core();
    write_file(tm_path_logs_dir(false) + "kept.log", "persistent\n");
    write_file(tm_path_logs_dir(true) + "main.log", "temporary\n");
    write_file(tm_path_conf_dir() + "conf.xml", "<REFs/>");
    write_file(tm_path_conf_dir() + "all.cfg", "X=1\n");
    write_file(tm_path_conf_dir() + "not_packed.txt", "x");
    // Names a shell would run: they would leave "pwned" in the current folder.
    const std::string marker = "pwned";
    std::remove(marker.c_str());
    write_file(tm_path_conf_dir() + "a;touch " + marker + ";.xml", "x");
    write_file(tm_path_conf_dir() + "$(touch " + marker + ").cfg", "x");
    // Older archives beyond ten are cleaned away first.
    for (int i = 0; i < 12; ++i)
        write_file(tm_path_logarh_dir() + "logarh0" + std::to_string(10 + i) + ".tar.gz", "");

    std::string name;
    ASSERT_TRUE(core->make_diag_archive(name));
    EXPECT_EQ(name.compare(0, 6, "logarh"), 0);
    EXPECT_EQ(name.size(), std::string("logarh240305_140709.tar.gz").size());
    const std::string archive = tm_path_logarh_dir() + name;
    EXPECT_TRUE(tm_test::file_exists(archive));
    EXPECT_FALSE(tm_test::file_exists(marker));

    const std::vector<std::string> names = listing(archive);
    EXPECT_TRUE(holds(names, "/kept.log"));
    EXPECT_TRUE(holds(names, "/main.log"));
    EXPECT_TRUE(holds(names, "/conf.xml"));
    EXPECT_TRUE(holds(names, "/all.cfg"));
    EXPECT_TRUE(holds(names, "a;touch " + marker + ";.xml"));
    EXPECT_TRUE(holds(names, "$(touch " + marker + ").cfg"));
    EXPECT_TRUE(holds(names, "/dmesg.log"));
    EXPECT_FALSE(holds(names, "not_packed.txt"));
    // The scratch files are gone; the archive folder keeps at most ten files.
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_root() + "dmesg.log"));
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_dir() + name));
    std::set<std::string> kept;
    qvCODE::qv_ScanFiles(kept, qvCODE::qv_ScanSpec{1, 100, tm_path_logarh_dir(), "*"});
    EXPECT_LE(kept.size(), 11u);
    EXPECT_TRUE(kept.count(archive));
    // The list of packed files went into the "logarh" log.
    EXPECT_NE(tm_test::read_file(tm_path_logarh_log()).find("kept.log"), std::string::npos);
}

TEST_F(DiagArchive, RefusedInATemporaryRootOthersMayWriteTo) {
    auto core = inst.core();
    const std::string root = tm_path_temp_root();
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    std::string name = "unchanged";
    EXPECT_FALSE(core->make_diag_archive(name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_NE(tm_test::read_file(tm_path_logarh_log()).find("is writable by others"), std::string::npos);
    chmod(root.c_str(), 0700);
}

}  // namespace
