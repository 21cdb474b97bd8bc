#include "app/tm_bridge_tcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/tm_canal.h"
#include "app/tm_paths.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "qv/qv_tcp.h"
#include "tests/app/tm_line_test.h"
#include "tests/support/tm_test_certs.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_line::ref;
using tm_test::accept_within;
using tm_test::closed_within;
using tm_test::connect_retry;
using tm_test::connect_to;
using tm_test::free_port;
using tm_test::listen_on;
using tm_test::mono_ms;
using tm_test::read_some;
using tm_test::wait_for;
using tm_test::write_all;

namespace {

class Bridge : public tm_line::fixture {
protected:
    ~Bridge() override {
        finish();
        for (int fd : fds_) close(fd);
    }
    // Closed at the end of the test unless dropped before.
    int keep(int fd) {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    void drop(int fd) {
        for (auto it = fds_.begin(); it != fds_.end(); ++it) {
            if (*it != fd) continue;
            fds_.erase(it);
            close(fd);
            return;
        }
    }
    std::vector<int> ok_history(tm_ref_ok* object) {
        tm_rlock l(&conf.core.values_mutex);
        std::vector<int> out;
        for (const tm_ok_upd& u : conf.core.oks) {
            if (u.state == &object->state) out.push_back(u.value.value != 0.0 ? 1 : 0);
        }
        return out;
    }
    // A TCP channel "C" with the bridge bridge_nm under the protocol "P".
    std::string canal(const std::string& canal_attrs, const std::string& bridge_attrs,
                      const std::string& canal_children = "", const std::string& bridge_children = "") {
        return ref("tmTestLine", "P", "",
                   ref("canalTCP", "C", "var_ok=\"ok1\" " + canal_attrs,
                       canal_children + ref("bridgeTCP", bridge_nm,
                                            "var_ok=\"ok2\" log_sz=\"1\" " + bridge_attrs, bridge_children)));
    }
    static std::string at_port(int port) { return "port=\"" + std::to_string(port) + "\""; }

    // The log of a bridge is named after it: tests that run at once use
    // names of their own.
    void name_for_log(const char* test) { bridge_nm = std::string(test) + std::to_string(getpid()); }
    // The bridge's log text; the file goes.
    std::string take_log(tm_bridge_tcp* b) {
        const std::string path = b->log()->file_path();
        b->log()->close();
        const std::string text = tm_test::read_file(path);
        unlink(path.c_str());
        return text;
    }

    tm_line::factory f;
    std::vector<int> fds_;
    std::string bridge_nm = "B";
};

TEST_F(Bridge, CheckMessages) {
    const std::string at = " : 'bridgeTCP' (P / ok1 C / ok2 B)";
    const std::string canal_ok = "svr=\"1\" port=\"1\"";
    struct row {
        const char* name;
        std::string body;
        std::string error;
    } rows[] = {
        {"second bridge",
         ref("tmTestLine", "P", "",
             ref("canalTCP", "C", "var_ok=\"ok1\" " + canal_ok,
                 ref("bridgeTCP", "B", "var_ok=\"ok2\" log_sz=\"1\" port=\"2\"") +
                     ref("bridgeTCP", "B2", "var_ok=\"ok3\" log_sz=\"1\" port=\"3\""))),
         "Уже есть 'bridgeTCP' для  : 'canalTCP' (P / ok1 C)"},
        {"not under a channel",
         ref("port", "Port", "var_ok=\"ok0\" log_sz=\"1\"",
             ref("bridgeTCP", "B", "var_ok=\"ok2\" port=\"2\"")),
         "родитель должен быть 'Canal' : 'bridgeTCP' (ok0 Port / ok2 B)"},
        {"without port", canal(canal_ok, ""), "port от 1 до 65535" + at},
        {"tcpto", canal(canal_ok, "port=\"2\" tcpto=\"86401\""), "tcpto от 0 до 86400" + at},
        {"brto 0", canal(canal_ok, "port=\"2\" brto=\"0\""), "brto от 1 до 3000" + at},
        {"brto 3001", canal(canal_ok, "port=\"2\" brto=\"3001\""), "brto от 1 до 3000" + at},
        {"log", canal(canal_ok, "port=\"2\" log=\"3\""), "log от 0 до 2" + at},
        {"log_sz required without log",
         ref("tmTestLine", "P", "",
             ref("canalTCP", "C", "var_ok=\"ok1\" " + canal_ok,
                 ref("bridgeTCP", "B", "var_ok=\"ok2\" port=\"2\""))),
         "log_sz от 1 до 10000" + at},
        {"under a serial channel",
         ref("tmTestLine", "P", "",
             ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"ttyS1\" cbod=\"9600\" cbit=\"8\"",
                 ref("bridgeTCP", "B", "var_ok=\"ok2\" log_sz=\"1\" port=\"2\""))),
         ""},
        {"SSL under a bridge", canal(canal_ok, "port=\"2\"", "", "<ref tp=\"SSL\" a=\"1\"/>"), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        EXPECT_EQ(c.run(tm_line::conf_xml(r.body)), r.error);
    }
}

// The two engines as the two carriers drive them, without threads.
TEST_F(Bridge, EnginesShareOneArea) {
    name_for_log("Engines");
    ASSERT_EQ(run(canal("ip=\"127.0.0.1\" port=\"1\"", "port=\"2\" log=\"2\" tcpto=\"2\"")), "");
    tm_bridge_tcp* b = named<tm_bridge_tcp>(bridge_nm);
    EXPECT_EQ(b->log()->file_path(), tm_path_log_file(bridge_nm, true));
    qv_buf_transfer_1* client = b->engine();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->idle_limit(), 20);
    EXPECT_EQ(client->wait_ms(), 100);
    EXPECT_EQ(client->name(), bridge_nm);
    EXPECT_FALSE(client->owned());
    EXPECT_EQ(client->log(), b->log());
    qv_buf_transfer_2* device = client->take_line();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(client->take_line(), nullptr);
    EXPECT_FALSE(device->owned());
    EXPECT_EQ(device->wait_ms(), 100);

