// The records in which producers hand signal values and availability changes
// to the runtime core: a producer fills one list (or one pair of lists) per
// batch on its own thread and hands it over whole with tm_queue::push_values,
// push_ok_states or push_batch, which splice it into the core's lists.
#pragma once

#include <cstddef>
#include <list>

#include "core/tm_pool.h"
#include "muParser/tm_muds.h"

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

// A list of updates. Its elements, and the list itself when made with new
// (take_updates hands such lists out), come from the block stores, so that
// passing values along allocates nothing once the stores hold enough.
class tm_upd_list : public std::list<tUPD, tm_pool::allocator<tUPD>> {
public:
    using std::list<tUPD, tm_pool::allocator<tUPD>>::list;

    static void* operator new(size_t size);
    static void operator delete(void* list, size_t size) noexcept;
};
typedef std::list<tm_ok_upd, tm_pool::allocator<tm_ok_upd>> tm_ok_list;

// Values and availability changes reported together and handed over in one
// call; starts with two empty lists. The OK list goes first when the pair is
// destroyed.
struct tm_upd_pair {
    tm_upd_list values;
    tm_ok_list oks;
};

// The list operations of producers; each list belongs to the thread that
// fills it until it is handed over.

// Empties the list.
inline void tm_upd_list_init(tm_upd_list& list) {
    list.clear();
}
// Appends the signal with a copy of the value.
inline void tm_upd_list_push(tm_upd_list& list, tm_sig* sig, const muDS& value) {
    list.push_back(tUPD{sig, value});
}
// Appends (the state's status signal, the state's value) to the values and
// (the state, a copy of its value) to the OK list; the new length of the OK
// list. The caller holds whatever guards the state's value.
int tm_upd_pair_add_ok(tm_upd_pair& pair, tm_ok_state* state);
// Free every element.
inline void tm_upd_list_free(tm_upd_list& list) {
    list.clear();
}
inline void tm_ok_list_free(tm_ok_list& list) {
    list.clear();
}
