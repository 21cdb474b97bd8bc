// The Debian sqlite3 shell (scripts/deps/sqlite.txt) for tests that make or
// read database files from outside the program, as a person or an older
// installation would.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/tm_test_support.h"

namespace tm_test {

// Runs the script with "sqlite3 -batch -bail" on file and returns what the
// shell printed (errors too). A failing script fails the test unless it may
// fail.
inline std::string sqlite(const std::string& file, const std::string& script, bool may_fail = false) {
    const std::string input = file + ".script";
    // The program may be writing the file at the same moment.
    tm_test::write_file(input, ".timeout 3000\n" + script);
    // Test folders hold no quotes, so the paths pass the shell as they are.
    const std::string command = "sqlite3 -batch -bail '" + file + "' < '" + input + "' 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run the sqlite3 shell (scripts/deps/sqlite.txt)";
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    std::remove(input.c_str());
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (may_fail && !passed) return std::string();
    EXPECT_TRUE(passed) << script << "\n" << out;
    return out;
}

}  // namespace tm_test
