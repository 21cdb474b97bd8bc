// The controlling station on the whole road in the real program: tm_gateway,
// run as the service manager runs it on an installation in a temporary
// folder, polls a controlled station played by the scapy peer
// (tests/iec/iec104_peer.py): over IEC 104 on a client channel to
// 127.0.0.1, and over IEC 101 as the FT1.2 primary of a socat pty pair. The
// run shows data transfer started, the end of initialisation awaited, the
// clock synchronised, the interrogations and the parameter on their
// periods, the station's values with quality and time in the signals (read
// from the running store of kept signals), command signals set through the
// runtime going out as selects and executes or stopping at a negative
// confirmation, the return signal brought round, and every point invalid
// with its value kept while the station is away, valid again when it is
// back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/iec/iec_tools.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;

namespace {

// 2024-03-01 12:30:15.250 UTC, the station's time tags.
const long long k_t0 = 1709296215250LL;

std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

std::string sig(const std::string& var, const std::string& more = "") {
    return ref("sig", "var=\"" + var + "\" vlmem=\"1\" " + more);
}

std::string obj(int addr, int tpi, const std::string& signal) {
    return ref("objIn", "addr=\"" + std::to_string(addr) + "\" tpi=\"" + std::to_string(tpi) + "\" sig=\"" +
                            signal + "\"");
}

std::string cmd(int addr, int tpc, const std::string& signal, const std::string& more) {
    return ref("cmdSend", "addr=\"" + std::to_string(addr) + "\" tpc=\"" + std::to_string(tpc) + "\" sig=\"" +
                              signal + "\" " + more);
}

std::string document(const std::string& sigs, const std::string& input) {
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) + ref("INPUT", "", input) +
           "</REFs>";
}

// The common address 1 with points of every kind, two commands with select
// before execute (one with a time tag and a return signal) and a parameter;
// the common address 2 waits for its end of initialisation and is
// interrogated once.
std::string conf104(int port) {
    std::string sigs = sig("okL") + sig("okC");
    for (const char* s : {"sp", "dp", "R1", "sp2"}) sigs += sig(s);
    for (const char* s : {"st", "nv", "sv", "ct"}) sigs += sig(s, "sigtp=\"1\"");
    for (const char* s : {"fv", "fv2"}) sigs += sig(s, "sigtp=\"2\" sigpr=\"3\"");
    for (const char* s : {"K1", "K2"}) sigs += sig(s, "sigcmd=\"1\"");
    const std::string asdu1 = obj(100, 1, "sp") + obj(101, 2, "dp") + obj(102, 3, "st") + obj(103, 4, "nv") +
                              obj(104, 5, "sv") + obj(105, 6, "fv") + obj(106, 7, "ct") + obj(300, 1, "K1") +
                              obj(301, 1, "K2") + obj(310, 1, "R1") +
                              cmd(1000, 1, "K1", "se=\"1\" tudt=\"1\" retsig=\"R1\" tutp=\"1\"") +
                              cmd(1001, 2, "K2", "se=\"1\" tutp=\"1\"") +
                              ref("iecPar", "paraddr=\"2000\" parval=\"0.5\" parper=\"2\" partpi=\"112\"");
    const std::string asdu2 = obj(100, 1, "sp2") + obj(101, 6, "fv2");
    return document(
        sigs,
        ref("iec104",
            "nm=\"L\" var_ok=\"okL\" log=\"2\" log_sz=\"1000\" log_i=\"3\" log_s=\"3\" log_u=\"3\" "
            "asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_act=\"1\" apdu_k=\"12\" apdu_w=\"8\" "
            "apdu_t0=\"10\" apdu_t1=\"2\" apdu_t2=\"1\" apdu_t3=\"4\"",
            ref("canalTCP",
                "nm=\"C\" var_ok=\"okC\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\"") +
                ref("iecIn", "nm=\"I\" in_t103=\"-1\" zonet=\"0\" tret=\"1000\"",
                    ref("asduIn", "asdu_addr=\"1\" in_t100=\"0.05\" in_t101=\"0\"", asdu1) +
                        ref("asduIn", "asdu_addr=\"2\" in_t100=\"-1\" in_70=\"1\"", asdu2))));
}

