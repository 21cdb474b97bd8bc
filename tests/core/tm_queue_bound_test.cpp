#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_time.h"
#include "tests/core/tm_pipeline_test.h"
#include "tests/support/tm_test_clock.h"

using tm_pipeline_test::sig;
using tm_pipeline_test::ti;
using tm_pipeline_test::v;
using lines = std::vector<std::string>;

namespace {

constexpr uint32_t counter_flag = 0x10000;

class QueueBound : public tm_pipeline_test::pipeline {
protected:
    // A measurement, a status, a command measurement and an integrated
    // total, all read by one consumer.
    void load_road(size_t limit) {
        load(ti("m") + sig("st") + sig("cmd", " sigcmd=\"1\" sigtp=\"1\"") + sig("tot", " sigtp=\"1\""));
        core->queue_max = limit;
        core->calc_prepare();
        consume(&consumer, {"m", "st", "cmd", "tot"});
    }

    // The sum of the counts that the queMerged lines of the log name for
    // the queue.
    size_t told(const std::string& queue) {
        size_t sum = 0;
        const std::string head = "<queMerged>: Queue " + queue + " over ";
        for (const std::string& l : inst.log().lines("WAR")) {
            if (l.compare(0, head.size(), head) != 0) continue;
            const size_t at = l.find(": ", head.size());
            sum += std::strtoul(l.c_str() + at + 2, nullptr, 10);
        }
        return sum;
    }

    // The consumer is no configuration object: its queue is named by its
    // address.
    std::string consumer_queue() const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(&consumer));
        return "consumer '" + std::string(buf) + "'";
    }

    int consumer = 0;
};

// One value per cycle, none taken in between: the consumer's queue is the
// one that fills.
TEST_F(QueueBound, PastTheBoundOnlyPlainMeasurementsMerge) {
    struct row {
        const char* name;
        size_t limit;
        std::vector<std::pair<const char*, muDS>> pushed;
        lines seen;
        size_t merged;
    } rows[] = {
        {"below the bound every change arrives",
         10,
         {{"m", v(1, 0, 1000)}, {"m", v(2, 0, 2000)}, {"m", v(3, 0, 3000)}},
         {"m=1 f0 t1000", "m=2 f0 t2000", "m=3 f0 t3000"},
         0},
        {"the newest value, time and flags take the waiting one's place",
         2,
         {{"m", v(1, 0, 1000)}, {"st", v(1, 0, 1500)}, {"m", v(2, 0, 2000)}, {"m", v(3, aOLD, 3000)}},
         {"m=3 f0x40 t3000", "st=1 f0 t1500"},
         2},
        {"statuses all arrive in order",
         2,
         {{"st", v(1, 0, 1000)}, {"st", v(0, 0, 2000)}, {"st", v(1, 0, 3000)}, {"st", v(0, 0, 4000)}},
         {"st=1 f0 t1000", "st=0 f0 t2000", "st=1 f0 t3000", "st=0 f0 t4000"},
         0},
        {"commands all arrive in order",
         1,
         {{"cmd", v(1, 0, 1000)}, {"cmd", v(2, 0, 2000)}, {"cmd", v(3, 0, 3000)}},
         {"cmd=1 f0 t1000", "cmd=2 f0 t2000", "cmd=3 f0 t3000"},
         0},
        {"integrated totals all arrive in order",
         1,
         {{"tot", v(1, counter_flag, 1000)},
          {"tot", v(2, counter_flag, 2000)},
          {"tot", v(3, counter_flag, 3000)}},
         {"tot=1 f0x10000 t1000", "tot=2 f0x10000 t2000", "tot=3 f0x10000 t3000"},
         0},
        {"forced values all arrive (the mark stays with the signal)",
         1,
         {{"m", v(1, 0, 1000)}, {"m", v(2, aFORCE, 2000)}, {"m", v(3, 0, 3000)}},
         {"m=1 f0 t1000", "m=2 f0x100 t2000", "m=3 f0x100 t3000"},
         0},
        {"a value entered by hand stays and no later one overtakes it",
         1,
         {{"m", v(1, 0, 1000)},
          {"m", v(2, aDIRECT | aHAND, 2000)},
          {"m", v(3, 0, 3000)},
          {"m", v(4, 0, 4000)}},
         {"m=1 f0 t1000", "m=2 f0x410 t2000", "m=4 f0 t4000"},
         1},
    };
    tm_test::moved_clock clock;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        load_road(r.limit);
        // NEWS's queue fills in the same way while NEWS does not run.
        tm_nsub watcher;
        core->add_set_subscriber(&watcher, {"m", "st", "cmd", "tot"});
        core->send_new_snapshots();
        news(&watcher);
        for (const auto& p : r.pushed) {
            push({{p.first, p.second}});
            core->calc_cycle();
        }
        // A minute later the merges after the first line are told too.
        clock.advance_ms(60000);
        core->calc_cycle();
        EXPECT_EQ(taken(&consumer), r.seen);
        EXPECT_EQ(told(consumer_queue()), r.merged);
        core->news_turn();
        lines expected, published;
        for (const std::string& l : r.seen) expected.push_back(l + " k2");
        // Every change reaches every subscriber: the system signals are
        // left out here.
        for (const std::string& l : news(&watcher))
            if (l[0] != '_') published.push_back(l);
        EXPECT_EQ(published, expected);
        EXPECT_EQ(told("NEWS"), r.merged);
        core.reset();
    }
}

