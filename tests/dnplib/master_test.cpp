// The master against scripted outstations: every frame an outstation sends
// and every frame the master must answer with is literal hex, the link
// frames and their CRCs written with golden/dnp_crc.py from IEEE 1815 alone.
// Timers run on the moved clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dnplib/master.h"
#include "dnplib/station.h"
#include "tests/dnplib/dnp_master_bench.h"
#include "tests/dnplib/dnp_test_support.h"

using dnp::AppHeader;
using dnp::Station;
using dnp_test::MasterBench;
using dnp_test::STATION_A;
using dnp_test::STATION_B;

namespace {

typedef std::vector<std::string> Frames;
const Frames NONE;

// Station 10 to master 1: responses "Cn 81 00 00" (FIR, FIN, SEQ n, no IIN).
const char* const NULL_RESPONSE[16] = {
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C0 81 00 00 9C E8",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C1 81 00 00 74 2A",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C2 81 00 00 35 20",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C3 81 00 00 DD E2",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C4 81 00 00 B7 34",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 00 00 5F F6",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C6 81 00 00 1E FC",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C7 81 00 00 F6 3E",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C8 81 00 00 B3 1D",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 C9 81 00 00 5B DF",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 CA 81 00 00 1A D5",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 CB 81 00 00 F2 17",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 CC 81 00 00 98 C1",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 CD 81 00 00 70 03",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 CE 81 00 00 31 09",
    "05 64 0A 44 01 00 0A 00 6E 25 C0 CF 81 00 00 D9 CB",
};

// Master 1 to station 10.
const char* const EVENT_POLL_6 = "05 64 11 C4 0A 00 01 00 06 15 C0 C6 01 3C 02 06 3C 03 06 3C 04 06 BA 47";
const char* const EVENT_POLL_8 = "05 64 11 C4 0A 00 01 00 06 15 C0 C8 01 3C 02 06 3C 03 06 3C 04 06 EE 84";
const char* const EVENT_POLL_9 = "05 64 11 C4 0A 00 01 00 06 15 C0 C9 01 3C 02 06 3C 03 06 3C 04 06 60 92";
const char* const INTEGRITY_7 =
    "05 64 14 C4 0A 00 01 00 8F ED C0 C7 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06 5A E9";
const char* const INTEGRITY_9 =
    "05 64 14 C4 0A 00 01 00 8F ED C0 C9 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06 83 D5";
const char* const CONFIRM_5 = "05 64 08 C4 0A 00 01 00 FC 42 C0 C5 00 B7 0A";
const char* const CONFIRM_6 = "05 64 08 C4 0A 00 01 00 FC 42 C0 C6 00 1C BA";
const char* const CONFIRM_7 = "05 64 08 C4 0A 00 01 00 FC 42 C0 C7 00 52 11";
const char* const CONFIRM_UNS_0 = "05 64 08 C4 0A 00 01 00 FC 42 C0 D0 00 1B 49";
const char* const DELAY_MEASURE_6 = "05 64 08 C4 0A 00 01 00 FC 42 C0 C6 17 ED 8B";
const char* const DELAY_MEASURE_7 = "05 64 08 C4 0A 00 01 00 FC 42 C0 C7 17 A3 20";
// WRITE g80v1 qualifier 00, 7-7, value 0.
const char* const CLEAR_RESTART_6 = "05 64 0E C4 0A 00 01 00 25 29 C0 C6 02 50 01 00 07 07 00 40 3D";
const char* const CLEAR_RESTART_7 = "05 64 0E C4 0A 00 01 00 25 29 C0 C7 02 50 01 00 07 07 00 52 2B";
const char* const CLEAR_RESTART_8 = "05 64 0E C4 0A 00 01 00 25 29 C0 C8 02 50 01 00 07 07 00 BC F9";

// Station 10 to master 1.
// g1v2 0-2 with flags 01 81 00.
const char* const INTEGRITY_RESPONSE_5 =
    "05 64 12 44 01 00 0A 00 73 C7 C0 C5 81 00 00 01 02 00 00 02 01 81 00 DA 7F";
// Three fragments of one response: FIR+CON SEQ 5, CON SEQ 6, FIN+CON SEQ 7.
const char* const PART_1 = "05 64 10 44 01 00 0A 00 C4 E1 C0 A5 81 00 00 01 02 00 00 00 01 9D FA";
const char* const PART_2 = "05 64 10 44 01 00 0A 00 C4 E1 C1 26 81 00 00 01 02 00 01 01 81 5A 39";
const char* const PART_3 = "05 64 10 44 01 00 0A 00 C4 E1 C2 67 81 00 00 01 02 00 02 02 01 9B 99";
const char* const FIRST_NO_FIN_5 = "05 64 0A 44 01 00 0A 00 6E 25 C0 85 81 00 00 31 F0";
const char* const CONTINUATION_FIN_6 = "05 64 0A 44 01 00 0A 00 6E 25 C0 46 81 00 00 C2 F0";
// FIR FIN CON UNS SEQ 0, function 130.
const char* const UNSOLICITED_0 = "05 64 0A 44 01 00 0A 00 6E 25 C0 F0 82 00 00 44 66";
const char* const CONFIRM_FROM_OUTSTATION = "05 64 08 44 01 00 0A 00 D9 03 C0 C5 00 B7 0A";
const char* const FUNCTION_132 = "05 64 0A 44 01 00 0A 00 6E 25 C0 C5 84 00 00 07 89";
const char* const ONE_OCTET = "05 64 07 44 01 00 0A 00 3B 47 C0 C5 3F 55";
const char* const THREE_OCTET_RESPONSE = "05 64 09 44 01 00 0A 00 3E B6 C0 C5 81 00 BC E3";
// FIR FIN CON: g30v2 0-5 with no values after it.
const char* const CUT_OBJECTS_5 = "05 64 0F 44 01 00 0A 00 E7 DD C0 E5 81 00 00 1E 02 00 00 05 CD F2";

Frames one(const char* frame) {
    return Frames{frame};
}

TEST(DnpStation, NewStationRecord) {
    MasterBench b;
    // 48 statistics "MS (10)" over base point type 8, all 0.
    ASSERT_EQ(b.events.names.size(), 48u + dnp::DL_NUM_STATS + dnp::MasterSecurity::NUM_STATS);
    std::vector<dnp_test::Events::Name> station;
    for (const auto& n : b.events.names)
        if (n.addr == STATION_A && n.pointType >= 8 && n.pointType <= 10) station.push_back(n);
    ASSERT_EQ(station.size(), 48u);
    struct Entry {
        int index;
        const char* name;
        int pointType;
    };
    for (const Entry& e :
         {Entry{0, "Tx Fragments", 9}, Entry{7, "Response Timeouts", 9}, Entry{8, "State", 9},
          Entry{25, "Communication", 10}, Entry{33, "Rx Resends", 8}, Entry{47, "Rx Missed AH FIR", 8}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(station[e.index].index, e.index);
        EXPECT_EQ(station[e.index].name, e.name);
        EXPECT_EQ(station[e.index].pointType, e.pointType);
    }
    for (int i = 0; i < Station::NUM_STATS; ++i) EXPECT_EQ(b.stat(i), 0u) << i;
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_EQ(b.master->curStationAddr(), STATION_A);
    EXPECT_EQ(b.master->curStationHandler(), &b.handlers[0]);
    EXPECT_EQ(b.master->curStationSecurityState(), dnp::SecureAuthentication::INIT);

    // A record of its own, to read its fields.
    dnp::StationConfig c = b.configs[0];
    dnp::Station s(c, &b.events);
    EXPECT_EQ(s.addr, STATION_A);
    EXPECT_EQ(s.txSeq, 4);
    EXPECT_EQ(s.rxSeq, 255);
    EXPECT_EQ(s.unsolSeq, 255);
    EXPECT_EQ(s.integrityPollNeeded, 1);
    EXPECT_EQ(s.delayMeasured, 0);
    EXPECT_EQ(s.linkInfo.state, dnp::LinkInfo::IDLE);
    EXPECT_EQ(s.linkInfo.pending, dnp::LinkInfo::NEED_RESET | dnp::LinkInfo::NEED_LINK_STATUS);
    EXPECT_EQ(s.command, nullptr);
    EXPECT_STREQ(s.stats.name(), "MS (10)");

    b.events.clear();
    s.changeState(Station::IDLE);
    EXPECT_TRUE(b.events.points.empty());
    EXPECT_TRUE(b.events.infos.empty());
    s.changeState(Station::WAIT_FOR_CLEAR_RESTART_RESPONSE);
    EXPECT_TRUE(b.events.info("MS (10) Info: State change: Idle -> Waiting for Clear Restart Bit Respsonse"));
    ASSERT_EQ(b.events.points.size(), 1u);
    EXPECT_EQ(b.events.points[0].index, Station::STATE);
    EXPECT_EQ(b.events.points[0].value, 2u);
    for (int st = Station::IDLE; st < Station::NUM_STATES; ++st) EXPECT_STRNE(Station::stateText(st), "");
    EXPECT_STREQ(Station::stateText(Station::WAIT_FOR_WRITE_TIME_RESPONSE),
                 "Waiting for Write Time Repsonse");
}

// Counts its own destruction, to see what a station releases.
struct Counted : dnp::ControlOutputRelayBlock {
    explicit Counted(int* gone) : ControlOutputRelayBlock(3, 0, 0, 0, 0), gone(gone) {}
    ~Counted() override { ++*gone; }
    int* gone;
};

TEST(DnpStation, SetCommandKeepsOneObject) {
    MasterBench b;
    int gone = 0;
    {
        dnp::Station s(b.configs[0], &b.events);
        Counted* first = new Counted(&gone);
        s.setCommand(first);
        s.setCommand(first);
        EXPECT_EQ(gone, 0);
        EXPECT_EQ(s.command, first);
        s.setCommand(new Counted(&gone));
        EXPECT_EQ(gone, 1);
        s.releaseCommand();
        EXPECT_EQ(gone, 2);
        EXPECT_EQ(s.command, nullptr);
        s.setCommand(new Counted(&gone));
    }
    EXPECT_EQ(gone, 3);
}

TEST(DnpMaster, NewStationStartsItsLinkThenPollsForIntegrity) {
    MasterBench b;
    EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
    EXPECT_TRUE(b.timers.isActive(dnp::TIMER_RESPONSE));
    // The answer is awaited: the next turn sends nothing.
    EXPECT_TRUE(b.turn().empty());
    EXPECT_TRUE(b.feed(dnp_test::LINK_STATUS_10).empty());
    EXPECT_EQ(b.turn(), one(dnp_test::RESET_10));
    EXPECT_TRUE(b.feed(dnp_test::ACK_10).empty());
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_EQ(b.turn(), one(dnp_test::INTEGRITY_5));
    EXPECT_EQ(b.state(), Station::WAIT_FOR_POLL_RESPONSE);
    EXPECT_EQ(b.stat(Station::TX_INTEGRITY_POLLS), 1u);
    EXPECT_EQ(b.stat(Station::TX_READ_REQUESTS), 1u);
    EXPECT_EQ(b.timers.left(dnp::TIMER_INTEGRITY_POLL), 60000);
    EXPECT_TRUE(b.events.info("MS (10) Info: Oh: Grp:60,Var=1"));

    b.events.clear();
    EXPECT_TRUE(b.feed(INTEGRITY_RESPONSE_5).empty());
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_FALSE(b.timers.isActive(dnp::TIMER_RESPONSE));
    ASSERT_EQ(b.events.objects.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b.events.objects[i].addr, STATION_A);
        EXPECT_EQ(b.events.objects[i].index, i);
        EXPECT_EQ(b.events.objects[i].pointType, 0);
    }
    EXPECT_EQ(b.events.objects[1].value, 1.0);
    EXPECT_EQ(b.events.objects[1].flags, 0x81);
    // "Communication" reaches the program as index 25, point type 10.
    bool up = false;
    for (const auto& p : b.events.points)
        up = up || (p.addr == STATION_A && p.index == 25 && p.pointType == 10 && p.value == 1);
    EXPECT_TRUE(up);
    EXPECT_EQ(b.stat(Station::RX_RESPONSES), 1u);

    // Then event polls, until the integrity period runs out.
    EXPECT_EQ(b.turn(), one(EVENT_POLL_6));
    EXPECT_EQ(b.stat(Station::TX_EVENT_POLLS), 1u);
    EXPECT_TRUE(b.feed(NULL_RESPONSE[6]).empty());
    EXPECT_TRUE(b.elapse(59999).empty());
    EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS), 0u);
    b.elapse(1);
    EXPECT_EQ(b.turn(), one(INTEGRITY_7));
    EXPECT_EQ(b.stat(Station::TX_INTEGRITY_POLLS), 2u);
    EXPECT_EQ(b.stat(Station::TX_READ_REQUESTS), 3u);
}

