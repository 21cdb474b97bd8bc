// The whole road of the CRQ service in the real program: tm_gateway, run as
// the service manager runs it on an installation in a temporary folder (its
// zone UTC+3), serves CRQ services on 127.0.0.1 over measurements that its
// runtime changes every second, and curl, an independent client, reads them:
// current values in list and range mode with the exact header, channel
// descriptions, the server's time, the request errors, a target without
// "crq" closed without an answer and the too-long answer; the same over TLS
// against certificates made with openssl; and archived values between two
// times around the run, in the system's zone and in TZ 0, with the tariff
// column and the cumulative totals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/support/tm_test_certs.h"
#include "tests/support/tm_test_gateway.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"
#include "tests/support/tm_test_zone.h"

using mb_master_test::ref;
using tm_test::read_file;
using tm_test::wait_for;

namespace {

const char* const k_zone = "UTC-3";

std::string sig(const char* var, const std::string& attrs, const char* expression = nullptr) {
    const std::string head = "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(var) + "\" " + attrs;
    return expression ? head + "><exp>" + expression + "</exp></ref>" : head + "/>";
}

std::string channel(const std::string& crqc, const char* sig, const std::string& attrs = "") {
    return ref("CRQch", crqc, "sig=\"" + std::string(sig) + "\" crqc=\"" + crqc + "\" " + attrs);
}

std::string crq_service(const char* nm, const char* var_ok, int port, const std::string& attrs,
                        const std::string& children) {
    return ref("CRQsvr", nm,
               "var_ok=\"" + std::string(var_ok) + "\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) +
                   "\" log=\"2\" log_sz=\"100\" " + attrs,
               children);
}

// The signals: sec the gateway's seconds, dbl twice them (one digit, in
// volts), c a constant; sec and dbl archived. The services: "C" in the
// system's zone and "U" in TZ 0 with the same channels, "T" with a limit of
// 1 kB over 100 channels, and "S" over TLS.
std::string conf(int c_port, int u_port, int t_port, int s_port) {
    const std::string sigs = sig("cok", "") + sig("uok", "") + sig("tok", "") + sig("sok", "") +
                             sig("sec", "sigtp=\"1\" db=\"1\"", "_SEC") +
                             sig("dbl", "sigtp=\"2\" sigpr=\"1\" un=\"В\" db=\"1\"", "_SEC * 2") +
                             sig("c", "sigtp=\"2\" sigpr=\"1\"", "42.5");
    const std::string channels = channel("a1", "sec") + channel("a2", "dbl") + channel("a3", "c") +
                                 channel("b1", "dbl", "crqt=\"1\"") + channel("b1", "sec", "crqn=\"1\"") +
                                 channel("z1", "cok");
    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += channel("c" + std::to_string(i), "c");
    return "<REFs ver=\"5\">" + ref("SIGS", "S", "calct=\"0.1\"", sigs) +
           ref("OUTPUT", "O", "",
               crq_service("C", "cok", c_port, "crqmax=\"64\"", channels) +
                   crq_service("U", "uok", u_port, "crqmax=\"64\" TZ=\"0\"", channels) +
                   crq_service("T", "tok", t_port, "crqmax=\"1\"", hundred) +
                   crq_service("S", "sok", s_port, "crqmax=\"64\" https=\"1\"", channels)) +
           "</REFs>";
}

struct reply {
    int exit_code = -1;
    std::string text;  // header and body as received
};

class CrqGateway : public ::testing::Test, protected tm_test::gateway_installation {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
        for (const char* p : {"curl", "openssl"}) {
            if (qvCODE::qv_FindProgram(p).empty()) GTEST_SKIP() << p << " is missing (scripts/deps/web.txt)";
        }
        c_port = tm_test::free_port();
        u_port = tm_test::free_port();
        t_port = tm_test::free_port();
        s_port = tm_test::free_port();
        ASSERT_EQ(lay_out(TM_GATEWAY, "WATCHDOG=0\nHTTP_ADDR=127.0.0.1\nHTTP_PORT=" +
                                          std::to_string(tm_test::free_port()) + "\n"),
                  "");
        tm_test::write_file(prog + "conf.xml", conf(c_port, u_port, t_port, s_port));
        // The server's certificate, signed by a CA of the test's, where the
        // program looks for it.
        tm_test::cert_maker certs(tmp.path());
        ASSERT_TRUE(certs.ca("ca") && certs.leaf("ca", "server", "subjectAltName=IP:127.0.0.1"))
            << certs.error();
        ASSERT_TRUE(qvCODE::qv_FileCopy(certs.pem("server").c_str(), (prog + "tm_gateway.crt").c_str()));
        ASSERT_TRUE(qvCODE::qv_FileCopy(certs.key("server").c_str(), (prog + "tm_gateway.key").c_str()));
        ca = certs.pem("ca");
        // The program under ThreadSanitizer knows the library's own race.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        tsan_options_ = tsan ? tsan : "";
        had_tsan_options_ = tsan != nullptr;
        setenv("TSAN_OPTIONS",
               (tsan_options_ + ":suppressions=" + std::string(TM_TEST_DIR) + "/e2e/lws_tsan.supp").c_str(),
               1);
        started_ms = qvCODE::qv_NowMs();
        const bool started = start_service(pid_);
        if (had_tsan_options_) {
            setenv("TSAN_OPTIONS", tsan_options_.c_str(), 1);
        } else {
            unsetenv("TSAN_OPTIONS");
        }
        ASSERT_TRUE(started) << read_file(tmp.path() + "/out");
        for (const int port : {c_port, u_port, t_port, s_port}) {
            const int fd = tm_test::connect_retry(port, 10000);
            ASSERT_GE(fd, 0) << "the CRQ port " << port << " does not answer";
            close(fd);
        }
    }
    void TearDown() override {
        if (pid_ > 0) {
            EXPECT_TRUE(stop_service(pid_));
        }
        if (HasFailure()) {
            printf("--- main log\n%s\n--- cok\n%s\n--- out\n%s\n", read_file(main_log).c_str(),
                   read_file(service_log("cok")).c_str(), read_file(tmp.path() + "/out").c_str());
        }
    }