TEST_F(QueueBound, ABurstFromAProducerMergesBeforeCalc) {
    load_road(2);
    tm_nsub watcher;
    core->add_set_subscriber(&watcher, {"m", "st"});
    core->send_new_snapshots();
    news(&watcher);
    // One batch that CALC takes at once: four values of m and a status.
    push({{"m", v(1, 0, 1000)},
          {"m", v(2, 0, 2000)},
          {"st", v(1, 0, 2500)},
          {"m", v(3, 0, 3000)},
          {"m", v(4, 0, 4000)}});
    core->calc_cycle();
    EXPECT_EQ(told("CALC"), 2u);
    // CALC gave m=1 in one turn, then st and m=4 in the next: the consumer's
    // queue was full with m=1 and st, so m=4 took m=1's place.
    EXPECT_EQ(taken(&consumer), (lines{"m=4 f0 t4000", "st=1 f0 t2500"}));
    EXPECT_EQ(told(consumer_queue()), 1u);
    core->news_turn();
    EXPECT_EQ(news(&watcher), (lines{"m=4 f0 t4000 k2", "st=1 f0 t2500 k2"}));
}

// Availability records of registers carry their register's value: a
// record of a measurement merges past the bound, one of a status does not,
// and two records of one signal never take each other's place.
TEST_F(QueueBound, AvailabilityRecordsMergeAsTheirSignals) {
    load_road(2);
    tm_ok_state m1, m2, st;
    m1.id = "_dev_1";
    m1.signal = core->find_signal("m", false);
    m2.id = "_dev_2";
    m2.signal = m1.signal;
    st.id = "_dev_3";
    st.signal = core->find_signal("st", false);
    for (tm_ok_state* s : {&m1, &m2, &st}) ASSERT_GT(core->register_ok_state(s), 0);
    tm_nsub watcher;
    watcher.ok_wanted = 1;
    core->add_set_subscriber(&watcher, {"m"});
    core->send_new_snapshots();
    news(&watcher);
    const std::pair<tm_ok_state*, muDS> pushed[] = {
        {&m1, v(1, 0, 1000)}, {&st, v(1, 0, 1500)}, {&m1, v(2, 0, 2000)}, {&m1, v(3, aOLD, 3000)},
        {&m2, v(5, 0, 2500)}, {&m2, v(6, 0, 3500)}, {&st, v(0, 0, 2600)},
    };
    for (const auto& p : pushed) {
        tm_ok_list list;
        list.push_back(tm_ok_upd{p.first, p.second});
        core->push_ok_states(list);
    }
    core->news_turn();
    EXPECT_EQ(news(&watcher), (lines{"_dev_1=3 f0x40 t3000 k1", "_dev_3=1 f0 t1500 k1",
                                     "_dev_2=6 f0 t3500 k1", "_dev_3=0 f0 t2600 k1"}));
    core->calc_cycle();
    EXPECT_EQ(told("NEWS (states)"), 3u);
    // The records go before the core that holds them.
    core.reset();
}

