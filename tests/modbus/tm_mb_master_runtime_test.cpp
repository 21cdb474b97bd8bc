// The Modbus master in the running runtime core: a started core over a
// conf.xml with two masters, one on a TCP channel and one on a serial
// channel over a socat pty, each polling a simulated device (pymodbus). The
// signals follow the devices' registers; commands and set-points written
// through the core reach the devices' tables; a device that stops answering
// takes the master's availability, and the restart marks its values
// invalid until it answers again; after STOP and START the last values come
// back from sigs.sqlite.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "core/tm_store.h"
#include "modbus/tm_mb_master.h"
#include "qv/qv_file.h"
#include "tests/core/tm_core_test.h"
#include "tests/core/tm_store_test.h"
#include "tests/modbus/e2e/mb_sim.h"
#include "tests/support/tm_test_net.h"

namespace {

const char* const k_tcp_values = R"({"hr": [1234, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0], "di": [1]})";
const char* const k_rtu_values = R"({"hr": [77, 78]})";

std::string conf(int tcp_port, const std::string& pty) {
    std::string sigs;
    for (const char* s : {"okT", "okTC", "okM", "okR", "okRC", "okRM", "d0"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\"/>";
    for (const char* s : {"a0", "a1", "a10", "a20", "b0", "b1", "W"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\" sigtp=\"1\"/>";
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"K\" sigcmd=\"1\"/>";
    auto reg = [](const char* sig, int at) {
        return "<ref tp=\"MBRegR\" a=\"1\" sig=\"" + std::string(sig) + "\" mbn=\"" + std::to_string(at) +
               "\"/>";
    };
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">" + sigs +
           "</ref>"
           "<ref tp=\"port\" a=\"1\" nm=\"PT\" var_ok=\"okT\" log_sz=\"1\" kpsz=\"1\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"CT\" var_ok=\"okTC\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(tcp_port) +
           "\"/>"
           "<ref tp=\"MBclient\" a=\"1\" nm=\"MT\" var_ok=\"okM\" log=\"1\" log_sz=\"1000\" log_dd=\"3\" "
           "kp=\"1\" "
           "mbtp=\"2\" mbtin=\"100\">"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">" +
           reg("a0", 0) + reg("a1", 1) + reg("a10", 10) + reg("a20", 20) +
           "</ref>"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"1\" mbfn=\"2\"><ref tp=\"MBts2\" a=\"1\" isig=\"d0\" "
           "mbn=\"0\"/></ref>"
           "<ref tp=\"MBRegTU\" a=\"1\" sig=\"K\" mbrt=\"3\" mbfn=\"6\" mbn=\"10\"/>"
           "<ref tp=\"MBfnWrite\" a=\"1\" mbrt=\"3\" mbfn=\"16\" mbfirst=\"20\" cycl=\"-1\" mbspor=\"1\">"
           "<ref tp=\"MBRegW\" a=\"1\" sig=\"W\"/></ref>"
           "</ref></ref>"
           "<ref tp=\"port\" a=\"1\" nm=\"PR\" var_ok=\"okR\" log_sz=\"1\" kpsz=\"1\">"
           "<ref tp=\"canalSerial\" a=\"1\" nm=\"CR\" var_ok=\"okRC\" cfn=\"" +
           pty +
           "\" cbod=\"19200\" cbit=\"8\" cpar=\"0\" cstop=\"1\"/>"
           "<ref tp=\"MBclient\" a=\"1\" nm=\"MR\" var_ok=\"okRM\" log_sz=\"1\" kp=\"2\" mbtp=\"0\" "
           "mbtin=\"100\">"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">" +
           reg("b0", 0) + reg("b1", 1) + "</ref></ref></ref></REFs>";
}

class MbRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "no external servers under emulation";
        if (!mb_e2e::have_peers(inst.tmp)) GTEST_SKIP() << "Debian's python3-pymodbus or socat is missing";
        tm_store_forget_restores();
        qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
        ASSERT_TRUE(tcp.start_tcp(1)) << tcp.errors();
        ASSERT_TRUE(pty.start());
        ASSERT_TRUE(rtu.start_rtu(pty.b, 2)) << rtu.errors();
        core = load();
    }
    void TearDown() override {
        if (core) core->stop();
        core.reset();
        if (HasFailure()) {
            printf("--- master log\n%s\n--- core log\n",
                   tm_test::read_file(tm_path_log_file("okM", true)).c_str());
            for (const std::string& l : inst.log().lines()) printf("%s\n", l.c_str());
        }
    }

    std::unique_ptr<tm_buff> load() {
        auto c = inst.core();
        c->set_owner(&owner);
        c->news_period_ms = 5;
        EXPECT_EQ(c->load_config(conf(tcp.port(), pty.a), false, false), 1);
        return c;
    }
    muDS value(const char* name) {
        tm_rlock l(&core->signal_mutex);
        return core->signals.at(name)->value;
    }
    // Waits (at most limit_ms) until the signal's value is v and valid.
    bool becomes(const char* name, double v, int limit_ms = 5000) {
        return tm_test::wait_for(
            [&] {
                const muDS x = value(name);
                return x.value == v && !(x.flags & aBAD);
            },
            limit_ms);
    }
    void push(const char* name, double v) {
        tm_upd_list list;
        tm_upd_list_push(list, core->signals.at(name), muDS{v, 0, qvCODE::qv_NowMs()});
        core->push_values(list);
    }
    tm_mb_master* master(const char* nm) {
        for (tm_ref* r : core->objects) {
            if (r->name && *r->name == nm) return r->as_mb_master();
        }
        return nullptr;
    }

    tm_core_test::installation inst;
    tm_store_test::test_owner owner;
    tm_test::temp_dir dir;
    mb_e2e::sim tcp{dir.file("tcp"), k_tcp_values};
    tm_test::pty_pair pty{dir.path()};
    mb_e2e::sim rtu{dir.file("rtu"), k_rtu_values};
    std::unique_ptr<tm_buff> core;
};

}  // namespace

TEST_F(MbRuntime, SignalsFollowTheDevices) {
    core->start(false);
    EXPECT_TRUE(becomes("a0", 1234));
    EXPECT_TRUE(becomes("a1", 5));
    EXPECT_TRUE(becomes("d0", 1));
    EXPECT_TRUE(becomes("b0", 77)) << "over the serial line";
    EXPECT_TRUE(becomes("b1", 78));
    EXPECT_TRUE(becomes("okM", 1));
    EXPECT_TRUE(becomes("okRM", 1));

    tcp.set("hr", 1, 999);
    rtu.set("hr", 0, 31);
    EXPECT_TRUE(becomes("a1", 999));
    EXPECT_TRUE(becomes("b0", 31));

    // A command through the core becomes a write of the register, which the
    // device then holds and the master reads back.
    push("K", 4321);
    EXPECT_TRUE(tm_test::wait_for([&] { return tcp.value("hr", 10) == 4321; }, 5000)) << tcp.value("hr", 10);
    EXPECT_TRUE(becomes("a10", 4321));
    // A set-point of a block written on change.
    push("W", 55);
    EXPECT_TRUE(tm_test::wait_for([&] { return tcp.value("hr", 20) == 55; }, 5000)) << tcp.value("hr", 20);
    EXPECT_TRUE(becomes("a20", 55));
}

TEST_F(MbRuntime, ADeviceThatStopsAnswering) {
    core->start(false);
    ASSERT_TRUE(becomes("a0", 1234));
    ASSERT_TRUE(becomes("okM", 1));
    tcp.pause();
    EXPECT_TRUE(becomes("okM", 0)) << "availability goes down";
    EXPECT_FALSE(value("a0").flags & aBAD) << "values stay until the restart";
    // What the server's watch loop does with a master that stays down.
    master("MT")->restart();
    EXPECT_TRUE(
        tm_test::wait_for([&] { return (value("a0").flags & aBAD) && (value("d0").flags & aBAD); }, 3000));
    EXPECT_TRUE(becomes("b0", 77)) << "the other master is untouched";
    tcp.resume();
    EXPECT_TRUE(becomes("a0", 1234, 10000)) << "valid again";
    EXPECT_TRUE(becomes("d0", 1));
    EXPECT_TRUE(becomes("okM", 1));
}

TEST_F(MbRuntime, LastValuesComeBackAfterStopAndStart) {
    core->start(false);
    tcp.set("hr", 1, 4444);
    ASSERT_TRUE(becomes("a1", 4444));
    ASSERT_TRUE(becomes("b1", 78));
    core->stop();
    tcp.stop();
    rtu.stop();
    const std::string rows = tm_store_test::sqlite(
        tm_path_sigs_db(), "SELECT fVR, fVL FROM tSIG WHERE fVR IN ('a1', 'b1') ORDER BY fVR;");
    EXPECT_EQ(rows, "a1|4444.0\nb1|78.0\n");
    core = load();
    core->start(false);
    EXPECT_EQ(value("a1").value, 4444);
    EXPECT_EQ(value("b1").value, 78);
}
