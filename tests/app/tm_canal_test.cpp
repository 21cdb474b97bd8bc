/*
 * Drives TCP and serial channels through real loopback sockets and pseudo-terminals, and checks
 * the messages given for bad configurations. A test builds a configuration as XML text, runs it,
 * fetches the resulting object by name and inspects it directly or starts it. A started channel
 * reports its links to the factory f, whose record f.p the test polls while it plays the remote
 * side itself. Channels work on their own threads, so results are awaited with time limits.
 * Replies and lock changes meant for the first attempt must be in place before start, and finish()
 * comes before the test's descriptors are closed.
 */
#include "app/tm_canal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_queue.h"
#include "app/tm_sig.h"
#include "qv/qv_log.h"
#include "tests/app/tm_line_test.h"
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

namespace {

// Adds to the line fixture a listener for client channels and the factory that started channels
// report to. Both belong to this class and not to the base, which is why its destructor has work
// to do.
class Canal : public tm_line::fixture {
protected:
    // The availability values the object published, in order.
    std::vector<int> ok_history(tm_ref_ok* object) {
        // The list holds updates of all objects, so entries are matched by the address of the
        // object's own state. The mutex is held for the whole walk because running channels may
        // publish meanwhile.
        tm_rlock l(&conf.core.values_mutex);
        std::vector<int> out;
        for (const tm_ok_upd& u : conf.core.oks) {
            if (u.state == &object->state) out.push_back(u.value.value != 0.0 ? 1 : 0);
        }
        return out;
    }
    // Queues a change of the lock signal for the channel, as CALC would.
    void lock_change(tm_canal* canal, double value, uint32_t flags) {
        // Held for the push because a started channel may be looking at its pending list at the
        // same moment, as in LockedClientWaits. The key is the address of the tm_canal part, which
        // the parameter type ensures even when a tm_tcp is passed. Use it only with channels
        // configured with varlock.
        tm_rlock l(&conf.core.consumer_mutex);
        conf.core.pending[static_cast<const void*>(canal)]->push_back(
            tUPD{canal->lock_signal(), muDS{value, flags, 0}});
    }
    // Puts the channels under a line named "P", which is where the "P / " in the expected error
    // paths comes from.
    std::string line(const std::string& channels) { return ref("tmTestLine", "P", "", channels); }
    // finish() must run here and not be left to the base destructor: f is a member of this class
    // and is destroyed before the base part, while channels started with &f still refer to it.
    // Tests that call finish() themselves make this a second call.
    ~Canal() override {
        finish();
        if (listener_ >= 0) close(listener_);
    }
    // A client channel "C" with the attributes to a loopback listener of the
    // test (listener_); null after a failure.
    tm_tcp* client_canal(const std::string& attrs) {
        // The listener is opened before the channel is configured, so the first connection attempt
        // already finds it. The checks are EXPECT because ASSERT cannot be used in a function that
        // returns a value; callers test the result for null instead.
        const int port = free_port();
        listener_ = listen_on("127.0.0.1", port);
        EXPECT_GE(listener_, 0);
        const std::string err =
            run(line(ref("canalTCP", "C",
                         "var_ok=\"ok1\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" " + attrs)));
        EXPECT_EQ(err, "");
        return listener_ >= 0 && err.empty() ? named<tm_tcp>("C") : nullptr;
    }

    // -1 means no listener was opened, and the destructor then closes nothing.
    int listener_ = -1;

    tm_line::factory f;
};

// Every row is a complete configuration with the exact text expected back; an empty text means it
// is accepted. A message ends with the element's type and its path, where the var_ok signal
// precedes the name: "(P / ok1 C)" is channel C with signal ok1 under P. The "port 0" row leaves
// port out altogether and still gets the range error, so a missing port counts as out of range.
// "cbod 250000" shows that the rate need not be a standard one.
TEST_F(Canal, CheckMessages) {
    struct row {
        const char* name;
        std::string body;
        std::string error;
    } rows[] = {
        {"client without ip", line(ref("canalTCP", "C", "var_ok=\"ok1\" port=\"2000\"")),
         "нужен ip : 'canalTCP' (P / ok1 C)"},
        {"server without ip", line(ref("canalTCP", "C", "var_ok=\"ok1\" svr=\"1\" port=\"2000\"")), ""},
        {"port 0", line(ref("canalTCP", "C", "var_ok=\"ok1\" ip=\"127.0.0.1\"")),
         "port от 1 до 65535 : 'canalTCP' (P / ok1 C)"},
        {"iport out of range",
         line(ref("canalTCP", "C", "var_ok=\"ok1\" ip=\"1.2.3.4\" port=\"1\" iport=\"65536\"")),
         "iport от 1 до 65535 : 'canalTCP' (P / ok1 C)"},
        {"sockhold 3", line(ref("canalTCP", "C", "var_ok=\"ok1\" ip=\"1.2.3.4\" port=\"1\" sockhold=\"3\"")),
         "sockhold от 0 до 2 : 'canalTCP' (P / ok1 C)"},
        {"log_to 4", line(ref("canalTCP", "C", "var_ok=\"ok1\" ip=\"1.2.3.4\" port=\"1\" log_to=\"4\"")),
         "log_to от 0 до 3 : 'canalTCP' (P / ok1 C)"},
        {"start pause",
         line(ref("canalTCP", "C", "var_ok=\"ok1\" ip=\"1.2.3.4\" port=\"1\" startpause=\"601\"")),
         "startpause от 0 до 600 : 'canalTCP' (P / ok1 C)"},
        {"no protocol above",
         ref("INPUT", "In", "", ref("canalTCP", "C", "var_ok=\"ok1\" svr=\"1\" port=\"1\"")),
         "родитель должен быть 'protocol' : 'canalTCP' (In / ok1 C)"},
        {"lock signal missing",
         line(ref("canalTCP", "C", "var_ok=\"ok1\" svr=\"1\" port=\"1\" varlock=\"zz\"")),
         "нет сигнала zz : 'canalTCP' (P / ok1 C)"},
        {"SSL under a port",
         ref("port", "Port", "var_ok=\"ok0\" log_sz=\"1\"", ref("SSL", "", "sslcafile=\"\"")),
         "родитель должен быть 'canalTCP, bridgeTCP' : 'SSL' (ok0 Port / SSL)"},
        {"second SSL",
         line(ref("canalTCP", "C", "var_ok=\"ok1\" svr=\"1\" port=\"1\"",
                  "<ref tp=\"SSL\" a=\"1\"/><ref tp=\"SSL\" a=\"1\"/>")),
         "'SSL' уже есть : 'SSL' (P / ok1 C / SSL)"},
        {"serial without device", line(ref("canalSerial", "S", "var_ok=\"ok1\" cbod=\"9600\" cbit=\"8\"")),
         "нужен cfn : 'canalSerial' (P / ok1 S)"},
        {"cbod 9", line(ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"ttyS1\" cbod=\"9\" cbit=\"8\"")),
         "cbod от 10 до 10000000 : 'canalSerial' (P / ok1 S)"},
        {"cbod 250000",
         line(ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"ttyS1\" cbod=\"250000\" cbit=\"8\"")), ""},
        {"cbit 9", line(ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"ttyS1\" cbod=\"9600\" cbit=\"9\"")),
         "cbit от 5 до 8 : 'canalSerial' (P / ok1 S)"},
        {"cpar 5",
         line(ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"ttyS1\" cbod=\"9600\" cbit=\"8\" cpar=\"5\"")),
         "cpar от 0 до 4 : 'canalSerial' (P / ok1 S)"},
        {"cstop 3",
         line(ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"ttyS1\" cbod=\"9600\" cbit=\"8\" cstop=\"3\"")),
         "cstop от 0 до 2 : 'canalSerial' (P / ok1 S)"},
        {"hush 61",
         line(ref("canalSerial", "S", "var_ok=\"ok1\" cfn=\"ttyS1\" cbod=\"9600\" cbit=\"8\" hush=\"61\"")),
         "hush от 0 до 60 : 'canalSerial' (P / ok1 S)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new builder for each row keeps a rejected configuration from affecting the next one.
        tm_test::conf_builder c;
        EXPECT_EQ(c.run(tm_line::conf_xml(r.body)), r.error);
    }
}

