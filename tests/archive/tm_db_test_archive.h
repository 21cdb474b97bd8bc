// The archive engine under test: a small concrete archive that stands in for
// the status archive's schema (a value table tMES and its view vMES over the
// common tables), with switches that make its opens and batches fail, and a
// fixture that runs it in a fresh installation on the gated clock, with its
// log lines at hand and helpers that make and read archive files from
// outside the program (the sqlite3 shell, Python's sqlite3).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/tm_db.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_sqlite.h"

namespace tm_db_test {

// The tables of the files the tests make: tLOG, tSIG and the four columns
// of the measurement archive's tMES.
#define TM_DB_TEST_TABLES                                                                         \
    "CREATE TABLE tLOG ( fNL integer NOT NULL, fD1 integer NOT NULL, fD2 integer NOT NULL, "      \
    "fAC integer NOT NULL, PRIMARY KEY( fNL) );\n"                                                \
    "CREATE TABLE tSIG ( fID integer NOT NULL, fVR VARCHAR(100) NOT NULL, fTP integer NOT NULL, " \
    "fGR integer NOT NULL, fNM varchar(100) NOT NULL, PRIMARY KEY( fID) );\n"                     \
    "CREATE TABLE tMES ( fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, "       \
    "fST integer NOT NULL, PRIMARY KEY( fID, fDT) );\n"
#define TM_DB_TEST_VIEW                                                                              \
    "CREATE VIEW vMES AS SELECT M.fID, S.fVR, S.fTP, M.fDT, M.fVL, M.fST FROM tSIG S, tMES M WHERE " \
    "S.fID=M.fID;\n"

inline const char* const tables_sql = TM_DB_TEST_TABLES;
// The schema of the stand-in archive (version 5), and of the measurement
// archive (version 6, its index in addition).
inline const char* const schema_sql = TM_DB_TEST_TABLES TM_DB_TEST_VIEW;
inline const char* const schema6_sql =
    TM_DB_TEST_TABLES "CREATE INDEX iMES_DT ON tMES (fDT);\n" TM_DB_TEST_VIEW;

// A measurement-archive file of version 6 as the sqlite3 shell makes it: one
// signal of kind 2 as id 1, one run from 1000 to 2000 and (time, value) rows.
inline std::string measurement_file_sql(const std::string& signal, const std::string& caption,
                                        const std::vector<std::pair<long long, double>>& rows) {
    std::string sql = std::string(schema6_sql) + "PRAGMA user_version = 6;\nINSERT INTO tSIG VALUES(1, '" +
                      signal + "', 2, 0, '" + caption + "');\nINSERT INTO tLOG VALUES(1, 1000, 2000, 1);\n";
    for (const auto& r : rows)
        sql += "INSERT INTO tMES VALUES(1, " + std::to_string(r.first) + ", " + std::to_string(r.second) +
               ", 0);\n";
    return sql;
}

// What the tests see of an archive (Base: tm_db or an archive derived from
// it) beyond its interface, for the test thread or a process of its own.
template <class Base>
class inspectable : public Base {
public:
    using Base::Base;

    // What start does up to the open, without a worker: for a process of
    // the test's own that writes as the worker would. True when open.
    bool open_here(qvCODE::qv_cfg& settings) {
        tm_rlock l(&this->lock_);
        this->stopped_ = false;
        this->read_settings(settings);
        this->prefix_ = qvCODE::qv_PathPart(this->path_.c_str(), 4);
        this->set_log_prefix("SQL (" + this->prefix_ + "): ");
        this->after_rotate();
        this->open_ = this->open_current(true) != 0;
        return this->open_;
    }
    // The archive lock, for a test that acts as the worker would.
    tm_rmutex& archive_lock() { return this->lock_; }
    // Writes the queue now, as one cycle of the worker does.
    void write_now() {
        tm_rlock l(&this->lock_);
        this->write_pending();
    }
    bool is_open() {
        tm_rlock l(&this->lock_);
        return this->open_;
    }
    int page_limit() {
        tm_rlock l(&this->lock_);
        return this->page_limit_;
    }
    // The worker's pause between cycles, ms.
    int pause_ms() const { return this->sleep_ms_; }
    int file_count() {
        tm_rlock l(&this->lock_);
        return this->file_count_;
    }
    std::vector<std::string> aliases() {
        tm_rlock l(&this->lock_);
        std::vector<std::string> out;
        for (const auto& a : this->attached_) out.push_back(a.first + "=" + a.second);
        return out;
    }
};

// An archive of status signals with the stand-in schema. The switches are
// set by the test thread and read by the worker.
class test_archive : public inspectable<tm_db> {
public:
    // path: the current file; empty takes the status archive's path getter
    // (which follows the switch to the temporary folder).
    explicit test_archive(tm_queue* core, const std::string& path = "")
        : inspectable<tm_db>(core, 0, 5), fixed_path_(path) {}
    ~test_archive() override { stop_and_wait(); }

