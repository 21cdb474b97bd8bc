// Helpers of the tests of the serial ASCII devices (DCON modules, the
// hash-line device): a device played as a table of answers, and one turn of
// an engine as the port's container gives it, through the engine harness;
// the hash-line engine's destination.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modbus/qvtm_ascii.h"
#include "tests/support/tm_test_engine.h"

namespace ascii_test {

// The hash-line device object as its engine sees it: one value, and every
// value the engine reported, in order.
struct fake_destination : qvCODE::qvtm_ascii_destination {
    qvCODE::qvtm_ascii_table table;
    std::vector<double> values;

    fake_destination() { table[0]; }
    qvCODE::qvtm_ascii_table& value_table() override { return table; }
    void on_value() override { values.push_back(table.begin()->second.value); }
};

// A device as a table: request without its CR -> answer with its CR; a
// request the table lacks goes unanswered.
typedef std::map<std::string, std::string> device;

// One turn of the engine, as a port's container gives it: passes until the
// engine's result is no longer -1, each request answered by the device at
// the next pass. The requests sent, without their CR.
inline std::vector<std::string> turn(tm_test::engine_harness& h, const device& d, int limit = 64) {
    std::vector<std::string> sent;
    std::string answer;
    for (int i = 0; i < limit && !h.ended(); ++i) {
        const std::vector<uint8_t> out = h.pass(answer);
        answer.clear();
        if (!out.empty()) {
            std::string request(out.begin(), out.end());
            if (!request.empty() && request.back() == '\r') request.pop_back();
            const auto it = d.find(request);
            if (it != d.end()) answer = it->second;
            sent.push_back(request);
        }
        if (h.result() != -1) break;
    }
    return sent;
}

}  // namespace ascii_test
