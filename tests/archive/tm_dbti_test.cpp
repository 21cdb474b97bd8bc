// The measurement archive on real files, its worker on the gated clock: the
// schema of a new file and its snapshot, the rows it writes, the limits in
// the temporary folder, the migrations, the compressions into long-term
// files by the pairwise averaging (and one that fails, and a leftover of
// one that never ended), the clean-up stamp; and its history queries:
// requests as read, the answers in chunks with descriptions and run
// intervals, the live feed, a signal watched live that is not archived, and
// a request that replaces another. Files are read from outside with the
// sqlite3 shell.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/tm_paths.h"
#include "archive/tm_dbti.h"
#include "tests/archive/tm_db_test_archive.h"

namespace {

// m1 a real measurement with a unit, m2 an integer one, free a measurement
// that is not archived, s1 a status signal of the other archive, sfree a
// status signal that is not archived.
const char* const measurement_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
    "<ref tp=\"sig\" a=\"1\" var=\"m1\" nm=\"Мощность\" sigtp=\"2\" sigpr=\"2\" un=\"МВт\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"m2\" sigtp=\"1\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"free\" sigtp=\"2\" sigpr=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"s1\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"sfree\"/>"
    "</ref></REFs>";

// The archive under test. It differs from tm_dbti in two ways: it can be pinned to a given file
// path, and it shows the short-term file count that has been worked out.
class measurement_archive : public tm_db_test::inspectable<tm_dbti> {
public:
    explicit measurement_archive(tm_queue* core, const std::string& path = "")
        : inspectable<tm_dbti>(core), fixed_path_(path) {}
    // Stops here and not in a base destructor: once this body has ended, fixed_path_ is gone and
    // virtual calls no longer reach the overrides below, so the worker must have finished by then.
    ~measurement_archive() override { stop_and_wait(); }

    int short_count() {
        // Tests call this while the worker is running, so the count is read under the archive's
        // lock.
        tm_rlock l(&lock_);
        return short_count_;
    }

protected:
    // The base goes first and the pinned path is put in afterwards, so a path set from the
    // settings does not win. apply_limits does the same for the same reason.
    void read_settings(qvCODE::qv_cfg& settings) override {
        tm_dbti::read_settings(settings);
        if (!fixed_path_.empty()) path_ = fixed_path_;
    }
    void apply_limits() override {
        tm_dbti::apply_limits();
        if (!fixed_path_.empty()) path_ = fixed_path_;
    }

private:
    // Empty means that the path tm_dbti picks is kept.
    const std::string fixed_path_;
};

// The settings written in SetUp are defaults. A test that needs others calls settings() again
// before make() and start(), and prepares its files on disk before start() too, because opening
// the archive is what rotates, compresses and deletes them.
class MeasurementArchive : public tm_db_test::archive_fixture<measurement_archive> {
protected:
    MeasurementArchive() : archive_fixture(measurement_conf) {}
    void SetUp() override {
        archive_fixture::SetUp();
        settings("DBTI_FILE_SIZE=1\nDBTI_FILE_COUNT=20\nDBTI_FILE_COUNT_SHORT=5\n");
    }

