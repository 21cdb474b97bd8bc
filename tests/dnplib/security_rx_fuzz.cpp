// Arbitrary fragments into rxFragment of either role, from a chosen state.
// Input: a role octet (bit 0: outstation; bits 1-2: the state to start in),
// then blocks of a length octet and that many octets of a fragment. The
// master role takes them as the master does (its group 120 objects go to the
// role after it); the outstation role sees them bare. A role stays in its own
// states, and a message is held only while a challenge is open.
#include <cstdint>

#include "dnplib/outstation.h"
#include "dnplib/security.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/support/tm_fuzz.h"

namespace {

using tm_fuzz::require;
typedef dnp::SecureAuthentication SA;

const char* const KEY = "FuzzUpdateKey-01";

void checkHeld(const SA& sa) {
    const int id = sa.stateId();
    require(sa.heldAsdu.empty() || id == SA::MASTER_WAIT_FOR_RESPONSE ||
            id == SA::OUTSTATION_WAIT_FOR_RESPONSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    dnp_test::QuietEvents events;
    int level = 1;
    dnp_test::FrameQueue wire;
    const bool outstationRole = data[0] & 1;
    const int start = data[0] >> 1 & 3;
    dnp::OutstationConfig config;
    config.address = 10;
    config.masterAddress = 1;
    config.userNumber = 5;
    config.debugLevel = &level;
    config.updateKey = KEY;
    dnp::Outstation outstation(config, dnp_test::linkConfig(10, 0, &level, &wire), &events, nullptr);
    dnp_test::StandInMaster master(1, 10, 5, &level, &events, nullptr, &wire, KEY);
    SA& sa = outstationRole ? static_cast<SA&>(outstation.secAuth()) : static_cast<SA&>(master.security);

    if (outstationRole) {
        // Wait For Key Change, Idle, Wait For Response (a request held).
        if (start >= 1) sa.setState(&sa.idle);
        if (start >= 2) {
            dnp::Bytes select = {0xC3, 0x03};
            sa.rxFragment(select);
        }
    } else {
        // Wait For Key Status, Wait For Key Confirmation, Idle, Wait For Response.
        require(master.enable());
        if (start == 1) sa.setState(&master.security.waitForKeyConfirmation);
        if (start >= 2) sa.setState(&sa.idle);
        if (start == 3) master.receive(dnp::Bytes{0xC5, 0x81, 0x00, 0x00});
    }
    checkHeld(sa);

    size_t at = 1;
    while (at < size) {
        const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
        ++at;
        dnp::Bytes fragment(data + at, n);
        at += n;
        if (outstationRole) {
            const dnp::Bytes before = fragment;
            if (sa.rxFragment(fragment)) require(!fragment.empty() || before.empty());
        } else {
            master.receive(fragment);
        }
        wire.take();
        const int id = sa.stateId();
        if (outstationRole)
            require(id == SA::OUTSTATION_IDLE || id == SA::OUTSTATION_WAIT_FOR_RESPONSE ||
                    id == SA::OUTSTATION_WAIT_FOR_KEY_CHANGE);
        else
            require(id == SA::MASTER_IDLE || id == SA::MASTER_WAIT_FOR_RESPONSE ||
                    id == SA::MASTER_WAIT_FOR_KEY_STATUS || id == SA::MASTER_WAIT_FOR_KEY_CONFIRMATION);
        checkHeld(sa);
    }
    return 0;
}
