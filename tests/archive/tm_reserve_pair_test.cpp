// A main and a reserve of one process on loopback, each with a core of its
// own: the pair connects, the reserve waits and mirrors the main's values,
// over plain TCP and over TLS with certificates made here; peers with
// another CA's certificate or none are refused both ways. Then a peer
// written apart in Python (res_peer.py) plays the negative cases against
// either end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "archive/tm_reserve_server.h"
#include "core/tm_buff.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "tests/app/tm_default_log.h"
#include "tests/archive/reserve_test_support.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_certs.h"
#include "tests/support/tm_test_net.h"

using reserve_test::settings;
using tm_core_test::installation;
using tm_test::read_file;
using tm_test::wait_for;

namespace {

const char* const k_python = "/usr/bin/python3";

class ReservePair : public ::testing::Test {
protected:
    ReservePair() : log(inst.tmp.file("main.log")), port(tm_test::free_port()) {
        tm_reserve_server::forget_guard_checked();
        main_server.mode = 1;
        reserve_server.mode = 2;
        main_core = loaded(&main_server);
        reserve_core = loaded(&reserve_server);
        qvCODE::qv_ThreadRegistryInit(&group, 10);
    }
    ~ReservePair() override {
        stop();
        if (HasFailure()) printf("--- main log\n%s\n", read_file(inst.tmp.file("main.log")).c_str());
    }
    std::unique_ptr<tm_buff> loaded(i_restart* server) {
        auto core = inst.core();
        EXPECT_EQ(core->load_config(reserve_test::conf_text(), false, false), 1);
        core->set_owner(server);
        return core;
    }
    // The two ends stopped and their threads gone.
    void stop() {
        if (main) main->stop();
        if (reserve) reserve->stop();
        qvCODE::qv_ThreadWaitAll(&group, 0, 30000);
        main.reset();
        reserve.reset();
    }
    tm_reserve_settings node(int mode, i_restart* server, const std::string& cert = "") {
        tm_reserve_settings s = settings(mode, server, 3000);
        s.port = port;
        if (!cert.empty()) {
            s.ssl_ca_file = dir.file("ca_a.pem");
            s.ssl_cert_file = dir.file(cert + ".pem");
            s.ssl_key_file = dir.file(cert + ".key");
        }
        return s;
    }
    void start_main(const std::string& cert = "") {
        main.reset(new tm_reserve_server(main_core.get(), &group));
        EXPECT_FALSE(main->start(node(1, &main_server, cert)));
    }
    // loaded: the reserve has a configuration of its own, so it takes over
    // once no main stopped it in time.
    void start_reserve(const std::string& cert = "", bool loaded = true) {
        reserve.reset(new tm_reserve_server(reserve_core.get(), &group));
        tm_reserve_settings s = node(2, &reserve_server, cert);
        s.config_loaded = loaded;
        EXPECT_FALSE(reserve->start(s));
    }
    // The main's value of a is mirrored into the reserve's core.
    bool mirrors(double v) {
        tm_upd_list list;
        tm_upd_list_push(list, main_core->find_signal("a", false), muDS{v, 0, qvCODE::qv_NowMs()});
        main_core->push_values(list);
        tm_sig* a = reserve_core->find_signal("a", false);
        return wait_for(
            [&] {
                tm_rlock l(&reserve_core->signal_mutex);
                return a->value.value == v;
            },
            15000);
    }
    // The pair connected, the reserve told to stop, and the main working.
    bool paired() {
        return wait_for(
            [&] {
                return main->link() == 2 && reserve->state() == tm_reserve_server::state_reserve &&
                       !main_core->is_stopped() && tm_core_test::running_threads(*main_core) > 0;
            },
            15000);
    }
    // A line of the log begins with line ("ERR text") within the limit.
    bool logged(const std::string& line, int limit_ms = 15000) {
        return wait_for([&] { return log.count_prefix(line) > 0; }, limit_ms);
    }

