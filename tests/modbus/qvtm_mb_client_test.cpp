#include "modbus/qvtm_mb_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv_log.h"
#include "qv/qv_time.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using mb_test::ascii;
using mb_test::fake_destination;
using mb_test::fake_ok;
using mb_test::framing;
using mb_test::framing_name;
using mb_test::mbap;
using mb_test::rtu;
using mb_test::text_bytes;
using tm_test::bytes;
using tm_test::engine_harness;
using tm_test::hex;

namespace {

// One engine of a framing over a fake destination, with its own log.
class MbClient : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(log_.open(dir_.file("mb.log").c_str(), 10000000, 0));
        params_.kp = 17;
        params_.ok = &ok_;
        params_.log = &log_;
        params_.log_dd = 7;
        params_.mbtin = 100;
    }
    void TearDown() override {
        drv_.reset();
        engine_.reset();
        log_.close();
    }
    // Makes the engine; the requests must be in dest_ already.
    qv_buf_parser& make(framing f, int buffer = 1120, int baud = 9600) {
        framing_ = f;
        drv_.reset();
        engine_.reset();
        engine_.reset(mb_test::make_client(f, &params_, &dest_));
        drv_.reset(new engine_harness(*engine_, mb_test::on_port(buffer, baud)));
        return *engine_;
    }
    qvtm_mb_client& client() {
        if (framing_ == framing::ascii) return static_cast<qvtm_mb_client_coder_ASCII&>(*engine_).inner();
        return static_cast<qvtm_mb_client&>(*engine_);
    }
    // The answer as this framing carries it; TCP takes the transaction of the
    // frame sent last.
    std::vector<uint8_t> frame(const std::vector<uint8_t>& adu) {
        switch (framing_) {
            case framing::rtu:
                return rtu(adu);
            case framing::tcp:
                return mbap(client_transaction(), adu);
            case framing::ascii:
                return text_bytes(ascii(adu));
        }
        return {};
    }
    uint16_t client_transaction() { return static_cast<qvtm_mb_client_TCP&>(*engine_).transaction(); }
    // The unit + PDU of a sent frame.
    std::vector<uint8_t> adu(const std::vector<uint8_t>& sent) {
        if (sent.empty()) return {};
        switch (framing_) {
            case framing::rtu:
                return std::vector<uint8_t>(sent.begin(), sent.end() - 2);
            case framing::tcp:
                return std::vector<uint8_t>(sent.begin() + 6, sent.end());
            case framing::ascii: {
                std::vector<uint8_t> b = bytes(std::string(sent.begin() + 1, sent.end() - 4));
                return b;
            }
        }
        return {};
    }
    // Silent passes until the engine sends; the unit + PDU sent.
    std::vector<uint8_t> next_sent() { return adu(drv_->until_sent()); }
    std::string log_text() { return tm_test::read_file(dir_.file("mb.log")); }
    bool logged(const std::string& what) { return log_text().find(what) != std::string::npos; }

    tm_test::temp_dir dir_;
    qv_log log_;
    fake_ok ok_;
    tm_mb_params params_;
    fake_destination dest_;
    framing framing_ = framing::rtu;
    std::unique_ptr<qv_buf_parser> engine_;
    std::unique_ptr<engine_harness> drv_;
};

}  // namespace

// The first request of each framing, byte for byte (the Modbus
// protocol's read example: unit 17, registers 108 to 110).
TEST_F(MbClient, RequestFramesOfEachFraming) {
    dest_.add(3, 3, 0x006B, 3, {0x6B, 0x6C, 0x6D});
    make(framing::rtu);
    EXPECT_EQ(hex(drv_->until_sent()), "11 03 00 6B 00 03 76 87");
    make(framing::tcp);
    EXPECT_EQ(hex(drv_->until_sent()), "00 01 00 00 00 06 11 03 00 6B 00 03");
    make(framing::ascii);
    const std::vector<uint8_t> sent = drv_->until_sent();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), ":1103006B00037E\r\n");
    EXPECT_EQ(dest_.attached, 3);
    EXPECT_EQ(dest_.detached, 2);
}

