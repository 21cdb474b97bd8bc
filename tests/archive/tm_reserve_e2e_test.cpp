// The pair in real programs: two tm_gateway processes on loopback, each its
// own copy in its own installation, a main and a reserve, and a Modbus TCP
// device of the test's own that the main's configuration polls. The reserve
// receives the main's conf.xml (and restarts with it), waits and mirrors the
// main's values; when the main is killed, it works RES_TIME_OUT later and
// polls the device itself. A main without a reserve works RES_TIME_OUT after
// its start, and a kill and a restart within 300 s trip the restart guard.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_sqlite.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;
using tm_test::write_file;

namespace {

const int k_time_out_ms = 3000;

// A Modbus TCP device on 127.0.0.1: every read of holding registers is
// answered with 1234, 5, 6, ... whoever asks; it counts the connections.
class mb_device {
public:
    mb_device() : listener_(tm_test::listen_on("127.0.0.1", 0)) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~mb_device() {
        stop_ = true;
        thread_.join();
        for (int fd : clients_) close(fd);
        close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.push_back(fd);
                    ++connections_;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (!answer(fds[i].fd)) {
                    close(fds[i].fd);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), fds[i].fd));
                }
            }
        }
    }
    // One request: MBAP (transaction, protocol 0, length, unit) and the PDU.
    bool answer(int fd) {
        unsigned char q[260];
        const ssize_t n = read(fd, q, sizeof q);
        if (n < 12 || q[7] != 3) return n > 0;
        const int count = q[10] << 8 | q[11];
        if (count < 1 || count > 125) return true;
        std::string a(reinterpret_cast<const char*>(q), 4);
        const int length = 3 + 2 * count;
        a += static_cast<char>(length >> 8);
        a += static_cast<char>(length & 0xFF);
        a += static_cast<char>(q[6]);
        a += '\x03';
        a += static_cast<char>(2 * count);
        const int first = q[8] << 8 | q[9];
        for (int r = first; r < first + count; ++r) {
            const int v = r == 0 ? 1234 : r + 5;
            a += static_cast<char>(v >> 8);
            a += static_cast<char>(v & 0xFF);
        }
        return tm_test::write_all(fd, a);
    }

    int listener_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> clients_;
};

// The main's configuration: a0, a1 from the device, s = a0 / 100 at two
// places, the availability states.
std::string main_conf(int device_port) {
    std::string sigs;
    for (const char* s : {"okT", "okTC", "okM"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + "\"/>";
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"a0\" sigtp=\"1\" vlmem=\"1\"/>";
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"a1\" sigtp=\"1\"/>";
    sigs += "<ref tp=\"sig\" a=\"1\" var=\"s\" sigtp=\"2\" sigpr=\"2\"><exp>a0 / 100</exp></ref>";
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\" tbaddev=\"2\">" + sigs +
           "</ref><ref tp=\"INPUT\" a=\"1\">"
           "<ref tp=\"port\" a=\"1\" nm=\"PT\" var_ok=\"okT\" log_sz=\"100\" kpsz=\"1\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"CT\" var_ok=\"okTC\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(device_port) +
           "\"/>"
           "<ref tp=\"MBclient\" a=\"1\" nm=\"MT\" var_ok=\"okM\" log=\"2\" log_sz=\"1000\" log_dd=\"3\" "
           "kp=\"1\" "
           "mbtp=\"2\" mbtin=\"100\">"
           "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">"
           "<ref tp=\"MBRegR\" a=\"1\" sig=\"a0\" mbn=\"0\"/><ref tp=\"MBRegR\" a=\"1\" sig=\"a1\" "
           "mbn=\"1\"/>"
           "</ref></ref></ref></ref></REFs>";
}

const char* const k_reserve_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\"><ref tp=\"sig\" a=\"1\" var=\"r\"/>"
    "</ref></REFs>";

// The time of a log line ("%y.%m.%d %H:%M:%S.%V | ...") in ms of the local
// clock; -1 when the line does not parse.
long long line_ms(const std::string& line) {
    std::tm t{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%2d.%2d.%2d %2d:%2d:%2d.%3d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
        return -1;
    t.tm_year += 100;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&t)) * 1000 + ms;
}

// The first line of log from position from on that holds part (and also
// part2 when given): its time, and from moved past it; -1 when there is
// none.
long long time_of(const std::string& log, const std::string& part, size_t& from,
                  const std::string& part2 = "") {
    for (size_t at = log.find(part, from); at != std::string::npos; at = log.find(part, at + 1)) {
        const size_t begin = log.rfind('\n', at);
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1,
                                            end == std::string::npos ? std::string::npos : end - begin - 1);
        if (line.find(part2) == std::string::npos) continue;
        from = end == std::string::npos ? log.size() : end;
        return line_ms(line);
    }
    return -1;
}

