#include "qv/qv_sys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "qv/qv_file.h"
#include "qv/qv_time.h"

namespace qvCODE {

std::string qv_ErrorText(int error_number) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error_number, buf, sizeof buf);
#else
    const char* text = strerror_r(error_number, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
    return text;
}

std::string qv_StrError(int error_number) {
    char head[64];
    std::snprintf(head, sizeof head, ". strerror: %x (%u) ", static_cast<unsigned>(error_number),
                  static_cast<unsigned>(error_number));
    return std::string(head) + qv_ErrorText(error_number);
}

void qv_backtrace(std::string& text) {
    text = "qv_backtrace not supported";
}

bool qv_PidAlive(int id) {
    return id != 0 && ::kill(id, 0) == 0;
}

namespace {

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void qv_WaitPidGone(int id, int period_ms) {
    while (qv_PidAlive(id)) qv_SleepMs(period_ms > 0 ? period_ms : 1);
}

int qv_Errno() {
    return errno;
}

// ---- Child processes ----

namespace {

// Children forgotten by their handles before they were reaped. Never
// destroyed: handles may end during exit.
struct forgotten_children {
    std::mutex lock;
    std::vector<int> pids;
};

forgotten_children& forgotten() {
    static forgotten_children* f = new forgotten_children;
    return *f;
}

void remember_forgotten(int pid) {
    forgotten_children& f = forgotten();
    std::lock_guard<std::mutex> g(f.lock);
    try {
        f.pids.push_back(pid);
    } catch (...) {
        // Out of memory: the child stays a zombie until the process ends.
    }
}

// waitpid for one pid without blocking: pid when it was reaped, 0 while it
// runs, -1 when it is no child of ours.
pid_t reap_if_ended(int pid, int& status) {
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Reaps, each by its own pid, the forgotten children that have ended.
void reap_forgotten() {
    forgotten_children& f = forgotten();
    std::lock_guard<std::mutex> g(f.lock);
    auto gone = [](int pid) {
        int status;
        return reap_if_ended(pid, status) != 0;
    };
    f.pids.erase(std::remove_if(f.pids.begin(), f.pids.end(), gone), f.pids.end());
}

// Closes every descriptor from first on. Runs between fork and exec, so only
// system calls: no allocation, no locks.
void close_descriptors_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
#ifdef SYS_getdents64
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buf[4096];
        long n;
        while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
            for (long off = 0; off < n;) {
                // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name
                unsigned short reclen;
                std::memcpy(&reclen, buf + off + 16, sizeof reclen);
                const char* name = buf + off + 19;
                int fd = 0;
                bool digits = *name != '\0';
                for (const char* p = name; *p; ++p) {
                    if (*p < '0' || *p > '9')
                        digits = false;
                    else
                        fd = fd * 10 + (*p - '0');
                }
                if (digits && fd >= first && fd != dir) close(fd);
                off += reclen;
            }
        }
        close(dir);
        return;
    }
#endif
    rlimit rl;
    const long last = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(rl.rlim_cur)
                          : 65536;
    for (long fd = first; fd < last; ++fd) close(static_cast<int>(fd));
}

// The child's side of a start: no inherited descriptors beyond the standard
// three, no blocked signals (the worker blocks its stop signals for sigwait,
// and a child that kept them blocked could not be terminated), then exec.
[[noreturn]] void exec_child(const char* path, const char* const* argv, int fail_status, int out_fd = -1) {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (out_fd >= 0 && out_fd != STDOUT_FILENO && dup2(out_fd, STDOUT_FILENO) < 0) _exit(fail_status);
    close_descriptors_from(3);
    execv(path, const_cast<char* const*>(argv));
    _exit(fail_status);
}

}  // namespace

qv_process::~qv_process() {
    forget();
}

void qv_process::forget() {
    if (pid_ != 0 && !reaped_) remember_forgotten(pid_);
}

bool qv_process::start(const char* const* argv) {
    return start(argv, -1);
}

bool qv_process::start(const char* const* argv, int out_fd) {
    if (!argv || !argv[0]) return false;
    reap_forgotten();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) exec_child(argv[0], argv, 255, out_fd);
    forget();
    pid_ = child;
    reaped_ = false;
    return true;
}

bool qv_process::is_running() {
    if (pid_ == 0 || reaped_) return false;
    int status;
    if (reap_if_ended(pid_, status) == 0) return true;
    // Reaped just now, or no child of ours any more: either way its pid is
    // no longer ours to wait for or signal.
    reaped_ = true;
    return false;
}

