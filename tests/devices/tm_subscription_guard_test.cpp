// The subscription guard of worker threads: every way out of a worker's body
// removes its consumer registration.
#include "devices/tm_subscription_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tests/app/tm_fake_queue.h"

namespace {

// A worker's body: it registers, arms the guard, takes its updates once and
// leaves normally or by an exception.
void worker(tm_queue* core, const void* consumer, bool fail) {
    core->add_consumer_snapshot(consumer);
    tm_subscription_guard guard(core, consumer);
    (void)core->take_updates(consumer);
    if (fail) throw std::runtime_error("worker failed");
}

}  // namespace

TEST(TmSubscriptionGuard, EveryWayOutRemovesTheConsumer) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "an exception" : "a normal end");
        tm_fake_queue core;
        core.threads.period = 1;  // no thread of the group to wait for
        const int key = 0;
        std::thread t([&] {
            try {
                worker(&core, &key, fail);
            } catch (const std::exception&) {
                // The thread's boundary.
            }
        });
        t.join();
        tm_rlock l(&core.consumer_mutex);
        EXPECT_EQ(core.pending.count(&key), 0u);
    }
}

TEST(TmSubscriptionGuard, ReleasedOnceAndOtherConsumersStay) {
    tm_fake_queue core;
    core.threads.period = 1;
    const int mine = 0;
    const int other = 0;
    core.add_consumer_snapshot(&other);
    core.add_consumer_snapshot(&mine);
    {
        tm_subscription_guard guard(&core, &mine);
        tm_subscription_guard_release(&guard);
        EXPECT_EQ(core.pending.count(&mine), 0u);
        EXPECT_EQ(guard.core, nullptr) << "disarmed";
        core.add_consumer_snapshot(&mine);
    }
    EXPECT_EQ(core.pending.count(&mine), 1u) << "a released guard removes nothing more";
    EXPECT_EQ(core.pending.count(&other), 1u);
}
