// The transfer of disturbance data of the IEC 60870-5-103 profile on the
// moved clock: the device's ASDUs 23 and 26 to 31 (built here from the
// companion standard's layouts, and golden ones as literal hex), the orders
// and acknowledgements the engine answers with, and the COMTRADE pairs it
// writes into a temporary folder, byte for byte.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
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

const long long k_now = 1709251200000LL + 13 * 3600000LL;
const char k_ident[] = "05 81 04 01 80 03 02 44 49 53 54 2D 30 31 20 01 02 0A FF";
// 2024-03-01 12:30:15.250, the fault's time.
const uint8_t k_fault_time[7] = {0x92, 0x3B, 0x1E, 0x0C, 0x01, 0x03, 0x18};
const char k_stem[] = "240301_123015_250_5_DIST-01_01020AFF_Bay1";

// The device's ASDUs, FUN 128, common address 1, cause 31.
struct device {
    typedef std::vector<uint8_t> asdu;
    static asdu head(uint8_t type, uint8_t vsq) { return {type, vsq, 31, 1, 128, 0}; }
    static void u16(asdu& a, int v) {
        a.push_back(static_cast<uint8_t>(v));
        a.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void f32(asdu& a, float v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        a.insert(a.end(), b, b + 4);
    }
    static asdu list(const std::vector<int>& fans) {
        asdu a = head(23, static_cast<uint8_t>(fans.size()));
        for (int fan : fans) {
            u16(a, fan);
            a.push_back(0x01);  // SOF: TP
            a.insert(a.end(), k_fault_time, k_fault_time + 7);
        }
        return a;
    }
    static asdu ready(int fan, int noc, int noe, int interval) {
        asdu a = head(26, 0x81);
        a.push_back(0);
        a.push_back(1);
        u16(a, fan);
        u16(a, 1);  // NOF
        a.push_back(static_cast<uint8_t>(noc));
        u16(a, noe);
        u16(a, interval);
        a.insert(a.end(), k_fault_time, k_fault_time + 4);
        return a;
    }
    static asdu channel(int fan, int acc, float rpv = 1000, float rsv = 1) {
        asdu a = head(27, 0x81);
        a.push_back(0);
        a.push_back(1);
        u16(a, fan);
        a.push_back(static_cast<uint8_t>(acc));
        f32(a, rpv);
        f32(a, rsv);
        f32(a, 0.5f);
        return a;
    }
    static asdu tags_ready(int fan) {
        asdu a = head(28, 0x81);
        u16(a, 0);
        u16(a, fan);
        return a;
    }
    static asdu tags(int fan, int tap, const std::vector<std::vector<int>>& t) {
        asdu a = head(29, 0x81);
        u16(a, fan);
        a.push_back(static_cast<uint8_t>(t.size()));
        u16(a, tap);
        for (const auto& x : t)
            a.insert(a.end(),
                     {static_cast<uint8_t>(x[0]), static_cast<uint8_t>(x[1]), static_cast<uint8_t>(x[2])});
        return a;
    }
    static asdu values(int fan, int acc, int nfe, const std::vector<int>& v) {
        asdu a = head(30, 0x81);
        a.push_back(0);
        a.push_back(1);
        u16(a, fan);
        a.push_back(static_cast<uint8_t>(acc));
        a.push_back(static_cast<uint8_t>(v.size()));
        u16(a, nfe);
        for (int x : v) u16(a, x);
        return a;
    }
    static asdu end(int too, int fan, int acc = 0) {
        asdu a = head(31, 0x81);
        a.push_back(static_cast<uint8_t>(too));
        a.push_back(1);
        u16(a, fan);
        a.push_back(static_cast<uint8_t>(acc));
        return a;
    }
};

class Iec103Dis : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0));
        folder_ = dir_.file("dis") + "/";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        dis_.dir = folder_;
        config_.dis_nm = "Bay1";
        config_.dis_lf = 50;
        dis_.dis = &config_;
    }
    void TearDown() override {
        engine_.reset();
        log_.close();
    }
    // Identified, no interrogations (unless t100 says), the clock left
    // alone: the list is asked for at once.
    test_asdu103& ready(const std::string& ident = k_ident, long long t100 = -2) {
        qvtm_ASDU_par p = iec_test::par103(dis_, &in_, &log_);
        p.clock_period = -2;
        p.in[1].t100 = t100;
        engine_.reset(new test_asdu103(p));
        engine_->receive(ident);
        clock_.advance_ms(1);
        return *engine_;
    }
    // The next order as "24:TOO" or "25:TOO"; anything else as its summary,
    // "" for nothing.
    std::string next() {
        engine_->begin_send();
        last_ = engine_->sent_bytes(engine_->build_asdu(0, 0));
        engine_->take_line();
        if (last_.empty()) return "";
        if ((last_[0] == 24 || last_[0] == 25) && last_.size() == 11)
            return std::to_string(last_[0]) + ":" + std::to_string(last_[6]);
        return std::to_string(last_[0]) + "/" + std::to_string(last_[2]);
    }
    std::string receive(const std::vector<uint8_t>& a) { return engine_->receive(a); }
    // The list is asked for and answered with the FANs; the first is selected.
    void listed(const std::vector<int>& fans) {
        ASSERT_EQ(next(), "24:24");
        EXPECT_EQ(tm_test::hex(last_), "18 81 1F 01 00 00 18 01 00 00 00");
        receive(device::list(fans));
        ASSERT_EQ(next(), "24:1");
    }
    // One channel: announced, requested, its values, its end; the
    // acknowledgement.
    std::string channel(int fan, int acc, const std::vector<int>& v) {
        receive(device::channel(fan, acc));
        EXPECT_EQ(next(), "24:8");
        EXPECT_EQ(last_.back(), acc);
        receive(device::values(fan, acc, 0, v));
        receive(device::end(35, fan, acc));
        return next();
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* d = opendir(folder_.c_str());
        if (!d) return names;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string file(const std::string& name) const { return tm_test::read_file(folder_ + name); }
    std::string link_log() const { return tm_test::read_file(dir_.file("iec.log")); }

    tm_test::temp_dir dir_;
    tm_test::tz_guard utc_{"UTC"};
    tm_test::moved_clock clock_{k_now};
    qv_log log_;
    std::string folder_;
    iec_test::fake_input in_;
    iec_test::fake_dis dis_;
    t_dis config_;
    std::unique_ptr<test_asdu103> engine_;
    std::vector<uint8_t> last_;
};

