// A simulated peer of the end-to-end tests run as a Python 3 script with a
// state folder: the test starts it, tells it what to do by renaming one
// JSON file into the folder ("set.json"), which the peer takes and deletes,
// reads back the files it writes whole there, and ends it by its pid.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace tm_e2e {

inline const char* python() {
    return "/usr/bin/python3";
}

// Whether such peers can run on a serial line: Debian's python3 and socat.
inline bool have_serial_peers() {
    return access(python(), X_OK) == 0 && access("/usr/bin/socat", X_OK) == 0;
}

class state_peer {
public:
    // folder: its state folder (made here, emptied first).
    explicit state_peer(const std::string& folder) : dir_(folder) {
        tm_test::remove_tree(dir_);
        mkdir(dir_.c_str(), 0755);
    }
    ~state_peer() { stop(); }
    state_peer(const state_peer&) = delete;
    state_peer& operator=(const state_peer&) = delete;

    // Runs the script of tests/ with the arguments, its errors into
    // "sim.err"; true once it wrote "ready" (at most 20 s).
    bool start(const std::string& script, const std::vector<std::string>& args) {
        stop();
        std::vector<std::string> all{python(), std::string(TM_SOURCE_DIR) + "/tests/" + script};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = tm_test::spawn(all, file("sim.err"));
        return pid_ > 0 && tm_test::wait_for([&] { return tm_test::file_exists(file("ready")); }, 20000);
    }
    void stop() {
        if (pid_ <= 0) return;
        tm_test::end_child(pid_, 3000);
        pid_ = -1;
    }

    // Hands the JSON object over once the peer has taken the last one.
    void tell(const std::string& json) {
        const std::string tmp = file("set.tmp");
        tm_test::write_file(tmp, json);
        tm_test::wait_for([&] { return !tm_test::file_exists(file("set.json")); }, 2000);
        rename(tmp.c_str(), file("set.json").c_str());
    }

    const std::string& folder() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string read(const std::string& name) const { return tm_test::read_file(file(name)); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace tm_e2e
