// Stand-ins for the limits, which come with their store: until then no
// signal has limits, so the limits consumer has nothing pending and no owner
// changes.
#include "core/tm_buff.h"

void tm_buff::apply_limit_updates() {
    if (!limits_consumer) return;
    // Nothing may pile up under the consumer key meanwhile.
    (void)take_updates(&limit_signals);
}

void tm_buff::save_changed_limits() {
    limits_changed.clear();
}