typedef std::vector<std::string> names;

}  // namespace

// Golden ASDUs of the device decoded, with their traces.
TEST_F(Iec103Dis, DeviceAsdus) {
    ready();
    const struct {
        const char* asdu;
        const char* trace;
    } rows[] = {
        {"17 02 1F 01 80 00 05 00 01 92 3B 1E 0C 01 03 18 06 00 21 92 3B 1E 0C 01 03 18",
         "ПР=31(передача данных о нарушениях) [FUN=128 INF=0 {0 FAN=5 SOF=1} CP56=2024.03.01 12:30:15.250] "
         "{1 "
         "FAN=6 SOF=33} CP56=2024.03.01 12:30:15.250]]"},
        {"1A 81 1F 01 80 00 00 01 05 00 01 00 02 03 00 E8 03 92 3B 1E 0C",
         " [FUN=128 INF=0 TOV=1 FAN=5(номер повреждения) NOF=1(номер повреждения сети) NOC=2(число "
         "аналоговых "
         "каналов) NOE=3(число элементов информации в канале) INT=1000(интервал между элементами информации) "
         "CP32=12:30:15.250]"},
        {"1C 81 1F 01 80 00 00 00 05 00", " [FUN=128 INF=0 FAN=5]"},
        {"1D 81 1F 01 80 00 05 00 02 00 00 01 02 02 02 01 01",
         " [FUN=128 INF=0 FAN=5 NOT=2(число меток) TAP=0(положение метки)] {0 FUN=1 INF=2 DPI=2} {1 FUN=2 "
         "INF=1 "
         "DPI=1}]"},
        {"1B 81 1F 01 80 00 00 01 05 00 01 00 00 7A 44 00 00 80 3F 00 00 00 3F",
         " [FUN=128 INF=0 TOV=1 FAN=5(номер повреждения) ACC=1(канал) RPV=1000.0000(номинальное первичное "
         "значение) "
         "RSV=1.0000(номинальное вторичное значение) RFA=0.5000(масштабный коэффициент)"},
        {"1E 81 1F 01 80 00 00 01 05 00 01 02 00 00 64 00 9C FF",
         " [FUN=128 INF=0 TOV=1 FAN=5(номер повреждения) ACC=1(канал) NDV=2(число аварийных значений) "
         "NFE=0(номер первого элемента) SDV0=100 SDV1=-100]"},
        {"1F 81 1F 01 80 00 23 01 05 00 01",
         " [FUN=128 INF=0 TOO=35(окончание передачи канала без преждевременного прекращения) TOV=1 FAN=5 "
         "ACC=1]"},
    };
    ASSERT_EQ(next(), "24:24");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.asdu);
        const std::string line = receive(tm_test::bytes(r.asdu));
        EXPECT_NE(line.find(r.trace), std::string::npos) << line;
    }
    EXPECT_EQ(engine_->rejected(), 0);
}

