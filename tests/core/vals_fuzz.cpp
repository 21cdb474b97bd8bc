// Any bytes as vals.sqlite: the store opens it, sets it aside and makes a
// new one, or refuses with a database error; an open store reads and saves.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/tm_limits.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"

namespace {

// A folder of its own for the run, removed at exit.
struct fuzz_folder {
    fuzz_folder() {
        const char* base = std::getenv("TMPDIR");
        dir = std::string(base && *base ? base : "/tmp") + "/vals_fuzz_XXXXXX";
        if (!mkdtemp(&dir[0])) std::abort();
        path = dir + "/vals.sqlite";
    }
    ~fuzz_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir, path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz_folder folder;
    for (const char* end : {"", "-journal", ".bad"}) std::remove((folder.path + end).c_str());
    if (!qvCODE::qv_FileWrite(folder.path.c_str(), data, static_cast<int>(size), false)) std::abort();
    tm_dbvals vals(nullptr);
    try {
        vals.open(folder.path);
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