// The station of the IEC 104 test: the interrogation's answer, the
// counters, the refused command and the echo of the other.
std::string station104() {
    return R"({"eoi": [1, 2], "refuse": [1001], "echo": {"1000": 310}, "ci_delay": 1.0,
 "points": [
  {"type": "M_SP_TB_1", "ca": 1, "objects": [{"ioa": 100, "spi_value": 1, "at": 1709296215250}]},
  {"type": "M_DP_TB_1", "ca": 1, "objects": [{"ioa": 101, "dpi_value": 2, "at": 1709296216250}]},
  {"type": "M_ST_NA_1", "ca": 1, "objects": [{"ioa": 102, "value": 5}]},
  {"type": "M_ME_NA_1", "ca": 1, "objects": [{"ioa": 103, "normed_value": 16384}]},
  {"type": "M_ME_NB_1", "ca": 1, "objects": [{"ioa": 104, "scaled_value": 1234, "nt": 1}]},
  {"type": "M_ME_NC_1", "ca": 1, "objects": [{"ioa": 105, "scaled_value": 2.5}]},
  {"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 300, "spi_value": 0}]},
  {"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 301, "spi_value": 0}]},
  {"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 310, "spi_value": 0}]},
  {"type": "M_SP_NA_1", "ca": 2, "objects": [{"ioa": 100, "spi_value": 1}]},
  {"type": "M_ME_TF_1", "ca": 2, "objects": [{"ioa": 101, "scaled_value": -7.5, "at": 1709296217250}]}],
 "totals": [{"type": "M_IT_NA_1", "ca": 1, "objects": [{"ioa": 106, "counter_value": 4242}]}]})";
}

// The IEC 101 road: one common address behind its end of initialisation,
// a command with select before execute, a parameter.
std::string conf101(const std::string& pty) {
    std::string sigs = sig("okP") + sig("okS") + sig("okF") + sig("sp") +
                       sig("fv", "sigtp=\"2\" sigpr=\"3\"") + sig("K1", "sigcmd=\"1\"");
    const std::string asdu = obj(100, 1, "sp") + obj(105, 6, "fv") + obj(300, 1, "K1") +
                             cmd(1000, 1, "K1", "se=\"1\" tutp=\"1\"") +
                             ref("iecPar", "paraddr=\"2000\" parval=\"0.5\" parper=\"2\" partpi=\"112\"");
    return document(
        sigs,
        ref("port", "nm=\"P\" var_ok=\"okP\" log_sz=\"100\" kpsz=\"1\"",
            ref("canalSerial", "nm=\"S\" var_ok=\"okS\" cfn=\"" + pty +
                                   "\" cbod=\"9600\" cbit=\"8\" cpar=\"0\" cstop=\"1\"") +
                ref("iec101",
                    "nm=\"F\" var_ok=\"okF\" log=\"2\" log_sz=\"1000\" log_d=\"3\" log_c=\"3\" log_r=\"3\" "
                    "asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" m101=\"0\" kp=\"1\" mbtin=\"300\"",
                    ref("iecIn", "nm=\"I\" in_t103=\"-1\"",
                        ref("asduIn", "asdu_addr=\"1\" in_t100=\"0.05\" in_70=\"1\"", asdu)))));
}

std::string station101() {
    return R"({"eoi": [1],
 "points": [
  {"type": "M_SP_TB_1", "ca": 1, "objects": [{"ioa": 100, "spi_value": 1, "at": 1709296215250}]},
  {"type": "M_ME_NC_1", "ca": 1, "objects": [{"ioa": 105, "scaled_value": 2.5}]},
  {"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 300, "spi_value": 0}]}]})";
}

class IecStation : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        const std::string missing = iec_test::gateway_peers_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_EQ(lay_out(TM_GATEWAY, iec_test::gateway_settings()), "");
    }
    void TearDown() override {
        if (station_ > 0) tm_test::end_child(station_, 2000);
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            printf("--- main log\n%s\n--- link\n%s\n--- station\n%s%s\n", read_file(main_log).c_str(),
                   read_file(tmp.path() + "/ram/logs/" + link_log_ + ".log").c_str(), out().c_str(),
                   read_file(tmp.file("station.err")).c_str());
        }
    }

    // Starts the station with its configuration and arguments; true once it
    // listens.
    bool start_station(const std::string& config, std::vector<std::string> args) {
        tm_test::write_file(tmp.file("station.json"), config);
        args.insert(args.begin(), {iec_test::python(), iec_test::peer_script()});
        args.insert(args.end(), {"--dir", tmp.path()});
        station_ = tm_test::spawn(args, tmp.file("station.err"), tmp.file("station.out"));
        return station_ > 0 && wait_for([&] { return out().find("listening") != std::string::npos; }, 10000);
    }
    std::string out() const { return read_file(tmp.file("station.out")); }
    // Lines of the station's output that begin with prefix, from line from.
    size_t count(const std::string& prefix, size_t from = 0) const {
        size_t n = 0;
        const std::vector<std::string> lines = iec_test::lines_of(out());
        for (size_t i = from; i < lines.size(); ++i) n += lines[i].compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    size_t lines() const { return iec_test::lines_of(out()).size(); }
    // The first line at or after from that begins with prefix; -1 for none.
    long first(const std::string& prefix, size_t from = 0) const {
        const std::vector<std::string> lines = iec_test::lines_of(out());
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
        }
        return -1;
    }
    bool seen(const std::string& prefix, size_t from = 0, int limit_ms = 10000) const {
        return wait_for([&] { return first(prefix, from) >= 0; }, limit_ms);
    }
    // Steers the station: a file it takes when it finds it.
    void steer(const std::string& name, const std::string& text = "") {
        tm_test::write_file(tmp.file(name + ".tmp"), text);
        std::rename(tmp.file(name + ".tmp").c_str(), tmp.file(name).c_str());
    }
    void unsteer(const std::string& name) { std::remove(tmp.file(name).c_str()); }
    // Waits until the running store shows the signal valid with value v,
    // its quality bits (OV, UNC, BL, SB, NT) and, when not 0, its time.
    bool holds(const std::string& name, double v, unsigned flags, long long time, int limit_ms = 8000) {
        return wait_for(
            [&] {
                const tm_test::stored_row r = row(name);
                return r.found && r.value == v && (r.flags & 0x80) == 0 && (r.flags & 0x73) == flags &&
                       (time == 0 || r.time == time);
            },
            limit_ms);
    }
    // Waits until every signal of names shows aBAD with the value it had.
    bool all_invalid(const std::vector<std::string>& names, int limit_ms = 15000) {
        std::vector<tm_test::stored_row> before;
        for (const std::string& n : names) before.push_back(row(n));
        return wait_for(
            [&] {
                for (size_t i = 0; i < names.size(); ++i) {
                    const tm_test::stored_row r = row(names[i]);
                    if (!(r.flags & 0x80) || r.value != before[i].value) return false;
                }
                return true;
            },
            limit_ms);
    }

    pid_t pid_ = -1;
    pid_t station_ = -1;
    std::string link_log_;
};

}  // namespace