TEST_F(QueueBound, TheWarningComesAtOnceThenAtMostOnceAMinute) {
    tm_test::moved_clock clock;
    load_road(1);
    const std::string queue = consumer_queue();
    const auto merge_one = [&](long long t) {
        push({{"m", v(static_cast<double>(t), 0, t)}});
        core->calc_cycle();
    };
    const auto of_queue = [&] {
        lines out;
        for (const std::string& l : inst.log().lines("WAR"))
            if (l.find("Queue " + queue + " ") != std::string::npos) out.push_back(l);
        return out;
    };
    merge_one(1000);
    merge_one(2000);
    EXPECT_EQ(of_queue(),
              (lines{"<queMerged>: Queue " + queue + " over 1 values: 1 measurement values merged"}));
    clock.advance_ms(59000);
    merge_one(3000);
    merge_one(4000);
    EXPECT_EQ(of_queue().size(), 1u);
    clock.advance_ms(1000);
    core->calc_cycle();
    EXPECT_EQ(of_queue().size(), 2u);
    EXPECT_EQ(of_queue().back(),
              "<queMerged>: Queue " + queue + " over 1 values: 2 measurement values merged");
}

TEST_F(QueueBound, StopTellsWhatIsStillUntoldAndStartReadsTheBound) {
    tm_test::moved_clock clock;
    tm_test::write_file(tm_path_all_cfg(), "QUEUE_MAX=1\n");
    load_road(tm_buff::default_queue_max);
    core->start(false);
    EXPECT_EQ(core->queue_max, 1u);
    // Never taken: everything after the first value of m merges in the
    // consumer's queue, wherever CALC's cycles fall.
    for (int i = 1; i <= 5; ++i) push({{"m", v(i, 0, 1000LL * i)}});
    ASSERT_TRUE(wait_for([&] {
        tm_rlock l(&core->signal_mutex);
        return s("m")->value.value == 5;
    }));
    core->stop();
    lines of_m;
    for (const std::string& l : taken(&consumer))
        if (l.compare(0, 2, "m=") == 0) of_m.push_back(l);
    ASSERT_FALSE(of_m.empty());
    EXPECT_EQ(of_m.back(), "m=5 f0 t5000");
    // START queued the restored m, then five values came; each merge took
    // one away, and every merge is in the log once STOP is done.
    EXPECT_EQ(told(consumer_queue()) + told("CALC") + of_m.size(), 6u);
}

}  // namespace

