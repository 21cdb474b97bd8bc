// The master against the stack's own outstation, in process: link start,
// polls, the SELECT and OPERATE echo, and secure authentication end to end
// with the same update key on both ends and with different ones. Timers run
// on the moved clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnplib/master.h"
#include "dnplib/outstation.h"
#include "dnplib/security.h"
#include "dnplib/station.h"
#include "tests/dnplib/dnp_hand_master.h"
#include "tests/dnplib/dnp_master_bench.h"

using dnp::AppHeader;
using dnp::MasterSecurity;
using dnp::Outstation;
using dnp::OutstationSecurity;
using dnp::SecureAuthentication;
using dnp::Station;
using dnp_test::MasterAndOutstation;

namespace {

constexpr const char* KEY = dnp_test::KEY;

// The application layer of a frame of one segment: after the 10 header
// octets and the transport octet, without the block CRCs.
std::string application(const std::string& frame) {
    const std::vector<uint8_t> f = tm_test::bytes(frame);
    std::vector<uint8_t> out;
    for (size_t at = 10, block = 0; at + 2 < f.size(); ++block) {
        const size_t n = std::min<size_t>(16, f.size() - at - 2);
        out.insert(out.end(), f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
        at += n + 2;
    }
    return tm_test::hex(std::vector<uint8_t>(out.begin() + 1, out.end()));
}

// The function codes of the application layers in dialogue[from ...].
std::vector<int> functions(const std::vector<std::string>& dialogue, size_t from = 0) {
    std::vector<int> out;
    for (size_t i = from; i < dialogue.size(); ++i) {
        const std::vector<uint8_t> f = tm_test::bytes(dialogue[i]);
        if (f.size() > 12) out.push_back(f[12]);
    }
    return out;
}

TEST(DnpMasterWithOutstation, LinkStartAndPolls) {
    MasterAndOutstation p(nullptr, nullptr);
    EXPECT_EQ(p.turn(), 1);
    EXPECT_EQ(p.dialogue, (std::vector<std::string>{dnp_test::RLS_10, dnp_test::LINK_STATUS_10}));
    p.turn();
    EXPECT_EQ(p.dialogue.back(), dnp_test::ACK_10);
    EXPECT_EQ(p.bench.master->getStat(dnp_test::STATION_A, Station::TX_READ_REQUESTS), 0u);

    p.bench.events.clear();
    p.turn();
    EXPECT_EQ(p.dialogue[4], dnp_test::INTEGRITY_5);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
    EXPECT_EQ(p.osStat(Outstation::RX_CLASS_0_POLL), 1u);
    EXPECT_EQ(p.stat(Station::COMMUNICATION), 1u);
    // The outstation's three fixed inputs, all off: two online, one not.
    ASSERT_EQ(p.bench.events.objects.size(), 3u);
    const uint8_t flags[] = {0x01, 0x01, 0x00};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.bench.events.objects[i].index, i);
        EXPECT_EQ(p.bench.events.objects[i].value, 0.0);
        EXPECT_EQ(p.bench.events.objects[i].flags, flags[i]);
    }

    p.turn();
    EXPECT_EQ(application(p.dialogue[6]), "C6 01 3C 02 06 3C 03 06 3C 04 06");
    EXPECT_EQ(application(p.dialogue[7]), "C6 81 00 00");
    EXPECT_EQ(p.osStat(Outstation::TX_NULL_RESPONSE), 1u);
    EXPECT_EQ(p.stat(Station::TX_EVENT_POLLS), 1u);
    EXPECT_EQ(p.stat(Station::RX_RESPONSES), 2u);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
}

