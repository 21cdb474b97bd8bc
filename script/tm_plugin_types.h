// The plug-in type registry: which XML tags the plug-in executables under the
// installation's "plugins" folder serve. Server start fills it from each
// folder's "pars.json"; the plug-in creator that the configuration loader
// asks for a tag the type registry does not know (tm_set_plugin_creator)
// answers from it; server stop empties it (this unit registers both with the
// server object, app/tm_server_parts.h). Made before main by
// this unit's static initialiser; filled and emptied only while no
// configuration loads.
#pragma once

#include <list>
#include <map>
#include <string>

#include "qv/qv_ptr.h"

// One plug-in folder with a readable "pars.json".
struct tm_plugin_folder {
    // The folder's name below "plugins", also the executable's name.
    std::string name;
    // "run" of "pars.json", 0 when absent; 1: one process serves every
    // object of the plug-in's types.
    int run = 0;
    // Objects of a run-1 plug-in, in the order of their checks.
    std::list<std::string> instance_ids;
    // The shared process runs.
    bool started = false;
};

// XML tag -> its folder (owned by tm_plugin_folders).
std::map<std::string, tm_plugin_folder*>& tm_plugin_types();
// The folder records; owns them.
qvCODE::qv_ptr_set<std::list<tm_plugin_folder*>>& tm_plugin_folders();
// Fills the registry from every "plugins/<folder>/pars.json" of the program
// folder (read up to 5120 bytes): "run" and the XML tags of "types". A tag
// that another folder registered is logged and kept there; unreadable and
// malformed files are logged and skipped. The server object's start.
void tm_plugin_types_load();
// Empties the registry and the folder list.
void tm_plugin_types_clear();
