// i_restart: how the rest of the program reaches the server object (the web
// server, the redundancy, the plug-ins and the runtime core, which keeps it
// as its owner): restart the runtime, ask to end the process, the node's
// role in a main/reserve pair and the database reset.
#pragma once

#include <string>

// Implemented by the server object, which outlives every caller. Callers
// never delete through it. Any thread may call it.
class i_restart {
public:
    // Restarts the whole runtime in the background; 0 once asked.
    virtual int restart() = 0;
    // Asks the worker to end: 1 once it has stopped and deleted the server
    // (the caller then ends the process), 0 without a worker (console mode).
    // Only from a thread of none of the server's groups.
    virtual int request_exit() = 0;
    // On a reserve node: out = the text that says so, and 0; otherwise 1,
    // out untouched.
    virtual int reserve_text(std::string& out) = 0;
    // The redundancy mode of the last start: 0 off, 1 main node, 2 reserve
    // node.
    virtual int reserve_mode() = 0;
    // Asks for the databases to be reset at the next start; 1.
    virtual int request_db_reset() = 0;

protected:
    ~i_restart() = default;
};
