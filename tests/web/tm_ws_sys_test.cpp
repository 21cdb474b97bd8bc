// The configurator's reach beyond the program: programs started directly
// with their argument vectors (stubs on PATH note what they got), their
// output into a file or through a pipe, the archive backup to a folder or
// to a labelled disk with its raw records, the system script and its log,
// and user names made file-name safe.
#include "web/tm_ws_sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/web/tm_ws_cmd_test.h"

using namespace tm_web_test;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

TEST(WsSafeName, OnlyPlainCharactersReachAFileName) {
    struct row {
        const char* name;
        std::string user;
        std::string safe;
    } rows[] = {
        {"plain", "op_x-1.2", "op_x-1.2"},
        {"a folder", "a/b", "a_b"},
        {"shell characters", "a b;c$(d)", "a_b_c__d_"},
        {"one '_' per character", "Иван", "____"},
        {"a leading dot", ".hidden", "_hidden"},
        {"up and away", "../x", "_._x"},
        {"bytes that are no UTF-8", "a\xff\x80z", "a__z"},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_ws_safe_name(r.user), r.safe);
    }
}

class Programs : public Commands {};

TEST_F(Programs, StartedDirectlyWithTheirArgumentsAndOutput) {
    const std::string out = inst.tmp.file("out.txt");
    stubs.add("tool", 3, "to stdout\n", "to stderr\n");
    tm_ws_command command;
    command.argv = {"tool", "a b", "$(x)", "", "; rm -rf /"};
    command.output = out;
    int error = -1;
    EXPECT_EQ(tm_ws_run_program(command, error), 3);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(stubs.runs("tool"), (runs{{stubs.dir() + "tool", "a b", "$(x)", "", "; rm -rf /"}}));
    EXPECT_EQ(read_file(out), "to stdout\nto stderr\n");
    // Appended, or replaced.
    command.append = true;
    EXPECT_EQ(tm_ws_run_program(command, error), 3);
    EXPECT_EQ(read_file(out), "to stdout\nto stderr\nto stdout\nto stderr\n");
    command.append = false;
    EXPECT_EQ(tm_ws_run_program(command, error), 3);
    EXPECT_EQ(read_file(out), "to stdout\nto stderr\n");

    // The call's log lines.
    tm_core_test::captured_log lines(inst.tmp.file("calls.log"));
    std::string failure;
    EXPECT_EQ(tm_ws_call_system(command, lines.log, failure), 3);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"MES tool a b $(x)  ; rm -rf /", "MES status=3"}));
    command.argv = {"no-such-tool"};
    EXPECT_EQ(tm_ws_call_system(command, lines.log, failure), -1);
    EXPECT_EQ(failure, "call system" + qvCODE::qv_StrError(ENOENT));
    EXPECT_EQ(lines.lines().back(), "ERR " + failure);
}

TEST_F(Programs, WhatAChildMayNotDo) {
    int error = 0;
    tm_ws_command command;
    // Its input is /dev/null: a console-mode server keeps its Enter.
    stubs.add("reader", 0, "", "", "", "read line; echo \"read=$?\"");
    command.argv = {"reader"};
    command.output = inst.tmp.file("read.txt");
    EXPECT_EQ(tm_ws_run_program(command, error), 0);
    EXPECT_EQ(read_file(command.output), "read=1\n");
    // A link in the output's place is not followed.
    const std::string victim = inst.tmp.file("victim");
    write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), inst.tmp.file("link").c_str()), 0);
    command.output = inst.tmp.file("link");
    EXPECT_EQ(tm_ws_run_program(command, error), -1);
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(stubs.runs("reader").size(), 1u) << "nothing ran";
    // Ended by a signal: 128 + the signal.
    stubs.add("killed", 0, "", "", "", "kill -9 $$");
    command.argv = {"killed"};
    command.output.clear();
    EXPECT_EQ(tm_ws_run_program(command, error), 137);
    // Past its time: killed, and it did not run.
    stubs.add("slow", 0, "", "", "", "exec sleep 30");
    command.argv = {"slow"};
    command.limit_ms = 100;
    EXPECT_EQ(tm_ws_run_program(command, error), -1);
    EXPECT_EQ(error, ETIMEDOUT);
}

