#include "core/tm_automate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "app/tm_sigs.h"
#include "core/tm_buff.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;

namespace {

// Clocks the cases move by hand; the worker reads them from its thread.
std::atomic<long long> mono_ns{0};
constexpr long long wall_now = 1700000000123LL;
std::atomic<int> sleeps{0};
std::atomic<int> waits{0};
std::atomic<int> wait_seconds{-1};
std::atomic<int> wait_step{-1};
// What the start pause answers: 0 over, 1 stopped meanwhile.
std::atomic<int> wait_answer{0};

long long fake_mono() {
    return mono_ns.load();
}
long long fake_wall() {
    return wall_now;
}
int fake_wait(tm_rmutex*, unsigned char*, int seconds, int step_ms) {
    ++waits;
    wait_seconds = seconds;
    wait_step = step_ms;
    return wait_answer.load();
}
void fake_sleep(unsigned int) {
    ++sleeps;
    usleep(200);
}

constexpr long long s_ns = 1000000000LL;

const char* const catalog =
    "atCmd=CMD\natCmdPause=PAUSE\natCmdCancel=CANCEL\natCmdMax=MAX\n"
    "refCheckParInt=%xml_par% %min_vl%-%max_vl%\nrefCheckSig=no %xml_par%\n"
    "refCheckSigNo=no %sig_var% in %xml_par%\nrefCheckParent=no parent\n";

std::string sig(const std::string& var, const std::string& more = "") {
    return "<ref tp=\"sig\" a=\"1\" var=\"" + var + "\" " + more + "/>";
}

std::string signals() {
    return sig("T") + sig("U") + sig("C", "sigcmd=\"1\" sigtp=\"2\" sigpr=\"1\"") + sig("D", "sigcmd=\"1\"") +
           sig("OK");
}

// An "automate" with the attributes and the children given.
std::string automate(const std::string& attrs, const std::string& children) {
    return "<ref tp=\"automate\" a=\"1\" var_ok=\"OK\" " + attrs + ">" + children + "</ref>";
}

std::string command(const std::string& attrs) {
    return "<ref tp=\"automateCmd\" a=\"1\" " + attrs + "/>";
}

class AutomateTest : public ::testing::Test {
protected:
    AutomateTest() {
        mono_ns = 10 * s_ns + 1;
        sleeps = 0;
        waits = 0;
        wait_seconds = -1;
        wait_step = -1;
        wait_answer = 0;
    }
    ~AutomateTest() override {
        if (object_) {
            object_->stop();
            qvCODE::qv_ThreadWaitAll(&core->threads, 0, 10000);
            if (object_->log) qvCODE::qv_LogRemoveView(object_->log->file_path(), &log);
        }
    }

    // Loads the signals and one automation with its log (log 2) in the
    // temporary logs folder; the automation runs on the fake clocks.
    tm_auto_calc& load(const std::string& attrs, const std::string& children) {
        const std::string doc =
            "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + signals() + "</ref>" +
            automate("workper=\"1\" log=\"2\" log_sz=\"100\" " + attrs, children) + "</REFs>";
        EXPECT_EQ(core->load_config(doc, false, false), 1) << testing::PrintToString(inst.log().lines());
        for (tm_ref* r : core->objects) {
            if (r->as_auto_calc()) object_ = r->as_auto_calc();
        }
        EXPECT_NE(object_, nullptr);
        object_->clock = tm_auto_clock{fake_mono, fake_wall, fake_wait, fake_sleep};
        qvCODE::qv_LogAddView(object_->log->file_path(), &log);
        return *object_;
    }

    tm_sig* signal(const std::string& name) { return core->signals.at(name); }

    size_t threads() {
        tm_rlock l(&core->threads.lock);
        return core->threads.threads.size();
    }

    // Hands the updates to the automation as CALC would.
    void trigger(std::initializer_list<tUPD> updates) {
        tm_rlock l(&core->consumer_mutex);
        for (const tUPD& u : updates) core->pending.at(object_)->push_back(u);
    }
    tUPD upd(const char* name, double value, uint32_t flags = 0, long long time = 500) {
        return tUPD{signal(name), muDS{value, flags, time}};
    }

