// The whole road in the real program: tm_gateway, run as the service manager
// runs it on an installation in a temporary folder, is a DNP3 master of the
// simulated outstation 10 over a TCP client channel and of outstation 20 on
// a serial channel over a socat pty (demo/dnp3_sim.py). The signals follow
// the outstations' points with their qualities and event times; outstation
// 20's analog inputs are the command signals of station 10's outputs, so
// that a change there is operated at station 10 by every operate type and
// analog value type; a need-time indication is answered with a delay
// measurement and a time write; an outstation that stops answering loses
// its availability, and the next session starts with the link. tshark reads
// the frames of the TCP session.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qv/qv_time.h"
#include "tests/dnp3/dnp3_sim.h"
#include "tests/dnp3/dnp3_test_support.h"
#include "tests/dnplib/dnp_tshark.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;
using tm_test::write_file;

namespace {

// Outstation 20's analog inputs 10-16 drive the commands (13-16 are floats,
// so that fractions reach the analog outputs); each starts where the test's
// command is not, so that the command is a change.
const char* const k_points20 = R"({
 "bi": {"0": {"value": 1}},
 "ai": {"0": {"value": 42}, "10": {"value": 0}, "11": {"value": 0}, "12": {"value": 1},
        "13": {"value": 0, "var": 5}, "14": {"value": 0, "var": 5}, "15": {"value": 0, "var": 5},
        "16": {"value": 0, "var": 5}}
})";

std::string sig(const std::string& name, const std::string& more = "") {
    return "<ref tp=\"sig\" a=\"1\" var=\"" + name + "\" vlmem=\"1\" " + more + "/>";
}
std::string in(const std::string& s, int type, int index) {
    return "<ref tp=\"DNP3INreg\" a=\"1\" sig=\"" + s + "\" dnptpd=\"" + std::to_string(type) + "\" dnpi=\"" +
           std::to_string(index) + "\"/>";
}
std::string out(const std::string& s, const std::string& command, int type, int index,
                const std::string& more) {
    return "<ref tp=\"DNP3OUTreg\" a=\"1\" sig=\"" + s + "\" sigout=\"" + command + "\" dnptpdo=\"" +
           std::to_string(type) + "\" dnpi=\"" + std::to_string(index) + "\" dnpcount=\"1\" " + more + "/>";
}

std::string conf(int tcp_port, const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okP1", "okC1", "okM1", "okS10", "okP2", "okC2", "okM2", "okS20"}) sigs += sig(s);
    for (const char* s : {"bi0", "bi1", "bi2", "di0", "di1", "bo0", "bo1", "bo2", "b20"}) sigs += sig(s);
    for (const char* s : {"ai0", "ai1", "ai2", "ai3", "ci0", "ao0", "ao1", "ao2", "ao3", "a20"})
        sigs += sig(s, "sigtp=\"2\" sigpr=\"3\"");
    for (const char* s : {"K0", "K1", "K2", "A0", "A1", "A2", "A3"})
        sigs += sig(s, "sigtp=\"2\" sigpr=\"3\" sigcmd=\"1\"");
    const std::string master =
        " log=\"2\" log_sz=\"2000\" log_dd=\"3\" logdebug=\"1\" dnpaddr=\"1\" "
        "dnpper=\"300\" dnpcom=\"5\" dnprto=\"500\" dnpbad=\"2\"";
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\" tbaddev=\"60\">" + sigs +
           "</ref><ref tp=\"INPUT\" a=\"1\">"
           "<ref tp=\"port\" a=\"1\" nm=\"PT\" var_ok=\"okP1\" log_sz=\"100\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"CT\" var_ok=\"okC1\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(tcp_port) +
           "\"/>"
           "<ref tp=\"DNP3master\" a=\"1\" nm=\"MT\" var_ok=\"okM1\"" +
           master +
           ">"
           "<ref tp=\"DNP3INstation\" a=\"1\" nm=\"S10\" var_ok=\"okS10\" dnpaddr=\"10\" logdebug=\"1\">" +
           in("bi0", 0, 0) + in("bi1", 0, 1) + in("bi2", 0, 2) + in("di0", 1, 0) + in("di1", 1, 1) +
           in("ai0", 2, 0) + in("ai1", 2, 1) + in("ai2", 2, 2) + in("ai3", 2, 3) + in("ci0", 3, 0) +
           out("bo0", "K0", 4, 0, "dnpotp=\"0\" dnpomd=\"0\"") +
           out("bo1", "K1", 4, 1, "dnpotp=\"1\" dnpomd=\"1\" dnpon=\"250\" dnpoff=\"100\"") +
           out("bo2", "K2", 4, 2, "dnpotp=\"2\" dnpomd=\"2\"") +
           out("ao0", "A0", 5, 0, "dnpotp=\"1\" dnpaot=\"0\"") +
           out("ao1", "A1", 5, 1, "dnpotp=\"1\" dnpaot=\"1\"") +
           out("ao2", "A2", 5, 2, "dnpotp=\"0\" dnpaot=\"2\"") +
           out("ao3", "A3", 5, 3, "dnpotp=\"2\" dnpaot=\"3\"") +
           "</ref></ref></ref>"
           "<ref tp=\"port\" a=\"1\" nm=\"PR\" var_ok=\"okP2\" log_sz=\"100\">"
           "<ref tp=\"canalSerial\" a=\"1\" nm=\"CR\" var_ok=\"okC2\" cfn=\"" +
           pty +
           "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"/>"
           "<ref tp=\"DNP3master\" a=\"1\" nm=\"MR\" var_ok=\"okM2\"" +
           master +
           ">"
           "<ref tp=\"DNP3INstation\" a=\"1\" nm=\"S20\" var_ok=\"okS20\" dnpaddr=\"20\">" +
           in("b20", 0, 0) + in("a20", 2, 0) + in("K0", 2, 10) + in("K1", 2, 11) + in("K2", 2, 12) +
           in("A0", 2, 13) + in("A1", 2, 14) + in("A2", 2, 15) + in("A3", 2, 16) +
           "</ref></ref></ref></ref></REFs>";
}

class DnpGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (access(dnp3_e2e::python(), X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0)
            GTEST_SKIP() << "Debian's python3 or socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n"),
                  "");
        ASSERT_TRUE(tcp.start_tcp({10})) << tcp.errors();
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(serial.start_serial(pty.b, {20}, k_points20)) << serial.errors();
        write_file(prog + "conf.xml", conf(tcp.port(), pty.a));
    }
    void TearDown() override {
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            std::printf("--- main log\n%s\n--- TCP master\n%s\n--- fixture 10\n%s\n%s\n",
                        read_file(main_log).c_str(),
                        tail(read_file(tmp.path() + "/ram/logs/okM1.log")).c_str(), tcp.errors().c_str(),
                        tail(read_file(tmp.file("tcp/requests.txt"))).c_str());
        }
    }
    static std::string tail(const std::string& s) {
        return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
    }

    // The signal's row shows the value with exactly the flags of mask.
    bool shows_flags(const std::string& name, double v, unsigned mask, unsigned flags, int limit_ms = 5000) {
        return wait_for(
            [&] {
                const tm_test::stored_row r = row(name);
                return r.found && r.value == v && (r.flags & mask) == flags;
            },
            limit_ms);
    }
    // The application requests of station 10 with that function code.
    std::vector<dnp3_e2e::request> requests_of(int function) const {
        std::vector<dnp3_e2e::request> out;
        for (const auto& r : tcp.requests())
            if (!r.link && r.function == function) out.push_back(r);
        return out;
    }
    bool requested(int function, const std::string& part) const {
        for (const auto& r : requests_of(function))
            if (r.fragment.find(part) != std::string::npos) return true;
        return false;
    }

    dnp3_e2e::sim tcp{tmp.file("tcp")};
    tm_test::pty_pair pty{tmp.path()};
    dnp3_e2e::sim serial{tmp.file("serial")};
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(DnpGateway, PollsCommandsAndSynchronisesRealOutstations) {
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");

    // Link initialisation, the restart clear for the indication of the
    // first response and the integrity poll. (Commands of the first values
    // of the command signals may come between.)
    ASSERT_TRUE(
        wait_for([&] { return requested(2, "02 50 01 00 07 07 00") && !requests_of(1).empty(); }, 10000));
    const std::vector<dnp3_e2e::request> first = tcp.requests();
    ASSERT_GE(first.size(), 3u);
    EXPECT_TRUE(first[0].link && first[0].function == 9);
    EXPECT_TRUE(first[1].link && first[1].function == 0);
    ASSERT_FALSE(requests_of(1).empty());
    EXPECT_EQ(requests_of(1)[0].fragment.substr(3), "01 3C 02 06 3C 03 06 3C 04 06 3C 01 06");

    // Values and qualities; 0x40 aOLD, 0x02 aUNC, 0x01 aOV, 0x80 aBAD.
    EXPECT_TRUE(shows_flags("bi0", 1, 0xC3, 0));
    EXPECT_TRUE(shows_flags("bi1", 0, 0xC3, 0));
    EXPECT_TRUE(shows_flags("bi2", 1, 0xC3, 0x40)) << "offline";
    EXPECT_TRUE(shows_flags("di0", 1, 0xC3, 0));
    EXPECT_TRUE(shows_flags("di1", 0, 0xC3, 0x02)) << "intermediate";
    EXPECT_TRUE(shows_flags("ai0", 1234, 0xC3, 0));
    EXPECT_TRUE(shows_flags("ai1", 300, 0xC3, 0));
    EXPECT_TRUE(shows_flags("ai2", 12.5, 0xC3, 0));
    EXPECT_TRUE(shows_flags("ai3", 99, 0xC3, 0x01)) << "over range";
    EXPECT_TRUE(shows_flags("ci0", 1000, 0xC3, 0));
    EXPECT_TRUE(shows("okS10", 1));
    EXPECT_TRUE(shows("a20", 42)) << "over the serial line";
    EXPECT_TRUE(shows("okS20", 1));

    // Events from the event polls, with their own times.
    const long long t = qvCODE::qv_NowMs() - 60000;
    tcp.control(R"({"set": [{"type": "ai", "index": 0, "value": 555, "event": true, "time": )" +
                std::to_string(t) +
                R"(}, {"type": "bi", "index": 1, "value": 1, "event": true, "relative": true, "time": )" +
                std::to_string(t + 10) + "}]}");
    EXPECT_TRUE(shows("ai0", 555, 3000)) << "within dnpper and an event poll";
    EXPECT_TRUE(shows("bi1", 1, 3000));
    EXPECT_EQ(row("ai0").time, t);
    EXPECT_EQ(row("bi1").time, t + 10);

    // A class 0 response in several fragments, each confirmed before the
    // next comes.
    const long long confirms = tcp.state_number(10, "confirms");
    tcp.control(R"({"fragment": 40, "set": [{"type": "ai", "index": 1, "value": 301}]})");
    EXPECT_TRUE(shows("ai1", 301, 8000)) << "at the next integrity poll";
    EXPECT_TRUE(wait_for([&] { return tcp.state_number(10, "confirms") - confirms >= 2; }, 3000))
        << "three fragments";
    tcp.control(R"({"fragment": 2048})");

    // Unsolicited data is applied and confirmed.
    tcp.control(R"({"set": [{"type": "ai", "index": 0, "value": 777, "event": true}], "unsolicited": true})");
    EXPECT_TRUE(shows("ai0", 777, 3000));
    EXPECT_TRUE(wait_for([&] { return tcp.state_number(10, "unsolicited_confirmed") == 1; }, 3000))
        << tcp.state();

    // Commands through the runtime: outstation 20's inputs are the command
    // signals of station 10's outputs.
    serial.control(R"({"set": [{"type": "ai", "index": 10, "value": 1, "event": true},
                               {"type": "ai", "index": 11, "value": 1, "event": true},
                               {"type": "ai", "index": 12, "value": 0, "event": true},
                               {"type": "ai", "index": 13, "value": 40000, "event": true},
                               {"type": "ai", "index": 14, "value": 70000, "event": true},
                               {"type": "ai", "index": 15, "value": 1.5, "event": true},
                               {"type": "ai", "index": 16, "value": -2.25, "event": true}]})");
    const std::string latch_on = "0C 01 17 01 00 03 01 00 00 00 00 00 00 00 00 00";
    EXPECT_TRUE(wait_for([&] { return requested(4, latch_on); }, 8000)) << "SELECT then OPERATE";
    EXPECT_TRUE(requested(3, latch_on));
    EXPECT_TRUE(requested(5, "0C 01 17 01 01 01 01 FA 00 00 00 64 00 00 00 00")) << "DIRECT OPERATE, pulse";
    EXPECT_TRUE(wait_for([&] { return requested(6, "0C 01 17 01 02 81 01"); }, 3000)) << "NO ACK, trip";
    EXPECT_TRUE(wait_for([&] { return requested(5, "29 02 17 01 00 40 9C 00"); }, 3000)) << "16 bits";
    EXPECT_TRUE(wait_for([&] { return requested(5, "29 01 17 01 01 70 11 01 00 00"); }, 3000)) << "32 bits";
    EXPECT_TRUE(wait_for([&] { return requested(4, "29 03 17 01 02 00 00 C0 3F 00"); }, 3000)) << "float";
    EXPECT_TRUE(requested(3, "29 03 17 01 02 00 00 C0 3F 00"));
    EXPECT_TRUE(wait_for([&] { return requested(6, "29 04 17 01 03 00 00 00 00 00 00 02 C0 00"); }, 3000))
        << "double";
    // The outstation reports what it operated; the outputs' states follow.
    EXPECT_TRUE(shows("bo0", 1, 8000)) << "at the next integrity poll";
    EXPECT_TRUE(shows("bo1", 1, 5000));
    EXPECT_TRUE(shows("ao0", -25536, 5000));
    EXPECT_TRUE(shows("ao1", 70000, 5000));
    EXPECT_TRUE(shows("bo2", 0, 5000));
    EXPECT_TRUE(shows("ao2", 1, 5000)) << "the outstation keeps 32-bit statuses";
    EXPECT_TRUE(shows("ao3", -2, 5000));

    // Need-time: a delay measurement, then a time write close to the clock.
    tcp.control(R"({"iin_set": 16})");
    EXPECT_TRUE(wait_for([&] { return tcp.state_number(10, "written") > 0; }, 8000));
    EXPECT_FALSE(requests_of(23).empty());
    const long long written = tcp.state_number(10, "written");
    const long long host = tcp.state_number(10, "host");
    EXPECT_LT(std::llabs(written - host), 1000) << written << " " << host;

    // A silent outstation: its availability goes after dnpbad time-outs, a
    // new session after the silence limit starts with the link and operates
    // nothing.
    const int line_before = tcp.requests().back().line;
    tcp.control(R"({"pause": true})");
    EXPECT_TRUE(shows("okS10", 0, 5000));
    EXPECT_TRUE(wait_for([&] { return tcp.requests().back().line > line_before; }, 15000))
        << "a new connection";
    tcp.control(R"({"pause": false})");
    EXPECT_TRUE(shows("okS10", 1, 15000));
    std::vector<dnp3_e2e::request> after;
    for (const auto& r : tcp.requests())
        if (r.line > line_before) after.push_back(r);
    ASSERT_FALSE(after.empty());
    const int last_line = after.back().line;
    std::vector<dnp3_e2e::request> last;
    for (const auto& r : after)
        if (r.line == last_line) last.push_back(r);
    ASSERT_GE(last.size(), 2u);
    EXPECT_TRUE(last[0].link && last[0].function == 9);
    for (const auto& r : after) EXPECT_TRUE(r.link || r.function < 3 || r.function > 6) << r.fragment;
    tcp.control(R"({"set": [{"type": "ai", "index": 0, "value": 888, "event": true}]})");
    EXPECT_TRUE(shows("ai0", 888, 5000));

    // tshark reads every frame of the TCP sessions: good CRCs, and the link
    // and application functions the fixture saw and sent.
    if (dnp_test::haveTshark()) {
        std::vector<std::string> hexes;
        std::vector<dnp3_test::frame> parsed;
        for (const dnp3_e2e::frame_line& f : tcp.frames()) {
            if (hexes.size() >= 400) break;
            hexes.push_back(f.hex);
            const dnp3_test::bytes_t b = dnp3_test::unhex(f.hex);
            parsed.push_back(dnp3_test::parse_frame(b.data(), b.size()));
        }
        const std::vector<std::string> lines = dnp_test::tsharkFields(
            hexes, {"dnp3.ctl.prifunc", "dnp3.ctl.secfunc", "dnp3.dst", "dnp3.src", "dnp3.al.func",
                    "dnp3.hdr.CRC.incorrect", "dnp3.data_chunk.CRC.incorrect"});
        ASSERT_EQ(lines.size(), hexes.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(hexes[i]);
            const dnp3_test::frame& f = parsed[i];
            ASSERT_TRUE(f.ok);
            const std::string fn = std::to_string(f.function());
            // A segment that is a whole fragment shows its application
            // function.
            const bool whole = f.data.size() >= 3 && (f.data[0] & 0xC0) == 0xC0;
            const std::string app = whole ? std::to_string(f.data[2]) : "";
            const std::string want = (f.primary() ? fn + "|" : "|" + fn) + "|" + std::to_string(f.dest) +
                                     "|" + std::to_string(f.src) + "|" + app + "||";
            if (whole || f.data.empty())
                EXPECT_EQ(lines[i], want);
            else
                EXPECT_EQ(lines[i].substr(0, want.size() - 3), want.substr(0, want.size() - 3));
        }
    }

    // Still answering, and a clean stop.
    EXPECT_TRUE(stop_service(pid_));
}
