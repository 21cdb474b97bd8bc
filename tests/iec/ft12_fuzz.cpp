// Arbitrary bytes as what the other end of a line sends to an FT1.2 engine.
// Input: one byte of settings (bits 0-1 the mode: 0 unbalanced primary, 1
// balanced, else unbalanced secondary; bit 2 the single character E5; bit 3
// a link address of two octets), then blocks of a length byte and that many
// bytes, each one read of the carrier; a length of 0 is 2 s of silence.
// Every frame the engine sends is well formed, and nothing escapes it.
#include <cstdint>
#include <vector>

#include "iec/qvtm_101.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tm_fuzz::require;
    if (size < 1 || size > 1 << 16) return 0;
    tm_test::moved_clock clock;
    iec_test::fuzz_objects objects;
    objects.out.add(1, 1, {iec_test::value(12, 1)});
    qvCODE::qvtm_ASDU_par p;
    p.log = &iec_test::null_log();
    objects.attach(p);
    qvCODE::qvtm_101::t_par l;
    l.kp = 1;
    l.ok = &objects.ok;
    l.m101 = static_cast<uint8_t>((data[0] & 3) > 2 ? 2 : data[0] & 3);
    l.e5 = data[0] & 4 ? 0xE5 : 0;
    l.kpsz = data[0] & 8 ? 2 : 1;
    l.bdir = 1;
    l.log_d = l.log_c = l.log_r = 3;
    qvCODE::qvtm_101 e(l, p);
    tm_test::engine_setup setup;
    setup.clock = &clock;
    setup.baud = 9600;
    tm_test::engine_harness h(e, setup);
    auto check = [&](const std::vector<uint8_t>& sent) {
        if (sent.empty()) return;
        if (sent.size() == 1) return require(sent[0] == 0xE5 && l.e5 != 0);
        require(sent.back() == 0x16);
        if (sent[0] == 0x10) return require(sent.size() == static_cast<size_t>(l.kpsz) + 4u);
        require(sent[0] == 0x68 && sent[3] == 0x68 && sent[1] == sent[2]);
        require(sent.size() == sent[1] + 6u);
    };
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        if (n == 0) {
            for (const std::vector<uint8_t>& f : h.wait(2000)) check(f);
        } else {
            check(h.pass(std::vector<uint8_t>(data + at, data + at + take)));
        }
        at += take;
        require(h.result() == 0 || h.result() == -1 || h.result() == -2);
        require(e.in_free() > 0);
    }
    return 0;
}
