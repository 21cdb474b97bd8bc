#include "qv/qv_tcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/qv/qv_engine_fake.h"
#include "tests/support/tm_test_certs.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::accept_within;
using tm_test::closed_within;
using tm_test::connect_retry;
using tm_test::connect_to;
using tm_test::count_of;
using tm_test::engine_probe;
using tm_test::fake_engine;
using tm_test::free_port;
using tm_test::listen_on;
using tm_test::read_some;

namespace {

// Makes fake engines; every engine of one factory reports to its probe.
struct test_factory : qv_buf_parser_factory {
    engine_probe probe;
    std::string nm = "fake";
    qv_log* log_ptr = nullptr;
    std::function<void(fake_engine&)> shape;  // sets the engine up
    std::function<void()> on_create;          // runs inside create
    std::vector<int> script{-1};
    fake_engine::reply_fn reply;

    qv_buf_parser* create(void*, const std::string& peer) override {
        {
            std::lock_guard<std::mutex> l(probe.m);
            ++probe.created;
            probe.peers.push_back(peer);
        }
        probe.cv.notify_all();
        if (on_create) on_create();
        auto* e = new fake_engine(&probe, script, reply);
        e->log_ptr = log_ptr;
        if (shape) shape(*e);
        return e;
    }
    qv_log* log() override { return log_ptr; }
    std::string name() override { return nm; }
};

class Tcp : public ::testing::Test {
protected:
    void SetUp() override {
        qv_ThreadRegistryInit(&group_, 10);
        ASSERT_TRUE(log_.open(dir_.file("tcp.log").c_str(), 50 * 1000 * 1000, 0));
    }
    void TearDown() override {
        finish();
        transports_.clear();
        qv_tcp_sock_hold::global().clear();
        log_.close();
    }

    template <class T>
    T* make() {
        transports_.emplace_back(new T(&group_));
        return static_cast<T*>(transports_.back().get());
    }
    qv_tcp_settings settings(test_factory& f, const std::string& address, int port) {
        qv_tcp_settings s;
        s.address = address;
        s.port = port;
        s.factory = &f;
        s.own_thread = true;
        return s;
    }
    // Stops every transport and waits for their threads: the factories of a
    // test die with its body.
    void finish() {
        for (auto& t : transports_) t->stop();
        qv_ThreadWaitAll(&group_, 0, 15000);
    }
    // Stops the transport and waits for every thread of the group.
    void stop_all(qv_tcp* t) {
        t->stop();
        qv_ThreadWaitAll(&group_, 0, 15000);
    }
    std::string log_text() { return tm_test::read_file(dir_.file("tcp.log")); }
    bool wait_log(const std::string& what, int timeout_ms = 5000) {
        return tm_test::wait_for([&] { return log_text().find(what) != std::string::npos; }, timeout_ms);
    }

    qv_thread_registry group_;
    tm_test::temp_dir dir_;
    qv_log log_;
    std::vector<std::unique_ptr<qv_tcp>> transports_;
};

}  // namespace

