// The data link of the master (address 1) toward outstation 3. Frames are
// golden hex from tests/dnplib/golden/dnp_crc.py.
#include "dnplib/datalink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_support.h"

using dnp::Bytes;
using dnp::DataLink;
using dnp::LinkInfo;
using dnp_test::hex;
using dnp_test::q;

namespace {

// Frames toward the master (DIR 0, from 3 to 1).
const char* TEST_LINK_FCB1 = "05 64 05 72 01 00 03 00 8D DD";
const char* TEST_LINK_FCB0 = "05 64 05 52 01 00 03 00 D0 C5";
const char* TEST_LINK_NO_FCV = "05 64 05 42 01 00 03 00 42 6F";
const char* RESET_LINK = "05 64 05 40 01 00 03 00 4E 29";
const char* RESET_LINK_FCV = "05 64 05 50 01 00 03 00 DC 83";
const char* UD_CONFIRM_FCB1 = "05 64 07 73 01 00 03 00 3C D8 C0 C1 47 8C";
const char* UD_CONFIRM_FCB0 = "05 64 07 53 01 00 03 00 61 C0 C0 C2 A5 D6";
const char* UD_CONFIRM_NO_FCV = "05 64 07 43 01 00 03 00 F3 6A C0 C1 47 8C";
const char* UD_CONFIRM_BROADCAST = "05 64 07 73 FF FF 03 00 61 F9 C0 C1 47 8C";
const char* UD_NO_CONFIRM = "05 64 07 44 01 00 03 00 E1 83 C0 C3 FB E0";
const char* UD_NO_CONFIRM_FCV = "05 64 07 54 01 00 03 00 73 29 C0 C3 FB E0";
const char* UD_OTHER_ADDRESS = "05 64 07 44 02 00 03 00 A0 89 C0 C3 FB E0";
const char* REQUEST_LINK_STATUS = "05 64 05 49 01 00 03 00 01 5F";
const char* REQUEST_LINK_STATUS_BROADCAST = "05 64 05 49 FF FF 03 00 5C 7E";
const char* REQUEST_LINK_STATUS_FCV = "05 64 05 59 01 00 03 00 93 F5";
const char* TEST_LINK_BROADCAST = "05 64 05 72 FF FF 03 00 D0 FC";
const char* RESET_LINK_BROADCAST = "05 64 05 40 FD FF 03 00 BA C0";
const char* LINK_STATUS = "05 64 05 0B 01 00 03 00 B7 29";
const char* ACK = "05 64 05 00 01 00 03 00 F4 19";
const char* NACK = "05 64 05 01 01 00 03 00 F2 3A";
const char* NOT_SUPPORTED = "05 64 05 0F 01 00 03 00 AF A5";
const char* SECONDARY_CODE_2 = "05 64 05 02 01 00 03 00 F8 5F";
const char* PRIMARY_CODE_5 = "05 64 05 45 01 00 03 00 50 86";
const char* PRIMARY_CODE_1 = "05 64 05 41 01 00 03 00 48 0A";
// Frames of the master (DIR 1, from 1 to 3).
const char* TX_ACK = "05 64 05 80 03 00 01 00 CC AB";
const char* TX_NACK = "05 64 05 81 03 00 01 00 CA 88";
const char* TX_LINK_STATUS = "05 64 05 8B 03 00 01 00 8F 9B";
const char* TX_REQUEST_LINK_STATUS = "05 64 05 C9 03 00 01 00 39 ED";
const char* TX_RESET_LINK = "05 64 05 C0 03 00 01 00 76 9B";

class DnpDataLink : public ::testing::Test {
public:
    void SetUp() override {
        events = dnp_test::Events();
        wire.frames.clear();
        li = LinkInfo();
        const dnp::DataLinkConfig c = dnp_test::linkConfig(1, 1, &level, &wire);
        dl.reset(new DataLink(c, &events));
        dl->_linfo = &li;
    }
    // Every frame of hex through rxData; the user data delivered, joined.
    std::string receive(const std::string& frames) {
        Bytes in = q(frames);
        std::string delivered;
        for (int i = 0; i < 20 && !in.empty(); ++i) {
            const dnp::RxUserData& ud = dl->rxData(in);
            if (!ud.data.empty()) delivered += (delivered.empty() ? "" : " ") + hex(ud.data);
        }
        return delivered;
    }
    uint32_t stat(int i) { return dl->stats().get(i); }

