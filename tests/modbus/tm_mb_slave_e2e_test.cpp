// The whole road of the Modbus slave in the real program: tm_gateway, run as
// the service manager runs it on an installation in a temporary folder,
// polls a simulated Modbus TCP device for two signals and serves them as a
// Modbus TCP slave on 127.0.0.1, as an RTU slave on one socat pty pair and
// as an ASCII slave on another. mbpoll (a libmodbus client) and pymodbus's
// client read the signals' values, also after the device changes them;
// a value written to an output register shows in the input register of the
// same signal, and one written to a command signal's register reaches the
// device as the master's command.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/modbus/e2e/mb_sim.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;

namespace {

const char* const k_device_values = R"({"hr": [1234, 5]})";

// Inputs 0 to 2 show a0, a1 and the written signal; outputs from 10 on
// write it and the command signal K.
std::string slave(const char* name, const char* var_ok, int mbtp, int kp, const char* written) {
    auto reg = [](const char* tp, const char* sig) {
        return "<ref tp=\"" + std::string(tp) + "\" a=\"1\" sig=\"" + sig + "\"/>";
    };
    std::string outputs = reg("MBoreg", written);
    if (kp == 1) outputs += reg("MBoreg", "K");
    return "<ref tp=\"MBsvr\" a=\"1\" nm=\"" + std::string(name) + "\" var_ok=\"" + var_ok +
           "\" log=\"2\" log_sz=\"1000\" log_dd=\"3\" kp=\"" + std::to_string(kp) + "\" mbtp=\"" +
           std::to_string(mbtp) + "\" mbtout=\"60\">" +
           "<ref tp=\"MBiREGs\" a=\"1\" mbrt=\"3\" mbfirst=\"0\">" + reg("MBireg", "a0") +
           reg("MBireg", "a1") + reg("MBireg", written) + "</ref>" +
           "<ref tp=\"MBoREGs\" a=\"1\" mbrt=\"3\" mbfirst=\"10\">" + outputs + "</ref></ref>";
}

std::string serial_port(const char* name, const std::string& device, const std::string& protocol) {
    return "<ref tp=\"port\" a=\"1\" nm=\"" + std::string(name) + "\" var_ok=\"p" + name +
           "\" log_sz=\"100\" kpsz=\"1\"><ref tp=\"canalSerial\" a=\"1\" nm=\"C" + name + "\" var_ok=\"c" +
           name + "\" cfn=\"" + device + "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"/>" + protocol +
           "</ref>";
}

std::string conf(int device_port, int slave_port, const std::string& rtu, const std::string& ascii) {
    std::string sigs;
    for (const char* s :
         {"pPS", "cPS", "pPM", "cPM", "okMM", "okST", "pPR", "cPR", "okSR", "pPA", "cPA", "okSA"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\"/>";
    for (const char* s : {"a0", "a1", "w", "w2", "w3"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\" sigtp=\"1\"/>";
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"K\" sigtp=\"1\" sigcmd=\"1\"/>";
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\" tbaddev=\"2\">" + sigs +
           "</ref><ref tp=\"INPUT\" a=\"1\">"
           "<ref tp=\"port\" a=\"1\" nm=\"PM\" var_ok=\"pPM\" log_sz=\"100\" kpsz=\"1\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"CM\" var_ok=\"cPM\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(device_port) +
           "\"/>"
           "<ref tp=\"MBclient\" a=\"1\" nm=\"MM\" var_ok=\"okMM\" log_sz=\"1000\" kp=\"1\" mbtp=\"2\" "
           "mbtin=\"100\"><ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">"
           "<ref tp=\"MBRegR\" a=\"1\" sig=\"a0\" mbn=\"0\"/><ref tp=\"MBRegR\" a=\"1\" sig=\"a1\" "
           "mbn=\"1\"/>"
           "</ref><ref tp=\"MBRegTU\" a=\"1\" sig=\"K\" mbrt=\"3\" mbfn=\"6\" mbn=\"11\"/></ref></ref>"
           "</ref><ref tp=\"OUTPUT\" a=\"1\">"
           "<ref tp=\"port\" a=\"1\" nm=\"PS\" var_ok=\"pPS\" log_sz=\"100\" kpsz=\"1\" morecon=\"2\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"CS\" var_ok=\"cPS\" svr=\"1\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(slave_port) + "\"/>" + slave("ST", "okST", 2, 1, "w") + "</ref>" +
           serial_port("PR", rtu, slave("SR", "okSR", 0, 2, "w2")) +
           serial_port("PA", ascii, slave("SA", "okSA", 1, 3, "w3")) + "</ref></REFs>";
}

class MbSlaveGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!mb_e2e::have_peers(tmp)) GTEST_SKIP() << "Debian's python3-pymodbus or socat is missing";
        if (access("/usr/bin/mbpoll", X_OK) != 0) GTEST_SKIP() << "Debian's mbpoll is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(device.start_tcp(1)) << device.errors();
        mkdir(tmp.file("rtu").c_str(), 0755);
        mkdir(tmp.file("ascii").c_str(), 0755);
        ASSERT_TRUE(rtu.start());
        ASSERT_TRUE(ascii.start());
        slave_port_ = tm_test::free_port();
        tm_test::write_file(prog + "conf.xml", conf(device.port(), slave_port_, rtu.a, ascii.a));
    }
    void TearDown() override {
        if (pid_ > 0) stop();
        if (HasFailure()) {
            printf("--- main log\n%s\n--- TCP slave\n%s\n--- RTU slave\n%s\n", read_file(main_log).c_str(),
                   read_file(tmp.path() + "/ram/logs/okST.log").c_str(),
                   read_file(tmp.path() + "/ram/logs/okSR.log").c_str());
        }
    }

    bool start() { return start_service(pid_); }
    bool stop() { return stop_service(pid_); }

    // What a peer printed, run to its end (at most 20 s).
    std::string peer(const std::vector<std::string>& args) {
        const std::string out = tmp.file("peer.out");
        const pid_t pid = tm_test::spawn(args, tmp.file("peer.err"), out);
        if (pid < 0) return "cannot start " + args[0];
        if (tm_test::wait_exit(pid, 20000) == -1) {
            tm_test::end_child(pid, 0);
            return "timed out";
        }
        return read_file(out);
    }
    // pymodbus's client on the TCP slave, or on a serial one ("--rtu" or
    // "--ascii" with its pty end).
    std::string pymodbus(const std::vector<std::string>& where, int unit,
                         const std::vector<std::string>& requests) {
        std::vector<std::string> args{mb_e2e::python(),
                                      std::string(TM_SOURCE_DIR) + "/tests/modbus/e2e/mb_client.py"};
        args.insert(args.end(), where.begin(), where.end());
        args.push_back("--unit");
        args.push_back(std::to_string(unit));
        args.insert(args.end(), requests.begin(), requests.end());
        return peer(args);
    }
    std::vector<std::string> tcp_slave() const { return {"--tcp", std::to_string(slave_port_)}; }
    // mbpoll once on the TCP slave or the RTU one: the registers of the
    // table ("3" input, "4" holding) from the address, or a write of value.
    std::string mbpoll(bool tcp, int unit, const char* table, int address, int count,
                       const std::string& value = "") {
        std::vector<std::string> args{
            "mbpoll", "-0", "-1", "-a", std::to_string(unit), "-t", table, "-r", std::to_string(address)};
        if (value.empty()) {
            args.push_back("-c");
            args.push_back(std::to_string(count));
        }
        if (tcp) {
            args.insert(args.end(), {"-m", "tcp", "-p", std::to_string(slave_port_), "127.0.0.1"});
        } else {
            args.insert(args.end(), {"-m", "rtu", "-b", "19200", "-P", "none", rtu.b});
        }
        if (!value.empty()) args.push_back(value);
        return peer(args);
    }
    // mbpoll's "[address]: value" lines joined by blanks.
    static std::string polled(const std::string& out) {
        std::string values;
        size_t at = 0;
        while ((at = out.find("]: ", at)) != std::string::npos) {
            at += 3;
            while (at < out.size() && (out[at] == ' ' || out[at] == '\t')) ++at;
            const size_t end = out.find_first_of("\r\n", at);
            if (!values.empty()) values += ' ';
            values += out.substr(at, end - at);
            at = end;
        }
        return values;
    }

    mb_e2e::sim device{tmp.file("device"), k_device_values};
    tm_test::pty_pair rtu{tmp.file("rtu")};
    tm_test::pty_pair ascii{tmp.file("ascii")};
    int slave_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(MbSlaveGateway, ServesTheSignalTableToRealMasters) {
    ASSERT_TRUE(start()) << read_file(tmp.path() + "/out");
    // The values come from the device through the master first.
    EXPECT_TRUE(wait_for([&] { return polled(mbpoll(true, 1, "3", 0, 2)) == "1234 5"; }, 10000))
        << mbpoll(true, 1, "3", 0, 2);
    EXPECT_EQ(pymodbus(tcp_slave(), 1, {"ir:0:2"}), "ir 0 = 1234 5\n");
    EXPECT_EQ(polled(mbpoll(false, 2, "3", 0, 2)), "1234 5") << "RTU on the pty";
    EXPECT_EQ(pymodbus({"--rtu", rtu.b}, 2, {"ir:0:2"}), "ir 0 = 1234 5\n");
    EXPECT_EQ(pymodbus({"--ascii", ascii.b}, 3, {"ir:0:2"}), "ir 0 = 1234 5\n");
    EXPECT_EQ(pymodbus(tcp_slave(), 1, {"ir:5:1"}).find("ir 5 error"), 0u) << "no register there";

    // A change at the device reaches every slave within the poll and update
    // periods.
    device.set("hr", 1, 21);
    EXPECT_TRUE(wait_for([&] { return pymodbus(tcp_slave(), 1, {"ir:1:1"}) == "ir 1 = 21\n"; }, 5000));
    EXPECT_TRUE(wait_for([&] { return pymodbus({"--rtu", rtu.b}, 2, {"ir:1:1"}) == "ir 1 = 21\n"; }, 5000));
    EXPECT_TRUE(wait_for(
        [&] {
            return pymodbus({"--ascii", ascii.b}, 3, {"ir:1:1"}) == "ir 1 = 21\n";
        },
        5000));

    // A written output shows in the input of the same signal.
    mbpoll(true, 1, "4", 10, 1, "321");
    EXPECT_TRUE(wait_for([&] { return polled(mbpoll(true, 1, "3", 2, 1)) == "321"; }, 5000));
    EXPECT_EQ(pymodbus(tcp_slave(), 1, {"hr:10:1"}), "hr 10 = 321\n");
    EXPECT_EQ(pymodbus({"--rtu", rtu.b}, 2, {"w:10:77"}), "w 10 ok\n");
    EXPECT_TRUE(wait_for([&] { return pymodbus({"--rtu", rtu.b}, 2, {"ir:2:1"}) == "ir 2 = 77\n"; }, 5000));
    mbpoll(false, 2, "4", 10, 1, "78");
    EXPECT_TRUE(wait_for([&] { return polled(mbpoll(false, 2, "3", 2, 1)) == "78"; }, 5000));
    EXPECT_EQ(pymodbus({"--ascii", ascii.b}, 3, {"w:10:9", "hr:10:1"}), "w 10 ok\nhr 10 = 9\n");

    // A write to the command signal's register becomes the master's command
    // to the device.
    EXPECT_EQ(pymodbus(tcp_slave(), 1, {"w:11:4321"}), "w 11 ok\n");
    EXPECT_TRUE(wait_for([&] { return device.value("hr", 11) == 4321; }, 5000)) << device.value("hr", 11);

    EXPECT_EQ(pymodbus(tcp_slave(), 1, {"ir:0:2"}), "ir 0 = 1234 21\n") << "still serving";
    EXPECT_TRUE(stop());
}
