// Stand-in for the hand-over to the status and measurement archives, which
// come with their subsystem: until then no archive exists and CALC builds no
// archive list.
#include "core/tm_buff.h"

void tm_buff::push_archive(tm_dbi*, tm_upd_list&) {}
