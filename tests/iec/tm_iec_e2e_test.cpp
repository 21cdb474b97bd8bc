// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, serves an "iec104" link
// on a server channel and an "iec101" secondary on one end of a socat pty
// pair. The scapy peer (tests/iec/iec104_peer.py) connects as a control
// centre and starts data transfer; the test plays the FT1.2 primary on the
// other end of the line with hand-built frames, good and bad. Both links'
// availability signals follow, and fall when the peers go.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/iec/iec_tools.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::bytes;
using tm_test::hex;
using tm_test::read_file;
using tm_test::wait_for;

namespace {

std::string conf(int port, const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okL", "okC", "okF", "okP", "okS"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\" vlmem=\"1\"/>";
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\" tbaddev=\"2\">" + sigs +
           "</ref><ref tp=\"OUTPUT\" a=\"1\">"
           "<ref tp=\"iec104\" a=\"1\" nm=\"L\" var_ok=\"okL\" log=\"2\" log_sz=\"1000\" log_i=\"3\" "
           "log_s=\"3\" "
           "log_u=\"3\" asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_act=\"0\" apdu_k=\"12\" "
           "apdu_w=\"8\" apdu_t0=\"30\" apdu_t1=\"15\" apdu_t2=\"10\" apdu_t3=\"20\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"C\" var_ok=\"okC\" svr=\"1\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(port) +
           "\"/></ref>"
           "<ref tp=\"port\" a=\"1\" nm=\"P\" var_ok=\"okP\" log_sz=\"100\" kpsz=\"1\">"
           "<ref tp=\"canalSerial\" a=\"1\" nm=\"S\" var_ok=\"okS\" cfn=\"" +
           pty +
           "\" cbod=\"9600\" cbit=\"8\" cpar=\"0\" cstop=\"1\"/>"
           "<ref tp=\"iec101\" a=\"1\" nm=\"F\" var_ok=\"okF\" log=\"2\" log_sz=\"1000\" log_d=\"3\" "
           "log_c=\"3\" "
           "log_r=\"3\" asdu_numlen=\"1\" asdu_prlen=\"1\" asdu_addrlen=\"2\" m101=\"2\" kp=\"1\"/>"
           "</ref></ref></REFs>";
}

class IecGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        const std::string missing = iec_test::gateway_peers_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_EQ(lay_out(TM_GATEWAY, iec_test::gateway_settings()), "");
        ASSERT_TRUE(pty.start());
        port_ = tm_test::free_port();
        tm_test::write_file(prog + "conf.xml", conf(port_, pty.a));
    }
    void TearDown() override {
        if (client_ > 0) tm_test::end_child(client_, 2000);
        if (line_ >= 0) close(line_);
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            printf("--- main log\n%s\n--- iec104\n%s\n--- iec101\n%s\n--- client\n%s\n",
                   read_file(main_log).c_str(), read_file(tmp.path() + "/ram/logs/okL.log").c_str(),
                   read_file(tmp.path() + "/ram/logs/okF.log").c_str(),
                   read_file(tmp.file("client.out")).c_str());
        }
    }

    // Starts the scapy control centre, which holds its connection while
    // the flag file exists; true once it has started data transfer and
    // tested the link.
    bool start_client() {
        tm_test::write_file(flag_, "");
        client_ = tm_test::spawn({iec_test::python(), iec_test::peer_script(), "hold", "--port",
                                  std::to_string(port_), "--until", flag_, "--limit", "60"},
                                 tmp.file("client.err"), tmp.file("client.out"));
        return client_ > 0 &&
               wait_for([&] { return read_file(tmp.file("client.out")).find("tested") != std::string::npos; },
                        10000);
    }
    // Ends it as a control centre leaves: STOPDT, then the close.
    bool stop_client() {
        std::remove(flag_.c_str());
        const bool stopped = wait_for(
            [&] { return read_file(tmp.file("client.out")).find("stopped") != std::string::npos; }, 10000);
        tm_test::wait_exit(client_, 5000);
        client_ = -1;
        return stopped;
    }

    // The FT1.2 primary: one request, and the answer within timeout_ms.
    std::string ask(const std::string& request, size_t answer_len, int timeout_ms = 2000) {
        const std::vector<uint8_t> b = bytes(request);
        tm_test::write_all(line_, std::string(b.begin(), b.end()));
        const std::string got = tm_test::read_some(line_, answer_len, timeout_ms);
        return hex(reinterpret_cast<const uint8_t*>(got.data()), got.size());
    }

    tm_test::pty_pair pty{tmp.path()};
    const std::string flag_ = tmp.file("hold");
    int port_ = 0;
    pid_t pid_ = -1;
    pid_t client_ = -1;
    int line_ = -1;
};

}  // namespace

TEST_F(IecGateway, BothLinksComeUpWithTheirPeersAndFallWithoutThem) {
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");
    // The control centre starts data transfer: the link is OK.
    ASSERT_TRUE(start_client()) << read_file(tmp.file("client.out")) << read_file(tmp.file("client.err"));
    EXPECT_TRUE(shows("okL", 1));
    EXPECT_TRUE(shows("okC", 1)) << "the channel has a connection";

    // The primary sets the station's link up; a garbled frame gets no
    // answer.
    line_ = tm_test::pty_pair::open_end(pty.b);
    ASSERT_GE(line_, 0);
    std::string status;
    ASSERT_TRUE(wait_for([&] { return (status = ask("10 49 01 4A 16", 5, 500)) == "10 0B 01 0C 16"; }, 15000))
        << status;
    EXPECT_EQ(ask("10 40 01 42 16", 5, 500), "") << "a wrong checksum";
    EXPECT_EQ(ask("10 40 01 41 16", 5), "10 00 01 01 16");
    EXPECT_TRUE(shows("okF", 1));
    // Class 1 with FCB 0 brings nothing (no output is attached), and the
    // same FCB again repeats that answer.
    EXPECT_EQ(ask("10 5A 01 5B 16", 5), "10 09 01 0A 16");
    EXPECT_EQ(ask("10 5A 01 5B 16", 5), "10 09 01 0A 16");
    EXPECT_TRUE(shows("okF", 1));

    // The control centre leaves: the link falls with its last connection.
    EXPECT_TRUE(stop_client()) << read_file(tmp.file("client.out"));
    EXPECT_TRUE(shows("okL", 0));
    // The primary falls silent: after the idle time the station's link is
    // reset and the port opened again.
    EXPECT_TRUE(shows("okF", 0, 10000));

    // The program still answers both.
    ASSERT_TRUE(start_client()) << read_file(tmp.file("client.out"));
    EXPECT_TRUE(shows("okL", 1));
    EXPECT_TRUE(stop_client());
    ASSERT_TRUE(wait_for([&] { return (status = ask("10 40 01 41 16", 5, 500)) == "10 00 01 01 16"; }, 15000))
        << status;
    EXPECT_TRUE(shows("okF", 1));
    EXPECT_TRUE(stop_service(pid_));
}
