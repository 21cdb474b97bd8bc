#include "web/tm_ws_sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"
#include "web/tm_ws_handlers.h"
#include "web/tm_ws_protocol.h"

using namespace qvCODE;

namespace {

constexpr int poll_ms = 20;
constexpr int sys_log_size = 20480;
constexpr int script_delay_ms = 1000;
constexpr int right_backup = 19;
constexpr int device_name_limit = 100;

// Between fork and exec only system calls: no allocation, no locks.
void close_descriptors_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
    rlimit rl;
    const long last = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(rl.rlim_cur)
                          : 65536;
    for (long fd = first; fd < last; ++fd) close(static_cast<int>(fd));
}

// The child's side: standard input from /dev/null (a console-mode server
// waits for Enter on its own), output and errors into out, nothing else
// inherited, no signal blocked (the worker blocks its stop signals), exec.
[[noreturn]] void exec_child(const char* path, char* const* argv, int in, int out) {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)
        _exit(255);
    close_descriptors_from(3);
    execv(path, argv);
    _exit(255);
}

// A child's run time is real time, whatever clock a test installed.
void real_sleep_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The exit status of a child that ended, 128 + its signal when a signal
// ended it.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 255;
}

// Waits for the child up to limit_ms: its status, or -1 once it had to be
// killed (or was no longer ours to wait for).
int wait_child(pid_t child, int limit_ms, int& error) {
    const int polls = (limit_ms > 0 ? limit_ms : 1) / poll_ms;
    int status = 0;
    for (int i = 0;; ++i) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) return status_of(status);
        if (r < 0 && errno != EINTR) {
            error = errno;
            return -1;
        }
        if (i >= polls) break;
        real_sleep_ms(poll_ms);
    }
    ::kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    error = ETIMEDOUT;
    return -1;
}

void* sys_script_body(void* arguments) {
    std::unique_ptr<std::string> owned(static_cast<std::string*>(arguments));
    qv_SetThreadName("tm_sys");
    tm_ws_run_sys_script(*owned);
    return nullptr;
}

void append_raw(tm_ws_protocol& c, const std::string& record) {
    tm_rlock l(&c.mutex);
    c.output.text += record;
}

std::string dir_error(const std::string& folder) {
    return "не удалось создать директорию " + folder + qv_StrError(qv_Errno());
}

// One "backupdb" on the connection's "tm_send" worker, which alone uses it:
// where it copies to, what it mounted for that and what went wrong.
class backup_run {
public:
    explicit backup_run(tm_ws_protocol_SEND& connection) : c_(connection) {}

    void run(std::string target) {
        qv_AddSlash(target);
        // The target comes from the browser: it stays below the folder or
        // the disk it names.
        if (tm_ws_has_dotdot(target)) {
            errno = EINVAL;
            fail(dir_error(target));
        } else if (target[0] == '/') {
            if (!qv_MkDirs(target.c_str())) fail(dir_error(target));
        } else {
            mount_label(target);
        }
        if (error_.empty()) copy_files(target);
        if (mounted_) unmount();
        if (!result_file_.empty()) std::remove(result_file_.c_str());
        append_raw(c_, error_.empty() ? std::string("OK!#") : "ERR - " + error_ + "#");
    }

private:
    void fail(const std::string& text) {
        error_ = text;
        qv_LogDefault().err(text);
    }
    // The failures after the copy join what went wrong before.
    void join(const std::string& text) { error_ += error_.empty() ? text : "\r\n" + text; }
    void add_failure(const std::string& text) {
        qv_LogDefault().err(text);
        join(text);
    }

