// An independent decoder reads what the engines build: frames of every sent
// type, framed as I-format APDUs by the test, become a capture file through
// text2pcap, and tshark's IEC 104 dissector must read each with the type,
// cause and object addresses the engine meant, and nothing malformed; the
// IEC 101 dissector reads an FT1.2 exchange of two engines the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "iec/qvtm_101.h"
#include "qv/qv_log.h"
#include "tests/iec/iec_test_support.h"
#include "tests/iec/iec_tools.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;
using iec_test::value;

namespace {

struct built {
    std::string asdu;      // hex
    std::string expected;  // "type/cause/addresses"
};

}  // namespace

TEST(IecTshark, TheDissectorReadsEverySentType) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "no host tools under emulation";
    if (!iec_test::have_tool("tshark") || !iec_test::have_tool("text2pcap"))
        GTEST_SKIP() << "Debian's tshark is missing";
    tm_test::temp_dir dir;
    tm_test::tz_guard utc("UTC");
    tm_test::moved_clock clock(1709251200000LL + 13 * 3600000LL);
    const long long t = 1709251200000LL + 12 * 3600000LL;
    std::vector<built> frames;
    for (int cp56 = 0; cp56 <= 1; ++cp56) {
        qvtm_ASDU_par p = iec_test::par104();
        p.cp56 = static_cast<uint8_t>(cp56);
        iec_test::test_asdu e(p);
        for (int kind = 1; kind <= 7; ++kind) {
            for (int with_time = 0; with_time <= 1; ++with_time) {
                if (!with_time && cp56) continue;
                for (uint8_t sq = 0; sq <= 1; ++sq) {
                    t_iec_out_data d;
                    t_iec_out_data::t_group& g =
                        d.add_group(1, static_cast<uint8_t>(kind), 20, static_cast<uint8_t>(with_time), sq);
                    g.values = {value(100, 1, 0x80, t), value(101, -2, 0x10, t)};
                    const std::string a = e.sent(e.send_data(d));
                    frames.push_back({a, ""});
                    const std::vector<uint8_t> b = tm_test::bytes(a);
                    frames.back().expected = std::to_string(b[0]) + "/20/100,101";
                }
            }
        }
        if (cp56) continue;
        for (uint8_t kind = 1; kind <= 6; ++kind) {
            for (uint8_t tagged = 0; tagged <= 1; ++tagged) {
                if (tagged && kind > 2) continue;
                t_iec_command c;
                c.kind = kind;
                c.addr = 300 + kind;
                c.value = kind == 6 ? 2.5 : 1;
                c.select = 1;
                c.cause = 6;
                c.ca = 1;
                c.with_time = tagged;
                c.tag = qvtm_ASDU::encode_time(t, 0);
                const std::string a = e.sent(e.send_command(c));
                frames.push_back({a, std::to_string(tm_test::bytes(a)[0]) + "/6/" + std::to_string(c.addr)});
            }
        }
        frames.push_back({e.sent(e.send_end_of_init(1, 0)), "70/4/0"});
        frames.push_back({e.sent(e.send_interrogation(1, 7, 20)), "100/7/0"});
        frames.push_back({e.sent(e.send_counter_interrogation(1, 10, 5)), "101/10/0"});
        frames.push_back({e.sent(e.send_clock(1, 6, t, 0)), "103/6/0"});
        qvtm_ASDU_par::in_par par;
        par.addr = 5;
        par.value = 1000;
        for (uint8_t type : {110, 111, 112}) {
            par.type = type;
            frames.push_back({e.sent(e.send_parameter(1, par)), std::to_string(type) + "/6/5"});
        }
    }
    std::string dump;
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint16_t n = static_cast<uint16_t>(2 * i);
        dump += "0000  " + iec_test::i_frame(n, 0, frames[i].asdu) + "\n\n";
    }
    tm_test::write_file(dir.file("frames.txt"), dump);
    iec_test::run_command("text2pcap -q -T 2404,40000 " + dir.file("frames.txt") + " " +
                          dir.file("frames.pcap") + " 2>&1");
    ASSERT_TRUE(tm_test::file_exists(dir.file("frames.pcap")));
    const std::string out =
        iec_test::run_command("tshark -r " + dir.file("frames.pcap") +
                              " -T fields -E 'separator=;' -E aggregator=, -e iec60870_asdu.typeid"
                              " -e iec60870_asdu.causetx -e iec60870_asdu.ioa -e _ws.malformed 2>/dev/null");
    ASSERT_FALSE(out.empty()) << "tshark read nothing";
    const std::vector<std::string> lines = iec_test::lines_of(out);
    ASSERT_EQ(lines.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i].asdu);
        std::string want = frames[i].expected + ";";
        for (char& ch : want)
            if (ch == '/') ch = ';';
        EXPECT_EQ(lines[i], want);
    }
}

