#include "core/tm_raw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/tm_buff.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;
using tm_core_test::text;

namespace {

void publish(tm_buff& core, const std::string& id, const std::string& data) {
    core.publish_raw(id, data.data(), static_cast<int>(data.size()));
}

// The data of the records, in order.
std::vector<std::string> data_of(const std::list<tm_raw_rec>& records) {
    std::vector<std::string> out;
    for (const tm_raw_rec& r : records) out.push_back(r.data);
    return out;
}

std::vector<std::string> take(tm_buff& core, const void* subscriber) {
    std::list<tm_raw_rec> out;
    core.take_raw(subscriber, out);
    return data_of(out);
}

class RawTest : public ::testing::Test {
protected:
    installation inst;
    std::unique_ptr<tm_buff> core = inst.core();
    int a = 0;
    int b = 0;
};

TEST_F(RawTest, ASilentSubscriberKeepsItsNineNewestRecords) {
    ASSERT_EQ(core->add_raw_publisher("r", false), 1);
    ASSERT_EQ(core->add_raw_subscriber("r", &a, false), 1);
    for (int i = 1; i <= 12; ++i) publish(*core, "r", std::string("\0", 1) + std::to_string(i));
    std::list<tm_raw_rec> out;
    out.push_back(tm_raw_rec{"mine", "x"});
    EXPECT_EQ(core->take_raw(&a, out), 1);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out.front().id, "mine");
    out.pop_front();
    int expected = 4;
    for (const tm_raw_rec& r : out) {
        EXPECT_EQ(r.id, "r");
        // Zero bytes are data like any other.
        EXPECT_EQ(r.data, std::string("\0", 1) + std::to_string(expected++));
    }
    EXPECT_EQ(core->take_raw(&a, out), 0);
    EXPECT_EQ(core->take_raw(&b, out), 0);
}

TEST_F(RawTest, PublishersAndSubscriptions) {
    EXPECT_EQ(core->add_raw_publisher("r", false), 1);
    // One id has one publisher; the refused one does not make it keep its
    // last data.
    EXPECT_EQ(core->add_raw_publisher("r", true), 0);
    publish(*core, "r", "unkept");
    ASSERT_EQ(core->add_raw_subscriber("r", &b, true), 1);
    EXPECT_EQ(take(*core, &b), std::vector<std::string>());
    ASSERT_EQ(core->remove_raw_subscriber(&b), 1);

    EXPECT_EQ(core->add_raw_subscriber("none", &a, false), 0);
    EXPECT_EQ(inst.log().lines("WAR"),
              std::vector<std::string>{text("queRDemptyPUB", "raw data 'none' has no publishers")});
    // Data under an id without publisher goes nowhere.
    publish(*core, "none", "lost");
    EXPECT_EQ(take(*core, &a), std::vector<std::string>());

    // Two subscribers in subscription order; a second subscription of one of
    // them does not double its records.
    ASSERT_EQ(core->add_raw_subscriber("r", &a, false), 1);
    ASSERT_EQ(core->add_raw_subscriber("r", &b, false), 1);
    ASSERT_EQ(core->add_raw_subscriber("r", &a, false), 1);
    publish(*core, "r", "1");
    core->publish_raw("r", nullptr, 5);
    core->publish_raw("r", "x", -1);
    EXPECT_EQ(take(*core, &a), (std::vector<std::string>{"1", "", ""}));
    EXPECT_EQ(take(*core, &b), (std::vector<std::string>{"1", "", ""}));

    // A removed subscriber gets nothing more and its pending records go.
    publish(*core, "r", "2");
    EXPECT_EQ(core->remove_raw_subscriber(&a), 1);
    EXPECT_EQ(core->remove_raw_subscriber(&a), 0);
    publish(*core, "r", "3");
    EXPECT_EQ(take(*core, &a), std::vector<std::string>());
    EXPECT_EQ(take(*core, &b), (std::vector<std::string>{"2", "3"}));
}

TEST_F(RawTest, KeptLastDataGoesToLateSubscribersThatAskForIt) {
    ASSERT_EQ(core->add_raw_publisher("kept", true), 1);
    ASSERT_EQ(core->add_raw_publisher("plain", false), 1);
    publish(*core, "kept", "old");
    publish(*core, "kept", "last");
    publish(*core, "plain", "gone");

    ASSERT_EQ(core->add_raw_subscriber("kept", &a, true), 1);
    EXPECT_EQ(take(*core, &a), std::vector<std::string>{"last"});
    ASSERT_EQ(core->add_raw_subscriber("kept", &b, false), 1);
    EXPECT_EQ(take(*core, &b), std::vector<std::string>());
    publish(*core, "kept", "new");
    EXPECT_EQ(take(*core, &b), std::vector<std::string>{"new"});

    // An id whose publisher keeps nothing keeps its data once a subscriber
    // asks for it.
    int c = 0;
    ASSERT_EQ(core->add_raw_subscriber("plain", &c, true), 1);
    EXPECT_EQ(take(*core, &c), std::vector<std::string>());
    publish(*core, "plain", "now");
    int d = 0;
    ASSERT_EQ(core->add_raw_subscriber("plain", &d, true), 1);
    EXPECT_EQ(take(*core, &d), std::vector<std::string>{"now"});
}