    // Client to device: the half is written only while the device has taken
    // the last block.
    ASSERT_EQ(client->in_free(), 1024);
    memcpy(client->in_buffer(), "hello", 5);
    EXPECT_EQ(client->process(5), -1);
    EXPECT_EQ(client->in_free(), 0);
    ASSERT_EQ(device->out_size(), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(device->out_buffer()), 5), "hello");
    device->out_consumed();
    EXPECT_EQ(device->out_size(), 0);
    EXPECT_EQ(client->in_free(), 1024);

    // Device to client: gathered until a pass without new bytes.
    memcpy(device->in_buffer(), "0123", 4);
    EXPECT_EQ(device->process(4), -1);
    EXPECT_EQ(device->in_free(), 1020);
    memcpy(device->in_buffer(), "456789", 6);
    EXPECT_EQ(device->process(6), -1);
    EXPECT_EQ(client->out_size(), 0);
    EXPECT_EQ(device->process(0), -1);
    ASSERT_EQ(client->out_size(), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(client->out_buffer()), 10), "0123456789");
    EXPECT_EQ(device->in_free(), 0);
    client->out_consumed();
    EXPECT_EQ(device->in_free(), 1024);

    // A full half is handed over on the next tick.
    memset(device->in_buffer(), 'z', 1024);
    EXPECT_EQ(device->process(1024), -1);
    EXPECT_EQ(device->in_free(), 0);
    EXPECT_EQ(device->process(0), -1);
    EXPECT_EQ(client->out_size(), 1024);
    client->out_consumed();

    // Idle ticks: traffic either way starts the count again.
    for (int i = 1; i < 20; ++i) ASSERT_EQ(client->process(0), -1) << i;
    memcpy(device->in_buffer(), "x", 1);
    device->process(1);
    device->process(0);
    EXPECT_EQ(client->out_size(), 1);
    client->out_consumed();
    for (int i = 1; i < 20; ++i) ASSERT_EQ(client->process(0), -1) << i;
    client->in_buffer()[0] = 'y';
    client->process(1);
    device->out_consumed();
    for (int i = 1; i < 20; ++i) ASSERT_EQ(client->process(0), -1) << i;
    EXPECT_EQ(client->process(0), 0);

    // The device link ends: what was not handed over goes, the line is free.
    memcpy(device->in_buffer(), "late", 4);
    device->process(4);
    device->on_close();
    EXPECT_EQ(client->out_size(), 0);
    EXPECT_EQ(client->take_line(), device);
    EXPECT_EQ(device->in_free(), 1024);

    const std::string text = take_log(b);
    EXPECT_EQ(tm_test::count_of(text, "SEND 10\n"), 1u) << text;
    EXPECT_EQ(tm_test::count_of(text, "SEND 1024"), 1u) << text;
}