    // The result ends in a slash, so callers append a file name directly.
    std::string ti_dir() { return qvCODE::qv_PathPart(tm_path_ti_db().c_str(), 3); }
    // Without a path the script runs on the current ti.sqlite, looked up at each call, so it
    // follows a change of the database location.
    std::string sql(const std::string& script, const std::string& path = "") {
        return tm_test::sqlite(path.empty() ? tm_path_ti_db() : path, script);
    }
    // ti2012151430NNarh.sqlite in the measurement folder.
    std::string short_file(int n) {
        // The number is padded to two digits so that name order is age order: 1 gives
        // ti201215143001arh.sqlite, the oldest.
        char name[64];
        std::snprintf(name, sizeof name, "ti2012151430%02darh.sqlite", n);
        return ti_dir() + name;
    }
    // A short-term file of schema 6 with m1 as id 1 and (time, value) rows.
    void make_short(const std::string& path, const std::vector<std::pair<long long, double>>& rows) {
        // The sqlite3 shell creates a missing file but not a missing folder, and this runs before
        // the archive has been started.
        qvCODE::qv_MkDirs(qvCODE::qv_PathPart(path.c_str(), 3).c_str());
        tm_test::sqlite(path, tm_db_test::measurement_file_sql("m1", "Мощность", rows));
    }
    // Changes the signal in place, without a push. The archive meets such a value when it reads
    // the signals itself, as for the snapshot at opening or the description in a history answer.
    void set_value(const std::string& name, double value, long long time, uint32_t flags = 0) {
        tm_rlock l(&core->signal_mutex);
        sig(name)->value = muDS{value, flags, time};
    }
    // One cycle of the measurement worker.
    bool ti_cycle() { return clock.advance_ms(500); }
    // The expected code says nothing about the text by itself: a closed request gives 0 with no
    // text, while the first answer to a live request gives 0 together with its descriptions.
    std::string chunk(int expected) {
        std::string out;
        EXPECT_EQ(archive->query_view.next_history_chunk(&client, out), expected);
        return out;
    }
    // Taking the output also empties it, so two calls in a row show what each cycle added.
    std::string taken() {
        std::string out;
        EXPECT_TRUE(archive->query_view.take_output(&client, out));
        return out;
    }

