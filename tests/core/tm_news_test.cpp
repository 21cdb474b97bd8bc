#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/tm_buff.h"
#include "core/tm_news.h"
#include "tests/core/tm_core_test.h"
#include "tests/core/tm_pipeline_test.h"

using tm_pipeline_test::sig;
using tm_pipeline_test::v;
using lines = std::vector<std::string>;

namespace {

// Three signals and two objects whose availability states are mirrored into
// okX and okY.
class NewsTest : public tm_pipeline_test::pipeline {
protected:
    void SetUp() override {
        load(sig("B") + sig("A") + sig("C") + sig("okX") + sig("okY"),
             "<ref tp=\"testDev\" a=\"1\" var_ok=\"okX\"/><ref tp=\"testDev\" a=\"1\" var_ok=\"okY\"/>");
    }

    tm_core_test::test_dev* dev(size_t i) {
        std::vector<tm_core_test::test_dev*> devs;
        for (tm_ref* r : core->objects) {
            if (r->tag() == "testDev") devs.push_back(static_cast<tm_core_test::test_dev*>(r));
        }
        return devs.at(i);
    }

    // One value for a signal, applied and published.
    void change(const char* name, const muDS& value) {
        push({{name, value}});
        core->calc_cycle();
    }

    // Whose and which kind each pending record is; the core's own system and
    // time signals, which every snapshot holds too, are left out.
    lines kinds(tm_nsub* subscriber) {
        std::list<tm_news_rec> recs;
        core->take_news(subscriber, recs);
        lines out;
        for (const tm_news_rec& r : recs) {
            if (!r.is_ok() && is_core_signal(r.sig())) continue;
            out.push_back((r.is_ok() ? r.state()->id : r.sig()->name) + " k" + std::to_string(r.kind));
        }
        return out;
    }
    // The core's own signals are the ones whose names begin with "_"; the
    // configuration's cannot.
    static bool is_core_signal(const tm_sig* s) { return !s->name.empty() && s->name[0] == '_'; }
    // How many signals the core makes itself.
    size_t core_signals() const {
        return static_cast<size_t>(std::count_if(core->signals.begin(), core->signals.end(),
                                                 [](const auto& e) { return is_core_signal(e.second); }));
    }
};

TEST_F(NewsTest, ChangesArriveInTheOrderCalcAppliedThem) {
    tm_nsub sub;
    core->add_all_subscriber(&sub);
    core->send_new_snapshots();
    EXPECT_EQ(kinds(&sub).size(), 5u);
    change("A", v(1, 0, 1000));
    change("B", v(5, 0, 1500));
    change("A", v(2, 0, 2000));
    change("A", v(3, 0, 3000));
    core->news_turn();
    EXPECT_EQ(news(&sub),
              (lines{"A=1 f0 t1000 k2", "B=5 f0 t1500 k2", "A=2 f0 t2000 k2", "A=3 f0 t3000 k2"}));
    EXPECT_TRUE(tm_pipeline_test::same(s("A")->published, v(3, 0, 3000)));
    EXPECT_EQ(news(&sub), lines{});
}

TEST_F(NewsTest, SnapshotOfEverythingThenTheStream) {
    change("A", v(1, 0, 1000));
    core->news_turn();
    tm_nsub with_states, without;
    with_states.ok_wanted = 1;
    // Asked twice before the snapshot step: one snapshot.
    core->add_all_subscriber(&with_states);
    core->add_all_subscriber(&with_states);
    core->add_all_subscriber(&without);
    // Nothing before the snapshot step.
    EXPECT_EQ(kinds(&with_states), lines{});
    core->send_new_snapshots();
    const lines signals{"A k6", "B k6", "C k6", "okX k6", "okY k6"};
    lines with = signals;
    with.push_back("_okX k1");
    with.push_back("_okY k1");
    std::list<tm_news_rec> recs;
    core->take_news(&with_states, recs);
    ASSERT_EQ(recs.size(), with.size() + core_signals());
    EXPECT_TRUE(tm_pipeline_test::same(recs.front().value, v(1, 0, 1000)));
    EXPECT_EQ(recs.front().sig(), s("A"));
    core->take_news(&with_states, recs);
    EXPECT_EQ(kinds(&without), signals);

    // Signal news before the availability news of the same turn, and
    // availability news only for who wants it.
    dev(0)->set_ok(true);
    core->calc_cycle();
    core->news_turn();
    EXPECT_EQ(kinds(&with_states), (lines{"okX k2", "_okX k1"}));
    EXPECT_EQ(kinds(&without), lines{"okX k2"});
    EXPECT_TRUE(tm_pipeline_test::same(dev(0)->state.published, dev(0)->state.value));
}

TEST_F(NewsTest, SetSubscriberGetsTheNamedSignalsInNameOrder) {
    tm_nsub sub;
    sub.ok_wanted = 1;
    // Each request gives a snapshot of its own; unknown names give nothing.
    core->add_set_subscriber(&sub, {"okY", "B", "A", "nosuch"});
    core->add_set_subscriber(&sub, {"C"});
    core->send_new_snapshots();
    EXPECT_EQ(kinds(&sub), (lines{"A k6", "B k6", "okY k6", "C k6"}));
    change("C", v(1, 0, 1000));
    core->news_turn();
    EXPECT_EQ(kinds(&sub), lines{"C k2"});
}

TEST_F(NewsTest, WithoutSubscribersTheListsAreStillEmptiedAndPublished) {
    change("B", v(4, 0, 1000));
    dev(1)->set_ok(true);
    core->calc_cycle();
    core->news_turn();
    EXPECT_TRUE(tm_pipeline_test::same(s("B")->published, v(4, 0, 1000)));
    EXPECT_EQ(s("okY")->published.value, 1.0);
    EXPECT_EQ(dev(1)->state.published.value, 1.0);
    // Both lists went: who subscribes now gets the snapshot and no old news.
    tm_nsub late;
    late.ok_wanted = 1;
    core->add_all_subscriber(&late);
    core->send_new_snapshots();
    EXPECT_EQ(kinds(&late).size(), 7u);
    core->news_turn();
    EXPECT_EQ(kinds(&late), lines{});
}

TEST_F(NewsTest, ARemovedSubscriberIsForgottenEverywhere) {
    // Removed before its snapshot (AddressSanitizer sees any later use).
    std::unique_ptr<tm_nsub> early(new tm_nsub);
    core->add_all_subscriber(early.get());
    core->add_set_subscriber(early.get(), {"A"});
    core->remove_subscriber(early.get());
    early.reset();

    // Removed while queued for a fresh snapshot after its backlog went.
    core->news_backlog_cap = 6;
    std::unique_ptr<tm_nsub> stalled(new tm_nsub);
    core->add_all_subscriber(stalled.get());
    core->send_new_snapshots();
    for (int i = 1; i <= 2; ++i) change("A", v(i, 0, 1000 * i));
    core->news_turn();
    // Its backlog went; the next snapshot step would give it a fresh one.
    ASSERT_EQ(inst.log().lines("WAR").size(), 1u);
    core->remove_subscriber(stalled.get());
    stalled.reset();

    // Neither the snapshot step nor the news that follow reach either.
    core->send_new_snapshots();
    change("A", v(9, 0, 9000));
    core->news_turn();
    std::list<tm_news_rec> none;
    tm_nsub unknown;
    core->take_news(&unknown, none);
    EXPECT_TRUE(none.empty());
}

TEST_F(NewsTest, AStalledSubscriberStartsAgainFromAFreshSnapshot) {
    core->news_backlog_cap = 12;
    tm_nsub stalled, stalled_set, healthy;
    core->add_all_subscriber(&stalled);
    core->add_set_subscriber(&stalled_set, {"A"});
    core->add_all_subscriber(&healthy);
    core->send_new_snapshots();
    EXPECT_EQ(kinds(&healthy).size(), 5u);

    for (int i = 1; i <= 12; ++i) change("A", v(i, 0, 1000 * i));
    core->news_turn();
    // Snapshot plus changes pass the cap for both that took nothing.
    lines warnings = inst.log().lines("WAR");
    std::sort(warnings.begin(), warnings.end());
    const std::string all = std::to_string(17 + core_signals());
    EXPECT_EQ(warnings,
              (lines{"<queNewsDropped>: A news subscriber does not take its news: 13 records dropped, a new "
                     "snapshot follows",
                     "<queNewsDropped>: A news subscriber does not take its news: " + all +
                         " records dropped, a new snapshot follows"}));
    EXPECT_EQ(kinds(&stalled), lines{});
    EXPECT_EQ(kinds(&healthy).size(), 12u);

    // The next snapshot step gives each what it asked for at first, with the
    // values of now.
    core->send_new_snapshots();
    EXPECT_EQ(kinds(&stalled), (lines{"A k6", "B k6", "C k6", "okX k6", "okY k6"}));
    EXPECT_EQ(news(&stalled_set), lines{"A=12 f0 t12000 k6"});
    EXPECT_EQ(kinds(&healthy), lines{});
}

}  // namespace