TEST(DnpMaster, SequenceRules) {
    // Each row begins with the first integrity poll (SEQ 5) outstanding.
    // "turn" gives the station its next turn instead of feeding a frame.
    struct Step {
        const char* feed;
        Frames sent;
        int state;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::pair<int, uint32_t>> stats;
        const char* warning;
    };
    const int WAIT = Station::WAIT_FOR_POLL_RESPONSE;
    const int IDLE = Station::IDLE;
    const Row rows[] = {
        {"three fragments, each confirmed with its own SEQ",
         {{PART_1, one(CONFIRM_5), WAIT}, {PART_2, one(CONFIRM_6), WAIT}, {PART_3, one(CONFIRM_7), IDLE}},
         {{Station::RX_RESPONSES, 3}, {Station::TX_CONFIRMS, 3}, {Station::COMMUNICATION, 1}},
         nullptr},
        {"a repeated continuation is a resend",
         {{PART_1, one(CONFIRM_5), WAIT}, {PART_2, one(CONFIRM_6), WAIT}, {PART_2, NONE, WAIT}},
         {{Station::RX_RESENDS, 1}, {Station::TX_CONFIRMS, 2}, {Station::RX_BAD_AH_SEQ_NUMS, 0}},
         nullptr},
        {"a response while idle is unexpected",
         {{NULL_RESPONSE[5], NONE, IDLE}, {NULL_RESPONSE[5], NONE, IDLE}},
         {{Station::RX_UNEXP_RESPONSES, 1}, {Station::RX_RESPONSES, 1}},
         nullptr},
        {"a new first fragment while a response is open",
         {{PART_1, one(CONFIRM_5), WAIT}, {NULL_RESPONSE[5], NONE, IDLE}},
         {{Station::RX_MISSED_AH_FIN, 1}, {Station::RX_RESPONSES, 2}},
         nullptr},
        {"a continuation without its first fragment",
         {{NULL_RESPONSE[5], NONE, IDLE},
          {"turn", one(EVENT_POLL_6), WAIT},
          {CONTINUATION_FIN_6, NONE, WAIT}},
         {{Station::RX_MISSED_AH_FIR, 1}},
         nullptr},
        {"a wrong SEQ, then the right response",
         {{NULL_RESPONSE[9], NONE, WAIT}, {NULL_RESPONSE[4], NONE, WAIT}, {NULL_RESPONSE[5], NONE, IDLE}},
         {{Station::RX_BAD_AH_SEQ_NUMS, 2}, {Station::RX_RESPONSES, 3}},
         nullptr},
        {"an unsolicited response with CON is confirmed with UNS, the poll goes on",
         {{UNSOLICITED_0, one(CONFIRM_UNS_0), WAIT}, {NULL_RESPONSE[5], NONE, IDLE}},
         {{Station::RX_UNSOLICITED, 1}, {Station::TX_CONFIRMS, 1}, {Station::RX_RESPONSES, 1}},
         nullptr},
        {"a confirm from the outstation",
         {{CONFIRM_FROM_OUTSTATION, NONE, WAIT}},
         {{Station::RX_UNEXP_CONFIRMS, 1}},
         nullptr},
        {"a function the master does not take",
         {{FUNCTION_132, NONE, WAIT}},
         {{Station::RX_UNSUPPORTED_FN, 1}},
         nullptr},
        {"a fragment of one octet",
         {{ONE_OCTET, NONE, WAIT}},
         {{Station::RX_FRAGMENTS, 1}},
         "shorter than its header"},
        {"a response of three octets",
         {{THREE_OCTET_RESPONSE, NONE, WAIT}},
         {{Station::RX_RESPONSES, 0}},
         "shorter than its header"},
        {"objects cut short: no confirm, communication untouched, FIN ends",
         {{CUT_OBJECTS_5, NONE, IDLE}},
         {{Station::RX_UNPARSABLE_DATA, 1}, {Station::TX_CONFIRMS, 0}, {Station::COMMUNICATION, 0}},
         "Caught exception line# "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MasterBench b;
        ASSERT_TRUE(b.startA());
        for (size_t i = 0; i < r.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = r.steps[i];
            EXPECT_EQ(std::string(s.feed) == "turn" ? b.turn() : b.feed(s.feed), s.sent);
            EXPECT_EQ(b.state(), s.state);
            // The response timer runs exactly while a response is awaited.
            EXPECT_EQ(b.timers.isActive(dnp::TIMER_RESPONSE), s.state != IDLE);
        }
        for (const auto& st : r.stats) EXPECT_EQ(b.stat(st.first), st.second) << st.first;
        if (r.warning) {
            EXPECT_TRUE(b.events.error(r.warning));
        }
    }
}

TEST(DnpMaster, InternalIndicationsAreCountedWhenNewlySet) {
    struct Row {
        const char* response;  // to the first poll, SEQ 5
        int counter;
    };
    const Row rows[] = {
        {"05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 40 00 74 5D", Station::RX_IIN_TROUBLES},
        {"05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 00 01 01 C0", Station::RX_IIN_FUNC_UNKNWN},
        {"05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 00 02 E3 9A", Station::RX_IIN_OBJECT_UNKNWN},
        {"05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 00 04 27 2F", Station::RX_IIN_PARAMETER_ERR},
        {"05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 00 08 D6 09", Station::RX_IIN_BUFFER_OVFLWS},
        {"05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 00 20 F0 DF", Station::RX_IIN_BAD_CONFIGS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.counter);
        MasterBench b;
        ASSERT_TRUE(b.startA());
        b.feed(r.response);
        EXPECT_EQ(b.stat(r.counter), 1u);
        const uint16_t iin =
            static_cast<uint16_t>(dnp_test::q(r.response)[13] | dnp_test::q(r.response)[14] << 8);
        EXPECT_EQ(b.stat(Station::CURRENT_IIN_BITS), iin);
        // Nothing but polls is due for these bits.
        EXPECT_EQ(b.turn(), one(EVENT_POLL_6));
    }
}

TEST(DnpMaster, RestartBitIsClearedUntilTheOutstationDropsIt) {
    MasterBench b;
    ASSERT_TRUE(b.startA());
    EXPECT_TRUE(b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 80 00 70 ED").empty());
    EXPECT_EQ(b.stat(Station::RX_IIN_RESTARTS), 1u);
    EXPECT_EQ(b.turn(), one(CLEAR_RESTART_6));
    EXPECT_EQ(b.state(), Station::WAIT_FOR_CLEAR_RESTART_RESPONSE);
    EXPECT_EQ(b.stat(Station::TX_WRITE_REQUESTS), 1u);
    // Still set: a bad write response, and the next turn writes again.
    EXPECT_TRUE(b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 C6 81 80 00 31 E7").empty());
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_EQ(b.stat(Station::RX_BAD_WRITE_RESP), 1u);
    EXPECT_EQ(b.stat(Station::RX_IIN_RESTARTS), 1u);
    EXPECT_EQ(b.turn(), one(CLEAR_RESTART_7));
    EXPECT_TRUE(b.feed(NULL_RESPONSE[7]).empty());
    EXPECT_EQ(b.stat(Station::RX_BAD_WRITE_RESP), 1u);
    EXPECT_EQ(b.stat(Station::CURRENT_IIN_BITS), 0u);
    EXPECT_EQ(b.turn(), one(EVENT_POLL_8));
}

TEST(DnpMaster, TimeSynchronisation) {
    // The outstation asks for the time in its answer to the first poll; the
    // delay measurement (SEQ 6) is answered after roundTrip ms of the moved
    // clock, then the time write (SEQ 7) carries now + (round trip -
    // outstation delay) / 2, now being 2024-03-01 00:00:00 UTC + roundTrip.
    struct Row {
        const char* name;
        int64_t responseTimeout;
        long long roundTrip;
        const char* delayResponse;
        uint32_t delay;
        const char* write;
    };
    const Row rows[] = {
        {"fine delay 20 ms, round trip 100 ms: now + 40 ms", 2000, 100,
         "05 64 10 44 01 00 0A 00 C4 E1 C0 C6 81 10 00 34 02 07 01 14 00 26 E8", 20,
         "05 64 12 C4 0A 00 01 00 56 86 C0 C7 02 32 01 07 01 8C 84 4F F7 8D 01 FD AE"},
        {"outstation delay 150 ms above the round trip: now", 2000, 100,
         "05 64 10 44 01 00 0A 00 C4 E1 C0 C6 81 10 00 34 02 07 01 96 00 EC E8", 150,
         "05 64 12 C4 0A 00 01 00 56 86 C0 C7 02 32 01 07 01 64 84 4F F7 8D 01 5D 7A"},
        {"coarse delay 1 s, round trip 3 s: now + 1 s", 5000, 3000,
         "05 64 10 44 01 00 0A 00 C4 E1 C0 C6 81 10 00 34 01 07 01 01 00 80 CE", 1000,
         "05 64 12 C4 0A 00 01 00 56 86 C0 C7 02 32 01 07 01 A0 93 4F F7 8D 01 4D CB"},
        {"coarse delay 2 s counts 2000 ms: now + 500 ms", 5000, 3000,
         "05 64 10 44 01 00 0A 00 C4 E1 C0 C6 81 10 00 34 01 07 01 02 00 2B 7E", 2000,
         "05 64 12 C4 0A 00 01 00 56 86 C0 C7 02 32 01 07 01 AC 91 4F F7 8D 01 F3 5A"},
        {"no time delay object: measured again", 2000, 100,
         "05 64 0A 44 01 00 0A 00 6E 25 C0 C6 81 10 00 36 23", 0, DELAY_MEASURE_7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MasterBench b;
        b.timers.setPeriod(dnp::TIMER_RESPONSE, r.responseTimeout);
        b.events.responseTimeoutMs = r.responseTimeout;
        ASSERT_TRUE(b.startA());
        EXPECT_TRUE(b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 10 00 77 29").empty());
        EXPECT_EQ(b.stat(Station::RX_IIN_NEED_TIMES), 1u);
        EXPECT_EQ(b.turn(), one(DELAY_MEASURE_6));
        EXPECT_EQ(b.state(), Station::WAIT_FOR_DELAY_MEASUREMENT);
        EXPECT_EQ(b.stat(Station::TX_DELAY_MEASUREMENT), 1u);
        EXPECT_TRUE(b.elapse(r.roundTrip).empty());
        EXPECT_TRUE(b.feed(r.delayResponse).empty());
        EXPECT_EQ(b.state(), Station::IDLE);
        EXPECT_EQ(b.stat(Station::DELAY_MEASUREMENT), r.delay);
        EXPECT_EQ(b.turn(), one(r.write));
        if (r.write == DELAY_MEASURE_7) continue;
        EXPECT_EQ(b.state(), Station::WAIT_FOR_WRITE_TIME_RESPONSE);
        EXPECT_EQ(b.stat(Station::TX_TIME_AND_DATE), 1u);
        EXPECT_EQ(b.stat(Station::RX_IIN_NEED_TIMES), 1u);
        EXPECT_TRUE(b.feed(NULL_RESPONSE[7]).empty());
        EXPECT_EQ(b.turn(), one(EVENT_POLL_8));
    }
}

TEST(DnpMaster, RequestedTimeSyncAndARestartThatForgetsTheDelay) {
    MasterBench b;
    ASSERT_TRUE(b.startA());
    b.feed(NULL_RESPONSE[5]);
    b.master->requestTimeSync();
    EXPECT_EQ(b.turn(), one(DELAY_MEASURE_6));
    // Answered after 10 ms with a delay of 20 ms: the write carries now.
    b.elapse(10);
    b.feed("05 64 10 44 01 00 0A 00 C4 E1 C0 C6 81 00 00 34 02 07 01 14 00 7F C4");
    EXPECT_EQ(b.stat(Station::DELAY_MEASUREMENT), 20u);
    EXPECT_EQ(b.turn(), one("05 64 12 C4 0A 00 01 00 56 86 C0 C7 02 32 01 07 01 0A 84 4F F7 8D 01 A7 D4"));
    // The write's answer shows a restart: the delay is forgotten, the bit
    // cleared on the next turn, then polls as before.
    b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 C7 81 80 00 D9 25");
    EXPECT_EQ(b.stat(Station::RX_IIN_RESTARTS), 1u);
    EXPECT_EQ(b.stat(Station::DELAY_MEASUREMENT), 0u);
    EXPECT_EQ(b.turn(), one(CLEAR_RESTART_8));
    b.feed(NULL_RESPONSE[8]);
    EXPECT_EQ(b.turn(), one(EVENT_POLL_9));
}

// The SEQ of the request in a frame the master sent.
int requestSeq(const std::string& frame) {
    return dnp_test::q(frame)[11] & 0x0F;
}

TEST(DnpMaster, ConsecutiveTimeoutsDeclareTheStationLost) {
    // After the first poll's answer, each T is a poll that times out and
    // each R a poll that is answered. Consecutive time-outs count from the
    // last answer on.
    struct Row {
        const char* pattern;
        uint32_t communication;
        uint32_t consecutive;
        uint32_t timeouts;
    };
    const Row rows[] = {
        {"TT", 1, 2, 2}, {"TTT", 0, 3, 3}, {"TTRTT", 1, 2, 4}, {"TTRTTT", 0, 3, 5}, {"TRTRTRTR", 1, 0, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pattern);
        MasterBench b;
        ASSERT_TRUE(b.startA());
        b.feed(NULL_RESPONSE[5]);
        ASSERT_EQ(b.stat(Station::COMMUNICATION), 1u);
        for (const char* p = r.pattern; *p; ++p) {
            const Frames poll = b.turn();
            ASSERT_EQ(poll.size(), 1u);
            if (*p == 'R') {
                b.feed(NULL_RESPONSE[requestSeq(poll[0])]);
            } else {
                EXPECT_TRUE(b.elapse(1999).empty());
                EXPECT_EQ(b.state(), Station::WAIT_FOR_POLL_RESPONSE);
                EXPECT_TRUE(b.elapse(1).empty());
            }
            EXPECT_EQ(b.state(), Station::IDLE);
        }
        EXPECT_EQ(b.stat(Station::COMMUNICATION), r.communication);
        EXPECT_EQ(b.stat(Station::CONSECUTIVE_TIMEOUTS), r.consecutive);
        EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS), r.timeouts);
        if (r.communication) continue;
        // Lost: the link starts again, then an integrity poll.
        EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
        b.feed(dnp_test::LINK_STATUS_10);
        EXPECT_EQ(b.turn(), one(dnp_test::RESET_10));
        b.feed(dnp_test::ACK_10);
        const Frames poll = b.turn();
        ASSERT_EQ(poll.size(), 1u);
        EXPECT_NE(poll[0].find("3C 04 06 3C 01 06"), std::string::npos) << poll[0];
        b.feed(NULL_RESPONSE[requestSeq(poll[0])]);
        EXPECT_EQ(b.stat(Station::COMMUNICATION), 1u);
        EXPECT_EQ(b.stat(Station::CONSECUTIVE_TIMEOUTS), 0u);
    }
}

TEST(DnpMaster, CommunicationReachesTheProgramAsIndex25) {
    MasterBench b;
    ASSERT_TRUE(b.startA());
    b.feed(NULL_RESPONSE[5]);
    for (int i = 0; i < 3; ++i) {
        b.turn();
        b.elapse(2000);
    }
    std::vector<uint32_t> values;
    for (const auto& p : b.events.points)
        if (p.index == Station::COMMUNICATION) {
            EXPECT_EQ(p.pointType, 10);
            EXPECT_EQ(p.addr, STATION_A);
            values.push_back(p.value);
        }
    EXPECT_EQ(values, (std::vector<uint32_t>{1, 0}));
    EXPECT_TRUE(b.events.error("MS (10) Warn: Communication = 0"));
}

TEST(DnpMaster, ResponseTimerRestartsWithEachReceivedFrame) {
    MasterBench b;
    ASSERT_TRUE(b.startA());
    EXPECT_TRUE(b.elapse(1500).empty());
    EXPECT_EQ(b.feed(FIRST_NO_FIN_5), NONE);
    EXPECT_TRUE(b.elapse(1999).empty());
    EXPECT_EQ(b.state(), Station::WAIT_FOR_POLL_RESPONSE);
    b.elapse(1);
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS), 1u);
}

TEST(DnpMaster, AnUnansweredLinkRequestMovesOnToTheNextStation) {
    MasterBench b({STATION_A, STATION_B});
    EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
    EXPECT_TRUE(b.elapse(2000).empty());
    EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS), 1u);
    EXPECT_EQ(b.stat(Station::CONSECUTIVE_TIMEOUTS), 1u);
    EXPECT_FALSE(b.timers.isActive(dnp::TIMER_RESPONSE));
    EXPECT_EQ(b.master->curStationAddr(), STATION_B);
    EXPECT_EQ(b.master->curStationHandler(), &b.handlers[1]);
    EXPECT_EQ(b.turn(), one("05 64 05 C9 14 00 01 00 74 9C"));
    // Unanswered as well: back to station 10, whose link starts over.
    b.elapse(2000);
    EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS, STATION_B), 1u);
    EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
    // A link status answered, then the reset left unanswered: both steps
    // are due again.
    b.feed(dnp_test::LINK_STATUS_10);
    EXPECT_EQ(b.turn(), one(dnp_test::RESET_10));
    b.elapse(2000);
    b.turn();
    b.elapse(2000);
    EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
}

