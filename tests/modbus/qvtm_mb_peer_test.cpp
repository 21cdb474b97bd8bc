// The client engines on the real carriers (TCP client, serial port) against
// a pymodbus server on loopback: TCP on a free port, RTU and ASCII on one end
// of a socat pty pair. The values read must be those the server holds,
// before and after the engine's writes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modbus/qvtm_mb_client.h"
#include "qv/qv_com.h"
#include "qv/qv_log.h"
#include "qv/qv_tcp.h"
#include "qv/qv_time.h"
#include "tests/modbus/e2e/mb_sim.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using mb_test::command;
using mb_test::fake_destination;

namespace {

// The destination as the carrier thread fills it and the test thread reads it.
struct peer_destination : fake_destination {
    std::mutex m;
    std::condition_variable cv;
    std::map<const tm_mb_request*, std::vector<double>> seen;  // last decoded values
    std::map<const tm_mb_request*, long long> times;
    std::vector<uint8_t> raw_seen;
    std::vector<int> codes;  // exception codes

    void on_values(tm_mb_request* r, long long time) override {
        std::lock_guard<std::mutex> l(m);
        seen[r] = decoded(*r);
        times[r] = time;
        cv.notify_all();
    }
    void on_raw(const uint8_t* data, int count) override {
        std::lock_guard<std::mutex> l(m);
        raw_seen.assign(data, data + count);
        cv.notify_all();
    }
    void on_exception(tm_mb_request*, int code) override {
        std::lock_guard<std::mutex> l(m);
        codes.push_back(code);
        cv.notify_all();
    }
    void take_commands(std::list<tm_mb_write>& commands, bool) override {
        std::lock_guard<std::mutex> l(m);
        commands.splice(commands.end(), due);
    }
    void push(const tm_mb_write& c) {
        std::lock_guard<std::mutex> l(m);
        due.push_back(c);
    }
    template <class F>
    bool wait(F pred, int limit_ms) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(limit_ms), pred);
    }
    std::vector<double> values_of(const tm_mb_request* r) {
        std::lock_guard<std::mutex> l(m);
        auto it = seen.find(r);
        return it == seen.end() ? std::vector<double>() : it->second;
    }
};

struct thread_safe_ok : qvCODE::qvtm_OK {
    std::mutex m;
    std::vector<bool> reports;
    void set_ok(bool ok) override {
        std::lock_guard<std::mutex> l(m);
        reports.push_back(ok);
    }
    bool is_ok() override {
        std::lock_guard<std::mutex> l(m);
        return !reports.empty() && reports.back();
    }
};

using mb_test::framing;
using mb_test::framing_name;

// What a master port does for each carrier run: the engine of its framing
// with the port's buffers, inside the polling container.
struct port_factory : qv_buf_parser_factory {
    framing f = framing::tcp;
    tm_mb_params params;
    qvtm_mb_destination* destination = nullptr;
    std::vector<uint8_t> in, out;
    int runs = 0;

    qv_buf_parser* create(void*, const std::string&) override {
        ++runs;
        qv_buf_parser* e = mb_test::make_client(f, &params, destination);
        const int size = f == framing::ascii ? 1120 : 560;
        in.assign(static_cast<size_t>(size), 0);
        out.assign(static_cast<size_t>(size), 0);
        e->set_speed(19200);
        e->set_buffers(in.data(), size, out.data(), size);
        e->set_flags(0);
        return new qv_buf_active({e}, 0, 0);
    }
};

// The server's tables. 32-bit values low register first (mbb4 0).
const char* const k_values = R"({
  "hr": [1234, 65534, 2, 1, 65533, 65535, 0, 16320, 33, 0,
         65531, 6149, 4365, 45, 30, 65535, 65535, 65535, 65529, 0,
         57005, 48879],
  "ir": [300, 301, 302],
  "co": [1, 0, 1, 1, 0, 0, 1, 1, 1, 0],
  "di": [1, 0, 0, 1]
})";

class MbPeer : public ::testing::TestWithParam<framing> {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "no external servers under emulation";
        if (!mb_e2e::have_peers(dir_)) GTEST_SKIP() << "Debian's python3-pymodbus or socat is missing";
        qv_ThreadRegistryInit(&group_, 10);
        ASSERT_TRUE(log_.open(dir_.file("mb.log").c_str(), 10000000, 0));
    }
    void TearDown() override {
        if (tcp_) tcp_->stop();
        if (com_) com_->stop();
        qv_ThreadWaitAll(&group_, 0, 15000);
        server_.stop();
        pty_.stop();
        log_.close();
        if (HasFailure()) {
            printf("--- engine log\n%s\n--- server\n%s\n", tm_test::read_file(dir_.file("mb.log")).c_str(),
                   server_.errors().c_str());
        }
    }
    // Starts the server of the framing and a carrier with the factory.
    void start(framing f) {
        factory_.f = f;
        if (f == framing::tcp) {
            ASSERT_TRUE(server_.start_tcp(17)) << "the server did not start";
            tcp_.reset(new qv_tcp_client(&group_));
            qv_tcp_settings s;
            s.address = "127.0.0.1";
            s.port = server_.port();
            s.factory = &factory_;
            s.own_thread = true;
            tcp_->start(s);
            return;
        }
        ASSERT_TRUE(pty_.start()) << "socat made no ptys";
        ASSERT_TRUE(f == framing::rtu ? server_.start_rtu(pty_.b, 17) : server_.start_ascii(pty_.b, 17))
            << "the server did not start";
        com_.reset(new qv_com(&group_));
        qv_com_settings s;
        s.factory = &factory_;
        s.port = pty_.a;
        s.baud = 19200;
        com_->start(s);
    }

    tm_test::temp_dir dir_;
    // The carrier threads use these until TearDown has stopped them.
    peer_destination dest_;
    thread_safe_ok ok_;
    qv_thread_registry group_;
    qv_log log_;
    tm_test::pty_pair pty_{dir_.path()};
    mb_e2e::sim server_{dir_.file("sim"), k_values};
    port_factory factory_;
    std::unique_ptr<qv_tcp_client> tcp_;
    std::unique_ptr<qv_com> com_;
};

}  // namespace