TEST_F(RawTest, WebConnectionsStartWithTheKeptDataThenGetWhatFollows) {
    int first = 0;
    int second = 0;
    std::list<tm_raw_rec> out;
    // Before the web side subscribed to anything there is nothing to give.
    EXPECT_EQ(core->take_raw_web(&first, out), 0);

    ASSERT_EQ(core->add_raw_publisher("cam", true), 1);
    ASSERT_EQ(core->add_raw_publisher("txt", false), 1);
    ASSERT_EQ(core->add_raw_publisher("other", true), 1);
    publish(*core, "cam", "c1");
    publish(*core, "other", "o1");
    ASSERT_EQ(core->add_raw_subscriber("cam", core.get(), true), 1);
    ASSERT_EQ(core->add_raw_subscriber("txt", core.get(), true), 1);
    publish(*core, "cam", "c2");

    // New: the kept data of the web side's ids, not the queued records.
    EXPECT_EQ(core->take_raw_web(&first, out), 1);
    EXPECT_EQ(data_of(out), std::vector<std::string>{"c2"});
    out.clear();
    EXPECT_EQ(core->take_raw_web(&first, out), 0);

    publish(*core, "txt", "t1");
    publish(*core, "cam", "c3");
    EXPECT_EQ(core->take_raw_web(&second, out), 1);
    EXPECT_EQ(data_of(out), (std::vector<std::string>{"c3", "t1"}));
    out.clear();
    // The records fetched for the second went to the first.
    EXPECT_EQ(core->take_raw_web(&first, out), 1);
    EXPECT_EQ(data_of(out), (std::vector<std::string>{"t1", "c3"}));
    out.clear();
    EXPECT_EQ(core->take_raw_web(&second, out), 0);

    // A removed connection is new again.
    core->remove_web_raw(&first);
    publish(*core, "cam", "c4");
    EXPECT_EQ(core->take_raw_web(&first, out), 1);
    EXPECT_EQ(data_of(out), (std::vector<std::string>{"c4", "t1"}));
    out.clear();
    EXPECT_EQ(core->take_raw_web(&second, out), 1);
    EXPECT_EQ(data_of(out), std::vector<std::string>{"c4"});
}

// Publishers, a subscriber and web connections on their own threads: every
// record a taker sees comes in publication order.
TEST_F(RawTest, ConcurrentPublishersAndTakers) {
    ASSERT_EQ(core->add_raw_publisher("p", true), 1);
    ASSERT_EQ(core->add_raw_subscriber("p", &a, false), 1);
    ASSERT_EQ(core->add_raw_subscriber("p", core.get(), true), 1);
    constexpr int count = 2000;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int i = 0; i < count; ++i) publish(*core, "p", std::to_string(i));
        done = true;
    });
    // Every record reaches the subscriber's queue; a web connection sees
    // only what was fetched for it or for the others.
    auto taker = [&](auto take_some, bool sees_last) {
        return std::thread([&, take_some, sees_last] {
            int last = -1;
            bool ordered = true;
            for (int round = 0; round < 100000; ++round) {
                const bool finished = done;
                std::list<tm_raw_rec> out;
                take_some(out);
                for (const tm_raw_rec& r : out) {
                    const int n = std::stoi(r.data);
                    ordered = ordered && n > last;
                    last = n;
                }
                if (finished) break;
            }
            EXPECT_TRUE(ordered);
            if (sees_last) {
                EXPECT_EQ(last, count - 1);
            }
        });
    };
    int web1 = 0;
    int web2 = 0;
    std::thread t1 = taker([&](std::list<tm_raw_rec>& out) { core->take_raw(&a, out); }, true);
    std::thread t2 = taker([&](std::list<tm_raw_rec>& out) { core->take_raw_web(&web1, out); }, false);
    std::thread t3 = taker([&](std::list<tm_raw_rec>& out) { core->take_raw_web(&web2, out); }, false);
    publisher.join();
    t1.join();
    t2.join();
    t3.join();
}

}  // namespace
