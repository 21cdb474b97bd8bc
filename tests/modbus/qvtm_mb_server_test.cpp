#include "modbus/qvtm_mb_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "tests/modbus/mb_server_support.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using mb_server_test::fake_source;
using mb_server_test::frame;
using mb_test::fake_ok;
using mb_test::framing;
using mb_test::framing_name;
using tm_test::bytes;
using tm_test::hex;

namespace {

const framing k_framings[] = {framing::rtu, framing::tcp, framing::ascii};

// One server engine of a framing over the fake tables, with its own log.
class MbServer : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(log_.open(dir_.file("mb.log").c_str(), 10000000, 0));
        params_.kp = 17;
        params_.ok = &ok_;
        params_.log = &log_;
        params_.log_dd = 3;
        params_.mbtout = 10;
    }
    void TearDown() override {
        drv_.reset();
        engine_.reset();
        log_.close();
    }
    qv_buf_parser& make(framing f) {
        framing_ = f;
        drv_.reset();
        engine_.reset();
        engine_.reset(mb_server_test::make_server(f, &params_, &src_));
        drv_.reset(new tm_test::engine_harness(*engine_, mb_test::on_port(1120, 9600)));
        return *engine_;
    }
    // The bytes as one read of the carrier; an RTU request then ends with a
    // silence. What the engine sent.
    std::vector<uint8_t> ask(const std::vector<uint8_t>& wire) {
        std::vector<uint8_t> sent = drv_->pass(wire);
        if (framing_ == framing::rtu && sent.empty() && drv_->result() == -1) sent = drv_->pass();
        return sent;
    }
    // The request's unit + PDU framed, asked, and the answer unframed (empty
    // when none, "bad frame" when its framing is broken).
    std::string exchange(const std::string& request_hex, uint16_t transaction = 1) {
        const std::vector<uint8_t> sent = ask(frame(framing_, bytes(request_hex), transaction));
        if (sent.size() < 5) return sent.empty() ? "" : "bad frame " + hex(sent);
        std::vector<uint8_t> adu;
        switch (framing_) {
            case framing::rtu:
                adu.assign(sent.begin(), sent.end() - 2);
                break;
            case framing::tcp:
                adu.assign(sent.begin() + 6, sent.end());
                break;
            case framing::ascii:
                adu = bytes(std::string(sent.begin() + 1, sent.end() - 4));
                break;
        }
        return frame(framing_, adu, transaction) == sent ? hex(adu) : "bad frame " + hex(sent);
    }
    std::string log_text() { return tm_test::read_file(dir_.file("mb.log")); }
    bool logged(const std::string& what) { return log_text().find(what) != std::string::npos; }

    tm_test::temp_dir dir_;
    qv_log log_;
    fake_ok ok_;
    tm_mb_params params_;
    fake_source src_;
    framing framing_ = framing::rtu;
    std::unique_ptr<qv_buf_parser> engine_;
    std::unique_ptr<tm_test::engine_harness> drv_;
};

// The request and answer examples of the Modbus application protocol,
// unit 17.
struct golden {
    const char* name;
    const char* request;
    const char* answer;
};
const golden k_golden[] = {
    {"read coils", "11 01 00 13 00 13", "11 01 03 CD 6B 05"},
    {"read discrete inputs", "11 02 00 C4 00 16", "11 02 03 AC DB 35"},
    {"read holding registers", "11 03 00 6B 00 03", "11 03 06 02 2B 00 00 00 64"},
    {"read input register", "11 04 00 08 00 01", "11 04 02 00 0A"},
    {"write single coil", "11 05 00 AC FF 00", "11 05 00 AC FF 00"},
    {"write single register", "11 06 00 01 00 03", "11 06 00 01 00 03"},
    {"write multiple coils", "11 0F 00 13 00 0A 02 CD 01", "11 0F 00 13 00 0A"},
    {"write multiple registers", "11 10 00 01 00 02 04 00 0A 01 02", "11 10 00 01 00 02"},
    {"read of no area", "11 01 04 A1 00 01", "11 81 02"},
};