    // Only the address matters: it is the key by which the query view tells its clients apart.
    const int client = 0;
};

// Each new sample is averaged with the mean so far, so later samples weigh more: 1, 2, 4 gives (1
// + 2) / 2 = 1.5, then (1.5 + 4) / 2 = 2.75, where a plain mean would be 2.33. The results are
// compared exactly, so the expected values are computed in the same order.
TEST(MeasurementAverage, ThePairwiseMeanOverAWindowFromItsFirstSample) {
    tm_ti_averager averager(60000);
    std::vector<tm_ti_averager::t_row> rows;
    tm_ti_averager::t_row closed{};
    const double a = 1, b = 2, c = 4, d = 8, e = 16;
    for (const tm_ti_averager::t_row& sample : std::vector<tm_ti_averager::t_row>{{1, 0, a, 1},
                                                                                  {1, 20000, b, 0},
                                                                                  {1, 40000, c, 128},
                                                                                  {1, 70000, d, 0},
                                                                                  {1, 130000, e, 0},
                                                                                  {2, 130000, 5, 16}}) {
        // A row comes out of add() only when a window has ended. The sample at 70 s is more than
        // 60 s after the one at 0 and so starts a window of its own.
        if (averager.add(sample, closed)) rows.push_back(closed);
    }
    // Hands over the window that is still open at the end of the input, here the one of id 2.
    // Without this call the last row would be lost; a second call finds nothing left.
    if (averager.finish(closed)) rows.push_back(closed);
    EXPECT_FALSE(averager.finish(closed));
    ASSERT_EQ(rows.size(), 3u);
    // An averaged row carries the time of the last sample in its window, not of the first.
    EXPECT_EQ(rows[0].time, 40000);
    EXPECT_EQ(rows[0].value, ((a + b) / 2 + c) / 2);
    // The flags of the samples are joined by OR, and 0x4000 marks the row as averaged.
    EXPECT_EQ(rows[0].flags, 1 | 128 | 0x4000);
    // The window includes its far edge: 130 s is exactly 60 s after 70 s and still counts, giving
    // (8 + 16) / 2 = 12.
    EXPECT_EQ(rows[1].time, 130000) << "130 s closes the window from 70 s";
    EXPECT_EQ(rows[1].value, (d + e) / 2);
    EXPECT_EQ(rows[1].flags, 0x4000);
    // A change of id separates windows even at the same time, and a lone sample does not get the
    // 0x4000 mark.
    EXPECT_EQ(rows[2].id, 2) << "a single sample stays as it was";
    EXPECT_EQ(rows[2].value, 5);
    EXPECT_EQ(rows[2].flags, 16);
}

// Covers how values are converted on the way into the file. The snapshot row of m1 shows rounding
// to its two decimals: 12.346 is stored as 12.35.
TEST_F(MeasurementArchive, ANewFileHasTheSchemaAndTheSnapshotOfTheMeasurements) {
    set_value("m1", 12.346, 1709251100000);
    // A status signal with a valid value and time, set to show that it gets neither a tSIG entry
    // nor a row in this archive.
    set_value("s1", 1, 1709251100000);
    make();
    archive->set_state_signal(sig("_DBTI"));
    ASSERT_TRUE(start());
    const std::string path = tm_path_ti_db();
    EXPECT_TRUE(logged("WAR", "БД без версии, установлена версия 6: " + path));
    EXPECT_TRUE(logged("MES", "Архив измерений 20(5) файлов по 1 Мб в " + ti_dir()));
    // NaN is stored as 0.0.
    push("m1", std::nan(""), 1709251101000);
    // Too large for a 64-bit integer, so an integer measurement is held at the largest one, read
    // back as 9.22337203685478e+18.
    push("m2", 1e20, 1709251101000);
    // The fraction is cut off, not rounded: 2.7 becomes 2.0. The flag aBAD is stored as 128.
    push("m2", 2.7, 1709251102000, aBAD);
    // Same signal and same time as the line before. This row is refused with one error, the
    // earlier one stays, and the other rows of the cycle are still stored.
    push("m2", 3, 1709251102000);
    ASSERT_TRUE(ti_cycle());
    const std::vector<std::string> errors = lines("ERR");
    ASSERT_EQ(errors.size(), 1u) << "the duplicate time";
    EXPECT_NE(errors[0].find("UNIQUE constraint failed"), std::string::npos);
    stop();
    // The LIKE test checks that the index covers fDT alone. vMESdt shows the time in UTC:
    // 1709251100000 is 100 s before 1 March 2024.
    EXPECT_EQ(sql("PRAGMA user_version;\n"
                  "SELECT fID, fVR, fTP, fGR, fNM FROM tSIG ORDER BY fID;\n"
                  "SELECT fVR, fDT, fVL, fST FROM vMES ORDER BY fDT, fVR;\n"
                  "SELECT sql LIKE '%(fDT)' FROM sqlite_master WHERE name = 'iMES_DT';\n"
                  "SELECT dtUTC FROM vMESdt ORDER BY fDT LIMIT 1;\n"),
              "6\n1|m1|2|0|Мощность\n2|m2|1|0|\nm1|1709251100000|12.35|0\nm1|1709251101000|0.0|0\n"
              "m2|1709251101000|9.22337203685478e+18|0\nm2|1709251102000|2.0|128\n1\n"
              "2024-02-29 23:58:20.000\n");
}

TEST_F(MeasurementArchive, InTheTemporaryFolderTwoShortFilesOfFiveAndThreeInAll) {
    settings("DBTI_FILE_SIZE=10\nDBTI_FILE_COUNT=20\nDBTI_FILE_COUNT_SHORT=5\n");
    // Must come before make() and start(), so that the archive opens in the temporary folder and
    // takes its tighter limits: 10 MB becomes 5, 20 files become 3, and 5 short-term files become
    // 2.
    tm_db_location_select(true);
    make();
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("MES", "Архив измерений 3(2) файлов по 5 Мб в " + ti_dir()));
    EXPECT_EQ(archive->file_count(), 3);
    EXPECT_EQ(archive->short_count(), 2);
    // The size limit turned into pages: with pages of 4096 bytes, 5 * 1024 / 4 = 1280.
    EXPECT_EQ(archive->page_limit(), 5 * 1024 / (tm_db::page_size() / 1024));
    stop();
    // The choice is not tied to the archive object, so it is set back for the tests that follow.
    tm_db_location_select(false);
}

