// Arbitrary bytes as the line of a master's data link, with valid frames
// mixed in. Input: one byte of link state, then blocks of a length byte and
// that many bytes, each one read of the carrier; a length with bit 7 set
// instead asks for a valid frame whose control byte and user data are the
// next bytes. Every frame the data link answers with must be well formed,
// user data never exceeds a frame's, and every call consumes or ends.
#include <cstdint>
#include <cstring>

#include "dnplib/datalink.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/support/tm_fuzz.h"

namespace {

using tm_fuzz::require;

class Wire : public dnp::TransmitInterface {
public:
    void transmit(const uint8_t* f, int n) override {
        require(n >= 10 && n <= dnp::LinkFrame::MAX_FRAME_SIZE);
        require(f[0] == 0x05 && f[1] == 0x64 && dnp::LinkFrame::frameLength(f[2]) == n);
        require(dnp::LinkFrame::checkCrc(f, 10));
        for (int at = 10; at < n; at += 18)
            require(dnp::LinkFrame::checkCrc(f + at, n - at < 18 ? n - at : 18));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    Wire wire;
    dnp_test::QuietEvents events;
    int level = 1;
    dnp::DataLinkConfig c;
    c.addr = 1;
    c.isMaster = 1;
    c.debugLevel = &level;
    c.tx = &wire;
    dnp::DataLink dl(c, &events);
    dnp::LinkInfo li;
    li.state = data[0] & 3;
    li.pending = data[0] >> 2 & 3;
    li.linkReset = data[0] >> 4 & 1;
    li.nextFcb = data[0] >> 5 & 1;
    dl._linfo = &li;
    dnp::Bytes rx;
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        if (n & 0x80) {
            const size_t len = (n & 0x7F) < size - at ? (n & 0x7F) : size - at;
            if (len == 0) continue;
            dnp::LinkFrame f;
            const uint8_t ctrl = data[at];
            f.build(ctrl >> 7, ctrl >> 6, ctrl >> 5, ctrl >> 4, ctrl, (ctrl & 1) ? 0xFFFF : 1, 3,
                    dnp::Bytes(data + at + 1, len - 1));
            rx.append(f.bytes().data(), f.bytes().size());
            at += len;
        } else {
            const size_t take = n < size - at ? n : size - at;
            rx.append(data + at, take);
            at += take;
        }
        for (int i = 0; i < 50 && !rx.empty(); ++i) {
            const size_t before = rx.size();
            const dnp::RxUserData& ud = dl.rxData(rx);
            require(ud.data.size() <= dnp::LinkFrame::MAX_USER_DATA);
            require(rx.size() <= before);
        }
    }
    return 0;
}
