// Any bytes as the Cookie header: every name comes without the spaces
// around it, no name or value holds a ';', and there are never more pairs
// than pieces.
#include <cstdint>
#include <map>
#include <string>

#include "tests/support/tm_fuzz.h"
#include "web/tm_ws_http.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> cookies;
    tm_ws_cookie_parse(text, cookies);
    size_t pieces = 1;
    for (char c : text) pieces += c == ';';
    require(cookies.size() <= pieces);
    for (const auto& c : cookies) {
        require(c.first.empty() || (c.first.front() != ' ' && c.first.back() != ' '));
        require(c.first.find(';') == std::string::npos && c.second.find(';') == std::string::npos);
    }
    return 0;
}
