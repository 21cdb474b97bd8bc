// Any bytes as a JSON message catalogue: reading never throws, a failure
// leaves an error text with the position and an empty table, and texts stay
// within their cut.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv/qv_locstr.h"
#include "tests/support/tm_fuzz.h"

using namespace qvCODE;
using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv_locmsg table;
    std::string errors;
    const bool ok = table.read_json(text, errors);
    if (!ok) {
        require(errors.find("json: pos ") != std::string::npos);
        require(table.text("a", "d") == "<a>: d");
    } else {
        require(errors.empty() || errors.find(" repeat ") != std::string::npos);
    }
    // A stored text is cut to 2048 bytes; a missing one reads "<key>: d".
    for (const char* key : {"a", "x", ".start", ""}) {
        const std::string t = table.text(key, "d");
        require(t.size() <= 2048 || t == std::string("<") + key + ">: d");
    }
    require(table.format(".start", "%a%", "%a%", "1", "%a%", "2", nullptr).size() < 4096);
    return 0;
}
