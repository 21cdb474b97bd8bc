// The simulated Modbus TCP device of the web tests' whole road
// (demo/modbus_sim.py on Debian's pymodbus): started on a free port of
// 127.0.0.1 with its state folder, its holding registers read from the
// store it writes and changed through the file it applies.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv/qv_file.h"
#include "qv/qv_json.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace tm_web_test {

// The simulated device, started with its state folder: its holding
// registers are read from the store it writes every 100 ms, and changed
// through the file it applies.
class modbus_device {
public:
    explicit modbus_device(const std::string& folder) : dir_(folder) { qvCODE::qv_MkDirs(dir_.c_str()); }
    ~modbus_device() {
        if (pid_ > 0) tm_test::end_child(pid_, 3000);
    }
    modbus_device(const modbus_device&) = delete;
    modbus_device& operator=(const modbus_device&) = delete;

    static bool available(const tm_test::temp_dir& dir) {
        if (access("/usr/bin/python3", X_OK) != 0) return false;
        const pid_t pid =
            tm_test::spawn({"/usr/bin/python3", "-c", "import pymodbus"}, dir.file("probe.err"));
        return pid > 0 && tm_test::wait_exit(pid, 20000) == 0;
    }
    // Serves Modbus TCP on a free port; true once it does.
    bool start(const std::string& values) {
        tm_test::write_file(dir_ + "/values.json", values);
        pid_ = tm_test::spawn(
            {"/usr/bin/python3", std::string(TM_SOURCE_DIR) + "/demo/modbus_sim.py", "--tcp", "0", "--unit",
             "1", "--values", dir_ + "/values.json", "--state", dir_, "--with-parent"},
            dir_ + "/sim.err");
        std::string ready;
        if (!tm_test::wait_for([&] { return !(ready = tm_test::read_file(dir_ + "/ready")).empty(); }, 20000))
            return false;
        port = std::atoi(ready.c_str() + 6);
        return port > 0 &&
               tm_test::wait_for([&] { return tm_test::file_exists(dir_ + "/store.json"); }, 2000);
    }
    // The holding register as the device last stored it; -1 when unknown.
    long holding(int address) const {
        const std::string text = tm_test::read_file(dir_ + "/store.json");
        qvCODE::qv_json_read json(text.c_str(), 10, 20);
        try {
            json.obj_begin();
            while (json.has_next()) {
                json.next_param();
                if (!json.is_param("hr")) {
                    json.skip();
                    continue;
                }
                json.array_begin();
                for (int i = 0; i <= address; ++i) {
                    json.read_value();
                    if (i == address) return std::atol(json.value());
                }
            }
        } catch (const qvCODE::qv_exception_json&) {
        }
        return -1;
    }
    void set_holding(int address, long value) {
        tm_test::write_file(dir_ + "/set.tmp",
                            "{\"hr\": {\"" + std::to_string(address) + "\": " + std::to_string(value) + "}}");
        std::rename((dir_ + "/set.tmp").c_str(), (dir_ + "/set.json").c_str());
    }

    int port = 0;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace tm_web_test
