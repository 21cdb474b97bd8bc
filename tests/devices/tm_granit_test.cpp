// "Granit" and its points: the checks and their texts, the registers'
// groups and availability records, the commands reaching their signals,
// and the worker that folds signal changes into the groups, stepped pass
// by pass on a clock of the test.
#include "devices/tm_granit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tm_port.h"
#include "tests/devices/granit_test_support.h"
#include "tests/devices/meter_log.h"
#include "tests/devices/meter_object_fixture.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"

using granit_test::command;
using granit_test::poll;
using granit_test::receipt;
using meter_object_test::port;
using meter_object_test::ref;
using tm_test::hex;

namespace {

// "Granit" "G" at address 5 (state dok).
std::string granit(const std::string& children, const std::string& attrs = "kp=\"5\" log_sz=\"1\"") {
    return ref("Granit", "G", "var_ok=\"dok\" " + attrs, children);
}
std::string tss(int afb, const std::string& children) {
    return ref("GranitTSs", "T" + std::to_string(afb), "grafb=\"" + std::to_string(afb) + "\"", children);
}
std::string tis(int afb, const std::string& children, bool extended = false) {
    return ref("GranitTIs", "M" + std::to_string(afb),
               "grafb=\"" + std::to_string(afb) + "\"" + (extended ? " grex=\"1\"" : ""), children);
}
std::string tus(int afb, int block, int group, const std::string& children) {
    return ref("GranitTUs", "U" + std::to_string(afb),
               "grafb=\"" + std::to_string(afb) + "\" grblok=\"" + std::to_string(block) + "\" grgr=\"" +
                   std::to_string(group) + "\"",
               children);
}
std::string ts(const std::string& sig) {
    return ref("GranitTS", sig, "sig=\"" + sig + "\"");
}
std::string ti(const std::string& sig, const std::string& mbf = "0") {
    return ref("GranitTI", sig, "sig=\"" + sig + "\" mbf=\"" + mbf + "\"");
}
std::string tu(const std::string& sig) {
    return ref("GranitTU", sig, "sig=\"" + sig + "\"");
}
std::string times(int n, const std::string& point) {
    std::string out;
    for (int i = 0; i < n; ++i) out += point;
    return out;
}

// A reply without its escapes.
std::vector<uint8_t> unescaped(std::vector<uint8_t> reply) {
    if (reply.size() < 2) return reply;
    reply.resize(
        static_cast<size_t>(qvCODE::qvtm_granit_unescape(reply.data(), static_cast<int>(reply.size()) - 1)));
    return reply;
}
// The group a reply carries: byte 4, then the data bytes as hex; "none"
// for the no-data reply, "" for nothing.
std::string group_of(const std::vector<uint8_t>& reply) {
    const std::vector<uint8_t> r = unescaped(reply);
    if (r.size() < 10) return "";
    if (r[4] == 0x91) return "none";
    const size_t from = r.size() == 27 ? 8 : 6;
    char head[8];
    std::snprintf(head, sizeof head, "%02X ", r[4]);
    return head + hex(std::vector<uint8_t>(r.begin() + static_cast<long>(from), r.end() - 3));
}

constexpr const char* k_zeros8 = "00 00 00 00 00 00 00 00";
constexpr const char* k_ones8 = "FF FF FF FF FF FF FF FF";

class GranitObject : public meter_object_test::fixture {
protected:
    tm_granit* g() { return named<tm_granit>("G"); }
};

}  // namespace

