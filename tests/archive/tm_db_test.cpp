// The archive engine on real files: the first start, the checks of an open
// (integrity, version, crash marker), counting and the clean-up of the
// database folder, the archived files behind vLIST, the reads over it and
// the copies for the backup. Files are made and read from outside with the
// sqlite3 shell and Python's sqlite3, after the archive let go of them.
#include <gtest/gtest.h>

#include "app/tm_paths.h"
#include "tests/archive/tm_db_test_archive.h"

using tm_db_test::archive_test;

namespace {

class ArchiveFiles : public archive_test {
protected:
    std::string ts_dir() { return qvCODE::qv_PathPart(tm_path_ts_db().c_str(), 3); }
    // ts2012151430NNarh.sqlite in the status folder (or another reason).
    std::string archived(int n, const char* reason = "arh") {
        char name[64];
        std::snprintf(name, sizeof name, "ts2012151430%02d%s.sqlite", n, reason);
        return ts_dir() + name;
    }
};

TEST_F(ArchiveFiles, FirstStartInAnEmptyFolder) {
    make();
    archive->set_state_signal(sig("_DBTS"));
    ASSERT_TRUE(start());
    const std::string path = tm_path_ts_db();
    EXPECT_TRUE(logged("WAR", "БД без версии, установлена версия 5: " + path));
    EXPECT_TRUE(logged("MES", "архивов нет"));
    EXPECT_EQ(archive->state(), 1);
    EXPECT_EQ(*sig("s1")->archive_id, "1");
    EXPECT_EQ(*sig("s2")->archive_id, "2");
    EXPECT_EQ(*sig("m1")->archive_id, "") << "the measurement archive's signal";
    {
        tm_rlock l(&core->threads.lock);
        ASSERT_EQ(core->threads.threads.size(), 1u);
        EXPECT_EQ(core->threads.threads.begin()->second, "DB:ts.sqlite");
    }
    push("s1", 1, 1000);
    push("s2", 0, 2000, aBAD);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(archive->batches, 1);
    stop();
    EXPECT_TRUE(archive->is_stopped());
    EXPECT_FALSE(archive->is_open());

    EXPECT_EQ(tm_test::sqlite(path,
                              "PRAGMA user_version;\n"
                              "SELECT fID, fVR, fTP, fGR, fNM FROM tSIG ORDER BY fID;\n"
                              "SELECT fNL, fAC FROM tLOG;\n"
                              "SELECT fVR, fDT, fVL, fST FROM vMES ORDER BY fDT;\n"),
              "5\n1|s1|0|0|\n2|s2|0|3|Выключатель 2\n3|s3|0|0|\n1|1\ns1|1000|1.0|0\ns2|2000|0.0|128\n");
    EXPECT_EQ(python(path,
                     "print(db.execute('PRAGMA integrity_check').fetchone()[0])\n"
                     "print(db.execute('PRAGMA journal_mode').fetchone()[0])\n"),
              "ok\nwal\n");

    // A restart of the core a minute later: the same ids, a new run row
    // that starts then, no second check. A signal whose description changed
    // gets a new id; its old row stays.
    tm_test::sqlite(path, "UPDATE tSIG SET fNM = 'прежний' WHERE fID = 2;");
    log.clear();
    ASSERT_TRUE(clock.advance_ms(60000, 0));
    const long long restart = qvCODE::qv_NowMs();
    ASSERT_TRUE(start());
    EXPECT_FALSE(logged("MES", "проверка целостности"));
    EXPECT_EQ(*sig("s1")->archive_id, "1");
    EXPECT_EQ(*sig("s2")->archive_id, "4");
    stop();
    EXPECT_EQ(tm_test::sqlite(path, "SELECT fID FROM tSIG WHERE fVR = 's2'; SELECT fNL, fAC FROM tLOG;"),
              "2\n4\n1|1\n2|1\n");
    EXPECT_EQ(tm_test::sqlite(path, "SELECT fD1 FROM tLOG WHERE fNL = 2;"), std::to_string(restart) + "\n");
}

TEST_F(ArchiveFiles, ADamagedCurrentFileMovesAsideAndANewOneOpens) {
    const std::string path = tm_path_ts_db();
    tm_test::sqlite(path,
                    "CREATE TABLE t(x); CREATE INDEX i ON t(x);\n"
                    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n<100) "
                    "INSERT INTO t SELECT n FROM c;\n"
                    "PRAGMA writable_schema=ON;\n"
                    "UPDATE sqlite_master SET sql='CREATE INDEX i ON t(x DESC)' WHERE name='i';\n");
    make();
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("ERR", "нарушение целостности:\r\nrow 1 missing from index i"));
    const std::vector<std::string> names = files(ts_dir(), "*.sqlite");
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_TRUE(logged("ERR", "Файл БД с ошибками: " + ts_dir() + names[1]));
    EXPECT_EQ(names[0], "ts.sqlite");
    EXPECT_EQ(names[1].size(), std::string("ts240301000000err.sqlite").size());
    EXPECT_EQ(names[1].substr(names[1].size() - 10), "err.sqlite");
    EXPECT_EQ(archive->state(), 1);
    stop();
    EXPECT_EQ(tm_test::sqlite(ts_dir() + names[1], "SELECT count(*) FROM t;"), "100\n") << "kept as it was";
    EXPECT_EQ(tm_test::sqlite(path, "PRAGMA user_version; SELECT count(*) FROM tLOG;"), "5\n1\n");
}

