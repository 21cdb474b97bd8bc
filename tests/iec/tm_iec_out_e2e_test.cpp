// The controlled station on the whole road in the real program: tm_gateway,
// run as the service manager runs it on an installation in a temporary
// folder, polls an IEC 104 station played by the scapy peer
// (tests/iec/iec104_peer.py) on a client channel and serves its signal table
// on a server channel at 127.0.0.1 to two control centres played by the same
// peer, bound to 127.0.0.2 and 127.0.0.3. The centres see data transfer and
// the end of initialisation of each served address, interrogations (one to
// the broadcast address) answered with the current values, quality and time,
// the station's changes as spontaneous data with CP56Time2a, commands
// accepted and passed on to the station, refused or sent to unknown
// addresses, a clock synchronisation, their own queues (what a centre
// missed while it was away comes after its reconnect, in order), and every
// point invalid once the station is gone. The clock is never moved: a
// library preloaded into the program records the setting instead
// (tests/iec/clock_preload.c).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv_file.h"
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

std::string point(const char* tag, int addr, int tpi, const std::string& signal) {
    return ref(tag, "addr=\"" + std::to_string(addr) + "\" tpi=\"" + std::to_string(tpi) + "\" sig=\"" +
                        signal + "\"");
}

const char* const k_apci =
    "apdu_k=\"12\" apdu_w=\"8\" apdu_t0=\"10\" apdu_t1=\"5\" apdu_t2=\"1\" apdu_t3=\"20\"";

// The polled station's link L and the served link S.
std::string configuration(int station_port, int served_port) {
    std::string sigs = sig("okL") + sig("okC") + sig("okS") + sig("okT");
    for (const char* s : {"sp", "dp", "sp2"}) sigs += sig(s);
    sigs += sig("sv", "sigtp=\"1\"") + sig("fv", "sigtp=\"2\" sigpr=\"3\"") +
            sig("fv2", "sigtp=\"2\" sigpr=\"3\"");
    sigs += ref("sig", "var=\"K1\" sigcmd=\"1\"");
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"K2\" sigcmd=\"1\"><exp>self()</exp></ref>";
    const std::string polled =
        ref("iec104",
            "nm=\"L\" var_ok=\"okL\" log=\"2\" log_sz=\"1000\" log_i=\"3\" log_s=\"3\" log_u=\"3\" "
            "asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_act=\"1\" " +
                std::string(k_apci),
            ref("canalTCP", "var_ok=\"okC\" ip=\"127.0.0.1\" port=\"" + std::to_string(station_port) + "\"") +
                ref("iecIn", "in_t103=\"-1\" zonet=\"0\"",
                    ref("asduIn", "asdu_addr=\"1\" in_t100=\"-1\" in_70=\"1\"",
                        point("objIn", 100, 1, "sp") + point("objIn", 101, 2, "dp") +
                            point("objIn", 104, 5, "sv") + point("objIn", 105, 6, "fv") +
                            ref("cmdSend", "addr=\"1000\" tpc=\"1\" sig=\"K1\" se=\"1\"")) +
                        ref("asduIn", "asdu_addr=\"2\" in_t100=\"-1\" in_70=\"1\"",
                            point("objIn", 100, 1, "sp2") + point("objIn", 101, 6, "fv2"))));
    const std::string asdu_attrs = "spor=\"2\" cycl=\"-1\" cyclt=\"1\" wsend=\"2\"";
    const std::string served =
        ref("iec104",
            "nm=\"S\" var_ok=\"okS\" log=\"2\" log_sz=\"1000\" log_i=\"3\" log_s=\"3\" log_u=\"3\" "
            "asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" apdu_act=\"0\" " +
                std::string(k_apci),
            ref("canalTCP",
                "var_ok=\"okT\" svr=\"1\" ip=\"127.0.0.1\" port=\"" + std::to_string(served_port) + "\"") +
                ref("iecOut", "dtget=\"1\" cp56=\"1\" zonet=\"0\" sz_buff=\"1000\" old_t=\"1\"",
                    ref("asduOut", "asdu_addr=\"1\" " + asdu_attrs,
                        point("objOut", 11, 1, "sp") + point("objOut", 12, 2, "dp") +
                            point("objOut", 13, 5, "sv") + point("objOut", 14, 6, "fv") +
                            ref("cmdRecv", "addr=\"500\" tpc=\"1\" sig=\"K1\" se=\"1\"") +
                            ref("cmdRecv", "addr=\"501\" tpc=\"1\" sig=\"K2\"")) +
                        ref("asduOut", "asdu_addr=\"2\" " + asdu_attrs,
                            point("objOut", 21, 1, "sp2") + point("objOut", 22, 6, "fv2"))));
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) +
           ref("INPUT", "", polled + served) + "</REFs>";
}

