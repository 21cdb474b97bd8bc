// The program's default log in a test's folder, with its lines kept for the
// test as "ERR text", "WAR text", "MES text"; closed again at the end.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qv/qv_log.h"

class tm_default_log : public qvCODE::i_log_view {
public:
    explicit tm_default_log(const std::string& path) {
        qvCODE::qv_LogDefault().open(path.c_str(), 100000000, 0);
        watch();
    }
    ~tm_default_log() {
        qvCODE::qv_LogRemoveView(qvCODE::qv_LogDefault().file_path(), this);
        qvCODE::qv_LogDefault().close();
    }
    tm_default_log(const tm_default_log&) = delete;
    tm_default_log& operator=(const tm_default_log&) = delete;

    // Listens again (after code under test re-opened the default log).
    void watch() { qvCODE::qv_LogAddView(qvCODE::qv_LogDefault().file_path(), this); }

    void line(const std::string& text) override {
        static const char* const tags[] = {" | ERR | ", " | WAR | ", " | MES | "};
        for (const char* tag : tags) {
            const size_t at = text.find(tag);
            if (at == std::string::npos) continue;
            std::lock_guard<std::mutex> l(mutex_);
            lines_.push_back(std::string(tag + 3, 3) + " " + text.substr(at + 9));
            return;
        }
    }
    void closed() override {}

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mutex_);
        return lines_;
    }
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
    // The index of the first line at or after from that begins with prefix,
    // -1 when none.
    int find(const std::string& prefix, int from = 0) {
        const std::vector<std::string> all = lines();
        for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < all.size(); ++i) {
            if (all[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        }
        return -1;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