TEST_F(GranitObject, CheckMessages) {
    const std::string at_g = " : 'Granit' (pok P / dok G)";
    const std::string good = tss(1, ts("t1")) + tis(2, ti("s1")) + tus(4, 1, 1, tu("c1"));
    expect_checks({
        {"a working station", port(granit(good)), ""},
        {"no kp", port(granit("", "log_sz=\"1\"")), "kp от 1 до 128" + at_g},
        {"kp 129", port(granit("", "kp=\"129\" log_sz=\"1\"")), "kp от 1 до 128" + at_g},
        {"kp 128", port(granit("", "kp=\"128\" log_sz=\"1\"")), ""},
        {"log", port(granit("", "kp=\"5\" log=\"3\" log_sz=\"1\"")), "log от 0 до 2" + at_g},
        {"log_sz", port(granit("", "kp=\"5\"")), "log_sz от 1 до 10000" + at_g},
        {"log_dd", port(granit("", "kp=\"5\" log_sz=\"1\" log_dd=\"4\"")), "log_dd от 0 до 3" + at_g},
        {"a station outside a port", ref("folder", "F", "", granit("")),
         "родитель должен быть 'port' : 'Granit' (F / dok G)", true},
        {"beside an active protocol", port(granit("") + ref("PC6806", "D", "var_ok=\"tok\" kp=\"1\"")),
         "Недопустимо сочетание активного и пассивного протоколов. : 'port' (pok P)"},
        {"on a listening port", port(granit(""), "plisten=\"1\" plistento=\"5000\""),
         "Все компоненты должны уметь работать в режиме прослушивания. : 'port' (pok P)"},
        {"a group outside a station", port(tss(1, "")),
         "родитель должен быть 'Granit' : 'GranitTSs' (pok P / T1)", true},
        {"a group in a folder of the station", port(granit(ref("folder", "F", "", tis(3, ti("s1"))))), ""},
        {"grafb 16", port(granit(tss(16, ""))), "grafb от 0 до 15 : 'GranitTSs' (pok P / dok G / T16)"},
        {"an AFB twice", port(granit(tss(1, "") + tis(1, ""))), "АФБ 1 уже есть" + at_g},
        {"two measurement groups on one AFB", port(granit(tis(2, "") + tis(2, "", true))),
         "АФБ 2 уже есть" + at_g},
        {"64 status registers", port(granit(tss(1, times(64, ts("t1"))))), ""},
        {"the 65th", port(granit(tss(1, times(65, ts("t1"))))),
         "Для АФБ 1 максимальное количество регистров 64" + at_g},
        {"the 33rd measurement", port(granit(tis(2, times(33, ti("s1"))))),
         "Для АФБ 2 максимальное количество регистров 32" + at_g},
        {"the 33rd extended measurement", port(granit(tis(3, times(33, ti("s1")), true))),
         "Для АФБ 3 максимальное количество регистров 32" + at_g},
        {"a status point outside its group", port(granit(ts("t1"))),
         "родитель должен быть 'GranitTSs' : 'GranitTS' (pok P / dok G / t1)", true},
        {"a measurement in a status group", port(granit(tss(1, ti("s1")))),
         "родитель должен быть 'GranitTIs' : 'GranitTI' (pok P / dok G / T1 / s1)", true},
        {"a command outside its group", port(granit(tus(4, 1, 1, "") + tu("c1"))),
         "родитель должен быть 'GranitTUs' : 'GranitTU' (pok P / dok G / c1)", true},
        {"an unknown signal", port(granit(tss(1, ts("zz")))),
         "нет сигнала zz : 'GranitTS' (pok P / dok G / T1 / zz)"},
        {"no signal", port(granit(tis(2, ref("GranitTI", "N", "")))),
         "пустой sig : 'GranitTI' (pok P / dok G / M2 / N)"},
        {"grblok 3", port(granit(tus(4, 3, 1, ""))), "grblok от 1 до 2 : 'GranitTUs' (pok P / dok G / U4)"},
        {"grgr 0", port(granit(tus(4, 1, 0, ""))), "grgr от 1 до 16 : 'GranitTUs' (pok P / dok G / U4)"},
        {"grgr 17", port(granit(tus(4, 1, 17, ""))), "grgr от 1 до 16 : 'GranitTUs' (pok P / dok G / U4)"},
        {"a command group twice", port(granit(tus(4, 1, 2, tu("c1")) + tus(5, 1, 2, tu("c2")))),
         "ТУ (блок 1, группа 2, объект 1) уже есть" + at_g},
        {"one group in both blocks", port(granit(tus(4, 1, 2, tu("c1")) + tus(5, 2, 2, tu("c2")))), ""},
    });
}

