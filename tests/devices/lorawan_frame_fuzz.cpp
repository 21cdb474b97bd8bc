// Arbitrary bytes as the frames of a LoRaWAN modem. Input: one byte of
// settings (bit 0 two-byte ids, bit 1 an 8-byte source id, bit 2 no log,
// bit 3 stamped parameters, bit 4 a value of each event parameter queued
// before every read, bit 5 the largest payload), then blocks of a length
// byte and that many bytes, each one read of the carrier; a length of 0 is
// 10 s of silence. Every answer must be a well-formed frame within its
// limits, the input must never fill, the counter must stay bounded, and
// afterwards a clean poll must be answered.
#include <algorithm>

#include "qv/qv_log.h"
#include "tests/devices/lorawan_test_support.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

using tm_fuzz::require;

namespace {

qvCODE::qv_log& null_log() {
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    return log;
}

void check_answer(const std::vector<uint8_t>& a, const qvtm_lorawan_settings& s) {
    if (a.empty()) return;
    require(a.size() >= 5 && a.size() <= qvCODE::qvtm_lorawan::k_output_size);
    require(a[0] == 0x01 || a[0] == 0x02);
    require(a[2] == a.size() - 5);
    require(lorawan_test::crc_ok(a));
    if (a[2] == 0) return;
    require(a[2] <= s.payload_max);
    size_t at = 3;
    for (uint8_t b : s.source_id) require(a[at++] == b);
    const uint8_t kind = a[at++];
    require(kind <= 3);
    if (kind & 2) at += 8;
    const size_t end = a.size() - 2;
    const size_t item = static_cast<size_t>(s.id_size) + ((kind & 1) ? 4 : 0);
    require(at < end && (end - at) % item == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const uint8_t flags = data[0];
    tm_test::moved_clock clock;
    mb_test::fake_ok ok;
    const qvtm_lorawan_settings s = lorawan_test::settings(
        flags & 4 ? nullptr : &null_log(), &ok, flags & 1 ? 2 : 1, flags & 32 ? 250 : 32,
        flags & 2 ? std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8} : std::vector<uint8_t>{}, -10800000);
    const bool stamped = flags & 8;
    lorawan_test::engine e(s, {{1, true, stamped},
                               {2, false, stamped},
                               {3, false, false},
                               {4, true, false, 1, true},
                               {5, false, stamped, 1, true}});
    e.build_schedule();
    tm_test::engine_setup setup;
    setup.clock = &clock;
    tm_test::engine_harness h(e, setup);
    double value = 0;
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = std::min(n, size - at);
        if (flags & 16) {
            for (size_t i = 0; i < 3; ++i) e.set(i, value++, clock.wall_ms() / 7 * 7);
        }
        if (take == 0) {
            for (const std::vector<uint8_t>& a : h.wait(10000)) check_answer(a, s);
        } else {
            check_answer(h.pass(std::vector<uint8_t>(data + at, data + at + take)), s);
            at += take;
        }
        for (int i = 0; i < 4 && h.unread() > 0; ++i) check_answer(h.pass(), s);
        require(h.result() == -1 || h.result() == 0);
        require(e.in_free() > 0);
        require(e.missed() >= 0 && e.missed() <= 1000);
    }
    // The modem repeats its poll until it is answered.
    std::vector<uint8_t> answer;
    for (int i = 0; i < 8 && answer.empty(); ++i) answer = h.pass(lorawan_test::framed({0x01}));
    check_answer(answer, s);
    require(!answer.empty());
    h.close();
    require(!ok.reports.empty() && !ok.reports.back());
    return 0;
}