    installation inst;
    tm_default_log log;
    int port;
    tm_test::temp_dir dir;
    reserve_test::fake_restart main_server;
    reserve_test::fake_restart reserve_server;
    std::unique_ptr<tm_buff> main_core;
    std::unique_ptr<tm_buff> reserve_core;
    qvCODE::qv_thread_registry group;
    std::unique_ptr<tm_reserve_server> main;
    std::unique_ptr<tm_reserve_server> reserve;
};

TEST_F(ReservePair, PlainPairMirrorsTheMainsValues) {
    tm_test::write_file(tm_path_conf_xml(), reserve_test::conf_text());
    start_main();
    start_reserve();
    ASSERT_TRUE(paired());
    // The reserve's core waits: started, without a runtime thread.
    EXPECT_FALSE(reserve_core->is_stopped());
    EXPECT_EQ(tm_core_test::running_threads(*reserve_core), 0u);
    EXPECT_TRUE(mirrors(12.34));
    EXPECT_TRUE(mirrors(-5.5));
    EXPECT_EQ(reserve_server.restarts, 0) << "the same configuration";
    EXPECT_EQ(log.count_prefix("WAR RES: связь пары без TLS не защищена"), 2);
    EXPECT_TRUE(reserve_test::take_clock_sets().empty()) << "one clock in one process";
}

class ReservePairTls : public ReservePair {
protected:
    void SetUp() override {
        if (!tm_test::cert_maker::available()) GTEST_SKIP() << "no openssl command";
        tm_test::cert_maker make(dir.path());
        ASSERT_TRUE(make.ca("ca_a") && make.ca("ca_b")) << make.error();
        ASSERT_TRUE(make.leaf("ca_a", "main_a", "subjectAltName=IP:127.0.0.1") &&
                    make.leaf("ca_b", "main_b", "subjectAltName=IP:127.0.0.1") &&
                    make.leaf("ca_a", "main_a9", "subjectAltName=IP:127.0.0.9") &&
                    make.leaf("ca_a", "res_a", "extendedKeyUsage=clientAuth") &&
                    make.leaf("ca_b", "res_b", "extendedKeyUsage=clientAuth"))
            << make.error();
        tm_test::write_file(tm_path_conf_xml(), reserve_test::conf_text());
    }
};

TEST_F(ReservePairTls, PairMirrorsOverTls) {
    start_main("main_a");
    start_reserve("res_a");
    ASSERT_TRUE(paired());
    EXPECT_TRUE(mirrors(7.25));
    EXPECT_EQ(log.count("MES RES: связь пары по TLS"), 2);
    EXPECT_EQ(log.count_prefix("WAR RES: связь пары без TLS"), 0);
    // No key material in the log: file names only.
    const std::string text = read_file(inst.tmp.file("main.log"));
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find(read_file(dir.file("res_a.key")).substr(28, 40)), std::string::npos);
}