TEST_F(ArchiveFiles, TheVersionCheckDecidesWhatBecomesOfTheCurrentFile) {
    struct row {
        const char* name;
        int version;
        int migrated;       // what the upgrade answers
        const char* moved;  // the reason of the name it moves to; "" when kept
        const char* line;   // a line it logs, "LEVEL text" with %p for the path
    };
    const std::vector<row> rows = {
        {"current", 5, 0, "", ""},
        {"without a version", 0, 0, "", "WAR БД без версии, установлена версия 5: %p"},
        {"too old to upgrade", 3, 0, "old", "ERR БД обновить версию не удалось: %p"},
        {"upgraded in place", 4, 1, "", "MES БД обновлена до версии 5: %p"},
        {"upgraded, to be archived", 4, 2, "arh", "WAR обновление версии частичное - создание новой БД"},
        {"newer than this program", 6, 0, "old", "ERR создание новой БД"},
    };
    for (size_t n = 0; n < rows.size(); ++n) {
        const row& r = rows[n];
        SCOPED_TRACE(r.name);
        const std::string folder = inst.tmp.file("v" + std::to_string(n) + "/");
        qvCODE::qv_MkDirs(folder.c_str());
        const std::string path = folder + "ts.sqlite";
        make_file(path, r.version, {1000});
        make(path);
        archive->migrate_result = r.migrated;
        ASSERT_TRUE(start());
        std::string line = r.line;
        const size_t at = line.find("%p");
        if (at != std::string::npos) line.replace(at, 2, path);
        EXPECT_TRUE(line.empty() || logged(line.substr(0, 3), line.substr(4))) << line;
        const std::vector<std::string> names = files(folder, "*.sqlite");
        muDS v{};
        const bool old_row = archive->value_at_or_before(sig("s1"), 1000, v);
        if (*r.moved) {
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[1].substr(names[1].size() - 10), std::string(r.moved) + ".sqlite");
            EXPECT_EQ(old_row, std::string(r.moved) == "arh") << "an archived upgrade stays readable";
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"ts.sqlite"});
            EXPECT_TRUE(old_row);
        }
        stop();
        EXPECT_EQ(tm_test::sqlite(path, "PRAGMA user_version;"), "5\n");
    }
}

TEST_F(ArchiveFiles, ALeftoverCrashMarkerMovesTheNamedFileAside) {
    struct row {
        const char* name;
        std::string folder;  // of the archive, below the card's database folder
        const char* marked;  // the file named in the marker
        const char* moved;   // where it is afterwards
    };
    const std::vector<row> rows = {
        {"an archived file", "ts/", "ts201215143005arh.sqlite", "ts201215143005err.sqlite"},
        {"the current file", "ts/", "ts.sqlite", "tserr.sqlite"},
        {"a folder named with arh", "arhive/ts/", "ts201215143005arh.sqlite", "ts201215143005err.sqlite"},
        {"the current file in it", "arhive/ts/", "ts.sqlite", "tserr.sqlite"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string folder = tm_path_card_db_dir() + r.folder;
        qvCODE::qv_MkDirs(folder.c_str());
        make_file(folder + r.marked, 5, {1000});
        tm_test::write_file(tm_path_dbtest(), folder + r.marked);
        make(folder + "ts.sqlite");
        ASSERT_TRUE(start());
        EXPECT_FALSE(tm_test::file_exists(tm_path_dbtest()));
        EXPECT_TRUE(tm_test::file_exists(folder + r.moved));
        EXPECT_FALSE(tm_test::file_exists(tm_path_card_db_dir() + "errive"));
        stop();
        EXPECT_EQ(tm_test::sqlite(folder + r.moved, "SELECT count(*) FROM tMES;"), "1\n");
        archive.reset();
        tm_test::remove_tree(tm_path_card_db_dir() + "arhive");
        tm_test::remove_tree(tm_path_card_db_dir() + "ts");
        qvCODE::qv_MkDirs(ts_dir().c_str());
    }

    // A marker that cannot be read is dropped.
    tm_test::write_file(tm_path_dbtest(), "");
    make();
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("ERR", "не удалось прочитать " + tm_path_dbtest()));
    EXPECT_FALSE(tm_test::file_exists(tm_path_dbtest()));
    EXPECT_EQ(files(ts_dir(), "*.sqlite"), std::vector<std::string>{"ts.sqlite"});
}

