// Stand-ins for START and STOP of the runtime core until the runtime start
// lands: they only switch the run state.
#include "core/tm_buff.h"

void tm_buff::start(bool wait) {
    tm_rlock l(&threads.lock);
    if (!stopped) return;
    stopped = 0;
    wait_mode = wait ? 1 : 0;
}

void tm_buff::stop() {
    tm_rlock l(&threads.lock);
    stopped = 1;
}