TEST_F(Programs, CapturedThroughAPipe) {
    stubs.add("tool", 3, "to stdout\n", "to stderr\n");
    tm_ws_command command;
    command.argv = {"tool", "-p"};
    std::string text = "old";
    int error = -1;
    EXPECT_EQ(tm_ws_run_capture(command, text, error), 3);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(text, "to stdout\nto stderr\n");
    EXPECT_EQ(stubs.runs("tool"), (runs{{stubs.dir() + "tool", "-p"}}));
    // Far more than a pipe holds: the first bytes are kept, and the program
    // still runs to its end rather than to its time limit.
    stubs.add("talker", 0, "", "", "", "head -c 300000 /dev/zero | tr '\\0' x");
    command.argv = {"talker"};
    command.limit_ms = 20000;
    EXPECT_EQ(tm_ws_run_capture(command, text, error), 0);
    EXPECT_EQ(text, std::string(tm_ws_capture_limit, 'x'));
    // Past its time, and not there at all.
    stubs.add("slow", 0, "early\n", "", "", "exec sleep 30");
    command.argv = {"slow"};
    command.limit_ms = 100;
    EXPECT_EQ(tm_ws_run_capture(command, text, error), -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(text, "early\n");
    command.argv = {"no-such-tool"};
    EXPECT_EQ(tm_ws_run_capture(command, text, error), -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(text, "");
}

class Backup : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        const std::string db = inst.tmp.path() + "/card/tm_db/";
        for (const char* name :
             {"ts/ts_1.sqlite", "ts/ts_2.sqlite", "ts/ts.sqlite", "ti/ti_1.sqlite", "ti/ti.sqlite"})
            put(db + name, std::string("data of ") + name);
        files_ts->paths = {db + "ts/ts_1.sqlite", db + "ts/ts_2.sqlite", db + "ts/ts.sqlite"};
        files_ti->paths = {db + "ti/ti_1.sqlite", db + "ti/ti.sqlite"};
    }
    std::string backup(const std::string& target, const std::string& user = "conf") {
        tm_ws_protocol_SEND* c = command(user, "backupdb$" + std::to_string(target.size()) + "#", target);
        tm_ws_backup_db(*c);
        EXPECT_EQ(status_of(*c), -1);
        return output_of(*c);
    }
    // The records of a whole backup of the five files into a folder.
    static std::string whole() {
        return "MES 1. tm_db/ts/ts_1.sqlite#%%%10#%%%20#MES 2. tm_db/ts/ts_2.sqlite#%%%30#%%%40#"
               "MES 3. tm_db/ts/ts.sqlite#%%%50#%%%60#MES 4. tm_db/ti/ti_1.sqlite#%%%70#%%%80#"
               "MES 5. tm_db/ti/ti.sqlite#%%%90#%%%100#";
    }
    void expect_copied(const std::string& folder) {
        for (const char* name :
             {"ts/ts_1.sqlite", "ts/ts_2.sqlite", "ts/ts.sqlite", "ti/ti_1.sqlite", "ti/ti.sqlite"})
            EXPECT_EQ(read_file(folder + "tm_db/" + name), std::string("data of ") + name) << name;
    }
    std::string mount_point() { return tm_path_temp_dir() + "backup/"; }
    // The label's search results left behind.
    std::set<std::string> search_results() {
        std::set<std::string> found;
        qvCODE::qv_ScanFiles(found, qvCODE::qv_ScanSpec{1, 10, tm_path_temp_dir(), "fnres*"});
        return found;
    }
};

