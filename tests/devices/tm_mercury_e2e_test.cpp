// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, polls simulated Mercury
// meters (demo/mercury_sim.py): meters 1 and 2 on one port over a TCP client
// channel to 127.0.0.1, meter 3 on a serial port at one end of a socat pty
// pair. The port logs show the decoded cycles; quantities with their times,
// the clock offsets, energies of two kinds and the load profile reach their
// signals (read from the running store of kept signals); the clock of meter
// 1 is corrected and that of meter 3 set; meter 2 falls silent, goes
// unavailable and, after the restart delay, its quantities invalid, while
// meter 1 goes on; both are back when it answers again.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/tm_muds.h"
// tm_test_gateway.h uses qv_FileCopy without its header.
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/core/tm_store_test.h"
#include "tests/devices/e2e/mercury_sim.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;

namespace {

std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string open = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? open + "/>" : open + ">" + children + "</ref>";
}
std::string ti(int meri, const std::string& sig) {
    return ref("MerTI", "meri=\"" + std::to_string(meri) + "\" isig=\"" + sig + "\"");
}

// Every signal the test reads is kept ("vlmem"), so that the running store
// shows it while the program runs.
std::string conf(int port, const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okP", "okC", "okS", "okCS"}) sigs += ref("sig", "var=\"" + std::string(s) + "\"");
    for (const char* s : {"m1ok", "m2ok", "m3ok"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\" vlmem=\"1\"");
    for (const char* s : {"m1P", "m1Ua", "m1dT", "m2Ua", "m2Ia", "m2dT", "m3Ua", "m3dT", "m1EnM", "m1EnD",
                          "m1Prof", "m3Prof"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\" sigtp=\"2\" sigpr=\"4\" vlmem=\"1\"");
    // Meter 1: level 1, a numeric password, the clock corrected hourly, the
    // month array of tariff 0 and the start of day of tariff 1, the profile.
    const std::string m1 =
        ref("Mercury",
            "nm=\"M1\" var_ok=\"m1ok\" kp=\"1\" merpwdl=\"1\" merpwdf=\"1\" merpwd=\"0x010101010101\" "
            "merprof=\"48\" merdt=\"1\" merdtp=\"1\" mbtin=\"300\" log_dp=\"3\"",
            ti(0, "m1P") + ti(12, "m1Ua") + ti(50, "m1dT") +
                ref("MerEn", "mercan=\"0\" mermas=\"0\" mertar=\"0\" isig=\"m1EnM\"") +
                ref("MerEn", "mercan=\"2\" mermas=\"3\" mertar=\"1\" isig=\"m1EnD\"") +
                ref("MerProf", "mercan=\"0\" isig=\"m1Prof\""));
    // Meter 2: level 2, a text password, no clock keeping, no profile.
    const std::string m2 =
        ref("Mercury",
            "nm=\"M2\" var_ok=\"m2ok\" kp=\"2\" merpwdl=\"2\" merpwd=\"222222\" merprof=\"48\" "
            "merdtp=\"24\" mbtin=\"300\" log_dp=\"3\"",
            ti(12, "m2Ua") + ti(15, "m2Ia") + ti(50, "m2dT"));
    // Meter 3 on the serial line: its clock set, the profile.
    const std::string m3 =
        ref("Mercury",
            "nm=\"M3\" var_ok=\"m3ok\" kp=\"3\" merpwdl=\"2\" merpwdf=\"1\" "
            "merpwd=\"0x020202020202\" merprof=\"48\" merdt=\"2\" merdtp=\"1\" mbtin=\"300\" "
            "log_dp=\"3\"",
            ti(12, "m3Ua") + ti(50, "m3dT") + ref("MerProf", "mercan=\"0\" isig=\"m3Prof\""));
    const std::string tcp = ref(
        "port", "nm=\"PT\" var_ok=\"okP\" log=\"2\" log_sz=\"1000\"",
        ref("canalTCP", "nm=\"CT\" var_ok=\"okC\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\"") +
            m1 + m2);
    const std::string serial =
        ref("port", "nm=\"PS\" var_ok=\"okS\" log=\"2\" log_sz=\"1000\"",
            ref("canalSerial", "nm=\"CS\" var_ok=\"okCS\" cfn=\"" + pty +
                                   "\" cbod=\"9600\" cbit=\"8\" cpar=\"0\" cstop=\"1\"") +
                m3);
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) +
           ref("INPUT", "", tcp + serial) + "</REFs>";
}

