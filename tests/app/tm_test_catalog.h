// Message catalogues for tests of configuration checks: installs a server
// catalogue text and a message table for the object's lifetime and empties
// both afterwards, since the catalogues are process-wide.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qv/qv_locstr.h"
#include "tests/support/tm_test_support.h"

class tm_test_catalog {
public:
    // server: key=value lines; table: a JSON object of key/text members.
    tm_test_catalog(const std::string& server, const std::string& table) {
        const std::string path = dir_.file("svr_RU.cfg");
        tm_test::write_file(path, server);
        EXPECT_TRUE(qvCODE::qv_LocStr().load("RU", path));
        std::string errors;
        EXPECT_TRUE(qvCODE::qv_LocMsg().read_json(table, errors)) << errors;
    }
    ~tm_test_catalog() {
        const std::string path = dir_.file("empty.cfg");
        tm_test::write_file(path, "");
        qvCODE::qv_LocStr().load("RU", path);
        std::string errors;
        qvCODE::qv_LocMsg().read_json("{}", errors);
    }
    tm_test_catalog(const tm_test_catalog&) = delete;
    tm_test_catalog& operator=(const tm_test_catalog&) = delete;

private:
    tm_test::temp_dir dir_;
};