TEST(DnpMasterWithOutstation, SelectAndOperateAreEchoed) {
    MasterAndOutstation p(nullptr, nullptr);
    p.startLink();
    p.turn();
    const size_t from = p.dialogue.size();
    p.bench.master->control(
        AppHeader::SELECT,
        dnp::ControlOutputRelayBlock(
            dnp::ControlOutputRelayBlock::CLOSE | dnp::ControlOutputRelayBlock::PULSE_ON, 300, 500, 0, 0));
    p.pump();
    EXPECT_EQ(functions(p.dialogue, from), (std::vector<int>{3, 129, 4, 129}));
    EXPECT_EQ(application(p.dialogue[from]), "C6 03 0C 01 27 01 2C 01 41 01 F4 01 00 00 00 00 00 00 00");
    EXPECT_EQ(application(p.dialogue[from + 2]), "C7 04 0C 01 27 01 2C 01 41 01 F4 01 00 00 00 00 00 00 00");
    EXPECT_EQ(p.osStat(Outstation::RX_SELECT), 1u);
    EXPECT_EQ(p.osStat(Outstation::RX_OPERATE), 1u);
    EXPECT_EQ(p.stat(Station::RX_BAD_SELECT_RESP), 0u);
    EXPECT_EQ(p.stat(Station::RX_BAD_OPERATE_RESP), 0u);
    EXPECT_EQ(p.bench.state(), Station::IDLE);

    // An analog output the same way.
    const size_t at = p.dialogue.size();
    p.bench.master->outputFloat(AppHeader::SELECT, dnp::AnalogOutputCommandFloat(-12.5, 2));
    p.pump();
    EXPECT_EQ(functions(p.dialogue, at), (std::vector<int>{3, 129, 4, 129}));
    EXPECT_EQ(application(p.dialogue[at + 2]), "C9 04 29 03 17 01 02 00 00 48 C1 00");
    EXPECT_EQ(p.stat(Station::TX_SELECTS), 2u);
    EXPECT_EQ(p.stat(Station::TX_OPERATES), 2u);

    // This outstation takes no direct operate: its answer is no echo.
    const size_t direct = p.dialogue.size();
    p.bench.master->outputInt16(AppHeader::DIRECT_OPERATE, dnp::AnalogOutputCommandInt16(5, 2));
    p.pump();
    EXPECT_EQ(functions(p.dialogue, direct), (std::vector<int>{5, 129}));
    EXPECT_EQ(p.stat(Station::RX_BAD_OPERATE_RESP), 1u);
    EXPECT_EQ(p.stat(Station::RX_IIN_FUNC_UNKNWN), 1u);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
}

// The master's security state over time, as the program saw it.
std::vector<uint32_t> securityStates(const dnp_test::Events& events) {
    std::vector<uint32_t> out;
    for (const auto& pt : events.points)
        if (pt.pointType == SecureAuthentication::POINT_TYPE + 1 && pt.index == SecureAuthentication::STATE)
            out.push_back(pt.value);
    return out;
}

// Both ends with the key, the link up and the keys changed.
struct Authenticated : MasterAndOutstation {
    Authenticated() : MasterAndOutstation(KEY, KEY) {
        startLink();
        bench.master->enableSecureAuthentication(dnp_test::STATION_A, true);
        pump();
    }
};