TEST(TcpNames, ConnectionThreadNames) {
    struct row {
        const char* engine;
        const char* peer;
        const char* expected;
    } rows[] = {
        {"apdu", "192.168.100.200", "apdu~68.100.200"},
        {"m", "10.0.0.5", "m:10.0.0.5"},
        {"", "127.0.0.1", ":127.0.0.1"},
        {"abcdefghijklm", "10.0.0.5", "abcdefghijklm~5"},
        {"abcdefghijklmn", "10.0.0.5", "abcdefghijklmn"},
        {"apdu", "127.0.0.1", "apdu:127.0.0.1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.engine) + " " + r.peer);
        const std::string name = qv_tcp_canal::make_thread_name(r.engine, r.peer);
        EXPECT_EQ(name, r.expected);
        EXPECT_LE(name.size(), std::max<size_t>(15, std::string(r.engine).size()));
    }
}

TEST_F(Tcp, ResultSemanticsOnAConnection) {
    struct row {
        const char* name;
        std::vector<int> script;
        int passes;  // process calls up to the close; 0: stays open
    } rows[] = {
        {"-2 on the first pass acts as -1", {-2}, 0},
        {"3 then -2 forever ends on the third -2", {3, -2}, 4},
        {"1 then -2 ends on the next pass", {1, -2}, 2},
        {"0 ends at once", {0}, 1},
        {"-1 after a count forgets it", {2, -1, -2}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_factory f;
        f.script = r.script;
        f.shape = [](fake_engine& e) { e.wait = 5; };
        const int port = free_port();
        auto* server = make<qv_tcp_server>();
        server->start(settings(f, "127.0.0.1", port));
        const int fd = connect_retry(port, 3000);
        ASSERT_GE(fd, 0);
        if (r.passes > 0) {
            EXPECT_TRUE(closed_within(fd, 5000)) << "the connection ends";
            EXPECT_TRUE(f.probe.wait([&] { return f.probe.closed == 1; }));
            EXPECT_EQ(f.probe.read([&] { return f.probe.processed; }), r.passes);
        } else {
            EXPECT_TRUE(f.probe.wait([&] { return f.probe.processed >= 20; }));
            EXPECT_FALSE(closed_within(fd, 50)) << "still open";
            EXPECT_EQ(f.probe.read([&] { return f.probe.closed; }), 0);
        }
        stop_all(server);
        EXPECT_EQ(f.probe.read([&] { return f.probe.closed; }), 1) << "on_close exactly once";
        close(fd);
    }
}

TEST_F(Tcp, PeerCloseIsLoggedAndClosesOnce) {
    test_factory f;
    f.nm = "srv";
    f.log_ptr = &log_;
    f.shape = [](fake_engine& e) { e.name_text = "m"; };
    // Close-on-exec of every socket with a loopback peer, by peer port, seen
    // while create runs (the accepted socket is among them).
    std::map<int, bool> cloexec;
    std::mutex m;
    f.on_create = [&] {
        std::lock_guard<std::mutex> l(m);
        DIR* d = opendir("/proc/self/fd");
        while (dirent* e = d ? readdir(d) : nullptr) {
            const int fd = atoi(e->d_name);
            std::string address;
            int port = 0;
            qv_PeerAddress(fd, address, port);
            if (port != 0 && address == "127.0.0.1") cloexec[port] = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
        if (d) closedir(d);
    };
    const int port = free_port();
    auto* server = make<qv_tcp_server>();
    server->start(settings(f, "", port));
    const int fd = connect_retry(port, 3000);
    ASSERT_GE(fd, 0);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
    const int client_port = ntohs(mine.sin_port);
    ASSERT_EQ(send(fd, "hi", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(f.probe.wait([&] { return f.probe.received == "hi"; }));
    close(fd);
    ASSERT_TRUE(f.probe.wait([&] { return f.probe.closed == 1; }));
    usleep(100 * 1000);
    EXPECT_EQ(f.probe.read([&] { return f.probe.closed; }), 1);
    EXPECT_EQ(f.probe.read([&] { return f.probe.peers; }), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(f.probe.read([&] { return f.probe.thread_name; }), "m:127.0.0.1");
    {
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(cloexec.count(client_port), 1u);
        EXPECT_TRUE(cloexec[client_port]) << "accepted sockets are close-on-exec";
    }
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "завершено удаленной стороной"), 1u) << text;
    EXPECT_NE(text.find(" (tcp-canal 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(":srv (tcp-server :" + std::to_string(port) + ") : соединение 127.0.0.1:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("--- СТАРТ"), std::string::npos);
    EXPECT_NE(text.find(") : завершение соединения"), std::string::npos);
    finish();
}

TEST_F(Tcp, TrafficDumpMarksDirections) {
    test_factory f;
    f.log_ptr = &log_;
    f.reply = [](int, const std::string& in) { return in.empty() ? std::string() : std::string("OK"); };
    const int port = free_port();
    auto* server = make<qv_tcp_server>();
    qv_tcp_settings s = settings(f, "127.0.0.1", port);
    s.dump_flags = 3;
    server->start(s);
    const int fd = connect_retry(port, 3000);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "AB", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(read_some(fd, 2, 3000), "OK");
    close(fd);
    stop_all(server);
    const std::string text = log_text();
    EXPECT_NE(text.find("--> AB"), std::string::npos) << text;
    EXPECT_NE(text.find("--> 41 42"), std::string::npos) << text;
    EXPECT_NE(text.find("<== OK"), std::string::npos) << text;
    EXPECT_NE(text.find("<== 4F 4B"), std::string::npos) << text;
}

TEST_F(Tcp, FullInputWaitsInsteadOfSpinning) {
    // An engine that takes no bytes and asks for no wait, with bytes pending
    // on the socket: every pass must still wait about a millisecond.
    test_factory f;
    f.shape = [](fake_engine& e) {
        e.wait = 0;
        e.room = 0;
    };
    const int port = free_port();
    auto* server = make<qv_tcp_server>();
    server->start(settings(f, "127.0.0.1", port));
    const int fd = connect_retry(port, 3000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(f.probe.wait([&] { return f.probe.processed > 0; }));
    ASSERT_EQ(send(fd, "AB", 2, MSG_NOSIGNAL), 2);
    usleep(20 * 1000);
    const int before = f.probe.read([&] { return f.probe.processed; });
    usleep(200 * 1000);
    const int passes = f.probe.read([&] { return f.probe.processed; }) - before;
    EXPECT_LE(passes, 260) << "at most one pass per millisecond";
    EXPECT_EQ(f.probe.read([&] { return f.probe.received; }), "") << "nothing was read";
    close(fd);
    stop_all(server);
}

TEST_F(Tcp, ServerListensAgainAfterAReconnect) {
    test_factory f;
    f.log_ptr = &log_;
    const int port = free_port();
    auto* server = make<qv_tcp_server>();
    server->start(settings(f, "127.0.0.1", port));
    const int first = connect_retry(port, 3000);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(f.probe.wait([&] { return f.probe.processed > 0; }));
    const long long t0 = tm_test::mono_ms();
    server->reconnect();
    EXPECT_TRUE(closed_within(first, 3000)) << "the connection ends";
    close(first);
    // A connect before the listening socket closed would land in its backlog.
    ASSERT_TRUE(wait_log("--- СТОП"));
    usleep(20 * 1000);
    const int again = connect_retry(port, 5000);
    const long long took = tm_test::mono_ms() - t0;
    ASSERT_GE(again, 0) << "the server listens again";
    EXPECT_LT(took, 1500) << "within about half a second";
    EXPECT_TRUE(f.probe.wait([&] { return f.probe.created == 2; })) << "the new connection gets an engine";
    close(again);
    finish();
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "--- СТАРТ"), 2u) << text;
    EXPECT_GE(count_of(text, "--- СТОП"), 1u) << text;
}

TEST_F(Tcp, RefusedEngineClosesTheConnection) {
    struct refusing : test_factory {
        qv_buf_parser* create(void*, const std::string&) override { return nullptr; }
    } f;
    f.log_ptr = &log_;
    const int port = free_port();
    auto* server = make<qv_tcp_server>();
    server->start(settings(f, "127.0.0.1", port));
    const int fd = connect_retry(port, 3000);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_within(fd, 3000));
    close(fd);
    EXPECT_TRUE(wait_log("отказ обработки соединения"));
    finish();
}

TEST_F(Tcp, LockKeepsTheLineIdle) {
    struct line_lock : qv_buff_lock {
        std::atomic<int> on{1};
        int is_locked() override { return on.load(); }
        std::string lock_text() override { return " : ch : lk"; }
    } lock;
    test_factory f;
    f.log_ptr = &log_;
    const int port = free_port();
    auto* server = make<qv_tcp_server>();
    qv_tcp_settings s = settings(f, "127.0.0.1", port);
    s.lock = &lock;
    server->start(s);
    ASSERT_TRUE(wait_log("заблокирован (server1)"));
    usleep(300 * 1000);
    EXPECT_EQ(connect_to(port), -1) << "no listening while locked";
    EXPECT_EQ(count_of(log_text(), "заблокирован (server1)"), 1u) << "written once";
    EXPECT_NE(log_text().find(":fake : ch : lk (tcp-server 127.0.0.1:"), std::string::npos) << log_text();

    lock.on = 0;
    const int fd = connect_retry(port, 3000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(f.probe.wait([&] { return f.probe.processed > 0; }));
    lock.on = 1;
    EXPECT_TRUE(closed_within(fd, 3000)) << "a locked line ends its connections";
    close(fd);
    EXPECT_TRUE(wait_log("заблокирован (canal)"));
    EXPECT_TRUE(wait_log("заблокирован (server2)"));
    finish();
}

// The client tries each address of its list in turn, never an empty one.
TEST_F(Tcp, ClientWalksItsAddressList) {
    const int port = free_port("127.0.0.3");
    const int listener = listen_on("127.0.0.3", port);
    ASSERT_GE(listener, 0);
    test_factory f;
    f.log_ptr = &log_;
    auto* client = make<qv_tcp_client>();
    const std::string list = " 127.0.0.2 , ,127.0.0.3 ";
    client->start(settings(f, list, port));
    const int fd = accept_within(listener, 5000);
    ASSERT_GE(fd, 0) << "the second address answers";
    ASSERT_TRUE(f.probe.wait([&] { return f.probe.processed > 0; }));
    EXPECT_EQ(f.probe.read([&] { return f.probe.peers; }), std::vector<std::string>{list})
        << "the engine is made with the whole list";
    stop_all(client);
    close(fd);
    close(listener);
    const std::string text = log_text();
    const std::string p = std::to_string(port);
    EXPECT_NE(text.find("(tcp-client 127.0.0.2:" + p + ") : connect getsockopt(): не удалось соединиться"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(tcp-client 127.0.0.3:" + p + ") : соединение создано"), std::string::npos) << text;
    EXPECT_EQ(text.find("(tcp-client :"), std::string::npos) << text;
    EXPECT_NE(text.find("--- СТОП"), std::string::npos);
}

TEST_F(Tcp, ClientWithoutAddressReturns) {
    test_factory f;
    f.log_ptr = &log_;
    auto* client = make<qv_tcp_client>();
    qv_tcp_settings s = settings(f, " , ", free_port());
    s.own_thread = false;
    client->start(s);  // runs in this thread and returns
    EXPECT_TRUE(client->is_stopped()) << "it can be started again";
    EXPECT_NE(log_text().find("нет адреса"), std::string::npos);
    EXPECT_EQ(f.probe.created, 0);
}

TEST_F(Tcp, ClientParksItsConnectionInTheCache) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE("cache mode " + std::to_string(mode));
        const int port = free_port();
        const int listener = listen_on("127.0.0.1", port);
        ASSERT_GE(listener, 0);
        test_factory f;
        f.log_ptr = &log_;
        f.nm = "cache" + std::to_string(mode);
        f.shape = [](fake_engine& e) { e.save_value = 42; };
        f.reply = [](int pass, const std::string&) { return pass == 1 ? std::string("x") : std::string(); };
        auto* client = make<qv_tcp_client>();
        qv_tcp_settings s = settings(f, "127.0.0.1", port);
        s.cache_mode = mode;
        client->start(s);
        const int conn = accept_within(listener, 5000);
        ASSERT_GE(conn, 0);
        std::string got = read_some(conn, 1, 3000);
        EXPECT_EQ(got, "x");
        client->stop();
        ASSERT_TRUE(f.probe.wait([&] { return f.probe.closed == 1; }));
        EXPECT_TRUE(wait_log("соединение в кеш"));
        qv_ThreadWaitAll(&group_, 0, 15000);
        EXPECT_EQ(qv_tcp_sock_hold::global().size(), 1u);

        client->start(s);
        int fresh = -1;
        if (mode == 1) {
            got += read_some(conn, 1, 3000);
            EXPECT_EQ(got, "xx") << "the new engine speaks on the old connection";
            EXPECT_EQ(accept_within(listener, 200), -1) << "no new TCP connection";
            EXPECT_EQ(f.probe.read([&] { return f.probe.restored_value; }), 42);
            EXPECT_TRUE(wait_log("соединение из кеша"));
        } else {
            EXPECT_TRUE(closed_within(conn, 3000)) << "the parked connection is closed";
            fresh = accept_within(listener, 5000);
            EXPECT_GE(fresh, 0) << "and a new one made";
            EXPECT_EQ(f.probe.read([&] { return f.probe.restored; }), 0);
            EXPECT_TRUE(wait_log("завершение соединения из кеша"));
        }
        // A reconnect ends the link instead of parking it.
        ASSERT_TRUE(f.probe.wait([&] { return f.probe.created == 2; }));
        client->reconnect();
        EXPECT_TRUE(f.probe.wait([&] { return f.probe.closed == 2; }));
        EXPECT_EQ(qv_tcp_sock_hold::global().size(), 0u);
        if (fresh >= 0) close(fresh);
        stop_all(client);
        qv_tcp_sock_hold::global().clear();
        close(conn);
        close(listener);
    }
}

// A peer that goes away while 64 KiB are sent ends the connection, not the
// process (the test runs in a child with SIGPIPE at its default action).
TEST_F(Tcp, SendToAPeerThatResets) {
    const int status = tm_test::run_in_child([&] {
        signal(SIGPIPE, SIG_DFL);
        test_factory f;
        f.log_ptr = &log_;
        // The engine never reads, so only the send can see the peer gone.
        f.shape = [](fake_engine& e) { e.room = 0; };
        f.reply = [](int, const std::string&) { return std::string(65536, 'z'); };
        const int port = free_port();
        auto* server = make<qv_tcp_server>();
        server->start(settings(f, "127.0.0.1", port));
        const int fd = connect_retry(port, 3000);
        if (fd < 0) _exit(10);
        close(fd);
        if (!f.probe.wait([&] { return f.probe.closed == 1; }, 15000)) _exit(11);
        const bool once =
            f.probe.read([&] { return f.probe.consumed == f.probe.outputs && f.probe.outputs > 0; });
        if (!once) _exit(12);
        stop_all(server);
        if (log_text().find(") : send(): ") == std::string::npos) _exit(13);
        _exit(0);
    });
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << log_text();
}

TEST(TcpCache, ConcurrentUseUnderOneLock) {
    static std::atomic<int> deleted;
    deleted = 0;  // the count is of this run alone (--gtest_repeat)
    struct counted : qv_buf_parser::t_work_info {
        ~counted() override { ++deleted; }
    };
    qv_tcp_sock_hold hold;
    std::atomic<int> puts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "k" + std::to_string(t % 2);
            for (int i = 0; i < 300; ++i) {
                hold.put(key, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), new counted);
                ++puts;
                if (i % 3 == 0) {
                    qv_tcp_sock_hold::t_entry e = hold.take(key);
                    if (e.sock >= 0) close(e.sock);
                    delete e.info;
                }
                if (t == 3 && i % 50 == 0) hold.clear();
                (void)hold.size();
            }
        });
    }
    for (auto& th : threads) th.join();
    hold.clear();
    EXPECT_EQ(hold.size(), 0u);
    EXPECT_EQ(deleted.load(), puts.load()) << "every saved state deleted exactly once";
    qv_tcp_sock_hold::t_entry none = hold.take("k0");
    EXPECT_EQ(none.sock, -1);
    EXPECT_EQ(none.info, nullptr);
}

