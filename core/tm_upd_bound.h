// The bound of one queue of updates between a producer and CALC, or between
// CALC and a consumer or NEWS: past it a newer measurement value takes the
// place of the value of the same signal still waiting, so that producers
// that outrun the reader cannot eat the memory; every other value is kept.
// The runtime core owns one per queue and uses it under that queue's lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/tm_sig_set.h"
#include "core/tm_upd.h"

// Whether a value may be merged into a newer one of the same signal: only
// plain measurements (no command, no integrated total) that carry none of the
// forcing or manual marks.
bool tm_upd_mergeable(const tUPD& update);

class tm_upd_bound {
public:
    explicit tm_upd_bound(std::string name) : name_(std::move(name)) {}

    // Moves src to the end of queue. While queue holds fewer than limit
    // values they are appended; past that a mergeable value replaces the
    // last waiting value of its signal (value, flags and time) when that one
    // is mergeable too, and its own element goes to spare. numbers gives the
    // signals their slots (a signal without a number is never merged).
    void append(tm_upd_list& queue, tm_upd_list& src, size_t limit, const tm_sig_index& numbers,
                tm_upd_list& spare);
    // The queue was taken or changed by someone else: what waits in it is
    // looked at afresh before the next merge.
    void reset() {
        ++gen_;
        indexed_ = false;
    }
    // The count of merges not yet told when telling is due at now_ns (the
    // first time at once, then at most once a minute; always when final),
    // and that count starts again from 0; else 0.
    size_t due(long long now_ns, bool final);

    const std::string& name() const { return name_; }
    // Merges so far that were not told.
    size_t untold() const { return untold_; }
    // Takes over the untold merges of other, which are told as this queue's.
    void absorb(tm_upd_bound& other) {
        untold_ += other.untold_;
        other.untold_ = 0;
    }

    static constexpr long long tell_period_ns = 60LL * 1000 * 1000000;

private:
    struct t_slot {
        tm_upd_list::iterator it;
        // gen_ when it was recorded; another value means none.
        unsigned gen = 0;
    };
    // Records where the update at it waits, or that its signal has nothing
    // mergeable waiting.
    void note(tm_upd_list::iterator it, const tm_sig_index& numbers);

    std::string name_;
    std::vector<t_slot> slots_;
    unsigned gen_ = 1;
    // The slots describe the queue as it is.
    bool indexed_ = false;
    size_t untold_ = 0;
    bool told_ = false;
    long long told_ns_ = 0;
};