struct stored {
    bool found = false;
    double value = 0;
    unsigned flags = 0;
    long long time = 0;
};

class MercuryGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!mercury_e2e::have_peers()) GTEST_SKIP() << "Debian's python3 or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(meters.start(pty.b)) << meters.report();
        tm_test::write_file(prog + "conf.xml", conf(meters.port(), pty.a));
    }
    void TearDown() override {
        if (pid_ > 0) stop();
        if (HasFailure()) {
            printf("--- stderr\n%s\n", read_file(tmp.file("err")).c_str());
            printf("--- main log\n%s\n--- TCP port log\n%s\n--- serial port log\n%s\n--- simulator\n%s\n",
                   read_file(main_log).c_str(), read_file(tcp_log).c_str(), read_file(serial_log).c_str(),
                   meters.report().c_str());
        }
    }

    // Starts tm_gateway in service mode; true once its configuration loaded
    // without an error (at most 20 s).
    bool start() {
        pid_ = tm_test::spawn({prog + "tm_gateway", "service"}, tmp.file("err"), tmp.file("out"));
        return pid_ > 0 &&
               wait_for(
                   [&] {
                       return read_file(main_log).find("Всего ошибок инициализации 0") != std::string::npos;
                   },
                   20000);
    }
    // SIGTERM; true when it ended with status 2 within 30 s.
    bool stop() {
        const int status = tm_test::end_child(pid_, 30000);
        pid_ = -1;
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2;
    }

    // The signal's row in the running store, as the main log names it.
    stored row(const std::string& name) {
        const std::string log = read_file(main_log);
        const size_t at = log.rfind("MEM: ");
        const std::string file = at == std::string::npos ? tmp.path() + "/ram/temp/db/mem/sigs_mem.sqlite"
                                                         : log.substr(at + 5, log.find('\n', at) - at - 5);
        stored r;
        if (!tm_test::file_exists(file)) return r;
        const std::string out = tm_store_test::sqlite(
            file, "SELECT fVL || ' ' || fST || ' ' || fDT FROM tSIG WHERE fVR = '" + name + "';", true);
        r.found = std::sscanf(out.c_str(), "%lf %u %lld", &r.value, &r.flags, &r.time) == 3;
        return r;
    }
    // Waits until the signal is valid with a value within 1e-6 of v; the
    // row then.
    stored shows(const std::string& name, double v, int limit_ms = 10000) {
        stored r;
        wait_for(
            [&] {
                r = row(name);
                return r.found && std::abs(r.value - v) < 1e-6 && !(r.flags & aBAD);
            },
            limit_ms);
        EXPECT_TRUE(r.found && std::abs(r.value - v) < 1e-6 && !(r.flags & aBAD))
            << name << " " << r.value << " " << r.flags;
        return r;
    }
    // Waits until the signal is valid; its row.
    stored valid(const std::string& name, int limit_ms = 10000) {
        stored r;
        EXPECT_TRUE(wait_for(
            [&] {
                r = row(name);
                return r.found && !(r.flags & aBAD) && r.time > 0;
            },
            limit_ms))
            << name;
        return r;
    }
    bool invalid(const std::string& name, int limit_ms) {
        return wait_for([&] { return (row(name).flags & aBAD) != 0; }, limit_ms);
    }
    bool logged(const std::string& log, const std::string& line, int limit_ms = 10000) {
        return wait_for([&] { return read_file(log).find(line) != std::string::npos; }, limit_ms);
    }

    const std::string tcp_log = tmp.path() + "/ram/logs/PT.log";
    const std::string serial_log = tmp.path() + "/ram/logs/PS.log";
    tm_test::pty_pair pty{tmp.path()};
    mercury_e2e::sim meters{tmp.file("sim")};
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(MercuryGateway, PollsTwoPortsKeepsTheClocksAndLosesOneMeter) {
    ASSERT_TRUE(start()) << read_file(tmp.file("err"));
    // The cycles of both meters on the TCP port, decoded with their arrows
    // and addresses; the clock correction of meter 1.
    for (const char* line :
         {"<== 1: тест канала", "--> 1: открытие канала: 0 успешно",
          "--> 1: sn: 12345678, дата выпуска 15.06.23, версия ПО 07.01.00, 1000 Имп/кВтч",
          "<== 1: 0d коррекция времени", "--> 1: коррекция времени: 0 успешно",
          "--> 2: открытие канала: 0 успешно", "<== 2: 14:10 запрос данных Ua Ub Uc", "--> 2: Ua:230.500",
          "<== 1: 13 последний профиль", "<== 1: 34 энергия за месяц"})
        EXPECT_TRUE(logged(tcp_log, line)) << line;
    // Meter 3's clock is set over the serial line.
    EXPECT_TRUE(logged(serial_log, "<== 3: 0c установка времени"));
    EXPECT_TRUE(logged(serial_log, "--> 3: установка времени: 0 успешно"));
    // The open requests show no password byte.
    EXPECT_TRUE(logged(tcp_log, "<== 01 01 01 ** ** ** ** ** **"));
    EXPECT_EQ(read_file(tcp_log).find("01 01 01 01 01 01 01"), std::string::npos);
    EXPECT_EQ(read_file(tcp_log).find("32 32 32 32 32 32"), std::string::npos);

    // The quantities; each carries the time of its meter's freeze. Meter 2's
    // clock is 2 s behind: its time dates the values, and dTime shows it.
    shows("m1ok", 1);
    shows("m2ok", 1);
    shows("m3ok", 1);
    shows("m1P", 1500.0);
    const stored ua1 = shows("m1Ua", 220.5);
    EXPECT_LT(std::llabs(qvCODE::qv_NowMs() - ua1.time), 10000);
    shows("m2Ia", 1.5);
    const stored ua2 = shows("m2Ua", 230.5);
    shows("m3Ua", 227.25);
    const stored dt2 = valid("m2dT");
    EXPECT_LE(dt2.value, -1000.0);
    EXPECT_GT(dt2.value, -3100.0);
    EXPECT_EQ(ua2.time % 1000, 0) << "the meter's freeze time, in whole seconds";
    EXPECT_LT(std::llabs(qvCODE::qv_NowMs() - ua2.time), 10000);
    // The corrected and the set clock: the meters' offsets are gone.
    EXPECT_TRUE(wait_for([&] { return meters.seen("corrected 1") == 1; }, 5000)) << meters.report();
    EXPECT_TRUE(wait_for([&] { return meters.seen("set 3") == 1; }, 5000)) << meters.report();
    EXPECT_LT(std::llabs(meters.seen("clock 1")), 1500) << "meter 1 started 30 s ahead";
    EXPECT_LT(std::llabs(meters.seen("clock 3")), 1500) << "meter 3 started 10 min ahead";
    EXPECT_LT(std::abs(valid("m1dT").value), 2100.0);
    EXPECT_LT(std::abs(valid("m3dT").value), 2100.0);

    // Energies of two kinds, each with the start of its period: the month
    // array's A+ of tariff 0 for last month, the start of today's R+ of
    // tariff 1 (the simulator's base 100 + 100 x kind + 10 x tariff +
    // channel).
    const long long now = qvCODE::qv_NowMs();
    int months = -1;
    EXPECT_EQ(shows("m1EnM", 100.0).time, qvCODE::qv_MonthStartMs(now, months));
    EXPECT_EQ(shows("m1EnD", 412.0).time, qvCODE::qv_DayStartMs(now));
    // The newest profile record, at the end of a half hour: 60 / 30 x raw /
    // (2 x the pulse constant 1000).
    const stored p1 = shows("m1Prof", 0.1, 20000);
    EXPECT_EQ(p1.time % 1800000, 0);
    EXPECT_LT(now - p1.time, 3600000);
    const stored p3 = shows("m3Prof", 0.03, 20000);
    EXPECT_EQ(p3.time, p1.time);

    // Meter 2 falls silent: unavailable after eight requests, its values
    // invalid after the restart delay, while meter 1 goes on.
    meters.set(R"({"meters": {"2": {"silent": true}}})");
    shows("m2ok", 0, 15000);
    EXPECT_TRUE(invalid("m2Ua", 10000));
    EXPECT_TRUE(invalid("m2Ia", 2000));
    const long long polls = meters.seen("request 1 8");
    EXPECT_TRUE(wait_for([&] { return meters.seen("request 1 8") > polls + 5; }, 5000))
        << "meter 1 is still polled";
    shows("m1ok", 1);
    shows("m1Ua", 220.5);
    EXPECT_TRUE(logged(tcp_log, "ERR | 2: истек таймаут ожидания ответа"));

    // Back again.
    meters.set(R"({"meters": {"2": {"silent": false}}})");
    shows("m2ok", 1, 15000);
    shows("m2Ua", 230.5);
    shows("m1ok", 1);
    EXPECT_TRUE(stop());
}
