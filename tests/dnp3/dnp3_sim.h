// The simulated DNP3 outstations of the demonstration installation
// (demo/dnp3_sim.py, Python 3's standard library) as the end-to-end tests
// drive them: started on TCP or on a pty, changed through their control
// folder, their requests, frames and state read back, ended by their pid.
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

namespace dnp3_e2e {

inline const char* python() {
    return "/usr/bin/python3";
}

inline std::string sim_script() {
    return std::string(TM_SOURCE_DIR) + "/demo/dnp3_sim.py";
}

// One line of requests.txt.
struct request {
    long long ms = 0;
    int line = 0;
    int station = 0;
    bool link = false;
    int function = 0;
    std::string fragment;  // hex, for application requests
};

// One line of frames.txt.
struct frame_line {
    int line = 0;
    bool in = false;  // from the master
    std::string hex;
};

class sim {
public:
    // folder: its control folder (made here, emptied first).
    explicit sim(const std::string& folder) : dir_(folder) {
        tm_test::remove_tree(dir_);
        mkdir(dir_.c_str(), 0755);
    }
    ~sim() { stop(); }
    sim(const sim&) = delete;
    sim& operator=(const sim&) = delete;

    // Serves the stations on a free port of 127.0.0.1, or on the device;
    // points: the initial point table (JSON), "" for the default one. True
    // once it serves (at most 20 s).
    bool start_tcp(const std::vector<int>& addresses, const std::string& points = "") {
        return start({"--tcp", "0"}, addresses, points);
    }
    bool start_serial(const std::string& device, const std::vector<int>& addresses,
                      const std::string& points = "") {
        return start({"--serial", device}, addresses, points);
    }
    int port() const { return port_; }

    // Applies a control object (see demo/dnp3_sim.py); waits until the
    // previous one was taken.
    void control(const std::string& json) {
        tm_test::wait_for([&] { return !tm_test::file_exists(dir_ + "/control.json"); }, 3000);
        const std::string tmp = dir_ + "/control.tmp";
        tm_test::write_file(tmp, json);
        rename(tmp.c_str(), (dir_ + "/control.json").c_str());
        tm_test::wait_for([&] { return !tm_test::file_exists(dir_ + "/control.json"); }, 3000);
    }
    // The state file as written last (JSON text).
    std::string state() const { return tm_test::read_file(dir_ + "/state.json"); }
    // The number after "key": in the state's part of the station.
    long long state_number(int station, const std::string& key) const {
        const std::string s = state();
        const size_t at = s.find("\"s" + std::to_string(station) + "\": {");
        if (at == std::string::npos) return -1;
        const size_t k = s.find("\"" + key + "\": ", at);
        if (k == std::string::npos) return -1;
        return std::strtoll(s.c_str() + k + key.size() + 4, nullptr, 10);
    }
    std::vector<request> requests() const {
        std::vector<request> out;
        std::istringstream in(tm_test::read_file(dir_ + "/requests.txt"));
        std::string text;
        while (std::getline(in, text)) {
            std::istringstream w(text);
            request r;
            std::string kind;
            if (!(w >> r.ms >> r.line >> r.station >> kind >> r.function)) continue;
            r.link = kind == "link";
            std::getline(w, r.fragment);
            if (!r.fragment.empty() && r.fragment[0] == ' ') r.fragment.erase(0, 1);
            out.push_back(r);
        }
        return out;
    }
    std::vector<frame_line> frames() const {
        std::vector<frame_line> out;
        std::istringstream in(tm_test::read_file(dir_ + "/frames.txt"));
        std::string text;
        while (std::getline(in, text)) {
            std::istringstream w(text);
            long long ms;
            frame_line f;
            std::string dir;
            if (!(w >> ms >> f.line >> dir)) continue;
            f.in = dir == "I";
            std::getline(w, f.hex);
            if (!f.hex.empty() && f.hex[0] == ' ') f.hex.erase(0, 1);
            out.push_back(f);
        }
        return out;
    }
    void stop() {
        if (pid_ <= 0) return;
        tm_test::end_child(pid_, 3000);
        pid_ = -1;
    }
    std::string errors() const { return tm_test::read_file(dir_ + "/sim.err"); }

private:
    bool start(std::vector<std::string> args, const std::vector<int>& addresses, const std::string& points) {
        stop();
        std::vector<std::string> all{python(), sim_script(), "--state", dir_, "--with-parent"};
        all.insert(all.end(), args.begin(), args.end());
        for (int a : addresses) {
            all.push_back("--address");
            all.push_back(std::to_string(a));
        }
        if (!points.empty()) {
            tm_test::write_file(dir_ + "/points.json", points);
            all.push_back("--points");
            all.push_back(dir_ + "/points.json");
        }
        std::remove((dir_ + "/ready").c_str());
        pid_ = tm_test::spawn(all, dir_ + "/sim.err");
        if (pid_ < 0) return false;
        std::string line;
        if (!tm_test::wait_for([&] { return !(line = tm_test::read_file(dir_ + "/ready")).empty(); }, 20000))
            return false;
        port_ = line.size() > 6 ? std::atoi(line.c_str() + 6) : 0;
        return true;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace dnp3_e2e
