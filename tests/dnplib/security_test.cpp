// Secure authentication in both roles: the state tables row by row, the MAC
// against golden values from golden/dnp_sa_mac.py and OpenSSL's HMAC, the
// key change sizes and checks against OpenSSL's AES key wrap, one row per
// reject rule, the timers on the moved clock, and the master role (on a
// stand-in of the master's request side) against the stack's outstation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dnplib/auth_object.h"
#include "dnplib/outstation.h"
#include "dnplib/random.h"
#include "dnplib/security.h"
#include "tests/dnplib/dnp_hand_master.h"
#include "tests/dnplib/dnp_outstation_peer.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_clock.h"

using dnp::Bytes;
using dnp::MasterSecurity;
using dnp::OutstationSecurity;
using dnp::SecureAuthentication;
using dnp_test::Bench;
using dnp_test::cat;
using dnp_test::hex;
using dnp_test::KEY;
using dnp_test::MASTER_ADDR;
using dnp_test::matches;
using dnp_test::opensslMac;
using dnp_test::opensslWrap;
using dnp_test::OS_ADDR;
using dnp_test::q;
using dnp_test::USER;
using tm_test::bytes;

namespace {

typedef SecureAuthentication SA;

std::string u24(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02X %02X %02X", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF);
    return b;
}
std::string u16(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X %02X", v & 0xFF, v >> 8 & 0xFF);
    return b;
}

// What the outstation sends the master, built by hand.
const char* const POLL_RESPONSE = "C5 81 00 00 01 02 00 00 02 01 01 00";

std::string keyStatus(uint32_t ksq, uint8_t status, const std::string& data = "01 02 03 04 05 06 07 08") {
    const size_t n = bytes(data).size();
    char s[8];
    std::snprintf(s, sizeof s, "%02X", status);
    return "C5 81 00 00 78 05 5B 01 " + u16(static_cast<uint32_t>(6 + n)) + " " + u24(ksq) + " 05 01 " + s +
           (n ? " " + data : "");
}
std::string outstationChallenge(uint32_t csq, uint8_t reason) {
    char r[8];
    std::snprintf(r, sizeof r, "%02X", reason);
    return "C6 83 00 00 78 01 5B 01 0A 00 " + u24(csq) + " 05 02 " + r + " 11 22 33 44";
}
std::string reply(const std::string& challenge, const std::vector<uint8_t>& mac, uint8_t user = USER) {
    char u[8];
    std::snprintf(u, sizeof u, "%02X", user);
    return "C6 81 00 00 78 02 5B 01 " + u16(static_cast<uint32_t>(4 + mac.size())) + " " +
           challenge.substr(24, 8) + " " + u + (mac.empty() ? "" : " " + tm_test::hex(mac));
}

// The master role on the stand-in, with the outstation played by the test.
struct MasterBench {
    explicit MasterBench(const char* key = KEY)
        : master(MASTER_ADDR, OS_ADDR, USER, &level, &events, &timers, &wire, key) {}

    MasterSecurity& sec() { return master.security; }
    uint32_t stat(int index) { return sec().stats.get(index); }
    bool rx(const std::string& fragment) { return master.receive(q(fragment)); }
    // Requests sent since the last call.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (; mark < master.sent.size(); ++mark) out.push_back(hex(master.sent[mark]));
        return out;
    }
    std::string lastSent() { return master.sent.empty() ? "" : hex(master.sent.back()); }
    bool processed(const std::string& fragment) {
        for (const Bytes& p : master.processed)
            if (hex(p) == fragment) return true;
        return false;
    }
    void expire() {
        for (int id : timers.expired()) master.timeout(id);
    }

    void toKeyStatus() { ASSERT_TRUE(master.enable()); }
    void toKeyConfirmation() {
        toKeyStatus();
        rx(keyStatus(1, SA::KEY_NOT_INIT));
    }
    void toIdle() {
        toKeyConfirmation();
        rx(keyStatus(2, SA::KEY_OK));
    }
    void toQuietIdle() {
        toIdle();
        sec().challengeNext = false;
    }
    // A poll response challenged and held.
    void toWaitForResponse() {
        toIdle();
        rx(POLL_RESPONSE);
    }
    // The reply the outstation would give to the master's last challenge.
    std::string goodReply() {
        const std::string challenge = lastSent();
        return reply(challenge, opensslMac(cat(bytes(challenge), bytes(POLL_RESPONSE))));
    }

    tm_test::moved_clock clock;
    int level = 1;
    dnp_test::Events events;
    dnp_test::ClockTimers timers;
    dnp_test::FrameQueue wire;
    dnp_test::StandInMaster master;
    size_t mark = 0;
};