TEST(DnpMaster, UserDataDuringALinkExchangeStartsTheLinkAgain) {
    MasterBench b;
    EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
    EXPECT_TRUE(b.feed(NULL_RESPONSE[5]).empty());
    EXPECT_EQ(b.stat(Station::RX_SEGMENTS), 0u);
    EXPECT_TRUE(b.events.error("User data during a link exchange"));
    EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
}

// Commands. The CROB: latch on, count 1, on 1000 ms, off 0, status 0.
dnp::ControlOutputRelayBlock crob(uint32_t index) {
    return dnp::ControlOutputRelayBlock(dnp::ControlOutputRelayBlock::LATCH_ON, index, 1000, 0, 0);
}
const char* const SELECT_5 =
    "05 64 18 C4 0A 00 01 00 3D 3A C0 C6 03 0C 01 17 01 05 03 01 E8 03 00 00 00 00 31 36 00 00 00 FF FF";
const char* const SELECT_ECHO_5 =
    "05 64 1A 44 01 00 0A 00 AF 5D C0 C6 81 00 00 0C 01 17 01 05 03 01 E8 03 00 00 AD C5 00 00 00 00 00 FF "
    "FF";
const char* const OPERATE_5 =
    "05 64 18 C4 0A 00 01 00 3D 3A C0 C7 04 0C 01 17 01 05 03 01 E8 03 00 00 00 00 F9 E0 00 00 00 FF FF";