int qv_process::wait(int timeout_ms) {
    if (pid_ == 0 || reaped_) {
        reap_forgotten();
        return -1;
    }
    const int polls = (timeout_ms > 0 ? timeout_ms : 1) / 20;
    int status = 0;
    bool ended = false;
    for (int i = 0;; ++i) {
        const pid_t r = reap_if_ended(pid_, status);
        if (r == pid_) {
            ended = true;
            break;
        }
        if (r < 0) {
            reaped_ = true;
            reap_forgotten();
            return -1;
        }
        if (i >= polls) break;
        qv_SleepMs(20);
    }
    reap_forgotten();
    if (!ended) return 1;
    reaped_ = true;
    if (!WIFEXITED(status)) return -1;
    exit_code_ = WEXITSTATUS(status);
    return 0;
}

bool qv_process::signal(int sig) {
    bool ok = true;
    if (pid_ != 0) ok = !reaped_ && ::kill(pid_, sig) == 0;
    reap_forgotten();
    return ok;
}

bool qv_process::terminate() {
    return signal(SIGTERM);
}

bool qv_process::kill() {
    return signal(SIGKILL);
}

void qv_process::reset() {
    forget();
    pid_ = 0;
    exit_code_ = -1;
    reaped_ = false;
}

int qv_System(const char* command, int* status) {
    if (!command) return EINVAL;
    const char* const argv[] = {"sh", "-c", command, nullptr};
    const pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) exec_child("/bin/sh", argv, 127);
    int st = 0;
    while (waitpid(child, &st, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    if (status) *status = (st >> 8) & 0xFF;
    return 0;
}

std::string qv_FindProgram(const std::string& name) {
    if (name.empty()) return std::string();
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    const std::string path = env && *env ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t from = 0;
    for (;;) {
        const size_t to = path.find(':', from);
        std::string dir = path.substr(from, to == std::string::npos ? std::string::npos : to - from);
        // An empty entry means the current folder; a daemon's is "/", so it is skipped.
        if (!dir.empty()) {
            if (dir.back() != '/') dir += '/';
            const std::string candidate = dir + name;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (to == std::string::npos) break;
        from = to + 1;
    }
    return std::string();
}

uint64_t qv_StrToU64(const char* text) {
    if (!text) return 0;
    uint64_t v = std::strtoull(text, nullptr, 10);
    if (v == 0) v = std::strtoull(text, nullptr, 16);
    return v;
}

// ---- CPU load ----

void qv_CpuLoadInit(qv_cpu_sample& sample) {
    sample = qv_cpu_sample();
}

double qv_CpuLoad(qv_cpu_sample& sample) {
    char buf[256];
    const int n = qv_FileReadBuf("/proc/stat", buf, 255);
    if (n <= 0) return -1;
    buf[n] = '\0';
    return qv_CpuLoadText(sample, buf);
}

double qv_CpuLoadText(qv_cpu_sample& sample, const char* text) {
    // user nice system idle iowait irq softirq steal guest
    unsigned long long v[9] = {};
    const int got = text ? std::sscanf(text, "cpu  %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
                                       &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8])
                         : 0;
    if (got < 4) return -2;
    const uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    const uint64_t idle = v[3] + v[4];
    const double d_busy = static_cast<double>(busy) - static_cast<double>(sample.busy);
    const double total = d_busy + (static_cast<double>(idle) - static_cast<double>(sample.idle));
    if (total <= 0) return -3;
    sample.busy = busy;
    sample.idle = idle;
    return d_busy / total * 100.0;
}

// ---- Executable path ----

namespace {

struct exe_path_state {
    std::mutex lock;
    std::string path;
};

exe_path_state& exe_path() {
    static exe_path_state* s = [] {
        auto* st = new exe_path_state;
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) st->path.assign(buf, static_cast<size_t>(n));
        return st;
    }();
    return *s;
}

}  // namespace

std::string qv_GetExePath() {
    exe_path_state& s = exe_path();
    std::lock_guard<std::mutex> g(s.lock);
    return s.path;
}

void qv_SetExePath(const char* path) {
    exe_path_state& s = exe_path();
    std::lock_guard<std::mutex> g(s.lock);
    s.path = path ? path : "";
}

const std::string& qv_ExeDir() {
    static const std::string* dir = new std::string(qv_PathPart(qv_GetExePath().c_str(), 3));
    return *dir;
}

// ---- Disks and sockets ----

bool qv_DiskFree(const char* path, int64_t& bytes) {
    struct statfs st;
    if (!path || statfs(path, &st) != 0) return false;
    bytes = static_cast<int64_t>(static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize));
    return true;
}

bool qv_DiskBlockSize(const char* path, int& size) {
    struct statfs st;
    if (!path || statfs(path, &st) != 0) return false;
    size = static_cast<int>(st.f_bsize);
    return true;
}

std::string qv_IpToText(const sockaddr_in& address) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address.sin_addr, buf, sizeof buf) ? buf : "";
}

void qv_PeerAddress(int fd, std::string& address, int& port) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return;
    sockaddr_in in;
    std::memcpy(&in, &ss, sizeof in);
    address = qv_IpToText(in);
    port = ntohs(in.sin_port);
}