namespace {

// Certificates made at test time: two CAs (a, b), server certificates for
// 127.0.0.1 from both, one from a for another address, and a client
// certificate from each.
class TcpTls : public Tcp {
protected:
    void SetUp() override {
        Tcp::SetUp();
        if (!tm_test::cert_maker::available()) GTEST_SKIP() << "no openssl command";
        tm_test::cert_maker make(dir_.path());
        ASSERT_TRUE(make.ca("ca_a") && make.ca("ca_b")) << make.error();
        ASSERT_TRUE(make.leaf("ca_a", "srv_a", "subjectAltName=IP:127.0.0.1") &&
                    make.leaf("ca_b", "srv_b", "subjectAltName=IP:127.0.0.1") &&
                    make.leaf("ca_a", "srv_a9", "subjectAltName=IP:127.0.0.9") &&
                    make.leaf("ca_a", "cli_a", "extendedKeyUsage=clientAuth") &&
                    make.leaf("ca_b", "cli_b", "extendedKeyUsage=clientAuth"))
            << make.error();
    }
    std::string pem(const std::string& name) { return dir_.file(name + ".pem"); }
    std::string key(const std::string& name) { return dir_.file(name + ".key"); }

    // TLS settings whose strings live as long as the fixture.
    const qv_tls_settings* tls(const std::string& ca, const std::string& cert, int permissive) {
        auto keep = [this](const std::string& s) -> const char* {
            if (s.empty()) return nullptr;
            strings_.emplace_back(new std::string(s));
            return strings_.back()->c_str();
        };
        tls_.emplace_back(new qv_tls_settings);
        qv_tls_settings& t = *tls_.back();
        t.ca_file = keep(ca.empty() ? "" : pem(ca));
        t.cert_file = keep(cert.empty() ? "" : pem(cert));
        t.key_file = keep(cert.empty() ? "" : key(cert));
        t.permissive = permissive;
        return &t;
    }

