// A fresh folder for the whole run of a fuzz harness, removed at exit.
// Header-only: harnesses link no test support library.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tm_test {

struct fuzz_folder {
    // $TMPDIR (or /tmp) + "/" + name + a unique ending; aborts when it
    // cannot be made.
    explicit fuzz_folder(const char* name) {
        const char* base = std::getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/" + name + "_XXXXXX";
        if (!mkdtemp(&path[0])) std::abort();
    }
    ~fuzz_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    fuzz_folder(const fuzz_folder&) = delete;
    fuzz_folder& operator=(const fuzz_folder&) = delete;
    // Without a trailing "/".
    std::string path;
};

}  // namespace tm_test
