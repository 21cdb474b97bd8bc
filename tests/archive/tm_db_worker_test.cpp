// The archive's worker thread on the gated clock, cycle by cycle: the state
// it publishes, the keep-alive, a database error and the rotation after it,
// the failed reopenings that move the archive to the temporary folder and
// then end it, the queue while no worker runs, a stop during a copy, the
// size and disk checks and their token, and the clean-up of a full disk.
#include <gtest/gtest.h>

#include "app/tm_paths.h"
#include "tests/archive/tm_db_test_archive.h"

using tm_db_test::archive_test;

namespace {

class ArchiveWorker : public archive_test {
protected:
    // The values handed to the core's signal since the last call.
    std::vector<double> published(const std::string& name) {
        std::vector<double> out;
        for (const tUPD& u : core->take_pushed()) {
            if (u.sig->name == name) out.push_back(u.value.value);
        }
        return out;
    }
    std::string ts_dir() { return qvCODE::qv_PathPart(tm_path_ts_db().c_str(), 3); }
    void push_one(double value, long long time) {
        tm_upd_list list;
        tm_upd_list_push(list, sig("s1"), muDS{value, 0, time});
        archive->push(list);
        EXPECT_TRUE(list.empty()) << "taken";
    }
};

TEST_F(ArchiveWorker, TheStateIsPublishedWhenItChanges) {
    make();
    archive->set_state_signal(sig("_DBTS"));
    ASSERT_TRUE(start());
    EXPECT_EQ(published("_DBTS"), std::vector<double>{1});
    archive->set_state(1);
    EXPECT_TRUE(published("_DBTS").empty()) << "an unchanged state publishes nothing";
    archive->set_state(0);
    archive->set_state(1);
    EXPECT_EQ(published("_DBTS"), (std::vector<double>{0, 1}));

    tm_db_location_select(true);
    archive->set_state(0);
    archive->set_state(1);
    EXPECT_EQ(published("_DBTS"), (std::vector<double>{0, 0})) << "in the temporary folder it shows 0";
    EXPECT_EQ(archive->state(), 1);
    tm_db_location_select(false);
}

TEST_F(ArchiveWorker, KeepAliveQueriesOnceEveryTwoHundredEmptyCycles) {
    // Never opened: the query the keep-alive runs fails, which shows when it runs.
    make();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 1; i < 200; ++i) ASSERT_NO_THROW(archive->keep_alive()) << i;
        EXPECT_THROW(archive->keep_alive(), qvCODE::qvdb_exception);
    }
}

TEST_F(ArchiveWorker, ADatabaseErrorRotatesTheFileAndWritingGoesOn) {
    make();
    ASSERT_TRUE(start());
    push_one(1, 1000);
    ASSERT_TRUE(cycle());
    archive->fail_batches = 1;
    push_one(2, 2000);
    ASSERT_TRUE(cycle());
    EXPECT_TRUE(logged("ERR", "test: disk I/O error"));
    EXPECT_EQ(archive->state(), 1) << "rotated and reopened in the same cycle";
    push_one(3, 3000);
    ASSERT_TRUE(cycle());
    stop();
    const std::vector<std::string> names = files(ts_dir(), "*.sqlite");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].substr(names[1].size() - 10), "err.sqlite");
    EXPECT_EQ(tm_test::sqlite(ts_dir() + names[1], "SELECT fDT FROM tMES; SELECT fAC FROM tLOG;"),
              "1000\n1\n");
    EXPECT_EQ(tm_test::sqlite(tm_path_ts_db(), "SELECT fDT FROM tMES; SELECT fAC FROM tLOG;"), "3000\n1\n");
}

TEST_F(ArchiveWorker, ElevenFailedReopeningsMoveToTheTemporaryFolderThenEndTheWorker) {
    make();
    ASSERT_TRUE(start());
    const std::string card_path = tm_path_ts_db();
    archive->fail_opens = 1000;
    archive->fail_batches = 1;
    push_one(1, 1000);
    // The failed batch and ten more cycles fail on the card.
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(cycle()) << i;
    EXPECT_EQ(count("WAR", "инициализация временной БД"), 1);
    EXPECT_TRUE(tm_db_in_temp());
    EXPECT_NE(tm_path_ts_db(), card_path);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cycle()) << i;
    EXPECT_FALSE(logged("ERR", "не удалось создать временную БД"));
    ASSERT_TRUE(clock.advance_ms(100, 0));
    qvCODE::qv_ThreadWaitAll(&core->threads, 0, 10000);
    EXPECT_EQ(count("ERR", "не удалось создать временную БД"), 1);
    EXPECT_FALSE(archive->is_stopped()) << "ended on its own";
    EXPECT_FALSE(archive->is_open());

    // Nothing takes the queue now: values are left to CALC, with one line.
    for (int i = 0; i < 3; ++i) {
        tm_upd_list list;
        tm_upd_list_push(list, sig("s1"), muDS{1, 0, 5000 + i});
        archive->push(list);
        EXPECT_EQ(list.size(), 1u);
    }
    EXPECT_EQ(count("WAR", "архив не работает: новые значения не сохраняются"), 1);

    // The next start of the core starts it again, in the temporary folder.
    archive->request_stop();
    archive->fail_opens = 0;
    ASSERT_TRUE(start());
    push_one(6, 6000);
    ASSERT_TRUE(cycle());
    muDS v{};
    ASSERT_TRUE(archive->value_at_or_before(sig("s1"), 10000, v));
    EXPECT_EQ(v.time, 6000);
    EXPECT_EQ(qvCODE::qv_PathPart(archive->path().c_str(), 3),
              qvCODE::qv_PathPart(tm_path_ts_db().c_str(), 3));
    stop();
    tm_db_location_select(false);
}

