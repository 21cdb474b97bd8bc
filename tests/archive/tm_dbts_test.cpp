// The status archive on real files, its worker on the gated clock: the
// schema of a new file and its snapshot, the rows with their users, the
// duplicates, the start and stop events after a kill and after a stop, the
// migrations, the limits in the temporary folder, the free space; and its
// web queries: event requests as read and as answered over the whole
// archive, the notifications, the acknowledgements and their JSON, and the
// clients' waiting texts. Files are read from outside with the sqlite3
// shell and Python's sqlite3 once the archive let go of them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "app/tm_paths.h"
#include "archive/tm_dbts.h"
#include "tests/archive/tm_db_test_archive.h"

namespace {

// TS1 has a class, a group and a description; TU1 is a command; m1 belongs
// to the measurement archive; plain is not archived.
const char* const status_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
    "<ref tp=\"sigClass\" a=\"1\" clnm=\"sost\" cltp=\"Положение\" cltxt0=\"откл\" cltxt1=\"вкл\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"TS1\" nm=\"Выключатель 1\" gr=\"2\" cl=\"sost\" db=\"1\"/>"
    "<ref tp=\"vol\" a=\"1\" var=\"KRU\"><ref tp=\"sig\" a=\"1\" var=\"A1\" db=\"1\"/></ref>"
    "<ref tp=\"sig\" a=\"1\" var=\"KRUx1\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"TU1\" nm=\"Команда\" sigcmd=\"1\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"m1\" sigtp=\"2\" sigpr=\"2\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"plain\"/>"
    "</ref></REFs>";

// The status archive with a path of the test's choice when given.
class status_archive : public tm_db_test::inspectable<tm_dbts> {
public:
    // An empty path leaves both overrides below with the path the base class chose; any other path
    // is put back after each of them.
    explicit status_archive(tm_queue* core, const std::string& path = "")
        : inspectable<tm_dbts>(core), fixed_path_(path) {}
    // The worker has to end here: once this destructor has run, fixed_path_ and the two overrides
    // that read it are gone, and the base destructor would stop the worker too late.
    ~status_archive() override { stop_and_wait(); }

    using tm_dbts::publish_disk_free;

protected:
    // The base runs first, so a path it takes from the settings is overwritten by the test's own
    // and not the other way round.
    void read_settings(qvCODE::qv_cfg& settings) override {
        tm_dbts::read_settings(settings);
        if (!fixed_path_.empty()) path_ = fixed_path_;
    }
    // The same order as in read_settings(): the limits are applied by the base, then the fixed
    // path is restored in case that step chose another folder.
    void apply_limits() override {
        tm_dbts::apply_limits();
        if (!fixed_path_.empty()) path_ = fixed_path_;
    }

private:
    const std::string fixed_path_;
};

class StatusArchive : public tm_db_test::archive_fixture<status_archive> {
protected:
    StatusArchive() : archive_fixture(status_conf) {}

    // A new status archive that takes its users from the core.
    status_archive& make_status(const std::string& path = "") {
        make(path);
        // Hands over the address, not a copy, so user records that a test adds after start() still
        // reach the rows. It is set before start(), because each new archive object begins without
        // it.
        archive->set_user_actions(&core->user_actions);
        return *archive;
    }
    // The result keeps its closing slash; callers append a bare file name to it.
    std::string ts_dir() { return qvCODE::qv_PathPart(tm_path_ts_db().c_str(), 3); }
    // Runs the script on the current file unless another path is given. The text comes back as the
    // shell prints it, columns parted by "|" and with a newline after each row, which the expected
    // strings include.
    std::string sql(const std::string& script, const std::string& path = "") {
        return tm_test::sqlite(path.empty() ? tm_path_ts_db() : path, script);
    }
    // Changes the signal in place under the signal lock and queues no update. Such a value gets
    // into the file through the snapshot taken at the start, whereas push() goes through the
    // queue.
    void set_value(const std::string& name, double value, long long time, uint32_t flags = 0) {
        tm_rlock l(&core->signal_mutex);
        sig(name)->value = muDS{value, flags, time};
    }
    std::string events(const std::string& request) {
        // The filler shows up in a comparison if the query reports success without setting its
        // answer, even where the expected answer is empty.
        std::string out = "untouched";
        EXPECT_EQ(archive->query_view.query_events(&client, request, out), 1) << request;
        return out;
    }
    std::string taken() {
        // Starts empty because take_output() returns true and leaves the string alone when the
        // client is known but nothing waits; the result is then "".
        std::string out;
        EXPECT_TRUE(archive->query_view.take_output(&client, out));
        return out;
    }

    // A writer process of the test's own opens the current file, writes one
    // batch at wall_ms and is killed: its run segment stays unfinished.
    void write_and_die(long long wall_ms) {
        // Built before the fork, so the child works on its own copy. The parent's object is never
        // opened and is simply destroyed at the end of the function.
        status_archive writer(core.get());
        // Text still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        // The pipe tells the parent when the batch is in the file. A kill before that could leave
        // a run with no batch, and the times the test expects would not hold.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Only the calling thread lives on in the child, so the child opens and writes through
        // direct calls and starts no worker. It leaves by _exit(), which runs no destructors and
        // none of the parent's test code.
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            qvCODE::qv_cfg cfg(tm_path_all_cfg().c_str());
            if (!writer.open_here(cfg)) _exit(2);
            // Set after the file is opened: the run begins at the clock's old time and its last
            // batch falls at wall_ms. The child changes its own copy of the clock; the parent's
            // stays where it was.
            clock.set_wall_ms(wall_ms);
            tm_upd_list list;
            tm_upd_list_push(list, sig("TS1"), muDS{1, 0, wall_ms});
            writer.push(list);
            writer.write_now();
            const char done = 1;
            if (write(fds[1], &done, 1) != 1) _exit(3);
            // pause() returns after a handled signal, hence the loop; the child must still be
            // alive when SIGKILL comes, or it would not count as killed.
            for (;;) pause();
        }
        // With the parent's copy of the write end closed, a child that exits early gives end of
        // file and read() returns 0. Left open, that copy would keep read() waiting for ever.
        close(fds[1]);
        char done = 0;
        EXPECT_EQ(read(fds[0], &done, 1), 1);
        close(fds[0]);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that gave up by itself fails here, and the printed status tells where: _exit(2)
        // reads as 512 on Linux, _exit(3) as 768.
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
    }

