// The hash-line device: its request lines, the answers it takes and the ones
// it rejects (one row per rule), answers that come in pieces or never end,
// its availability by the count of unanswered requests, and the object's
// dead band, restart and checks. The engine runs through the engine harness
// on a moved clock.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_port.h"
#include "modbus/qvtm_ascii.h"
#include "modbus/tm_ascii_W.h"
#include "tests/core/tm_core_test.h"
#include "tests/modbus/ascii_test_support.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

namespace {

using mb_master_test::ref;
using tm_test::engine_harness;

typedef std::vector<std::string> texts;

std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// An engine of its own, with a destination, an availability sink and a log
// of their own, on a port's buffers of 100 bytes at 9600 baud.
class AsciiEngine : public ::testing::Test {
protected:
    AsciiEngine() : log_(dir_.file("w.log")) {}

    void make(int kp, int log_rr = 1, int mbtin = 100) {
        h_.reset();
        e_.reset();
        dest_ = ascii_test::fake_destination();
        ok_ = mb_test::fake_ok();
        tm_ascii_params p;
        p.kp = kp;
        p.ok = &ok_;
        p.log = &log_.log;
        p.log_rr = log_rr;
        p.mbtin = mbtin;
        e_.reset(new qvCODE::qvtm_ascii(&p, &dest_));
        h_.reset(new engine_harness(*e_, mb_test::on_port(100, 9600, &clock_)));
        log_.clear();
    }
    // Passes until the exchange ends (the result is no longer -1), at most
    // limit; false when it did not end.
    bool exchange_ends(int limit = 20) {
        for (int i = 0; i < limit; ++i) {
            h_->pass();
            if (h_->result() != -1) return true;
        }
        return false;
    }

    tm_test::moved_clock clock_;
    tm_test::temp_dir dir_;
    tm_core_test::captured_log log_;
    mb_test::fake_ok ok_;
    ascii_test::fake_destination dest_;
    std::unique_ptr<qvCODE::qvtm_ascii> e_;
    std::unique_ptr<engine_harness> h_;
};

TEST_F(AsciiEngine, RequestLinesCarryTheAddressAndChecksum) {
    struct row {
        int kp;
        const char* line;
    };
    for (const row& r : {row{1, "#0184\r"}, row{10, "#0A94\r"}, row{255, "#FFAF\r"}}) {
        SCOPED_TRACE(r.line);
        make(r.kp);
        EXPECT_STREQ(e_->request(), r.line);
        EXPECT_EQ(text_of(h_->pass()), r.line);
        EXPECT_EQ(h_->result(), -1);
        // The answer wait: six characters of 20 ms, and "mbtin".
        EXPECT_EQ(e_->wait_ms(), 6 * 20 + 100);
    }
    EXPECT_EQ(log_.lines(), texts{"MES <== #FFAF"});
}

// One answer per row, after the request: what the engine reports and logs.
TEST_F(AsciiEngine, AnswersAreTakenOrRejectedByRule) {
    struct row {
        const char* name;
        std::vector<std::string> chunks;  // one pass each
        std::vector<double> values;
        texts lines;
    };
    const std::string too_long = ">" + std::string(99, '1');
    const row rows[] = {
        {"a value", {">12.504\r"}, {12.5}, {"MES --> >12.504"}},
        {"a signed value with exponent", {">-3.25e1C9\r"}, {-32.5}, {"MES --> >-3.25e1C9"}},
        {"a leading blank", {"> 795\r"}, {7}, {"MES --> > 795"}},
        {"no number gives 0", {">abc64\r"}, {0}, {"MES --> >abc64"}},
        {"a wrong checksum", {">12.500\r"}, {}, {"MES --> >12.500", "ERR ошибка CRC"}},
        {"checksum digits in lower case", {">-3.25e1c9\r"}, {}, {"MES --> >-3.25e1c9", "ERR ошибка CRC"}},
        {"three characters", {">1\r"}, {}, {}},
        {"a line of another kind, then the answer",
         {"xyz\r", ">12.504\r"},
         {12.5},
         {"MES --> xyz", "WAR сброс буфера приема", "MES --> >12.504"}},
        {"an answer that never ends", {">12.5"}, {}, {"MES --> >12.5", "WAR сброс буфера приема"}},
        {"an answer longer than the buffer",
         {too_long},
         {},
         {"MES --> " + too_long, "WAR сброс буфера приема"}},
        {"silence", {}, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        make(1);
        ASSERT_EQ(text_of(h_->pass()), "#0184\r");
        const long long sent_at = h_->elapsed_ms();
        log_.clear();
        for (const std::string& c : r.chunks) EXPECT_TRUE(h_->pass(c).empty());
        if (h_->result() == -1) {
            EXPECT_TRUE(exchange_ends());
        }
        EXPECT_EQ(h_->result(), -2);
        EXPECT_LE(h_->elapsed_ms() - sent_at, 6 * 20 + 100) << "never waits past the answer wait";
        EXPECT_EQ(dest_.values, r.values);
        EXPECT_EQ(log_.lines(), r.lines);
        EXPECT_EQ(text_of(h_->pass()), "#0184\r") << "the next request";
    }
}

TEST_F(AsciiEngine, EveryProperPrefixOfAnAnswerWaits) {
    const std::string answer = ">12.504\r";
    make(1, 0);
    for (size_t k = 1; k < answer.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(text_of(h_->pass()), "#0184\r");
        EXPECT_TRUE(h_->pass(answer.substr(0, k)).empty());
        EXPECT_EQ(h_->result(), -1);
        EXPECT_EQ(e_->wait_ms(), 40) << "the gap between characters";
        EXPECT_TRUE(h_->pass(answer.substr(k)).empty());
        EXPECT_EQ(h_->result(), -2);
    }
    EXPECT_EQ(dest_.values, std::vector<double>(answer.size() - 1, 12.5));
}

// Available from the start; one unanswered request takes a device off line
// at the next one, once; an answer brings it back at the request after it.
TEST_F(AsciiEngine, AvailabilityFollowsTheUnansweredRequests) {
    make(1);
    EXPECT_EQ(ok_.reports, std::vector<bool>{true});
    h_->pass();
    EXPECT_TRUE(exchange_ends());
    EXPECT_EQ(h_->result(), -2);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text_of(h_->pass()), "#0184\r");
        EXPECT_TRUE(exchange_ends());
        EXPECT_EQ(h_->result(), 0) << "unavailable: a failed exchange";
    }
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true, false})) << "no flapping";
    h_->pass();
    h_->pass(">12.504\r");
    EXPECT_EQ(h_->result(), 0) << "still unavailable until the next request";
    EXPECT_EQ(dest_.values, std::vector<double>{12.5});
    h_->pass();
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true, false, true}));
    h_->pass(">12.504\r");
    EXPECT_EQ(h_->result(), -2);
    h_.reset();
    e_.reset();
    EXPECT_EQ(ok_.reports, (std::vector<bool>{true, false, true, false})) << "unavailable when it goes";
}

