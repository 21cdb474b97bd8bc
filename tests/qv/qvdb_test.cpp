/*
 * Exercises a C++ layer over SQLite (connections, cursors, bound parameters, kept statements,
 * online backup) against real files in a temporary folder. The fixture opens one connection on a
 * fresh database; a test builds state through exec() or a cursor and reads it back with texts()
 * and count(). Both helpers rely on open() already standing on the first row and on a cursor
 * closing itself after the last one. Failures are turned into values by thrown_by(), so their
 * code, heading and statement text can be compared. Locks come from a second process, a second
 * connection or a raw file lock.
 */
#include "qv/qvdb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv/qv_ptr.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Counts the entries of /proc/self/fd, where the descriptor used for listing the folder shows up
// too. Only the difference between two calls means something, which is how the backup test uses
// it.
int open_fds() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
    return n;
}

// The Debian sqlite3 shell as a second process on a database: commands go to
// its standard input, and each batch ends with a marker line it prints back.
class sqlite_shell {
public:
    // With SIGPIPE ignored, writing to a shell that has died makes write() fail, so run() returns
    // false and the test process lives on. If a pipe can't be made, pid_ stays -1 and the
    // destructor has no child to wait for.
    explicit sqlite_shell(const std::string& file) {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The copies on 0 and 1 don't inherit O_CLOEXEC, while the original pipe ends vanish
            // at exec. Otherwise the shell would hold the write end of its own input and never see
            // it end.
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("sqlite3", "sqlite3", "-batch", file.c_str(), static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit skips the exit handlers and stream buffers
            // that the child copied from the test process.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has given up its copies of the child's two ends, so read() reports end of
        // file as soon as the shell is gone.
        to_ = in[1];
        from_ = out[0];
    }
    // Closing the input comes first, because end of file is what makes the shell quit by itself.
    // Only if the wait of 5000 ms gives -1 does end_child() step in.
    ~sqlite_shell() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0 && tm_test::wait_exit(pid_, 5000) == -1) tm_test::end_child(pid_, 0);
    }
    // The object owns two descriptors and a child process, so a copy would close and wait for them
    // a second time.
    sqlite_shell(const sqlite_shell&) = delete;
    sqlite_shell& operator=(const sqlite_shell&) = delete;

    // Runs sql; true once the shell has printed mark, within 5 s.
    bool run(const std::string& sql, const std::string& mark) {
        // The sql must bring its own semicolon, or the marker query would be read as part of it.
        // For example "BEGIN EXCLUSIVE;" with mark "locked" sends "BEGIN EXCLUSIVE;", then "SELECT
        // 'locked';" on the next line.
        const std::string cmd = sql + "\nSELECT '" + mark + "';\n";
        if (write(to_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Output piles up in seen_ and is not cleared between calls, so each batch on one shell
        // needs a mark of its own: a repeated mark would be found at once in the old text.
        while (seen_.find(mark + "\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            // The time left is worked out anew on each turn, so the 5 s cover the whole wait and
            // not each poll(). The test for zero or less must come before poll(), which takes a
            // negative timeout as "wait forever".
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[256];
            ssize_t n = read(from_, buf, sizeof buf);
            // End of file lands here as well, for instance when the sqlite3 program could not be
            // started.
            if (n <= 0) return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string seen_;
};

// The qvdb_exception that fn throws; code -1 and "no exception" when it returns.
qvdb_exception thrown_by(const std::function<void()>& fn) {
    // Exceptions of other types pass through, so a test that expects a database error still fails
    // on anything else.
    try {
        fn();
    } catch (const qvdb_exception& e) {
        return e;
    }
    return qvdb_exception("no exception", -1);
}

// Googletest builds a new fixture object for each test, so each starts with its own folder and an
// empty main.sqlite that is already open.
class Qvdb : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("main.sqlite");
        db.open(path);
    }
    // The rows of a one-column text query.
    std::vector<std::string> texts(qvdb_base_sqlite& c, const std::string& sql) {
        std::vector<std::string> out;
        qvdb_select_sqlite cur(&c);
        // No next() is needed before the first read, and an empty result skips the loop because
        // the cursor is closed right after open().
        for (cur.open(sql); !cur.is_closed(); cur.next()) out.push_back(cur.get_string(0));
        return out;
    }
    long long count(qvdb_base_sqlite& c, const std::string& table) {
        qvdb_select_sqlite cur(&c);
        // The table name is pasted into the SQL, so it may carry a schema prefix but must come
        // from the test itself. The aggregate yields one row even for an empty table.
        cur.open("SELECT count(*) FROM " + table);
        return cur.get_int64(0);
    }

    // Members are destroyed in reverse order: db closes its file before dir goes.
    tm_test::temp_dir dir;
    std::string path;
    qvdb_base_sqlite db;
};

}  // namespace

// The value 1 is SQLite's serialized threading mode. SQLite allows 10 attached databases unless
// built otherwise, so the test that attaches 120 depends on this build option.
TEST(QvdbLibrary, BuiltWithRoomFor125AttachedAndThreadSafe) {
    EXPECT_EQ(sqlite3_threadsafe(), 1);
    EXPECT_TRUE(sqlite3_compileoption_used("MAX_ATTACHED=125"));
}

TEST_F(Qvdb, RetryDefaultsAndClamping) {
    EXPECT_EQ(db.retries(), 10);
    EXPECT_EQ(db.retry_ms(), 10);
    // Both values are pulled into range rather than refused: a count of 0 or -3 becomes 1, a pause
    // of 5000 becomes 1000 and one of -1 becomes 1. A count of 1000 is still accepted as it is.
    struct {
        const char* name;
        int count, pause, want_count, want_pause;
    } rows[] = {
        {"zero and above the top", 0, 5000, 1, 1000},
        {"negative", -3, -1, 1, 1},
        {"inside", 7, 20, 7, 20},
        {"edges", 1000, 1, 1000, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        db.set_retry(r.count, r.pause);
        EXPECT_EQ(db.retries(), r.want_count);
        EXPECT_EQ(db.retry_ms(), r.want_pause);
    }
}

TEST_F(Qvdb, SchemaHelpersCreateOnlyWhatIsMissing) {
    EXPECT_EQ(db.get_user_version(), 0);
    EXPECT_TRUE(db.create_table("t", "a INTEGER, b TEXT", "a, b"));
    // A second call runs nothing: not even this broken definition.
    EXPECT_FALSE(db.create_table("t", "this is not SQL", ""));
    EXPECT_TRUE(db.create_index("t_b", "t", "b"));
    // The name alone decides. Since t_b exists, neither the missing table nor the missing column
    // is looked at.
    EXPECT_FALSE(db.create_index("t_b", "nosuch", "nothing"));
    EXPECT_TRUE(db.create_view("v", "SELECT b FROM t"));
    EXPECT_FALSE(db.create_view("v", "garbage"));
    EXPECT_TRUE(db.table_exists("t"));
    // The kind counts as well as the name: v exists, but as a view, just as t is not an index.
    EXPECT_FALSE(db.table_exists("v"));
    EXPECT_TRUE(db.view_exists("v"));
    EXPECT_TRUE(db.index_exists("t_b"));
    EXPECT_FALSE(db.exists("t", "index"));

    // The third argument of create_table, "a, b", made the pair unique, so the same row is refused
    // the second time.
    db.exec("INSERT INTO t VALUES (1, 'x')");
    EXPECT_EQ(thrown_by([&] { db.exec("INSERT INTO t VALUES (1, 'x')"); }).code, SQLITE_CONSTRAINT);
    // An empty third argument adds no constraint at all, which the stored CREATE text shows word
    // for word.
    db.create_table("plain", "a", "");
    EXPECT_EQ(texts(db, "SELECT sql FROM sqlite_master WHERE name = 'plain'"),
              std::vector<std::string>{"CREATE TABLE plain ( a )"});

    db.set_user_version(7);
    std::string text;
    EXPECT_EQ(db.get_user_version(&text), 7);
    EXPECT_EQ(text, "7");

    qvdb_base_sqlite other;
    other.open(dir.file("other.sqlite"));
    other.create_table("only_there", "a", "");
    other.close();
    // Inside a quoted identifier a doubled quote stands for one, so the schema is really called
    // odd"name. exists_in() gets that raw name and has to do the quoting itself.
    db.exec("ATTACH DATABASE '" + dir.file("other.sqlite") + "' AS \"odd\"\"name\"");
    EXPECT_TRUE(db.exists_in("only_there", "table", "odd\"name"));
    EXPECT_FALSE(db.exists_in("t", "table", "odd\"name"));
    // Without a schema the lookup stays away from attached databases, so a table found only there
    // does not count.
    EXPECT_FALSE(db.table_exists("only_there"));
}

TEST_F(Qvdb, PragmasReachTheDatabase) {
    db.journal_wal();
    EXPECT_EQ(texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    db.journal_delete();
    EXPECT_EQ(texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    db.sync_normal();
    // SQLite answers with numbers: 1 is NORMAL and 2 is FULL.
    EXPECT_EQ(texts(db, "PRAGMA synchronous"), std::vector<std::string>{"1"});
    db.sync_full();
    EXPECT_EQ(texts(db, "PRAGMA synchronous"), std::vector<std::string>{"2"});
    // A negative cache_size is an amount in KiB instead of a number of pages; here it checks that
    // the sign survives.
    db.pragma_int("cache_size", -500);
    EXPECT_EQ(texts(db, "PRAGMA cache_size"), std::vector<std::string>{"-500"});
    db.release_memory();
    EXPECT_FALSE(db.is_full());
}

TEST_F(Qvdb, PageSizeFollowsTheFileSystemBlock) {
    struct statfs st;
    ASSERT_EQ(statfs(dir.path().c_str(), &st), 0);
    const long block = static_cast<long>(st.f_bsize);
    // 65536 bytes is SQLite's largest page, so a bigger block could not be matched.
    if (block > 65536) GTEST_SKIP() << "block size " << block << " is beyond SQLite's pages";
    // The hint is a file path of which only the folder matters; the file need not exist. A block
    // of 4096 gives pages of 4096, one of 512 is raised to 1024, and a folder that can't be
    // examined falls back to 1024.
    struct {
        const char* name;
        std::string hint;
        long want;
    } rows[] = {
        {"folder of the database", dir.file("anything.sqlite"), block < 1024 ? 1024 : block},
        {"folder missing", dir.file("none/x.sqlite"), 1024},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qvdb_base_sqlite c;
        // Each row needs a new file, and the size must be set before CREATE TABLE, because the
        // page size is settled once the database has content.
        c.open(dir.file("p" + std::to_string(++n) + ".sqlite"));
        c.set_page_size_auto(r.hint);
        c.exec("CREATE TABLE t (a)");
        EXPECT_EQ(texts(c, "PRAGMA page_size"), std::vector<std::string>{std::to_string(r.want)});
    }
}

TEST_F(Qvdb, FailuresCarryCodeFileAndStatement) {
    db.exec("CREATE TABLE t (a INTEGER)");
    qvdb_select_sqlite cur(&db);
    // The heading tells which stage failed. A statement that doesn't compile is reported by
    // "open()", while one that compiles but fails on its first step is reported by "next()", since
    // open() takes that step itself. The abs() row does the latter: the smallest 64-bit integer
    // has no positive counterpart, which shows only when the expression is evaluated.
    struct {
        const char* name;
        std::function<void()> run;
        int code;
        const char* head;
        std::string sql;
    } rows[] = {
        {"exec syntax", [&] { db.exec("SELEC 1"); }, SQLITE_ERROR, "exec()", "SELEC 1"},
        {"prepare", [&] { cur.open("SELECT nope FROM t"); }, SQLITE_ERROR, "open()", "SELECT nope FROM t"},
        {"step", [&] { cur.open("SELECT abs(-9223372036854775807 - 1)"); }, SQLITE_ERROR, "next()",
         "SELECT abs(-9223372036854775807 - 1)"},
        {"too many parameters",
         [&] {
             // Two values for one place: the surplus is refused, not dropped.
             cur.open("SELECT ?", {1, 2});
         },
         SQLITE_RANGE, "open()", "SELECT ?"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const qvdb_exception e = thrown_by(r.run);
        EXPECT_EQ(e.code, r.code);
        // The layout is heading, file, code with message, then the statement. The first row gives
        // "exec()", the path, " SQL error: (1) " plus SQLite's text, and "SELEC 1", each on a line
        // of its own.
        EXPECT_THAT(e.what(), StartsWith(std::string(r.head) + "\n" + path + "\n SQL error: (" +
                                         std::to_string(r.code) + ") "));
        EXPECT_THAT(e.what(), EndsWith("\n" + r.sql));
        // The failed step is not reported a second time when the cursor goes.
        EXPECT_NO_THROW(cur.close());
        EXPECT_TRUE(cur.is_closed());
    }
    // Nor when a later success cleared the connection's code: closing the
    // connection (or destroying it) never throws.
    EXPECT_THROW(cur.open("SELECT abs(-9223372036854775807 - 1)"), qvdb_exception);
    db.exec("SELECT 1");
    EXPECT_EQ(db.close(), SQLITE_OK);
    EXPECT_TRUE(cur.is_closed());
}

TEST_F(Qvdb, OpenFailureAndClosedConnection) {
    qvdb_base_sqlite bad;
    // A folder can't be opened as a database file, which gives code 14, SQLITE_CANTOPEN.
    const qvdb_exception e = thrown_by([&] { bad.open(dir.path()); });
    EXPECT_EQ(e.code, SQLITE_CANTOPEN);
    EXPECT_THAT(e.what(), StartsWith("Can't open database: \n" + dir.path() + "\n SQL error: (14) "));
    // Every call on a connection that is not open fails cleanly.
    qvdb_select_sqlite cur(&bad);
    struct {
        const char* name;
        std::function<void()> run;
    } rows[] = {
        {"exec", [&] { bad.exec("SELECT 1"); }},
        {"cursor", [&] { cur.open("SELECT 1"); }},
        {"attach limit", [&] { bad.allow_attach(); }},
        {"checkpoint", [&] { bad.wal_checkpoint(); }},
        {"backup", [&] { bad.backup("main", dir.file("copy").c_str(), nullptr); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const qvdb_exception e = thrown_by(r.run);
        EXPECT_EQ(e.code, SQLITE_MISUSE);
        EXPECT_THAT(e.what(), HasSubstr("database is not open"));
    }
    EXPECT_EQ(bad.close(), 0);
    // The refused backup must not have created its target, so the check for an open source has to
    // come before the target is opened.
    EXPECT_FALSE(tm_test::file_exists(dir.file("copy")));
}

TEST_F(Qvdb, BusyDatabaseIsRetriedThenReportedWithCode5) {
    db.exec("CREATE TABLE t (a INTEGER)");
    // File locks only matter between connections, and the shell's exclusive transaction shuts out
    // readers as well as writers until it commits.
    sqlite_shell shell(path);
    ASSERT_TRUE(shell.run("BEGIN EXCLUSIVE;", "locked")) << "the sqlite3 shell (scripts/deps/sqlite.txt)";

    // This connection has not read the schema yet, so compiling its first SELECT already needs the
    // locked file. The lock is therefore met in open() and not in next().
    qvdb_base_sqlite fresh;
    fresh.open(path);
    qvdb_select_sqlite cur(&fresh);
    struct {
        const char* name;
        qvdb_base_sqlite* conn;
        std::function<void(const std::string&)> run;
        const char* head;
        std::string sql;
    } rows[] = {
        {"exec", &db, [&](const std::string& sql) { db.exec(sql); }, "exec()", "INSERT INTO t VALUES (1)"},
        {"cursor before the schema is read", &fresh, [&](const std::string& sql) { cur.open(sql); }, "open()",
         "SELECT a FROM t"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Three tries with 10 ms pauses keep the expected failure short.
        r.conn->set_retry(3, 10);
        const qvdb_exception e = thrown_by([&] { r.run(r.sql); });
        EXPECT_EQ(e.code, SQLITE_BUSY);
        EXPECT_THAT(e.what(), StartsWith(r.head));
        EXPECT_THAT(e.what(), HasSubstr(path));
        EXPECT_THAT(e.what(), EndsWith("\n" + r.sql));
    }

    // A lock released while the retries run is absorbed.
    db.set_retry(500, 10);
    std::string error;
    std::thread writer([&] { error = thrown_by([&] { db.exec("INSERT INTO t VALUES (2)"); }).what(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(shell.run("COMMIT;", "released"));
    // error is written by the writer thread, so it may be read only after join().
    writer.join();
    EXPECT_EQ(error, "no exception");
    // Just the row with 2 is there: the INSERT of 1 that was reported busy left nothing behind.
    EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(Qvdb, CursorWalksRowsWithTypedGetters) {
    // The cast turns three bytes, 61 00 62, into text with a zero byte in the middle, which a
    // getter relying on C strings would cut to "a".
    db.exec(
        "CREATE TABLE t (i INTEGER, big INTEGER, d REAL, s TEXT, b BLOB, n);"
        "INSERT INTO t VALUES (1, 9000000000, 2.5, 'ab', x'0001ff', NULL);"
        "INSERT INTO t VALUES (2, -1, 0.0, CAST(x'610062' AS TEXT), x'', NULL);");
    qvdb_select_sqlite cur(&db);
    // The seventh column is i under the alias s, so the name "s" occurs twice in the result.
    cur.open("SELECT i, big, d, s, b, n, i AS s FROM t ORDER BY i");
    // Getters that take a name look it up in this map, while those that take a number work without
    // it.
    cur.map_columns();
    ASSERT_FALSE(cur.is_closed());
    EXPECT_EQ(cur.col_count(), 7);
    EXPECT_STREQ(cur.col_name(3), "s");
    EXPECT_EQ(cur.get_int(0), 1);
    EXPECT_EQ(cur.get_int64("big"), 9000000000LL);
    EXPECT_DOUBLE_EQ(cur.get_double(2), 2.5);
    int len = -1;
    EXPECT_STREQ(cur.get_text(3, &len), "ab");
    EXPECT_EQ(len, 2);
    // The repeated name "s" reads its first column.
    EXPECT_EQ(cur.get_string("s"), "ab");
    EXPECT_EQ(cur.col_index("s"), 3);
    const void* blob = cur.get_blob("b", len);
    ASSERT_EQ(len, 3);
    EXPECT_EQ(tm_test::hex(static_cast<const uint8_t*>(blob), 3), "00 01 FF");
    EXPECT_TRUE(cur.is_null("n"));
    // For NULL, get_text() keeps the difference visible with a null pointer, while get_string()
    // gives an empty string like that of an empty text.
    EXPECT_EQ(cur.get_text(5), nullptr);
    EXPECT_EQ(cur.get_string(5), "");
    EXPECT_TRUE(cur.is_text(3));
    // These are SQLite's type codes in column order: integer 1 (twice), float 2, text 3, blob 4
    // and NULL 5.
    std::vector<int> types(6);
    for (int c = 0; c < 6; ++c) types[c] = cur.col_type(c);
    EXPECT_EQ(types, (std::vector<int>{1, 1, 2, 3, 4, 5}));

    // next() returns 100, SQLITE_ROW, while it stands on a row. At the end it returns 0 and closes
    // the cursor, and calling it again stays harmless and gives 0.
    EXPECT_EQ(cur.next(), 100);
    EXPECT_EQ(cur.get_string(3), std::string("a\0b", 3));
    EXPECT_EQ(cur.get_int("i"), 2);
    EXPECT_EQ(cur.next(), 0);
    EXPECT_TRUE(cur.is_closed());
    EXPECT_EQ(cur.next(), 0);

    // Cursors can be opened again, and forget the old column map.
    cur.open("SELECT 5 AS five");
    cur.map_columns();
    EXPECT_EQ(cur.get_int("five"), 5);
    const qvdb_exception e = thrown_by([&] { cur.get_int("i"); });
    EXPECT_EQ(e.code, 1);
    EXPECT_STREQ(e.what(), "not found col 'i'");
}

TEST_F(Qvdb, EmptyResultIsClosedAtOnce) {
    db.exec("CREATE TABLE t (a INTEGER)");
    {
        qv_ptr<qvdb_select> cur(db.make_select(), true);
        cur->open("SELECT a FROM t");
        EXPECT_TRUE(cur->is_closed());
        // A closed cursor has no columns, even though the query names one, so mapping them finds
        // nothing and the lookup by name throws.
        EXPECT_EQ(cur->col_count(), 0);
        cur->map_columns();
        EXPECT_THROW(cur->col_index("a"), qvdb_exception);
        EXPECT_EQ(cur->close(), 0);
        // Statements that change rows run through a cursor as well.
        cur->open("INSERT INTO t VALUES (?)", {3});
        // An INSERT yields no row, so open() has run it to its end and the cursor is closed again
        // already.
        EXPECT_TRUE(cur->is_closed());
    }
    EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(Qvdb, BoundParametersAreValuesNeverSql) {
    db.exec("CREATE TABLE users (name TEXT, n INTEGER)");
    // Pasted between quotes, this text would end the literal and drop the table. As a bound value
    // it is merely a strange name.
    const std::string hostile = "x'); DROP TABLE users; --";
    qvdb_select_sqlite cur(&db);
    cur.open("INSERT INTO users VALUES (?, ?)", {hostile, 5});
    cur.open("INSERT INTO users VALUES (?, ?)", {std::string("a\0b", 3), -9000000000LL});
    // A null C string is stored as NULL, not as empty text; the last query of this test finds the
    // row through IS NULL.
    cur.open("INSERT INTO users VALUES (?, ?)", {static_cast<const char*>(nullptr), 0u});
    EXPECT_TRUE(db.table_exists("users"));
    EXPECT_FALSE(db.table_exists(hostile));

    cur.open("SELECT n, name IS NULL FROM users WHERE name = ?", {hostile});
    ASSERT_FALSE(cur.is_closed());
    EXPECT_EQ(cur.get_int(0), 5);
    EXPECT_EQ(cur.next(), 0);
    // The stored numbers are 5, -9000000000 and 0, so only the second row lies below 0. It would
    // be missed if the value had been cut to 32 bits.
    cur.open("SELECT name, n FROM users WHERE n < ?", {0});
    ASSERT_FALSE(cur.is_closed());
    EXPECT_EQ(cur.get_string(0), std::string("a\0b", 3));
    EXPECT_EQ(cur.get_int64(1), -9000000000LL);
    cur.open("SELECT count(*) FROM users WHERE name IS NULL AND n = ?", {0});
    EXPECT_EQ(cur.get_int(0), 1);
}

TEST_F(Qvdb, ClosingTheConnectionClosesItsCursors) {
    db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    qvdb_select_sqlite one(&db);
    qv_ptr<qvdb_select> two(db.make_select(), true);
    one.open("SELECT a FROM t");
    two->open("SELECT a FROM t ORDER BY a DESC");
    one.map_columns();
    ASSERT_FALSE(one.is_closed());
    ASSERT_FALSE(two->is_closed());
    EXPECT_EQ(db.close(), SQLITE_OK);
    EXPECT_TRUE(one.is_closed());
    EXPECT_TRUE(two->is_closed());
    // Closing the connection also drops the cursor's column map, so the name mapped before is
    // unknown now.
    EXPECT_THROW(one.col_index("a"), qvdb_exception);
    EXPECT_EQ(one.next(), 0);
    // They stay registered and work once the connection opens again.
    db.open(path);
    two->open("SELECT max(a) FROM t");
    EXPECT_EQ(two->get_int(0), 3);
    {
        qvdb_cursor_close_guard guard(&one);
        one.open("SELECT a FROM t");
        ASSERT_FALSE(one.is_closed());
    }
    EXPECT_TRUE(one.is_closed()) << "a cursor's guard closes it with its scope";
    { qvdb_close_guard guard(&db); }
    // The guard on the connection closed it at the end of its scope, and with it the cursor two,
    // which still stood on its row.
    EXPECT_TRUE(two->is_closed());
    EXPECT_THROW(db.exec("SELECT 1"), qvdb_exception);
    // Both guards accept a null pointer and then have nothing to close.
    qvdb_close_guard nothing(nullptr);
    qvdb_cursor_close_guard no_cursor(nullptr);
}

namespace {

// Keeps each (remaining, total) pair in the order of the calls, so that the course of a backup can
// be checked afterwards.
struct progress_log : i_backupdb_progress {
    void progress(int remaining, int total) override { calls.emplace_back(remaining, total); }
    std::vector<std::pair<int, int>> calls;
};

// Leaves a backup from inside its own callback, at a point where source and target are both in
// use.
struct progress_throws : i_backupdb_progress {
    void progress(int, int) override { throw qv_exception("stopped by the user"); }
};

}  // namespace

TEST_F(Qvdb, BackupCopiesEveryRowAndReportsProgress) {
    db.pragma_int("page_size", 1024);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    // One transaction around the inserts spares a commit for each of the 2500 rows.
    db.exec("BEGIN");
    qvdb_select_sqlite ins(&db);
    for (int i = 0; i < 2500; ++i) ins.open("INSERT INTO t (v) VALUES (?)", {std::string(700, 'a' + i % 26)});
    db.exec("COMMIT");
    const std::string target = dir.file("copy.sqlite");
    progress_log log;
    db.backup("main", target.c_str(), &log);

    ASSERT_GE(log.calls.size(), 2u);
    const int total = log.calls.front().second;
    EXPECT_GT(total, 2000);
    // The total must stay fixed while the remainder falls strictly with each call and ends at 0.
    for (size_t i = 0; i < log.calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.calls[i].second, total);
        if (i) {
            EXPECT_LT(log.calls[i].first, log.calls[i - 1].first);
        }
    }
    EXPECT_EQ(log.calls.back().first, 0);

    qvdb_base_sqlite copy;
    copy.open(target);
    // Joined into one column, because texts() reads only the first.
    const std::string rows = "SELECT id || ':' || v FROM t ORDER BY id";
    EXPECT_EQ(texts(copy, rows), texts(db, rows));
    EXPECT_EQ(count(copy, "t"), 2500);

    // An attached schema copies into the target's main.
    db.exec("ATTACH DATABASE '" + target + "' AS arch");
    db.backup("arch", dir.file("copy2.sqlite").c_str(), nullptr);
    qvdb_base_sqlite copy2;
    copy2.open(dir.file("copy2.sqlite"));
    EXPECT_EQ(count(copy2, "t"), 2500);
}

TEST_F(Qvdb, BackupFailuresThrowAndLeakNoHandle) {
    db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);");
    tm_test::write_file(dir.file("junk"), std::string(4096, 'j'));
    mkdir(dir.file("folder").c_str(), 0755);
    // Two kinds of failure are told apart by the heading: the target can't be opened, or it opens
    // and the copy fails. The junk file is of the second kind, since SQLite doesn't read the
    // header on opening and notices the wrong content only when the copy begins.
    struct {
        const char* name;
        const char* schema;
        std::string target;
        int code;
        const char* head;
        const char* message;
    } rows[] = {
        {"target is a folder", "main", dir.file("folder"), SQLITE_CANTOPEN,
         "Can't open database: ", "unable to open"},
        {"target folder missing", "main", dir.file("none/copy"), SQLITE_CANTOPEN,
         "Can't open database: ", "unable to open"},
        {"target is no database", "main", dir.file("junk"), SQLITE_NOTADB,
         "Can't backup main : ", "not a database"},
        {"unknown schema", "nosuch", dir.file("fresh"), SQLITE_ERROR,
         "Can't backup nosuch : ", "unknown database nosuch"},
    };
    // Taken after the files are set up, so a target handle left open by a failed backup shows as a
    // higher count.
    const int fds = open_fds();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const qvdb_exception e = thrown_by([&] { db.backup(r.schema, r.target.c_str(), nullptr); });
        EXPECT_EQ(e.code, r.code);
        EXPECT_THAT(e.what(), StartsWith(r.head));
        EXPECT_THAT(e.what(), HasSubstr(r.target));
        EXPECT_THAT(e.what(), HasSubstr(r.message));
        EXPECT_EQ(open_fds(), fds);
    }
    progress_throws stop;
    // An exception from the callback has to reach the caller as it is, with the target closed on
    // the way out.
    EXPECT_THROW(db.backup("main", dir.file("stopped").c_str(), &stop), qv_exception);
    EXPECT_EQ(open_fds(), fds);
    // The source is unharmed and still usable.
    EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(Qvdb, OneHundredTwentyDatabasesAttach) {
    // Static, so that the lambda below can reach it without a capture. It therefore outlives the
    // test body and is emptied first in case the test is repeated.
    static std::vector<std::string> warnings;
    warnings.clear();
    qvdb_set_warning_hook([](const std::string& text) { warnings.push_back(text); });
    // The library's own limit is 125; connections settle on 120.
    EXPECT_EQ(db.allow_attach(), 125);
    EXPECT_EQ(db.attach_limit(), 120);
    EXPECT_TRUE(warnings.empty());
    // Taken off again so that warnings raised later in the process don't end up in this list.
    qvdb_set_warning_hook(nullptr);

    qvdb_select_sqlite cur(&db);
    for (int i = 1; i <= 120; ++i) {
        cur.open("ATTACH DATABASE ? AS ?",
                 {dir.file("a" + std::to_string(i) + ".sqlite"), "a" + std::to_string(i)});
    }
    db.exec("CREATE TABLE a120.x (v INTEGER); INSERT INTO a120.x VALUES (42);");
    EXPECT_TRUE(db.exists_in("x", "table", "a120"));
    // The pattern 'a%' leaves out main and counts just a1 to a120.
    cur.open("SELECT count(*) FROM pragma_database_list WHERE name LIKE 'a%'");
    EXPECT_EQ(cur.get_int(0), 120);
    const qvdb_exception e =
        thrown_by([&] { cur.open("ATTACH DATABASE ? AS one_more", {dir.file("more.sqlite")}); });
    EXPECT_EQ(e.code, SQLITE_ERROR);
    // The message names 120, not the 125 built in, so it is the connection's own limit that
    // refuses the 121st file.
    EXPECT_THAT(e.what(), HasSubstr("too many attached databases - max 120"));
}

TEST_F(Qvdb, WalHookKeepsTheLogShort) {
    db.journal_wal();
    db.exec("CREATE TABLE t (v TEXT)");
    // With a threshold of 10 the log is checkpointed over and over during the 200 commits.
    db.set_wal_threshold(10);
    qvdb_select_sqlite ins(&db);
    for (int i = 0; i < 200; ++i) ins.open("INSERT INTO t VALUES (?)", {std::string(500, 'w')});
    struct stat st;
    ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
    // Without the hook the log would hold about 400 frames of 4 KiB.
    EXPECT_LT(st.st_size, 20 * (4096 + 24) + 32);
    EXPECT_EQ(count(db, "t"), 200);
}

TEST_F(Qvdb, CheckpointHeldUpElsewhereDoesNotRepeatTheCommit) {
    db.journal_wal();
    db.exec("CREATE TABLE t (v INTEGER)");
    // At 0 the INSERT's own commit is meant to run into the checkpoint lock taken below.
    db.set_wal_threshold(0);
    // The checkpoint lock of the shared-memory index (byte 121 of the -shm
    // file), as another process running a checkpoint holds it. An
    // open-file-description lock conflicts with SQLite's own record locks
    // even inside this process.
    int fd = ::open((path + "-shm").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The empty braces matter: F_OFD_SETLK demands that l_pid is 0.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 121;
    lk.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);

    db.exec("INSERT INTO t VALUES (1)");
    // exec() repeats a busy statement, but here the row is already committed when the checkpoint
    // is refused. Taking that refusal for the statement's own would insert the row again, and the
    // count would be above 1.
    EXPECT_EQ(count(db, "t"), 1);
    const qvdb_exception e = thrown_by([&] { db.wal_checkpoint(); });
    EXPECT_EQ(e.code, SQLITE_BUSY);
    EXPECT_THAT(e.what(), StartsWith("Can't WAL checkpoint: \n" + path));
    ::close(fd);
    // Closing the descriptor gave up its lock, so the same call now succeeds.
    EXPECT_NO_THROW(db.wal_checkpoint());
}

// ---- Binding and kept statements

TEST_F(Qvdb, ParametersBindAsTheirOwnTypes) {
    // There is no closing zero byte, so the text in place has to be bound by its length of 3.
    const char with_nul[] = {'a', '\0', 'b'};
    // Two borders are easy to lose: -3.0 must stay "real" though it is a whole number, and a text
    // in place with a null pointer and length 0 is empty text, whereas a null C string is NULL.
    struct {
        const char* name;
        qvdb_param param;
        const char* type;
        std::string text;
    } rows[] = {
        {"integer", qvdb_param(42), "integer", "42"},
        {"64-bit integer", qvdb_param(-9000000000LL), "integer", "-9000000000"},
        {"double", qvdb_param(2.5), "real", "2.5"},
        {"whole double", qvdb_param(-3.0), "real", "-3.0"},
        {"text", qvdb_param(std::string("abc")), "text", "abc"},
        {"text in place", qvdb_param(qvdb_text_ref{with_nul, sizeof with_nul}), "text",
         std::string("a\0b", 3)},
        {"empty text in place", qvdb_param(qvdb_text_ref{nullptr, 0}), "text", ""},
        {"null C string", qvdb_param(static_cast<const char*>(nullptr)), "null", ""},
        {"default", qvdb_param(), "null", ""},
    };
    qvdb_select_sqlite cur(&db);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // ?1 stands twice for the same place, so a single value feeds both columns.
        cur.open("SELECT typeof(?1), ?1", {r.param});
        ASSERT_FALSE(cur.is_closed());
        EXPECT_EQ(cur.get_string(0), r.type);
        EXPECT_EQ(cur.get_string(1), r.text);
    }
}

TEST_F(Qvdb, AKeptStatementRunsWithTheValuesOfItsOpenOnly) {
    db.exec("CREATE TABLE t (a, b)");
    const std::string insert = "INSERT INTO t VALUES (?, ?)";
    const std::string count_sql = "SELECT count(*), count(b) FROM t WHERE a = ?";
    qvdb_select_sqlite cur(&db);
    std::string name = "first";
    // The reference points into name's own buffer. That is enough because open() runs the INSERT
    // before name changes.
    cur.open(insert, {qvdb_text_ref{name.data(), name.size()}, 1});
    // The same statement again: a place left out is NULL, not the last value.
    name = "other";
    cur.open(insert, {qvdb_text_ref{name.data(), name.size()}});
    EXPECT_TRUE(db.statement_kept(insert));
    EXPECT_EQ(texts(db, "SELECT a || ':' || ifnull(b, 'NULL') FROM t ORDER BY rowid"),
              (std::vector<std::string>{"first:1", "other:NULL"}));
    // The two statements take turns, so each is used again after the other ran. The count goes
    // from 1 to 2, which a result left over from the previous round would not show.
    for (int round = 0; round < 2; ++round) {
        cur.open(count_sql, {"first"});
        EXPECT_EQ(cur.get_int(0), 1 + round);
        EXPECT_EQ(cur.get_int(1), 1 + round);
        cur.open(insert, {"first", 2});
    }
    // More values than places is refused as it always was.
    const qvdb_exception e = thrown_by([&] { cur.open(insert, {1, 2, 3}); });
    EXPECT_EQ(e.code, SQLITE_RANGE);
    EXPECT_THAT(e.what(), StartsWith("open()"));
    EXPECT_TRUE(cur.is_closed());
    // Four rows: "first", "other" and one more "first" from each round. The refused call added
    // none.
    EXPECT_EQ(count(db, "t"), 4);
}

TEST_F(Qvdb, SixteenStatementsAreKeptAndTheLeastRecentlyUsedLeaves) {
    qvdb_select_sqlite cur(&db);
    auto sql = [](int i) { return "SELECT " + std::to_string(i); };
    for (int i = 0; i < 16; ++i) cur.open(sql(i));
    EXPECT_EQ(db.cached_statements(), qvdb_statement_cache);
    // Using text 0 again makes text 1 the oldest, so text 16 pushes out 1, while 0 and 2 stay.
    cur.open(sql(0));
    cur.open(sql(16));
    EXPECT_EQ(cur.get_int(0), 16);
    EXPECT_EQ(db.cached_statements(), qvdb_statement_cache);
    EXPECT_TRUE(db.statement_kept(sql(0)));
    EXPECT_FALSE(db.statement_kept(sql(1)));
    EXPECT_TRUE(db.statement_kept(sql(2)));

    // Cursors that hold every kept statement: one more runs a statement of
    // its own, which goes when it closes.
    std::vector<std::unique_ptr<qvdb_select_sqlite>> open;
    for (int i = 0; i < 17; ++i) {
        open.emplace_back(new qvdb_select_sqlite(&db));
        // Two rows each, so that the cursor is still open on its first row and keeps hold of its
        // statement.
        open.back()->open("SELECT * FROM (" + sql(100 + i) + " UNION ALL " + sql(200 + i) + ")");
        ASSERT_FALSE(open.back()->is_closed());
    }
    EXPECT_EQ(db.cached_statements(), qvdb_statement_cache);
    for (int i = 0; i < 17; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(open[i]->get_int(0), 100 + i);
        // All 17 walk on independently, the one without a kept statement included.
        EXPECT_EQ(open[i]->next(), SQLITE_ROW);
        EXPECT_EQ(open[i]->get_int(0), 200 + i);
    }
    open.clear();
    EXPECT_EQ(db.cached_statements(), qvdb_statement_cache);
    EXPECT_EQ(db.close(), SQLITE_OK);
    EXPECT_EQ(db.cached_statements(), 0u);
}

TEST_F(Qvdb, TwoCursorsOnOneTextWalkApart) {
    db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    const std::string sql = "SELECT a FROM t ORDER BY a";
    // Both cursors want the same text at once, so they can't share one running statement, or a
    // step of one would move the other.
    qvdb_select_sqlite one(&db), two(&db);
    one.open(sql);
    two.open(sql);
    EXPECT_EQ(one.next(), SQLITE_ROW);
    EXPECT_EQ(one.get_int(0), 2);
    EXPECT_EQ(two.get_int(0), 1);
    EXPECT_EQ(one.next(), SQLITE_ROW);
    EXPECT_EQ(one.next(), 0);
    EXPECT_EQ(two.next(), SQLITE_ROW);
    EXPECT_EQ(two.get_int(0), 2);
    two.close();
    // Only one statement for this text remains, and the CREATE and INSERT run through exec() are
    // not among the kept ones.
    EXPECT_EQ(db.cached_statements(), 1u);
}

TEST_F(Qvdb, KeptStatementsFollowSchemaChanges) {
    db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);");
    qvdb_select_sqlite cur(&db);
    cur.open("SELECT * FROM t");
    EXPECT_EQ(cur.col_count(), 1);
    db.exec("ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 7");
    // The same text now has to yield two columns; a statement kept in its old form would lack b.
    cur.open("SELECT * FROM t");
    cur.map_columns();
    EXPECT_EQ(cur.get_int("b"), 7);
    // An open cursor still reads the table, and SQLite refuses to drop a table that is being read.
    cur.close();

    // A table gone fails at open, as for a text never seen.
    db.exec("DROP TABLE t");
    const qvdb_exception gone = thrown_by([&] { cur.open("SELECT * FROM t"); });
    EXPECT_EQ(gone.code, SQLITE_ERROR);
    EXPECT_THAT(gone.what(), StartsWith("open()"));
    EXPECT_THAT(gone.what(), HasSubstr("no such table: t"));
    EXPECT_THAT(gone.what(), EndsWith("\nSELECT * FROM t"));
    EXPECT_TRUE(cur.is_closed());

    // The same name attached to another file reads that file.
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        const std::string other = dir.file("other" + std::to_string(n) + ".sqlite");
        {
            // The inner scope closes this connection before its file is attached.
            qvdb_base_sqlite o;
            o.open(other);
            o.exec("CREATE TABLE x (v INTEGER); INSERT INTO x VALUES (" + std::to_string(n) + ");");
        }
        db.exec("ATTACH '" + other + "' AS a");
        cur.open("SELECT v FROM a.x");
        EXPECT_EQ(cur.get_int(0), n);
        // DETACH fails while a statement still reads from the schema, so the cursor must close
        // first.
        cur.close();
        db.exec("DETACH a");
    }
}

TEST_F(Qvdb, AClosedCursorLeavesNoLockBehind) {
    db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2);");
    qvdb_base_sqlite writer;
    writer.open(path);
    // A single try, so the expected refusal comes at once.
    writer.set_retry(1, 1);
    {
        qvdb_select_sqlite cur(&db);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            cur.open("SELECT a FROM t");
            ASSERT_FALSE(cur.is_closed());
            // Standing on a row, the cursor reads: nobody may write.
            EXPECT_EQ(thrown_by([&] { writer.exec("BEGIN EXCLUSIVE"); }).code, SQLITE_BUSY);
            // Round 0 ends the read with close(). Round 1 leaves the cursor standing on its row,
            // so that its destructor has to do it.
            if (round == 0) cur.close();
        }
    }
    // Closed, and destroyed while open: the kept statement holds nothing.
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("ROLLBACK");
    // The statement is still kept, so the lock was released by ending its run and not by throwing
    // it away.
    EXPECT_TRUE(db.statement_kept("SELECT a FROM t"));
}

TEST_F(Qvdb, AFailureLeftUnreportedShowsAtCloseWithItsCode) {
    db.exec("CREATE TABLE t (a INTEGER UNIQUE); INSERT INTO t VALUES (1);");
    qvdb_select_sqlite failed(&db), other(&db);
    // The second round shows that the reported failure doesn't stick to the kept statement or the
    // cursor: the same sequence gives the same two errors again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const qvdb_exception step = thrown_by([&] { failed.open("INSERT INTO t VALUES (1)"); });
        EXPECT_EQ(step.code, SQLITE_CONSTRAINT);
        EXPECT_THAT(step.what(), StartsWith("next()"));
        // Another statement runs to its end in between: the failure is no
        // longer the connection's last word.
        other.open("SELECT a FROM t");
        other.close();
        // Closing straight after a failed step is silent, as FailuresCarryCodeFileAndStatement
        // checks. Here other has run in between, so close() reports the cursor's own failure with
        // its code 19 and statement, and still leaves the cursor closed.
        const qvdb_exception closing = thrown_by([&] { failed.close(); });
        EXPECT_EQ(closing.code, SQLITE_CONSTRAINT);
        EXPECT_THAT(closing.what(), StartsWith("close()"));
        EXPECT_THAT(closing.what(), HasSubstr("SQL error: (19)"));
        EXPECT_THAT(closing.what(), EndsWith("\nINSERT INTO t VALUES (1)"));
        EXPECT_TRUE(failed.is_closed());
    }
    EXPECT_EQ(count(db, "t"), 1);
}
