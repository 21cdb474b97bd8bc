// Arbitrary bytes through the UTF-8 checks and repair and both windows-1251
// conversions; the invariants that callers rely on abort when broken.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv/qv_str.h"
#include "tests/support/tm_fuzz.h"

using namespace qvCODE;
using tm_fuzz::require;

namespace {

// Well-formed UTF-8 whatever control bytes it holds.
bool well_formed(std::string s) {
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return qv_IsUtf8(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const char* text = bytes.c_str();
    const size_t len = std::strlen(text);

    const char* bad = qv_Utf8FindBad(text);
    require(bad >= text && bad <= text + len);
    if (qv_Utf8Check(text)) require(bad == text + len);
    int chars = qv_Utf8Length(text);
    require(chars >= -1 && chars <= static_cast<int>(len));

    std::string repaired;
    qv_Utf8Repair(bytes, repaired);
    require(well_formed(repaired));
    if (qv_IsUtf8(bytes)) require(repaired == bytes);
    std::string repaired_c;
    qv_Utf8Repair(text, repaired_c);
    require(well_formed(repaired_c));

    // windows-1251 -> UTF-8 -> windows-1251 gives the text back without 0x98.
    std::vector<char> utf8(3 * len + 4, 'Z');
    int n = qv_Cp1251ToUtf8(text, utf8.data(), static_cast<int>(utf8.size()));
    require(n >= 0 && static_cast<size_t>(n) <= 3 * len && utf8[static_cast<size_t>(n)] == 0);
    require(well_formed(std::string(utf8.data(), static_cast<size_t>(n))));
    std::vector<char> back(static_cast<size_t>(n) + 1, 'Z');
    int m = qv_Utf8ToCp1251(utf8.data(), back.data());
    std::string expected(text);
    expected.erase(std::remove(expected.begin(), expected.end(), '\x98'), expected.end());
    require(std::string(back.data(), static_cast<size_t>(m)) == expected);

    // UTF-8 -> windows-1251 never grows, and a short buffer is never overrun.
    std::vector<char> cp(len + 1, 'Z');
    require(static_cast<size_t>(qv_Utf8ToCp1251(text, cp.data())) <= len);
    int small = size > 0 ? data[0] % 16 : 0;
    std::vector<char> tight(static_cast<size_t>(small) + 4, 'Z');
    qv_Cp1251ToUtf8(text, tight.data(), small);
    for (size_t i = static_cast<size_t>(small); i < tight.size(); ++i) require(tight[i] == 'Z');
    return 0;
}
