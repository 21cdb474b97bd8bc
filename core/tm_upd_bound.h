// The bound of one queue of updates between a producer and CALC, or between
// CALC and a consumer or NEWS: past it a newer measurement value takes the
// place of the value of the same signal still waiting, so that producers
// that outrun the reader cannot eat the memory; every other value is kept.
// The runtime core owns one per queue and uses it under that queue's lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "core/tm_sig_set.h"
#include "core/tm_upd.h"

// Whether a value may be merged into a newer one of the same signal: only
// plain measurements (no command, no integrated total) that carry none of the
// forcing or manual marks.
bool tm_upd_mergeable(const tUPD& update);
// The same for an availability record's value, judged by the record's
// signal: a record without one is never merged.
bool tm_upd_mergeable(const tm_ok_upd& update);

// The signal whose number keys an element's slot, and whether two elements
// are of one source (two records may share a signal).
inline tm_sig* tm_upd_slot_sig(const tUPD& u) {
    return u.sig;
}
inline tm_sig* tm_upd_slot_sig(const tm_ok_upd& u) {
    return u.state ? u.state->signal : nullptr;
}
inline bool tm_upd_same_source(const tUPD& a, const tUPD& b) {
    return a.sig == b.sig;
}
inline bool tm_upd_same_source(const tm_ok_upd& a, const tm_ok_upd& b) {
    return a.state == b.state;
}

// Counts merges and says when they are to be told.
class tm_upd_bound_base {
public:
    explicit tm_upd_bound_base(std::string name) : name_(std::move(name)) {}

    // The count of merges not yet told when telling is due at now_ns (the
    // first time at once, then at most once a minute; always when final),
    // and that count starts again from 0; else 0.
    size_t due(long long now_ns, bool final);

    const std::string& name() const { return name_; }
    // Merges so far that were not told.
    size_t untold() const { return untold_; }
    // Takes over the untold merges of other, which are told as this queue's.
    void absorb(tm_upd_bound_base& other) {
        untold_ += other.untold_;
        other.untold_ = 0;
    }

    static constexpr long long tell_period_ns = 60LL * 1000 * 1000000;

protected:
    size_t untold_ = 0;

private:
    std::string name_;
    bool told_ = false;
    long long told_ns_ = 0;
};

// The bound of one queue of List (tm_upd_list or tm_ok_list).
template <class List>
class tm_queue_bound : public tm_upd_bound_base {
public:
    using tm_upd_bound_base::tm_upd_bound_base;

    // Moves src to the end of queue. While queue holds fewer than limit
    // values they are appended; past that a mergeable value replaces the
    // last waiting value of its source (value, flags and time) when that one
    // is mergeable too, and its own element goes to spare. numbers gives the
    // signals their slots (a signal without a number is never merged).
    void append(List& queue, List& src, size_t limit, const tm_sig_index& numbers, List& spare) {
        if (src.empty()) return;
        if (queue.size() + src.size() <= limit) {
            queue.splice(queue.end(), src);
            indexed_ = false;
            return;
        }
        if (!indexed_) {
            if (++gen_ == 0) {
                for (t_slot& slot : slots_) slot.gen = 0;
                gen_ = 1;
            }
            for (auto it = queue.begin(); it != queue.end(); ++it) note(it, numbers);
            indexed_ = true;
        }
        while (!src.empty()) {
            const auto it = src.begin();
            if (queue.size() >= limit && tm_upd_mergeable(*it)) {
                const unsigned id = numbers.find(tm_upd_slot_sig(*it));
                if (id < slots_.size() && slots_[id].gen == gen_ && tm_upd_same_source(*slots_[id].it, *it)) {
                    slots_[id].it->value = it->value;
                    spare.splice(spare.end(), src, it);
                    ++untold_;
                    continue;
                }
            }
            queue.splice(queue.end(), src, it);
            note(it, numbers);
        }
    }
    // The queue was taken or changed by someone else: what waits in it is
    // looked at afresh before the next merge.
    void reset() {
        ++gen_;
        indexed_ = false;
    }

private:
    struct t_slot {
        typename List::iterator it;
        // gen_ when it was recorded; another value means none.
        unsigned gen = 0;
    };
    // Records where the update at it waits, or that its signal has nothing
    // mergeable waiting.
    void note(typename List::iterator it, const tm_sig_index& numbers) {
        tm_sig* sig = tm_upd_slot_sig(*it);
        const unsigned id = sig ? numbers.find(sig) : tm_sig_index::npos;
        if (id == tm_sig_index::npos) return;
        if (id >= slots_.size()) slots_.resize(id + 1u);
        t_slot& slot = slots_[id];
        if (tm_upd_mergeable(*it)) {
            slot.it = it;
            slot.gen = gen_;
        } else {
            // A later value must not overtake this one.
            slot.gen = 0;
        }
    }

    std::vector<t_slot> slots_;
    unsigned gen_ = 1;
    // The slots describe the queue as it is.
    bool indexed_ = false;
};

typedef tm_queue_bound<tm_upd_list> tm_upd_bound;
typedef tm_queue_bound<tm_ok_list> tm_ok_bound;