int qv_SetCloexec(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
}

// ---- NTP ----

bool qv_NtpLocalState(int& state, const char* host, int port) {
    state = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (!host || port <= 0 || port > 65535 || inet_pton(AF_INET, host, &to.sin_addr) != 1) return false;
    to.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } c{fd};
    // Connected, so the kernel passes on only datagrams from the daemon asked.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;

    // Request: byte 0 = LI 0, version 4, mode 3 (client); the other 47 bytes
    // zero. Reply: byte 0 = LI (bits 7-6), version (5-3), mode (2-0, 4 server).
    uint8_t packet[48] = {};
    packet[0] = 0x23;
    if (send(fd, packet, sizeof packet, 0) != static_cast<ssize_t>(sizeof packet)) return false;

    // poll, not select: descriptors above FD_SETSIZE are normal in the worker.
    const int64_t deadline = monotonic_ms() + 100;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) break;
        if (r == 0 || errno != EINTR) return false;
    }
    const ssize_t n = recv(fd, packet, sizeof packet, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof packet) || (packet[0] & 0x07) != 4) return false;
    state = (packet[0] >> 6) + 1;
    return true;
}

// ---- Files ----

time_t qv_FileMTimeOf(FILE* file) {
    struct stat st;
    return qv_FStat(file, st) ? st.st_mtime : 0;
}

time_t qv_FileMTime(const char* path) {
    qv_file_holder h(path ? std::fopen(path, "re") : nullptr);
    return h.f ? qv_FileMTimeOf(h.f) : 0;
}

bool qv_FileTruncate(FILE* file, int64_t length) {
    return file && ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

bool qv_FilesEqual(const char* a, const char* b) {
    if (!a || !b) return false;
    qv_file_holder fa(std::fopen(a, "rbe"));
    qv_file_holder fb(std::fopen(b, "rbe"));
    if (!fa.f || !fb.f) return false;
    const size_t block = 10000;
    std::unique_ptr<char[]> ba(new (std::nothrow) char[block]);
    std::unique_ptr<char[]> bb(new (std::nothrow) char[block]);
    if (!ba || !bb) return false;
    for (;;) {
        const size_t na = std::fread(ba.get(), 1, block, fa.f);
        const size_t nb = std::fread(bb.get(), 1, block, fb.f);
        if (na != nb || std::memcmp(ba.get(), bb.get(), na) != 0) return false;
        if (na < block) return !std::ferror(fa.f) && !std::ferror(fb.f);
    }
}

bool qv_FileCopy(const char* source, const char* target) {
    if (!source || !target) return false;
    qv_file_holder in(std::fopen(source, "rbe"));
    if (!in.f) return false;
    // Opening the target would empty the source when both are one file.
    struct stat ss, ts;
    if (qv_FStat(in.f, ss) && stat(target, &ts) == 0 && ss.st_dev == ts.st_dev && ss.st_ino == ts.st_ino)
        return false;
    const size_t block = 1000000;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[block]);
    if (!buf) return false;
    FILE* out = std::fopen(target, "wbe");
    if (!out) return false;
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buf.get(), 1, block, in.f);
        if (n > 0 && std::fwrite(buf.get(), 1, n, out) != n) {
            ok = false;
            break;
        }
        if (n < block) {
            ok = !std::ferror(in.f);
            break;
        }
    }
    if (ok) ok = qv_FileSync(out) == 0;
    // Only a regular file is removed: the target may be a device.
    struct stat os;
    const bool regular = qv_FStat(out, os) && S_ISREG(os.st_mode);
    if (std::fclose(out) != 0) ok = false;
    if (!ok && regular) unlink(target);
    return ok;
}

int qv_FileReadAt(const char* path, void* buffer, int count, int64_t offset, int origin) {
    if (!path || !buffer || count <= 0) return 0;
    qv_file_holder h(std::fopen(path, "rbe"));
    if (!h.f || fseeko(h.f, static_cast<off_t>(offset), origin) != 0) return 0;
    return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(count), h.f));
}

// ---- Shared objects ----

void* qv_DlOpen(const char* path, std::string* error) {
    void* handle = dlopen(path, RTLD_LAZY);
    if (!handle && error) {
        const char* why = dlerror();
        *error = std::string("error load ") + (path ? path : "") + ": " + (why ? why : "");
    }
    return handle;
}

void* qv_DlSymbol(void* handle, const char* symbol, std::string* error) {
    dlerror();
    void* p = dlsym(handle, symbol);
    if (!p && error) {
        const char* why = dlerror();
        *error = std::string(" error load ") + (symbol ? symbol : "") + ": " + (why ? why : "") + ".";
    }
    return p;
}

int qv_DlClose(void* handle) {
    return handle ? dlclose(handle) : -1;
}

}  // namespace qvCODE