// Every check of an answer: a good answer decodes, every fault is rejected
// with its own error and decodes nothing.
TEST_F(MbClient, AnswerChecks) {
    const auto good = bytes("11 03 06 AE 41 56 52 43 40");
    struct row {
        const char* name;
        framing f;
        // The answer pieces, one read each; empty: the framed good answer.
        std::function<std::vector<std::vector<uint8_t>>(MbClient&)> pieces;
        const char* error;  // "" for a good answer
        int exception;      // expected exception code, -1 none
    };
    auto framed = [](const std::vector<uint8_t>& a) {
        return [a](MbClient& t) { return std::vector<std::vector<uint8_t>>{t.frame(a)}; };
    };
    auto raw = [](const std::vector<std::vector<uint8_t>>& v) { return [v](MbClient&) { return v; }; };
    std::vector<row> rows = {
        {"RTU good", framing::rtu, framed(good), "", -1},
        {"RTU wrong CRC", framing::rtu,
         [good](MbClient&) {
             auto f = rtu(good);
             f.back() ^= 1;
             return std::vector<std::vector<uint8_t>>{f};
         },
         "ошибка CRC", -1},
        {"RTU wrong address", framing::rtu, framed(bytes("05 03 06 AE 41 56 52 43 40")), "неверный адрес: 5",
         -1},
        {"RTU wrong byte count", framing::rtu, framed(bytes("11 03 04 AE 41 56 52")),
         "неверный счетчик байт 4", -1},
        {"RTU byte count beyond the data", framing::rtu, framed(bytes("11 03 06 AE 41")),
         "неверный счетчик байт 6", -1},
        {"RTU wrong function", framing::rtu, framed(bytes("11 04 06 AE 41 56 52 43 40")),
         "неверная функция 4", -1},
        {"RTU exception", framing::rtu, framed(bytes("11 83 02")), "", 2},
        {"TCP good", framing::tcp, framed(good), "", -1},
        {"TCP other transaction", framing::tcp, raw({mbap(7, good)}), "неверный заголовок MBAP: транзакция 7",
         -1},
        {"TCP other protocol", framing::tcp,
         [good](MbClient& t) {
             return std::vector<std::vector<uint8_t>>{mbap(t.client_transaction(), good, 1)};
         },
         "протокол 1", -1},
        {"TCP MBAP length above 254", framing::tcp, raw({bytes("00 01 00 00 00 FF 11 03 06 AE")}),
         "неверная длина MBAP 255", -1},
        {"TCP MBAP length below 2", framing::tcp, raw({bytes("00 01 00 00 00 01 11 03")}),
         "неверная длина MBAP 1", -1},
        {"TCP wrong address", framing::tcp, framed(bytes("05 03 06 AE 41 56 52 43 40")), "неверный адрес: 5",
         -1},
        {"TCP byte count beyond the MBAP length", framing::tcp, framed(bytes("11 03 06 AE 41 56")),
         "неверный счетчик байт 6", -1},
        {"ASCII good", framing::ascii, framed(good), "", -1},
        {"ASCII wrong LRC", framing::ascii,
         [good](MbClient&) { return std::vector<std::vector<uint8_t>>{text_bytes(ascii(good, 1))}; },
         "ошибка CRC", -1},
        {"ASCII without colon", framing::ascii, raw({text_bytes("?1103\r\n")}), "сброс буфера приема", -1},
        {"ASCII wrong function", framing::ascii, framed(bytes("11 04 06 AE 41 56 52 43 40")),
         "неверная функция 4", -1},
        {"ASCII exception", framing::ascii, framed(bytes("11 83 03")), "", 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dest_ = fake_destination();
        tm_mb_request& req = dest_.add(3, 3, 0x006B, 3, {0x6B, 0x6C, 0x6D});
        for (auto& kv : req.regs) kv.second.value = -1;
        const size_t log_before = log_text().size();
        make(r.f);
        ASSERT_EQ(hex(next_sent()), "11 03 00 6B 00 03");
        for (const auto& piece : r.pieces(*this)) drv_->pass(piece);
        for (int i = 0; i < 3; ++i) drv_->pass();  // an RTU answer is given up after three silent waits
        const std::string text = log_text().substr(log_before);
        if (*r.error) {
            const size_t at = text.find(r.error);
            ASSERT_NE(at, std::string::npos) << text;
            const size_t begin = text.rfind('\n', at);
            const std::string line = text.substr(begin == std::string::npos ? 0 : begin, at - begin);
            EXPECT_TRUE(line.find(" | ERR | ") != std::string::npos ||
                        line.find(" | WAR | ") != std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text.find(" | ERR | "), std::string::npos) << text;
        }
        if (*r.error == 0 && r.exception < 0) {
            EXPECT_EQ(dest_.values, 1);
            EXPECT_EQ(fake_destination::decoded(req), (std::vector<double>{0xAE41, 0x5652, 0x4340}));
        } else {
            EXPECT_EQ(dest_.values, 0) << "nothing decoded";
            EXPECT_EQ(fake_destination::decoded(req), (std::vector<double>{-1, -1, -1}));
        }
        if (r.exception >= 0) {
            ASSERT_EQ(dest_.exceptions.size(), 1u);
            EXPECT_EQ(dest_.exceptions[0].first, &req);
            EXPECT_EQ(dest_.exceptions[0].second, r.exception);
        } else {
            EXPECT_TRUE(dest_.exceptions.empty());
        }
    }
}

// An answer is taken only once it is whole: every proper prefix waits, in
// one read or in several (MBAP reassembly, ASCII text), and the rest
// completes it.
TEST_F(MbClient, AnswerAssembledAcrossReads) {
    const auto good = bytes("11 03 06 AE 41 56 52 43 40");
    for (framing f : {framing::rtu, framing::tcp, framing::ascii}) {
        SCOPED_TRACE(framing_name(f));
        dest_ = fake_destination();
        tm_mb_request& req = dest_.add(3, 3, 0x006B, 3, {0x6B, 0x6C, 0x6D});
        make(f);
        ASSERT_FALSE(next_sent().empty());
        const size_t size = frame(good).size();
        for (size_t cut = 1; cut < size; ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const std::vector<uint8_t> whole = frame(good);
            dest_.values = 0;
            // Two reads: the prefix, then the rest.
            EXPECT_TRUE(drv_->pass(std::vector<uint8_t>(whole.begin(), whole.begin() + cut)).empty());
            EXPECT_EQ(drv_->result(), -1);
            EXPECT_EQ(dest_.values, 0) << "a prefix decodes nothing";
            drv_->pass(std::vector<uint8_t>(whole.begin() + cut, whole.end()));
            EXPECT_EQ(dest_.values, 1);
            EXPECT_EQ(fake_destination::decoded(req), (std::vector<double>{0xAE41, 0x5652, 0x4340}));
            ASSERT_FALSE(next_sent().empty());
        }
        // Byte by byte.
        dest_.values = 0;
        for (uint8_t b : frame(good)) drv_->pass(std::vector<uint8_t>{b});
        EXPECT_EQ(dest_.values, 1);
    }
    EXPECT_FALSE(logged(" | ERR | ")) << log_text();
}

// A silent RTU answer: the transmission time + mbtin, then two gaps.
TEST_F(MbClient, RtuGivesUpAfterThreeSilentWaits) {
    dest_.add(3, 3, 0x006B, 3, {0x6B});
    make(framing::rtu, 1120, 9600);
    EXPECT_EQ(client().gap_ms(), 54);
    ASSERT_EQ(drv_->until_sent().size(), 8u);
    std::vector<int> waits = {engine_->wait_ms()};
    drv_->pass();
    waits.push_back(engine_->wait_ms());
    drv_->pass();
    waits.push_back(engine_->wait_ms());
    EXPECT_EQ(waits, (std::vector<int>{120, 54, 54}));
    EXPECT_EQ(waits[0] + waits[1] + waits[2], 228);
    drv_->pass();
    EXPECT_EQ(drv_->result(), 0) << "given up while not available: the port's container moves on";
    EXPECT_FALSE(logged("ошибка CRC")) << "no bytes, no CRC error";
}

// Byte orders of values on fixed bytes.
TEST_F(MbClient, ByteOrdersOfValues) {
    struct row {
        const char* name;
        uint8_t mbb2, mbb4, type, signed_flag;
        const char* data;
        double value;
    } rows[] = {
        {"16-bit high byte first", 0, 0, 3, 0, "12 34", 0x1234},
        {"16-bit low byte first", 1, 0, 3, 0, "12 34", 0x3412},
        {"16-bit signed", 0, 0, 2, 1, "FF FE", -2},
        {"16-bit signed low first", 1, 0, 2, 1, "FE FF", -2},
        {"32-bit mbb4 0", 0, 0, 5, 0, "00 01 00 02", 0x20001},
        {"32-bit mbb4 1", 0, 1, 5, 0, "00 01 00 02", 0x02000100},
        {"32-bit mbb4 2", 0, 2, 5, 0, "00 01 00 02", 0x10002},
        {"32-bit mbb4 3", 0, 3, 5, 0, "00 01 00 02", 0x01000200},
        {"32-bit signed", 0, 2, 4, 1, "FF FF FF FE", -2},
        {"32-bit unsigned", 0, 2, 5, 0, "FF FF FF FE", 4294967294.0},
        {"float mbb4 0", 0, 0, 6, 0, "00 00 3F C0", 1.5},
        {"float mbb4 1", 0, 1, 6, 0, "00 00 C0 3F", 1.5},
        {"float mbb4 2", 0, 2, 6, 0, "3F C0 00 00", 1.5},
        {"float mbb4 3", 0, 3, 6, 0, "C0 3F 00 00", 1.5},
        {"float NaN reads 0", 0, 2, 6, 0, "7F C0 00 00", 0},
        {"float infinity reads 0", 0, 2, 6, 0, "7F 80 00 00", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        params_.mbb2 = r.mbb2;
        params_.mbb4 = r.mbb4;
        dest_ = fake_destination();
        const bool wide = r.type >= 4;
        tm_mb_request& req = dest_.add(r.type, 3, 40, 1, {40}, r.signed_flag);
        req.addr_unit = 4;
        make(framing::rtu);
        EXPECT_EQ(hex(next_sent()), "11 03 00 28 00 01");
        std::vector<uint8_t> answer = bytes(std::string("11 03 ") + (wide ? "04 " : "02 ") + r.data);
        drv_->pass(rtu(answer));
        EXPECT_EQ(dest_.values, 1);
        EXPECT_EQ(fake_destination::decoded(req), std::vector<double>{r.value});
    }
}

// Commands go out as single writes (functions 5 and 6 with one value) or
// multiple writes, values in the configured orders; the Modbus application
// protocol's examples, then the limits of one frame.
TEST_F(MbClient, CommandFrames) {
    struct row {
        const char* name;
        uint8_t mbb2, mbb4, mbc4;
        tm_mb_write command;
        const char* frame;      // unit + PDU
        const char* warning;    // "" none
        const char* line = "";  // the decoded line sent, "" not checked
    };
    const auto w = mb_test::command;
    const std::vector<double> many16(130, 7);
    const std::vector<double> many32(63, 1.5);
    std::string regs123 = "11 10 00 00 00 7B F6";
    for (int i = 0; i < 123; ++i) regs123 += " 00 07";
    std::string floats62 = "11 10 00 00 00 7C F8";
    for (int i = 0; i < 62; ++i) floats62 += " 3F C0 00 00";
    std::vector<row> rows = {
        {"coil on, any nonzero value", 0, 0, 0, w(5, 1, 0x00AC, {0.5}), "11 05 00 AC FF 00", "",
         "kp=17,addr=172 [1 ]"},
        {"coil off", 0, 0, 0, w(5, 1, 0x00AC, {0}), "11 05 00 AC 00 00", ""},
        {"coil on low byte first", 1, 0, 0, w(5, 1, 0x00AC, {1}), "11 05 00 AC 00 FF", ""},
        {"single register", 0, 0, 0, w(6, 3, 1, {3}), "11 06 00 01 00 03", ""},
        {"single register low byte first", 1, 0, 0, w(6, 3, 1, {0x1234}), "11 06 00 01 34 12", ""},
        {"single register truncated negative", 0, 0, 0, w(6, 2, 1, {-2.9}), "11 06 00 01 FF FE", "",
         "kp=17,addr=1 [-2 ]"},
        {"single 32-bit mbb4 0", 0, 0, 0, w(6, 5, 1, {0x20001}), "11 06 00 01 00 01 00 02", "",
         "kp=17,addr=1 [131073 ]"},
        {"two registers", 0, 0, 0, w(16, 3, 1, {0x000A, 0x0102}), "11 10 00 01 00 02 04 00 0A 01 02", "",
         "fn=16,addr=1,count=2,sz=4 [ 1:10 2:258 ]"},
        {"ten coils", 0, 0, 0, w(15, 1, 0x13, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}), "11 0F 00 13 00 0A 02 CD 01",
         "", "fn=15,addr=19,count=10,sz=2 [ 19:1 20:0 21:1 22:1 23:0 24:0 25:1 26:1 27:1 28:0 ]"},
        {"one register as a multiple write", 0, 0, 0, w(16, 3, 1, {5}), "11 10 00 01 00 01 02 00 05", ""},
        {"float mbb4 2", 0, 2, 0, w(16, 6, 4, {1.5}), "11 10 00 04 00 01 04 3F C0 00 00", "",
         "fn=16,addr=4,count=1,sz=4 [ 4:1.500000 ]"},
        {"float counted as two registers", 0, 0, 1, w(16, 6, 4, {1.5}), "11 10 00 04 00 02 04 00 00 3F C0",
         ""},
        {"130 registers: 123 sent", 0, 0, 0, w(16, 3, 0, many16), regs123.c_str(),
         "максимальное количество значений 123"},
        {"63 floats: 62 sent", 0, 2, 1, w(16, 6, 0, many32), floats62.c_str(),
         "максимальное количество значений 62"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        params_.mbb2 = r.mbb2;
        params_.mbb4 = r.mbb4;
        params_.mbc4 = r.mbc4;
        dest_ = fake_destination();
        dest_.due.push_back(r.command);
        const size_t log_before = log_text().size();
        make(framing::rtu);
        EXPECT_EQ(hex(next_sent()), r.frame);
        const std::string text = log_text().substr(log_before);
        if (*r.warning)
            EXPECT_NE(text.find(r.warning), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("максимальное количество"), std::string::npos);
        if (*r.line) {
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
        }
    }
    // Golden CRCs of two of the examples.
    dest_ = fake_destination();
    dest_.due.push_back(w(5, 1, 0x00AC, {1}));
    dest_.due.push_back(w(16, 3, 1, {0x000A, 0x0102}));
    params_.mbb2 = params_.mbb4 = params_.mbc4 = 0;
    make(framing::rtu);
    EXPECT_EQ(hex(drv_->until_sent()), "11 05 00 AC FF 00 4E 8B");
    // Any receipt is accepted: its address and function are not compared.
    // The next command goes out at once.
    EXPECT_EQ(hex(drv_->pass(rtu(bytes("05 06 00 AC FF 00")))), "11 10 00 01 00 02 04 00 0A 01 02 C6 F0");
    EXPECT_TRUE(logged("kp=5,fn=6,addr=172 - квитанция")) << log_text();
    drv_->pass(rtu(bytes("11 90 03")));
    ASSERT_EQ(dest_.exceptions.size(), 1u);
    EXPECT_EQ(dest_.exceptions[0].second, 3);
    EXPECT_TRUE(logged("err=3 - ILLEGAL DATA VALUE")) << log_text();
}

// Bits, register bits and 16-bit registers walk the entries with one cursor:
// a key the answer does not reach in order stops every entry after it.
TEST_F(MbClient, DecoderWalks) {
    tm_mb_request& bits = dest_.add(1, 1, 20, 10, {20, 22, 29});
    tm_mb_request& words = dest_.add(1, 3, 300, 18, {0, 5, 17});
    words.word_mode = 1;
    tm_mb_request& regs = dest_.add(3, 3, 10, 3, {10, 11, 11, 12});
    tm_mb_request& raw = dest_.add(7, 4, 50, 2, {50});
    for (tm_mb_request* r : dest_.list)
        for (auto& kv : r->regs) kv.second.value = -1;
    make(framing::tcp);
    EXPECT_EQ(hex(next_sent()), "11 01 00 14 00 0A");
    drv_->pass(frame(bytes("11 01 02 CD 01")));
    EXPECT_EQ(fake_destination::decoded(bits), (std::vector<double>{1, 1, 0}));
    EXPECT_EQ(hex(next_sent()), "11 03 01 2C 00 02") << "18 bits ask for two registers";
    drv_->pass(frame(bytes("11 03 04 00 21 00 02")));
    EXPECT_EQ(fake_destination::decoded(words), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(hex(next_sent()), "11 03 00 0A 00 03");
    drv_->pass(frame(bytes("11 03 06 00 01 00 02 00 03")));
    EXPECT_EQ(fake_destination::decoded(regs), (std::vector<double>{1, 2, -1, -1}))
        << "the second entry of key 11 and every one after it get nothing";
    EXPECT_EQ(hex(next_sent()), "11 04 00 32 00 02");
    drv_->pass(frame(bytes("11 04 04 DE AD BE EF")));
    EXPECT_EQ(hex(dest_.raw), "DE AD BE EF");
    EXPECT_EQ(fake_destination::decoded(raw), std::vector<double>{-1}) << "raw answers touch no entry";
    EXPECT_EQ(dest_.values, 3);
}

// A structure: typed elements at their register offsets, the date they carry
// and a 64-bit last element that widens the request.
TEST_F(MbClient, StructureRead) {
    params_.mbb4 = 2;
    tm_mb_request& s = dest_.add(0, 3, 100, 11, {});
    fake_destination::element(s, 100, 4);
    fake_destination::element(s, 101, 1, 3);
    fake_destination::element(s, 101, 3, 1);
    fake_destination::element(s, 102, 6);
    fake_destination::element(s, 104, 10);
    fake_destination::element(s, 106, 3, 1, 1);  // year
    fake_destination::element(s, 106, 3, 0, 2);  // month
    fake_destination::element(s, 107, 3, 1, 3);  // day
    fake_destination::element(s, 107, 3, 0, 4);  // hour
    fake_destination::element(s, 108, 5, 0, 5);  // minute
    fake_destination::element(s, 109, 5, 0, 6);  // second
    fake_destination::element(s, 110, 8);
    tm_mb_request& narrow = dest_.add(0, 4, 200, 3, {});
    fake_destination::element(narrow, 200, 5);
    fake_destination::element(narrow, 202, 5, 0, 1);  // a year of 0: no date
    make(framing::rtu);
    EXPECT_EQ(hex(next_sent()), "11 03 00 64 00 0E") << "11 items + 3 for the 64-bit last element";
    drv_->pass(
        rtu(bytes("11 03 1C FF FE 0A 08 FF FF FF FD 7F C0 00 00 18 05 11 0D 00 2D 00 1E"
                  " FF FF FF FF FF FF FF FB")));
    ASSERT_EQ(dest_.values, 1);
    const std::vector<double> v = fake_destination::decoded(s);
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[0], -2);
    EXPECT_EQ(v[1], 1) << "bit 3 of 0A08";
    EXPECT_EQ(v[2], 10) << "high byte of 0A08";
    EXPECT_EQ(v[3], -3);
    EXPECT_TRUE(std::isnan(v[4])) << "a structure float is delivered as it is";
    EXPECT_EQ(v[11], -5);
    EXPECT_EQ(dest_.last_time, qv_DateFromParts(2024, 5, 17, 13, 45, 30, 0)) << "year 24 is 2024";
    EXPECT_TRUE(logged("DT:2024.05.17 13:45:30")) << log_text();

    EXPECT_EQ(hex(next_sent()), "11 04 00 C8 00 03") << "a 16-bit last element asks for the item count";
    drv_->pass(rtu(bytes("11 04 06 00 07 00 00 00 00")));
    EXPECT_EQ(fake_destination::decoded(narrow), (std::vector<double>{7, 0}));
    EXPECT_EQ(dest_.last_time, 0);
}

// 125 items with a 64-bit last element ask for 128 registers, 256 bytes: a
// byte count that only survives in 16 bits (function 72 carries it in two
// bytes, register order).
TEST_F(MbClient, StructureBeyond255Bytes) {
    for (uint8_t mbb2 : {0, 1}) {
        SCOPED_TRACE("mbb2 " + std::to_string(mbb2));
        params_.mbb2 = mbb2;
        dest_ = fake_destination();
        tm_mb_request& s = dest_.add(0, 72, 0, 125, {});
        fake_destination::element(s, 0, 5);
        fake_destination::element(s, 124, 9);
        make(framing::rtu);
        EXPECT_EQ(hex(next_sent()), "11 48 00 00 00 80");
        EXPECT_EQ(s.expected, 256);
        std::vector<uint8_t> answer = bytes(mbb2 ? "11 48 00 01" : "11 48 01 00");
        std::vector<uint8_t> data(256, 0);
        data[0] = mbb2 ? 0x09 : 0x00;
        data[1] = mbb2 ? 0x00 : 0x09;
        data[255] = 0x2A;
        answer.insert(answer.end(), data.begin(), data.end());
        drv_->pass(rtu(answer));
        EXPECT_EQ(dest_.values, 1) << log_text();
        EXPECT_EQ(fake_destination::decoded(s), (std::vector<double>{9, 42}));
    }
}

// Not available after eight request steps without a valid answer (exception
// answers do not count), available again at the step after one good answer.
TEST_F(MbClient, AvailabilityFollowsUnansweredRequests) {
    for (int i = 0; i < 9; ++i) dest_.add(3, 3, static_cast<uint16_t>(i), 1, {static_cast<uint16_t>(i)});
    const auto good = [](int reg) { return rtu({0x11, 0x03, 0x02, 0x00, static_cast<uint8_t>(reg)}); };
    const auto failure = rtu(bytes("11 83 02"));
    make(framing::rtu);
    ASSERT_EQ(hex(next_sent()), "11 03 00 00 00 01");
    EXPECT_TRUE(ok_.reports.empty()) << "nothing reported before a valid answer";
    drv_->pass(good(0));
    EXPECT_EQ(drv_->result(), 0) << "not available yet: the container moves on";
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(hex(next_sent()), hex({0x11, 0x03, 0x00, static_cast<uint8_t>(i), 0x00, 0x01}));
        EXPECT_EQ(ok_.reports, std::vector<bool>{true});
        drv_->pass(failure);
    }
    EXPECT_EQ(dest_.exceptions.size(), 8u);
    // The ninth step (the end of the cycle) reports the loss.
    EXPECT_EQ(hex(next_sent()), "11 03 00 00 00 01");
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(client().no_answer_count(), 8);
    drv_->pass(good(0));
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true, false}));
    next_sent();
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true, false, true}));
    engine_.reset();
    drv_.reset();
    EXPECT_EQ(ok_.reports.back(), false) << "the destructor reports unavailable";
}

