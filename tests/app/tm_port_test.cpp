/*
 * Checks a port from its XML configuration down to bytes on a TCP line. Test protocols hand their
 * engine factories to the port in pass 1 of the check, and the port calls those factories later,
 * when its channel asks for a link. Probes inside the factories record what the engines were
 * given, and the tests compare these records with the XML attributes. Tests that count tries call
 * create() directly under a moved clock, while the last two start the port and talk to it through
 * real sockets. A configuration has to load without error before its objects are looked up by
 * name.
 */
#include "app/tm_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tm_canal.h"
#include "app/tm_paths.h"
#include "tests/app/tm_line_test.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_line::ref;
using tm_test::accept_within;
using tm_test::closed_within;
using tm_test::connect_retry;
using tm_test::free_port;
using tm_test::listen_on;
using tm_test::read_some;
using tm_test::wait_for;

namespace {

// The process clock's milliseconds (a moved clock's in these tests).
long long clock_ms() {
    // Integer division drops the part below a millisecond, so 2000999999 ns gives 2000. The tests
    // subtract two such readings to see how long the port waited.
    return qvCODE::qv_MonotonicNs() / 1000000;
}

// A protocol of a port: registers its factory in pass 1; "lst" says whether
// it can listen, "in" and "out" what shared areas its engines need.
class port_protocol : public tm_ref {
public:
    port_protocol(tm_ref* parent, bool active) : tm_ref(parent), active_(active) {}
    void load(qvCODE::qv_xml_elem* elem) override {
        tm_ref::load(elem);
        // Leaving here keeps the members at their defaults: no listening and no shared areas.
        if (!tm_xml_elem_is_ref(elem)) return;
        can_listen_ = elem->attr_int("lst") != 0;
        in_ = elem->attr_int("in");
        out_ = elem->attr_int("out");
        f.refuse = elem->attr_int("refuse");
        // The engines take the port's shared buffers only when this protocol asks for an input
        // area, so the probe of a protocol without "in" has no offered buffer to record.
        f.take_buffers = in_ > 0;
    }
    // Pass 2 returns early because a second add_protocol() call would register the same factory
    // again. A parent that is not a port gives a null pointer from as_port(), and
    // require_parent_tag() turns that into an exception before the pointer is used below.
    void check(int pass, tm_queue* core) override {
        tm_ref::check(pass, core);
        if (pass != 1) return;
        tm_port* port = require_real_parent()->as_port();
        require_parent_tag(port, "port");
        // The port gets the address of a member and calls the factory again for later links, so
        // this object has to live as long as the port makes links.
        port->add_protocol(active_, &f, can_listen_);
        // Protocols state their needs separately and the port serves them from one area of the
        // largest size: with "in" 64 for A and 16 for B, both engines are offered 64.
        port->need_shared(in_, out_);
    }
    // Public because the fixture sets its reply and reads its probe from outside.
    tm_line::factory f;

private:
    bool active_;
    bool can_listen_ = false;
    int in_ = 0;
    int out_ = 0;
};

class active_protocol : public port_protocol {
public:
    explicit active_protocol(tm_ref* parent) : port_protocol(parent, true) {}
    std::string tag() const override { return "tmTestAct"; }
};

class passive_protocol : public port_protocol {
public:
    explicit passive_protocol(tm_ref* parent) : port_protocol(parent, false) {}
    std::string tag() const override { return "tmTestPas"; }
};

// Runs during static initialisation, so both tags are known before a test loads its XML. The
// strings have to match those in tag() and in the act() and pas() helpers, or the loader would not
// find the class.
const tm_type_registrar port_types({{"tmTestAct", tm_creator<active_protocol>},
                                    {"tmTestPas", tm_creator<passive_protocol>}});

std::string act(const std::string& nm, const std::string& attrs = "") {
    return ref("tmTestAct", nm, attrs);
}
std::string pas(const std::string& nm, const std::string& attrs = "") {
    return ref("tmTestPas", nm, attrs);
}

// Builds port configurations and plays the part of the channel's transport, so most tests can
// create and drop links without a running thread.
class Port : public tm_line::fixture {
protected:
    // A port over one TCP server channel "C" (bitr 4800) and the given
    // protocols.
    std::string port(const std::string& attrs, const std::string& protocols, int tcp_port = 1) {
        // The default TCP port 1 is just a placeholder for tests that never start the port. Tests
        // that do start it pass a number from free_port() or build their own channel.
        return ref("port", "Port", "var_ok=\"ok0\" log_sz=\"1\" " + attrs,
                   ref("canalTCP", "C",
                       "var_ok=\"ok1\" svr=\"1\" bitr=\"4800\" port=\"" + std::to_string(tcp_port) + "\"") +
                       protocols);
    }
    // A link of channel "C" as its transport asks for it (no thread runs).
    static std::unique_ptr<qvCODE::qv_buf_parser> link(tm_test::conf_builder& c) {
        // A void pointer loses its type, so the address has to be that of the i_canal part. With
        // several base classes it can differ from the address of the tm_tcp object itself.
        void* context = static_cast<i_canal*>(c.named<tm_tcp>("C"));
        // The caller owns the container, and destroying it is what ends the link for both the port
        // and the channel.
        return std::unique_ptr<qvCODE::qv_buf_parser>(c.named<tm_port>("Port")->create(context, "10.0.0.1"));
    }
    std::unique_ptr<qvCODE::qv_buf_parser> link() { return link(conf); }
    static tm_line::factory& f(tm_test::conf_builder& c, const std::string& nm) {
        // The reference points into an object of the configuration, so it must not outlive the
        // builder it came from.
        return c.named<port_protocol>(nm)->f;
    }
    tm_line::factory& f(const std::string& nm) { return f(conf, nm); }
};

TEST_F(Port, CheckMessages) {
    // Messages raised by the port end with its tag, its availability variable and its name, here
    // ok0 and Port.
    const std::string at = " : 'port' (ok0 Port)";
    struct row {
        const char* name;
        std::string body;
        // An empty text means the configuration is accepted. The rejected numbers lie one step
        // outside their range, such as 2001 for a limit of 2000. "plistento" 999 fails beside
        // "plisten" 1 but passes alone, because it is not checked when the port does not listen.
        std::string error;
    } rows[] = {
        {"active then passive", port("", act("A") + pas("B")),
         "Недопустимо сочетание активного и пассивного протоколов." + at},
        {"passive then active", port("", pas("A") + act("B")),
         "Недопустимо сочетание активного и пассивного протоколов." + at},
        {"listening port, first cannot listen",
         port("plisten=\"1\" plistento=\"5000\"", act("A") + act("B", "lst=\"1\"")),
         "Все компоненты должны уметь работать в режиме прослушивания." + at},
        {"listening port, second cannot listen",
         port("plisten=\"2\" plistento=\"5000\"", act("A", "lst=\"1\"") + act("B")),
         "Все компоненты должны уметь работать в режиме прослушивания." + at},
        {"listening port, all listen",
         port("plisten=\"1\" plistento=\"5000\"", act("A", "lst=\"1\"") + act("B", "lst=\"1\"")), ""},
        {"polling port, none listens", port("", act("A") + act("B")), ""},
        {"no channels", ref("port", "Port", "var_ok=\"ok0\" log_sz=\"1\"", act("A")), "Нет каналов" + at},
        {"no protocols", port("", ""), ""},
        {"protocol without a port", ref("tmTestLine", "L", "", act("A")),
         "родитель должен быть 'port' : 'tmTestAct' (L / A)"},
        {"pper", port("pper=\"2001\"", ""), "pper от 0 до 2000" + at},
        {"ppause", port("ppause=\"-1\"", ""), "ppause от 0 до 2000" + at},
        {"plisten", port("plisten=\"3\" plistento=\"5000\"", ""), "plisten от 0 до 2" + at},
        {"plistento read with plisten", port("plisten=\"1\" plistento=\"999\"", ""),
         "plistento от 1000 до 60000" + at},
        {"plistento ignored without plisten", port("plistento=\"999\"", ""), ""},
        {"morecon", port("morecon=\"3\"", ""), "morecon от 0 до 2" + at},
        {"kpsz", port("kpsz=\"5\"", ""), "kpsz от 0 до 4" + at},
        {"log", port("log=\"3\"", ""), "log от 0 до 2" + at},
        {"log_sz required without log", ref("port", "Port", "var_ok=\"ok0\"", ""),
         "log_sz от 1 до 10000" + at},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh builder for each row keeps a rejected configuration from affecting the next one.
        tm_test::conf_builder c;
        EXPECT_EQ(c.run(tm_line::conf_xml(r.body)), r.error);
    }
}

// Each link gets one engine of every protocol, with the channel's speed and
// the port's shared areas, in the container of the port's kind.
TEST_F(Port, LinkContainers) {
    struct row {
        const char* name;
        std::string attrs;
        std::string protocols;
        const char* kind;  // of each of three links in turn
        // What the probes recorded for the links in turn: the value of "plisten" for a listening
        // link and 0 for a polling one, so "plisten" 2 gives 2, 0, 2. Passive engines record none.
        std::vector<int> flags;
        int shared_in;  // size offered to each engine; 0: none offered
        // An "in" of 300 leaves 290 free bytes, 10 fewer than asked for. Without a size from any
        // protocol 1014 are free.
        int in_free;    // of a passive container before its first call
    } rows[] = {
        {"polling", "pper=\"1000\" ppause=\"10\"", act("A") + act("B"), "aaa", {0, 0, 0}, 0, 0},
        {"polling with shared areas",
         "",
         act("A", "in=\"64\" out=\"32\"") + act("B", "in=\"16\""),
         "aaa",
         {0, 0, 0},
         64,
         0},
        {"listening",
         "plisten=\"1\" plistento=\"2000\"",
         act("A", "lst=\"1\"") + act("B", "lst=\"1\""),
         "lll",
         {1, 1, 1},
         0,
         0},
        {"listen and poll in turn",
         "plisten=\"2\" plistento=\"2000\"",
         act("A", "lst=\"1\"") + act("B", "lst=\"1\""),
         "lal",
         {2, 0, 2},
         0,
         0},
        {"passive", "", pas("A") + pas("B"), "ppp", {}, 0, 1014},
        {"passive with a shared input size", "", pas("A", "in=\"300\"") + pas("B"), "ppp", {}, 0, 290},
    };
    // Each link's first try comes after 100 ms of the clock.
    tm_test::moved_clock clock;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder cf;
        ASSERT_EQ(cf.run(tm_line::conf_xml(port(r.attrs, r.protocols))), "");
        tm_port* p = cf.named<tm_port>("Port");
        tm_tcp* c = cf.named<tm_tcp>("C");
        // The same port serves all three links, since the alternation between listening and
        // polling is remembered from one link to the next.
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            auto container = link(cf);
            ASSERT_TRUE(container);
            EXPECT_EQ(container->name(), "Port");
            EXPECT_EQ(p->live_links(), 1);
            EXPECT_TRUE(p->is_ok());
            EXPECT_EQ(c->open_links(), 1);
            switch (r.kind[i]) {
                case 'a':
                    EXPECT_NE(dynamic_cast<qv_buf_active_OK*>(container.get()), nullptr);
                    // The cast above succeeding does not rule out a listening container, so the
                    // second cast is needed to tell the two kinds apart.
                    EXPECT_EQ(dynamic_cast<qv_buf_listen_OK*>(container.get()), nullptr);
                    break;
                case 'l':
                    EXPECT_NE(dynamic_cast<qv_buf_listen_OK*>(container.get()), nullptr);
                    break;
                default:
                    ASSERT_NE(dynamic_cast<qv_buf_passive_OK*>(container.get()), nullptr);
                    EXPECT_EQ(container->in_free(), r.in_free);
            }
            // Dropping the container has to undo everything the link added: the port's link count,
            // its availability and the channel's open link. The next turn relies on starting from
            // zero.
            container.reset();
            EXPECT_EQ(p->live_links(), 0);
            EXPECT_FALSE(p->is_ok());
            EXPECT_EQ(c->open_links(), 0);
        }
        for (const char* nm : {"A", "B"}) {
            SCOPED_TRACE(nm);
            // The port was never started, so no other thread touches the probe and its fields can
            // be read directly.
            tm_line::probe& pr = f(cf, nm).p;
            EXPECT_EQ(pr.created, 3);
            EXPECT_EQ(pr.deleted, 3);
            EXPECT_EQ(pr.speeds, std::vector<int>(3, 4800));
            EXPECT_EQ(pr.flags, r.flags);
            if (r.shared_in == 0) {
                EXPECT_TRUE(pr.shared_in.empty());
            } else {
                // Stops the test before the indexing below if an engine was not offered its
                // buffer.
                ASSERT_EQ(pr.shared_in.size(), 3u);
                EXPECT_EQ(pr.shared_in[0].second, r.shared_in);
                // For B this proves that both protocols got the same address, which is what makes
                // the area shared. For A it compares the value with itself.
                EXPECT_EQ(pr.shared_in[0].first, f(cf, "A").p.shared_in[0].first);
            }
        }
    }
}

