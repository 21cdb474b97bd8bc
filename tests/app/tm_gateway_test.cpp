// tm_gateway itself, in an installation of its own with the shipped
// catalogue: as the service manager runs it (stopped by SIGTERM, exit status
// 2) and in the console (stopped by Enter, exit status 0), it loads conf.xml,
// serves and stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;
using tm_test::write_file;

namespace {

class Gateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\n"), "");
        write_file(
            prog + "conf.xml",
            "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.1\">"
            "<ref tp=\"vol\" a=\"1\" var=\"PS\"><ref tp=\"sig\" a=\"1\" var=\"Ia\" sigtp=\"2\" sigpr=\"1\"/>"
            "</ref></ref></REFs>");
    }

    // Starts the program with arg, its input from in_fd (or /dev/null).
    pid_t run(const char* arg, int in_fd) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open((tmp.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            dup2(in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY), 0);
            execl((prog + "tm_gateway").c_str(), (prog + "tm_gateway").c_str(), arg,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // The program has loaded its configuration and its web server runs.
    bool serving() {
        return wait_for(
            [&] {
                return read_file(main_log).find("Всего ошибок инициализации 0") != std::string::npos &&
                       read_file(tmp.path() + "/ram/logs/tm_web.log").find("HTTP СТАРТ") != std::string::npos;
            },
            20000);
    }
    // The exit status; one that has not ended within 30 s is ended by force.
    int ended(pid_t pid) {
        const int status = tm_test::wait_exit(pid, 30000);
        return status != -1 ? status : tm_test::end_child(pid, 0);
    }
    // What a whole run leaves in the main log.
    void expect_whole_run() {
        const std::string log = read_file(main_log);
        EXPECT_NE(log.find("=== Сервер телемеханики "), std::string::npos);
        EXPECT_NE(log.find("Загрузка конфигурации " + prog + "conf.xml"), std::string::npos);
        EXPECT_NE(log.find("Всего сигналов 28"), std::string::npos);
        EXPECT_NE(log.find(qvCODE::qv_locmsg::banner_eq("Сервер телемеханики СТОП")), std::string::npos);
        // A first start on a machine without an NTP daemon logs no error:
        // nothing uses the NTP state, and no store is no error the first time.
        EXPECT_EQ(log.find(" | ERR | "), std::string::npos) << log;
        // The settings were saved with their defaults.
        EXPECT_NE(read_file(prog + "all.cfg").find("LOG_SIZE_SERVER=1000"), std::string::npos);
    }
};

TEST_F(Gateway, ServiceModeRunsUntilSigterm) {
    const pid_t pid = run("service", -1);
    const bool served = serving();
    kill(pid, SIGTERM);
    const int status = ended(pid);
    ASSERT_TRUE(served) << read_file(main_log) << read_file(tmp.path() + "/out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    expect_whole_run();
    EXPECT_NE(read_file(prog + "logs/tm_gateway_3.log").find("Stop on signal: 15"), std::string::npos);
}

TEST_F(Gateway, ConsoleModeRunsUntilEnter) {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t pid = run("console", input[0]);
    close(input[0]);
    const bool served = serving();
    const ssize_t n = write(input[1], "\n", 1);
    close(input[1]);
    const int status = ended(pid);
    ASSERT_TRUE(served) << read_file(main_log) << read_file(tmp.path() + "/out");
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_whole_run();
    EXPECT_NE(read_file(tmp.path() + "/out").find("For EXIT press ENTER."), std::string::npos);
}

// A configuration that does not load is said on the console beside the
// banner, with where the details are; conf_back.xml is tried, and the
// program goes on without a configuration until Enter.
TEST_F(Gateway, AConfigurationThatDoesNotLoadIsSaidOnTheConsole) {
    write_file(prog + "conf.xml", "");
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t pid = run("console", input[0]);
    close(input[0]);
    const std::string out = tmp.path() + "/out";
    const std::string first = "The configuration " + prog + "conf.xml was not loaded (see " + main_log +
                              "); conf_back.xml is tried next.\r\n";
    const std::string second = "No configuration loaded, conf_back.xml neither (see " + main_log +
                               "): the gateway runs without one.\r\n";
    const bool said = wait_for([&] { return read_file(out).find(second) != std::string::npos; }, 20000);
    const ssize_t n = write(input[1], "\n", 1);
    close(input[1]);
    const int status = ended(pid);
    const std::string text = read_file(out);
    ASSERT_TRUE(said) << text << read_file(main_log);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The first note follows the banner, before the line that asks for Enter.
    EXPECT_LT(text.find("web-conf "), text.find(first));
    EXPECT_LT(text.find(first), text.find("For EXIT press ENTER."));
    EXPECT_NE(read_file(main_log).find("XML parser: the file is empty: " + prog + "conf.xml"),
              std::string::npos);
}

}  // namespace