TEST_P(MbPeer, PollsAndWritesARealServer) {
    peer_destination& dest = dest_;
    thread_safe_ok& ok = ok_;
    tm_mb_request& u16 = dest.add(3, 3, 0, 1, {0});
    tm_mb_request& s16 = dest.add(2, 3, 1, 1, {1}, 1);
    tm_mb_request& i32 = dest.add(4, 3, 2, 2, {2, 4}, 1);  // two values, a register address each 2
    tm_mb_request& f32 = dest.add(6, 3, 6, 1, {6});
    f32.addr_unit = 4;
    tm_mb_request& rbits = dest.add(1, 3, 8, 16, {0, 5});
    rbits.word_mode = 1;
    tm_mb_request& st = dest.add(0, 3, 10, 6, {});
    fake_destination::element(st, 10, 4);
    fake_destination::element(st, 11, 3, 1, 1);
    fake_destination::element(st, 11, 3, 0, 2);
    fake_destination::element(st, 12, 3, 1, 3);
    fake_destination::element(st, 12, 3, 0, 4);
    fake_destination::element(st, 13, 5, 0, 5);
    fake_destination::element(st, 14, 5, 0, 6);
    fake_destination::element(st, 15, 8);
    dest.add(7, 3, 20, 2, {20});
    tm_mb_request& inputs = dest.add(3, 4, 0, 3, {0, 1, 2});
    tm_mb_request& coils = dest.add(1, 1, 0, 10, {0, 2, 3, 5, 6, 9});
    tm_mb_request& discrete = dest.add(1, 2, 0, 4, {0, 1, 3});
    dest.add(3, 3, 190, 20, {190});  // beyond the server's table
    tm_mb_request& written = dest.add(3, 3, 30, 5, {30, 31, 32, 33, 34});

    factory_.destination = &dest;
    factory_.params.kp = 17;
    factory_.params.ok = &ok;
    factory_.params.log = &log_;
    factory_.params.log_dd = 3;
    factory_.params.mbb4 = 0;
    factory_.params.mbc4 = 1;  // a standard server counts 32-bit values as two registers
    factory_.params.mbtin = 1000;
    start(GetParam());
    if (HasFatalFailure()) return;

    ASSERT_TRUE(dest.wait(
        [&] { return dest.seen.size() == 10 && !dest.raw_seen.empty() && !dest.codes.empty(); }, 15000))
        << "every request answered";
    EXPECT_EQ(dest.values_of(&u16), std::vector<double>{1234});
    EXPECT_EQ(dest.values_of(&s16), std::vector<double>{-2});
    EXPECT_EQ(dest.values_of(&i32), (std::vector<double>{65538, -3}));
    EXPECT_EQ(dest.values_of(&f32), std::vector<double>{1.5});
    EXPECT_EQ(dest.values_of(&rbits), (std::vector<double>{1, 1}));
    EXPECT_EQ(dest.values_of(&st), (std::vector<double>{-5, 24, 5, 17, 13, 45, 30, -7}));
    {
        std::lock_guard<std::mutex> l(dest.m);
        EXPECT_EQ(dest.times[&st], qv_DateFromParts(2024, 5, 17, 13, 45, 30, 0));
        EXPECT_EQ(tm_test::hex(dest.raw_seen), "DE AD BE EF");
        EXPECT_EQ(dest.codes[0], 2) << "ILLEGAL DATA ADDRESS";
    }
    EXPECT_EQ(dest.values_of(&inputs), (std::vector<double>{300, 301, 302}));
    EXPECT_EQ(dest.values_of(&coils), (std::vector<double>{1, 1, 1, 0, 1, 0}));
    EXPECT_EQ(dest.values_of(&discrete), (std::vector<double>{1, 0, 1}));
    EXPECT_EQ(dest.values_of(&written), (std::vector<double>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(ok.is_ok());

    // Writes of each kind; the server then holds what was written.
    dest.push(command(6, 3, 30, {4321}));
    dest.push(command(16, 2, 31, {7, -8}));
    dest.push(command(16, 6, 33, {2.5}));  // low register first: 0000 4020
    dest.push(command(5, 1, 5, {1}));
    dest.push(command(15, 1, 6, {0, 0, 0}));
    EXPECT_TRUE(dest.wait(
        [&] {
            return dest.seen[&written] == std::vector<double>{4321, 7, 65528, 0, 0x4020} &&
                   dest.seen[&coils] == std::vector<double>{1, 1, 1, 1, 0, 0};
        },
        15000))
        << "written " << ::testing::PrintToString(dest.values_of(&written)) << " coils "
        << ::testing::PrintToString(dest.values_of(&coils));
    EXPECT_EQ(factory_.runs, 1) << "one carrier run throughout";
    const std::string text = tm_test::read_file(dir_.file("mb.log"));
    EXPECT_EQ(text.find(" | ERR | "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Framings, MbPeer, ::testing::Values(framing::tcp, framing::rtu, framing::ascii),
                         [](const ::testing::TestParamInfo<framing>& i) {
                             return std::string(framing_name(i.param));
                         });