    // A client is known by the address of this member; its value plays no part, which is why a
    // second client elsewhere may also be 0.
    const int client = 0;
};

TEST(StatusValueText, AsTheRowsStoreIt) {
    struct row {
        const char* name;
        int precision;
        double value;
        const char* text;
    };
    // With precision 0 the value is cut to a 64-bit integer: 1.7 gives 1, 1e20 stops at the
    // largest integer, NaN and infinity give 0. With decimals it is rounded, trailing zeros go and
    // the point stays, so 3.0 gives "3.". -0.25 is exact in binary, thus a true tie: rounding half
    // to even would give -0.2.
    const std::vector<row> rows = {
        {"a whole number keeps its point", 2, 3.0, "3."},
        {"a half", 2, 2.5, "2.5"},
        {"rounded half away from zero", 1, -0.25, "-0.3"},
        {"a status value", 0, 1, "1"},
        {"truncated towards zero", 0, 1.7, "1"},
        {"negative, truncated", 0, -1.7, "-1"},
        {"beyond 32 bits", 0, 3e12, "3000000000000"},
        {"saturated", 0, 1e20, "9223372036854775807"},
        {"saturated below", 0, -1e20, "-9223372036854775808"},
        {"NaN", 0, std::nan(""), "0"},
        {"NaN with decimals", 2, std::nan(""), "0."},
        {"infinity", 0, HUGE_VAL, "0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_dbts::format_value(r.precision, r.value), r.text);
    }
}

TEST_F(StatusArchive, ANewFileHasTheSchemaTheEventsAndTheSnapshot) {
    // TS1 and KRU_A1 have values; KRUx1 and TU1 never had one; m1 is the
    // measurement archive's.
    set_value("TS1", 1, 1709251100123);
    set_value("KRU_A1", 0, 1709251100005, aBAD);
    // m1 gets a value on purpose: its absence from tSIG and vMES below then shows that it was left
    // out for its archive, not for want of a value.
    set_value("m1", 5, 1709251100000);
    make_status();
    archive->set_state_signal(sig("_DBTS"));
    ASSERT_TRUE(start());
    const std::string path = tm_path_ts_db();
    EXPECT_TRUE(logged("WAR", "БД без версии, установлена версия 5: " + path));
    EXPECT_TRUE(logged("MES", "Архив событий 10 файлов по 1 Мб в " + ts_dir()));
    EXPECT_EQ(archive->state(), 1);
    // The file is read by other programs from here on, so the archive must have closed it first.
    stop();

    // The last query looks into the stored CREATE text; the automatic indexes of primary keys have
    // none and drop out. Signals are numbered from 1 in the byte order of their names, not in the
    // order of the configuration: "_" sorts before "x", so KRU_A1 comes before KRUx1. The server's
    // own events use negative numbers, which is why other tests filter on fID > 0.
    EXPECT_EQ(sql("PRAGMA user_version;\n"
                  "SELECT fUI, fUN FROM tUSER;\n"
                  "SELECT fID, fVR, fTP, fGR, fNM FROM tSIG ORDER BY fID;\n"
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tMES' AND sql "
                  "LIKE '%fDT desc%';\n"),
              "5\n0|\n-3|STOP|31|3|ТМ-сервер: СТОП\n-2|WORK|31|1|ТМ-сервер: аварийная остановка\n"
              "-1|START|31|3|ТМ-сервер: старт\n1|KRU_A1|0|0|\n2|KRUx1|0|0|\n3|TS1|0|2|Выключатель 1\n"
              "4|TU1|0|0|Команда\niMES_DT\n");
    // The start time is not known beforehand, so it is read from the run's segment and must equal
    // the time of the START row. The shell's newline is cut off before it is put into the expected
    // text.
    const std::string run_start = sql("SELECT fD1 FROM tLOG;");
    EXPECT_EQ(sql("SELECT fVR, fDT, fVL, fST, fUN FROM vMES ORDER BY fDT, fID;"),
              "KRU_A1|1709251100005|0.0|128|\nTS1|1709251100123|1.0|0|\nSTART|" +
                  run_start.substr(0, run_start.size() - 1) + "|1.0|0|\n");
    // Checks that the view turns milliseconds into UTC text and keeps leading zeros: 1709251100005
    // is 23:58:20 on the leap day plus 5 ms, shown as .005.
    EXPECT_EQ(python(path,
                     "for r in db.execute('SELECT dtUTC, fVR FROM vMESdt WHERE fID > 0 ORDER BY fDT'):\n"
                     "    print(r[0], r[1])\n"),
              "2024-02-29 23:58:20.005 KRU_A1\n2024-02-29 23:58:20.123 TS1\n");
}

TEST_F(StatusArchive, RowsCarryTheirUsersAndADuplicateTimeIsRefused) {
    make_status();
    ASSERT_TRUE(start());
    // A record names the user of a row only when signal and time both agree. ivanov at 7000 fits
    // the row of TS1; petrov at 7001 fits none, and KRU_A1 at 7000 stays without a user although
    // the time is the same.
    core->user_actions.add(sig("TS1"), "ivanov", 7000);
    core->user_actions.add(sig("TS1"), "petrov", 7001);
    push("TS1", 1, 7000);
    push("KRU_A1", 1, 7000);
    push("TS1", 0, 8000);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(core->user_actions.count, 1u) << "the record that found no row stays";
    core->user_actions.add(sig("KRU_A1"), "ivanov", 9000);
    // Two values of one signal at one time: the key (fID, fDT) takes the first, 0 with its user,
    // and refuses the second. The row at 9000 read back below still holds 0.0.
    push("KRU_A1", 0, 9000);
    push("KRU_A1", 1, 9000);
    ASSERT_TRUE(cycle());
    const std::vector<std::string> errors = lines("ERR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("UNIQUE constraint failed: tMES.fID, tMES.fDT"), std::string::npos) << errors[0];
    EXPECT_EQ(archive->state(), 1) << "a duplicate is no database error";

    // An empty identifier (a signal watched live, kept by no archive) is no
    // row and no error.
    *sig("KRUx1")->archive_id = "";
    // Still exactly one error after this cycle, the one from the duplicate above.
    push("KRUx1", 1, 9500);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(lines("ERR").size(), 1u);
    stop();
    // fCV holds the number of the user, with 0 for the empty name. petrov is missing from tUSER
    // because a user gets a number only when a row needs it.
    EXPECT_EQ(
        sql("SELECT S.fVR, M.fDT, M.fVL, M.fCV, U.fUN FROM tMES M JOIN tSIG S ON S.fID = M.fID JOIN tUSER U "
            "ON U.fUI = M.fCV WHERE M.fID > 0 ORDER BY M.fDT, S.fVR;\n"
            "SELECT fUI, fUN FROM tUSER ORDER BY fUI;"),
        "KRU_A1|7000|1.0|0|\nTS1|7000|1.0|1|ivanov\nTS1|8000|0.0|0|\nKRU_A1|9000|0.0|1|ivanov\n0|\n1|"
        "ivanov\n");
}

TEST_F(StatusArchive, QueuedValuesThatRepeatTheSnapshotAreDroppedSilently) {
    set_value("TS1", 1, 5000);
    make_status();
    // Queued before the start, so the worker meets this value after the snapshot has already
    // written TS1 at 5000. Without the check for repeats the insert would break the key (fID, fDT)
    // and log an error; the value at 6000 is newer and is kept.
    push("TS1", 1, 5000);
    push("TS1", 0, 6000);
    ASSERT_TRUE(start());
    EXPECT_TRUE(lines("ERR").empty()) << ::testing::PrintToString(lines("ERR"));
    stop();
    EXPECT_EQ(sql("SELECT fDT, fVL FROM tMES WHERE fID > 0 ORDER BY fDT;"), "5000|1.0\n6000|0.0\n");
}

TEST_F(StatusArchive, AKillLeavesWorkAndStartAStopLeavesStop) {
    const long long t0 = qvCODE::qv_NowMs();
    write_and_die(t0 + 5000);
    // Leaves a gap after the killed run, whose last batch is at t0 + 5000, so that the next run
    // starts at t0 + 60000 or later and the events sort without ties.
    clock.advance_ms(60000, 0);
    make_status();
    ASSERT_TRUE(start());
    ASSERT_TRUE(clock.advance_ms(30000));
    stop();
    clock.advance_ms(60000, 0);
    ASSERT_TRUE(start());
    stop();

    // Each segment starts with START; the killed one ends with WORK at its
    // last batch, the stopped one with STOP; the running one has no end yet.
    struct segment {
        long long from, to;
        // Read from fAC: 1 after an orderly stop, 0 for a run that was killed.
        int orderly;
    };
    std::vector<segment> runs;
    std::istringstream log(sql("SELECT fD1, fD2, fAC FROM tLOG ORDER BY fNL;"));
    for (std::string line; std::getline(log, line);) {
        segment r{};
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld|%lld|%d", &r.from, &r.to, &r.orderly), 3) << line;
        runs.push_back(r);
    }
    ASSERT_EQ(runs.size(), 3u);
    // The two times of the killed run are compared exactly, since the test set both; the later
    // runs are only bounded from below.
    EXPECT_EQ(runs[0].from, t0);
    EXPECT_EQ(runs[0].to, t0 + 5000);
    EXPECT_EQ(runs[0].orderly, 0);
    EXPECT_GE(runs[1].from, t0 + 60000);
    EXPECT_EQ(runs[1].orderly, 1);
    EXPECT_GE(runs[2].from, runs[1].to + 60000);
    const std::string begun = "|START|ТМ-сервер: старт\n";
    // The third run was stopped too, yet the expected text ends with its START: the closing event
    // of a run, WORK or STOP, shows up only once a later run has begun in the same file.
    EXPECT_EQ(sql("SELECT fDT, fVR, fNM FROM vMES WHERE fID < 0 ORDER BY fDT, fID;"),
              std::to_string(runs[0].from) + begun + std::to_string(runs[0].to) +
                  "|WORK|ТМ-сервер: аварийная остановка\n" + std::to_string(runs[1].from) + begun +
                  std::to_string(runs[1].to) + "|STOP|ТМ-сервер: СТОП\n" + std::to_string(runs[2].from) +
                  begun);
}

TEST_F(StatusArchive, MigrationsFromVersionsThreeAndFour) {
    // The tables of version 5 without the index, and tVAL where it belongs.
    const std::string tables =
        "CREATE TABLE tLOG ( fNL integer NOT NULL, fD1 integer NOT NULL, fD2 integer NOT NULL, "
        "fAC integer NOT NULL, PRIMARY KEY( fNL) );\n"
        "CREATE TABLE tSIG ( fID integer NOT NULL, fVR VARCHAR(100) NOT NULL, fTP integer NOT NULL, "
        "fGR integer NOT NULL, fNM varchar(100) NOT NULL, PRIMARY KEY( fID) );\n"
        "CREATE TABLE tUSER ( fUI integer NOT NULL, fUN VARCHAR(30) NOT NULL, PRIMARY KEY( fUI, fUN) );\n"
        "CREATE TABLE tMES ( fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, "
        "fST integer NOT NULL, fCV integer NOT NULL, PRIMARY KEY( fID, fDT) );\n"
        "INSERT INTO tUSER VALUES(0, '');\nINSERT INTO tSIG VALUES(1, 'TS1', 0, 2, 'Выключатель 1');\n"
        "INSERT INTO tMES VALUES(1, 1000, 1, 0, 0);\n";
    // The step from version 4 to 5 drops this table, so a script without it makes that step fail.
    const std::string tval = "CREATE TABLE tVAL (fID integer);\n";
    // The step from version 3 to 4 creates this index; a version 3 file that already has it makes
    // that step fail on the existing name.
    const std::string index = "CREATE INDEX iMES_DT ON tMES (fDT desc);\n";
    struct row {
        const char* name;
        std::string script;
        const char* moved;  // the reason the file moves away with, "" when kept
        std::vector<std::string> logged;
    };
    // Two ways out: the file is upgraded in place and keeps its rows, or a step fails, the file is
    // moved aside and a new one is created. "%p" in the log texts stands for the path, known only
    // inside the loop.
    const std::vector<row> rows = {
        {"version 3",
         tables + tval + "PRAGMA user_version = 3;\n",
         "",
         {"WAR БД устарела, версия 3: %p", "MES БД обновлена до версии 4: %p",
          "MES БД обновлена до версии 5: %p"}},
        {"version 4",
         tables + index + tval + "PRAGMA user_version = 4;\n",
         "",
         {"MES БД обновлена до версии 5: %p"}},
        {"version 4 without tVAL",
         tables + index + "PRAGMA user_version = 4;\n",
         "old",
         {"ERR exec()\n%p\n SQL error: (1) no such table: tVAL\nDROP TABLE tVAL", "ERR создание новой БД"}},
        {"version 3 with its index",
         tables + index + tval + "PRAGMA user_version = 3;\n",
         "old",
         {"ERR БД обновить версию не удалось: %p"}},
        {"version 2",
         tables + index + "PRAGMA user_version = 2;\n",
         "old",
         {"ERR БД обновить версию не удалось: %p"}},
    };
    for (size_t n = 0; n < rows.size(); ++n) {
        const row& r = rows[n];
        SCOPED_TRACE(r.name);
        // One folder for each row, so the listing below counts only the files this row produced.
        const std::string folder = inst.tmp.file("m" + std::to_string(n) + "/");
        qvCODE::qv_MkDirs(folder.c_str());
        const std::string path = folder + "ts.sqlite";
        tm_test::sqlite(path, r.script);
        make_status(path);
        ASSERT_TRUE(start());
        // Taken by value because the placeholders are replaced in it. The first three characters
        // are the log level, the text begins at the fifth; the inner loop handles a text that
        // names the path more than once.
        for (std::string line : r.logged) {
            for (size_t at; (at = line.find("%p")) != std::string::npos;) line.replace(at, 2, path);
            EXPECT_TRUE(logged(line.substr(0, 3), line.substr(4))) << line << "\n"
                                                                   << ::testing::PrintToString(lines("ERR"));
        }
        stop();
        const std::vector<std::string> names = files(folder, "*.sqlite");
        // Holds for kept and for new files alike: version 5, the index there and tVAL gone.
        // group_concat puts the names found into one line.
        EXPECT_EQ(
            sql("PRAGMA user_version; SELECT group_concat(name) FROM sqlite_master WHERE name IN ('tVAL', "
                "'iMES_DT');",
                path),
            "5\niMES_DT\n");
        if (*r.moved) {
            ASSERT_EQ(names.size(), 2u);
            // Ten characters are the length of "old.sqlite", the reason followed by the extension.
            EXPECT_EQ(names[1].substr(names[1].size() - 10), "old.sqlite");
            EXPECT_EQ(sql("SELECT count(*) FROM tMES WHERE fID > 0;", path), "0\n") << "a new file";
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"ts.sqlite"});
            // The row at 1000 written by the script came through the upgrade, with the empty name
            // of user 0.
            EXPECT_EQ(sql("SELECT fVR, fDT, fUN FROM vMES WHERE fID > 0;", path), "TS1|1000|\n");
        }
    }
}

