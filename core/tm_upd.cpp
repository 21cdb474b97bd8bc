#include "core/tm_upd.h"

#include "app/tm_ref.h"

void* tm_upd_list::operator new(size_t size) {
#ifndef TM_POOL_BYPASS
    if (size <= tm_pool::max_block) return tm_pool::take(size);
#endif
    return ::operator new(size);
}

void tm_upd_list::operator delete(void* list, size_t size) noexcept {
    (void)size;
#ifndef TM_POOL_BYPASS
    if (size <= tm_pool::max_block) {
        tm_pool::give(list, size);
        return;
    }
#endif
    ::operator delete(list);
}

int tm_upd_pair_add_ok(tm_upd_pair& pair, tm_ok_state* state) {
    pair.values.push_back(tUPD{state->signal, state->value});
    pair.oks.push_back(tm_ok_upd{state, state->value});
    return static_cast<int>(pair.oks.size());
}
