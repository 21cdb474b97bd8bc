#include "core/tm_upd_bound.h"

#include "app/tm_sig.h"

namespace {

// Marks of a value that must reach its reader as it is: forcing and manual
// requests, and the counter flags and sequence number of integrated totals.
constexpr uint32_t never_merged = aFORCE | aRELEASE | aDIRECT | aBLOCK | aHAND | 0x3f0000u;

}  // namespace

bool tm_upd_mergeable(const tUPD& update) {
    const tm_sig* s = update.sig;
    if (!s || s->command) return false;
    if (s->kind != tm_sig_kind_ti && s->kind != tm_sig_kind_ti_int) return false;
    return (update.value.flags & never_merged) == 0;
}

void tm_upd_bound::note(tm_upd_list::iterator it, const tm_sig_index& numbers) {
    const unsigned id = it->sig ? numbers.find(it->sig) : tm_sig_index::npos;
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

void tm_upd_bound::append(tm_upd_list& queue, tm_upd_list& src, size_t limit, const tm_sig_index& numbers,
                          tm_upd_list& spare) {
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
            const unsigned id = numbers.find(it->sig);
            if (id < slots_.size() && slots_[id].gen == gen_) {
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

size_t tm_upd_bound::due(long long now_ns, bool final) {
    if (untold_ == 0) return 0;
    if (told_ && !final && now_ns - told_ns_ < tell_period_ns) return 0;
    told_ = true;
    told_ns_ = now_ns;
    const size_t n = untold_;
    untold_ = 0;
    return n;
}
