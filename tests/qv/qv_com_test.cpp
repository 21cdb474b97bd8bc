#include "qv/qv_com.h"

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "qv/qv_log.h"
#include "qv/qv_time.h"
#include "tests/qv/qv_engine_fake.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::engine_probe;
using tm_test::fake_engine;
using tm_test::mono_ms;

namespace {

// Fake engines for a port; every engine of one factory reports to its probe.
struct com_factory : qv_buf_parser_factory {
    engine_probe probe;
    std::string nm = "fake";
    qv_log* log_ptr = nullptr;
    std::vector<int> script{-1};
    fake_engine::reply_fn reply;
    int wait = 10;
    int room = 256;                     // the engines' in_free
    std::atomic<int> refuse{0};         // create answers null this many times first
    std::vector<long long> created_at;  // ms of the process clock, under probe.m
    std::vector<int> closed_before;     // engines closed when each create came

    qv_buf_parser* create(void*, const std::string& peer) override {
        {
            std::lock_guard<std::mutex> l(probe.m);
            ++probe.created;
            probe.peers.push_back(peer);
            created_at.push_back(qv_MonotonicNs() / 1000000);
            closed_before.push_back(probe.closed);
        }
        probe.cv.notify_all();
        if (refuse > 0) {
            --refuse;
            return nullptr;
        }
        auto* e = new fake_engine(&probe, script, reply);
        e->wait = wait;
        e->room = room;
        return e;
    }
    qv_log* log() override { return log_ptr; }
    std::string name() override { return nm; }
};

struct test_lock : qv_buff_lock {
    std::atomic<int> locked{0};
    int is_locked() override { return locked; }
    std::string lock_text() override { return "#1"; }
};

class Com : public ::testing::Test {
protected:
    void SetUp() override {
        qv_ThreadRegistryInit(&group_, 10);
        ASSERT_TRUE(log_.open(dir_.file("com.log").c_str(), 50LL * 1000 * 1000, 0));
        factory_.log_ptr = &log_;
        ASSERT_TRUE(pty_.start()) << "socat did not make its ptys";
        peer_ = tm_test::pty_pair::open_end(pty_.b);
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override {
        for (auto& p : ports_) p->stop();
        qv_ThreadWaitAll(&group_, 0, 15000);
        ports_.clear();
        if (peer_ >= 0) close(peer_);
        pty_.stop();
        log_.close();
    }

    qv_com_settings settings() {
        qv_com_settings s;
        s.factory = &factory_;
        s.port = pty_.a;
        s.baud = 9600;
        return s;
    }
    qv_com* start(const qv_com_settings& s) {
        ports_.emplace_back(new qv_com(&group_));
        ports_.back()->start(s);
        return ports_.back().get();
    }
    // A port whose engines answer their first pass with frame; without
    // reader, the test's end of the line is closed, so that nobody reads it.
    qv_com* start_sending(const std::string& frame, int baud, bool reader) {
        frame_ = frame;
        factory_.reply = [this](int pass, const std::string&) { return pass == 1 ? frame_ : std::string(); };
        if (!reader) {
            close(peer_);
            peer_ = -1;
        }
        qv_com_settings s = settings();
        s.baud = baud;
        return start(s);
    }
    void stop_all() {
        for (auto& p : ports_) p->stop();
        qv_ThreadWaitAll(&group_, 0, 15000);
    }
    std::string log_text() { return tm_test::read_file(dir_.file("com.log")); }
    bool wait_log(const std::string& what, int timeout_ms = 5000, size_t times = 1) {
        return tm_test::wait_for([&] { return tm_test::count_of(log_text(), what) >= times; }, timeout_ms);
    }
    // The names the group's threads registered with.
    std::set<std::string> group_names() {
        std::set<std::string> out;
        tm_rlock l(&group_.lock);
        for (const auto& t : group_.threads) out.insert(t.second);
        return out;
    }
    // One counter of the probe, read under its lock.
    int probe_count(int engine_probe::*counter) {
        return factory_.probe.read([&] { return factory_.probe.*counter; });
    }
    bool wait_probe(const std::function<bool()>& pred, int timeout_ms = 5000) {
        return factory_.probe.wait(pred, timeout_ms);
    }
    // Why the line could not be set up under an emulator that does not pass
    // a tty request through; empty when it could or when no emulator runs.
    std::string tty_refusal() {
        if (!tm_test::under_emulation()) return std::string();
        const std::string text = log_text();
        for (const char* what :
             {"error tcgetattr()", "error tcsetattr()", "error tcflush()", "error qv_com_speed_set"})
            if (text.find(what) != std::string::npos)
                return std::string("the emulator refuses a tty request: ") + what;
        return std::string();
    }

    qv_thread_registry group_;
    tm_test::temp_dir dir_;
    qv_log log_;
    com_factory factory_;
    tm_test::pty_pair pty_{dir_.path()};
    int peer_ = -1;
    std::string frame_;
    std::vector<std::unique_ptr<qv_com>> ports_;
};

// The same bed on the moved clock, which the worker sleeps on: the ports
// stop before the clock goes.
class ComClock : public Com {
protected:
    void TearDown() override {
        clock_.release();
        Com::TearDown();
    }
    // Moves the clock 100 ms at a time, each time once the worker sleeps on
    // it, until pred holds; false when 100 steps did not do or the worker
    // neither slept nor made pred hold within 5 s.
    bool step_until(const std::function<bool()>& pred) {
        for (int steps = 0; steps <= 100; ++steps) {
            bool asleep = false;
            tm_test::wait_for([&] { return pred() || (asleep = clock_.wait_asleep(1, 0)); }, 5000);
            if (pred()) return true;
            if (!asleep) return false;
            clock_.advance_ms(100, 0);
        }
        return false;
    }
    long long now_ms() { return qv_MonotonicNs() / 1000000; }