TEST_F(Backup, IntoAFolder) {
    const std::string target = inst.tmp.file("save/here");
    EXPECT_EQ(backup(target), whole() + "OK!#");
    expect_copied(target + "/");
    // A folder that cannot be made: one record, nothing copied.
    write_file(inst.tmp.file("plain"), "");
    files_ts->copies.clear();
    EXPECT_EQ(backup(inst.tmp.file("plain/sub")), "ERR - не удалось создать директорию " +
                                                      inst.tmp.file("plain/sub/") +
                                                      qvCODE::qv_StrError(ENOTDIR) + "#");
    EXPECT_TRUE(files_ts->copies.empty());
    EXPECT_EQ(log.count("ERR не удалось создать директорию " + inst.tmp.file("plain/sub/") +
                        qvCODE::qv_StrError(ENOTDIR)),
              1);
    // A ".." component never leaves the target.
    EXPECT_EQ(backup(inst.tmp.file("save/../../up")), "ERR - не удалось создать директорию " +
                                                          inst.tmp.file("save/../../up/") +
                                                          qvCODE::qv_StrError(EINVAL) + "#");
    EXPECT_TRUE(files_ts->copies.empty());
    // A failed copy ends the backup with the archive's text.
    files_ts->failing[files_ts->paths[1]] = "disk full";
    EXPECT_EQ(backup(target),
              "MES 1. tm_db/ts/ts_1.sqlite#%%%10#%%%20#MES 2. tm_db/ts/ts_2.sqlite#ERR - disk full#");
    // Without right 19: the rights answer.
    EXPECT_EQ(backup(target, "tester"), framed(k_no_right));
    EXPECT_TRUE(stubs.runs("findfs").empty());
}

