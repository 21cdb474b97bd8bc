// Generated names of configuration objects (point ids of the Modbus, command
// and IEC 61850 objects): "_1", "_2", ... from one process-wide counter that
// the runtime core resets at the start of every configuration's check passes,
// so a configuration gets the same names at every load.
#pragma once

#include <string>

// "_" followed by the next value of the counter (1 after a reset). Called on
// the loading thread only, under tm_config_mutex; the counter has no lock.
std::string tm_next_auto_name();
// Sets the counter back to 0; the runtime core calls it before the passes.
void tm_reset_auto_name();