// As the stack's traces show octets, without the last blank.
std::string lowerHex(const std::vector<uint8_t>& v) {
    std::string s;
    for (uint8_t o : v) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x ", o);
        s += h;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

std::vector<int> functionCodes(const std::vector<std::string>& fragments) {
    std::vector<int> out;
    for (const std::string& f : fragments) out.push_back(bytes(f)[1]);
    return out;
}

TEST(DnpSecurity, StateNamesAndContracts) {
    const char* names[] = {"Init",
                           "Idle",
                           "Idle",
                           "Wait For Response",
                           "Wait For Response",
                           "Wait For Key Status",
                           "Wait For Key Confirmation",
                           "Wait For Key Change"};
    for (int id = 0; id < 8; ++id) EXPECT_STREQ(SA::stateName(id), names[id]) << id;

    MasterBench b;
    EXPECT_DEATH(dnp::MasterSecurity(&b.master, &b.master, true, KEY), "aggressive == false");
    EXPECT_DEATH(dnp::Idle(&b.sec(), 0), "id != 0");
    EXPECT_DEATH(b.sec().initKey(nullptr, 16), "data != NULL");
    EXPECT_DEATH(b.sec().initKey(reinterpret_cast<const uint8_t*>(KEY), 15), "len >= Key::MIN_KEY_SIZE");
    dnp_test::OutstationPeer peer(OS_ADDR, MASTER_ADDR, USER, KEY);
    EXPECT_DEATH(peer.outstation.secAuth().init(), "\"init\"");
    // The stored key: its characters and a zero octet.
    EXPECT_EQ(b.sec().updateKey.size(), 17u);
    EXPECT_EQ(b.sec().updateKey[16], 0);
}

TEST(DnpSecurity, StatisticsTablesOfBothRolesAndTheOutstation) {
    MasterBench b;
    dnp_test::OutstationPeer peer(OS_ADDR, MASTER_ADDR, USER, KEY);
    struct Entry {
        int index;
        const char* name;
        int pointType;
        int initial;
    };
    struct Table {
        const char* name;
        const dnp_test::Events& events;
        int basePointType;
        size_t entries;
        std::vector<Entry> some;
        const char* linePrefix;
    };
    const Table tables[] = {
        {"master role",
         b.events,
         12,
         25,
         {{0, "Not Used", 12, 0},
          {7, "State", 13, 0},
          {18, "Session Error", 12, 0},
          {22, "Rx Key Status Not Ok", 12, 0},
          {24, "Key Change Counter", 13, 0}},
         "MA      1 "},
        {"outstation role",
         peer.events,
         12,
         26,
         {{7, "State", 13, 7},
          {19, "Tx Key Status", 13, 0},
          {24, "Key Status", 12, 2},
          {25, "Key Change Seq Num", 13, 0}},
         "OA     10 "},
        {"outstation",
         peer.events,
         8,
         43,
         {{0, "Tx Fragments", 9, 0},
          {7, "State", 9, 0},
          {9, "Tx Null Repsonse", 9, 0},
          {16, "Tx Time Delay Coasrse", 9, 0},
          {31, "Internal Indications", 8, 0},
          {42, "Tx Function Unknown", 8, 0}},
         "OS     10 "},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        std::vector<dnp_test::Events::Name> entries;
        for (const auto& n : t.events.names)
            if (n.pointType == t.basePointType || n.pointType == t.basePointType + 1) entries.push_back(n);
        ASSERT_EQ(entries.size(), t.entries);
        for (const Entry& e : t.some) {
            EXPECT_EQ(entries[e.index].index, e.index);
            EXPECT_EQ(entries[e.index].name, e.name);
            EXPECT_EQ(entries[e.index].pointType, e.pointType);
            EXPECT_EQ(entries[e.index].initial, e.initial);
        }
    }
    b.master.enable();
    EXPECT_TRUE(b.events.error("MA      1  Warn: Tx Key Status Requests = 1"));
    peer.receive(bytes("05 64 0B C4 0A 00 01 00 AC D1 C0 C6 01 3C 02 06 40 2A"));
    EXPECT_TRUE(peer.events.error("OA     10  Warn: Rx Critical ASDU = 1"));
    EXPECT_TRUE(peer.events.info("OS     10  Info: Tx Null Repsonse = 1"));
}

TEST(DnpSecurity, InitSendsOneKeyStatusRequest) {
    MasterBench b;
    EXPECT_EQ(b.sec().stateId(), SA::INIT);
    EXPECT_TRUE(b.master.enable());
    EXPECT_EQ(b.sent(), std::vector<std::string>{"C5 01 78 04 07 01 05"});
    EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_KEY_STATUS);
    EXPECT_EQ(b.stat(MasterSecurity::TX_KEY_STATUS_REQUESTS), 1u);
    EXPECT_EQ(b.stat(SA::STATE), 5u);
    EXPECT_EQ(b.timers.left(dnp::TIMER_RESPONSE), 2000);
    // The trace names the object header, the key stays out of every line.
    EXPECT_TRUE(b.events.error("Tx Key Status Requests = 1"));
    for (const std::string& l : b.events.infos) EXPECT_EQ(l.find("UpdateKey"), std::string::npos) << l;
}

TEST(DnpSecurity, WithoutAKeyTheMasterStaysOff) {
    for (const char* key : {static_cast<const char*>(nullptr), "", "0123456789abcde"}) {
        SCOPED_TRACE(key ? key : "(null)");
        MasterBench b(key);
        EXPECT_FALSE(b.master.enable());
        EXPECT_EQ(b.sec().stateId(), SA::INIT);
        EXPECT_TRUE(b.sent().empty());
        int warnings = 0;
        for (const std::string& e : b.events.errors) warnings += e.find("No update key") != std::string::npos;
        EXPECT_EQ(warnings, 1);
        // With secure authentication off the master takes responses as they come.
        EXPECT_TRUE(b.rx(POLL_RESPONSE));
    }
}

