// The software update of the configurator: a package uploaded into the
// temporary folder is checked by its name, its version and gzip's test of
// the archive ("update"), then the thread "TM_UPDATE" stops the server and
// runs the installation's tm_update.sh, after which the process ends. Every
// step goes into the log "tm_update", which the script appends to as well.
// The package carries no signature: the right of the "update" command, the
// name, the version and the archive test are what guard it.
#pragma once

#include <string>

#include "web/tm_ws_sys.h"

class i_restart;
class tm_ws_protocol;

// "tm_gw_GwR2_" + version + suffix + ".tar.gz", the only name a package may
// have.
std::string tm_ws_update_name(int version, const std::string& suffix);

// The name check of a package against the running version: empty when the
// package may be tested, else the answer. The name is read as the version
// (decimal) and a suffix of at most 100 characters up to the next '.', and
// must be exactly tm_ws_update_name of those, with a suffix of letters,
// digits, '_' and '-' only; otherwise "ERR - Файл обновления должен иметь
// имя: " + the names of the running version without and with that suffix
// joined by " или " + ". Загружен файл: " + name. A lower version than the
// running one gives "ERR - Версия обновления должна быть больше " + running
// + ". Загружен файл: " + name.
std::string tm_ws_update_name_error(const std::string& name, int running);

// What the update thread needs. Owned by the thread, which deletes it.
struct tm_thread_update_pars {
    // tm_update.sh with its four arguments; output into the update log.
    tm_ws_command command;
    // The package in the temporary folder, deleted by the thread.
    std::string package;
    // The server that is asked to stop for the exit; not owned.
    i_restart* server = nullptr;
};

// "update" of the package name, on the connection's worker: the checks (the
// name, the version, then "gzip -t" of the temporary folder's file of that
// name, whose output must be empty), then the answer. A refused package is
// deleted and the answer ("ERR - " + the reason) logged at error level;
// otherwise the installation is handed to tm_update_thread and the answer
// is "OK".
void tm_ws_update(tm_ws_protocol& connection, const std::string& name);

// The body of "TM_UPDATE" (parameters: a tm_thread_update_pars it owns):
// after 1 s asks the server to stop for the exit. When it did, runs the
// installation command, deletes the package and ends the process with exit
// code 0. Otherwise (console mode) it deletes the package and ends, and the
// server keeps running.
void* tm_update_thread(void* parameters);
