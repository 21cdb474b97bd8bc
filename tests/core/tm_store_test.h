// Test helpers for the runtime core's own stores (vals.sqlite and the
// current-value store) and its START and STOP: the Debian sqlite3 shell
// (scripts/deps/sqlite.txt) makes and reads fixture files from outside the
// program, as a person or an older installation would; and a server object that
// answers the node's role.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "app/i_restart.h"
#include "tests/support/tm_test_sqlite.h"
#include "tests/support/tm_test_support.h"

namespace tm_store_test {

// A server object that only answers the node's role.
class test_owner : public i_restart {
public:
    int restart() override { return 0; }
    int request_exit() override { return 0; }
    int reserve_text(std::string&) override { return 1; }
    int reserve_mode() override { return mode; }
    int request_db_reset() override { return 1; }
    int mode = 0;
};

using tm_test::sqlite;

}  // namespace tm_store_test
