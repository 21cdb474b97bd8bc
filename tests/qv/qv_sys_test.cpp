#include "qv/qv_sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv_file.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::udp_on_loopback;
using namespace qvCODE;

namespace {

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// Starts /bin/sh -c script.
bool start_sh(qv_process& p, const char* script) {
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    return p.start(argv);
}

// Starts sleep directly, so that a signal reaches the sleeper itself and no
// orphan keeps the test's output open.
bool start_sleep(qv_process& p, const char* seconds) {
    const char* argv[] = {"/bin/sleep", seconds, nullptr};
    return p.start(argv);
}

// ---- Child processes ----

TEST(Process, MissingProgramEndsWith255) {
    qv_process p;
    EXPECT_EQ(p.pid(), 0);
    EXPECT_EQ(p.exit_code(), -1);
    const char* argv[] = {"/no/such/program", nullptr};
    ASSERT_TRUE(p.start(argv));
    EXPECT_GT(p.pid(), 0);
    EXPECT_EQ(p.wait(5000), 0);
    EXPECT_EQ(p.exit_code(), 255);

    qv_process none;
    EXPECT_FALSE(none.start(nullptr));
    const char* empty[] = {nullptr};
    EXPECT_FALSE(none.start(empty));
    EXPECT_EQ(none.pid(), 0);
    EXPECT_EQ(none.wait(0), -1);
    EXPECT_TRUE(none.terminate());
    EXPECT_TRUE(none.kill());
}

TEST(Process, WaitWithZeroPollsOnceAndKillEndsTheChild) {
    qv_process p;
    ASSERT_TRUE(start_sleep(p, "5"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.wait(0), 1);
    EXPECT_EQ(p.wait(19), 1);
    EXPECT_LT(elapsed_ms(t0), 15);
    EXPECT_EQ(p.wait(60), 1);
    EXPECT_GE(elapsed_ms(t0), 60);
    EXPECT_TRUE(p.is_running());
    EXPECT_TRUE(p.kill());
    EXPECT_EQ(p.wait(5000), -1);  // ended by a signal
    EXPECT_EQ(p.exit_code(), -1);
    EXPECT_FALSE(p.kill());  // reaped: its pid is no longer ours
}

TEST(Process, IsRunningReapsAnEndedChild) {
    qv_process p;
    ASSERT_TRUE(start_sh(p, "exit 6"));
    bool running = true;
    for (int i = 0; i < 500 && running; ++i) {
        running = p.is_running();
        if (running) usleep(10000);
    }
    EXPECT_FALSE(running);
    EXPECT_EQ(p.wait(100), -1);  // the status went with the reaping
    EXPECT_EQ(p.exit_code(), -1);
    EXPECT_FALSE(p.terminate());
}

// The worker blocks its stop signals for sigwait; a child must not keep them
// blocked, or terminate could never end it.
TEST(Process, TerminateEndsAChildOfAThreadThatBlocksSigterm) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    qv_process p;
    const bool started = start_sleep(p, "5");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(started);
    EXPECT_TRUE(p.terminate());
    const int r = p.wait(3000);
    EXPECT_EQ(r, -1);
    if (r == 1) {
        p.kill();
        p.wait(3000);
    }
}

// No handle takes another's exit status, nor that of a system() call in
// another thread.
TEST(Process, HandlesAndSystemCallsKeepTheirOwnExitStatus) {
    std::atomic<int> system_ok{0};
    std::atomic<bool> system_done{false};
    std::thread shell([&] {
        for (int i = 0; i < 5; ++i) {
            int status = -1;
            if (qv_System("exit 7", &status) == 0 && status == 7) ++system_ok;
        }
        system_done = true;
    });
    qv_process a, b, c;
    ASSERT_TRUE(start_sh(a, "exit 3"));
    ASSERT_TRUE(start_sh(b, "sleep 0.3; exit 4"));
    ASSERT_TRUE(start_sh(c, "sleep 0.1; exit 5"));
    usleep(100000);  // a has ended by now and waits to be reaped
    EXPECT_EQ(b.wait(5000), 0);
    EXPECT_EQ(b.exit_code(), 4);
    EXPECT_EQ(c.wait(5000), 0);
    EXPECT_EQ(c.exit_code(), 5);
    EXPECT_EQ(a.wait(5000), 0);
    EXPECT_EQ(a.exit_code(), 3);
    shell.join();
    EXPECT_TRUE(system_done);
    EXPECT_EQ(system_ok, 5);
}

// A forgotten child is reaped by pid at the next wait of any handle.
TEST(Process, ForgottenChildrenAreReapedByPid) {
    int forgotten_pid;
    int dropped_pid;
    {
        qv_process p;
        ASSERT_TRUE(start_sh(p, "exit 0"));
        forgotten_pid = p.pid();
        p.reset();
        EXPECT_EQ(p.pid(), 0);
        EXPECT_EQ(p.exit_code(), -1);
        qv_process q;
        ASSERT_TRUE(start_sh(q, "exit 0"));
        dropped_pid = q.pid();
    }  // q ends without waiting
    // Both are zombies now, unless a wait of another handle in this process
    // (a thread of an earlier test) has reaped them already, as it should.
    usleep(200000);
    qv_process other;
    ASSERT_TRUE(start_sh(other, "exit 1"));
    EXPECT_EQ(other.wait(5000), 0);
    EXPECT_EQ(other.exit_code(), 1);
    int status;
    errno = 0;
    EXPECT_EQ(waitpid(forgotten_pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    errno = 0;
    EXPECT_EQ(waitpid(dropped_pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Whether a child started by qv_process and one started by qv_System see fd;
// 0 when neither does.
int children_seeing(int fd) {
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
    int seen = 0;
    qv_process p;
    if (!start_sh(p, probe.c_str()) || p.wait(5000) != 0 || p.exit_code() != 1) seen |= 1;
    int status = -1;
    if (qv_System(probe.c_str(), &status) != 0 || status != 1) seen |= 2;
    return seen;
}

// Descriptors the gateway holds, close-on-exec or not, stay out of children.
TEST(Process, ChildrenInheritNoDescriptors) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("f"), "x");
    const int fd = open(dir.file("f").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);

    qv_process p;
    ASSERT_TRUE(start_sh(p, "test -e /proc/self/fd/0 && test -d /proc/self/fd"));
    EXPECT_EQ(p.wait(5000), 0);
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(children_seeing(fd), 0);
    close(fd);
}

// Router kernels older than 5.9 have no close_range: the descriptors are then
// found in /proc/self/fd.
TEST(Process, ChildrenInheritNoDescriptorsWithoutCloseRange) {
#ifndef SYS_close_range
    GTEST_SKIP() << "no close_range on this system";
#else
    if (tm_test::under_emulation()) GTEST_SKIP() << "no seccomp filters under an emulator";
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("f"), "x");
    const int status = tm_test::run_in_child([&] {
        const int fd = open(dir.file("f").c_str(), O_RDONLY);
        if (fd < 3 || dup2(fd, 700) != 700) _exit(1);
        if (!tm_test::refuse_syscalls({SYS_close_range}, ENOSYS)) _exit(2);
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != -1 || errno != ENOSYS) _exit(3);
        if (children_seeing(fd) != 0) _exit(4);
        if (children_seeing(700) != 0) _exit(5);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(Process, SystemReportsTheExitStatus) {
    int status = -1;
    EXPECT_EQ(qv_System("exit 3", &status), 0);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(qv_System("true"), 0);
    EXPECT_EQ(qv_System("kill -9 $$", &status), 0);
    EXPECT_EQ(status, 0);  // (9 >> 8) & 0xFF
    EXPECT_EQ(qv_System("no_such_command_here 2>/dev/null", &status), 0);
    EXPECT_EQ(status, 127);
    EXPECT_EQ(qv_System(nullptr, &status), EINVAL);
}

// A child's output can go into a pipe or a file of the caller, and its
// arguments reach it as they are: no shell reads them.
TEST(Process, OutputToADescriptorAndArgumentsVerbatim) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    qv_process p;
    const char* argv[] = {"/bin/echo", "a b;$(touch x)", "*", nullptr};
    ASSERT_TRUE(p.start(argv, pipe_fds[1]));
    close(pipe_fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    EXPECT_EQ(p.wait(5000), 0);
    EXPECT_EQ(out, "a b;$(touch x) *\n");

    tm_test::temp_dir dir;
    const int file = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const char* twice[] = {"/bin/echo", "line", nullptr};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(p.start(twice, file));
        EXPECT_EQ(p.wait(5000), 0);
    }
    close(file);
    EXPECT_EQ(tm_test::read_file(dir.file("out")), "line\nline\n");
}

TEST(Process, FindProgramAlongThePath) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("tool"), "#!/bin/sh\n");
    tm_test::write_file(dir.file("data"), "");
    ASSERT_EQ(chmod(dir.file("tool").c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", ("/no/such:" + dir.path() + "::/bin").c_str(), 1);
    EXPECT_EQ(qv_FindProgram("tool"), dir.file("tool"));
    EXPECT_EQ(qv_FindProgram("data"), "");  // not executable
    EXPECT_EQ(qv_FindProgram("sh"), "/bin/sh");
    EXPECT_EQ(qv_FindProgram("no_such_tool_here"), "");
    EXPECT_EQ(qv_FindProgram("./rel/tool"), "./rel/tool");
    EXPECT_EQ(qv_FindProgram(""), "");
    unsetenv("PATH");
    EXPECT_FALSE(qv_FindProgram("sh").empty());
    setenv("PATH", saved.c_str(), 1);
}

// ---- Small helpers ----

TEST(Sys, StrToU64) {
    struct row {
        const char* text;
        uint64_t value;
    } rows[] = {{"ff", 255}, {"10", 10}, {"1f", 1}, {"0x1F", 31},
                {"0", 0},    {"", 0},    {"zz", 0}, {"18446744073709551615", UINT64_MAX}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(qv_StrToU64(r.text), r.value);
    }
    EXPECT_EQ(qv_StrToU64(nullptr), 0u);
}

TEST(Sys, StrErrorErrnoAndBacktrace) {
    EXPECT_EQ(qv_StrError(26), std::string(". strerror: 1a (26) ") + std::strerror(26));
    errno = EACCES;
    EXPECT_EQ(qv_Errno(), EACCES);
    std::string text;
    qv_backtrace(text);
    EXPECT_EQ(text, "qv_backtrace not supported");
    EXPECT_TRUE(qv_PidAlive(getpid()));
    EXPECT_FALSE(qv_PidAlive(0));
}

TEST(Sys, CpuLoadFromText) {
    qv_cpu_sample s;
    qv_CpuLoadInit(s);
    // user nice system idle iowait irq softirq steal guest
    EXPECT_DOUBLE_EQ(qv_CpuLoadText(s, "cpu  10 0 10 70 10 0 0 0 99\ncpu0 1 2 3 4\n"), 20.0);
    EXPECT_EQ(s.busy, 20u);
    EXPECT_EQ(s.idle, 80u);
    EXPECT_EQ(qv_CpuLoadText(s, "cpu  10 0 10 70 10 0 0 0 99\n"), -3);
    EXPECT_EQ(s.busy, 20u);
    EXPECT_DOUBLE_EQ(qv_CpuLoadText(s, "cpu  15 5 10 90 10 5 3 2"), 50.0);
    EXPECT_DOUBLE_EQ(qv_CpuLoadText(s, "cpu  25 5 10 200"), 0.0);  // missing numbers count 0
    struct row {
        const char* name;
        const char* text;
    } bad[] = {{"three numbers", "cpu  1 2 3"},
               {"other line", "intr 1 2 3 4"},
               {"empty", ""},
               {"words", "cpu  a b c d"}};
    for (const row& r : bad) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qv_CpuLoadText(s, r.text), -2);
    }
    EXPECT_EQ(qv_CpuLoadText(s, nullptr), -2);
}

TEST(Sys, CpuLoadFromProc) {
    qv_cpu_sample s;
    qv_CpuLoadInit(s);
    const double since_boot = qv_CpuLoad(s);
    EXPECT_GE(since_boot, 0.0);
    EXPECT_LE(since_boot, 100.0);
    // Two calls within one jiffy see nothing pass.
    bool same_jiffy = false;
    for (int i = 0; i < 200 && !same_jiffy; ++i) {
        qv_CpuLoad(s);
        same_jiffy = qv_CpuLoad(s) == -3;
    }
    EXPECT_TRUE(same_jiffy);
}

TEST(Sys, ExecutablePath) {
    const std::string exe = qv_GetExePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(qv_PathPart(exe.c_str(), 12), "test_qv");
    const std::string dir = qv_ExeDir();
    EXPECT_EQ(dir, qv_PathPart(exe.c_str(), 3));
    EXPECT_EQ(dir.back(), '/');
    qv_SetExePath("/opt/other/prog");
    EXPECT_EQ(qv_GetExePath(), "/opt/other/prog");
    EXPECT_EQ(qv_ExeDir(), dir);
    qv_SetExePath(exe.c_str());
}

TEST(Sys, DiskSpace) {
    tm_test::temp_dir dir;
    int64_t free_bytes = -1;
    int block = -1;
    EXPECT_TRUE(qv_DiskFree(dir.path().c_str(), free_bytes));
    EXPECT_GE(free_bytes, 0);
    EXPECT_TRUE(qv_DiskBlockSize(dir.path().c_str(), block));
    EXPECT_GT(block, 0);
    free_bytes = -5;
    block = -5;
    EXPECT_FALSE(qv_DiskFree(dir.file("missing").c_str(), free_bytes));
    EXPECT_FALSE(qv_DiskBlockSize(dir.file("missing").c_str(), block));
    EXPECT_EQ(free_bytes, -5);
    EXPECT_EQ(block, -5);
}

TEST(Sys, PeerAddressAndCloexec) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    sockaddr_in local{};
    len = sizeof local;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);