    using tm_db::attach_archives;
    using tm_db::give_disk_token;
    using tm_db::keep_alive;
    using tm_db::open_current;
    using tm_db::remove_old_files;
    using tm_db::rotate;
    using tm_db::set_state;
    using tm_db::take_disk_token;

    // Opens left to fail at the schema, batches left to fail before BEGIN.
    std::atomic<int> fail_opens{0};
    std::atomic<int> fail_batches{0};
    // What migrate answers for an older version.
    std::atomic<int> migrate_result{0};
    std::atomic<int> batches{0};
    std::atomic<int> new_files{0};
    std::atomic<int> free_published{0};
    std::atomic<long long> last_free{-1};

protected:
    int migrate(qvCODE::qvdb_base_sqlite& db, int, const std::string& path) override {
        const int result = migrate_result.load();
        if (result) set_version(db, 5, path);
        return result;
    }
    void read_settings(qvCODE::qv_cfg& settings) override {
        tm_db::read_settings(settings);
        path_ = current();
        read_size_and_count(settings, "DB_FILE_SIZE", 10, "DB_FILE_COUNT", 10);
    }
    void apply_limits() override {
        tm_db::apply_limits();
        path_ = current();
        size_kib_ = size_mb_ * 1024;
        file_count_ = count_setting_;
    }
    bool create_schema(qvCODE::qvdb_base_sqlite& db) override {
        if (fail_opens.load() > 0) {
            --fail_opens;
            throw qvCODE::qvdb_exception("test: disk I/O error", 10);
        }
        tm_db::create_schema(db);
        const bool created = db.create_table(
            "tMES", "fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, fST integer NOT NULL",
            "fID, fDT");
        db.create_view(
            "vMES", "SELECT M.fID, S.fVR, S.fTP, M.fDT, M.fVL, M.fST FROM tSIG S, tMES M WHERE S.fID=M.fID");
        return created;
    }
    void sync_signals() override { sync_signal_table(); }
    void write_markers() override {}
    void on_new_file() override { ++new_files; }
    void list_archived(std::set<std::string>& out) override { list_in_folder(prefix_ + "*arh.sqlite", out); }
    void publish_disk_free(long long bytes) override {
        last_free = bytes;
        ++free_published;
    }
    void write_pending() override {
        tm_upd_list batch;
        if (!take_batch(batch)) return;
        if (fail_batches.load() > 0) {
            --fail_batches;
            throw qvCODE::qvdb_exception("test: disk I/O error", 10);
        }
        db_.exec("BEGIN");
        for (const tUPD& u : batch) {
            db_.exec("INSERT INTO tMES VALUES(" + *u.sig->archive_id + "," + std::to_string(u.value.time) +
                     "," + std::to_string(u.value.value) + "," + std::to_string(u.value.flags) + ")");
        }
        update_run_row(false);
        db_.exec("END");
        ++batches;
    }

private:
    std::string current() const { return fixed_path_.empty() ? tm_path_ts_db() : fixed_path_; }
    const std::string fixed_path_;
};

// Three archived status signals (s1, s2 with a description, s3), an
// archived measurement that is not this archive's, and a plain signal.
inline const char* const signals_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
    "<ref tp=\"sig\" a=\"1\" var=\"s1\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"s2\" nm=\"Выключатель 2\" gr=\"3\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"s3\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"m1\" sigtp=\"2\" sigpr=\"2\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"plain\"/>"
    "</ref></REFs>";

// A runtime core with the signals of the configuration (signals_conf unless
// a test says otherwise) in a fresh installation, the clock gated, and at
// most one archive (an Archive, made from the core and a path) at a time with
// its log watched.
template <class Archive>
class archive_fixture : public ::testing::Test {
protected:
    explicit archive_fixture(const char* conf = signals_conf) : conf_(conf) {}
    void SetUp() override {
        qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
        core = inst.core<tm_core_test::recording_core>();
        ASSERT_EQ(core->load_config(conf_, false, false), 1)
            << ::testing::PrintToString(inst.log().lines("ERR"));
        settings("DB_FILE_SIZE=1\nDB_FILE_COUNT=10\n");
    }
    void TearDown() override {
        // Sleeps return at once from here on, so that a worker runs out.
        clock.release();
        archive.reset();
        qvCODE::qv_ThreadWaitAll(&core->threads, 0, 10000);
    }