    std::string service_log(const char* var_ok) { return tmp.path() + "/ram/logs/" + var_ok + ".log"; }

    // curl's whole reply (-i: the status line and header as received, then
    // the body) for the query of port's "/crq", and its exit status.
    reply curl(int port, const std::string& query, bool tls = false, const std::string& path = "/crq?") {
        const std::string out = tmp.file("curl.out");
        std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "5", "-o", out};
        if (tls) {
            args.push_back("--cacert");
            args.push_back(ca);
        }
        args.push_back((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) + path +
                       query);
        std::remove(out.c_str());
        const pid_t pid = tm_test::spawn(args, tmp.file("curl.err"));
        const int status = tm_test::wait_exit(pid, 10000);
        reply r;
        r.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.text = read_file(out);
        return r;
    }
    // The body of a reply whose header is exactly the service's, with the
    // body's length; "(bad header)" otherwise.
    static std::string body(const reply& r) {
        const size_t end = r.text.find("\r\n\r\n");
        if (end == std::string::npos) return "(bad header)";
        const std::string text = r.text.substr(end + 4);
        const std::string header =
            "HTTP/1.0 200 OK\r\nServer: tm_server\r\nContent-Type: text/plain\r\n"
            "Content-Length: " +
            std::to_string(text.size()) + "\r\n\r\n";
        return r.text.compare(0, end + 4, header) == 0 ? text : "(bad header)";
    }
    // Local time text of ms in the zone west seconds west of UTC, as the
    // time parameters are written.
    static std::string param_time(long long ms, int west) {
        std::string out;
        return qvCODE::qv_DateToTextZone(out, "%Y%m%d%H%M%S.%V", ms, west);
    }

    tm_test::tz_guard zone{k_zone};
    int c_port = 0, u_port = 0, t_port = 0, s_port = 0;
    std::string ca;
    long long started_ms = 0;
    pid_t pid_ = -1;
    std::string tsan_options_;
    bool had_tsan_options_ = false;
};