TEST_F(ArchiveFiles, TheFileCountHoldsAtStartAndAtARotation) {
    for (int n = 1; n <= 9; ++n) make_file(archived(n), 5, {1000LL * n});
    make_file(tm_path_ts_db(), 5, {});
    make();
    ASSERT_TRUE(start());
    std::vector<std::string> names = files(ts_dir(), "*arh.sqlite");
    EXPECT_EQ(names.size(), 8u) << "nine archived files and the current one at start: eight left";
    EXPECT_EQ(names.front(), "ts201215143002arh.sqlite") << "the oldest went";
    EXPECT_TRUE(logged("MES", "удален файл БД: " + archived(1)));

    make_file(archived(10), 5, {10000});
    make_file(archived(11), 5, {11000});
    {
        tm_rlock l(&archive->archive_lock());
        EXPECT_EQ(archive->rotate(tm_db::reason_arh), 1);
    }
    names = files(ts_dir(), "*arh.sqlite");
    EXPECT_EQ(names.size(), 9u) << "ten archived files and a rotation: nine left, and the new current file";
    EXPECT_EQ(names.front(), "ts201215143004arh.sqlite");
    EXPECT_EQ(names.back().substr(0, 4), "ts24") << "the rotated file is the newest";
    EXPECT_TRUE(tm_test::file_exists(tm_path_ts_db()));
    EXPECT_EQ(archive->aliases().size(), 9u);
}

TEST_F(ArchiveFiles, AFileSizeOfZeroRotatesAtEverySizeCheck) {
    settings("DB_FILE_SIZE=0\nDB_FILE_COUNT=10\n");
    make();
    ASSERT_TRUE(start());
    EXPECT_EQ(archive->page_limit(), 0);
    EXPECT_TRUE(files(ts_dir(), "*arh.sqlite").empty());
    ASSERT_TRUE(clock.advance_ms(60100));
    EXPECT_EQ(files(ts_dir(), "*arh.sqlite").size(), 1u);
    ASSERT_TRUE(clock.advance_ms(60100));
    EXPECT_EQ(files(ts_dir(), "*arh.sqlite").size(), 2u);
    EXPECT_EQ(archive->aliases().size(), 2u);
}

