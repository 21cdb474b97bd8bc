// "MS1218C" and its channels: the checks, the port areas and the records,
// what the object hands to the runtime core, its silent start, the consumer
// registration and the restart, and its engine on golden frames.
#include "devices/tm_ms1218c.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tm_port.h"
#include "tests/devices/meter_golden.h"
#include "tests/devices/meter_object_fixture.h"
#include "tests/devices/meter_test_support.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

using namespace meter_golden;
using meter_object_test::channel;
using meter_object_test::ms1218c;
using meter_object_test::port;
using meter_object_test::ref;
using meter_object_test::shown;
using tm_test::bytes;
using tm_test::hex;

namespace {

class Ms1218cObject : public meter_object_test::fixture {
protected:
    // Channels with the values, valid as the mask says.
    static qvtm_ms1218c_data record(std::initializer_list<std::pair<int, double>> values, uint32_t valid,
                                    long long time = 5000) {
        qvtm_ms1218c_data d;
        d.changed = 0;
        d.valid = valid;
        d.time = time;
        for (const auto& v : values) {
            d.values[v.first] = v.second;
            d.changed |= 1u << v.first;
        }
        return d;
    }
};

}  // namespace

TEST_F(Ms1218cObject, CheckMessages) {
    expect_checks({
        {"a working unit", port(ms1218c(channel(0, "s1") + channel(7, "s2", "iif=\"0.5\""))), ""},
        {"no kp", port(ms1218c("", "")), "kp от 1 до 65535 : 'MS1218C' (pok P / tok T)"},
        {"mbtin", port(ms1218c("", "kp=\"2\" mbtin=\"-1\"")),
         "mbtin от 0 до 2000 : 'MS1218C' (pok P / tok T)"},
        {"channel 8", port(ms1218c(channel(8, "s1"))),
         "inum от 0 до 7 : 'MS1218CRegT' (pok P / tok T / 8 C8)"},
        {"a channel twice",
         port(ms1218c(channel(3, "s1") + ref("MS1218CRegT", "C3b", "inum=\"3\" isig=\"s2\""))),
         "регистр 3 уже используется : 'MS1218CRegT' (pok P / tok T / 3 C3b)"},
        {"a channel outside a unit", port(channel(1, "s1")),
         "родитель должен быть 'MS1218C' : 'MS1218CRegT' (pok P / 1 C1)", true},
        {"a unit outside a port", ref("folder", "F", "", ms1218c("")),
         "родитель должен быть 'port' : 'MS1218C' (F / tok T)", true},
    });
}

TEST_F(Ms1218cObject, RecordsAndPortAreas) {
    ASSERT_EQ(load(port(ms1218c(channel(3, "s1") + channel(5, "s2"), "kp=\"2\" mbtin=\"50\" log_dp=\"1\""))),
              "");
    EXPECT_EQ(ms()->settings().request_mask, (1u << 3) | (1u << 5)) << "the channel mask";
    EXPECT_EQ(ms()->settings().address, 2);
    EXPECT_EQ(ms()->settings().timeout_ms, 50);
    tm_port* p = named<tm_port>("P");
    EXPECT_EQ(p->shared_in_size(), 256);
    EXPECT_EQ(p->shared_out_size(), 256);
    tm_ok_state* st = state("_tok_3");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->signal, sig("s1"));
    EXPECT_EQ(st->value.flags, aBAD);
    ASSERT_NE(state("_tok_5"), nullptr);
    EXPECT_EQ(ms()->as_started(), static_cast<i_started*>(ms()));
}

TEST_F(Ms1218cObject, ChannelsReachTheCoreWithTheirValidity) {
    ASSERT_EQ(load(port(ms1218c(channel(0, "s1") + channel(1, "s2") + channel(2, "s3", "iif=\"0.5\"")))), "");
    qvtm_ms1218c_data first = record({{0, 21.5}, {1, 0.0}, {2, 10.0}}, 0x5);
    first.changed = 0xFFFFFFFFu;
    ms()->on_data(&first);
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"21.5 0 5000"});
    EXPECT_EQ(shown(take_values("s2")), std::vector<std::string>{"0 128 5000"}) << "invalid: 0 with aBAD";
    EXPECT_EQ(shown(take_values("s3")), std::vector<std::string>{"10 0 5000"});
    EXPECT_EQ(shown(take_oks(state("_tok_2"))), std::vector<std::string>{"10 0 5000"});
    // Within the dead band nothing; an equal value nothing.
    qvtm_ms1218c_data small = record({{0, 21.5}, {2, 10.4}}, 0x5, 6000);
    ms()->on_data(&small);
    EXPECT_TRUE(take_values("s1").empty());
    EXPECT_TRUE(take_values("s3").empty());
    qvtm_ms1218c_data valid = record({{1, 3.0}, {2, 10.5}}, 0x7, 7000);
    ms()->on_data(&valid);
    EXPECT_EQ(shown(take_values("s2")), std::vector<std::string>{"3 0 7000"});
    EXPECT_EQ(shown(take_values("s3")), std::vector<std::string>{"10.5 0 7000"});
}

