// Stand-in for the running store of current values, which comes with START
// and STOP: until then the signals to store are forgotten.
#include "core/tm_buff.h"

void tm_buff::store_changed() {
    to_store.clear();
    to_store_released.clear();
}
