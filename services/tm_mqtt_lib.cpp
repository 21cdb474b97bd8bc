#include "services/tm_mqtt_lib.h"

tm_mqtt_lib_refs& mqtt_lib_refs() {
    static tm_mqtt_lib_refs refs;
    return refs;
}

namespace {
struct tm_mqtt_lib_init {
    tm_mqtt_lib_init() { mqtt_lib_refs(); }
} const tm_mqtt_lib;
}  // namespace