    // The values handed to the core since the last call, as "name=value".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const tUPD& u : core->take_pushed()) {
            if (u.sig->name == "OK") continue;
            out.push_back(u.sig->name + "=" + tm_format_double(3, u.value.value));
            last_sent_ = u.value;
        }
        return out;
    }

    // Runs the worker's cycles until pred holds; false after 10 s.
    template <class F>
    bool eventually(F pred) {
        return tm_test::wait_for(pred, 10000);
    }

    tm_test_catalog cat{catalog, "{\"refCheckParentTp\": \"parent must be '%parent_type%'\"}"};
    installation inst;
    std::unique_ptr<tm_core_test::recording_core> core = inst.core<tm_core_test::recording_core>();
    // The MES lines of the automation's log.
    tm_core_test::log_view log;
    muDS last_sent_{0, 0, 0};

private:
    tm_auto_calc* object_ = nullptr;
};

TEST_F(AutomateTest, TriggerModes) {
    struct row {
        const char* name;
        int mode;
        double value;
        bool sends;
    } rows[] = {
        {"every change, to 0", 0, 0, true},   {"every change, to 5", 0, 5, true},
        {"only to non-zero, 0", 1, 0, false}, {"only to non-zero, 5", 1, 5, true},
        {"only to zero, 0", 2, 0, true},      {"only to zero, 5", 2, 5, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        core = inst.core<tm_core_test::recording_core>();
        tm_auto_calc& a =
            load("autmax=\"10\"", command("sig=\"T\" cmdsig=\"C\" cmdtu=\"" + std::to_string(r.mode) + "\""));
        trigger({upd("T", r.value)});
        a.cycle();
        EXPECT_EQ(sent().size(), r.sends ? 1u : 0u);
        qvCODE::qv_LogRemoveView(a.log->file_path(), &log);
    }
}

TEST_F(AutomateTest, ValueFlagsAndTime) {
    tm_auto_calc& a =
        load("autmax=\"10\"", command("nm=\"plain\" sig=\"T\" cmdsig=\"C\"") +
                                  command("nm=\"inc\" sig=\"U\" cmdsig=\"D\" cmdvl=\"1\" cmdinc=\"1\"") +
                                  command("sig=\"U\" cmdsig=\"C\" cmdvl=\"2.5\""));
    {
        tm_rlock l(&core->signal_mutex);
        signal("D")->value.value = 4;
    }
    trigger({upd("T", 7.25, aOLD | aBAD, 500)});
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>{"C=7.25"});
    // The trigger's flags, the time of the cycle that sends it.
    EXPECT_EQ(last_sent_.flags, aOLD | aBAD);
    EXPECT_EQ(last_sent_.time, wall_now);
    EXPECT_TRUE(log.has("MES CMD 7.3 C(T) plain")) << testing::PrintToString(log.lines("MES"));

    // Two children of one trigger both act, in document order.
    trigger({upd("U", 0)});
    a.cycle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"D=5", "C=2.5"}));
    EXPECT_TRUE(log.has("MES CMD 5 D(U) inc"));
    EXPECT_TRUE(log.has("MES CMD 2.5 C(U)"));
}

TEST_F(AutomateTest, ADelayedCommandIsCancelledByTheNextChangeAndScheduledAnew) {
    tm_auto_calc& a = load("autmax=\"10\"", command("nm=\"d\" sig=\"T\" cmdsig=\"C\" cmdto=\"2000\""));
    trigger({upd("T", 1)});
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>());
    EXPECT_TRUE(log.has("MES PAUSE 1 C(T) + 2000 d"));

    mono_ns += s_ns;
    trigger({upd("T", 2)});
    a.cycle();
    EXPECT_TRUE(log.has("MES CANCEL 1 C + 2000 d"));
    EXPECT_TRUE(log.has("MES PAUSE 2 C(T) + 2000 d"));
    mono_ns += 1500 * 1000000LL;
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>());
    // Due: sent at the first cycle at least 2 s after the change, once.
    mono_ns += 500 * 1000000LL;
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>{"C=2"});
    EXPECT_TRUE(log.has("MES CMD 2 C + 2000 d"));
    mono_ns += 5 * s_ns;
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>());
}

TEST_F(AutomateTest, PendingCommandsGoInDueOrder) {
    tm_auto_calc& a = load("autmax=\"10\"", command("sig=\"T\" cmdsig=\"C\" cmdto=\"3000\"") +
                                                command("sig=\"U\" cmdsig=\"D\" cmdto=\"1000\""));
    trigger({upd("T", 1)});
    a.cycle();
    trigger({upd("U", 1)});
    a.cycle();
    EXPECT_TRUE(log.has("MES PAUSE 1 D(U) + 1000\r before 1 C + 3000"))
        << testing::PrintToString(log.lines("MES"));
    mono_ns += 1 * s_ns;
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>{"D=1"});
    mono_ns += 2 * s_ns;
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>{"C=1"});
}