    // "label/folder": the disk of that label, mounted on the temporary
    // folder's "backup/"; target becomes that folder on it.
    void mount_label(std::string& target) {
        const size_t slash = target.find('/');
        label_ = target.substr(0, slash);
        const std::string folder = target.substr(slash + 1);
        std::string stamp;
        qv_DateToText(stamp, "%y%m%d%H%M%S%V", qv_NowMs());
        result_file_ = tm_path_temp_dir() + "fnres" + stamp;
        qv_log& log = qv_LogDefault();
        tm_ws_command findfs;
        findfs.argv = {"findfs", "LABEL=" + label_};
        findfs.output = result_file_;
        int status = tm_ws_call_system(findfs, log, error_);
        if (status < 0) return;
        if (status > 0)
            return fail("не удалось найти диск '" + label_ + "': status=" + std::to_string(status));
        if (qv_FileRead(result_file_.c_str(), device_, device_name_limit) <= 0)
            return fail("не удалось прочитать результат поиска диска '" + label_ + "'" +
                        qv_StrError(qv_Errno()));
        mount_point_ = tm_path_temp_dir() + "backup/";
        if (!qv_MkDirs(mount_point_.c_str())) return fail(dir_error(mount_point_));
        while (!device_.empty() && (device_.back() == '\r' || device_.back() == '\n')) device_.pop_back();
        // Only a device goes to mount, never an option or another path.
        if (device_.compare(0, 5, "/dev/") != 0)
            return fail("не удалось прочитать результат поиска диска '" + label_ + "'");
        tm_ws_command mount;
        mount.argv = {"mount", device_, mount_point_};
        status = tm_ws_call_system(mount, log, error_);
        if (status < 0) return;
        if (status > 0)
            return fail("не удалось монтировать диск '" + label_ + "': status=" + std::to_string(status));
        mounted_ = true;
        target = mount_point_ + folder;
        if (!qv_MkDirs(target.c_str())) fail(dir_error(target));
    }

    // Every file of the status archive, then of the measurement archive,
    // below the last two folders of its source.
    void copy_files(const std::string& target) {
        tm_buff* core = tm_ws_core_of(c_);
        std::list<std::string> ts;
        std::list<std::string> ti;
        if (core) {
            core->list_ts_files(ts);
            core->list_ti_files(ti);
        }
        const size_t total = ts.size() + ti.size();
        c_.progress_steps = static_cast<int>(total & 0xFF);
        int number = 0;
        for (const std::list<std::string>* files : {&ts, &ti}) {
            for (const std::string& source : *files) {
                std::string folder = qv_PathPart(source.c_str(), 3);
                std::string tail;
                qv_PathTail(tail, folder, 2);
                const std::string relative = tail + qv_PathPart(source.c_str(), 12);
                if (!qv_MkDirs((target + tail).c_str())) return fail(dir_error(target + tail));
                append_raw(c_, "MES " + std::to_string(++number) + ". " + relative + "#");
                const std::string copied = files == &ts
                                               ? core->backup_ts_file(source, target + relative, &c_)
                                               : core->backup_ti_file(source, target + relative, &c_);
                if (!copied.empty()) return fail(copied);
                c_.progress_steps += 0x100;
            }
        }
    }

    void unmount() {
        tm_ws_command umount;
        umount.argv = {"umount", device_};
        std::string failure;
        const int status = tm_ws_call_system(umount, qv_LogDefault(), failure);
        if (status < 0) join(failure);
        if (status > 0)
            add_failure("не удалось демонтировать диск '" + label_ + "': status=" + std::to_string(status));
        if (rmdir(mount_point_.c_str()) != 0)
            add_failure("не удалось удалить директорию " + mount_point_ + qv_StrError(qv_Errno()));
    }

    tm_ws_protocol_SEND& c_;
    std::string error_;
    std::string label_;
    std::string device_;
    std::string mount_point_;
    std::string result_file_;
    bool mounted_ = false;
};

}  // namespace

std::string tm_ws_command_text(const tm_ws_command& command) {
    std::string text;
    for (const std::string& a : command.argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

namespace {

// The path of the command's program when it can be run; empty with error
// set otherwise.
std::string runnable(const tm_ws_command& command, int& error) {
    error = 0;
    std::string program = command.argv.empty() ? std::string() : qv_FindProgram(command.argv.front());
    if (program.empty()) {
        error = ENOENT;
        return program;
    }
    // A script of the installation that is missing cannot be run at all.
    if (access(program.c_str(), X_OK) != 0) {
        error = errno;
        program.clear();
    }
    return program;
}

// Starts program (runnable's answer) with the command's arguments and out
// as its standard output and errors; the child's pid, or -1 with error set.
// out stays the caller's to close.
pid_t spawn(const std::string& program, const tm_ws_command& command, int out, int& error) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < command.argv.size(); ++i)
        argv.push_back(const_cast<char*>(command.argv[i].c_str()));
    argv.push_back(nullptr);

    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = errno;
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) exec_child(program.c_str(), argv.data(), in, out);
    const int fork_error = errno;
    close(in);
    if (child < 0) error = fork_error;
    return child;
}

