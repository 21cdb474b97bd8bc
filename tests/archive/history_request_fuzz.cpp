// A measurement-history request of a web client, any bytes. It is read
// without a throw, its limit stays within 10 and 10000, and its names are
// what the value query binds: none empty, none with a blank, an apostrophe
// or a comma.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/tm_dbti.h"
#include "tests/support/tm_fuzz.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const tm_history_request r =
        tm_parse_history_request(std::string(reinterpret_cast<const char*>(data), size));
    require(r.limit >= 10 && r.limit <= 10000);
    size_t bytes = 0;
    for (const std::string& name : r.names) {
        require(!name.empty());
        require(name.find_first_of(" ',") == std::string::npos);
        bytes += name.size();
    }
    require(bytes <= size);
    return 0;
}
