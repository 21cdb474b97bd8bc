// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, polls two simulated
// xx3020 instruments (addresses 200 and 17) sharing one serial port at one
// end of a socat pty pair. The values reach their signals (read from the
// running store of kept signals); a fault word makes a value invalid and
// its texts reach the instrument's own log; an instrument that falls silent
// goes unavailable and, after the restart delay, its values invalid, while
// the other one goes on being polled; then it comes back.
#include <gtest/gtest.h>

#include <string>

// tm_test_gateway.h uses qv_FileCopy without its header.
#include "qv/qv_sys.h"
#include "tests/devices/e2e/gateway_signals.h"
#include "tests/devices/e2e/meter_sim.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using meter_e2e::invalid;
using tm_test::read_file;
using tm_test::wait_for;

namespace {

std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string open = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? open + "/>" : open + ">" + children + "</ref>";
}

std::string conf(const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okP", "okC"}) sigs += ref("sig", "var=\"" + std::string(s) + "\"");
    for (const char* s : {"xok", "yok"}) sigs += ref("sig", "var=\"" + std::string(s) + "\" vlmem=\"1\"");
    for (const char* s : {"v5", "v105", "v10", "w7"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\" sigtp=\"2\" sigpr=\"4\" vlmem=\"1\"");
    const std::string channel = ref("canalSerial", "nm=\"CS\" var_ok=\"okC\" cfn=\"" + pty +
                                                       "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"");
    const std::string x = ref(
        "xx3020", "nm=\"X\" var_ok=\"xok\" kp=\"200\" mbtin=\"300\" log=\"2\" log_sz=\"1000\" log_dd=\"3\"",
        ref("xx3020vl", "fn3020=\"5\" isig=\"v5\"") + ref("xx3020vl", "fn3020=\"0x105\" isig=\"v105\"") +
            ref("xx3020vl", "fn3020=\"10\" isig=\"v10\""));
    const std::string y = ref("xx3020", "nm=\"Y\" var_ok=\"yok\" kp=\"17\" mbtin=\"300\" log_sz=\"1\"",
                              ref("xx3020vl", "fn3020=\"7\" isig=\"w7\""));
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) +
           ref("INPUT", "", ref("port", "nm=\"PT\" var_ok=\"okP\" log_sz=\"1\"", channel + x + y)) +
           "</REFs>";
}

class Xx3020Gateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!meter_e2e::have_peers()) GTEST_SKIP() << "Debian's python3 or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(device.start(pty.b, "xx3020_sim.py")) << device.report();
        tm_test::write_file(prog + "conf.xml", conf(pty.a));
    }
    void TearDown() override {
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            printf("--- main log\n%s\n--- instrument log\n%s\n--- simulator\n%s\n",
                   read_file(main_log).c_str(), read_file(own_log).c_str(), device.report().c_str());
        }
    }

    bool shows(const std::string& name, double v, int limit_ms = 5000) {
        return meter_e2e::shows(*this, name, v, limit_ms);
    }
    bool logged(const std::string& text, int limit_ms = 5000) {
        return wait_for([&] { return read_file(own_log).find(text) != std::string::npos; }, limit_ms);
    }

    const std::string own_log = tmp.path() + "/ram/logs/xok.log";
    tm_test::pty_pair pty{tmp.path()};
    meter_e2e::sim device{tmp.file("sim")};
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(Xx3020Gateway, PollsTwoInstrumentsAndLosesOneOfThem) {
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");
    EXPECT_TRUE(shows("v5", 16.0));
    EXPECT_TRUE(shows("v105", -6.0));
    EXPECT_TRUE(shows("v10", 2.5));
    EXPECT_TRUE(shows("w7", 100.0));
    EXPECT_TRUE(shows("xok", 1));
    EXPECT_TRUE(shows("yok", 1));
    EXPECT_TRUE(logged("--- 200 СТАРТ 3020 ----------------"));
    EXPECT_TRUE(logged("<== 10 C8 01 05 00 00 CE 16"));
    EXPECT_TRUE(logged("--> 10 C8 01 00 00 FD FF 01 C6 16"));
    EXPECT_TRUE(logged("--> kp=200,fn=0x01,vl=-6.000000,fl=0"));

    // A fault word: the value stays, invalid, and the log names both faults.
    device.set(R"({"instruments": {"200": {"0500": [256, -4, 32769]}}})");
    EXPECT_TRUE(invalid(*this, "v5", 5000));
    EXPECT_TRUE(
        logged("--> kp=200,fn=0x05,vl=16.000000,fl=-32767\r\nСбой программы.\r\n"
               "Данные измерений недостоверны (в случае сбоя или перегрузки АЦП)."));
    EXPECT_TRUE(shows("v105", -6.0)) << "the other registers stay valid";
    device.set(R"({"instruments": {"200": {"0500": [256, -4, 0]}}})");
    EXPECT_TRUE(shows("v5", 16.0));

    // Address 200 falls silent: unavailable after eight failed answers, its
    // values invalid after the restart delay, while 17 goes on.
    const int before =
        device.requests(200, 0x0500) + device.requests(200, 0x0105) + device.requests(200, 0x0A00);
    device.set(R"({"silent": [200]})");
    EXPECT_TRUE(shows("xok", 0, 15000));
    const int after =
        device.requests(200, 0x0500) + device.requests(200, 0x0105) + device.requests(200, 0x0A00);
    EXPECT_GE(after - before, 8) << device.report();
    const int polls = device.requests(17, 0x0700);
    for (const char* s : {"v5", "v105", "v10"}) EXPECT_TRUE(invalid(*this, s, 10000)) << s;
    EXPECT_TRUE(wait_for([&] { return device.requests(17, 0x0700) > polls + 3; }, 5000))
        << "17 is still polled" << device.report();
    EXPECT_TRUE(shows("yok", 1));
    EXPECT_TRUE(shows("w7", 100.0)) << "and its value stays valid";

    // Back again.
    device.set(R"({"silent": []})");
    EXPECT_TRUE(shows("xok", 1, 10000));
    EXPECT_TRUE(shows("v5", 16.0));
    EXPECT_TRUE(shows("v10", 2.5));
    EXPECT_TRUE(stop_service(pid_));
    EXPECT_NE(read_file(own_log).find("--- 200 СТОП 3020 -----------------"), std::string::npos);
}
