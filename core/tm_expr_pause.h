// The pause state behind the expression built-ins that delay a value
// ("pause", "pause1", "pause0", "ts2" with a tolerance and "rel"), and the
// run-mode callbacks of "pause", "pause1", "pause0" and "ts2". The callbacks
// find the state through the evaluation context (core/tm_expr_funcs.h); the
// runtime core owns the state, lets CALC take the due timers every cycle and
// empties it at START and STOP.
#pragma once

#include <climits>
#include <cstddef>
#include <utility>
#include <vector>

#include "muParser/tm_muds.h"

class tm_sig;

// Which signals have a running pause, when each pause falls due, and which
// signals must let their value pass at their next evaluation because their
// pause has fallen due. At most one timer per signal: restarting a pause
// moves its timer, and cancelling it removes the timer too.
//
// Owned by the runtime core. Read and written only under the core's
// signal_mutex: by the built-ins (CALC's evaluations and command checks) and
// by CALC's timer step, START and STOP. No lock of its own.
class tm_expr_pause {
public:
    // True when sig's pause has fallen due; it is then neither due nor
    // running any more (the value it held back may pass).
    bool take_due_mark(const tm_sig* sig);
    // Starts sig's pause or restarts it: running, with its one timer at
    // due_ms. A signal's entry stays from its first pause until clear(), so
    // later restarts allocate nothing; nor does the first one within the room
    // that reserve made.
    void restart(tm_sig* sig, long long due_ms);
    // Room for the entries of this many signals (the runtime core passes the
    // number of calculated signals once the checks are done).
    void reserve(size_t signals);
    // Ends sig's pause without letting it fall due: not running, not due and
    // no timer. Nothing when sig has no pause.
    void cancel(const tm_sig* sig);
    // Forgets every pause (START, and STOP after its last cycle); the room
    // stays.
    void clear();

    // CALC's timer step: every timer due at now_ms (due time not later) is
    // removed, its signal enters the due set and on_due(sig) is called once
    // for it, in no particular order; CALC then stamps the signal's input time
    // with now_ms and evaluates it. STOP passes LLONG_MAX so that every
    // pending timer falls due. on_due must leave this state alone. Returns
    // how many fell due; costs nothing before the earliest timer is due.
    template <class F>
    int take_due(long long now_ms, F&& on_due);

    // Whether sig has a running pause (its timer may have fallen due).
    bool running(const tm_sig* sig) const;
    // Whether sig's pause has fallen due and waits for its evaluation.
    bool due(const tm_sig* sig) const;
    // The due time of sig's timer; LLONG_MIN when it has none.
    long long timer(const tm_sig* sig) const;

private:
    struct entry {
        long long due_ms = LLONG_MIN;
        bool timer = false;
        bool running = false;
        bool due = false;
    };
    using slot = std::pair<tm_sig*, entry>;
    // Where sig's slot is or would go.
    std::vector<slot>::iterator position(const tm_sig* sig);
    // sig's entry, or null.
    entry* find(const tm_sig* sig);
    const entry* find(const tm_sig* sig) const;

    // Sorted by signal address.
    std::vector<slot> sigs_;
    // No timer is due before this time (it may lag behind a restarted timer).
    long long next_due_ = LLONG_MAX;
};

template <class F>
int tm_expr_pause::take_due(long long now_ms, F&& on_due) {
    if (now_ms < next_due_) return 0;
    long long next = LLONG_MAX;
    int fallen = 0;
    for (auto& [sig, e] : sigs_) {
        if (!e.timer) continue;
        if (e.due_ms > now_ms) {
            if (e.due_ms < next) next = e.due_ms;
            continue;
        }
        e.timer = false;
        e.due = true;
        ++fallen;
        on_due(sig);
    }
    next_due_ = next;
    return fallen;
}

// Run-mode callbacks for the signal of the current evaluation context.
// t is in seconds; the result is x merged with t once the pause has passed,
// else the context's old value. Without a signal or a pause state in the
// context, or during CALC's first cycle, x merged with t passes at once.

// "pause" (t, x): every evaluation restarts the timer; x passes once the
// signal has not been evaluated for t seconds.
muDS tm_expr_pause_all(const muDS& t, const muDS& x);
// "pause1" (t, x): only a true x is held back; 0 passes at once (a running
// timer then keeps running).
muDS tm_expr_pause_true(const muDS& t, const muDS& x);
// "pause0" (t, x): only x = 0 is held back.
muDS tm_expr_pause_false(const muDS& t, const muDS& x);
// "pause1" holding back with held in place of the old value; what "rel"
// builds on.
muDS tm_expr_pause_true_holding(const muDS& t, const muDS& x, const muDS& held);
// "ts2" (a, b [, t]): a merged with b, uncertain when both contacts are
// equal. With t, both contacts off are tolerated for t seconds ("pause" of
// that value); any other position ends the tolerance at once. A missing b
// reads as 0; arguments past the third are ignored.
muDS tm_expr_ts2(const muDS* args, int count);
