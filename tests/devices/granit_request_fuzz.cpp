// Arbitrary bytes as the requests of a control point to a Granit station.
// Input: one byte of settings (bit 0 a log of everything), then blocks of a
// length byte and that many bytes, each one read of the carrier; a length
// of 0 is a silent tick. After each block a value changes, as the worker
// would change it. Every reply must be a sound frame of the station, every
// result -1 or -2, and the input area must never stay full.
#include <cstdint>
#include <vector>

#include "qv/qv_log.h"
#include "tests/devices/granit_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_engine.h"

namespace {

using qvCODE::qvtm_granit;
using tm_fuzz::require;

void check_reply(std::vector<uint8_t> r) {
    if (r.empty()) return;
    require(r.size() >= 10 && r.front() == 0x02 && r.back() == 0x03);
    const int n = qvCODE::qvtm_granit_unescape(r.data(), static_cast<int>(r.size()) - 1);
    require(n == 10 || n == 25 || n == 27);
    require(r[2] == 0x02 && r[3] == granit_test::k_kp);
    const uint16_t crc = granit_test::crc_bitwise(r.data() + 1, static_cast<size_t>(n - 4));
    require(r[static_cast<size_t>(n - 3)] == (crc & 0xFF) && r[static_cast<size_t>(n - 2)] == (crc >> 8));
}

qvCODE::qv_log& null_log() {
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    granit_test::station s(data[0] & 1 ? &null_log() : nullptr);
    s.add(1, qvtm_granit::k_ts, 64);
    s.add(2, qvtm_granit::k_ti, 32);
    s.add(3, qvtm_granit::k_ti_ext, 32);
    s.add_command(1, 1, 1, 4);
    s.add_command(2, 16, 8, 15);
    tm_test::engine_harness h(s);
    size_t at = 1;
    int changes = 0;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        check_reply(h.pass(std::vector<uint8_t>(data + at, data + at + take)));
        at += take;
        require(h.result() == -1 || h.result() == -2);
        require(s.in_free() > 0 && s.in_free() <= qvtm_granit::k_in_size);
        const int kind = changes % 3;
        s.set(kind + 1, changes % 32, kind, static_cast<double>(n) * 300.0 - 30000.0);
        ++changes;
    }
    for (int i = 0; i < 4; ++i) check_reply(h.pass());
    return 0;
}