TEST_F(Canal, IcmdLinesBecomeInitialCommands) {
    ASSERT_EQ(run(line(ref("canalTCP", "C", "var_ok=\"ok1\" ip=\"1.2.3.4\" port=\"1\"",
                           "<icmd>AT\r\nATZ\r\n\r\n</icmd><icmd>\n\rX</icmd>"))),
              "");
    // CR and LF both end a command, in either order, and empty pieces are dropped. The commands of
    // several icmd elements join one list in document order, so the first gives AT and ATZ and the
    // second adds X.
    EXPECT_EQ(named<tm_tcp>("C")->init_commands(), (std::vector<std::string>{"AT", "ATZ", "X"}));
}

// Before every connection attempt to "port" the client connects to "iport",
// sends each command after 50 ms of silence and closes 50 ms after the last.
TEST_F(Canal, PreConnectionRunsBeforeEachAttempt) {
    const int port = free_port();
    const int iport = free_port();
    const int main_l = listen_on("127.0.0.1", port);
    const int pre_l = listen_on("127.0.0.1", iport);
    ASSERT_GE(main_l, 0);
    ASSERT_GE(pre_l, 0);
    ASSERT_EQ(run(line(ref("canalTCP", "C",
                           "var_ok=\"ok1\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" iport=\"" +
                               std::to_string(iport) + "\"",
                           "<icmd>AT\r\nATZ\r\n\r\n</icmd>"))),
              "");
    tm_tcp* c = named<tm_tcp>("C");
    c->start(&f);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const int pre = accept_within(pre_l, 5000);
        ASSERT_GE(pre, 0);
        // The sizes are the exact lengths of "AT" and "ATZ". Commands arrive without line ends, so
        // nothing else separates them in the stream but the pause.
        const std::string first = read_some(pre, 2, 2000);
        const long long first_at = mono_ms();
        const std::string second = read_some(pre, 3, 2000);
        // The clock starts when the test has read the first command, not when it was sent. A read
        // that is 15 ms late would see only 35 ms of a 50 ms pause, hence the lower bound of 30.
        EXPECT_GE(mono_ms() - first_at, 30);
        EXPECT_EQ(first + second, "ATATZ");
        EXPECT_TRUE(closed_within(pre, 2000));
        close(pre);
        const int conn = accept_within(main_l, 5000);
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(f.p.wait([&] { return f.p.created == attempt && f.p.processed > 0; }, 3000));
        // Dropping the main connection is what sends the client into its next attempt, which must
        // go through iport again.
        close(conn);
    }
    // The client's thread keeps its name across the pre-connection.
    EXPECT_EQ(f.p.read([&] { return f.p.thread_name; }), ("line:" + std::to_string(port)).substr(0, 15));
    finish();
    close(main_l);
    close(pre_l);
}

