// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, polls a port on one end
// of a socat pty pair that carries an I-87K status module, command module
// and measurement module over DCON and a hash-line device, all played by
// tests/modbus/e2e/dcon_sim.py on the other end. Its signals follow the
// simulated inputs and values; the hash-line device's value is a command
// signal that switches the command module's outputs, one of them a pulse
// that ends by itself; the host watchdog is enabled and re-armed every
// cycle; a module that stops answering goes off line; kept outputs come
// back after a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/modbus/e2e/dcon_sim.h"
#include "tests/modbus/e2e/gateway_run.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;

namespace {

// The status module at 1, the command module at 2, the measurement module at
// 3 and the hash-line device at 4.
const char* const k_setup =
    R"({"addr": {"ts": 1, "tu": 2, "ti": 3, "wxx": 4}, "values": [1.25, -0.5, 10.0]})";

std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

// Every signal the test reads is kept ("vlmem"), so that the running store
// shows it while the program runs.
std::string conf(const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okP", "okC"}) sigs += ref("sig", "var=\"" + std::string(s) + "\"");
    for (const char* s : {"okS", "okU", "okI", "okW", "t0", "t1", "o0", "o1", "o2"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\" vlmem=\"1\"");
    for (const char* s : {"m0", "m1", "m2"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\" sigtp=\"2\" sigpr=\"3\" vlmem=\"1\"");
    sigs += ref("sig", "var=\"K\" sigtp=\"1\" sigcmd=\"1\" vlmem=\"1\"");
    const std::string crc = "iout=\"300\" icrc=\"1\"";
    const std::string modules =
        ref("IMod87kTS", "nm=\"S\" var_ok=\"okS\" slot=\"1\" tpm=\"8\" " + crc,
            ref("IReg", "isig=\"t0\" inum=\"0\"") + ref("IReg", "isig=\"t1\" inum=\"1\"")) +
        ref("IMod87kTU", "nm=\"U\" var_ok=\"okU\" slot=\"2\" otpm=\"8\" " + crc,
            ref("IRegTU", "inum=\"0\" ocmd=\"K\" osig=\"o0\" osave=\"1\" oposv=\"1\"") +
                ref("IRegTU", "inum=\"1\" ocmd=\"K\" osig=\"o1\" otm=\"0.5\"") +
                ref("IRegTU", "inum=\"2\" ocmd=\"K\" osig=\"o2\" osave=\"1\"")) +
        ref("IMod87kTI", "nm=\"I\" var_ok=\"okI\" slot=\"3\" " + crc,
            ref("IRegTI", "isig=\"m0\" inum=\"0\"") + ref("IRegTI", "isig=\"m1\" inum=\"1\"") +
                ref("IRegTI", "isig=\"m2\" inum=\"2\"")) +
        ref("devWxx", "nm=\"W\" var_ok=\"okW\" kp=\"4\" mbtin=\"300\" log_rr=\"1\" sig=\"K\"");
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) +
           ref("INPUT", "",
               ref("port", "nm=\"PD\" var_ok=\"okP\" log=\"2\" log_sz=\"1000\" kpsz=\"1\"",
                   ref("canalSerial", "nm=\"CD\" var_ok=\"okC\" cfn=\"" + pty +
                                          "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"") +
                       modules)) +
           "</REFs>";
}

class DconGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!dcon_e2e::have_peers(tmp)) GTEST_SKIP() << "Debian's python3-serial or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(sim.start(pty.b)) << sim.errors();
        tm_test::write_file(prog + "conf.xml", conf(pty.a));
    }
    void TearDown() override {
        if (gateway.running()) gateway.stop();
        if (HasFailure()) {
            printf("--- main log\n%s\n--- port log (tail)\n%s\n--- simulator\n%s\n%s\n",
                   read_file(main_log).c_str(), tail(read_file(port_log())).c_str(),
                   read_file(tmp.path() + "/sim/store.json").c_str(), sim.errors().c_str());
        }
    }
    std::string port_log() const { return tmp.path() + "/ram/logs/PD.log"; }
    static std::string tail(const std::string& text) {
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }
    // Waits until the simulator's command module shows the outputs.
    bool outputs_are(long word, int limit_ms = 5000) {
        return wait_for([&] { return sim.number("outputs") == word; }, limit_ms);
    }

    tm_test::pty_pair pty{tmp.path()};
    dcon_e2e::sim sim{tmp.file("sim"), k_setup};
    gw_e2e::gateway_process gateway{*this};
};

}  // namespace

