// The IEC 60870-5-103 profile of the ASDU engine on the moved clock, as the
// controlling station of a protection device: golden ASDUs of the companion
// standard written as literal hex both ways (common address 1, cause and
// address of one octet, FUN and INF), the scan numbers of the general
// interrogation, the identification, the 10 s clock gate and the 30 s link
// resets, the values and the causes that report them, and the reject rules.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "iec/qvtm_asdu.h"
#include "qv/qv_log.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using namespace qvCODE;
using iec_test::test_asdu103;

namespace {

// 2024-03-01 13:00:00.000 UTC, the gateway's clock; the device's tags are
// 12:30:15.250 of that day.
const long long k_now = 1709251200000LL + 13 * 3600000LL;
const char k_cp32[] = "92 3B 1E 0C";
const long long k_tag = 1709251200000LL + 12 * 3600000LL + 30 * 60000LL + 15250;

// The device's identification after a reset of its communication unit:
// FUN 128 (distance protection), INF 3, COL 2, "DIST-01 ", software 01 02 0A FF.
const char k_ident[] = "05 81 04 01 80 03 02 44 49 53 54 2D 30 31 20 01 02 0A FF";

std::string summary(const std::vector<uint8_t>& a) {
    if (a.size() < 4) return a.empty() ? "" : "?";
    return std::to_string(a[0]) + "/" + std::to_string(a[2]) + "/" + std::to_string(a[3]);
}

class Iec103 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0)); }
    void TearDown() override {
        engine_.reset();
        log_.close();
    }
    // The link's block: address 1 polled after its identification.
    qvtm_ASDU_par par(long long t100 = -2, long long clock = -2) {
        qvtm_ASDU_par p = iec_test::par103(dis_, &in_, &log_);
        p.clock_period = clock;
        p.in[1].t100 = t100;
        return p;
    }
    test_asdu103& make(const qvtm_ASDU_par& p) {
        engine_.reset();
        engine_.reset(new test_asdu103(p));
        return *engine_;
    }
    // Identified, with the clock gate passed: ready to poll.
    test_asdu103& ready(long long t100 = -2) {
        make(par(t100));
        receive(k_ident);
        clock_.advance_ms(1);
        return *engine_;
    }
    // The next ASDU built, as "type/cause/address"; "" for none. last_hex(),
    // last_line_: the last one built and its trace.
    std::string next() {
        engine_->begin_send();
        const std::vector<uint8_t> b = engine_->sent_bytes(engine_->build_asdu(0, 0));
        const std::string line = engine_->take_line();
        if (!b.empty()) {
            last_ = b;
            last_line_ = line;
        }
        return summary(b);
    }
    std::string receive(const std::string& hex_text) { return engine_->receive(hex_text); }
    std::string last_hex() const { return tm_test::hex(last_); }
    std::string link_log() { return tm_test::read_file(dir_.file("iec.log")); }
    // Ends the running interrogation with its own scan number.
    void end_interrogation() {
        char hex[32];
        std::snprintf(hex, sizeof hex, "08 81 0A 01 FF 00 %02X", last_.back());
        receive(hex);
    }

    tm_test::temp_dir dir_;
    tm_test::tz_guard utc_{"UTC"};
    tm_test::moved_clock clock_{k_now};
    qv_log log_;
    iec_test::fake_input in_;
    iec_test::fake_dis dis_;
    std::unique_ptr<test_asdu103> engine_;
    std::vector<uint8_t> last_;
    std::string last_line_;
};

}  // namespace

