// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, feeds a simulated
// LoRaWAN modem on one serial port at one end of a socat pty pair. The
// signals are set through the runtime by a Modbus TCP master writing to the
// program's Modbus slave on loopback; the modem polls, confirms and decodes
// every payload back into ids, values and times. Changes arrive as event
// payloads, stamped ones with the time of the change; an unconfirmed
// payload goes three times more; noise costs at most the poll it touches;
// a modem that falls silent takes the object off line, and is back when it
// speaks again; a periodic parameter with atstart goes at once and again
// only after its period boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// tm_test_gateway.h uses qv_FileCopy without its header.
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/devices/e2e/gateway_signals.h"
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

// Modbus slave registers 0-4 write st1, st2, v1, v2 and pv.
const char* const k_written[] = {"st1", "st2", "v1", "v2", "pv"};
enum { r_st1, r_st2, r_v1, r_v2, r_pv };

std::string conf(const std::string& pty, int slave_port) {
    std::string sigs;
    for (const char* s : {"okP", "okC", "okS", "okSC", "okM"})
        sigs += ref("sig", "var=\"" + std::string(s) + "\"");
    sigs += ref("sig", "var=\"lok\" vlmem=\"1\"");
    for (const char* s : {"st1", "st2"}) sigs += ref("sig", "var=\"" + std::string(s) + "\"");
    for (const char* s : {"v1", "v2", "pv"}) sigs += ref("sig", "var=\"" + std::string(s) + "\" sigtp=\"1\"");
    const std::string channel = ref("canalSerial", "nm=\"CS\" var_ok=\"okC\" cfn=\"" + pty +
                                                       "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"");
    auto par = [](const char* sig, int id, const std::string& attrs = "") {
        return ref("LoRaWANenPAR",
                   "sig=\"" + std::string(sig) + "\" lwparid=\"" + std::to_string(id) + "\" " + attrs);
    };
    const std::string feeder =
        ref("LoRaWANen",
            "nm=\"LW\" var_ok=\"lok\" lwsrcid=\"A1B2\" lwparidsz=\"1\" TZ=\"3\" workper=\"1\" log=\"2\" "
            "log_sz=\"1000\" log_dd=\"3\"",
            par("st1", 11) + par("st2", 12, "lwpartm=\"1\"") + par("v1", 21) +
                par("v2", 22, "lwpartm=\"1\"") + par("pv", 30, "lwper=\"1\" atstart=\"1\""));
    std::string regs;
    for (const char* s : k_written) regs += ref("MBoreg", "sig=\"" + std::string(s) + "\"");
    const std::string slave =
        ref("port", "nm=\"PS\" var_ok=\"okS\" log_sz=\"100\" kpsz=\"1\"",
            ref("canalTCP", "nm=\"CT\" var_ok=\"okSC\" svr=\"1\" ip=\"127.0.0.1\" port=\"" +
                                std::to_string(slave_port) + "\"") +
                ref("MBsvr", "nm=\"MS\" var_ok=\"okM\" log_sz=\"1\" kp=\"1\" mbtp=\"2\" mbtout=\"600\"",
                    ref("MBoREGs", "mbrt=\"2\" mbfirst=\"0\"", regs)));
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) +
           ref("OUTPUT", "", ref("port", "nm=\"PT\" var_ok=\"okP\" log_sz=\"1\"", channel + feeder) + slave) +
           "</REFs>";
}

// One payload the modem decoded.
struct payload {
    int command = 0;
    int counter = 0;  // the period for command 2
    long long received = 0;
    int kind = -1;
    long long stamp = -1;
    std::vector<std::pair<int, int>> items;

    bool has(int id, int value) const {
        for (const auto& i : items) {
            if (i.first == id && i.second == value) return true;
        }
        return false;
    }
    bool has_id(int id) const {
        for (const auto& i : items) {
            if (i.first == id) return true;
        }
        return false;
    }
};

class LoRaWANGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (!meter_e2e::have_peers()) GTEST_SKIP() << "Debian's python3 or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(modem.start(pty.b, "lorawan_modem_sim.py")) << modem.report();
        modem.set(R"({"source_id": "A1B2", "id_size": 2, "tz": 3})");
        slave_port_ = tm_test::free_port();
        tm_test::write_file(prog + "conf.xml", conf(pty.a, slave_port_));
    }
    void TearDown() override {
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            printf("--- main log\n%s\n--- feeder log (tail)\n%s\n--- modem\n%s\n",
                   read_file(main_log).c_str(), tail(read_file(own_log), 6000).c_str(),
                   tail(modem.report(), 6000).c_str());
        }
    }
    static std::string tail(const std::string& s, size_t n) {
        return s.size() > n ? s.substr(s.size() - n) : s;
    }

    bool shows(const std::string& name, double v, int limit_ms = 5000) {
        return meter_e2e::shows(*this, name, v, limit_ms);
    }
    bool logged(const std::string& text, int limit_ms = 5000) {
        return wait_for([&] { return read_file(own_log).find(text) != std::string::npos; }, limit_ms);
    }

    // A Modbus TCP master's write of one register (function 6) to the
    // slave; true when the slave echoed it.
    bool write_register(int address, int value) {
        const int fd = tm_test::connect_retry(slave_port_, 5000);
        if (fd < 0) return false;
        const std::string request{0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  6,
                                  1,
                                  6,
                                  static_cast<char>(address >> 8),
                                  static_cast<char>(address),
                                  static_cast<char>(value >> 8),
                                  static_cast<char>(value)};
        const bool echoed = tm_test::write_all(fd, request) && tm_test::read_some(fd, 12, 3000) == request;
        close(fd);
        return echoed;
    }

    // What the modem saw.
    std::vector<payload> payloads() const {
        std::vector<payload> out;
        std::istringstream in(read_file(modem_dir + "/seen.txt"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string word, stamp;
            payload p;
            if (!(words >> word) || word != "payload") continue;
            if (!(words >> p.command >> p.counter >> p.received >> p.kind >> stamp)) continue;
            p.stamp = stamp == "-" ? -1 : std::atoll(stamp.c_str());
            for (std::string item; words >> item;) {
                const size_t eq = item.find('=');
                if (eq != std::string::npos)
                    p.items.emplace_back(std::atoi(item.c_str()), std::atoi(item.c_str() + eq + 1));
            }
            out.push_back(p);
        }
        return out;
    }
    int count(const std::string& key) const {
        std::istringstream in(read_file(modem_dir + "/seen.txt"));
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, key.size() + 1, key + " ") == 0)
                return std::atoi(line.c_str() + key.size() + 1);
        }
        return -1;
    }
    // The first event payload received since that time (ms) that carries
    // the item, waited for.
    bool event(int id, int value, long long since, payload& found, int limit_ms = 5000) {
        return wait_for(
            [&] {
                for (const payload& p : payloads()) {
                    if (p.command == 1 && p.received >= since && p.has(id, value)) {
                        found = p;
                        return true;
                    }
                }
                return false;
            },
            limit_ms);
    }
    std::vector<payload> periodic(int id) const {
        std::vector<payload> out;
        for (const payload& p : payloads()) {
            if (p.command == 2 && p.has_id(id)) out.push_back(p);
        }
        return out;
    }

    const std::string own_log = tmp.path() + "/ram/logs/lok.log";
    const std::string modem_dir = tmp.file("modem");
    tm_test::pty_pair pty{tmp.path()};
    meter_e2e::sim modem{modem_dir};
    int slave_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(LoRaWANGateway, FeedsAModemThatPollsAndConfirms) {
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");
    EXPECT_TRUE(logged("--- START ----------------"));
    EXPECT_TRUE(logged("--> CMD:03, VERSION:1.2.3, DEV_EUI:70-b3-d5-7e-d0-00-12-34", 10000));
    EXPECT_TRUE(shows("lok", 1));

    // The periodic parameter with atstart goes at once.
    ASSERT_TRUE(wait_for([&] { return !periodic(30).empty(); }, 10000)) << modem.report();
    const payload first = periodic(30).front();
    EXPECT_EQ(first.counter, 1) << "the period byte";
    EXPECT_EQ(first.kind, 1);
    const long long boundary = (first.received / 60000 + 1) * 60000;
    ASSERT_TRUE(write_register(r_pv, 5));

    // Changes set through the runtime arrive as event payloads.
    payload p;
    long long before = qvCODE::qv_NowMs();
    ASSERT_TRUE(write_register(r_st1, 1));
    ASSERT_TRUE(event(11, 1, before, p)) << modem.report();
    EXPECT_EQ(p.kind, 0);
    EXPECT_EQ(p.stamp, -1);
    ASSERT_TRUE(write_register(r_v1, -2));
    ASSERT_TRUE(event(21, -2, before, p)) << modem.report();
    EXPECT_EQ(p.kind, 1);
    before = qvCODE::qv_NowMs();
    ASSERT_TRUE(write_register(r_st2, 1));
    ASSERT_TRUE(event(12, 1, before, p)) << modem.report();
    long long after = qvCODE::qv_NowMs();
    EXPECT_EQ(p.kind, 2);
    EXPECT_GE(p.stamp, before) << "stamped with the time of the change, read back from UTC+3";
    EXPECT_LE(p.stamp, after);
    before = qvCODE::qv_NowMs();
    ASSERT_TRUE(write_register(r_v2, 300));
    ASSERT_TRUE(event(22, 300, before, p)) << modem.report();
    after = qvCODE::qv_NowMs();
    EXPECT_EQ(p.kind, 3);
    EXPECT_GE(p.stamp, before);
    EXPECT_LE(p.stamp, after);
    EXPECT_TRUE(logged("<== CMD:01, COUNTER:"));
    EXPECT_TRUE(logged(", 22:300, PAYLOAD_LEN:17"));

    // Noise in front of a poll: "err crc16", at most that poll lost.
    const int lost = count("lost");
    modem.set(R"({"junk": "55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 )"
              R"(55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 02 AA"})");
    ASSERT_TRUE(wait_for([&] { return count("junk") == 1; }, 5000));
    before = qvCODE::qv_NowMs();
    ASSERT_TRUE(write_register(r_st1, 0));
    ASSERT_TRUE(event(11, 0, before, p)) << modem.report();
    EXPECT_TRUE(logged("err crc16"));
    EXPECT_LE(count("lost") - lost, 1) << modem.report();

    // Unconfirmed: the same payload with the same counter three times more.
    modem.set(R"({"confirm": false})");
    ASSERT_TRUE(write_register(r_v1, 7));
    ASSERT_TRUE(wait_for(
        [&] {
            int n = 0;
            for (const payload& q : payloads()) n += q.command == 1 && q.has(21, 7);
            return n >= 4;
        },
        5000))
        << modem.report();
    modem.set(R"({"confirm": true})");
    before = qvCODE::qv_NowMs();
    ASSERT_TRUE(write_register(r_v1, 8));
    ASSERT_TRUE(event(21, 8, before, p)) << modem.report();
    std::vector<int> counters;
    for (const payload& q : payloads()) {
        if (q.command == 1 && q.has(21, 7)) counters.push_back(q.counter);
    }
    ASSERT_EQ(counters.size(), 4u) << "sent, then repeated three times" << modem.report();
    EXPECT_EQ(counters, std::vector<int>(4, counters[0]));
    EXPECT_EQ(p.counter, (counters[0] + 1) % 256) << "then new data with the next counter";
    EXPECT_TRUE(logged(" - repeat"));

    // Silent: off line after eight missed frames, which outlast the
    // periodic parameter's minute; back when it speaks.
    modem.set(R"({"silent": true})");
    EXPECT_TRUE(shows("lok", 0, 100000));
    EXPECT_GT(qvCODE::qv_NowMs(), boundary);
    modem.set(R"({"silent": false})");
    EXPECT_TRUE(shows("lok", 1, 10000));

    // The periodic parameter went once before its minute's boundary, and
    // goes again after it, with the signal's value of the time.
    ASSERT_TRUE(wait_for([&] { return periodic(30).size() >= 2; }, 10000)) << modem.report();
    const std::vector<payload> sent = periodic(30);
    EXPECT_GE(sent[1].received, boundary) << "not before the boundary";
    EXPECT_TRUE(sent[1].has(30, 5));
    before = qvCODE::qv_NowMs();
    ASSERT_TRUE(write_register(r_st1, 1));
    EXPECT_TRUE(event(11, 1, before, p, 10000)) << "and it is fed again" << modem.report();
    EXPECT_TRUE(stop_service(pid_));
    EXPECT_NE(read_file(own_log).find("--- STOP -----------------"), std::string::npos);
}