// One node's installation, with its own copy of the program.
class node : public tm_test::gateway_installation {
public:
    ~node() {
        if (pid > 0) stop();
    }
    std::string log() const { return read_file(main_log); }
    bool logged(const std::string& part, int limit_ms = 20000) const {
        return wait_for([&] { return log().find(part) != std::string::npos; }, limit_ms);
    }
    bool start() { return start_service(pid); }
    bool stop() { return stop_service(pid); }
    void kill_now() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // The value of a signal in sigs.sqlite; false when it has no row.
    bool stored(const std::string& name, double& value) const {
        const std::string file = prog + "sigs.sqlite";
        if (!tm_test::file_exists(file)) return false;
        const std::string out =
            tm_test::sqlite(file, "SELECT fVL FROM tSIG WHERE fVR = '" + name + "';", true);
        return std::sscanf(out.c_str(), "%lf", &value) == 1;
    }

    pid_t pid = -1;
};

class ReserveGateways : public ::testing::Test {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        const std::string pair = "RES_PORT=" + std::to_string(tm_test::free_port()) +
                                 "\nRES_TIME_OUT=" + std::to_string(k_time_out_ms) +
                                 "\nRES_ADDR1=127.0.0.1\n";
        ASSERT_EQ(main.lay_out(TM_GATEWAY, settings() + "RES_ACTIVE=1\n" + pair), "");
        ASSERT_EQ(reserve.lay_out(TM_GATEWAY, settings() + "RES_ACTIVE=2\n" + pair), "");
        write_file(main.prog + "conf.xml", main_conf(device.port()));
        write_file(reserve.prog + "conf.xml", k_reserve_conf);
    }
    void TearDown() override {
        if (HasFailure()) {
            printf("--- main\n%s\n--- reserve\n%s\n", main.log().c_str(), reserve.log().c_str());
        }
    }
    static std::string settings() {
        return "WATCHDOG=0\nHTTP_PORT=" + std::to_string(tm_test::free_port()) + "\n";
    }

    mb_device device;
    node main;
    node reserve;
};

