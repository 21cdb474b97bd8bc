// The redundancy owner as the server uses it: the restart guard of the file
// "timestart" and the node's role.
#include "archive/tm_reserve_server.h"

#include <gtest/gtest.h>

#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_time.h"
#include "tests/app/tm_default_log.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;
using tm_test::file_exists;

namespace {

class ReserveTest : public ::testing::Test {
protected:
    ReserveTest() : log(inst.tmp.file("main.log")) {
        tm_reserve_server::forget_guard_checked();
        std::remove(tm_reserve_server::guard_path().c_str());
        core = inst.core();
    }
    void write_stamp(long long ms) {
        unsigned char stamp[8];
        qvCODE::qv_WriteI64LE(ms, stamp);
        ASSERT_TRUE(qvCODE::qv_FileWrite(tm_reserve_server::guard_path().c_str(), stamp, 8, false));
    }
    long long read_stamp() {
        unsigned char stamp[8] = {};
        if (qvCODE::qv_FileReadBuf(tm_reserve_server::guard_path().c_str(), stamp, 8) != 8) return 0;
        return qvCODE::qv_ReadI64LE(stamp);
    }

    installation inst;
    tm_default_log log;
    std::unique_ptr<tm_buff> core;
};

TEST_F(ReserveTest, RestartGuardOncePerProcess) {
    struct row {
        const char* name;
        long long ago_ms;  // 0: no file
        bool recent;
        const char* warning;
    } rows[] = {
        {"no file", 0, false, nullptr},
        {"10 s ago", 10000, true, "WAR Зафиксирована неожиданная перегрузка через 10 секунд после старта."},
        {"299 s ago", 299000, true,
         "WAR Зафиксирована неожиданная перегрузка через 299 секунд после старта."},
        {"300 s ago", 300000, false, nullptr},
        {"in the future", -60000, false, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_reserve_server::forget_guard_checked();
        std::remove(tm_reserve_server::guard_path().c_str());
        if (r.ago_ms) write_stamp(qvCODE::qv_NowMs() - r.ago_ms);
        tm_reserve_server reserve(core.get(), &core->threads);
        const long long before = qvCODE::qv_NowMs();
        EXPECT_EQ(reserve.start(tm_reserve_settings()), r.recent);
        EXPECT_GE(read_stamp(), before);
        if (r.warning) {
            EXPECT_EQ(log.count(r.warning), 1);
        }
        EXPECT_EQ(log.count("WAR не найден файл " + tm_reserve_server::guard_path()), 1);
        EXPECT_EQ(reserve.state(),
                  r.recent ? tm_reserve_server::state_unexpected_restart : tm_reserve_server::state_working);
        // A recent restart leaves the core alone; the next start (the
        // server's timer) no longer asks the guard.
        EXPECT_EQ(core->is_stopped(), r.recent);
        if (r.recent) {
            write_stamp(qvCODE::qv_NowMs());
            EXPECT_FALSE(reserve.start(tm_reserve_settings()));
            EXPECT_EQ(reserve.state(), tm_reserve_server::state_working);
        }
        reserve.stop();
        EXPECT_FALSE(file_exists(tm_reserve_server::guard_path()));
        EXPECT_TRUE(core->is_stopped());
    }
}

TEST_F(ReserveTest, TheRoleDecidesHowTheCoreStarts) {
    struct row {
        int mode;
        bool wait;
        int state;
    } rows[] = {{0, false, tm_reserve_server::state_working},
                {1, false, tm_reserve_server::state_working},
                {2, true, tm_reserve_server::state_reserve}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        tm_reserve_server reserve(core.get(), &core->threads);
        EXPECT_EQ(reserve.state(), tm_reserve_server::state_stopped);
        tm_reserve_settings settings;
        settings.mode = r.mode;
        EXPECT_FALSE(reserve.start(settings));
        EXPECT_FALSE(core->is_stopped());
        // Waiting, no runtime thread runs.
        EXPECT_EQ(tm_core_test::running_threads(*core) == 0, r.wait);
        EXPECT_EQ(reserve.state(), r.state);
        // Started once: a second start changes nothing.
        settings.mode = 2 - r.mode;
        EXPECT_FALSE(reserve.start(settings));
        EXPECT_EQ(reserve.state(), r.state);
        reserve.stop();
        reserve.stop();
        EXPECT_TRUE(core->is_stopped());
        EXPECT_EQ(reserve.state(), tm_reserve_server::state_stopped);
    }
    EXPECT_EQ(log.count_prefix("WAR RES_ACTIVE=1: no pair protocol"), 1);
    EXPECT_EQ(log.count_prefix("WAR RES_ACTIVE=2: no pair protocol"), 1);
}

TEST_F(ReserveTest, RegisteredAsTheServersRedundancyOwner) {
    const tm_reserve_factory make = tm_reserve_factory_installed();
    ASSERT_NE(make, nullptr);
    std::unique_ptr<i_reserve> reserve(make(core.get(), &core->threads));
    auto* made = dynamic_cast<tm_reserve_server*>(reserve.get());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->state(), tm_reserve_server::state_stopped);
}

}  // namespace