    std::vector<std::unique_ptr<std::string>> strings_;
    std::vector<std::unique_ptr<qv_tls_settings>> tls_;
};

// openssl s_server answering HTTP requests on a loopback port.
class s_server {
public:
    s_server(const std::string& out, int port, const std::string& cert, const std::string& key) : out_(out) {
        const std::string cmd = "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                                " -cert '" + cert + "' -key '" + key + "' -www >'" + out +
                                "' 2>&1 </dev/null";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        process_.start(argv);
    }
    ~s_server() {
        process_.terminate();
        if (process_.wait(2000) == 1) {
            process_.kill();
            process_.wait(1000);
        }
    }
    bool ready() {
        return tm_test::wait_for([&] { return tm_test::read_file(out_).find("ACCEPT") != std::string::npos; },
                                 5000);
    }

private:
    std::string out_;
    qv_process process_;
};

}  // namespace

TEST_F(TcpTls, ClientChecksTheServer) {
    struct row {
        const char* name;
        const char* ca;
        int permissive;
        const char* server_cert;
        bool ok;
        const char* text;
    } rows[] = {
        {"verified against the configured CA", "ca_a", 0, "srv_a", true, "CONNECTED: current cipher: "},
        {"a server of another CA is refused", "ca_a", 0, "srv_b", false, "SSL_connect: "},
        {"a certificate for another address is refused", "ca_a", 0, "srv_a9", false, "IP address mismatch"},
        {"permissive: the address is not checked", "ca_a", 1, "srv_a9", true,
         "имя сервера в сертификате не проверяется"},
        {"no CA: the system's trust store decides", "", 0, "srv_a", false, "SSL_connect: "},
        {"no CA, permissive: any certificate", "", 1, "srv_a", true, "сертификат сервера не проверяется"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int port = free_port();
        s_server peer(dir_.file("s_server" + std::to_string(++n)), port, pem(r.server_cert),
                      key(r.server_cert));
        ASSERT_TRUE(peer.ready());
        test_factory f;
        f.log_ptr = &log_;
        f.reply = [](int pass, const std::string&) {
            return pass == 1 ? std::string("GET / HTTP/1.0\r\n\r\n") : std::string();
        };
        auto* client = make<qv_tcp_client>();
        qv_tcp_settings s = settings(f, "127.0.0.1", port);
        s.tls = tls(r.ca, "cli_a", r.permissive);
        const size_t before = log_text().size();
        client->start(s);
        if (r.ok) {
            EXPECT_TRUE(f.probe.wait([&] {
                return f.probe.received.find("HTTP/1.0 200 ok") != std::string::npos;
            })) << log_text().substr(before);
        } else {
            EXPECT_TRUE(f.probe.wait([&] { return f.probe.closed >= 1; }))
                << "on_close after a failed set-up";
            EXPECT_EQ(f.probe.read([&] { return f.probe.processed; }), 0) << "the engine never runs";
        }
        EXPECT_TRUE(wait_log(r.text)) << log_text().substr(before);
        stop_all(client);
        if (!r.ok) {
            EXPECT_EQ(log_text().find("CONNECTED", before), std::string::npos);
        }
    }
}

TEST_F(TcpTls, ServerChecksTheClient) {
    struct row {
        const char* name;
        int permissive;
        const char* client_cert;
        bool ok;
        const char* text;
    } rows[] = {
        {"a verified client", 0, "cli_a", true, "ACCEPTED: current cipher: "},
        {"a client of another CA is refused", 0, "cli_b", false, "SSL_accept : "},
        {"a client without a certificate is refused", 0, "", false, "SSL_accept : "},
        {"permissive: a client without a certificate", 1, "", true, "клиент без сертификата допускается"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_factory f;
        f.log_ptr = &log_;
        f.script = {-1, 0};
        f.reply = [](int pass, const std::string&) {
            return pass == 1 ? std::string("hello\n") : std::string();
        };
        const int port = free_port();
        auto* server = make<qv_tcp_server>();
        qv_tcp_settings s = settings(f, "127.0.0.1", port);
        s.tls = tls("ca_a", "srv_a", r.permissive);
        const size_t before = log_text().size();
        server->start(s);
        ASSERT_TRUE(wait_log("--- СТАРТ"));
        const std::string out = dir_.file("s_client" + std::to_string(++n));
        std::string cmd = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -CAfile '" + pem("ca_a") + "' -verify_return_error -verify_ip 127.0.0.1 -ign_eof";
        if (*r.client_cert) cmd += " -cert '" + pem(r.client_cert) + "' -key '" + key(r.client_cert) + "'";
        int status = -1;
        ASSERT_EQ(qv_System((cmd + " </dev/null >'" + out + "' 2>&1").c_str(), &status), 0);
        const std::string said = tm_test::read_file(out);
        EXPECT_TRUE(wait_log(r.text)) << log_text().substr(before);
        if (r.ok) {
            EXPECT_NE(said.find("hello"), std::string::npos) << said;
            EXPECT_TRUE(wait_log("shared ciphers: "));
        } else {
            EXPECT_EQ(said.find("hello"), std::string::npos) << said;
            EXPECT_EQ(f.probe.read([&] { return f.probe.processed; }), 0);
        }
        stop_all(server);
    }
}

// Our client and server with the same CA; then a client that keeps sending
// 64 KiB to a TLS server that has gone, in a child with SIGPIPE at its
// default action.
TEST_F(TcpTls, OwnEndsTalkAndAGonePeerEndsOnlyTheConnection) {
    test_factory echo;
    echo.log_ptr = &log_;
    echo.reply = [](int, const std::string& in) { return in; };
    test_factory caller;
    caller.reply = [](int pass, const std::string&) {
        return pass == 1 ? std::string("ping") : std::string();
    };
    const int port = free_port();
    auto* server = make<qv_tcp_server>();
    qv_tcp_settings ss = settings(echo, "127.0.0.1", port);
    ss.tls = tls("ca_a", "srv_a", 0);
    server->start(ss);
    ASSERT_TRUE(wait_log("--- СТАРТ"));
    auto* client = make<qv_tcp_client>();
    qv_tcp_settings cs = settings(caller, "127.0.0.1", port);
    cs.tls = tls("ca_a", "cli_a", 0);
    client->start(cs);
    EXPECT_TRUE(caller.probe.wait([&] { return caller.probe.received == "ping"; })) << log_text();
    finish();

    const int status = tm_test::run_in_child([&] {
        signal(SIGPIPE, SIG_DFL);
        test_factory gone;
        gone.script = {0};
        test_factory sender;
        sender.log_ptr = &log_;
        sender.shape = [](fake_engine& e) { e.room = 0; };
        // It starts once the server has closed, so its first bytes meet a
        // closed socket and the next write meets the reset.
        sender.reply = [](int pass, const std::string&) {
            return pass < 10 ? std::string() : std::string(65536, 'z');
        };
        const int port2 = free_port();
        auto* srv = make<qv_tcp_server>();
        qv_tcp_settings s2 = settings(gone, "127.0.0.1", port2);
        s2.tls = tls("ca_a", "srv_a", 0);
        srv->start(s2);
        if (!wait_log("--- СТАРТ")) _exit(10);
        auto* cli = make<qv_tcp_client>();
        qv_tcp_settings c2 = settings(sender, "127.0.0.1", port2);
        c2.tls = tls("ca_a", "cli_a", 0);
        cli->start(c2);
        if (!sender.probe.wait([&] { return sender.probe.closed >= 1; }, 15000)) _exit(11);
        finish();
        if (sender.probe.read([&] { return sender.probe.consumed != sender.probe.outputs; })) _exit(12);
        if (log_text().find("SSL_write: ") == std::string::npos) _exit(13);
        _exit(0);
    });
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << log_text();
}