std::string station() {
    return R"({"eoi": [1, 2],
 "points": [
  {"type": "M_SP_TB_1", "ca": 1, "objects": [{"ioa": 100, "spi_value": 1, "at": 1709296215250}]},
  {"type": "M_DP_TB_1", "ca": 1, "objects": [{"ioa": 101, "dpi_value": 2, "at": 1709296216250}]},
  {"type": "M_ME_NB_1", "ca": 1, "objects": [{"ioa": 104, "scaled_value": 1234, "nt": 1}]},
  {"type": "M_ME_NC_1", "ca": 1, "objects": [{"ioa": 105, "scaled_value": 2.5}]},
  {"type": "M_SP_NA_1", "ca": 2, "objects": [{"ioa": 100, "spi_value": 1}]},
  {"type": "M_ME_TF_1", "ca": 2, "objects": [{"ioa": 101, "scaled_value": -7.5, "at": 1709296217250}]}]})";
}

std::string interrogation(int ca) {
    return R"({"type": "C_IC_NA_1", "cot": 6, "ca": )" + std::to_string(ca) +
           R"(, "objects": [{"ioa": 0, "qoi": 20}]})";
}

std::string single_command(int ca, int ioa, int select, int on) {
    return R"({"type": "C_SC_NA_1", "cot": 6, "ca": )" + std::to_string(ca) + R"(, "objects": [{"ioa": )" +
           std::to_string(ioa) + R"(, "s_or_e": )" + std::to_string(select) + R"(, "scs": )" +
           std::to_string(on) + "}]}";
}

