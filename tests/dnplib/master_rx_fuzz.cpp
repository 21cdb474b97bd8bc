// Arbitrary bytes and fragments into the master's rxData, between the
// engine's own calls. Input: a mode octet (bit 0: secure authentication on
// for station 10; bit 1: a second station, 20; bit 2: the stack's outstation
// answers what the master sends to station 10), then operations, each an
// octet whose low 3 bits choose:
//   0 raw link bytes: a length octet and that many octets, in one call
//   1 a fragment from station 10 (bit 3: 20): a length octet and that many
//     octets, sent as that station's transport and data link would
//   2 the engine's turn, when the station is idle
//   3 a timer: an octet, the id (mod 5), handed over while it runs
//   4 a command, when the station is idle: an octet choosing it, two of index
//   5 a time synchronisation request
//   6 a link answer of station 10 (bit 3: 20): bit 4 ACK, else LINK STATUS
//   7 a poll, when the station is idle: an octet, the kind (mod 3)
// The master stays in its states, a waiting station has its response timer
// running, and everything it sends is a whole link frame to a station.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dnplib/lpdu.h"
#include "dnplib/master.h"
#include "dnplib/outstation.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/support/tm_fuzz.h"

namespace {

using tm_fuzz::require;

const char* const KEY = "FuzzUpdateKey-01";

// The engine's timers without a clock: running until cancelled.
class Timers : public dnp::TimerInterface {
public:
    void activate(int id) override { active_[id] = true; }
    void cancel(int id) override { active_[id] = false; }
    bool isActive(int id) override { return active_[id]; }

private:
    std::map<int, bool> active_;
};

// A wall clock that moves 7 ms at every look, so that delay measurements
// measure something; round trips over 4 s read 0, as the engine's do.
class Events : public dnp_test::QuietEvents {
public:
    int64_t getTime() override { return now_ += 7; }
    int64_t getElapsed(int64_t start) override {
        const int64_t d = getTime() - start;
        return d > 4000 ? 0 : d;
    }

private:
    int64_t now_ = 1709251200000LL;
};

// An outstation's transport and data link, to send fragments as frames.
class Sender {
public:
    Sender(uint16_t addr, int* level, dnp::TransmitInterface* tx)
        : link_(dnp_test::linkConfig(addr, 0, level, tx), nullptr) {
        for (int i = 0; i < 7; ++i) table_[i] = dnp::Stats::Element{static_cast<uint8_t>(i), "", 1, 0, 0};
        stats_ = dnp::Stats("OS", addr, level, table_, 7, nullptr, 8);
        info_.pending = 0;
        link_._linfo = &info_;
        dnp::Transport::StationMap map;
        map[1] = {&session_, &stats_, 1};
        transport_.reset(new dnp::Transport(&link_, map));
    }
    void send(const dnp::Bytes& fragment) {
        if (!fragment.empty()) transport_->transmit(1, fragment, stats_);
    }

private:
    dnp::Stats::Element table_[7];
    dnp::Stats stats_;
    dnp::DataLink link_;
    dnp::LinkInfo info_;
    dnp::TransportSession session_;
    std::unique_ptr<dnp::Transport> transport_;
};

// LINK STATUS and ACK of stations 10 and 20 to master 1.
const uint8_t LINK_STATUS[2][10] = {{0x05, 0x64, 0x05, 0x0B, 0x01, 0x00, 0x0A, 0x00, 0x6D, 0xED},
                                    {0x05, 0x64, 0x05, 0x0B, 0x01, 0x00, 0x14, 0x00, 0xFE, 0x71}};
const uint8_t ACK[2][10] = {{0x05, 0x64, 0x05, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x2E, 0xDD},
                            {0x05, 0x64, 0x05, 0x00, 0x01, 0x00, 0x14, 0x00, 0xBD, 0x41}};

void checkFrame(const std::vector<uint8_t>& f, bool two) {
    require(f.size() >= 10 && f[0] == 0x05 && f[1] == 0x64);
    require(static_cast<int>(f.size()) == dnp::LinkFrame::frameLength(f[2]));
    require(dnp::LinkFrame::checkCrc(f.data(), 10));
    const uint16_t dest = static_cast<uint16_t>(f[4] | f[5] << 8);
    require(dest == 10 || (two && dest == 20));
    require(f[6] == 1 && f[7] == 0 && (f[3] & 0xC0) == 0xC0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const bool sa = data[0] & 1;
    const bool two = data[0] & 2;
    const bool peer = data[0] & 4;
    int level = 1;
    Events events;
    dnp_test::FrameQueue fromMaster, toMaster;
    Timers timers;
    std::vector<dnp::StationConfig> configs(two ? 2 : 1);
    for (size_t i = 0; i < configs.size(); ++i) {
        configs[i].addr = static_cast<uint16_t>(10 * (i + 1));
        configs[i].debugLevel = &level;
        configs[i].updateKey = KEY;
    }
    dnp::MasterConfig mc;
    mc.addr = 1;
    mc.consecutiveTimeoutLimit = 3;
    mc.userNumber = 5;
    mc.debugLevel = &level;
    dnp::Master master(mc, dnp_test::linkConfig(1, 1, &level, &fromMaster), configs.data(),
                       static_cast<int>(configs.size()), &events, &timers);
    dnp::OutstationConfig oc;
    oc.address = 10;
    oc.masterAddress = 1;
    oc.userNumber = 5;
    oc.debugLevel = &level;
    oc.updateKey = KEY;
    dnp::Outstation outstation(oc, dnp_test::linkConfig(10, 0, &level, &toMaster), &events, nullptr);
    Sender station10(10, &level, &toMaster), station20(20, &level, &toMaster);
    if (sa) master.enableSecureAuthentication(10, true);

    auto deliver = [&](const uint8_t* p, size_t n) {
        dnp::Bytes rx(p, n);
        master.rxData(rx);
    };
    auto idle = [&] { return master.curStationState() == dnp::Station::IDLE; };
    size_t at = 1;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    for (int rounds = 0; at < size && rounds < 4096; ++rounds) {
        const uint8_t op = next();
        switch (op & 7) {
            case 0: {
                const size_t want = next();
                const size_t n = std::min(want, size - at);
                deliver(data + at, n);
                at += n;
                break;
            }
            case 1: {
                const size_t want = next();
                const size_t n = std::min(want, size - at);
                (op & 8 ? station20 : station10).send(dnp::Bytes(data + at, n));
                at += n;
                break;
            }
            case 2:
                if (idle()) master.startNewTransaction();
                break;
            case 3: {
                const int id = next() % 5;
                if (timers.isActive(id)) master.timeout(id);
                break;
            }
            case 4: {
                const int which = next() % 6;
                const uint32_t high = next();
                const uint32_t index = high << 8 | next();
                const uint8_t fns[] = {dnp::AppHeader::SELECT, dnp::AppHeader::DIRECT_OPERATE,
                                       dnp::AppHeader::DIRECT_OPERATE_NO_ACK};
                const uint8_t fn = fns[which % 3];
                if (!idle()) break;
                if (which < 3)
                    master.control(fn, dnp::ControlOutputRelayBlock(dnp::ControlOutputRelayBlock::LATCH_ON,
                                                                    index, 100, 100, 0));
                else if (which == 3)
                    master.outputInt32(fn, dnp::AnalogOutputCommandInt32(-7, index));
                else if (which == 4)
                    master.outputInt16(fn, dnp::AnalogOutputCommandInt16(7, index));
                else
                    master.outputFloat(fn, dnp::AnalogOutputCommandFloat(0.5, index));
                break;
            }
            case 5:
                master.requestTimeSync();
                break;
            case 6: {
                const int s = op & 8 ? 1 : 0;
                deliver(op & 16 ? ACK[s] : LINK_STATUS[s], 10);
                break;
            }
            default:
                if (idle()) master.poll(next() % 3);
                break;
        }
        // What the master sent: whole frames; station 10's go to the
        // outstation when it answers, and its answers come back.
        for (int bounce = 0; bounce < 8; ++bounce) {
            const auto sent = fromMaster.take();
            for (const auto& f : sent) {
                checkFrame(f, two);
                if (peer && f[4] == 10) outstation.rxData(f.data(), f.size());
            }
            const auto answers = toMaster.take();
            if (answers.empty()) break;
            for (const auto& f : answers) deliver(f.data(), f.size());
        }
        const int state = master.curStationState();
        require(state >= dnp::Station::IDLE && state < dnp::Station::NUM_STATES);
        require(state == dnp::Station::IDLE || timers.isActive(dnp::TIMER_RESPONSE));
        const uint16_t cur = master.curStationAddr();
        require(cur == 10 || (two && cur == 20));
        typedef dnp::SecureAuthentication SA;
        const int security = master.curStationSecurityState();
        require(security == SA::INIT || security == SA::MASTER_IDLE ||
                security == SA::MASTER_WAIT_FOR_RESPONSE || security == SA::MASTER_WAIT_FOR_KEY_STATUS ||
                security == SA::MASTER_WAIT_FOR_KEY_CONFIRMATION);
    }
    return 0;
}
