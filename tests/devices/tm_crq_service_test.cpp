// The CRQ service's thread and its HTTP on loopback: a raw client gets the
// exact header and the answer and then the close; targets without "crq"
// and other methods are closed without an answer; a large answer reaches a
// slow reader whole; the lines of the service's log; its availability; a
// busy port retried every second on the gated clock; a stop seen at once.
#include "devices/tm_crq.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/devices/crq_test_support.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_net.h"

using crq_test::channel;
using crq_test::service;
using tm_test::count_of;
using tm_test::read_file;

namespace {

class CrqService : public crq_test::fixture {
protected:
    // The service on a free loopback port with the attributes.
    void load_on_port(const std::string& children, const std::string& attrs = "") {
        port = tm_test::free_port();
        ASSERT_EQ(load(service(children,
                               "ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" log=\"2\" " + attrs)),
                  "");
    }
    bool serving() {
        return tm_test::wait_for([&] { return crq()->is_ok(); }, 5000);
    }
    // What the service sent for the request before it closed; "(open)"
    // when it did not close within 5 s.
    std::string exchange(const std::string& request, int receive_buffer = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a = tm_test::ipv4_address("127.0.0.1", port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return "(no connection)";
        }
        tm_test::write_all(fd, request);
        bool closed = false;
        const std::string got = tm_test::read_some(fd, static_cast<size_t>(-1), 5000, &closed);
        close(fd);
        return closed ? got : "(open)";
    }
    std::string log_text() { return read_file(crq()->log()->file_path()); }
    std::vector<std::string> threads() {
        tm_rlock l(&core->threads.lock);
        std::vector<std::string> out;
        for (const auto& t : core->threads.threads) out.push_back(t.second);
        return out;
    }
    // The values handed over for the service's state signal.
    std::vector<double> states() {
        std::vector<double> out;
        for (const tUPD& u : core->take_pushed()) {
            if (u.sig == sig("cok")) out.push_back(u.value.value);
        }
        return out;
    }
    bool stopped() {
        crq()->stop();
        return tm_test::wait_for([&] { return threads().empty(); }, 5000);
    }

    int port = 0;
};

TEST_F(CrqService, AnswersOverHttpAndCloses) {
    load_on_port(channel("a1", "m1"));
    set("m1", 12.5);
    crq()->start();
    ASSERT_TRUE(serving());
    EXPECT_EQ(threads(), std::vector<std::string>{"CRQ:cok"});
    EXPECT_EQ(states(), std::vector<double>{1});
    const std::string body = "ShortChanName,Value,State\r\nA1,12.5,0\r\n";
    const std::string header =
        "HTTP/1.0 200 OK\r\nServer: tm_server\r\nContent-Type: text/plain\r\nContent-Length: 38\r\n\r\n";
    ASSERT_EQ(body.size(), 38u);
    EXPECT_EQ(tm_crq::header(38), header);
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(exchange(std::string("GET /crq?req=current&g1=a1 ") + version + "\r\nHost: x\r\n\r\n"),
                  header + body);
    }
    // The parameters come as sent, in their order, however the library
    // keeps them.
    EXPECT_EQ(exchange("GET /crq?g1=a1&req=current&g1=a2&g2&g3=a3 HTTP/1.0\r\n\r\n"), header + body);

