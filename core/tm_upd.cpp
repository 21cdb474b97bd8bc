#include "core/tm_upd.h"

#include "app/tm_ref.h"

int tm_upd_pair_add_ok(tm_upd_pair& pair, tm_ok_state* state) {
    pair.values.push_back(tUPD{state->signal, state->value});
    pair.oks.push_back(tm_ok_upd{state, state->value});
    return static_cast<int>(pair.oks.size());
}