TEST_F(IecStation, PollsAnIec104Station) {
    const int port = tm_test::free_port();
    link_log_ = "okL";
    ASSERT_TRUE(start_station(station104(), {"station", "--port", std::to_string(port)})) << out();
    tm_test::write_file(prog + "conf.xml", conf104(port));
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");

    // Data transfer, the end of initialisation, the clock, the
    // interrogations.
    ASSERT_TRUE(seen("rx U startdt_act")) << out();
    EXPECT_TRUE(seen("rx 103/6/1")) << "the clock";
    EXPECT_TRUE(seen("rx 100/6/2"));
    EXPECT_LT(first("tx 70/4/2"), first("rx 100/6/2")) << "the second address waits for its station";
    EXPECT_TRUE(holds("okL", 1, 0, 0));
    EXPECT_TRUE(holds("sp", 1, 0, k_t0)) << "with the station's time tag";
    EXPECT_TRUE(holds("dp", 1, 0, k_t0 + 1000));
    EXPECT_TRUE(holds("st", 5, 0, 0));
    EXPECT_TRUE(holds("nv", 16384, 0, 0));
    EXPECT_TRUE(holds("sv", 1234, 0x40, 0)) << "not topical";
    EXPECT_TRUE(holds("fv", 2.5, 0, 0));
    EXPECT_TRUE(holds("sp2", 1, 0, 0));
    EXPECT_TRUE(holds("fv2", -7.5, 0, k_t0 + 2000));
    EXPECT_TRUE(holds("ct", 4242, 0, 0)) << "the counters";
    // Periodic: the interrogation every 3 s, the counters once the last
    // ended, the parameter every 2 s; the second address once.
    EXPECT_TRUE(wait_for([&] { return count("rx 100/6/1") >= 2 && count("rx 101/6/1") >= 2; }, 10000))
        << out();
    EXPECT_TRUE(wait_for([&] { return count("rx 112/6/1 2000[") >= 2; }, 10000)) << out();
    EXPECT_EQ(count("rx 100/6/2"), 1u);
    EXPECT_EQ(count("rx 103/6/1"), 1u) << "once per connection";

    // Spontaneous changes with CP56Time2a.
    steer(
        "spont.json",
        R"({"type": "M_SP_TB_1", "ca": 1, "objects": [{"ioa": 100, "spi_value": 0, "at": 1709296275250}]})"
        "\n"
        R"({"type": "M_ME_TF_1", "ca": 1, "objects": [{"ioa": 105, "scaled_value": 7.25, "at": 1709296275500}]})"
        "\n");
    EXPECT_TRUE(holds("sp", 0, 0, k_t0 + 60000));
    EXPECT_TRUE(holds("fv", 7.25, 0, k_t0 + 60250));

    // The station sets the command signal K1: a select with its time tag,
    // the execute after the positive confirmation, and the executed
    // command's echo brings the return signal round.
    size_t mark = lines();
    steer("spont.json", R"({"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 300, "spi_value": 1}]})");
    ASSERT_TRUE(seen("rx 58/6/1 1000[s_or_e=1,scs=1", mark)) << out();
    EXPECT_TRUE(seen("rx 58/6/1 1000[scs=1", first("rx 58/6/1 1000[s_or_e=1,scs=1", mark))) << out();
    EXPECT_TRUE(holds("R1", 1, 0, 0));
    // K2's command is refused at its select: no execute follows.
    mark = lines();
    steer("spont.json", R"({"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 301, "spi_value": 1}]})");
    ASSERT_TRUE(seen("rx 46/6/1 1001[s_or_e=1,dcs=2", mark)) << out();
    // K1 back to 0 is no command (tutp 1), but the return signal disagrees:
    // the supervision repeats the command with K1's value.
    steer("spont.json", R"({"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 300, "spi_value": 0}]})");
    EXPECT_TRUE(seen("rx 58/6/1 1000[s_or_e=1,sec_milli", mark)) << out();
    EXPECT_TRUE(holds("R1", 0, 0, 0));
    EXPECT_EQ(count("rx 46/6/1 1001[dcs=2"), 0u) << "nothing after the negative confirmation";

    // The station closes the connection and stays away: after the restart
    // delay every point is invalid, with its value kept.
    const std::vector<std::string> points = {"sp", "dp", "st", "nv", "sv", "fv", "ct", "sp2", "fv2"};
    steer("pause");
    steer("close");
    EXPECT_TRUE(all_invalid(points)) << out();
    EXPECT_TRUE(holds("okL", 0, 0, 0));
    // Back: a new connection brings valid values.
    mark = lines();
    unsteer("pause");
    ASSERT_TRUE(seen("connected", mark)) << out();
    EXPECT_TRUE(holds("sp", 0, 0, 0));
    EXPECT_TRUE(holds("fv2", -7.5, 0, k_t0 + 2000));
    EXPECT_TRUE(holds("ct", 4242, 0, 0));
    EXPECT_TRUE(seen("rx 103/6/1", mark)) << "the clock again";

    // The station falls silent: t1 ends the connection, and the same.
    steer("pause");
    steer("silent");
    EXPECT_TRUE(all_invalid(points)) << out();
    EXPECT_NE(read_file(tmp.path() + "/ram/logs/okL.log").find("истек таймаут t1"), std::string::npos);
    mark = lines();
    unsteer("silent");
    unsteer("pause");
    ASSERT_TRUE(seen("connected", mark)) << out();
    EXPECT_TRUE(holds("sp", 0, 0, 0));
    EXPECT_TRUE(holds("nv", 16384, 0, 0));
    EXPECT_TRUE(stop_service(pid_));
}