    std::string text;
    int port = 0;
    qv_PeerAddress(server, text, port);
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_EQ(port, ntohs(local.sin_port));
    EXPECT_EQ(qv_IpToText(local), "127.0.0.1");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    text = "kept";
    port = -7;
    qv_PeerAddress(pair[0], text, port);
    qv_PeerAddress(-1, text, port);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(port, -7);

    EXPECT_EQ(fcntl(pair[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(qv_SetCloexec(pair[0], true), 0);
    EXPECT_NE(fcntl(pair[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(qv_SetCloexec(pair[0], false), 0);
    EXPECT_EQ(fcntl(pair[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(qv_SetCloexec(-1, true), -1);

    sockaddr_in other{};
    other.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &other.sin_addr);
    EXPECT_EQ(qv_IpToText(other), "10.1.2.3");
    for (int fd : {listener, client, server, pair[0], pair[1]}) close(fd);
}

// ---- NTP state ----

// A UDP socket on a free loopback port.
TEST(NtpState, NoDaemonAnswersFalseQuickly) {
    int port = 0;
    const int fd = udp_on_loopback(port);
    ASSERT_GE(fd, 0);
    close(fd);  // nothing listens there now
    int state = 9;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(qv_NtpLocalState(state, "127.0.0.1", port));
    EXPECT_EQ(state, 0);
    EXPECT_LT(elapsed_ms(t0), 300);

    state = 9;
    EXPECT_FALSE(qv_NtpLocalState(state, "not an address", 123));
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(qv_NtpLocalState(state, "127.0.0.1", 0));
}

TEST(NtpState, SilentDaemonTimesOutAfter100ms) {
    int port = 0;
    const int fd = udp_on_loopback(port);
    ASSERT_GE(fd, 0);
    int state = 9;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(qv_NtpLocalState(state, "127.0.0.1", port));
    const int64_t took = elapsed_ms(t0);
    EXPECT_EQ(state, 0);
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 600);
    close(fd);
}

// A responder on a free loopback port: takes one query, optionally sends a
// decoy from another port first, then its own reply (unless empty).
struct ntp_responder {
    std::vector<uint8_t> decoy;
    std::vector<uint8_t> reply;
    std::vector<uint8_t> query;
    int port = 0;
    int fd = -1;
    std::thread thread;

    void start() {
        fd = udp_on_loopback(port);
        thread = std::thread([this] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) return;
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            query.assign(buf, buf + n);
            if (!decoy.empty()) {
                int other_port = 0;
                const int other = udp_on_loopback(other_port);
                sendto(other, decoy.data(), decoy.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                close(other);
            }
            if (!reply.empty())
                sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        });
    }
    ~ntp_responder() {
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

std::vector<uint8_t> ntp_packet(uint8_t first, size_t size = 48) {
    std::vector<uint8_t> p(size, 0);
    p[0] = first;
    return p;
}

TEST(NtpState, OnlyTheServerModeReplyOfTheAskedDaemonCounts) {
    struct row {
        const char* name;
        std::vector<uint8_t> decoy;
        std::vector<uint8_t> reply;
        bool ok;
        int state;
    } rows[] = {
        {"synchronised", {}, ntp_packet(0x24), true, 1},
        {"leap second inserted", {}, ntp_packet(0x64), true, 2},
        {"leap second deleted", {}, ntp_packet(0xA4), true, 3},
        {"not synchronised", {}, ntp_packet(0xE4), true, 4},
        {"version 1 server reply", {}, ntp_packet(0x0C), true, 1},
        {"reply with a MAC", {}, ntp_packet(0x24, 68), true, 1},
        {"symmetric passive mode", {}, ntp_packet(0x22), false, 0},
        {"client mode echo", {}, ntp_packet(0x23), false, 0},
        {"47 bytes", {}, ntp_packet(0x24, 47), false, 0},
        {"one byte", {}, ntp_packet(0x24, 1), false, 0},
        {"decoy from another port first", ntp_packet(0x24), ntp_packet(0xE4), true, 4},
        {"only a decoy", ntp_packet(0x24), {}, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ntp_responder responder;
        responder.decoy = r.decoy;
        responder.reply = r.reply;
        responder.start();
        ASSERT_GE(responder.fd, 0);
        int state = 9;
        EXPECT_EQ(qv_NtpLocalState(state, "127.0.0.1", responder.port), r.ok);
        EXPECT_EQ(state, r.state);
        responder.thread.join();
        // The query is one 48-byte client-mode packet.
        ASSERT_EQ(responder.query.size(), 48u);
        EXPECT_EQ(responder.query[0] & 0x07, 3);
    }
}

// ---- Files ----

TEST(SysFile, ModificationTimeAndTruncate) {
    tm_test::temp_dir dir;
    const std::string f = dir.file("f");
    tm_test::write_file(f, "0123456789");
    timeval times[2] = {{1700000000, 0}, {1700000123, 0}};
    ASSERT_EQ(utimes(f.c_str(), times), 0);
    EXPECT_EQ(qv_FileMTime(f.c_str()), 1700000123);
    EXPECT_EQ(qv_FileMTime(dir.file("missing").c_str()), 0);

    FILE* h = std::fopen(f.c_str(), "r+b");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qv_FileMTimeOf(h), 1700000123);
    EXPECT_TRUE(qv_FileTruncate(h, 4));
    EXPECT_FALSE(qv_FileTruncate(h, -1));
    std::fclose(h);
    EXPECT_EQ(tm_test::read_file(f), "0123");

    // Past 2038: 64-bit times on the target too.
    timeval later[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
    ASSERT_EQ(utimes(f.c_str(), later), 0);
    EXPECT_EQ(qv_FileMTime(f.c_str()), static_cast<time_t>(4102444800));
}

TEST(SysFile, FilesEqualTable) {
    tm_test::temp_dir dir;
    std::string big(25000, 'b');
    std::string big_other = big;
    big_other[15000] = 'c';
    struct row {
        const char* name;
        std::string a;
        std::string b;
        bool equal;
    } rows[] = {
        {"same bytes", "hello", "hello", true},
        {"both empty", "", "", true},
        {"longer second", "hello", "hello!", false},
        {"longer first", "hello!", "hello", false},
        {"one byte differs", "hellp", "hello", false},
        {"several blocks, same", big, big, true},
        {"several blocks, second block differs", big, big_other, false},
        {"one block more", std::string(10000, 'x'), std::string(20000, 'x'), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::write_file(dir.file("a"), r.a);
        tm_test::write_file(dir.file("b"), r.b);
        EXPECT_EQ(qv_FilesEqual(dir.file("a").c_str(), dir.file("b").c_str()), r.equal);
    }
    EXPECT_FALSE(qv_FilesEqual(dir.file("a").c_str(), dir.file("missing").c_str()));
    EXPECT_FALSE(qv_FilesEqual(dir.file("missing").c_str(), dir.file("a").c_str()));
}

TEST(SysFile, CopyReplacesTheTarget) {
    tm_test::temp_dir dir;
    std::string data(2500000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 1000);
    tm_test::write_file(dir.file("src"), data);
    tm_test::write_file(dir.file("dst"), std::string(3000000, 'o'));
    EXPECT_TRUE(qv_FileCopy(dir.file("src").c_str(), dir.file("dst").c_str()));
    EXPECT_TRUE(qv_FilesEqual(dir.file("src").c_str(), dir.file("dst").c_str()));

    tm_test::write_file(dir.file("empty"), "");
    EXPECT_TRUE(qv_FileCopy(dir.file("empty").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(tm_test::read_file(dir.file("dst")), "");
}

TEST(SysFile, CopyFailuresReportFalseAndLeaveNoPartialTarget) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("src"), "source bytes");
    tm_test::write_file(dir.file("dst"), "old target");

    EXPECT_FALSE(qv_FileCopy(dir.file("missing").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(tm_test::read_file(dir.file("dst")), "old target");
    EXPECT_FALSE(qv_FileCopy(dir.file("src").c_str(), dir.file("no/dir/dst").c_str()));

    // Onto itself, directly or through a link: the source must survive.
    EXPECT_FALSE(qv_FileCopy(dir.file("src").c_str(), dir.file("src").c_str()));
    ASSERT_EQ(symlink(dir.file("src").c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(qv_FileCopy(dir.file("src").c_str(), dir.file("link").c_str()));
    EXPECT_EQ(tm_test::read_file(dir.file("src")), "source bytes");

    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(qv_FileCopy(dir.file("src").c_str(), "/dev/full"));
        struct stat st;
        ASSERT_EQ(stat("/dev/full", &st), 0);  // a device is never removed
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }

    // A write cut short (file size limit) removes the incomplete target.
    tm_test::write_file(dir.file("big"), std::string(300000, 'b'));
    const std::string target = dir.file("cut");
    const int status = tm_test::run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100000, 100000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
        if (qv_FileCopy(dir.file("big").c_str(), target.c_str())) _exit(2);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(tm_test::file_exists(target));
}

TEST(SysFile, ReadAt) {
    tm_test::temp_dir dir;
    tm_test::write_file(dir.file("f"), "0123456789");
    char buf[16] = {};
    EXPECT_EQ(qv_FileReadAt(dir.file("f").c_str(), buf, 4, 3, SEEK_SET), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(qv_FileReadAt(dir.file("f").c_str(), buf, 10, -2, SEEK_END), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(qv_FileReadAt(dir.file("f").c_str(), buf, 4, 2, SEEK_CUR), 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    EXPECT_EQ(qv_FileReadAt(dir.file("f").c_str(), buf, 4, 20, SEEK_SET), 0);
    EXPECT_EQ(qv_FileReadAt(dir.file("f").c_str(), buf, 4, -1, SEEK_SET), 0);
    EXPECT_EQ(qv_FileReadAt(dir.file("missing").c_str(), buf, 4, 0, SEEK_SET), 0);
}

// ---- Shared objects ----

TEST(Sys, DynamicLoader) {
    std::string error;
    EXPECT_EQ(qv_DlOpen("/no/such/lib.so", &error), nullptr);
    EXPECT_EQ(error.rfind("error load /no/such/lib.so: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::strlen("error load /no/such/lib.so: "));

    void* self = qv_DlOpen(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(qv_DlSymbol(self, "malloc"), nullptr);
    error.clear();
    EXPECT_EQ(qv_DlSymbol(self, "no_such_symbol_anywhere", &error), nullptr);
    EXPECT_EQ(error.rfind(" error load no_such_symbol_anywhere: ", 0), 0u) << error;
    EXPECT_EQ(error.back(), '.');
    EXPECT_EQ(qv_DlClose(self), 0);
}

}  // namespace
