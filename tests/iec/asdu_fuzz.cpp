// Arbitrary bytes as one received ASDU. Input: one byte of settings (bit 0
// common address of 2 octets, bit 1 cause of 2, bits 2-3 object address
// length 1 to 3, bits 4-5 "in_itm", bit 6 an output attached), then the ASDU.
// Whatever it holds, the values reported are of a known kind and within one
// ASDU, and the next ASDUs built stay within the output area.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tm_fuzz::require;
    if (size < 1 || size > 1 + qvCODE::qvtm_ASDU::k_in_size) return 0;
    tm_test::moved_clock clock;
    iec_test::fake_input in;
    iec_test::fake_output out;
    qvCODE::qvtm_ASDU_par p = iec_test::par104(&iec_test::null_log());
    p.ca_len = data[0] & 1 ? 2 : 1;
    p.cause_len = data[0] & 2 ? 2 : 1;
    p.addr_len = static_cast<uint16_t>((data[0] >> 2 & 3) % 3 + 1);
    p.input = &in;
    for (uint16_t ca : {1, 255, 65535}) {
        p.in[ca].ca = ca;
        p.in[ca].itm = data[0] >> 4 & 3;
    }
    if (data[0] & 0x40) {
        p.output = &out;
        p.out[1].ca = 1;
        p.dtget = 1;
    }
    iec_test::test_asdu e(p);
    e.receive(std::vector<uint8_t>(data + 1, data + size));
    for (const iec_test::values_call& c : in.calls) {
        require(c.kind >= 1 && c.kind <= 7);
        require(!c.values.empty() && c.values.size() <= qvCODE::qvtm_ASDU::k_in_size);
    }
    for (int i = 0; i < 8; ++i) {
        const int end = e.build_asdu(static_cast<uint16_t>(i), 0);
        require(end == 0 || (end > 6 && end <= qvCODE::qvtm_ASDU::k_out_size));
    }
    return 0;
}
