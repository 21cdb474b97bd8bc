// The simulated DCON modules and hash-line device of the end-to-end tests
// (tests/modbus/e2e/dcon_sim.py on Debian's python3-serial) on one end of a
// pty pair: started with its addresses and first values, its state read
// from and changed through its state folder, ended by its pid.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace dcon_e2e {

// Debian's python3, which has python3-serial.
inline const char* python() {
    return "/usr/bin/python3";
}

// Whether Debian's python3 has the serial module and socat is there.
inline bool have_peers(const tm_test::temp_dir& dir) {
    if (access(python(), X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0) return false;
    const pid_t pid = tm_test::spawn({python(), "-c", "import serial"}, dir.file("probe.err"));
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
    // folder: its state folder (made here); setup: the JSON of its addresses
    // and first values.
    sim(const std::string& folder, const std::string& setup) : dir_(folder) {
        tm_test::remove_tree(dir_);
        mkdir(dir_.c_str(), 0755);
        tm_test::write_file(dir_ + "/setup.json", setup);
    }
    ~sim() { stop(); }
    sim(const sim&) = delete;
    sim& operator=(const sim&) = delete;

    // Opens the device and answers on it; true once it does (at most 20 s).
    bool start(const std::string& device) {
        stop();
        std::remove((dir_ + "/ready").c_str());
        pid_ = tm_test::spawn({python(), std::string(TM_SOURCE_DIR) + "/tests/modbus/e2e/dcon_sim.py",
                               "--device", device, "--state", dir_, "--with-parent"},
                              dir_ + "/sim.err");
        if (pid_ < 0) return false;
        return tm_test::wait_for(
            [&] {
                return tm_test::file_exists(dir_ + "/ready") && tm_test::file_exists(dir_ + "/store.json");
            },
            20000);
    }
    void stop() {
        if (pid_ <= 0) return;
        tm_test::end_child(pid_, 3000);
        pid_ = -1;
    }

    // A number of the state as the simulator last wrote it (every 100 ms);
    // -1 when there is none.
    long number(const std::string& key) const {
        const std::string text = tm_test::read_file(dir_ + "/store.json");
        const size_t at = text.find("\"" + key + "\": ");
        if (at == std::string::npos) return -1;
        return std::strtol(text.c_str() + at + key.size() + 4, nullptr, 10);
    }
    // The output words the command module had, in order.
    std::vector<long> seen() const {
        std::vector<long> out;
        const std::string text = tm_test::read_file(dir_ + "/store.json");
        size_t at = text.find("\"seen\": [");
        if (at == std::string::npos) return out;
        at += 9;
        while (at < text.size() && text[at] != ']') {
            char* end = nullptr;
            out.push_back(std::strtol(text.c_str() + at, &end, 10));
            at = static_cast<size_t>(end - text.c_str());
            while (at < text.size() && (text[at] == ',' || text[at] == ' ')) ++at;
        }
        return out;
    }
    // Changes the devices as set.json describes (see the simulator); true
    // once the simulator took the change (at most 2 s).
    bool set(const std::string& json) {
        const std::string tmp = dir_ + "/set.tmp";
        const std::string path = dir_ + "/set.json";
        tm_test::write_file(tmp, json);
        tm_test::wait_for([&] { return !tm_test::file_exists(path); }, 2000);
        const long turn = number("turns");
        rename(tmp.c_str(), path.c_str());
        // Taken, and the state written after it.
        return tm_test::wait_for([&] { return !tm_test::file_exists(path) && number("turns") > turn + 1; },
                                 2000);
    }
    std::string errors() const { return tm_test::read_file(dir_ + "/sim.err"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace dcon_e2e