TEST_F(StatusArchive, InTheTemporaryFolderTenFilesOfTenBecomeTwoOfFive) {
    settings("DB_FILE_SIZE=10\nDB_FILE_COUNT=10\n");
    // The choice of folder outlives the archive object, so it is made before the archive is
    // created and taken back at the end; otherwise later tests would run in the temporary folder.
    tm_db_location_select(true);
    make_status();
    archive->set_state_signal(sig("_DBTS"));
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged("MES", "Архив событий 2 файлов по 5 Мб в " + ts_dir()));
    EXPECT_EQ(archive->file_count(), 2);
    // The limit in pages is the file size in KiB divided by the page size in KiB: with pages of
    // 4096 bytes, 5120 / 4 = 1280.
    EXPECT_EQ(archive->page_limit(), 5 * 1024 / (tm_db::page_size() / 1024));
    std::vector<double> shown;
    // Other signals may have been pushed during the start as well, so only those of _DBTS are
    // collected.
    for (const tUPD& u : core->take_pushed()) {
        if (u.sig == sig("_DBTS")) shown.push_back(u.value.value);
    }
    EXPECT_EQ(shown, std::vector<double>{0}) << "open, but in the temporary folder";
    stop();
    // WAL is the one journal mode that SQLite stores in the file; a fresh connection that reports
    // "delete" shows that the file was not left in it.
    EXPECT_EQ(python(tm_path_ts_db(), "print(db.execute('PRAGMA journal_mode').fetchone()[0])\n"),
              "delete\n");
    tm_db_location_select(false);
}