TEST_F(AsciiEngine, WithoutLogRrNothingIsWritten) {
    make(1, 0);
    h_->pass();
    h_->pass("xyz\r");
    h_->pass(">12.500\r");
    exchange_ends();
    h_->pass();
    h_->pass(">12.5");
    exchange_ends();
    EXPECT_TRUE(log_.lines().empty());
}

// The object: its value through the dead band, its restart and its checks.
class AsciiW : public mb_master_test::conf_fixture {
protected:
    std::string load(const std::string& attrs, const std::string& port_attrs = "kpsz=\"1\"") {
        return run(on_port(device(attrs), port_attrs));
    }
    static std::string device(const std::string& attrs) {
        return ref("devWxx", "W", "var_ok=\"mok\" sig=\"s1\" mbtin=\"100\" " + attrs);
    }
    static std::string on_port(const std::string& devices, const std::string& port_attrs = "kpsz=\"1\"") {
        return ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" " + port_attrs,
                   ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"") + devices);
    }
    // An engine of the object for a carrier run, as the port makes it.
    engine_harness& open() {
        h_.reset();
        engine_.reset(named<tm_ascii_W>("W")->create_engine());
        h_.reset(new engine_harness(*engine_, mb_test::on_port(100, 9600, &clock)));
        return *h_;
    }
    // One exchange answered with the value text and its checksum.
    void answer(const std::string& value) {
        const std::string line = ">" + value;
        unsigned sum = 0;
        for (unsigned char c : line) sum += c;
        static const char digits[] = "0123456789ABCDEF";
        h_->pass();
        h_->pass(line + digits[(sum >> 4) & 15] + digits[sum & 15] + "\r");
    }

    tm_test::moved_clock clock;
    std::unique_ptr<qvCODE::qv_buf_parser> engine_;
    std::unique_ptr<engine_harness> h_;
};