TEST_F(Bridge, IdleLimitInTicks) {
    struct row {
        int brto, tcpto, ticks;
    } rows[] = {{100, 60, 600}, {300, 1, 3}, {100, 0, 0}, {7, 3, 428}, {3000, 86400, 28800}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.brto) + "/" + std::to_string(r.tcpto));
        tm_test::conf_builder c;
        ASSERT_EQ(c.run(tm_line::conf_xml(
                      canal("svr=\"1\" port=\"1\"", "port=\"2\" brto=\"" + std::to_string(r.brto) +
                                                        "\" tcpto=\"" + std::to_string(r.tcpto) + "\""))),
                  "");
        qv_buf_transfer_1* e = c.named<tm_bridge_tcp>("B")->engine();
        EXPECT_EQ(e->idle_limit(), r.ticks);
        EXPECT_EQ(e->wait_ms(), r.brto);
    }
    tm_test::conf_builder c;
    ASSERT_EQ(c.run(tm_line::conf_xml(canal("svr=\"1\" port=\"1\"", "port=\"2\""))), "");
    qv_buf_transfer_1* e = c.named<tm_bridge_tcp>("B")->engine();
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(e->process(0), -1);
}

// A bridge session on a client channel: the protocol's link is dropped, the
// next one carries the bytes both ways, a second bridge client is refused,
// and the protocol gets the line back when the client leaves.
TEST_F(Bridge, SessionOnAClientChannel) {
    const int dev_port = free_port();
    const int bridge_port = free_port();
    const int dev_l = keep(listen_on("127.0.0.1", dev_port));
    ASSERT_GE(dev_l, 0);
    name_for_log("Session");
    ASSERT_EQ(run(canal("ip=\"127.0.0.1\" " + at_port(dev_port), at_port(bridge_port) + " log=\"2\"")), "");
    tm_tcp* c = named<tm_tcp>("C");
    tm_bridge_tcp* b = named<tm_bridge_tcp>(bridge_nm);
    c->start(&f);
    const int dev1 = keep(accept_within(dev_l, 3000));
    ASSERT_GE(dev1, 0);
    ASSERT_TRUE(wait_for([&] { return f.created() == 1; }, 3000));
    EXPECT_FALSE(b->is_active());

    const int client = keep(connect_retry(bridge_port, 3000));
    ASSERT_GE(client, 0);
    EXPECT_TRUE(closed_within(dev1, 3000));
    const int dev2 = keep(accept_within(dev_l, 3000));
    ASSERT_GE(dev2, 0);
    EXPECT_TRUE(b->is_active());
    EXPECT_TRUE(b->is_ok());
    ASSERT_TRUE(write_all(client, "hello"));
    EXPECT_EQ(read_some(dev2, 5, 3000), "hello");
    ASSERT_TRUE(write_all(dev2, "world"));
    EXPECT_EQ(read_some(client, 5, 3000), "world");
    EXPECT_TRUE(c->is_ok());

    const int second = keep(connect_to(bridge_port));
    ASSERT_GE(second, 0);
    EXPECT_TRUE(closed_within(second, 3000));
    EXPECT_TRUE(b->is_active());

    drop(client);
    EXPECT_TRUE(closed_within(dev2, 3000));
    const int dev3 = keep(accept_within(dev_l, 3000));
    EXPECT_GE(dev3, 0);
    EXPECT_TRUE(wait_for([&] { return f.created() == 2; }, 3000));
    EXPECT_FALSE(b->is_active());
    EXPECT_FALSE(b->is_ok());
    EXPECT_FALSE(c->is_ok());
    finish();
    EXPECT_EQ(ok_history(b), (std::vector<int>{1, 0}));
    EXPECT_EQ(ok_history(c), (std::vector<int>{1, 0}));
    const std::string text = take_log(b);
    EXPECT_NE(text.find("SEND 5"), std::string::npos) << text;
}

// A client silent both ways for "tcpto" seconds is dropped and the protocol
// takes the line back.
TEST_F(Bridge, IdleClientHandsTheLineBack) {
    const int dev_port = free_port();
    const int bridge_port = free_port();
    const int dev_l = keep(listen_on("127.0.0.1", dev_port));
    ASSERT_GE(dev_l, 0);
    ASSERT_EQ(run(canal("ip=\"127.0.0.1\" " + at_port(dev_port),
                        at_port(bridge_port) + " tcpto=\"1\" brto=\"50\"")),
              "");
    named<tm_tcp>("C")->start(&f);
    ASSERT_GE(keep(accept_within(dev_l, 3000)), 0);
    ASSERT_TRUE(wait_for([&] { return f.created() == 1; }, 3000));
    const int client = keep(connect_retry(bridge_port, 3000));
    ASSERT_GE(client, 0);
    const long long t0 = mono_ms();
    const int dev2 = keep(accept_within(dev_l, 3000));
    ASSERT_GE(dev2, 0);
    EXPECT_TRUE(closed_within(client, 4000));
    EXPECT_GE(mono_ms() - t0, 900);
    EXPECT_TRUE(closed_within(dev2, 3000));
    EXPECT_GE(keep(accept_within(dev_l, 3000)), 0);
    EXPECT_TRUE(wait_for([&] { return f.created() == 2; }, 3000));
}

