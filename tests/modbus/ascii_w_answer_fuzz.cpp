// Arbitrary bytes as the answers of a hash-line device. Input: one byte of
// settings (bit 0 "log_rr", bits 1-3 "mbtin" in steps of 100 ms, bit 4 a
// port buffer larger than the least), then blocks of a length byte and that
// many bytes, each put on the line before one pass; a length of 0 is a
// silent wait. Every frame sent must be the device's request line, the
// input area must never stay full, and a few silent waits always bring the
// next request: the engine never waits for ever.
#include <cstdint>
#include <cstring>
#include <vector>

#include "modbus/qvtm_ascii.h"
#include "qv/qv_log.h"
#include "tests/modbus/ascii_test_support.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    tm_test::moved_clock clock;
    mb_test::fake_ok ok;
    ascii_test::fake_destination dest;
    tm_ascii_params p;
    p.kp = 1;
    p.ok = &ok;
    p.log = &log;
    p.log_rr = data[0] & 1;
    p.mbtin = (data[0] >> 1 & 7) * 100;
    qvCODE::qvtm_ascii e(&p, &dest);
    tm_test::engine_harness h(e, mb_test::on_port(data[0] & 0x10 ? 300 : 100, 9600, &clock));
    auto check = [&](const std::vector<uint8_t>& sent) {
        if (!sent.empty()) require(sent.size() == 6 && std::memcmp(sent.data(), "#0184\r", 6) == 0);
        require(h.result() >= -2 && h.result() <= 0);
        require(e.in_free() > 0);
        return !sent.empty();
    };
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        check(h.pass(std::vector<uint8_t>(data + at, data + at + take)));
        at += take;
    }
    bool asked = false;
    for (int i = 0; i < 6 && !asked; ++i) asked = check(h.pass());
    require(asked);
    return 0;
}