// Without requests the master counts as available and still sends commands.
TEST_F(MbClient, NoRequestsStillCommands) {
    dest_.due.push_back(mb_test::command(6, 3, 9, {1}));
    make(framing::tcp);
    EXPECT_EQ(hex(next_sent()), "11 06 00 09 00 01");
    drv_->pass(frame(bytes("11 06 00 09 00 01")));
    for (int i = 0; i < 4; ++i) drv_->pass();
    EXPECT_EQ(ok_.reports, std::vector<bool>{true});
}

// Listen mode: another master's request selects the matching request, its
// answer is decoded, and nothing is ever sent.
TEST_F(MbClient, ListenModeDecodesAnotherMastersExchange) {
    tm_mb_request& a = dest_.add(3, 3, 0x006B, 3, {0x6B, 0x6C, 0x6D});
    tm_mb_request& b = dest_.add(3, 4, 0x0008, 1, {8});
    for (framing f : {framing::rtu, framing::ascii, framing::tcp}) {
        SCOPED_TRACE(framing_name(f));
        dest_.values = 0;
        for (tm_mb_request* r : dest_.list)
            for (auto& kv : r->regs) kv.second.value = -1;
        make(f);
        engine_->set_flags(1);
        auto send = [&](const std::vector<uint8_t>& adu_bytes) {
            if (f == framing::tcp) return drv_->pass(mbap(3, adu_bytes));
            return drv_->pass(f == framing::rtu ? rtu(adu_bytes) : text_bytes(ascii(adu_bytes)));
        };
        EXPECT_TRUE(send(bytes("11 04 00 08 00 01")).empty());
        EXPECT_TRUE(send(bytes("11 04 02 12 34")).empty());
        EXPECT_EQ(dest_.values, 1);
        EXPECT_EQ(dest_.last, &b);
        EXPECT_EQ(fake_destination::decoded(b), std::vector<double>{0x1234});
        EXPECT_TRUE(send(bytes("11 03 00 6B 00 03")).empty());
        EXPECT_TRUE(send(bytes("11 03 06 00 01 00 02 00 03")).empty());
        EXPECT_EQ(fake_destination::decoded(a), (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(dest_.values, 2);
        EXPECT_TRUE(send(bytes("05 03 02 00 09")).empty()) << "answers of other units are ignored";
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(drv_->pass().empty());
        EXPECT_EQ(dest_.values, 2);
    }
    EXPECT_FALSE(logged("неверный адрес")) << log_text();
}

// Modbus TCP: every frame carries the next transaction identifier, a late
// answer to an earlier one is dropped, a partial answer is discarded at the
// time-out rather than joined to the next answer's bytes.
TEST_F(MbClient, TcpTransactions) {
    tm_mb_request& a = dest_.add(3, 3, 1, 1, {1});
    dest_.add(3, 3, 2, 1, {2});
    a.regs.begin()->second.value = -1;
    make(framing::tcp);
    std::vector<uint8_t> sent = drv_->until_sent();
    ASSERT_EQ(hex(sent), "00 01 00 00 00 06 11 03 00 01 00 01");
    drv_->pass(mbap(1, bytes("11 03 02 00 0A")));  // available from here on
    sent = drv_->until_sent();
    ASSERT_EQ(hex(sent), "00 02 00 00 00 06 11 03 00 02 00 01");
    // b's answer is late: the time-out moves on to a (next cycle).
    sent = drv_->until_sent();
    ASSERT_EQ(hex(sent), "00 03 00 00 00 06 11 03 00 01 00 01");
    dest_.values = 0;
    drv_->pass(mbap(2, bytes("11 03 02 00 BB")));
    EXPECT_EQ(dest_.values, 0) << "b's late answer is not decoded into a";
    EXPECT_EQ(drv_->result(), -1) << "still waiting for a's answer";
    EXPECT_TRUE(logged("неверный заголовок MBAP: транзакция 2")) << log_text();
    // Late answer and the right one in one read.
    drv_->pass([] {
        auto v = mbap(2, bytes("11 03 02 00 BB"));
        auto w = mbap(3, bytes("11 03 02 00 AA"));
        v.insert(v.end(), w.begin(), w.end());
        return v;
    }());
    EXPECT_EQ(dest_.values, 1);
    EXPECT_EQ(fake_destination::decoded(a), std::vector<double>{0xAA});
    // A partial answer to b, then the time-out.
    sent = drv_->until_sent();
    ASSERT_EQ(hex(sent), "00 04 00 00 00 06 11 03 00 02 00 01");
    const auto answer = mbap(4, bytes("11 03 02 00 CC"));
    drv_->pass(std::vector<uint8_t>(answer.begin(), answer.begin() + 7));
    sent = drv_->pass();
    EXPECT_TRUE(logged("неполный ответ, отброшено байт: 7")) << log_text();
    if (sent.empty()) sent = drv_->until_sent();
    ASSERT_EQ(hex(sent).substr(0, 5), "00 05");
    drv_->pass(mbap(5, bytes("11 03 02 00 DD")));
    EXPECT_EQ(fake_destination::decoded(a), std::vector<double>{0xDD})
        << "the next answer decodes on its own";
}

// ASCII: a text that never ends is given up when it fills the text buffer or
// after three silent waits, and the engine goes on polling.
TEST_F(MbClient, AsciiUnendedText) {
    dest_.add(3, 3, 1, 1, {1});
    make(framing::ascii);  // 1120-byte port buffers: 560 for the text
    ASSERT_FALSE(next_sent().empty());
    std::string text = ":";
    text += std::string(700, '0');
    drv_->pass(text);
    EXPECT_TRUE(logged("сброс буфера приема")) << "the full buffer is dropped";
    EXPECT_GT(engine_->in_free(), 0);
    EXPECT_EQ(hex(next_sent()), "11 03 00 01 00 01") << "polling goes on";

    const size_t before = log_text().size();
    drv_->pass(std::string(":110302"));
    EXPECT_EQ(drv_->result(), -1);
    EXPECT_TRUE(drv_->pass().empty());
    EXPECT_TRUE(drv_->pass().empty());
    EXPECT_EQ(log_text().find("сброс буфера приема", before), std::string::npos)
        << "two silent waits keep it";
    drv_->pass();
    EXPECT_NE(log_text().find("сброс буфера приема", before), std::string::npos) << "the third drops it";
    EXPECT_EQ(hex(next_sent()), "11 03 00 01 00 01");
    drv_->pass(ascii(bytes("11 03 02 00 07")));
    EXPECT_EQ(dest_.values, 1);
}

// Locked and address-invalid requests are passed over; a lock change is
// logged once.
TEST_F(MbClient, LockedRequestsArePassedOver) {
    tm_mb_request& a = dest_.add(3, 3, 1, 1, {1});
    dest_.add(3, 3, 2, 1, {2});
    tm_mb_request& c = dest_.add(3, 3, 3, 1, {3});
    a.locked = 1;
    c.addr_invalid = 1;
    make(framing::tcp);
    EXPECT_EQ(hex(next_sent()), "11 03 00 02 00 01");
    EXPECT_TRUE(logged("LOCK func 3 addr 1")) << log_text();
    drv_->pass(frame(bytes("11 03 02 00 01")));
    a.locked = 0;
    std::vector<uint8_t> sent;
    for (int i = 0; i < 4 && hex(sent) != "11 03 00 01 00 01"; ++i) sent = next_sent();
    EXPECT_EQ(hex(sent), "11 03 00 01 00 01");
    EXPECT_TRUE(logged("unlock func 3 addr 1")) << log_text();
}

// The step that yields the line between two requests leaves no wait behind,
// so a port with this engine alone goes on at once (RTU, TCP and ASCII alike).
TEST_F(MbClient, YieldingStepLeavesNoWait) {
    dest_.add(3, 3, 1, 1, {1});
    dest_.add(3, 3, 2, 1, {2});
    for (framing f : {framing::rtu, framing::tcp, framing::ascii}) {
        SCOPED_TRACE(framing_name(f));
        make(f);
        ASSERT_EQ(hex(next_sent()), "11 03 00 01 00 01");
        drv_->pass(frame(bytes("11 03 02 00 05")));  // answered: available from the next step
        ASSERT_EQ(hex(next_sent()), "11 03 00 02 00 01");
        EXPECT_TRUE(drv_->pass(frame(bytes("11 03 02 00 06"))).empty()) << "the end of the cycle";
        EXPECT_EQ(drv_->result(), -2);
        EXPECT_EQ(engine_->wait_ms(), 0);
        ASSERT_EQ(hex(next_sent()), "11 03 00 01 00 01");
        EXPECT_TRUE(drv_->pass(frame(bytes("11 03 02 00 07"))).empty()) << "the line is yielded";
        EXPECT_EQ(drv_->result(), -2);
        EXPECT_EQ(engine_->poll_token(), 1) << "mid-cycle";
        EXPECT_EQ(engine_->wait_ms(), 0);
        EXPECT_EQ(hex(next_sent()), "11 03 00 02 00 01");
    }
}