// A server channel under a port without protocols: every address, the open
// links counted, OK while one remains.
TEST_F(Canal, ServerCountsItsLinks) {
    const int port = free_port();
    ASSERT_EQ(
        run(ref("port", "Port", "var_ok=\"ok0\" log_sz=\"1\" morecon=\"2\"",
                ref("canalTCP", "C", "var_ok=\"ok1\" svr=\"1\" port=\"" + std::to_string(port) + "\""))),
        "");
    tm_tcp* c = named<tm_tcp>("C");
    tm_port* p = named<tm_port>("Port");
    p->start();
    // Retries because start() may return before the server's thread is listening.
    const int a = connect_retry(port, 3000, "127.0.0.1");
    ASSERT_GE(a, 0);
    ASSERT_TRUE(wait_for([&] { return c->open_links() == 1; }, 3000));
    const int b = connect_to(port, "127.0.0.2");
    ASSERT_GE(b, 0);
    // The port counts the link once its container is made.
    ASSERT_TRUE(wait_for([&] { return c->open_links() == 2 && p->live_links() == 2; }, 3000));
    // Read without waiting, so the state has to be up by the time both counts show 2.
    EXPECT_TRUE(c->is_ok());
    close(a);
    ASSERT_TRUE(wait_for([&] { return c->open_links() == 1; }, 3000));
    EXPECT_TRUE(c->is_ok());
    EXPECT_TRUE(p->is_ok());
    close(b);
    ASSERT_TRUE(wait_for([&] { return c->open_links() == 0; }, 3000));
    EXPECT_FALSE(c->is_ok());
    EXPECT_FALSE(p->is_ok());
    finish();
    // Only changes of availability are published: the second link and the first close add nothing,
    // leaving one 1 and one 0. The history is taken after finish(), so stopping must not add an
    // entry either.
    EXPECT_EQ(ok_history(c), (std::vector<int>{1, 0}));
    EXPECT_EQ(ok_history(p), (std::vector<int>{1, 0}));
}