TEST_F(CrqGateway, CurrentValuesDescriptionsTimeAndErrors) {
    // List mode: a missing g3 ends the list even when a g4 is given.
    const std::regex two("ShortChanName,Value,State\r\nA1,([0-9]+),0\r\nA2,([0-9]+(\\.[0-9])?),0\r\n");
    std::smatch m;
    const std::string list = body(curl(c_port, "req=current&g1=a1&g2=a2&g4=a3"));
    ASSERT_TRUE(std::regex_match(list, m, two)) << list;
    // The runtime moves the values: sec changes every second.
    const std::string first = m[1];
    EXPECT_TRUE(wait_for(
        [&] {
            const std::string again = body(curl(c_port, "req=current&g1=a1&g2=a2"));
            return std::regex_match(again, m, two) && m[1] != first;
        },
        5000));
    // Range mode.
    EXPECT_EQ(body(curl(c_port, "req=current&type=a&n1=3&n2=9")),
              "ShortChanName,Value,State\r\nA3,42.5,0\r\n");
    EXPECT_EQ(body(curl(c_port, "req=current&type=z")), "ShortChanName,Value,State\r\nZ1,1,0\r\n")
        << "the service available, read through itself";
    const std::string all = body(curl(c_port, "req=current"));
    EXPECT_TRUE(
        std::regex_match(all, std::regex("ShortChanName,Value,State\r\nA1,[0-9]+,0\r\nA2,[0-9.]+,0\r\n"
                                         "A3,42.5,0\r\nZ1,1,0\r\n")))
        << all << "tariffs and totals are not current";

    EXPECT_EQ(
        body(curl(c_port, "req=chan_info&g1=a2&g2=a3&g3=b1")),
        "Name=A2\r\nUnits=В\r\nArc=YES\r\nName=A3\r\nUnits=\r\nArc=NO\r\nName=B1\r\nUnits=В\r\nArc=YES\r\n");

    // The server's local time, UTC+3.
    const std::string now = body(curl(c_port, "req=gettime"));
    ASSERT_TRUE(
        std::regex_match(now, std::regex("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}")))
        << now;
    std::string expected;
    qvCODE::qv_DateToTextZone(expected, "%d-%m-%Y %H:%M", qvCODE::qv_NowMs(), -10800);
    std::string before;
    qvCODE::qv_DateToTextZone(before, "%d-%m-%Y %H:%M", qvCODE::qv_NowMs() - 60000, -10800);
    EXPECT_TRUE(now.substr(0, 16) == expected || now.substr(0, 16) == before) << now << " at " << expected;

    EXPECT_EQ(body(curl(c_port, "req=sums")), "error: request 'sums' is not supported");
    EXPECT_EQ(body(curl(c_port, "g1=a1")), "error: no parameter 'req'");
    EXPECT_EQ(body(curl(t_port, "req=current")), "error: too long answer, more 1 kB");
    EXPECT_EQ(body(curl(t_port, "req=current&n2=9")).substr(0, 38),
              "ShortChanName,Value,State\r\nC1,42.5,0\r\n");

    // A target without "crq": closed without an answer.
    const reply closed = curl(c_port, "req=current", false, "/index.html?");
    EXPECT_EQ(closed.exit_code, 52) << "curl: empty reply from server";
    EXPECT_EQ(closed.text, "");

    const std::string log = read_file(service_log("cok"));
    EXPECT_NE(log.find(" | MES | CRQ:cok: СТАРТ 127.0.0.1:" + std::to_string(c_port)), std::string::npos)
        << log;
    EXPECT_NE(log.find(" | MES | 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" :GET /crq?req=current&g1=a1&g2=a2&g4=a3"), std::string::npos) << log;
    EXPECT_NE(log.find(" :GET /index.html?req=current"), std::string::npos) << log;
    EXPECT_EQ(read_file(main_log).find(" | ERR | "), std::string::npos) << read_file(main_log);

    // Still serving after all that; its stop is logged.
    EXPECT_EQ(body(curl(c_port, "req=current&g1=a3")), "ShortChanName,Value,State\r\nA3,42.5,0\r\n");
    ASSERT_TRUE(stop_service(pid_));
    EXPECT_NE(read_file(service_log("cok")).find(" | MES | CRQ:cok: СТОП"), std::string::npos);
}

TEST_F(CrqGateway, OverTls) {
    EXPECT_EQ(body(curl(s_port, "req=current&g1=a3", true)), "ShortChanName,Value,State\r\nA3,42.5,0\r\n");
    EXPECT_EQ(body(curl(s_port, "req=chan_info&g1=a3", true)), "Name=A3\r\nUnits=\r\nArc=NO\r\n");
    // Without the CA the certificate is not trusted; plain HTTP gets nothing.
    const std::string out = tmp.file("untrusted.out");
    const pid_t pid = tm_test::spawn({"curl", "-s", "--max-time", "5", "-o", out,
                                      "https://127.0.0.1:" + std::to_string(s_port) + "/crq?req=gettime"},
                                     tmp.file("curl.err"));
    const int status = tm_test::wait_exit(pid, 10000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 60) << status;
    EXPECT_NE(curl(s_port, "req=gettime").exit_code, 0);
    EXPECT_EQ(body(curl(s_port, "req=current&g1=a3", true)), "ShortChanName,Value,State\r\nA3,42.5,0\r\n")
        << "still serving";
}

// The archived rows of sec and dbl between a time before the start and one
// after now, from "C" in the system's zone (UTC+3) and from "U" in TZ 0: the
// same rows, their times three hours apart; the tariff column; the totals.
TEST_F(CrqGateway, ArchivedValuesAroundTheRun) {
    // A few seconds of values.
    ASSERT_TRUE(wait_for([&] { return qvCODE::qv_NowMs() - started_ms > 4000; }, 10000));
    const long long from = started_ms - 60000;
    const long long to = qvCODE::qv_NowMs() + 60000;
    const std::string local = "&t1=" + param_time(from, -10800) + "&t2=" + param_time(to, -10800);
    const std::string utc = "&t1=" + param_time(from, 0) + "&t2=" + param_time(to, 0);
    const std::string archived = body(curl(c_port, "req=archive&g1=a1" + local));
    const std::regex line(
        "A1,([0-9]+),0,([0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3})\r\n");
    ASSERT_EQ(archived.compare(0, 32, "ShortChanName,Value,State,Time\r\n"), 0) << archived;
    std::vector<std::string> values, times;
    std::string lines;
    for (auto it = std::sregex_iterator(archived.begin() + 32, archived.end(), line);
         it != std::sregex_iterator(); ++it) {
        values.push_back((*it)[1]);
        times.push_back((*it)[2]);
        lines += (*it)[0];
    }
    ASSERT_GE(values.size(), 3u) << archived;
    EXPECT_EQ(archived.substr(32), lines) << "nothing but the lines";

    // TZ 0 reads its times in UTC and shows the same rows three hours earlier.
    const std::string in_utc = body(curl(u_port, "req=archive&g1=a1" + utc));
    std::string expected = "ShortChanName,Value,State,Time\r\n";
    for (size_t i = 0; i < values.size(); ++i) {
        struct tm parts {};
        ASSERT_TRUE(strptime(times[i].substr(0, 19).c_str(), "%d-%m-%Y %H:%M:%S", &parts)) << times[i];
        const long long ms =
            static_cast<long long>(timegm(&parts)) * 1000 - 10800000 + std::stoi(times[i].substr(20));
        std::string shown;
        qvCODE::qv_DateToTextZone(shown, "%d-%m-%Y %H:%M:%S.%V", ms, 0);
        expected += "A1," + values[i] + ",0," + shown + "\r\n";
    }
    EXPECT_EQ(in_utc.substr(0, expected.size()), expected) << in_utc;
    // The UTC texts read in the system's zone mean three hours earlier: none.
    EXPECT_EQ(body(curl(c_port, "req=archive&g1=a1" + utc)), "ShortChanName,Value,State,Time\r\n");

    // The tariff column, and the cumulative channel of the same name.
    const std::string tariffs = body(curl(c_port, "req=archive&g1=b1&tariff=1" + local));
    EXPECT_TRUE(std::regex_search(tariffs, std::regex("^ShortChanName,Value,State,Time,Tariff\r\n"
                                                      "B1,[0-9]+,0,[0-9: .-]+,1\r\n")))
        << tariffs;
    const std::string totals = body(curl(c_port, "req=total&g1=b1" + local));
    EXPECT_TRUE(std::regex_search(totals, std::regex("^ShortChanName,Value,State,Time\r\nB1,[0-9]+,0,")))
        << totals;
    EXPECT_EQ(body(curl(c_port, "req=archive&g1=b1" + local)), "ShortChanName,Value,State,Time\r\n")
        << "tariff 1 is not asked, the total is no archive";
}

}  // namespace
