#include "modbus/tm_mb_slave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/modbus/mb_server_support.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/support/tm_test_support.h"

using mb_master_test::ref;
using tm_test::bytes;
using tm_test::hex;

namespace {

// The port "P" with its server channel "C" and the slave "S" (Modbus TCP,
// unit 1) with the given attributes and register maps.
// Defaults that attrs does not name: log_sz 1, kp 1, mbtp 2, mbtout 10.
std::string slave(const std::string& maps, const std::string& attrs = "") {
    std::string all = "var_ok=\"mok\" " + attrs;
    for (const char* d : {"log_sz=\"1\"", "kp=\"1\"", "mbtp=\"2\"", "mbtout=\"10\""}) {
        const std::string key = std::string(d).substr(0, std::string(d).find('=') + 1);
        if (attrs.find(key) == std::string::npos) all += std::string(" ") + d;
    }
    return ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" kpsz=\"1\"",
               ref("canalTCP", "C", "var_ok=\"cok\" svr=\"1\" ip=\"127.0.0.1\" port=\"1502\"") +
                   ref("MBsvr", "S", all, maps));
}

// A map of the tag with its attributes and registers of signals.
std::string map(const char* tag, const std::string& attrs, const std::vector<std::string>& regs) {
    const std::string reg = std::string(tag) == "MBiREGs" ? "MBireg" : "MBoreg";
    std::string children;
    for (const std::string& r : regs) children += "<ref tp=\"" + reg + "\" a=\"1\" " + r + "/>";
    return "<ref tp=\"" + std::string(tag) + "\" a=\"1\" " + attrs + ">" + children + "</ref>";
}
std::string on(const char* name) {
    return "sig=\"" + std::string(name) + "\"";
}

class MbSlave : public mb_master_test::conf_fixture {
protected:
    void TearDown() override {
        if (tm_mb_slave* s = S()) s->stop();
    }
    tm_mb_slave* S() { return named<tm_mb_slave>("S"); }
    // Loads, starts and gives the signals their values through the update
    // cycle, as CALC's changes reach the slave.
    void serve(const std::string& maps, const std::string& attrs = "",
               const std::vector<std::pair<std::string, double>>& values = {},
               const std::string& extra_sigs = "") {
        ASSERT_EQ(run(slave(maps, attrs), extra_sigs), "");
        S()->start();
        for (const auto& v : values) change(v.first, v.second);
        ASSERT_TRUE(S()->update());
        clear_record();
    }
    // The values a read supplies, with the area's type.
    std::vector<double> read(int fn, int address, int count, int* type = nullptr) {
        std::vector<double> v(static_cast<size_t>(count) + 1, -1);
        int t = 0;
        const int n = S()->read(fn, t, address, count, v.data());
        if (type) *type = t;
        v.resize(static_cast<size_t>(n > 0 ? n : 0));
        return v;
    }
    void write(int fn, int address, const std::vector<double>& values) {
        ASSERT_NE(S()->check_write(fn, address, static_cast<int>(values.size())), 0);
        S()->write(fn, address, static_cast<int>(values.size()), values.data());
    }
};

using values = std::vector<double>;

}  // namespace

// How the three address spaces place inputs and outputs, and where reads
// and writes land. "mbspace1" 0: inputs and outputs apart.
TEST_F(MbSlave, SpaceOfInputsAndOutputsApart) {
    serve(map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")}) +
              map("MBoREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s2")}),
          "mbspace1=\"0\"", {{"s1", 11}, {"s2", 22}});
    EXPECT_EQ(read(4, 5, 1), values{11});
    EXPECT_EQ(read(2, 5, 1), values{11});
    EXPECT_EQ(read(3, 5, 1), values{22});
    write(6, 5, {33});
    EXPECT_EQ(take_numbers("s2"), values{33});
    EXPECT_TRUE(take_numbers("s1").empty()) << "a write reaches only the output";
    EXPECT_EQ(read(4, 5, 1), values{11});
    EXPECT_EQ(read(3, 5, 1), values{33});
}

// "mbspace1" 1: one common space, so a write reaches an input.
TEST_F(MbSlave, OneCommonSpace) {
    serve(map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")}), "mbspace1=\"1\"", {{"s1", 11}});
    EXPECT_EQ(read(3, 5, 1), values{11});
    EXPECT_EQ(read(4, 5, 1), values{11});
    write(16, 5, {44});
    EXPECT_EQ(take_numbers("s1"), values{44});
}

