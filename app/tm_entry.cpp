#include "app/tm_entry.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

tm_main_program& program_holder() {
    static tm_main_program program;
    return program;
}

bool& exe_path_from_argv() {
    static bool from_argv = false;
    return from_argv;
}

// A static initialiser sets the system's place; the entry moves it into the
// installation's temporary root before anything reads it.
const bool pid_path_initialised = (tm_pid_file_path() = "/var/run/", true);

const int descriptor_limit = 10240;
const unsigned crash_log_limit_s = 2;

std::string pid_text(long pid) {
    return std::to_string(pid);
}

// The link /proc/<pid>/exe, without the mark of a file replaced or deleted
// since the process started it (a software update renames the new program
// over the running one).
std::string exe_link(const std::string& proc_path) {
    char buf[4096];
    ssize_t n = readlink(proc_path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// The process id at the start of the PID file; 0 when it cannot be read or
// is no positive int.
int pid_file_number() {
    char buf[17] = {};
    int fd = open(tm_pid_file_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, 16);
    close(fd);
    if (n <= 0) return 0;
    const long pid = std::strtol(buf, nullptr, 10);
    return pid > 0 && pid <= INT_MAX ? static_cast<int>(pid) : 0;
}

bool write_pid_file(int pid) {
    const std::string& path = tm_pid_file_path();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        tm_log_err_errno("Failed to create PID-file: " + path);
        return false;
    }
    char text[16];
    int length = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(pid));
    if (write(fd, text, static_cast<size_t>(length)) < 1) {
        tm_log_err_errno("Failed to write PID to file: " + path);
        close(fd);
        return false;
    }
    close(fd);
    tm_log_mes("PID-file created(" + pid_text(pid) + "): " + path);
    return true;
}

// Sends sig to the worker and logs the outcome; false when kill failed.
bool send_to_worker(pid_t worker, int sig) {
    if (kill(worker, sig) != 0) {
        tm_log_err_errno("Process 3 failed to send a signal: " + tm_signal_text(sig));
        return false;
    }
    tm_log_mes("Process 3 is sent the signal: " + tm_signal_text(sig));
    return true;
}

// SIGTERM to the worker, SIGKILL when that cannot be sent.
void terminate_worker(pid_t worker) {
    if (kill(worker, SIGTERM) == 0) return;
    tm_log_err_errno("Process 3 failed to send a signal: " + tm_signal_text(SIGTERM));
    send_to_worker(worker, SIGKILL);
}

enum class reap_result { reaped, gone, running };

// Polls for the worker's end for up to limit_ms. gone: it is no child of
// ours any more, so its id must not be signalled.
reap_result reap_within(pid_t worker, int limit_ms, int& status) {
    for (int waited = 0;; waited += 10) {
        const pid_t r = waitpid(worker, &status, WNOHANG);
        if (r == worker) return reap_result::reaped;
        if (r < 0 && errno != EINTR) return reap_result::gone;
        if (waited >= limit_ms) return reap_result::running;
        qv_SleepMs(10);
    }
}

enum class worker_end { restart, stopped, idle };

// Logs how the worker ended and what the supervisor does about it.
worker_end report_worker_end(int status) {
    if (WIFSIGNALED(status)) tm_log_war("Process 3 ended with a signal " + tm_signal_text(WTERMSIG(status)));
    if (!WIFEXITED(status)) {
        tm_log_war("Process 3 ended unexpectedly.");
        return worker_end::restart;
    }
    const int code = WEXITSTATUS(status);
    if (code == 2) {
        tm_log_war("Process 3 ended.");
        return worker_end::stopped;
    }
    if (code == 1) {
        tm_log_war("Process 3 ended and requires a restart.");
        return worker_end::restart;
    }
    tm_log_war("Процесс 3 завершился с неизвестным кодом: " + std::to_string(code));
    return worker_end::idle;
}

// The supervisor's last duty: it never ends, nor gives up the PID file, while
// its worker runs.
void wait_worker_gone(pid_t worker, int limit_ms) {
    int status = 0;
    reap_result r = reap_within(worker, limit_ms, status);
    if (r == reap_result::running) {
        tm_log_err("Process 3 did not stop within " + std::to_string(limit_ms) + " ms");
        send_to_worker(worker, SIGKILL);
        r = reap_within(worker, 10000, status);
    }
    if (r == reap_result::reaped)
        report_worker_end(status);
    else
        tm_log_err_errno("Failed to get status of process 3:");
}

void block_signals(std::initializer_list<int> signals, sigset_t* set, sigset_t* old, const char* error) {
    sigemptyset(set);
    for (int s : signals) sigaddset(set, s);
    if (sigprocmask(SIG_BLOCK, set, old) != 0) tm_log_err_errno(error);
}