// Every point's availability record, under its id; groups 9 to 15 and
// objects beyond 8 load with a warning, as no command can reach them.
TEST_F(GranitObject, RecordsAndWarnings) {
    meter_test::log_lines core_log;
    conf.core.log = &core_log.log;
    ASSERT_EQ(load(port(granit(tss(1, ts("t1") + ts("t2")) + tis(2, times(17, ti("s1"))) +
                               tis(3, times(9, ti("s2")), true) + tus(4, 1, 1, tu("c1") + tu("c2")) +
                               tus(5, 2, 16, tu("c3")) + tus(6, 1, 9, tu("c4")) +
                               tus(7, 2, 1, times(9, tu("c4")))))),
              "");
    conf.core.log = nullptr;
    for (const char* id : {"_dok", "_dok_1_0", "_dok_1_1", "_dok_2_0", "_dok_2_16", "_dok_3_8", "_dok_1g1_1",
                           "_dok_1g1_2", "_dok_2g16_1", "_dok_1g9_1", "_dok_2g1_9"}) {
        SCOPED_TRACE(id);
        ASSERT_NE(state(id), nullptr);
        EXPECT_EQ(state(id)->value.value, 0.0);
    }
    EXPECT_EQ(state("_dok_1_2"), nullptr);
    EXPECT_EQ(state("_dok_2_17"), nullptr);
    EXPECT_EQ(state("_dok")->signal, sig("dok"));
    EXPECT_EQ(state("_dok_2_16")->signal, sig("s1"));
    EXPECT_EQ(state("_dok_1g1_2")->signal, sig("c2"));
    EXPECT_EQ(core_log.take(),
              (std::vector<std::string>{
                  "WAR Группа ТУ 9 недоступна командам : 'GranitTUs' (pok P / dok G / U6)",
                  "WAR Объект ТУ 9 недоступен командам : 'GranitTU' (pok P / dok G / U7 / c4)",
              }));
    // The station is the port's passive protocol and its own engine.
    tm_port* p = named<tm_port>("P");
    EXPECT_FALSE(p->is_active());
    EXPECT_EQ(p->protocol_count(), 1);
    qvCODE::qv_buf_parser* e = g()->create(nullptr, "");
    EXPECT_EQ(e, static_cast<qvCODE::qv_buf_parser*>(g()));
    EXPECT_FALSE(e->owned());
    EXPECT_EQ(g()->name(), "granit");
    EXPECT_EQ(g()->log(), nullptr) << "no log without \"log\"";
    // The signal of 17 registers is linked once.
    EXPECT_EQ(keys_of("s1"), std::vector<const void*>{g()->consumer_key()});
}

// Polls fetch the groups in the order of the configuration, each holding
// the value 0 encoded until a signal changes.
TEST_F(GranitObject, PollsFetchTheConfiguredGroups) {
    ASSERT_EQ(
        load(port(granit(tss(1, ts("t1")) + tis(2, times(17, ti("s1"))) + tis(3, times(9, ti("s2")), true)))),
        "");
    tm_test::engine_harness h(*g());
    const std::string zeros16 = std::string(k_zeros8) + " " + k_zeros8;
    const std::vector<std::string> expected{
        "41 " + std::string(k_zeros8) + " " + k_ones8,
        "42 " + zeros16,
        "42 " + zeros16,
        "F0 " + zeros16,
        "F1 " + zeros16,
        "none",
    };
    const int afbs[] = {1, 2, 2, 3, 3};
    std::vector<std::string> seen;
    for (int afb : afbs) {
        seen.push_back(group_of(h.pass(poll())));
        h.pass(receipt(afb));
    }
    seen.push_back(group_of(h.pass(poll())));
    EXPECT_EQ(seen, expected);
}