// "mbspace1" 2: coils, discrete inputs, holding and input registers apart.
TEST_F(MbSlave, TheFourModbusTables) {
    serve(map("MBoREGs", "mbrt=\"1\" mbfirst=\"5\"", {on("s3")}) +
              map("MBiREGs", "mbrt=\"1\" mbfirst=\"5\"", {on("s4")}) +
              map("MBoREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s2")}) +
              map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")}),
          "mbspace1=\"2\"", {{"s3", 1}, {"s4", 0}, {"s2", 22}, {"s1", 11}});
    EXPECT_EQ(read(1, 5, 1), values{1});
    EXPECT_EQ(read(2, 5, 1), values{0});
    EXPECT_EQ(read(3, 5, 1), values{22});
    EXPECT_EQ(read(4, 5, 1), values{11});
    write(6, 5, {55});
    EXPECT_EQ(take_numbers("s2"), values{55}) << "function 6 writes the holding register";
    write(5, 5, {0});
    EXPECT_EQ(take_numbers("s3"), values{0});
    EXPECT_EQ(S()->check_write(6, 6, 1), 0) << "no register there";
}

// "mbgr" 2 spaces the registers of a map two addresses apart; a 32-bit area
// may skip one key between values, and "mbc4" counts two registers each.
class MbSlaveMbc4 : public MbSlave, public ::testing::WithParamInterface<int> {};

TEST_P(MbSlaveMbc4, ThirtyTwoBitAreas) {
    const int mbc4 = GetParam();
    {
        serve(map("MBoREGs", "mbrt=\"4\" mbgr=\"2\" mbfirst=\"100\"", {on("s1"), on("s2"), on("s3")}),
              "mbc4=\"" + std::to_string(mbc4) + "\"", {{"s1", -7}, {"s2", 70000}, {"s3", 3}});
        const int quantity = mbc4 ? 4 : 2;
        int type = 0;
        EXPECT_EQ(read(3, 100, quantity, &type), (values{-7, 70000}));
        EXPECT_EQ(type, 4);
        EXPECT_EQ(read(3, 102, 2 * quantity), (values{70000, 3}));
        EXPECT_EQ(read(3, 101, quantity), (values{70000, 3})) << "a 32-bit area may skip one key";
        EXPECT_TRUE(read(3, 98, quantity).empty()) << "but not two";
        EXPECT_EQ(S()->check_write(16, 100, quantity), 4);
        EXPECT_EQ(S()->check_write(16, 100, 4 * quantity), 0) << "past the end of the area";
        // A single write to a 32-bit register needs the register at its address.
        EXPECT_EQ(S()->check_write(6, 98, 1), 0);
        EXPECT_EQ(S()->check_write(6, 104, 1), 4);
    }
    EXPECT_NE(conf.core.ok_states.count("_mok_o_104_3"), 0u) << "the third register at 104";
}

INSTANTIATE_TEST_SUITE_P(Mbc4, MbSlaveMbc4, ::testing::Values(0, 1));

// A partial area gives what is there; a read breaks at another value type.
TEST_F(MbSlave, ReadsTheAreaThatIsThere) {
    serve(map("MBoREGs", "mbrt=\"3\" mbfirst=\"0\"", {on("s1"), on("s2"), on("s3")}) +
              map("MBoREGs", "mbrt=\"2\" mbfirst=\"3\"", {on("s4")}),
          "", {{"s1", 1}, {"s2", 2}, {"s3", 3}, {"s4", -4}});
    EXPECT_EQ(read(3, 1, 10), (values{2, 3}));
    EXPECT_EQ(read(3, 3, 10), values{-4});
    EXPECT_TRUE(read(3, 7, 1).empty());
    EXPECT_EQ(S()->check_write(16, 0, 4), 0) << "not one value type";
}

TEST_F(MbSlave, ConvertsValuesToTheRegisterTypes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        double value;
        int type;
        double expected;
    };
    const row rows[] = {
        {70000, 3, 4464},
        {-1.5, 2, -1},
        {3, 1, 1},
        {0, 1, 0},
        {-1, 3, 65535},
        {40000, 2, -25536},
        {1e12, 2, -1},
        {1e12, 3, 65535},
        {1e12, 4, 2147483647},
        {-1e12, 4, -2147483648.0},
        {1e12, 5, 4294967295.0},
        {-2.7, 5, 4294967294.0},
        {nan, 1, 0},
        {nan, 2, 0},
        {nan, 3, 0},
        {nan, 4, 0},
        {nan, 5, 0},
        {0.1, 6, static_cast<double>(0.1f)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.value) + " to type " + std::to_string(r.type));
        EXPECT_EQ(tm_mb_slave_convert(r.value, r.type), r.expected);
    }
    EXPECT_TRUE(std::isinf(tm_mb_slave_convert(1e40, 6)));

    // Written values are converted too.
    serve(map("MBoREGs", "mbrt=\"3\" mbfirst=\"0\"", {on("s1")}));
    write(6, 0, {70000});
    EXPECT_EQ(take_numbers("s1"), values{4464});
    EXPECT_EQ(read(3, 0, 1), values{4464});
}