void worker_stop_set(sigset_t* set) {
    sigemptyset(set);
    for (int s : {SIGQUIT, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(set, s);
}

// The console's notes: none outside console mode; kept until the banner is
// out, printed at once afterwards.
struct t_console {
    tm_rmutex lock;
    bool on = false;
    bool banner_out = false;
    std::vector<std::string> kept;
};

t_console& console() {
    static t_console c;
    return c;
}

void print_note(const std::string& line) {
    std::printf("%s\r\n", line.c_str());
    std::fflush(stdout);
}

// The locale code of "curloc", "RU" written back when it is empty.
std::string current_locale() {
    return qv_ReadLocale(tm_path_loc_dir() + "curloc");
}

}  // namespace

// ---- Entry ----

const tm_main_program& tm_program() {
    return program_holder();
}

bool tm_exe_path_from_argv() {
    return exe_path_from_argv();
}

int tm_main(int argc, char** argv, const tm_main_program& program) {
    program_holder() = program;
    if (argc >= 1 && qv_GetExePath().empty()) {
        qv_SetExePath(argv[0]);
        exe_path_from_argv() = true;
    }
    tm_app_init();
    tm_pid_file_path() = tm_path_temp_root() + tm_paths::program_name() + ".pid";
    if (argc >= 2 && std::strcmp(argv[1], "service") == 0) std::exit(tm_run_worker());
    if (tm_parse_mode(argc, argv) == 1) return tm_daemonize();
    return tm_run_console();
}

// ---- Start-up ----

void tm_app_init() {
    static const bool done = [] {
        qv_LogRegistryInit();
        std::string parameters;
        tm_load_parameters(parameters);
        tm_load_catalogue();
        std::string localisation;
        const bool loaded = tm_load_catalogue_json(localisation);
        qv_LogDefault().open(tm_path_main_log_file(true).c_str(), 1000000, 0);
        qv_LogDefault().mes(parameters);
        if (loaded)
            qv_LogDefault().mes(localisation);
        else
            qv_LogDefault().err(localisation);
        return true;
    }();
    (void)done;
}

void tm_load_catalogue() {
    const std::string locale = current_locale();
    const std::string path = tm_path_loc_cfg("svr", locale);
    if (!qv_FileExists(path.c_str())) qv_FileWriteStr(path.c_str(), "# " + locale, false);
    qv_LocStr().load(locale, path);
    tm_type_names_load();
}

bool tm_load_catalogue_json(std::string& text) {
    const std::string locale = current_locale();
    const std::string path = tm_path_loc_name_json("svr", locale);
    if (!qv_FileExists(path.c_str())) qv_FileWriteStr(path.c_str(), "", false);
    text = "Loading localization\n" + path + "\n";
    return qv_LocMsg().load_json(locale, path, text);
}

// ---- PID file ----

std::string& tm_pid_file_path() {
    static std::string path;
    return path;
}

bool tm_pid_is_this_program(int pid) {
    if (pid <= 0) return false;
    if (pid == getpid()) return true;
    const std::string other = exe_link("/proc/" + pid_text(pid) + "/exe");
    return !other.empty() && other == exe_link("/proc/self/exe");
}

int tm_pid_file_daemon() {
    const int pid = pid_file_number();
    return tm_pid_is_this_program(pid) ? pid : 0;
}

bool tm_wait_pid_file_removed(int limit_ms) {
    for (int i = 0; i < limit_ms / 20; ++i) {
        if (tm_pid_file_daemon() == 0) return true;
        qv_SleepMs(20);
    }
    return tm_pid_file_daemon() == 0;
}

// ---- Run modes ----

int tm_parse_mode(int argc, char** argv) {
    if (argc >= 2) {
        const char* me = argv[0];
        const char* command = argv[1];
        const bool stop = std::strcmp(command, "stop") == 0;
        const bool restart = std::strcmp(command, "restart") == 0;
        const bool start = std::strcmp(command, "start") == 0;
        if (stop || restart || start) {
            // Only a live process of this program counts: a stale file must
            // not block a start, nor make "stop" signal a stranger.
            const int daemon = tm_pid_file_daemon();
            if (stop) {
                if (daemon != 0) {
                    if (kill(daemon, SIGTERM) != 0 ||
                        !tm_wait_pid_file_removed(tm_program().timing.stop_wait_ms)) {
                        std::printf("%s is still running\n", me);
                        std::exit(1);
                    }
                    std::printf("%s stop\n", me);
                } else {
                    std::printf("%s is not running\n", me);
                }
                std::exit(0);
            }
            if (restart) {
                if (daemon != 0) {
                    kill(daemon, SIGHUP);
                    std::printf("%s restart\n", me);
                    std::exit(0);
                }
                std::printf("%s is not running\n", me);
                std::printf("%s start\n", me);
                return 1;
            }
            if (daemon != 0) {
                std::printf("%s is already running\n", me);
                std::exit(0);
            }
            std::printf("%s start\n", me);
            return 1;
        }
    }
    std::printf("daemon mode: %s [start|stop|restart]\n", argc > 0 ? argv[0] : "");
    std::printf("service mode (for procd): %s service\n", argc > 0 ? argv[0] : "");
    return 0;
}

int tm_daemonize() {
    if (!tm_process_log_open("_1")) std::printf("Log init error: %s\n", std::strerror(errno));
    tm_log_mes("------ Start " + pid_text(getpid()));
    // Output still buffered would be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        tm_log_err(tm_saved_errno_text(true));
        std::printf("Start error: %s\n", std::strerror(error));
        return 1;
    }
    if (child > 0) {
        tm_log_mes("Success");
        std::exit(0);
    }
    // Files the daemon creates must not be writable by every user.
    umask(022);
    tm_process_log_open("_2");
    tm_log_mes("------ Start " + pid_text(getpid()));
    if (setsid() < 0) {
        tm_log_err_errno("Failed to create new session: ");
        return 1;
    }
    // Leave the caller's terminal or pipe: whoever ran "start" must not wait
    // for the daemon's end to see its own output end.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
        if (null_fd > 2) close(null_fd);
    }
    const int result = tm_run_supervisor();
    tm_log_mes("------ Stop " + pid_text(getpid()));
    return result;
}