TEST_F(Backup, OntoADiskFoundByItsLabel) {
    // The stub mount mounts nothing, so the stub umount empties the folder
    // as a real unmount would leave it.
    stubs.add("findfs", 0, "/dev/sdz1\n");
    stubs.add("mount", 0);
    stubs.add("umount", 0, "", "", "", "rm -rf '" + mount_point() + "'*");
    EXPECT_EQ(backup("USB stick/arch/day"), whole() + "OK!#");
    EXPECT_EQ(stubs.runs("findfs"), (runs{{stubs.dir() + "findfs", "LABEL=USB stick"}}));
    EXPECT_EQ(stubs.runs("mount"), (runs{{stubs.dir() + "mount", "/dev/sdz1", mount_point()}}));
    EXPECT_EQ(stubs.runs("umount"), (runs{{stubs.dir() + "umount", "/dev/sdz1"}}));
    EXPECT_EQ(files_ti->copies.back(),
              files_ti->paths.back() + " -> " + mount_point() + "arch/day/tm_db/ti/ti.sqlite");
    EXPECT_FALSE(qvCODE::qv_PathExists(mount_point().c_str())) << "the mount point goes";
    EXPECT_TRUE(search_results().empty()) << "the search result goes";

    // Each failure on the way, as its record; the disk is unmounted only
    // when it was mounted.
    struct row {
        const char* name;
        int findfs;
        std::string device;
        int mount;
        int umount;
        std::string record;
        size_t mounts;
        size_t umounts;
    } rows[] = {
        {"no such disk", 1, "", 0, 0, "ERR - не удалось найти диск 'USB stick': status=1#", 0, 0},
        {"a search result that names no device", 0, "-o remount /\n", 0, 0,
         "ERR - не удалось прочитать результат поиска диска 'USB stick'#", 0, 0},
        {"not mounted", 0, "/dev/sdz1\n", 32, 0, "ERR - не удалось монтировать диск 'USB stick': status=32#",
         1, 0},
        {"not unmounted", 0, "/dev/sdz1\r\n", 0, 1,
         whole() +
             "ERR - не удалось демонтировать диск 'USB stick': status=1\r\nне удалось удалить директорию " +
             mount_point() + qvCODE::qv_StrError(ENOTEMPTY) + "#",
         1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::remove_tree(mount_point());
        stubs.add("findfs", r.findfs, r.device);
        stubs.add("mount", r.mount);
        stubs.add("umount", r.umount);
        EXPECT_EQ(backup("USB stick/arch/day"), r.record);
        EXPECT_EQ(stubs.runs("mount").size(), r.mounts);
        EXPECT_EQ(stubs.runs("umount").size(), r.umounts);
        EXPECT_TRUE(search_results().empty());
    }
    // A search that found nothing to read.
    stubs.add("findfs", 0, "");
    const std::string out = backup("USB stick/arch");
    EXPECT_EQ(out.rfind("ERR - не удалось прочитать результат поиска диска 'USB stick'. strerror: ", 0), 0u)
        << out;
    // A failed copy on the disk still unmounts it.
    stubs.add("findfs", 0, "/dev/sdz1");
    stubs.add("umount", 0, "", "", "", "rm -rf '" + mount_point() + "'*");
    files_ts->failing[files_ts->paths[0]] = "disk full";
    EXPECT_EQ(backup("USB stick/arch"), "MES 1. tm_db/ts/ts_1.sqlite#ERR - disk full#");
    EXPECT_EQ(stubs.runs("umount").size(), 1u);
}

class SysScript : public Commands {
protected:
    std::string sys_log() { return read_file(tm_path_log_file("tm_sys", false)); }
    std::string script() { return inst.prog + "tm_sys.sh"; }
};

TEST_F(SysScript, ItsWordsAreItsArgumentsAndItsOutputGoesToItsLog) {
    tm_test::moved_clock clock;
    stubs.add("tm_sys.sh", 0, "set\n", "warned\n", inst.prog);
    tm_ws_run_sys_script("  NTP_SERVER=pool.org\t$(reboot) ");
    EXPECT_EQ(stubs.runs("tm_sys.sh"), (runs{{script(), "NTP_SERVER=pool.org", "$(reboot)"}}));
    std::string text = sys_log();
    for (const std::string& part : {std::string(" | MES | изменение параметров системы"),
                                    " | MES | " + script() + " NTP_SERVER=pool.org $(reboot)",
                                    std::string(" | MES | status=0"), std::string(" | MES | set\nwarned\n")})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;

    // Nothing written, or no script at all.
    stubs.add("tm_sys.sh", 1, "", "", inst.prog);
    tm_ws_run_sys_script("DBPART DBMOUNT");
    EXPECT_EQ(stubs.runs("tm_sys.sh").back(), (args{script(), "DBPART", "DBMOUNT"}));
    const std::string output = tm_path_log_file("tm_sys_sh", false);
    EXPECT_NE(sys_log().find(" | MES | status=1\n"), std::string::npos);
    EXPECT_NE(sys_log().find(" | ERR | пустой файл " + output), std::string::npos);
    std::remove(script().c_str());
    tm_ws_run_sys_script("X");
    EXPECT_NE(sys_log().find(" | ERR | call system"), std::string::npos);
    EXPECT_NE(sys_log().find(" | ERR | не найден файл " + output), std::string::npos);
}

TEST_F(SysScript, ItsThreadWaitsASecond) {
    tm_test::gated_clock clock;
    stubs.add("tm_sys.sh", 0, "done\n", "", inst.prog);
    ASSERT_TRUE(tm_ws_start_sys_script("A B"));
    ASSERT_TRUE(clock.wait_asleep(1));
    ASSERT_TRUE(clock.advance_ms(999, 1));
    EXPECT_TRUE(stubs.runs("tm_sys.sh").empty());
    clock.release();
    // The script ran once its log was open; the log's leaving the registry
    // (under the registry's lock) is the thread's last shared act.
    const std::string path = tm_path_log_file("tm_sys", false);
    EXPECT_TRUE(tm_test::wait_for(
        [&] { return !stubs.runs("tm_sys.sh").empty() && qvCODE::qv_LogByName(path) == nullptr; }, 10000));
    EXPECT_EQ(stubs.runs("tm_sys.sh"), (runs{{script(), "A", "B"}}));
    EXPECT_NE(sys_log().find(" | MES | done\n"), std::string::npos) << sys_log();
}

}  // namespace