TEST(DnpMasterWithOutstation, KeyStatusRequestKeyChangeAndConfirmation) {
    Authenticated p;
    // READ g120v4, its key status, WRITE g120v6, the confirming key status.
    EXPECT_EQ(functions(p.dialogue, 4), (std::vector<int>{1, 129, 2, 129}));
    EXPECT_EQ(application(p.dialogue[4]), "C5 01 78 04 07 01 05");
    EXPECT_TRUE(dnp_test::matches(application(p.dialogue[5]),
                                  "C5 81 00 00 78 05 5B 01 0E 00 01 00 00 05 01 02 xx xx xx xx xx xx xx xx"))
        << p.dialogue[5];
    EXPECT_EQ(application(p.dialogue[6]).substr(0, 30), "C6 02 78 06 5B 01 3C 00 01 00 ");
    EXPECT_TRUE(dnp_test::matches(application(p.dialogue[7]),
                                  "C6 81 00 00 78 05 5B 01 0E 00 02 00 00 05 01 01 xx xx xx xx xx xx xx xx"))
        << p.dialogue[7];
    EXPECT_EQ(p.bench.master->curStationSecurityState(), SecureAuthentication::MASTER_IDLE);
    EXPECT_EQ(securityStates(p.bench.events),
              (std::vector<uint32_t>{SecureAuthentication::MASTER_WAIT_FOR_KEY_STATUS,
                                     SecureAuthentication::MASTER_WAIT_FOR_KEY_CONFIRMATION,
                                     SecureAuthentication::MASTER_IDLE}));
    EXPECT_EQ(p.secStat(MasterSecurity::TX_KEY_STATUS_REQUESTS), 1u);
    EXPECT_EQ(p.secStat(MasterSecurity::TX_KEY_CHANGE_MSGS), 1u);
    EXPECT_EQ(p.secStat(MasterSecurity::RX_KEY_STATUS_NOT_OK), 1u);
    EXPECT_EQ(p.secStat(MasterSecurity::RX_KEY_STATUS_OK), 1u);
    EXPECT_EQ(p.osSecStat(OutstationSecurity::RX_VALID_KEY_CHANGE), 1u);
    EXPECT_EQ(p.osSecStat(OutstationSecurity::KEY_STATUS), 1u);
    EXPECT_EQ(p.peer.outstation.getSecAuthState(), SecureAuthentication::OUTSTATION_IDLE);
    // The outstation took the new session keys.
    EXPECT_EQ(p.peer.outstation.secAuth().sessionKey1.size(), 16u);
    EXPECT_EQ(p.peer.outstation.secAuth().sessionKey2.size(), 16u);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
    EXPECT_EQ(p.bench.timers.left(dnp::TIMER_CHALLENGE), dnp::CHALLENGE_PERIOD_MS);
    EXPECT_EQ(p.bench.timers.left(dnp::TIMER_KEY_CHANGE), dnp::KEY_CHANGE_PERIOD_MS);
    // The key is in no line.
    for (const auto* lines : {&p.bench.events.infos, &p.bench.events.errors})
        for (const std::string& l : *lines) EXPECT_EQ(l.find("UpdateKey"), std::string::npos) << l;
}

TEST(DnpMasterWithOutstation, ChallengesBothWays) {
    Authenticated p;
    p.bench.events.clear();
    const uint32_t responses = p.stat(Station::RX_RESPONSES);
    const size_t from = p.dialogue.size();
    p.turn();
    // The outstation challenges the first request after the key change,
    // the master the first response: poll, challenge (131), reply (33), the
    // held response, challenge (32), reply (129).
    EXPECT_EQ(functions(p.dialogue, from), (std::vector<int>{1, 131, 33, 129, 32, 129}));
    EXPECT_TRUE(dnp_test::matches(application(p.dialogue[from + 1]),
                                  "C7 83 00 00 78 01 5B 01 0A 00 01 00 00 05 02 02 xx xx xx xx"))
        << p.dialogue[from + 1];
    EXPECT_TRUE(dnp_test::matches(application(p.dialogue[from + 4]),
                                  "C7 20 78 01 5B 01 0A 00 01 00 00 05 02 02 xx xx xx xx"))
        << p.dialogue[from + 4];
    // The held response was processed once, after the reply.
    EXPECT_EQ(p.bench.events.objects.size(), 3u);
    EXPECT_EQ(p.secStat(SecureAuthentication::RX_CHALLENGE_MSG), 1u);
    EXPECT_EQ(p.secStat(SecureAuthentication::TX_AUTH_RESPONSE), 1u);
    EXPECT_EQ(p.secStat(SecureAuthentication::TX_CHALLENGE_MSG), 1u);
    EXPECT_EQ(p.secStat(SecureAuthentication::RX_VALID_AUTH_RESP), 1u);
    EXPECT_EQ(p.osSecStat(SecureAuthentication::RX_VALID_AUTH_RESP), 1u);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
    EXPECT_EQ(p.stat(Station::RX_RESPONSES), responses + 1);
    EXPECT_EQ(p.bench.master->curStationSecurityState(), SecureAuthentication::MASTER_IDLE);

    // A SELECT is challenged by the outstation, the master replies, and the
    // echo leads to the OPERATE, challenged in turn.
    const size_t at = p.dialogue.size();
    p.bench.master->control(AppHeader::SELECT,
                            dnp::ControlOutputRelayBlock(dnp::ControlOutputRelayBlock::LATCH_ON, 5, 0, 0, 0));
    p.pump();
    EXPECT_EQ(functions(p.dialogue, at), (std::vector<int>{3, 131, 33, 129, 4, 131, 33, 129}));
    EXPECT_EQ(p.secStat(SecureAuthentication::TX_AUTH_RESPONSE), 3u);
    EXPECT_EQ(p.osSecStat(SecureAuthentication::RX_VALID_AUTH_RESP), 3u);
    EXPECT_EQ(p.osStat(Outstation::RX_SELECT), 1u);
    EXPECT_EQ(p.osStat(Outstation::RX_OPERATE), 1u);
    EXPECT_EQ(p.stat(Station::RX_BAD_SELECT_RESP), 0u);
    EXPECT_EQ(p.stat(Station::RX_BAD_OPERATE_RESP), 0u);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
    // The reply's MAC covers the challenge and the challenged SELECT.
    const std::vector<uint8_t> mac = dnp_test::opensslMac(dnp_test::cat(
        tm_test::bytes(application(p.dialogue[at + 1])), tm_test::bytes(application(p.dialogue[at]))));
    EXPECT_EQ(application(p.dialogue[at + 2]).substr(36), tm_test::hex(mac));
}