void fill_golden(fake_source& s) {
    s.fill_bits(0, 0x13, 19, {0xCD, 0x6B, 0x05});
    s.fill_bits(1, 0xC4, 22, {0xAC, 0xDB, 0x35});
    s.fill(2, 3, 0x6B, {555, 0, 100});
    s.fill(2, 3, 1, {0, 0});
    s.fill(3, 3, 8, {10});
    s.tables[0].values[0xAC] = 0;
}

}  // namespace

TEST_F(MbServer, AnswersTheStandardsExamplesInEveryFraming) {
    for (framing f : k_framings) {
        src_ = fake_source();
        fill_golden(src_);
        make(f);
        for (const golden& g : k_golden) {
            SCOPED_TRACE(std::string(framing_name(f)) + ": " + g.name);
            EXPECT_EQ(exchange(g.request), g.answer);
        }
        EXPECT_EQ(src_.tables[0].values[0xAC], 1);
        EXPECT_EQ(src_.tables[2].values[1], 0x000A);
        EXPECT_EQ(src_.tables[2].values[2], 0x0102);
        ASSERT_EQ(src_.writes.size(), 4u);
        EXPECT_EQ(src_.writes[2].values, (std::vector<double>{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
    }
}

TEST_F(MbServer, FramesByteForByte) {
    fill_golden(src_);
    make(framing::rtu);
    EXPECT_EQ(hex(ask(bytes("11 03 00 6B 00 03 76 87"))), "11 03 06 02 2B 00 00 00 64 C8 BA");
    EXPECT_EQ(hex(ask(bytes("11 10 00 01 00 02 04 00 0A 01 02 C6 F0"))), "11 10 00 01 00 02 12 98");
    make(framing::tcp);
    EXPECT_EQ(hex(ask(bytes("12 34 00 00 00 06 11 03 00 6B 00 03"))),
              "12 34 00 00 00 09 11 03 06 02 2B 00 00 00 64");
    EXPECT_EQ(hex(ask(bytes("00 07 00 05 00 06 11 04 00 08 00 01"))), "00 07 00 05 00 05 11 04 02 00 0A")
        << "both identifiers come back as they came";
    make(framing::ascii);
    const std::vector<uint8_t> text = ask(mb_test::text_bytes(":1103006B00037E\r\n"));
    EXPECT_EQ(std::string(text.begin(), text.end()), ":110306022B0000006455\r\n");
    const std::vector<uint8_t> refused = ask(mb_test::text_bytes(":110104A1000148\r\n"));
    EXPECT_EQ(std::string(refused.begin(), refused.end()), ":1181026C\r\n");
}

// A request split anywhere waits for the rest; only the whole one is
// answered, once.
TEST_F(MbServer, EveryPrefixWaits) {
    fill_golden(src_);
    for (framing f : k_framings) {
        const std::vector<uint8_t> request = frame(f, bytes("11 10 00 01 00 02 04 00 0A 01 02"));
        const std::vector<uint8_t> answer = frame(f, bytes("11 10 00 01 00 02"));
        for (size_t cut = 1; cut < request.size(); ++cut) {
            SCOPED_TRACE(std::string(framing_name(f)) + " cut at " + std::to_string(cut));
            make(f);
            EXPECT_TRUE(drv_->pass(std::vector<uint8_t>(request.begin(), request.begin() + cut)).empty());
            EXPECT_EQ(drv_->result(), -1);
            if (f != framing::rtu) {
                EXPECT_TRUE(drv_->pass().empty()) << "a silent wait in between";
            }
            EXPECT_EQ(hex(ask(std::vector<uint8_t>(request.begin() + static_cast<long>(cut), request.end()))),
                      hex(answer));
            EXPECT_TRUE(drv_->pass().empty());
        }
    }
}

// One row per reject rule: what the line carries and what comes back.
TEST_F(MbServer, RejectsWhatItCannotServe) {
    struct row {
        const char* name;
        framing f;
        std::vector<uint8_t> wire;
        const char* answer;  // unit + PDU, "" for none
        const char* log;     // a line the log must hold, "" for any
    };
    auto rtu = [](const char* h) { return mb_test::rtu(bytes(h)); };
    auto tcp = [](const char* h) { return mb_test::mbap(7, bytes(h)); };
    auto text = [](const std::string& s) { return mb_test::text_bytes(s); };
    std::vector<uint8_t> bad_crc = rtu("11 03 00 6B 00 03");
    bad_crc.back() ^= 1;
    const row rows[] = {
        {"short RTU frame", framing::rtu, bytes("11 03 76 87"), "", ""},
        {"wrong CRC", framing::rtu, bad_crc, "", "ошибка CRC"},
        {"wrong LRC", framing::ascii, text(mb_test::ascii(bytes("11 03 00 6B 00 03"), 1)), "", "ошибка CRC"},
        {"text without colon", framing::ascii, text("1103006B00037E\r\n"), "", "сброс буфера приема"},
        {"another unit", framing::rtu, rtu("12 03 00 6B 00 03"), "", ""},
        {"broadcast", framing::rtu, rtu("00 06 00 01 00 03"), "", ""},
        {"unsupported function", framing::rtu, rtu("11 2B 0E 01 00"), "11 AB 01",
         "fn=43,err=1 - ILLEGAL FUNCTION"},
        {"read of no area", framing::tcp, tcp("11 04 01 00 00 01"), "11 84 02", ""},
        {"single write refused", framing::rtu, rtu("11 06 00 63 00 01"), "11 86 02", ""},
        {"multiple write refused", framing::rtu, rtu("11 10 00 63 00 01 02 00 01"), "11 90 02", "ОШИБКА ]"},
        {"coil value neither on nor off", framing::rtu, rtu("11 05 00 AC 12 34"), "", ""},
        {"byte count too small", framing::rtu, rtu("11 10 00 01 00 02 02 00 0A"), "11 90 03", ""},
        {"data short of the byte count", framing::tcp, tcp("11 10 00 01 00 02 04 00 0A"), "11 90 03", ""},
        {"read too short", framing::tcp, tcp("11 03 00 6B"), "", "неверная длина запроса 4"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        src_ = fake_source();
        fill_golden(src_);
        make(r.f);
        const std::vector<uint8_t> sent = ask(r.wire);
        std::string got;
        if (!sent.empty()) {
            if (r.f == framing::rtu) got = hex(std::vector<uint8_t>(sent.begin(), sent.end() - 2));
            if (r.f == framing::tcp) got = hex(std::vector<uint8_t>(sent.begin() + 6, sent.end()));
        }
        EXPECT_EQ(got, r.answer);
        EXPECT_EQ(drv_->result(), -1) << "the run goes on";
        if (*r.log) {
            EXPECT_TRUE(logged(r.log)) << log_text();
        }
        EXPECT_TRUE(src_.writes.empty());
    }
}

// A write of more values than the engine's store (200 coils) is refused
// with ILLEGAL DATA VALUE and stores nothing.
TEST_F(MbServer, RefusesAWriteBeyondItsStore) {
    std::vector<double> zeros(200, 0);
    src_.fill(0, 1, 0, zeros);
    make(framing::rtu);
    std::vector<uint8_t> request = bytes("11 0F 00 00 00 C8 19");
    request.resize(request.size() + 25, 0xFF);
    EXPECT_EQ(exchange(hex(request)), "11 8F 03");
    EXPECT_TRUE(logged("максимальное количество значений 125"));
    src_.fill(2, 3, 0, std::vector<double>(127, 0));
    std::vector<uint8_t> regs = bytes("11 10 00 00 00 7F FE");
    regs.resize(regs.size() + 254, 0x01);
    EXPECT_EQ(exchange(hex(regs)), "11 90 03");
    EXPECT_TRUE(src_.writes.empty());
}

TEST_F(MbServer, CutsLongReads) {
    src_.fill(2, 3, 0, std::vector<double>(200, 7));
    src_.fill(3, 6, 0, std::vector<double>(100, 0.5));
    make(framing::tcp);
    const std::vector<uint8_t> regs = bytes(exchange("11 03 00 00 00 C8"));
    ASSERT_GE(regs.size(), 3u);
    EXPECT_EQ(regs[2], 250) << "125 registers";
    EXPECT_EQ(regs.size(), 3u + 250u);
    EXPECT_TRUE(logged("максимальное количество значений 125"));
    const std::vector<uint8_t> floats = bytes(exchange("11 04 00 00 00 64"));
    ASSERT_GE(floats.size(), 3u);
    EXPECT_EQ(floats[2], 248) << "62 floats";
    EXPECT_EQ(hex(std::vector<uint8_t>(floats.begin() + 3, floats.begin() + 7)), "00 00 3F 00") << "mbb4 0";
    EXPECT_TRUE(logged("максимальное количество значений 62"));
}

// 32-bit values: their byte order both ways, and how "mbc4" counts them.
TEST_F(MbServer, ThirtyTwoBitValues) {
    struct row {
        int mbb4, mbc4, type;
        const char* request;
        const char* answer;
        std::vector<double> stored;
    };
    const row rows[] = {
        {0, 0, 5, "11 03 00 00 00 01", "11 03 04 00 02 00 01", {}},
        {2, 0, 5, "11 03 00 00 00 01", "11 03 04 00 01 00 02", {}},
        {1, 1, 5, "11 03 00 00 00 02", "11 03 04 02 00 01 00", {}},
        {2, 1, 6, "11 10 00 00 00 04 08 3F C0 00 00 C0 20 00 00", "11 10 00 00 00 04", {1.5, -2.5}},
        {2, 0, 6, "11 10 00 00 00 04 08 3F C0 00 00 C0 20 00 00", "11 90 03", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.request + std::string(" mbb4 ") + std::to_string(r.mbb4));
        params_.mbb4 = static_cast<uint8_t>(r.mbb4);
        params_.mbc4 = static_cast<uint8_t>(r.mbc4);
        src_ = fake_source();
        // Reads find the one value, writes an area of four registers.
        src_.fill(2, r.type, 0, r.type == 5 ? std::vector<double>{0x10002} : std::vector<double>(4, 0));
        make(framing::rtu);
        EXPECT_EQ(exchange(r.request), r.answer);
        if (!r.stored.empty()) {
            ASSERT_EQ(src_.writes.size(), 1u);
            EXPECT_EQ(src_.writes[0].values, r.stored);
        }
    }
}

TEST_F(MbServer, LowByteFirstRegisters) {
    params_.mbb2 = 1;
    src_.fill(2, 3, 0, {0x1234});
    src_.tables[0].values[5] = 0;
    make(framing::rtu);
    EXPECT_EQ(exchange("11 03 00 00 00 01"), "11 03 02 34 12");
    EXPECT_EQ(exchange("11 05 00 05 00 FF"), "11 05 00 05 00 FF") << "the coil value too";
    EXPECT_EQ(src_.tables[0].values[5], 1);
}

// Several requests in one segment are answered one after another; a
// trailing part waits for its rest, and answers that do not fit the output
// at once follow at the next passes.
TEST_F(MbServer, TcpTakesEveryRequestOfASegment) {
    fill_golden(src_);
    src_.fill(2, 3, 200, std::vector<double>(125, 1));
    make(framing::tcp);
    std::vector<uint8_t> segment = mb_test::mbap(1, bytes("11 03 00 6B 00 03"));
    const std::vector<uint8_t> second = mb_test::mbap(2, bytes("11 06 00 01 00 03"));
    const std::vector<uint8_t> third = mb_test::mbap(3, bytes("11 04 00 08 00 01"));
    segment.insert(segment.end(), second.begin(), second.end());
    segment.insert(segment.end(), third.begin(), third.begin() + 5);
    std::vector<uint8_t> expected = mb_test::mbap(1, bytes("11 03 06 02 2B 00 00 00 64"));
    const std::vector<uint8_t> echo = mb_test::mbap(2, bytes("11 06 00 01 00 03"));
    expected.insert(expected.end(), echo.begin(), echo.end());
    EXPECT_EQ(hex(ask(segment)), hex(expected));
    EXPECT_EQ(hex(ask(std::vector<uint8_t>(third.begin() + 5, third.end()))),
              hex(mb_test::mbap(3, bytes("11 04 02 00 0A"))));

    std::vector<uint8_t> many;
    for (uint16_t t = 1; t <= 10; ++t) {
        const std::vector<uint8_t> r = mb_test::mbap(t, bytes("11 03 00 C8 00 7D"));
        many.insert(many.end(), r.begin(), r.end());
    }
    std::vector<uint8_t> all = ask(many);
    for (int i = 0; i < 10 && all.size() < 10 * 259; ++i) {
        const std::vector<uint8_t> more = drv_->pass();
        all.insert(all.end(), more.begin(), more.end());
    }
    ASSERT_EQ(all.size(), 10u * 259u);
    for (int t = 0; t < 10; ++t) EXPECT_EQ(all[static_cast<size_t>(t) * 259 + 1], t + 1);
}

TEST_F(MbServer, TcpLengthOutOfRangeEndsTheConnection) {
    fill_golden(src_);
    for (const char* header : {"00 01 00 00 00 FF", "00 01 00 00 00 01"}) {
        SCOPED_TRACE(header);
        make(framing::tcp);
        std::vector<uint8_t> wire = bytes(header);
        wire.resize(40, 0x11);
        EXPECT_TRUE(drv_->pass(wire).empty());
        EXPECT_EQ(drv_->result(), 0);
        EXPECT_TRUE(logged("неверная длина MBAP"));
    }
}

// A text that fills the coder's input without its end is discarded, and
// the next request is served.
TEST_F(MbServer, AsciiDropsATextThatNeverEnds) {
    fill_golden(src_);
    make(framing::ascii);
    std::string endless = ":" + std::string(qvtm_mb_server_coder_ASCII::k_text + 40, '1');
    for (int i = 0; i < 10 && !endless.empty(); ++i) {
        const size_t take = std::min<size_t>(endless.size(), static_cast<size_t>(engine_->in_free()));
        ASSERT_GT(take, 0u) << "the input must never stay full";
        EXPECT_TRUE(drv_->pass(endless.substr(0, take)).empty());
        endless.erase(0, take);
    }
    EXPECT_TRUE(logged("сброс буфера приема"));
    EXPECT_TRUE(drv_->pass("\r\n").empty()) << "the rest of it ends as a line of its own";
    EXPECT_EQ(exchange("11 04 00 08 00 01"), "11 04 02 00 0A");
}

// Availability: reported at the first request for the unit, withdrawn at
// the end only when it was reported.
TEST_F(MbServer, ReportsAvailabilityFromTheFirstRequest) {
    fill_golden(src_);
    make(framing::tcp);
    EXPECT_EQ(exchange("12 03 00 6B 00 03"), "");
    EXPECT_TRUE(ok_.reports.empty()) << "another unit's request";
    EXPECT_EQ(exchange("11 03 00 6B 00 03"), "11 03 06 02 2B 00 00 00 64");
    EXPECT_EQ(exchange("11 04 00 08 00 01"), "11 04 02 00 0A");
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true}));
    engine_.reset();
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true, false}));

    ok_.reports.clear();
    make(framing::rtu);
    drv_->pass();
    drv_.reset();
    engine_.reset();
    EXPECT_TRUE(ok_.reports.empty()) << "a run that never served its unit";
}

