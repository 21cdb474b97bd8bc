// The program's default log in a test's folder, with its lines kept for the
// test as "ERR text", "WAR text", "MES text"; closed again at the end.
#pragma once

#include <string>
#include <vector>

#include "qv/qv_log.h"
#include "tests/core/tm_core_test.h"

class tm_default_log {
public:
    explicit tm_default_log(const std::string& path) : view_(path + ".view") {
        qvCODE::qv_LogDefault().open(path.c_str(), 100000000, 0);
        watch();
    }
    ~tm_default_log() {
        qvCODE::qv_LogRemoveView(qvCODE::qv_LogDefault().file_path(), &view_);
        qvCODE::qv_LogDefault().close();
    }
    tm_default_log(const tm_default_log&) = delete;
    tm_default_log& operator=(const tm_default_log&) = delete;

    // Listens again (after code under test re-opened the default log).
    void watch() { qvCODE::qv_LogAddView(qvCODE::qv_LogDefault().file_path(), &view_); }

    std::vector<std::string> lines() { return view_.lines(); }
    // How many lines are exactly line.
    int count(const std::string& line) {
        int n = 0;
        for (const std::string& l : lines()) n += l == line;
        return n;
    }
    // How many lines begin with prefix.
    int count_prefix(const std::string& prefix) {
        int n = 0;
        for (const std::string& l : lines()) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

private:
    tm_core_test::captured_log view_;
};