// A server channel listens again after the session: its device reconnects
// and gets the protocol's engine.
TEST_F(Bridge, ServerChannelListensAgainAfterASession) {
    const int canal_port = free_port();
    const int bridge_port = free_port();
    ASSERT_EQ(run(canal("svr=\"1\" " + at_port(canal_port), at_port(bridge_port))), "");
    tm_tcp* c = named<tm_tcp>("C");
    c->start(&f);
    const int dev1 = keep(connect_retry(canal_port, 3000));
    ASSERT_GE(dev1, 0);
    ASSERT_TRUE(wait_for([&] { return f.created() == 1; }, 3000));

    const int client = keep(connect_retry(bridge_port, 3000));
    ASSERT_GE(client, 0);
    EXPECT_TRUE(closed_within(dev1, 3000));
    // The device keeps redialling until the channel listens again; a device
    // that drops out of the session and dials again is bridged again, and
    // counted once.
    int dev2 = -1;
    for (int dial = 1; dial <= 2; ++dial) {
        SCOPED_TRACE(dial);
        if (dev2 >= 0) drop(dev2);
        ASSERT_TRUE(wait_for(
            [&] {
                dev2 = connect_to(canal_port);
                if (dev2 < 0) return false;
                if (write_all(client, "to-dev") && read_some(dev2, 6, 300) == "to-dev") return true;
                close(dev2);
                dev2 = -1;
                return false;
            },
            5000));
        keep(dev2);
        ASSERT_TRUE(write_all(dev2, "to-client"));
        EXPECT_EQ(read_some(client, 9, 3000), "to-client");
        EXPECT_EQ(c->open_links(), 1);
    }

    // One device at a time is bridged.
    const int other = keep(connect_to(canal_port));
    ASSERT_GE(other, 0);
    EXPECT_TRUE(closed_within(other, 3000));

    drop(client);
    EXPECT_TRUE(closed_within(dev2, 3000));
    int dev3 = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            dev3 = connect_to(canal_port);
            if (dev3 < 0) return false;
            if (wait_for([&] { return f.created() == 2; }, 300)) return true;
            close(dev3);
            dev3 = -1;
            return false;
        },
        5000));
    keep(dev3);
    EXPECT_EQ(c->open_links(), 0);
    EXPECT_FALSE(c->is_ok());
}

// Certificates made at test time: a CA and a server certificate for
// 127.0.0.1.
class BridgeTls : public Bridge {
protected:
    void SetUp() override {
        if (!tm_test::cert_maker::available()) GTEST_SKIP() << "no openssl command";
        tm_test::cert_maker make(dir.path());
        ASSERT_TRUE(make.ca("ca") && make.leaf("ca", "srv", "subjectAltName=IP:127.0.0.1")) << make.error();
    }
    std::string ssl_server() {
        return ref("SSL", "",
                   "sslcertfile=\"" + dir.file("srv.pem") + "\" sslkeyfile=\"" + dir.file("srv.key") + "\"");
    }
};

