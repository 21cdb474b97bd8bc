// Any bytes as the session file "sess": every digest read is a non-empty
// line without "\r\n", and together they never hold more than the file.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/tm_fuzz.h"
#include "web/tm_login.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> digests;
    tm_sess_read(text, digests);
    size_t total = 0;
    for (const std::string& d : digests) {
        require(!d.empty() && d.find("\r\n") == std::string::npos);
        total += d.size() + 2;
    }
    require(total <= size + 2);
    return 0;
}