TEST_F(ArchiveFiles, StraysInTheDatabaseFolderGoAndNothingElse) {
    // The parameter files put the current values and the retained values in
    // the database folder, and this archive keeps its files there too.
    const std::string db_dir = tm_path_card_db_dir();
    tm_test::write_file(inst.prog + "pars_replace.json", "{\"dirs\": {\"sigs.sqlite\": \"" + db_dir +
                                                             "\", \"sigs_back.sqlite\": \"" + db_dir +
                                                             "\", \"vals.sqlite\": \"" + db_dir + "\"}}");
    tm_paths::reset();
    std::string report;
    ASSERT_TRUE(tm_load_parameters(report)) << report;
    ASSERT_EQ(tm_path_sigs_db(), db_dir + "sigs.sqlite");
    ASSERT_EQ(tm_path_vals_db(), db_dir + "vals.sqlite");
    for (const char* name : {"sigs.sqlite", "sigs_back.sqlite", "vals.sqlite", "ts201215143001arh.sqlite",
                             "ts201215143002err.sqlite", "notes.txt"})
        tm_test::write_file(db_dir + name, "");
    tm_test::write_file(db_dir + "stray.sqlite", "");
    tm_test::write_file(db_dir + "old_copy.sqlite", "");
    qvCODE::qv_MkDirs((db_dir + "dis").c_str());
    tm_test::write_file(db_dir + "dis/deep.sqlite", "");

    make(db_dir + "ts.sqlite");
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("MES", "удален файл БД: " + db_dir + "stray.sqlite"));
    EXPECT_TRUE(logged("MES", "удален файл БД: " + db_dir + "old_copy.sqlite"));
    EXPECT_EQ(
        files(db_dir, "*.sqlite"),
        (std::vector<std::string>{"sigs.sqlite", "sigs_back.sqlite", "ts.sqlite", "ts201215143001arh.sqlite",
                                  "ts201215143002err.sqlite", "vals.sqlite"}));
    EXPECT_TRUE(tm_test::file_exists(db_dir + "notes.txt"));
    EXPECT_TRUE(tm_test::file_exists(db_dir + "dis/deep.sqlite"));
    size_t deleted = 0;
    for (const std::string& l : lines("MES")) deleted += l.rfind("удален файл БД: ", 0) == 0;
    EXPECT_EQ(deleted, 2u) << ::testing::PrintToString(lines("MES"));
}

TEST_F(ArchiveFiles, OnlyArchivedFilesThatPassTheirCheckAreAttached) {
    make_file(archived(1), 5, {1000});
    make_file(archived(2), 3, {2000});
    make_file(archived(3, "err"), 5, {3000});
    make_file(archived(4, "old"), 5, {4000});
    tm_test::write_file(archived(5), "this is no database, only text of some length");
    make_file(archived(6), 0, {6000});
    make();
    ASSERT_TRUE(start());
    EXPECT_EQ(archive->aliases(),
              (std::vector<std::string>{"arh001=" + archived(1), "arh002=" + archived(6)}));
    EXPECT_TRUE(logged("MES", "архив 'arh002' : " + archived(6)));
    EXPECT_TRUE(logged("WAR", "БД устарела, версия 3: " + archived(2)));
    EXPECT_TRUE(logged("ERR", "БД обновить версию не удалось: " + archived(2)));
    EXPECT_TRUE(logged("WAR", "БД без версии, установлена версия 5: " + archived(6)));
    EXPECT_FALSE(tm_test::file_exists(tm_path_dbtest())) << "every check unmarked";

    tm_archive_query q = series("s1", 0, 100000, 100);
    EXPECT_EQ(archive->query_series(q), 0);
    std::vector<long long> times;
    for (const muDS& v : q.result) times.push_back(v.time);
    EXPECT_EQ(times, (std::vector<long long>{1000, 6000}));

    std::list<std::string> listed;
    archive->list_files(listed);
    EXPECT_EQ(listed,
              (std::list<std::string>{archived(1), archived(2), archived(5), archived(6), tm_path_ts_db()}));
    EXPECT_EQ(archive->copy_file(archived(2), inst.tmp.file("copy.sqlite"), nullptr),
              "не найден файл: " + archived(2));
}

TEST_F(ArchiveFiles, OneHundredAndTwentyOfOneHundredAndTwentyFiveFilesAreAttached) {
    settings("DB_FILE_SIZE=1\nDB_FILE_COUNT=200\n");
    const std::string body =
        "for n in range(1, 126):\n"
        "    f = sqlite3.connect('" +
        ts_dir() +
        "ts%012darh.sqlite' % n)\n"
        "    f.executescript('''" +
        std::string(tm_db_test::schema_sql) +
        "''')\n"
        "    f.execute('PRAGMA user_version = 5')\n"
        "    f.execute(\"INSERT INTO tSIG VALUES(1, 's1', 0, 0, '')\")\n"
        "    f.execute('INSERT INTO tMES VALUES(1, ?, ?, 0)', (n * 1000, n))\n"
        "    f.commit()\n"
        "    f.close()\n"
        "print('made')\n";
    ASSERT_EQ(python(inst.tmp.file("none.sqlite"), body), "made\n");
    make();
    ASSERT_TRUE(start());
    EXPECT_EQ(archive->aliases().size(), 120u);
    EXPECT_TRUE(logged("MES", "архив 'arh120' : " + ts_dir() + "ts000000000120arh.sqlite"));
    EXPECT_TRUE(lines("ERR").empty()) << ::testing::PrintToString(lines("ERR"));
    push("s1", 500, 500000);
    ASSERT_TRUE(cycle());

    tm_archive_query q = series("s1", 0, 1000000, 1000);
    EXPECT_EQ(archive->query_series(q), 0);
    ASSERT_EQ(q.result.size(), 121u) << "the current file and 120 attached ones";
    EXPECT_EQ(q.result.front().time, 1000);
    EXPECT_EQ(q.result.back().time, 500000);
    muDS v{};
    ASSERT_TRUE(archive->value_at_or_before(sig("s1"), 499999, v));
    EXPECT_EQ(v.time, 120000);
    EXPECT_EQ(v.value, 120);
}