TEST(DnpSecurity, MasterStateTable) {
    typedef std::function<void(MasterBench&)> Step;
    struct Row {
        const char* name;
        Step setup;
        Step event;
        int next;
        std::vector<int> sent;  // function codes of the requests the event sent
        Step check;
    };
    const auto ok = [](MasterBench&) {};
    const Row rows[] = {
        {"key status OK in Wait For Key Status: key change",
         &MasterBench::toKeyStatus,
         [](MasterBench& b) { b.rx(keyStatus(1, SA::KEY_OK)); },
         SA::MASTER_WAIT_FOR_KEY_CONFIRMATION,
         {2},
         [](MasterBench& b) { EXPECT_EQ(b.stat(MasterSecurity::RX_KEY_STATUS_OK), 1u); }},
        {"key status NOT_INIT in Wait For Key Status: key change all the same",
         &MasterBench::toKeyStatus,
         [](MasterBench& b) { b.rx(keyStatus(1, SA::KEY_NOT_INIT)); },
         SA::MASTER_WAIT_FOR_KEY_CONFIRMATION,
         {2},
         [](MasterBench& b) {
             EXPECT_EQ(b.stat(MasterSecurity::RX_KEY_STATUS_NOT_OK), 1u);
             EXPECT_EQ(b.stat(MasterSecurity::TX_KEY_CHANGE_MSGS), 1u);
         }},
        {"response timer in Wait For Key Status",
         &MasterBench::toKeyStatus,
         [](MasterBench& b) {
             b.clock.advance_ms(2000);
             b.expire();
         },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {1},
         [](MasterBench& b) { EXPECT_EQ(b.stat(SA::RESPONSE_TIMEOUT), 1u); }},
        {"key change timer in Wait For Key Status",
         &MasterBench::toKeyStatus,
         [](MasterBench& b) { b.master.timeout(dnp::TIMER_KEY_CHANGE); },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {1},
         [](MasterBench& b) { EXPECT_EQ(b.stat(MasterSecurity::TX_KEY_CHANGE_TIMEOUT), 1u); }},
        {"challenge in Wait For Key Status: no error message",
         &MasterBench::toKeyStatus,
         [](MasterBench& b) { b.rx(outstationChallenge(1, 2)); },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {},
         [](MasterBench& b) { EXPECT_EQ(b.stat(SA::RX_CHALLENGE_MSG), 1u); }},
        {"challenge timer in Wait For Key Status",
         &MasterBench::toKeyStatus,
         [](MasterBench& b) { b.master.timeout(dnp::TIMER_CHALLENGE); },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {},
         [](MasterBench& b) {
             EXPECT_TRUE(b.events.info("Challenge Timer expiration action not implemented yet"));
         }},
        {"key status OK in Wait For Key Confirmation",
         &MasterBench::toKeyConfirmation,
         [](MasterBench& b) { b.rx(keyStatus(2, SA::KEY_OK)); },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) {
             EXPECT_TRUE(b.sec().challengeNext);
             EXPECT_EQ(b.timers.left(dnp::TIMER_CHALLENGE), dnp::CHALLENGE_PERIOD_MS);
             EXPECT_EQ(b.timers.left(dnp::TIMER_KEY_CHANGE), dnp::KEY_CHANGE_PERIOD_MS);
             EXPECT_EQ(b.stat(MasterSecurity::KEY_CHANGE_COUNTER), 0u);
         }},
        {"key status AUTH_FAIL in Wait For Key Confirmation",
         &MasterBench::toKeyConfirmation,
         [](MasterBench& b) { b.rx(keyStatus(2, SA::KEY_AUTH_FAIL)); },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {1},
         ok},
        {"response timer in Wait For Key Confirmation",
         &MasterBench::toKeyConfirmation,
         [](MasterBench& b) {
             b.clock.advance_ms(2000);
             b.expire();
         },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {1},
         ok},
        {"key change timer in Wait For Key Confirmation",
         &MasterBench::toKeyConfirmation,
         [](MasterBench& b) { b.master.timeout(dnp::TIMER_KEY_CHANGE); },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {1},
         ok},
        {"challenge in Wait For Key Confirmation",
         &MasterBench::toKeyConfirmation,
         [](MasterBench& b) { b.rx(outstationChallenge(1, 2)); },
         SA::MASTER_WAIT_FOR_KEY_CONFIRMATION,
         {},
         ok},
        {"non-critical response in Idle passes",
         &MasterBench::toQuietIdle,
         [](MasterBench& b) { EXPECT_TRUE(b.rx(POLL_RESPONSE)); },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) { EXPECT_TRUE(b.processed(POLL_RESPONSE)); }},
        {"first response after the key change is held and challenged",
         &MasterBench::toIdle,
         [](MasterBench& b) { EXPECT_FALSE(b.rx(POLL_RESPONSE)); },
         SA::MASTER_WAIT_FOR_RESPONSE,
         {32},
         [](MasterBench& b) {
             EXPECT_TRUE(matches(b.lastSent(), "C6 20 78 01 5B 01 0A 00 01 00 00 05 02 02 xx xx xx xx"))
                 << b.lastSent();
             EXPECT_FALSE(b.processed(POLL_RESPONSE));
             EXPECT_EQ(b.stat(SA::RX_CRITICAL_ASDU), 3u);
             EXPECT_EQ(b.timers.left(dnp::TIMER_RESPONSE), 2000);
         }},
        {"challenge timer in Idle: periodic challenge",
         &MasterBench::toQuietIdle,
         [](MasterBench& b) { b.master.timeout(dnp::TIMER_CHALLENGE); },
         SA::MASTER_WAIT_FOR_RESPONSE,
         {32},
         [](MasterBench& b) {
             EXPECT_TRUE(matches(b.lastSent(), "C6 20 78 01 5B 01 0A 00 01 00 00 05 02 03 xx xx xx xx"))
                 << b.lastSent();
             EXPECT_EQ(b.timers.activations[dnp::TIMER_CHALLENGE], 2);
         }},
        {"key change timer in Idle",
         &MasterBench::toQuietIdle,
         [](MasterBench& b) { b.master.timeout(dnp::TIMER_KEY_CHANGE); },
         SA::MASTER_WAIT_FOR_KEY_CONFIRMATION,
         {},
         ok},
        {"challenge in Idle: the reply over the challenge and the last request",
         &MasterBench::toQuietIdle,
         [](MasterBench& b) { EXPECT_TRUE(b.rx(outstationChallenge(9, 2))); },
         SA::MASTER_IDLE,
         {33},
         [](MasterBench& b) {
             const std::vector<Bytes>& s = b.master.sent;
             const std::vector<uint8_t> mac =
                 opensslMac(cat(bytes(outstationChallenge(9, 2)), dnp_test::vec(s[s.size() - 2])));
             EXPECT_EQ(hex(s.back()), "C6 21 78 02 5B 01 0C 00 09 00 00 05 " + tm_test::hex(mac));
             EXPECT_EQ(b.stat(SA::TX_AUTH_RESPONSE), 1u);
         }},
        {"reply in Idle is unexpected",
         &MasterBench::toQuietIdle,
         [](MasterBench& b) {
             EXPECT_FALSE(b.rx("C6 21 78 02 5B 01 0C 00 01 00 00 05 01 02 03 04 05 06 07 08"));
         },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) { EXPECT_EQ(b.stat(SA::UNEXPECTED_RESPONSE), 1u); }},
        {"too many errors in Idle",
         &MasterBench::toQuietIdle,
         [](MasterBench& b) { b.sec().state->tooManyErrors(); },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {1},
         ok},
        {"valid reply: the held response is processed",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) { EXPECT_TRUE(b.rx(b.goodReply())); },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) {
             EXPECT_TRUE(b.processed(POLL_RESPONSE));
             EXPECT_EQ(b.stat(SA::RX_VALID_AUTH_RESP), 1u);
             EXPECT_FALSE(b.sec().challengeNext);
             // The next response passes without a challenge.
             EXPECT_TRUE(b.rx("C6 81 00 00"));
             EXPECT_TRUE(b.sent().empty());
         }},
        {"reply with a wrong MAC: the held response is dropped",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) {
             EXPECT_FALSE(b.rx(reply(b.lastSent(), {1, 2, 3, 4, 5, 6, 7, 8})));
         },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) {
             EXPECT_FALSE(b.processed(POLL_RESPONSE));
             EXPECT_EQ(b.stat(SA::RX_INVALID_AUTH_RESP), 1u);
         }},
        {"unsolicited response while the reply is awaited is dropped",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) { EXPECT_FALSE(b.rx("F0 82 00 00")); },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) {
             EXPECT_FALSE(b.processed(POLL_RESPONSE));
             EXPECT_FALSE(b.processed("F0 82 00 00"));
         }},
        {"response timer while the reply is awaited",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) {
             b.clock.advance_ms(2000);
             b.expire();
         },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) {
             EXPECT_EQ(b.stat(SA::RESPONSE_TIMEOUT), 1u);
             EXPECT_FALSE(b.processed(POLL_RESPONSE));
         }},
        {"challenge timer while the reply is awaited",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) { b.master.timeout(dnp::TIMER_CHALLENGE); },
         SA::MASTER_WAIT_FOR_RESPONSE,
         {},
         [](MasterBench& b) {
             EXPECT_TRUE(b.events.info("Sec Auth state change: Wait For Response -> Wait For Response"));
             EXPECT_EQ(b.timers.activations[dnp::TIMER_CHALLENGE], 2);
         }},
        {"key change timer while the reply is awaited acts once Idle is entered",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) {
             b.master.timeout(dnp::TIMER_KEY_CHANGE);
             EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_RESPONSE);
             EXPECT_TRUE(b.sec().keyChangePending);
             EXPECT_TRUE(b.rx(b.goodReply()));
         },
         SA::MASTER_WAIT_FOR_KEY_CONFIRMATION,
         {},
         [](MasterBench& b) {
             EXPECT_TRUE(b.processed(POLL_RESPONSE));
             EXPECT_FALSE(b.sec().keyChangePending);
         }},
        {"too many errors while the reply is awaited",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) { b.sec().state->tooManyErrors(); },
         SA::MASTER_WAIT_FOR_KEY_STATUS,
         {1},
         ok},
        {"challenge while the reply is awaited is not expected",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) { b.rx(outstationChallenge(3, 2)); },
         SA::MASTER_WAIT_FOR_RESPONSE,
         {},
         ok},
        {"a key status where the reply belongs is a rejected reply",
         &MasterBench::toWaitForResponse,
         [](MasterBench& b) { EXPECT_FALSE(b.rx(keyStatus(3, SA::KEY_OK))); },
         SA::MASTER_IDLE,
         {},
         [](MasterBench& b) {
             EXPECT_TRUE(b.events.error("Reply object not found"));
             EXPECT_EQ(b.stat(SA::RX_INVALID_AUTH_RESP), 1u);
         }},
        {"challenge sequence 0xFFFFFF goes on at 0",
         [](MasterBench& b) {
             b.toIdle();
             b.sec().challengeSeq = 0xFFFFFF;
         },
         [](MasterBench& b) { b.rx(POLL_RESPONSE); },
         SA::MASTER_WAIT_FOR_RESPONSE,
         {32},
         [](MasterBench& b) {
             EXPECT_TRUE(matches(b.lastSent(), "C6 20 78 01 5B 01 0A 00 00 00 00 05 02 02 xx xx xx xx"))
                 << b.lastSent();
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MasterBench b;
        r.setup(b);
        b.sent();
        b.events.clear();
        r.event(b);
        EXPECT_EQ(b.sec().stateId(), r.next);
        EXPECT_EQ(b.stat(SA::STATE), static_cast<uint32_t>(r.next));
        EXPECT_EQ(functionCodes(b.sent()), r.sent);
        r.check(b);
    }
}