TEST_F(MeasurementArchive, OlderVersionsAreUpgradedAndArchived) {
    // The view of version 5 has other columns.
    const std::string v5 =
        std::string(tm_db_test::tables_sql) +
        "CREATE VIEW vMES AS SELECT M.fID, S.fVR, M.fDT, M.fVL FROM tSIG S, tMES M WHERE "
        "S.fID=M.fID;\n"
        "INSERT INTO tSIG VALUES(1, 'm1', 2, 0, 'Мощность');\nINSERT INTO tMES VALUES(1, 1000, 5, 0);\n";
    // The version 3 script is the one that leaves this index out; the upgrade starts from a file
    // without it.
    const std::string index = "CREATE INDEX iMES_DT ON tMES (fDT);\n";
    const std::string tval = "CREATE TABLE tVAL (fID integer);\n";
    struct row {
        const char* name;
        std::string script;
        // The end of the name the old file is moved to: "arh" stays attached and readable, "old"
        // is set aside and not read.
        const char* moved;
        // A three-letter log level, a space, then the text; %p stands for the path of the
        // database.
        const char* line;
    };
    // Versions 3 and 5 can be upgraded. A version 4 file that lacks tVAL and a version 7 file,
    // newer than the program's 6, cannot; the archive then starts a new file and keeps the old one
    // under another name.
    const std::vector<row> rows = {
        {"version 5", v5 + index + "PRAGMA user_version = 5;\n", "arh", "MES БД обновлена до версии 6: %p"},
        {"version 3", v5 + tval + "PRAGMA user_version = 3;\n", "arh", "MES БД обновлена до версии 4: %p"},
        {"version 4 without tVAL", v5 + index + "PRAGMA user_version = 4;\n", "old", "ERR создание новой БД"},
        {"version 7", v5 + index + "PRAGMA user_version = 7;\n", "old",
         "ERR БД обновить версию не удалось: %p"},
    };
    for (size_t n = 0; n < rows.size(); ++n) {
        const row& r = rows[n];
        SCOPED_TRACE(r.name);
        // A folder for each case, so that the count of two files below covers this case alone.
        const std::string folder = inst.tmp.file("m" + std::to_string(n) + "/");
        qvCODE::qv_MkDirs(folder.c_str());
        const std::string path = folder + "ti.sqlite";
        tm_test::sqlite(path, r.script);
        make(path);
        ASSERT_TRUE(start());
        std::string line = r.line;
        const size_t at = line.find("%p");
        if (at != std::string::npos) line.replace(at, 2, path);
        EXPECT_TRUE(logged(line.substr(0, 3), line.substr(4))) << line;
        muDS v{};
        // Asked before stop(), while the old file is attached. The new ti.sqlite has no row at
        // 1000, so the answer can come only from the old one.
        const bool readable = archive->value_at_or_before(sig("m1"), 1000, v);
        stop();
        const std::vector<std::string> names = files(folder, "*.sqlite");
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        // ti.sqlite sorts first because a dot comes before the digits, so names[1] is the moved
        // file. Its last ten characters are the three letters and ".sqlite".
        EXPECT_EQ(names[1].substr(names[1].size() - 10), std::string(r.moved) + ".sqlite");
        EXPECT_EQ(readable, std::string(r.moved) == "arh") << "an upgraded file stays readable";
        if (std::string(r.moved) == "arh") {
            // The moved file ends at version 6 in both upgraded cases, although the line logged
            // for version 3 names the step to 4. Reading fTP shows that the view was replaced: the
            // old one had no such column.
            EXPECT_EQ(sql("PRAGMA user_version; SELECT fVR, fTP, fDT FROM vMES;", folder + names[1]),
                      "6\nm1|2|1000\n");
        }
        EXPECT_EQ(sql("PRAGMA user_version; SELECT count(*) FROM tMES;", path), "6\n0\n") << "a new file";
    }
}

