// The measurement archive in the real program: tm_gateway in an installation
// of the test's own finds six short-term files of an earlier run on its card
// and compresses the four oldest into "_long" files as it starts (a
// short-term count of 3), then archives a measurement that changes with
// every calculation in ti.sqlite. After its stop the sqlite3 shell reads
// the new rows and the averaged long-term files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qv/qv_file.h"
#include "tests/archive/tm_db_test_archive.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_sqlite.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;
using tm_test::write_file;

namespace {

const char* const conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\">"
    "<ref tp=\"sig\" a=\"1\" var=\"ms\" nm=\"Миллисекунды\" sigtp=\"2\" sigpr=\"1\" db=\"1\">"
    "<exp>_mSEC / 10</exp></ref>"
    "</ref></REFs>";

TEST(MeasurementArchiveGateway, ValuesLandInTiSqliteAndOldFilesBecomeLong) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
    tm_test::gateway_installation inst;
    ASSERT_EQ(inst.lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_ADDR=127.0.0.1\nHTTP_PORT=" +
                                           std::to_string(tm_test::free_port()) +
                                           "\nRES_ACTIVE=0\nDBTI_FILE_COUNT_SHORT=3\nDBTI_PERIOD_AVG=60\n"),
              "");
    write_file(inst.prog + "conf.xml", conf);
    const std::string folder = inst.tmp.path() + "/card/tm_db/ti/";
    qvCODE::qv_MkDirs(folder.c_str());
    for (int n = 1; n <= 6; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "ti2012151430%02darh.sqlite", n);
        // Two samples 10 s apart every 70 s: one window each.
        std::vector<std::pair<long long, double>> rows;
        for (int m = 0; m < 60; ++m) {
            const long long t = 1600000000000LL + n * 3600000LL + m * 70000LL;
            rows.push_back({t, 10});
            rows.push_back({t + 10000, 20});
        }
        tm_test::sqlite(folder + name, tm_db_test::measurement_file_sql("ms", "Миллисекунды", rows));
    }
    const std::string ti = folder + "ti.sqlite";
    const std::string log = inst.tmp.path() + "/ram/logs/tm_dbti.log";
    pid_t pid = -1;
    ASSERT_TRUE(inst.start_service(pid)) << read_file(inst.tmp.path() + "/out");
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("привязка архивов") != std::string::npos; }, 20000))
        << read_file(log);
    for (int commit = 0; commit < 2; ++commit) {
        const long long before = qvCODE::qv_FileSize((ti + "-wal").c_str());
        ASSERT_TRUE(wait_for([&] { return qvCODE::qv_FileSize((ti + "-wal").c_str()) > before; }, 10000));
    }
    ASSERT_TRUE(tm_test::gateway_installation::stop_service(pid));

    EXPECT_EQ(tm_test::sqlite(ti,
                              "PRAGMA integrity_check; PRAGMA user_version;\n"
                              "SELECT count(*) > 2 FROM vMES WHERE fVR = 'ms';\n"),
              "ok\n6\n1\n");
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        char name[64];
        std::snprintf(name, sizeof name, "ti2012151430%02darh", n);
        const bool long_term = n <= 4;
        EXPECT_EQ(tm_test::file_exists(folder + name + ".sqlite"), !long_term);
        EXPECT_EQ(tm_test::file_exists(folder + name + "_long.sqlite"), long_term);
        if (!long_term) continue;
        EXPECT_EQ(
            tm_test::sqlite(folder + name + "_long.sqlite",
                            "PRAGMA user_version;\n"
                            "SELECT count(*), min(fVL), max(fVL), min(fST) FROM vMES WHERE fVR = 'ms';\n"),
            "6\n60|15.0|15.0|16384\n")
            << "one row a minute, the mean of its two samples";
    }
    const std::string text = read_file(log);
    EXPECT_EQ(text.find(" | ERR | "), std::string::npos) << text;
}

}  // namespace