// "morecon" 0: a second link waits 20 tries of 100 ms for the first to go and
// is refused; 2: it gets its own container at once.
TEST_F(Port, MoreconLimitsLinks) {
    for (int morecon : {0, 2}) {
        SCOPED_TRACE(morecon);
        tm_test::moved_clock clock;
        tm_test::conf_builder cf;
        ASSERT_EQ(cf.run(tm_line::conf_xml(port("morecon=\"" + std::to_string(morecon) + "\"", act("A")))),
                  "");
        tm_port* p = cf.named<tm_port>("Port");
        tm_tcp* c = cf.named<tm_tcp>("C");
        auto first = link(cf);
        ASSERT_TRUE(first);
        // Taken after the first link exists, so its own 100 ms wait is not counted.
        const long long t0 = clock_ms();
        auto second = link(cf);
        const long long took = clock_ms() - t0;
        if (morecon == 0) {
            EXPECT_FALSE(second);
            EXPECT_EQ(took, 2000) << "20 tries, 100 ms before each";
            EXPECT_EQ(c->open_links(), 1);
            // The engine count stays at one: a refused link never gets as far as the protocol
            // factories.
            EXPECT_EQ(f(cf, "A").created(), 1);
        } else {
            ASSERT_TRUE(second);
            EXPECT_EQ(took, 100) << "the first try";
            EXPECT_EQ(c->open_links(), 2);
            EXPECT_EQ(p->live_links(), 2);
        }
        first.reset();
        // The port stays available as long as one link lives. With "morecon" 2 the second link
        // still holds it, with 0 nothing is left.
        EXPECT_EQ(p->is_ok(), morecon == 2);
        // With "morecon" 0 this pointer is already null and the reset does nothing.
        second.reset();
        EXPECT_FALSE(p->is_ok());
        EXPECT_EQ(c->open_links(), 0);
    }
}

