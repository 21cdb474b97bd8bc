// tm_gateway: the process shell (run modes, supervisor, worker) around the
// server object.
#include "app/tm_entry.h"

namespace {

// The worker's work between its set-up and its end. Without a server object
// yet it only waits for a stop signal.
int gateway_worker() {
    tm_worker_wait_stop();
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tm_main_program program;
    program.worker = gateway_worker;
    return tm_main(argc, argv, program);
}
