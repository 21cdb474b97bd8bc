// The simulated PC6806 and MS1218C (tests/devices/e2e/meter_sim.py, Python
// 3's standard library) as the end-to-end test drives it: started on one end
// of a pty pair, changed through its state folder, read back from the
// requests it has seen, ended by its pid.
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

namespace meter_e2e {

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

    // Serves the device with the simulator script of this folder; true once
    // it has it open (at most 20 s).
    bool start(const std::string& device, const std::string& script = "meter_sim.py") {
        stop();
        pid_ = tm_test::spawn({python(), std::string(TM_SOURCE_DIR) + "/tests/devices/e2e/" + script, device,
                               "--state", dir_, "--with-parent"},
                              dir_ + "/sim.err");
        return pid_ > 0 && tm_test::wait_for([&] { return tm_test::file_exists(dir_ + "/ready"); }, 20000);
    }
    void stop() {
        if (pid_ <= 0) return;
        tm_test::end_child(pid_, 3000);
        pid_ = -1;
    }

    // Merges the JSON object into the devices' state within 100 ms.
    void set(const std::string& json) {
        const std::string tmp = dir_ + "/set.tmp";
        tm_test::write_file(tmp, json);
        tm_test::wait_for([&] { return !tm_test::file_exists(dir_ + "/set.json"); }, 2000);
        rename(tmp.c_str(), (dir_ + "/set.json").c_str());
    }

    // Requests of the code to the address seen so far.
    int requests(int address, int code) const {
        const std::string want = "request " + std::to_string(address) + " " + std::to_string(code) + " ";
        for (const std::string& line : lines()) {
            if (line.compare(0, want.size(), want) == 0) return std::atoi(line.c_str() + want.size());
        }
        return 0;
    }
    // The output bytes of the telecontrol requests seen, in order.
    std::vector<int> telecontrol() const {
        std::vector<int> out;
        for (const std::string& line : lines()) {
            if (line.compare(0, 11, "telecontrol") != 0) continue;
            std::istringstream in(line.substr(11));
            for (int b; in >> b;) out.push_back(b);
        }
        return out;
    }
    // What the simulator last wrote, and its errors.
    std::string report() const {
        return tm_test::read_file(dir_ + "/seen.txt") + tm_test::read_file(dir_ + "/sim.err");
    }

private:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(tm_test::read_file(dir_ + "/seen.txt"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace meter_e2e