TEST(DnpMasterWithOutstation, PeriodicChallengeAfterTwentyMinutes) {
    Authenticated p;
    p.turn();
    const uint32_t valid = p.secStat(SecureAuthentication::RX_VALID_AUTH_RESP);
    const size_t from = p.dialogue.size();
    p.elapse(dnp::CHALLENGE_PERIOD_MS - 1);
    EXPECT_EQ(p.secStat(SecureAuthentication::CHALLENGE_TIMEOUT), 0u);
    p.elapse(1);
    EXPECT_EQ(p.secStat(SecureAuthentication::CHALLENGE_TIMEOUT), 1u);
    EXPECT_EQ(functions(p.dialogue, from), (std::vector<int>{32, 129}));
    EXPECT_TRUE(dnp_test::matches(application(p.dialogue[from]),
                                  "C7 20 78 01 5B 01 0A 00 02 00 00 05 02 03 xx xx xx xx"))
        << p.dialogue[from];
    EXPECT_EQ(p.secStat(SecureAuthentication::RX_VALID_AUTH_RESP), valid + 1);
    EXPECT_EQ(p.bench.master->curStationSecurityState(), SecureAuthentication::MASTER_IDLE);
    EXPECT_EQ(p.bench.timers.left(dnp::TIMER_CHALLENGE), dnp::CHALLENGE_PERIOD_MS);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
    // Polls go on as before.
    const size_t poll = p.dialogue.size();
    p.turn();
    EXPECT_EQ(functions(p.dialogue, poll), (std::vector<int>{1, 129}));
}

TEST(DnpMasterWithOutstation, DifferentKeysNeverReachIdle) {
    MasterAndOutstation p("WrongUpdateKey-99", KEY);
    p.startLink();
    p.bench.master->enableSecureAuthentication(dnp_test::STATION_A, true);
    // The master goes round key status request and key change as long as
    // the outstation answers.
    EXPECT_EQ(p.pump(6), 6);
    EXPECT_GE(p.osSecStat(OutstationSecurity::RX_INVALID_KEY_CHANGE), 2u);
    EXPECT_EQ(p.osSecStat(OutstationSecurity::RX_VALID_KEY_CHANGE), 0u);
    EXPECT_EQ(p.osSecStat(OutstationSecurity::KEY_STATUS), SecureAuthentication::KEY_AUTH_FAIL);
    EXPECT_EQ(p.peer.outstation.getSecAuthState(), SecureAuthentication::OUTSTATION_WAIT_FOR_KEY_CHANGE);
    std::vector<uint32_t> states = securityStates(p.bench.events);
    ASSERT_GE(states.size(), 4u);
    for (size_t i = 0; i < states.size(); ++i)
        EXPECT_EQ(states[i], i % 2 ? SecureAuthentication::MASTER_WAIT_FOR_KEY_CONFIRMATION
                                   : SecureAuthentication::MASTER_WAIT_FOR_KEY_STATUS)
            << i;
    EXPECT_GE(p.secStat(MasterSecurity::TX_KEY_CHANGE_MSGS), 2u);
    EXPECT_EQ(p.secStat(MasterSecurity::RX_KEY_STATUS_OK), 0u);
    EXPECT_EQ(p.bench.state(), Station::IDLE);
}

}  // namespace
