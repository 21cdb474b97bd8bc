// Any bytes as vals.sqlite: the store opens it, sets it aside and makes a
// new one, or refuses with a database error; an open store reads and saves.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/tm_limits.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "tests/support/tm_fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tm_test::fuzz_folder folder("vals_fuzz");
    static const std::string path = folder.path + "/vals.sqlite";
    for (const char* end : {"", "-journal", ".bad"}) std::remove((path + end).c_str());
    if (!qvCODE::qv_FileWrite(path.c_str(), data, static_cast<int>(size), false)) std::abort();
    tm_dbvals vals(nullptr);
    try {
        vals.open(path);
    } catch (const qvCODE::qvdb_exception&) {
        return 0;
    }
    tm_limit_block block{};
    double value = 0;
    try {
        vals.load_ranges("X", block);
        vals.load_value("k", value);
        vals.save_ranges("X", {1, 2, 3, 4, 5, 6}, 1);
        vals.save_value_int("k", 7);
    } catch (const qvCODE::qvdb_exception&) {
        // A file damaged beyond what opening looks at fails here, as it
        // would for the core, which logs it.
    }
    return 0;
}
