// A process that writes archive batches is killed (SIGKILL) at a random
// moment, many times, with the write-ahead log and with the rollback
// journal: every file opens again, passes its integrity check and holds
// every batch whose commit the writer had reported, and no half batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/archive/tm_db_test_archive.h"

using tm_db_test::archive_test;
using tm_db_test::test_archive;

namespace {

const int rows_per_batch = 50;

class ArchiveCrash : public archive_test {
protected:
    // Runs the writer in a child until it has reported `wanted` commits,
    // lets it go on for jitter_us more, kills it and returns the last commit
    // it reported.
    int write_and_kill(const std::string& path, int wanted, int jitter_us) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            test_archive writer(core.get(), path);
            qvCODE::qv_cfg cfg(tm_path_all_cfg().c_str());
            if (!writer.open_here(cfg)) _exit(2);
            for (int batch = 1;; ++batch) {
                tm_upd_list list;
                for (int i = 0; i < rows_per_batch; ++i)
                    tm_upd_list_push(list, sig("s1"), muDS{double(batch), 0, batch * 1000LL + i});
                writer.push(list);
                writer.write_now();
                if (write(fds[1], &batch, sizeof batch) != sizeof batch) _exit(3);
            }
        }
        close(fds[1]);
        int last = 0;
        int got = 0;
        while (last < wanted && read(fds[0], &got, sizeof got) == sizeof got) last = got;
        // Not a wait for anything: it moves the kill across the next batch.
        usleep(static_cast<useconds_t>(jitter_us));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Commits reported between the last read and the kill.
        while (read(fds[0], &got, sizeof got) == sizeof got) last = got;
        close(fds[0]);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
        return last;
    }
};

TEST_F(ArchiveCrash, EveryCommittedBatchSurvivesAKill) {
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const bool wal = round % 2 == 0;
        settings(std::string("DB_WAL=") + (wal ? "1" : "0") + "\nDB_FILE_SIZE=10\nDB_FILE_COUNT=10\n");
        const std::string folder = inst.tmp.file("crash" + std::to_string(round) + "/");
        qvCODE::qv_MkDirs(folder.c_str());
        const std::string path = folder + "ts.sqlite";
        const int last = write_and_kill(path, 1 + (round * 7) % 40, (round * 397) % 2000);
        ASSERT_GT(last, 0);
        const std::string out = python(path,
                                       "print(db.execute('PRAGMA integrity_check').fetchone()[0])\n"
                                       "print(db.execute('PRAGMA journal_mode').fetchone()[0])\n"
                                       "print(db.execute('SELECT count(*) FROM tMES').fetchone()[0])\n"
                                       "print(db.execute('SELECT count(*) FROM tMES WHERE fVL > ?', (" +
                                           std::to_string(last) + ",)).fetchone()[0])\n");
        int rows = -1;
        int beyond = -1;
        char ok[16] = {0};
        char journal[16] = {0};
        ASSERT_EQ(std::sscanf(out.c_str(), "%15s %15s %d %d", ok, journal, &rows, &beyond), 4) << out;
        EXPECT_STREQ(ok, "ok");
        EXPECT_STREQ(journal, wal ? "wal" : "delete");
        EXPECT_EQ(rows % rows_per_batch, 0) << "no half batch";
        EXPECT_GE(rows, last * rows_per_batch) << "every reported batch";
        EXPECT_LE(beyond, rows_per_batch) << "at most the batch in flight committed unreported";
    }

    // The archive itself opens the last file again, checks it and goes on.
    const std::string path = inst.tmp.file("crash23/ts.sqlite");
    make(path);
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("MES", "проверка целостности"));
    EXPECT_TRUE(lines("ERR").empty()) << ::testing::PrintToString(lines("ERR"));
    muDS v{};
    EXPECT_TRUE(archive->value_at_or_after(sig("s1"), 1000, v));
    EXPECT_EQ(v.time, 1000);
}

}  // namespace
