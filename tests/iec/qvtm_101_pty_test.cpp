// Our FT1.2 primary and secondary on the real serial carrier, one at each end
// of a socat pty pair, in real time: the primary sets the link up, polls the
// station and receives its values. Bounded to seconds; nothing leaves the
// machine.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "iec/qvtm_101.h"
#include "qv/qv_com.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

// Reports from the carrier thread, read by the test's.
struct atomic_ok : qvtm_OK {
    std::atomic<int> ups{0};
    std::atomic<bool> now{false};
    void set_ok(bool ok) override {
        if (ok) ++ups;
        now = ok;
    }
    bool is_ok() override { return now; }
};

struct counting_input : iec_test::fake_input {
    std::atomic<int> values{0};
    void on_values(int kind, uint16_t ca, std::list<t_iec_value>& v) override {
        iec_test::fake_input::on_values(kind, ca, v);
        values += static_cast<int>(v.size());
    }
};

// One engine per opening of the line, at 9600 baud.
struct ft12_factory : qv_buf_parser_factory {
    qvtm_101::t_par link;
    qvtm_ASDU_par asdu;
    qv_buf_parser* create(void*, const std::string&) override {
        qvtm_101* e = new qvtm_101(link, asdu);
        e->set_speed(9600);
        return e;
    }
};

}  // namespace

TEST(Ft12Pty, PrimaryAndSecondaryOverASerialLine) {
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "Debian's socat is missing";
    tm_test::temp_dir dir;
    tm_test::pty_pair pty(dir.path());
    ASSERT_TRUE(pty.start()) << "socat made no ptys";
    qv_log log;
    ASSERT_TRUE(log.open(dir.file("ft12.log").c_str(), 10000000, 0));
    qv_thread_registry group;
    qv_ThreadRegistryInit(&group, 10);
    // The carrier threads use these until the group has ended.
    atomic_ok ok_primary, ok_secondary;
    counting_input in;
    iec_test::fake_output out;
    out.add(1, 1, {iec_test::value(10, 1), iec_test::value(11, 0, aIV)});
    ft12_factory primary, secondary;
    primary.link.kp = secondary.link.kp = 7;
    primary.link.log_d = primary.link.log_c = primary.link.log_r = 3;
    primary.link.ok = &ok_primary;
    secondary.link.ok = &ok_secondary;
    secondary.link.m101 = 2;
    primary.asdu.log = &log;
    primary.asdu.input = &in;
    primary.asdu.in[1].ca = 1;
    primary.asdu.clock_period = -2;
    secondary.asdu.output = &out;
    secondary.asdu.out[1].ca = 1;
    secondary.asdu.clock_period = -2;
    {
        qv_com a(&group), b(&group);
        qv_com_settings sa;
        sa.factory = &primary;
        sa.port = pty.a;
        sa.baud = 9600;
        qv_com_settings sb = sa;
        sb.factory = &secondary;
        sb.port = pty.b;
        b.start(sb);
        a.start(sa);
        EXPECT_TRUE(tm_test::wait_for([&] { return in.values.load() >= 2; }, 15000))
            << tm_test::read_file(dir.file("ft12.log"));
        EXPECT_GE(ok_primary.ups.load(), 1);
        EXPECT_GE(ok_secondary.ups.load(), 1);
        a.stop();
        b.stop();
        qv_ThreadWaitAll(&group, 0, 15000);
    }
    ASSERT_FALSE(in.calls.empty());
    EXPECT_EQ(in.calls.back().values.back().v.flags, static_cast<uint32_t>(aIV));
    EXPECT_NE(tm_test::read_file(dir.file("ft12.log")).find("<== 9 ;КП=7; запрос статуса канала"),
              std::string::npos);
}
