// START and STOP of the runtime core with its threads: modes, the order of
// what starts and stops, the store files around them, and values that live
// through a restart of the gateway (two cores over one installation).
#include <gmock/gmock.h>

#include "core/tm_store.h"
#include "qv/qv_locstr.h"
#include "qv/qv_time.h"
#include "tests/core/tm_core_test.h"
#include "tests/core/tm_store_test.h"
#include "tests/support/tm_test_clock.h"

using ::testing::Contains;
using tm_core_test::installation;
using tm_core_test::test_dev;
using tm_core_test::text;
using tm_store_test::sqlite;
using tm_store_test::test_owner;
using tm_test::file_exists;
using tm_test::write_file;

namespace {

// A: status; M: measurement; C: calculated from M; K: command; B: plain;
// N: never set; okD: the device's state signal.
const char* const start_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
    "<ref tp=\"sig\" a=\"1\" var=\"A\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"M\" sigtp=\"2\" sigpr=\"2\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"C\" sigtp=\"2\" sigpr=\"1\"><exp>M * 2</exp></ref>"
    "<ref tp=\"sig\" a=\"1\" var=\"K\" sigcmd=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"B\" sigtp=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"N\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"okD\"/>"
    "</ref><ref tp=\"testDev\" a=\"1\" var_ok=\"okD\"/></REFs>";

class Start : public ::testing::Test {
protected:
    void SetUp() override {
        tm_store_forget_restores();
        qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
        core = load();
    }

    std::unique_ptr<tm_buff> load() {
        auto c = inst.core();
        c->set_owner(&owner);
        c->news_period_ms = 5;
        EXPECT_EQ(c->load_config(start_conf, false, false), 1);
        return c;
    }
    tm_sig* sig(const char* name) { return core->signals.at(name); }
    test_dev* dev() {
        for (tm_ref* r : core->objects) {
            if (r->tag() == "testDev") return static_cast<test_dev*>(r);
        }
        return nullptr;
    }
    size_t threads() {
        tm_rlock l(&core->threads.lock);
        return core->threads.threads.size();
    }
    void push(const char* name, const muDS& v) {
        tm_upd_list list;
        tm_upd_list_push(list, sig(name), v);
        core->push_values(list);
    }
    // The signal's current value once cond holds (at most 3 s).
    template <class F>
    bool settles(const char* name, F cond) {
        return tm_test::wait_for(
            [&] {
                tm_rlock l(&core->signal_mutex);
                return cond(sig(name)->value);
            },
            3000);
    }
    std::vector<std::string> mes() { return inst.log().lines("MES"); }
    // What the running store answers; empty before it has its table.
    std::string in_mem(const std::string& sql) {
        return file_exists(mem) ? sqlite(mem, sql, true) : std::string();
    }

    installation inst;
    test_owner owner;
    std::unique_ptr<tm_buff> core;
    const std::string sigs = tm_path_sigs_db();
    const std::string mem = tm_path_sigs_mem_db();
};

TEST_F(Start, WaitModeOnlyNotesTheMode) {
    struct {
        const char* name;
        int mode;
        bool stored;
    } rows[] = {
        {"main node", 1, false},
        {"reserve node", 2, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        core = load();
        owner.mode = r.mode;
        std::remove(sigs.c_str());
        core->start(true);
        EXPECT_FALSE(core->is_stopped());
        EXPECT_EQ(threads(), 0u);
        EXPECT_EQ(dev()->starts, 0);
        EXPECT_FALSE(file_exists(mem));
        EXPECT_THAT(mes(), Contains("**** " + text(".START", "START") + " " + text(".wait", "wait")));
        core->stop();
        EXPECT_TRUE(core->is_stopped());
        EXPECT_EQ(dev()->stops, 0);
        EXPECT_THAT(mes(), Contains("**** " + text(".STOP", "STOP") + " " + text(".wait", "wait")));
        EXPECT_EQ(file_exists(sigs), r.stored);
    }
}

TEST_F(Start, WorkModeStartsEverythingOnceAndStopsItOnce) {
    core->start(false);
    core->start(false);
    EXPECT_FALSE(core->is_stopped());
    // NEWS, CALC and ntpget, which signs in on its own thread.
    EXPECT_TRUE(tm_test::wait_for([&] { return threads() == 3u; }, 3000));
    EXPECT_EQ(dev()->starts, 1);
    std::vector<std::string> lines = mes();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "**** " + text(".START", "START") + " " + text(".work", "work")),
              1);

    core->stop();
    core->stop();
    EXPECT_TRUE(core->is_stopped());
    EXPECT_EQ(threads(), 0u);
    EXPECT_EQ(dev()->stops, 1);
    lines = mes();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "**** " + text(".STOP", "STOP") + " " + text(".work", "work")),
        1);
    // The next START starts everything again.
    core->start(false);
    EXPECT_EQ(dev()->starts, 2);
    core->stop();
}