TEST_F(AutomateTest, TheLimitLetsOneMoreThanItsNumberPassPerSecond) {
    tm_auto_calc& a =
        load("autmax=\"1\"", command("sig=\"T\" cmdsig=\"C\"") + command("sig=\"U\" cmdsig=\"D\""));
    trigger({upd("T", 1), upd("T", 2), upd("T", 3), upd("U", 1)});
    a.cycle();
    // Each command signal counts for itself.
    EXPECT_EQ(sent(), (std::vector<std::string>{"C=1", "C=2", "D=1"}));
    EXPECT_TRUE(log.has("MES MAX C"));
    // Within the same second the counters stay.
    trigger({upd("T", 4)});
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>());
    // A trigger batch in the next second starts them again.
    mono_ns += s_ns;
    trigger({upd("T", 5), upd("T", 6), upd("T", 7)});
    a.cycle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"C=5", "C=6"}));
}

TEST_F(AutomateTest, ADueCommandOverTheLimitIsDropped) {
    tm_auto_calc& a = load(
        "autmax=\"1\"", command("sig=\"T\" cmdsig=\"C\"") + command("sig=\"U\" cmdsig=\"C\" cmdto=\"100\""));
    trigger({upd("U", 9)});
    a.cycle();
    trigger({upd("T", 1), upd("T", 2)});
    a.cycle();
    EXPECT_EQ(sent(), (std::vector<std::string>{"C=1", "C=2"}));
    mono_ns += 200 * 1000000LL;
    a.cycle();
    a.cycle();
    EXPECT_EQ(sent(), std::vector<std::string>());
}

TEST_F(AutomateTest, ChecksRefuseWhatCannotRun) {
    struct row {
        const char* name;
        std::string objects;
        std::string error;
    } rows[] = {
        {"no cycle", automate("autmax=\"1\" log_sz=\"1\"", ""), "workper 1-1000 : "},
        {"cycle below 1 ms", automate("workper=\"0.5\" autmax=\"1\" log_sz=\"1\"", ""), "workper 1-1000 : "},
        {"no limit", automate("workper=\"1\" log_sz=\"1\"", ""), "autmax 1-100 : "},
        {"limit of its low byte", automate("workper=\"1\" autmax=\"256\" log_sz=\"1\"", ""),
         "autmax 1-100 : "},
        {"no log size", automate("workper=\"1\" autmax=\"1\"", ""), "log_sz 1-10000 : "},
        {"start pause", automate("workper=\"1\" autmax=\"1\" log_sz=\"1\" startpause=\"601\"", ""),
         "startpause 0-600 : "},
        {"log mode", automate("workper=\"1\" autmax=\"1\" log_sz=\"1\" log=\"3\"", ""), "log 0-2 : "},
        {"delay",
         automate("workper=\"1\" autmax=\"1\" log_sz=\"1\"",
                  command("sig=\"T\" cmdsig=\"C\" cmdto=\"60001\"")),
         "cmdto 0-60000 : "},
        {"trigger mode",
         automate("workper=\"1\" autmax=\"1\" log_sz=\"1\"", command("sig=\"T\" cmdsig=\"C\" cmdtu=\"3\"")),
         "cmdtu 0-2 : "},
        {"no trigger", automate("workper=\"1\" autmax=\"1\" log_sz=\"1\"", command("cmdsig=\"C\"")),
         "no sig : "},
        {"unknown command signal",
         automate("workper=\"1\" autmax=\"1\" log_sz=\"1\"", command("sig=\"T\" cmdsig=\"X\"")),
         "no X in cmdsig : "},
        {"at the top", command("sig=\"T\" cmdsig=\"C\""), "no parent : "},
        {"outside an automate",
         "<ref tp=\"testProbe\" a=\"1\">" + command("sig=\"T\" cmdsig=\"C\"") + "</ref>",
         "parent must be 'automate' : "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = inst.core();
        EXPECT_EQ(c->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + signals() +
                                     "</ref>" + r.objects + "</REFs>",
                                 false, false),
                  0);
        const auto errors = inst.log().lines("ERR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].compare(0, r.error.size(), r.error), 0) << errors[0];
    }
}

TEST_F(AutomateTest, APlainConsumerWithoutSnapshot) {
    load("autmax=\"1\"", command("sig=\"T\" cmdsig=\"C\"") + command("sig=\"T\" cmdsig=\"D\""));
    tm_auto_calc* a = nullptr;
    for (tm_ref* r : core->objects) {
        if (r->as_auto_calc()) a = r->as_auto_calc();
    }
    EXPECT_EQ(core->add_consumer(a), 0);
    EXPECT_EQ(core->consumer_sigs.count(a), 0u);
    // The trigger is linked once for both children.
    EXPECT_EQ(core->sig_consumers.count(signal("T")), 1u);
    EXPECT_EQ(a->triggers.count(signal("T")), 2u);
}

// A trigger change goes through CALC to the automation, its command through
// CALC to the object that owns the command signal.
TEST_F(AutomateTest, CommandsTravelThroughThePipeline) {
    tm_auto_calc& a = load("autmax=\"10\"", command("sig=\"T\" cmdsig=\"C\" cmdvl=\"3\""));
    core->forward = true;
    int owner = 0;
    core->link_signal(signal("C"), &owner);
    {
        tm_rlock l(&core->consumer_mutex);
        core->add_consumer(&owner);
    }
    tm_upd_list values;
    tm_upd_list_push(values, signal("T"), muDS{1.0, 0, 1000});
    core->push_values(values);
    core->calc_cycle();
    a.cycle();
    core->calc_cycle();
    std::unique_ptr<tm_upd_list> got = core->take_updates(&owner);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().sig, signal("C"));
    EXPECT_EQ(got->front().value.value, 3.0);
    EXPECT_EQ(got->front().value.time, wall_now);
}

