// The process shell of tm_gateway: the program entry, the run modes chosen by
// the first argument (console, "service", and the daemon driven by "start",
// "stop" and "restart" through its PID file), the supervisor that keeps a
// worker process alive, the worker with its crash handler and signal wait,
// and the process logs. What the worker and the console mode run in between
// comes from a tm_main_program given to tm_main: the program's entry fills it
// with the server object, the shell's tests with a fake.
//
// In daemon mode three processes take part and the logs name them by number:
// process 1 the launcher started by the user, process 2 the supervisor (the
// daemon proper, the only writer of the PID file), process 3 the worker.
#pragma once

#include <signal.h>

#include <string>

namespace qvCODE {
class qv_log;
}

// The shell's waits, in ms. The defaults are the program's; only the shell's
// tests shorten them.
struct tm_main_timing {
    // Supervisor: from the end of a worker to the start of the next.
    int restart_delay_ms = 5000;
    // Supervisor: from SIGTERM to SIGKILL of a worker that does not end; above
    // the worker's own worst case, its thread groups' 90 s waits.
    int worker_stop_limit_ms = 120000;
    // "stop": how long it waits for the daemon to end.
    int stop_wait_ms = 130000;
};

// What the shell runs. Every hook runs in the process's main thread.
struct tm_main_program {
    // The worker's work, called with the stop signals blocked (every thread it
    // starts inherits that): start the server, wait with tm_worker_wait_stop,
    // stop the server. Returns the worker's exit status: 2 after a stop (the
    // supervisor ends as well), 1 asks the supervisor for a new worker, any
    // other value leaves the supervisor without one.
    int (*worker)() = nullptr;
    // Console mode: builds and starts the server; its result is not examined.
    void (*console_start)() = nullptr;
    // Console mode, after Enter: stops the server under its start/stop lock
    // and destroys it. Returns the stop result, the process's exit status.
    int (*console_stop)() = nullptr;
    tm_main_timing timing;
};

// The program entry. Returns the exit status (some modes end the process
// themselves).
int tm_main(int argc, char** argv, const tm_main_program& program);

// The program given to tm_main.
const tm_main_program& tm_program();
// True when the executable's path had to be taken from argv[0] (the server
// warns about it in its log).
bool tm_exe_path_from_argv();

// ---- Start-up ----
// Log registry, installation parameters, message catalogues and the main log;
// runs once per process (later calls do nothing).
void tm_app_init();
// Locale from "curloc" ("RU" written when empty), the server catalogue
// "svr_<locale>.cfg" (created holding "# <locale>" when missing) and the
// human names of components and parameters.
void tm_load_catalogue();
// The JSON catalogue "svr_<locale>.json" (created empty when missing). text
// becomes "Loading localization\n" + its path + "\n" and the loader's error
// texts; true when it loaded.
bool tm_load_catalogue_json(std::string& text);

// ---- PID file ----
// The PID file: "/var/run/" until the entry sets it to the temporary root +
// the program name + ".pid". It holds the supervisor's process id ("%u").
std::string& tm_pid_file_path();
// The process id in the PID file when that process exists and runs this
// program (/proc/<id>/exe names our executable, also one replaced on disk
// since); 0 for a missing, stale or foreign file.
int tm_pid_file_daemon();
// True when /proc/<pid>/exe names the executable this process runs.
bool tm_pid_is_this_program(int pid);
// Polls every 20 ms, for up to limit_ms, until the PID file no longer names a
// running daemon; true when it does not.
bool tm_wait_pid_file_removed(int limit_ms);

// ---- Run modes ----
// 1 when the daemon must be launched ("start", "restart" without a daemon),
// 0 for console mode (after the usage lines). Ends the process itself for
// "stop" (0, or 1 when the daemon outlived the wait), for "start" with a
// running daemon and for "restart" with one (after SIGHUP to it).
int tm_parse_mode(int argc, char** argv);
// Process 1: forks the supervisor and ends the process with 0; the child
// (umask 022, new session, standard streams on /dev/null) returns the
// supervisor's result. 1 when the fork fails.
int tm_daemonize();
// Process 2: keeps a worker running (see tm_main_program::worker for what its
// exit status asks), forwards SIGUSR1 and SIGUSR2 to it, restarts it on
// SIGHUP, and on SIGTERM, SIGINT or SIGQUIT stops it and waits for its end
// (SIGKILL after worker_stop_limit_ms) before it removes the PID file.
// Returns 0, or 1 when the PID file could not be written.
int tm_run_supervisor();
// Process 3 (and service mode): process log, crash handler, SIGPIPE ignored,
// stop signals blocked, descriptor limit, then the program's worker hook.
// Returns the hook's exit status.
int tm_run_worker();
// Waits for one of the worker's stop signals (SIGTERM, SIGINT, SIGQUIT,
// SIGUSR1, SIGUSR2; blocked by tm_run_worker), logs "Stop on signal: " and
// returns its number.
int tm_worker_wait_stop();
// Console mode: the banner, Enter, the stop; returns the stop result.
int tm_run_console();
// In console mode, a line that the user must see beside the banner (a
// configuration that did not load): printed at once after the banner, or
// kept until the banner is out. Nothing in the other modes. Any thread.
void tm_console_note(const std::string& line);
// The worker's handler of fatal signals: the emergency lines in the process
// log, then _exit(1), so that the supervisor starts a new worker. When the
// lines cannot be written within 2 s (a lock held by the crash), SIGALRM ends
// the process instead.
void tm_crash_handler(int sig, siginfo_t* info, void* context);

// ---- Process log ----
// The process log, one per process: <program name> + "_1", "_2" or "_3" in
// the persistent log folder, 20280 bytes, no keep days.
qvCODE::qv_log& tm_process_log();
// Re-opens the process log under the program name + suffix; false when the
// file cannot be opened.
bool tm_process_log_open(const char* suffix);
// capture true: "(" + errno + ") " + strerror(errno), kept; false: the text
// kept last.
std::string tm_saved_errno_text(bool capture);
void tm_log_mes(const std::string& text);
void tm_log_war(const std::string& text);
void tm_log_err(const std::string& text);
// "\n " + text, no time or tag.
void tm_log_cont(const std::string& text);
// An ERR line followed by the current errno's text as a continuation line.
void tm_log_err_errno(const std::string& text);
// The number, ": " and the system's description, as "15: Terminated".
std::string tm_signal_text(int sig);