    tm_test::gated_clock clock_;
};

}  // namespace

// Waits up to 5 s for cond (evaluated again and again); skips the test when
// the emulator refused to set the line up, fails when cond did not come.
#define ASSERT_LINE_UP(cond)                                                                        \
    do {                                                                                            \
        const bool up_ = tm_test::wait_for([&] { return (cond) || !tty_refusal().empty(); }, 5000); \
        const std::string why_ = tty_refusal();                                                     \
        if (!why_.empty()) GTEST_SKIP() << why_;                                                    \
        ASSERT_TRUE(up_) << log_text();                                                             \
    } while (0)

TEST(ComSettings, DevicePathAndRateCodes) {
    EXPECT_EQ(qv_ComDevicePath("ttyS1"), "/dev/ttyS1");
    EXPECT_EQ(qv_ComDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(qv_ComDevicePath("serial/by-id"), "serial/by-id");
    EXPECT_EQ(qv_ComRateCode(57600), static_cast<unsigned>(B57600));
    EXPECT_EQ(qv_ComRateCode(115200), static_cast<unsigned>(B115200));
    EXPECT_EQ(qv_ComRateCode(50), static_cast<unsigned>(B50));
    for (int custom : {0, 250000, 230400, 1000000, -9600}) {
        SCOPED_TRACE(custom);
        EXPECT_EQ(qv_ComRateCode(custom), 0u);
    }
}

// Every framing from a termios with every bit set: what must be off is off.
TEST(ComSettings, LineSettingsTable) {
    struct row {
        const char* name;
        int data_bits, parity, stop_bits;
        tcflag_t size, parity_bits;
        bool stopb;
    };
    const row rows[] = {
        {"8N1", 8, 0, 0, CS8, 0, false},
        {"7E1", 7, 2, 0, CS7, PARENB, false},
        {"8O2", 8, 1, 2, CS8, PARENB | PARODD, true},
        {"6M1.5", 6, 3, 1, CS6, PARENB | PARODD | CMSPAR, true},
        {"8S1 space", 8, 4, 0, CS8, PARENB | CMSPAR, false},
        {"5N1", 5, 0, 0, CS5, 0, false},
        {"9 bits are 8", 9, 0, 0, CS8, 0, false},
        {"unknown parity is none", 8, 7, 0, CS8, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        termios t;
        memset(&t, 0xff, sizeof t);
        qv_com_settings s;
        s.data_bits = r.data_bits;
        s.parity = r.parity;
        s.stop_bits = r.stop_bits;
        qv_ComLineSettings(s, &t);
        EXPECT_EQ(t.c_cflag & CSIZE, r.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), r.parity_bits);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, r.stopb);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, r.parity_bits != 0);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | CRTSCTS), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                               IXOFF | IXANY),
                  0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u);
        for (int c : {VINTR, VQUIT, VERASE, VKILL, VEOF, VEOL, VEOL2}) EXPECT_EQ(t.c_cc[c], 0) << c;
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 1);
    }
}