TEST_F(StatusArchive, FreeSpaceIsPublishedByWholeMebibytesThatChange) {
    make_status();
    archive->set_disk_free_signal(sig("_DB_DISK_FREE"));
    // Throws away what was pushed so far, so each call of published() sees only its own result.
    core->take_pushed();
    const long long mib = 1024 * 1024;
    const auto published = [&](long long bytes) {
        archive->publish_disk_free(bytes);
        std::vector<double> out;
        for (const tUPD& u : core->take_pushed()) {
            EXPECT_EQ(u.sig, sig("_DB_DISK_FREE"));
            out.push_back(u.value.value);
        }
        return out;
    };
    // Bytes are cut to whole MiB, not rounded: 100.4 and 100.9 both count as 100, and only the
    // first is pushed. Each value is compared with the one published last, so 100.5 after 99 is
    // news again.
    EXPECT_EQ(published(mib * 1004 / 10), std::vector<double>{100});
    EXPECT_TRUE(published(mib * 1009 / 10).empty()) << "still 100 MiB";
    EXPECT_TRUE(published(mib * 100).empty());
    EXPECT_EQ(published(mib * 99), std::vector<double>{99});
    EXPECT_EQ(published(mib * 100 + mib / 2), std::vector<double>{100});
}

// ---- Event requests ----

