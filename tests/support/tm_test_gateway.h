// A temporary installation for tests that run the real tm_gateway: the
// program copied into <folder>/opt/tm/, the shipped catalogue, parameter
// paths that keep its RAM and card folders inside the folder, and all.cfg.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_sqlite.h"
#include "tests/support/tm_test_support.h"

namespace tm_test {

// One signal's row in a store file.
struct stored_row {
    bool found = false;
    double value = 0;
    unsigned flags = 0;
    long long time = 0;  // ms
};

class gateway_installation {
public:
    temp_dir tmp;
    const std::string prog = tmp.path() + "/opt/tm/";
    const std::string loc = prog + "html/loc/";
    const std::string main_log = tmp.path() + "/ram/logs/tm_gateway.log";

    // Lays the installation out with program and all_cfg as all.cfg's text;
    // "" when done, else what failed.
    std::string lay_out(const std::string& program, const std::string& all_cfg) const {
        if (!qvCODE::qv_MkDirs(loc.c_str())) return "cannot make " + loc;
        const std::string copy = prog + "tm_gateway";
        if (!qvCODE::qv_FileCopy(program.c_str(), copy.c_str()) || chmod(copy.c_str(), 0755) != 0)
            return "cannot copy " + program;
        for (const char* f : {"curloc", "svr_RU.cfg", "svr_RU.json"}) {
            const std::string from = std::string(TM_SOURCE_DIR) + "/demo/html/loc/" + f;
            if (!qvCODE::qv_FileCopy(from.c_str(), (loc + f).c_str())) return "cannot copy " + from;
        }
        write_file(prog + "pars_default.json", "{\"dirs\": {\"TMP\": \"" + tmp.path() +
                                                   "/ram/\", \"DB\": \"" + tmp.path() + "/card/\"}}");
        write_file(prog + "all.cfg", all_cfg);
        return "";
    }

    // Configuration loads without an error that the main log shows so far.
    size_t loads() const { return count_of(read_file(main_log), "Всего ошибок инициализации 0"); }
    // Starts the installed program as the service manager does, its output
    // appended to <folder>/out; its pid, and true once the main log shows
    // one more load without an error than before (at most 20 s).
    bool start_service(pid_t& pid) const {
        const size_t before = loads();
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            const int out = open((tmp.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            dup2(open("/dev/null", O_RDONLY), 0);
            execl((prog + "tm_gateway").c_str(), (prog + "tm_gateway").c_str(), "service",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid > 0 && wait_for([&] { return loads() > before; }, 20000);
    }
    // The running store of the kept signals ("vlmem"), as the main log names it.
    std::string running_store() const {
        const std::string log = read_file(main_log);
        const size_t at = log.rfind("MEM: ");
        if (at == std::string::npos) return tmp.path() + "/ram/temp/db/mem/sigs_mem.sqlite";
        return log.substr(at + 5, log.find('\n', at) - at - 5);
    }
    // The kept signal's row in the running store.
    stored_row row(const std::string& name) const {
        stored_row r;
        const std::string file = running_store();
        if (!file_exists(file)) return r;
        const std::string out = tm_test::sqlite(
            file, "SELECT fVL || ' ' || fST || ' ' || fDT FROM tSIG WHERE fVR = '" + name + "';", true);
        r.found = std::sscanf(out.c_str(), "%lf %u %lld", &r.value, &r.flags, &r.time) == 3;
        return r;
    }
    // Waits until the running store shows the signal valid with value v.
    bool shows(const std::string& name, double v, int limit_ms = 5000) const {
        return wait_for(
            [&] {
                const stored_row r = row(name);
                return r.found && r.value == v && !(r.flags & 0x80);
            },
            limit_ms);
    }

    // SIGTERM and its end; true when it ended with status 2 within 30 s.
    // pid becomes -1.
    static bool stop_service(pid_t& pid) {
        const int status = end_child(pid, 30000);
        pid = -1;
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2;
    }
};

}  // namespace tm_test