// A command reaches its signal as 1.0 or 0.0, with its record, and is
// answered by the receipt of its group's AFB; an unknown one is not.
TEST_F(GranitObject, CommandsReachTheirSignals) {
    ASSERT_EQ(load(port(granit(tus(4, 1, 3, tu("c1") + tu("c2")) + tus(9, 2, 16, tu("c3"))))), "");
    meter_test::log_lines log;
    g()->configure(5, &log.log, 2);
    tm_test::engine_harness h(*g());
    EXPECT_EQ(hex(unescaped(h.pass(command(1, true, 3, 2)))), "02 21 02 05 84 03 02 63 9F 03");
    EXPECT_EQ(take_numbers("c2"), std::vector<double>{1.0});
    EXPECT_EQ(take_numbers("c1"), std::vector<double>{});
    const std::vector<muDS> record = take_oks(state("_dok_1g3_2"));
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].value, 1.0);
    EXPECT_EQ(hex(unescaped(h.pass(command(2, false, 16, 1)))), "02 21 02 05 89 10 01 7E ED 03");
    EXPECT_EQ(take_numbers("c3"), std::vector<double>{0.0});
    EXPECT_EQ(hex(h.pass(command(1, true, 3, 3))), "") << "object 3 is not configured";
    EXPECT_EQ(take_numbers("c1").size() + take_numbers("c2").size(), 0u);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "MES --> ТУ:блок=1;группа=3:объект=2 ••ВКЛ••",
                              "MES <== КВИТ ТУ:АФБ=4:группа=3:объект=2",
                              "MES --> ТУ:блок=2;группа=16:объект=1 ••ОТКЛ••",
                              "MES <== КВИТ ТУ:АФБ=9:группа=16:объект=1",
                              "MES --> ТУ:блок=1;группа=3:объект=3 ••ВКЛ••",
                              "WAR такого ТУ нет",
                          }));
}

// The object's availability follows its line.
TEST_F(GranitObject, AvailabilityFollowsTheLine) {
    ASSERT_EQ(load(port(granit(tss(1, ts("t1"))))), "");
    tm_test::engine_harness h(*g());
    h.pass(poll());
    EXPECT_TRUE(g()->is_ok());
    h.wait(11000);
    EXPECT_FALSE(g()->is_ok()) << "silent for 10 s";
    h.pass(poll());
    EXPECT_TRUE(g()->is_ok());
    h.close();
    EXPECT_FALSE(g()->is_ok()) << "the line closed";
}

namespace {

// The station started with its worker on the stepped clock: each step is
// one pass of the worker.
class GranitWorker : public GranitObject {
protected:
    ~GranitWorker() override {
        if (started_) {
            g()->stop();
            clock.release();
            qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 20000);
        }
    }
    // Loads the station's points and starts it; true once its worker sleeps
    // before its first pass.
    bool run(const std::string& points) {
        if (load(port(granit(points))) != "") return false;
        g()->start();
        started_ = true;
        return clock.slept(1);
    }
    bool subscribed() {
        tm_rlock l(&conf.core.consumer_mutex);
        return conf.core.pending.count(g()->consumer_key()) != 0;
    }
    // The group the next poll fetches, acknowledged.
    std::string fetch(tm_test::engine_harness& h) {
        const std::vector<uint8_t> reply = h.pass(poll());
        const std::string group = group_of(reply);
        const std::vector<uint8_t> r = unescaped(reply);
        if (group != "none" && r.size() > 7) h.pass(receipt(r.size() == 27 ? r[7] >> 4 : r[4] & 0x0F));
        return group;
    }

    granit_test::stepped_clock clock;
    bool started_ = false;
};

}  // namespace

