// Arbitrary bytes as the answers of a polled PC6806.
#include "tests/devices/meter_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    meter_test::fake_ok ok;
    meter_fuzz::pc6806_destination dest;
    qvCODE::qvtm_pc6806 e(meter_fuzz::settings(&ok, meter_fuzz::request_mask(data[0])), &dest);
    // A small input area too, so that a full one is reached.
    return meter_fuzz::run(e, dest, data[0] & 0x80 ? 1000 : 64, data, size, data[0] & 0x40);
}