const char* const OPERATE_ECHO_5 =
    "05 64 1A 44 01 00 0A 00 AF 5D C0 C7 81 00 00 0C 01 17 01 05 03 01 E8 03 00 00 B5 AB 00 00 00 00 00 FF "
    "FF";
// The echo with status 4 (not supported).
const char* const SELECT_ECHO_STATUS_4 =
    "05 64 1A 44 01 00 0A 00 AF 5D C0 C6 81 00 00 0C 01 17 01 05 03 01 E8 03 00 00 AD C5 00 00 00 00 04 87 "
    "26";

// A master with station 10 up, idle after its first poll.
struct IdleBench : MasterBench {
    IdleBench() {
        EXPECT_TRUE(startA());
        feed(NULL_RESPONSE[5]);
        EXPECT_EQ(state(), Station::IDLE);
    }
};

TEST(DnpMaster, SelectThenOperate) {
    IdleBench b;
    EXPECT_EQ(b.master->control(AppHeader::SELECT, crob(5)), Station::WAIT_FOR_SELECT_RESPONSE);
    EXPECT_EQ(b.sent(), one(SELECT_5));
    EXPECT_EQ(b.stat(Station::TX_SELECTS), 1u);
    EXPECT_TRUE(b.timers.isActive(dnp::TIMER_RESPONSE));
    EXPECT_EQ(b.feed(SELECT_ECHO_5), one(OPERATE_5));
    EXPECT_EQ(b.state(), Station::WAIT_FOR_OPERATE_RESPONSE);
    EXPECT_EQ(b.stat(Station::TX_OPERATES), 1u);
    b.events.clear();
    EXPECT_TRUE(b.feed(OPERATE_ECHO_5).empty());
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_EQ(b.stat(Station::RX_BAD_SELECT_RESP), 0u);
    EXPECT_EQ(b.stat(Station::RX_BAD_OPERATE_RESP), 0u);
    // The echoed control reaches the program as a binary output.
    ASSERT_EQ(b.events.objects.size(), 1u);
    EXPECT_EQ(b.events.objects[0].index, 5u);
    EXPECT_EQ(b.events.objects[0].pointType, dnp::DnpObject::BINARY_OUTPUT);
    EXPECT_EQ(b.events.objects[0].value, 1.0);
}

