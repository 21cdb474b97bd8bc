/*
 * Checks that one ok state added to a pair lands in both of its lists, and that a batch reaches
 * the queue with values first and states second. The first test works on the pair alone. The
 * second fills a pair, hands it to a recording queue and compares what arrived with what went in.
 */
#include "core/tm_upd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tm_queue.h"
#include "app/tm_ref.h"
#include "app/tm_sig.h"
#include "tests/app/tm_fake_queue.h"

namespace {

TEST(TmUpd, PairTakesTheStateTwice) {
    tm_sig signals[1];
    tm_upd_pair pair;
    tm_ok_state state;
    state.signal = &signals[0];
    state.value = muDS{1.0, aBAD, 1234};
    EXPECT_EQ(tm_upd_pair_add_ok(pair, &state), 1);
    ASSERT_EQ(pair.values.size(), 1u);
    ASSERT_EQ(pair.oks.size(), 1u);
    EXPECT_EQ(pair.values.front().sig, &signals[0]);
    EXPECT_EQ(pair.values.front().value.flags, aBAD);
    // The entry keeps the state's address but its own copy of the value.
    EXPECT_EQ(pair.oks.front().state, &state);
    // Copies: a later change of the state is the next update's business.
    state.value.value = 0.0;
    EXPECT_EQ(pair.oks.front().value.value, 1.0);
    EXPECT_EQ(pair.values.front().value.time, 1234);
    EXPECT_EQ(tm_upd_pair_add_ok(pair, &state), 2);
    EXPECT_EQ(pair.values.back().value.value, 0.0);
}

// Writes down in which order the two lists arrive.
class order_queue : public tm_fake_queue {
public:
    void push_values(tm_upd_list& list) override {
        // The size is noted before the base call, because the hand-over leaves the list empty.
        order.push_back("values " + std::to_string(list.size()));
        tm_fake_queue::push_values(list);
    }
    void push_ok_states(tm_ok_list& list) override {
        order.push_back("oks " + std::to_string(list.size()));
        tm_fake_queue::push_ok_states(list);
    }
    std::vector<std::string> order;
};

TEST(TmUpd, BatchHandsOverValuesThenStatesInOrder) {
    tm_sig signals[3];
    order_queue core;
    tm_upd_pair pair;
    // The index doubles as the time, so line order can be checked on arrival.
    for (int i = 0; i < 3; ++i) tm_upd_list_push(pair.values, &signals[i], muDS{double(i), 0, i});
    tm_ok_state state;
    // Adds the fourth value, 3 + 1, and the single ok entry.
    tm_upd_pair_add_ok(pair, &state);
    core.push_batch(pair);
    EXPECT_EQ(core.order, (std::vector<std::string>{"values 4", "oks 1"}));
    EXPECT_TRUE(pair.values.empty());
    EXPECT_TRUE(pair.oks.empty());
    ASSERT_EQ(core.values.size(), 4u);
    int i = 0;
    for (const tUPD& u : core.values) {
        // The fourth value belongs to the state, not to signals[].
        if (i == 3) break;
        EXPECT_EQ(u.sig, &signals[i]);
        EXPECT_EQ(u.value.time, i);
        ++i;
    }
    // The emptied pair can be filled and handed over again.
    core.push_batch(pair);
    EXPECT_EQ(core.values.size(), 4u);
    EXPECT_EQ(core.oks.size(), 1u);
}

}  // namespace