// A protocol without an engine delays the link; the engines the other
// protocols made for a failed try are deleted.
TEST_F(Port, ProtocolWithoutAnEngineDelaysTheLink) {
    ASSERT_EQ(run(port("", act("A") + act("B", "refuse=\"2\""))), "");
    // The address of the builder is not that of a channel of this port, so create() returns null
    // without asking a factory for an engine.
    EXPECT_EQ(named<tm_port>("Port")->create(&conf, "x"), nullptr);
    EXPECT_EQ(f("A").created(), 0);
    tm_test::moved_clock clock;
    const long long t0 = clock_ms();
    auto container = link();
    ASSERT_TRUE(container);
    // B refuses at 100 and 200 ms and agrees at 300 ms.
    EXPECT_EQ(clock_ms() - t0, 300) << "three tries";
    EXPECT_EQ(f("A").created(), 3);
    // A made an engine at each of the three tries. Two belonged to failed tries and are gone, the
    // third lives in the container.
    EXPECT_EQ(f("A").p.read([&] { return f("A").p.deleted; }), 2);
    // The counter includes the two calls B refused, so it shows tries and not engines.
    EXPECT_EQ(f("B").created(), 3);
    container.reset();
    EXPECT_EQ(f("A").p.read([&] { return f("A").p.deleted; }), 3);
}