// An output with "osig" writes "sig" and keeps showing "osig".
TEST_F(MbSlave, OutputsWithAWriteTarget) {
    serve(map("MBoREGs", "mbrt=\"3\" mbfirst=\"0\"", {on("s1") + " osig=\"s2\"", on("s3")}), "",
          {{"s1", 1}, {"s2", 2}, {"s3", 3}});
    EXPECT_EQ(read(3, 0, 2), (values{2, 3}));
    write(16, 0, {10, 30});
    EXPECT_EQ(take_numbers("s1"), values{10});
    EXPECT_EQ(take_numbers("s3"), values{30});
    EXPECT_TRUE(take_numbers("s2").empty());
    EXPECT_EQ(read(3, 0, 2), (values{2, 30}));
    change("s2", 20);
    ASSERT_TRUE(S()->update());
    EXPECT_EQ(read(3, 0, 1), values{20});
    // The written register's state goes out with its value; the target's
    // register keeps its state.
    const std::vector<muDS> states = take_oks(conf.core.ok_states.at("_mok_o_1_2"));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front().value, 30);
}

// The write-check cache tells FC 15 of 16 coils from FC 16 of 15 registers
// at one address.
TEST_F(MbSlave, WriteChecksOfDifferentRequestsStayApart) {
    std::string sigs;
    std::vector<std::string> coils, regs;
    for (int i = 0; i < 31; ++i) {
        const std::string name = "w" + std::to_string(i);
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + name + "\"/>";
        (i < 16 ? coils : regs).push_back("sig=\"" + name + "\"");
    }
    serve(
        map("MBoREGs", "mbrt=\"1\" mbfirst=\"0\"", coils) + map("MBoREGs", "mbrt=\"3\" mbfirst=\"0\"", regs),
        "mbspace1=\"2\"", {}, sigs);
    EXPECT_EQ(S()->check_write(15, 0, 16), 1);
    EXPECT_EQ(S()->check_write(16, 0, 15), 3);
    EXPECT_EQ(S()->check_write(15, 0, 16), 1);
    EXPECT_EQ(S()->check_write(16, 0, 16), 0);
}

