// A second independent decoder and encoder cross-checks the ASDU codec:
// scapy's IEC 104 layers (through tests/iec/iec104_peer.py) read every type
// the engine sends, framed as I-format APDUs by the test, and build every
// type the engine receives, which the engine must decode to the values scapy
// was given. Expectations are written from the standard's field names, never
// from the encoder under test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qv/qv_time.h"
#include "tests/iec/iec_test_support.h"
#include "tests/iec/iec_tools.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;
using iec_test::value;

namespace {

// 2024-03-01 12:34:56.789 UTC, and the reception time a few seconds later.
const long long k_t = 1709296496789LL;
const long long k_now = k_t + 3211;
const char* const k_cp24 = "sec_milli=56789,minutes=34";
const char* const k_cp56 = "sec_milli=56789,minutes=34,hours=12,day_of_month=1,month=3,year=24";

class IecScapy : public ::testing::Test {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "no host tools under emulation";
        if (!iec_test::have_scapy()) GTEST_SKIP() << "Debian's python3-scapy is missing";
    }

    // scapy's brief reading of each APDU, one line each.
    std::vector<std::string> scapy_reads(const std::vector<std::string>& apdus) {
        std::string text;
        for (const std::string& a : apdus) text += a + "\n";
        tm_test::write_file(dir.file("apdus.txt"), text);
        return iec_test::lines_of(iec_test::run_peer("decode --brief " + dir.file("apdus.txt")));
    }
    // The ASDUs (without APCI) scapy builds from the JSON specifications.
    std::vector<std::vector<uint8_t>> scapy_builds(const std::vector<std::string>& specs) {
        std::string text;
        for (const std::string& s : specs) text += s + "\n";
        tm_test::write_file(dir.file("specs.txt"), text);
        std::vector<std::vector<uint8_t>> out;
        for (const std::string& l :
             iec_test::lines_of(iec_test::run_peer("build " + dir.file("specs.txt")))) {
            std::vector<uint8_t> b = tm_test::bytes(l);
            out.emplace_back(b.size() > 6 ? b.begin() + 6 : b.end(), b.end());
        }
        return out;
    }

    tm_test::temp_dir dir;
    tm_test::tz_guard utc{"UTC"};
    tm_test::moved_clock clock{k_now};
};

// Per kind: two values and what scapy must show of their elements.
struct monitor_case {
    int kind;
    t_iec_value a, b;
    const char* a_fields;
    const char* b_fields;
};

const monitor_case k_monitor[] = {
    {1, value(100, 1, aIV, k_t), value(101, 0, aSB | aBL, k_t), "iv=1,spi_value=1", "sb=1,bl=1"},
    {2, value(100, 1, aNT, k_t), value(101, 1, aUNC | aIV, k_t), "nt=1,dpi_value=2", "iv=1,dpi_value=3"},
    {3, value(100, -1, aOV, k_t), value(101, 63, aIV, k_t), "value=-1,ov=1", "value=63,iv=1"},
    {4, value(100, -32768, 0, k_t), value(101, 12345, aBL, k_t), "normed_value=-32768",
     "normed_value=12345,bl=1"},
    {5, value(100, 40000.7, 0, k_t), value(101, -7, aIV | aOV, k_t), "scaled_value=-25536",
     "scaled_value=-7,iv=1,ov=1"},
    {6, value(100, 2.5, 0, k_t), value(101, -0.125, aNT, k_t), "scaled_value=2.5",
     "scaled_value=-0.125,nt=1"},
    {7, value(100, 123456, 5u << 17 | aOV | aIV, k_t), value(101, -1, 0x10000, k_t),
     "counter_value=123456,iv=1,cy=1,sq=5", "counter_value=-1,ca=1"},
};

std::string with_tag(const std::string& fields, const char* tag) {
    if (!tag) return fields;
    return fields.empty() ? tag : fields + "," + tag;
}

}  // namespace

