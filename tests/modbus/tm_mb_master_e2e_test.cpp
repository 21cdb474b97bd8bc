// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, polls a simulated Modbus
// TCP device and a simulated Modbus RTU device on a socat pty. Its signals
// follow the devices' registers (read from the running store of kept
// signals), a set-point calculated in the runtime and a command signal that
// the other device sets are written to one device, a value of one device and
// the clock to the other; a device that stops
// answering takes the master's availability and, after the restart delay,
// its values' validity; after a stop and a start the last values come back
// from sigs.sqlite.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/core/tm_store_test.h"
#include "tests/modbus/e2e/mb_sim.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;
using tm_test::write_file;

namespace {

const char* const k_tcp_values = R"({"hr": [1234, 5], "di": [1]})";
const char* const k_rtu_values = R"({"hr": [77, 78]})";

// Every signal the test reads is kept ("vlmem"), so that the running store
// shows it while the program runs.
std::string conf(int tcp_port, const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okT", "okTC", "okR", "okRC"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\"/>";
    for (const char* s : {"okM", "okRM", "d0"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\" vlmem=\"1\"/>";
    for (const char* s : {"a0", "a1", "a10", "b0", "b1"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\" sigtp=\"1\" vlmem=\"1\"/>";
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"set\" sigtp=\"1\"><exp>a1 * 2</exp></ref>";
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"K\" sigtp=\"1\" sigcmd=\"1\"/>";
    auto reg = [](const char* sig, int at) {
        return "<ref tp=\"MBRegR\" a=\"1\" sig=\"" + std::string(sig) + "\" mbn=\"" + std::to_string(at) +
               "\"/>";
    };
    auto wreg = [](const char* sig) {
        return "<ref tp=\"MBRegW\" a=\"1\" sig=\"" + std::string(sig) + "\"/>";
    };
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\" tbaddev=\"2\">" + sigs +
           "</ref><ref tp=\"INPUT\" a=\"1\">"
           "<ref tp=\"port\" a=\"1\" nm=\"PT\" var_ok=\"okT\" log_sz=\"100\" kpsz=\"1\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"CT\" var_ok=\"okTC\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(tcp_port) +
           "\"/>"
           "<ref tp=\"MBclient\" a=\"1\" nm=\"MT\" var_ok=\"okM\" log=\"2\" log_sz=\"1000\" log_dd=\"3\" "
           "kp=\"1\" "
           "mbtp=\"2\" mbtin=\"100\">"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">" +
           reg("a0", 0) + reg("a1", 1) + reg("a10", 10) +
           "</ref>"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"1\" mbfn=\"2\"><ref tp=\"MBts2\" a=\"1\" isig=\"d0\" "
           "mbn=\"0\"/></ref>"
           "<ref tp=\"MBRegTU\" a=\"1\" sig=\"set\" mbrt=\"3\" mbfn=\"6\" mbn=\"10\"/>"
           "<ref tp=\"MBRegTU\" a=\"1\" sig=\"K\" mbrt=\"3\" mbfn=\"16\" mbn=\"11\"/>"
           "<ref tp=\"MBfnWrite\" a=\"1\" mbrt=\"3\" mbfn=\"16\" mbfirst=\"30\" cycl=\"1\">" +
           wreg("_HOURMIN") + wreg("_MONTHDAY") +
           "</ref></ref></ref>"
           "<ref tp=\"port\" a=\"1\" nm=\"PR\" var_ok=\"okR\" log_sz=\"100\" kpsz=\"1\">"
           "<ref tp=\"canalSerial\" a=\"1\" nm=\"CR\" var_ok=\"okRC\" cfn=\"" +
           pty +
           "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"/>"
           "<ref tp=\"MBclient\" a=\"1\" nm=\"MR\" var_ok=\"okRM\" log=\"2\" log_sz=\"1000\" log_dd=\"3\" "
           "kp=\"2\" "
           "mbtp=\"0\" mbtin=\"100\">"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">" +
           reg("b0", 0) + reg("b1", 1) +
           "<ref tp=\"MBRegR\" a=\"1\" sig=\"K\" mbn=\"2\" mbf=\"0.5\"/></ref>"
           "<ref tp=\"MBfnWrite\" a=\"1\" mbrt=\"3\" mbfn=\"16\" mbfirst=\"5\" cycl=\"-1\" mbspor=\"1\">" +
           wreg("a0") + "</ref></ref></ref></ref></REFs>";
}

// One row of a store file.
struct stored {
    bool found = false;
    double value = 0;
    unsigned flags = 0;
    long long time = 0;
};

class MbGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!mb_e2e::have_peers(tmp)) GTEST_SKIP() << "Debian's python3-pymodbus or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(tcp.start_tcp(1)) << tcp.errors();
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(rtu.start_rtu(pty.b, 2)) << rtu.errors();
        write_file(prog + "conf.xml", conf(tcp.port(), pty.a));
    }
    void TearDown() override {
        if (pid_ > 0) stop();
        if (HasFailure()) {
            printf("--- main log\n%s\n--- TCP master\n%s\n--- RTU master\n%s\n", read_file(main_log).c_str(),
                   read_file(tmp.path() + "/ram/logs/okM.log").c_str(),
                   read_file(tmp.path() + "/ram/logs/okRM.log").c_str());
        }
    }

    bool start() { return start_service(pid_); }
    bool stop() { return stop_service(pid_); }

    // The row of the signal in a store file, through the sqlite3 shell.
    static stored row(const std::string& file, const std::string& name) {
        stored r;
        if (!tm_test::file_exists(file)) return r;
        const std::string out =
            tm_store_test::sqlite(file, "SELECT fVL, fST, fDT FROM tSIG WHERE fVR = '" + name + "';", true);
        if (out.empty()) return r;
        r.found = true;
        r.value = std::strtod(out.c_str(), nullptr);
        const size_t a = out.find('|');
        const size_t b = out.find('|', a + 1);
        r.flags = static_cast<unsigned>(std::strtoul(out.c_str() + a + 1, nullptr, 10));
        r.time = std::strtoll(out.c_str() + b + 1, nullptr, 10);
        return r;
    }
    // The running store of the kept signals, as the main log names it.
    std::string running_store() const {
        const std::string log = read_file(main_log);
        const size_t at = log.rfind("MEM: ");
        if (at == std::string::npos) return tmp.path() + "/ram/temp/db/mem/sigs_mem.sqlite";
        return log.substr(at + 5, log.find('\n', at) - at - 5);
    }
    // The store that STOP writes, in the program's folder.
    std::string sigs_db() const { return prog + "sigs.sqlite"; }
    // Waits until the running store shows the signal valid with value v.
    bool shows(const std::string& name, double v, int limit_ms = 5000) {
        return wait_for(
            [&] {
                const stored r = row(running_store(), name);
                return r.found && r.value == v && !(r.flags & 0x80);
            },
            limit_ms);
    }

    mb_e2e::sim tcp{tmp.file("tcp"), k_tcp_values};
    tm_test::pty_pair pty{tmp.path()};
    mb_e2e::sim rtu{tmp.file("rtu"), k_rtu_values};
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(MbGateway, PollsAndWritesRealDevices) {
    ASSERT_TRUE(start()) << read_file(tmp.path() + "/out");
    EXPECT_TRUE(shows("a0", 1234));
    EXPECT_TRUE(shows("d0", 1));
    EXPECT_TRUE(shows("b0", 77)) << "over the serial line";
    EXPECT_TRUE(shows("okM", 1));
    EXPECT_TRUE(shows("okRM", 1));

    // Within a poll period the signal follows the register; the set-point
    // calculated from it goes to the device, the TCP device's value to the
    // RTU device.
    tcp.set("hr", 1, 21);
    rtu.set("hr", 1, 90);
    EXPECT_TRUE(shows("a1", 21, 2000));
    EXPECT_TRUE(shows("b1", 90, 2000));
    EXPECT_TRUE(wait_for([&] { return tcp.value("hr", 10) == 42; }, 3000)) << tcp.value("hr", 10);
    EXPECT_TRUE(shows("a10", 42));
    EXPECT_TRUE(wait_for([&] { return rtu.value("hr", 5) == 1234; }, 3000)) << rtu.value("hr", 5);
    // The RTU device commands the TCP device: its register is the command
    // signal that the runtime routes to the TCP master.
    rtu.set("hr", 2, 321);
    EXPECT_TRUE(wait_for([&] { return tcp.value("hr", 11) == 321; }, 3000)) << tcp.value("hr", 11);
    tcp.set("hr", 0, 1500);
    EXPECT_TRUE(wait_for([&] { return rtu.value("hr", 5) == 1500; }, 3000)) << rtu.value("hr", 5);
    // The clock, every second.
    EXPECT_TRUE(wait_for(
        [&] {
            const qvCODE::qv_DateParts t = qvCODE::qv_DateToParts(qvCODE::qv_NowMs());
            const long hm = tcp.value("hr", 30);
            return (hm == t.hour * 256 + t.minute || hm == t.hour * 256 + t.minute - 1) &&
                   tcp.value("hr", 31) == t.month * 256 + t.day;
        },
        3000))
        << tcp.value("hr", 30) << " " << tcp.value("hr", 31);

    // A device that stops answering: availability at once, validity after
    // the restart delay, both back when it answers again.
    tcp.pause();
    EXPECT_TRUE(shows("okM", 0, 5000));
    EXPECT_TRUE(wait_for([&] { return row(running_store(), "a0").flags & 0x80; }, 6000)) << "a0 invalid";
    EXPECT_TRUE(shows("b0", 77)) << "the other device goes on";
    tcp.resume();
    EXPECT_TRUE(shows("a0", 1500, 10000));
    EXPECT_TRUE(shows("okM", 1));
    EXPECT_TRUE(stop());
}

TEST_F(MbGateway, LastValuesComeBackFromTheStore) {
    ASSERT_TRUE(start()) << read_file(tmp.path() + "/out");
    tcp.set("hr", 1, 4444);
    ASSERT_TRUE(shows("a1", 4444));
    ASSERT_TRUE(shows("b1", 78));
    ASSERT_TRUE(stop());
    const stored a1 = row(sigs_db(), "a1");
    EXPECT_TRUE(a1.found);
    EXPECT_EQ(a1.value, 4444);
    EXPECT_EQ(a1.flags & 0x80, 0u);
    const stored b1 = row(sigs_db(), "b1");
    EXPECT_EQ(b1.value, 78);

    // The devices are gone; the next run starts from the stored values.
    tcp.stop();
    rtu.stop();
    ASSERT_TRUE(start()) << read_file(tmp.path() + "/out");
    EXPECT_TRUE(shows("a1", 4444, 2000));
    ASSERT_TRUE(stop());
    const stored again = row(sigs_db(), "a1");
    EXPECT_EQ(again.value, 4444);
    EXPECT_EQ(again.time, a1.time) << "the value of the first run";
}
