// The process-wide registry of the IEC 61850 server's common data classes:
// CDC name ("SPS", "MV", ...) -> the creator of the data-object class that
// serves it. It exists only while a configuration is read: this unit hooks
// its creation and release into the configuration loader (tm_add_load_hooks),
// and the first data-object element that finds it empty fills it.
#pragma once

#include <map>
#include <string>

class tm_mmssvr_lo_ex;

// Allocates a data-object class; the caller owns it.
typedef tm_mmssvr_lo_ex* (*tm_mmssvr_cdc_creator)();
typedef std::map<std::string, tm_mmssvr_cdc_creator> tm_mmssvr_cdc_map;

// Used on the loading thread only, under tm_config_mutex.

// The registry while a configuration is read, else null.
tm_mmssvr_cdc_map* mmssvr_cdc_map();
// Creates the empty registry; nothing when one exists.
void mmssvr_cdc_map_create();
// Frees the registry with all its entries; afterwards mmssvr_cdc_map() is null.
void mmssvr_cdc_map_destroy();
