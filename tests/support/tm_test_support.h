// Helpers shared by the test programs: hex byte strings, temporary folders,
// small file helpers, waiting for a condition and running a piece of code in
// a forked child.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tm_test {

// "68 04 43 00" (blanks optional) -> bytes; throws std::invalid_argument on bad hex.
std::vector<uint8_t> bytes(const std::string& hex);
// Bytes as upper-case hex pairs separated by one blank.
std::string hex(const uint8_t* data, size_t size);
inline std::string hex(const std::vector<uint8_t>& v) {
    return hex(v.data(), v.size());
}

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // The folder's path without a trailing "/".
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
// How often part occurs in text, overlaps counted.
size_t count_of(const std::string& text, const std::string& part);
// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void remove_tree(const std::string& path);

// Runs fn in a forked child that ends with _exit(0) after it; returns the wait
// status (WIFSIGNALED / WEXITSTATUS apply). A child still running after
// timeout_ms is ended at once (end_child with no grace).
int run_in_child(const std::function<void()>& fn, int timeout_ms = 30000);

// In a forked child: from now on every call of the listed system calls
// (SYS_ numbers) fails with error. False when the filter cannot be installed
// (no seccomp, e.g. under an emulator).
bool refuse_syscalls(const std::vector<long>& calls, int error);
// The same for clone with EAGAIN: the kernel refuses every new thread, as
// when a router runs out of memory.
bool refuse_new_threads();

// True when the build runs under a sanitizer (some tests skip limits there).
bool under_sanitizer();
// True when the test program runs under user-mode emulation (qemu).
bool under_emulation();
// The death-test style to set: "threadsafe" re-executes the test program,
// which user-mode emulation cannot do, so there a plain fork ("fast") serves.
inline const char* death_test_style() {
    return under_emulation() ? "fast" : "threadsafe";
}

// Polls cond every 5 ms for at most limit_ms; its last answer.
template <class F>
bool wait_for(F cond, int limit_ms) {
    for (int i = 0; i < limit_ms / 5; ++i) {
        if (cond()) return true;
        usleep(5000);
    }
    return cond();
}

}  // namespace tm_test
