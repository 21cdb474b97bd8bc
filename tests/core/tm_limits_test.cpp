// Limits and retained values: the store vals.sqlite (schema, migration, saves,
// unusable files) and the limit signals of the runtime core (names, captions,
// expressions, set_limits, limits_text, the import of an old limits file).
#include <gmock/gmock.h>

#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>

#include "core/tm_limits.h"
#include "qv/qv_locstr.h"
#include "qv/qv_time.h"
#include "tests/core/tm_core_test.h"
#include "tests/core/tm_store_test.h"

using ::testing::HasSubstr;
using tm_core_test::captured_log;
using tm_core_test::installation;
using tm_store_test::sqlite;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// The rows of tRAN, as the shell prints them.
std::string ranges(const std::string& file) {
    return sqlite(file, "SELECT * FROM tRAN ORDER BY fVR;");
}

class Vals : public ::testing::Test {
protected:
    tm_test::temp_dir dir;
    std::string path = dir.file("vals.sqlite");
    captured_log log{dir.file("vals.log")};
};

// ---- The file ----

TEST_F(Vals, NewFileEndsWithVersionTwoAndEmptyTables) {
    {
        tm_dbvals vals(&log.log);
        vals.open(path);
        EXPECT_TRUE(vals.is_open());
    }
    EXPECT_EQ(sqlite(path,
                     "PRAGMA user_version; PRAGMA journal_mode; SELECT count(*) FROM tRAN; "
                     "SELECT count(*) FROM tVAL;"),
              "2\ndelete\n0\n0\n");
    EXPECT_EQ(sqlite(path, "SELECT sql FROM sqlite_master WHERE name = 'tRAN';"),
              "CREATE TABLE tRAN ( fVR varchar NOT NULL, fMAX double NOT NULL, fhhLim double NOT NULL, fhLim "
              "double NOT NULL, flLim double NOT NULL, fllLim double NOT NULL, fMIN double NOT NULL, PRIMARY "
              "KEY( fVR) )\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Vals, OldLimitTableMovesIntoRangesOneVersionPerOpen) {
    // Names met twice in the old table (it had no key) keep their first row.
    sqlite(path,
           "CREATE TABLE tLIM (fVR, fL0, fL1, fL2, fL3);"
           "INSERT INTO tLIM VALUES ('a', 5, 4, 2, 1), ('b', 1.5, 1, 0, -1), ('a', 9, 9, 9, 9);"
           "PRAGMA user_version = 0;");
    {
        tm_dbvals vals(&log.log);
        vals.open(path);
        tm_limit_block a{};
        ASSERT_TRUE(vals.load_ranges("a", a));
        EXPECT_EQ(a, (tm_limit_block{50, 5, 4, 2, 1, 10}));
    }
    EXPECT_EQ(ranges(path), "a|50.0|5.0|4.0|2.0|1.0|10.0\nb|15.0|1.5|1.0|0.0|-1.0|-10.0\n");
    EXPECT_EQ(sqlite(path, "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE name = 'tLIM';"),
              "1\n0\n");
    {
        tm_dbvals vals(&log.log);
        vals.open(path);
    }
    EXPECT_EQ(sqlite(path, "PRAGMA user_version;"), "2\n");
    EXPECT_EQ(ranges(path), "a|50.0|5.0|4.0|2.0|1.0|10.0\nb|15.0|1.5|1.0|0.0|-1.0|-10.0\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Vals, AnUnusableFileIsSetAsideAndANewOneMade) {
    struct {
        const char* name;
        std::function<void()> make;
    } rows[] = {
        {"not a database", [&] { write_file(path, std::string(4096, 'x')); }},
        {"tables of another layout", [&] { sqlite(path, "CREATE TABLE tRAN (fVR, fMAX);"); }},
        {"a damaged page",
         [&] {
             sqlite(path,
                    "PRAGMA page_size = 1024; CREATE TABLE tVAL (fVR varchar NOT NULL, fVL double NOT "
                    "NULL, PRIMARY KEY (fVR)); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                    "FROM n WHERE i < 2000) INSERT INTO tVAL SELECT 'k' || i, i FROM n;");
             std::string bytes = read_file(path);
             for (size_t i = size_t{3} * 1024; i < size_t{3} * 1024 + 900; ++i) bytes[i] = '\x5a';
             write_file(path, bytes);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::remove_tree(path + ".bad");
        std::remove(path.c_str());
        r.make();
        const std::string before = read_file(path);
        const size_t errs = log.lines("ERR").size();
        {
            tm_dbvals vals(&log.log);
            vals.open(path);
            ASSERT_TRUE(vals.is_open());
            vals.save_value_int("k", 3);
        }
        EXPECT_TRUE(read_file(path + ".bad") == before);
        ASSERT_EQ(log.lines("ERR").size(), errs + 1);
        EXPECT_THAT(log.lines("ERR").back(), HasSubstr("set aside as " + path + ".bad"));
        EXPECT_EQ(sqlite(path, "PRAGMA user_version; SELECT * FROM tVAL;"), "2\nk|3.0\n");
        // The new file serves the next start without a word.
        tm_dbvals again(&log.log);
        again.open(path);
        EXPECT_EQ(log.lines("ERR").size(), errs + 1);
    }
}

TEST_F(Vals, AFileThatIsOnlyBusyIsKept) {
    {
        tm_dbvals vals(&log.log);
        vals.open(path);
        vals.save_value_int("k", 1);
    }
    qvCODE::qvdb_base_sqlite holder;
    holder.open(path);
    holder.exec("BEGIN EXCLUSIVE");
    tm_dbvals vals(&log.log);
    try {
        vals.open(path);
        ADD_FAILURE() << "a locked file opened";
    } catch (const qvCODE::qvdb_exception& e) {
        EXPECT_EQ(e.code, 5);
    }
    EXPECT_FALSE(vals.is_open());
    holder.exec("ROLLBACK");
    EXPECT_FALSE(file_exists(path + ".bad"));
    EXPECT_EQ(sqlite(path, "SELECT * FROM tVAL;"), "k|1.0\n");
}

TEST_F(Vals, AStoreThatCannotOpenThrowsAtEveryAccess) {
    write_file(dir.file("afile"), "x");
    tm_dbvals vals(&log.log);
    EXPECT_THROW(vals.open(dir.file("afile") + "/vals.sqlite"), qvCODE::qvdb_exception);
    EXPECT_FALSE(vals.is_open());
    tm_limit_block b{};
    double v = 0;
    EXPECT_THROW(vals.load_ranges("a", b), qvCODE::qvdb_exception);
    EXPECT_THROW(vals.save_ranges("a", b, 1), qvCODE::qvdb_exception);
    EXPECT_THROW(vals.load_value("a", v), qvCODE::qvdb_exception);
}

// ---- Saves ----

TEST_F(Vals, SavingEqualLimitsRewritesNothingAndAChangeOnlyItsRow) {
    tm_dbvals vals(&log.log);
    vals.open(path);
    vals.save_ranges("a", {100, 90, 80, 20, 10, 0}, 1);
    vals.save_ranges("b", {1, 2, 3, 4, 5, 6}, 0);
    sqlite(path,
           "CREATE TABLE upd (fVR); CREATE TRIGGER t AFTER UPDATE ON tRAN BEGIN INSERT INTO upd VALUES "
           "(new.fVR); END; CREATE TRIGGER i AFTER INSERT ON tRAN BEGIN INSERT INTO upd VALUES ('+' || "
           "new.fVR); END;");
    vals.save_ranges("a", {100, 90, 80, 20, 10, 0}, 1);
    vals.save_ranges("b", {1, 2, 3, 4, 5, 6}, 0);
    // Digits beyond the precision make no change either.
    vals.save_ranges("a", {100.04, 90, 80, 20, 10, 0}, 1);
    EXPECT_EQ(sqlite(path, "SELECT * FROM upd;"), "");
    vals.save_ranges("a", {100, 90, 80, 20, 10, -1}, 1);
    EXPECT_EQ(sqlite(path, "SELECT * FROM upd;"), "a\n");
    EXPECT_EQ(ranges(path), "a|100.0|90.0|80.0|20.0|10.0|-1.0\nb|1.0|2.0|3.0|4.0|5.0|6.0\n");
}

TEST_F(Vals, LimitsAreStoredWithTheSignalsPrecision) {
    tm_dbvals vals(&log.log);
    vals.open(path);
    struct {
        const char* name;
        double value;
        int precision;
        double stored;
    } rows[] = {
        {"precision 0 truncates", 12.7, 0, 12},  {"negative precision truncates", -12.7, -1, -12},
        {"two decimals", 3.14159, 2, 3.14},      {"a half rounds away from zero", 0.25, 1, 0.3},
        {"a negative half too", -2.25, 1, -2.3}, {"not a number", std::nan(""), 3, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vals.save_ranges("s", {r.value, 0, 0, 0, 0, 0}, r.precision);
        tm_limit_block b{};
        ASSERT_TRUE(vals.load_ranges("s", b));
        EXPECT_EQ(b[0], r.stored);
    }
}

TEST_F(Vals, RetainedValuesByKey) {
    tm_dbvals vals(&log.log);
    vals.open(path);
    double v = -1;
    EXPECT_FALSE(vals.load_value("k", v));
    EXPECT_EQ(v, -1);
    vals.save_value_int("k", 5);
    vals.save_value_int("n", -7);
    ASSERT_TRUE(vals.load_value("k", v));
    EXPECT_EQ(v, 5);
    vals.save_value_text("k", "7.5");
    ASSERT_TRUE(vals.load_value("k", v));
    EXPECT_EQ(v, 7.5);
    vals.save_value_text("k", "not a number");
    ASSERT_TRUE(vals.load_value("k", v));
    EXPECT_EQ(v, 0);
    // Keys from outside never reach the statement text.
    vals.save_value_int("x'); DROP TABLE tVAL; --", 1);
    EXPECT_EQ(sqlite(path, "SELECT * FROM tVAL ORDER BY fVR;"),
              "k|0.0\nn|-7.0\nx'); DROP TABLE tVAL; --|1.0\n");
    tm_limit_block none{};
    EXPECT_FALSE(vals.load_ranges("k", none));
}

// ---- The limit signals of the runtime core ----

const char* const limits_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
    "<ref tp=\"sig\" a=\"1\" var=\"X\" nm=\"Ток\" sigtp=\"2\" sigpr=\"1\" un=\"А\" lim=\"1\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"Y\" sigtp=\"1\" lim=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"Z\" sigtp=\"2\" sigpr=\"2\"/>"
    "</ref></REFs>";

class Limits : public ::testing::Test {
protected:
    void SetUp() override { tm_forget_lim_cfg_import(); }

    // A core over limits_conf, loaded; what is handed to it reaches CALC
    // and can be read as well.
    std::unique_ptr<tm_core_test::recording_core> load() {
        auto core = inst.core<tm_core_test::recording_core>();
        core->forward = true;
        EXPECT_EQ(core->load_config(limits_conf, false, false), 1);
        return core;
    }
    // Hands each value to CALC and runs one cycle.
    static void apply(tm_buff& core, std::initializer_list<std::pair<const char*, double>> values) {
        tm_upd_list list;
        for (const auto& v : values) tm_upd_list_push(list, core.signals.at(v.first), muDS{v.second, 0, 1});
        core.push_values(list);
        core.calc_cycle();
    }

    installation inst;
};

TEST_F(Limits, EverySignalWithLimitsGetsTwelveLimitSignals) {
    sqlite(
        tm_path_vals_db(),
        "CREATE TABLE tRAN (fVR varchar NOT NULL, fMAX double NOT NULL, fhhLim double NOT NULL, fhLim "
        "double NOT NULL, flLim double NOT NULL, fllLim double NOT NULL, fMIN double NOT NULL, PRIMARY KEY "
        "(fVR)); INSERT INTO tRAN VALUES ('X', 100, 90, 80, 20, 10, 0); PRAGMA user_version = 2;");
    auto core = load();
    tm_sig* x = core->signals.at("X");
    ASSERT_TRUE(x->limits);
    EXPECT_EQ(*x->limits, (tm_limit_block{100, 90, 80, 20, 10, 0}));
    // A signal without a stored row has all limits 0.
    EXPECT_EQ(*core->signals.at("Y")->limits, tm_limit_block{});
    EXPECT_FALSE(core->signals.at("Z")->limits);
    // With the 13 time and 14 system signals.
    EXPECT_EQ(core->signals.size(), 3u + 24u + 27u);

    struct {
        const char* value;
        const char* state;
        const char* caption;
        const char* statement;
        signed char group;
        const char* cls;
    } rows[] = {
        {"_maxv_X", "_max_X", "Макс. Ток", "_maxv_X <X", 2, "_max"},
        {"_AMv_X", "_AM_X", "Верх.Ав. Ток", "_AMv_X <X", 2, "_AM"},
        {"_WMv_X", "_WM_X", "Верх.Пр. Ток", "_WMv_X <X", 3, "_WM"},
        {"_wmv_X", "_wm_X", "Нижн.Пр. Ток", "_wmv_X >X", 3, "_wm"},
        {"_amv_X", "_am_X", "Нижн.Ав. Ток", "_amv_X >X", 2, "_am"},
        {"_minv_X", "_min_X", "Мин. Ток", "_minv_X >X", 2, "_min"},
    };
    for (size_t i = 0; i < 6; ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.value);
        EXPECT_EQ(tm_limit_name(static_cast<int>(i)) + std::string("X"), r.value);
        tm_sig* v = core->signals.at(r.value);
        tm_auto_sig_range* range = v->as_sig_range();
        ASSERT_TRUE(range);
        EXPECT_EQ(range->source, x);
        EXPECT_EQ(range->index, static_cast<int>(i));
        EXPECT_EQ(v->caption(), r.caption);
        EXPECT_EQ(v->kind, tm_sig_kind_ti);
        EXPECT_EQ(v->precision, 0);
        EXPECT_EQ(*v->unit(), "А");
        EXPECT_TRUE(v->archive_id);
        EXPECT_EQ(v->value.value, (*x->limits)[i]);
        EXPECT_EQ(v->value.flags, 0u);
        EXPECT_EQ(v->input.value, v->value.value);
        EXPECT_EQ(core->sig_consumers.count(v), 1u);

        tm_sig* s = core->signals.at(r.state);
        std::string statement;
        s->expression_text(statement);
        EXPECT_EQ(statement, r.statement);
        EXPECT_EQ(s->caption(), r.caption);
        EXPECT_EQ(s->kind, tm_sig_kind_ts);
        EXPECT_EQ(s->group, r.group);
        ASSERT_TRUE(s->sig_class);
        EXPECT_EQ(s->sig_class->name(), r.cls);
        EXPECT_TRUE(s->archive_id);
    }
    EXPECT_EQ(tm_limit_name(6), nullptr);
    EXPECT_EQ(tm_limit_name(-1), nullptr);
    // Y is not archived, and so are its limit signals.
    EXPECT_FALSE(core->signals.at("_max_Y")->archive_id);
    EXPECT_FALSE(core->signals.at("_maxv_Y")->archive_id);
    EXPECT_EQ(core->signals.at("_maxv_Y")->caption(), "Макс. ");
}

TEST_F(Limits, LimitsTextGivesSixLinesWithThePrecision) {
    auto core = load();
    *core->signals.at("X")->limits = {100, 90.25, 80, 20, 10, -0.5};
    std::string out = "before\n";
    core->limits_text("X", out);
    EXPECT_EQ(
        out, "before\n_maxv_X=100\r\n_AMv_X=90.3\r\n_WMv_X=80\r\n_wmv_X=20\r\n_amv_X=10\r\n_minv_X=-0.5\r\n");
    out.clear();
    core->limits_text("Z", out);
    core->limits_text("nothing", out);
    EXPECT_EQ(out, "");
}

TEST_F(Limits, SetLimitsPushesTheChangedLimitsOnly) {
    auto core = load();
    *core->signals.at("X")->limits = {100.2, 90, 80, 20, 10, 0};
    const long long before = qvCODE::qv_NowMs();
    // Keys of another signal's limits are compared with that signal's.
    EXPECT_TRUE(core->set_limits(
        "_maxv_X=100.4\r\n_AMv_X=90\n# comment\n_minv_X=-3\n_other=1\n_maxv_Y=7\n_AMv_Y=0\n"));
    const tm_upd_list pushed = core->take_pushed();
    ASSERT_EQ(pushed.size(), 3u);
    auto it = pushed.begin();
    EXPECT_EQ(it->sig, core->signals.at("_maxv_X"));
    EXPECT_EQ(it->value.value, 100.4);
    EXPECT_EQ(it->value.flags, 0u);
    EXPECT_GE(it->value.time, before);
    ++it;
    EXPECT_EQ(it->sig, core->signals.at("_minv_X"));
    EXPECT_EQ(it->value.value, -3);
    ++it;
    EXPECT_EQ(it->sig, core->signals.at("_maxv_Y"));
    EXPECT_EQ(it->value.value, 7);
    // The block changes only through CALC.
    EXPECT_EQ((*core->signals.at("X")->limits)[0], 100.2);

    EXPECT_TRUE(core->set_limits("_maxv_X=100.2"));
    EXPECT_TRUE(core->take_pushed().empty());

    struct {
        const char* name;
        const char* text;
    } refused[] = {
        {"empty", ""},
        {"comments only", "# _maxv_X=1\n\n"},
        {"no separator after the second character", "_m=1"},
        {"unknown signal", "_maxv_Q=1"},
        {"a signal without limits", "_maxv_Z=1"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(core->set_limits(r.text));
    }
    EXPECT_TRUE(core->take_pushed().empty());
}

TEST_F(Limits, LimitValuesReachTheBlocksAndTheStore) {
    auto core = load();
    tm_sig* x = core->signals.at("X");
    tm_sig* y = core->signals.at("Y");
    // CALC applies the limit values and hands them to the limits' own
    // consumer in the same cycle; Z is no limit.
    apply(*core, {{"_maxv_X", 100.66}, {"_amv_X", 12.5}, {"_minv_Y", -4.7}, {"Z", 1}});
    EXPECT_EQ(*x->limits, (tm_limit_block{100.66, 0, 0, 0, 12.5, 0}));
    EXPECT_EQ(*y->limits, (tm_limit_block{0, 0, 0, 0, 0, -4.7}));

    // The owners whose limits changed, X and Y, are saved.
    core->save_changed_limits();
    EXPECT_EQ(ranges(tm_path_vals_db()), "X|100.7|0.0|0.0|0.0|12.5|0.0\nY|0.0|0.0|0.0|0.0|0.0|-4.0\n");

    // The next load starts with the stored limits.
    core.reset();
    core = load();
    EXPECT_EQ(*core->signals.at("X")->limits, (tm_limit_block{100.7, 0, 0, 0, 12.5, 0}));
    EXPECT_EQ(core->signals.at("_amv_Y")->value.value, 0);
    EXPECT_EQ(core->signals.at("_minv_Y")->value.value, -4);
}

TEST_F(Limits, SetLimitsTravelThroughCalcIntoTheStore) {
    sqlite(
        tm_path_vals_db(),
        "CREATE TABLE tRAN (fVR varchar NOT NULL, fMAX double NOT NULL, fhhLim double NOT NULL, fhLim "
        "double NOT NULL, flLim double NOT NULL, fllLim double NOT NULL, fMIN double NOT NULL, PRIMARY KEY "
        "(fVR)); INSERT INTO tRAN VALUES ('X', 100.2, 90, 80, 20, 10, 0); PRAGMA user_version = 2;");
    auto core = load();
    core->news_period_ms = 5;
    core->start_phase_ms = 1500;
    tm_sig* x = core->signals.at("X");
    const auto block = [&] {
        tm_rlock l(&tm_limits_lock());
        return *x->limits;
    };
    // Until CALC has taken everything pushed so far.
    const auto settled = [&](double marker) {
        tm_upd_list list;
        tm_upd_list_push(list, core->signals.at("Z"), muDS{marker, 0, qvCODE::qv_NowMs()});
        core->push_values(list);
        return tm_test::wait_for(
            [&] {
                tm_rlock l(&core->signal_mutex);
                return core->signals.at("Z")->value.value == marker;
            },
            3000);
    };
    const auto begin = std::chrono::steady_clock::now();
    core->start(false);

    // In the start phase a limit takes effect but is not stored.
    ASSERT_TRUE(core->set_limits("_AMv_X=50"));
    ASSERT_TRUE(tm_test::wait_for([&] { return block()[1] == 50; }, 3000));
    ASSERT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1300));
    EXPECT_EQ(ranges(tm_path_vals_db()), "X|100.2|90.0|80.0|20.0|10.0|0.0\n");

    std::this_thread::sleep_until(begin + std::chrono::milliseconds(1700));
    // Limit values compare as whole numbers: 100.4 is no change to 100.2.
    ASSERT_TRUE(core->set_limits("_maxv_X=100.4"));
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(block()[0], 100.2);
    ASSERT_TRUE(core->set_limits("_maxv_X=100.6"));
    ASSERT_TRUE(tm_test::wait_for([&] { return block()[0] == 100.6; }, 3000));
    // The whole block is stored, with the start phase's change.
    EXPECT_TRUE(tm_test::wait_for(
        [&] { return ranges(tm_path_vals_db()) == "X|100.6|50.0|80.0|20.0|10.0|0.0\n"; }, 3000));
    // The state signal follows the new limit.
    core->set_limits("_maxv_X=5");
    tm_upd_list list;
    tm_upd_list_push(list, x, muDS{7, 0, qvCODE::qv_NowMs()});
    core->push_values(list);
    EXPECT_TRUE(tm_test::wait_for(
        [&] {
            tm_rlock l(&core->signal_mutex);
            return core->signals.at("_max_X")->value.value == 1;
        },
        3000));
    core->stop();
}

TEST_F(Limits, AStoreThatFailsLeavesTheLoadAndCalcGoing) {
    // A folder where the store should be, which cannot even be set aside.
    qvCODE::qv_MkDirs((tm_path_vals_db() + "/sub").c_str());
    qvCODE::qv_MkDirs((tm_path_vals_db() + ".bad/sub").c_str());
    auto core = inst.core();
    const size_t made = inst.log().lines("ERR").size();
    ASSERT_EQ(core->load_config(limits_conf, false, false), 1);
    EXPECT_EQ(*core->signals.at("X")->limits, tm_limit_block{});
    // One line for the limits of each of X and Y.
    EXPECT_EQ(inst.log().lines("ERR").size(), made + 2);
    apply(*core, {{"_maxv_X", 5}});
    EXPECT_EQ((*core->signals.at("X")->limits)[0], 5);
    core->save_changed_limits();
    EXPECT_EQ(inst.log().lines("ERR").size(), made + 3);
    EXPECT_THAT(inst.log().lines("ERR").back(), HasSubstr("database is not open"));
    // Written once: the owner is not saved again.
    core->save_changed_limits();
    EXPECT_EQ(inst.log().lines("ERR").size(), made + 3);
}

TEST_F(Limits, AnUnusableStoreIsReplacedWhenTheCoreIsMade) {
    write_file(tm_path_vals_db(), "garbage, not a database");
    auto core = inst.core();
    ASSERT_EQ(inst.log().lines("ERR").size(), 1u);
    EXPECT_THAT(inst.log().lines("ERR")[0], HasSubstr("set aside as " + tm_path_vals_db() + ".bad"));
    EXPECT_EQ(read_file(tm_path_vals_db() + ".bad"), "garbage, not a database");
    // The new store keeps what CALC saves.
    ASSERT_EQ(core->load_config(limits_conf, false, false), 1);
    apply(*core, {{"_maxv_X", 7}});
    core->save_changed_limits();
    EXPECT_EQ(ranges(tm_path_vals_db()), "X|7.0|0.0|0.0|0.0|0.0|0.0\n");
    core.reset();
    auto next = inst.core();
    EXPECT_TRUE(inst.log().lines("ERR").empty());
}

TEST_F(Limits, AnOldLimitsFileIsImportedOnceAndDeleted) {
    write_file(tm_path_lim_cfg(),
               "# old limits\n_AM_X=90\n_WM_X=80.1234567\n_wm_X=20\n_AM_Y=5\n_am_Y=1\nother=1\n_AM_=3\n");
    { auto core = inst.core(); }
    EXPECT_FALSE(file_exists(tm_path_lim_cfg()));
    EXPECT_EQ(ranges(tm_path_vals_db()),
              "X|900.0|90.0|80.123457|20.0|0.0|0.0\nY|50.0|5.0|0.0|0.0|1.0|10.0\n");
    // Once per process: a file that comes later waits for the next one.
    write_file(tm_path_lim_cfg(), "_AM_Z=1\n");
    { auto core = inst.core(); }
    EXPECT_TRUE(file_exists(tm_path_lim_cfg()));
    EXPECT_EQ(sqlite(tm_path_vals_db(), "SELECT count(*) FROM tRAN;"), "2\n");
}

TEST_F(Limits, AnOldLimitsFileStaysWhenTheStoreRefusesIt) {
    write_file(tm_path_lim_cfg(), "_AM_X=90\n");
    // A folder where the store should be, which cannot even be set aside.
    qvCODE::qv_MkDirs((tm_path_vals_db() + "/sub").c_str());
    qvCODE::qv_MkDirs((tm_path_vals_db() + ".bad/sub").c_str());
    { auto core = inst.core(); }
    EXPECT_TRUE(file_exists(tm_path_lim_cfg()));
}

}  // namespace