TEST_F(DconGateway, ModulesAndHashLineDeviceFollowTheLine) {
    ASSERT_TRUE(gateway.start()) << read_file(tmp.file("out"));
    for (const char* ok : {"okS", "okU", "okI", "okW"}) EXPECT_TRUE(gateway.shows(ok, 1)) << ok;
    EXPECT_TRUE(gateway.shows("m0", 1.25));
    EXPECT_TRUE(gateway.shows("m1", -0.5));
    EXPECT_TRUE(gateway.shows("m2", 10));
    EXPECT_TRUE(gateway.shows("t0", 0));
    EXPECT_TRUE(gateway.shows("K", 0));

    // Inputs and values follow the simulated module.
    ASSERT_TRUE(sim.set(R"({"inputs": 1, "values": [2.5, 0, -7.125]})"));
    EXPECT_TRUE(gateway.shows("t0", 1));
    EXPECT_TRUE(gateway.shows("t1", 0));
    EXPECT_TRUE(gateway.shows("m0", 2.5));
    EXPECT_TRUE(gateway.shows("m2", -7.125));

    // The start-up switched the host watchdog off; the first cycle enabled
    // it for 5 s, and every cycle re-arms it.
    EXPECT_EQ(sim.number("wdt_enabled"), 1);
    EXPECT_EQ(sim.number("wdt_time"), 50);
    EXPECT_NE(read_file(port_log()).find("WDT set"), std::string::npos);
    const long armed = sim.number("host_ok");
    EXPECT_TRUE(wait_for([&] { return sim.number("host_ok") >= armed + 3; }, 3000));
    EXPECT_EQ(sim.number("wdt_timeout"), 0);
    EXPECT_EQ(sim.number("bad"), 0) << "every request with its checksum";

    // The hash-line device's value is the command: outputs 0 and 2 stay on,
    // output 1 is a pulse of 0.5 s that ends by itself; output 0 becomes the
    // module's power-on and safe value.
    ASSERT_TRUE(sim.set(R"({"wxx": 1})"));
    EXPECT_TRUE(gateway.shows("K", 1));
    EXPECT_TRUE(outputs_are(0x05, 8000)) << sim.number("outputs");
    bool pulsed = false;
    for (long w : sim.seen()) pulsed = pulsed || (w & 0x02) != 0;
    EXPECT_TRUE(pulsed) << "output 1 was on";
    EXPECT_TRUE(gateway.shows("o0", 1));
    EXPECT_TRUE(gateway.shows("o1", 0));
    EXPECT_TRUE(gateway.shows("o2", 1));
    EXPECT_TRUE(wait_for([&] { return sim.number("power") == 1 && sim.number("safe") == 1; }, 3000))
        << sim.number("power") << " " << sim.number("safe");
    ASSERT_TRUE(sim.set(R"({"wxx": 0})"));
    EXPECT_TRUE(outputs_are(0));
    EXPECT_TRUE(gateway.shows("o0", 0));

    // A module that stops answering goes off line; the others go on.
    ASSERT_TRUE(sim.set(R"({"silent": [1]})"));
    EXPECT_TRUE(gateway.shows("okS", 0, 8000));
    EXPECT_GE(tm_test::count_of(read_file(port_log()), "нет ответа"), 4u);
    EXPECT_TRUE(gateway.shows("okU", 1));
    ASSERT_TRUE(sim.set(R"({"silent": [], "values": [3, 0, 0]})"));
    EXPECT_TRUE(gateway.shows("m0", 3));
    EXPECT_TRUE(gateway.shows("okS", 1, 8000));
    EXPECT_TRUE(gateway.stop());
}

TEST_F(DconGateway, KeptOutputsComeBackAfterARestart) {
    ASSERT_TRUE(gateway.start()) << read_file(tmp.file("out"));
    ASSERT_TRUE(gateway.shows("okU", 1));
    ASSERT_TRUE(sim.set(R"({"wxx": 1})"));
    ASSERT_TRUE(outputs_are(0x05, 8000)) << sim.number("outputs");
    ASSERT_TRUE(wait_for([&] { return sim.number("power") == 1; }, 3000));
    ASSERT_TRUE(gateway.stop());

    // The module lost its outputs and values, and no command comes any more:
    // the hash-line device is silent.
    ASSERT_TRUE(sim.set(R"({"outputs": 0, "power": 0, "safe": 0, "silent": [4]})"));
    ASSERT_TRUE(gateway.start()) << read_file(tmp.file("out"));
    EXPECT_TRUE(outputs_are(0x05, 8000)) << "the kept outputs 0 and 2: " << sim.number("outputs");
    for (long w : sim.seen()) EXPECT_EQ(w & 0x02, 0) << "no command: no pulse";
    EXPECT_TRUE(wait_for([&] { return sim.number("power") == 1 && sim.number("safe") == 1; }, 3000))
        << sim.number("power") << " " << sim.number("safe");
    EXPECT_TRUE(gateway.shows("o0", 1));
    EXPECT_TRUE(gateway.shows("o2", 1));
    EXPECT_TRUE(gateway.shows("okW", 0, 8000)) << "the silent device is off line";
    // The restart delay of the off-line device makes its value invalid.
    EXPECT_TRUE(wait_for([&] { return (gateway.value("K").flags & 0x80) != 0; }, 8000));
    EXPECT_TRUE(gateway.shows("okU", 1));
    for (long w : sim.seen()) EXPECT_EQ(w & 0x02, 0) << "an invalid value is no command";
    EXPECT_EQ(sim.number("outputs"), 0x05);
    EXPECT_TRUE(gateway.stop());
}