TEST(Iec103Causes, Names) {
    const struct {
        int cause;
        const char* text;
    } rows[] = {
        {0, "0(не используется)"},
        {1, "1(спорадическая)"},
        {4, "4(сброс подсистемы связи (CU))"},
        {9, "9(общий опрос)"},
        {10, "10(завершение общего опроса)"},
        {13, "13(не используется)"},
        {20, "20(общая команда)"},
        {21, "21(отрицательное подтверждение общей команды)"},
        {31, "31(передача данных о нарушениях)"},
        {43, "43(ответ на групповую команду считывания данными, среди которых могут быть неправильные)"},
        {44, "44(подтверждение групповой записи)"},
        {63, "63(не используется)"},
        {64, "64(частный диапазон)"},
        {255, "255(частный диапазон)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cause);
        EXPECT_EQ(qvtm_ASDU::cause_name_103(r.cause), r.text);
    }
}

// The text names files and fills a COMTRADE field: only letters, digits,
// "-", "_" and "." survive, and a leading "." does not.
TEST(Iec103Identification, Text) {
    const uint8_t sw[4] = {0x01, 0x02, 0x0A, 0xFF};
    const struct {
        const char* name;
        const char chars[9];
        const char* id;
    } rows[] = {
        {"outer and inner blanks", "  ABC D ", "ABC_D_01020AFF"},
        {"two inner blanks", " AB C D ", "AB_C_D_01020AFF"},
        {"a path upwards", "../x/..\\", "_._x_..__01020AFF"},
        {"separators", "a,b;c:d*", "a_b_c_d__01020AFF"},
        {"control and non-ASCII",
         "A\x01"
         "B\xff"
         "C\tD\x7f",
         "A_B_C_D__01020AFF"},
        {"a leading dot", ".hidden ", "_hidden_01020AFF"},
        {"blanks only", "        ", "_01020AFF"},
        {"the device's own", "DIST-01 ", "DIST-01_01020AFF"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qvtm_ASDU::identification_text(reinterpret_cast<const uint8_t*>(r.chars), sw), r.id);
    }
}

// Nothing is sent to a device before its identification, which initialises
// the address; the trace keeps the device's text.
TEST_F(Iec103, IdentificationStartsThePolling) {
    make(par(0));
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(engine_->identification(), "");
    const std::string line = receive(k_ident);
    EXPECT_NE(line.find("<5> SQ=1,ОБ=1,ASDU=1,ПР=4(сброс подсистемы связи (CU)) ИДЕНТИФИКАЦИЯ [FUN=128 INF=3 "
                        "COL=2 'DIST-01 ' ID=DIST-01_01020AFF]"),
              std::string::npos)
        << line;
    EXPECT_EQ(engine_->identification(), "DIST-01_01020AFF");
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "7/9/1");
    EXPECT_EQ(last_hex(), "07 81 09 01 FF 00 01");
}

// Golden ASDUs the gateway sends: the clock synchronisation of its wall
// clock, the interrogation with its scan number and a general command with
// the scan number byte as RII.
TEST_F(Iec103, SentAsdus) {
    make(par(-1, -1));
    receive(k_ident);
    EXPECT_EQ(next(), "6/8/1");
    EXPECT_EQ(last_hex(), "06 81 08 01 FF 00 00 00 00 0D 01 03 18");
    EXPECT_TRUE(engine_->clock_marked()) << "the FT1.2 engine stamps it as it leaves";
    EXPECT_NE(last_line_.find("<6> SQ=1,ОБ=1,ASDU=1,ПР=8(синхронизация времени) [FUN=255 INF=0 Синхронизация "
                              "времени 2024.03.01 13:00:00.000]"),
              std::string::npos)
        << last_line_;
    clock_.advance_ms(10000);
    EXPECT_EQ(next(), "7/9/1");
    EXPECT_EQ(last_hex(), "07 81 09 01 FF 00 01");
    EXPECT_NE(last_line_.find("ПР=9(общий опрос) [FUN=255 INF=0 SCN=1 общий опрос]"), std::string::npos);
    end_interrogation();
    in_.commands = {iec_test::command103(160, 17, 1), iec_test::command103(160, 17, 0)};
    EXPECT_EQ(next(), "20/20/1");
    EXPECT_EQ(last_hex(), "14 81 14 01 A0 11 02 81");
    EXPECT_EQ(next(), "20/20/1");
    EXPECT_EQ(last_hex(), "14 81 14 01 A0 11 01 81");
    EXPECT_EQ(next(), "") << "-1: one interrogation, one clock synchronisation";
    EXPECT_NE(last_line_.find("<== <20> SQ=1,ОБ=1,ASDU=1,ПР=20(общая команда) [FUN=160 INF=17 DCO=1 RII=129 "
                              "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2ТУ-OFF"),
              std::string::npos)
        << last_line_;
}

// Scan numbers run 1 to 127, then 0, 1, ...; each interrogation waits for
// the end of the last.
TEST_F(Iec103, ScanNumbersWrap) {
    ready(0);
    std::vector<int> scn;
    for (int i = 0; i < 130; ++i) {
        ASSERT_EQ(next(), "7/9/1") << i;
        scn.push_back(last_.back());
        clock_.advance_ms(1);
        EXPECT_EQ(next(), "") << "one interrogation at a time";
        end_interrogation();
        clock_.advance_ms(1);
    }
    EXPECT_EQ(scn[0], 1);
    EXPECT_EQ(scn[126], 127);
    EXPECT_EQ(scn[127], 0);
    EXPECT_EQ(scn[128], 1);
}

