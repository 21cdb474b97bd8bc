#include "app/tm_watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::count_of;
using tm_test::wait_for;

namespace {

// A watchdog whose device is a FIFO (or a file) in a temporary folder, with
// short periods, its log and its thread group.
struct Watchdog : ::testing::Test {
    void SetUp() override {
        qv_ThreadRegistryInit(&group, 50);
        ASSERT_TRUE(log.open(dir.file("watchdog.log").c_str(), 1000000, 0));
        settings.device = dir.file("wd");
        settings.keepalive_ms = 100;
        settings.open_retry_ms = 20;
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for([&] { return threads() == 0; }, 3000));
    }

    // The read end, opened before the watchdog so that its open succeeds.
    void make_fifo() {
        ASSERT_EQ(mkfifo(settings.device.c_str(), 0600), 0);
        reader = open(settings.device.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
    }
    // Appends what the FIFO holds now to got.
    void drain() {
        char buf[256];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    // The keep-alives received so far.
    size_t keepalives() {
        drain();
        return count_of(got, std::string(1, '\0'));
    }
    bool received(size_t nuls, bool magic) {
        drain();
        return count_of(got, std::string(1, '\0')) >= nuls && (got.find('V') != std::string::npos) == magic;
    }
    size_t threads() {
        tm_rlock l(&group.lock);
        return group.threads.size();
    }
    std::string log_text() { return tm_test::read_file(dir.file("watchdog.log")); }

    ~Watchdog() override {
        if (reader >= 0) close(reader);
    }

    tm_test::temp_dir dir;
    qv_thread_registry group;
    qv_log log;
    tm_wd_settings settings;
    int reader = -1;
    std::string got;
};

}  // namespace

TEST_F(Watchdog, FeedsAFifoAndDisarmsItWithTheMagicClose) {
    make_fifo();
    tm_wd wd(log, group, settings);
    wd.start();
    // A FIFO refuses the watchdog requests, so every keep-alive is a write.
    ASSERT_TRUE(wait_for([&] { return received(3, false); }, 3000))
        << tm_test::hex(reinterpret_cast<const uint8_t*>(got.data()), got.size());
    {
        tm_rlock l(&group.lock);
        ASSERT_EQ(group.threads.size(), 1u);
        EXPECT_EQ(group.threads.begin()->second, "WatchDog");
    }
    wd.stop();
    ASSERT_TRUE(wait_for([&] { return received(3, true); }, 2000));
    ASSERT_TRUE(wait_for([&] { return threads() == 0; }, 2000));
    drain();
    EXPECT_EQ(got.back(), 'V') << "nothing may follow the magic close";
    EXPECT_EQ(got.find_first_not_of(std::string(1, '\0')), got.size() - 1);
    char c;
    EXPECT_EQ(read(reader, &c, 1), 0) << "the device is closed";

    const std::string text = log_text();
    const size_t start = text.find(" | MES | WatchDog: СТАРТ");
    const size_t status = text.find(" | MES | WatchDog: last boot status 65535\n");
    const size_t stop = text.find(" | MES | WatchDog: СТОП");
    EXPECT_NE(start, std::string::npos) << text;
    EXPECT_NE(status, std::string::npos) << "a failed status request keeps its preset\n" << text;
    EXPECT_NE(stop, std::string::npos) << text;
    EXPECT_LT(start, status);
    EXPECT_LT(status, stop);
    EXPECT_EQ(text.find(" | ERR | "), std::string::npos) << text;
}

// The real periods on the moved clock: a keep-alive every 2 s and none
// between, and a stop seen within one 100 ms step.
TEST_F(Watchdog, FeedsEveryTwoSecondsOnTheMovedClock) {
    settings = tm_wd_settings{};
    settings.device = dir.file("wd");
    make_fifo();
    tm_test::gated_clock clock;
    tm_wd wd(log, group, settings);
    wd.start();
    ASSERT_TRUE(clock.wait_asleep(1));
    for (size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clock.advance_ms(1900));
        EXPECT_EQ(keepalives(), i - 1);
        ASSERT_TRUE(clock.advance_ms(100));
        EXPECT_EQ(keepalives(), i);
    }
    wd.stop();
    clock.jump_ms(100);
    ASSERT_TRUE(wait_for([&] { return threads() == 0; }, 2000));
    EXPECT_TRUE(received(3, true));
    EXPECT_EQ(keepalives(), 3u);
}

TEST_F(Watchdog, StartTwiceFeedsFromOneThread) {
    make_fifo();
    tm_wd wd(log, group, settings);
    wd.start();
    wd.start();
    ASSERT_TRUE(wait_for([&] { return received(2, false); }, 3000));
    EXPECT_EQ(threads(), 1u);
    wd.stop();
    ASSERT_TRUE(wait_for([&] { return threads() == 0; }, 2000));
    EXPECT_EQ(count_of(log_text(), "WatchDog: СТАРТ"), 1u);
}

TEST_F(Watchdog, StopAndStartAtOnceLeaveOneFeederRunning) {
    make_fifo();
    tm_wd wd(log, group, settings);
    wd.start();
    ASSERT_TRUE(wait_for([&] { return received(1, false); }, 3000));
    wd.stop();
    wd.start();
    ASSERT_TRUE(wait_for([&] { return received(1, true); }, 2000));
    // Keep-alives go on after the first thread's magic close.
    got.erase(0, got.find('V') + 1);
    ASSERT_TRUE(wait_for([&] { return received(2, false); }, 3000));
    EXPECT_TRUE(wait_for([&] { return threads() == 1; }, 2000));
    wd.stop();
    ASSERT_TRUE(wait_for([&] { return received(2, true); }, 2000));
    EXPECT_EQ(count_of(log_text(), "WatchDog: СТАРТ"), 2u);
}

TEST_F(Watchdog, StopDuringTheOpenAttemptsEndsThem) {
    settings.open_retry_ms = 500;  // missing device: 20 attempts would take 10 s
    tm_wd wd(log, group, settings);
    wd.start();
    ASSERT_TRUE(wait_for([&] { return log_text().find("WatchDog: СТАРТ") != std::string::npos; }, 2000));
    wd.stop();
    EXPECT_TRUE(wait_for([&] { return threads() == 0; }, 1500));
    const std::string text = log_text();
    EXPECT_NE(text.find(" | ERR | WatchDog: " + settings.device + " failed"), std::string::npos) << text;
    EXPECT_NE(text.find(" | MES | WatchDog: СТОП"), std::string::npos) << text;
}

TEST_F(Watchdog, ADeviceThatFailedToOpenIsTriedAgainAtTheNextStart) {
    settings.open_retry_ms = 5;
    tm_wd wd(log, group, settings);
    wd.start();
    ASSERT_TRUE(wait_for([&] { return log_text().find("СТОП") != std::string::npos; }, 3000));
    ASSERT_TRUE(wait_for([&] { return threads() == 0; }, 2000));
    EXPECT_NE(log_text().find(settings.device + " failed"), std::string::npos);

    // A regular file takes no watchdog request either: keep-alives are bytes.
    tm_test::write_file(settings.device, "");
    wd.start();
    ASSERT_TRUE(wait_for([&] { return tm_test::read_file(settings.device).size() >= 2; }, 3000));
    wd.stop();
    ASSERT_TRUE(wait_for([&] { return threads() == 0; }, 2000));
    const std::string written = tm_test::read_file(settings.device);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), 'V');
}