TEST_F(AsciiW, FirstValueAlwaysThenChangesBeyondTheBand) {
    ASSERT_EQ(load("kp=\"1\" iif=\"-0.5\""), "");
    const tm_ok_state* st = conf.core.ok_states.at("_W");
    EXPECT_EQ(st->signal, sig("s1"));
    EXPECT_EQ(st->value.flags, aBAD);
    open();
    EXPECT_EQ(take_numbers("mok"), std::vector<double>{1}) << "available when the engine is made";
    struct step {
        const char* value;
        std::vector<double> published;
    };
    const step steps[] = {
        {"0", {0}},       // the first answer, though equal to the invalid 0
        {"0", {}},        // equal
        {"0.4", {}},      // within the band of 0.5
        {"0.5", {0.5}},   // as large as the band
        {"0.9", {}},      // 0.4 from the last published
        {"1.0", {1.0}},   // 0.5 from it
        {"-2.5", {-2.5}}  // well past it
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.value);
        clock.advance_ms(1000);
        answer(s.value);
        const std::vector<muDS> got = take_values("s1");
        std::vector<double> numbers;
        for (const muDS& v : got) {
            numbers.push_back(v.value);
            EXPECT_EQ(v.flags, 0u);
            EXPECT_EQ(v.time, clock.wall_ms());
        }
        EXPECT_EQ(numbers, s.published);
    }
    // The server's restart makes the value invalid; the next answer is
    // published even when it is the same.
    tm_ascii_W& w = *named<tm_ascii_W>("W");
    EXPECT_TRUE(w.restart_on_fail());
    take_oks(st);
    w.restart();
    const std::vector<muDS> bad = take_values("s1");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].value, -2.5);
    EXPECT_EQ(bad[0].flags, aBAD);
    EXPECT_EQ(take_oks(st).size(), 1u);
    answer("-2.5");
    EXPECT_EQ(take_numbers("s1"), std::vector<double>{-2.5});
    {
        tm_rlock l(&conf.core.threads.lock);
        conf.core.stopping = 1;
    }
    w.restart();
    EXPECT_TRUE(take_values("s1").empty()) << "nothing while the core stops";
    conf.core.stopping = 0;
}

TEST_F(AsciiW, ChecksNameTheObjectAndAttribute) {
    struct row {
        const char* name;
        std::string body;
        const char* text;
    };
    const row rows[] = {
        {"kp 0", on_port(device("kp=\"0\"")), "kp от 1 до 255 : 'devWxx' (pok P / mok W)"},
        {"kp 256", on_port(device("kp=\"256\"")), "kp от 1 до 255 : 'devWxx' (pok P / mok W)"},
        {"mbtin 2001", on_port(ref("devWxx", "W", "var_ok=\"mok\" sig=\"s1\" kp=\"1\" mbtin=\"2001\"")),
         "mbtin от 0 до 2000 : 'devWxx' (pok P / mok W)"},
        {"log_rr 2", on_port(device("kp=\"1\" log_rr=\"2\"")), "log_rr от 0 до 1 : 'devWxx' (pok P / mok W)"},
        {"no signal", on_port(ref("devWxx", "W", "var_ok=\"mok\" kp=\"1\"")),
         "пустой sig : 'devWxx' (pok P / mok W)"},
        {"an unknown signal", on_port(ref("devWxx", "W", "var_ok=\"mok\" kp=\"1\" sig=\"zz\"")),
         "нет сигнала zz : 'devWxx' (pok P / mok W)"},
        {"a system signal", on_port(ref("devWxx", "W", "var_ok=\"mok\" kp=\"1\" sig=\"_TUTS\"")),
         "системный _TUTS : 'devWxx' (pok P / mok W)"},
        {"not under a port", ref("INPUT", "", "", device("kp=\"1\"")),
         "родитель должен быть 'port' : 'devWxx' (INPUT / mok W)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        EXPECT_EQ(c.run(mb_master_test::conf_xml(r.body)), r.text);
    }

    tm_test::temp_dir dir;
    tm_core_test::captured_log core_log(dir.file("core.log"));
    conf.core.log = &core_log.log;
    ASSERT_EQ(load("kp=\"1\"", "kpsz=\"2\""), "");
    conf.core.log = nullptr;
    EXPECT_EQ(core_log.lines("WAR"), texts{"'devWxx' (pok P / mok W) : Параметр 'kpsz' игнорируется"});
    tm_port* port = named<tm_port>("P");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->protocol_count(), 1);
    EXPECT_TRUE(port->is_active());
    EXPECT_GE(port->shared_in_size(), 100);
    EXPECT_GE(port->shared_out_size(), 100);
}

}  // namespace
