// The link frames the data link sends, read by tshark's DNP3 dissector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnplib/datalink.h"
#include "tests/dnplib/dnp_test_support.h"
#include "tests/dnplib/dnp_tshark.h"

namespace {

TEST(DnpLinkWitness, TsharkReadsEveryFrameAsSent) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    int level = 1;
    dnp_test::Events events;
    dnp_test::Wire wire;
    const dnp::DataLinkConfig c = dnp_test::linkConfig(1, 1, &level, &wire);
    dnp::DataLink dl(c, &events);
    dnp::LinkInfo li;
    dl._linfo = &li;

    dl.initLink(1024);  // REQUEST LINK STATUS
    li.state = dnp::LinkInfo::IDLE;
    li.pending = dnp::LinkInfo::NEED_RESET;
    dl.initLink(1024);  // RESET LINK
    li.state = dnp::LinkInfo::IDLE;
    dl.sendAck(1024);
    dl.sendNack(1024);
    // LINK STATUS in answer to a request of 1024.
    dnp::Bytes rls = dnp_test::q("05 64 05 49 01 00 00 04 D2 36");
    dl.rxData(rls);
    dnp::Bytes data;
    for (int i = 0; i < 250; ++i) data.push_back(static_cast<uint8_t>(i * 7));
    dl.transmit(65519, dnp::Bytes(data.data(), 1));
    dl.transmit(65519, dnp::Bytes(data.data(), 16));
    dl.transmit(65519, dnp::Bytes(data.data(), 33));
    dl.transmit(65519, data);
    ASSERT_EQ(wire.frames.size(), 9u);

    struct Want {
        const char* len;
        const char* prifunc;
        const char* secfunc;
        const char* dst;
    };
    const Want want[] = {{"5", "9", "", "1024"},   {"5", "0", "", "1024"},   {"5", "", "0", "1024"},
                         {"5", "", "1", "1024"},   {"5", "", "11", "1024"},  {"6", "4", "", "65519"},
                         {"21", "4", "", "65519"}, {"38", "4", "", "65519"}, {"255", "4", "", "65519"}};
    const std::vector<std::string> lines = dnp_test::tsharkFields(
        wire.frames, {"dnp3.len", "dnp3.ctl.prifunc", "dnp3.ctl.secfunc", "dnp3.dst", "dnp3.src",
                      "dnp3.ctl.dir", "dnp3.hdr.CRC.incorrect", "dnp3.data_chunk.CRC.incorrect"});
    ASSERT_EQ(lines.size(), 9u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(wire.frames[i]);
        const Want& w = want[i];
        EXPECT_EQ(lines[i], std::string(w.len) + "|" + w.prifunc + "|" + w.secfunc + "|" + w.dst + "|1|1||");
    }
}

TEST(DnpLinkWitness, TsharkSeesABadBlockCrc) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    // The witness is awake: a frame whose block CRC is off shows.
    const std::vector<std::string> lines = dnp_test::tsharkFields(
        {"05 64 09 C4 03 00 01 00 DC C0 C0 C5 01 06 57 4E"}, {"dnp3.len", "dnp3.data_chunk.CRC.incorrect"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 2), "9|");
    EXPECT_NE(lines[0], "9|");
}

}  // namespace