// Four analog channels and no tags: the orders and acknowledgements of the
// transfer, then the pair of files, CR LF everywhere; the next list does
// not queue the stored record again.
TEST_F(Iec103Dis, FourChannelsWithoutTags) {
    t_dischA a2;
    a2.dis_nn = 2;
    a2.dis_id.reset(new std::string("IL2 bay"));
    a2.dis_cc.reset(new std::string("main"));
    a2.dis_skew = 7;
    config_.analog[2] = &a2;
    ready();
    listed({5});
    EXPECT_EQ(tm_test::hex(last_), "18 81 1F 01 80 00 01 01 05 00 00");
    receive(device::ready(5, 4, 3, 1000));
    EXPECT_EQ(next(), "24:2");
    for (int acc = 1; acc <= 4; ++acc) {
        SCOPED_TRACE(acc);
        EXPECT_EQ(channel(5, acc, {acc * 10, -acc, 32767}), "25:66");
    }
    receive(device::end(32, 5, 4));
    EXPECT_EQ(next(), "25:64");
    EXPECT_EQ(files(), (names{std::string(k_stem) + ".cfg", std::string(k_stem) + ".dat"}));
    EXPECT_EQ(file(std::string(k_stem) + ".cfg"),
              "Bay1,DIST-01_01020AFF,1999\r\n"
              "4,4A,0D\r\n"
              "A1,Ia,A,,A,1,0,0,-32767,32767,1000,1,S\r\n"
              "A2,IL2 bay,B,main,A,1,0,7,-32767,32767,1000,1,S\r\n"
              "A3,Ic,C,,A,1,0,0,-32767,32767,1000,1,S\r\n"
              "A4,In,,,A,1,0,0,-32767,32767,1000,1,S\r\n"
              "50\r\n"
              "1\r\n"
              "1000,3\r\n"
              "01/03/24,12:30:15.250000\r\n"
              "01/03/24,12:30:15.250000\r\n"
              "ASCII\r\n"
              "1\r\n");
    EXPECT_EQ(file(std::string(k_stem) + ".dat"),
              "1,0,10,20,30,40\r\n"
              "2,1000,-1,-2,-3,-4\r\n"
              "3,2000,32767,32767,32767,32767\r\n");
    EXPECT_EQ(dis_.cleans, 1) << "the folder's cleaner after the write";
    // The list is asked for again; the record stays where it is.
    EXPECT_EQ(next(), "24:24");
    receive(device::list({5}));
    EXPECT_EQ(next(), "");
}

