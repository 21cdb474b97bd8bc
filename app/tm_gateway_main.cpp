// tm_gateway: the process shell (run modes, supervisor, worker) around the
// server object.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "app/tm_entry.h"
#include "app/tm_server.h"

namespace {

// The server of the console mode, between its start and its stop.
tm_server* console_server = nullptr;

// request_exit's hand-over with the worker's main thread, which waits for
// its stop signals and does the stop: the asking thread (the update's, in
// none of the server's thread groups) waits until the server is gone, then
// runs the installation and ends the process itself; the main thread then
// no longer ends it. exit_lock guards the two flags.
std::mutex exit_lock;
std::condition_variable exit_done;
bool exit_asked = false;
bool server_gone = false;

void ask_worker_to_stop() {
    std::unique_lock<std::mutex> l(exit_lock);
    exit_asked = true;
    kill(getpid(), SIGTERM);
    exit_done.wait(l, [] { return server_gone; });
}

// Makes (when none is given) and starts a server: 0, or 1 when it failed.
int start_server(std::unique_ptr<tm_server>& server) {
    try {
        if (!server) server.reset(new tm_server());
        tm_rlock l(&server->start_stop_lock());
        return server->start();
    } catch (const std::exception& e) {
        tm_log_err(std::string("server: ") + e.what());
    } catch (...) {
        tm_log_err("server: unknown error");
    }
    return 1;
}

int gateway_worker() {
    tm_set_exit_hook(ask_worker_to_stop);
    std::unique_ptr<tm_server> server;
    const int started = start_server(server);
    if (started != 0) tm_log_err("Failed to start application threads: " + std::to_string(started));
    tm_worker_wait_stop();
    // The asker used the server before its signal, which orders nothing:
    // its lock, released only in its wait, does.
    { std::lock_guard<std::mutex> asked(exit_lock); }
    if (server) {
        server->stop_final();
        server.reset();
        usleep(150 * 1000);
    }
    std::unique_lock<std::mutex> l(exit_lock);
    server_gone = true;
    exit_done.notify_all();
    while (exit_asked) exit_done.wait(l);
    return 2;
}

void gateway_console_start() {
    std::unique_ptr<tm_server> server;
    start_server(server);
    console_server = server.release();
}

int gateway_console_stop() {
    std::unique_ptr<tm_server> server(console_server);
    console_server = nullptr;
    return server ? server->stop_final() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    tm_main_program program;
    program.worker = gateway_worker;
    program.console_start = gateway_console_start;
    program.console_stop = gateway_console_stop;
    return tm_main(argc, argv, program);
}
