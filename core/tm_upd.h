// The records in which producers hand signal values and availability changes
// to the runtime core: a producer fills one list (or one pair of lists) per
// batch on its own thread and hands it over whole with tm_queue::push_values,
// push_ok_states or push_batch, which splice it into the core's lists.
#pragma once

#include <list>

#include "core/tm_muds.h"

class tm_sig;
struct tm_ok_state;

// One signal update: the target signal and the value.
struct tUPD {
    tm_sig* sig;
    muDS value;
};

// One availability update: an object's state record and its new value.
struct tm_ok_upd {
    tm_ok_state* state;
    muDS value;
};

typedef std::list<tUPD> tm_upd_list;
typedef std::list<tm_ok_upd> tm_ok_list;

// Values and availability changes reported together and handed over in one
// call; starts with two empty lists.
struct tm_upd_pair {
    tm_upd_list values;
    tm_ok_list oks;
};