TEST_F(MeasurementArchive, TheOldestShortFilesBecomeLongFiles) {
    settings("DBTI_FILE_SIZE=1\nDBTI_FILE_COUNT=20\nDBTI_FILE_COUNT_SHORT=3\nDBTI_PERIOD_AVG=60\n");
    // The first file holds the samples at 0, 20, 40, 70 and 130 s.
    make_short(short_file(1), {{0, 1}, {20000, 2}, {40000, 4}, {70000, 8}, {130000, 16}});
    // One sample each, 1000 s apart, so averaging leaves these times unchanged.
    for (int n = 2; n <= 6; ++n) make_short(short_file(n), {{n * 1000000LL, double(n)}});
    make();
    ASSERT_TRUE(start());
    // Six short files and a short-term count of 3: four are due.
    EXPECT_EQ(count("MES", " - сжатие данных - стоп"), 4);
    // The current ti.sqlite counts as one of the three short-term files, so two archived ones
    // stay: 6 + 1 - 3 = 4 are compressed.
    EXPECT_EQ(files(ti_dir(), "*arh.sqlite"),
              (std::vector<std::string>{"ti201215143005arh.sqlite", "ti201215143006arh.sqlite"}));
    EXPECT_EQ(files(ti_dir(), "*_long.sqlite").size(), 4u);
    EXPECT_FALSE(tm_test::file_exists(ti_dir() + "temp_short.sqlite"));
    // Long-term and short-term files alike stay attached, six in all, so the query below reads
    // across both kinds.
    EXPECT_EQ(archive->aliases().size(), 6u);
    tm_archive_query q = series("m1", 0, 10000000, 100);
    EXPECT_EQ(archive->query_series(q), 0);
    std::vector<long long> times;
    for (const muDS& v : q.result) times.push_back(v.time);
    // The first file gives the last times of its two windows, 40 s and 130 s; the others give
    // their single sample.
    EXPECT_EQ(times, (std::vector<long long>{40000, 130000, 2000000, 3000000, 4000000, 5000000, 6000000}));
    stop();
    const std::string long1 = ti_dir() + "ti201215143001arh_long.sqlite";
    // The values match the averager: 2.75 and 12.0, with 16384 being 0x4000. The signal names and
    // the run interval in tLOG are carried over as well, since history answers need them.
    EXPECT_EQ(sql("PRAGMA user_version;\nSELECT fDT, fVL, fST FROM tMES;\n"
                  "SELECT fVR FROM tSIG; SELECT fD1, fD2 FROM tLOG;\n",
                  long1),
              "6\n40000|2.75|16384\n130000|12.0|16384\nm1\n1000|2000\n");
}

TEST_F(MeasurementArchive, ACompressionThatFailsLeavesTheShortFileAttached) {
    // With a count of 1 the current file takes the only place, so the single archived file is due
    // at once.
    settings("DBTI_FILE_SIZE=1\nDBTI_FILE_COUNT=20\nDBTI_FILE_COUNT_SHORT=1\n");
    make_short(short_file(1), {{1000, 1}});
    // A folder in the long-term file's place, not empty: it cannot be made.
    qvCODE::qv_MkDirs((ti_dir() + "ti201215143001arh_long.sqlite/").c_str());
    tm_test::write_file(ti_dir() + "ti201215143001arh_long.sqlite/keep", "");
    make();
    ASSERT_TRUE(start());
    EXPECT_FALSE(lines("ERR").empty());
    // The file is back under its own name, not left as temp_short.sqlite, and still answers
    // queries through its alias.
    EXPECT_TRUE(tm_test::file_exists(short_file(1)));
    EXPECT_FALSE(tm_test::file_exists(ti_dir() + "temp_short.sqlite"));
    EXPECT_EQ(archive->aliases(), std::vector<std::string>{"arh001=" + short_file(1)});
    muDS v{};
    EXPECT_TRUE(archive->value_at_or_after(sig("m1"), 0, v));
    EXPECT_EQ(v.time, 1000);
}