    tm_sig* sig(const std::string& name) { return core->signals.at(name); }
    void settings(const std::string& text) { tm_test::write_file(tm_path_all_cfg(), text); }
    // A new archive (the previous one goes first) whose log lines are kept.
    Archive& make(const std::string& path = "") {
        archive.reset();
        log.clear();
        archive.reset(new Archive(core.get(), path));
        qvCODE::qv_LogAddView(tm_path_log_file("tm_db" + archive->kind_text(), true), &log);
        return *archive;
    }
    // Starts the archive with all.cfg; true when its worker sleeps.
    bool start() {
        qvCODE::qv_cfg cfg(tm_path_all_cfg().c_str());
        archive->start(cfg);
        return archive->is_open() && clock.wait_asleep(1);
    }
    // One update of a signal.
    void push(const std::string& name, double value, long long time, uint32_t flags = 0) {
        tm_upd_list list;
        tm_upd_list_push(list, sig(name), muDS{value, flags, time});
        archive->push(list);
    }
    // A history read of the signal between from and to.
    tm_archive_query series(const std::string& name, long long from, long long to, int max_rows) {
        tm_archive_query q;
        q.name = name;
        q.sig = sig(name);
        q.from = from;
        q.to = to;
        q.max_rows = max_rows;
        return q;
    }
    // One cycle of the worker: it wakes, writes what is queued, sleeps again.
    bool cycle() { return clock.advance_ms(100); }
    // Stops the worker and waits until it has ended.
    void stop() {
        archive->request_stop();
        EXPECT_TRUE(clock.advance_ms(archive->pause_ms(), 0));
        qvCODE::qv_ThreadWaitAll(&core->threads, 0, 10000);
    }
    // The archive's log lines of a level without the prefix "SQL (ts): ".
    std::vector<std::string> lines(const std::string& level) {
        std::vector<std::string> out;
        for (std::string l : log.lines(level)) {
            const size_t end = l.find("): ");
            if (l.compare(0, 5, "SQL (") == 0 && end != std::string::npos) l.erase(0, end + 3);
            out.push_back(l);
        }
        return out;
    }
    bool logged(const std::string& level, const std::string& text) { return count(level, text) > 0; }
    int count(const std::string& level, const std::string& text) {
        int n = 0;
        for (const std::string& l : lines(level)) n += l == text;
        return n;
    }
    // The files of a folder whose names match the pattern, by name.
    static std::vector<std::string> files(const std::string& folder, const std::string& pattern = "*") {
        std::set<std::string> found;
        qvCODE::qv_ScanFiles(found, qvCODE::qv_ScanSpec{1, 10000, folder, pattern});
        std::vector<std::string> names;
        for (const std::string& f : found) names.push_back(qvCODE::qv_PathPart(f.c_str(), 12));
        return names;
    }
    // Python's sqlite3 on the file: what the script prints (errors too).
    std::string python(const std::string& file, const std::string& body) {
        const std::string script = inst.tmp.file("check.py");
        tm_test::write_file(script, "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n" + body);
        std::string out;
        FILE* p = popen(("python3 " + quoted(script) + " " + quoted(file) + " 2>&1").c_str(), "r");
        if (!p) return "no python3";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    // A text for the shell as one word, whatever it holds.
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    // An archive file of the stand-in schema made with the sqlite3 shell:
    // user_version as given, the signal s1 as fID 1 and one row per time.
    static void make_file(const std::string& path, int version, const std::vector<long long>& times,
                          double value = 1) {
        std::string sql = schema_sql;
        sql += "PRAGMA user_version = " + std::to_string(version) + ";\n";
        sql += "INSERT INTO tSIG VALUES(1, 's1', 0, 0, '');\nINSERT INTO tLOG VALUES(1, 1, 2, 1);\n";
        for (long long t : times)
            sql +=
                "INSERT INTO tMES VALUES(1, " + std::to_string(t) + ", " + std::to_string(value) + ", 0);\n";
        tm_test::sqlite(path, sql);
    }

    // Declared first: it goes last, after every thread that sleeps on it.
    tm_test::gated_clock clock;
    tm_core_test::installation inst;
    std::unique_ptr<tm_core_test::recording_core> core;
    tm_core_test::log_view log;
    std::unique_ptr<Archive> archive;

private:
    const char* conf_;
};

using archive_test = archive_fixture<test_archive>;

}  // namespace tm_db_test
