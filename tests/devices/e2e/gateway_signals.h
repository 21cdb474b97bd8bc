// What the running tm_gateway of an end-to-end test shows of its signals:
// the rows of kept signals ("vlmem") in its running store, which it names
// in its main log, and waits on them.
#pragma once

#include <cstdio>
#include <string>

#include "core/tm_muds.h"
#include "tests/core/tm_store_test.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_support.h"

namespace meter_e2e {

struct stored {
    bool found = false;
    double value = 0;
    unsigned flags = 0;
};

// The signal's row in the running store of the installation's program.
inline stored stored_row(const tm_test::gateway_installation& inst, const std::string& name) {
    const std::string log = tm_test::read_file(inst.main_log);
    const size_t at = log.rfind("MEM: ");
    const std::string file = at == std::string::npos ? inst.tmp.path() + "/ram/temp/db/mem/sigs_mem.sqlite"
                                                     : log.substr(at + 5, log.find('\n', at) - at - 5);
    stored r;
    if (!tm_test::file_exists(file)) return r;
    const std::string out =
        tm_store_test::sqlite(file, "SELECT fVL || ' ' || fST FROM tSIG WHERE fVR = '" + name + "';", true);
    r.found = std::sscanf(out.c_str(), "%lf %u", &r.value, &r.flags) == 2;
    return r;
}

// Waits until the signal is valid with the value.
inline bool shows(const tm_test::gateway_installation& inst, const std::string& name, double v,
                  int limit_ms = 5000) {
    return tm_test::wait_for(
        [&] {
            const stored r = stored_row(inst, name);
            return r.found && r.value == v && !(r.flags & aBAD);
        },
        limit_ms);
}

// Waits until the signal is invalid.
inline bool invalid(const tm_test::gateway_installation& inst, const std::string& name, int limit_ms) {
    return tm_test::wait_for([&] { return (stored_row(inst, name).flags & aBAD) != 0; }, limit_ms);
}

}  // namespace meter_e2e
