// The redundancy owner: the restart guard of the file "timestart", the role
// that decides how the core runs, the watch threads "main" and "reserve" on
// a gated clock, the connections it refuses and the pair link's TLS.
#include "archive/tm_reserve_server.h"

#include <gtest/gtest.h>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_time.h"
#include "tests/app/tm_default_log.h"
#include "tests/archive/reserve_test_support.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_net.h"

using reserve_test::settings;
using reserve_test::test_owner;
using strings = std::vector<std::string>;
using tm_core_test::installation;
using tm_test::file_exists;

namespace {

class ReserveTest : public ::testing::Test {
protected:
    ReserveTest() : log(inst.tmp.file("main.log")) {
        tm_reserve_server::forget_guard_checked();
        std::remove(tm_reserve_server::guard_path().c_str());
        core = inst.core();
        qvCODE::qv_ThreadRegistryInit(&group, 1);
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
    // No thread of the owner's group runs or is about to.
    bool group_empty() {
        tm_rlock l(&group.lock);
        return group.threads.empty() && group.starting == 0;
    }
    // The owner started in the role, its watch asleep, after ms of the
    // watch a connection: its engine.
    std::unique_ptr<qvCODE::qv_buf_parser> connected(test_owner& owner, int mode, tm_test::gated_clock& clock,
                                                     long long ms) {
        owner.start(settings(mode, &server, 500));
        EXPECT_TRUE(clock.wait_asleep(1));
        EXPECT_TRUE(clock.advance_ms(ms));
        std::unique_ptr<qvCODE::qv_buf_parser> engine(owner.create(nullptr, "127.0.0.1"));
        EXPECT_NE(engine, nullptr);
        if (engine) engine->process(0);
        EXPECT_EQ(owner.calls(), strings{"wait"});
        return engine;
    }
    // The owner stopped, the clock released and its threads gone.
    void finish(test_owner& owner, tm_test::gated_clock& clock) {
        owner.stop();
        clock.release();
        qvCODE::qv_ThreadWaitAll(&group, 0, 10000);
    }

    installation inst;
    tm_default_log log;
    std::unique_ptr<tm_buff> core;
    qvCODE::qv_thread_registry group;
    reserve_test::fake_restart server;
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
        EXPECT_EQ(reserve.link(), 0);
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
        EXPECT_EQ(reserve.state(), tm_reserve_server::state_stopped);
    }
    // A clean stop, then the start of a new process at once: not guarded.
    tm_reserve_server::forget_guard_checked();
    {
        tm_reserve_server reserve(core.get(), &core->threads);
        EXPECT_FALSE(reserve.start(tm_reserve_settings()));
        reserve.stop();
    }
    tm_reserve_server::forget_guard_checked();
    tm_reserve_server again(core.get(), &core->threads);
    EXPECT_FALSE(again.start(tm_reserve_settings()));
    EXPECT_EQ(again.state(), tm_reserve_server::state_working);
    EXPECT_TRUE(file_exists(tm_reserve_server::guard_path()));
    again.stop();
}

// The real core: a single node works at once and has no link; a reserve's
// core waits from its first connection on.
TEST_F(ReserveTest, SingleWorksAtOnceReserveWaitsWhenConnected) {
    tm_reserve_server single(core.get(), &group);
    EXPECT_EQ(single.state(), tm_reserve_server::state_stopped);
    EXPECT_FALSE(single.start(settings(0, &server)));
    EXPECT_FALSE(core->is_stopped());
    EXPECT_GT(tm_core_test::running_threads(*core), 0u);
    EXPECT_EQ(single.state(), tm_reserve_server::state_working);
    EXPECT_EQ(single.link(), 0);
    EXPECT_EQ(single.create(nullptr, "127.0.0.1"), nullptr) << "no peer for a single node";
    // Started once: a second start changes nothing.
    EXPECT_FALSE(single.start(settings(2, &server)));
    EXPECT_EQ(single.state(), tm_reserve_server::state_working);
    single.stop();
    single.stop();
    EXPECT_TRUE(core->is_stopped());
    EXPECT_EQ(single.state(), tm_reserve_server::state_stopped);
    EXPECT_TRUE(group_empty());

    // A reserve without a configuration of its own: no watch, and the core
    // waits once a main answers.
    tm_reserve_server reserve(core.get(), &group);
    tm_reserve_settings s = settings(2, &server, 5000, false);
    s.port = tm_test::free_port();
    reserve.start(s);
    EXPECT_TRUE(core->is_stopped());
    std::unique_ptr<qvCODE::qv_buf_parser> engine(reserve.create(nullptr, "127.0.0.9"));
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(core->is_stopped());
    EXPECT_EQ(tm_core_test::running_threads(*core), 0u);
    engine.reset();
    EXPECT_EQ(reserve.state(), tm_reserve_server::state_wait_main);
    reserve.stop();
    EXPECT_TRUE(core->is_stopped());
    qvCODE::qv_ThreadWaitAll(&group, 0, 10000);
}

TEST_F(ReserveTest, MainWorksOnceTheTimeOutPassedWithoutAReserve) {
    tm_test::gated_clock clock;
    test_owner owner(core.get(), &group);
    EXPECT_FALSE(owner.start(settings(1, &server, 500)));
    ASSERT_TRUE(clock.wait_asleep(1));
    EXPECT_EQ(owner.state(), tm_reserve_server::state_working);
    EXPECT_EQ(owner.link(), 1);
    EXPECT_EQ(owner.links(), 1);
    // Not before more than the time-out has passed.
    ASSERT_TRUE(clock.advance_ms(500));
    EXPECT_EQ(owner.calls(), strings{});
    ASSERT_TRUE(clock.advance_ms(100, 0));
    EXPECT_TRUE(tm_test::wait_for([&] { return owner.calls() == strings{"work"}; }, 5000));
    EXPECT_TRUE(tm_test::wait_for([&] { return group_empty(); }, 5000)) << "the watch ends";
    EXPECT_EQ(log.count("MES RES: резервный не подключился за 500 мс, основной работает"), 1);
    finish(owner, clock);
}

// A reserve that goes before the stop step (it died, the version differed)
// leaves a main that does not work yet: its watch runs again from then.
TEST_F(ReserveTest, MainWatchesAgainWhenItsReserveGoesEarly) {
    tm_test::gated_clock clock;
    test_owner owner(core.get(), &group);
    std::unique_ptr<qvCODE::qv_buf_parser> engine = connected(owner, 1, clock, 300);
    EXPECT_EQ(owner.link(), 2);
    // Connected, the watch ends.
    ASSERT_TRUE(clock.advance_ms(100, 0));
    EXPECT_TRUE(tm_test::wait_for([&] { return group_empty(); }, 5000));
    clock.jump_ms(10000);
    EXPECT_EQ(owner.calls(), strings{"wait"});

    engine.reset();
    EXPECT_EQ(owner.link(), 1);
    ASSERT_TRUE(clock.wait_asleep(1));
    ASSERT_TRUE(clock.advance_ms(500));
    EXPECT_EQ(owner.calls(), strings{"wait"});
    ASSERT_TRUE(clock.advance_ms(100, 0));
    EXPECT_TRUE(tm_test::wait_for([&] { return owner.calls() == strings{"wait", "stop", "work"}; }, 5000));
    EXPECT_TRUE(tm_test::wait_for([&] { return group_empty(); }, 5000));

    // A reserve that reached the stop step leaves a working main: no watch.
    engine.reset(owner.create(nullptr, "127.0.0.1"));
    engine->process(0);
    owner.run(0);
    engine.reset();
    EXPECT_TRUE(group_empty());
    EXPECT_EQ(owner.calls(), (strings{"wait", "stop", "work"}));
    finish(owner, clock);
}

TEST_F(ReserveTest, ReserveTakesOverAndYieldsToTheMainsStop) {
    tm_test::gated_clock clock;
    test_owner owner(core.get(), &group);
    owner.start(settings(2, &server, 500));
    EXPECT_EQ(owner.state(), tm_reserve_server::state_reserve);
    EXPECT_EQ(owner.links(), 1);
    ASSERT_TRUE(clock.wait_asleep(1));
    ASSERT_TRUE(clock.advance_ms(500));
    EXPECT_EQ(owner.calls(), strings{}) << "the core does not run before a main or the time-out";
    ASSERT_TRUE(clock.advance_ms(100));
    EXPECT_EQ(owner.calls(), strings{"work"});
    EXPECT_EQ(owner.state(), tm_reserve_server::state_working);
    EXPECT_EQ(log.count("WAR RES: нет команды основного за 500 мс, резервный начинает работу"), 1);

    // A main tells it to stop: it waits.
    owner.stop_requested();
    EXPECT_EQ(owner.state(), tm_reserve_server::state_reserve);
    ASSERT_TRUE(clock.advance_ms(100));
    EXPECT_EQ(owner.calls(), (strings{"work", "stop", "wait"}));

    // The main is lost: after the time-out the reserve works again.
    owner.wait_for_main();
    EXPECT_EQ(owner.state(), tm_reserve_server::state_wait_main);
    ASSERT_TRUE(clock.advance_ms(500));
    EXPECT_EQ(owner.calls().size(), 3u);
    ASSERT_TRUE(clock.advance_ms(100));
    EXPECT_EQ(owner.calls(), (strings{"work", "stop", "wait", "stop", "work"}));

    // Lost once more while working: the watch runs out, the working core
    // is left as it is.
    owner.wait_for_main();
    ASSERT_TRUE(clock.advance_ms(600));
    EXPECT_EQ(owner.calls().size(), 5u);
    EXPECT_EQ(owner.state(), tm_reserve_server::state_working);
    finish(owner, clock);
    EXPECT_EQ(owner.state(), tm_reserve_server::state_stopped);
}

TEST_F(ReserveTest, ReserveToldToStopInTimeNeverWorks) {
    tm_test::gated_clock clock;
    test_owner owner(core.get(), &group);
    std::unique_ptr<qvCODE::qv_buf_parser> engine = connected(owner, 2, clock, 300);
    owner.stop_requested();
    ASSERT_TRUE(clock.advance_ms(5000));
    EXPECT_EQ(owner.calls(), strings{"wait"});
    EXPECT_EQ(owner.state(), tm_reserve_server::state_reserve);
    finish(owner, clock);
    engine.reset();
    EXPECT_EQ(owner.state(), tm_reserve_server::state_stopped)
        << "a gone engine after the stop changes nothing";

    // Without a configuration of its own a reserve never takes over.
    test_owner bare(core.get(), &group);
    bare.start(settings(2, &server, 500, false));
    EXPECT_TRUE(group_empty());
    bare.stop();
}

TEST_F(ReserveTest, ConnectionsTheMainRefuses) {
    test_owner owner(core.get(), &group, false);
    tm_reserve_settings s = settings(1, &server);
    s.address2 = "127.0.0.7";
    owner.start(s);
    EXPECT_EQ(owner.create(nullptr, "127.0.0.7"), nullptr);
    EXPECT_EQ(owner.link(), 1);
    // A connection counts as the reserve from its first exchange on: one
    // still in its TLS handshake blocks nobody.
    std::unique_ptr<qvCODE::qv_buf_parser> silent(owner.create(nullptr, "127.0.0.3"));
    std::unique_ptr<qvCODE::qv_buf_parser> first(owner.create(nullptr, "127.0.0.1"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(owner.link(), 1);
    EXPECT_EQ(first->process(0), -1);
    EXPECT_EQ(owner.link(), 2);
    EXPECT_EQ(owner.create(nullptr, "127.0.0.8"), nullptr);
    EXPECT_EQ(silent->process(0), 0) << "the handshake came through, but another reserve is there";
    EXPECT_EQ(log.count("ERR Резервный уже подключен."), 2);
    EXPECT_EQ(log.count_prefix("ERR"), 2) << "the refused address is dropped silently";
    silent.reset();
    EXPECT_EQ(owner.link(), 2);
    first.reset();
    EXPECT_EQ(owner.link(), 1);
    // A connection whose handshake ends after the stop: closed, no reserve
    // and no error.
    std::unique_ptr<qvCODE::qv_buf_parser> late(owner.create(nullptr, "127.0.0.4"));
    ASSERT_NE(late, nullptr);
    owner.stop();
    EXPECT_EQ(late->process(0), 0);
    EXPECT_EQ(owner.link(), 0);
    EXPECT_EQ(log.count_prefix("ERR"), 2);
    EXPECT_EQ(owner.create(nullptr, "127.0.0.1"), nullptr) << "stopped";
}

TEST_F(ReserveTest, PairLinkTls) {
    const std::string mostls = tm_path_mostls_dir();
    tm_test::write_file(mostls + "pair_ca.pem", "ca");
    tm_test::write_file(mostls + "pair.pem", "cert");
    struct row {
        const char* name;
        int mode;
        const char* ca;
        const char* cert;
        const char* key;
        int links;
        bool tls;
        const char* line;
    } rows[] = {
        {"main without files", 1, "", "", "", 1, false, "WAR RES: связь пары без TLS не защищена"},
        {"reserve without files", 2, "", "", "", 1, false, "WAR RES: связь пары без TLS не защищена"},
        {"only a CA", 1, "pair_ca.pem", "", "", 0, false, "ERR RES: для TLS нужны"},
        {"all three, from mostls and not found", 2, "pair_ca.pem", "pair.pem", "nokey.pem", 1, true,
         "WAR RES_SSLKEYFILE "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int before = log.count_prefix(r.line);
        test_owner owner(core.get(), &group, false);
        tm_reserve_settings s = settings(r.mode, &server);
        s.ssl_ca_file = r.ca;
        s.ssl_cert_file = r.cert;
        s.ssl_key_file = r.key;
        owner.start(s);
        EXPECT_EQ(owner.links(), r.links);
        EXPECT_EQ(owner.tls() != nullptr, r.tls);
        EXPECT_EQ(log.count_prefix(r.line), before + 1) << ::testing::PrintToString(log.lines());
        if (r.tls) {
            EXPECT_EQ(std::string(owner.tls()->ca_file), mostls + "pair_ca.pem");
            EXPECT_EQ(std::string(owner.tls()->cert_file), mostls + "pair.pem");
            EXPECT_EQ(std::string(owner.tls()->key_file), "nokey.pem");
            EXPECT_EQ(owner.tls()->permissive, 0);
            EXPECT_EQ(log.count("WAR RES_SSLKEYFILE " + qvCODE::qv_LocMsg().file_find_err("nokey.pem")), 1);
        }
        owner.stop();
    }
}

TEST_F(ReserveTest, RegisteredAsTheServersRedundancyOwner) {
    const tm_reserve_factory make = tm_reserve_factory_installed();
    ASSERT_NE(make, nullptr);
    std::unique_ptr<i_reserve> reserve(make(core.get(), &core->threads));
    auto* made = dynamic_cast<tm_reserve_server*>(reserve.get());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->state(), tm_reserve_server::state_stopped);
    EXPECT_EQ(made->name(), "RES");
    EXPECT_EQ(made->log(), &qvCODE::qv_LogDefault());
}

}  // namespace