TEST_F(MeasurementArchive, ALeftoverOfAnUnfinishedCompressionIsRestoredFirst) {
    settings("DBTI_FILE_SIZE=1\nDBTI_FILE_COUNT=20\nDBTI_FILE_COUNT_SHORT=1\n");
    const std::string temp = ti_dir() + "temp_short.sqlite";
    make_short(temp, {{500, 5}});
    // Last written at 2024-01-02 03:04:05 local time.
    std::tm t{};
    // Years count from 1900 and months from 0, so this is January 2024. tm_isdst of -1 lets mktime
    // work out summer time itself.
    t.tm_year = 124;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    t.tm_isdst = -1;
    const utimbuf when{std::mktime(&t), std::mktime(&t)};
    // Must follow make_short, since writing the file would set a new change time. The restored
    // name is built from this time: ti240102030405arh.sqlite.
    ASSERT_EQ(utime(temp.c_str(), &when), 0);
    make_short(short_file(1), {{1000, 1}});
    make();
    ASSERT_TRUE(start());
    EXPECT_TRUE(
        logged("WAR", "восстановлен краткосрочный архив ТИ: " + ti_dir() + "ti240102030405arh.sqlite"));
    // Restored, not overwritten: it stays a short-term file till the next
    // rotation, and the file that was due is compressed.
    EXPECT_EQ(
        files(ti_dir(), "*.sqlite"),
        (std::vector<std::string>{"ti.sqlite", "ti201215143001arh_long.sqlite", "ti240102030405arh.sqlite"}));
    muDS v{};
    ASSERT_TRUE(archive->value_at_or_after(sig("m1"), 0, v));
    EXPECT_EQ(v.time, 500) << "kept";
}

TEST_F(MeasurementArchive, ACleanUpPassStampsTheCore) {
    // Three archived files and the current one make four against a limit of 3, so the oldest is
    // deleted. The short-term count of 5 keeps compression out of this test.
    settings("DBTI_FILE_SIZE=1\nDBTI_FILE_COUNT=3\nDBTI_FILE_COUNT_SHORT=5\n");
    for (int n = 1; n <= 3; ++n) make_short(short_file(n), {{n * 1000LL, 1}});
    make();
    EXPECT_EQ(archive->cleanup_stamp(), 0);
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("MES", "удален файл БД: " + short_file(1)));
    // Equality is exact because the clock moves only when a test advances it.
    EXPECT_EQ(archive->cleanup_stamp(), qvCODE::qv_NowMs());
}

// ---- History requests ----

