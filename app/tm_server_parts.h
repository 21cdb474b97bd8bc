// The server object's neighbours above the runtime core, as the server sees
// them: the redundancy owner (archive/), the web server (web/) and the
// plug-in type registry (script/). Each folder registers its factory or its
// hooks before main (tm_registration); tm_server makes and drives the parts
// through them at every start and stop. A part whose folder registered
// nothing is missing: without a web server nothing serves the browser,
// without a plug-in registry no plug-in type is known, and without a
// redundancy owner the node works alone (the server starts the core in work
// mode after a good load).
//
// Registered before main, or by tests around their cases, never while a
// server runs; read by the server's start and stop.
#pragma once

#include <string>

namespace qvCODE {
struct qv_thread_registry;
}

class i_restart;
class tm_buff;
class tm_queue;

// What the server reads from all.cfg at each start for the redundancy.
struct tm_reserve_settings {
    int mode = 0;  // "RES_ACTIVE": 0 off, 1 main node, 2 reserve node
    std::string address1;
    std::string address2;
    int port = 22224;
    int time_out_ms = 5000;
    // "RES_SSLCAFILE", "RES_SSLCERTFILE", "RES_SSLKEYFILE": the pair link's
    // TLS files as written in all.cfg; all empty: plain TCP.
    std::string ssl_ca_file;
    std::string ssl_cert_file;
    std::string ssl_key_file;
    i_restart* server = nullptr;
    bool config_loaded = false;
};

// The redundancy owner: made after the core, deleted after its stop, both on
// the thread that starts or stops the server, under its start/stop lock.
class i_reserve {
public:
    virtual ~i_reserve() = default;
    // Decides the node's role and starts the core by it. True when the last
    // start lies so short a time back that the server must wait before it
    // restarts (it arms its reserve start timer).
    virtual bool start(const tm_reserve_settings& settings) = 0;
    // Stops the core when running. Idempotent.
    virtual void stop() = 0;
};

// The web server: made after the redundancy owner, started last in every
// start (also after a failed load, so that a configuration can be uploaded),
// stopped first and deleted after the redundancy owner's stop.
class i_web {
public:
    virtual ~i_web() = default;
    // Once until stop.
    virtual void start() = 0;
    // Once after start; waits for the web server's threads.
    virtual void stop() = 0;
    virtual bool is_started() = 0;
};

// Makes the redundancy owner bound to the core (may not be null) and the
// group its threads run in; the server owns it.
typedef i_reserve* (*tm_reserve_factory)(tm_buff* core, qvCODE::qv_thread_registry* group);
// Makes the web server with the core (null when none could be made), the web
// group and the server; the server owns it.
typedef i_web* (*tm_web_factory)(tm_queue* core, qvCODE::qv_thread_registry* group, i_restart* server);

// Install a factory; null: the part is missing.
void tm_set_reserve_factory(tm_reserve_factory factory);
void tm_set_web_factory(tm_web_factory factory);
tm_reserve_factory tm_reserve_factory_installed();
tm_web_factory tm_web_factory_installed();

// The plug-in type registry's hooks: load fills it first in every start,
// before the configuration is read; clear empties it last in every stop.
// Null for none.
struct tm_plugin_registry_hooks {
    void (*load)() = nullptr;
    void (*clear)() = nullptr;
};
void tm_set_plugin_registry(void (*load)(), void (*clear)());
tm_plugin_registry_hooks tm_plugin_registry_installed();