    int level = 1;
    dnp_test::Events events;
    dnp_test::Wire wire;
    LinkInfo li;
    std::unique_ptr<DataLink> dl;
};

TEST_F(DnpDataLink, StatisticsTable) {
    ASSERT_EQ(events.names.size(), 31u);
    EXPECT_EQ(events.names[0].name, "Rx Start Octets");
    EXPECT_EQ(events.names[0].pointType, 11);
    EXPECT_EQ(events.names[1].name, "Lost Bytes");
    EXPECT_EQ(events.names[1].pointType, 10);
    EXPECT_EQ(events.names[30].name, "Tx Not Supported");
    EXPECT_STREQ(dl->stats().name(), "DL 1 ");
    receive(ACK);
    EXPECT_TRUE(events.info("DL 1  Info: Rx Frames = 1"));
    EXPECT_TRUE(events.error("DL 1  Warn: Rx Unexpected Acks = 1"));
}

TEST_F(DnpDataLink, SecondaryRole) {
    struct Row {
        const char* name;
        int linkReset, nextFcb;
        std::vector<const char*> in;
        std::vector<const char*> replies;
        std::string delivered;
        std::vector<std::pair<int, uint32_t>> counts;
        int linkResetAfter, nextFcbAfter;
    };
    const Row rows[] = {
        {"reset link",
         0,
         0,
         {RESET_LINK},
         {TX_ACK},
         "",
         {{dnp::DL_RX_RESET_LINK, 1}, {dnp::DL_TX_ACKS, 1}},
         1,
         1},
        {"reset link with FCV", 0, 0, {RESET_LINK_FCV}, {}, "", {{dnp::DL_RX_FCV_INCORRECT, 1}}, 0, 0},
        {"broadcast reset link", 0, 0, {RESET_LINK_BROADCAST}, {}, "", {{dnp::DL_RX_RESET_LINK, 1}}, 1, 1},
        {"test link before reset link",
         0,
         1,
         {TEST_LINK_FCB1},
         {TX_NACK},
         "",
         {{dnp::DL_RX_TEST_LINK, 1}, {dnp::DL_TX_NACKS, 1}},
         0,
         1},
        {"test link",
         1,
         1,
         {TEST_LINK_FCB1, TEST_LINK_FCB0},
         {TX_ACK, TX_ACK},
         "",
         {{dnp::DL_RX_TEST_LINK, 2}, {dnp::DL_TX_ACKS, 2}},
         1,
         1},
        {"test link with the wrong FCB",
         1,
         1,
         {TEST_LINK_FCB0},
         {},
         "",
         {{dnp::DL_RX_FCB_INCORRECT, 1}},
         1,
         1},
        {"test link without FCV", 1, 1, {TEST_LINK_NO_FCV}, {}, "", {{dnp::DL_RX_FCV_INCORRECT, 1}}, 1, 1},
        {"broadcast test link", 1, 1, {TEST_LINK_BROADCAST}, {}, "", {{dnp::DL_RX_TEST_LINK, 1}}, 1, 1},
        {"user data confirmed, then its repeat",
         1,
         1,
         {UD_CONFIRM_FCB1, UD_CONFIRM_FCB1, UD_CONFIRM_FCB0},
         {TX_ACK, TX_ACK, TX_ACK},
         "C0 C1 C0 C2",
         {{dnp::DL_RX_USER_DATA_CONFIRM, 3}, {dnp::DL_RX_FCB_INCORRECT, 1}, {dnp::DL_TX_ACKS, 3}},
         1,
         1},
        {"user data confirmed before reset link",
         0,
         1,
         {UD_CONFIRM_FCB1},
         {TX_NACK},
         "",
         {{dnp::DL_TX_NACKS, 1}},
         0,
         1},
        {"user data confirmed without FCV",
         1,
         1,
         {UD_CONFIRM_NO_FCV},
         {},
         "",
         {{dnp::DL_RX_FCV_INCORRECT, 1}},
         1,
         1},
        {"broadcast user data confirmed",
         1,
         1,
         {UD_CONFIRM_BROADCAST},
         {},
         "C0 C1",
         {{dnp::DL_RX_USER_DATA_CONFIRM, 1}},
         1,
         0},
        {"user data unconfirmed needs no reset",
         0,
         1,
         {UD_NO_CONFIRM},
         {},
         "C0 C3",
         {{dnp::DL_RX_USER_DATA_NO_CONFIRM, 1}},
         0,
         1},
        {"user data unconfirmed with FCV",
         1,
         1,
         {UD_NO_CONFIRM_FCV},
         {},
         "",
         {{dnp::DL_RX_FCV_INCORRECT, 1}},
         1,
         1},
        {"request link status",
         0,
         1,
         {REQUEST_LINK_STATUS},
         {TX_LINK_STATUS},
         "",
         {{dnp::DL_RX_REQUEST_LINK_STATUS, 1}, {dnp::DL_TX_LINK_STATUS, 1}, {dnp::DL_TX_FRAMES, 1}},
         0,
         1},
        {"broadcast request link status is answered",
         0,
         1,
         {REQUEST_LINK_STATUS_BROADCAST},
         {TX_LINK_STATUS},
         "",
         {{dnp::DL_TX_LINK_STATUS, 1}},
         0,
         1},
        {"request link status with FCV",
         0,
         1,
         {REQUEST_LINK_STATUS_FCV},
         {},
         "",
         {{dnp::DL_RX_FCV_INCORRECT, 1}},
         0,
         1},
        {"a frame for another address",
         1,
         1,
         {UD_OTHER_ADDRESS},
         {},
         "",
         {{dnp::DL_RX_FRAMES, 1}, {dnp::DL_RX_OTHER_ADDRESSES, 1}, {dnp::DL_RX_USER_DATA_NO_CONFIRM, 0}},
         1,
         1},
        {"unknown primary codes",
         1,
         1,
         {PRIMARY_CODE_5, PRIMARY_CODE_1},
         {},
         "",
         {{dnp::DL_RX_FUNCTION_CODE_ERROR, 2}},
         1,
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        li.linkReset = r.linkReset;
        li.nextFcb = r.nextFcb;
        std::string in;
        for (const char* f : r.in) in += std::string(f) + " ";
        EXPECT_EQ(receive(in), r.delivered);
        std::vector<std::string> replies(r.replies.begin(), r.replies.end());
        EXPECT_EQ(wire.frames, replies);
        EXPECT_EQ(stat(dnp::DL_RX_FRAMES), r.in.size());
        for (const auto& c : r.counts) EXPECT_EQ(stat(c.first), c.second) << events.names[c.first].name;
        EXPECT_EQ(li.linkReset, r.linkResetAfter);
        EXPECT_EQ(li.nextFcb, r.nextFcbAfter);
        EXPECT_EQ(li.state, LinkInfo::IDLE);
    }
}

TEST_F(DnpDataLink, RepliesOfThePeerToThePrimaryRole) {
    struct Row {
        const char* name;
        int state, pending;
        const char* in;
        std::vector<std::pair<int, uint32_t>> counts;
        int stateAfter, pendingAfter;
    };
    const int both = LinkInfo::NEED_RESET | LinkInfo::NEED_LINK_STATUS;
    const Row rows[] = {
        {"link status awaited",
         LinkInfo::WAIT_LINK_STATUS,
         both,
         LINK_STATUS,
         {{dnp::DL_RX_LINK_STATUS, 1}},
         LinkInfo::IDLE,
         LinkInfo::NEED_RESET},
        {"link status while idle",
         LinkInfo::IDLE,
         0,
         LINK_STATUS,
         {{dnp::DL_RX_UNEXPECTED_LINK_STATUS, 1}},
         LinkInfo::IDLE,
         0},
        {"ack awaited",
         LinkInfo::WAIT_RESET_ACK,
         LinkInfo::NEED_RESET,
         ACK,
         {{dnp::DL_RX_ACKS, 1}},
         LinkInfo::IDLE,
         0},
        {"ack while waiting for link status",
         LinkInfo::WAIT_LINK_STATUS,
         both,
         ACK,
         {{dnp::DL_RX_UNEXPECTED_ACKS, 1}},
         LinkInfo::WAIT_LINK_STATUS,
         both},
        {"nack",
         LinkInfo::WAIT_RESET_ACK,
         LinkInfo::NEED_RESET,
         NACK,
         {{dnp::DL_RX_NACKS, 1}},
         LinkInfo::IDLE,
         LinkInfo::NEED_RESET},
        {"nack while idle",
         LinkInfo::IDLE,
         0,
         NACK,
         {{dnp::DL_RX_NACKS, 1}},
         LinkInfo::IDLE,
         LinkInfo::NEED_RESET},
        {"not supported",
         LinkInfo::WAIT_RESET_ACK,
         LinkInfo::NEED_RESET,
         NOT_SUPPORTED,
         {{dnp::DL_RX_NOT_SUPPORTED, 1}},
         LinkInfo::WAIT_RESET_ACK,
         LinkInfo::NEED_RESET},
        {"unknown secondary code",
         LinkInfo::IDLE,
         0,
         SECONDARY_CODE_2,
         {{dnp::DL_RX_FUNCTION_CODE_ERROR, 1}},
         LinkInfo::IDLE,
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        li.state = r.state;
        li.pending = r.pending;
        EXPECT_EQ(receive(r.in), "");
        EXPECT_TRUE(wire.frames.empty());
        for (const auto& c : r.counts) EXPECT_EQ(stat(c.first), c.second) << events.names[c.first].name;
        EXPECT_EQ(li.state, r.stateAfter);
        EXPECT_EQ(li.pending, r.pendingAfter);
    }
}

TEST_F(DnpDataLink, InitLinkAsksLinkStatusThenResetsThenNothing) {
    EXPECT_FALSE(dl->isIdle() && li.pending == 0);
    EXPECT_TRUE(dl->initLink(3));
    EXPECT_EQ(li.state, LinkInfo::WAIT_LINK_STATUS);
    EXPECT_FALSE(dl->initLink(3));  // its answer is awaited
    receive(LINK_STATUS);
    EXPECT_TRUE(dl->isIdle());
    EXPECT_TRUE(dl->initLink(3));
    EXPECT_EQ(li.state, LinkInfo::WAIT_RESET_ACK);
    EXPECT_FALSE(dl->initLink(3));
    receive(NACK);  // the reset is asked for again
    EXPECT_EQ(li.pending, LinkInfo::NEED_RESET);
    EXPECT_TRUE(dl->initLink(3));
    receive(ACK);
    EXPECT_EQ(li.pending, 0);
    EXPECT_TRUE(dl->isIdle());
    EXPECT_FALSE(dl->initLink(3));
    const std::vector<std::string> sent = {TX_REQUEST_LINK_STATUS, TX_RESET_LINK, TX_RESET_LINK};
    EXPECT_EQ(wire.frames, sent);
    EXPECT_EQ(stat(dnp::DL_TX_REQUEST_LINK_STATUS), 1u);
    EXPECT_EQ(stat(dnp::DL_TX_RESET_LINK), 2u);
    EXPECT_EQ(stat(dnp::DL_TX_FRAMES), 0u);

    dl->resetLinkInfo();
    EXPECT_EQ(li.pending, LinkInfo::NEED_RESET | LinkInfo::NEED_LINK_STATUS);
    EXPECT_TRUE(dl->initLink(3));
    EXPECT_EQ(wire.frames.back(), TX_REQUEST_LINK_STATUS);
}

TEST_F(DnpDataLink, TransmitSendsUserDataWithoutConfirm) {
    li.pending = 0;
    dl->transmit(3, q("C0 C5 01 06"));
    ASSERT_EQ(wire.frames.size(), 1u);
    EXPECT_EQ(wire.frames[0], "05 64 09 C4 03 00 01 00 DC C0 C0 C5 01 06 57 4D");
    EXPECT_EQ(stat(dnp::DL_TX_USER_DATA_NO_CONFIRM), 1u);
    EXPECT_EQ(stat(dnp::DL_TX_FRAMES), 1u);
    EXPECT_TRUE(dl->isIdle());
    dl->sendAck(3);
    dl->sendNack(3);
    EXPECT_EQ(wire.frames[1], TX_ACK);
    EXPECT_EQ(wire.frames[2], TX_NACK);
}

TEST_F(DnpDataLink, CorruptHeaderIsLoggedAndTheStreamResynchronises) {
    level = -1;  // the line goes out whatever the debug level
    EXPECT_EQ(receive("05 64 07 44 01 00 03 00 E1 84 C0 C3 FB E0 " + std::string(UD_NO_CONFIRM)), "C0 C3");
    EXPECT_TRUE(events.info("corrupt message - start over"));
    EXPECT_EQ(stat(dnp::DL_CRC_ERRORS), 1u);
    EXPECT_EQ(stat(dnp::DL_RX_FRAMES), 1u);
}

TEST_F(DnpDataLink, EmptyUserDataAndFramesWithoutAPeerRecordDeliverNothing) {
    EXPECT_EQ(receive("05 64 05 44 01 00 03 00 56 A5"), "");
    EXPECT_EQ(stat(dnp::DL_RX_USER_DATA_NO_CONFIRM), 1u);
    dl->_linfo = nullptr;
    EXPECT_EQ(receive(std::string(UD_NO_CONFIRM) + " " + REQUEST_LINK_STATUS), "");
    EXPECT_TRUE(wire.frames.empty());
    EXPECT_FALSE(dl->isIdle());
}

TEST_F(DnpDataLink, TransmitNeedsAnIdleLink) {
    GTEST_FLAG_SET(death_test_style, tm_test::death_test_style());
    li.state = LinkInfo::WAIT_RESET_ACK;
    EXPECT_DEATH(dl->transmit(3, q("C0")), "_linfo && _linfo->state == IDLE");
}

}  // namespace