TEST(DnpMaster, SelectWhoseEchoDiffersIsNotOperated) {
    IdleBench b;
    b.master->control(AppHeader::SELECT, crob(5));
    EXPECT_EQ(b.sent(), one(SELECT_5));
    EXPECT_TRUE(b.feed(SELECT_ECHO_STATUS_4).empty());
    EXPECT_EQ(b.stat(Station::RX_BAD_SELECT_RESP), 1u);
    EXPECT_EQ(b.stat(Station::TX_OPERATES), 0u);
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_FALSE(b.timers.isActive(dnp::TIMER_RESPONSE));
}

TEST(DnpMaster, SelectWithoutAnswerIsGivenUp) {
    IdleBench b;
    b.master->control(AppHeader::SELECT, crob(5));
    b.sent();
    EXPECT_TRUE(b.elapse(2000).empty());
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS), 1u);
    // A late echo finds nothing to operate.
    EXPECT_TRUE(b.feed(SELECT_ECHO_5).empty());
    EXPECT_EQ(b.stat(Station::RX_UNEXP_RESPONSES), 1u);
    EXPECT_EQ(b.stat(Station::TX_OPERATES), 0u);
}

TEST(DnpMaster, UnsolicitedResponseBetweenSelectAndItsEcho) {
    IdleBench b;
    b.master->control(AppHeader::SELECT, crob(5));
    EXPECT_EQ(b.sent(), one(SELECT_5));
    EXPECT_EQ(b.feed(UNSOLICITED_0), one(CONFIRM_UNS_0));
    EXPECT_EQ(b.state(), Station::WAIT_FOR_SELECT_RESPONSE);
    EXPECT_EQ(b.feed(SELECT_ECHO_5), one(OPERATE_5));
    EXPECT_TRUE(b.feed(OPERATE_ECHO_5).empty());
    EXPECT_EQ(b.state(), Station::IDLE);
    EXPECT_EQ(b.stat(Station::RX_UNEXP_RESPONSES), 0u);
}

