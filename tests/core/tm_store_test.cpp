// The current-value store without threads: restoring sigs.sqlite (rules per
// row, the choice among the store files, stale values, files that cannot be
// read), the full write of STOP and the running store sigs_mem.sqlite (kept
// signals, releases, database errors, a process killed while writing).
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "core/tm_db_txn.h"
#include "core/tm_store.h"
#include "qv/qv_time.h"
#include "tests/core/tm_core_test.h"
#include "tests/core/tm_store_test.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using tm_core_test::installation;
using tm_core_test::text;
using tm_store_test::sqlite;
using tm_store_test::test_owner;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// A: status; M: measurement with an "old" time-out; C: calculated from M;
// K: command; V: kept in the running store; H and B: plain measurements.
const char* const store_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
    "<ref tp=\"sig\" a=\"1\" var=\"A\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"M\" sigtp=\"2\" sigpr=\"2\" old=\"60\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"C\" sigtp=\"2\" sigpr=\"1\"><exp>M * 2</exp></ref>"
    "<ref tp=\"sig\" a=\"1\" var=\"K\" sigcmd=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"V\" vlmem=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"H\" sigtp=\"2\" sigpr=\"3\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"B\" sigtp=\"1\"/>"
    "</ref></REFs>";

// One row of tSIG as SQL values; "NULL" stands for itself.
std::string row(const std::string& name, int kind, long long time, const std::string& value, long long flags,
                const std::string& input = "NULL, NULL, NULL", const std::string& expression = "NULL") {
    return "('" + name + "', " + std::to_string(kind) + ", " + std::to_string(time) + ", " + value + ", " +
           std::to_string(flags) + ", " + input + ", " + expression + ")";
}

// A store file made from outside, with user_version 1 unless told.
void make_store(const std::string& path, const std::vector<std::string>& rows, int version = 1) {
    std::string script =
        "PRAGMA user_version = " + std::to_string(version) + ";\n" + tm_store_table_sql + ";\n";
    for (const std::string& r : rows) script += "INSERT INTO tSIG VALUES " + r + ";\n";
    sqlite(path, script);
}

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        tm_store_forget_restores();
        // The memory card holds the running store.
        qvCODE::qv_MkDirs(qvCODE::qv_PathPart(mem.c_str(), 3).c_str());
        core = load();
    }

    std::unique_ptr<tm_buff> load() {
        auto c = inst.core();
        c->set_owner(&owner);
        EXPECT_EQ(c->load_config(store_conf, false, false), 1);
        return c;
    }
    tm_sig* sig(const char* name) { return core->signals.at(name); }
    void set(const char* name, double value, uint32_t flags, long long time) {
        tm_sig* s = sig(name);
        s->value = muDS{value, flags, time};
        s->input = s->value;
    }
    // Hands one value of the signal to CALC and runs a cycle, which keeps a
    // vlmem or blocked signal in the running store at its end.
    void change(const char* name, double value, uint32_t flags, long long time) {
        tm_upd_list list;
        tm_upd_list_push(list, sig(name), muDS{value, flags, time});
        core->push_values(list);
        core->calc_cycle();
    }
    // The signals that CALC's first cycle changes without any new value:
    // those the restore left for it to recalculate. M reads 5 meanwhile, so
    // that C, recalculated, is 10.
    std::set<std::string> recalculated() {
        core->calc_prepare();
        {
            tm_rlock l(&core->signal_mutex);
            sig("M")->value.value = 5;
        }
        int key = 0;
        for (const char* name : {"A", "M", "C", "K", "V", "H", "B"}) core->link_signal(sig(name), &key);
        {
            tm_rlock l(&core->consumer_mutex);
            core->add_consumer(&key);
        }
        core->calc_cycle();
        std::set<std::string> out;
        if (std::unique_ptr<tm_upd_list> got = core->take_updates(&key)) {
            for (const tUPD& u : *got) out.insert(u.sig->name);
        }
        tm_rlock l(&core->consumer_mutex);
        core->remove_consumer(&key);
        return out;
    }
    std::vector<std::string> errs() { return inst.log().lines("ERR"); }
    std::vector<std::string> wars() { return inst.log().lines("WAR"); }

    installation inst;
    test_owner owner;
    std::unique_ptr<tm_buff> core;
    const std::string sigs = tm_path_sigs_db();
    const std::string back = tm_path_sigs_back_db();
    const std::string mem = tm_path_card_db_dir() + "mem/sigs_mem.sqlite";
    const long long t0 = 1700000000123LL;
};