TEST(IecTshark, TheDissectorReadsTheFt12Exchange) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "no host tools under emulation";
    if (!iec_test::have_tool("tshark") || !iec_test::have_tool("text2pcap"))
        GTEST_SKIP() << "Debian's tshark is missing";
    tm_test::temp_dir dir;
    tm_test::moved_clock clock;
    // A primary polling a station that has its end of initialisation and
    // spontaneous values to send, each frame captured as it leaves.
    iec_test::fake_ok ok_a, ok_b;
    iec_test::fake_input in;
    iec_test::fake_output out;
    out.add(1, 1, {value(10, 1), value(11, 0, aIV)});
    out.add(1, 6, {value(20, 2.5)});
    qvtm_101::t_par la;
    la.kp = 5;
    la.ok = &ok_a;
    qvtm_101::t_par lb = la;
    lb.ok = &ok_b;
    lb.m101 = 2;
    qvtm_ASDU_par pa, pb;
    pa.input = &in;
    pa.in[1].ca = 1;
    pa.clock_period = -1;
    pb.output = &out;
    pb.out[1].ca = 1;
    pb.clock_period = -2;
    qvtm_101 a(la, pa), b(lb, pb);
    tm_test::engine_setup s;
    s.clock = &clock;
    s.baud = 9600;
    tm_test::engine_harness ha(a, s), hb(b, s);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> to_a;
    for (int i = 0; i < 40; ++i) {
        const std::vector<uint8_t> to_b = ha.pass(to_a);
        if (!to_b.empty()) frames.push_back(to_b);
        to_a = hb.pass(to_b);
        if (!to_a.empty()) frames.push_back(to_a);
    }
    ASSERT_GE(frames.size(), 12u);
    std::string dump;
    for (const std::vector<uint8_t>& f : frames) dump += "0000  " + tm_test::hex(f) + "\n\n";
    tm_test::write_file(dir.file("ft12.txt"), dump);
    iec_test::run_command("text2pcap -q -T 2405,40000 " + dir.file("ft12.txt") + " " + dir.file("ft12.pcap") +
                          " 2>&1");
    ASSERT_TRUE(tm_test::file_exists(dir.file("ft12.pcap")));
    const std::string text = iec_test::run_command(
        "tshark -r " + dir.file("ft12.pcap") +
        " -d tcp.port==2405,iec60870_101 -T fields -E 'separator=;' -E aggregator=, -e iec60870_101.ctrlfield"
        " -e iec60870_101.linkaddr -e iec60870_asdu.typeid -e _ws.malformed 2>/dev/null");
    const std::vector<std::string> lines = iec_test::lines_of(text);
    ASSERT_EQ(lines.size(), frames.size()) << text;
    bool types[256] = {};
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t>& f = frames[i];
        SCOPED_TRACE(tm_test::hex(f));
        const bool variable = f[0] == 0x68;
        char want[64];
        const uint8_t c = variable ? f[4] : f[1];
        if (variable) {
            types[f[6]] = true;
            std::snprintf(want, sizeof want, "0x%02x;5;%d;", c, f[6]);
        } else {
            std::snprintf(want, sizeof want, "0x%02x;5;;", c);
        }
        EXPECT_EQ(lines[i], want);
    }
    EXPECT_TRUE(types[103]) << "the clock synchronisation";
    EXPECT_TRUE(types[70]) << "the end of initialisation";
    EXPECT_TRUE(types[1] && types[13]) << "the spontaneous values";
}
