// The software update: the package name and version checked against the
// running version, gzip's test of the archive, the refused package deleted
// with its reason in the update log, and the thread "TM_UPDATE" that asks
// for the exit after 1 s and runs tm_update.sh with its four arguments. The
// runs that end the process run in a child.
#include "web/tm_ws_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/web/tm_ws_cmd_test.h"

using namespace tm_web_test;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// The common start of a naming refusal. The answer goes on with a second acceptable name, which
// keeps the suffix of the loaded package where there is one, and then with the name as it was
// loaded.
const char* const k_names = "ERR - Файл обновления должен иметь имя: tm_gw_GwR2_15600.tar.gz или ";

TEST(WsUpdateName, NameAndVersionAgainstTheRunningOne) {
    // One character more than a suffix may have. The name proposed in the answer keeps 100 of
    // them, hence substr(1) in its row.
    const std::string long_suffix(101, 'x');
    // The suffix runs from the end of the version's digits to the first dot: "15600_b.gz" gives
    // "_b", and "15600/../x.tar.gz" gives "/". Where no version can be read, as with a sign, a
    // blank, no digits or a number beyond int, the proposed name has no suffix.
    struct row {
        const char* name;
        std::string package;
        std::string answer;  // empty: accepted
    } rows[] = {
        {"the running version", "tm_gw_GwR2_15600.tar.gz", ""},
        {"with a suffix", "tm_gw_GwR2_15600_b-2.tar.gz", ""},
        {"a later version", "tm_gw_GwR2_15601X.tar.gz", ""},
        {"an earlier version", "tm_gw_GwR2_15599.tar.gz",
         "ERR - Версия обновления должна быть больше 15600. Загружен файл: tm_gw_GwR2_15599.tar.gz"},
        {"no .tar", "tm_gw_GwR2_15600.gz",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_gw_GwR2_15600.gz"},
        {"no .tar after a suffix", "tm_gw_GwR2_15600_b.gz",
         std::string(k_names) + "tm_gw_GwR2_15600_b.tar.gz. Загружен файл: tm_gw_GwR2_15600_b.gz"},
        {"a blank in the suffix", "tm_gw_GwR2_15600 b.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600 b.tar.gz. Загружен файл: tm_gw_GwR2_15600 b.tar.gz"},
        {"a ';' in the suffix", "tm_gw_GwR2_15600;b.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600;b.tar.gz. Загружен файл: tm_gw_GwR2_15600;b.tar.gz"},
        {"a folder in the suffix", "tm_gw_GwR2_15600/../x.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600/.tar.gz. Загружен файл: tm_gw_GwR2_15600/../x.tar.gz"},
        {"a suffix over 100 characters", "tm_gw_GwR2_15600" + long_suffix + ".tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600" + long_suffix.substr(1) +
             ".tar.gz. Загружен файл: tm_gw_GwR2_15600" + long_suffix + ".tar.gz"},
        {"a sign before the version", "tm_gw_GwR2_+15600.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_gw_GwR2_+15600.tar.gz"},
        {"a blank before the version", "tm_gw_GwR2_ 15600.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_gw_GwR2_ 15600.tar.gz"},
        {"no version", "tm_gw_GwR2_.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_gw_GwR2_.tar.gz"},
        {"a version beyond int", "tm_gw_GwR2_99999999999.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_gw_GwR2_99999999999.tar.gz"},
        {"another program", "tm_xx_GwR2_15600.tar.gz",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_xx_GwR2_15600.tar.gz"},
        {"something after .tar.gz", "tm_gw_GwR2_15600.tar.gz.sh",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_gw_GwR2_15600.tar.gz.sh"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The version must not be below 15600; an equal one is accepted, so the running version
        // can be installed again.
        EXPECT_EQ(tm_ws_update_name_error(r.package, 15600), r.answer);
    }
}

// Runs the update command as a logged-in user would send it. A test puts the package into the
// temporary folder first, then calls update() and compares the framed answer, the files left over
// and the update log.
class Update : public Commands {
protected:
    // The package name is passed both as the data of the command and to the update itself, and
    // what the connection would send is returned.
    std::string update(const std::string& name, const std::string& user = "conf") {
        tm_ws_protocol_SEND* c = command(user, "send$0#cmd#update#", name);
        tm_ws_update(*c, name);
        return output_of(*c);
    }
    // The name is appended as it is, so one with "../" in it leads out of the temporary folder.
    // The last part of the next test relies on this.
    std::string package(const std::string& name) { return tm_path_temp_dir() + name; }
    std::string update_log() { return read_file(tm_path_log_file("tm_update", false)); }
};

TEST_F(Update, ARefusedPackageIsDeletedWithItsReason) {
    const std::string ok = "tm_gw_GwR2_15600.tar.gz";
    // The reason depends on how far the check came. A bad name is refused before the archive
    // matters; after that gzip's own message is used, or its exit status if it said nothing, or
    // the system's error if it could not be run.
    struct row {
        const char* name;
        std::string package;
        int gzip;  // -1: no gzip at all
        std::string gzip_says;
        std::string reason;
    } rows[] = {
        {"a wrong name", "tm_gw_GwR2_15600.gz", 0, "",
         std::string(k_names) + "tm_gw_GwR2_15600.tar.gz. Загружен файл: tm_gw_GwR2_15600.gz"},
        {"an earlier version", "tm_gw_GwR2_15599.tar.gz", 0, "",
         "ERR - Версия обновления должна быть больше 15600. Загружен файл: tm_gw_GwR2_15599.tar.gz"},
        {"a damaged archive", ok, 1, "gzip: damaged: unexpected end of file\n",
         "ERR - Ошибка: gzip: damaged: unexpected end of file\n. Загружен файл: " + ok},
        {"gzip failed and said nothing", ok, 2, "", "ERR - Ошибка: gzip -t status=2. Загружен файл: " + ok},
        {"no gzip to run", ok, -1, "",
         "ERR - Ошибка: call system" + qvCODE::qv_StrError(ENOENT) + ". Загружен файл: " + ok},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Written again for each row, because every refusal deletes it and three rows share one
        // name.
        write_file(package(r.package), "package");
        if (r.gzip >= 0) {
            stubs.add("gzip", r.gzip, "", r.gzip_says);
            // The stub folder comes first, so the stub is found before the system's gzip.
            setenv("PATH", (stubs.dir() + ":/usr/bin:/bin").c_str(), 1);
        } else {
            // With the stub folder as the whole search path and the stub of the earlier rows
            // removed, no gzip can be found and the call fails with ENOENT.
            setenv("PATH", stubs.dir().c_str(), 1);
            std::remove((stubs.dir() + "gzip").c_str());
        }
        EXPECT_EQ(update(r.package), framed(r.reason));
        EXPECT_FALSE(file_exists(package(r.package)));
        // The check must not leave its ".test" file behind in the temporary folder either.
        EXPECT_FALSE(file_exists(tm_path_temp_dir() + qvCODE::qv_PathPart(r.package.c_str(), 4) + ".test"));
        EXPECT_NE(update_log().find(" | ERR | " + r.reason), std::string::npos) << update_log();
        EXPECT_EQ(server.exit_requests, 0);
    }
    // gzip tested exactly the package, by its path as its one argument.
    EXPECT_EQ(stubs.runs("gzip").back(), (args{stubs.dir() + "gzip", "-t", package(ok)}));
    // A name that leaves the temporary folder names nothing to delete.
    write_file(inst.tmp.file("keep.tar.gz"), "keep");
    // Makes sure that "../../" from the temporary folder leads to the very folder with
    // keep.tar.gz. With another depth the check below would pass without proving anything.
    ASSERT_EQ(tm_path_temp_dir(), inst.tmp.path() + "/ram/temp/");
    const std::string up = "../../keep.tar.gz";
    update(up);
    EXPECT_EQ(read_file(inst.tmp.file("keep.tar.gz")), "keep");
}

TEST_F(Update, ARealGzipRefusesWhatIsNoArchive) {
    // This test depends on the real program's wording, which a stub could not confirm.
    if (qvCODE::qv_FindProgram("gzip").empty()) GTEST_SKIP() << "no gzip on this machine";
    const std::string name = "tm_gw_GwR2_15600.tar.gz";
    write_file(package(name), "not an archive");
    const std::string answer = update(name);
    // The answer's frame ends with '#', so the reason has to begin right after the first one.
    EXPECT_EQ(answer.find("ERR - Ошибка: "), answer.find('#') + 1) << answer;
    EXPECT_NE(answer.find("not in gzip format"), std::string::npos) << answer;
    EXPECT_FALSE(file_exists(package(name)));
}

TEST_F(Update, InConsoleModeThePackageGoesAndTheServerStays) {
    // Set before the update so that the thread's wait of one second is held until the test moves
    // the clock.
    tm_test::gated_clock clock;
    const std::string name = "tm_gw_GwR2_15600_b-2.tar.gz";
    write_file(package(name), "package");
    stubs.add("gzip", 0);
    // This stub goes into the program folder, not the search path, because the script is run by
    // its full path.
    stubs.add("tm_update.sh", 0, "", "", inst.prog);
    // The user's name becomes part of a folder name in the script's command. Its '/' and its blank
    // turn into '_', so it can neither lead to another folder nor split the argument.
    EXPECT_EQ(update(name, "../ad min"), framed("OK"));
    EXPECT_EQ(stubs.runs("gzip"), (runs{{stubs.dir() + "gzip", "-t", package(name)}}));
    const std::string text = update_log();
    for (const std::string& line :
         std::vector<std::string>{" | MES | обновление программы", " | MES | загрузка файла " + name,
                                  " | MES | проверка файла " + package(name),
                                  " | MES | команда обновления: " + inst.prog + "tm_update.sh ",
                                  "_._ad_min/ " + package(name) + " " + inst.prog + " " + tm_path_temp_dir(),
                                  std::string(" | MES | остановка тм-сервера\r\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    // One second later the exit is asked for; a console server refuses.
    ASSERT_TRUE(clock.wait_asleep(1));
    // Stops one millisecond short of the second: the exit must not have been asked for yet, and
    // the package must still be there.
    ASSERT_TRUE(clock.advance_ms(999, 1));
    EXPECT_EQ(server.exit_requests, 0);
    EXPECT_TRUE(file_exists(package(name)));
    clock.release();
    ASSERT_TRUE(server.wait_exit_requests(1));
    // The thread deletes the package after the server's refusal, so the request alone does not
    // mean that the file is gone.
    EXPECT_TRUE(tm_test::wait_for([&] { return !file_exists(package(name)); }, 10000));
    // The script must not run while the server stays up; it would replace the files of a running
    // program.
    EXPECT_TRUE(stubs.runs("tm_update.sh").empty());
}

TEST_F(Update, InAWorkerTheScriptRunsAndTheProcessEnds) {
    tm_test::moved_clock clock;
    const std::string name = "tm_gw_GwR2_15601.tar.gz";
    write_file(package(name), "package");
    stubs.add("gzip", 0);
    stubs.add("tm_update.sh", 0, "installing\n", "", inst.prog);
    // Makes the server agree to the exit. It is set before the child is created, which inherits
    // it.
    server.exit_answer = 1;
    // The update ends its process, which would take the test program with it. The child's status
    // tells the outcomes apart: 0 from the update's own exit, 2 for a wrong answer, 3 if the
    // process was still alive after 10 s.
    const int status = tm_test::run_in_child([&] {
        if (update(name) != framed("OK")) _exit(2);
        // The thread ends the process; a child still here has not.
        tm_test::wait_for([] { return false; }, 10000);
        _exit(3);
    });
    // The exit status has a meaning only after a normal exit, not after a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const runs ran = stubs.runs("tm_update.sh");
    ASSERT_EQ(ran.size(), 1u);
    // The script's path and its four arguments. The sizes are asserted because the lines below
    // index into the list.
    ASSERT_EQ(ran[0].size(), 5u);
    EXPECT_EQ(ran[0][0], inst.prog + "tm_update.sh");
    // The old version is kept beside the program folder, not in it. The first argument names a
    // folder there that ends with the user who sent the update; the part between is not compared.
    const std::string olds = qvCODE::qv_ParentDir(inst.prog) + "tm_olds/";
    EXPECT_EQ(ran[0][1].rfind(olds, 0), 0u) << ran[0][1];
    // The six characters of "_conf/", from the default user of update().
    EXPECT_EQ(ran[0][1].substr(ran[0][1].size() - 6), "_conf/") << ran[0][1];
    EXPECT_EQ(args(ran[0].begin() + 2, ran[0].end()), (args{package(name), inst.prog, tm_path_temp_dir()}));
    EXPECT_FALSE(file_exists(package(name)));
    const std::string text = update_log();
    EXPECT_NE(text.find("installing\n"), std::string::npos)
        << "the script's output joins the update log: " << text;
    // The thread waits for the script and logs its exit status before it ends the process.
    EXPECT_NE(text.find(" | MES | status=0"), std::string::npos) << text;
}

}  // namespace