TEST(DnpMaster, CommandIndexWidth) {
    struct Row {
        uint32_t index;
        const char* request;  // DIRECT OPERATE, SEQ 6
    };
    const Row rows[] = {
        {5,
         "05 64 18 C4 0A 00 01 00 3D 3A C0 C6 05 0C 01 17 01 05 03 01 E8 03 00 00 00 00 11 B0 00 00 00 FF "
         "FF"},
        {255,
         "05 64 18 C4 0A 00 01 00 3D 3A C0 C6 05 0C 01 17 01 FF 03 01 E8 03 00 00 00 00 EE 85 00 00 00 FF "
         "FF"},
        {256,
         "05 64 19 C4 0A 00 01 00 DA 8F C0 C6 05 0C 01 27 01 00 01 03 01 E8 03 00 00 00 C2 2C 00 00 00 00 FF "
         "FF"},
        {300,
         "05 64 19 C4 0A 00 01 00 DA 8F C0 C6 05 0C 01 27 01 2C 01 03 01 E8 03 00 00 00 B6 C5 00 00 00 00 FF "
         "FF"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        IdleBench b;
        EXPECT_EQ(b.master->control(AppHeader::DIRECT_OPERATE, crob(r.index)),
                  Station::WAIT_FOR_OPERATE_RESPONSE);
        EXPECT_EQ(b.sent(), one(r.request));
        EXPECT_EQ(b.stat(Station::TX_OPERATES), 1u);
        EXPECT_EQ(b.stat(Station::TX_SELECTS), 0u);
    }
}

TEST(DnpMaster, DirectOperateNoAckLeavesTheStationIdle) {
    IdleBench b;
    EXPECT_EQ(b.master->control(AppHeader::DIRECT_OPERATE_NO_ACK, crob(5)), Station::IDLE);
    EXPECT_EQ(
        b.sent(),
        one("05 64 18 C4 0A 00 01 00 3D 3A C0 C6 06 0C 01 17 01 05 03 01 E8 03 00 00 00 00 01 F3 00 00 00 FF "
            "FF"));
    EXPECT_EQ(b.stat(Station::TX_OPERATES), 1u);
    // The timer the command started runs out harmlessly; polls go on.
    EXPECT_TRUE(b.elapse(2000).empty());
    EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS), 0u);
    const Frames poll = b.turn();
    ASSERT_EQ(poll.size(), 1u);
    EXPECT_EQ(requestSeq(poll[0]), 7);
    EXPECT_EQ(b.state(), Station::WAIT_FOR_POLL_RESPONSE);
}

TEST(DnpMaster, CommandWhileTheLinkIsNotUpSendsNothing) {
    MasterBench b;
    EXPECT_EQ(b.turn(), one(dnp_test::RLS_10));
    EXPECT_EQ(b.master->control(AppHeader::DIRECT_OPERATE, crob(5)), Station::IDLE);
    dnp::AnalogOutputCommandInt32 ao(7, 3);
    EXPECT_EQ(b.master->outputInt32(AppHeader::SELECT, ao), Station::IDLE);
    EXPECT_TRUE(b.sent().empty());
    EXPECT_EQ(b.stat(Station::TX_OPERATES), 0u);
    EXPECT_EQ(b.stat(Station::TX_SELECTS), 0u);
    EXPECT_TRUE(b.events.error("Link not ready: command not sent"));
}

