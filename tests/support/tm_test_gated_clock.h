// A moved clock for tests of threads that sleep: like tm_test::moved_clock
// it stands still until the test moves it, but a thread that sleeps on it
// stays asleep until the test has moved the time past its wake-up. The test
// moves the time sleep by sleep, each time waiting for the thread to come
// back to its next sleep, so a worker runs its passes at the test's pace,
// one at a time, without real waiting. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "tests/support/tm_test_clock.h"

namespace tm_test {

// Made, moved and destroyed by the test's thread; sleepers call sleep_ms
// from theirs. Every thread that sleeps on it must have ended, or sleep no
// more, before it goes: its end releases the sleepers, as release does.
class gated_clock : public moved_clock {
public:
    using moved_clock::moved_clock;
    ~gated_clock() override { release(); }

    // Blocks until the time has reached now + ms (or the clock is released).
    void sleep_ms(int ms) override {
        std::unique_lock<std::mutex> l(m_);
        const long long wake = mono_ns() + ms * k_ns_per_ms;
        if (released_) {
            move_to(wake);
            return;
        }
        const auto it = sleepers_.insert(wake);
        cv_.notify_all();
        cv_.wait(l, [&] { return mono_ns() >= wake || released_; });
        sleepers_.erase(it);
        ++woken_;
        cv_.notify_all();
    }

    // Waits until n threads sleep, at most limit_ms of real time; false when
    // they did not.
    bool wait_asleep(size_t n, int limit_ms = k_limit_ms) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return sleepers_.size() >= n; });
    }
    // Moves the time by ms with n threads that sleep on the clock: each
    // sleeper due meanwhile wakes at its own time, in order, and the move
    // goes on once n threads sleep again. False when they did not within
    // limit_ms of real time each (a thread ended or blocked elsewhere).
    bool advance_ms(long long ms, size_t n = 1, int limit_ms = k_limit_ms) {
        std::unique_lock<std::mutex> l(m_);
        const long long target = mono_ns() + ms * k_ns_per_ms;
        for (;;) {
            if (!cv_.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return sleepers_.size() >= n; }))
                return false;
            if (sleepers_.empty() || *sleepers_.begin() > target) break;
            const long long woken = woken_;
            move_to(*sleepers_.begin());
            cv_.notify_all();
            if (!cv_.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return woken_ > woken; }))
                return false;
        }
        move_to(target);
        return true;
    }
    // Moves the time by ms at once, waking whoever is due, and waits for
    // nobody: for code that waits by reading the clock rather than sleeping
    // on it.
    void jump_ms(long long ms) {
        std::lock_guard<std::mutex> l(m_);
        move_to(mono_ns() + ms * k_ns_per_ms);
        cv_.notify_all();
    }
    // From now on sleeps return at once and move the time as they go, as on
    // tm_test::moved_clock: for the end of a test, so that threads run out.
    void release() {
        std::lock_guard<std::mutex> l(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    static constexpr long long k_ns_per_ms = 1000000LL;
    static constexpr int k_limit_ms = 10000;

    // Under m_.
    void move_to(long long ns) {
        const long long now = mono_ns();
        if (ns > now) advance_ns(ns - now);
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::multiset<long long> sleepers_;
    long long woken_ = 0;
    bool released_ = false;
};

}  // namespace tm_test