int tm_run_supervisor() {
    const tm_main_timing& timing = tm_program().timing;
    sigset_t set;
    sigset_t old;
    block_signals({SIGQUIT, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGUSR1, SIGUSR2}, &set, &old,
                  "Process 3: failed sigprocmask");
    const int me = getpid();
    pid_t worker = 0;       // recorded until reaped, so its id cannot be reused meanwhile
    bool start = true;      // a new worker is wanted
    bool restart = false;   // the worker was told to stop for a restart
    bool stopping = false;  // the worker was told to stop for good
    int result = 0;
    for (;;) {
        // Written again when removed, or when it still names someone else.
        if (pid_file_number() != me && !write_pid_file(me)) {
            result = 1;
            break;
        }
        if (start && worker == 0) {
            start = false;
            tm_log_mes("Start process 3.");
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child < 0) {
                tm_log_err_errno("Failed to create process 3:");
            } else if (child == 0) {
                if (sigprocmask(SIG_SETMASK, &old, nullptr) != 0)
                    tm_log_err_errno("Process 3: failed sigprocmask sigset_old");
                std::exit(tm_run_worker());
            } else {
                worker = child;
                tm_log_mes("Started process 3 (" + pid_text(worker) + ")");
            }
        }
        siginfo_t info;
        const int sig = sigwaitinfo(&set, &info);
        if (sig < 0) continue;
        tm_log_mes("sigwaitinfo");
        if (sig == SIGCHLD) {
            int status = 0;
            const pid_t ended = waitpid(-1, &status, WNOHANG | WUNTRACED);
            if (ended < 0) {
                tm_log_err_errno("Failed to get status of process 3:");
                worker = 0;  // no child is left to wait for
                break;
            }
            if (ended == 0 || ended != worker) continue;
            // A stopped worker still exists: a second one must not start.
            if (WIFSTOPPED(status)) {
                tm_log_war("Process 3 is paused by a signal " + tm_signal_text(WSTOPSIG(status)));
                continue;
            }
            worker = 0;
            if (restart) {
                restart = false;
                qv_SleepMs(timing.restart_delay_ms);
                start = true;
                continue;
            }
            const worker_end end = report_worker_end(status);
            if (end == worker_end::stopped) break;
            qv_SleepMs(timing.restart_delay_ms);
            start = end == worker_end::restart;
            continue;
        }
        if (sig == SIGUSR1 || sig == SIGUSR2) {
            if (worker != 0) send_to_worker(worker, sig);
            continue;
        }
        tm_log_mes("Signal received " + tm_signal_text(sig));
        if (worker != 0) terminate_worker(worker);
        if (sig == SIGHUP) {
            if (worker != 0) {
                restart = true;
            } else {
                // Idle, without a worker whose end would start the next one.
                qv_SleepMs(timing.restart_delay_ms);
                start = true;
            }
            continue;
        }
        stopping = true;
        break;
    }
    if (worker != 0) {
        if (!stopping) terminate_worker(worker);
        wait_worker_gone(worker, timing.worker_stop_limit_ms);
    }
    if (pid_file_number() == me) unlink(tm_pid_file_path().c_str());
    return result;
}