TEST_F(IecStation, PollsAnIec101StationOnASerialLine) {
    tm_test::pty_pair pty(tmp.path());
    ASSERT_TRUE(pty.start());
    link_log_ = "okF";
    ASSERT_TRUE(start_station(station101(), {"station101", "--tty", pty.b, "--addr", "1"})) << out();
    tm_test::write_file(prog + "conf.xml", conf101(pty.a));
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");

    ASSERT_TRUE(seen("rx reset")) << out();
    EXPECT_TRUE(seen("rx 103/6/1")) << "the clock after the end of initialisation";
    EXPECT_LT(first("tx 70/4/1"), first("rx 103/6/1"));
    EXPECT_TRUE(holds("okF", 1, 0, 0));
    EXPECT_TRUE(holds("sp", 1, 0, k_t0));
    EXPECT_TRUE(holds("fv", 2.5, 0, 0));
    EXPECT_TRUE(wait_for([&] { return count("rx 100/6/1") >= 2 && count("rx 112/6/1 2000[") >= 2; }, 10000))
        << out();

    steer(
        "spont.json",
        R"({"type": "M_ME_TF_1", "ca": 1, "objects": [{"ioa": 105, "scaled_value": 7.25, "at": 1709296275500}]})");
    EXPECT_TRUE(holds("fv", 7.25, 0, k_t0 + 60250));
    size_t mark = lines();
    steer("spont.json", R"({"type": "M_SP_NA_1", "ca": 1, "objects": [{"ioa": 300, "spi_value": 1}]})");
    ASSERT_TRUE(seen("rx 45/6/1 1000[s_or_e=1,scs=1", mark)) << out();
    EXPECT_TRUE(seen("rx 45/6/1 1000[scs=1", first("rx 45/6/1 1000[s_or_e=1,scs=1", mark))) << out();

    // The station falls silent: the primary gives up, the points go
    // invalid with their values; back, they are valid again.
    steer("silent");
    EXPECT_TRUE(all_invalid({"sp", "fv"})) << out();
    EXPECT_TRUE(holds("okF", 0, 0, 0));
    mark = lines();
    unsteer("silent");
    ASSERT_TRUE(seen("rx reset", mark, 15000)) << out();
    EXPECT_TRUE(holds("sp", 1, 0, k_t0));
    EXPECT_TRUE(holds("fv", 7.25, 0, 0));
    EXPECT_TRUE(stop_service(pid_));
}