TEST_F(IecScapy, ScapyReadsEveryTypeTheEngineSends) {
    struct row {
        std::string asdu;
        std::string expected;
    };
    std::vector<row> rows;
    for (int cp56 = 0; cp56 <= 1; ++cp56) {
        qvtm_ASDU_par p = iec_test::par104();
        p.cp56 = static_cast<uint8_t>(cp56);
        iec_test::test_asdu e(p);
        for (const monitor_case& m : k_monitor) {
            for (int with_time = 0; with_time <= 1; ++with_time) {
                if (!with_time && cp56) continue;
                const char* tag = !with_time ? nullptr : cp56 ? k_cp56 : k_cp24;
                static const int k_types[8][3] = {{0, 0, 0},   {1, 2, 30},   {3, 4, 31},   {5, 6, 32},
                                                  {9, 10, 34}, {11, 12, 35}, {13, 14, 36}, {15, 16, 37}};
                const int type = k_types[m.kind][!with_time ? 0 : cp56 ? 2 : 1];
                for (uint8_t sq = 0; sq <= 1; ++sq) {
                    t_iec_out_data d;
                    t_iec_out_data::t_group& g =
                        d.add_group(1, static_cast<uint8_t>(m.kind), 20, static_cast<uint8_t>(with_time), sq);
                    g.values = {m.a, m.b};
                    g.count = 2;
                    rows.push_back({e.sent(e.send_data(d)), std::to_string(type) + "/20/1" +
                                                                (sq ? " sq" : "") + " 100[" +
                                                                with_tag(m.a_fields, tag) + "] 101[" +
                                                                with_tag(m.b_fields, tag) + "]"});
                }
            }
        }
        if (cp56) continue;
        struct command_case {
            uint8_t kind;
            double v;
            uint8_t with_time;
            const char* select;   // scapy's fields with S/E = 1
            const char* execute;  // and with S/E = 0
        };
        const command_case commands[] = {
            {1, 1, 0, "s_or_e=1,scs=1", "scs=1"},
            {2, 0, 0, "s_or_e=1,dcs=1", "dcs=1"},
            {3, 1, 0, "s_or_e=1,rcs=2", "rcs=2"},
            {4, -1000, 0, "normed_value=-1000,action=1", "normed_value=-1000"},
            {5, 300, 0, "scaled_value=300,action=1", "scaled_value=300"},
            {6, 0.75, 0, "scaled_value=0.75,action=1", "scaled_value=0.75"},
            {1, 0, 1, "s_or_e=1", ""},
            {2, 1, 1, "s_or_e=1,dcs=2", "dcs=2"},
        };
        for (const command_case& cc : commands) {
            for (uint8_t select = 0; select <= 1; ++select) {
                t_iec_command c;
                c.kind = cc.kind;
                c.addr = 300 + cc.kind;
                c.value = cc.v;
                c.select = select;
                c.cause = 6;
                c.ca = 1;
                c.with_time = cc.with_time;
                c.tag = qvtm_ASDU::encode_time(k_t, 0);
                const int type = cc.with_time ? 57 + cc.kind : 44 + cc.kind;
                rows.push_back(
                    {e.sent(e.send_command(c)),
                     std::to_string(type) + "/6/1 " + std::to_string(c.addr) + "[" +
                         with_tag(select ? cc.select : cc.execute, cc.with_time ? k_cp56 : nullptr) + "]"});
            }
        }
        rows.push_back({e.sent(e.send_end_of_init(1, 2)), "70/4/1 0[coi=2]"});
        rows.push_back({e.sent(e.send_interrogation(1, 7, 20)), "100/7/1 0[qoi=20]"});
        rows.push_back({e.sent(e.send_interrogation(1, 10, 23)), "100/10/1 0[qoi=23]"});
        rows.push_back({e.sent(e.send_counter_interrogation(1, 6, 5)), "101/6/1 0[rqt=5]"});
        rows.push_back({e.sent(e.send_clock(1, 6, k_t, 0)), std::string("103/6/1 0[") + k_cp56 + "]"});
        qvtm_ASDU_par::in_par par;
        par.addr = 5;
        par.value = 1000;
        par.qpm = 1;
        par.type = 110;
        rows.push_back({e.sent(e.send_parameter(1, par)), "110/6/1 5[normed_value=1000,kpa=1]"});
        par.type = 111;
        rows.push_back({e.sent(e.send_parameter(1, par)), "111/6/1 5[scaled_value=1000,kpa=1]"});
        par.type = 112;
        rows.push_back({e.sent(e.send_parameter(1, par)), "112/6/1 5[scaled_value=1000.0,kpa=1]"});
    }
    std::vector<std::string> apdus;
    for (size_t i = 0; i < rows.size(); ++i)
        apdus.push_back(iec_test::i_frame(static_cast<uint16_t>(2 * i), 0, rows[i].asdu));
    const std::vector<std::string> read = scapy_reads(apdus);
    ASSERT_EQ(read.size(), rows.size()) << "scapy read nothing";
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].asdu);
        EXPECT_EQ(read[i], rows[i].expected);
    }
}

