// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, polls a simulated PC6806
// (address 1) and MS1218C (address 2) sharing one serial port at one end of
// a socat pty pair. The port's log shows the decoded traffic; measurements,
// status inputs and temperatures reach their signals (read from the running
// store of kept signals); status inputs drive command signals through an
// automation, which switch the PC6806's outputs; an output with an on-time
// switches itself off; a unit that falls silent goes unavailable and, after
// the restart delay, its values invalid, while the other device goes on.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/tm_muds.h"
// tm_test_gateway.h uses qv_FileCopy without its header.
#include "qv/qv_sys.h"
#include "tests/core/tm_store_test.h"
#include "tests/devices/e2e/meter_sim.h"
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

// Every signal the test reads is kept ("vlmem"), so that the running store
// shows it while the program runs.
std::string conf(const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okP", "okC", "okA"}) sigs += ref("sig", "var=\"" + std::string(s) + "\"");
    for (const char* s : {"dok", "tok", "t1", "t7", "t8", "o1", "o2"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\" vlmem=\"1\"");
    for (const char* s : {"ia", "ua", "pt", "f", "temp0", "temp3"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\" sigtp=\"2\" sigpr=\"4\" vlmem=\"1\"");
    for (const char* s : {"K1", "K2"}) sigs += ref("sig", "var=\"" + std::string(s) + "\" sigcmd=\"1\"");
    const std::string pc6806 =
        ref("PC6806", "nm=\"D\" var_ok=\"dok\" kp=\"1\" mbtin=\"200\" log_dp=\"3\"",
            ref("PC6806ts", "inum=\"1\" isig=\"t1\"") + ref("PC6806ts", "inum=\"7\" isig=\"t7\"") +
                ref("PC6806ts", "inum=\"8\" isig=\"t8\"") + ref("PC6806ti", "pci=\"0\" isig=\"f\"") +
                ref("PC6806ti", "pci=\"2\" isig=\"ia\"") + ref("PC6806ti", "pci=\"3\" isig=\"ua\"") +
                ref("PC6806ti", "pci=\"19\" isig=\"pt\"") +
                ref("PC6806tu", "inum=\"1\" ocmd=\"K1\" osig=\"o1\"") +
                ref("PC6806tu", "inum=\"2\" ocmd=\"K2\" osig=\"o2\" otm=\"1\""));
    const std::string ms1218c = ref(
        "MS1218C", "nm=\"T\" var_ok=\"tok\" kp=\"2\" mbtin=\"200\" log_dp=\"3\"",
        ref("MS1218CRegT", "inum=\"0\" isig=\"temp0\"") + ref("MS1218CRegT", "inum=\"3\" isig=\"temp3\""));
    const std::string channel = ref("canalSerial", "nm=\"CS\" var_ok=\"okC\" cfn=\"" + pty +
                                                       "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"");
    // Input 8 commands output 1 as it is; input 7 going on commands output 2.
    const std::string automation =
        ref("automate", "var_ok=\"okA\" workper=\"50\" autmax=\"10\" log_sz=\"100\"",
            ref("automateCmd", "sig=\"t8\" cmdsig=\"K1\"") +
                ref("automateCmd", "sig=\"t7\" cmdsig=\"K2\" cmdtu=\"1\""));
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) +
           ref("INPUT", "",
               ref("port", "nm=\"PT\" var_ok=\"okP\" log=\"2\" log_sz=\"1000\"",
                   channel + pc6806 + ms1218c)) +
           automation + "</REFs>";
}

struct stored {
    bool found = false;
    double value = 0;
    unsigned flags = 0;
};

class MetersGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!meter_e2e::have_peers()) GTEST_SKIP() << "Debian's python3 or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(device.start(pty.b)) << device.report();
        tm_test::write_file(prog + "conf.xml", conf(pty.a));
    }
    void TearDown() override {
        if (pid_ > 0) stop();
        if (HasFailure()) {
            printf("--- main log\n%s\n--- port log\n%s\n--- simulator\n%s\n", read_file(main_log).c_str(),
                   read_file(port_log).c_str(), device.report().c_str());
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
            file, "SELECT fVL || ' ' || fST FROM tSIG WHERE fVR = '" + name + "';", true);
        r.found = std::sscanf(out.c_str(), "%lf %u", &r.value, &r.flags) == 2;
        return r;
    }
    // Waits until the signal is valid with the value.
    bool shows(const std::string& name, double v, int limit_ms = 5000) {
        return wait_for(
            [&] {
                const stored r = row(name);
                return r.found && r.value == v && !(r.flags & aBAD);
            },
            limit_ms);
    }
    bool invalid(const std::string& name, int limit_ms) {
        return wait_for([&] { return (row(name).flags & aBAD) != 0; }, limit_ms);
    }
    bool logged(const std::string& line, int limit_ms = 5000) {
        return wait_for([&] { return read_file(port_log).find(line) != std::string::npos; }, limit_ms);
    }
    // Whether the telecontrol bytes seen end with the sequence.
    bool switched(const std::vector<int>& tail, int limit_ms) {
        return wait_for(
            [&] {
                const std::vector<int> seen = device.telecontrol();
                return seen.size() >= tail.size() &&
                       std::equal(tail.begin(), tail.end(), seen.end() - tail.size());
            },
            limit_ms);
    }

    const std::string port_log = tmp.path() + "/ram/logs/PT.log";
    tm_test::pty_pair pty{tmp.path()};
    meter_e2e::sim device{tmp.file("sim")};
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(MetersGateway, PollsSwitchesAndLosesTheDevicesOnOnePort) {
    ASSERT_TRUE(start()) << read_file(tmp.file("err"));
    // The identifications, decoded with their arrows and addresses.
    EXPECT_TRUE(logged("<== 1: определение типа"));
    EXPECT_TRUE(logged("--> 1: ПЦ6806-02/3, SubModType: 4, SoftVersion: 5, SerialNumber: 712345"));
    EXPECT_TRUE(logged("--> 2: МС1218Ц, HardwareVersion: 3, SoftVersion: 4, SerialNumber: 910000"));
    EXPECT_TRUE(logged("--> 2: SensorCount: 8"));
    EXPECT_TRUE(logged("<== 1: Телеуправление: ту1-4(t1): 0(0), 0(0), 0(0), 0(0)")) << "the outputs reset";

    EXPECT_TRUE(shows("dok", 1));
    EXPECT_TRUE(shows("tok", 1));
    EXPECT_TRUE(shows("ia", 5.0));
    EXPECT_TRUE(shows("ua", 220.0));
    EXPECT_TRUE(shows("pt", 26400.0));
    EXPECT_TRUE(shows("f", 50.0));
    EXPECT_TRUE(shows("t1", 0));
    EXPECT_TRUE(shows("temp0", 21.5));
    EXPECT_TRUE(shows("temp3", 100.0625));
    EXPECT_TRUE(shows("o1", 0));

    // Input 1 and input 8; input 8 commands output 1 through the runtime:
    // the device sees the telecontrol request and reports the output on.
    device.set(R"({"pc": {"inputs": 129}})");
    EXPECT_TRUE(shows("t1", 1));
    EXPECT_TRUE(shows("t8", 1));
    EXPECT_TRUE(switched({1}, 5000)) << device.report();
    EXPECT_TRUE(shows("o1", 1));
    EXPECT_TRUE(logged("<== 1: Телеуправление: ту1-4(t1): 1(0), 0(0), 0(0), 0(0)"));

    // Input 7 commands output 2, whose on-time of 1 s switches it off again.
    device.set(R"({"pc": {"inputs": 193}})");
    EXPECT_TRUE(switched({3, 1}, 8000)) << device.report();
    EXPECT_TRUE(logged("ту1-4 = 1100")) << "the output state read back while it was on";
    EXPECT_TRUE(shows("o2", 0));
    EXPECT_TRUE(shows("o1", 1));

    // The unit at address 2 falls silent: unavailable after eight requests,
    // its values invalid after the restart delay, while the PC6806 goes on.
    const int before = device.requests(2, 0x89);
    device.set(R"({"silent": [2]})");
    EXPECT_TRUE(shows("tok", 0, 10000));
    EXPECT_GE(device.requests(2, 0x89) - before, 8) << device.report();
    EXPECT_TRUE(logged("<== 2: запрос 0x89"));
    const int polls = device.requests(1, 7);
    EXPECT_TRUE(invalid("temp0", 8000));
    EXPECT_TRUE(invalid("temp3", 2000));
    EXPECT_GT(device.requests(1, 7), polls) << "the PC6806 is still polled";
    EXPECT_TRUE(shows("dok", 1));
    EXPECT_TRUE(shows("ia", 5.0)) << "and its values stay valid";

    // Back again.
    device.set(R"({"silent": []})");
    EXPECT_TRUE(shows("tok", 1, 10000));
    EXPECT_TRUE(shows("temp0", 21.5));
    EXPECT_TRUE(stop());
}
