// Arbitrary bytes as what a peer sends on an IEC 104 connection, into an
// engine that serves and polls at once. Input: one byte of settings (bits
// 0-1 the role: 1 controlling, 2 started from the start, else controlled;
// bit 2 k = 1; bit 3 w = 1), then blocks of a length byte and that many
// bytes, each one read of the carrier; a length of 0 is 3 s of silence.
// Every frame the engine sends is well formed, and nothing escapes it.
#include <cstdint>
#include <vector>

#include "iec/qvtm_apdu.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tm_fuzz::require;
    if (size < 1 || size > 1 << 16) return 0;
    tm_test::moved_clock clock;
    iec_test::fuzz_objects objects;
    qvCODE::qvtm_ASDU_par p = iec_test::par104(&iec_test::null_log());
    objects.attach(p);
    p.out[2].ca = 2;
    qvCODE::qvtm_APDU::t_par a;
    const int role = data[0] & 3;
    a.act = static_cast<int8_t>(role == 1 ? 1 : role == 2 ? -1 : 0);
    a.k = data[0] & 4 ? 1 : 12;
    a.w = data[0] & 8 ? 1 : 8;
    a.ok = &objects.ok;
    a.log_i = a.log_s = a.log_u = 3;
    qvCODE::qvtm_APDU e(a, p);
    tm_test::engine_setup setup;
    setup.rule = tm_test::carrier_rule::tcp;
    setup.clock = &clock;
    tm_test::engine_harness h(e, setup);
    auto check = [](const std::vector<uint8_t>& sent) {
        if (sent.empty()) return;
        require(sent.size() >= 6 && sent.size() <= 257 && sent[0] == 0x68);
        require(sent[1] == sent.size() - 2);
    };
    size_t at = 1;
    while (at < size && !h.ended()) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        if (n == 0) {
            for (const std::vector<uint8_t>& f : h.wait(3000)) check(f);
        } else {
            check(h.pass(std::vector<uint8_t>(data + at, data + at + take)));
        }
        at += take;
        require(h.result() == 0 || h.result() == -1);
        require(e.in_free() > 0);
    }
    return 0;
}