namespace {

// What the engine reported for one received ASDU, in words: per value
// "addr=value/flags(hex)@t" (the tag's time), "@now" (the reception time) or
// "@<ms>"; per command "S"/"E" addr=value kind.
std::string reported(const iec_test::fake_input& in, const iec_test::fake_output& out) {
    std::string s;
    char buf[96];
    for (const iec_test::values_call& c : in.calls) {
        s += std::to_string(c.kind) + "/" + std::to_string(c.ca) + ":";
        for (const t_iec_value& v : c.values) {
            const std::string at = v.v.time == k_t     ? "t"
                                   : v.v.time == k_now ? "now"
                                                       : std::to_string(v.v.time);
            std::snprintf(buf, sizeof buf, " %d=%g/%X@%s", v.addr, v.v.value, v.v.flags, at.c_str());
            s += buf;
        }
    }
    for (const iec_test::command_call& c : out.commands) {
        std::snprintf(buf, sizeof buf, "%s %d=%g kind %d%s", c.select ? "S" : "E", c.value.addr,
                      c.value.v.value, c.kind, c.value.v.time == k_t ? " @t" : "");
        s += buf;
    }
    return s;
}

struct received_case {
    const char* spec;      // scapy's ASDU, the JSON of iec104_peer.build
    const char* expected;  // reported()
};

}  // namespace

