#include "core/tm_mmssvr_cdc_map.h"

namespace {
tm_mmssvr_cdc_map* cdc_map = nullptr;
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