// ---- The worker thread ----

TEST_F(AutomateTest, TheStartPauseComesOnlyWhenTheRestoredValuesAreStale) {
    struct row {
        const char* name;
        unsigned char stale;
        int answer;
        bool pause;
        bool runs;
    } rows[] = {
        {"current values", 0, 0, false, true},
        {"stale values", 1, 0, true, true},
        {"stopped during the pause", 1, 1, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        core = inst.core<tm_core_test::recording_core>();
        waits = 0;
        sleeps = 0;
        wait_answer = r.answer;
        tm_auto_calc& a = load("autmax=\"1\" startpause=\"30\"", command("sig=\"T\" cmdsig=\"C\""));
        core->values_stale = r.stale;
        a.start();
        ASSERT_TRUE(eventually([&] { return r.runs ? sleeps > 2 : waits > 0; }));
        if (!r.runs) {
            ASSERT_TRUE(eventually([&] { return threads() == 0; }));
        }
        EXPECT_EQ(a.is_ok(), r.runs);
        EXPECT_EQ(waits.load(), r.pause ? 1 : 0);
        if (r.pause) {
            EXPECT_EQ(wait_seconds.load(), 30);
            EXPECT_EQ(wait_step.load(), 100);
        }
        a.stop();
        qvCODE::qv_ThreadWaitAll(&core->threads, 0, 10000);
        const auto lines = log.lines("MES");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().compare(0, 4, "OK: "), 0) << lines.front();
        EXPECT_EQ(lines.size(), 1u + (r.pause ? 1u : 0u) + (r.runs ? 1u : 0u))
            << testing::PrintToString(lines);
        qvCODE::qv_LogRemoveView(a.log->file_path(), &log);
        log.clear();
    }
}

TEST_F(AutomateTest, StopDropsThePendingCommands) {
    tm_auto_calc& a = load("autmax=\"10\"", command("sig=\"T\" cmdsig=\"C\" cmdto=\"60000\"") +
                                                command("sig=\"U\" cmdsig=\"D\""));
    a.start();
    a.start();
    trigger({upd("T", 1)});
    ASSERT_TRUE(eventually([&] { return log.has("MES PAUSE 1 C(T) + 60000"); }));
    EXPECT_EQ(threads(), 1u);
    a.stop();
    qvCODE::qv_ThreadWaitAll(&core->threads, 0, 10000);
    mono_ns += 61 * s_ns;
    a.start();
    // A command after the restart proves that the worker cycles again.
    trigger({upd("U", 1)});
    std::vector<std::string> all;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& s : sent()) all.push_back(s);
        return !all.empty();
    }));
    const int seen = sleeps;
    ASSERT_TRUE(eventually([&] { return sleeps > seen + 5; }));
    for (const std::string& s : sent()) all.push_back(s);
    EXPECT_EQ(all, std::vector<std::string>{"D=1"});
}

}  // namespace