// A bare name opens under /dev/, a path with a folder as it is; the thread
// is named after the factory, the lock and the device's file name.
TEST_F(Com, DeviceNamesAndThreadNames) {
    test_lock lock;
    qv_com_settings s = settings();
    s.lock = &lock;
    start(s);
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    EXPECT_EQ(factory_.probe.read([&] { return factory_.probe.peers.at(0); }), pty_.a);
    EXPECT_EQ(factory_.probe.read([&] { return factory_.probe.thread_name; }), "fake#1:a");

    qv_com_settings bare = settings();
    bare.port = "ttyTMnone0";
    start(bare);
    ASSERT_TRUE(wait_log("(/dev/ttyTMnone0 9600 8N1) : error open(). strerror: "));
    EXPECT_EQ(group_names().count("fake:ttyTMnone0"), 1u);
}

// Bytes both ways, dumped as text and hex; DTR and RTS are asked for, and a
// line that has no modem lines (a pty) logs it and runs on.
TEST_F(Com, EngineTalksBothWaysWithDumps) {
    factory_.reply = [](int, const std::string& in) { return in.empty() ? std::string() : "ok:" + in; };
    qv_com_settings s = settings();
    s.dump_flags = 3;
    s.dtr = true;
    s.rts = true;
    start(s);
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    ASSERT_TRUE(tm_test::write_all(peer_, "ping"));
    EXPECT_EQ(tm_test::read_some(peer_, 7, 3000), "ok:ping");
    EXPECT_EQ(factory_.probe.read([&] { return factory_.probe.received; }), "ping");
    ASSERT_TRUE(wait_log("<== 6F 6B 3A 70 69 6E 67"));
    const std::string text = log_text();
    EXPECT_NE(text.find("--> ping"), std::string::npos);
    EXPECT_NE(text.find("--> 70 69 6E 67"), std::string::npos);
    EXPECT_NE(text.find("<== ok:ping"), std::string::npos);
    const size_t start = text.find(" --- START ---");
    ASSERT_NE(start, std::string::npos);
    for (const char* line : {"error set DTR - ", "error set RTS - "}) {
        const size_t at = text.find(line);
        if (at != std::string::npos) {
            EXPECT_LT(at, start) << line;
        }
    }
    EXPECT_EQ(text.find("--- STOP ---"), std::string::npos);
}

// What the kernel keeps of the line settings, read back with stty. A pty
// always reports cs8 and no parity enable; the full flags are checked by
// LineSettingsTable.
TEST_F(Com, LineSettingsReadBackWithStty) {
    struct row {
        const char* name;
        int baud, data_bits, parity, stop_bits;
        std::vector<std::string> flags;
    };
    const std::vector<row> rows = {
        {"9600 8N1", 9600, 8, 0, 0, {"-parodd", "-cmspar", "-cstopb", "-inpck"}},
        {"19200 7E2", 19200, 7, 2, 2, {"-parodd", "-cmspar", "cstopb", "inpck"}},
        {"4800 8O1", 4800, 8, 1, 0, {"parodd", "-cmspar", "-cstopb", "inpck"}},
        {"1200 8M1", 1200, 8, 3, 0, {"parodd", "cmspar", "inpck"}},
        {"2400 8S1 space", 2400, 8, 4, 0, {"-parodd", "cmspar", "inpck"}},
        {"115200 8N1.5", 115200, 8, 0, 1, {"cstopb", "-inpck"}},
    };
    const std::vector<std::string> raw = {"cread",   "clocal",  "-crtscts", "-ignbrk", "-brkint",
                                          "-parmrk", "-istrip", "-inlcr",   "-igncr",  "-icrnl",
                                          "-ixon",   "-ixoff",  "-ixany",   "-opost",  "-isig",
                                          "-icanon", "-iexten", "-echo",    "-echoe",  "-echonl"};
    bool cmspar_dropped = false;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int before = probe_count(&engine_probe::created);
        qv_com_settings s = settings();
        s.baud = r.baud;
        s.data_bits = r.data_bits;
        s.parity = r.parity;
        s.stop_bits = r.stop_bits;
        start(s);
        ASSERT_LINE_UP(probe_count(&engine_probe::created) > before);
        const std::string out_file = dir_.file("stty.txt");
        const pid_t pid = tm_test::spawn({"stty", "-F", pty_.a, "-a"}, dir_.file("stty.err"), out_file);
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(status, 0) << tm_test::read_file(dir_.file("stty.err"));
        const std::string out = tm_test::read_file(out_file);
        std::set<std::string> words;
        std::istringstream in(out);
        for (std::string w; in >> w;) words.insert(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
        EXPECT_NE(out.find("speed " + std::to_string(r.baud) + " baud;"), std::string::npos) << out;
        EXPECT_NE(out.find("min = 0; time = 1;"), std::string::npos) << out;
        for (const auto& f : r.flags) {
            // qemu's termios translation has no CMSPAR.
            if (f == "cmspar" && tm_test::under_emulation() && words.count("-cmspar")) {
                cmspar_dropped = true;
                continue;
            }
            EXPECT_EQ(words.count(f), 1u) << f << "\n" << out;
        }
        for (const auto& f : raw) EXPECT_EQ(words.count(f), 1u) << f << "\n" << out;
        stop_all();
    }
    if (cmspar_dropped) GTEST_SKIP() << "the emulator drops CMSPAR: mark and space parity not read back";
}