namespace {

TEST_F(NewsTest, SubscribersShareTheBatchOfATurnAndStillTakeItAsACopy) {
    tm_nsub one, two, copier;
    two.ok_wanted = 1;
    for (tm_nsub* n : {&one, &two, &copier}) core->add_all_subscriber(n);
    core->send_new_snapshots();
    tm_news_batches a, b;
    core->take_news_batches(&one, a);
    core->take_news_batches(&two, b);
    // Each snapshot is its subscriber's own: only two asked for the states.
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0], b[0]);
    EXPECT_EQ(b[0]->recs.size(), a[0]->recs.size() + 2);
    kinds(&copier);
    a.clear();
    b.clear();

    change("A", v(1, 0, 1000));
    change("B", v(2, 0, 2000));
    core->news_turn();
    core->take_news_batches(&one, a);
    core->take_news_batches(&two, b);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0], b[0]);
    lines seen;
    for (const tm_news_rec& r : a[0]->recs)
        if (!is_core_signal(r.sig())) seen.push_back(r.sig()->name + " k" + std::to_string(r.kind));
    EXPECT_EQ(seen, (lines{"A k2", "B k2"}));
    // The one that takes a copy gets the same.
    EXPECT_EQ(kinds(&copier), seen);

    // Taking appends to what the caller holds, in order.
    change("C", v(3, 0, 3000));
    core->news_turn();
    core->take_news_batches(&one, a);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1]->recs.back().sig()->name, "C");
}

}  // namespace