const long long now = 1709251200000;

TEST(EventRequest, AsRead) {
    struct row {
        const char* name;
        const char* text;
        std::function<void(const tm_event_request&)> check;
    };
    // Ten fields parted by ";": version, limit, from, to, groups, types, classes, status mask,
    // names, users. The limit is held between 10 and 1000, and text without leading digits ends at
    // the lower bound. Fields that are missing or empty set no filter.
    const std::vector<row> rows = {
        {"the whole request", "1;5;;;;;;;;",
         [](const tm_event_request& r) {
             EXPECT_TRUE(r.version_ok);
             EXPECT_EQ(r.limit, 10);
             EXPECT_FALSE(r.has_from);
             // An absent end time becomes the "now" handed to the parser, which keeps the result
             // independent of the real clock.
             EXPECT_EQ(r.to, now);
             EXPECT_FALSE(r.post_filters());
         }},
        {"another version", "2;100", [](const tm_event_request& r) { EXPECT_FALSE(r.version_ok); }},
        {"no version", "", [](const tm_event_request& r) { EXPECT_FALSE(r.version_ok); }},
        {"limit above", "1;20000", [](const tm_event_request& r) { EXPECT_EQ(r.limit, 1000); }},
        {"limit of letters", "1;abc", [](const tm_event_request& r) { EXPECT_EQ(r.limit, 10); }},
        {"limit with leading digits", "1;250x", [](const tm_event_request& r) { EXPECT_EQ(r.limit, 250); }},
        {"from and to", "1;10;1709250000000;1709251000000",
         [](const tm_event_request& r) {
             EXPECT_TRUE(r.has_from);
             EXPECT_EQ(r.from, 1709250000000);
             EXPECT_EQ(r.to, 1709251000000);
         }},
        {"times that do not print back", "1;10;0123;12a",
         [](const tm_event_request& r) {
             // A time counts only if printing the parsed number gives the same text: 0123 would
             // print as 123 and 12a as 12, so both are treated as absent.
             EXPECT_FALSE(r.has_from);
             EXPECT_EQ(r.to, now);
         }},
        {"a zero from, a time beyond 64 bits", "1;10;0;99999999999999999999",
         [](const tm_event_request& r) {
             EXPECT_FALSE(r.has_from);
             EXPECT_EQ(r.to, now);
         }},
        {"groups and types", "1;10;;;1 3,x5;0,1",
         [](const tm_event_request& r) {
             // Each number n sets bit n: 1 and 3 give 2 + 8 = 0xA. Blanks and commas both
             // separate, and the first item that is no number ends the list. Numbers wrap at 32,
             // so 33 sets bit 1 and -1 sets bit 31.
             EXPECT_EQ(r.groups, 0xAu) << "the list stops at x5";
             EXPECT_EQ(r.types, 0x3u);
             EXPECT_TRUE(r.post_filters());
         }},
        {"numbers modulo 32", "1;10;;;33,-1",
         [](const tm_event_request& r) { EXPECT_EQ(r.groups, 0x80000002u); }},
        {"classes", "1;10;;;;;sost,_,",
         [](const tm_event_request& r) {
             // "_" stands for the empty class, which lets a request ask for signals without one.
             EXPECT_EQ(r.classes, (std::set<std::string>{"", "sost"}));
         }},
        {"status mask", "1;10;;;;;;128", [](const tm_event_request& r) { EXPECT_EQ(r.status, 128u); }},
        {"names whole and as prefix", "1;10;;;;;;;TS1, 'KRU_',,",
         [](const tm_event_request& r) {
             // Blanks, quotes and empty items fall away; a trailing "_" makes the item a prefix,
             // and the "_" remains part of it.
             EXPECT_EQ(r.names, std::vector<std::string>{"TS1"});
             EXPECT_EQ(r.prefixes, std::vector<std::string>{"KRU_"});
         }},
        {"a refused character drops the names", "1;10;;;;;;;TS1=1",
         [](const tm_event_request& r) {
             // One refused character empties the whole list, not just its item. An empty list is
             // no filter, so such a request lists every name.
             EXPECT_TRUE(r.names.empty());
             EXPECT_TRUE(r.prefixes.empty());
         }},
        {"users", "1;10;;;;;;;;ivanov,petrov",
         [](const tm_event_request& r) {
             EXPECT_EQ(r.users, (std::vector<std::string>{"ivanov", "petrov"}));
         }},
        {"the last field runs to the end", "1;10;;;;;;;;ivanov;petrov",
         [](const tm_event_request& r) { EXPECT_TRUE(r.users.empty()) << "\";\" is refused"; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(tm_parse_event_request(r.text, now));
    }
}

TEST(EventRequest, NamesAndUsersAreBoundAndPrefixesMatchLiterally) {
    qvCODE::qvdb_params params;
    // The type filter "0" has no condition in the SQL; it is applied to the rows afterwards. Since
    // that can discard rows, the query reads more than was asked for: the limit of 100 becomes
    // LIMIT 1000.
    const std::string sql =
        tm_event_query(tm_parse_event_request("1;100;1000;2000;;0;;128;TS1,a%_,KRU_;ivanov", 0), params);
    EXPECT_EQ(
        sql,
        "SELECT fVR, fTP, fGR, fNM, fDT, fVL, fST, fUN FROM vLIST WHERE fDT <= 2000 AND fDT >= 1000 AND "
        "(fVR IN (?) OR fVR LIKE ? ESCAPE '\\' OR fVR LIKE ? ESCAPE '\\') AND fUN IN (?) AND (fST & 128) <> "
        "0 AND (fST & 256) = 0 ORDER BY fDT DESC LIMIT 1000");
    std::vector<std::string> texts;
    for (const auto& p : params) texts.push_back(p.text);
    // The values stand in the order of the question marks. "%" and "_" from the request are
    // escaped so that they match only themselves; the last "%" is the wildcard that makes a
    // prefix.
    EXPECT_EQ(texts, (std::vector<std::string>{"TS1", "a\\%\\_%", "KRU\\_%", "ivanov"}));
}

class StatusQueries : public StatusArchive {
protected:
    // An archived file with older rows (a signal gone since, a row of
    // another type, an acknowledgement) and a current file written by the
    // worker: KRU_A1 invalid at 5000, KRUx1 at 6000 to 6009, TS1 by ivanov at
    // 7000, the command TU1 at 8000, and TS1 reported at every update at
    // 9000 (never listed).
    void SetUp() override {
        StatusArchive::SetUp();
        make_status();
        // This short run only creates a file with the right schema, which is then renamed and
        // filled to serve as the archived one.
        ASSERT_TRUE(start());
        stop();
        const std::string old = ts_dir() + "ts201215143001arh.sqlite";
        ASSERT_EQ(std::rename(tm_path_ts_db().c_str(), old.c_str()), 0);
        // The number of TS1 was given out by the archive, so it is looked up; fTP = 0 is needed
        // because a second TS1 of type 30 has just been added. User numbers belong to their file:
        // 1 is petrov in this one.
        sql("INSERT INTO tSIG VALUES(10, 'OLD1', 0, 0, 'Старый');\n"
            "INSERT INTO tSIG VALUES(11, 'X5', 5, 1, 'Пятый');\n"
            "INSERT INTO tSIG VALUES(12, 'TS1', 30, 0, '');\n"
            "INSERT INTO tUSER VALUES(1, 'petrov');\n"
            "INSERT INTO tMES SELECT fID, 1000, 1, 0, 0 FROM tSIG WHERE fVR = 'TS1' AND fTP = 0;\n"
            "INSERT INTO tMES VALUES(10, 2000, 1, 0, 0);\n"
            "INSERT INTO tMES VALUES(11, 3000, 7, 0, 0);\n"
            "INSERT INTO tMES VALUES(12, 4000, 0, 0, 1);\n",
            old);

        make_status();
        ASSERT_TRUE(start());
        // Proves that the renamed file was found and attached; without it the older rows would be
        // missing from the answers for a reason the tests could not show.
        ASSERT_EQ(archive->aliases().size(), 1u);
        core->user_actions.add(sig("TS1"), "ivanov", 7000);
        push("KRU_A1", 0, 5000, aBAD);
        for (int i = 0; i < 10; ++i) push("KRUx1", 1, 6000 + i);
        push("TS1", 1, 7000);
        push("TU1", 1, 8000);
        push("TS1", 0, 9000, aFORCE);
        ASSERT_TRUE(cycle());

        // Fields: name, type, group, description, time, value, status, user, class. OLD1 at 2000
        // has no line because it is not listed. X5, of a type of its own, comes with empty type,
        // group and description. The acknowledgement takes its description from the live signal,
        // as its own row has none, and TU1 is shown as type 1 although tSIG stores 0.
        line_at = {
            {1000, "TS1;0;2;Выключатель 1;1000;1.0;0;;sost#"},       {3000, "X5;;;;3000;7.0;0;;#"},
            {4000, "TS1;30;0;Выключатель 1;4000;0.0;0;petrov;#"},    {5000, "KRU_A1;0;0;;5000;0.0;128;;#"},
            {7000, "TS1;0;2;Выключатель 1;7000;1.0;0;ivanov;sost#"}, {8000, "TU1;1;0;Команда;8000;1.0;0;;#"}};
        for (int i = 0; i < 10; ++i)
            line_at[6000 + i] = "KRUx1;0;0;;" + std::to_string(6000 + i) + ";1.0;0;;#";
    }
    // The lines of those times, in that order.
    std::string lines_of(const std::vector<long long>& times) {
        std::string out;
        // at() throws for a time without a line, so a wrong time in a table cannot pass as an
        // empty text.
        for (long long t : times) out += line_at.at(t);
        return out;
    }
    std::vector<long long> kru_x(int first = 0) {
        std::vector<long long> out;
        for (int i = first; i < 10; ++i) out.push_back(6000 + i);
        return out;
    }
    static std::vector<long long> join(std::vector<long long> a, const std::vector<long long>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::map<long long, std::string> line_at;
};

TEST_F(StatusQueries, EventsOldestFirstFromTheWholeArchive) {
    struct row {
        const char* name;
        const char* request;
        std::vector<long long> times;
    };
    // X5 at 3000 passes every group, type and class filter, as those apply only to types the
    // server knows, but not the filters on status, name and user. A limit of 5 is raised to 10:
    // the eight rows 6002 to 6009 plus 7000 and 8000, picked from the newest end and then listed
    // oldest first.
    const std::vector<row> rows = {
        {"every row to 9999", "1;1000;;9999;;;;;;",
         join(join({1000, 3000, 4000, 5000}, kru_x()), {7000, 8000})},
        {"limit 5 reads the newest 10", "1;5;;9999;;;;;;", join(kru_x(2), {7000, 8000})},
        {"types 0 and 1: no acknowledgements, other types stay", "1;100;;9999;;0,1;;;;",
         join(join({1000, 3000, 5000}, kru_x()), {7000, 8000})},
        {"type 1: the command", "1;100;;9999;;1;;;;", {3000, 8000}},
        {"group 2", "1;100;;9999;2;;;;;", {1000, 3000, 7000}},
        {"class sost", "1;100;;9999;;;sost;;;", {1000, 3000, 7000}},
        {"no class", "1;100;;9999;;;_;;;", join(join({3000, 4000, 5000}, kru_x()), {8000})},
        {"status 128", "1;100;;9999;;;;128;;", {5000}},
        {"a name and a prefix with a literal _", "1;100;;9999;;;;;TS1,KRU_;", {1000, 4000, 5000, 7000}},
        {"a refused character: every name", "1;100;;9999;;;;;TS1=1;",
         join(join({1000, 3000, 4000, 5000}, kru_x()), {7000, 8000})},
        {"a user", "1;100;;9999;;;;;;ivanov", {7000}},
        {"another user", "1;100;;9999;;;;;;petrov", {4000}},
        {"from and to", "1;100;6005;7000;;;;;;", join(kru_x(5), {7000})},
        {"nothing", "1;100;;999;;;;;;", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string expected = lines_of(r.times);
        // An answer without rows is a lone "#", not an empty text.
        EXPECT_EQ(events(r.request), expected.empty() ? "#" : expected);
    }
    // The server's events of both files, after the rows.
    const std::string starts = events("1;100;10000;;;;;;;");
    // One START for each of the two files. The first run has no STOP here, because no later run
    // began in its file.
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '#'), 2) << starts;
    EXPECT_EQ(starts.rfind("START;31;3;ТМ-сервер: старт;", 0), 0u) << starts;
}

TEST_F(StatusQueries, ClientsGetEveryWrittenRowTillTheyGo) {
    std::string out = "kept";
    EXPECT_FALSE(archive->query_view.take_output(&client, out));
    EXPECT_EQ(out, "kept") << "no entry yet";
    // The request is refused but still registers the client, as the next take_output() shows by
    // returning true.
    EXPECT_EQ(events("2;100"), "") << "another version lists nothing";
    EXPECT_TRUE(archive->query_view.take_output(&client, out));
    EXPECT_EQ(out, "kept") << "nothing waits";
    push("TS1", 0, 9500);
    push("KRU_A1", 1, 9600, aFORCE);
    push("TU1", 0, 9700, aHAND | aREPL);
    ASSERT_TRUE(cycle());
    // The row at 9600 is left out because it carries aFORCE; aHAND and aREPL together print as 48.
    // Values sent as they are written read "0", while answers read back from the file say "0.0".
    EXPECT_EQ(taken(), "TS1;0;2;Выключатель 1;9500;0;0;;sost#TU1;1;0;Команда;9700;0;48;;#");
    EXPECT_EQ(taken(), "") << "taken once";

    archive->query_view.remove_client(&client);
    push("TS1", 1, 9800);
    ASSERT_TRUE(cycle());
    EXPECT_FALSE(archive->query_view.take_output(&client, out));
}

TEST_F(StatusQueries, AClientThatTakesNothingIsDroppedAtItsCap) {
    events("1;10;;;;;;;;");
    const int other = 0;
    std::string out;
    archive->query_view.query_events(&other, "1;10;;;;;;;;", out);
    const std::string mib(1024 * 1024, 'x');
    // Four pieces come to exactly 4194304 bytes, which is still allowed: the other client can take
    // them all. The fifth goes past the cap for the client that took nothing, while the other
    // holds 1 MiB again.
    for (int i = 0; i < 4; ++i) archive->query_view.append_to_all(mib);
    ASSERT_TRUE(archive->query_view.take_output(&other, out));
    archive->query_view.append_to_all(mib);
    EXPECT_FALSE(archive->query_view.take_output(&client, out)) << "past 4 MiB";
    EXPECT_TRUE(logged("WAR", "веб-клиент не забирает данные, клиент отключен (4194304 байт)"));
    EXPECT_TRUE(archive->query_view.take_output(&other, out));
    EXPECT_EQ(out, mib) << "the client that took its text goes on";
}

// ---- Acknowledgements ----

TEST_F(StatusArchive, AcknowledgementsAndTheLastOfEachName) {
    make_status();
    std::string json = "kept";
    EXPECT_EQ(archive->query_view.write_ack("TS1", "ivanov"), 0) << "closed";
    EXPECT_FALSE(archive->query_view.last_acks_json("ivanov", json));
    ASSERT_TRUE(start());
    // Registers the client, so that the acknowledgements written below also wait for it and can be
    // taken at the end.
    events("1;10;;;;;;;;");

    const long long t1 = qvCODE::qv_NowMs();
    EXPECT_EQ(archive->query_view.write_ack("cvitALL", "ivanov"), 1);
    // Two acknowledgements of one name need different times, since (fID, fDT) is the key; the step
    // also tells the last one from the first.
    clock.advance_ms(5, 0);
    EXPECT_EQ(archive->query_view.write_ack("cvitALL", "ivanov"), 1);
    clock.advance_ms(5, 0);
    EXPECT_EQ(archive->query_view.write_ack("TS1", "ivanov"), 1);
    // The three refused names hold a field separator, a quote and a control character. They must
    // leave no row and no text for the clients, which the comparisons below confirm.
    EXPECT_EQ(archive->query_view.write_ack("TS1;x", "ivanov"), 0);
    EXPECT_EQ(archive->query_view.write_ack("a\"b", "ivanov"), 0);
    EXPECT_EQ(archive->query_view.write_ack("a\x01", "ivanov"), 0);
    EXPECT_EQ(count("WAR", "квитирование отклонено, недопустимое имя: \"TS1;x\""), 1);

    ASSERT_TRUE(archive->query_view.last_acks_json("ivanov", json));
    // One entry for each name with its latest time, newest first: TS1 at t1 + 10, then cvitALL at
    // t1 + 5, the earlier one at t1 being dropped.
    const std::string expected =
        "[[\"TS1\"," + std::to_string(t1 + 10) + "],[\"cvitALL\"," + std::to_string(t1 + 5) + "]]";
    EXPECT_EQ(json, expected);
    ASSERT_TRUE(archive->query_view.last_acks_json("nobody", json));
    // cvitALL is listed even for a user without acknowledgements, with 0 as its time.
    EXPECT_EQ(json, "[[\"cvitALL\",0]]");
    EXPECT_EQ(taken(), "cvitALL;30;0;Общее квитирование;" + std::to_string(t1) +
                           ";;;ivanov;;#cvitALL;30;0;Общее квитирование;" + std::to_string(t1 + 5) +
                           ";;;ivanov;;#TS1;30;0;Выключатель 1;" + std::to_string(t1 + 10) + ";;;ivanov;;#");

    // A name no signal has, from a file of an older program, is escaped.
    {
        // The worker is running and uses the same connection, so the insert is done under the
        // archive's lock.
        tm_rlock l(&archive->archive_lock());
        archive->db().exec(
            "INSERT INTO tSIG VALUES(90, 'a\"b\\c' || char(1), 30, 0, '');"
            "INSERT INTO tMES VALUES(90, 1000, 0, 0, (SELECT fUI FROM tUSER WHERE fUN = 'ivanov'));");
    }
    ASSERT_TRUE(archive->query_view.last_acks_json("ivanov", json));
    EXPECT_EQ(json.substr(json.rfind(",[")), ",[\"a\\\"b\\\\c\\u0001\",1000]]");
    stop();
    // The acknowledgement rows of TS1 share its name but not its id.
    const std::string id = *sig("TS1")->archive_id;
    ASSERT_TRUE(start());
    // At a start the signals get their numbers from tSIG by name; taking the row of type 30 here
    // would file the values of TS1 among its acknowledgements.
    EXPECT_EQ(*sig("TS1")->archive_id, id);
    stop();
    EXPECT_EQ(sql("SELECT fID > 0, fVR, fTP, fGR, fNM FROM tSIG WHERE fTP = 30 ORDER BY fID;\n"
                  "SELECT count(*) FROM vMES WHERE fVR = 'cvitALL' AND fUN = 'ivanov';"),
              "1|cvitALL|30|0|Общее квитирование\n1|TS1|30|0|\n1|a\"b\\c\x01|30|0|\n2\n");
}

}  // namespace