// A rate without a code goes through termios2 and the engine runs.
TEST_F(Com, CustomRateOpensTheLine) {
    qv_com_settings s = settings();
    s.baud = 250000;
    start(s);
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    const std::string text = log_text();
    EXPECT_NE(text.find("(" + pty_.a + " 250000 8N1) :  --- START ---"), std::string::npos) << text;
    EXPECT_EQ(text.find("error qv_com_speed_set"), std::string::npos) << text;
}

// Bytes left on the line after the opening hold the engine back until the
// line has been silent for the hush time; they never reach the engine.
TEST_F(ComClock, HushTimeHoldsTheEngineBack) {
    qv_com_settings s = settings();
    s.hush = 1;
    start(s);
    ASSERT_LINE_UP(log_text().find(" --- START ---") != std::string::npos);
    ASSERT_TRUE(clock_.wait_asleep(1));
    ASSERT_TRUE(tm_test::write_all(peer_, "noise"));
    const long long noise_at = now_ms();
    ASSERT_TRUE(step_until([&] { return probe_count(&engine_probe::processed) > 0; }));
    EXPECT_NE(log_text().find("data in the receive buffer after start"), std::string::npos);
    // 500 ms after the noise, then nine silent passes of 100 ms; the noise
    // came during a step of the settling that ran before.
    EXPECT_GE(now_ms() - noise_at, 1400);
    EXPECT_LE(now_ms() - noise_at, 1500);
    EXPECT_EQ(factory_.probe.read([&] { return factory_.probe.received; }), "");
    ASSERT_TRUE(tm_test::write_all(peer_, "data"));
    ASSERT_TRUE(wait_probe([&] { return factory_.probe.received == "data"; }, 3000));
    // The warning carries no prefix.
    EXPECT_NE(log_text().find(" | WAR | data in the receive buffer after start"), std::string::npos);
}

// An engine that takes no bytes and asks for no wait, with bytes pending on
// the line: every pass still waits about a millisecond.
TEST_F(Com, FullInputWaitsInsteadOfSpinning) {
    factory_.wait = 0;
    factory_.room = 0;
    start(settings());
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    ASSERT_TRUE(tm_test::write_all(peer_, "AB"));
    usleep(20 * 1000);
    const int before = probe_count(&engine_probe::processed);
    usleep(200 * 1000);
    EXPECT_LE(probe_count(&engine_probe::processed) - before, 260) << "at most one pass per millisecond";
    EXPECT_EQ(factory_.probe.read([&] { return factory_.probe.received; }), "") << "nothing was read";
}

// -2 keeps the last other result and a positive one is kept as it is (no
// count-down as on TCP): both run on.
TEST_F(Com, EngineResultsThatRunOn) {
    struct row {
        const char* name;
        std::vector<int> script;
    };
    const row rows[] = {{"-2 on every pass", {-2}}, {"3 then -2", {3, -2}}};
    for (int i = 0; i < 2; ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.name);
        factory_.script = r.script;
        const int before = probe_count(&engine_probe::processed);
        start(settings());
        ASSERT_LINE_UP(probe_count(&engine_probe::processed) >= before + 20);
        EXPECT_EQ(probe_count(&engine_probe::closed), i);
        EXPECT_EQ(tm_test::count_of(log_text(), "--- STOP ---"), static_cast<size_t>(i));
        stop_all();
    }
}

