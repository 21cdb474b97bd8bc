// tm_gateway itself, as the service manager runs it: in an installation of
// its own with the shipped catalogue, it loads conf.xml, serves, and stops on
// SIGTERM with exit status 2.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;
using tm_test::write_file;

namespace {

TEST(Gateway, ServiceModeLoadsTheConfigurationAndStopsOnSigterm) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
    tm_test::temp_dir tmp;
    const std::string prog = tmp.path() + "/opt/tm/";
    const std::string loc = prog + "html/loc/";
    ASSERT_TRUE(qvCODE::qv_MkDirs(loc.c_str()));
    ASSERT_TRUE(qvCODE::qv_FileCopy(TM_GATEWAY, (prog + "tm_gateway").c_str()));
    ASSERT_EQ(chmod((prog + "tm_gateway").c_str(), 0755), 0);
    for (const char* f : {"curloc", "svr_RU.cfg", "svr_RU.json"}) {
        ASSERT_TRUE(qvCODE::qv_FileCopy((std::string(TM_SOURCE_DIR) + "/demo/html/loc/" + f).c_str(),
                                        (loc + f).c_str()));
    }
    write_file(prog + "pars_default.json", "{\"dirs\": {\"TMP\": \"" + tmp.path() + "/ram/\", \"DB\": \"" +
                                               tmp.path() + "/card/\"}}");
    write_file(prog + "all.cfg", "WATCHDOG=0\n");
    write_file(prog + "conf.xml",
               "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
               "<ref tp=\"vol\" a=\"1\" var=\"PS\"><ref tp=\"sig\" a=\"1\" var=\"Ia\" sigtp=\"2\" sigpr=\"1\"/></ref>"
               "</ref></REFs>");

    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int out = open((tmp.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl((prog + "tm_gateway").c_str(), (prog + "tm_gateway").c_str(), "service", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string main_log = tmp.path() + "/ram/logs/tm_gateway.log";
    const std::string web_log = tmp.path() + "/ram/logs/tm_web.log";
    const bool served = wait_for(
        [&] {
            return read_file(main_log).find("Всего ошибок инициализации 0") != std::string::npos &&
                   read_file(web_log).find("HTTP СТАРТ") != std::string::npos;
        },
        20000);
    kill(pid, SIGTERM);
    int status = 0;
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const std::string log = read_file(main_log);
    ASSERT_TRUE(served) << log << read_file(tmp.path() + "/out");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(log.find("=== Сервер телемеханики "), std::string::npos);
    EXPECT_NE(log.find("Загрузка конфигурации " + prog + "conf.xml"), std::string::npos);
    EXPECT_NE(log.find("Всего сигналов 28"), std::string::npos);
    EXPECT_NE(log.find(qvCODE::qv_locmsg::banner_eq("Сервер телемеханики СТОП")), std::string::npos);
    // No error but those of a first start on a machine without an NTP daemon.
    for (size_t at = log.find(" | ERR | "); at != std::string::npos; at = log.find(" | ERR | ", at + 1)) {
        const std::string text = log.substr(at + 9, log.find('\n', at) - at - 9);
        EXPECT_TRUE(text.compare(0, 8, "ntpget: ") == 0 ||
                    (text.find("не найден файл") != std::string::npos &&
                     text.find("sigs.sqlite") != std::string::npos))
            << text;
    }
    // The worker's process log names its stop.
    EXPECT_NE(read_file(prog + "logs/tm_gateway_3.log").find("Stop on signal: 15"), std::string::npos);
    // The settings were saved with their defaults.
    EXPECT_NE(read_file(prog + "all.cfg").find("LOG_SIZE_SERVER=1000"), std::string::npos);
}

}  // namespace
