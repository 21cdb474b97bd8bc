// The outstation answering a master that the test plays with messages built
// by hand: link frames written with golden/dnp_crc.py, MACs with
// golden/dnp_sa_mac.py, and where the outstation's answers hold random
// octets, MACs and key wraps from OpenSSL's own HMAC and AES key wrap.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dnplib/outstation.h"
#include "tests/dnplib/dnp_hand_master.h"
#include "tests/dnplib/dnp_outstation_peer.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/dnplib/dnp_test_support.h"
#include "tests/dnplib/dnp_tshark.h"
#include "tests/support/tm_test_clock.h"

using dnp::Bytes;
using dnp::Outstation;
using dnp_test::Bench;
using dnp_test::cat;
using dnp_test::hex;
using dnp_test::hexFrames;
using dnp_test::KEY;
using dnp_test::MASTER_ADDR;
using dnp_test::matches;
using dnp_test::opensslMac;
using dnp_test::OS_ADDR;
using dnp_test::q;
using dnp_test::USER;

namespace {

TEST(DnpOutstation, AnswersRequestsAsGoldenFrames) {
    struct Row {
        const char* name;
        uint16_t iin;  // the outstation's own IIN bits beforehand
        const char* request;
        std::vector<std::string> answers;
        std::vector<std::pair<int, uint32_t>> stats;
        const char* warning;
    };
    const Row rows[] = {
        {"class 0 poll",
         0,
         "05 64 0B C4 0A 00 01 00 AC D1 C0 C5 01 3C 01 06 E1 FF",
         {"05 64 12 44 01 00 0A 00 73 C7 C0 C5 81 00 00 01 02 00 00 02 01 01 00 F5 64"},
         {{Outstation::RX_READ, 1}, {Outstation::RX_CLASS_0_POLL, 1}, {Outstation::TX_RESPONSE, 1}},
         nullptr},
        {"event poll",
         0,
         "05 64 0B C4 0A 00 01 00 AC D1 C0 C6 01 3C 02 06 40 2A",
         {"05 64 0A 44 01 00 0A 00 6E 25 C0 C6 81 00 00 1E FC"},
         {{Outstation::RX_CLASS_1_POLL, 1}, {Outstation::TX_NULL_RESPONSE, 1}, {Outstation::TX_RESPONSE, 1}},
         nullptr},
        {"the restart bit rides on every response",
         0x0080,
         "05 64 0B C4 0A 00 01 00 AC D1 C0 C6 01 3C 02 06 40 2A",
         {"05 64 0A 44 01 00 0A 00 6E 25 C0 C6 81 80 00 31 E7"},
         {{Outstation::TX_NULL_RESPONSE, 1}},
         nullptr},
        {"select of a CROB is echoed",
         0,
         "05 64 18 C4 0A 00 01 00 3D 3A C0 C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 92 35 00 00 00 FF FF",
         {"05 64 1A 44 01 00 0A 00 AF 5D C0 C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 BB 9D 00 00 00 00 "
          "00 FF "
          "FF"},
         {{Outstation::RX_SELECT, 1}, {Outstation::TX_SELECT_RESP, 1}, {Outstation::TX_RESPONSE, 0}},
         nullptr},
        {"operate is echoed",
         0,
         "05 64 18 C4 0A 00 01 00 3D 3A C0 C3 04 0C 01 17 01 07 41 01 E8 03 00 00 00 00 5B 78 00 00 00 FF FF",
         {"05 64 1A 44 01 00 0A 00 AF 5D C0 C3 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 A2 68 00 00 00 00 "
          "00 FF "
          "FF"},
         {{Outstation::RX_OPERATE, 1}, {Outstation::TX_OPERATE_RESP, 1}},
         nullptr},
        {"direct operate is a function unknown",
         0,
         "05 64 18 C4 0A 00 01 00 3D 3A C0 C8 05 0C 01 17 01 07 41 01 E8 03 00 00 00 00 C8 53 00 00 00 FF FF",
         {"05 64 0A 44 01 00 0A 00 6E 25 C0 C8 81 00 01 ED 2B"},
         {{Outstation::TX_FUNCTION_UNKNOWN, 1}, {Outstation::TX_RESPONSE, 1}},
         nullptr},
        {"delay measurement is a function unknown",
         0,
         "05 64 08 C4 0A 00 01 00 FC 42 C0 CD 17 D2 54",
         {"05 64 0A 44 01 00 0A 00 6E 25 C0 CD 81 00 01 2E 35"},
         {{Outstation::TX_FUNCTION_UNKNOWN, 1}},
         nullptr},
        {"write of g80v1 7-7 clears the restart bit, unanswered",
         0x0080,
         "05 64 0E C4 0A 00 01 00 25 29 C0 C9 02 50 01 00 07 07 00 AE EF",
         {},
         {{Outstation::RX_WRITE, 1}, {Outstation::INTERNAL_INDICATIONS, 0}, {Outstation::TX_RESPONSE, 0}},
         nullptr},
        {"write of g80v1 with another range is a parameter error",
         0x0080,
         "05 64 0E C4 0A 00 01 00 25 29 C0 CE 02 50 01 00 00 07 00 F8 C1",
         {"05 64 0A 44 01 00 0A 00 6E 25 C0 CE 81 80 04 66 CB"},
         {{Outstation::TX_PARAMETER_ERROR, 1}, {Outstation::INTERNAL_INDICATIONS, 0x80}},
         nullptr},
        {"confirm with SEQ 0 right after construction",
         0,
         "05 64 08 C4 0A 00 01 00 FC 42 C0 C0 00 33 96",
         {},
         {{Outstation::RX_CONFIRM, 1}, {Outstation::RX_BAD_CONFIRM_SEQ_NUM, 0}},
         nullptr},
        {"group 120 object with octets after it",
         0,
         "05 64 0E C4 0A 00 01 00 25 29 C0 CA 01 78 04 07 01 05 FF 54 7A",
         {"05 64 0A 44 01 00 0A 00 6E 25 C0 CA 81 00 04 62 0C"},
         {{Outstation::TX_PARAMETER_ERROR, 1}, {Outstation::TX_RESPONSE, 1}},
         "Format not expected"},
        {"read whose objects are cut short",
         0,
         "05 64 0D C4 0A 00 01 00 75 BA C0 CB 01 1E 02 00 00 05 1D 62",
         {"05 64 0A 44 01 00 0A 00 6E 25 C0 CB 81 00 04 8A CE"},
         {{Outstation::RX_UNPARSABLE_DATA, 1}, {Outstation::TX_PARAMETER_ERROR, 1}},
         "Caught exception line# "},
        {"a request from another master",
         0,
         "05 64 0B C4 0A 00 02 00 07 61 C0 C6 01 3C 02 06 40 2A",
         {},
         {{dnp::Transport::RX_UNAUTH_SEG, 1}, {Outstation::RX_READ, 0}},
         nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::moved_clock clock;
        dnp_test::OutstationPeer peer(OS_ADDR, MASTER_ADDR, USER, KEY);
        peer.outstation.setInternalIndications(r.iin);
        EXPECT_EQ(hexFrames(peer.receive(tm_test::bytes(r.request))), r.answers);
        for (const auto& s : r.stats) EXPECT_EQ(peer.outstation.getStat(s.first), s.second) << s.first;
        if (r.warning) {
            EXPECT_TRUE(peer.events.error(r.warning));
        }
        EXPECT_EQ(peer.outstation.getState(), Outstation::IDLE);
    }
}

TEST(DnpOutstation, TakesFramesInAnySplit) {
    tm_test::moved_clock clock;
    const std::vector<uint8_t> poll = tm_test::bytes("05 64 0B C4 0A 00 01 00 AC D1 C0 C5 01 3C 01 06 E1 FF");
    const std::string answer = "05 64 12 44 01 00 0A 00 73 C7 C0 C5 81 00 00 01 02 00 00 02 01 01 00 F5 64";
    dnp_test::OutstationPeer peer(OS_ADDR, MASTER_ADDR, USER, KEY);
    for (size_t i = 0; i + 1 < poll.size(); ++i)
        EXPECT_TRUE(peer.receive(std::vector<uint8_t>{poll[i]}).empty()) << i;
    EXPECT_EQ(hexFrames(peer.receive(std::vector<uint8_t>{poll.back()})), std::vector<std::string>{answer});
    // Two requests in one read, behind line noise.
    std::vector<uint8_t> two = {0x00, 0x05, 0xFF};
    two.insert(two.end(), poll.begin(), poll.end());
    two.insert(two.end(), poll.begin(), poll.end());
    EXPECT_EQ(hexFrames(peer.receive(two)), (std::vector<std::string>{answer, answer}));
    EXPECT_EQ(peer.outstation.getStat(Outstation::RX_CLASS_0_POLL), 3u);
}

TEST(DnpOutstation, SecureAuthenticationWithAHandBuiltMaster) {
    Bench b;
    EXPECT_EQ(b.peer.outstation.getSecAuthState(), dnp::SecureAuthentication::OUTSTATION_WAIT_FOR_KEY_CHANGE);
    EXPECT_EQ(b.secStat(dnp::OutstationSecurity::KEY_STATUS), 2u);
    // Before any key change a critical request is served as it is.
    EXPECT_EQ(b.one("C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00"),
              "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");

    b.changeKeys();
    EXPECT_EQ(b.peer.outstation.getSecAuthState(), dnp::SecureAuthentication::OUTSTATION_IDLE);
    EXPECT_EQ(b.secStat(dnp::OutstationSecurity::RX_VALID_KEY_CHANGE), 1u);
    EXPECT_EQ(b.secStat(dnp::OutstationSecurity::KEY_STATUS), 1u);
    EXPECT_EQ(b.secStat(dnp::OutstationSecurity::KEY_CHANGE_SEQ_NUM), 2u);
    EXPECT_EQ(hex(b.peer.outstation.secAuth().sessionKey1),
              "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(hex(b.peer.outstation.secAuth().sessionKey2),
              "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");

    // A critical request is held and challenged.
    const std::string select = "C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00";
    const std::string challenge = b.one(select);
    ASSERT_TRUE(matches(challenge, "C7 83 00 00 78 01 5B 01 0A 00 01 00 00 05 02 02 xx xx xx xx"))
        << challenge;
    EXPECT_EQ(b.peer.outstation.getSecAuthState(), dnp::SecureAuthentication::OUTSTATION_WAIT_FOR_RESPONSE);
    EXPECT_EQ(b.stat(Outstation::TX_SELECT_RESP), 1u);
    EXPECT_EQ(b.peer.timers.left(dnp::TIMER_RESPONSE), 2000);

    // The reply: the MAC over the challenge message and the held request.
    const std::vector<uint8_t> mac = opensslMac(cat(tm_test::bytes(challenge), tm_test::bytes(select)));
    EXPECT_EQ(b.one("C7 21 78 02 5B 01 0C 00 01 00 00 05 " + tm_test::hex(mac)),
              "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
    EXPECT_EQ(b.stat(Outstation::TX_SELECT_RESP), 2u);
    EXPECT_EQ(b.secStat(dnp::SecureAuthentication::RX_VALID_AUTH_RESP), 1u);
    EXPECT_EQ(b.peer.outstation.getSecAuthState(), dnp::SecureAuthentication::OUTSTATION_IDLE);
    // Non-critical requests pass now.
    EXPECT_EQ(b.one("C8 01 3C 02 06"), "C8 81 00 00");

    // Once more, so that the echo is the outstation's last response: the
    // master's challenge of it and the reply are golden frames, the MAC
    // from golden/dnp_sa_mac.py.
    const std::string challenge2 = b.one(select);
    ASSERT_TRUE(matches(challenge2, "C7 83 00 00 78 01 5B 01 0A 00 02 00 00 05 02 02 xx xx xx xx"))
        << challenge2;
    const std::vector<uint8_t> mac2 = opensslMac(cat(tm_test::bytes(challenge2), tm_test::bytes(select)));
    EXPECT_EQ(b.one("C7 21 78 02 5B 01 0C 00 02 00 00 05 " + tm_test::hex(mac2)),
              "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
    EXPECT_EQ(
        hexFrames(b.peer.receive(tm_test::bytes("05 64 18 C4 0A 00 01 00 3D 3A C0 C4 20 78 01 5B 01 0A 00 07 "
                                                "00 00 05 02 02 DE 09 F0 AD BE EF 80 2C"))),
        std::vector<std::string>{"05 64 1C 44 01 00 0A 00 76 36 C0 C4 81 00 00 78 02 5B 01 0C 00 07 00 00 "
                                 "05 4F 0A AA 6C B2 90 4F 24 19 BE 90 06"});
    EXPECT_EQ(b.secStat(dnp::SecureAuthentication::TX_AUTH_RESPONSE), 1u);

    // Aggressive mode is not taken: a critical request that carries its own
    // MAC object is challenged like any other.
    const std::string aggressive =
        "C9 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00 78 03 5B 01 0C 00 03 00 "
        "00 05 01 02 03 04 05 06 07 08";
    const std::string challenge3 = b.one(aggressive);
    EXPECT_TRUE(matches(challenge3, "C9 83 00 00 78 01 5B 01 0A 00 03 00 00 05 02 02 xx xx xx xx"))
        << challenge3;
    EXPECT_EQ(b.stat(Outstation::TX_SELECT_RESP), 3u);
    // A reply whose MAC is wrong drops the request.
    EXPECT_TRUE(b.exchange("C9 21 78 02 5B 01 0C 00 03 00 00 05 01 02 03 04 05 06 07 08").empty());
    EXPECT_EQ(b.stat(Outstation::TX_SELECT_RESP), 3u);
    EXPECT_EQ(b.secStat(dnp::SecureAuthentication::RX_INVALID_AUTH_RESP), 1u);
    EXPECT_TRUE(b.peer.events.error("hmacs don't match:"));
    EXPECT_TRUE(b.peer.events.error("Last: 01 02 03 04 05 06 07 08 "));
    // The key is in no line.
    for (const auto* lines : {&b.peer.events.infos, &b.peer.events.errors})
        for (const std::string& l : *lines) EXPECT_EQ(l.find("UpdateKey"), std::string::npos) << l;
}

TEST(DnpOutstation, ChallengeAndSessionKeyTimersOnTheMovedClock) {
    Bench b;
    b.changeKeys();
    EXPECT_EQ(b.peer.timers.left(dnp::TIMER_SESSION_KEY), dnp::SESSION_KEY_PERIOD_MS);
    EXPECT_EQ(b.peer.timers.left(dnp::TIMER_CHALLENGE), dnp::CHALLENGE_PERIOD_MS);
    // The challenge sent for a request, unanswered: its response timer
    // drops the request once.
    const std::string challenge = b.one("C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
    ASSERT_EQ(challenge.substr(0, 5), "C7 83");
    b.clock.advance_ms(1999);
    EXPECT_TRUE(b.peer.expire().empty());
    b.clock.advance_ms(1);
    EXPECT_EQ(b.peer.expire(), std::vector<int>{dnp::TIMER_RESPONSE});
    EXPECT_EQ(b.peer.outstation.getSecAuthState(), dnp::SecureAuthentication::OUTSTATION_IDLE);
    EXPECT_EQ(b.secStat(dnp::SecureAuthentication::RESPONSE_TIMEOUT), 1u);
    b.clock.advance_ms(60000);
    EXPECT_TRUE(b.peer.expire().empty());
    // A late reply is unexpected and serves nothing.
    const std::vector<uint8_t> mac = opensslMac(cat(
        tm_test::bytes(challenge), tm_test::bytes("C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00")));
    EXPECT_TRUE(b.exchange("C7 21 78 02 5B 01 0C 00 01 00 00 05 " + tm_test::hex(mac)).empty());
    EXPECT_EQ(b.secStat(dnp::SecureAuthentication::UNEXPECTED_RESPONSE), 1u);
    EXPECT_EQ(b.stat(Outstation::TX_SELECT_RESP), 0u);

    // 15 min after the key change: the session key timer, which the idle
    // state does not act on; at 20 min the periodic challenge.
    b.clock.advance_ms(dnp::SESSION_KEY_PERIOD_MS - 62000);
    EXPECT_EQ(b.peer.expire(), std::vector<int>{dnp::TIMER_SESSION_KEY});
    EXPECT_EQ(b.secStat(dnp::OutstationSecurity::SESSION_KEY_TIMEOUTS), 1u);
    EXPECT_EQ(b.secStat(dnp::OutstationSecurity::KEY_STATUS), 1u);
    b.clock.advance_ms(dnp::CHALLENGE_PERIOD_MS - dnp::SESSION_KEY_PERIOD_MS);
    EXPECT_EQ(b.peer.expire(), std::vector<int>{dnp::TIMER_CHALLENGE});
    ASSERT_EQ(b.peer.wire.frames.size(), 1u);
    b.master.rxData(b.peer.wire.frames[0].data(), b.peer.wire.frames[0].size());
    b.peer.wire.take();
    EXPECT_TRUE(matches(hex(b.master.processed.back()),
                        "C7 83 00 00 78 01 5B 01 0A 00 02 00 00 05 02 03 xx xx xx xx"))
        << hex(b.master.processed.back());
    // A periodic challenge is answered over the challenge alone.
    const std::vector<uint8_t> mac3 = opensslMac(tm_test::bytes(hex(b.master.processed.back())));
    EXPECT_TRUE(b.exchange("C7 21 78 02 5B 01 0C 00 02 00 00 05 " + tm_test::hex(mac3)).empty());
    EXPECT_EQ(b.secStat(dnp::SecureAuthentication::RX_VALID_AUTH_RESP), 1u);
    EXPECT_EQ(b.peer.outstation.getSecAuthState(), dnp::SecureAuthentication::OUTSTATION_IDLE);
}

TEST(DnpOutstation, WithoutAKeySecureAuthenticationStaysOff) {
    for (const char* key : {static_cast<const char*>(nullptr), "", "fifteen-chars!!"}) {
        SCOPED_TRACE(key ? key : "(null)");
        Bench b(key);
        EXPECT_EQ(b.peer.outstation.getSecAuthState(), dnp::SecureAuthentication::INIT);
        EXPECT_EQ(b.secStat(dnp::SecureAuthentication::STATE), 0u);
        int warnings = 0;
        for (const std::string& e : b.peer.events.errors)
            warnings += e.find("No update key") != std::string::npos;
        EXPECT_EQ(warnings, 1);
        // Plain DNP3: every request is served, a challenge goes unanswered.
        EXPECT_EQ(b.one("C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00"),
                  "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
        EXPECT_TRUE(b.exchange("C4 20 78 01 5B 01 0A 00 07 00 00 05 02 02 DE AD BE EF").empty());
        EXPECT_TRUE(b.exchange("C1 01 78 04 07 01 05").empty());
        EXPECT_EQ(b.secStat(dnp::SecureAuthentication::RX_CRITICAL_ASDU), 0u);
    }
}

TEST(DnpOutstation, TsharkReadsTheAnswers) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    Bench b;
    std::vector<std::string> frames;
    auto keep = [&](const std::string& request) {
        b.exchange(request);
        for (const auto& f : b.frames) frames.push_back(tm_test::hex(f));
    };
    keep("C5 01 3C 01 06");
    keep("C6 01 3C 02 06");
    keep("C1 01 78 04 07 01 05");
    keep("C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
    keep("C8 05 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
    // This stack's group 120 fields are its own: only function codes and
    // object headers are compared.
    const std::vector<std::string> lines = dnp_test::tsharkFields(
        frames, {"dnp3.al.func", "dnp3.al.obj", "dnp3.al.objq.prefix", "dnp3.al.objq.range"});
    EXPECT_EQ(lines, (std::vector<std::string>{"129|0x0102|0|0", "129|||", "129|0x7805|5|11",
                                               "129|0x0c01|1|7", "129|||"}));
}

}  // namespace
