// The process-wide use count of the MQTT library: the first client that
// starts initialises the library and the last one that stops cleans it up,
// both under the count's own lock. Made before main by this unit's static
// initialiser.
#pragma once

#include "qv/qv_thread.h"

struct tm_mqtt_lib_refs {
    // Guards count.
    tm_rmutex lock;
    // Clients that hold the library.
    int count = 0;
};

tm_mqtt_lib_refs& mqtt_lib_refs();