TEST(DnpSecurity, OutstationStateTable) {
    typedef std::function<void(Bench&)> Step;
    struct Row {
        const char* name;
        Step setup;
        Step event;
        int next;
        std::vector<int> answers;  // function codes of the outstation's answers
        Step check;
    };
    const std::string select = "C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00";
    const auto none = [](Bench&) {};
    const auto keys = [](Bench& b) { b.changeKeys(); };
    const auto quiet = [](Bench& b) {
        b.changeKeys();
        b.peer.outstation.secAuth().challengeNext = false;
    };
    const auto challenged = [select](Bench& b) {
        b.changeKeys();
        b.last = b.one(select);
    };
    const auto answer = [](Bench& b, const std::string& request) {
        const std::vector<std::string> answers = b.exchange(request);
        b.last = answers.empty() ? "" : answers.back();
    };
    const Row rows[] = {
        {"key status request in Wait For Key Change",
         none,
         [answer](Bench& b) { answer(b, "C1 01 78 04 07 01 05"); },
         SA::OUTSTATION_WAIT_FOR_KEY_CHANGE,
         {129},
         [](Bench& b) {
             EXPECT_TRUE(
                 matches(b.last, "C1 81 00 00 78 05 5B 01 0E 00 01 00 00 05 01 02 xx xx xx xx xx xx xx xx"))
                 << b.last;
             EXPECT_EQ(b.secStat(OutstationSecurity::RX_KEY_STATUS_REQ), 1u);
             EXPECT_EQ(b.secStat(OutstationSecurity::TX_KEY_STATUS), 1u);
         }},
        {"valid key change in Wait For Key Change",
         none,
         keys,
         SA::OUTSTATION_IDLE,
         {129},
         [](Bench& b) {
             EXPECT_EQ(b.peer.timers.left(dnp::TIMER_CHALLENGE), dnp::CHALLENGE_PERIOD_MS);
             EXPECT_EQ(b.peer.timers.left(dnp::TIMER_SESSION_KEY), dnp::SESSION_KEY_PERIOD_MS);
             EXPECT_TRUE(b.peer.outstation.secAuth().challengeNext);
         }},
        {"invalid key change in Wait For Key Change",
         none,
         [answer](Bench& b) {
             answer(b, "C1 01 78 04 07 01 05");
             answer(b, "C2 02 78 06 5B 01 1C 00 01 00 00 05 " + tm_test::hex(std::vector<uint8_t>(24, 0xA6)));
         },
         SA::OUTSTATION_WAIT_FOR_KEY_CHANGE,
         {129},
         [](Bench& b) {
             EXPECT_TRUE(
                 matches(b.last, "C2 81 00 00 78 05 5B 01 0E 00 02 00 00 05 01 04 xx xx xx xx xx xx xx xx"))
                 << b.last;
             EXPECT_EQ(b.secStat(OutstationSecurity::RX_INVALID_KEY_CHANGE), 1u);
         }},
        {"session key timer in Wait For Key Change",
         [answer](Bench& b) {
             answer(b, "C1 01 78 04 07 01 05");
             answer(b, "C2 02 78 06 5B 01 1C 00 01 00 00 05 " + tm_test::hex(std::vector<uint8_t>(24, 0)));
             ASSERT_EQ(b.secStat(OutstationSecurity::KEY_STATUS), 4u);
         },
         [](Bench& b) { b.peer.outstation.timeout(dnp::TIMER_SESSION_KEY); },
         SA::OUTSTATION_WAIT_FOR_KEY_CHANGE,
         {},
         [](Bench& b) {
             EXPECT_EQ(b.secStat(OutstationSecurity::KEY_STATUS), 2u);
             EXPECT_EQ(b.secStat(OutstationSecurity::SESSION_KEY_TIMEOUTS), 1u);
         }},
        {"challenge in Wait For Key Change: no error message",
         none,
         [answer](Bench& b) { answer(b, "C4 20 78 01 5B 01 0A 00 07 00 00 05 02 02 DE AD BE EF"); },
         SA::OUTSTATION_WAIT_FOR_KEY_CHANGE,
         {},
         none},
        {"key status request in Idle: the sequence number stays",
         quiet,
         [answer](Bench& b) { answer(b, "C3 01 78 04 07 01 05"); },
         SA::OUTSTATION_IDLE,
         {129},
         [](Bench& b) {
             EXPECT_TRUE(
                 matches(b.last, "C3 81 00 00 78 05 5B 01 0E 00 02 00 00 05 01 01 xx xx xx xx xx xx xx xx"))
                 << b.last;
         }},
        {"critical request in Idle is challenged",
         keys,
         [answer, select](Bench& b) { answer(b, select); },
         SA::OUTSTATION_WAIT_FOR_RESPONSE,
         {131},
         [](Bench& b) { EXPECT_EQ(b.stat(dnp::Outstation::TX_SELECT_RESP), 0u); }},
        {"challenge timer in Idle: periodic challenge",
         keys,
         [](Bench& b) {
             b.peer.outstation.timeout(dnp::TIMER_CHALLENGE);
             b.master.rxData(b.peer.wire.frames.at(0).data(), b.peer.wire.frames.at(0).size());
             b.peer.wire.take();
             b.last = hex(b.master.processed.back());
         },
         SA::OUTSTATION_WAIT_FOR_RESPONSE,
         {},
         [](Bench& b) {
             EXPECT_TRUE(matches(b.last, "C2 83 00 00 78 01 5B 01 0A 00 01 00 00 05 02 03 xx xx xx xx"))
                 << b.last;
         }},
        {"challenge in Idle is answered",
         keys,
         [answer](Bench& b) { answer(b, "C4 20 78 01 5B 01 0A 00 07 00 00 05 02 03 DE AD BE EF"); },
         SA::OUTSTATION_IDLE,
         {129},
         [](Bench& b) {
             EXPECT_EQ(b.last, "C4 81 00 00 78 02 5B 01 0C 00 07 00 00 05 50 A3 55 28 6E C3 C5 5D");
         }},
        {"too many errors in Idle",
         keys,
         [](Bench& b) { b.peer.outstation.secAuth().state->tooManyErrors(); },
         SA::OUTSTATION_WAIT_FOR_KEY_CHANGE,
         {},
         [](Bench& b) { EXPECT_EQ(b.secStat(OutstationSecurity::KEY_STATUS), 3u); }},
        {"valid reply: the held request is served",
         challenged,
         [answer, select](Bench& b) {
             const std::vector<uint8_t> mac = opensslMac(cat(bytes(b.last), bytes(select)));
             answer(b, "C7 21 78 02 5B 01 0C 00 01 00 00 05 " + tm_test::hex(mac));
         },
         SA::OUTSTATION_IDLE,
         {129},
         [](Bench& b) { EXPECT_EQ(b.stat(dnp::Outstation::TX_SELECT_RESP), 1u); }},
        {"response timer while the reply is awaited",
         challenged,
         [](Bench& b) { b.peer.outstation.timeout(dnp::TIMER_RESPONSE); },
         SA::OUTSTATION_IDLE,
         {},
         [](Bench& b) { EXPECT_EQ(b.secStat(SA::RESPONSE_TIMEOUT), 1u); }},
        {"another request while the reply is awaited is dropped",
         challenged,
         [answer](Bench& b) { answer(b, "C8 01 3C 01 06"); },
         SA::OUTSTATION_IDLE,
         {},
         [](Bench& b) { EXPECT_EQ(b.stat(dnp::Outstation::TX_RESPONSE), 0u); }},
        {"too many errors while the reply is awaited",
         challenged,
         [](Bench& b) { b.peer.outstation.secAuth().state->tooManyErrors(); },
         SA::OUTSTATION_WAIT_FOR_KEY_CHANGE,
         {},
         [](Bench& b) { EXPECT_EQ(b.secStat(OutstationSecurity::KEY_STATUS), 3u); }},
        {"challenge timer while the reply is awaited",
         challenged,
         [](Bench& b) { b.peer.outstation.timeout(dnp::TIMER_CHALLENGE); },
         SA::OUTSTATION_WAIT_FOR_RESPONSE,
         {},
         [](Bench& b) { EXPECT_EQ(b.peer.timers.activations[dnp::TIMER_CHALLENGE], 2); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        r.setup(b);
        b.peer.events.clear();
        b.frames.clear();
        r.event(b);
        EXPECT_EQ(b.peer.outstation.getSecAuthState(), r.next);
        std::vector<int> answers;
        for (const auto& f : b.frames) answers.push_back(f.at(12));
        EXPECT_EQ(answers, r.answers);
        r.check(b);
    }
}

TEST(DnpSecurity, MacTable) {
    const std::string challenge2 = "C4 20 78 01 5B 01 0A 00 07 00 00 05 02 02 DE AD BE EF";
    const std::string challenge3 = "C4 20 78 01 5B 01 0A 00 07 00 00 05 02 03 DE AD BE EF";
    const std::string echo = "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00";
    struct Row {
        const char* name;
        const char* key;
        std::string message1;
        const std::string* message2;
        const char* mac;  // golden/dnp_sa_mac.py
    };
    const Row rows[] = {
        {"reason 2: the challenge and the held message", KEY, challenge2, &echo, "4F 6C B2 90 4F 24 19 BE"},
        {"the same octets as one message", KEY, challenge2 + " " + echo, nullptr, "4F 6C B2 90 4F 24 19 BE"},
        {"reason 3: the challenge alone", KEY, challenge3, nullptr, "50 A3 55 28 6E C3 C5 5D"},
        {"nothing", KEY, "", nullptr, "94 2F 01 D3 45 7F ED 68"},
        {"another update key", "OtherUpdateKey-2", challenge2, &echo, "2A 00 18 9D 09 32 94 D3"},
        {"a key of 20 characters", "TwentyCharUpdateKey!", challenge3, nullptr, "45 94 41 F7 1A 47 83 D5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MasterBench b(r.key);
        const Bytes m2 = r.message2 ? q(*r.message2) : Bytes();
        EXPECT_EQ(hex(b.sec().computeMac(q(r.message1), r.message2 ? &m2 : nullptr)), r.mac);
    }
    // 8 octets of HMAC-SHA-1 under the 17-octet key, as OpenSSL has them.
    MasterBench b;
    for (int n : {1, 63, 64, 65, 300}) {
        Bytes m;
        dnp::fillRandom(m, n);
        EXPECT_EQ(dnp_test::vec(b.sec().computeMac(m, nullptr)), opensslMac(dnp_test::vec(m))) << n;
    }
}

TEST(DnpSecurity, KeyChangeSizes) {
    struct Row {
        const char* name;
        size_t statusData;  // octets of the key status's data
        size_t wrapped;     // octets of wrapped key data; 0: no key change
    };
    const Row rows[] = {
        {"32 key octets and a 14-octet key status pad to 48, wrap to 56", 8, 56},
        {"a key status without data: 38 pad to 40", 0, 48},
        {"the longest that wraps: 328 octets", 290, 336},
        {"one octet more: no key change", 291, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MasterBench b;
        b.toKeyStatus();
        b.sent();
        std::string data;
        for (size_t i = 0; i < r.statusData; ++i) data += (i ? " " : "") + std::string("5A");
        const std::string status = keyStatus(0x030201, SA::KEY_NOT_INIT, data);
        b.rx(status);
        const std::vector<std::string> sent = b.sent();
        if (!r.wrapped) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_KEY_STATUS);
            EXPECT_TRUE(b.events.error("does not fit a key change"));
            // Its timer asks again.
            b.clock.advance_ms(2000);
            b.expire();
            EXPECT_EQ(functionCodes(b.sent()), std::vector<int>{1});
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_KEY_CONFIRMATION);
        const std::vector<uint8_t> w = bytes(sent[0]);
        ASSERT_EQ(w.size(), 8 + 4 + r.wrapped);
        EXPECT_EQ(tm_test::hex(std::vector<uint8_t>(w.begin(), w.begin() + 12)),
                  "C6 02 78 06 5B 01 " + u16(static_cast<uint32_t>(4 + r.wrapped)) + " 01 02 03 05");
        // OpenSSL unwraps it: both session keys, the key status as received,
        // zero padding.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
        EVP_DecryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, reinterpret_cast<const uint8_t*>(KEY), nullptr);
        std::vector<uint8_t> plain(r.wrapped);
        int n = 0;
        ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n, w.data() + 12, static_cast<int>(r.wrapped)), 1);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(static_cast<size_t>(n), r.wrapped - 8);
        plain.resize(static_cast<size_t>(n));
        std::vector<uint8_t> want = dnp_test::vec(b.sec().sessionKey1);
        want = cat(want, dnp_test::vec(b.sec().sessionKey2));
        const std::vector<uint8_t> statusOctets = bytes(status);
        want = cat(want, std::vector<uint8_t>(statusOctets.begin() + 10, statusOctets.end()));
        want.resize(plain.size(), 0);
        EXPECT_EQ(tm_test::hex(plain), tm_test::hex(want));
        EXPECT_EQ(b.sec().sessionKey1.size(), 16u);
        EXPECT_NE(b.sec().sessionKey1, b.sec().sessionKey2);
    }
}