// An engine's 0 ends the opening: the port is closed and opened again with
// a new engine no sooner than 3 s after the close.
TEST_F(ComClock, EngineEndReopensAfterThreeSeconds) {
    factory_.script = {0};
    start(settings());
    ASSERT_LINE_UP(log_text().find("--- STOP ---") != std::string::npos);
    ASSERT_TRUE(step_until([&] { return log_text().find(" | WAR | ") != std::string::npos; }));
    const long long closed = now_ms();
    ASSERT_TRUE(step_until([&] { return probe_count(&engine_probe::created) >= 2; }));
    const long long reopened = factory_.probe.read([&] { return factory_.created_at[1]; });
    EXPECT_GT(reopened - closed, 3000);
    EXPECT_LE(reopened - closed, 3100) << "within one step after the 3 s";
    EXPECT_EQ(factory_.probe.read([&] { return factory_.closed_before[1]; }), 1);
}

// reopen() ends a running engine the same way.
TEST_F(ComClock, ReopenRequestEndsTheEngine) {
    qv_com* port = start(settings());
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    port->reopen();
    ASSERT_TRUE(wait_probe([&] { return factory_.probe.closed == 1; }, 2000));
    ASSERT_TRUE(wait_log("--- STOP ---"));
    ASSERT_TRUE(step_until([&] { return probe_count(&engine_probe::created) >= 2; }));
    const long long gap =
        factory_.probe.read([&] { return factory_.created_at[1] - factory_.created_at[0]; });
    EXPECT_GT(gap, 3000);
    EXPECT_LE(gap, 3200);
    EXPECT_FALSE(port->is_stopped());
}

// A line that goes away (socat killed, links gone) ends the engine; the port
// is retried until a new pair appears at the same links and then works.
TEST_F(Com, ReopenAfterTheLineWentAway) {
    start(settings());
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    close(peer_);
    peer_ = -1;
    pty_.stop();
    ASSERT_TRUE(wait_probe([&] { return factory_.probe.closed == 1; }, 3000));
    ASSERT_TRUE(wait_log("error open(). strerror: ", 6000));
    ASSERT_TRUE(pty_.start());
    peer_ = tm_test::pty_pair::open_end(pty_.b);
    ASSERT_GE(peer_, 0);
    ASSERT_TRUE(wait_probe([&] { return factory_.probe.created >= 2; }, 8000)) << log_text();
    const std::string text = log_text();
    EXPECT_TRUE(text.find("end file") != std::string::npos ||
                text.find("error read() - ") != std::string::npos)
        << text;
    usleep(100 * 1000);
    ASSERT_TRUE(tm_test::write_all(peer_, "back"));
    EXPECT_TRUE(wait_probe([&] { return factory_.probe.received == "back"; }, 3000)) << log_text();
}

// A frame larger than the line takes at once: the worker waits for room and
// writes the rest, and the link stays up.
TEST_F(Com, FullOutputBufferWaitsAndWritesTheRest) {
    std::string frame(120000, '\0');
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>('a' + i % 26);
    start_sending(frame, 115200, true);
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    usleep(400 * 1000);
    // Still inside the first write: nobody read the other end yet.
    EXPECT_EQ(probe_count(&engine_probe::processed), 1);
    const std::string got = tm_test::read_some(peer_, frame.size(), 5000);
    EXPECT_EQ(got.size(), frame.size());
    EXPECT_TRUE(got == frame);
    ASSERT_TRUE(wait_probe([&] { return factory_.probe.processed > 5; }));
    const std::string text = log_text();
    EXPECT_EQ(text.find("response write error"), std::string::npos);
    EXPECT_EQ(text.find("error write()"), std::string::npos);
    EXPECT_EQ(text.find("--- STOP ---"), std::string::npos);
}

