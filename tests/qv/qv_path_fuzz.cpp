// Paths and /proc/stat texts from anywhere: every path splitter and the CPU
// load reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"

using namespace qvCODE;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int n = data[0] % 8;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (unsigned selector = 0; selector < 16; ++selector) qv_PathPart(text.c_str(), selector);
    qv_ParentDir(text);
    std::string out;
    qv_PathHead(out, text, n);
    std::string consumed = text;
    qv_PathTail(out, consumed, n);
    std::string s = text;
    qv_AddSlash(s);
    qv_StripSlash(s);
    qv_cpu_sample sample;
    qv_CpuLoadText(sample, text.c_str());
    qv_CpuLoadText(sample, text.c_str());
    qv_StrToU64(text.c_str());
    return 0;
}