TEST_F(ReserveGateways, ReserveMirrorsThenTakesOverWhenTheMainDies) {
    ASSERT_TRUE(main.start()) << read_file(main.tmp.path() + "/out");
    ASSERT_TRUE(reserve.start()) << read_file(reserve.tmp.path() + "/out");
    // The main's configuration replaces the reserve's, which restarts with
    // it, connects again and is told to stop.
    ASSERT_TRUE(reserve.logged("RESres: получена новая конфигурация от основного, перезапуск"));
    ASSERT_TRUE(wait_for([&] { return reserve.loads() >= 2; }, 20000));
    ASSERT_TRUE(reserve.logged("RES: основной работает, резервный ждет"));
    EXPECT_EQ(read_file(reserve.prog + "conf.xml"), main_conf(device.port()));
    EXPECT_EQ(read_file(reserve.prog + "conf_back.xml"), main_conf(device.port()));
    EXPECT_TRUE(main.shows("a0", 1234, 20000));
    EXPECT_EQ(device.connections(), 1) << "only the main polls";
    EXPECT_EQ(reserve.log().find("**** СТАРТ работа"), std::string::npos);
    EXPECT_EQ(reserve.log().find("Коррекция времени"), std::string::npos) << "one clock on one machine";

    // Stopped while it waits, the reserve keeps what it mirrored.
    const size_t stop_mark = main.log().size();
    ASSERT_TRUE(reserve.stop());
    double v = 0;
    EXPECT_TRUE(reserve.stored("a0", v));
    EXPECT_EQ(v, 1234);
    EXPECT_TRUE(reserve.stored("s", v));
    EXPECT_DOUBLE_EQ(v, 12.34);
    EXPECT_TRUE(reserve.stored("a1", v));
    EXPECT_EQ(v, 6);
    EXPECT_EQ(device.connections(), 1);
    // The main lost its reserve and kept working. The stopped reserve may
    // leave the main's last sData unread, so the close comes as FIN or RST.
    EXPECT_TRUE(wait_for(
        [&] {
            const std::string log = main.log();
            size_t at = stop_mark;
            return time_of(log, "RESmain (tcp-canal", at, "завершение соединения") > 0;
        },
        10000));

    // Started again: the same configuration, no restart; it waits.
    const size_t mark = reserve.log().size();
    ASSERT_TRUE(reserve.start());
    ASSERT_TRUE(wait_for(
        [&] {
            return reserve.log().find("RES: основной работает, резервный ждет", mark) != std::string::npos;
        },
        20000));
    EXPECT_EQ(reserve.log().find("получена новая конфигурация", mark), std::string::npos);

    // The main dies: RES_TIME_OUT after the lost link the reserve works and
    // polls the device itself.
    main.kill_now();
    ASSERT_TRUE(reserve.logged("RES: нет команды основного за 3000 мс, резервный начинает работу"));
    ASSERT_TRUE(wait_for([&] { return device.connections() == 2; }, 20000));
    const std::string log = reserve.log();
    size_t at = mark;
    // A killed main ends the link with FIN or, with our answer unread, RST.
    const long long lost = time_of(log, "RESres (tcp-canal", at, "завершение соединения");
    const long long works = time_of(log, "резервный начинает работу", at);
    ASSERT_GT(lost, 0);
    EXPECT_GE(works - lost, k_time_out_ms);
    EXPECT_LT(works - lost, k_time_out_ms + 1500);
    EXPECT_NE(log.find("**** СТАРТ работа", at), std::string::npos);
    EXPECT_TRUE(reserve.stop());
}

TEST_F(ReserveGateways, MainAloneWorksAfterTheTimeOutAndAQuickRestartIsGuarded) {
    ASSERT_TRUE(main.start());
    ASSERT_TRUE(main.logged("RES: резервный не подключился за 3000 мс, основной работает"));
    EXPECT_TRUE(wait_for([&] { return device.connections() == 1; }, 20000));
    std::string log = main.log();
    size_t at = 0;
    const long long started = time_of(log, "RES: основной, порт", at);
    const long long works = time_of(log, "основной работает", at);
    EXPECT_GE(works - started, k_time_out_ms);
    EXPECT_LT(works - started, k_time_out_ms + 1500);
    EXPECT_NE(log.find("**** СТАРТ работа", at), std::string::npos);
    EXPECT_TRUE(tm_test::file_exists(main.prog + "timestart"));

    // Killed and started again within 300 s: the guard trips, nothing runs.
    main.kill_now();
    const size_t mark = main.log().size();
    ASSERT_TRUE(main.start());
    ASSERT_TRUE(main.logged("Зафиксирована неожиданная перегрузка через "));
    log = main.log();
    const size_t guard = log.find("Зафиксирована неожиданная перегрузка через ", mark);
    ASSERT_NE(guard, std::string::npos);
    EXPECT_NE(log.find(" секунд после старта.", guard), std::string::npos);
    EXPECT_EQ(log.find("RES: основной, порт", mark), std::string::npos);
    EXPECT_EQ(log.find("**** СТАРТ", mark), std::string::npos);
    // A clean stop removes the guard's file.
    EXPECT_TRUE(main.stop());
    EXPECT_FALSE(tm_test::file_exists(main.prog + "timestart"));
    EXPECT_EQ(device.connections(), 1);
}

}  // namespace