// A line that takes nothing for longer than the frame's transmit time plus a
// second ends the engine: the time is the clock's, which here stands until
// the test moves it.
TEST_F(ComClock, WriteTimeoutEndsTheEngine) {
    start_sending(std::string(100000, 'x'), 1000000, false);  // 100000 bytes of 10 bits: 1 s
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    // The write starts after the pass that made the frame: the clock moves
    // in steps until the write gives up, at least 2 s after that pass.
    long long moved = 0;
    while (moved < 10000 && !wait_log("response write error", 20)) {
        clock_.jump_ms(100);
        moved += 100;
    }
    EXPECT_GE(moved, 2000);
    ASSERT_TRUE(wait_log("response write error", 10)) << log_text();
    ASSERT_TRUE(wait_log("--- STOP ---"));
    EXPECT_EQ(probe_count(&engine_probe::consumed), 1);
    EXPECT_EQ(probe_count(&engine_probe::closed), 1);
}

// A stop is seen while a write waits for room.
TEST_F(Com, StopDuringABlockedWrite) {
    qv_com* port = start_sending(std::string(200000, 'y'), 9600, false);  // some 230 s to send
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    usleep(200 * 1000);
    const long long asked = mono_ms();
    port->stop();
    qv_ThreadWaitAll(&group_, 0, 15000);
    EXPECT_LT(mono_ms() - asked, 1500);
    EXPECT_EQ(probe_count(&engine_probe::closed), 1);
    EXPECT_TRUE(port->is_stopped());
}

// Without an engine the port stays open and the factory is asked every
// second; the failure is written once.
TEST_F(ComClock, FactoryWithoutEngineIsAskedAgain) {
    factory_.refuse = 2;
    start(settings());
    ASSERT_LINE_UP(probe_count(&engine_probe::created) > 0);
    ASSERT_TRUE(step_until([&] { return probe_count(&engine_probe::processed) > 0; })) << log_text();
    const long long gap =
        factory_.probe.read([&] { return factory_.created_at[2] - factory_.created_at[0]; });
    EXPECT_EQ(gap, 2000);
    EXPECT_EQ(tm_test::count_of(log_text(), "failure to create a new buffer parser"), 1u);
    EXPECT_EQ(tm_test::count_of(log_text(), " --- START ---"), 1u);
}

// A locked line keeps the port idle; a lock that comes while an engine runs
// ends it.
TEST_F(ComClock, LockKeepsTheLineIdle) {
    test_lock lock;
    lock.locked = 1;
    qv_com_settings s = settings();
    s.lock = &lock;
    start(s);
    ASSERT_TRUE(wait_log("blocked 1"));
    ASSERT_TRUE(clock_.wait_asleep(1));
    ASSERT_TRUE(clock_.advance_ms(3000));
    EXPECT_EQ(probe_count(&engine_probe::created), 0);
    EXPECT_EQ(tm_test::count_of(log_text(), "blocked 1"), 1u);
    lock.locked = 0;
    clock_.advance_ms(100, 0);
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    lock.locked = 1;
    ASSERT_TRUE(wait_probe([&] { return factory_.probe.closed == 1; }, 2000));
    EXPECT_TRUE(wait_log("blocked 3"));
    EXPECT_TRUE(wait_log("blocked 1", 2000, 2));
}

// The start pause delays the first opening until the clock has passed it,
// and a stop ends it early.
TEST_F(ComClock, StartPause) {
    qv_com_settings s = settings();
    s.start_pause = 1;
    start(s);
    ASSERT_TRUE(wait_log("start-pause 1 sec"));
    EXPECT_EQ(probe_count(&engine_probe::created), 0);
    clock_.jump_ms(1001);
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    stop_all();

    s.start_pause = 30;
    qv_com* port = start(s);
    ASSERT_TRUE(wait_log("start-pause 30 sec"));
    const long long asked = mono_ms();
    port->stop();
    qv_ThreadWaitAll(&group_, 0, 15000);
    EXPECT_LT(mono_ms() - asked, 1000);
    EXPECT_EQ(probe_count(&engine_probe::created), 1);
}

// A start right after a stop waits for the old worker to leave the port:
// never two engines on one line.
TEST_F(Com, RestartWaitsForTheOldWorker) {
    qv_com* port = start(settings());
    ASSERT_LINE_UP(probe_count(&engine_probe::processed) > 0);
    port->stop();
    qv_com_settings s = settings();
    s.baud = 19200;
    port->start(s);
    ASSERT_TRUE(wait_probe([&] { return factory_.probe.created >= 2; }, 6000));
    EXPECT_EQ(factory_.probe.read([&] { return factory_.closed_before[1]; }), 1);
    EXPECT_TRUE(wait_log("(" + pty_.a + " 19200 8N1) :  --- START ---"));
}