class IecServed : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        const std::string missing = iec_test::gateway_peers_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_EQ(lay_out(TM_GATEWAY, iec_test::gateway_settings()), "");
        for (const char* d : {"/a", "/b"}) ASSERT_TRUE(qvCODE::qv_MkDirs((tmp.path() + d).c_str()));
    }
    void TearDown() override {
        for (pid_t& p : peers_) {
            if (p > 0) tm_test::end_child(p, 2000);
        }
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            printf("--- main log\n%s\n--- polled link\n%s\n--- served link\n%s\n",
                   read_file(main_log).c_str(), read_file(tmp.path() + "/ram/logs/okL.log").c_str(),
                   read_file(tmp.path() + "/ram/logs/okS.log").c_str());
            for (const char* n : {"station", "a", "b"})
                printf("--- %s\n%s%s\n", n, out(n).c_str(),
                       read_file(tmp.file(std::string(n) + ".err")).c_str());
        }
    }

    // A peer process whose output goes to <name>.out.
    void start_peer(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {iec_test::python(), iec_test::peer_script()});
        peers_.push_back(tm_test::spawn(args, tmp.file(name + ".err"), tmp.file(name + ".out")));
        ASSERT_GT(peers_.back(), 0);
    }
    std::string out(const std::string& name) const { return read_file(tmp.file(name + ".out")); }
    std::vector<std::string> lines(const std::string& name) const { return iec_test::lines_of(out(name)); }
    size_t mark(const std::string& name) const { return lines(name).size(); }
    // The first line at or after from that begins with prefix and holds
    // part; -1 for none.
    long first(const std::string& name, const std::string& prefix, size_t from = 0,
               const std::string& part = "") const {
        const std::vector<std::string> l = lines(name);
        for (size_t i = from; i < l.size(); ++i) {
            if (l[i].compare(0, prefix.size(), prefix) == 0 && l[i].find(part) != std::string::npos)
                return static_cast<long>(i);
        }
        return -1;
    }
    bool seen(const std::string& name, const std::string& prefix, size_t from = 0,
              const std::string& part = "", int limit_ms = 10000) const {
        return wait_for([&] { return first(name, prefix, from, part) >= 0; }, limit_ms);
    }
    // A steering file of a peer's folder ("" is the station's), written whole.
    void steer(const std::string& folder, const std::string& file, const std::string& text = "") {
        const std::string path = tmp.path() + folder + "/" + file;
        tm_test::write_file(path + ".tmp", text);
        std::rename((path + ".tmp").c_str(), path.c_str());
    }
    void unsteer(const std::string& folder, const std::string& file) {
        std::remove((tmp.path() + folder + "/" + file).c_str());
    }
    // A centre sends one spec; waits until it said so.
    void send(const std::string& folder, const std::string& spec) {
        const std::string name = folder.substr(1);
        const size_t m = mark(name);
        steer(folder, "send.json", spec + "\n");
        ASSERT_TRUE(seen(name, "tx ", m)) << out(name);
    }
    bool holds(const std::string& name, double v, int limit_ms = 10000) {
        return wait_for(
            [&] {
                const tm_test::stored_row r = row(name);
                return r.found && r.value == v && (r.flags & 0x80) == 0;
            },
            limit_ms);
    }
    // Starts the program with the clock interceptor preloaded; the
    // interceptor's record file.
    bool start_intercepted(std::string& record) {
        record = tmp.file("clock.txt");
#ifdef TM_IEC_CLOCK_PRELOAD
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string saved_asan = asan ? asan : "";
        // The preloaded library comes before a sanitizer's runtime.
        setenv("ASAN_OPTIONS", (saved_asan + (asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", TM_IEC_CLOCK_PRELOAD, 1);
        setenv("TM_TEST_CLOCK_FILE", record.c_str(), 1);
#endif
        const bool started = start_service(pid_);
#ifdef TM_IEC_CLOCK_PRELOAD
        unsetenv("LD_PRELOAD");
        unsetenv("TM_TEST_CLOCK_FILE");
        if (asan)
            setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
#endif
        return started;
    }

    pid_t pid_ = -1;
    std::vector<pid_t> peers_;
};

}  // namespace

TEST_F(IecServed, ServesTheSignalTableToTwoControlCentres) {
    const int station_port = tm_test::free_port();
    const int served_port = tm_test::free_port();
    tm_test::write_file(tmp.file("station.json"), station());
    start_peer("station",
               {"station", "--port", std::to_string(station_port), "--dir", tmp.path(), "--limit", "170"});
    ASSERT_TRUE(seen("station", "listening")) << out("station");
    tm_test::write_file(prog + "conf.xml", configuration(station_port, served_port));
    std::string clock_record;
    ASSERT_TRUE(start_intercepted(clock_record)) << read_file(tmp.path() + "/out");
    ASSERT_TRUE(seen("station", "rx U startdt_act")) << out("station");
    // Once per connection, at the first address initialised.
    EXPECT_TRUE(seen("station", "rx 103/6/")) << "the gateway synchronises the station's clock";
    ASSERT_TRUE(holds("fv2", -7.5)) << "the polled values are in";
    ASSERT_TRUE(holds("sv", 1234));

    // The first centre: data transfer and the end of initialisation of
    // each served address.
    start_peer("a", {"centre", "--port", std::to_string(served_port), "--bind", "127.0.0.2", "--dir",
                     tmp.path() + "/a", "--limit", "170"});
    ASSERT_TRUE(seen("a", "rx U startdt_con")) << out("a");
    EXPECT_TRUE(seen("a", "rx 70/4/1"));
    EXPECT_TRUE(seen("a", "rx 70/4/2"));

    // A station interrogation: the current values with quality and time,
    // then the termination.
    size_t m = mark("a");
    send("/a", interrogation(1));
    ASSERT_TRUE(seen("a", "rx 100/10/1", m)) << out("a");
    EXPECT_GE(first("a", "rx 100/7/1", m), 0);
    EXPECT_GE(first("a", "rx 30/20/1 11[spi_value=1,sec_milli=15250,minutes=30,hours=12", m), 0) << out("a");
    EXPECT_GE(first("a", "rx 31/20/1 12[dpi_value=2,sec_milli=16250,minutes=30,hours=12", m), 0);
    EXPECT_GE(first("a", "rx 35/20/1 13[scaled_value=1234,nt=1,", m), 0)
        << "not topical, as the station said";
    EXPECT_GE(first("a", "rx 36/20/1 14[scaled_value=2.5,", m), 0);
    EXPECT_LT(first("a", "rx 36/20/1 14", m), first("a", "rx 100/10/1", m));
    EXPECT_EQ(first("a", "rx ", m, "/20/2"), -1) << "only the address asked";
    // The broadcast address: every served address answers.
    m = mark("a");
    send("/a", interrogation(65535));
    ASSERT_TRUE(seen("a", "rx 100/10/2", m)) << out("a");
    EXPECT_TRUE(seen("a", "rx 100/10/1", m));
    EXPECT_GE(first("a", "rx 100/7/2", m), 0);
    EXPECT_GE(first("a", "rx 30/20/2 21[spi_value=1,", m), 0) << out("a");
    EXPECT_GE(first("a", "rx 36/20/2 22[scaled_value=-7.5,sec_milli=17250,minutes=30,hours=12", m), 0);
    EXPECT_GE(first("a", "rx 36/20/1 14[scaled_value=2.5,", m), 0);

    // The second centre gets a queue of its own.
    start_peer("b", {"centre", "--port", std::to_string(served_port), "--bind", "127.0.0.3", "--dir",
                     tmp.path() + "/b", "--limit", "170"});
    ASSERT_TRUE(seen("b", "rx 70/4/2")) << out("b");

    // The station's changes reach both with CP56Time2a.
    size_t ma = mark("a"), mb = mark("b");
    steer(
        "", "spont.json",
        R"({"type": "M_SP_TB_1", "ca": 1, "objects": [{"ioa": 100, "spi_value": 0, "at": 1709296275250}]})"
        "\n"
        R"({"type": "M_ME_TF_1", "ca": 1, "objects": [{"ioa": 105, "scaled_value": 7.25, "at": 1709296275500}]})"
        "\n");
    for (const char* c : {"a", "b"}) {
        SCOPED_TRACE(c);
        const size_t from = *c == 'a' ? ma : mb;
        EXPECT_TRUE(seen(c, "rx 30/3/1 11[sec_milli=15250,minutes=31,hours=12", from)) << out(c);
        EXPECT_TRUE(seen(c, "rx 36/3/1 14[scaled_value=7.25,sec_milli=15500,minutes=31,hours=12", from));
    }

    // A select and execute of a served command, passed on to the station as
    // select and execute.
    m = mark("a");
    size_t ms = mark("station");
    send("/a", single_command(1, 500, 1, 1));
    EXPECT_TRUE(seen("a", "rx 45/7/1 500[s_or_e=1,scs=1]", m)) << out("a");
    send("/a", single_command(1, 500, 0, 1));
    EXPECT_TRUE(seen("a", "rx 45/10/1 500[scs=1]", m)) << out("a");
    EXPECT_GE(first("a", "rx 45/7/1 500[scs=1]", m), 0);
    EXPECT_TRUE(seen("station", "rx 45/6/1 1000[s_or_e=1,scs=1]", ms)) << out("station");
    EXPECT_TRUE(seen("station", "rx 45/6/1 1000[scs=1]", ms)) << out("station");
    // Refused by the command signal's interlock, and to unknown addresses.
    m = mark("a");
    send("/a", single_command(1, 501, 0, 0));
    EXPECT_TRUE(seen("a", "rx 45/7/1 neg 501", m)) << out("a");
    send("/a", single_command(9, 500, 0, 1));
    EXPECT_TRUE(seen("a", "rx 45/46/9 500", m)) << out("a");
    send("/a", single_command(1, 599, 0, 1));
    EXPECT_TRUE(seen("a", "rx 45/47/1 599", m)) << out("a");
    EXPECT_EQ(first("a", "rx 45/10/1 501", m), -1);

    // A clock synchronisation: confirmed, and the program's clock setting
    // caught by the interceptor. Asked only once the interceptor is known
    // to be in the program.
#ifdef TM_IEC_CLOCK_PRELOAD
    ASSERT_NE(read_file(clock_record).find("loaded "), std::string::npos) << "the interceptor is not loaded";
    m = mark("a");
    send("/a", R"({"type": "C_CS_NA_1", "cot": 6, "ca": 1, "objects": [{"ioa": 0, "at": 1709296300123}]})");
    EXPECT_TRUE(seen("a", "rx 103/7/1", m)) << out("a");
    EXPECT_TRUE(wait_for(
        [&] { return read_file(clock_record).find("settimeofday 1709296300123") != std::string::npos; },
        5000))
        << read_file(clock_record);
#else
    ADD_FAILURE() << "built without the clock interceptor: the clock synchronisation is not tried";
#endif

    // The second centre goes away; the changes made meanwhile come after its
    // reconnect, in order, while the first centre had them at once.
    mb = mark("b");
    steer("/b", "pause");
    ASSERT_TRUE(seen("b", "closed by the centre", mb)) << out("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ma = mark("a");
    for (double v : {1.5, 3.5}) {
        char spec[160];
        std::snprintf(spec, sizeof spec,
                      R"({"type": "M_ME_NC_1", "ca": 1, "objects": [{"ioa": 105, "scaled_value": %g}]})", v);
        steer("", "spont.json", std::string(spec) + "\n");
        EXPECT_TRUE(seen("a", "rx 36/3/1 14[scaled_value=" + std::string(v == 1.5 ? "1.5" : "3.5"), ma))
            << out("a");
    }
    mb = mark("b");
    unsteer("/b", "pause");
    ASSERT_TRUE(seen("b", "rx 36/3/1 ", mb, "scaled_value=3.5")) << out("b");
    std::string after;
    const std::vector<std::string> since = lines("b");
    for (size_t i = mb; i < since.size(); ++i) after += since[i] + "\n";
    const size_t missed = after.find("14[scaled_value=1.5");
    EXPECT_NE(missed, std::string::npos) << after;
    EXPECT_LT(missed, after.find("14[scaled_value=3.5")) << "in order";
    EXPECT_LT(after.find("connected"), missed);

    // The station goes away: every served point becomes invalid (IV), at
    // both centres.
    ma = mark("a");
    mb = mark("b");
    steer("", "pause");
    steer("", "close");
    const struct {
        const char* prefix;
    } invalid[] = {{"rx 30/3/1 11["}, {"rx 31/3/1 12["}, {"rx 35/3/1 13["},
                   {"rx 36/3/1 14["}, {"rx 30/3/2 21["}, {"rx 36/3/2 22["}};
    for (const auto& p : invalid) {
        SCOPED_TRACE(p.prefix);
        EXPECT_TRUE(seen("a", p.prefix, ma, "iv=1", 20000)) << out("a");
        EXPECT_TRUE(seen("b", p.prefix, mb, "iv=1", 5000)) << out("b");
    }
    EXPECT_TRUE(stop_service(pid_));
}