int tm_run_worker() {
    tm_process_log_open("_3");
    tm_log_mes("------ Start " + pid_text(getpid()));
    struct sigaction crash = {};
    crash.sa_sigaction = tm_crash_handler;
    crash.sa_flags = SA_SIGINFO;
    sigemptyset(&crash.sa_mask);
    for (int s : {SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGSYS, SIGXCPU, SIGXFSZ, SIGUSR1, SIGABRT, SIGQUIT})
        sigaction(s, &crash, nullptr);
    // A peer that closes its socket is no crash.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    worker_stop_set(&set);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) tm_log_err_errno("Process 3: failed sigprocmask");
    const rlimit limit{descriptor_limit, descriptor_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        tm_log_err_errno("Failed to set maximum limit of descriptors (" + std::to_string(descriptor_limit) +
                         "):");
    const int code = tm_program().worker ? tm_program().worker() : 2;
    // The PID file belongs to the supervisor; only a stale one is cleared.
    if (tm_pid_file_daemon() == 0) unlink(tm_pid_file_path().c_str());
    tm_log_mes("------ Stop " + pid_text(getpid()));
    return code;
}

int tm_worker_wait_stop() {
    sigset_t set;
    worker_stop_set(&set);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    tm_log_mes("Stop on signal: " + tm_signal_text(sig));
    return sig;
}

void tm_console_note(const std::string& line) {
    t_console& c = console();
    tm_rlock l(&c.lock);
    if (!c.on) return;
    if (c.banner_out) {
        print_note(line);
    } else {
        c.kept.push_back(line);
    }
}

int tm_run_console() {
    // The server's sockets run here too; a peer that closes one is no crash.
    signal(SIGPIPE, SIG_IGN);
    const tm_main_program& program = tm_program();
    {
        tm_rlock l(&console().lock);
        console().on = true;
    }
    if (program.console_start) program.console_start();
    std::string address;
    int port = 8081;
    try {
        qv_cfg settings(tm_path_all_cfg().c_str());
        address = settings.get_string("HTTP_ADDR", "", true);
        port = settings.get_int("HTTP_PORT", 8081, true);
    } catch (...) {
    }
    const std::string banner = "server " + qv_PathPart(qv_GetExePath().c_str(), 12) + ". v " +
                               std::to_string(tm_version_builtin()) + ". " + __DATE__ + " " + __TIME__ +
                               "\r\n";
    std::printf("%sweb-conf %s:%d.\r\n\r\n", banner.c_str(), address.empty() ? "*" : address.c_str(), port);
    {
        tm_rlock l(&console().lock);
        for (const std::string& line : console().kept) print_note(line);
        console().kept.clear();
        console().banner_out = true;
    }
    std::puts("For EXIT press ENTER.\r");
    std::fflush(stdout);
    std::getchar();
    const int result = program.console_stop ? program.console_stop() : 0;
    std::printf("%s stopped.\r\n\r\n", banner.c_str());
    std::fflush(stdout);
    return result;
}

void tm_crash_handler(int sig, siginfo_t* info, void* /*context*/) {
    // Logging is not safe here: a crash inside malloc or inside a log write
    // leaves their locks held. Should the lines block, SIGALRM still ends the
    // process, and the supervisor starts a new worker.
    alarm(crash_log_limit_s);
    tm_log_err("-------- EMERGENCY COMPLETION -------------------------------- ");
    char address[32];
    std::snprintf(address, sizeof address, "%p", info ? info->si_addr : nullptr);
    tm_log_cont(std::string("Addr:") + address + ", Signal: " + tm_signal_text(sig));
    tm_log_cont("backtrace not supported");
    _exit(1);
}

// ---- Process log ----

qv_log& tm_process_log() {
    static qv_log log;
    return log;
}

bool tm_process_log_open(const char* suffix) {
    const std::string path = tm_path_log_file(tm_paths::program_name() + suffix, false);
    return tm_process_log().open(path.c_str(), 20280, 0);
}

std::string tm_saved_errno_text(bool capture) {
    static std::string kept;
    if (capture) {
        const int error = errno;
        kept = "(" + std::to_string(error) + ") " + std::strerror(error);
    }
    return kept;
}

void tm_log_mes(const std::string& text) {
    tm_process_log().mes(text);
}
void tm_log_war(const std::string& text) {
    tm_process_log().war(text);
}
void tm_log_err(const std::string& text) {
    tm_process_log().err(text);
}
void tm_log_cont(const std::string& text) {
    tm_process_log().write_string(text, true);
}

void tm_log_err_errno(const std::string& text) {
    const std::string error = tm_saved_errno_text(true);
    tm_log_err(text);
    tm_log_cont(error);
}

std::string tm_signal_text(int sig) {
    const char* description = strsignal(sig);
    return std::to_string(sig) + ": " + (description ? description : "");
}
