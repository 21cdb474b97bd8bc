// A stand-in for tm_gateway in the shell's tests: the same entry, run modes,
// supervisor and worker set-up, with a worker and a console server that only
// log. The test steers it through the environment:
//   TM_FAKE_INSTALL        installation folder; the program counts as
//                          <folder>/tm_gateway there
//   TM_FAKE_RESTART_MS, TM_FAKE_STOP_LIMIT_MS, TM_FAKE_STOP_WAIT_MS
//                          the shell's waits (its own defaults otherwise)
//   TM_FAKE_STOP_MS        how long the worker takes to stop
//   TM_FAKE_EXIT           the worker's exit status after a stop (default 2)
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/tm_entry.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"

namespace {

int env_int(const char* name, int def) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

int fake_worker() {
    // After the stop signals are blocked: the test signals only from now on.
    tm_log_mes("fake worker ready");
    tm_worker_wait_stop();
    usleep(static_cast<useconds_t>(env_int("TM_FAKE_STOP_MS", 0)) * 1000);
    tm_log_mes("fake worker stopped");
    return env_int("TM_FAKE_EXIT", 2);
}

void fake_console_start() {
    qvCODE::qv_LogDefault().mes("fake console start");
}

int fake_console_stop() {
    qvCODE::qv_LogDefault().mes("fake console stop");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* install = std::getenv("TM_FAKE_INSTALL"))
        qvCODE::qv_SetExePath((std::string(install) + "/tm_gateway").c_str());
    tm_main_program program;
    program.worker = fake_worker;
    program.console_start = fake_console_start;
    program.console_stop = fake_console_stop;
    program.timing.restart_delay_ms = env_int("TM_FAKE_RESTART_MS", program.timing.restart_delay_ms);
    program.timing.worker_stop_limit_ms =
        env_int("TM_FAKE_STOP_LIMIT_MS", program.timing.worker_stop_limit_ms);
    program.timing.stop_wait_ms = env_int("TM_FAKE_STOP_WAIT_MS", program.timing.stop_wait_ms);
    return tm_main(argc, argv, program);
}