long long real_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int tm_ws_run_program(const tm_ws_command& command, int& error) {
    // Nothing is written for a program that is not there.
    const std::string program = runnable(command, error);
    if (program.empty()) return -1;
    const int out =
        command.output.empty()
            ? open("/dev/null", O_WRONLY | O_CLOEXEC)
            : open(command.output.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (command.append ? O_APPEND : O_TRUNC), 0644);
    if (out < 0) {
        error = errno;
        return -1;
    }
    const pid_t child = spawn(program, command, out, error);
    close(out);
    if (child < 0) return -1;
    return wait_child(child, command.limit_ms, error);
}

int tm_ws_run_capture(const tm_ws_command& command, std::string& text, int& error) {
    text.clear();
    const std::string program = runnable(command, error);
    if (program.empty()) return -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t child = spawn(program, command, ends[1], error);
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return -1;
    }
    // Read to the end, keeping the first bytes only, so that a talkative
    // program never blocks on a full pipe; the time limit covers the read.
    const long long deadline = real_now_ms() + command.limit_ms;
    char buffer[4096];
    for (;;) {
        const long long left = deadline - real_now_ms();
        if (left <= 0) break;
        pollfd p{ends[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t room = tm_ws_capture_limit - std::min(text.size(), tm_ws_capture_limit);
        text.append(buffer, std::min(static_cast<size_t>(n), room));
    }
    close(ends[0]);
    const long long left = deadline - real_now_ms();
    return wait_child(child, static_cast<int>(std::max(left, 0LL)), error);
}

int tm_ws_call_system(const tm_ws_command& command, qv_log& log, std::string& error) {
    log.mes(tm_ws_command_text(command));
    int failure = 0;
    const int status = tm_ws_run_program(command, failure);
    if (status < 0) {
        error = "call system" + qv_StrError(failure);
        log.err(error);
        return -1;
    }
    log.mes("status=" + std::to_string(status));
    return status;
}

std::string tm_ws_safe_name(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-' || c == '.') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '_';
        // One '_' for a whole UTF-8 character: its continuation bytes go with it.
        ++i;
        if (c >= 0xC0 && c < 0xF8) {
            while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
        }
    }
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

// ---- The backup ----

void tm_ws_backup_db(tm_ws_protocol_SEND& c) {
    if (c.check_right(right_backup)) {
        backup_run(c).run(c.pos < c.work.text.size() ? c.work.text.substr(c.pos) : std::string());
    }
    tm_rlock l(&c.mutex);
    c.status = -1;
}

// ---- The system script ----

void tm_ws_run_sys_script(const std::string& arguments) {
    qv_SleepMs(script_delay_ms);
    qv_log log;
    log.open(tm_path_log_file("tm_sys", false).c_str(), sys_log_size, 0);
    log.mes("изменение параметров системы");
    tm_ws_command command;
    command.argv.push_back(tm_paths::program_dir() + "tm_sys.sh");
    static const char* const blanks = " \t\r\n\v\f";
    for (size_t at = arguments.find_first_not_of(blanks); at != std::string::npos;) {
        const size_t end = arguments.find_first_of(blanks, at);
        command.argv.push_back(arguments.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = arguments.find_first_not_of(blanks, end);
    }
    command.output = tm_path_log_file("tm_sys_sh", false);
    // A script that cannot be run leaves no output, rather than the last
    // run's.
    std::remove(command.output.c_str());
    std::string error;
    tm_ws_call_system(command, log, error);

    const std::string& path = command.output;
    const int64_t size = qv_FileSize(path.c_str());
    std::string text;
    if (size < 0) {
        log.err("не найден файл " + path);
    } else if (size == 0) {
        log.err("пустой файл " + path);
    } else if (qv_FileRead(path.c_str(), text, 0) <= 0) {
        log.err("не удалось загрузить файл " + path);
    } else {
        log.mes(text);
    }
    log.close();
}

bool tm_ws_start_sys_script(const std::string& arguments) {
    std::string* owned = new std::string(arguments);
    int error = 0;
    if (!qv_ThreadCreateDetached(sys_script_body, owned, &error)) {
        delete owned;
        qv_LogDefault().err("tm_sys.sh" + qv_StrError(error));
        return false;
    }
    return true;
}
