// Arbitrary bytes as the requests of a master polling a Modbus TCP slave.
#include "tests/modbus/mb_server_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return mb_server_fuzz::run(mb_server_fuzz::framing::tcp, data, size);
}
