// An independent decoder reads what the engines build: frames of every sent
// type, framed as I-format APDUs by the test, become a capture file through
// text2pcap, and tshark's IEC 104 dissector must read each with the type,
// cause and object addresses the engine meant, and nothing malformed; the
// IEC 101 dissector reads an FT1.2 exchange of two engines the same way, and
// the IEC 103 dissector one of the IEC 103 primary with a device.
#include <gtest/gtest.h>

#include <algorithm>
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

// Why tshark cannot read captures here; empty when it can.
std::string tshark_missing() {
    if (tm_test::under_emulation()) return "no host tools under emulation";
    if (!iec_test::have_tool("tshark") || !iec_test::have_tool("text2pcap"))
        return "Debian's tshark is missing";
    return "";
}

// The hex frames as one TCP connection from port, through text2pcap, and
// what tshark prints of them with its options: "-d ... -T fields -e ...",
// one line a frame with the fields separated by ';'.
std::string dissect(const tm_test::temp_dir& dir, const std::vector<std::string>& frames, int port,
                    const std::string& options) {
    std::string dump;
    for (const std::string& f : frames) dump += "0000  " + f + "\n\n";
    tm_test::write_file(dir.file("frames.txt"), dump);
    iec_test::run_command("text2pcap -q -T " + std::to_string(port) + ",40000 " + dir.file("frames.txt") +
                          " " + dir.file("frames.pcap") + " 2>&1");
    if (!tm_test::file_exists(dir.file("frames.pcap"))) return "";
    return iec_test::run_command("tshark -r " + dir.file("frames.pcap") + " -E 'separator=;' " + options +
                                 " 2>/dev/null");
}

std::vector<std::string> hex_frames(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& f : frames) out.push_back(tm_test::hex(f));
    return out;
}

}  // namespace

TEST(IecTshark, TheDissectorReadsEverySentType) {
    if (!tshark_missing().empty()) GTEST_SKIP() << tshark_missing();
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
    std::vector<std::string> apdus;
    for (size_t i = 0; i < frames.size(); ++i)
        apdus.push_back(iec_test::i_frame(static_cast<uint16_t>(2 * i), 0, frames[i].asdu));
    const std::string out =
        dissect(dir, apdus, 2404,
                "-T fields -E aggregator=, -e iec60870_asdu.typeid -e iec60870_asdu.causetx"
                " -e iec60870_asdu.ioa -e _ws.malformed");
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
    if (!tshark_missing().empty()) GTEST_SKIP() << tshark_missing();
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
    const std::string text =
        dissect(dir, hex_frames(frames), 2405,
                "-d tcp.port==2405,iec60870_101 -T fields -E aggregator=,"
                " -e iec60870_101.ctrlfield -e iec60870_101.linkaddr -e iec60870_asdu.typeid"
                " -e _ws.malformed");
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

namespace {

// An FT1.2 frame of link address 1, written apart from the engine.
std::vector<uint8_t> frame103(uint8_t c, const std::string& asdu_hex) {
    std::vector<uint8_t> body = {c, 1};
    const std::vector<uint8_t> a = tm_test::bytes(asdu_hex);
    body.insert(body.end(), a.begin(), a.end());
    if (asdu_hex.empty()) return {0x10, c, 1, static_cast<uint8_t>(c + 1), 0x16};
    uint8_t sum = 0;
    for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
    std::vector<uint8_t> f = {0x68, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size()),
                              0x68};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(sum);
    f.push_back(0x16);
    return f;
}

}  // namespace