TEST_F(Port, LogAndName) {
    ASSERT_EQ(run(port("log=\"2\"", act("A"))), "");
    tm_port* p = named<tm_port>("Port");
    ASSERT_NE(p->log(), nullptr);
    EXPECT_EQ(p->log()->file_path(), tm_path_log_file("Port", true));
    EXPECT_EQ(p->name(), "Port");
    auto container = link();
    ASSERT_TRUE(container);
    // The link writes into the port's own log object, so the log may be closed only after the
    // container is gone.
    EXPECT_EQ(container->log(), p->log());
    container.reset();
    p->log()->close();
    // The path depends on the port's name, so a file left behind would be found by the next run.
    unlink(tm_path_log_file("Port", true).c_str());

    tm_test::conf_builder quiet;
    ASSERT_EQ(quiet.run(tm_line::conf_xml(port("", act("A")))), "");
    // A port without "log" has no log object at all, and callers have to expect null.
    EXPECT_EQ(quiet.named<tm_port>("Port")->log(), nullptr);
}

// A port without protocols keeps its link open and drops what comes.
TEST_F(Port, WithoutProtocolsKeepsTheLineOpen) {
    const int tcp_port = free_port();
    ASSERT_EQ(run(port("", "", tcp_port)), "");
    tm_port* p = named<tm_port>("Port");
    // The port counts one protocol although the XML names none, which is what lets it build a link
    // here.
    EXPECT_EQ(p->protocol_count(), 1);
    p->start();
    // Listening begins on another thread some time after start(), so the first attempts to connect
    // may fail.
    const int s = connect_retry(tcp_port, 3000);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(wait_for([&] { return p->is_ok(); }, 3000));
    ASSERT_TRUE(tm_test::write_all(s, std::string(100, 'x')));
    // Starts as true so that the check below fails if read_some() does not report an open line.
    bool closed = true;
    // Waits 400 ms for a single byte. Nothing may arrive, since no protocol is there to answer the
    // 100 bytes.
    EXPECT_EQ(read_some(s, 1, 400, &closed), "");
    EXPECT_FALSE(closed);
    EXPECT_TRUE(p->is_ok());
    close(s);
    EXPECT_TRUE(wait_for([&] { return !p->is_ok(); }, 3000));
}

