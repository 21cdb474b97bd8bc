// The process clock. qv_MonotonicNs, qv_NowMs and qv_SleepMs read the real
// clocks unless a test has installed a clock of its own here; engines,
// containers, carriers and the runtime core's timers read time only through
// those three, so a test moves time by hand instead of sleeping.
#pragma once

namespace qvCODE {

// A replacement clock. Its operations may be called from any thread.
class i_clock {
public:
    virtual ~i_clock() = default;
    // Monotonic nanoseconds, meaningful only as differences.
    virtual long long mono_ns() = 0;
    // Wall clock, milliseconds since the epoch.
    virtual long long wall_ms() = 0;
    // Called in place of a real sleep of ms > 0 milliseconds.
    virtual void sleep_ms(int ms) = 0;
};

// Installs clock (null: the real clocks again) and returns the one it
// replaces. The caller keeps ownership and must keep the clock alive, and stop
// every thread that reads it, before it installs another or deletes it.
i_clock* qv_SetClock(i_clock* clock);
// The installed replacement, or null while the real clocks are in use.
i_clock* qv_GetClock();

}  // namespace qvCODE