TEST_F(Start, TheStoreIsReadAtStartAndWrittenAtStop) {
    core->start(false);
    EXPECT_FALSE(file_exists(sigs));
    push("A", muDS{1, 0, 1700000000000});
    ASSERT_TRUE(settles("A", [](const muDS& v) { return v.value == 1; }));
    core->stop();
    EXPECT_FALSE(file_exists(tm_path_sigs_create_db()));
    // C was calculated in the first cycle; okD shows the device's state
    // from the start on; B, N and K never had a value; the core's own
    // signals (_CPU, _SEC, ...) are not stored.
    EXPECT_EQ(sqlite(sigs, "SELECT fVR FROM tSIG ORDER BY fVR;"), "A\nC\nokD\n");
    EXPECT_THAT(mes(),
                Contains(qvCODE::qv_LocMsg().start_text() + " - " + text("queSigsWrite", "writing signals")));
    EXPECT_THAT(mes(),
                Contains(qvCODE::qv_LocMsg().stop_text() + " - " + text("queSigsWrite", "writing signals")));

    core->start(false);
    EXPECT_FALSE(file_exists(sigs));
    EXPECT_THAT(mes(), Contains(sigs));
    core->stop();
}

// A device that was on line when the gateway stopped is not on line for
// the new run until it says so: its state signal is 0 and valid from the
// start, with the start's time, whether the last state comes from the store
// (a new process) or from the last run of this one.
TEST_F(Start, AvailabilityIsNeverThePreviousRuns) {
    const struct {
        const char* name;
        bool new_process;
    } rows[] = {{"restart of the gateway", true}, {"restart of the runtime", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        core = load();
        core->start(false);
        dev()->set_ok(true);
        ASSERT_TRUE(settles("okD", [](const muDS& v) { return v.value == 1; }));
        core->stop();
        ASSERT_EQ(sqlite(sigs, "SELECT fVL FROM tSIG WHERE fVR = 'okD';"), "1.0\n");
        if (r.new_process) core = load();
        const long long before = qvCODE::qv_NowMs();
        core->start(false);
        {
            tm_rlock l(&core->signal_mutex);
            const tm_sig* ok = sig("okD");
            EXPECT_EQ(ok->value.value, 0);
            EXPECT_EQ(ok->value.flags & aBAD, 0u);
            EXPECT_GE(ok->value.time, before);
            EXPECT_EQ(ok->published.value, 0);
        }
        EXPECT_FALSE(dev()->is_ok());
        // The first report of the new run is a change.
        dev()->set_ok(true);
        EXPECT_TRUE(settles("okD", [&](const muDS& v) { return v.value == 1 && v.time >= before; }));
        core->stop();
    }
}

TEST_F(Start, AValueSurvivesARestartWithItsQualityAndTime) {
    const muDS a{1, aHAND | aREPL, 1700000000111};
    const muDS m{12.25, aOLD, 1700000000222};
    core->start(false);
    push("A", a);
    push("M", m);
    ASSERT_TRUE(settles("C", [](const muDS& v) { return v.value == 24.5; }));
    muDS c;
    {
        tm_rlock l(&core->signal_mutex);
        c = sig("C")->value;
    }
    // The gateway goes down and comes up again with the same installation.
    core.reset();
    core = load();
    core->start(false);
    tm_rlock l(&core->signal_mutex);
    EXPECT_EQ(sig("A")->value.value, a.value);
    EXPECT_EQ(sig("A")->value.flags & muds_carry_mask, a.flags);
    EXPECT_EQ(sig("A")->value.time, a.time);
    EXPECT_EQ(sig("M")->value.value, m.value);
    EXPECT_EQ(sig("M")->value.flags & muds_carry_mask, m.flags);
    EXPECT_EQ(sig("M")->value.time, m.time);
    // The calculated value stands as it was stored.
    EXPECT_EQ(sig("C")->value.value, c.value);
    EXPECT_EQ(sig("C")->value.time, c.time);
    EXPECT_EQ(core->values_stale, 0);
}

TEST_F(Start, ABlockedValueStaysBlockedAndItsReleaseDeletesItsRow) {
    core->start(false);
    push("B", muDS{5, aBLOCK, 1700000000000});
    ASSERT_TRUE(settles("B", [](const muDS& v) { return v.value == 5 && (v.flags & aBLOCK); }));
    ASSERT_TRUE(tm_test::wait_for([&] { return in_mem("SELECT fVR FROM tSIG;") == "B\n"; }, 3000));
    core.reset();

    core = load();
    core->start(false);
    {
        tm_rlock l(&core->signal_mutex);
        EXPECT_EQ(sig("B")->value.value, 5);
        EXPECT_TRUE(sig("B")->value.flags & aBLOCK);
    }
    // The running store holds it again from the start.
    EXPECT_EQ(sqlite(mem, "SELECT fVR, fST FROM tSIG;"), "B|512\n");
    push("B", muDS{6, 0, 1700000000001});
    push("A", muDS{1, 0, 1700000000001});
    ASSERT_TRUE(settles("A", [](const muDS& v) { return v.value == 1; }));
    {
        tm_rlock l(&core->signal_mutex);
        EXPECT_EQ(sig("B")->value.value, 5);
    }
    push("B", muDS{0, aRELEASE, 1700000000002});
    ASSERT_TRUE(settles("B", [](const muDS& v) { return !(v.flags & aBLOCK); }));
    EXPECT_TRUE(tm_test::wait_for([&] { return in_mem("SELECT count(*) FROM tSIG;") == "0\n"; }, 3000));
    EXPECT_EQ(sig("B")->value.value, 6);
    core->stop();
}

TEST_F(Start, ConsumersGetTheRestoredValuesFirst) {
    int consumer = 0;
    core->add_signal_link(sig("A"), &consumer);
    core->add_signal_link(sig("C"), &consumer);
    core->add_signal_link(sig("K"), &consumer);
    core->add_consumer(&consumer);
    sqlite(sigs,
           "PRAGMA user_version = 1; " + std::string(tm_store_table_sql) +
               "; INSERT INTO tSIG VALUES ('A', 0, 1700000000000, 1, 0, NULL, NULL, NULL, NULL), ('K', 0, "
               "1700000000000, 1, 0, NULL, NULL, NULL, NULL);");
    core->start(false);
    std::unique_ptr<tm_upd_list> got = core->take_updates(&consumer);
    ASSERT_TRUE(got);
    // A with its restored value; C is recalculated in the first cycle and
    // reaches the consumer as a change; a command has no value of its own.
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front().sig, sig("A"));
    EXPECT_EQ(got->front().value.time, 1700000000000);
    for (const tUPD& u : *got) EXPECT_NE(u.sig, sig("K"));
    core->stop();
}

