// Any bytes as an update package's name: the check accepts exactly the
// names that scanf's reading of the name pattern gives back whole, with a
// suffix of letters, digits, '_' and '-', and a version not below the
// running one; every refusal is an "ERR - " answer.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/tm_fuzz.h"
#include "web/tm_ws_update.h"

using tm_fuzz::require;

namespace {

constexpr int k_running = 15600;

// The name read as the pattern "tm_gw_GwR2_%d%100[^.]." reads it; false
// for a name it cannot judge (a zero byte, a number beyond int).
bool oracle(const std::string& name, bool& accepted) {
    if (name.find('\0') != std::string::npos) return false;
    int run = 0;
    for (const char c : name) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run > 9) return false;
    }
    int version = 0;
    char suffix[101] = "";
    const int n = std::sscanf(name.c_str(), "tm_gw_GwR2_%d%100[^.].", &version, suffix);
    bool clean = true;
    for (const char* p = suffix; *p; ++p) {
        const char c = *p;
        clean = clean && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-');
    }
    accepted = n >= 1 && clean && "tm_gw_GwR2_" + std::to_string(version) + suffix + ".tar.gz" == name &&
               version >= k_running;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string answer = tm_ws_update_name_error(name, k_running);
    if (!answer.empty()) require(answer.compare(0, 6, "ERR - ") == 0);
    // An accepted name names a file of the temporary folder and nothing else.
    if (answer.empty()) require(name.find('/') == std::string::npos && name.find("..") == std::string::npos);
    bool accepted = false;
    if (oracle(name, accepted)) require(accepted == answer.empty());
    return 0;
}
