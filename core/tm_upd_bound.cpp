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

bool tm_upd_mergeable(const tm_ok_upd& update) {
    return update.state && tm_upd_mergeable(tUPD{update.state->signal, update.value});
}

size_t tm_upd_bound_base::due(long long now_ns, bool final) {
    if (untold_ == 0) return 0;
    if (told_ && !final && now_ns - told_ns_ < tell_period_ns) return 0;
    told_ = true;
    told_ns_ = now_ns;
    const size_t n = untold_;
    untold_ = 0;
    return n;
}
