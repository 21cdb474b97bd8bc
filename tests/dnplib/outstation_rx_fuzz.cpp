// Arbitrary requests into an outstation whose secure authentication holds an
// update key. Input: a mode octet, then either (bit 0 set) raw link bytes in
// reads of 1 to 16 octets, or blocks of a length octet and that many octets
// of a fragment, each sent by a master's transport. Every answer must be a
// whole frame carrying one response fragment to the master, and the role
// stays in one of its own states.
#include <cstdint>

#include "dnplib/outstation.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/support/tm_fuzz.h"

namespace {

using tm_fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    dnp_test::QuietEvents events;
    int level = 1;
    dnp_test::FrameQueue toOutstation, toMaster;
    dnp::OutstationConfig config;
    config.address = 10;
    config.masterAddress = 1;
    config.userNumber = 5;
    config.debugLevel = &level;
    config.updateKey = "FuzzUpdateKey-01";
    dnp::Outstation outstation(config, dnp_test::linkConfig(10, 0, &level, &toMaster), &events, nullptr);
    dnp_test::StandInMaster master(1, 10, 5, &level, &events, nullptr, &toOutstation, nullptr);

    size_t at = 1;
    while (at < size) {
        if (data[0] & 1) {
            const size_t want = 1 + static_cast<size_t>(data[at] % 16);
            const size_t n = want < size - at ? want : size - at;
            outstation.rxData(data + at, n);
            at += n;
        } else {
            const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
            ++at;
            if (n) {
                master.request(dnp::Bytes(data + at, n));
                for (const auto& f : toOutstation.take()) outstation.rxData(f.data(), f.size());
            }
            at += n;
        }
        const size_t answered = master.processed.size();
        const auto frames = toMaster.take();
        for (const auto& f : frames) master.rxData(f.data(), f.size());
        // Each answer is one frame (they are short) and one fragment.
        require(master.processed.size() - answered == frames.size());
        for (size_t i = answered; i < master.processed.size(); ++i) {
            const dnp::Bytes& r = master.processed[i];
            require(r.size() >= 4 &&
                    (r[1] == dnp::AppHeader::RESPONSE || r[1] == dnp::AppHeader::AUTHENTICATION_RESPONSE));
        }
        const int state = outstation.getSecAuthState();
        require(state == dnp::SecureAuthentication::OUTSTATION_IDLE ||
                state == dnp::SecureAuthentication::OUTSTATION_WAIT_FOR_RESPONSE ||
                state == dnp::SecureAuthentication::OUTSTATION_WAIT_FOR_KEY_CHANGE);
    }
    return 0;
}