// The newest pending change of the lock signal decides; without one the
// state stays.
TEST_F(Canal, LockFollowsTheNewestChange) {
    ASSERT_EQ(run(line(ref("canalTCP", "C", "var_ok=\"ok1\" svr=\"1\" port=\"1\" varlock=\"l\""))), "");
    tm_tcp* c = named<tm_tcp>("C");
    ASSERT_EQ(c->lock_signal(), conf.sig("l"));
    const auto link = conf.core.sig_consumers.find(conf.sig("l"));
    ASSERT_NE(link, conf.core.sig_consumers.end());
    // The consumer is registered under the address of its tm_canal part. The inner cast matters
    // because a direct cast from tm_tcp could give another address if that base does not lie at
    // the start of the object, and lock_change uses the same key.
    EXPECT_EQ(link->second, static_cast<const void*>(static_cast<tm_canal*>(c)));
    EXPECT_EQ(c->lock_text(), " : C : l");
    // Steps build on each other, since the lock state carries over: "no change" expects 1 only
    // because "1 good" came before. A 1 marked aBAD or aUNC does not lock, even right after a good
    // 1, whereas aOLD does not stop a 1 from locking.
    struct step {
        const char* name;
        std::vector<std::pair<double, uint32_t>> changes;
        int locked;
    } steps[] = {
        {"nothing yet", {}, 0},
        {"1 good", {{1, 0}}, 1},
        {"no change", {}, 1},
        {"1 bad", {{1, aBAD}}, 0},
        {"1 uncertain after 1 good", {{1, 0}, {1, aUNC}}, 0},
        {"0 then 1", {{0, 0}, {1, aOLD}}, 1},
        {"0", {{0, 0}}, 0},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        // Pushed in the order written, so the last pair of a step is the newest change.
        for (const auto& ch : s.changes) lock_change(c, ch.first, ch.second);
        EXPECT_EQ(c->is_locked(), s.locked);
    }
    // Without varlock there is no signal to follow, and the channel counts as unlocked.
    tm_tcp* plain = nullptr;
    tm_test::conf_builder other;
    ASSERT_EQ(other.run(tm_line::conf_xml(line(ref("canalTCP", "D", "var_ok=\"ok1\" svr=\"1\" port=\"1\"")))),
              "");
    plain = other.named<tm_tcp>("D");
    EXPECT_EQ(plain->is_locked(), 0);
    EXPECT_EQ(plain->lock_signal(), nullptr);
}

// A locked client channel makes no attempt until the lock goes.
TEST_F(Canal, LockedClientWaits) {
    tm_tcp* c = client_canal("varlock=\"l\"");
    ASSERT_TRUE(c);
    // Queued before start so that the very first attempt already meets the lock.
    lock_change(c, 1, 0);
    c->start(&f);
    // A negative result means that nobody connected within 400 ms.
    EXPECT_LT(accept_within(listener_, 400), 0);
    lock_change(c, 0, 0);
    const int conn = accept_within(listener_, 3000);
    EXPECT_GE(conn, 0);
    finish();
    if (conn >= 0) close(conn);
}

// reconnect ends the client's connection and makes a new one.
TEST_F(Canal, ReconnectMakesANewLink) {
    tm_tcp* c = client_canal("bitr=\"1200\"");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get_int(), 1200);
    c->start(&f);
    const int first = accept_within(listener_, 3000);
    ASSERT_GE(first, 0);
    // Waits until the factory has made the first link, so that reconnect has an established one to
    // end.
    ASSERT_TRUE(wait_for([&] { return f.created() == 1; }, 3000));
    c->reconnect();
    EXPECT_TRUE(closed_within(first, 3000));
    const int second = accept_within(listener_, 3000);
    EXPECT_GE(second, 0);
    // Two created and one closed means the old link was closed once and the new one is still open.
    EXPECT_TRUE(wait_for([&] { return f.created() == 2 && f.closed() == 1; }, 3000));
    finish();
    close(first);
    if (second >= 0) close(second);
}