TEST(DnpSecurity, OutstationKeyChangeChecks) {
    // plain: the two keys, then the key status as sent; wrapped under key.
    typedef std::function<std::vector<uint8_t>(const std::vector<uint8_t>& status)> Build;
    const auto keys = [] {
        std::vector<uint8_t> k;
        for (int i = 0; i < 32; ++i) k.push_back(static_cast<uint8_t>(0x40 + i));
        return k;
    };
    const auto wrap = [keys](std::vector<uint8_t> status, size_t plainSize, const char* key) {
        std::vector<uint8_t> plain = cat(keys(), status);
        plain.resize(plainSize, 0);
        return opensslWrap(plain, key);
    };
    struct Row {
        const char* name;
        Build build;
        bool valid;
    };
    const Row rows[] = {
        {"valid", [wrap](const std::vector<uint8_t>& s) { return wrap(s, 48, KEY); }, true},
        {"valid at 336 wrapped octets", [wrap](const std::vector<uint8_t>& s) { return wrap(s, 328, KEY); },
         true},
        {"a tampered wrapped octet",
         [wrap](const std::vector<uint8_t>& s) {
             std::vector<uint8_t> w = wrap(s, 48, KEY);
             w[20] ^= 0x01;
             return w;
         },
         false},
        {"not a multiple of 8",
         [wrap](const std::vector<uint8_t>& s) { return cat(wrap(s, 48, KEY), {0x00}); }, false},
        {"over 336 octets, though a good wrap",
         [wrap](const std::vector<uint8_t>& s) { return wrap(s, 336, KEY); }, false},
        {"wrapped under another key",
         [wrap](const std::vector<uint8_t>& s) { return wrap(s, 48, "OtherUpdateKey-2"); }, false},
        {"another key change sequence number",
         [wrap](std::vector<uint8_t> s) {
             s[0] ^= 0x01;
             return wrap(s, 48, KEY);
         },
         false},
        {"another status data octet",
         [wrap](std::vector<uint8_t> s) {
             s[13] ^= 0x80;
             return wrap(s, 48, KEY);
         },
         false},
        {"the key status cut short",
         [wrap](const std::vector<uint8_t>& s) {
             return wrap(std::vector<uint8_t>(s.begin(), s.begin() + 8), 40, KEY);
         },
         false},
        {"no key data", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        const std::string status = b.one("C1 01 78 04 07 01 05");
        const std::vector<uint8_t> w = r.build(bytes(status.substr(30)));
        const std::string change = "C2 02 78 06 5B 01 " + u16(static_cast<uint32_t>(4 + w.size())) +
                                   " 01 00 00 05" + (w.empty() ? "" : " " + tm_test::hex(w));
        const std::string answer = b.one(change);
        EXPECT_TRUE(matches(answer, std::string("C2 81 00 00 78 05 5B 01 0E 00 02 00 00 05 01 ") +
                                        (r.valid ? "01" : "04") + " xx xx xx xx xx xx xx xx"))
            << answer;
        EXPECT_EQ(b.peer.outstation.getSecAuthState(),
                  r.valid ? SA::OUTSTATION_IDLE : SA::OUTSTATION_WAIT_FOR_KEY_CHANGE);
        EXPECT_EQ(b.secStat(OutstationSecurity::RX_VALID_KEY_CHANGE), r.valid ? 1u : 0u);
        EXPECT_EQ(b.secStat(OutstationSecurity::RX_INVALID_KEY_CHANGE), r.valid ? 0u : 1u);
        EXPECT_EQ(b.secStat(OutstationSecurity::KEY_STATUS), r.valid ? 1u : 4u);
        EXPECT_EQ(b.peer.outstation.secAuth().sessionKey1.size(), r.valid ? 16u : 0u);
    }
}

TEST(DnpSecurity, KeyChangeSequenceNumberWraps) {
    Bench b;
    b.peer.outstation.secAuth().stats.set(OutstationSecurity::KEY_CHANGE_SEQ_NUM, 0xFFFFFE);
    EXPECT_TRUE(matches(b.one("C1 01 78 04 07 01 05"),
                        "C1 81 00 00 78 05 5B 01 0E 00 FF FF FF 05 01 02 xx xx xx xx xx xx xx xx"));
    EXPECT_TRUE(matches(b.one("C2 01 78 04 07 01 05"),
                        "C2 81 00 00 78 05 5B 01 0E 00 00 00 00 05 01 02 xx xx xx xx xx xx xx xx"));
}

TEST(DnpSecurity, RejectRules) {
    // The outstation holds a SELECT and challenges it; the test replies.
    const std::string select = "C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00";
    const std::string echo = "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00";
    struct Ctx {
        Bench& b;
        std::string challenge;
        std::vector<uint8_t> mac;  // the right one
        std::string csq;           // as hex
    };
    typedef std::function<std::string(Ctx&)> Reply;
    const auto fn33 = [](const std::string& csq, const std::string& user, const std::vector<uint8_t>& mac,
                         const std::string& tail = "") {
        return "C7 21 78 02 5B 01 " + u16(static_cast<uint32_t>(4 + mac.size() + bytes(tail).size())) + " " +
               csq + " " + user + (mac.empty() ? "" : " " + tm_test::hex(mac)) +
               (tail.empty() ? "" : " " + tail);
    };
    struct Row {
        const char* name;
        Reply reply;
        bool accepted;
        const char* warning;
        int counter;  // what the rejection counts
    };
    const Row rows[] = {
        {"valid", [fn33](Ctx& c) { return fn33(c.csq, "05", c.mac); }, true, nullptr, SA::RX_VALID_AUTH_RESP},
        {"wrong sequence number", [fn33](Ctx& c) { return fn33("02 00 00", "05", c.mac); }, false,
         "Challenge=1 Response=2 seq nums don't match", SA::RX_INVALID_AUTH_RESP},
        {"wrong user", [fn33](Ctx& c) { return fn33(c.csq, "06", c.mac); }, false,
         "Challenge=5 Response=6 user nums don't match", SA::RX_INVALID_AUTH_RESP},
        {"bad MAC",
         [fn33](Ctx& c) {
             std::vector<uint8_t> m = c.mac;
             m[7] ^= 0x01;
             return fn33(c.csq, "05", m);
         },
         false, "hmacs don't match:", SA::RX_INVALID_AUTH_RESP},
        {"MAC cut to 7 octets",
         [fn33](Ctx& c) { return fn33(c.csq, "05", std::vector<uint8_t>(c.mac.begin(), c.mac.begin() + 7)); },
         false, "hmacs don't match:", SA::RX_INVALID_AUTH_RESP},
        {"MAC under a key no longer in force",
         [fn33, select](Ctx& c) {
             return fn33(c.csq, "05", opensslMac(cat(bytes(c.challenge), bytes(select)), "OtherUpdateKey-2"));
         },
         false, "hmacs don't match:", SA::RX_INVALID_AUTH_RESP},
        {"MAC over the challenge alone",
         [fn33](Ctx& c) { return fn33(c.csq, "05", opensslMac(bytes(c.challenge))); }, false,
         "hmacs don't match:", SA::RX_INVALID_AUTH_RESP},
        {"replay of the reply to an earlier challenge",
         [fn33, select](Ctx& c) {
             // A round answered in full, then its reply again for the next.
             const std::vector<uint8_t> first = c.mac;
             EXPECT_EQ(c.b.one(fn33(c.csq, "05", first)),
                       "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
             c.b.one(select);
             return fn33(c.csq, "05", first);
         },
         false, "Challenge=2 Response=1 seq nums don't match", SA::RX_INVALID_AUTH_RESP},
        {"reply after the response timer",
         [fn33](Ctx& c) {
             c.b.clock.advance_ms(2000);
             c.b.peer.expire();
             return fn33(c.csq, "05", c.mac);
         },
         false, nullptr, SA::UNEXPECTED_RESPONSE},
        {"reply object with octets after it",
         [fn33](Ctx& c) { return fn33(c.csq, "05", c.mac) + " 3C 01 06"; }, false, "Format not expected",
         SA::RX_INVALID_AUTH_RESP},
        {"another object in place of the reply", [](Ctx&) { return std::string("C7 21 01 02 00 00 00 01"); },
         false, "Reply object not found", SA::RX_INVALID_AUTH_RESP},
        {"no object at all", [](Ctx&) { return std::string("C7 21"); }, false, "Caught exception line# ",
         SA::RX_INVALID_AUTH_RESP},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bench b;
        b.changeKeys();
        Ctx c{b, b.one(select), {}, ""};
        c.mac = opensslMac(cat(bytes(c.challenge), bytes(select)));
        c.csq = c.challenge.substr(30, 8);
        ASSERT_EQ(c.csq, "01 00 00");
        const std::string message = r.reply(c);
        const uint32_t before = b.secStat(r.counter);
        const uint32_t selects = b.stat(dnp::Outstation::TX_SELECT_RESP);
        b.peer.events.clear();
        const std::vector<std::string> answers = b.exchange(message);
        EXPECT_EQ(answers, r.accepted ? std::vector<std::string>{echo} : std::vector<std::string>{});
        EXPECT_EQ(b.stat(dnp::Outstation::TX_SELECT_RESP), selects + (r.accepted ? 1 : 0));
        EXPECT_EQ(b.secStat(r.counter), before + 1);
        EXPECT_EQ(b.peer.outstation.getSecAuthState(), SA::OUTSTATION_IDLE);
        if (r.warning) {
            EXPECT_TRUE(b.peer.events.error(r.warning));
        }
        // The expected MAC of the live challenge is in no line.
        for (const std::string& l : b.peer.events.errors)
            EXPECT_EQ(l.find(lowerHex(c.mac)), std::string::npos) << l;
        // The challenged request is dropped once rejected, and never served twice.
        b.exchange(message);
        EXPECT_EQ(b.stat(dnp::Outstation::TX_SELECT_RESP), selects + (r.accepted ? 1 : 0));
    }
}

TEST(DnpSecurity, MismatchShowsTheReceivedMacOnly) {
    Bench b;
    b.changeKeys();
    const std::string select = "C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00";
    const std::string challenge = b.one(select);
    const std::vector<uint8_t> right = opensslMac(cat(bytes(challenge), bytes(select)));
    std::vector<uint8_t> wrong;
    for (int i = 0; i < 100; ++i) wrong.push_back(static_cast<uint8_t>(i));
    b.peer.events.clear();
    b.exchange("C7 21 78 02 5B 01 68 00 01 00 00 05 " + tm_test::hex(wrong));
    const std::string shown = lowerHex(std::vector<uint8_t>(wrong.begin(), wrong.begin() + 26)) + " ";
    const std::vector<std::string>& lines = b.peer.events.errors;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find("hmacs don't match:"), std::string::npos);
    // At most 26 octets, the 80-character line.
    const std::string last = "Last: " + shown;
    EXPECT_TRUE(lines[1].size() > last.size() &&
                lines[1].compare(lines[1].size() - last.size(), last.size(), last) == 0)
        << lines[1];
    EXPECT_TRUE(b.peer.events.error("Rx Invalid Auth Resp = 1"));
    const std::string expected = lowerHex(right).substr(0, 12);
    for (const auto* lines : {&b.peer.events.errors, &b.peer.events.infos})
        for (const std::string& l : *lines) EXPECT_EQ(l.find(expected), std::string::npos) << l;
}

TEST(DnpSecurity, MasterTimersOnTheMovedClock) {
    MasterBench b;
    b.toIdle();
    b.sec().challengeNext = false;
    // Key changed at t0: the challenge timer runs out at 20 min, the key
    // change timer at 30 min. The response timer is given 15 min here, so
    // that the periodic challenge is still open at 30 min.
    b.timers.setPeriod(dnp::TIMER_RESPONSE, 15 * 60 * 1000);
    b.sent();
    b.clock.advance_ms(dnp::CHALLENGE_PERIOD_MS - 1);
    b.expire();
    EXPECT_TRUE(b.sent().empty());
    b.clock.advance_ms(1);
    b.expire();
    const std::vector<std::string> challenge = b.sent();
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_TRUE(matches(challenge[0], "C6 20 78 01 5B 01 0A 00 01 00 00 05 02 03 xx xx xx xx"))
        << challenge[0];
    EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_RESPONSE);
    EXPECT_EQ(b.stat(SA::CHALLENGE_TIMEOUT), 1u);
    // The periodic challenge restarts its timer.
    EXPECT_EQ(b.timers.left(dnp::TIMER_CHALLENGE), dnp::CHALLENGE_PERIOD_MS);

    b.clock.advance_ms(dnp::KEY_CHANGE_PERIOD_MS - dnp::CHALLENGE_PERIOD_MS);
    b.expire();
    EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_RESPONSE);
    EXPECT_TRUE(b.sec().keyChangePending);
    EXPECT_EQ(b.stat(MasterSecurity::TX_KEY_CHANGE_TIMEOUT), 1u);
    // Reported once: later passes change nothing.
    b.clock.advance_ms(1000);
    b.expire();
    EXPECT_EQ(b.stat(MasterSecurity::TX_KEY_CHANGE_TIMEOUT), 1u);

    // The reply to a periodic challenge covers the challenge alone, and
    // nothing held is processed after it; Idle then takes the key change.
    const size_t processed = b.master.processed.size();
    EXPECT_FALSE(b.rx(reply(challenge[0], opensslMac(bytes(challenge[0])))));
    EXPECT_EQ(b.stat(SA::RX_VALID_AUTH_RESP), 1u);
    EXPECT_EQ(b.master.processed.size(), processed);
    EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_KEY_CONFIRMATION);
    EXPECT_TRUE(b.events.info("Sec Auth state change: Wait For Response -> Idle"));
    EXPECT_TRUE(b.events.info("Sec Auth state change: Idle -> Wait For Key Confirmation"));
    // Its response timer ends the wait for a confirmation: a new key status request.
    b.clock.advance_ms(15 * 60 * 1000);
    b.expire();
    EXPECT_EQ(functionCodes(b.sent()), std::vector<int>{1});
    EXPECT_EQ(b.sec().stateId(), SA::MASTER_WAIT_FOR_KEY_STATUS);
}

