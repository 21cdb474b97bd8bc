// What the master sends, and a whole dialogue of secure authentication,
// read by tshark's DNP3 dissector from a text2pcap capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnplib/master.h"
#include "tests/dnplib/dnp_hand_master.h"
#include "tests/dnplib/dnp_master_bench.h"
#include "tests/dnplib/dnp_tshark.h"

using dnp::AppHeader;

namespace {

TEST(DnpMasterWitness, TsharkReadsTheRequests) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    dnp_test::MasterBench b;
    std::vector<std::string> frames;
    auto keep = [&](const std::vector<std::string>& sent) {
        frames.insert(frames.end(), sent.begin(), sent.end());
    };
    keep(b.sent());
    b.master->startNewTransaction();
    keep(b.sent());
    b.feed(dnp_test::LINK_STATUS_10);
    keep(b.turn());
    b.feed(dnp_test::ACK_10);
    keep(b.turn());
    // Need time: a delay measurement, then the time write.
    b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 C5 81 10 00 77 29");
    keep(b.turn());
    b.elapse(100);
    b.feed("05 64 10 44 01 00 0A 00 C4 E1 C0 C6 81 10 00 34 02 07 01 14 00 26 E8");
    keep(b.turn());
    b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 C7 81 00 00 F6 3E");
    // An event poll, and an unsolicited response confirmed meanwhile.
    keep(b.turn());
    keep(b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 F0 82 00 00 44 66"));
    b.feed("05 64 0A 44 01 00 0A 00 6E 25 C0 C8 81 00 00 B3 1D");
    // Controls, left unanswered.
    b.master->control(AppHeader::SELECT,
                      dnp::ControlOutputRelayBlock(dnp::ControlOutputRelayBlock::LATCH_ON, 5, 1000, 0, 0));
    keep(b.elapse(2000));
    b.master->control(AppHeader::DIRECT_OPERATE,
                      dnp::ControlOutputRelayBlock(dnp::ControlOutputRelayBlock::PULSE_ON, 300, 100, 200, 0));
    keep(b.elapse(2000));
    b.master->control(AppHeader::DIRECT_OPERATE_NO_ACK,
                      dnp::ControlOutputRelayBlock(dnp::ControlOutputRelayBlock::LATCH_OFF, 6, 0, 0, 0));
    keep(b.sent());
    b.master->outputFloat(AppHeader::DIRECT_OPERATE, dnp::AnalogOutputCommandFloat(1.5, 7));
    keep(b.elapse(2000));
    b.master->outputInt16(AppHeader::SELECT, dnp::AnalogOutputCommandInt16(-2, 8));
    keep(b.elapse(2000));
    ASSERT_EQ(frames.size(), 12u);

    const std::vector<std::string> lines = dnp_test::tsharkFields(
        frames, {"dnp3.ctl.prifunc", "dnp3.al.func", "dnp3.al.seq", "dnp3.al.uns", "dnp3.al.obj",
                 "dnp3.al.objq.prefix", "dnp3.al.objq.range", "dnp3.al.index", "dnp3.al.anaout.float",
                 "dnp3.al.anaout.int", "dnp3.hdr.CRC.incorrect", "dnp3.data_chunk.CRC.incorrect"});
    const std::vector<std::string> want = {
        "9|||||||||||",
        "0|||||||||||",
        "4|1|5|0|0x3c02,0x3c03,0x3c04,0x3c01|0,0,0,0|6,6,6,6|||||",
        "4|23|6|0||||||||",
        "4|2|7|0|0x3201|0|7|||||",
        "4|1|8|0|0x3c02,0x3c03,0x3c04|0,0,0|6,6,6|||||",
        "4|0|0|1||||||||",
        "4|3|9|0|0x0c01|1|7|5||||",
        "4|5|10|0|0x0c01|2|7|300||||",
        "4|6|11|0|0x0c01|1|7|6||||",
        "4|5|12|0|0x2903|1|7|7|1.5|||",
        "4|3|13|0|0x2902|1|7|8||-2||",
    };
    EXPECT_EQ(lines, want);
}

TEST(DnpMasterWitness, TsharkReadsSecureAuthentication) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    dnp_test::MasterAndOutstation p(dnp_test::KEY, dnp_test::KEY);
    p.startLink();
    const size_t from = p.dialogue.size();
    p.bench.master->enableSecureAuthentication(dnp_test::STATION_A, true);
    p.pump();
    p.turn();
    p.bench.master->control(AppHeader::SELECT,
                            dnp::ControlOutputRelayBlock(dnp::ControlOutputRelayBlock::LATCH_ON, 5, 0, 0, 0));
    p.pump();
    const std::vector<std::string> frames(p.dialogue.begin() + static_cast<long>(from), p.dialogue.end());
    ASSERT_EQ(frames.size(), 18u);
    // This stack's group 120 fields are its own: only function codes and
    // object headers are compared. The dissector reads no objects in
    // messages of the functions 32, 33 and 131.
    const std::vector<std::string> lines = dnp_test::tsharkFields(
        frames, {"dnp3.al.func", "dnp3.al.obj", "dnp3.al.objq.prefix", "dnp3.al.objq.range"});
    const std::vector<std::string> want = {
        // Key status request and key status, key change and confirmation.
        "1|0x7804|0|7", "129|0x7805|5|11", "2|0x7806|5|11", "129|0x7805|5|11",
        // The poll challenged by the outstation, its response by the master.
        "1|0x3c02,0x3c03,0x3c04,0x3c01|0,0,0,0|6,6,6,6", "131|||", "33|||", "129|0x0102|0|0", "32|||",
        "129|0x7802|5|11",
        // SELECT and OPERATE, each challenged.
        "3|0x0c01|1|7", "131|||", "33|||", "129|0x0c01|1|7", "4|0x0c01|1|7", "131|||", "33|||",
        "129|0x0c01|1|7"};
    EXPECT_EQ(lines, want);
}

}  // namespace