// The idle limit on the moved clock: RTU and TCP runs end after "mbtout"
// seconds without an answer sent, an answer restarts the time, and an idle
// ASCII line never ends its run.
TEST_F(MbServer, EndsTheRunAfterTheIdleLimit) {
    fill_golden(src_);
    params_.mbtout = 2;
    for (framing f : k_framings) {
        SCOPED_TRACE(framing_name(f));
        tm_test::moved_clock clock;
        make(f);
        clock.advance_ms(1500);
        EXPECT_FALSE(exchange("11 04 00 08 00 01").empty());
        clock.advance_ms(1500);
        drv_->pass();
        EXPECT_EQ(drv_->result(), -1) << "the answer restarted the time";
        clock.advance_ms(600);
        drv_->pass();
        EXPECT_EQ(drv_->result(), f == framing::ascii ? -1 : 0);
    }
    // Characters that do not complete a line run the check on ASCII too.
    tm_test::moved_clock clock;
    make(framing::ascii);
    clock.advance_ms(2100);
    drv_->pass(":11");
    EXPECT_EQ(drv_->result(), 0);
}

TEST_F(MbServer, RtuTakesItsSilenceFromTheLineSpeed) {
    make(framing::rtu);
    EXPECT_EQ(engine_->wait_ms(), 6) << "two characters and 1 ms at 9600 baud";
    make(framing::ascii);
    EXPECT_EQ(engine_->wait_ms(), 5);
    make(framing::tcp);
    EXPECT_EQ(engine_->wait_ms(), 100);
}