TEST_F(Start, TheRoleSignalsAndTheStoreSettings) {
    write_file(tm_path_all_cfg(), "DB_WAL=0\nDB_NORMAL=0\n");
    owner.mode = 2;
    core->start(false);
    EXPECT_TRUE(settles("_RESERVE", [](const muDS& v) { return v.value == 1; }));
    EXPECT_TRUE(settles("_RESCON", [](const muDS& v) { return v.value == 0 && !(v.flags & aINIT); }));
    EXPECT_EQ(core->values_stale, 1);
    push("B", muDS{1, aBLOCK, 1700000000000});
    ASSERT_TRUE(tm_test::wait_for([&] { return in_mem("SELECT fVR FROM tSIG;") == "B\n"; }, 3000));
    EXPECT_EQ(sqlite(mem, "PRAGMA journal_mode;"), "delete\n");
    // The settings are only read.
    EXPECT_EQ(tm_test::read_file(tm_path_all_cfg()), "DB_WAL=0\nDB_NORMAL=0\n");
    core->stop();
}

// A reserve node never updates the reserve link, though an expression reads
// it and the peer is there; the clock moves with every sleep of the core's
// threads, so that many time steps pass at once.
TEST_F(Start, AReserveNodeLeavesTheReserveLinkAlone) {
    tm_test::moved_clock clock;
    core.reset();
    core = inst.core();
    core->set_owner(&owner);
    ASSERT_EQ(core->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
                                "<ref tp=\"sig\" a=\"1\" var=\"L\"><exp>_RESCON</exp></ref></ref></REFs>",
                                false, false),
              1);
    {
        tm_rlock l(&core->reserve_mutex);
        core->reserve_state[1] = 2;
    }
    owner.mode = 2;
    const long long began = clock.mono_ns();
    core->start(false);
    ASSERT_TRUE(tm_test::wait_for([&] { return clock.mono_ns() - began > 5000000000LL; }, 5000));
    EXPECT_TRUE(settles("_RESCON", [](const muDS& v) { return v.value == 0; }));
    core->stop();
}

TEST_F(Start, TheEndOfTheCoreStopsItAndWritesTheStore) {
    core->start(false);
    push("A", muDS{1, 0, 1700000000000});
    ASSERT_TRUE(settles("A", [](const muDS& v) { return v.value == 1; }));
    core.reset();
    EXPECT_EQ(sqlite(sigs, "SELECT fVR, fVL FROM tSIG WHERE fVR = 'A';"), "A|1.0\n");
}

}  // namespace
