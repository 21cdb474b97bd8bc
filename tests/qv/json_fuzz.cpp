// Walks any text with both JSON readers the way the system's callers do,
// reading or skipping members as the input's first byte chooses, and checks
// that buffers, positions and marks stay inside their bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/qv_json.h"
#include "tests/support/tm_fuzz.h"

using namespace qvCODE;
using tm_fuzz::require;

namespace {

void check_bounds(const qv_json_read& r, int len) {
    require(r.position() >= 0 && r.position() <= len);
    require(r.mark() >= 0 && r.mark() <= len);
    require(static_cast<int>(std::strlen(r.name())) <= r.name_max());
    require(static_cast<int>(std::strlen(r.value())) <= r.value_max());
    require(r.error_row() >= 1 && r.error_col() >= 1);
}

void walk(qv_json_read& r, unsigned choice, int len) {
    // Depth of the walk (not of the reader, which keeps none) and the steps
    // are bounded so that a walk that makes no progress still ends.
    int depth = 0;
    bool in_object[64] = {};
    for (int step = 0; step < 4 * len + 64; ++step) {
        r.has_next();
        check_bounds(r, len);
        const unsigned bit = (choice >> (step % 8)) & 1;
        switch (r.next_kind()) {
            case qv_json_read::kind_end:
                return;
            case qv_json_read::kind_object:
            case qv_json_read::kind_array:
                if (depth >= 63 || bit) {
                    r.skip();
                    break;
                }
                in_object[++depth] = r.next_kind() == qv_json_read::kind_object;
                if (in_object[depth])
                    r.obj_begin();
                else
                    r.array_begin();
                break;
            case qv_json_read::kind_value:
                if (!in_object[depth]) {
                    r.read_value();
                } else {
                    r.next_param();
                    if (r.is_param("dirs") || bit)
                        r.skip();
                    else
                        r.next_value();
                }
                break;
            default:
                if (in_object[depth])
                    r.obj_end();
                else
                    r.array_end();
                if (depth > 0) --depth;
                break;
        }
        check_bounds(r, len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    const unsigned choice = data[0];
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int len = static_cast<int>(std::strlen(text.c_str()));
    const int name_max = 1 + (choice & 0x0F) * 7;
    const int value_max = 1 + (choice >> 4) * 17;
    qv_json_read gateway(text.c_str(), name_max, value_max);
    qv_json_read_plugin plugin(text.c_str(), name_max, value_max);
    for (qv_json_read* r : {&gateway, static_cast<qv_json_read*>(&plugin)}) {
        try {
            walk(*r, choice, len);
        } catch (const qv_exception_json& e) {
            require(e.message != nullptr);
        }
        check_bounds(*r, len);
    }
    return 0;
}
