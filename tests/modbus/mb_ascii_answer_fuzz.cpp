// Arbitrary bytes as the answers of a device polled over Modbus ASCII.
#include "tests/modbus/mb_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return mb_fuzz::run(mb_fuzz::framing::ascii, data, size);
}
