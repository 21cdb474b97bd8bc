// The status archive in the real program: tm_gateway in an installation of
// the test's own archives a status signal that changes twice a second in
// ts.sqlite on its card. It is killed (SIGKILL), started again and stopped
// in order, then started and stopped once more; the sqlite3 shell then
// reads the file: the values, and the run events
// START, WORK (the kill), START, STOP, START.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "qv/qv_file.h"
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
    "<ref tp=\"sig\" a=\"1\" var=\"blink\" nm=\"Мигает\" db=\"1\"><exp>_mSEC &lt; 500</exp></ref>"
    "<ref tp=\"sig\" a=\"1\" var=\"plain\"><exp>_mSEC &lt; 500</exp></ref>"
    "</ref></REFs>";

class StatusArchiveGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        ASSERT_EQ(inst.lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_ADDR=127.0.0.1\nHTTP_PORT=" +
                                               std::to_string(tm_test::free_port()) + "\nRES_ACTIVE=0\n"),
                  "");
        write_file(inst.prog + "conf.xml", conf);
        // The card's database folder: without it the archives live in RAM.
        qvCODE::qv_MkDirs((inst.tmp.path() + "/card/tm_db/").c_str());
    }
    void TearDown() override {
        if (pid > 0) tm_test::gateway_installation::stop_service(pid);
        if (HasFailure()) printf("--- archive log\n%s\n", read_file(archive_log).c_str());
    }

    // The write-ahead log's size and change time: a commit moves one of
    // them, even when a checkpoint let it start over.
    std::pair<long long, long long> wal_state() const {
        struct stat st;
        if (stat((ts + "-wal").c_str(), &st) != 0) return {-1, 0};
        return {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    // Starts the program and waits until its status archive has opened its
    // file and committed `commits` times after that.
    bool run(int commits = 2) {
        const size_t opened = tm_test::count_of(read_file(archive_log), "привязка архивов");
        if (!inst.start_service(pid)) return false;
        if (!wait_for([&] { return tm_test::count_of(read_file(archive_log), "привязка архивов") > opened; },
                      20000))
            return false;
        for (int commit = 0; commit < commits; ++commit) {
            const auto before = wal_state();
            if (!wait_for([&] { return wal_state() != before; }, 10000)) return false;
        }
        return true;
    }
    tm_test::gateway_installation inst;
    const std::string ts = inst.tmp.path() + "/card/tm_db/ts/ts.sqlite";
    const std::string archive_log = inst.tmp.path() + "/ram/logs/tm_dbts.log";
    pid_t pid = -1;
};

TEST_F(StatusArchiveGateway, ValuesAndRunEventsLandInTsSqlite) {
    ASSERT_TRUE(run()) << read_file(inst.tmp.path() + "/out");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    // As if the kill were older than the restart guard's five minutes.
    std::remove((inst.prog + "timestart").c_str());
    ASSERT_TRUE(run());
    ASSERT_TRUE(tm_test::gateway_installation::stop_service(pid));
    // Long enough for several changes of the signal, however slow the build.
    ASSERT_TRUE(run(6));
    ASSERT_TRUE(tm_test::gateway_installation::stop_service(pid));

    EXPECT_EQ(tm_test::sqlite(ts,
                              "SELECT fVR FROM vMES WHERE fID < 0 ORDER BY fDT, fID;\n"
                              "SELECT fAC FROM tLOG ORDER BY fNL;\n"
                              "SELECT count(DISTINCT fVL) FROM vMES WHERE fVR = 'blink';\n"
                              "SELECT count(*) FROM tSIG WHERE fVR = 'plain';\n"),
              "START\nWORK\nSTART\nSTOP\nSTART\n0\n1\n1\n2\n0\n");
    EXPECT_EQ(tm_test::sqlite(ts,
                              "SELECT count(*) > 4 FROM vMESdt WHERE fNM = 'Мигает';\n"
                              "PRAGMA integrity_check;\nPRAGMA user_version;\n"),
              "1\nok\n5\n");
    const std::string log = read_file(archive_log);
    EXPECT_EQ(log.find(" | ERR | "), std::string::npos) << log;
}

}  // namespace
