// An IEC 60870-5-103 protection device on the whole road in the real
// program: tm_gateway, run as the service manager runs it on an installation
// in a temporary folder, polls the device simulator (tests/iec/iec103_device.py)
// as the FT1.2 primary of an "iec103" link under a port on a socat pty pair.
// The run shows the identification, the clock synchronisation and the
// interrogations with their scan numbers; messages and measurands in their
// signals with quality and the device's time; a command signal becoming a
// general command; a device whose application falls mute reset every 30 s;
// a silent device's points invalid with their values kept until it speaks
// again; and its disturbance records stored as COMTRADE pairs that a
// COMTRADE reader of the tests (tests/iec/comtrade_check.py) compares with
// what the device sent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qv/qv_file.h"
#include "tests/iec/iec_tools.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;

namespace {

std::string ref(const std::string& tp, const std::string& attrs, const std::string& children = "") {
    const std::string text = "<ref tp=\"" + tp + "\" a=\"1\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

std::string sig(const std::string& var, const std::string& more = "") {
    return ref("sig", "var=\"" + var + "\" vlmem=\"1\" " + more);
}

std::string point(int tpi, int fun, int inf, const std::string& signal, int mea = 0) {
    return ref("objIn103", "tpi103=\"" + std::to_string(tpi) + "\" fun103=\"" + std::to_string(fun) +
                               "\" inf103=\"" + std::to_string(inf) + "\" mea103=\"" + std::to_string(mea) +
                               "\" sig=\"" + signal + "\"");
}

// The breaker position 160/16, a message 160/18 and the remote request
// 160/20 that feeds the command signal K, which the general command 160/17
// sends; the four measurands of ASDU 9 at 134/148. The clock is set once,
// the interrogation runs every 3 s. more: further children of the ASDU.
std::string conf(const std::string& pty, const std::string& more = "") {
    std::string sigs =
        sig("okP") + sig("okS") + sig("okF") + sig("brk") + sig("ev2") + sig("K", "sigcmd=\"1\"");
    for (const char* m : {"m0", "m1", "m2", "m3"}) sigs += sig(m, "sigtp=\"2\" sigpr=\"3\"");
    std::string asdu = point(1, 160, 16, "brk") + point(1, 160, 18, "ev2") + point(1, 160, 20, "K") +
                       ref("cmdSend103", "fun103=\"160\" inf103=\"17\" sig=\"K\"");
    for (int i = 0; i < 4; ++i) asdu += point(4, 134, 148, "m" + std::to_string(i), i);
    asdu += more;
    return "<REFs ver=\"5\">" + ref("SIGS", "calct=\"0.05\" tbaddev=\"2\"", sigs) +
           ref("INPUT", "",
               ref("port", "nm=\"P\" var_ok=\"okP\" log_sz=\"100\" kpsz=\"1\"",
                   ref("canalSerial", "nm=\"S\" var_ok=\"okS\" cfn=\"" + pty +
                                          "\" cbod=\"9600\" cbit=\"8\" cpar=\"0\" cstop=\"1\"") +
                       ref("iec103",
                           "nm=\"F\" var_ok=\"okF\" log=\"2\" log_sz=\"2000\" log_d=\"3\" log_c=\"3\" "
                           "log_r=\"3\" "
                           "m101=\"0\" kp=\"1\" mbtin=\"300\"",
                           ref("iecIn103", "nm=\"I\" in_t103=\"-1\"",
                               ref("asduIn103", "asdu_addr=\"1\" in_t100=\"0.05\"", asdu))))) +
           "</REFs>";
}

// records: the device's disturbance records, a JSON array.
std::string device(const std::string& records = "[]") {
    return R"({"ca": 1, "fun": 128, "ident": "DIST-01 ", "software": "01020AFF",
 "points": [{"fun": 160, "inf": 16, "dpi": 1}, {"fun": 160, "inf": 18, "dpi": 0}],
 "measurands": {"type": 9, "fun": 134, "inf": 148, "raw": [16, 18, 65528, 32761], "period": 1.0},
 "commands": {"160/17": {"fun": 160, "inf": 16}},
 "records": )" +
           records + "}";
}

class Iec103Device : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "Debian's socat is missing";
        ASSERT_EQ(lay_out(TM_GATEWAY, iec_test::gateway_settings()), "");
    }
    void TearDown() override {
        if (device_ > 0) tm_test::end_child(device_, 2000);
        if (pid_ > 0) stop_service(pid_);
        if (HasFailure()) {
            printf("--- main log\n%s\n--- link\n%s\n--- device\n%s%s\n", read_file(main_log).c_str(),
                   read_file(link_log()).c_str(), out().c_str(), read_file(tmp.file("device.err")).c_str());
        }
    }

    std::string link_log() const { return tmp.path() + "/ram/logs/okF.log"; }
    bool start_device(const std::string& tty, const std::string& config = device()) {
        tm_test::write_file(tmp.file("device.json"), config);
        const std::string script = std::string(TM_SOURCE_DIR) + "/tests/iec/iec103_device.py";
        device_ = tm_test::spawn(
            {iec_test::python(), script, "--tty", tty, "--addr", "1", "--dir", tmp.path(), "--limit", "400"},
            tmp.file("device.err"), tmp.file("device.out"));
        return device_ > 0 && wait_for([&] { return out().find("listening") != std::string::npos; }, 10000);
    }
    std::string out() const { return read_file(tmp.file("device.out")); }
    std::vector<std::string> lines() const { return iec_test::lines_of(out()); }
    // The first line at or after from that begins with prefix; -1 for none.
    long first(const std::string& prefix, size_t from = 0) const {
        const std::vector<std::string> l = lines();
        for (size_t i = from; i < l.size(); ++i) {
            if (l[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
        }
        return -1;
    }
    bool seen(const std::string& prefix, size_t from = 0, int limit_ms = 15000) const {
        return wait_for([&] { return first(prefix, from) >= 0; }, limit_ms);
    }
    size_t count(const std::string& prefix, size_t from = 0) const {
        size_t n = 0;
        const std::vector<std::string> l = lines();
        for (size_t i = from; i < l.size(); ++i) n += l[i].compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // The device's time tag of its line ("at=").
    long long tag_of(long line) const {
        const std::string l = lines().at(static_cast<size_t>(line));
        return std::atoll(l.c_str() + l.find("at=") + 3);
    }
    void steer(const std::string& name, const std::string& text = "") {
        tm_test::write_file(tmp.file(name + ".tmp"), text);
        std::rename(tmp.file(name + ".tmp").c_str(), tmp.file(name).c_str());
    }
    void unsteer(const std::string& name) { std::remove(tmp.file(name).c_str()); }
    // The running store shows the signal with value v, the flags of mask as
    // given, and the time when not 0.
    bool holds(const std::string& name, double v, unsigned flags, long long time = 0, unsigned mask = 0xF3,
               int limit_ms = 10000) {
        return wait_for(
            [&] {
                const tm_test::stored_row r = row(name);
                return r.found && r.value == v && (r.flags & mask) == flags && (time == 0 || r.time == time);
            },
            limit_ms);
    }

    pid_t pid_ = -1;
    pid_t device_ = -1;
};

}  // namespace

TEST_F(Iec103Device, PollsAProtectionDevice) {
    tm_test::pty_pair pty(tmp.path());
    ASSERT_TRUE(pty.start());
    ASSERT_TRUE(start_device(pty.b)) << out();
    tm_test::write_file(prog + "conf.xml", conf(pty.a));
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");

    // The link reset, the identification, then the clock, then the
    // interrogations with scan numbers 1, 2.
    ASSERT_TRUE(seen("rx reset")) << out();
    ASSERT_TRUE(seen("rx 7/9/1 scn=2")) << out();
    EXPECT_LT(first("tx 5/4/1 DIST-01"), first("rx 6/8/1 at="));
    EXPECT_LT(first("rx 6/8/1 at="), first("rx 7/9/1 scn=1"));
    EXPECT_LT(first("tx 8/10/1 scn=1"), first("rx 7/9/1 scn=2")) << "one interrogation at a time";
    const std::string l = lines().at(static_cast<size_t>(first("rx 6/8/1 at=")));
    const long long synced = std::atoll(l.c_str() + l.find("at=") + 3);
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_LT(std::llabs(now - synced), 60000) << "the gateway's clock, UTC";
    EXPECT_NE(read_file(link_log()).find("ID=DIST-01_01020AFF"), std::string::npos);
    EXPECT_TRUE(holds("okF", 1, 0));

    // The interrogation's messages with the device's tags; the undefined
    // position is aUNC.
    EXPECT_TRUE(holds("brk", 0, 0, tag_of(first("tx 1/9/1 160/16")))) << out();
    EXPECT_TRUE(holds("ev2", 0, 0x02));
    // The measurands: 13 bits, ER as aIV, OV.
    EXPECT_TRUE(holds("m0", 2, 0));
    EXPECT_TRUE(holds("m1", 2, 0x80, 0, 0x80)) << "ER";
    EXPECT_TRUE(holds("m2", -1, 0));
    EXPECT_TRUE(holds("m3", 4095, 0x01)) << "OV";

    // The remote request sets K: a general command ON, which the device
    // confirms and answers with the new breaker position.
    size_t mark = lines().size();
    steer("spont.json", R"({"fun": 160, "inf": 20, "dpi": 2})");
    ASSERT_TRUE(seen("rx 20/20/1 160/17 dco=2", mark)) << out();
    EXPECT_TRUE(seen("tx 1/20/1 160/17 dpi=2", mark));
    EXPECT_TRUE(holds("brk", 1, 0));
    // A spontaneous message with a tag 1.5 s old.
    mark = lines().size();
    steer("spont.json", R"({"fun": 160, "inf": 16, "dpi": 1, "ago": 1500})");
    ASSERT_TRUE(seen("tx 1/1/1 160/16 dpi=1", mark)) << out();
    EXPECT_TRUE(holds("brk", 0, 0, tag_of(first("tx 1/1/1 160/16 dpi=1", mark))));

    // The application falls mute while the link still answers: the
    // unanswered interrogation, then the missing identification, reset the
    // link every 30 s.
    mark = lines().size();
    steer("mute");
    ASSERT_TRUE(seen("mute", mark));
    ASSERT_TRUE(seen("rx reset", mark, 45000)) << out();
    const auto first_reset = std::chrono::steady_clock::now();
    const size_t after = static_cast<size_t>(first("rx reset", mark)) + 1;
    ASSERT_TRUE(seen("rx reset", after, 45000)) << out();
    const auto gap =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first_reset);
    EXPECT_GE(gap.count(), 25);
    EXPECT_LE(gap.count(), 40);
    const std::string log = read_file(link_log());
    EXPECT_NE(log.find("нет ответа на общий опрос"), std::string::npos);
    EXPECT_NE(log.find("нет инициализации"), std::string::npos);
    mark = lines().size();
    unsteer("mute");
    ASSERT_TRUE(seen("tx 5/4/1", mark, 45000)) << out();
    EXPECT_TRUE(seen("rx 7/9/1 scn=1", mark)) << "the scan numbers start again";
    EXPECT_TRUE(seen("tx 8/10/1 scn=1", mark));
    EXPECT_TRUE(holds("brk", 0, 0));

    // Silent: the link gives up and every point turns invalid, its value
    // kept; back, valid again.
    steer("silent");
    for (const char* s : {"brk", "ev2", "m0", "m3"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(holds(s, row(s).value, 0x80, 0, 0x80, 20000));
    }
    EXPECT_TRUE(holds("okF", 0, 0));
    mark = lines().size();
    unsteer("silent");
    ASSERT_TRUE(seen("tx 5/4/1", mark, 20000)) << out();
    EXPECT_TRUE(holds("brk", 0, 0));
    EXPECT_TRUE(holds("m3", 4095, 0x01));
    EXPECT_TRUE(stop_service(pid_));
}

namespace {

// Two records: three currents of 30 samples with two tags, one of which
// changes at sample 12; a voltage of 10 samples without tags.
std::string records() {
    std::string a, b, c, v;
    for (int i = 0; i < 30; ++i) {
        const char* sep = i ? ", " : "";
        a += sep + std::to_string(i * 100 - 1500);
        b += sep + std::to_string(-i * 7);
        c += sep + std::to_string(i % 2 ? 32767 : -32767);
    }
    for (int i = 0; i < 10; ++i) v += (i ? ", " : "") + std::to_string(i);
    return R"([{"fan": 5, "at": 1709296215250, "interval": 1000, "tags": {"0": [[1, 2, 1], [2, 1, 2]], "12": [[1, 2, 2]]},
  "channels": [{"acc": 1, "rpv": 1000, "rsv": 1, "values": [)" +
           a + R"(]}, {"acc": 2, "rpv": 1000, "rsv": 1, "values": [)" + b +
           R"(]}, {"acc": 3, "rpv": 1000, "rsv": 1, "values": [)" + c + R"(]}]},
 {"fan": 6, "at": 1709296275500, "interval": 500,
  "channels": [{"acc": 5, "rpv": 110, "rsv": 0.1, "values": [)" +
           v + "]}]}]";
}

}  // namespace

// The device's disturbance records fetched and stored as COMTRADE pairs in
// the installation's disturbance folder, which a COMTRADE reader of the
// tests compares with what the device sent; the stored records are not
// fetched again, and the link log is mirrored into the disturbance log.
TEST_F(Iec103Device, FetchesDisturbanceRecords) {
    tm_test::pty_pair pty(tmp.path());
    ASSERT_TRUE(pty.start());
    ASSERT_TRUE(start_device(pty.b, device(records()))) << out();
    const std::string dis =
        ref("dis103", "dis_nm=\"Bay1\" dis_lf=\"50\" dis_log=\"1\"",
            ref("dis103a", "dis_nn=\"1\" dis_id=\"IL1\" dis_uu=\"kA\"") +
                ref("dis103d", "dis_fun=\"1\" dis_inf=\"2\" dis_id=\"Trip\" dis_ph=\"A\""));
    tm_test::write_file(prog + "conf.xml", conf(pty.a, dis));
    // The databases on the card: in RAM the folder's cleaner keeps no record.
    ASSERT_TRUE(qvCODE::qv_MkDirs((tmp.path() + "/card/tm_db/").c_str()));
    ASSERT_TRUE(start_service(pid_)) << read_file(tmp.path() + "/out");

    ASSERT_TRUE(seen("rx 24/31/1 too=24")) << out();
    ASSERT_TRUE(seen("rx 25/31/1 too=64 fan=6", 0, 60000)) << out();
    EXPECT_LT(first("rx 25/31/1 too=64 fan=5"), first("rx 25/31/1 too=64 fan=6"));
    EXPECT_EQ(count("rx 24/31/1 too=8 fan=5"), 3u) << "each channel";
    EXPECT_EQ(count("rx 25/31/1 too=68 fan=5"), 1u) << "the tags";
    EXPECT_EQ(count("rx 24/31/1 too=16 fan=6"), 0u) << "no tags";

    const std::vector<std::string> cfgs =
        iec_test::lines_of(iec_test::run_command("find " + tmp.path() + " -path '*/dis/*.cfg' | sort"));
    ASSERT_EQ(cfgs.size(), 2u) << iec_test::run_command("find " + tmp.path() + " -path '*/dis/*'");
    EXPECT_NE(cfgs[0].find("_5_DIST-01_01020AFF_Bay1.cfg"), std::string::npos) << cfgs[0];
    EXPECT_NE(cfgs[1].find("_6_DIST-01_01020AFF_Bay1.cfg"), std::string::npos) << cfgs[1];
    const std::string check =
        std::string(iec_test::python()) + " " + TM_SOURCE_DIR +
        "/tests/iec/comtrade_check.py --station Bay1 --device-id DIST-01_01020AFF --lf 50 ";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cfgs[static_cast<size_t>(i)]);
        const std::string args =
            cfgs[static_cast<size_t>(i)] + " " + tmp.file("device.json") + " " + std::to_string(5 + i);
        EXPECT_EQ(iec_test::run_command(check + args + " 2>&1"), "ok\n")
            << read_file(cfgs[static_cast<size_t>(i)]);
    }
    const std::string cfg5 = read_file(cfgs[0]);
    EXPECT_NE(cfg5.find("A1,IL1,A,,kA,1,0,0,"), std::string::npos) << "the configured channel";
    EXPECT_NE(cfg5.find("D1,Trip,A,,0\r\nD2,2:1,,,0\r\n"), std::string::npos);

    // The next list holds the stored records only: the device's next
    // interrogation follows without an order in between.
    const size_t done = static_cast<size_t>(first("rx 25/31/1 too=64 fan=6"));
    ASSERT_TRUE(seen("tx 23/31/1", done, 30000)) << out();
    const size_t listed = static_cast<size_t>(first("tx 23/31/1", done));
    ASSERT_TRUE(seen("rx 7/9/1", listed, 15000)) << out();
    const long next_gi = first("rx 7/9/1", listed);
    const long order = first("rx 24/31/1 too=1", listed);
    EXPECT_TRUE(order < 0 || order > next_gi) << out();
    const std::string dis_log = read_file(tmp.path() + "/ram/logs/okF_dis.log");
    EXPECT_NE(dis_log.find(std::string(50, '-')), std::string::npos);
    EXPECT_NE(dis_log.find("<26>"), std::string::npos) << "the link log mirrored";
    EXPECT_TRUE(stop_service(pid_));
}