TEST_F(GranitWorker, EncodesChangesIntoTheGroups) {
    ASSERT_TRUE(run(tss(1, ts("t1") + ts("t2") + ts("t1")) + tis(2, ti("s1") + ti("s2", "-5")) +
                    tis(3, ti("s3") + ti("s4"), true)));
    EXPECT_TRUE(subscribed());
    EXPECT_FALSE(g()->is_ok()) << "not available from the start";
    EXPECT_EQ(clock.last_ms(), 100) << "a pass every 100 ms";
    tm_test::engine_harness h(*g());
    for (int i = 0; i < 3; ++i) fetch(h);
    EXPECT_EQ(fetch(h), "none");
    change("t1", 1);
    change("s1", 10.7);
    change("s2", 300);
    change("s3", -10.7);
    change("s4", 40000);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h), "41 A0 00 00 00 00 00 00 00 5F FF FF FF FF FF FF FF") << "one signal, two registers";
    // The ТИ cursor stays on the group it fetched last.
    EXPECT_EQ(fetch(h), "F1 F6 FF FF 7F 00 00 00 00 00 00 00 00 00 00 00 00") << "-10 and 32767";
    EXPECT_EQ(fetch(h), "42 0A FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00") << "10.7 as 10, 300 as 255";
    EXPECT_EQ(fetch(h), "none");
    // Each record holds the value sent, handed to NEWS.
    const std::vector<std::pair<const char*, double>> records{{"_dok_1_0", 1},   {"_dok_1_2", 1},
                                                              {"_dok_2_0", 10},  {"_dok_2_1", 255},
                                                              {"_dok_3_0", -10}, {"_dok_3_1", 32767}};
    for (const auto& r : records) {
        SCOPED_TRACE(r.first);
        const std::vector<muDS> oks = take_oks(state(r.first));
        ASSERT_EQ(oks.size(), 1u);
        EXPECT_EQ(oks[0].value, r.second);
        EXPECT_EQ(state(r.first)->value.value, r.second);
    }
    EXPECT_TRUE(take_oks(state("_dok_1_1")).empty()) << "t2 did not change";
    EXPECT_TRUE(take_numbers("t1").empty()) << "the signals are the station's inputs";
    // 10.9 differs from the 10 sent: the group goes again. 301 is still 255.
    change("s1", 10.9);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h), "42 0A FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    change("s2", 301);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h), "42 0A FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // A change of t1 that went back before the poll still sends its group.
    change("t1", 0);
    change("t1", 1);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h), "41 A0 00 00 00 00 00 00 00 5F FF FF FF FF FF FF FF");
    EXPECT_EQ(fetch(h), "none");
}

// A change within "mbf" is neither sent nor taken into the record; the
// next one beyond it is measured from the value last sent.
TEST_F(GranitWorker, DeadBand) {
    ASSERT_TRUE(run(tis(2, ti("s1", "-5"))));
    tm_test::engine_harness h(*g());
    fetch(h);
    change("s1", 10);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h).substr(0, 5), "42 0A");
    change("s1", 14.9);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h), "none");
    EXPECT_EQ(state("_dok_2_0")->value.value, 10);
    change("s1", 6);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h), "none") << "4 below the value sent";
    change("s1", 15);
    ASSERT_TRUE(clock.step());
    EXPECT_EQ(fetch(h).substr(0, 5), "42 0F");
}

// The worker leaves when the station stops, and when its pass fails; either
// way the consumer registration goes with it.
class GranitWorkerExit : public GranitWorker, public ::testing::WithParamInterface<bool> {};

TEST_P(GranitWorkerExit, ReleasesTheSubscription) {
    const bool fail = GetParam();
    ASSERT_TRUE(run(tss(1, ts("t1"))));
    ASSERT_TRUE(subscribed());
    ASSERT_TRUE(g()->worker_running());
    if (!fail) g()->stop();
    clock.resume(fail);
    qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 20000);
    EXPECT_FALSE(subscribed());
    EXPECT_FALSE(g()->worker_running());
}

INSTANTIATE_TEST_SUITE_P(StopOrFailure, GranitWorkerExit, ::testing::Bool());

// A stop and a start within one pass leave the one worker running.
TEST_F(GranitWorker, StopAndStartWithinOnePass) {
    ASSERT_TRUE(run(tss(1, ts("t1"))));
    g()->stop();
    g()->start();
    ASSERT_TRUE(clock.step());
    EXPECT_TRUE(g()->worker_running());
    EXPECT_TRUE(subscribed());
    tm_rlock l(&conf.core.threads.lock);
    EXPECT_EQ(conf.core.threads.threads.size(), 1u);
}
