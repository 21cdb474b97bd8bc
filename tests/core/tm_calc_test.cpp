#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_ref.h"
#include "core/tm_buff.h"
#include "qv/qv_time.h"
#include "tests/core/tm_core_test.h"
#include "tests/core/tm_pipeline_test.h"
#include "tests/core/tm_store_test.h"
#include "tests/support/tm_test_clock.h"

using tm_pipeline_test::sig;
using tm_pipeline_test::ti;
using tm_pipeline_test::v;
using lines = std::vector<std::string>;

namespace {

class CalcTest : public tm_pipeline_test::pipeline {};

// ---- One cycle on the test's thread ----

TEST_F(CalcTest, TwoTimesOfOneSignalInOneBatchTakeTwoTurns) {
    load(ti("A") + ti("S", "A * 10"));
    int consumer = 0;
    consume(&consumer, {"A", "S"});
    tm_nsub watcher;
    core->add_set_subscriber(&watcher, {"A", "S"});
    core->send_new_snapshots();
    news(&watcher);
    push({{"A", v(1, 0, 1000)}, {"A", v(2, 0, 2000)}});
    core->calc_cycle();
    // Each turn applies one value of A and evaluates S from it, so both
    // values reach the consumer, each with its own result.
    EXPECT_EQ(taken(&consumer),
              (lines{"A=1 f0 t1000", "S=10 f0x4 t1000", "A=2 f0 t2000", "S=20 f0x4 t2000"}));
    EXPECT_EQ(core->take_updates(&consumer), nullptr);
    // NEWS gets the same changes in the same order.
    core->news_turn();
    EXPECT_EQ(news(&watcher),
              (lines{"A=1 f0 t1000 k2", "S=10 f0x4 t1000 k2", "A=2 f0 t2000 k2", "S=20 f0x4 t2000 k2"}));

    // The same for two values entered by hand, which skip the input value.
    push({{"A", v(3, aDIRECT, 3000)}, {"A", v(4, aDIRECT, 4000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer),
              (lines{"A=3 f0x400 t3000", "S=30 f0x4 t3000", "A=4 f0x400 t4000", "S=40 f0x4 t4000"}));
}

TEST_F(CalcTest, WhatCountsAsAChange) {
    struct row {
        const char* name;
        std::string definition;
        muDS first, second;
        lines seen;
    } rows[] = {
        {"an equal update is dropped", ti("r"), v(5, 0, 1000), v(5, 0, 1000), {"r=5 f0 t1000"}},
        {"a later time alone is no change", ti("r"), v(5, 0, 1000), v(5, 0, 2000), {"r=5 f0 t1000"}},
        {"aFORCE makes an equal update count",
         ti("r"),
         v(5, 0, 1000),
         v(5, aFORCE, 2000),
         {"r=5 f0 t1000", "r=5 f0x100 t2000"}},
        {"a quality flag is a change",
         ti("r"),
         v(5, 0, 1000),
         v(5, aOLD, 2000),
         {"r=5 f0 t1000", "r=5 f0x40 t2000"}},
        {"a status signal compares whole numbers",
         sig("r"),
         v(1.2, 0, 1000),
         v(1.9, 0, 2000),
         {"r=1.2 f0 t1000"}},
        {"a measurement compares at its precision",
         ti("r"),
         v(20.04, 0, 1000),
         v(20.01, 0, 2000),
         {"r=20.04 f0 t1000"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        load(r.definition);
        int consumer = 0;
        consume(&consumer, {"r"});
        push({{"r", r.first}});
        core->calc_cycle();
        push({{"r", r.second}});
        core->calc_cycle();
        EXPECT_EQ(taken(&consumer), r.seen);
    }
}

TEST_F(CalcTest, DirectEntryBlockAndRelease) {
    load(ti("X") + ti("D", "X + 1"));
    // The memory card holds the running store.
    const std::string mem = tm_path_sigs_mem_db();
    qvCODE::qv_MkDirs(qvCODE::qv_PathPart(mem.c_str(), 3).c_str());
    int consumer = 0;
    consume(&consumer, {"X", "D"});

    // A value entered by hand goes straight into the current value, exactly
    // as sent, and its dependents follow in the same cycle.
    push({{"X", v(5, aDIRECT | aREPL | aHAND, 1000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), (lines{"X=5 f0x430 t1000", "D=6 f0x34 t1000"}));

    // Entered and blocked: the input that follows changes nothing.
    push({{"X", v(7, aDIRECT | aBLOCK | aREPL | aHAND, 2000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), (lines{"X=7 f0x630 t2000", "D=8 f0x34 t2000"}));
    push({{"X", v(9, 0, 3000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{});
    EXPECT_TRUE(tm_pipeline_test::same(s("X")->value, v(7, aDIRECT | aBLOCK | aREPL | aHAND, 2000)));

    // Blocked, it is kept in the running store.
    EXPECT_EQ(tm_store_test::sqlite(mem, "SELECT fVR, fVL, fST FROM tSIG;"), "X|7.0|1584\n");

    // Released: the input held meanwhile comes back with the release's time,
    // and the running store deletes the signal's row at the end of the cycle.
    push({{"X", v(0, aRELEASE, 4000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), (lines{"X=9 f0 t4000", "D=10 f0x4 t4000"}));
    EXPECT_EQ(tm_store_test::sqlite(mem, "SELECT count(*) FROM tSIG;"), "0\n");
}

// The "old" time-out of 10 s on the moved clock: aOLD comes in the first
// cycle after more than 10 s without an update, with the wall-clock time,
// and once.
TEST_F(CalcTest, OldValueTimeOut) {
    tm_test::moved_clock clock;
    load(ti("X", "", " old=\"10\""));
    tm_sig* x = s("X");
    int consumer = 0;
    consume(&consumer, {"X"});
    push({{"X", v(1, 0, 1000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{"X=1 f0 t1000"});

    clock.advance_ms(5000);
    core->calc_cycle();
    clock.advance_ms(5000);
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{}) << "exactly the time-out is not over it";
    clock.advance_ms(1);
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{"X=1 f0x40 t" + std::to_string(clock.wall_ms())});
    EXPECT_EQ(x->value.time, clock.wall_ms());

    // Once: further cycles without updates mark nothing again.
    for (int i = 0; i < 30; ++i) {
        clock.advance_ms(1000);
        core->calc_cycle();
    }
    EXPECT_EQ(taken(&consumer), lines{});

    // The next update clears it by the assignment rule.
    push({{"X", v(1, 0, 5000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{"X=1 f0 t5000"});
}

TEST_F(CalcTest, ReserveStandsInForABadValue) {
    load(ti("A") + ti("R") + ti("S", "A", " res=\"R\""));
    int consumer = 0;
    consume(&consumer, {"S"});
    push({{"R", v(50, 0, 1000)}, {"A", v(10, 0, 1500)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{"S=10 f0x4 t1500"});

    // The input turns invalid: the good reserve's value stands in, marked
    // replaced, with the reserve's time.
    push({{"A", v(11, aBAD, 2000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{"S=50 f0x24 t1000"});

    // Both invalid: nothing to stand in.
    push({{"R", v(60, aBAD, 3000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{"S=11 f0x84 t2000"});
}

TEST_F(CalcTest, CommandsPassWhenTheirExpressionAllows) {
    load(sig("Q") + sig("C", " sigcmd=\"1\"", "!Q") + sig("P", " sigcmd=\"1\""));
    int consumer = 0;
    consume(&consumer, {"C", "P"});

    // Q closes the interlock: the command is vetoed and nobody hears of it.
    push({{"Q", v(1, 0, 1000)}});
    core->calc_cycle();
    push({{"C", v(2, 0, 2000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{});

    // Open: the owner gets the command value itself.
    push({{"Q", v(0, 0, 3000)}});
    core->calc_cycle();
    push({{"C", v(2, 0, 4000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{"C=2 f0x4 t4000"});

    // A command without expression passes every time it is sent.
    push({{"P", v(1, 0, 5000)}});
    core->calc_cycle();
    push({{"P", v(1, 0, 6000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), (lines{"P=1 f0 t5000", "P=1 f0 t6000"}));
}

TEST_F(CalcTest, PauseTimersFallDueInLaterCycles) {
    load(sig("A") + sig("S", "", "pause1(0.02, A)"));
    int consumer = 0;
    consume(&consumer, {"S"});
    push({{"A", v(1, 0, 1000)}});
    core->calc_cycle();
    EXPECT_EQ(taken(&consumer), lines{});

    lines seen;
    ASSERT_TRUE(wait_for([&] {
        core->calc_cycle();
        seen = taken(&consumer);
        return !seen.empty();
    }));
    EXPECT_EQ(seen, lines{"S=1 f0x4 t1000"});
}

TEST_F(CalcTest, ChangesForAConsumerNotRegisteredAreDropped) {
    load(ti("A"));
    int linked = 0, registered = 0;
    core->link_signal(s("A"), &linked);
    consume(&registered, {"A"});
    push({{"A", v(1, 0, 1000)}});
    core->calc_cycle();
    EXPECT_EQ(core->pending.count(&linked), 0u);
    EXPECT_EQ(taken(&registered), lines{"A=1 f0 t1000"});
}

// ---- The threads ----

TEST_F(CalcTest, FirstCycleLetsPausesPassThenStatusSignalsAreResynchronised) {
    load(sig("okD") + sig("A") + sig("S", "", "pause1(600, A)"),
         "<ref tp=\"testDev\" a=\"1\" var_ok=\"okD\"/>");
    tm_core_test::test_dev* dev = nullptr;
    for (tm_ref* r : core->objects) {
        if (r->tag() == "testDev") dev = static_cast<tm_core_test::test_dev*>(r);
    }
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(core->ok_objects.size(), 1u);
    dev->set_ok_silent(true);
    int consumer = 0;
    consume(&consumer, {"okD", "S"});
    push({{"A", v(1, 0, 1000)}});

    start();
    // Right after START the pause holds nothing back: what was restored is
    // old anyway. After the start phase the status signal follows the
    // object's state again.
    lines seen;
    ASSERT_TRUE(wait_for([&] {
        for (const std::string& l : taken(&consumer)) seen.push_back(l.substr(0, l.find(" t")));
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (lines{"S=1 f0x4", "okD=1 f0x8"}));
    core->stop_threads();
    EXPECT_TRUE(core->is_stopped());
    EXPECT_TRUE(core->threads.threads.empty());
}

// Several producers, consumers and subscribers at once: every update of an
// input reaches every consumer that linked it, in order; calculated signals
// end on the right value; a consumer that registers late starts from a
// snapshot; what a subscriber has seen ends equal to the signal table.
TEST_F(CalcTest, WholePipelineUnderLoad) {
    constexpr int producers = 4;
    constexpr int per_producer = 25;
    constexpr int sums_of = 5;
    constexpr int rounds = 150;
    auto input = [](int p, int k) { return "in" + std::to_string(p) + "k" + std::to_string(k); };
    std::string defs;
    for (int p = 0; p < producers; ++p) {
        std::string sum;
        for (int k = 0; k < per_producer; ++k) {
            defs += ti(input(p, k));
            if (k < sums_of) sum += (sum.empty() ? "" : " + ") + input(p, k);
        }
        defs += ti("sum" + std::to_string(p), sum);
    }
    load(defs + sig("okD"), "<ref tp=\"testDev\" a=\"1\" var_ok=\"okD\"/>");
    tm_core_test::test_dev* dev = static_cast<tm_core_test::test_dev*>(core->objects.back());
    // Every update fits in every queue, however slow the build: nothing may
    // merge here (the bound has tests of its own).
    core->queue_max = 4 * producers * (per_producer + 1) * rounds;

    struct consumer_state {
        std::vector<std::string> names;
        std::map<tm_sig*, muDS> last;
        std::map<tm_sig*, int> count;
        int out_of_order = 0;
    };
    consumer_state consumers[4];
    for (int p = 0; p < producers; ++p) {
        for (int k = 0; k < per_producer; ++k) {
            consumers[0].names.push_back(input(p, k));
            if (p < 2) consumers[1].names.push_back(input(p, k));
            if (k % 2) consumers[2].names.push_back(input(p, k));
        }
        consumers[1].names.push_back("sum" + std::to_string(p));
    }
    for (int c = 0; c < 3; ++c) {
        for (const std::string& n : consumers[c].names) core->link_signal(s(n), &consumers[c]);
        tm_rlock l(&core->consumer_mutex);
        core->add_consumer(&consumers[c]);
    }
    // The late one: linked now, registered while everything runs.
    for (int k = 0; k < per_producer; ++k) {
        consumers[3].names.push_back(input(3, k));
        core->link_signal_input(s(input(3, k)), &consumers[3]);
    }
    tm_nsub watcher;
    watcher.ok_wanted = 1;
    core->add_all_subscriber(&watcher);

    // Later than the initial values' time, which a late snapshot may show.
    const long long t0 = qvCODE::qv_NowMs();
    start();
    std::atomic<bool> producing{true};
    std::atomic<bool> late_registered{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            std::vector<tm_sig*> mine;
            for (int k = 0; k < per_producer; ++k) mine.push_back(core->find_signal(input(p, k), false));
            for (int r = 1; r <= rounds; ++r) {
                tm_upd_list batch;
                for (tm_sig* x : mine) tm_upd_list_push(batch, x, v(r, 0, t0 + 2 * r));
                // A second value of one signal in the same batch, a moment later.
                tm_upd_list_push(batch, mine[0], v(r + 0.5, 0, t0 + 2 * r + 1));
                core->push_values(batch);
                if (p == 0 && r % 10 == 0) dev->set_ok(r % 20 == 0);
                if (r % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::atomic<bool> taking{true};
    for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&, c] {
            consumer_state& st = consumers[c];
            if (c == 3) {
                while (taking && !late_registered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // CALC gives the consumers their changes before NEWS gets them,
            // so one take after the subscriber has seen everything is the
            // last.
            for (bool last = false; !last;) {
                last = !taking;
                std::unique_ptr<tm_upd_list> list = core->take_updates(&st);
                if (!list) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                for (const tUPD& u : *list) {
                    auto it = st.last.find(u.sig);
                    if (it != st.last.end() && u.value.time < it->second.time) ++st.out_of_order;
                    st.last[u.sig] = u.value;
                    ++st.count[u.sig];
                }
            }
        });
    }
    // Subscribers that come and go while news flows.
    threads.emplace_back([&] {
        for (int i = 0; producing; ++i) {
            std::unique_ptr<tm_nsub> brief(new tm_nsub);
            brief->ok_wanted = i % 2;
            if (i % 3) {
                core->add_all_subscriber(brief.get());
            } else {
                core->add_set_subscriber(brief.get(), {input(0, 0), "nosuch"});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
            std::list<tm_news_rec> recs;
            core->take_news(brief.get(), recs);
            core->remove_subscriber(brief.get());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    core->add_consumer_snapshot(&consumers[3]);
    late_registered = true;
    for (int p = 0; p < producers; ++p) threads[static_cast<size_t>(p)].join();
    producing = false;

    std::map<tm_sig*, muDS> picture;
    std::map<tm_ok_state*, muDS> ok_picture;
    auto read_news = [&] {
        std::list<tm_news_rec> recs;
        core->take_news(&watcher, recs);
        for (const tm_news_rec& r : recs) {
            if (r.is_ok()) {
                ok_picture[r.state()] = r.value;
            } else {
                picture[r.sig()] = r.value;
            }
        }
    };
    // The subscriber has seen the last value of every input (so CALC has
    // applied and distributed everything) and agrees with the table.
    auto all_seen = [&] {
        for (int p = 0; p < producers; ++p) {
            for (int k = 0; k < per_producer; ++k) {
                const auto it = picture.find(core->find_signal(input(p, k), false));
                if (it == picture.end() || it->second.value != (k == 0 ? rounds + 0.5 : rounds)) return false;
            }
        }
        {
            tm_rlock l(&core->signal_mutex);
            for (const auto& entry : core->signals) {
                const auto it = picture.find(entry.second);
                if (it == picture.end() || !tm_pipeline_test::same(it->second, entry.second->value))
                    return false;
            }
        }
        tm_rlock l(&core->threads.lock);
        const auto it = ok_picture.find(&dev->state);
        return it != ok_picture.end() && tm_pipeline_test::same(it->second, dev->state.value);
    };
    EXPECT_TRUE(wait_for([&] {
        read_news();
        return all_seen();
    })) << "the subscriber's picture does not reach the signal table";
    taking = false;
    for (size_t t = producers; t < threads.size(); ++t) threads[t].join();
    core->stop_threads();

    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE("consumer " + std::to_string(c));
        const consumer_state& st = consumers[c];
        EXPECT_EQ(st.out_of_order, 0);
        for (const std::string& n : st.names) {
            SCOPED_TRACE(n);
            tm_sig* x = s(n);
            ASSERT_TRUE(st.last.count(x));
            EXPECT_TRUE(tm_pipeline_test::same(st.last.at(x), x->value));
            if (n.compare(0, 3, "sum") == 0) {
                EXPECT_EQ(x->value.value, sums_of * rounds + 0.5);
                continue;
            }
            const bool doubled = x == s(input(n[2] - '0', 0));
            EXPECT_EQ(x->value.value, doubled ? rounds + 0.5 : rounds);
            // Every update of an input is a change, and none is lost.
            if (c < 3) {
                EXPECT_EQ(st.count.at(x), doubled ? 2 * rounds : rounds);
            }
        }
    }
    EXPECT_EQ(ok_picture.size(), 1u);
}

}  // namespace