// Tags at positions 0 and 5: the initial states until row 4, the updated
// ones from row 5; the digital lines name the configured channel.
TEST_F(Iec103Dis, TagsAtTwoPositions) {
    t_dischD trip;
    trip.dis_fun = 1;
    trip.dis_inf = 2;
    trip.dis_id.reset(new std::string("Trip"));
    trip.dis_ph.reset(new std::string("A"));
    config_.digital[258] = &trip;
    ready();
    listed({5});
    receive(device::ready(5, 1, 7, 500));
    EXPECT_EQ(next(), "24:2");
    receive(device::tags_ready(5));
    EXPECT_EQ(next(), "24:16");
    receive(device::tags(5, 0, {{1, 2, 1}, {2, 1, 2}}));
    receive(device::tags(5, 5, {{1, 2, 2}}));
    receive(device::end(38, 5));
    EXPECT_EQ(next(), "25:68");
    EXPECT_EQ(channel(5, 1, {1, 2, 3, 4, 5, 6, 7}), "25:66");
    receive(device::end(32, 5, 1));
    EXPECT_EQ(next(), "25:64");
    const std::string cfg = file(std::string(k_stem) + ".cfg");
    EXPECT_NE(cfg.find("\r\n3,1A,2D\r\n"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\r\nD1,Trip,A,,0\r\nD2,2:1,,,0\r\n50\r\n1\r\n2000,7\r\n"), std::string::npos) << cfg;
    EXPECT_EQ(file(std::string(k_stem) + ".dat"),
              "1,0,1,0,1\r\n"
              "2,500,2,0,1\r\n"
              "3,1000,3,0,1\r\n"
              "4,1500,4,0,1\r\n"
              "5,2000,5,0,1\r\n"
              "6,2500,6,1,1\r\n"
              "7,3000,7,1,1\r\n");
}

// What makes a record fail: the negative acknowledgement of the channel or
// of the record, no files, and the record fetched again from the next list.
TEST_F(Iec103Dis, FailedRecords) {
    typedef std::vector<device::asdu> asdus;
    const device::asdu ch1 = device::channel(5, 1);
    const device::asdu ch2 = device::channel(5, 2);
    const device::asdu v1 = device::values(5, 1, 0, {1, 2});
    const device::asdu v2 = device::values(5, 2, 0, {1, 2});
    const device::asdu end1 = device::end(35, 5, 1);
    const device::asdu end2 = device::end(35, 5, 2);
    const device::asdu all = device::end(32, 5, 2);
    const struct {
        const char* name;
        asdus after_ready;  // after ASDU 26 announced 2 channels of 2 values
        const char* ack;    // what the last of them is answered with
    } rows[] = {
        {"a channel missing", {ch1, v1, end1, all}, "25:65"},
        {"a value missing", {ch1, device::values(5, 1, 0, {1}), end1}, "25:67"},
        {"values of another channel", {ch1, device::values(5, 3, 0, {1, 2}), end1}, "25:67"},
        {"the end of another channel", {ch1, v1, end2}, "25:67"},
        {"values past the end", {ch1, device::values(5, 1, 1, {1, 2}), end1, ch2, v2, end2, all}, "25:65"},
        {"a tag without its initial state",
         {device::tags(5, 0, {{1, 1, 1}}), device::tags(5, 1, {{9, 9, 2}}), ch1, v1, end1, ch2, v2, end2,
          all},
         "25:65"},
        {"an unexpected type of order", {ch1, v1, end1, ch2, v2, end2, device::end(99, 5, 2)}, "25:65"},
        {"aborted by the device", {device::end(34, 5)}, "25:65"},
        {"a channel aborted by the device", {ch1, device::end(37, 5, 1)}, "25:67"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ready();
        listed({5});
        receive(device::ready(5, 2, 2, 1000));
        EXPECT_EQ(next(), "24:2");
        std::string answer;
        for (const device::asdu& a : r.after_ready) {
            receive(a);
            answer = next();
        }
        EXPECT_EQ(answer, r.ack);
        EXPECT_EQ(files(), names{});
        EXPECT_EQ(next(), "24:24") << "the list again";
        receive(device::list({5}));
        EXPECT_EQ(next(), "24:1") << "the record again";
    }
}

// The .dat cannot be written: neither file stays, the device hears 65 and
// the record is fetched again; written the second time, 64.
TEST_F(Iec103Dis, AFailedWriteLosesNothing) {
    ready();
    engine_->fail_part = ".dat";
    for (const char* ack : {"25:65", "25:64"}) {
        SCOPED_TRACE(ack);
        listed({5});
        receive(device::ready(5, 1, 2, 1000));
        EXPECT_EQ(next(), "24:2");
        EXPECT_EQ(channel(5, 1, {1, 2}), "25:66");
        receive(device::end(32, 5, 1));
        EXPECT_EQ(next(), ack);
        if (std::string(ack) == "25:65") {
            EXPECT_EQ(files(), names{});
            EXPECT_NE(link_log().find("ERR: не удалось сохранить файл - " + folder_ + k_stem + ".dat"),
                      std::string::npos);
            engine_->fail_part.clear();
        } else {
            EXPECT_EQ(files(), (names{std::string(k_stem) + ".cfg", std::string(k_stem) + ".dat"}));
        }
    }
    engine_->fail_part = ".cfg";
    std::remove((folder_ + k_stem + ".cfg").c_str());
    std::remove((folder_ + k_stem + ".dat").c_str());
    listed({5});
    receive(device::ready(5, 1, 2, 1000));
    next();
    channel(5, 1, {1, 2});
    receive(device::end(32, 5, 1));
    EXPECT_EQ(next(), "25:65");
    EXPECT_EQ(files(), names{}) << "the .dat written before goes with the .cfg";
}

// INT = 0 has no sampling rate: COMTRADE's "0" and "0,NOE", and a warning.
// A second ASDU 26 with fewer values drops the rows beyond them.
TEST_F(Iec103Dis, NoRateAndFewerRows) {
    ready();
    listed({5});
    receive(device::ready(5, 1, 5, 1000));
    receive(device::ready(5, 1, 2, 0));
    EXPECT_EQ(next(), "24:2");
    EXPECT_EQ(channel(5, 1, {7, 8}), "25:66");
    receive(device::end(32, 5, 1));
    EXPECT_EQ(next(), "25:64");
    EXPECT_NE(file(std::string(k_stem) + ".cfg").find("\r\n50\r\n0\r\n0,2\r\n01/03/24"), std::string::npos);
    EXPECT_EQ(file(std::string(k_stem) + ".dat"), "1,0,7\r\n2,0,8\r\n");
    EXPECT_NE(link_log().find("| WAR | INT=0"), std::string::npos);
}

// File names are built from their parts: a device's "../" and a record
// name with separators stay inside the folder.
TEST_F(Iec103Dis, NamesStayInTheFolder) {
    config_.dis_nm = "../up\\x";
    ready("05 81 04 01 80 03 02 2E 2E 2F 78 2F 2E 2E 5C 01 02 0A FF");
    EXPECT_EQ(engine_->identification(), "_._x_..__01020AFF");
    listed({5});
    receive(device::ready(5, 1, 1, 1000));
    next();
    channel(5, 1, {1});
    receive(device::end(32, 5, 1));
    EXPECT_EQ(next(), "25:64");
    EXPECT_EQ(files(), (names{"240301_123015_250_5__._x_..__01020AFF_.._up_x.cfg",
                              "240301_123015_250_5__._x_..__01020AFF_.._up_x.dat"}));
    EXPECT_FALSE(tm_test::file_exists(dir_.file("up")));
}

// Without "dis103" the list is never asked for, and one the device sends
// queues nothing.
TEST_F(Iec103Dis, NoConfiguration) {
    dis_.dis = nullptr;
    ready();
    EXPECT_EQ(next(), "");
    receive(device::list({5}));
    EXPECT_EQ(next(), "");
    EXPECT_EQ(files(), names{});
}

// ASDUs of another fault or of no list are traced and ignored; the pending
// order goes with them.
TEST_F(Iec103Dis, UnexpectedAsdus) {
    ready();
    EXPECT_NE(receive(device::ready(5, 1, 1, 1000)).find(" ошибка: неожиданный пакет"), std::string::npos);
    listed({5, 6});
    receive(device::ready(5, 1, 1, 1000));
    EXPECT_NE(receive(device::tags_ready(6)).find(" ошибка: ожидается FAN=5"), std::string::npos);
    EXPECT_EQ(next(), "") << "the pending order was cleared";
}

// A transfer without data for 120 s ends its fault and selects the next,
// unless an interrogation runs.
TEST_F(Iec103Dis, QuietTransferEnds) {
    ready();
    listed({5, 6});
    clock_.advance_ms(120000);
    EXPECT_EQ(next(), "");
    clock_.advance_ms(1);
    EXPECT_EQ(next(), "");
    EXPECT_NE(link_log().find("ЗАВЕРШЕНИЕ приема нарушения ПО ТАЙМАУТУ"), std::string::npos);
    EXPECT_EQ(next(), "24:1");
    EXPECT_EQ(last_[8], 6) << "the next fault";

    // While an interrogation runs the wait starts again: the device's
    // messages keep the interrogation alive, its spontaneous list starts a
    // transfer meanwhile.
    ready(k_ident, 600);
    ASSERT_EQ(next(), "7/9");
    receive(device::list({5, 6}));
    ASSERT_EQ(next(), "24:1");
    const std::vector<uint8_t> message = tm_test::bytes("01 81 09 01 A0 10 02 92 3B 1E 0C 01");
    for (int i = 0; i < 4; ++i) {
        clock_.advance_ms(29000);
        receive(message);
        EXPECT_EQ(next(), "");
    }
    clock_.advance_ms(5000);
    receive(message);
    EXPECT_EQ(next(), "") << "the fault stays, its time renewed";
    receive(tm_test::bytes("08 81 0A 01 FF 00 01"));
    EXPECT_EQ(next(), "24:24") << "the list came unasked";
    clock_.advance_ms(119999);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(tm_test::count_of(link_log(), "ПО ТАЙМАУТУ"), 1u) << "the first part's only";
    clock_.advance_ms(2);
    EXPECT_EQ(next(), "");
    EXPECT_EQ(next(), "24:1");
    EXPECT_EQ(last_[8], 6);
}

// Each disturbance ASDU shorter than its fixed part, and tags announced
// beyond the ASDU, are rejected whole.
TEST_F(Iec103Dis, TruncationsAreRejected) {
    ready();
    listed({5});
    const std::vector<device::asdu> whole = {device::list({5, 6}), device::ready(5, 1, 1, 1000),
                                             device::channel(5, 1), device::tags_ready(5),
                                             device::end(35, 5, 1)};
    std::vector<device::asdu> cut;
    for (const device::asdu& a : whole) {
        for (size_t n = 1; n < a.size(); ++n) cut.emplace_back(a.begin(), a.begin() + static_cast<long>(n));
    }
    device::asdu t = device::tags(5, 0, {{1, 1, 1}, {1, 2, 1}});
    t[8] = 3;  // NOT
    cut.push_back(t);
    device::asdu v = device::values(5, 1, 0, {});
    for (size_t n = 1; n < v.size(); ++n) cut.emplace_back(v.begin(), v.begin() + static_cast<long>(n));
    for (const device::asdu& a : cut) {
        SCOPED_TRACE(tm_test::hex(a));
        const int before = engine_->rejected();
        receive(a);
        EXPECT_EQ(engine_->rejected(), before + 1);
    }
    EXPECT_EQ(next(), "") << "nothing was taken for an answer";
}

// While a list exists the link log is mirrored into the disturbance log.
TEST_F(Iec103Dis, DisturbanceLogMirrors) {
    config_.dis_log = 1;
    ready();
    ASSERT_NE(engine_->dis_log(), nullptr);
    listed({5});
    log_.mes("while the list exists");
    const std::string dis_log = tm_test::read_file(dir_.file("iec_dis.log"));
    EXPECT_NE(dis_log.find(std::string(50, '-')), std::string::npos);
    EXPECT_NE(dis_log.find("while the list exists"), std::string::npos);
    receive(device::end(34, 5));
    EXPECT_EQ(next(), "25:65");
    EXPECT_EQ(next(), "24:24") << "the list is gone";
    log_.mes("after the list");
    EXPECT_EQ(tm_test::read_file(dir_.file("iec_dis.log")).find("after the list"), std::string::npos);
}
