// Arbitrary bytes as the answers of a polled MS1218C.
#include "tests/devices/meter_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    meter_test::fake_ok ok;
    meter_fuzz::ms1218c_destination dest;
    qvCODE::qvtm_ms1218c e(meter_fuzz::settings(&ok, 0), &dest);
    return meter_fuzz::run(e, dest, data[0] & 0x80 ? 256 : 40, data, size, false);
}