TEST(HistoryRequest, AsRead) {
    // A request reads "limit;start;end;names", with the names separated by commas. Each case
    // checks just the fields it is about.
    struct row {
        const char* name;
        const char* text;
        std::function<void(const tm_history_request&)> check;
    };
    // The limit is held between 10 and 10000, and text that is no number gives 10.
    const std::vector<row> rows = {
        {"limit below", "5;;;m1", [](const tm_history_request& r) { EXPECT_EQ(r.limit, 10); }},
        {"limit above", "20000;;;m1", [](const tm_history_request& r) { EXPECT_EQ(r.limit, 10000); }},
        {"limit of letters", "abc;;;m1", [](const tm_history_request& r) { EXPECT_EQ(r.limit, 10); }},
        {"both times", "100;1000;2000;m1",
         [](const tm_history_request& r) {
             EXPECT_TRUE(r.has_start && r.has_end);
             EXPECT_EQ(r.start, 1000);
             EXPECT_EQ(r.end, 2000);
         }},
        {"a duration back", "100;3600000;;m1",
         [](const tm_history_request& r) {
             EXPECT_TRUE(r.has_start);
             EXPECT_FALSE(r.has_end);
         }},
        {"times that are no numbers", "100;12a;x;m1",
         [](const tm_history_request& r) {
             // "12a" is refused as a whole, not read as 12.
             EXPECT_FALSE(r.has_start);
             EXPECT_FALSE(r.has_end);
         }},
        {"names cleaned", "100;;; m1, 'm2',,;x",
         [](const tm_history_request& r) {
             // Blanks, quotes and empty names are dropped. Only the first three semicolons
             // separate fields; a later one stays in the name.
             EXPECT_EQ(r.names, (std::vector<std::string>{"m1", "m2", ";x"}));
         }},
        {"no names", "100;;;", [](const tm_history_request& r) { EXPECT_TRUE(r.names.empty()); }},
        {"nothing", "", [](const tm_history_request& r) { EXPECT_TRUE(r.names.empty()); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(tm_parse_history_request(r.text));
    }
}

class MeasurementHistory : public MeasurementArchive {
protected:
    // An archived file with m1 at 1000 to 12000 s and the current file with
    // m1 at 12000 (again) to 25000 s: 25 distinct rows.
    void SetUp() override {
        MeasurementArchive::SetUp();
        std::vector<std::pair<long long, double>> old;
        for (int i = 1; i <= 12; ++i) old.push_back({i * 1000LL, double(i)});
        make_short(short_file(1), old);
        // Older than an hour when the tests run.
        set_value("m1", 7.5, 1709240000000);
        make();
        // The snapshot also stores m1 = 7.5 at 1709240000000 in the current file. The requests
        // below that compare rows have an end time, which keeps it out of their answers.
        ASSERT_TRUE(start());
        // 12000 is written again here, so both files hold it; an answer must give it once.
        for (int i = 12; i <= 25; ++i) push("m1", i, i * 1000LL);
        ASSERT_TRUE(ti_cycle());
        for (int i = 1; i <= 25; ++i) {
            // The form of a history row: name, type, time, value, flags, closed by "#".
            row_at[i * 1000LL] = "m1;2;" + std::to_string(i * 1000) + ";" + std::to_string(i) + ".0;0#";
        }
    }
    std::string rows_of(int first, int last) {
        std::string out;
        for (int i = first; i <= last; ++i) out += row_at.at(i * 1000LL);
        return out;
    }
    // Shows the signal's current value, 7.5, and not the last archived one: the pushes in SetUp do
    // not change it.
    std::string m1_description() { return "INF;2;1709240000000;7.5;0;m1;Мощность;1;1;МВт#"; }

    std::map<long long, std::string> row_at;
};

TEST_F(MeasurementHistory, AnAnswerOldestFirstWithDescriptionsAndRunIntervals) {
    // An unknown name next to a known one is passed over without failing the request.
    ASSERT_EQ(archive->query_view.query_history(&client, "100;;30000;m1,unknown"), 1);
    EXPECT_EQ(chunk(1), rows_of(1, 25) + m1_description() + "INF;LOG;1000;2000;1#")
        << "12000 from two files once, then the descriptions and the run of the old file";
    EXPECT_EQ(chunk(0), "") << "complete: the request is closed";

    // Limits.
    ASSERT_EQ(archive->query_view.query_history(&client, "5;;30000;m1"), 1);
    // The limit of 5 is raised to 10. It keeps the newest rows, 16 to 25, yet they still come
    // oldest first.
    EXPECT_EQ(chunk(1).substr(0, rows_of(16, 25).size()), rows_of(16, 25)) << "the newest 10";
    ASSERT_EQ(archive->query_view.query_history(&client, "100;3000;5000;m1"), 1);
    // Both bounds belong to the range: 3000 to 5000 gives three rows.
    EXPECT_EQ(chunk(1).substr(0, rows_of(3, 5).size()), rows_of(3, 5));
    ASSERT_EQ(archive->query_view.query_history(&client, "100;;500;m1"), 1);
    // With no rows a lone "#" takes their place ahead of the descriptions.
    EXPECT_EQ(chunk(1).substr(0, 1 + m1_description().size()), "#" + m1_description()) << "no rows";

    EXPECT_EQ(archive->query_view.query_history(&client, "100;;;"), 0) << "no names";
    // Unlike an empty list of names, a list with only unknown ones is accepted.
    EXPECT_EQ(archive->query_view.query_history(&client, "100;;;unknown"), 1);
}

TEST_F(MeasurementHistory, ALiveRequestFeedsTheSignalsItNamed) {
    // A start without an end is a length of time back from now, here one hour, and it keeps the
    // request open as a live feed.
    ASSERT_EQ(archive->query_view.query_history(&client, "100;3600000;;m1,free,sfree"), 1);
    // The last hour of now (2024) holds none of the old rows.
    std::string out = chunk(0);
    EXPECT_EQ(out.rfind("#" + m1_description() + "INF;2;", 0), 0u) << out;
    EXPECT_NE(out.find(";free;;0;1;#"), std::string::npos) << "not archived: 0";
    // An empty archive_id marks a measurement that is watched live but not stored. It differs from
    // nullptr, which means no marker at all.
    EXPECT_EQ(sig("free")->archive_id ? *sig("free")->archive_id : std::string("none"), "");
    EXPECT_EQ(sig("sfree")->archive_id, nullptr) << "a status signal gets no marker";

    const long long now = qvCODE::qv_NowMs();
    push("m1", 26, now);
    push("free", 3.14159, now);
    ASSERT_TRUE(ti_cycle());
    // The line begins with the time of the cycle, 500 ms after now, since that is how far
    // ti_cycle() moves the clock. The value of free is cut to its one decimal.
    EXPECT_EQ(taken(), "INF;" + std::to_string(now + 500) + "#m1;2;" + std::to_string(now) + ";26;0#free;2;" +
                           std::to_string(now) + ";3.1;0#");
    ASSERT_TRUE(ti_cycle());
    EXPECT_EQ(taken(), "INF;" + std::to_string(now + 1000) + "#") << "every cycle";

    // A request with an end replaces the live one.
    ASSERT_EQ(archive->query_view.query_history(&client, "100;;2000;m2"), 1);
    chunk(1);
    // m1 was in the replaced request, so this push must not show up; the time line goes on,
    // because the client is still known.
    push("m1", 27, now + 1000);
    ASSERT_TRUE(ti_cycle());
    EXPECT_EQ(taken(), "INF;" + std::to_string(now + 1500) + "#") << "no live lines any more";
    archive->query_view.remove_client(&client);
    std::string none = "kept";
    // For a removed client the call fails and leaves the caller's string as it was.
    EXPECT_FALSE(archive->query_view.take_output(&client, none));
    EXPECT_EQ(none, "kept");
    stop();
    // The marker stays and is no archive id at the next open either.
    ASSERT_TRUE(start());
    // An empty marker taken for a real id would let rows of free into the file, which the counts
    // below rule out.
    EXPECT_EQ(*sig("free")->archive_id, "");
    stop();
    EXPECT_EQ(
        sql("SELECT count(*) FROM vMES WHERE fVR = 'free'; SELECT count(*) FROM tSIG WHERE fVR = 'free';"),
        "0\n0\n");
}

TEST_F(MeasurementHistory, ARequestOnAClosedArchiveOrAFailedQueryAnswersZero) {
    {
        // The worker uses the same connection, so the view is dropped under the archive's lock.
        tm_rlock l(&archive->archive_lock());
        archive->db().exec("DROP VIEW vLOG");
    }
    EXPECT_EQ(archive->query_view.query_history(&client, "100;;;m1"), 0);
    EXPECT_NE(lines("ERR").back().find("no such table: vLOG"), std::string::npos);
    // The failed request leaves nothing behind that a later call could go on reading.
    EXPECT_EQ(chunk(0), "") << "no cursor left";
    stop();
    EXPECT_EQ(archive->query_view.query_history(&client, "100;;;m1"), 0);
}

}  // namespace
