// The ASDU codec on byte buffers: golden ASDUs written from the IEC
// 60870-5-101/104 encodings both ways, a round trip over every type, every
// truncation rejected, one row per reject rule, time tags under fixed zones,
// and the limits of one ASDU.
#include "iec/qvtm_asdu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv_exception.h"
#include "qv/qv_log.h"
#include "qv/qv_time.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;
using iec_test::fake_input;
using iec_test::fake_output;
using iec_test::test_asdu;
using iec_test::value;
using tm_test::bytes;
using tm_test::hex;

namespace {

// 2024-03-01 00:00:00 UTC.
const long long k_day = 1709251200000LL;
// The tag "92 3B 1E 0C 01 03 18": 2024-03-01 12:30:15.250 in the peer's zone.
const long long k_tag = k_day + 12 * 3600000LL + 30 * 60000LL + 15250;
const char k_tag_hex[] = "92 3B 1E 0C 01 03 18";
// Reception times in these tests.
const long long k_recv = k_day + 13 * 3600000LL;
const long long R = -1;  // expected time: the reception time

using zone = tm_test::tz_guard;

class Asdu : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0)); }
    void TearDown() override {
        engine_.reset();
        log_.close();
    }
    // An engine over the block, with the fake input (and output when asked).
    test_asdu& make(qvtm_ASDU_par p, bool with_output = false) {
        p.log = &log_;
        p.input = &in_;
        if (p.in.empty()) p.in[1].ca = 1;
        if (with_output) {
            p.output = &out_;
            if (p.out.empty()) p.out[1].ca = 1;
        }
        engine_.reset();
        engine_.reset(new test_asdu(p));
        return *engine_;
    }
    std::string log_text() { return tm_test::read_file(dir_.file("iec.log")); }

    tm_test::temp_dir dir_;
    zone utc_{"UTC"};
    tm_test::moved_clock clock_{k_recv};
    qv_log log_;
    fake_input in_;
    fake_output out_;
    std::unique_ptr<test_asdu> engine_;
};

struct expected_value {
    int addr;
    double value;
    uint32_t flags;
    long long time;  // R: the reception time
};

void expect_values(const iec_test::values_call& c, const std::vector<expected_value>& want) {
    ASSERT_EQ(c.values.size(), want.size());
    auto it = c.values.begin();
    for (const expected_value& w : want) {
        EXPECT_EQ(it->addr, w.addr);
        EXPECT_EQ(it->v.value, w.value) << "address " << w.addr;
        EXPECT_EQ(it->v.flags, w.flags) << "address " << w.addr;
        EXPECT_EQ(it->v.time, w.time == R ? k_recv : w.time) << "address " << w.addr;
        ++it;
    }
}

qvtm_ASDU_par lengths(uint16_t ca, uint16_t cause, uint16_t addr) {
    qvtm_ASDU_par p = iec_test::par104();
    p.ca_len = ca;
    p.cause_len = cause;
    p.addr_len = addr;
    return p;
}

}  // namespace