TEST(DnpSecurity, ChallengeDataDiffersBetweenChallengesAndProcesses) {
    const dnp::Challenge a(1, USER, SA::MAC_ALGORITHM, SA::REASON_CRITICAL);
    const dnp::Challenge b(2, USER, SA::MAC_ALGORITHM, SA::REASON_CRITICAL);
    ASSERT_EQ(a.challengeData.size(), 4u);
    EXPECT_NE(a.challengeData, b.challengeData);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const dnp::Challenge c(1, USER, SA::MAC_ALGORITHM, SA::REASON_CRITICAL);
        const ssize_t n = write(fds[1], c.challengeData.data(), c.challengeData.size());
        _exit(n == 4 ? 0 : 1);
    }
    close(fds[1]);
    uint8_t theirs[4] = {};
    size_t got = 0;
    for (int i = 0; i < 4 && got < 4; ++i) {
        const ssize_t n = read(fds[0], theirs + got, 4 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 4u);
    EXPECT_NE(Bytes(theirs, 4), a.challengeData);
}

TEST(DnpSecurity, CriticalFunctionCodes) {
    MasterBench b;
    b.toQuietIdle();
    std::set<int> challenged;
    for (int fn = 0; fn < 256; ++fn) {
        if (fn == 32 || fn == 33 || fn == 34 || fn == 131 || fn == 132) continue;
        Bytes f = {0xC0, static_cast<uint8_t>(fn), 0x00, 0x00};
        if (!b.sec().rxFragment(f)) {
            challenged.insert(fn);
            b.sec().setState(&b.sec().idle);
        }
    }
    EXPECT_EQ(challenged, (std::set<int>{2, 3, 4, 5, 6, 13, 14, 16, 17, 18, 20, 21, 24, 29, 31}));
    // 32 and 34 are taken, 131 and 132 go on to the objects.
    for (uint8_t fn : {32, 34}) {
        Bytes f = {0xC0, fn};
        EXPECT_FALSE(b.sec().rxFragment(f)) << int(fn);
    }
    for (uint8_t fn : {131, 132}) {
        Bytes f = {0xC0, fn, 0x00, 0x00};
        EXPECT_TRUE(b.sec().rxFragment(f)) << int(fn);
    }
    Bytes cut = {0xC0};
    EXPECT_FALSE(b.sec().rxFragment(cut));
}

