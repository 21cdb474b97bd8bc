// Stand-in for the time step of the system and time signals, which comes
// with them: until then a cycle starts without one.
#include "core/tm_buff.h"

void tm_buff::time_step(long long) {}
