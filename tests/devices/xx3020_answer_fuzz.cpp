// Arbitrary bytes as the answers of a polled xx3020. Input: one byte of
// settings (bits 0-1 the register count less 1, bit 2 the address 255 in
// place of 200, bit 3 no log), then blocks of a length byte and that many
// bytes, each one read of the carrier; a length of 0 is a silent wait.
// Every request must be a well-formed frame to the instrument for one of
// its registers, every value handed over a number of quality 0 or invalid,
// and a few silent waits must always bring a request: the engine never
// stalls.
#include <cmath>

#include "tests/devices/meter_fuzz.h"
#include "tests/devices/xx3020_test_support.h"

using tm_fuzz::require;

namespace {

const uint16_t k_codes[4] = {0x0500, 0x0105, 0x0A00, 0xFF00};

void check_request(const std::vector<uint8_t>& s, int kp, int count) {
    if (s.empty()) return;
    require(s.size() == 8 && s[0] == 0x10 && s[1] == kp && s[4] == 0 && s[5] == 0 && s[7] == 0x16);
    require(s[6] == static_cast<uint8_t>(s[1] + s[2] + s[3]));
    const uint16_t code = static_cast<uint16_t>(s[2] << 8 | s[3]);
    bool known = false;
    for (int i = 0; i < count; ++i) known = known || k_codes[i] == code;
    require(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const int count = (data[0] & 3) + 1;
    const int kp = data[0] & 4 ? 255 : 200;
    meter_test::fake_ok ok;
    xx3020_test::engine e(kp, std::vector<uint16_t>(k_codes, k_codes + count),
                          data[0] & 8 ? nullptr : &meter_fuzz::null_log(), &ok);
    tm_test::engine_setup setup;
    setup.baud = 9600;
    tm_test::engine_harness drv(e, setup);
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        check_request(drv.pass(std::vector<uint8_t>(data + at, data + at + take)), kp, count);
        at += take;
        require(drv.result() >= -2 && drv.result() <= 0);
        require(e.in_free() >= 0 && e.in_free() <= qvCODE::qvtm_xx3020::k_receive_room);
        require(e.failures() >= 0 && e.failures() <= 9);
    }
    bool asked = false;
    for (int i = 0; i < 2 * (count + 1) + 2; ++i) {
        const std::vector<uint8_t> sent = drv.pass();
        check_request(sent, kp, count);
        asked = asked || !sent.empty();
    }
    require(asked);
    for (const xx3020_test::published& p : e.values) {
        require(std::isfinite(p.value.value));
        require(p.value.flags == 0 || p.value.flags == aBAD);
    }
    drv.close();
    require(!ok.reports.empty() && !ok.reports.back());
    return 0;
}
