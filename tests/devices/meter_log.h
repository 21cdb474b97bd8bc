// A log in a temporary folder whose lines a meter test reads.
#pragma once

#include <string>
#include <vector>

#include "qv/qv_log.h"
#include "tests/support/tm_test_support.h"

namespace meter_test {

// A log in a temporary folder whose lines the test takes as "TAG text"
// ("MES --> 1: ...", "ERR 1: ...").
class log_lines : public qvCODE::i_log_view {
public:
    log_lines() {
        log.open(dir_.file("meter.log").c_str(), 10000000, 0);
        qvCODE::qv_LogAddView(dir_.file("meter.log"), this);
    }
    ~log_lines() { log.close(); }
    log_lines(const log_lines&) = delete;
    log_lines& operator=(const log_lines&) = delete;

    // The lines since the last take.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

    qvCODE::qv_log log;

private:
    // "\n" + "yy.mm.dd HH:MM:SS.mmm" + tag of 9 + text.
    void line(const std::string& text) override {
        if (text.size() < 31) {
            lines_.push_back("? " + text);
            return;
        }
        std::string tag = text.substr(22, 9);
        tag.erase(0, tag.find_first_not_of(" |"));
        tag.erase(tag.find_last_not_of(" |") + 1);
        lines_.push_back(tag + " " + text.substr(31));
    }
    void closed() override {}

    tm_test::temp_dir dir_;
    std::vector<std::string> lines_;
};

}  // namespace meter_test
