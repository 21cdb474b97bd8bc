// The simulated Mercury meters (demo/mercury_sim.py, Python 3's standard
// library) as the end-to-end test drives them: started on TCP and on one
// end of a pty pair, changed through its state folder, read back from what
// it has seen, ended by its pid.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace mercury_e2e {

inline const char* python() {
    return "/usr/bin/python3";
}

// Whether the simulator can run: Debian's python3 and socat.
inline bool have_peers() {
    return access(python(), X_OK) == 0 && access("/usr/bin/socat", X_OK) == 0;
}

class sim {
public:
    // folder: its state folder (made here).
    explicit sim(const std::string& folder) : dir_(folder) {
        tm_test::remove_tree(dir_);
        mkdir(dir_.c_str(), 0755);
    }
    ~sim() { stop(); }
    sim(const sim&) = delete;
    sim& operator=(const sim&) = delete;

    // Serves TCP on a free port of 127.0.0.1 and the serial device; true
    // once it does (at most 20 s).
    bool start(const std::string& device) {
        stop();
        pid_ = tm_test::spawn({python(), std::string(TM_SOURCE_DIR) + "/demo/mercury_sim.py", "--tcp", "0",
                               "--serial", device, "--state", dir_, "--with-parent"},
                              dir_ + "/sim.err");
        if (pid_ <= 0 || !tm_test::wait_for([&] { return tm_test::file_exists(dir_ + "/ready"); }, 20000))
            return false;
        port_ = std::atoi(tm_test::read_file(dir_ + "/ready").c_str() + 6);
        return port_ > 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        tm_test::end_child(pid_, 3000);
        pid_ = -1;
    }
    int port() const { return port_; }

    // Merges the JSON object into the meters' state within 100 ms.
    void set(const std::string& json) {
        const std::string tmp = dir_ + "/set.tmp";
        tm_test::write_file(tmp, json);
        tm_test::wait_for([&] { return !tm_test::file_exists(dir_ + "/set.json"); }, 2000);
        rename(tmp.c_str(), (dir_ + "/set.json").c_str());
    }

    // The number on the simulator's line that begins with key + " " ("request
    // 1 0", "corrected 1", "clock 3"); 0 when there is none.
    long long seen(const std::string& key) const {
        std::istringstream in(tm_test::read_file(dir_ + "/seen.txt"));
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, key.size() + 1, key + " ") == 0)
                return std::atoll(line.c_str() + key.size() + 1);
        }
        return 0;
    }
    // What the simulator last wrote, and its errors.
    std::string report() const {
        return tm_test::read_file(dir_ + "/seen.txt") + tm_test::read_file(dir_ + "/sim.err");
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace mercury_e2e
