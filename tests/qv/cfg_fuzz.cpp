// Any bytes as a settings text: the entries never hold a line break, no key
// begins with "#", a second pass changes nothing, and the text that a save
// would write reads back as the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv/qv_cfg.h"
#include "tests/support/tm_fuzz.h"

using namespace qvCODE;
using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv_str_map map;
    qv_ParseKeyValues(text, map);
    std::string saved;
    for (const auto& e : map) {
        require(e.first.find_first_of("\r\n") == std::string::npos);
        require(e.second.find_first_of("\r\n") == std::string::npos);
        require(e.first.find('=') == std::string::npos);
        require(e.first.empty() || e.first[0] != '#');
        saved += e.first + "=" + e.second + "\n";
    }
    qv_str_map again = map;
    qv_ParseKeyValues(text, again);
    require(again == map);
    qv_str_map reread;
    qv_ParseKeyValues(saved, reread);
    require(reread == map);
    return 0;
}