TEST(DnpMaster, AnalogOutputs) {
    // DIRECT OPERATE of group 41 at index 7, each echoed; a status other than
    // the request's is a bad operate response.
    struct Row {
        const char* name;
        int (*send)(dnp::Master&);
        const char* request;
        const char* echo;
    };
    const Row rows[] = {
        {"int32 100000",
         [](dnp::Master& m) {
             return m.outputInt32(AppHeader::DIRECT_OPERATE, dnp::AnalogOutputCommandInt32(100000, 7));
         },
         "05 64 12 C4 0A 00 01 00 56 86 C0 C6 05 29 01 17 01 07 A0 86 01 00 00 BA 94",
         "05 64 14 44 01 00 0A 00 AA AC C0 C6 81 00 00 29 01 17 01 07 A0 86 01 00 00 FD EC"},
        {"int16 -2",
         [](dnp::Master& m) {
             return m.outputInt16(AppHeader::DIRECT_OPERATE, dnp::AnalogOutputCommandInt16(-2, 7));
         },
         "05 64 10 C4 0A 00 01 00 E1 A0 C0 C6 05 29 02 17 01 07 FE FF 00 95 D6",
         "05 64 12 44 01 00 0A 00 73 C7 C0 C6 81 00 00 29 02 17 01 07 FE FF 00 51 DE"},
        {"float 1.5",
         [](dnp::Master& m) {
             return m.outputFloat(AppHeader::DIRECT_OPERATE, dnp::AnalogOutputCommandFloat(1.5, 7));
         },
         "05 64 12 C4 0A 00 01 00 56 86 C0 C6 05 29 03 17 01 07 00 00 C0 3F 00 B2 01",
         "05 64 14 44 01 00 0A 00 AA AC C0 C6 81 00 00 29 03 17 01 07 00 00 C0 3F 00 F5 79"},
        {"double -0.25",
         [](dnp::Master& m) {
             return m.outputDouble(AppHeader::DIRECT_OPERATE, dnp::AnalogOutputCommandDouble(-0.25, 7));
         },
         "05 64 16 C4 0A 00 01 00 38 CB C0 C6 05 29 04 17 01 07 00 00 00 00 00 00 D0 BF DC 9D 00 FF FF",
         "05 64 18 44 01 00 0A 00 18 7B C0 C6 81 00 00 29 04 17 01 07 00 00 00 00 00 00 B8 03 D0 BF 00 15 "
         "2F"},
        {"int32 answered with status 4",
         [](dnp::Master& m) {
             return m.outputInt32(AppHeader::DIRECT_OPERATE, dnp::AnalogOutputCommandInt32(100000, 7));
         },
         "05 64 12 C4 0A 00 01 00 56 86 C0 C6 05 29 01 17 01 07 A0 86 01 00 00 BA 94",
         "05 64 14 44 01 00 0A 00 AA AC C0 C6 81 00 00 29 01 17 01 07 A0 86 01 00 04 85 35"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        IdleBench b;
        EXPECT_EQ(r.send(*b.master), Station::WAIT_FOR_OPERATE_RESPONSE);
        EXPECT_EQ(b.sent(), one(r.request));
        EXPECT_TRUE(b.feed(r.echo).empty());
        EXPECT_EQ(b.state(), Station::IDLE);
        EXPECT_EQ(b.stat(Station::RX_BAD_OPERATE_RESP),
                  std::string(r.name).find("status") != std::string::npos);
    }
}

// Station 20 to master 1, and back.
const char* const LINK_STATUS_20 = "05 64 05 0B 01 00 14 00 FE 71";
const char* const ACK_20 = "05 64 05 00 01 00 14 00 BD 41";
const char* const INTEGRITY_5_TO_20 =
    "05 64 14 C4 14 00 01 00 05 AB C0 C5 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06 BA 94";
const char* const EVENT_POLL_6_TO_20 =
    "05 64 11 C4 14 00 01 00 8C 53 C0 C6 01 3C 02 06 3C 03 06 3C 04 06 BA 47";
const char* const INTEGRITY_6_TO_20 =
    "05 64 14 C4 14 00 01 00 05 AB C0 C6 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06 AA D7";
const char* const NULL_RESPONSE_5_FROM_20 = "05 64 0A 44 01 00 14 00 FD B9 C0 C5 81 00 00 5F F6";
const char* const NULL_RESPONSE_6_FROM_20 = "05 64 0A 44 01 00 14 00 FD B9 C0 C6 81 00 00 1E FC";
// Unsolicited, CON: g2v2 index 3 on, time 0.
const char* const UNSOLICITED_FROM_20 =
    "05 64 16 44 01 00 14 00 8E 16 C0 F0 82 00 00 02 02 17 01 03 81 00 00 00 00 00 4B 2C 00 FF FF";
const char* const CONFIRM_UNS_0_TO_20 = "05 64 08 C4 14 00 01 00 76 04 C0 D0 00 1B 49";

// Both stations up and polled once, station 10 current and idle.
struct TwoStations : MasterBench {
    TwoStations() : MasterBench({STATION_B, STATION_A}) {
        EXPECT_TRUE(startA());
        feed(NULL_RESPONSE[5]);
        EXPECT_EQ(master->curStationAddr(), STATION_B);
        turn();
        feed(LINK_STATUS_20);
        EXPECT_EQ(turn(), one("05 64 05 C0 14 00 01 00 3B EA"));
        feed(ACK_20);
        // The integrity period started with station 10's poll; station 20's
        // first poll is an integrity poll of its own.
        EXPECT_EQ(turn(), one(INTEGRITY_5_TO_20));
        feed(NULL_RESPONSE_5_FROM_20);
        EXPECT_EQ(master->curStationAddr(), STATION_A);
    }
};

TEST(DnpMaster, TwoStationsTakeTurnsInAddressOrder) {
    TwoStations b;
    EXPECT_EQ(b.master->curStationHandler(), &b.handlers[1]);
    EXPECT_EQ(b.turn(), one(EVENT_POLL_6));
    b.feed(NULL_RESPONSE[6]);
    EXPECT_EQ(b.master->curStationAddr(), STATION_B);
    EXPECT_EQ(b.turn(), one(EVENT_POLL_6_TO_20));
    b.feed(NULL_RESPONSE_6_FROM_20);
    EXPECT_EQ(b.master->curStationAddr(), STATION_A);
    // The integrity period runs out: the next poll, whichever station it
    // addresses, is an integrity poll; the one after is not.
    b.elapse(60000);
    EXPECT_EQ(b.turn(), one(INTEGRITY_7));
    b.feed(NULL_RESPONSE[7]);
    const Frames poll = b.turn();
    ASSERT_EQ(poll.size(), 1u);
    EXPECT_EQ(poll[0].find("3C 01 06"), std::string::npos) << poll[0];
    EXPECT_EQ(b.stat(Station::TX_INTEGRITY_POLLS, STATION_A), 2u);
    EXPECT_EQ(b.stat(Station::TX_INTEGRITY_POLLS, STATION_B), 1u);
}

TEST(DnpMaster, IntegrityPeriodOnTheOtherStation) {
    TwoStations b;
    EXPECT_EQ(b.turn(), one(EVENT_POLL_6));
    b.elapse(59000);
    b.feed(NULL_RESPONSE[6]);
    b.elapse(1000);
    EXPECT_EQ(b.turn(), one(INTEGRITY_6_TO_20));
}

TEST(DnpMaster, AnotherStationsFragmentLeavesTheServedTransactionAlone) {
    TwoStations b;
    EXPECT_EQ(b.turn(), one(EVENT_POLL_6));
    b.elapse(1000);
    b.events.clear();
    // Station 20's unsolicited response is handled and confirmed as its own.
    EXPECT_EQ(b.feed(UNSOLICITED_FROM_20), one(CONFIRM_UNS_0_TO_20));
    EXPECT_EQ(b.stat(Station::RX_UNSOLICITED, STATION_B), 1u);
    EXPECT_EQ(b.stat(Station::TX_CONFIRMS, STATION_B), 1u);
    ASSERT_EQ(b.events.objects.size(), 1u);
    EXPECT_EQ(b.events.objects[0].addr, STATION_B);
    EXPECT_EQ(b.events.objects[0].index, 3u);
    // A late response of station 20 is unexpected there.
    EXPECT_TRUE(b.feed(NULL_RESPONSE_5_FROM_20).empty());
    EXPECT_EQ(b.stat(Station::RX_UNEXP_RESPONSES, STATION_B), 1u);
    // Station 10 is still served, its poll and timer intact.
    EXPECT_EQ(b.master->curStationAddr(), STATION_A);
    EXPECT_EQ(b.state(), Station::WAIT_FOR_POLL_RESPONSE);
    EXPECT_TRUE(b.timers.isActive(dnp::TIMER_RESPONSE));
    EXPECT_TRUE(b.feed(NULL_RESPONSE[6]).empty());
    EXPECT_EQ(b.stat(Station::RX_UNEXP_RESPONSES, STATION_A), 0u);
    EXPECT_EQ(b.stat(Station::RESPONSE_TIMEOUTS, STATION_A), 0u);
    EXPECT_EQ(b.master->curStationAddr(), STATION_B);
    EXPECT_EQ(b.turn(), one(EVENT_POLL_6_TO_20));
}

TEST(DnpMaster, FramesOfUnknownStationsAreCounted) {
    MasterBench b;
    ASSERT_TRUE(b.startA());
    // A response from station 20, which this master does not poll.
    EXPECT_TRUE(b.feed(NULL_RESPONSE_5_FROM_20).empty());
    EXPECT_EQ(b.stat(Station::RX_UNAUTH_SEG), 1u);
    EXPECT_EQ(b.state(), Station::WAIT_FOR_POLL_RESPONSE);
}

TEST(DnpMaster, CommonTimeOfOccurrenceHoldsForItsFragment) {
    MasterBench b;
    ASSERT_TRUE(b.startA());
    // g51v1 at 1000 ms, then g2v3 index 4 on, 100 ms after it.
    b.feed(
        "05 64 1C 44 01 00 0A 00 76 36 C0 C5 81 00 00 33 01 07 01 E8 03 00 00 00 00 02 B6 9D 03 17 01 04 81 "
        "64 00 "
        "5C 64");
    ASSERT_EQ(b.events.objects.size(), 1u);
    EXPECT_EQ(b.events.objects[0].index, 4u);
    EXPECT_EQ(b.events.objects[0].time, 1100);
    EXPECT_EQ(b.events.objects[0].value, 1.0);
    // The next fragment has none: the relative time stands alone.
    b.turn();
    b.feed("05 64 12 44 01 00 0A 00 73 C7 C0 C6 81 00 00 02 03 17 01 04 01 0A 00 B5 37");
    ASSERT_EQ(b.events.objects.size(), 2u);
    EXPECT_EQ(b.events.objects[1].time, 10);
    EXPECT_EQ(b.events.objects[1].value, 0.0);
    EXPECT_EQ(b.state(), Station::IDLE);
}

TEST(DnpMaster, RxDataTakesAtMost50FramesPerCall) {
    MasterBench b;
    std::string frames;
    for (int i = 0; i < 60; ++i) frames += std::string(dnp_test::LINK_STATUS_10) + " ";
    dnp::Bytes rx = dnp_test::q(frames);
    b.master->rxData(rx);
    EXPECT_EQ(rx.size(), 10u * 10u);
    EXPECT_EQ(b.master->rxData(rx), Station::IDLE);
    EXPECT_TRUE(rx.empty());
}

TEST(DnpMaster, ResponsesSplitAndJoinedAsTheChannelGivesThem) {
    const std::vector<uint8_t> response = tm_test::bytes(INTEGRITY_RESPONSE_5);
    {
        MasterBench b;
        ASSERT_TRUE(b.startA());
        for (size_t i = 0; i + 1 < response.size(); ++i) {
            dnp::Bytes rx(&response[i], 1);
            b.master->rxData(rx);
            ASSERT_EQ(b.state(), Station::WAIT_FOR_POLL_RESPONSE) << i;
        }
        dnp::Bytes rx(&response.back(), 1);
        EXPECT_EQ(b.master->rxData(rx), Station::IDLE);
    }
    {
        // Three fragments in one read, behind line noise.
        MasterBench b;
        ASSERT_TRUE(b.startA());
        EXPECT_EQ(b.feed(std::string("00 05 FF ") + PART_1 + " " + PART_2 + " " + PART_3),
                  (Frames{CONFIRM_5, CONFIRM_6, CONFIRM_7}));
        EXPECT_EQ(b.state(), Station::IDLE);
    }
}

}  // namespace