TEST_F(Ms1218cObject, StartsSilentlyAndSubscribesAsAConsumer) {
    ASSERT_EQ(load(port(ms1218c(channel(0, "s1")))), "");
    clear_record();
    ms()->start();
    EXPECT_FALSE(ms()->is_ok());
    EXPECT_TRUE(take_values("tok").empty()) << "nothing told to the status signal";
    ms()->subscribe();
    EXPECT_TRUE(consumer(ms()));
    ms()->subscribe();
    ms()->unsubscribe();
    EXPECT_TRUE(consumer(ms())) << "one registration for the engines alive";
    ms()->unsubscribe();
    EXPECT_FALSE(consumer(ms()));
}

TEST_F(Ms1218cObject, RestartMarksTheValidChannelsInvalid) {
    ASSERT_EQ(load(port(ms1218c(channel(0, "s1") + channel(1, "s2")))), "");
    qvtm_ms1218c_data d = record({{0, 21.5}, {1, 0.0}}, 0x1);
    ms()->on_data(&d);
    clear_record();
    conf.core.stopped = 0;
    tm_test::moved_clock clock(1700000000000LL);
    ms()->restart();
    EXPECT_EQ(shown(take_values("s1")), std::vector<std::string>{"21.5 128 1700000000000"});
    EXPECT_TRUE(take_values("s2").empty()) << "invalid already";
    ms()->restart();
    EXPECT_TRUE(take_values("s1").empty());
}

TEST_F(Ms1218cObject, TheObjectsEngineOnGoldenFrames) {
    ASSERT_EQ(load(port(ms1218c(channel(0, "s1") + channel(2, "s2") + channel(3, "s3")))), "");
    std::unique_ptr<qvCODE::qv_buf_parser> e(ms()->create(nullptr, ""));
    EXPECT_TRUE(consumer(ms()));
    meter_test::driver drv(*e, 256, 19200);
    EXPECT_EQ(hex(drv.pass()), k_ms_identify);
    drv.pass(bytes(k_ms_identity));
    EXPECT_EQ(hex(drv.pass()), k_ms_count);
    drv.pass(bytes(k_ms_count_8));
    EXPECT_EQ(hex(drv.pass()), k_ms_data);
    drv.pass(bytes(k_ms_eight));
    EXPECT_EQ(take_numbers("s1"), std::vector<double>{21.5});
    EXPECT_EQ(take_numbers("s3"), std::vector<double>{100.0625});
    const std::vector<muDS> invalid = take_values("s2");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].flags, aBAD) << "channel 2 is marked invalid by the unit";
    // The same answer again: nothing.
    drv.pass();
    drv.pass(bytes(k_ms_eight));
    EXPECT_TRUE(take_values("s1").empty());
    EXPECT_TRUE(take_values("s2").empty()) << "an invalid channel is not reported again";
    // After a loss channel 0 comes back invalid: reported as 0 with aBAD.
    for (int i = 0; i < 8; ++i) {
        drv.pass();
        drv.pass();
    }
    EXPECT_EQ(drv.result(), 0);
    std::vector<uint8_t> payload = bytes("58 01 F8 FF 00 00 41 06 00 00 00 00 00 00 00 00 0A");
    drv.pass();
    drv.pass(meter_test::answer(2, payload));
    EXPECT_TRUE(take_values("s3").empty()) << "the signal holds that value still";
    const std::vector<muDS> lost = take_values("s1");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].value, 0.0);
    EXPECT_EQ(lost[0].flags, aBAD);
    e.reset();
    EXPECT_FALSE(consumer(ms()));
}