// The bridge's own "SSL" comes first, the channel's only stands in for a
// missing one; a listening bridge without TLS is a warning.
TEST_F(BridgeTls, SettingsInUse) {
    struct row {
        const char* name;
        bool canal_ssl, bridge_ssl, server;
        const char* uses;  // "bridge", "canal" or ""
        bool warning;
    } rows[] = {
        {"both", true, true, true, "bridge", false},
        {"the channel's only", true, false, true, "canal", false},
        {"the bridge's only", false, true, true, "bridge", false},
        {"none, listening", false, false, true, "", true},
        {"none, connecting", false, false, false, "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::temp_dir d;
        qvCODE::qv_log log;
        ASSERT_TRUE(log.open(d.file("core.log").c_str(), 1000000, 0));
        tm_test::conf_builder c;
        c.core.log = &log;
        const std::string ca_only = ref("SSL", "", "sslcafile=\"" + dir.file("ca.pem") + "\"");
        ASSERT_EQ(c.run(tm_line::conf_xml(
                      canal("svr=\"1\" port=\"1\"",
                            std::string("ip=\"127.0.0.1\" port=\"") + std::to_string(free_port()) +
                                "\" svr=\"" + (r.server ? "1" : "0") + "\"",
                            r.canal_ssl ? ca_only : "", r.bridge_ssl ? ssl_server() : ""))),
                  "");
        tm_bridge_tcp* b = c.named<tm_bridge_tcp>("B");
        tm_tcp* ch = c.named<tm_tcp>("C");
        const std::string uses = r.uses;
        const qvCODE::qv_tls_settings* expected = nullptr;
        if (uses == "bridge") expected = b->tls_block;
        if (uses == "canal") expected = ch->tls_block;
        EXPECT_EQ(b->tls_in_use(), expected);
        EXPECT_EQ(expected != nullptr, !uses.empty());
        b->start(&f);
        // A thread that has not joined its group yet is not waited for.
        ASSERT_TRUE(wait_for(
            [&] {
                tm_rlock l(&c.core.threads.lock);
                return !c.core.threads.threads.empty();
            },
            3000));
        b->stop();
        qvCODE::qv_ThreadWaitAll(&c.core.threads, 0, 20000);
        c.core.log = nullptr;
        log.close();
        const std::string text = tm_test::read_file(d.file("core.log"));
        EXPECT_EQ(text.find("без TLS") != std::string::npos, r.warning) << text;
    }
}

// A session through a bridge with its own certificate: the tool speaks TLS,
// the device plain TCP.
TEST_F(BridgeTls, SessionInsideTls) {
    const int dev_port = free_port();
    const int bridge_port = free_port();
    const int dev_l = keep(listen_on("127.0.0.1", dev_port));
    ASSERT_GE(dev_l, 0);
    ASSERT_EQ(run(canal("ip=\"127.0.0.1\" " + at_port(dev_port), at_port(bridge_port), "", ssl_server())),
              "");
    named<tm_tcp>("C")->start(&f);
    ASSERT_GE(keep(accept_within(dev_l, 3000)), 0);
    ASSERT_TRUE(wait_for([&] { return f.created() == 1; }, 3000));

    const std::string ca = dir.file("ca.pem");
    qvCODE::qv_tls_settings tls;
    tls.ca_file = ca.c_str();
    tm_line::factory tool;
    tool.reply = [](int pass, const std::string&) {
        return pass == 1 ? std::string("tls-hello") : std::string();
    };
    qvCODE::qv_tcp_client client(&conf.core.threads);
    qvCODE::qv_tcp_settings s;
    s.address = "127.0.0.1";
    s.port = bridge_port;
    s.factory = &tool;
    s.own_thread = true;
    s.tls = &tls;
    client.start(s);
    const int dev2 = keep(accept_within(dev_l, 5000));
    ASSERT_GE(dev2, 0);
    EXPECT_EQ(read_some(dev2, 9, 3000), "tls-hello");
    ASSERT_TRUE(write_all(dev2, "plain-back"));
    EXPECT_TRUE(wait_for([&] { return tool.received() == "plain-back"; }, 3000)) << tool.received();
    client.stop();
    finish();
}

// The same road over a serial line: the port is reopened for the session
// and again when it ends (3 s each time).
TEST_F(Bridge, SessionOnASerialChannel) {
    tm_test::pty_pair pty(dir.path());
    ASSERT_TRUE(pty.start()) << "socat did not make its ptys";
    const int bridge_port = free_port();
    ASSERT_EQ(
        run(ref("tmTestLine", "P", "",
                ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"" + pty.a + "\" cbod=\"19200\" cbit=\"8\"",
                    ref("bridgeTCP", "B", "var_ok=\"ok2\" log_sz=\"1\" " + at_port(bridge_port))))),
        "");
    named<tm_com>("S")->start(&f);
    const int end = keep(tm_test::pty_pair::open_end(pty.b));
    ASSERT_GE(end, 0);
    ASSERT_TRUE(wait_for([&] { return f.created() == 1; }, 3000));

    const int client = keep(connect_retry(bridge_port, 3000));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(wait_for([&] { return f.closed() == 1; }, 3000));
    ASSERT_TRUE(write_all(client, "ping"));
    EXPECT_EQ(read_some(end, 4, 6000), "ping");
    ASSERT_TRUE(write_all(end, "pong"));
    EXPECT_EQ(read_some(client, 4, 3000), "pong");

    drop(client);
    EXPECT_TRUE(wait_for([&] { return f.created() == 2; }, 6000));
    EXPECT_FALSE(named<tm_bridge_tcp>("B")->is_active());
}

}  // namespace
