#include "qv/qv_file_canal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// The other end of a mailbox in a process of its own, as the plug-in is: fn
// runs in a forked child, which exits with fn's result.
class peer {
public:
    explicit peer(const std::function<int()>& fn) {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) _exit(fn());
    }
    ~peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    // The child's exit code once it ended, within timeout_ms; -1 when it
    // died from a signal or had to be killed.
    int finish(int timeout_ms = 10000) {
        if (pid_ <= 0) return -1;
        const int status = tm_test::wait_exit(pid_, timeout_ms);
        if (status == -1) tm_test::end_child(pid_, 0);
        pid_ = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// The next message of r, waiting up to timeout_ms; empty when none came.
std::string await(qv_file_recv& r, int timeout_ms = 5000) {
    std::string text;  // read_string fills it only with a message
    tm_test::wait_for([&] { return r.read_string(text, 0, nullptr) > 0; }, timeout_ms);
    return text;
}

// Waits up to timeout_ms until the reader has taken the last message of s:
// a peer that ends sooner would take it away again (discard).
bool taken(const qv_file_send& s, int timeout_ms = 5000) {
    return tm_test::wait_for([&] { return !file_exists(s.target()); }, timeout_ms);
}

int send(qv_file_send& s, const std::string& message) {
    return s.send(message.data(), static_cast<int>(message.size()));
}

// Bytes that show where a cut or a join went wrong.
std::string pattern(size_t size, unsigned seed = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
    return s;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

std::set<std::string> folder_entries(const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// The step channel between a test and its peer: the peer reports on "step"
// and waits for "go"; the test does the opposite.
struct steps {
    steps(const tm_test::temp_dir& dir, bool in_peer) {
        canal.qv_file_recv::set_name(dir.file(in_peer ? "go" : "step"), false);
        canal.qv_file_send::set_name(dir.file(in_peer ? "step" : "go"));
        canal.set_timeout(5000, 1000);
    }
    bool report(const std::string& what) { return send(canal, what) > 0; }
    std::string next() { return await(canal); }
    qv_file_canal canal;
};

// A folder with the mailbox "box" and the test's reader of it.
class FileCanal : public ::testing::Test {
protected:
    FileCanal() { in.set_name(box, false); }
    tm_test::temp_dir dir;
    const std::string box = dir.file("box");
    qv_file_recv in;
};

// The same with the step channel to a peer process.
class FileCanalProcesses : public FileCanal {
protected:
    steps test_side{dir, false};
};

// The peer's end in the step tests: its step channel and its sender of box.
struct peer_side {
    peer_side(const tm_test::temp_dir& dir, const std::string& box, int total_ms, int polls) : s(dir, true) {
        out.set_name(box);
        out.set_timeout(total_ms, polls);
    }
    steps s;
    qv_file_send out;
};

// ---- Between two processes ----

// The plug-in's side of a frame channel: every message comes back as it was,
// until "stop".
TEST_F(FileCanalProcesses, EchoPeerGetsEveryMessageWholeAndInOrder) {
    {
        qv_file_canal host;
        host.qv_file_recv::set_name(dir.file("x_send"), true);
        host.qv_file_send::set_name(dir.file("x_recv"));
        host.set_timeout(5000, 1000);
        peer plugin([&] {
            qv_file_canal c;
            c.qv_file_recv::set_name(dir.file("x_recv"), false);
            c.qv_file_send::set_name(dir.file("x_send"));
            c.set_timeout(5000, 1000);
            for (int i = 0; i < 100; ++i) {
                const std::string m = await(c);
                if (m.empty()) return 1;
                if (m == "stop") return 0;
                if (send(c, m) != static_cast<int>(m.size())) return 2;
            }
            return 3;
        });

        std::string all_bytes;
        for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
        const struct {
            const char* name;
            std::string message;
        } rows[] = {
            {"one zero byte", std::string(1, '\0')},
            {"every byte value", all_bytes},
            {"HDLC frame", std::string("\x7E\xA0\x07\x03\x21\x93\x0F\x01\x7E", 9)},
            {"JSON report", R"({"id":"x","r":[{"k":"A","v":"1"}]})"},
            {"larger than its first read", pattern(200000, 3)},
            {"line ends", "a\r\nb\n\n"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            ASSERT_EQ(send(host, row.message), static_cast<int>(row.message.size()));
            EXPECT_EQ(await(host), row.message);
            EXPECT_FALSE(file_exists(host.temp_name()));
        }
        ASSERT_EQ(send(host, "stop"), 4);
        EXPECT_EQ(plugin.finish(), 0);
    }
    // Each end removed its files when it was destroyed.
    EXPECT_TRUE(folder_entries(dir.path()).empty());
}

TEST_F(FileCanalProcesses, SecondSendWhileUnreadLeavesTheNewestPending) {
    peer writer([&] {
        peer_side p(dir, box, 200, 4);
        steps& s = p.s;
        qv_file_send& out = p.out;
        if (send(out, "old") != 3) return 10;
        const auto start = std::chrono::steady_clock::now();
        if (send(out, "new") != qv_canal_not_taken) return 11;
        if (elapsed_ms(start) < 150) return 12;
        if (!s.report("unread") || s.next() != "go") return 13;
        if (send(out, "newest") != 6) return 14;
        if (!s.report("sent") || s.next() != "go") return 15;
        return 0;
    });

    ASSERT_EQ(test_side.next(), "unread");
    EXPECT_EQ(read_file(box), "old");
    EXPECT_EQ(read_file(box + "_tmp"), "new");
    char buffer[64];
    int error = 1;
    EXPECT_EQ(in.read(buffer, sizeof buffer, &error), 3);
    EXPECT_EQ(std::string(buffer, 3), "old");
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(file_exists(box));
    EXPECT_EQ(read_file(box + "_tmp"), "new");

    ASSERT_TRUE(test_side.report("go"));
    ASSERT_EQ(test_side.next(), "sent");
    // "new" was replaced by the newer message before it could be delivered.
    EXPECT_FALSE(file_exists(box + "_tmp"));
    EXPECT_EQ(await(in), "newest");
    ASSERT_TRUE(test_side.report("go"));
    EXPECT_EQ(writer.finish(), 0);
}

// The plug-in's log: lines collect while the host has not taken the last
// batch, and what is still waiting when the plug-in ends is not lost.
TEST_F(FileCanalProcesses, AppendCollectsWhileUntakenAndAtExit) {
    const std::string& log = box;
    peer plugin([&] {
        peer_side p(dir, log, 1000, 10);
        steps& s = p.s;
        qv_file_send& out = p.out;
        out.set_discard(false);
        if (out.append("a\n") != 2) return 10;
        if (out.append("b\n") != qv_canal_not_taken) return 11;
        if (!s.report("1") || s.next() != "go") return 12;
        if (out.append("c\n") != 2) return 13;
        if (!s.report("2") || s.next() != "go") return 14;
        if (out.append("d\n") != 2) return 15;
        if (out.append("e\n") != qv_canal_not_taken) return 16;
        return 0;
    });

    ASSERT_EQ(test_side.next(), "1");
    EXPECT_EQ(read_file(log + "_tmp"), "b\n");
    EXPECT_EQ(await(in), "a\n");
    ASSERT_TRUE(test_side.report("go"));
    ASSERT_EQ(test_side.next(), "2");
    EXPECT_EQ(await(in), "b\nc\n");
    ASSERT_TRUE(test_side.report("go"));
    EXPECT_EQ(plugin.finish(), 0);
    EXPECT_EQ(await(in), "d\ne\n");
    EXPECT_FALSE(file_exists(log + "_tmp"));
}

TEST_F(FileCanalProcesses, LongerMessagesAreReportedAsTruncated) {
    const struct {
        const char* name;
        int size;
        bool as_string;
        int capacity;  // buffer capacity, or the string limit
        int expected;
        int error;
    } rows[] = {
        {"shorter than the buffer", 255, false, 256, 255, 0},
        {"exactly the buffer", 256, false, 256, 256, 0},
        {"one byte over", 257, false, 256, 256, qv_canal_truncated},
        {"300 bytes into 256", 300, false, 256, 256, qv_canal_truncated},
        {"string over its limit", 300, true, 100, 100, qv_canal_truncated},
        {"string at its limit", 300, true, 300, 300, 0},
        {"whole string", 300, true, 0, 300, 0},
        {"one byte into one", 1, false, 1, 1, 0},
    };
    peer plugin([&] {
        qv_file_send out;
        out.set_name(box);
        out.set_timeout(5000, 1000);
        unsigned seed = 0;
        for (const auto& row : rows)
            if (send(out, pattern(static_cast<size_t>(row.size), ++seed)) != row.size) return 1;
        return taken(out) ? 0 : 2;
    });

    unsigned seed = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string message = pattern(static_cast<size_t>(row.size), ++seed);
        std::string got;
        int n = 0, error = 1;
        for (int i = 0; i < 2500 && n == 0; ++i) {
            if (row.as_string) {
                n = in.read_string(got, row.capacity, &error);
            } else {
                char buffer[256];
                n = in.read(buffer, row.capacity, &error);
                got.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
            }
            if (n == 0) usleep(2000);
        }
        EXPECT_EQ(n, row.expected);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(got, message.substr(0, static_cast<size_t>(row.expected)));
    }
    EXPECT_EQ(plugin.finish(), 0);
    // The cut remainder went with its file: nothing comes again.
    std::string rest;
    EXPECT_EQ(in.read_string(rest, 0, nullptr), 0);
}

TEST_F(FileCanalProcesses, ZeroByteSendWritesNothingAndAnEmptyFileDoesNotBlock) {
    peer writer([&] {
        peer_side p(dir, box, 3000, 1000);
        steps& s = p.s;
        qv_file_send& out = p.out;
        if (out.send("", 0) != 0) return 10;
        if (file_exists(box) || file_exists(box + "_tmp")) return 11;
        if (!s.report("zero") || s.next() != "go") return 12;
        // The test has put an empty file under the name meanwhile.
        if (send(out, "x") != 1) return 13;
        return taken(out) ? 0 : 14;
    });

    ASSERT_EQ(test_side.next(), "zero");
    EXPECT_FALSE(file_exists(box));
    EXPECT_FALSE(file_exists(box + "_tmp"));
    write_file(box, "");
    ASSERT_TRUE(test_side.report("go"));
    EXPECT_EQ(await(in), "x");
    EXPECT_EQ(writer.finish(), 0);
}

// ---- One process ----

TEST_F(FileCanal, EmptyFileIsNoMessageAndIsRemoved) {
    write_file(box, "");
    std::string text = "before";
    int error = 1;
    EXPECT_EQ(in.read_string(text, 0, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text, "before");
    EXPECT_FALSE(file_exists(box));

    qv_file_send out;
    out.set_name(box);
    EXPECT_EQ(out.send("", 0), 0);
    EXPECT_EQ(out.send(nullptr, 0), 0);
    EXPECT_FALSE(file_exists(box));
    EXPECT_FALSE(file_exists(box + "_tmp"));
    EXPECT_EQ(out.append(""), 0);
    EXPECT_FALSE(file_exists(box + "_tmp"));
}

TEST_F(FileCanal, DefaultsAndTimeouts) {
    qv_file_send s;
    EXPECT_EQ(s.period_ms(), 100);
    EXPECT_EQ(s.polls(), 10);
    EXPECT_EQ(s.max_size(), 10240);
    EXPECT_TRUE(s.discard());
    const struct {
        int total, polls, period_ms, expected_polls;
    } rows[] = {
        {1000, 0, 50, 20}, {1000, 4, 250, 4}, {1000, -3, 50, 20},
        {3, 4, 50, 20},    {-100, 2, 50, 20}, {5, 5, 1, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.total) + " ms in " + std::to_string(row.polls));
        s.set_timeout(row.total, row.polls);
        EXPECT_EQ(s.period_ms(), row.period_ms);
        EXPECT_EQ(s.polls(), row.expected_polls);
    }
}

TEST_F(FileCanal, NamesClearLeftoversOfAnEarlierRun) {
    const std::string a = dir.file("a"), b = dir.file("b");
    for (const auto& f : {a, a + "_tmp", b, b + "_tmp"}) write_file(f, "old");

    qv_file_recv keep;
    keep.set_name(a, false);
    EXPECT_TRUE(file_exists(a));
    {
        qv_file_recv stale;
        stale.set_name(b, true);
        EXPECT_FALSE(file_exists(b));
        write_file(b, "unread");
    }
    EXPECT_FALSE(file_exists(b)) << "a receiver drops an unread message when it ends";

    write_file(b, "old");
    write_file(b + "_tmp", "old");
    qv_file_send out;
    out.set_name(a);
    EXPECT_FALSE(file_exists(a));
    EXPECT_FALSE(file_exists(a + "_tmp"));
    write_file(a, "delivered");
    out.set_name(b);
    EXPECT_FALSE(file_exists(a)) << "the old name's files go too";
    EXPECT_FALSE(file_exists(b));
    EXPECT_FALSE(file_exists(b + "_tmp"));
    EXPECT_EQ(out.temp_name(), b + "_tmp");
    out.set_name("");
    EXPECT_EQ(out.temp_name(), "");
    EXPECT_EQ(out.send("x", 1), qv_canal_write_err);
    EXPECT_EQ(out.commit(), qv_canal_not_taken);
}

TEST_F(FileCanal, SenderDestructorDiscardsOrKeepsThePendingMessage) {
    {
        qv_file_send out;
        out.set_name(box);
        out.set_timeout(1, 1);
        ASSERT_EQ(send(out, "first"), 5);
        ASSERT_EQ(send(out, "second"), qv_canal_not_taken);
    }
    EXPECT_FALSE(file_exists(box)) << "discard drops the undelivered target too";
    EXPECT_FALSE(file_exists(box + "_tmp"));
    {
        qv_file_send out;
        out.set_name(box);
        out.set_discard(false);
        ASSERT_EQ(out.append("a"), 1);
        ASSERT_EQ(out.append("b"), qv_canal_not_taken);
        EXPECT_EQ(await(in), "a");
    }
    EXPECT_EQ(await(in), "b") << "a target gone by then gets the text by rename";
    EXPECT_FALSE(file_exists(box + "_tmp"));
}

TEST_F(FileCanal, AppendStaysWithinMaxSize) {
    qv_file_send out;
    out.set_name(box);
    out.set_max_size(10);
    write_file(box, "untaken");

    EXPECT_EQ(out.append("0123456789AB"), qv_canal_not_taken) << "an empty file takes a whole text";
    EXPECT_EQ(read_file(box + "_tmp"), "0123456789AB");
    EXPECT_EQ(out.append("z"), qv_canal_over_max);
    EXPECT_EQ(await(in), "untaken");
    EXPECT_EQ(out.commit(), 0);
    EXPECT_EQ(await(in), "0123456789AB");

    write_file(box, "untaken");
    EXPECT_EQ(out.append("abc"), qv_canal_not_taken);
    EXPECT_EQ(out.append("defghijklmn"), qv_canal_not_taken);
    EXPECT_EQ(read_file(box + "_tmp"), "abcdefghij") << "cut to the room left";
    EXPECT_EQ(out.append("z"), qv_canal_write_err) << "exactly full";
    EXPECT_EQ(await(in), "untaken");
    EXPECT_EQ(out.commit(), 0);
    EXPECT_EQ(await(in), "abcdefghij");
    EXPECT_EQ(out.append("ok"), 2);
    EXPECT_EQ(await(in), "ok");
}

TEST_F(FileCanal, WriteFailures) {
    qv_file_send out;
    out.set_name(dir.file("missing/box"));
    EXPECT_EQ(send(out, "x"), qv_canal_write_err);
    EXPECT_EQ(out.send(nullptr, 3), qv_canal_write_err);
    EXPECT_EQ(out.send("x", -1), qv_canal_write_err);
    EXPECT_EQ(out.append("x"), qv_canal_write_err);
    write_file(box, "kept");
    qv_file_recv unnamed;
    char buffer[4];
    int error = 1;
    EXPECT_EQ(unnamed.read(buffer, sizeof buffer, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(in.read(buffer, 0, &error), 0);
    EXPECT_EQ(in.read(nullptr, 4, &error), 0);
    EXPECT_EQ(read_file(box), "kept") << "nothing was taken";
}

// Someone else in the shared folder puts a link, a FIFO or a folder under a
// mailbox name: nothing is read or written through it, what it points to is
// untouched, and the mailbox goes on working once the name is free.
TEST_F(FileCanal, PlantedFilesAreNeverFollowed) {
    const std::string victim = dir.file("victim");
    const struct {
        const char* name;
        std::function<bool()> plant;
        int read_error;
    } rows[] = {
        {"link to a file", [&] { return symlink(victim.c_str(), box.c_str()) == 0; }, qv_canal_not_regular},
        {"dangling link", [&] { return symlink(dir.file("none").c_str(), box.c_str()) == 0; },
         qv_canal_not_regular},
        {"FIFO", [&] { return mkfifo(box.c_str(), 0600) == 0; }, qv_canal_not_regular},
        {"folder", [&] { return mkdir(box.c_str(), 0700) == 0; }, qv_canal_delete_err},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(victim, "secret");
        ASSERT_TRUE(row.plant());
        // A plain open of a FIFO would block: the reads run in a child that is
        // killed after 3 s.
        const int status = tm_test::run_in_child(
            [&] {
                int error = 0;
                char buffer[16];
                if (in.read(buffer, sizeof buffer, &error) != 0 || error != row.read_error) _exit(1);
                if (row.read_error == qv_canal_delete_err) _exit(0);
                if (file_exists(box) || !row.plant()) _exit(2);
                std::string text;
                if (in.read_string(text, 0, &error) != 0 || error != row.read_error) _exit(3);
                if (file_exists(box)) _exit(4);
                _exit(0);
            },
            3000);
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(file_exists(victim));
        EXPECT_EQ(read_file(victim), "secret");
        if (row.read_error == qv_canal_delete_err) {
            EXPECT_TRUE(file_exists(box));
            rmdir(box.c_str());
        } else {
            EXPECT_FALSE(file_exists(box));
        }
    }

    // At the temporary name: send and append write a file of their own.
    qv_file_send out;
    out.set_name(box);
    out.set_timeout(1, 1);
    write_file(victim, "secret");
    ASSERT_EQ(symlink(victim.c_str(), (box + "_tmp").c_str()), 0);
    EXPECT_EQ(send(out, "msg"), 3);
    EXPECT_EQ(await(in), "msg");
    ASSERT_EQ(symlink(victim.c_str(), (box + "_tmp").c_str()), 0);
    EXPECT_EQ(out.append("line"), 4);
    EXPECT_EQ(await(in), "line");
    EXPECT_EQ(read_file(victim), "secret");

    // At the target: the sender counts it as an untaken message, never
    // renames over it or appends through it; the reader clears it.
    ASSERT_EQ(symlink(victim.c_str(), box.c_str()), 0);
    EXPECT_EQ(send(out, "next"), qv_canal_not_taken);
    {
        qv_file_send keeper;
        keeper.set_name(dir.file("other"));
        keeper.set_discard(false);
        ASSERT_EQ(symlink(victim.c_str(), dir.file("other").c_str()), 0);
        write_file(dir.file("other_tmp"), "pending");
    }
    EXPECT_EQ(read_file(victim), "secret") << "the destructor appended through a link";
    int error = 0;
    std::string text;
    EXPECT_EQ(in.read_string(text, 0, &error), 0);
    EXPECT_EQ(error, qv_canal_not_regular);
    EXPECT_EQ(out.commit(), 0);
    EXPECT_EQ(await(in), "next");
    EXPECT_EQ(read_file(victim), "secret");

    // A stale link is removed itself, never what it points to.
    ASSERT_EQ(symlink(victim.c_str(), box.c_str()), 0);
    in.set_name(box, true);
    EXPECT_FALSE(file_exists(box));
    EXPECT_EQ(read_file(victim), "secret");
}

// A message whose file cannot be deleted comes again, and the failure wins
// over a truncation.
TEST_F(FileCanal, FailedDeleteIsReportedAndTheMessageStays) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "no seccomp filters under an emulator";
    const std::string message = pattern(300);
    write_file(box, message);
    const int status = tm_test::run_in_child([&] {
#ifdef SYS_unlink
        if (!tm_test::refuse_syscalls({SYS_unlink, SYS_unlinkat}, EPERM)) _exit(1);
#else
        if (!tm_test::refuse_syscalls({SYS_unlinkat}, EPERM)) _exit(1);
#endif
        char buffer[256];
        for (int round = 0; round < 2; ++round) {
            int error = 0;
            if (in.read(buffer, sizeof buffer, &error) != 256) _exit(2);
            if (error != qv_canal_delete_err) _exit(3);
            if (std::string(buffer, 256) != message.substr(0, 256)) _exit(4);
        }
        std::string text;
        int error = 0;
        if (in.read_string(text, 0, &error) != 300 || text != message) _exit(5);
        if (error != qv_canal_delete_err) _exit(6);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(box), message);
}

}  // namespace