TEST_F(ArchiveWorker, AStartThatOpensNothingRunsNoWorker) {
    make();
    archive->fail_opens = 2;
    qvCODE::qv_cfg cfg(tm_path_all_cfg().c_str());
    archive->start(cfg);
    EXPECT_TRUE(logged("WAR", "инициализация временной БД на старте"));
    EXPECT_FALSE(archive->is_open());
    EXPECT_FALSE(archive->is_stopped());
    EXPECT_EQ(archive->state(), 0);
    {
        tm_rlock l(&core->threads.lock);
        EXPECT_TRUE(core->threads.threads.empty());
    }
    tm_upd_list list;
    tm_upd_list_push(list, sig("s1"), muDS{1, 0, 1000});
    archive->push(list);
    EXPECT_EQ(list.size(), 1u);
    tm_db_location_select(false);
}

// Stops the archive from inside the copy, while the copy holds its lock.
struct stop_in_copy : qvCODE::i_backupdb_progress {
    void progress(int, int) override {
        if (calls++) return;
        archive->request_stop();
        woke = clock->advance_ms(100, 0);
    }
    tm_db_test::test_archive* archive;
    tm_test::gated_clock* clock;
    int calls = 0;
    bool woke = false;
};

TEST_F(ArchiveWorker, AStopDuringACopyWaitsForItThenWritesAndEnds) {
    make();
    ASSERT_TRUE(start());
    push_one(1, 1000);
    stop_in_copy during;
    during.archive = archive.get();
    during.clock = &clock;
    const std::string target = inst.tmp.file("copy.sqlite");
    EXPECT_EQ(archive->copy_file(tm_path_ts_db(), target, &during), "");
    EXPECT_TRUE(during.woke);
    qvCODE::qv_ThreadWaitAll(&core->threads, 0, 10000);
    EXPECT_FALSE(archive->is_open());
    EXPECT_EQ(tm_test::sqlite(target, "SELECT count(*) FROM tMES; SELECT fAC FROM tLOG;"), "0\n0\n")
        << "copied before the worker went on";
    EXPECT_EQ(tm_test::sqlite(tm_path_ts_db(), "SELECT fDT FROM tMES; SELECT fAC FROM tLOG;"), "1000\n1\n");
}

TEST_F(ArchiveWorker, ADueCheckWaitsWhileTheOtherArchiveHoldsTheToken) {
    make();
    ASSERT_TRUE(start());
    EXPECT_EQ(archive->free_published, 1) << "at start";
    EXPECT_GT(archive->last_free, 0);
    ASSERT_TRUE(archive->take_disk_token());
    // Every cycle still sleeps: the advance would fail on a worker that spins.
    ASSERT_TRUE(clock.advance_ms(60100));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle());
    EXPECT_EQ(archive->free_published, 1);
    archive->give_disk_token();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(archive->free_published, 2);
    ASSERT_TRUE(clock.advance_ms(60100));
    EXPECT_EQ(archive->free_published, 3) << "and every 60 s after";
}

TEST_F(ArchiveWorker, ALowDiskLosesTheOldestFileAtEachCheck) {
    // Files so large that no disk holds two and a half of them.
    settings("DB_FILE_SIZE=2000000\nDB_FILE_COUNT=10\n");
    for (int n = 1; n <= 3; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "ts2012151430%02darh.sqlite", n);
        make_file(ts_dir() + name, 5, {1000LL * n});
    }
    make();
    ASSERT_TRUE(start());
    EXPECT_EQ(archive->aliases().size(), 3u);
    for (size_t left = 2;; --left) {
        SCOPED_TRACE(left);
        ASSERT_TRUE(clock.advance_ms(60100));
        EXPECT_EQ(files(ts_dir(), "*arh.sqlite").size(), left);
        EXPECT_EQ(archive->aliases().size(), left) << "reopened with what is left";
        if (left == 0) break;
    }
    EXPECT_EQ(count("WAR", "чистка диска"), 3);
    EXPECT_TRUE(logged("MES", "удален файл БД: " + ts_dir() + "ts201215143001arh.sqlite"));
    ASSERT_TRUE(clock.advance_ms(60100));
    EXPECT_TRUE(tm_test::file_exists(tm_path_ts_db())) << "the current file stays";
    EXPECT_TRUE(archive->is_open());
}

}  // namespace
