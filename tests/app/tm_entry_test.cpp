#include "app/tm_entry.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

extern char** environ;

using namespace qvCODE;
using tm_test::count_of;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::wait_for;
using tm_test::write_file;

namespace {

#if defined(__SANITIZE_THREAD__)
const bool under_tsan = true;
#else
const bool under_tsan = false;
#endif

long now_ms() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// True while the process exists and is no zombie.
bool alive(int pid) {
    if (pid <= 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) return false;
    return stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// A process of the test's own that lives until it is killed.
int start_sleeper() {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// An installation in a temporary folder: the program "tm_gateway" in inst/
// with an html/ folder, its temporary root ram/ and its memory card card/.
struct install_dir {
    install_dir() {
        EXPECT_TRUE(qv_MkDirs((inst + "html/").c_str()));
        write_file(inst + "pars_default.json",
                   "{\"dirs\": {\"TMP\": \"" + ram + "\", \"DB\": \"" + tmp.path() + "/card/\"}}");
    }
    std::string log(int process) const {
        return read_file(inst + "logs/tm_gateway_" + std::to_string(process) + ".log");
    }
    std::string main_log() const { return read_file(ram + "logs/tm_gateway.log"); }
    std::string pid_path() const { return ram + "tm_gateway.pid"; }

    tm_test::temp_dir tmp;
    const std::string inst = tmp.path() + "/inst/";
    const std::string ram = tmp.path() + "/ram/";
};

// ---- Pieces of the shell in this process (also under emulation) ----

// The shell's globals point at the installation for one test; the program's
// own are restored at the end.
struct ShellPieces : ::testing::Test {
    void SetUp() override {
        saved_exe_ = qv_GetExePath();
        saved_pid_path_ = tm_pid_file_path();
        qv_SetExePath((dir_.inst + "tm_gateway").c_str());
        tm_paths::reset();
        tm_pid_file_path() = dir_.pid_path();
        qv_MkDirs(dir_.ram.c_str());
    }
    void TearDown() override {
        tm_pid_file_path() = saved_pid_path_;
        qv_SetExePath(saved_exe_.c_str());
        tm_paths::reset();
    }

    // Runs the program in service mode in a forked child with worker as its
    // worker; the child's wait status.
    int run_service(int (*worker)()) {
        return tm_test::run_in_child(
            [worker] {
                tm_main_program program;
                program.worker = worker;
                char name[] = "tm_gateway";
                char mode[] = "service";
                char* argv[] = {name, mode, nullptr};
                _exit(tm_main(2, argv, program));
            },
            10000);
    }

    install_dir dir_;
    std::string saved_exe_;
    std::string saved_pid_path_;
};

TEST_F(ShellPieces, OnlyALiveProcessOfThisProgramCountsAsTheDaemon) {
    const int dead = start_sleeper();
    kill(dead, SIGKILL);
    waitpid(dead, nullptr, 0);
    const int me = getpid();
    struct row {
        const char* name;
        const char* content;  // null: no file
        int expected;
    };
    const std::string own = std::to_string(me);
    const std::string own_nl = own + "\n";
    const std::string dead_text = std::to_string(dead);
    const std::string foreign = std::to_string(getppid());
    const row rows[] = {
        {"no file", nullptr, 0},
        {"this process", own.c_str(), me},
        {"with a line feed", own_nl.c_str(), me},
        {"dead process", dead_text.c_str(), 0},
        {"another program", foreign.c_str(), 0},
        {"empty", "", 0},
        {"text", "abc", 0},
        {"zero", "0", 0},
        {"minus one (every process)", "-1", 0},
        {"negative", "-7", 0},
        {"beyond an int", "4294967297", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        unlink(dir_.pid_path().c_str());
        if (r.content) write_file(dir_.pid_path(), r.content);
        EXPECT_EQ(tm_pid_file_daemon(), r.expected);
        EXPECT_EQ(tm_wait_pid_file_removed(0), r.expected == 0);
    }
}

TEST_F(ShellPieces, WorkerSignalsCrashesAndDescriptorLimit) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const bool may_set_limit = geteuid() == 0 || limit.rlim_max >= 10240;
    struct row {
        const char* name;
        int (*worker)();
        int exit_code;
        std::vector<std::string> log_has;
    };
    const row rows[] = {
        {"stop signal",
         [] { return kill(getpid(), SIGTERM) == 0 && tm_worker_wait_stop() == SIGTERM ? 2 : 9; },
         2,
         {"Stop on signal: " + tm_signal_text(SIGTERM), "------ Stop "}},
        {"user signal stops too",
         [] { return kill(getpid(), SIGUSR2) == 0 && tm_worker_wait_stop() == SIGUSR2 ? 2 : 9; },
         2,
         {"Stop on signal: " + tm_signal_text(SIGUSR2)}},
        {"segmentation fault",
         [] {
             raise(SIGSEGV);
             return 9;
         },
         1,
         {"-------- EMERGENCY COMPLETION -------------------------------- ",
          ", Signal: " + tm_signal_text(SIGSEGV), "\n backtrace not supported"}},
        {"abort",
         []() -> int { abort(); },
         1,
         {"-------- EMERGENCY COMPLETION", ", Signal: " + tm_signal_text(SIGABRT)}},
        {"broken pipe is no crash",
         [] {
             raise(SIGPIPE);
             return 2;
         },
         2,
         {}},
        {"any exit status passes", [] { return 3; }, 3, {}},
        {"descriptor limit",
         [] {
             rlimit l;
             return getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur == 10240 && l.rlim_max == 10240 ? 2 : 9;
         },
         may_set_limit ? 2 : 9,
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // ThreadSanitizer halts on the crash handler's logging, which is not
        // async-signal-safe (the handler's alarm covers what that risks).
        if (under_tsan && r.exit_code == 1) continue;
        unlink((dir_.inst + "logs/tm_gateway_3.log").c_str());
        const int status = run_service(r.worker);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), r.exit_code);
        const std::string log = dir_.log(3);
        EXPECT_EQ(count_of(log, "------ Start "), 1u) << log;
        for (const std::string& part : r.log_has)
            EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    }
    EXPECT_FALSE(file_exists(dir_.pid_path())) << "service mode writes no PID file";
}

// Whoever writes to a log with this listener holds the log's lock for good.
struct stuck_view : i_log_view {
    void line(const std::string&) override {
        for (;;) sleep(1);
    }
    void closed() override {}
};

TEST_F(ShellPieces, CrashHandlerThatCannotLogStillEndsTheWorker) {
    if (under_tsan) GTEST_SKIP() << "ThreadSanitizer halts on the crash handler's logging";
    const long before = now_ms();
    const int status = run_service([] {
        static stuck_view view;
        qv_LogAddView(tm_process_log().file_path(), &view);
        std::thread([] { tm_log_mes("held"); }).detach();
        usleep(100 * 1000);
        raise(SIGSEGV);
        return 9;
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << status;
    EXPECT_LT(now_ms() - before, 5000);
}

TEST_F(ShellPieces, CataloguesAreCreatedWhenMissing) {
    const int status = tm_test::run_in_child([this] {
        std::string text;
        const bool json = (tm_load_catalogue(), tm_load_catalogue_json(text));
        const std::string loc = dir_.inst + "html/loc/";
        bool ok = !json && read_file(loc + "curloc") == "RU" && read_file(loc + "svr_RU.cfg") == "# RU" &&
                  file_exists(loc + "svr_RU.json") &&
                  text == "Loading localization\n" + loc + "svr_RU.json\n";
        // Another locale with a table in place.
        write_file(loc + "curloc", "EN");
        write_file(loc + "svr_EN.cfg", ".tmServer=Gateway\n");
        write_file(loc + "svr_EN.json", "{\"DbReset\": \"reset\", \"DbReset\": \"again\"}");
        tm_load_catalogue();
        ok = ok && tm_load_catalogue_json(text) && qv_LocStr().lang() == "EN" &&
             tm_catalog_text(qv_LocStr(), ".tmServer") == "Gateway" &&
             qv_LocMsg().text("DbReset", "") == "reset" && text.find(" repeat DbReset") != std::string::npos;
        // Broken JSON: the table stays empty and the report says where.
        write_file(loc + "svr_EN.json", "{\"a\": ");
        ok = ok && !tm_load_catalogue_json(text) && text.find("json: pos") != std::string::npos &&
             qv_LocMsg().text("DbReset", "d") == "<DbReset>: d";
        _exit(ok ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ShellTexts, SignalAndErrorTexts) {
    EXPECT_EQ(tm_signal_text(SIGTERM), std::to_string(SIGTERM) + ": " + strsignal(SIGTERM));
    errno = ENOENT;
    EXPECT_EQ(tm_saved_errno_text(true), "(" + std::to_string(ENOENT) + ") " + std::strerror(ENOENT));
    errno = EACCES;
    EXPECT_EQ(tm_saved_errno_text(false), "(" + std::to_string(ENOENT) + ") " + std::strerror(ENOENT));
}

// ---- The program as real processes ----

struct run_result {
    int status = -1;  // wait status; -1 when it did not end in time
    std::string out;  // standard output and error
};

// Runs tm_fake_gateway, tm_gateway's entry with a fake server, on an
// installation of its own. The test process is the subreaper of what it
// starts, so a daemon's supervisor becomes its child when the launcher ends
// and its exit status can be collected; whatever is left at the end is
// killed by the ids the test saw.
class ShellProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        env_ = {{"TM_FAKE_INSTALL", dir_.inst},
                {"TM_FAKE_RESTART_MS", "200"},
                {"TM_FAKE_STOP_LIMIT_MS", "5000"},
                {"TM_FAKE_STOP_WAIT_MS", "8000"}};
        // The crash handler's logging is no fault to halt on in the programs
        // (see CrashHandlerThatCannotLogStillEndsTheWorker).
        const char* tsan = std::getenv("TSAN_OPTIONS");
        env_["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":report_signal_unsafe=0";
    }
    void TearDown() override {
        if (tm_test::under_emulation()) return;
        const int daemon = pid_file();
        if (daemon > 0) supervisors_.push_back(daemon);
        for (int pid : supervisors_)
            if (alive(pid) && is_fake(pid)) kill(-pid, SIGKILL);
        for (int pid : workers())
            if (alive(pid) && is_fake(pid)) kill(pid, SIGKILL);
        for (int pid : children_)
            if (alive(pid)) kill(pid, SIGKILL);
        // Reap everything that ended here, the reparented daemons too.
        wait_for([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 3000);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    static bool is_fake(int pid) {
        char buf[4096];
        const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
        return n > 0 && std::string(buf, static_cast<size_t>(n)).find("tm_fake") != std::string::npos;
    }

    // Starts the program with args; standard output and error go to a file of
    // the test (out_path), standard input comes from in_fd (or /dev/null).
    int spawn(const std::vector<std::string>& args, const std::string& out_path, int in_fd = -1,
              int mask = -1) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name.compare(0, 8, "TM_FAKE_") != 0 && !env_.count(name)) env_text.push_back(entry);
        }
        for (const auto& kv : env_) env_text.push_back(kv.first + "=" + kv.second);
        std::vector<char*> envp;
        for (std::string& s : env_text) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::vector<std::string> arg_text = {program_};
        arg_text.insert(arg_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : arg_text) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
            dup2(out, 1);
            dup2(out, 2);
            dup2(in, 0);
            if (mask >= 0) umask(static_cast<mode_t>(mask));
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        children_.push_back(pid);
        return pid;
    }
    // Runs a command that ends by itself (within 15 s).
    run_result run(const std::vector<std::string>& args, int mask = -1) {
        const std::string out = dir_.tmp.file("out" + std::to_string(++runs_));
        const int pid = spawn(args, out, -1, mask);
        run_result r;
        int status = 0;
        if (wait_exit(pid, 15000, status)) r.status = status;
        r.out = read_file(out);
        return r;
    }
    static bool wait_exit(int pid, int limit_ms, int& status) {
        return wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
    }
    static bool exited_with(const run_result& r, int code) {
        return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
    }

    int pid_file() const { return std::atoi(read_file(dir_.pid_path()).c_str()); }
    // Workers in the order the supervisor logged their starts.
    std::vector<int> workers() const {
        std::vector<int> ids;
        const std::string log = dir_.log(2);
        const std::string mark = "Started process 3 (";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            ids.push_back(std::atoi(log.c_str() + at + mark.size()));
        return ids;
    }
    // Waits until n workers have blocked their stop signals.
    bool ready(size_t n) const {
        return wait_for([&] { return count_of(dir_.log(3), "fake worker ready") >= n; }, 5000);
    }
    bool log_has(int process, const std::string& text) const {
        return wait_for([&] { return dir_.log(process).find(text) != std::string::npos; }, 3000);
    }
    std::string line(const char* command) const { return program_ + " " + command + "\n"; }

    // "start", then the supervisor with its first worker ready; the supervisor's id.
    int start_daemon() {
        const size_t workers_ready = count_of(dir_.log(3), "fake worker ready");
        const run_result r = run({"start"});
        EXPECT_TRUE(exited_with(r, 0)) << r.status;
        EXPECT_EQ(r.out, line("start"));
        EXPECT_TRUE(wait_for([&] { return alive(pid_file()) && is_fake(pid_file()); }, 3000));
        const int sup = pid_file();
        supervisors_.push_back(sup);
        EXPECT_TRUE(ready(workers_ready + 1));
        return sup;
    }
    // "stop", then the supervisor gone with status 0, its PID file with it.
    void stop_daemon(int sup) {
        const run_result r = run({"stop"});
        EXPECT_TRUE(exited_with(r, 0)) << r.status;
        EXPECT_EQ(r.out, line("stop"));
        EXPECT_FALSE(file_exists(dir_.pid_path()));
        int status = 0;
        EXPECT_TRUE(wait_exit(sup, 3000, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // SIGTERM to the supervisor; its PID file must stay while the worker
    // runs, and go with the supervisor's end (status 0).
    void term_and_watch(int sup, int worker) {
        kill(sup, SIGTERM);
        bool file_kept = true;
        for (int i = 0; i < 400 && alive(worker); ++i) {
            file_kept = file_kept && pid_file() == sup;
            usleep(10 * 1000);
        }
        EXPECT_FALSE(alive(worker));
        EXPECT_TRUE(file_kept) << "the PID file went while the worker still ran";
        int status = 0;
        ASSERT_TRUE(wait_exit(sup, 3000, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(file_exists(dir_.pid_path()));
    }

    install_dir dir_;
    std::map<std::string, std::string> env_;
    std::string program_ = TM_FAKE_GATEWAY;
    std::vector<int> supervisors_;
    std::vector<int> children_;
    int runs_ = 0;
};

TEST_F(ShellProcesses, StartStopAndRestartThroughThePidFile) {
    run_result r = run({"stop"});
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(r.out, line("is not running"));

    const int sup = start_daemon();
    r = run({"start"});
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(r.out, line("is already running"));
    EXPECT_EQ(pid_file(), sup);
    ASSERT_EQ(workers().size(), 1u);
    const int first = workers()[0];

    r = run({"restart"});
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(r.out, line("restart"));
    ASSERT_TRUE(ready(2));
    ASSERT_EQ(workers().size(), 2u);
    const int second = workers()[1];
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(alive(second));
    EXPECT_EQ(pid_file(), sup) << "the supervisor stays and keeps its PID file";

    stop_daemon(sup);
    EXPECT_FALSE(alive(second));
    const std::string l1 = dir_.log(1);
    const std::string l2 = dir_.log(2);
    const std::string l3 = dir_.log(3);
    for (const std::string& part : {std::string("------ Start "), std::string("Success")})
        EXPECT_NE(l1.find(part), std::string::npos) << part << "\n" << l1;
    for (const std::string& part :
         {"PID-file created(" + std::to_string(sup) + "): " + dir_.pid_path(),
          std::string("Start process 3."), "Signal received " + tm_signal_text(SIGHUP),
          "Signal received " + tm_signal_text(SIGTERM), std::string("Process 3 ended."),
          "------ Stop " + std::to_string(sup)})
        EXPECT_NE(l2.find(part), std::string::npos) << part << "\n" << l2;
    EXPECT_EQ(count_of(l3, "Stop on signal: " + tm_signal_text(SIGTERM)), 2u) << l3;
    EXPECT_NE(l3.find("------ Stop " + std::to_string(second)), std::string::npos) << l3;
    EXPECT_NE(dir_.main_log().find("Loading parameters"), std::string::npos);
}

TEST_F(ShellProcesses, RestartWithoutADaemonStartsOne) {
    const run_result r = run({"restart"});
    EXPECT_TRUE(exited_with(r, 0));
    EXPECT_EQ(r.out, line("is not running") + line("start"));
    ASSERT_TRUE(wait_for([&] { return alive(pid_file()) && is_fake(pid_file()); }, 3000));
    const int sup = pid_file();
    supervisors_.push_back(sup);
    ASSERT_TRUE(ready(1));
    stop_daemon(sup);
}

TEST_F(ShellProcesses, StaleOrForeignPidFileCountsAsAbsent) {
    const int stranger = start_sleeper();
    children_.push_back(stranger);
    const int dead = start_sleeper();
    kill(dead, SIGKILL);
    waitpid(dead, nullptr, 0);
    struct row {
        const char* name;
        std::string content;
    };
    const row rows[] = {
        {"dead process", std::to_string(dead)},
        {"another program", std::to_string(stranger)},
        {"garbage", "tm_gateway"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        qv_MkDirs(dir_.ram.c_str());
        write_file(dir_.pid_path(), c.content);
        const run_result r = run({"stop"});
        EXPECT_TRUE(exited_with(r, 0));
        EXPECT_EQ(r.out, line("is not running"));
        EXPECT_TRUE(alive(stranger)) << "stop signalled a process of another program";
        const int sup = start_daemon();
        EXPECT_NE(std::to_string(sup), c.content);
        stop_daemon(sup);
    }
}

TEST_F(ShellProcesses, CrashedWorkerLogsTheEmergencyAndIsReplacedAfterFiveSeconds) {
    env_.erase("TM_FAKE_RESTART_MS");
    const int sup = start_daemon();
    const int first = workers().at(0);
    const long killed_at = now_ms();
    kill(first, SIGSEGV);
    EXPECT_TRUE(log_has(3, "-------- EMERGENCY COMPLETION -------------------------------- "));
    EXPECT_TRUE(log_has(2, "Process 3 ended and requires a restart."));
    ASSERT_TRUE(wait_for([&] { return workers().size() == 2; }, 8000));
    const long delay = now_ms() - killed_at;
    EXPECT_GE(delay, 4900);
    EXPECT_LE(delay, 7500);
    const std::string l3 = dir_.log(3);
    EXPECT_NE(l3.find("\n Addr:"), std::string::npos) << l3;
    EXPECT_NE(l3.find(", Signal: " + tm_signal_text(SIGSEGV)), std::string::npos) << l3;
    EXPECT_NE(l3.find("\n backtrace not supported"), std::string::npos) << l3;
    ASSERT_TRUE(ready(2));
    EXPECT_EQ(pid_file(), sup);
    stop_daemon(sup);
}

TEST_F(ShellProcesses, WorkerKilledBySignalIsReplaced) {
    const int sup = start_daemon();
    kill(workers().at(0), SIGKILL);
    ASSERT_TRUE(ready(2));
    EXPECT_EQ(workers().size(), 2u);
    EXPECT_TRUE(log_has(2, "Process 3 ended with a signal " + tm_signal_text(SIGKILL)));
    EXPECT_TRUE(log_has(2, "Process 3 ended unexpectedly."));
    stop_daemon(sup);
}

TEST_F(ShellProcesses, PausedWorkerIsNoEndedWorker) {
    const int sup = start_daemon();
    const int worker = workers().at(0);
    kill(worker, SIGSTOP);
    EXPECT_TRUE(log_has(2, "Process 3 is paused by a signal " + tm_signal_text(SIGSTOP)));
    usleep(600 * 1000);  // three restart delays
    EXPECT_EQ(workers().size(), 1u) << "a second worker next to the paused one";
    kill(worker, SIGCONT);
    usleep(100 * 1000);
    EXPECT_EQ(workers().size(), 1u);
    EXPECT_TRUE(alive(worker));
    stop_daemon(sup);
    EXPECT_FALSE(alive(worker));
}

TEST_F(ShellProcesses, UnknownExitCodeLeavesTheSupervisorIdle) {
    env_["TM_FAKE_EXIT"] = "3";
    const int sup = start_daemon();
    kill(workers().at(0), SIGTERM);
    EXPECT_TRUE(log_has(2, "Процесс 3 завершился с неизвестным кодом: 3"));
    usleep(600 * 1000);  // three restart delays
    EXPECT_EQ(workers().size(), 1u);
    EXPECT_TRUE(alive(sup));
    EXPECT_EQ(pid_file(), sup);

    // An idle supervisor starts a worker on "restart".
    const run_result r = run({"restart"});
    EXPECT_EQ(r.out, line("restart"));
    ASSERT_TRUE(ready(2));
    // The worker may be ready before the supervisor's log line names it.
    ASSERT_TRUE(wait_for([&] { return workers().size() == 2; }, 3000));
    kill(workers().at(1), SIGTERM);
    ASSERT_TRUE(wait_for([&] { return count_of(dir_.log(2), "неизвестным кодом") == 2; }, 3000));

    // Idle again: "stop" ends it at once, nothing to wait for.
    const long before = now_ms();
    stop_daemon(sup);
    EXPECT_LT(now_ms() - before, 2000);
}

TEST_F(ShellProcesses, UserSignalsEndWorkerAndSupervisor) {
    for (int sig : {SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(tm_signal_text(sig));
        const int sup = start_daemon();
        const int worker = workers().back();
        kill(sup, sig);
        int status = 0;
        ASSERT_TRUE(wait_exit(sup, 5000, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(alive(worker));
        EXPECT_FALSE(file_exists(dir_.pid_path()));
        EXPECT_NE(dir_.log(2).find("Process 3 is sent the signal: " + tm_signal_text(sig)),
                  std::string::npos);
        EXPECT_NE(dir_.log(3).find("Stop on signal: " + tm_signal_text(sig)), std::string::npos);
    }
}

TEST_F(ShellProcesses, ServiceModeRunsTheWorkerInTheForeground) {
    struct row {
        const char* name;
        std::vector<int> signals;
        int exit_code;
        const char* log_has;
    };
    const row rows[] = {
        {"stop signal", {SIGTERM}, 2, "Stop on signal: "},
        {"crash", {SIGSEGV}, 1, "-------- EMERGENCY COMPLETION"},
        {"broken pipe is ignored", {SIGPIPE, SIGTERM}, 2, "Stop on signal: "},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const size_t before = count_of(dir_.log(3), "fake worker ready");
        const int pid = spawn({"service"}, dir_.tmp.file("service.out"));
        ASSERT_TRUE(ready(before + 1));
        for (int sig : c.signals) {
            kill(pid, sig);
            usleep(50 * 1000);
        }
        int status = 0;
        ASSERT_TRUE(wait_exit(pid, 5000, status));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_NE(dir_.log(3).find(c.log_has), std::string::npos);
        EXPECT_FALSE(file_exists(dir_.pid_path()));
    }
}

TEST_F(ShellProcesses, ConsoleModeRunsUntilEnter) {
    struct row {
        const char* name;
        const char* all_cfg;  // null: none
        const char* web;
    };
    const row rows[] = {
        {"defaults", nullptr, "web-conf *:8081.\r\n\r\n"},
        {"address and port from all.cfg", "HTTP_ADDR=127.0.0.1\nHTTP_PORT=9000\n",
         "web-conf 127.0.0.1:9000.\r\n\r\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        if (c.all_cfg) write_file(dir_.inst + "all.cfg", c.all_cfg);
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        const std::string out = dir_.tmp.file("console.out");
        const int pid = spawn({}, out, in[0]);
        close(in[0]);
        EXPECT_TRUE(wait_for(
            [&] { return read_file(out).find("For EXIT press ENTER.") != std::string::npos; }, 5000));
        usleep(100 * 1000);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before Enter";
        EXPECT_EQ(write(in[1], "\n", 1), 1);
        close(in[1]);
        ASSERT_TRUE(wait_exit(pid, 5000, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = read_file(out);
        const std::string banner = "server tm_gateway. v " + std::to_string(tm_version_builtin()) + ". ";
        for (const std::string& part :
             {line("[start|stop|restart]").replace(0, 0, "daemon mode: "),
              line("service").replace(0, 0, "service mode (for procd): "), banner, std::string(c.web),
              std::string("For EXIT press ENTER.\r\n"), std::string("\r\n stopped.\r\n\r\n")})
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        EXPECT_LT(text.find(c.web), text.find(" stopped."));
    }
    const std::string main_log = dir_.main_log();
    EXPECT_EQ(count_of(main_log, "fake console start"), 2u) << main_log;
    EXPECT_EQ(count_of(main_log, "fake console stop"), 2u) << main_log;
    EXPECT_FALSE(file_exists(dir_.pid_path()));
}

TEST_F(ShellProcesses, SupervisorKeepsThePidFileUntilItsWorkerHasStopped) {
    env_["TM_FAKE_STOP_MS"] = "800";
    int sup = start_daemon();
    int worker = workers().back();
    const long before = now_ms();
    term_and_watch(sup, worker);
    EXPECT_GE(now_ms() - before, 700);

    // "stop" returns once the daemon has ended, not before.
    sup = start_daemon();
    worker = workers().back();
    const long stop_at = now_ms();
    stop_daemon(sup);
    EXPECT_GE(now_ms() - stop_at, 700);
    EXPECT_FALSE(alive(worker));
}

TEST_F(ShellProcesses, WorkerThatDoesNotStopIsKilledBeforeThePidFileGoes) {
    env_["TM_FAKE_STOP_MS"] = "30000";
    env_["TM_FAKE_STOP_LIMIT_MS"] = "500";
    const int sup = start_daemon();
    term_and_watch(sup, workers().back());
    const std::string l2 = dir_.log(2);
    for (const std::string& part : {std::string("Process 3 did not stop within 500 ms"),
                                    "Process 3 is sent the signal: " + tm_signal_text(SIGKILL),
                                    "Process 3 ended with a signal " + tm_signal_text(SIGKILL)})
        EXPECT_NE(l2.find(part), std::string::npos) << part << "\n" << l2;
}

TEST_F(ShellProcesses, DaemonFilesAreNotWorldWritable) {
    // Even when started with no mask at all.
    const run_result r = run({"start"}, 0);
    EXPECT_EQ(r.out, line("start"));
    ASSERT_TRUE(wait_for([&] { return alive(pid_file()) && is_fake(pid_file()); }, 3000));
    const int sup = pid_file();
    supervisors_.push_back(sup);
    ASSERT_TRUE(ready(1));
    for (const std::string& path :
         {dir_.pid_path(), dir_.inst + "logs/tm_gateway_2.log", dir_.inst + "logs/tm_gateway_3.log"}) {
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
    }
    stop_daemon(sup);
}

TEST_F(ShellProcesses, ReplacedExecutableStillCountsAsTheRunningDaemon) {
    // A software update renames the new program over the running one.
    const std::string bin = dir_.tmp.file("bin/");
    ASSERT_TRUE(qv_MkDirs(bin.c_str()));
    program_ = bin + "tm_fake";
    ASSERT_TRUE(qv_FileCopy(TM_FAKE_GATEWAY, program_.c_str()));
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    const int sup = start_daemon();
    ASSERT_TRUE(qv_FileCopy(TM_FAKE_GATEWAY, (bin + "tm_fake.new").c_str()));
    ASSERT_EQ(chmod((bin + "tm_fake.new").c_str(), 0755), 0);
    ASSERT_EQ(rename((bin + "tm_fake.new").c_str(), program_.c_str()), 0);
    const run_result r = run({"start"});
    EXPECT_EQ(r.out, line("is already running"));
    stop_daemon(sup);
}

}  // namespace