TEST(DnpSecurity, MasterRoleAgainstTheOutstation) {
    tm_test::moved_clock clock;
    dnp_test::OutstationPeer peer(OS_ADDR, MASTER_ADDR, USER, KEY);
    int level = 1;
    dnp_test::Events events;
    dnp_test::ClockTimers timers;
    dnp_test::FrameQueue wire;
    dnp_test::StandInMaster master(MASTER_ADDR, OS_ADDR, USER, &level, &events, &timers, &wire, KEY);
    const auto pump = [&] {
        for (int i = 0; i < 20 && !wire.frames.empty(); ++i)
            for (const auto& f : peer.receive(wire.take())) master.rxData(f.data(), f.size());
        EXPECT_TRUE(wire.frames.empty());
    };
    ASSERT_TRUE(master.enable());
    pump();
    EXPECT_EQ(master.security.stateId(), SA::MASTER_IDLE);
    EXPECT_EQ(peer.outstation.getSecAuthState(), SA::OUTSTATION_IDLE);
    EXPECT_EQ(peer.outstation.secAuth().sessionKey1, master.security.sessionKey1);
    EXPECT_EQ(peer.outstation.secAuth().sessionKey2, master.security.sessionKey2);
    EXPECT_EQ(master.security.stats.get(MasterSecurity::RX_KEY_STATUS_NOT_OK), 1u);
    EXPECT_EQ(master.security.stats.get(MasterSecurity::RX_KEY_STATUS_OK), 1u);

    // Both ends challenge their first message after the key change.
    const std::string classResponse = "C5 81 00 00 01 02 00 00 02 01 01 00";
    master.request(q("C5 01 3C 02 06 3C 01 06"));
    pump();
    ASSERT_FALSE(master.processed.empty());
    EXPECT_EQ(hex(master.processed.back()), classResponse);
    EXPECT_EQ(master.security.stats.get(SA::RX_VALID_AUTH_RESP), 1u);
    EXPECT_EQ(peer.outstation.getSecAuthStat(SA::RX_VALID_AUTH_RESP), 1u);
    EXPECT_EQ(master.security.stats.get(SA::TX_AUTH_RESPONSE), 1u);
    EXPECT_EQ(peer.outstation.getSecAuthStat(SA::TX_AUTH_RESPONSE), 1u);

    // Then polls pass unchallenged; a SELECT is challenged by the outstation.
    master.request(q("C6 01 3C 02 06"));
    pump();
    EXPECT_EQ(hex(master.processed.back()), "C6 81 00 00");
    master.request(q("C7 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00"));
    pump();
    EXPECT_EQ(hex(master.processed.back()), "C7 81 00 00 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00");
    EXPECT_EQ(peer.outstation.getSecAuthStat(SA::TX_CHALLENGE_MSG), 2u);
    EXPECT_EQ(master.security.stats.get(SA::TX_CHALLENGE_MSG), 1u);
    EXPECT_EQ(peer.outstation.getSecAuthStat(SA::RX_INVALID_AUTH_RESP), 0u);
    EXPECT_EQ(master.security.stats.get(SA::RX_INVALID_AUTH_RESP), 0u);
}

}  // namespace
