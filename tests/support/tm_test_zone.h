// The C library's zone for the scope of a test: TZ set and tzset called, the
// previous setting put back at the end. Header-only.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace tm_test {

// Made and destroyed on the test's thread, while no other thread reads the
// zone.
class tz_guard {
public:
    explicit tz_guard(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~tz_guard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    tz_guard(const tz_guard&) = delete;
    tz_guard& operator=(const tz_guard&) = delete;

private:
    bool had_;
    std::string old_;
};

}  // namespace tm_test