// A termination with another scan number is traced with the expected one
// and still ends the interrogation; one that nothing waits for is traced.
TEST_F(Iec103, StaleTermination) {
    ready(0);
    ASSERT_EQ(next(), "7/9/1");
    EXPECT_NE(receive("08 81 0A 01 FF 00 05").find("SCN=5 окончание общего опроса] ОШИБКА: ожидался SCN=1"),
              std::string::npos);
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "7/9/1") << "the interrogation ended";
    EXPECT_EQ(last_.back(), 2);
    end_interrogation();
    const std::string again = receive("08 81 0A 01 FF 00 02");
    EXPECT_NE(again.find("SCN=2 окончание общего опроса] ОШИБКА: окончание общего опроса не ожидается"),
              std::string::npos)
        << again;
}

// Time-tagged messages: the DPI gives the value, its two undefined states
// aUNC; the time is the tag's, completed around the reception time (or the
// reception time with in_itm bit 0); a SIN other than the scan number of an
// interrogation is traced and the value kept.
TEST_F(Iec103, Messages) {
    ready(0);
    ASSERT_EQ(next(), "7/9/1");
    const struct {
        const char* asdu;
        double value;
        uint32_t flags;
    } rows[] = {
        {"01 81 09 01 A0 10 02 92 3B 1E 0C 01", 1, 0},
        {"01 81 09 01 A0 10 01 92 3B 1E 0C 01", 0, 0},
        {"01 81 09 01 A0 10 00 92 3B 1E 0C 01", 0, aUNC},
        {"01 81 09 01 A0 10 03 92 3B 1E 0C 01", 1, aUNC},
        {"02 81 01 01 A0 10 FE 07 00 2A 00 92 3B 1E 0C 00", 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.asdu);
        in_.calls.clear();
        receive(r.asdu);
        ASSERT_EQ(in_.calls.size(), 1u);
        EXPECT_EQ(in_.calls[0].kind, 1);
        EXPECT_EQ(in_.calls[0].ca, 1);
        ASSERT_EQ(in_.calls[0].values.size(), 1u);
        const t_iec_value& v = in_.calls[0].values.front();
        EXPECT_EQ(v.addr, (160 << 16) | (16 << 8));
        EXPECT_EQ(v.v.value, r.value);
        EXPECT_EQ(v.v.flags, r.flags);
        EXPECT_EQ(v.v.time, k_tag);
    }
    const std::string line = receive("01 81 09 01 A0 10 02 92 3B 1E 0C 07");
    EXPECT_NE(line.find("[FUN=160 INF=16 DPI=2 SIN=7 (ДОЛЖЕН быть равным SCN=1) CP32=12:30:15.250]"),
              std::string::npos)
        << line;
    EXPECT_EQ(in_.calls.back().values.size(), 1u) << "still reported";
    EXPECT_NE(receive("02 81 01 01 A0 10 FE 07 00 2A 00 92 3B 1E 0C 00").find(" RET=7 FAN=42 CP32="),
              std::string::npos);

    qvtm_ASDU_par p = par(-2);
    p.in[1].itm = 1;
    make(p);
    receive(k_ident);
    in_.calls.clear();
    receive("01 81 01 01 A0 10 02 92 3B 1E 0C 00");
    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(in_.calls[0].values.front().v.time, clock_.wall_ms()) << "the reception time";
}

// Only the causes of the device's state report values; the answers to a
// command (20, 21) and the rest are traced without.
TEST_F(Iec103, CausesThatReport) {
    ready();
    for (int cause : {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 20, 21, 31, 64}) {
        SCOPED_TRACE(cause);
        in_.calls.clear();
        char hex[64];
        std::snprintf(hex, sizeof hex, "01 81 %02X 01 A0 10 02 %s 00", cause, k_cp32);
        receive(hex);
        std::snprintf(hex, sizeof hex, "09 01 %02X 01 86 94 08 00", cause);
        receive(hex);
        const bool reports = cause == 1 || cause == 2 || cause == 9 || cause == 11 || cause == 12;
        EXPECT_EQ(in_.calls.size(), reports ? 2u : 0u);
    }
}

