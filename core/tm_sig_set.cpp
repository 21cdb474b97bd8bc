/*
 * Turns a signal's pointer into a dense number, then uses that number as a subscript into pos_ to
 * find the member's slot. items_ and ids_ change in step, and pos_ follows each change.
 */
#include "core/tm_sig_set.h"

unsigned tm_sig_index::of(const tm_sig* sig) {
    // Looked up first: emplace would make a node before it finds the key.
    const auto it = ids_.find(sig);
    if (it != ids_.end()) return it->second;
    // Numbers are never taken back, so the size before the insertion is the next free one.
    const unsigned id = static_cast<unsigned>(ids_.size());
    ids_.emplace(sig, id);
    return id;
}

unsigned tm_sig_index::find(const tm_sig* sig) const {
    const auto it = ids_.find(sig);
    return it == ids_.end() ? npos : it->second;
}

void tm_sig_index::reserve(size_t signals) {
    ids_.reserve(signals);
}

bool tm_sig_set::insert(tm_sig* sig, unsigned id) {
    if (id >= pos_.size()) pos_.resize(id + 1u, 0u);
    if (pos_[id] != 0) return false;
    items_.push_back(sig);
    ids_.push_back(id);
    pos_[id] = static_cast<unsigned>(items_.size());
    return true;
}

void tm_sig_set::reserve(size_t signals) {
    items_.reserve(signals);
    ids_.reserve(signals);
    if (pos_.size() < signals) pos_.resize(signals, 0u);
}

size_t tm_sig_set::erase(const tm_sig* sig) {
    // find, not of: asking about an unknown signal must not number it.
    const unsigned id = index_.find(sig);
    return id == tm_sig_index::npos ? 0 : erase(id);
}

size_t tm_sig_set::erase(unsigned id) {
    if (!contains(id)) return 0;
    const unsigned at = pos_[id] - 1;
    const unsigned last = static_cast<unsigned>(items_.size()) - 1;
    // With ids 4, 7, 9, erasing 4 moves 9 into slot 0 and sets pos_[9] to 1.
    if (at != last) {
        items_[at] = items_[last];
        ids_[at] = ids_[last];
        pos_[ids_[at]] = at + 1;
    }
    items_.pop_back();
    ids_.pop_back();
    pos_[id] = 0;
    return 1;
}

size_t tm_sig_set::count(const tm_sig* sig) const {
    const unsigned id = index_.find(sig);
    return id != tm_sig_index::npos && contains(id) ? 1 : 0;
}

void tm_sig_set::clear() {
    // Resets just the members' entries, so it must run before ids_ is emptied.
    for (unsigned id : ids_) pos_[id] = 0;
    items_.clear();
    ids_.clear();
}

tm_sig* tm_sig_set::pop() {
    tm_sig* sig = items_.back();
    pos_[ids_.back()] = 0;
    items_.pop_back();
    ids_.pop_back();
    return sig;
}