// The slave is OK while a connection that served its unit lives; one that
// never sent a request does not lower the count.
TEST_F(MbSlave, CountsTheConnectionsThatServe) {
    serve(map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")}), "", {{"s1", 11}});
    std::unique_ptr<qvCODE::qv_buf_parser> a(S()->create(nullptr, "127.0.0.1"));
    std::unique_ptr<qvCODE::qv_buf_parser> b(S()->create(nullptr, "127.0.0.1"));
    ASSERT_TRUE(a && b);
    tm_test::engine_harness da(*a, mb_test::on_port()), db(*b, mb_test::on_port());
    EXPECT_EQ(hex(da.pass(mb_test::mbap(1, bytes("01 04 00 05 00 01")))), "00 01 00 00 00 05 01 04 02 00 0B");
    EXPECT_TRUE(S()->is_ok());
    EXPECT_EQ(hex(db.pass(mb_test::mbap(9, bytes("02 04 00 05 00 01")))), "") << "another unit";
    b.reset();
    EXPECT_EQ(S()->connections(), 1);
    EXPECT_TRUE(S()->is_ok());
    a.reset();
    EXPECT_EQ(S()->connections(), 0);
    EXPECT_FALSE(S()->is_ok());
}

// The engine of each "mbtp" on the slave: requests served from the table
// and written into signals.
class MbSlaveEngine : public MbSlave, public ::testing::WithParamInterface<int> {};

TEST_P(MbSlaveEngine, ServesRequests) {
    const int mbtp = GetParam();
    {
        serve(map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")}) +
                  map("MBoREGs", "mbrt=\"6\" mbfirst=\"10\"", {on("s2")}),
              "mbtp=\"" + std::to_string(mbtp) + "\" kp=\"17\" mbb4=\"2\"", {{"s1", 11}, {"s2", 1.5}});
        const mb_test::framing f = mbtp == 0   ? mb_test::framing::rtu
                                   : mbtp == 1 ? mb_test::framing::ascii
                                               : mb_test::framing::tcp;
        std::unique_ptr<qvCODE::qv_buf_parser> e(S()->create(nullptr, ""));
        ASSERT_TRUE(e);
        tm_test::engine_harness d(*e, mb_test::on_port());
        auto ask = [&](const char* h) {
            std::vector<uint8_t> sent = d.pass(mb_server_test::frame(f, bytes(h)));
            if (f == mb_test::framing::rtu) sent = d.pass();
            return sent;
        };
        EXPECT_EQ(ask("11 04 00 05 00 01"), mb_server_test::frame(f, bytes("11 04 02 00 0B")));
        EXPECT_EQ(ask("11 03 00 0A 00 01"), mb_server_test::frame(f, bytes("11 03 04 3F C0 00 00")));
        EXPECT_EQ(ask("11 10 00 0A 00 01 04 C0 20 00 00"),
                  mb_server_test::frame(f, bytes("11 10 00 0A 00 01")));
        EXPECT_EQ(take_numbers("s2"), values{-2.5});
        EXPECT_EQ(ask("11 03 00 05 00 01"), mb_server_test::frame(f, bytes("11 83 02")));
    }
}

INSTANTIATE_TEST_SUITE_P(Mbtp, MbSlaveEngine, ::testing::Values(0, 1, 2));

// The update thread runs while the slave is started, only with registers.
TEST_F(MbSlave, UpdateThreadRunsWhileStarted) {
    ASSERT_EQ(run(slave(map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")}))), "");
    S()->start();
    EXPECT_TRUE(S()->updating());
    change("s1", 42);
    EXPECT_TRUE(tm_test::wait_for([&] { return read(4, 5, 1) == values{42}; }, 2000));
    S()->stop();
    EXPECT_TRUE(tm_test::wait_for([&] { return !S()->updating(); }, 2000));
}

TEST_F(MbSlave, WithoutRegistersStaysStopped) {
    ASSERT_EQ(run(slave("")), "");
    S()->start();
    EXPECT_FALSE(S()->updating());
    EXPECT_TRUE(S()->stopped()) << "a slave without registers stays stopped";
}

// The configuration checks and their texts.
TEST_F(MbSlave, ChecksItsConfiguration) {
    struct row {
        const char* name;
        std::string conf;
        const char* error;  // a part of the text, "" for none
    };
    const std::string inputs = map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")});
    const row rows[] = {
        {"a valid slave", slave(inputs), ""},
        {"no mbtout", slave(inputs, "mbtout=\"0\""), "mbtout от 1 до 10000"},
        {"mbspace1 3", slave(inputs, "mbspace1=\"3\""), "mbspace1 от 0 до 2"},
        {"mbrt 7", slave(map("MBiREGs", "mbrt=\"7\"", {})), "mbrt от 1 до 6"},
        {"mbgr 3", slave(map("MBoREGs", "mbrt=\"3\" mbgr=\"3\"", {})), "mbgr одно из"},
        {"a register without a signal", slave(map("MBiREGs", "mbrt=\"3\"", {"nm=\"x\""})), "нужен sig"},
        {"an unknown signal", slave(map("MBiREGs", "mbrt=\"3\"", {on("nope")})), "нет сигнала nope"},
        {"an input under outputs",
         slave("<ref tp=\"MBoREGs\" a=\"1\" mbrt=\"3\"><ref tp=\"MBireg\" a=\"1\" sig=\"s1\"/></ref>"),
         "родитель должен быть"},
        {"a map outside a slave", ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" kpsz=\"1\"", inputs),
         "родитель должен быть"},
        {"a taken address", slave(inputs + map("MBiREGs", "mbrt=\"2\" mbfirst=\"5\"", {on("s2")})),
         "Регистр с адресом 5 уже есть"},
        {"a taken address names the register",
         slave(inputs + map("MBiREGs", "mbrt=\"2\" mbfirst=\"5\"", {on("s2")})),
         "\r\nMBireg 's2' не может иметь адрес 5"},
        {"an address past 65535", slave(map("MBiREGs", "mbrt=\"3\" mbfirst=\"65535\"", {on("s1"), on("s2")})),
         "mbfirst от 0 до 65535"},
        {"an output signal written twice",
         slave(map("MBoREGs", "mbrt=\"3\" mbfirst=\"1\"", {on("s1"), on("s1")})), "сигнал s1 уже записан"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        tm_reset_auto_name();
        const std::string error = c.run(mb_master_test::conf_xml(r.conf));
        if (*r.error == 0) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
        }
        mb_master_test::stop_channels(c);
    }
}

// The same address in the other space of "mbspace1" 0 is no conflict; the
// ids of the point states name the space and address.
TEST_F(MbSlave, InputsAndOutputsShareAddresses) {
    ASSERT_EQ(run(slave(map("MBiREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s1")}) +
                        map("MBoREGs", "mbrt=\"3\" mbfirst=\"5\"", {on("s2")}))),
              "");
    EXPECT_EQ(S()->register_count(), 2u);
    EXPECT_EQ(conf.core.ok_states.count("_mok_i_5_1"), 1u);
    EXPECT_EQ(conf.core.ok_states.count("_mok_o_5_2"), 1u);
}