// Two slaves on one serial port hear every request; only the addressed one
// answers.
TEST_F(MbServer, OnlyTheAddressedSlaveOfAPortAnswers) {
    fill_golden(src_);
    fake_source other;
    other.fill(3, 3, 8, {99});
    tm_mb_params second = params_;
    second.kp = 18;
    fake_ok ok2;
    second.ok = &ok2;
    qv_buf_passive port(290,
                        {new qvtm_mb_server_RTU(&params_, &src_), new qvtm_mb_server_RTU(&second, &other)});
    tm_test::engine_harness drv(port, mb_test::on_port(290, 9600));
    auto ask_port = [&](const char* h) {
        drv.pass(mb_test::rtu(bytes(h)));
        return hex(drv.pass());
    };
    EXPECT_EQ(ask_port("12 04 00 08 00 01"), hex(mb_test::rtu(bytes("12 04 02 00 63"))));
    EXPECT_EQ(ask_port("11 04 00 08 00 01"), hex(mb_test::rtu(bytes("11 04 02 00 0A"))));
    EXPECT_EQ(ok_.reports.size(), 1u);
    EXPECT_EQ(ok2.reports.size(), 1u);
}

TEST_F(MbServer, LogsWhatItServes) {
    fill_golden(src_);
    make(framing::rtu);
    exchange("11 03 00 6B 00 03");
    exchange("11 06 00 01 00 03");
    exchange("11 05 00 AC FF 00");
    exchange("11 10 00 01 00 02 04 00 0A 01 02");
    exchange("11 01 04 A1 00 01");
    engine_.reset();
    for (const char* line :
         {"--- 17 СТАРТ modbus сервер", "--> fn=3,addr=107,count=3",
          "<== fn=3,addr=107,count=3,sz=6 [ 107:555 108:0 109:100 ]", "--> fn=6,addr=1,vl=3",
          "<== kp=17,fn=6,addr=1 - квитанция", "--> fn=5,addr=172,vl=1 - ВКЛ",
          "--> fn=16,addr=1,count=2,sz=4 [ 1:10 2:258 ]", "<== fn=1,err=2 - ILLEGAL DATA ADDRESS",
          "--> 11 03 00 6B 00 03 76 87", "--- 17 СТОП modbus сервер"}) {
        EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
    }
}
