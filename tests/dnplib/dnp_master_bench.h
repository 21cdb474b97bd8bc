// The test's side of the DNP3 master: its three services as doubles on a
// moved clock (timers that run out as the clock moves, the wall clock for
// getTime, the frames it sent), the master over one or more stations, and
// the golden frames of a station's link start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnplib/master.h"
#include "qv/qv_time.h"
#include "tests/dnplib/dnp_outstation_peer.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_clock.h"

namespace dnp_test {

constexpr uint16_t STATION_A = 10;
constexpr uint16_t STATION_B = 20;

// Link frames of the start of station 10 (master 1), from golden/dnp_crc.py.
constexpr const char* RLS_10 = "05 64 05 C9 0A 00 01 00 FE DA";
constexpr const char* RESET_10 = "05 64 05 C0 0A 00 01 00 B1 AC";
constexpr const char* LINK_STATUS_10 = "05 64 05 0B 01 00 0A 00 6D ED";
constexpr const char* ACK_10 = "05 64 05 00 01 00 0A 00 2E DD";
// The first integrity poll, SEQ 5.
constexpr const char* INTEGRITY_5 =
    "05 64 14 C4 0A 00 01 00 8F ED C0 C5 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06 BA 94";

// The events with the wall clock of the process (a test's moved clock);
// getElapsed reads 0 beyond twice the response time-out, as the engine's does.
class ClockEvents : public Events {
public:
    int64_t getTime() override { return qvCODE::qv_NowMs(); }
    int64_t getElapsed(int64_t start) override {
        const int64_t d = qvCODE::qv_NowMs() - start;
        return d > 2 * responseTimeoutMs ? 0 : d;
    }
    int64_t responseTimeoutMs = 2000;
};

// Made and driven by the test's thread; installs a moved clock.
struct MasterBench {
    explicit MasterBench(std::vector<uint16_t> stations = {STATION_A}, int dnpbad = 3,
                         const char* updateKey = nullptr) {
        for (uint16_t a : stations) {
            dnp::StationConfig c;
            c.addr = a;
            c.debugLevel = &level;
            c.handler = &handlers[configs.size() % 4];
            c.updateKey = updateKey;
            configs.push_back(c);
        }
        dnp::MasterConfig mc;
        mc.addr = 1;
        mc.consecutiveTimeoutLimit = dnpbad;
        mc.userNumber = 5;
        mc.debugLevel = &level;
        master.reset(new dnp::Master(mc, linkConfig(1, 1, &level, &wire), configs.data(),
                                     static_cast<int>(configs.size()), &events, &timers));
    }

    // The frames sent since the last look, as hex.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& f : wire.take()) out.push_back(tm_test::hex(f));
        return out;
    }
    // Bytes from the channel; what the master sent in answer.
    std::vector<std::string> feed(const std::string& hexFrames) {
        dnp::Bytes rx = q(hexFrames);
        master->rxData(rx);
        return sent();
    }
    // The current station's turn.
    std::vector<std::string> turn() {
        master->startNewTransaction();
        return sent();
    }
    // Moves the clock; the timers that ran out go to the master in id order.
    std::vector<std::string> elapse(long long ms) {
        clock.advance_ms(ms);
        for (int id : timers.expired()) master->timeout(id);
        return sent();
    }
    // Link start of station 10 and its first integrity poll (SEQ 5), now
    // awaited; false when a frame differs from the golden one.
    bool startA() {
        const std::vector<std::string> none;
        return turn() == std::vector<std::string>{RLS_10} && feed(LINK_STATUS_10) == none &&
               turn() == std::vector<std::string>{RESET_10} && feed(ACK_10) == none &&
               turn() == std::vector<std::string>{INTEGRITY_5};
    }
    uint32_t stat(int index, uint16_t addr = STATION_A) const { return master->getStat(addr, index); }
    int state() const { return master->curStationState(); }

    tm_test::moved_clock clock;
    int level = 1;
    ClockEvents events;
    FrameQueue wire;
    ClockTimers timers;
    int handlers[4] = {};
    std::vector<dnp::StationConfig> configs;
    std::unique_ptr<dnp::Master> master;
};

// The master over station 10 and the stack's outstation 10, their bytes
// passed both ways in process. Made and driven by the test's thread.
struct MasterAndOutstation {
    // masterKey, outstationKey: the update key settings; null for none.
    MasterAndOutstation(const char* masterKey, const char* outstationKey)
        : bench({STATION_A}, 3, masterKey), peer(STATION_A, 1, 5, outstationKey) {}

    // Hands frames back and forth until both ends are quiet, at most rounds
    // times; every frame is kept in dialogue. The number of rounds taken.
    int pump(int rounds = 20) {
        for (int i = 0; i < rounds; ++i) {
            const std::vector<std::vector<uint8_t>> requests = bench.wire.take();
            if (requests.empty()) return i;
            for (const auto& f : requests) dialogue.push_back(tm_test::hex(f));
            const std::vector<std::vector<uint8_t>> answers = peer.receive(requests);
            for (const auto& f : answers) {
                dialogue.push_back(tm_test::hex(f));
                dnp::Bytes rx(f.data(), f.size());
                bench.master->rxData(rx);
            }
        }
        return rounds;
    }
    // The master's turn, then the exchange it starts.
    int turn() {
        bench.master->startNewTransaction();
        return pump();
    }
    // The link start; the master is then idle with its link up.
    void startLink() {
        turn();
        turn();
    }
    // Moves the clock; the master's timers that ran out go to the master
    // (the outstation's stay with it), then the exchange they start.
    int elapse(long long ms) {
        bench.clock.advance_ms(ms);
        for (int id : bench.timers.expired()) bench.master->timeout(id);
        return pump();
    }
    uint32_t stat(int index) const { return bench.stat(index); }
    uint32_t secStat(int index) const { return bench.master->getSecAuthStat(STATION_A, index); }
    uint32_t osStat(int index) const { return peer.outstation.getStat(index); }
    uint32_t osSecStat(int index) const { return peer.outstation.getSecAuthStat(index); }

    MasterBench bench;
    OutstationPeer peer;
    std::vector<std::string> dialogue;
};

}  // namespace dnp_test