// ---- What a row does ----

TEST_F(Store, EachRowIsRestoredByTheRules) {
    const long long future = qvCODE::qv_NowMs() + 3600000;
    core->find_signal("H", true);
    core->find_signal("B", true);
    make_store(sigs, {
                         // Carried flags come from the row; the value's own aCALC,
                         // aUSE and aFORCE stay; no input: the input is the value.
                         row("A", 0, t0, "1", 0x10 | 0x800 | 0x400 | 0x8000 | 0x4),
                         row("M", 2, t0, "12.34", 0x40, "1700000000000, 12.5, 3"),
                         row("C", 2, t0, "24.7", 0x84, "NULL, NULL, NULL", "'M * 2'"),
                         row("K", 0, t0, "1", 0),
                         row("nobody", 0, t0, "1", 0),
                         // aUSE in the row but not on the signal: skipped.
                         row("V", 0, t0, "1", 0x8),
                         // aUSE on both.
                         row("B", 1, future, "7", 0x8),
                         // An expression text for a signal without one.
                         row("H", 2, t0, "1.5", 0, "NULL, NULL, NULL", "'1'"),
                     });
    std::map<std::string, uint32_t> kept;
    for (const auto& e : core->signals) kept[e.first] = e.second->value.flags & muds_keep_mask;
    core->restore_sigs();

    const muDS initial = muds_initial(tm_program_start_ms());
    struct {
        const char* name;
        muDS value;
        muDS input;
        bool to_eval;
    } rows[] = {
        {"A", {1, 0x10, t0}, {1, 0x10, t0}, false},
        {"M", {12.34, 0x40, t0}, {12.5, 3, 1700000000000}, false},
        // The same expression text: the calculated value stands.
        {"C", {24.7, 0x80, t0}, {24.7, 0x80, t0}, false},
        {"K", initial, initial, false},
        {"V", initial, initial, false},
        {"B", {7, 0, future}, {7, 0, future}, false},
        // A changed definition: recalculated, or takes its input, in the
        // first cycle; the check's aUSE stays.
        {"H", {0, 0x80, 0}, {1.5, 0, t0}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_sig* s = sig(r.name);
        EXPECT_EQ(s->value.value, r.value.value);
        const uint32_t own = r.value.flags == muds_initial_flags ? 0 : kept[r.name];
        EXPECT_EQ(s->value.flags, r.value.flags | own);
        EXPECT_EQ(s->value.time, r.value.time);
        EXPECT_EQ(s->input.value, r.input.value);
        EXPECT_EQ(s->input.flags, r.input.flags | own);
        EXPECT_EQ(s->input.time, r.input.time);
    }
    // What stands is published as it is.
    EXPECT_EQ(sig("C")->published.value, 24.7);
    // CALC's first cycle recalculates what changed definition and nothing
    // else.
    std::set<std::string> due;
    for (const auto& r : rows) {
        if (r.to_eval) due.insert(r.name);
    }
    EXPECT_EQ(recalculated(), due);
    // A time in the future is restored with a warning.
    std::string when;
    qvCODE::qv_DateToText(when, "%Y.%m.%d %H:%M:%S", future);
    EXPECT_THAT(wars(), Contains("B @FOR_CALC_erase_test2"));
    EXPECT_THAT(wars(), Contains("B : " + when));
    EXPECT_FALSE(file_exists(sigs));
}

TEST_F(Store, ChangedDefinitionsAreRecalculated) {
    struct {
        const char* name;
        std::string row;
        const char* sig;
    } rows[] = {
        {"another kind", row("M", 0, t0, "1", 0), "M"},
        {"another expression", row("C", 2, t0, "5", 0x4, "NULL, NULL, NULL", "'M * 3'"), "C"},
        {"no expression in the row", row("C", 2, t0, "5", 0x4), "C"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        core = load();
        make_store(sigs, {r.row});
        core->restore_sigs();
        tm_sig* s = sig(r.sig);
        EXPECT_EQ(s->value.value, 0);
        EXPECT_EQ(s->value.time, 0);
        EXPECT_EQ(s->value.flags & ~muds_keep_mask, aBAD);
        EXPECT_EQ(recalculated().count(r.sig), 1u);
    }
    // A calculated signal in the future leaves CALC's list quietly.
    core = load();
    make_store(sigs, {row("C", 2, qvCODE::qv_NowMs() + 3600000, "5", 0x4, "NULL, NULL, NULL", "'M * 2'")});
    core->restore_sigs();
    EXPECT_EQ(recalculated().count("C"), 0u);
    for (const std::string& w : wars()) EXPECT_EQ(w.find("@FOR_CALC"), std::string::npos);
}

TEST_F(Store, AnotherVersionRestoresNothingAndTheFileGoes) {
    make_store(sigs, {row("A", 0, t0, "1", 0)}, 2);
    core->restore_sigs();
    EXPECT_THAT(errs(), Contains(text(".verErr", "Not supported version") + " 2"));
    EXPECT_NE(sig("A")->value.time, t0);
    EXPECT_FALSE(file_exists(sigs));
    // Every calculated signal is calculated in the first cycle.
    EXPECT_EQ(recalculated().count("C"), 1u);
}

// ---- Which file, and how current ----

TEST_F(Store, TheFilesAgeDecidesWhetherValuesAreCurrent) {
    struct {
        const char* name;
        const char* age;
        int mode;
        bool first;
        int stale;
        bool old_marked;
    } rows[] = {
        {"two minutes, no pair", "2 minutes ago", 0, false, 1, true},
        {"ten seconds, no pair", "10 seconds ago", 0, false, 0, false},
        {"ten seconds, main node, first restore", "10 seconds ago", 1, true, 1, false},
        {"ten seconds, main node, later restore", "10 seconds ago", 1, false, 0, false},
        {"ten seconds, reserve node", "10 seconds ago", 2, false, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        owner.mode = r.mode;
        if (r.first) tm_store_forget_restores();
        make_store(sigs, {row("M", 2, t0, "1", 0)});
        ASSERT_EQ(std::system(("touch -d '" + std::string(r.age) + "' '" + sigs + "'").c_str()), 0);
        core->values_stale = 7;
        sig("M")->last_update_ns = 0;
        core->restore_sigs();
        EXPECT_EQ(core->values_stale, r.stale);
        // M's 60 s time-out ran out while the file lay there.
        EXPECT_EQ(sig("M")->last_update_ns != 0, r.old_marked);
        if (r.old_marked) {
            EXPECT_LT(sig("M")->last_update_ns, qvCODE::qv_MonotonicNs() - 86400LL * 1000000000LL);
        }
    }
}

TEST_F(Store, WithoutTheStoreTheSpareThenTheRunningStoreServe) {
    make_store(back, {row("A", 0, t0, "1", 0)});
    make_store(mem, {row("A", 0, t0 + 1, "0", 0)});
    core->restore_sigs();
    EXPECT_THAT(errs(), Contains(HasSubstr(text(".FileFindErr", "not found file") + ": " + sigs)));
    EXPECT_THAT(errs(), Contains("restored from " + back));
    EXPECT_EQ(sig("A")->value.time, t0);
    EXPECT_EQ(core->values_stale, 1);
    EXPECT_FALSE(file_exists(sigs));
    EXPECT_TRUE(file_exists(back));
    // The new running store holds the kept signals only.
    EXPECT_EQ(sqlite(mem, "SELECT count(*) FROM tSIG;"), "0\n");

    std::remove(back.c_str());
    std::remove(mem.c_str());
    make_store(mem, {row("A", 0, t0 + 1, "0", 0)});
    core = load();
    core->restore_sigs();
    EXPECT_EQ(sig("A")->value.time, t0 + 1);
    EXPECT_EQ(core->values_stale, 1);

    // Nothing for A any more: its initial value.
    core = load();
    core->restore_sigs();
    EXPECT_EQ(sig("A")->value.flags, muds_initial_flags);
    EXPECT_EQ(core->values_stale, 1);
}

// The very first start of an installation (or one after the version check
// removed an old store) finds no store on purpose: that is no error, once.
TEST_F(Store, AStoreRemovedOnPurposeIsMissingWithoutAnError) {
    const std::string missing = text(".FileFindErr", "not found file") + ": " + sigs;
    tm_store_removed_on_purpose();
    core->restore_sigs();
    EXPECT_TRUE(errs().empty()) << errs().front();
    EXPECT_THAT(inst.log().lines("MES"), Contains(HasSubstr(missing)));
    EXPECT_EQ(core->values_stale, 1);
    core = load();
    core->restore_sigs();
    EXPECT_THAT(errs(), Contains(HasSubstr(missing)));
}

TEST_F(Store, AFileThatFailsEveryReadingIsSetAsideAndTheNextOneRead) {
    struct {
        const char* name;
        std::function<void()> make;
    } rows[] = {
        {"not a database", [&] { write_file(sigs, std::string(2048, 'x')); }},
        {"a table without a column",
         [&] {
             sqlite(sigs,
                    "PRAGMA user_version = 1; CREATE TABLE tSIG (fVR, fTP, fDT, fVL, fST); INSERT INTO tSIG "
                    "VALUES ('A', 0, 1, 1, 0);");
         }},
        {"no table", [&] { sqlite(sigs, "PRAGMA user_version = 1; CREATE TABLE x (a);"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        core = load();
        std::remove((sigs + ".bad").c_str());
        r.make();
        const std::string bad = read_file(sigs);
        std::remove(back.c_str());
        make_store(back, {row("A", 0, t0, "1", 0)});
        const auto begin = std::chrono::steady_clock::now();
        core->restore_sigs();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
        EXPECT_TRUE(read_file(sigs + ".bad") == bad);
        EXPECT_THAT(errs(), Contains(sigs + " set aside as " + sigs + ".bad"));
        // The spare took its place.
        EXPECT_EQ(sig("A")->value.time, t0);
        EXPECT_EQ(core->values_stale, 1);
    }
}

// ---- The full write of STOP ----

TEST_F(Store, StopWritesEveryValueButTimeSystemUnsetAndCommandReaders) {
    tm_auto_sig* sys = core->system_signal(tm_buff::sys_cpu);
    sys->value = muDS{5, 0, t0};
    core->signals.at("_YEAR")->value = muDS{2024, 0, t0};
    set("A", 1, aHAND | aREPL, t0);
    sig("A")->input.value = 0;
    set("M", 12.345678, aOLD, t0 + 1);
    set("C", 24.66, aCALC, t0 + 2);
    sig("C")->input = muDS{std::nan(""), aBAD, t0 + 3};
    set("V", 1, aBLOCK, t0 + 4);
    set("B", 3.9, 0, t0 + 5);
    set("H", 1.5, 0, 0);
    // A signal that reads a command is never stored.
    set("K", 1, 0, t0);
    sig("K")->set_option(true, tm_sig_opt_reads_command);

    core->write_all_sigs();
    EXPECT_TRUE(errs().empty());
    EXPECT_FALSE(file_exists(tm_path_sigs_create_db()));
    EXPECT_EQ(sqlite(sigs, "PRAGMA user_version; SELECT * FROM tSIG ORDER BY fVR;"),
              "1\n"
              "A|0|1700000000123|1.0|48|1700000000123|0.0|48|\n"
              "B|1|1700000000128|3.0|0||||\n"
              "C|2|1700000000125|24.7|4|1700000000126|0.0|128|M * 2\n"
              "M|2|1700000000124|12.35|64||||\n"
              "V|0|1700000000127|1.0|512||||\n");
}

TEST_F(Store, AFailedWriteLeavesTheOldStore) {
    make_store(sigs, {row("A", 0, t0, "1", 0)});
    // Something that is no file where the new store is made.
    qvCODE::qv_MkDirs((tm_path_sigs_create_db() + "/x").c_str());
    set("A", 0, 0, t0 + 10);
    core->write_all_sigs();
    EXPECT_EQ(errs().size(), 1u);
    EXPECT_EQ(sqlite(sigs, "SELECT fDT FROM tSIG;"), "1700000000123\n");
    EXPECT_TRUE(qvCODE::qv_PathExists(tm_path_sigs_create_db().c_str()));
}

// ---- The running store ----

TEST_F(Store, KeptSignalsAreWrittenAtStartAndReplacedAsTheyChange) {
    set("M", 1, aBLOCK, t0);
    set("V", 1, 0, t0 + 1);
    core->restore_sigs();
    EXPECT_THAT(inst.log().lines("MES"), Contains("MEM: " + mem));
    EXPECT_EQ(sqlite(mem, "SELECT fVR, fVL, fST FROM tSIG ORDER BY fVR;"), "M|1.0|512\nV|1.0|0\n");

    // V changes, M is released: one cycle each.
    change("V", 0, 0, t0 + 2);
    EXPECT_EQ(sqlite(mem, "SELECT fVR, fVL, fDT FROM tSIG ORDER BY fVR;"),
              "M|1.0|1700000000123\nV|0.0|1700000000125\n");
    change("M", 0, aRELEASE, t0 + 3);
    EXPECT_EQ(sqlite(mem, "SELECT fVR, fVL, fDT FROM tSIG ORDER BY fVR;"), "V|0.0|1700000000125\n");
}

TEST_F(Store, ARunningStoreThatFailsOnceWritesAgainAtTheNextCycle) {
    set("V", 1, 0, t0);
    core->restore_sigs();
    const size_t before = errs().size();
    // Another connection holds the file while two cycles want to write.
    qvCODE::qvdb_base_sqlite holder;
    holder.open(mem);
    holder.exec("BEGIN EXCLUSIVE");
    for (int cycle = 0; cycle < 2; ++cycle) change("V", cycle, 0, t0 + 1 + cycle);
    // The same failures are written once.
    const size_t failures = errs().size();
    EXPECT_EQ(failures, before + 2);
    holder.exec("ROLLBACK");
    holder.close();
    change("B", 4, aDIRECT | aBLOCK, t0 + 5);
    EXPECT_EQ(errs().size(), failures);
    // Every kept signal is back, not only the last change.
    EXPECT_EQ(sqlite(mem, "SELECT fVR, fVL, fDT FROM tSIG ORDER BY fVR;"),
              "B|4.0|1700000000128\nV|1.0|1700000000125\n");

    // A file that cannot serve is replaced.
    sqlite(mem, "DROP TABLE tSIG;");
    change("V", 2, 0, t0 + 6);
    EXPECT_THAT(errs(), Contains(mem + " set aside as " + mem + ".bad"));
    change("V", 3, 0, t0 + 7);
    EXPECT_EQ(sqlite(mem, "SELECT fVR FROM tSIG ORDER BY fVR;"), "B\nV\n");
}

TEST_F(Store, AProcessKilledWhileWritingLeavesTheLastCommittedValues) {
    const std::string done = inst.tmp.file("done");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes V = 1, 2, 3 ... and notes each value once it is committed.
        core->init_sigs_store();
        for (int i = 1; i <= 100000; ++i) {
            change("V", i, 0, t0 + i);
            // By rename, so that the note is never seen half written.
            write_file(done + ".tmp", std::to_string(i));
            std::rename((done + ".tmp").c_str(), done.c_str());
        }
        _exit(0);
    }
    const bool enough = tm_test::wait_for([&] { return std::atoi(read_file(done).c_str()) >= 200; }, 10000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(enough);
    const int noted = std::atoi(read_file(done).c_str());

    EXPECT_EQ(sqlite(mem, "PRAGMA integrity_check;"), "ok\n");
    core.reset();
    core = load();
    core->restore_sigs();
    const double restored = sig("V")->value.value;
    EXPECT_TRUE(restored == noted || restored == noted + 1) << restored << " after " << noted;
    EXPECT_EQ(sig("V")->value.time, t0 + static_cast<long long>(restored));
    for (const std::string& e : errs()) EXPECT_EQ(e.find("SQL error"), std::string::npos) << e;
}

// The step of START at which the child below is killed.
const char* cut_at = nullptr;

void cut_here(const char* step, const std::string&) {
    if (cut_at && std::strcmp(step, cut_at) == 0) raise(SIGKILL);
}

TEST_F(Store, AStartCutAtAnyStepLosesNoKeptValue) {
    // V is kept in the running store, B blocked; A is a plain status.
    const std::vector<std::string> stored = {row("A", 0, t0, "1", 0), row("V", 0, t0 + 1, "1", 0),
                                             row("B", 1, t0 + 2, "7", aBLOCK)};
    struct {
        const char* name;
        // The store the start reads: sigs.sqlite (after a STOP) or the
        // running store alone (after a crash).
        bool from_running;
        const char* cut;
    } rows[] = {
        {"after the read", false, "read"},
        {"after the new store's creation", false, "created"},
        {"before the rename", false, "written"},
        {"after the rename", false, "renamed"},
        {"after the deletion", false, "deleted"},
        {"never", false, nullptr},
        {"running store, after the read", true, "read"},
        {"running store, after the creation", true, "created"},
        {"running store, before the rename", true, "written"},
        {"running store, never", true, nullptr},
    };
    tm_store_set_step_hook(cut_here);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const std::string& f : {sigs, mem, tm_path_sigs_mem_create_db()}) tm_db_remove(f);
        make_store(r.from_running ? mem : sigs, stored);
        tm_store_forget_restores();
        core = load();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            cut_at = r.cut;
            core->restore_sigs();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (r.cut) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        // The file read stays until the kept values are safe without it.
        const bool sigs_left = file_exists(sigs);
        if (!r.from_running) {
            EXPECT_EQ(sigs_left, r.cut && std::strcmp(r.cut, "deleted") != 0);
        }
        // The next start restores every kept value, and every value while
        // sigs.sqlite is still there.
        core = load();
        core->restore_sigs();
        EXPECT_EQ(sig("V")->value.value, 1);
        EXPECT_EQ(sig("V")->value.time, t0 + 1);
        EXPECT_EQ(sig("B")->value.value, 7);
        EXPECT_EQ(sig("B")->value.flags & aBLOCK, aBLOCK);
        EXPECT_EQ(sig("B")->value.time, t0 + 2);
        if (sigs_left) {
            EXPECT_EQ(sig("A")->value.time, t0);
        }
        EXPECT_THAT(errs(), Not(Contains(HasSubstr(text(".verErr", "Not supported version")))));
        // And the running store holds them again.
        EXPECT_EQ(sqlite(mem, "SELECT fVR, fVL FROM tSIG ORDER BY fVR;"), "B|7.0\nV|1.0\n");
        EXPECT_FALSE(file_exists(tm_path_sigs_mem_create_db()));
    }
    tm_store_set_step_hook(nullptr);
}

}  // namespace

// ---- Values as numbers, the index ----

namespace {

// A value column as SQLite keeps it: its type and its bits.
struct stored {
    std::string type;
    long long whole;
    uint64_t bits;
    bool operator==(const stored& o) const { return type == o.type && whole == o.whole && bits == o.bits; }
};

std::ostream& operator<<(std::ostream& os, const stored& s) {
    return os << s.type << " " << s.whole << " 0x" << std::hex << s.bits << std::dec;
}

stored column(qvCODE::qvdb_select_sqlite& cur, int col) {
    stored s;
    s.type = cur.col_type(col) == 1 ? "integer" : cur.col_type(col) == 2 ? "real" : "other";
    s.whole = cur.get_int64(col);
    const double d = cur.get_double(col);
    std::memcpy(&s.bits, &d, sizeof d);
    return s;
}

}  // namespace

// The store binds values as numbers; the numbers must be those the
// formatted texts became in the REAL column before, bit for bit.
TEST(StoreNumbers, AValueIsStoredAsItsFormattedTextWas) {
    qvCODE::qvdb_base_sqlite db;
    db.open(":memory:");
    db.exec("CREATE TABLE v (t double NOT NULL, n double NOT NULL)");
    qvCODE::qvdb_select_sqlite cur(&db);
    auto check = [&](int digits, double value) {
        const tm_store_number n = tm_store_number_of(digits, value);
        const std::string text = tm_format_double(digits, value);
        qvCODE::qvdb_param number = text;
        if (n.kind == tm_store_number::whole) number = qvCODE::qvdb_param(n.whole_value);
        if (n.kind == tm_store_number::real) number = qvCODE::qvdb_param(n.real_value);
        cur.open("INSERT INTO v VALUES (?, ?)", {text, number});
        cur.open("SELECT t, n FROM v WHERE rowid = last_insert_rowid()");
        const stored before = column(cur, 0), now = column(cur, 1);
        cur.close();
        return std::make_pair(before, now);
    };
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        const char* name;
        int digits;
        double value;
        tm_store_number::kind_t kind;
    } rows[] = {
        {"whole part only", 0, 12.9, tm_store_number::whole},
        {"negative whole part", -1, -12.9, tm_store_number::whole},
        {"beyond 64 bits saturates", 0, 1e30, tm_store_number::whole},
        {"not a number is 0", 2, std::nan(""), tm_store_number::whole},
        {"infinity is 0", 3, inf, tm_store_number::whole},
        {"rounds to a whole number", 2, 11.999, tm_store_number::whole},
        {"negative zero", 2, -0.001, tm_store_number::whole},
        {"two decimals", 2, 12.345678, tm_store_number::real},
        {"half away from zero", 1, -0.25, tm_store_number::real},
        {"one tenth", 1, 0.1, tm_store_number::real},
        {"more decimals than six", 9, 3.14159265358979, tm_store_number::real},
        {"large with decimals", 3, 123456789.125, tm_store_number::real},
        {"too large to spell exactly", 6, 9.5e9 + 0.25, tm_store_number::text},
        {"too many decimals", 16, 1.5, tm_store_number::text},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_store_number_of(r.digits, r.value).kind, r.kind);
        const auto got = check(r.digits, r.value);
        EXPECT_EQ(got.second, got.first);
    }
    // Every magnitude and precision a signal has, in one transaction.
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    std::uniform_int_distribution<int> exponent(-9, 16), digits(-1, 12);
    db.exec("BEGIN");
    int mismatches = 0;
    for (int i = 0; i < 40000 && mismatches < 10; ++i) {
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        const int d = digits(random);
        const auto got = check(d, value);
        if (!(got.second == got.first)) {
            ++mismatches;
            ADD_FAILURE() << "digits " << d << " value " << std::hexfloat << value << std::defaultfloat
                          << ": " << got.first << " before, " << got.second << " now";
        }
    }
    db.exec("END");
}

TEST_F(Store, StoreFilesGetTheIndexAndAnOlderOneGetsItAtItsNextWrite) {
    const std::string indexes = "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index';";
    const std::string lookup = "EXPLAIN QUERY PLAN DELETE FROM tSIG WHERE fVR = 'V';";
    set("V", 1.5, 0, t0);
    set("B", 2, aBLOCK, t0 + 1);
    core->restore_sigs();
    const size_t errors = errs().size();
    // New, with the table as it always was and the index beside it.
    EXPECT_EQ(sqlite(mem, indexes), "tSIG_fVR|tSIG\n");
    EXPECT_EQ(sqlite(mem, "SELECT sql FROM sqlite_master WHERE name = 'tSIG';"),
              std::string(tm_store_table_sql) + "\n");
    EXPECT_THAT(sqlite(mem, lookup), HasSubstr("USING INDEX tSIG_fVR"));

    // A running store as an older program left it: the next write replaces
    // the row and adds the index.
    sqlite(mem, "DROP INDEX tSIG_fVR;");
    EXPECT_THAT(sqlite(mem, lookup), Not(HasSubstr("INDEX")));
    change("V", 2.25, 0, t0 + 2);
    EXPECT_EQ(sqlite(mem, indexes), "tSIG_fVR|tSIG\n");
    EXPECT_EQ(sqlite(mem, "SELECT fVR, fVL, fDT FROM tSIG ORDER BY fVR;"),
              "B|2.0|1700000000124\nV|2.0|1700000000125\n");
    EXPECT_EQ(errs().size(), errors);

    // The full write of STOP: an older sigs.sqlite is read as before, and
    // the new one comes with the index.
    core->write_all_sigs();
    EXPECT_EQ(sqlite(sigs, indexes), "tSIG_fVR|tSIG\n");
    EXPECT_EQ(sqlite(sigs, "SELECT fVR, fVL, typeof(fVL) FROM tSIG WHERE fVR IN ('B', 'V') ORDER BY fVR;"),
              "B|2.0|real\nV|2.0|real\n");
}
