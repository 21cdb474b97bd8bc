// A hand-moved clock for timer tests: installed for the scope of the object,
// it stands still until the test moves it, and a sleep moves it by the time
// slept, so code that waits by sleeping goes on at once.
#pragma once

#include <atomic>

#include "qv/qv_clock.h"

namespace tm_test {

// Made and moved by the test's thread; the code under test may read it from
// any thread.
class moved_clock : public qvCODE::i_clock {
public:
    // Starts at a monotonic time of 1000 s and a wall date of 2024-03-01 UTC.
    explicit moved_clock(long long wall_ms = 1709251200000LL) : wall_ms_(wall_ms) {
        previous_ = qvCODE::qv_SetClock(this);
    }
    ~moved_clock() override { qvCODE::qv_SetClock(previous_); }
    moved_clock(const moved_clock&) = delete;
    moved_clock& operator=(const moved_clock&) = delete;

    long long mono_ns() override { return mono_ns_.load(); }
    long long wall_ms() override { return wall_ms_.load(); }
    void sleep_ms(int ms) override { advance_ms(ms); }

    void advance_ms(long long ms) { advance_ns(ms * 1000000LL); }
    // Both clocks move; the wall clock by whole milliseconds as they accrue.
    void advance_ns(long long ns) {
        long long before = mono_ns_.fetch_add(ns);
        wall_ms_.fetch_add((before + ns) / 1000000LL - before / 1000000LL);
    }
    // Sets the wall clock alone (a clock step, as time synchronisation does).
    void set_wall_ms(long long ms) { wall_ms_.store(ms); }

private:
    std::atomic<long long> mono_ns_{1000LL * 1000000000LL};
    std::atomic<long long> wall_ms_;
    qvCODE::i_clock* previous_;
};

}  // namespace tm_test
