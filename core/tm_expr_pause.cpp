#include "core/tm_expr_pause.h"

#include <algorithm>

#include "core/tm_expr_funcs.h"

// ---- state ----

std::vector<tm_expr_pause::slot>::iterator tm_expr_pause::position(const tm_sig* sig) {
    return std::lower_bound(sigs_.begin(), sigs_.end(), sig,
                            [](const slot& s, const tm_sig* key) { return s.first < key; });
}

tm_expr_pause::entry* tm_expr_pause::find(const tm_sig* sig) {
    const auto it = position(sig);
    return it != sigs_.end() && it->first == sig ? &it->second : nullptr;
}

const tm_expr_pause::entry* tm_expr_pause::find(const tm_sig* sig) const {
    return const_cast<tm_expr_pause*>(this)->find(sig);
}

bool tm_expr_pause::take_due_mark(const tm_sig* sig) {
    entry* e = find(sig);
    if (!e || !e->due) return false;
    e->due = false;
    e->running = false;
    return true;
}

void tm_expr_pause::reserve(size_t signals) {
    sigs_.reserve(signals);
}

void tm_expr_pause::restart(tm_sig* sig, long long due_ms) {
    auto it = position(sig);
    if (it == sigs_.end() || it->first != sig) it = sigs_.insert(it, slot(sig, entry()));
    entry& e = it->second;
    e.running = true;
    e.timer = true;
    e.due_ms = due_ms;
    if (due_ms < next_due_) next_due_ = due_ms;
}

void tm_expr_pause::cancel(const tm_sig* sig) {
    if (entry* e = find(sig)) *e = entry();
}

void tm_expr_pause::clear() {
    sigs_.clear();
    next_due_ = LLONG_MAX;
}

bool tm_expr_pause::running(const tm_sig* sig) const {
    const entry* e = find(sig);
    return e && e->running;
}

bool tm_expr_pause::due(const tm_sig* sig) const {
    const entry* e = find(sig);
    return e && e->due;
}

long long tm_expr_pause::timer(const tm_sig* sig) const {
    const entry* e = find(sig);
    return e && e->timer ? e->due_ms : LLONG_MIN;
}

// ---- callbacks ----

namespace {

enum class held_back { every, true_only, false_only };

long long due_time(long long now, const muDS& t) {
    long long due;
    if (__builtin_add_overflow(now, muds_int64(t.value * 1000), &due))
        return t.value > 0 ? LLONG_MAX : LLONG_MIN;
    return due;
}

muDS pause_run(held_back which, const muDS& t, const muDS& x, const muDS& held) {
    const tm_expr_context& ctx = tm_expr_current();
    const muDS r = mu::Merged(x, t, x.value);
    if (!ctx.pause || !ctx.sig) return r;
    if (ctx.pause->take_due_mark(ctx.sig)) return r;
    // Right after START nothing is held back: the values restored are old.
    if (ctx.first_cycle) return r;
    const bool hold = which == held_back::every || (which == held_back::true_only) == (x.value != 0);
    if (!hold) return r;
    ctx.pause->restart(ctx.sig, due_time(tm_expr_now(ctx), t));
    return held;
}

}  // namespace

muDS tm_expr_pause_all(const muDS& t, const muDS& x) {
    return pause_run(held_back::every, t, x, tm_expr_current().old);
}

muDS tm_expr_pause_true(const muDS& t, const muDS& x) {
    return pause_run(held_back::true_only, t, x, tm_expr_current().old);
}

muDS tm_expr_pause_false(const muDS& t, const muDS& x) {
    return pause_run(held_back::false_only, t, x, tm_expr_current().old);
}

muDS tm_expr_pause_true_holding(const muDS& t, const muDS& x, const muDS& held) {
    return pause_run(held_back::true_only, t, x, held);
}

muDS tm_expr_ts2(const muDS* args, int count) {
    const muDS b = count >= 2 ? args[1] : muDS{0.0, 0, 0};
    muDS r = mu::Merged(args[0], b, args[0].value);
    const bool tolerant = count >= 3;
    if (args[0].value == b.value) {
        r.flags |= aUNC;
        if (!tolerant) return r;
        // Both contacts off: the switch may be on its way.
        if (r.value == 0) return tm_expr_pause_all(args[2], r);
    } else {
        r.flags &= ~aUNC;
        if (!tolerant) return r;
    }
    const tm_expr_context& ctx = tm_expr_current();
    if (ctx.pause && ctx.sig) ctx.pause->cancel(ctx.sig);
    return r;
}