    const std::string log = log_text();
    EXPECT_NE(log.find(" | MES | CRQ:cok: СТАРТ 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << log;
    EXPECT_NE(log.find(" | MES | 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" :GET /crq?req=current&g1=a1"), std::string::npos) << log;
    EXPECT_NE(log.find(" :GET /crq?g1=a1&req=current&g1=a2&g2&g3=a3"), std::string::npos) << log;

    ASSERT_TRUE(stopped());
    EXPECT_NE(log_text().find(" | MES | CRQ:cok: СТОП"), std::string::npos);
    EXPECT_LT(tm_test::connect_to(port), 0) << "the port is closed";
}

TEST_F(CrqService, TargetsWithoutCrqAndOtherMethodsAreClosed) {
    load_on_port(channel("a1", "m1"));
    crq()->start();
    ASSERT_TRUE(serving());
    const struct {
        const char* name;
        const char* request;
    } rows[] = {
        {"no crq", "GET /index.html?req=current HTTP/1.0\r\n\r\n"},
        {"no query", "GET /crq HTTP/1.0\r\n\r\n"},
        {"POST", "POST /crq?req=gettime HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
        {"HEAD", "HEAD /crq?req=gettime HTTP/1.0\r\n\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(exchange(r.request), "");
    }
    // A request line the library cannot read it refuses itself.
    EXPECT_EQ(exchange("GET\r\n\r\n").substr(0, 22), "HTTP/1.0 403 Forbidden");
    // Still serving.
    const std::string answer = exchange("GET /crq?req=values HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.find("\r\n\r\nerror: request 'values' is not supported"), std::string::npos) << answer;
}

// About 160 kB of descriptions through a receive buffer of 2 kB, read in
// small steps: every byte in order, then the close.
TEST_F(CrqService, ALargeAnswerReachesASlowReaderWhole) {
    std::string channels;
    for (int i = 1; i <= 5000; ++i) channels += channel("a" + std::to_string(i), "m1");
    load_on_port(channels, "crqmax=\"1024\"");
    std::string body;
    for (int i = 1; i <= 5000; ++i) body += "Name=A" + std::to_string(i) + "\r\nUnits=кВт\r\nArc=YES\r\n";
    crq()->start();
    ASSERT_TRUE(serving());
    const std::string got = exchange("GET /crq?req=chan_info HTTP/1.0\r\n\r\n", 2048);
    ASSERT_GT(got.size(), body.size());
    EXPECT_EQ(got, tm_crq::header(body.size()) + body);
}

TEST_F(CrqService, ABusyPortIsRetriedEverySecond) {
    port = tm_test::free_port();
    const int busy = tm_test::listen_on("127.0.0.1", port);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(load(service(channel("a1", "m1"),
                           "ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" log=\"2\"")),
              "");
    tm_test::gated_clock clock;
    crq()->start();
    // Each retry waits a second of the clock in steps that see a stop.
    ASSERT_TRUE(clock.wait_asleep(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.advance_ms(1000));
    const std::string failed = " | ERR | CRQ:cok: не удалось инициализировать - . strerror: ";
    EXPECT_EQ(count_of(log_text(), failed), 4u) << log_text();
    EXPECT_FALSE(crq()->is_ok());
    EXPECT_EQ(states(), std::vector<double>{0}) << "the first failure shows as a change";
    // A stop ends the pause at its next step.
    crq()->stop();
    ASSERT_TRUE(clock.advance_ms(50, 0));
    EXPECT_TRUE(tm_test::wait_for([&] { return threads().empty(); }, 5000));
    // Started again once the port is free, it serves.
    close(busy);
    clock.release();
    crq()->start();
    ASSERT_TRUE(serving());
    EXPECT_EQ(states(), std::vector<double>{1});
    const std::string answer = exchange("GET /crq?req=gettime HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.0 200 OK") << answer;
    // Gone before the clock goes.
    EXPECT_TRUE(stopped());
}

// A stop wakes the library's wait: the thread is gone long before a second.
TEST_F(CrqService, AStopIsSeenAtOnceAndAStartAfterItServesAgain) {
    load_on_port(channel("a1", "m1"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        crq()->start();
        ASSERT_TRUE(serving());
        const long long before = tm_test::mono_ms();
        crq()->stop();
        ASSERT_TRUE(tm_test::wait_for([&] { return threads().empty(); }, 5000));
        EXPECT_LT(tm_test::mono_ms() - before, 1000);
    }
    // A start right after a stop: one thread goes on serving.
    crq()->start();
    ASSERT_TRUE(serving());
    crq()->stop();
    crq()->start();
    EXPECT_TRUE(tm_test::wait_for(
        [&] { return exchange("GET /crq?req=gettime HTTP/1.0\r\n\r\n").substr(0, 15) == "HTTP/1.0 200 OK"; },
        5000));
    EXPECT_TRUE(crq()->is_ok());
    EXPECT_TRUE(tm_test::wait_for([&] { return threads() == std::vector<std::string>{"CRQ:cok"}; }, 5000));
}

}  // namespace
