// The stack's outstation as an in-process peer of a test's master: the
// outstation with its recorders, its timers on the process clock (a test's
// moved clock) and the frames it answered with.
#pragma once

#include <cstdint>
#include <vector>

#include "dnplib/outstation.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/dnplib/dnp_test_support.h"

namespace dnp_test {

inline dnp::OutstationConfig outstationConfig(uint16_t address, uint16_t master, uint8_t user, int* level,
                                              const char* updateKey) {
    dnp::OutstationConfig c;
    c.address = address;
    c.masterAddress = master;
    c.userNumber = user;
    c.debugLevel = level;
    c.updateKey = updateKey;
    return c;
}

// Made and driven by the test's thread.
struct OutstationPeer {
    // updateKey: null leaves secure authentication off.
    OutstationPeer(uint16_t address, uint16_t master, uint8_t user, const char* updateKey)
        : outstation(outstationConfig(address, master, user, &level, updateKey),
                     linkConfig(address, 0, &level, &wire), &events, &timers) {}

    // Bytes from the master, split as they come; the frames the outstation
    // sent meanwhile.
    std::vector<std::vector<uint8_t>> receive(const std::vector<uint8_t>& bytes) {
        outstation.rxData(bytes.data(), bytes.size());
        return wire.take();
    }
    std::vector<std::vector<uint8_t>> receive(const std::vector<std::vector<uint8_t>>& frames) {
        for (const auto& f : frames) outstation.rxData(f.data(), f.size());
        return wire.take();
    }
    // Hands the timers that ran out to the outstation; their ids.
    std::vector<int> expire() {
        const std::vector<int> ids = timers.expired();
        for (int id : ids) outstation.timeout(id);
        return ids;
    }

    int level = 1;
    Events events;
    FrameQueue wire;
    ClockTimers timers;
    dnp::Outstation outstation;
};

}  // namespace dnp_test