// Measurands: 13 signed bits, OV and ER as quality, one address per
// position after FUN × 65536 + INF × 256; ASDU 4 a float with its tag.
TEST_F(Iec103, Measurands) {
    ready();
    // ASDU 9, cyclic: 4 measurands, ER on the second, OV on the fourth.
    const std::string line = receive("09 04 02 01 86 94 F8 FF 12 00 00 80 F9 7F");
    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(in_.calls[0].kind, 4);
    const std::vector<t_iec_value> v(in_.calls[0].values.begin(), in_.calls[0].values.end());
    ASSERT_EQ(v.size(), 4u);
    const int base = (134 << 16) | (148 << 8);
    const double values[4] = {-1, 2, -4096, 4095};
    const uint32_t flags[4] = {0, aIV, 0, aOV};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].addr, base + i);
        EXPECT_EQ(v[i].v.value, values[i]);
        EXPECT_EQ(v[i].v.flags, flags[i]);
        EXPECT_EQ(v[i].v.time, clock_.wall_ms());
    }
    EXPECT_NE(line.find("[FUN=134 INF=148 m0=-1 m1=2ER m2=-4096 m3=4095OV]"), std::string::npos) << line;

    // ASDU 3: kind 3.
    receive("03 02 02 01 80 90 10 00 20 00");
    ASSERT_EQ(in_.calls.size(), 2u);
    EXPECT_EQ(in_.calls[1].kind, 3);
    EXPECT_EQ(in_.calls[1].values.back().addr, ((128 << 16) | (144 << 8)) + 1);
    EXPECT_EQ(in_.calls[1].values.back().v.value, 4);

    // ASDU 4: 2.5 with RET 7, FAN 42.
    EXPECT_NE(receive("04 81 01 01 80 90 00 00 20 40 07 00 2A 00 92 3B 1E 0C")
                  .find("[FUN=128 INF=144 SCL=2.5000 RET=7 FAN=42 CP32=12:30:15.250]"),
              std::string::npos);
    ASSERT_EQ(in_.calls.size(), 3u);
    EXPECT_EQ(in_.calls[2].kind, 2);
    EXPECT_EQ(in_.calls[2].values.front().addr, (128 << 16) | (144 << 8));
    EXPECT_EQ(in_.calls[2].values.front().v.value, 2.5);
    EXPECT_EQ(in_.calls[2].values.front().v.time, k_tag);
}

// Every reject rule: the ASDU is traced and ignored, nothing reaches the
// input and the state stays.
TEST_F(Iec103, MalformedAsdusAreIgnored) {
    ready(0);
    ASSERT_EQ(next(), "7/9/1");
    const struct {
        const char* name;
        const char* asdu;
    } rows[] = {
        {"shorter than its header", "01 81 09"},
        {"a message without SIN", "01 81 09 01 A0 10 02 92 3B 1E 0C"},
        {"two messages announced, one there", "01 82 09 01 A0 10 02 92 3B 1E 0C 01"},
        {"four measurands announced, three there", "09 04 02 01 86 94 08 00 10 00 18 00"},
        {"measurands without FUN and INF", "09 00 02 01"},
        {"a measurand with relative time cut", "04 81 01 01 80 90 00 00 20 40 07 00 2A 00 92 3B"},
        {"an identification cut in its text", "05 81 04 01 80 03 02 41 42 43"},
        {"an identification without software", "05 81 04 01 80 03 02 44 49 53 54 2D 30 31 20 01 02"},
        {"a clock answer cut", "06 81 08 01 FF 00 00 00 00"},
        {"a termination without SCN", "08 81 0A 01 FF 00"},
        {"an unknown type without FUN", "7F 81 01 01 A0"},
    };
    const std::string id = engine_->identification();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int before = engine_->rejected();
        receive(r.asdu);
        EXPECT_EQ(engine_->rejected(), before + 1);
        EXPECT_TRUE(in_.calls.empty());
    }
    EXPECT_EQ(engine_->identification(), id);
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "") << "the interrogation still runs";
    EXPECT_NE(link_log().find("ASDU <5> короче, чем объявлено в заголовке"), std::string::npos);
    EXPECT_NE(receive("7F 81 01 01 A0 10").find("[FUN=160 INF=16 НЕ ПОДДЕРЖИВАЕТСЯ]"), std::string::npos);
}

