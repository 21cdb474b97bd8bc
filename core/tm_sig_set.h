// CALC's working sets of signals (to_eval, done, changed_now of the runtime
// core): membership, insertion and removal in constant time, and no
// allocation once every signal has been met. A set keeps the order of
// insertion; removing a member moves the last one into its place.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

class tm_sig;

// Numbers the signals that CALC's sets meet, in order of first sight. Owned
// by the runtime core and used under its signal_mutex (CALC, and START
// while CALC does not run). A number stays with its signal as long as the
// index lives.
class tm_sig_index {
public:
    static constexpr unsigned npos = ~0u;

    // The signal's number; a signal met for the first time gets the next one
    // (the only allocation of the index).
    unsigned of(const tm_sig* sig);
    // The signal's number, npos when it has none yet.
    unsigned find(const tm_sig* sig) const;
    // Room for this many signals, so that numbering them allocates nothing
    // more.
    void reserve(size_t signals);
    // How many signals have a number (the numbers run from 0 to this).
    size_t size() const { return ids_.size(); }

private:
    std::unordered_map<const tm_sig*, unsigned> ids_;
};

// A set of signals over an index. Owned by the runtime core, guarded by its
// signal_mutex.
class tm_sig_set {
public:
    using const_iterator = std::vector<tm_sig*>::const_iterator;

    explicit tm_sig_set(tm_sig_index& index) : index_(index) {}
    tm_sig_set(const tm_sig_set&) = delete;
    tm_sig_set& operator=(const tm_sig_set&) = delete;

    // True when the signal was added, false when it was a member.
    bool insert(tm_sig* sig) { return insert(sig, index_.of(sig)); }
    // The same for a signal whose number the caller has.
    bool insert(tm_sig* sig, unsigned id);
    // 1 when the signal was a member and is no more, else 0.
    size_t erase(const tm_sig* sig);
    size_t erase(unsigned id);
    // 1 for a member, else 0.
    size_t count(const tm_sig* sig) const;
    bool contains(unsigned id) const { return id < pos_.size() && pos_[id] != 0; }

    // Room for this many members and numbers, so that the set allocates
    // nothing more.
    void reserve(size_t signals);

    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    void clear();
    // Removes and returns the member added last (after removals, the last in
    // iteration order); the set must not be empty.
    tm_sig* pop();

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    // The numbers of the members, in iteration order.
    const std::vector<unsigned>& ids() const { return ids_; }

private:
    tm_sig_index& index_;
    // The members and their numbers, in the same order.
    std::vector<tm_sig*> items_;
    std::vector<unsigned> ids_;
    // By number: the member's position in items_ + 1; 0 when absent.
    std::vector<unsigned> pos_;
};