namespace {

// Producers that outrun a slow consumer while CALC and NEWS run as threads:
// every status change still arrives, in order, everywhere; measurements end
// at their last value. For the thread sanitizer above all.
TEST_F(QueueBound, ProducersOutrunASlowConsumerWhileEverythingRuns) {
    constexpr int producers = 3;
    constexpr int rounds = 300;
    std::string defs;
    for (int p = 0; p < producers; ++p)
        defs += ti("m" + std::to_string(p)) + ti("n" + std::to_string(p)) + sig("st" + std::to_string(p));
    load(defs);
    core->queue_max = 8;
    struct taker {
        std::map<std::string, std::vector<double>> statuses;
        std::map<std::string, muDS> last;
        int out_of_order = 0;
        std::atomic<int> status_count{0};
    };
    taker fast, slow;
    for (taker* t : {&fast, &slow}) {
        for (int p = 0; p < producers; ++p)
            for (const char* k : {"m", "n", "st"}) core->link_signal(s(k + std::to_string(p)), t);
        tm_rlock l(&core->consumer_mutex);
        core->add_consumer(t);
    }
    tm_nsub watcher;
    core->add_all_subscriber(&watcher);
    start();

    const long long t0 = qvCODE::qv_NowMs();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            tm_sig* m = core->find_signal("m" + std::to_string(p), false);
            tm_sig* n = core->find_signal("n" + std::to_string(p), false);
            tm_sig* st = core->find_signal("st" + std::to_string(p), false);
            for (int r = 1; r <= rounds; ++r) {
                tm_upd_list batch;
                tm_upd_list_push(batch, m, v(r, 0, t0 + 2 * r));
                tm_upd_list_push(batch, n, v(r, 0, t0 + 2 * r));
                tm_upd_list_push(batch, st, v(r % 2, 0, t0 + 2 * r));
                core->push_values(batch);
            }
        });
    }
    std::atomic<bool> taking{true};
    const auto take = [&](taker& t, int pause_ms) {
        for (bool last = false; !last;) {
            last = !taking;
            std::unique_ptr<tm_upd_list> list = core->take_updates(&t);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            if (!list) continue;
            for (const tUPD& u : *list) {
                auto it = t.last.find(u.sig->name);
                if (it != t.last.end() && u.value.time < it->second.time) ++t.out_of_order;
                t.last[u.sig->name] = u.value;
                if (u.sig->kind == tm_sig_kind_ts) {
                    t.statuses[u.sig->name].push_back(u.value.value);
                    ++t.status_count;
                }
            }
        }
    };
    threads.emplace_back([&] { take(fast, 0); });
    threads.emplace_back([&] { take(slow, 20); });
    for (int p = 0; p < producers; ++p) threads[static_cast<size_t>(p)].join();
    // Everything is applied once both consumers have every status and NEWS
    // showed the last measurements: a merged measurement may overtake the
    // statuses of later rounds, so neither alone tells.
    std::map<std::string, double> published;
    const bool seen = wait_for([&] {
        for (taker* t : {&fast, &slow})
            if (t->status_count < producers * rounds) return false;
        tm_news_batches batches;
        core->take_news_batches(&watcher, batches);
        for (const tm_news_batch_ptr& b : batches)
            for (const tm_news_rec& r : b->recs)
                if (!r.is_ok()) published[r.sig()->name] = r.value.value;
        for (int p = 0; p < producers; ++p)
            if (published["m" + std::to_string(p)] != rounds || published["n" + std::to_string(p)] != rounds)
                return false;
        return true;
    });
    taking = false;
    for (size_t i = producers; i < threads.size(); ++i) threads[i].join();
    core->stop_threads();
    ASSERT_TRUE(seen);
    // Someone fell behind, the slow consumer or CALC itself on a slow
    // build, and its queue said that it merged.
    bool told_any = false;
    for (const std::string& l : inst.log().lines("WAR"))
        told_any = told_any || l.compare(0, 13, "<queMerged>: ") == 0;
    EXPECT_TRUE(told_any);

    // Statuses alternate 1, 0, 1, ... and none went missing; a change is
    // only a different value, so each round gives one.
    std::vector<double> every;
    for (int r = 1; r <= rounds; ++r) every.push_back(r % 2);
    for (taker* t : {&fast, &slow}) {
        SCOPED_TRACE(t == &fast ? "fast" : "slow");
        EXPECT_EQ(t->out_of_order, 0);
        for (int p = 0; p < producers; ++p) {
            const std::string k = std::to_string(p);
            EXPECT_EQ(t->statuses["st" + k], every);
            EXPECT_EQ(t->last["m" + k].value, rounds);
            EXPECT_EQ(t->last["n" + k].value, rounds);
        }
    }
}

}  // namespace
