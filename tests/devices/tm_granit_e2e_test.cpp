// The whole road of the Granit controlled station in the real program:
// tm_gateway, run as the service manager runs it on an installation in a
// temporary folder, answers a simulated Granit control point on one end of
// a socat pty pair as station 5. The test sets the transmitted signals and
// reads the command signals and the station's availability through a Modbus
// TCP slave of the same program on loopback. The control point fetches
// every group after its 18h and 19h requests, with values that follow the
// signals; a group not acknowledged comes again and a change after its
// receipt comes anew; with nothing pending it gets the no-data reply;
// commands on and off reach their signals with their receipts, a corrupted
// one gets no reply; when the control point falls silent the station is
// unavailable after about 10 s; after a restart the kept values are served
// at once.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/devices/e2e/granit_sim.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;

namespace {

using mb_master_test::ref;

// The points of the tag for the signals, each named after its signal.
std::string points(const std::string& tag, std::initializer_list<const char*> sigs) {
    std::string out;
    for (const char* s : sigs) out += ref(tag, s, "sig=\"" + std::string(s) + "\"");
    return out;
}

// The station: ТС AFB 1 (ts1, ts2, ts1 again), ТИ AFB 2 (m1, m2 with a dead
// band of 5), extended ТИ AFB 3 (e1), commands K1 and K2 in block 1 group
// 1 (AFB 4) and K16 in block 2 group 16 (AFB 5). The Modbus slave (unit 1):
// holding registers 0-4 write ts1, ts2, m1, m2, e1; input registers 0-3
// show K1, K2, K16 and the station's state gok.
std::string conf(const std::string& pty, int modbus_port) {
    std::string sigs;
    auto sig = [&sigs](const char* var, const std::string& attrs) {
        sigs += ref("sig", var, "var=\"" + std::string(var) + "\" " + attrs);
    };
    for (const char* s : {"okPG", "okCG", "okPM", "okCM", "okMS", "gok", "ts1", "ts2"}) sig(s, "");
    for (const char* s : {"m1", "m2", "e1"}) sig(s, "sigtp=\"2\" sigpr=\"1\"");
    for (const char* s : {"K1", "K2", "K16"}) sig(s, "sigcmd=\"1\"");
    const std::string station = ref(
        "Granit", "G", "var_ok=\"gok\" kp=\"5\" log=\"2\" log_sz=\"1000\" log_dd=\"3\"",
        ref("GranitTSs", "T1", "grafb=\"1\"", points("GranitTS", {"ts1", "ts2", "ts1"})) +
            ref("GranitTIs", "M2", "grafb=\"2\"",
                ref("GranitTI", "m1", "sig=\"m1\"") + ref("GranitTI", "m2", "sig=\"m2\" mbf=\"5\"")) +
            ref("GranitTIs", "E3", "grafb=\"3\" grex=\"1\"", points("GranitTI", {"e1"})) +
            ref("GranitTUs", "U4", "grafb=\"4\" grblok=\"1\" grgr=\"1\"", points("GranitTU", {"K1", "K2"})) +
            ref("GranitTUs", "U5", "grafb=\"5\" grblok=\"2\" grgr=\"16\"", points("GranitTU", {"K16"})));
    const std::string serial =
        ref("canalSerial", "CG",
            "var_ok=\"okCG\" cfn=\"" + pty + "\" cbod=\"9600\" cbit=\"8\" cpar=\"0\" cstop=\"1\"");
    const std::string slave =
        ref("MBsvr", "MS", "var_ok=\"okMS\" log_sz=\"100\" kp=\"1\" mbtp=\"2\" mbtout=\"60\"",
            ref("MBiREGs", "I", "mbrt=\"2\" mbfirst=\"0\"", points("MBireg", {"K1", "K2", "K16", "gok"})) +
                ref("MBoREGs", "O", "mbrt=\"2\" mbfirst=\"0\"",
                    points("MBoreg", {"ts1", "ts2", "m1", "m2", "e1"})));
    const std::string tcp =
        ref("canalTCP", "CM",
            "var_ok=\"okCM\" svr=\"1\" ip=\"127.0.0.1\" port=\"" + std::to_string(modbus_port) + "\"");
    return "<REFs ver=\"5\">" + ref("SIGS", "S", "calct=\"0.05\"", sigs) +
           ref("OUTPUT", "O", "",
               ref("port", "PG", "var_ok=\"okPG\" log_sz=\"100\"", serial + station) +
                   ref("port", "PM", "var_ok=\"okPM\" log_sz=\"100\" kpsz=\"1\" morecon=\"2\"",
                       tcp + slave)) +
           "</REFs>";
}

class GranitGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!tm_e2e::have_serial_peers()) GTEST_SKIP() << "Debian's python3 or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        modbus_port_ = tm_test::free_port();
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(point.start(pty.b, 5)) << point.report();
        tm_test::write_file(prog + "conf.xml", conf(pty.a, modbus_port_));
    }
    void TearDown() override {
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            printf("--- main log\n%s\n--- station log\n%s\n--- control point\n%s\n",
                   read_file(main_log).c_str(), tail(read_file(station_log)).c_str(), point.report().c_str());
        }
    }
    static std::string tail(const std::string& text) {
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }

    // One Modbus TCP request (PDU) to unit 1 of the gateway's slave: the
    // answer's PDU, "" when none came.
    std::string modbus(const std::string& pdu) {
        const int fd = tm_test::connect_retry(modbus_port_, 5000);
        if (fd < 0) return "";
        std::string adu{0x00, 0x01, 0x00, 0x00, 0x00, static_cast<char>(pdu.size() + 1), 0x01};
        adu += pdu;
        std::string answer;
        if (tm_test::write_all(fd, adu)) {
            answer = tm_test::read_some(fd, 7, 3000);
            if (answer.size() == 7)
                answer += tm_test::read_some(fd, static_cast<uint8_t>(answer[5]) - 1u, 3000);
        }
        close(fd);
        return answer.size() > 7 ? answer.substr(7) : "";
    }
    // Writes the signal behind holding register at; true when answered.
    bool set(int at, int value) {
        const std::string pdu{0x06, 0x00, static_cast<char>(at), static_cast<char>((value >> 8) & 0xFF),
                              static_cast<char>(value & 0xFF)};
        return modbus(pdu) == pdu;
    }
    // The signal behind input register at; -100000 when unread.
    int value(int at) {
        const std::string answer = modbus(std::string{0x04, 0x00, static_cast<char>(at), 0x00, 0x01});
        if (answer.size() != 4 || answer[0] != 0x04) return -100000;
        return static_cast<int16_t>(static_cast<uint8_t>(answer[2]) << 8 | static_cast<uint8_t>(answer[3]));
    }
    bool shows(int at, int v, int limit_ms = 5000) {
        return wait_for([&] { return value(at) == v; }, limit_ms);
    }
    // Whether the control point received the group with the data.
    bool fetched(const std::string& group, const std::string& data, int limit_ms = 5000) {
        return wait_for([&] { return point.now().data(group) == data; }, limit_ms);
    }
    bool logged(const std::string& line, int limit_ms = 5000) {
        return wait_for([&] { return read_file(station_log).find(line) != std::string::npos; }, limit_ms);
    }

    const std::string station_log = tmp.path() + "/ram/logs/gok.log";
    tm_test::pty_pair pty{tmp.path()};
    granit_e2e::control_point point{tmp.file("point")};
    int modbus_port_ = 0;
    pid_t pid_ = -1;
};