// A serial channel drives the protocol's engines on a tty at a custom rate.
TEST_F(Canal, SerialCarriesEnginesOverAPty) {
    tm_test::pty_pair pty(dir.path());
    ASSERT_TRUE(pty.start()) << "socat did not make its ptys";
    // The emulator has no termios2, so a custom rate cannot be set there.
    const std::string rate = tm_test::under_emulation() ? "115200" : "250000";
    ASSERT_EQ(run(line(ref("canalSerial", "S",
                           "var_ok=\"ok1\" cfn=\"" + pty.a + "\" cbod=\"" + rate +
                               "\" cbit=\"8\" crts=\"1\" cdtr=\"1\""))),
              "");
    tm_com* s = named<tm_com>("S");
    // For a serial channel get_int gives the line rate from cbod, whereas the TCP channel above
    // gave its bitr.
    EXPECT_EQ(s->get_int(), std::stoi(rate));
    EXPECT_EQ(s->settings().port, pty.a);
    // Empty input gets an empty reply; otherwise a call without data would send a stray "re:"
    // ahead of the expected answer. It is set before start, as the channel's thread uses it.
    f.reply = [](int, const std::string& in) { return in.empty() ? std::string() : "re:" + in; };
    s->start(&f);
    const int end = tm_test::pty_pair::open_end(pty.b);
    ASSERT_GE(end, 0);
    ASSERT_TRUE(wait_for([&] { return f.created() == 1; }, 3000));
    ASSERT_TRUE(tm_test::write_all(end, "ping"));
    // "re:" plus "ping" is 7 bytes.
    EXPECT_EQ(read_some(end, 7, 3000), "re:ping");
    // A serial link has no network address, so its device path is reported as the peer.
    EXPECT_EQ(f.p.read([&] { return f.p.peers; }), std::vector<std::string>{pty.a});
    finish();
    close(end);
}

// File names of "SSL": as written when they exist, else from the "mostls"
// folder; missing ones are warnings and stay as written.
TEST_F(Canal, SslFilesAndWarnings) {
    qvCODE::qv_log log;
    ASSERT_TRUE(log.open(dir.file("core.log").c_str(), 1000000, 0));
    conf.core.log = &log;
    const std::string ca = dir.file("ca.pem");
    tm_test::write_file(ca, "x");
    // The mostls folder lies outside the test's own directory, so the process id keeps the name
    // distinct between test processes running at once.
    const std::string in_mostls = "canal_test_" + std::to_string(getpid()) + ".pem";
    tm_test::write_file(tm_path_mostls_dir() + in_mostls, "x");
    const std::string err =
        run(line(ref("canalTCP", "C", "var_ok=\"ok1\" svr=\"1\" port=\"1\"",
                     ref("SSL", "",
                         "sslcafile=\"" + ca + "\" sslcapath=\"nodir\" sslcertfile=\"" + in_mostls +
                             "\" sslkeyfile=\"nokey.pem\" sslpermissive=\"1\""))));
    // Removed before the first ASSERT, which would leave the function and the file behind. The
    // name was already resolved during run.
    unlink((tm_path_mostls_dir() + in_mostls).c_str());
    ASSERT_EQ(err, "");
    tm_tcp* c = named<tm_tcp>("C");
    const qvCODE::qv_tls_settings* t = c->tls_settings();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, c->tls_block);
    EXPECT_STREQ(t->ca_file, ca.c_str());
    EXPECT_STREQ(t->ca_path, "nodir");
    EXPECT_EQ(std::string(t->cert_file), tm_path_mostls_dir() + in_mostls);
    EXPECT_STREQ(t->key_file, "nokey.pem");
    EXPECT_EQ(t->permissive, 1);
    // conf outlives the local log, so its pointer is taken back before the log is closed and goes
    // out of scope.
    conf.core.log = nullptr;
    log.close();
    const std::string text = tm_test::read_file(dir.file("core.log"));
    EXPECT_NE(text.find("sslcapath <.DirFindErr>: not found dir: nodir"), std::string::npos) << text;
    EXPECT_NE(text.find("sslkeyfile <.FileFindErr>: not found file: nokey.pem"), std::string::npos) << text;
    // The two files that were found must leave no trace in the log; of the four names, only the
    // missing ones are reported.
    EXPECT_EQ(text.find("sslcafile"), std::string::npos) << text;
    EXPECT_EQ(text.find("sslcertfile"), std::string::npos) << text;
    // Turning sslpermissive on is mentioned in the log too, although nothing is missing.
    EXPECT_NE(text.find("sslpermissive"), std::string::npos) << text;

    tm_test::conf_builder plain;
    ASSERT_EQ(plain.run(tm_line::conf_xml(line(ref("canalTCP", "D", "var_ok=\"ok1\" svr=\"1\" port=\"1\"")))),
              "");
    // Without an SSL element there are no settings at all: the result is null, not a block of
    // defaults.
    EXPECT_EQ(plain.named<tm_tcp>("D")->tls_settings(), nullptr);
}

}  // namespace
