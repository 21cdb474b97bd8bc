// Arbitrary segments from arbitrary sources into a master's transport with
// stations 3 and 5. Input: blocks of a source byte (bit 0: station 3 or 5,
// bit 1: an unknown source), a length byte and that many segment bytes. A
// fragment completes only for a configured station and never outgrows the
// reassembly limit.
#include <cstdint>

#include "dnplib/transport.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/support/tm_fuzz.h"

namespace {

using tm_fuzz::require;

dnp::Stats::Element entry(int i) {
    dnp::Stats::Element e{};
    e.index = static_cast<uint8_t>(i);
    e.type = dnp::Stats::COUNTER;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    dnp_test::QuietEvents events;
    int level = 1;
    dnp::Stats::Element t3[7], t5[7];
    for (int i = 0; i < 7; ++i) t3[i] = t5[i] = entry(i);
    dnp::Stats s3("MS (3)", 3, &level, t3, 7, &events, 8), s5("MS (5)", 5, &level, t5, 7, &events, 8);
    dnp::TransportSession session3, session5;
    dnp::Transport::StationMap map;
    map[3] = {&session3, &s3, 3};
    map[5] = {&session5, &s5, 5};
    dnp::Transport tr(nullptr, map);
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t who = data[at];
        const size_t n = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
        at += 2;
        dnp::RxUserData ud;
        ud.src = who & 2 ? 9 : (who & 1 ? 5 : 3);
        ud.data = dnp::Bytes(data + at, n);
        at += n;
        const uint16_t r = tr.rxData(ud);
        require(r == dnp::Transport::NO_FRAGMENT || r == ud.src);
        require(session3.fragment.size() <= dnp::Transport::MAX_FRAGMENT);
        require(session5.fragment.size() <= dnp::Transport::MAX_FRAGMENT);
    }
    return 0;
}