// The whole road on an active port: the channel connects, the protocol's
// engine polls the device and hears its answer; the device going away ends
// the link and the port's availability.
TEST_F(Port, ActivePortPollsOverTcp) {
    const int tcp_port = free_port();
    // The device's socket listens before the port starts, so the channel finds it at its first
    // attempt.
    const int l = listen_on("127.0.0.1", tcp_port);
    ASSERT_GE(l, 0);
    ASSERT_EQ(run(ref("port", "Port", "var_ok=\"ok0\" log_sz=\"1\"",
                      ref("canalTCP", "C",
                          "var_ok=\"ok1\" ip=\"127.0.0.1\" port=\"" + std::to_string(tcp_port) + "\"") +
                          act("A"))),
              "");
    tm_port* p = named<tm_port>("Port");
    // Set before start(), because the engine calls it from the port's side once a link exists. It
    // sends one request and then stays silent, so the device reads exactly "poll".
    f("A").reply = [](int pass, const std::string&) {
        return pass == 1 ? std::string("poll") : std::string();
    };
    p->start();
    const int dev = accept_within(l, 3000);
    ASSERT_GE(dev, 0);
    EXPECT_EQ(read_some(dev, 4, 3000), "poll");
    ASSERT_TRUE(tm_test::write_all(dev, "answer"));
    EXPECT_TRUE(wait_for([&] { return f("A").received() == "answer"; }, 3000));
    EXPECT_TRUE(p->is_ok());
    EXPECT_TRUE(named<tm_tcp>("C")->is_ok());
    close(dev);
    // The port's state and the engine's closing are changed on another thread, so both are waited
    // for together before the channel is checked.
    EXPECT_TRUE(wait_for([&] { return !p->is_ok() && f("A").closed() == 1; }, 3000));
    EXPECT_FALSE(named<tm_tcp>("C")->is_ok());
    // The port is stopped before the listening socket is closed, so it does not lose its peer
    // while still running.
    p->stop();
    finish();
    close(l);
}

}  // namespace