constexpr const char* k_zeros8 = "00 00 00 00 00 00 00 00";
constexpr const char* k_ones8 = "FF FF FF FF FF FF FF FF";

}  // namespace

TEST_F(GranitGateway, ServesAControlPoint) {
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");
    const std::string none16 = std::string(k_zeros8) + " " + k_zeros8;
    // 18h and 19h, then every group fetched and acknowledged, then no data.
    EXPECT_TRUE(logged("--> запрос ТС"));
    EXPECT_TRUE(logged("--> запрос ТИ"));
    EXPECT_TRUE(fetched("ts 1 0", std::string(k_zeros8) + " " + k_ones8));
    EXPECT_TRUE(fetched("ti 2 0", none16));
    EXPECT_TRUE(fetched("ext 3 0", none16));
    EXPECT_TRUE(wait_for([&] { return point.now().count("nodata") > 3; }, 5000)) << point.report();
    EXPECT_TRUE(logged("<== нет данных"));
    EXPECT_TRUE(shows(3, 1)) << "the station is available";

    // Values set through the runtime reach the groups.
    ASSERT_TRUE(set(0, 1));
    ASSERT_TRUE(set(2, 123));
    ASSERT_TRUE(set(4, -300));
    EXPECT_TRUE(fetched("ts 1 0", "A0 00 00 00 00 00 00 00 5F FF FF FF FF FF FF FF"))
        << "ts1 on two registers";
    EXPECT_TRUE(fetched("ti 2 0", "7B " + none16.substr(3)));
    EXPECT_TRUE(fetched("ext 3 0", "D4 FE " + none16.substr(6)));
    EXPECT_TRUE(logged("<== ТИ(расш):АФБ=3:ГР=0 -300 0 0 0 0 0 0 0"));

    // Without receipts the group comes on every poll.
    point.tell(R"({"ack": false})");
    ASSERT_TRUE(set(2, 124));
    EXPECT_TRUE(fetched("ti 2 0", "7C " + none16.substr(3)));
    const granit_e2e::seen unacknowledged = point.now();
    EXPECT_TRUE(
        wait_for([&] { return point.now().count("repeats") >= unacknowledged.count("repeats") + 3; }, 5000))
        << point.report();
    EXPECT_EQ(point.now().count("nodata"), unacknowledged.count("nodata")) << "the group is still pending";
    point.tell(R"({"ack": true})");
    EXPECT_TRUE(wait_for([&] { return point.now().count("nodata") > 0; }, 5000));
    // A change after the receipt comes anew; one within the dead band of m2
    // does not.
    const long fetches = point.now().received("ti 2 0");
    ASSERT_TRUE(set(3, 4));
    ASSERT_TRUE(set(2, 125));
    EXPECT_TRUE(fetched("ti 2 0", "7D " + none16.substr(3)));
    EXPECT_GT(point.now().received("ti 2 0"), fetches);
    ASSERT_TRUE(set(3, 9));
    EXPECT_TRUE(fetched("ti 2 0", "7D 09 " + none16.substr(6)));

    // Commands on and off reach their signals, each with its receipt.
    point.tell(R"({"command": {"id": "on1", "block": 1, "on": true, "group": 1, "object": 1}})");
    EXPECT_TRUE(wait_for([&] { return point.now().receipt("on1") == "84 01 01"; }, 5000)) << point.report();
    EXPECT_TRUE(shows(0, 1));
    point.tell(R"({"command": {"id": "on16", "block": 2, "on": true, "group": 16, "object": 1}})");
    EXPECT_TRUE(wait_for([&] { return point.now().receipt("on16") == "85 10 01"; }, 5000)) << point.report();
    EXPECT_TRUE(shows(2, 1));
    point.tell(R"({"command": {"id": "off1", "block": 1, "on": false, "group": 1, "object": 1}})");
    EXPECT_TRUE(wait_for([&] { return point.now().receipt("off1") == "84 01 01"; }, 5000)) << point.report();
    EXPECT_TRUE(shows(0, 0));
    EXPECT_TRUE(logged("<== КВИТ ТУ:АФБ=5:группа=16:объект=1"));
    // A corrupted command gets no reply and changes nothing.
    point.tell(
        R"({"command": {"id": "bad", "block": 1, "on": true, "group": 1, "object": 2, "corrupt": true}})");
    EXPECT_TRUE(wait_for([&] { return point.now().receipt("bad") == "none"; }, 5000)) << point.report();
    EXPECT_TRUE(logged("| ERR | ТУ - ошибка пакета"));
    EXPECT_EQ(value(1), 0);
    EXPECT_EQ(point.now().count("bad"), 0) << "every reply a sound frame";
    EXPECT_EQ(point.now().count("sequence_errors"), 0);

    // The control point falls silent: unavailable after about 10 s.
    point.tell(R"({"silent": true})");
    const long long silent = tm_test::mono_ms();
    EXPECT_TRUE(shows(3, 0, 20000));
    const long long after = tm_test::mono_ms() - silent;
    EXPECT_GE(after, 8000);
    EXPECT_LE(after, 14000);

    // After a restart the kept values are in the groups from the start.
    ASSERT_TRUE(stop_service(pid_));
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");
    const long before = point.now().received("ti 2 0");
    point.tell(R"({"silent": false})");
    EXPECT_TRUE(wait_for([&] { return point.now().received("ti 2 0") > before; }, 10000)) << point.report();
    EXPECT_EQ(point.now().data("ti 2 0"), "7D 09 " + none16.substr(6));
    EXPECT_EQ(point.now().data("ts 1 0"), "A0 00 00 00 00 00 00 00 5F FF FF FF FF FF FF FF");
    EXPECT_TRUE(shows(3, 1));
    EXPECT_TRUE(stop_service(pid_));
}