TEST_F(ArchiveFiles, APathWithAQuoteIsBoundNotPasted) {
    const std::string folder = inst.tmp.file("it's here/");
    qvCODE::qv_MkDirs(folder.c_str());
    const std::string old = folder + "ts201215143001arh.sqlite";
    ASSERT_EQ(python(old, "db.executescript('''" + std::string(tm_db_test::schema_sql) +
                              "''')\n"
                              "db.execute('PRAGMA user_version = 5')\n"
                              "db.execute(\"INSERT INTO tSIG VALUES(1, 's1', 0, 0, '')\")\n"
                              "db.execute('INSERT INTO tMES VALUES(1, 1000, 7, 0)')\n"
                              "db.commit()\nprint('made')\n"),
              "made\n");
    make(folder + "ts.sqlite");
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("MES", "архив 'arh001' : " + old));
    muDS v{};
    ASSERT_TRUE(archive->value_at_or_after(sig("s1"), 0, v));
    EXPECT_EQ(v.value, 7);
    EXPECT_EQ(archive->copy_file(old, inst.tmp.file("copy.sqlite"), nullptr), "");
    stop();
    EXPECT_EQ(
        python(inst.tmp.file("copy.sqlite"), "print(db.execute('SELECT fVL FROM tMES').fetchone()[0])\n"),
        "7.0\n");
}

// ---- Reads ----

