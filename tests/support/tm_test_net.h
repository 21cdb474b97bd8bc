// Loopback sockets, child programs and socat pty pairs for tests that drive
// real transports: every wait is bounded by the caller's time-out.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/tm_test_support.h"

extern char** environ;

namespace tm_test {

inline long long mono_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline sockaddr_in ipv4_address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A port that was free a moment ago on the address.
inline int free_port(const char* ip = "127.0.0.1") {
    // Below the kernel's ephemeral range: a port the kernel handed out could
    // be taken by another test's outgoing connection before the server under
    // test binds it. Each process starts elsewhere in the range.
    constexpr int first = 23000, count = 9000;
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
    for (int tries = 0; tries < count; ++tries) {
        const int port = first + static_cast<int>(next.fetch_add(1) % count);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = ipv4_address(ip, port);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (bound) return port;
    }
    return -1;
}

// A connected socket, -1 when the port does not answer.
inline int connect_to(int port, const char* ip = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4_address(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Retries connect_to every 20 ms for up to timeout_ms.
inline int connect_retry(int port, int timeout_ms, const char* ip = "127.0.0.1") {
    const long long end = mono_ms() + timeout_ms;
    for (;;) {
        int fd = connect_to(port, ip);
        if (fd >= 0 || mono_ms() > end) return fd;
        usleep(20 * 1000);
    }
}

// A listening socket on the address, -1 on failure.
inline int listen_on(const char* ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = ipv4_address(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A UDP socket bound to a free loopback port (put in port), -1 on failure.
inline int udp_on_loopback(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = ipv4_address("127.0.0.1", 0);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// An accepted socket within timeout_ms, else -1.
inline int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads from fd until want bytes came, the peer closed (closed set when
// given) or timeout_ms passed.
inline std::string read_some(int fd, size_t want, int timeout_ms, bool* closed = nullptr) {
    std::string got;
    if (closed) *closed = false;
    const long long end = mono_ms() + timeout_ms;
    char buf[4096];
    while (got.size() < want) {
        const long long left = end - mono_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// True when the peer closes fd within timeout_ms (what arrives meanwhile is
// dropped).
inline bool closed_within(int fd, int timeout_ms) {
    bool closed = false;
    read_some(fd, static_cast<size_t>(-1), timeout_ms, &closed);
    return closed;
}

inline bool write_all(int fd, const std::string& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Starts args[0] (found in PATH) with standard input from /dev/null,
// standard error appended to err_path and, when out_path is given, standard
// output written to it; the child's pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& err_path,
                   const std::string& out_path = "") {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return r == 0 ? pid : -1;
}

// The wait status of the child pid once it ended within limit_ms (it is
// reaped then); -1 while it still runs, or when pid is no child of ours.
inline int wait_exit(pid_t pid, int limit_ms) {
    if (pid <= 0) return -1;
    int status = -1;
    pid_t r = 0;
    wait_for([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; }, limit_ms);
    return r == pid ? status : -1;
}

// Ends the child pid: SIGCONT (a stopped one can end too), SIGTERM, and
// SIGKILL when it has not ended within grace_ms; it is reaped either way. A
// negative pid sends the signals to the process group -pid, whose leader is
// the child awaited. Its wait status; -1 when it was no child of ours.
inline int end_child(pid_t pid, int grace_ms) {
    const pid_t child = pid < 0 ? -pid : pid;
    if (child <= 1) return -1;  // 0 and -1 would signal far more than one child
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    int status = wait_exit(child, grace_ms);
    if (status != -1) return status;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == 0) {  // still running, and still ours to kill
        kill(pid, SIGKILL);
        r = waitpid(child, &status, 0);
    }
    return r == child ? status : -1;
}

// Two ptys joined by socat: what is written on one end comes out of the
// other. socat is started and ended by its own pid.
class pty_pair {
public:
    explicit pty_pair(const std::string& dir) : a(dir + "/a"), b(dir + "/b"), log_(dir + "/socat.log") {}
    ~pty_pair() { stop(); }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    // Starts socat and waits up to timeout_ms for both ends; false when it
    // could not be started or the ends did not appear.
    bool start(int timeout_ms = 5000) {
        stop();
        pid_ = spawn({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, log_);
        if (pid_ < 0) return false;
        return wait_for([&] { return access(a.c_str(), F_OK) == 0 && access(b.c_str(), F_OK) == 0; },
                        timeout_ms);
    }
    // SIGTERM, then SIGKILL when socat has not ended within 2 s.
    void stop() {
        if (pid_ <= 0) return;
        end_child(pid_, 2000);
        pid_ = -1;
        unlink(a.c_str());
        unlink(b.c_str());
    }
    // Opens an end for the test's side of the line: raw, non-blocking.
    static int open_end(const std::string& path) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            termios t;
            if (tcgetattr(fd, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(fd, TCSANOW, &t);
            }
        }
        return fd;
    }

    const std::string a;  // the channel under test opens this end
    const std::string b;  // the test talks through this end

private:
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace tm_test