// Every proper prefix of a valid ASDU is rejected whole.
TEST_F(Iec103, EveryTruncationIsRejected) {
    ready();
    const std::vector<std::string> valid = {
        "01 81 09 01 A0 10 02 92 3B 1E 0C 01",
        "02 81 01 01 A0 10 FE 07 00 2A 00 92 3B 1E 0C 00",
        "03 02 02 01 80 90 10 00 20 00",
        "04 81 01 01 80 90 00 00 20 40 07 00 2A 00 92 3B 1E 0C",
        k_ident,
        "06 81 08 01 FF 00 00 00 00 0D 01 03 18",
        "08 81 0A 01 FF 00 01",
        "09 04 02 01 86 94 F8 FF 12 00 00 80 F9 7F",
    };
    for (const std::string& hex : valid) {
        const std::vector<uint8_t> b = tm_test::bytes(hex);
        for (size_t n = 1; n < b.size(); ++n) {
            SCOPED_TRACE(hex + " cut to " + std::to_string(n));
            const int before = engine_->rejected();
            engine_->receive(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(n)));
            EXPECT_EQ(engine_->rejected(), before + 1);
        }
    }
    EXPECT_TRUE(in_.calls.empty());
}

// After a clock synchronisation the device is left alone for 10 s (only
// queued commands go); its own ASDU 6 ends the wait at once.
TEST_F(Iec103, ClockGate) {
    make(par(0, 1));
    receive(k_ident);
    clock_.advance_ms(1);
    ASSERT_EQ(next(), "6/8/1");
    clock_.advance_ms(9999);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(in_.polls, 0) << "no command asked for meanwhile";
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "7/9/1");
    EXPECT_EQ(in_.polls, 1);
    end_interrogation();
    // The next synchronisation a minute later; the device answers it.
    clock_.advance_ms(60000);
    ASSERT_EQ(next(), "6/8/1");
    EXPECT_NE(receive("06 81 08 01 FF 00 00 00 00 0D 01 03 18")
                  .find("[FUN=255 INF=0 время 2024.03.01 13:00:00.000]"),
              std::string::npos);
    EXPECT_EQ(next(), "7/9/1") << "the device's own ASDU 6 settled it";
}

// A device that stays unidentified, or leaves an interrogation unended, has
// its link reset every 30 s from the last activity; messages of the
// interrogation are activity.
TEST_F(Iec103, ResetsEvery30s) {
    make(par(0));
    clock_.advance_ms(30000);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(engine_->resets, 0);
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(engine_->resets, 1);
    EXPECT_NE(link_log().find("нет инициализации"), std::string::npos);
    clock_.advance_ms(30001);
    next();
    EXPECT_EQ(engine_->resets, 2);

    receive(k_ident);
    clock_.advance_ms(1);
    ASSERT_EQ(next(), "7/9/1");
    clock_.advance_ms(29000);
    receive("01 81 09 01 A0 10 02 92 3B 1E 0C 01");
    clock_.advance_ms(29000);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(engine_->resets, 2) << "the answer was activity";
    clock_.advance_ms(1001);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(engine_->resets, 3);
    EXPECT_NE(link_log().find("нет ответа на общий опрос"), std::string::npos);
    // INIT: the address waits for its identification again, the scan number
    // starts over.
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "");
    receive(k_ident);
    clock_.advance_ms(1);
    ASSERT_EQ(next(), "7/9/1");
    EXPECT_EQ(last_.back(), 1);
}

// "dis_log": the disturbance log beside the link log, named with "_dis".
TEST_F(Iec103, DisturbanceLog) {
    t_dis d;
    dis_.dis = &d;
    make(par());
    EXPECT_EQ(engine_->dis_log(), nullptr) << "not asked for";
    d.dis_log = 1;
    const struct {
        std::string link;
        std::string dis;
    } rows[] = {
        {dir_.file("iec.log"), dir_.file("iec_dis.log")},
        {dir_.file("link"), dir_.file("link_dis")},
        {dir_.file("a.b") + "/link", dir_.file("a.b") + "/link_dis"},
    };
    ASSERT_EQ(mkdir(dir_.file("a.b").c_str(), 0700), 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.link);
        qv_log link;
        ASSERT_TRUE(link.open(r.link.c_str(), 100000, 0));
        qvtm_ASDU_par p = par();
        p.log = &link;
        make(p);
        ASSERT_NE(engine_->dis_log(), nullptr);
        EXPECT_EQ(engine_->dis_log()->file_path(), r.dis);
        EXPECT_TRUE(tm_test::file_exists(r.dis));
        engine_.reset();
    }
    qvtm_ASDU_par p = par();
    p.log = nullptr;
    make(p);
    EXPECT_EQ(engine_->dis_log(), nullptr) << "no link log";
}