TEST_F(IecScapy, TheEngineDecodesWhatScapyBuilds) {
    const std::string cp24 = R"("sec_milli":56789,"minutes":34)";
    const std::string cp56 = cp24 + R"(,"hours":12,"day_of_month":1,"month":3,"year":24)";
    // Per kind: scapy's element fields of two objects and what the engine
    // must report of them; each runs untagged, with CP24 and with CP56.
    struct kind_case {
        const char* names[3];
        const char* a;
        const char* b;
        const char* a_seen;
        const char* b_seen;
    };
    const kind_case kinds[] = {
        {{"M_SP_NA_1", "M_SP_TA_1", "M_SP_TB_1"},
         R"("spi_value":1,"iv":1)",
         R"("nt":1,"bl":1)",
         "1/80",
         "0/50"},
        {{"M_DP_NA_1", "M_DP_TA_1", "M_DP_TB_1"},
         R"("dpi_value":2,"sb":1)",
         R"("dpi_value":3)",
         "1/20",
         "1/2"},
        {{"M_ST_NA_1", "M_ST_TA_1", "M_ST_TB_1"},
         R"("value":-64,"ov":1)",
         R"("value":-1,"iv":1)",
         "-64/1",
         "-1/80"},
        {{"M_ME_NA_1", "M_ME_TA_1", "M_ME_TD_1"},
         R"("normed_value":-32768)",
         R"("normed_value":100,"nt":1)",
         "-32768/0",
         "100/40"},
        {{"M_ME_NB_1", "M_ME_TB_1", "M_ME_TE_1"},
         R"("scaled_value":32767,"bl":1)",
         R"("scaled_value":-5)",
         "32767/10",
         "-5/0"},
        {{"M_ME_NC_1", "M_ME_TC_1", "M_ME_TF_1"},
         R"("scaled_value":-2.5)",
         R"("scaled_value":0.25,"iv":1)",
         "-2.5/0",
         "0.25/80"},
        {{"M_IT_NA_1", "M_IT_TA_1", "M_IT_TB_1"},
         R"("counter_value":123456,"sq":5,"cy":1,"iv":1)",
         R"("counter_value":-1,"ca":1)",
         "123456/A0081",
         "-1/10000"},
    };
    std::vector<std::string> specs, expected;
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        const kind_case& kc = kinds[k];
        for (int tag = 0; tag < 3; ++tag) {
            const std::string t = tag == 0 ? "" : "," + (tag == 1 ? cp24 : cp56);
            const char* at = tag == 0 ? "@now" : "@t";
            specs.push_back(std::string(R"({"type":")") + kc.names[tag] +
                            R"(","cot":3,"objects":[{"ioa":10,)" + kc.a + t + R"(},{"ioa":11,)" + kc.b + t +
                            "}]}");
            expected.push_back(std::to_string(k + 1) + "/1: 10=" + kc.a_seen + at + " 11=" + kc.b_seen + at);
        }
    }
    // A sequence of objects (SQ = 1) and a common address of two octets.
    specs.push_back(
        R"({"type":"M_ME_NB_1","sq":1,"cot":20,"ca":1,"objects":[{"ioa":70000,"scaled_value":1},{"ioa":70001,"scaled_value":2},{"ioa":70002,"scaled_value":3}]})");
    expected.push_back("5/1: 70000=1/0@now 70001=2/0@now 70002=3/0@now");
    // Commands: every received command type, select and execute.
    const received_case commands[] = {
        {R"({"type":"C_SC_NA_1","cot":6,"objects":[{"ioa":301,"scs":1,"s_or_e":1}]})", "S 301=1 kind 1"},
        {R"({"type":"C_SC_NA_1","cot":6,"objects":[{"ioa":301,"scs":0}]})", "E 301=0 kind 1"},
        {R"({"type":"C_DC_NA_1","cot":6,"objects":[{"ioa":302,"dcs":2,"s_or_e":1}]})", "S 302=1 kind 2"},
        {R"({"type":"C_DC_NA_1","cot":6,"objects":[{"ioa":302,"dcs":1}]})", "E 302=0 kind 2"},
        {R"({"type":"C_RC_NA_1","cot":6,"objects":[{"ioa":303,"rcs":1}]})", "E 303=0 kind 3"},
        {R"({"type":"C_SE_NA_1","cot":6,"objects":[{"ioa":304,"normed_value":-1000,"action":1}]})",
         "S 304=-1000 kind 4"},
        {R"({"type":"C_SE_NB_1","cot":6,"objects":[{"ioa":305,"scaled_value":300}]})", "E 305=300 kind 5"},
        {R"({"type":"C_SE_NC_1","cot":6,"objects":[{"ioa":306,"scaled_value":0.75}]})", "E 306=0.75 kind 6"},
    };
    for (const received_case& c : commands) {
        specs.push_back(c.spec);
        expected.push_back(c.expected);
    }
    for (const char* type : {"C_SC_TA_1", "C_DC_TA_1"}) {
        const bool dc = type[2] == 'D';
        specs.push_back(std::string(R"({"type":")") + type + R"(","cot":6,"objects":[{"ioa":307,)" +
                        (dc ? R"("dcs":2)" : R"("scs":1)") + R"(,"s_or_e":1,)" + cp56 + "}]}");
        expected.push_back(dc ? "S 307=1 kind 2 @t" : "S 307=1 kind 1 @t");
    }
    const std::vector<std::vector<uint8_t>> asdus = scapy_builds(specs);
    ASSERT_EQ(asdus.size(), specs.size()) << "scapy built nothing";
    for (size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(specs[i]);
        iec_test::fake_input in;
        iec_test::fake_output out;
        qvtm_ASDU_par p = iec_test::par104();
        p.in[1].ca = 1;
        p.input = &in;
        p.out[1].ca = 1;
        p.output = &out;
        iec_test::test_asdu e(p);
        e.receive(asdus[i]);
        EXPECT_EQ(e.rejected(), 0);
        EXPECT_EQ(reported(in, out), expected[i]);
    }
}

TEST_F(IecScapy, TheEngineAnswersScapysStationRequests) {
    // Interrogation, counter interrogation and clock synchronisation from
    // scapy's control centre: each is confirmed with cause 7 by the engine.
    const std::vector<std::string> specs = {
        R"({"type":"C_IC_NA_1","cot":6,"objects":[{"ioa":0,"qoi":20}]})",
        R"({"type":"C_CI_NA_1","cot":6,"objects":[{"ioa":0,"rqt":5}]})",
        R"({"type":"C_CS_NA_1","cot":6,"objects":[{"ioa":0,"sec_milli":56789,"minutes":34,"hours":12,"day_of_month":1,"month":3,"year":24}]})",
    };
    const char* const confirmations[] = {"100/7/1", "101/7/1", "103/7/1"};
    const std::vector<std::vector<uint8_t>> asdus = scapy_builds(specs);
    ASSERT_EQ(asdus.size(), specs.size()) << "scapy built nothing";
    for (size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(specs[i]);
        iec_test::fake_output out;
        qvtm_ASDU_par p = iec_test::par104();
        p.out[1].ca = 1;
        p.output = &out;
        p.dtget = 1;
        iec_test::test_asdu e(p);
        e.receive(asdus[i]);
        EXPECT_EQ(e.rejected(), 0);
        // The end of initialisation goes first.
        EXPECT_EQ(iec_test::summary(e.sent_bytes(e.build_asdu(0, 0))), "70/4/1");
        EXPECT_EQ(iec_test::summary(e.sent_bytes(e.build_asdu(0, 0))), confirmations[i]);
        if (i == 2) {
            ASSERT_EQ(out.clocks.size(), 1u);
            EXPECT_EQ(out.clocks[0], k_t);
        }
    }
}