// The IEC 103 dissector reads both directions of our primary polling a
// device that the test plays from the companion standard's ASDUs: type,
// cause, FUN and INF of every frame, and nothing malformed.
TEST(IecTshark, TheDissectorReadsThe103Exchange) {
    if (!tshark_missing().empty()) GTEST_SKIP() << tshark_missing();
    tm_test::temp_dir dir;
    tm_test::tz_guard utc("UTC");
    tm_test::moved_clock clock(1709251200000LL + 13 * 3600000LL);
    iec_test::fake_ok ok;
    iec_test::fake_input in;
    in.commands.push_back(iec_test::command103(160, 17, 1));
    iec_test::fake_dis dis;
    qvtm_101::t_par l;
    l.kp = 1;
    l.ok = &ok;
    qvtm_ASDU_par p = iec_test::par103(dis, &in);
    p.clock_period = -1;
    p.in[1].t100 = -1;
    qvtm_101 e(l, p);
    tm_test::engine_setup s;
    s.clock = &clock;
    s.baud = 9600;
    tm_test::engine_harness h(e, s);
    // The device: class 1 data queued by what it was asked, class 2 its
    // measurands once.
    std::vector<std::string> class1;
    bool cyclic = true;
    auto device = [&](const std::vector<uint8_t>& f) -> std::vector<uint8_t> {
        const uint8_t fc = f[0] == 0x68 ? f[4] & 0x0F : f[1] & 0x0F;
        const uint8_t type = f[0] == 0x68 ? f[6] : 0;
        if (fc == 0) class1.push_back("05 81 04 01 80 03 02 44 49 53 54 2D 30 31 20 01 02 0A FF");
        if (type == 6) class1.push_back("06 81 08 01 FF 00 00 00 00 0D 01 03 18");
        if (type == 7)
            class1.insert(class1.end(), {"01 81 09 01 A0 10 01 92 3B 1E 0C 01", "08 81 0A 01 FF 00 01"});
        if (type == 20) class1.push_back("01 81 14 01 A0 11 02 92 3B 1E 0C 80");
        const uint8_t acd = class1.empty() ? 0 : 0x20;
        if (fc == 10 && !class1.empty()) {
            const std::string a = class1.front();
            class1.erase(class1.begin());
            return frame103(static_cast<uint8_t>((class1.empty() ? 0 : 0x20) | 0x08), a);
        }
        if (fc == 11 && cyclic) {
            cyclic = false;
            return frame103(static_cast<uint8_t>(acd | 0x08), "09 04 02 01 86 94 F8 FF 12 00 00 80 F9 7F");
        }
        return frame103(static_cast<uint8_t>(acd | (fc == 10 || fc == 11 ? 0x09 : 0x00)), "");
    };
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> answer;
    for (int i = 0; i < 60 && frames.size() < 40; ++i) {
        const std::vector<uint8_t> sent = h.pass(answer);
        answer.clear();
        if (sent.empty()) continue;
        frames.push_back(sent);
        answer = device(sent);
        frames.push_back(answer);
    }
    const std::string text = dissect(
        dir, hex_frames(frames), 2406,
        "-d tcp.port==2406,iec60870_5_103 -T fields -e iec60870_5_103.ctrlfield"
        " -e iec60870_5_103.asdu_typeid_ctrl -e iec60870_5_103.asdu_typeid_mon -e iec60870_5_103.cot_ctrl"
        " -e iec60870_5_103.cot_mon -e iec60870_5_103.func_type -e iec60870_5_103.info_num"
        " -e _ws.malformed");
    const std::vector<std::string> lines = iec_test::lines_of(text);
    ASSERT_EQ(lines.size(), frames.size()) << text;
    std::vector<std::string> seen;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t>& f = frames[i];
        SCOPED_TRACE(tm_test::hex(f));
        char want[96];
        const uint8_t ctrl = f[0] == 0x68 ? f[4] : f[1];
        const bool primary = (ctrl & 0x40) != 0;
        if (f[0] == 0x68) {
            std::snprintf(want, sizeof want,
                          primary ? "0x%02x;0x%02x;;0x%02x;;%d;%d;" : "0x%02x;;0x%02x;;0x%02x;%d;%d;", ctrl,
                          f[6], f[8], f[10], f[11]);
            seen.push_back(std::to_string(f[6]) + "/" + std::to_string(f[8]));
        } else {
            std::snprintf(want, sizeof want, "0x%02x;;;;;;;", ctrl);
        }
        EXPECT_EQ(lines[i], want);
    }
    for (const char* w : {"5/4", "6/8", "7/9", "1/9", "8/10", "20/20", "1/20", "9/2"}) {
        SCOPED_TRACE(w);
        EXPECT_NE(std::find(seen.begin(), seen.end(), w), seen.end());
    }
}
