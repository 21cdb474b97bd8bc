#include "iec61850/tm_mmssvr_cdc_map.h"

#include "app/tm_registry.h"
#include "core/tm_buff.h"

namespace {

tm_mmssvr_cdc_map* cdc_map = nullptr;

// The configuration loader makes and frees the registry around every read.
const tm_registration registration([] { tm_add_load_hooks(mmssvr_cdc_map_create, mmssvr_cdc_map_destroy); });

}  // namespace

tm_mmssvr_cdc_map* mmssvr_cdc_map() {
    return cdc_map;
}

void mmssvr_cdc_map_create() {
    if (!cdc_map) cdc_map = new tm_mmssvr_cdc_map;
}

void mmssvr_cdc_map_destroy() {
    delete cdc_map;
    cdc_map = nullptr;
}
