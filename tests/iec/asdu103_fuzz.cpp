// Arbitrary bytes as the ASDUs a protection device sends over IEC 60870-5-103.
// Input: one byte of settings (bits 0-1 "in_itm", bit 2 a clock
// synchronisation every minute, bit 3 a disturbance configuration), then
// blocks of a length byte and that many bytes, each one received ASDU;
// before each the clock moves 11 s and the engine builds what is due.
// Whatever arrives, the values are of the profile's kinds at addresses of
// its FUN/INF form, the identification is a safe file-name part, and every
// ASDU built stays within the output area.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tm_fuzz::require;
    if (size < 1 || size > 1 << 16) return 0;
    tm_test::moved_clock clock;
    iec_test::fake_input in;
    // No disturbance log: the harness's link log is /dev/null.
    qvCODE::t_dis config;
    iec_test::fake_dis d;
    if (data[0] & 8) d.dis = &config;
    qvCODE::qvtm_ASDU_par p = iec_test::par103(d, &in, &iec_test::null_log());
    p.clock_period = data[0] & 4 ? 1 : -2;
    p.in[1].t100 = 0;
    p.in[1].itm = data[0] & 3;
    in.commands.assign(3, iec_test::command103(160, 17, 1));
    iec_test::test_asdu e(p);
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        clock.advance_ms(11000);
        const int end = e.build_asdu(0, 0);
        require(end == 0 || (end > 6 && end <= qvCODE::qvtm_ASDU::k_out_size));
        e.receive(std::vector<uint8_t>(data + at, data + at + take));
        at += take;
    }
    for (const iec_test::values_call& call : in.calls) {
        require(call.kind >= 1 && call.kind <= 4);
        require(!call.values.empty() && call.values.size() <= 127);
        for (const qvCODE::t_iec_value& v : call.values) {
            require(v.addr >= 0 && v.addr <= 0xFFFFFF);
            if (call.kind <= 2) require((v.addr & 0xFF) == 0);
        }
    }
    for (char ch : e.identification()) require(ch != '/' && ch != '\\' && ch > 0x20 && ch < 0x7F);
    require(e.identification().empty() || e.identification()[0] != '.');
    return 0;
}