// Every received monitor type becomes (kind, common address, values with
// their flags and times).
TEST_F(Asdu, ReceivedGoldenAsdus) {
    const std::string tag = k_tag_hex;
    struct row {
        const char* name;
        qvtm_ASDU_par par;
        std::string asdu;
        int kind;
        uint16_t ca;
        std::vector<expected_value> values;
    };
    const std::vector<row> rows = {
        {"M_SP_NA_1 SQ=1, three objects, 3-octet address",
         lengths(2, 2, 3),
         "01 83 03 00 01 00 0A 00 00 01 90 E1",
         1,
         1,
         {{10, 1, 0, R}, {11, 0, 0x90, R}, {12, 1, 0xE0, R}}},
        {"M_DP_TB_1 DPI 0 and 3, 2-octet address and cause, IV and weekday ignored",
         lengths(2, 2, 3),
         "1F 02 03 00 05 00 64 00 00 00 92 3B 9E 0C A1 03 18 65 00 00 43 " + tag,
         2,
         5,
         {{100, 0, aUNC, k_tag}, {101, 1, 0x40 | aUNC, k_tag}}},
        {"M_DP_NA_1 DPI 1 and 2",
         lengths(2, 2, 3),
         "03 02 03 00 01 00 01 00 00 01 02 00 00 92",
         2,
         1,
         {{1, 0, 0, R}, {2, 1, 0x90, R}}},
        {"M_ST_NA_1 step 0x7F is -1, 0x40 -64 (transient bit dropped)",
         lengths(2, 2, 3),
         "05 02 03 00 01 00 01 00 00 7F 00 02 00 00 C0 01",
         3,
         1,
         {{1, -1, 0, R}, {2, -64, aOV, R}}},
        {"M_ME_NA_1 normalized stays an integer",
         lengths(2, 2, 3),
         "09 01 01 00 01 00 02 00 00 00 C0 10",
         4,
         1,
         {{2, -16384, 0x10, R}}},
        {"M_ME_NB_1 scaled, cause 20",
         lengths(2, 2, 3),
         "0B 01 14 00 01 00 03 00 00 E8 03 40",
         5,
         1,
         {{3, 1000, 0x40, R}}},
        {"M_ME_NC_1 short float",
         lengths(2, 2, 3),
         "0D 01 03 00 01 00 10 27 00 00 00 C0 3F 00",
         6,
         1,
         {{10000, 1.5, 0, R}}},
        {"M_ME_TF_1 short float with CP56",
         lengths(2, 2, 3),
         "24 01 03 00 01 00 11 27 00 00 00 20 C1 81 " + tag,
         6,
         1,
         {{10001, -10, 0x81, k_tag}}},
        {"M_IT_NA_1 sequence 5, CY and IV",
         lengths(2, 2, 3),
         "0F 01 25 00 01 00 01 00 00 39 30 00 00 A5",
         7,
         1,
         {{1, 12345, 5u << 17 | aOV | aIV, R}}},
        {"M_IT_TB_1 CA with CP56",
         lengths(2, 2, 3),
         "25 01 25 00 01 00 02 00 00 FF FF FF FF 45 " + tag,
         7,
         1,
         {{2, -1, 5u << 17 | 0x10000, k_tag}}},
        {"M_SP_TB_1 with 1-octet common address and cause, 2-octet address",
         lengths(1, 1, 2),
         "1E 01 03 07 0A 00 01 " + tag,
         1,
         7,
         {{10, 1, 0, k_tag}}},
        {"private 143: normalized values with one shared CP56 before the last byte",
         lengths(2, 2, 3),
         "8F 02 03 00 01 00 14 00 00 10 00 00 20 00 10 " + tag + " FF",
         4,
         1,
         {{20, 16, 0, k_tag}, {21, 32, 0x10, k_tag}}},
        {"private 143 with year 0: completed as CP24",
         lengths(2, 2, 3),
         "8F 01 03 00 01 00 14 00 00 10 00 00 92 3B 1E 0C 01 03 00 FF",
         4,
         1,
         {{20, 16, 0, k_tag}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        in_.calls.clear();
        test_asdu& e = make(r.par);
        e.receive(r.asdu);
        EXPECT_EQ(e.rejected(), 0);
        ASSERT_EQ(in_.calls.size(), 1u);
        EXPECT_EQ(in_.calls[0].kind, r.kind);
        EXPECT_EQ(in_.calls[0].ca, r.ca);
        expect_values(in_.calls[0], r.values);
    }
}

// Monitor data the output hands over, byte for byte.
TEST_F(Asdu, SentGoldenMonitorAsdus) {
    struct row {
        const char* name;
        uint8_t cp56;
        uint16_t ca;
        uint8_t kind;
        uint8_t with_time;
        uint8_t sq;
        uint16_t cause;
        std::vector<t_iec_value> values;
        const char* asdu;
    };
    const std::vector<row> rows = {
        {"M_SP_NA_1 SQ=1",
         1,
         1,
         1,
         0,
         1,
         3,
         {value(10, 1), value(11, 0, 0x90), value(12, 5, 0xE0 | aUNC)},
         "01 83 03 00 01 00 0A 00 00 01 90 E1"},
        {"M_DP_TB_1 with aUNC as DPI 0 and 3",
         1,
         5,
         2,
         1,
         0,
         3,
         {value(100, 0, aUNC, k_tag), value(101, 1, 0x40 | aUNC, k_tag)},
         "1F 02 03 00 05 00 64 00 00 00 92 3B 1E 0C 01 03 18 65 00 00 43 92 3B 1E 0C 01 03 18"},
        {"M_DP_NA_1 without aUNC as DPI 1 and 2",
         1,
         1,
         2,
         0,
         0,
         20,
         {value(1, 0), value(2, 1, 0x90)},
         "03 02 14 00 01 00 01 00 00 01 02 00 00 92"},
        {"M_ST_NA_1 -1 is 0x7F", 1, 1, 3, 0, 0, 3, {value(1, -1, aOV)}, "05 01 03 00 01 00 01 00 00 7F 01"},
        {"M_ME_NA_1 40000.7 cut to -25536",
         1,
         1,
         4,
         0,
         0,
         3,
         {value(2, 40000.7)},
         "09 01 03 00 01 00 02 00 00 40 9C 00"},
        {"M_ME_NB_1 NaN is 0, 1e12 clamps first",
         1,
         1,
         5,
         0,
         0,
         3,
         {value(3, NAN), value(4, 1e12)},
         "0B 02 03 00 01 00 03 00 00 00 00 00 04 00 00 FF FF 00"},
        {"M_ME_TB_1 CP24 when cp56 is off",
         0,
         1,
         5,
         1,
         0,
         3,
         {value(3, -2, 0x80, k_tag)},
         "0C 01 03 00 01 00 03 00 00 FE FF 80 92 3B 1E"},
        {"M_ME_TF_1 short float with CP56",
         1,
         1,
         6,
         1,
         0,
         3,
         {value(10001, -10, 0x81, k_tag)},
         "24 01 03 00 01 00 11 27 00 00 00 20 C1 81 92 3B 1E 0C 01 03 18"},
        {"M_IT_NA_1 flags back to the same sequence byte",
         1,
         1,
         7,
         0,
         0,
         37,
         {value(1, 12345, 5u << 17 | aOV | aIV)},
         "0F 01 25 00 01 00 01 00 00 39 30 00 00 A5"},
        {"M_IT_TB_1 with CA",
         1,
         1,
         7,
         1,
         0,
         3,
         {value(2, -1, 5u << 17 | 0x10000, k_tag)},
         "25 01 03 00 01 00 02 00 00 FF FF FF FF 45 92 3B 1E 0C 01 03 18"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        qvtm_ASDU_par p = iec_test::par104();
        p.cp56 = r.cp56;
        test_asdu& e = make(p);
        t_iec_out_data d;
        t_iec_out_data::t_group& g = d.add_group(r.ca, r.kind, r.cause, r.with_time, r.sq);
        for (const auto& v : r.values) g.values.push_back(v);
        g.count = static_cast<int>(g.values.size());
        EXPECT_EQ(e.sent(e.send_data(d)), r.asdu);
        EXPECT_TRUE(d.empty()) << "what was sent leaves the record";
    }
}

// Commands in both S/E forms and the system types, byte for byte.
TEST_F(Asdu, SentGoldenCommandsAndSystemAsdus) {
    test_asdu& e = make(iec_test::par104());
    auto cmd = [](uint8_t kind, int addr, double v, uint8_t select, uint8_t with_time = 0) {
        t_iec_command c;
        c.kind = kind;
        c.addr = addr;
        c.value = v;
        c.select = select;
        c.cause = 6;
        c.ca = 1;
        c.with_time = with_time;
        const std::vector<uint8_t> t = bytes(k_tag_hex);
        std::copy(t.begin(), t.end(), c.tag.b);
        return c;
    };
    struct row {
        const char* name;
        t_iec_command c;
        const char* asdu;
    };
    const std::vector<row> rows = {
        {"C_SC_NA_1 select ON", cmd(1, 10, 1, 1), "2D 01 06 00 01 00 0A 00 00 81"},
        {"C_SC_NA_1 execute OFF", cmd(1, 10, 0, 0), "2D 01 06 00 01 00 0A 00 00 00"},
        {"C_DC_NA_1 select ON", cmd(2, 11, 1, 1), "2E 01 06 00 01 00 0B 00 00 82"},
        {"C_DC_NA_1 execute OFF", cmd(2, 11, 0, 0), "2E 01 06 00 01 00 0B 00 00 01"},
        {"C_RC_NA_1 select higher", cmd(3, 12, 1, 1), "2F 01 06 00 01 00 0C 00 00 82"},
        {"C_RC_NA_1 execute lower", cmd(3, 12, 0, 0), "2F 01 06 00 01 00 0C 00 00 01"},
        {"C_SE_NA_1 select 1000", cmd(4, 13, 1000, 1), "30 01 06 00 01 00 0D 00 00 E8 03 80"},
        {"C_SE_NA_1 execute -2", cmd(4, 13, -2, 0), "30 01 06 00 01 00 0D 00 00 FE FF 00"},
        {"C_SE_NB_1 select 40000.7", cmd(5, 13, 40000.7, 1), "31 01 06 00 01 00 0D 00 00 40 9C 80"},
        {"C_SE_NB_1 execute 7", cmd(5, 13, 7, 0), "31 01 06 00 01 00 0D 00 00 07 00 00"},
        {"C_SE_NC_1 select 2.5", cmd(6, 14, 2.5, 1), "32 01 06 00 01 00 0E 00 00 00 00 20 40 80"},
        {"C_SE_NC_1 execute -10", cmd(6, 14, -10, 0), "32 01 06 00 01 00 0E 00 00 00 00 20 C1 00"},
        {"C_SC_TA_1 select ON", cmd(1, 15, 1, 1, 1), "3A 01 06 00 01 00 0F 00 00 81 92 3B 1E 0C 01 03 18"},
        {"C_SC_TA_1 execute ON", cmd(1, 15, 1, 0, 1), "3A 01 06 00 01 00 0F 00 00 01 92 3B 1E 0C 01 03 18"},
        {"C_DC_TA_1 select ON", cmd(2, 16, 1, 1, 1), "3B 01 06 00 01 00 10 00 00 82 92 3B 1E 0C 01 03 18"},
        {"C_DC_TA_1 execute OFF", cmd(2, 16, 0, 0, 1), "3B 01 06 00 01 00 10 00 00 01 92 3B 1E 0C 01 03 18"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(e.sent(e.send_command(r.c)), r.asdu);
    }
    EXPECT_EQ(e.sent(e.send_end_of_init(1, 0)), "46 01 04 00 01 00 00 00 00 00");
    EXPECT_EQ(e.sent(e.send_interrogation(1, 6, 20)), "64 01 06 00 01 00 00 00 00 14");
    EXPECT_EQ(e.sent(e.send_interrogation(0xFFFF, 6, 21)), "64 01 06 00 FF FF 00 00 00 15");
    EXPECT_EQ(e.sent(e.send_counter_interrogation(1, 6, 5)), "65 01 06 00 01 00 00 00 00 05");
    EXPECT_EQ(e.sent(e.send_clock(1, 6, k_tag, 0)), "67 01 06 00 01 00 00 00 00 92 3B 1E 0C 01 03 18");
    qvtm_ASDU_par::in_par p;
    p.addr = 5;
    p.value = 1000;
    p.qpm = 1;
    p.type = 110;
    EXPECT_EQ(e.sent(e.send_parameter(1, p)), "6E 01 06 00 01 00 05 00 00 E8 03 01");
    p.type = 111;
    EXPECT_EQ(e.sent(e.send_parameter(1, p)), "6F 01 06 00 01 00 05 00 00 E8 03 01");
    p.type = 112;
    p.value = 2.5f;
    EXPECT_EQ(e.sent(e.send_parameter(1, p)), "70 01 06 00 01 00 05 00 00 00 00 20 40 01");
}

// Every kind with every time tag, sequence form and field length survives
// the way out and back as the protocol can carry it.
TEST_F(Asdu, EveryTypeRoundTrips) {
    const std::vector<std::vector<t_iec_value>> samples = {
        {},
        {value(1, 1, 0xF0), value(2, 0, 0x10), value(3, 1, 0)},
        {value(1, 1, 0x80), value(2, 0, aUNC), value(3, 1, aUNC | 0x20), value(4, 0, 0)},
        {value(1, -64, 0xF1), value(2, 63, 0), value(3, -1, aOV)},
        {value(1, -32768, 0x01), value(2, 32767, 0xF0), value(3, 0, 0)},
        {value(1, -5, 0x80), value(2, 1234, 0x21)},
        {value(1, 0.1, 0x81), value(2, -1e30, 0), value(3, 3.5, 0x40)},
        {value(1, -2147483648.0, 31u << 17 | aIV), value(2, 7, 0x10000 | aOV), value(3, 0, 0)},
    };
    for (uint16_t ca_len = 1; ca_len <= 2; ++ca_len)
        for (uint16_t addr_len = 1; addr_len <= 3; ++addr_len)
            for (int kind = 1; kind <= 7; ++kind)
                for (int tag = 0; tag < 3; ++tag)
                    for (uint8_t sq = 0; sq <= 1; ++sq) {
                        SCOPED_TRACE(::testing::Message()
                                     << "kind " << kind << " tag " << tag << " sq " << int(sq) << " ca "
                                     << ca_len << " addr " << addr_len);
                        qvtm_ASDU_par p = lengths(ca_len, ca_len, addr_len);
                        p.cp56 = tag == 2;
                        test_asdu& e = make(p);
                        t_iec_out_data d;
                        t_iec_out_data::t_group& g =
                            d.add_group(1, static_cast<uint8_t>(kind), 3, tag != 0, sq);
                        long long t = k_recv - 1234567;
                        for (t_iec_value v : samples[static_cast<size_t>(kind)]) {
                            v.v.time = t;
                            g.values.push_back(v);
                        }
                        const std::vector<t_iec_value> sent(g.values.begin(), g.values.end());
                        const std::vector<uint8_t> a = e.sent_bytes(e.send_data(d));
                        in_.calls.clear();
                        e.receive(a);
                        ASSERT_EQ(in_.calls.size(), 1u);
                        EXPECT_EQ(in_.calls[0].kind, kind);
                        auto it = in_.calls[0].values.begin();
                        ASSERT_EQ(in_.calls[0].values.size(), sent.size());
                        for (const t_iec_value& v : sent) {
                            uint32_t flags = v.v.flags & 0xF1;
                            if (kind <= 2) flags = v.v.flags & (0xF0 | (kind == 2 ? aUNC : 0));
                            if (kind == 7) flags = v.v.flags & (0x1Fu << 17 | aOV | 0x10000 | aIV);
                            EXPECT_EQ(it->addr, v.addr);
                            EXPECT_EQ(it->v.value, qvtm_ASDU::shape_out(kind, v.v.value));
                            EXPECT_EQ(it->v.flags, flags);
                            EXPECT_EQ(it->v.time, tag == 0 ? k_recv : t);
                            ++it;
                        }
                    }
}

// A cut ASDU is never decoded: whatever its length, nothing reaches the
// input, and the rejection is counted. (The private type 143 announces no
// length of its own; its cuts below the tag are in the reject rules.)
TEST_F(Asdu, EveryTruncationIsRejected) {
    const std::vector<std::string> asdus = {
        "01 83 03 00 01 00 0A 00 00 01 90 E1",
        "1F 02 03 00 05 00 64 00 00 00 92 3B 9E 0C A1 03 18 65 00 00 43 92 3B 1E 0C 01 03 18",
        "05 02 03 00 01 00 01 00 00 7F 00 02 00 00 C0 01",
        "0D 01 03 00 01 00 10 27 00 00 00 C0 3F 00",
        "25 01 25 00 01 00 02 00 00 FF FF FF FF 45 92 3B 1E 0C 01 03 18",
        "46 01 04 00 01 00 00 00 00 00",
        "64 01 06 00 01 00 00 00 00 14",
        "65 01 06 00 01 00 00 00 00 05",
        "67 01 06 00 01 00 00 00 00 92 3B 1E 0C 01 03 18",
        "2D 01 06 00 01 00 0A 00 00 81",
        "6E 01 06 00 01 00 05 00 00 E8 03 01",
    };
    test_asdu& e = make(iec_test::par104());
    int rejected = 0;
    for (const std::string& a : asdus) {
        const std::vector<uint8_t> full = bytes(a);
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(::testing::Message() << a << " cut to " << n);
            in_.calls.clear();
            e.receive(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
            EXPECT_TRUE(in_.calls.empty());
            EXPECT_EQ(e.rejected(), ++rejected);
        }
    }
}

// One row per reject rule: the warning names the fault, nothing is reported.
TEST_F(Asdu, RejectRules) {
    struct row {
        const char* name;
        const char* asdu;
        const char* logged;
    };
    const row rows[] = {
        {"object count mismatch", "01 02 03 00 01 00 0A 00 00 01",
         "неверное количество объектов информации 1 (ожидается 2), проверьте длины"},
        {"unknown type", "C8 01 03 00 01 00 0A 00 00 01", " NOT SUPPORT"},
        {"shorter than the data unit identifier", "01 01 03 00 01",
         "ASDU короче идентификатора блока данных: 5 байт (нужно 6)"},
        {"SQ=1 without room for the base address", "0D 81 03 00 01 00 0A 00",
         "неверное количество объектов информации 0 (ожидается 1)"},
        {"143 too short for its tag", "8F 01 03 00 01 00 14 00 00 92 3B 1E 0C 01 03",
         "ASDU <143> короче, чем объявлено в заголовке"},
        {"interrogation without its qualifier", "64 01 06 00 01 00 00 00 00", "ASDU <100> короче"},
        {"parameter without its qualifier", "70 01 06 00 01 00 05 00 00 00 00 20 40", "ASDU <112> короче"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_asdu& e = make(iec_test::par104());
        in_.calls.clear();
        e.receive(r.asdu);
        EXPECT_TRUE(in_.calls.empty());
        EXPECT_EQ(e.rejected(), 1);
        EXPECT_NE(log_text().find(r.logged), std::string::npos) << log_text();
    }
}

// Trace texts of the header, causes, values and commands.
TEST_F(Asdu, TraceTexts) {
    test_asdu& e = make(iec_test::par104());
    EXPECT_EQ(e.receive("01 83 03 00 01 00 0A 00 00 01 90 E1"),
              "--> <1> SQ=1,ОБ=3,ASDU=1,ПР=3(СПОРАДИЧЕСКИ) [10: 1 q00] [11: 0 q90] [12: 1 qE0]");
    EXPECT_EQ(e.receive("1E 01 47 00 01 00 0A 00 00 01 " + std::string(k_tag_hex)),
              "--> <30> SQ=0,ОБ=1,ASDU=1,ПР=7(подтверждение активации)отрицательное подтверждение [10: 1 q00 "
              "CP56=2024.03.01 12:30:15.250]");
    EXPECT_EQ(e.receive("02 01 2D 00 01 00 0A 00 00 01 92 3B 1E"),
              "--> <2> SQ=0,ОБ=1,ASDU=1,ПР=45(неизвестная причина передачи) [10: 1 q00 CP24=30:15.250]");
    EXPECT_EQ(e.receive("0D 01 32 00 01 00 10 27 00 00 00 C0 3F 00"),
              "--> <13> SQ=0,ОБ=1,ASDU=1,ПР=50(частный диапазон) [10000: 1.5000 q00]");
    EXPECT_EQ(e.receive("0F 01 26 00 01 00 01 00 00 39 30 00 00 A5"),
              "--> <15> SQ=0,ОБ=1,ASDU=1,ПР=38(ответ на запрос группы счетчиков 1) [1: 12345 qA5]");
    EXPECT_EQ(e.receive("64 01 06 00 01 00 00 00 00 16"),
              "--> <100> SQ=0,ОБ=1,ASDU=1,ПР=6(активация) Опрос станции 22(опрос группы 2)");
    EXPECT_EQ(e.receive("65 01 06 00 01 00 00 00 00 45"),
              "--> <101> SQ=0,ОБ=1,ASDU=1,ПР=6(активация) общий запрос счетчиков (фиксация)");
    EXPECT_EQ(
        e.receive("46 01 04 00 01 00 00 00 00 82"),
        "--> <70> SQ=0,ОБ=1,ASDU=1,ПР=4(сообщение об инициализации) Конец инициализации "
        "ПРИ=2(удаленный возврат в исходное состояние-инициализация после изменения местных параметров)");
    EXPECT_EQ(e.receive("2D 01 06 00 01 00 0A 00 00 81"),
              "--> <45> SQ=0,ОБ=1,ASDU=1,ПР=6(активация) CMD [10: 81•••ON-select•••]");
    EXPECT_EQ(e.receive("32 01 08 00 01 00 0E 00 00 00 00 20 40 00"),
              "--> <50> SQ=0,ОБ=1,ASDU=1,ПР=8(деактивация) CMD set point F [14: 2.5•••EXECUTION•••]");
    EXPECT_EQ(
        e.receive("67 01 07 00 01 00 00 00 00 " + std::string(k_tag_hex)),
        "--> <103> SQ=0,ОБ=1,ASDU=1,ПР=7(подтверждение активации) время [CP56=2024.03.01 12:30:15.250]");
    EXPECT_EQ(e.receive("70 01 07 00 01 00 05 00 00 00 00 20 40 01"),
              "--> <112> SQ=0,ОБ=1,ASDU=1,ПР=7(подтверждение активации) [5: 2 q01]");
    e.begin_send();
    e.send_clock(1, 6, k_tag, 0);
    EXPECT_EQ(
        e.take_line(),
        "<== <103> SQ=0,ОБ=1,ASDU=1,ПР=6(активация) Синхронизация часов [CP56=2024.03.01 12:30:15.250] 0");
    EXPECT_EQ(qvtm_ASDU::cause_name_101(0x80 | 20), "20(ответ на опрос станции)");
    EXPECT_EQ(qvtm_ASDU::cause_name_101(24), "24(ответ на опрос группы 4)");
    EXPECT_EQ(qvtm_ASDU::cause_name_101(15), "15(резерв)");
    EXPECT_EQ(qvtm_ASDU::cause_name_101(43), "43(резерв)");
    EXPECT_EQ(qvtm_ASDU::cause_name_101(41), "41(ответ на запрос группы счетчиков 4)");
    EXPECT_EQ(qvtm_ASDU::cause_name_101(47), "47(неизвестный адрес объекта информации)");
}

// No trace is built while the dump is off.
TEST_F(Asdu, NoTraceWithoutDump) {
    qvtm_ASDU_par p = iec_test::par104();
    p.input = &in_;
    p.in[1].ca = 1;
    p.log = &log_;
    qvtm_ASDU quiet(6, p, 0);
    std::vector<uint8_t> a = bytes("01 83 03 00 01 00 0A 00 00 01 90 E1");
    std::copy(a.begin(), a.end(), quiet.in_buffer());
    quiet.receive_asdu(0, static_cast<int>(a.size()) - 1);
    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(log_text(), "");
}

// An ASDU index past the input area is a contract fault of the link engine.
TEST_F(Asdu, IndexPastTheInputAreaThrows) {
    test_asdu& e = make(iec_test::par104());
    EXPECT_THROW(e.receive_asdu(0, 300), qv_exception);
}

// CP24 is completed to the nearest instant around the reception time,
// across hour, day, month and year.
TEST_F(Asdu, Cp24Completion) {
    struct row {
        const char* name;
        long long recv;
        int minute;
        int ms;
        long long expected;
    };
    const long long dec31 = 1735603200000LL;  // 2024-12-31 00:00 UTC
    const row rows[] = {
        {"minute 59 at 10:00:30 is 09:59 of the same day", k_day + 10 * 3600000LL + 30000, 59, 1000,
         k_day + 9 * 3600000LL + 59 * 60000LL + 1000},
        {"minute 1 at 23:59:40 is 00:01 of the next day", k_day + 23 * 3600000LL + 59 * 60000LL + 40000, 1, 0,
         k_day + 24 * 3600000LL + 60000},
        {"minute 1 at 23:59:40 on 31 December is 1 January", dec31 + 23 * 3600000LL + 59 * 60000LL + 40000, 1,
         500, dec31 + 24 * 3600000LL + 60000 + 500},
        {"minute 29 at 29:59 stays in the hour", k_day + 5 * 3600000LL + 29 * 60000LL + 59000, 29, 0,
         k_day + 5 * 3600000LL + 29 * 60000LL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint8_t tag[3] = {static_cast<uint8_t>(r.ms & 0xFF), static_cast<uint8_t>(r.ms >> 8),
                                static_cast<uint8_t>(r.minute)};
        EXPECT_EQ(qvtm_ASDU::decode_time(tag, 3, 0, r.recv), r.expected);
    }
    // CP32 completes the day the same way: hour 23 at 00:10 is yesterday.
    const uint8_t cp32[4] = {0, 0, 5, 23};
    EXPECT_EQ(qvtm_ASDU::decode_time(cp32, 4, 0, k_day + 600000), k_day - 3600000LL + 5 * 60000LL);
}

// Zones: the peer's tags are UTC plus the configured zone, whatever the
// host's zone; a CP24 tag is completed in the peer's reckoning.
TEST_F(Asdu, ZonesBothWays) {
    const uint8_t noon[7] = {0, 0, 0, 12, 1, 3, 24};  // 2024-03-01 12:00:00.000
    {
        zone z("UTC");
        EXPECT_EQ(qvtm_ASDU::decode_time(noon, 7, 3 * 3600000LL, k_recv), k_day + 9 * 3600000LL);
        const t_iec_time t = qvtm_ASDU::encode_time(k_day + 9 * 3600000LL, 3 * 3600000LL);
        EXPECT_EQ(hex(t.b, 7), "00 00 00 0C 01 03 18");
        // Minute 59 from a peer at UTC+3 received at 10:00:30 UTC (13:00:30
        // there): 12:59 there, 09:59 UTC.
        const uint8_t cp24[3] = {0, 0, 59};
        EXPECT_EQ(qvtm_ASDU::decode_time(cp24, 3, 3 * 3600000LL, k_day + 10 * 3600000LL + 30000),
                  k_day + 9 * 3600000LL + 59 * 60000LL);
    }
    {
        zone z("<+03>-3");
        EXPECT_EQ(timezone, -10800);
        EXPECT_EQ(qvtm_ASDU::decode_time(noon, 7, 0, k_recv), k_day + 12 * 3600000LL);
        EXPECT_EQ(hex(qvtm_ASDU::encode_time(k_day + 12 * 3600000LL, 0).b, 7), "00 00 00 0C 01 03 18");
        const uint8_t cp24[3] = {0, 0, 59};
        EXPECT_EQ(qvtm_ASDU::decode_time(cp24, 3, 0, k_day + 10 * 3600000LL + 30000),
                  k_day + 9 * 3600000LL + 59 * 60000LL);
    }
}

// A tag in the future gives the reception time; "in_itm" skips the tags of
// its classes and stamps every object with the reception time.
TEST_F(Asdu, ReceptionTimeRules) {
    const long long later = k_recv + 3600000;
    const t_iec_time future = qvtm_ASDU::encode_time(later, 0);
    test_asdu& e = make(iec_test::par104());
    e.receive("1E 01 03 00 01 00 0A 00 00 01 " + hex(future.b, 7));
    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(in_.calls[0].values.front().v.time, k_recv);

    qvtm_ASDU_par p = iec_test::par104();
    p.in[1].ca = 1;
    p.in[1].itm = 1;
    test_asdu& m = make(p);
    in_.calls.clear();
    m.receive("1E 02 03 00 01 00 0A 00 00 01 " + std::string(k_tag_hex) + " 0B 00 00 90 " + k_tag_hex);
    ASSERT_EQ(in_.calls.size(), 1u);
    expect_values(in_.calls[0], {{10, 1, 0, R}, {11, 0, 0x90, R}});
    // Bit 0 leaves measured values alone.
    in_.calls.clear();
    m.receive("24 01 03 00 01 00 11 27 00 00 00 20 C1 81 " + std::string(k_tag_hex));
    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(in_.calls[0].values.front().v.time, k_tag);
}

// The room of one ASDU and the per-kind limits of the spontaneous record.
TEST_F(Asdu, Limits) {
    qvtm_ASDU_par p = iec_test::par104();
    p.max_frame = 255;
    test_asdu& e = make(p, true);
    t_iec_out_data d;
    t_iec_out_data::t_group& g = d.add_group(1, 1, 3, 0, 1);
    for (int i = 0; i < 300; ++i) g.values.push_back(value(i, i & 1));
    g.count = 300;
    std::vector<uint8_t> a = e.sent_bytes(e.send_data(d));
    ASSERT_GT(a.size(), 2u);
    EXPECT_EQ(a[1], 0x80 | 127) << "at most 127 objects";
    EXPECT_EQ(g.values.size(), 300u - 127);
    // SQ = 0 short floats with CP56: 243 bytes of room / 15 = 16 objects.
    t_iec_out_data f;
    t_iec_out_data::t_group& fg = f.add_group(1, 6, 3, 1, 0);
    for (int i = 0; i < 40; ++i) fg.values.push_back(value(i, i, 0, k_tag));
    a = e.sent_bytes(e.send_data(f));
    EXPECT_EQ(a[1], 16);
    EXPECT_EQ(a.size(), 6u + 16 * 15);
    EXPECT_LE(a.size() + 6, 255u);
    // SQ = 1 normalized values fill the room with the base address: (243 - 3) / 3.
    t_iec_out_data s;
    t_iec_out_data::t_group& sg = s.add_group(1, 4, 3, 0, 1);
    for (int i = 0; i < 100; ++i) sg.values.push_back(value(i, i));
    a = e.sent_bytes(e.send_data(s));
    EXPECT_EQ(a[1], 0x80 | 80);
    EXPECT_LE(a.size() + 6, 255u) << "the frame stays within its largest size";

    // The clock synchronisation and the end of initialisation go first.
    for (int i = 0; i < 5 && out_.take_calls == 0; ++i) e.build_asdu(10, 8);
    const uint8_t want[8] = {0, 22, 22, 20, 18, 18, 16, 16};
    for (int k = 1; k <= 7; ++k) EXPECT_EQ(out_.last_limits[k], want[k]) << "kind " << k;
    EXPECT_EQ(out_.last_sent, 10);
    EXPECT_EQ(out_.last_confirmed, 8);
}

// What the configuration objects compare values with.
TEST(AsduShape, ValuesAsTheProtocolCarriesThem) {
    struct row {
        int kind;
        double in, out_value, in_value;
    };
    const row rows[] = {
        {1, 0.2, 1, 1},
        {2, 0, 0, 0},
        {3, 64, -64, 1},
        {3, -1, -1, 1},
        {4, 40000.7, -25536, -25536},
        {5, -3.9, -3, -3},
        {6, 0.1, static_cast<float>(0.1), static_cast<float>(0.1)},
        {7, 3e10, 2147483647.0, 3e10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "kind " << r.kind << " value " << r.in);
        EXPECT_EQ(qvtm_ASDU::shape_out(r.kind, r.in), r.out_value);
        EXPECT_EQ(qvtm_ASDU::shape_in(r.kind, r.in), r.in_value);
    }
}

// INIT: the input or output without configured addresses is let go at once.
TEST_F(Asdu, InitLetsGoOfUnusedSides) {
    qvtm_ASDU_par p = iec_test::par104(&log_);
    p.input = &in_;
    p.output = &out_;
    {
        qvtm_ASDU e(6, p);
        EXPECT_EQ(in_.released, 1);
        EXPECT_EQ(out_.closed, 1);
        EXPECT_EQ(e.input(), nullptr);
        EXPECT_EQ(e.output(), nullptr);
        e.init();
        EXPECT_EQ(in_.released, 1) << "once";
    }
    EXPECT_EQ(in_.released, 1);
    p.in[3].ca = 3;
    p.out[4].ca = 4;
    {
        qvtm_ASDU e(6, p);
        EXPECT_EQ(e.input(), &in_);
    }
    EXPECT_EQ(in_.released, 2) << "the destructor";
    EXPECT_EQ(out_.closed, 2);
}
