// The simulated Modbus device of the demonstration installation
// (demo/modbus_sim.py on Debian's pymodbus) as the Modbus master's runtime
// and end-to-end tests drive it: started on TCP or on a pty, its tables read
// from and changed through its state folder, paused and resumed to play a
// device that stops answering, ended by its pid.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace mb_e2e {

// Debian's python3: the one on PATH may be another without pymodbus.
inline const char* python() {
    return "/usr/bin/python3";
}

inline std::string sim_script() {
    return std::string(TM_SOURCE_DIR) + "/demo/modbus_sim.py";
}

// Whether Debian's python3 has pymodbus with its serial parts, and socat is
// there.
inline bool have_peers(const tm_test::temp_dir& dir) {
    if (access(python(), X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0) return false;
    const pid_t pid =
        tm_test::spawn({python(), "-c", "import pymodbus, serial, serial_asyncio"}, dir.file("probe.err"));
    if (pid < 0) return false;
    const int status = tm_test::wait_exit(pid, 20000);
    if (status == -1) {
        tm_test::end_child(pid, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class sim {
public:
    // folder: its state folder (made here); values: the JSON of its tables.
    sim(const std::string& folder, const std::string& values) : dir_(folder) {
        tm_test::remove_tree(dir_);
        mkdir(dir_.c_str(), 0755);
        tm_test::write_file(dir_ + "/values.json", values);
    }
    ~sim() { stop(); }
    sim(const sim&) = delete;
    sim& operator=(const sim&) = delete;

    // Serves Modbus TCP on a free port of 127.0.0.1 (tcp), Modbus RTU or
    // Modbus ASCII on the device; true once it serves (at most 20 s).
    bool start_tcp(int unit) { return start({"--tcp", "0", "--unit", std::to_string(unit)}); }
    bool start_rtu(const std::string& device, int unit) { return start_serial("--rtu", device, unit); }
    bool start_ascii(const std::string& device, int unit) { return start_serial("--ascii", device, unit); }
    // The TCP port it serves; 0 on a serial line or before it serves.
    int port() const { return port_; }

    // The value of a table ("co", "di", "hr", "ir") at the address as the
    // device last reported it (every 100 ms); -1 when unknown.
    long value(const std::string& table, int address) const {
        const std::string text = tm_test::read_file(dir_ + "/store.json");
        const size_t at = text.find("\"" + table + "\": [");
        if (at == std::string::npos) return -1;
        size_t p = at + table.size() + 5;
        for (int i = 0; i < address; ++i) {
            p = text.find(',', p);
            if (p == std::string::npos) return -1;
            ++p;
        }
        return std::strtol(text.c_str() + p, nullptr, 10);
    }
    // Changes the tables as a person at the device would; the device takes
    // the change within 100 ms.
    void set(const std::string& table, int address, long v) {
        const std::string tmp = dir_ + "/set.tmp";
        tm_test::write_file(
            tmp, "{\"" + table + "\": {\"" + std::to_string(address) + "\": " + std::to_string(v) + "}}");
        tm_test::wait_for([&] { return !tm_test::file_exists(dir_ + "/set.json"); }, 2000);
        rename(tmp.c_str(), (dir_ + "/set.json").c_str());
    }
    // Stops and resumes answering (the process is stopped meanwhile).
    void pause() {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    void stop() {
        if (pid_ <= 0) return;
        tm_test::end_child(pid_, 3000);
        pid_ = -1;
    }
    // What the device wrote on its standard error.
    std::string errors() const { return tm_test::read_file(dir_ + "/sim.err"); }

private:
    bool start_serial(const char* framing, const std::string& device, int unit) {
        return start({framing, device, "--unit", std::to_string(unit), "--baud", "19200"});
    }
    bool start(std::vector<std::string> args) {
        stop();
        std::vector<std::string> all{python(),  sim_script(), "--values",     dir_ + "/values.json",
                                     "--state", dir_,         "--with-parent"};
        all.insert(all.end(), args.begin(), args.end());
        std::remove((dir_ + "/ready").c_str());
        pid_ = tm_test::spawn(all, dir_ + "/sim.err");
        if (pid_ < 0) return false;
        std::string line;
        if (!tm_test::wait_for([&] { return !(line = tm_test::read_file(dir_ + "/ready")).empty(); }, 20000))
            return false;
        port_ = line.size() > 6 ? std::atoi(line.c_str() + 6) : 0;
        return tm_test::wait_for([&] { return tm_test::file_exists(dir_ + "/store.json"); }, 2000);
    }

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace mb_e2e
