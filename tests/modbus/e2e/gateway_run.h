// The real tm_gateway run by an end-to-end test: started in service mode on
// a test installation (tests/support/tm_test_gateway.h), stopped by SIGTERM,
// its signals read from the running store of kept signals through the
// sqlite3 shell.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// tm_test_gateway.h copies with the library's file helpers.
#include "qv/qv_sys.h"
#include "tests/core/tm_store_test.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace gw_e2e {

// One row of a store file.
struct stored {
    bool found = false;
    double value = 0;
    unsigned flags = 0;
    long long time = 0;
};

// The signal's row in a store file; not found when the file or row is not
// there.
inline stored row(const std::string& file, const std::string& name) {
    stored r;
    if (!tm_test::file_exists(file)) return r;
    const std::string out =
        tm_store_test::sqlite(file, "SELECT fVL, fST, fDT FROM tSIG WHERE fVR = '" + name + "';", true);
    if (out.empty()) return r;
    r.found = true;
    r.value = std::strtod(out.c_str(), nullptr);
    const size_t a = out.find('|');
    const size_t b = out.find('|', a + 1);
    r.flags = static_cast<unsigned>(std::strtoul(out.c_str() + a + 1, nullptr, 10));
    r.time = std::strtoll(out.c_str() + b + 1, nullptr, 10);
    return r;
}

// Made and used by the test's thread; the installation outlives it.
class gateway_process {
public:
    explicit gateway_process(const tm_test::gateway_installation& inst) : inst_(inst) {}
    ~gateway_process() {
        if (pid_ > 0) stop();
    }
    gateway_process(const gateway_process&) = delete;
    gateway_process& operator=(const gateway_process&) = delete;

    // Starts the installation's tm_gateway in service mode, its output in
    // the file "out" of the folder; true once its configuration loaded
    // without an error (at most 20 s).
    bool start() {
        const std::string done = "Всего ошибок инициализации 0";
        const size_t loads = tm_test::count_of(tm_test::read_file(inst_.main_log), done);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(inst_.tmp.file("out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            dup2(open("/dev/null", O_RDONLY), 0);
            const std::string prog = inst_.prog + "tm_gateway";
            execl(prog.c_str(), prog.c_str(), "service", static_cast<char*>(nullptr));
            _exit(127);
        }
        return tm_test::wait_for(
            [&] { return tm_test::count_of(tm_test::read_file(inst_.main_log), done) > loads; }, 20000);
    }
    // SIGTERM; true when it ended with status 2 within 30 s.
    bool stop() {
        const int status = tm_test::end_child(pid_, 30000);
        pid_ = -1;
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2;
    }
    bool running() const { return pid_ > 0; }

    // The running store of the kept signals, as the main log names it.
    std::string running_store() const {
        const std::string log = tm_test::read_file(inst_.main_log);
        const size_t at = log.rfind("MEM: ");
        if (at == std::string::npos) return inst_.tmp.path() + "/ram/temp/db/mem/sigs_mem.sqlite";
        return log.substr(at + 5, log.find('\n', at) - at - 5);
    }
    stored value(const std::string& name) const { return row(running_store(), name); }
    // Waits until the running store shows the signal valid with value v.
    bool shows(const std::string& name, double v, int limit_ms = 5000) const {
        return tm_test::wait_for(
            [&] {
                const stored r = value(name);
                return r.found && r.value == v && !(r.flags & 0x80);
            },
            limit_ms);
    }

private:
    const tm_test::gateway_installation& inst_;
    pid_t pid_ = -1;
};

}  // namespace gw_e2e