TEST_F(ArchiveFiles, ValuesAtOrAroundATime) {
    make_file(archived(1), 5, {1000, 2000}, 4);
    make();
    ASSERT_TRUE(start());
    push("s1", 9, 3000, aHAND);
    ASSERT_TRUE(cycle());
    struct row {
        const char* name;
        bool before;
        long long at;
        bool found;
        long long time;
        double value;
    };
    const std::vector<row> rows = {
        {"before the first row", true, 999, false, 0, 0},
        {"at the first row", true, 1000, true, 1000, 4},
        {"between rows", true, 2500, true, 2000, 4},
        {"at the newest", true, 3000, true, 3000, 9},
        {"after, before the first row", false, 999, true, 1000, 4},
        {"after, at a row", false, 2000, true, 2000, 4},
        {"after, in the current file", false, 2001, true, 3000, 9},
        {"after the newest", false, 3001, false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        muDS v{-1, 0, -1};
        const bool found = r.before ? archive->value_at_or_before(sig("s1"), r.at, v)
                                    : archive->value_at_or_after(sig("s1"), r.at, v);
        ASSERT_EQ(found, r.found);
        if (!found) continue;
        EXPECT_EQ(v.time, r.time);
        EXPECT_EQ(v.value, r.value);
        EXPECT_EQ(v.flags, r.time == 3000 ? aHAND : 0u);
    }
    muDS v{};
    EXPECT_FALSE(archive->value_at_or_before(sig("s2"), 5000, v)) << "another signal";
}

TEST_F(ArchiveFiles, ASeriesStopsAfterItsBoundAndOneRowMore) {
    std::vector<long long> old_times;
    for (int i = 0; i < 500; ++i) old_times.push_back(1000 + i);
    make_file(archived(1), 5, old_times);
    make();
    ASSERT_TRUE(start());
    for (int i = 500; i < 1000; ++i) push("s1", i, 1000 + i);
    ASSERT_TRUE(cycle());

    tm_archive_query q = series("s1", 1000, 1999, 100);
    EXPECT_EQ(archive->query_series(q), 1);
    EXPECT_EQ(q.result.size(), 101u);
    EXPECT_EQ(q.result.back().time, 1100);
    EXPECT_EQ(count("MES", "----------------------------------------"), 1);

    tm_archive_query few = series("s1", 1480, 1529, 100);
    EXPECT_EQ(archive->query_series(few), 0);
    ASSERT_EQ(few.result.size(), 50u) << "across the file boundary at 1500";
    EXPECT_EQ(few.result.front().time, 1480);
    EXPECT_EQ(few.result.back().time, 1529);
    EXPECT_EQ(few.result.back().value, 529);
}

TEST_F(ArchiveFiles, CrqLinesOnceForATimeInTwoFilesAndCutAfterAWholeLine) {
    make_file(archived(1), 5, {1000, 2000});
    make();
    ASSERT_TRUE(start());
    push("s1", 1, 2000);
    push("s1", 0, 3000, aBAD | aHAND);
    ASSERT_TRUE(cycle());

    std::string out;
    tm_crq_query q;
    q.out = &out;
    q.sig = sig("s1");
    q.from = 0;
    q.to = 10000;
    q.time_format = "%H:%M:%S.%V";
    q.limit = 1000;
    q.prefix = "K1";
    EXPECT_EQ(archive->query_crq_csv(q), 1);
    EXPECT_EQ(out, "K1,1,0,00:00:01.000\r\nK1,1,0,00:00:02.000\r\nK1,0,16385,00:00:03.000\r\n");

    out = "head\r\n";
    q.limit = 10;
    q.zone = -10800;
    EXPECT_EQ(archive->query_crq_csv(q), 1);
    EXPECT_EQ(out, "head\r\nK1,1,0,03:00:01.000\r\n") << "stops after the line that passed the limit";
}

TEST(StateCodeText, OfTheStatusFlags) {
    struct row {
        uint32_t flags;
        const char* text;
    };
    for (const row& r : std::vector<row>{{0, ",0"},
                                         {aBAD, ",1"},
                                         {aHAND, ",16384"},
                                         {aREPL, ",163840"},
                                         {aHAND | aREPL, ",49152"},
                                         {aBAD | aREPL | aOV | aUSE, ",163841"}}) {
        SCOPED_TRACE(r.flags);
        EXPECT_EQ(tm_db_state_code_text(r.flags), r.text);
    }
}

TEST_F(ArchiveFiles, ReadsOfAClosedArchiveAnswerAsOnADatabaseError) {
    make();
    muDS v{};
    EXPECT_FALSE(archive->value_at_or_before(sig("s1"), 1000, v));
    EXPECT_FALSE(archive->value_at_or_after(sig("s1"), 1000, v));
    tm_archive_query q = series("s1", 0, 0, 0);
    EXPECT_EQ(archive->query_series(q), 2);
    std::string out = "old";
    tm_crq_query crq;
    crq.out = &out;
    crq.sig = sig("s1");
    EXPECT_EQ(archive->query_crq_csv(crq), 0);
    EXPECT_EQ(out, "БД архива закрыта");
}

// ---- Copies ----

TEST_F(ArchiveFiles, CopiesOnlyTheArchivesOwnFiles) {
    make_file(archived(1), 5, {1000});
    make();
    ASSERT_TRUE(start());
    push("s1", 1, 5000);
    ASSERT_TRUE(cycle());
    const std::string target = inst.tmp.file("copy.sqlite");
    const std::string elsewhere = inst.tmp.file("elsewhere.sqlite");
    make_file(elsewhere, 5, {9000});

    EXPECT_EQ(archive->copy_file(tm_path_ts_db(), target, nullptr), "") << "the current file, online";
    EXPECT_EQ(tm_test::sqlite(target, "SELECT fDT FROM tMES;"), "5000\n");
    EXPECT_EQ(archive->copy_file(archived(1), target, nullptr), "") << "an attached one";
    EXPECT_EQ(tm_test::sqlite(target, "SELECT fDT FROM tMES;"), "1000\n");
    EXPECT_EQ(archive->copy_file(elsewhere, target, nullptr), "не найден файл: " + elsewhere);
    EXPECT_TRUE(logged("ERR", "не найден файл: " + elsewhere));

    stop();
    EXPECT_EQ(archive->copy_file(elsewhere, target, nullptr), "не найден файл: " + elsewhere)
        << "a closed archive copies no path but its own either";
    EXPECT_EQ(archive->copy_file(archived(1), target, nullptr), "") << "closed: a file copy";
    EXPECT_TRUE(qvCODE::qv_FilesEqual(archived(1).c_str(), target.c_str()));
    EXPECT_TRUE(logged("MES", "копирование " + archived(1) + " в " + target));
}

}  // namespace
