// The link objects "iec104", "iec101" and "iec103" loaded and checked from
// small conf.xml documents on the fake core: their attributes and messages,
// the port registration, the engine factories with their tries on the moved
// clock, the availability and the restart.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tm_canal.h"
#include "app/tm_paths.h"
#include "app/tm_port.h"
#include "app/tm_server.h"
#include "iec/tm_iec.h"
#include "qv/qv_exception.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/iec/iec_conf_support.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_clock.h"

using namespace qvCODE;

namespace {

const char* const k_catalog =
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
    "refCheckOne=только один %type_par%\n";
const char* const k_messages = R"({"refCheckParentTp": "родитель должен быть '%parent_type%'"})";

std::string ref(const std::string& tp, const std::string& nm, const std::string& attrs,
                const std::string& children = "") {
    std::string text = "<ref tp=\"" + tp + "\" a=\"1\" nm=\"" + nm + "\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

std::string doc(const std::string& body) {
    std::string sigs;
    for (const char* n : {"lok", "pok", "cok"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(n) + "\"/>";
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + sigs + "</ref>" + body + "</REFs>";
}

// attrs, then each default whose attribute attrs does not name.
std::string with_defaults(const std::string& attrs, const std::vector<std::string>& defaults) {
    std::string all = attrs;
    for (const std::string& d : defaults) {
        if (attrs.find(" " + d.substr(0, d.find('=') + 1)) == std::string::npos) all += " " + d;
    }
    return all;
}

const std::vector<std::string> k_link104 = {
    "asdu_numlen=\"2\"", "asdu_prlen=\"2\"", "asdu_addrlen=\"3\"", "apdu_act=\"0\"", "apdu_k=\"12\"",
    "apdu_w=\"8\"",      "apdu_t0=\"30\"",   "apdu_t1=\"15\"",     "apdu_t2=\"10\"", "apdu_t3=\"20\""};
const std::vector<std::string> k_link101 = {"asdu_numlen=\"1\"", "asdu_prlen=\"1\"", "asdu_addrlen=\"2\""};

// An iec104 with its server channel; extra attributes of the link.
std::string iec104(const std::string& attrs = "", bool with_channel = true) {
    return ref(
        "iec104", "L", "var_ok=\"lok\"" + with_defaults(" " + attrs, k_link104),
        with_channel ? ref("canalTCP", "C", "var_ok=\"cok\" svr=\"1\" ip=\"127.0.0.1\" port=\"2404\"") : "");
}

// An iec101 (or iec103) under a port with the link-address length.
std::string iec101(const std::string& attrs, int kpsz = 1, const char* tp = "iec101") {
    return ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" kpsz=\"" + std::to_string(kpsz) + "\"",
               ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1\"") +
                   ref(tp, "L", "var_ok=\"lok\"" + with_defaults(" " + attrs, k_link101)));
}

bool starts(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

struct refusing_input : iec_test::fake_input {
    bool refuse = true;
    bool acquire() override {
        ++acquired;
        return !refuse;
    }
};

struct refusing_output : iec_test::fake_output {
    bool client_open(const std::string&) override {
        ++opened;
        return false;
    }
};

class IecLink : public ::testing::Test {
protected:
    IecLink() : catalog(k_catalog, k_messages) {}
    ~IecLink() override { stop_channels(conf); }
    std::string run(const std::string& body) { return conf.run(doc(body)); }
    // The error of the body on a core of its own.
    static std::string error_of(const std::string& body) { return iec_test::error_of(doc(body)); }
    static void stop_channels(tm_test_conf& c) { iec_test::stop_channels(c); }
    template <class T>
    T* link() {
        return conf.named<T>("L");
    }

    tm_test_catalog catalog;
    tm_test_conf conf;
};

}  // namespace

TEST_F(IecLink, TheLogSizeAndItsBackupDays) {
    struct row {
        const char* log_sz;
        const char* error;  // "" passes
        int kb, days;
    };
    const row rows[] = {
        {"500 backup", "", 500, 1},     {"500", "", 500, 0},
        {"500 backup 7", "", 500, 7},   {"20000", "log_sz от 1 до 10000", 0, 0},
        {"20000 backup", "", 20000, 1}, {"0", "log_sz от 1 до 10000", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.log_sz);
        tm_test_conf c;
        const std::string e = c.run(doc(iec104(std::string("log=\"2\" log_sz=\"") + r.log_sz + "\"", true)));
        EXPECT_TRUE(starts(e, r.error)) << e;
        if (*r.error) continue;
        EXPECT_TRUE(e.empty()) << e;
        tm_iec104* l = c.named<tm_iec104>("L");
        EXPECT_EQ(l->log_size_kb(), r.kb);
        EXPECT_EQ(l->backup_days(), r.days);
        EXPECT_FALSE(l->own_log().file_path().empty()) << "the own log is open";
        stop_channels(c);
    }
}

TEST_F(IecLink, TheLinkAddressFollowsThePortsLength) {
    struct row {
        int kpsz;
        int kp;
        bool passes;
    };
    const row rows[] = {{1, 1, true},     {1, 254, true},    {1, 255, false},       {1, 0, false},
                        {2, 65534, true}, {2, 65535, false}, {3, 16777214, true},   {3, 16777215, false},
                        {0, 1, false},    {4, 1, false},     {4, 2147483647, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.kpsz) + " " + std::to_string(r.kp));
        tm_test_conf c;
        const std::string e = c.run(doc(iec101("m101=\"0\" kp=\"" + std::to_string(r.kp) + "\"", r.kpsz)));
        EXPECT_EQ(e.empty(), r.passes) << e;
        if (!r.passes) {
            EXPECT_TRUE(starts(e, "kp от ")) << e;
        }
    }
}

TEST_F(IecLink, AnIec101RegistersOnItsPort) {
    ASSERT_EQ(run(iec101("m101=\"2\" kp=\"3\" e5=\"229\" packrep=\"0\" log_d=\"3\"", 2)), "");
    tm_iec101* l = link<tm_iec101>();
    tm_port* p = conf.named<tm_port>("P");
    EXPECT_FALSE(p->is_active()) << "a secondary answers whoever speaks";
    EXPECT_EQ(p->protocol_count(), 1);
    EXPECT_GE(p->shared_in_size(), 265);
    EXPECT_EQ(l->link().kpsz, 2);
    EXPECT_EQ(l->link().kp, 3);
    EXPECT_EQ(l->link().e5, 229);
    EXPECT_EQ(l->link().packrep, 0);
    EXPECT_EQ(l->link().m101, 2);
}

TEST_F(IecLink, TheCheckMessages) {
    struct row {
        std::string body;
        const char* message;
    };
    const row rows[] = {
        {iec101("m101=\"3\" kp=\"1\""), "m101 от 0 до 2"},
        {iec101("m101=\"0\" kp=\"1\" e5=\"230\""), "e5 от 0 до 229"},
        {iec101("m101=\"0\" kp=\"1\" clsp2=\"201\""), "clsp2 от 0 до 200"},
        {iec101("m101=\"0\" kp=\"1\" packrep=\"201\""), "packrep от 0 до 200"},
        {iec101("m101=\"0\" kp=\"1\" log_r=\"4\""), "log_r от 0 до 3"},
        {iec101("m101=\"0\" kp=\"1\" asdu_addrlen=\"4\""), "asdu_addrlen от 1 до 3"},
        {iec104("", false), "Нет каналов"},
        {iec104("apdu_k=\"0\""), "apdu_k от 1 до 32767"},
        {iec104("apdu_t3=\"256\""), "apdu_t3 от 1 до 255"},
        {iec104("apdu_act=\"2\""), "apdu_act от -1 до 1"},
        {iec104("log_u=\"4\""), "log_u от 0 до 3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        const std::string e = error_of(r.body);
        EXPECT_TRUE(starts(e, r.message)) << e;
    }
}

TEST_F(IecLink, AnIec101NeedsAPort) {
    const std::string e =
        run(ref("INPUT", "I", "",
                ref("iec101", "L", "var_ok=\"lok\" m101=\"0\" kp=\"1\"" + with_defaults("", k_link101))));
    EXPECT_NE(e.find("родитель должен быть"), std::string::npos) << e;
}

TEST_F(IecLink, Iec103FixesItsLengths) {
    ASSERT_EQ(run(iec101("m101=\"0\" kp=\"1\" asdu_numlen=\"9\"", 1, "iec103")), "");
    tm_iec103* l = link<tm_iec103>();
    ASSERT_TRUE(l);
    const qvtm_ASDU_par& p = *l->as_asdu_par();
    EXPECT_EQ(p.ca_len, 1);
    EXPECT_EQ(p.cause_len, 1);
    EXPECT_EQ(p.addr_len, 2);
    EXPECT_EQ(p.dis, static_cast<qvtm_ASDU_par::i_iec103_dis*>(l)) << "the 103 profile";
    EXPECT_EQ(l->folder(), tm_path_dis_dir());
    EXPECT_EQ(l->as_iec103(), l);
    // Its start marks an IEC 103 link for the server; only its stop clears it.
    tm_set_dis_records(false);
    l->start();
    EXPECT_TRUE(tm_dis_records());
    l->stop();
    EXPECT_FALSE(tm_dis_records());
}

TEST_F(IecLink, AnIec104RaisesTheStartPhase) {
    tm_test_conf c;
    ASSERT_EQ(c.run(doc(iec104("apdu_t1=\"40\" apdu_t3=\"25\""))), "");
    EXPECT_EQ(c.core.startup_extra_s, 40);
    stop_channels(c);
}

TEST_F(IecLink, OneInputAndOneOutput) {
    ASSERT_EQ(run(iec104("apdu_act=\"-1\"")), "");
    tm_iec104* l = link<tm_iec104>();
    iec_test::fake_input in;
    iec_test::fake_output out;
    l->set_input(&in);
    l->set_output(&out);
    EXPECT_EQ(out.initial_active, 1) << "apdu_act -1 starts its clients active";
    try {
        l->set_input(&in);
        ADD_FAILURE() << "a second input";
    } catch (const qv_exception_ref_init& e) {
        EXPECT_TRUE(starts(std::string(e.what()), "только один ")) << std::string(e.what());
    }
    EXPECT_THROW(l->set_output(&out), qv_exception_ref_init);
    EXPECT_EQ(l->child_name(nullptr), "_lok");
    EXPECT_TRUE(l->restart_on_fail());
    l->restart();
    EXPECT_EQ(in.lost, 1) << "the input's values become invalid";
    conf.core.stopping = 1;
    l->restart();
    EXPECT_EQ(in.lost, 1) << "not while the core stops";
    conf.core.stopping = 0;
}

TEST_F(IecLink, TheIec104FactoryTriesTwentyTimes) {
    ASSERT_EQ(run(iec104()), "");
    tm_iec104* l = link<tm_iec104>();
    tm_test::moved_clock clock;
    refusing_input in;
    l->set_input(&in);
    iec_test::fake_canal canal;
    l->add_canal(&canal);
    EXPECT_EQ(l->create(nullptr, "127.0.0.1"), nullptr) << "not one of its channels";
    const long long before = clock.mono_ns();
    EXPECT_EQ(l->create(static_cast<i_canal*>(&canal), "127.0.0.1"), nullptr);
    EXPECT_EQ(in.acquired, 20);
    EXPECT_EQ((clock.mono_ns() - before) / 1000000, 2000) << "20 tries of 100 ms";
    EXPECT_EQ(canal.links, (std::vector<bool>{true, false}));
    // Once the input is free, the engine tells the channel when it ends.
    in.refuse = false;
    std::unique_ptr<qv_buf_parser> e(l->create(static_cast<i_canal*>(&canal), "127.0.0.1"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name(), "apdu");
    EXPECT_EQ(canal.links.size(), 3u);
    e.reset();
    EXPECT_EQ(canal.links.back(), false);
    EXPECT_EQ(in.released, 1);
}

TEST_F(IecLink, TheIec101FactoryTriesOnce) {
    ASSERT_EQ(run(iec101("m101=\"0\" kp=\"1\"")), "");
    tm_iec101* l = link<tm_iec101>();
    refusing_input in;
    in.refuse = false;
    refusing_output out;
    l->set_input(&in);
    l->set_output(&out);
    EXPECT_EQ(out.initial_active, 1);
    EXPECT_EQ(l->create(nullptr, "/dev/ttyS0"), nullptr);
    EXPECT_EQ(in.acquired, 1);
    EXPECT_EQ(in.released, 1) << "the input is released when the output refuses";
    EXPECT_EQ(out.opened, 1);
}

TEST_F(IecLink, TheIec104StateFollowsItsClients) {
    ASSERT_EQ(run(iec104()), "");
    tm_iec104* l = link<tm_iec104>();
    l->set_ok(true);
    EXPECT_TRUE(l->is_ok()) << "without an output the engines decide";
    iec_test::fake_output out;
    l->set_output(&out);
    out.active.emplace_back("127.0.0.1", false);
    l->set_ok(true);
    EXPECT_FALSE(l->is_ok()) << "no client has started data transfer";
    out.active.emplace_back("127.0.0.1", true);
    l->set_ok(false);
    EXPECT_TRUE(l->is_ok());
}
