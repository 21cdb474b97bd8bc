// Arbitrary key-encryption keys and wrapped keys: the first 16 bytes are the
// key, the rest the wrapped data (its block count capped as secure
// authentication caps it). An accepted unwrap must wrap back to the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dnplib/wrap.h"
#include "tests/support/tm_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16 + 8) return 0;
    const uint8_t* kek = data;
    size_t wrapped_len = (size - 16) / 8 * 8;
    if (wrapped_len > 42 * 8) wrapped_len = 42 * 8;
    const int n = static_cast<int>(wrapped_len / 8) - 1;
    std::vector<uint8_t> plain(static_cast<size_t>(n) * 8 + 1);
    const int r = dnp::aes_unwrap(kek, n, data + 16, plain.data());
    tm_fuzz::require(r == 0 || r == -1);
    if (r == 0) {
        std::vector<uint8_t> again(wrapped_len);
        tm_fuzz::require(dnp::aes_wrap(kek, n, plain.data(), again.data()) == 0);
        tm_fuzz::require(std::memcmp(again.data(), data + 16, wrapped_len) == 0);
    }
    return 0;
}