TEST_F(ReservePairTls, PeersWithAnotherCaOrNoneAreRefused) {
    struct row {
        const char* name;
        const char* main_cert;
        const char* reserve_cert;
        const char* refusal;
    } rows[] = {
        {"the reserve's certificate from another CA", "main_a", "res_b", "SSL_accept"},
        {"the main's certificate from another CA", "main_b", "res_a", "SSL_connect"},
        {"the main's certificate names another address", "main_a9", "res_a", "SSL_connect"},
        {"a main without TLS", "", "res_a", "SSL_connect"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = tm_test::count_of(read_file(inst.tmp.file("main.log")), r.refusal);
        start_main(r.main_cert);
        start_reserve(r.reserve_cert);
        EXPECT_TRUE(wait_for(
            [&] { return tm_test::count_of(read_file(inst.tmp.file("main.log")), r.refusal) > before; },
            15000));
        // A main without TLS counts the reserve from its first bytes, until
        // the refusal closes the link.
        EXPECT_TRUE(wait_for([&] { return main->link() != 2; }, 15000));
        // The reserve learns of the refusal when the main's alert reaches it.
        EXPECT_TRUE(wait_for([&] { return reserve->state() != tm_reserve_server::state_reserve; }, 15000));
        stop();
    }
    // A client without a certificate.
    start_main("main_a");
    ASSERT_TRUE(logged("MES RES: связь пары по TLS"));
    int status = -1;
    const std::string out = dir.file("s_client.out");
    const std::string cmd = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " -CAfile '" + dir.file("ca_a.pem") + "' </dev/null >'" + out + "' 2>&1";
    const size_t before = tm_test::count_of(read_file(inst.tmp.file("main.log")), "SSL_accept");
    for (int i = 0; i < 50 && read_file(out).find("CONNECTED") == std::string::npos; ++i) {
        qvCODE::qv_System(cmd.c_str(), &status);
        usleep(100 * 1000);
    }
    EXPECT_TRUE(wait_for(
        [&] { return tm_test::count_of(read_file(inst.tmp.file("main.log")), "SSL_accept") > before; },
        15000));
    EXPECT_NE(main->link(), 2);
}

// The Python peer's cases: its output lines, and the log of the end under
// test.
class ReservePeer : public ReservePair {
protected:
    void SetUp() override {
        if (std::system((std::string(k_python) + " -c 'import socket' >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "no python3";
    }
    // Starts the peer: its pid.
    pid_t spawn_peer(const std::vector<std::string>& args) {
        std::vector<std::string> argv{k_python, std::string(TM_TEST_DIR) + "/res_peer.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = tm_test::spawn(argv, dir.file("peer.err"), dir.file("peer.out"));
        EXPECT_GT(pid, 0);
        return pid;
    }
    // Waits for the peer's end (at most 30 s): its output.
    std::string peer_end(pid_t pid) {
        const int status = tm_test::wait_exit(pid, 30000);
        EXPECT_EQ(status, 0) << read_file(dir.file("peer.err"));
        if (status == -1) tm_test::end_child(pid, 1000);
        return read_file(dir.file("peer.out"));
    }
    // The peer as the main on a port it holds, then a reserve without a
    // configuration of its own against it.
    std::string reserve_against_main(const std::string& scenario) {
        const std::string port_file = dir.file("peer.port");
        std::remove(port_file.c_str());
        const pid_t pid =
            spawn_peer({"main", "--port-file", port_file, "--ver", tm_version_text(), scenario});
        if (wait_for([&] { return tm_test::file_exists(port_file); }, 30000)) {
            port = std::atoi(read_file(port_file).c_str());
            start_reserve("", false);
        }
        return peer_end(pid);
    }
    std::string as_reserve(const std::string& scenario) {
        return peer_end(spawn_peer({"reserve", "--port", std::to_string(port), scenario}));
    }
};

TEST_F(ReservePeer, TheReserveAgainstAMainWrittenApart) {
    struct row {
        const char* scenario;
        const char* output;
        const char* error;  // in the log, or null
    } rows[] = {
        {"split_header",
         "listening\nsent sVer, first part\nsent sVer, the rest\ngot sOK\nsent cmd=sStop\ngot sOK\n",
         nullptr},
        {"empty_data", "listening\nsent cmd=sVer\ngot sOK\nsent cmd=sData\ngot sOK\n", nullptr},
        {"unknown", "listening\nsent cmd=sFoo\nclosed after 0 bytes\n",
         "ERR RESres: Неизвестная команда 'sFoo'"},
        {"no_end", "listening\nsent 1110 bytes without a header end\nclosed after 0 bytes\n",
         "ERR RESres: Заголовок не найден:"},
        {"dot_dot", "listening\nsent cmd=sVer\ngot sOK\nsent cmd=sDBarh\nclosed after 0 bytes\n",
         "ERR RESres: Недопустимое имя файла '../ts.sqlite' в sDBarh"},
        {"slash", "listening\nsent cmd=sVer\ngot sOK\nsent cmd=sDBarh\nclosed after 0 bytes\n",
         "ERR RESres: Недопустимое имя файла 'ts/ts201215143005arh.sqlite' в sDBarh"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.scenario);
        EXPECT_EQ(reserve_against_main(r.scenario), r.output);
        if (r.error) {
            EXPECT_TRUE(logged(r.error, 5000));
        }
        stop();
    }
    EXPECT_EQ(reserve_server.restarts, 0);
}

TEST_F(ReservePeer, TheMainAgainstReservesWrittenApart) {
    tm_test::write_file(tm_path_conf_xml(), reserve_test::conf_text());
    // A reserve from the refused address: closed without a word.
    tm_reserve_settings s = node(1, &main_server);
    s.address2 = "127.0.0.1";
    main.reset(new tm_reserve_server(main_core.get(), &group));
    main->start(s);
    ASSERT_TRUE(logged("MES RES: основной, порт"));
    EXPECT_EQ(tm_test::count_of(as_reserve("refused"), "closed after 0 bytes"), 1u);
    EXPECT_EQ(main->link(), 1);
    stop();

    // A second reserve while one is connected.
    start_main();
    EXPECT_EQ(as_reserve("second"), "connecting\ngot sVer\nclosed after 0 bytes\nsent cmd=sOK\ngot sConf\n");
    EXPECT_EQ(log.count("ERR Резервный уже подключен."), 1);
    stop();

    // A reserve that goes right after the version: the main works once the
    // time-out has passed after that. The peer is ready before the main
    // starts, so that it connects well within the main's time-out.
    const pid_t pid = spawn_peer({"reserve", "--port", std::to_string(port), "drop_after_ver"});
    ASSERT_TRUE(wait_for([&] { return read_file(dir.file("peer.out")) == "connecting\n"; }, 30000));
    start_main();
    EXPECT_EQ(peer_end(pid), "connecting\ngot sVer\ndropped\n");
    EXPECT_TRUE(wait_for([&] { return main->link() == 1; }, 5000));
    EXPECT_TRUE(main_core->is_stopped() || tm_core_test::running_threads(*main_core) == 0)
        << "waits, the core not working yet";
    EXPECT_TRUE(wait_for([&] { return tm_core_test::running_threads(*main_core) > 0; }, 15000));
    EXPECT_TRUE(logged("MES RES: резервный не подключился за 3000 мс, основной работает"));
}

}  // namespace
