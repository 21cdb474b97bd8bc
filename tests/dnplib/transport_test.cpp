#include "dnplib/transport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_support.h"

using dnp::Bytes;
using dnp::Transport;
using dnp_test::hex;
using dnp_test::q;

namespace {

Bytes pattern(size_t n, int seed = 0) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 31 + seed));
    return b;
}

// One end's data link and transport toward its peer stations.
class End {
public:
    explicit End(uint16_t own, uint8_t isMaster = 1, std::vector<uint16_t> peers = {3, 5}) {
        const dnp::DataLinkConfig c = dnp_test::linkConfig(own, isMaster, &level, &wire);
        dl.reset(new dnp::DataLink(c, &events));
        li.pending = 0;
        dl->_linfo = &li;
        Transport::StationMap map;
        for (uint16_t a : peers) {
            sessions[a].reset(new dnp::TransportSession);
            stats_[a].reset(new dnp_test::StationStats(a, &events, &level));
            map[a] = {sessions[a].get(), &stats_[a]->stats, a};
        }
        tr.reset(new Transport(dl.get(), map));
    }
    dnp::TransportSession& session(uint16_t a) { return *sessions.at(a); }
    dnp::Stats& stats(uint16_t a) { return stats_.at(a)->stats; }
    // Feeds the frames into the data link; the stations whose fragment the
    // transport completed.
    std::vector<uint16_t> receive(const std::vector<std::string>& frames) {
        std::vector<uint16_t> done;
        for (const std::string& f : frames) {
            Bytes in = q(f);
            for (int i = 0; i < 10 && !in.empty(); ++i) {
                const dnp::RxUserData& ud = dl->rxData(in);
                if (ud.data.empty()) continue;
                const uint16_t r = tr->rxData(ud);
                if (r != Transport::NO_FRAGMENT) done.push_back(r);
            }
        }
        return done;
    }
    uint16_t segment(uint16_t src, const std::string& h) {
        dnp::RxUserData ud;
        ud.src = src;
        ud.dest = 1;
        ud.data = q(h);
        return tr->rxData(ud);
    }

    int level = 1;
    dnp_test::Events events;
    dnp_test::Wire wire;
    dnp::LinkInfo li;
    std::map<uint16_t, std::unique_ptr<dnp::TransportSession>> sessions;
    std::map<uint16_t, std::unique_ptr<dnp_test::StationStats>> stats_;
    std::unique_ptr<dnp::DataLink> dl;
    std::unique_ptr<Transport> tr;
};

TEST(DnpTransport, SendsSegmentsOfAtMost233Octets) {
    struct Row {
        size_t n;
        std::vector<std::string> headers;  // transport header of each segment
        std::vector<size_t> sizes;         // fragment octets of each segment
    };
    const Row rows[] = {
        {1, {"C0"}, {1}},
        {233, {"C0"}, {233}},
        {234, {"40", "81"}, {233, 1}},
        {466, {"40", "81"}, {233, 233}},
        {467, {"40", "01", "82"}, {233, 233, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.n);
        End e(1, 1);
        const Bytes frag = pattern(r.n);
        e.tr->transmit(3, frag, e.stats(3));
        ASSERT_EQ(e.wire.frames.size(), r.headers.size());
        Bytes joined;
        for (size_t i = 0; i < r.headers.size(); ++i) {
            const Bytes f = q(e.wire.frames[i]);
            EXPECT_EQ(f[2], 5 + 1 + r.sizes[i]);
            EXPECT_EQ(hex(Bytes(f.data() + 10, 1)), r.headers[i]);
            Bytes in = f;
            dnp::LinkFrame rx;
            ASSERT_TRUE(rx.buildFromBytes(in));
            dnp::RxUserData ud;
            rx.getUserData(ud);
            joined.append(ud.data.data() + 1, ud.data.size() - 1);
        }
        EXPECT_EQ(hex(joined), hex(frag));
        EXPECT_EQ(e.stats(3).get(Transport::TX_FRAGMENTS), 1u);
        EXPECT_EQ(e.stats(3).get(Transport::TX_SEGMENTS), r.headers.size());
    }
    // A 1-octet fragment's frame: LEN 7, FIR and FIN, sequence 0.
    End e(1, 1);
    e.tr->transmit(3, q("C5"), e.stats(3));
    EXPECT_EQ(e.wire.frames[0], "05 64 07 C4 03 00 01 00 D9 31 C0 C5 3F 55");
    EXPECT_TRUE(e.events.info("MS (3) Info: Tx Th: FIN:1,FIR=1,Seq:0"));
}

TEST(DnpTransport, SequenceWrapsWithinOneFragment) {
    End e(1, 1);
    e.tr->transmit(3, pattern(233 * 65), e.stats(3));
    ASSERT_EQ(e.wire.frames.size(), 65u);
    EXPECT_EQ(q(e.wire.frames[63])[10], 0x3F);
    EXPECT_EQ(q(e.wire.frames[64])[10], 0x80);

    // Reassembled by the outstation, whose peer is the master.
    End o(3, 0, {1});
    EXPECT_EQ(o.receive(e.wire.frames), std::vector<uint16_t>{1});
    EXPECT_EQ(hex(o.session(1).fragment), hex(pattern(233 * 65)));
}

TEST(DnpTransport, Reassembly) {
    const uint16_t NONE = Transport::NO_FRAGMENT;
    struct Row {
        const char* name;
        std::vector<std::pair<uint16_t, const char*>> segments;  // source, segment hex
        std::vector<uint16_t> results;
        const char* fragment;                          // station 3's fragment after the last segment
        std::vector<std::pair<int, uint32_t>> counts;  // station 3's statistics
        const char* warning;
    };
    const Row rows[] = {
        {"one segment",
         {{3, "C7 01 02"}},
         {3},
         "01 02",
         {{Transport::RX_SEGMENTS, 1}, {Transport::RX_FRAGMENTS, 1}},
         nullptr},
        {"three segments, any first sequence",
         {{3, "45 01"}, {3, "06 02"}, {3, "87 03"}},
         {NONE, NONE, 3},
         "01 02 03",
         {{Transport::RX_SEGMENTS, 3}, {Transport::RX_FRAGMENTS, 1}},
         nullptr},
        {"a skipped sequence, then a clean start",
         {{3, "40 01"}, {3, "82 02"}, {3, "C0 09"}},
         {NONE, NONE, 3},
         "09",
         {{Transport::RX_BAD_TH_SEQ_NUM, 1}, {Transport::RX_FRAGMENTS, 1}},
         "MS (3) Warn: fir=0, fin=1, seqNum not right. Expexted 1, got: 2"},
        {"FIR while in progress",
         {{3, "40 01"}, {3, "40 05"}, {3, "81 06"}},
         {NONE, NONE, 3},
         "05 06",
         {{Transport::RX_ROUGE_SEG, 1}, {Transport::RX_FRAGMENTS, 1}},
         nullptr},
        {"a continuation while idle",
         {{3, "81 06"}},
         {NONE},
         "",
         {{Transport::RX_ROUGE_SEG, 1}},
         "MS (3) Warn: fir=0, fin=1, session not found"},
        {"sequence 63 wraps to 0",
         {{3, "7E 01"}, {3, "3F 02"}, {3, "80 03"}},
         {NONE, NONE, 3},
         "01 02 03",
         {{Transport::RX_FRAGMENTS, 1}},
         nullptr},
        {"an unknown source never completes",
         {{9, "C0 01"}, {9, "C0 01"}},
         {NONE, NONE},
         "",
         {{Transport::RX_UNAUTH_SEG, 2}, {Transport::RX_SEGMENTS, 0}},
         nullptr},
        {"stations are apart",
         {{3, "40 01"}, {5, "C0 07"}, {3, "81 02"}},
         {NONE, 5, 3},
         "01 02",
         {{Transport::RX_FRAGMENTS, 1}},
         nullptr},
        {"an empty segment", {{3, ""}}, {NONE}, "", {{Transport::RX_SEGMENTS, 0}}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        End e(1, 1);
        std::vector<uint16_t> results;
        for (const auto& s : r.segments) results.push_back(e.segment(s.first, s.second));
        EXPECT_EQ(results, r.results);
        EXPECT_EQ(hex(e.session(3).fragment), r.fragment);
        for (const auto& c : r.counts) EXPECT_EQ(e.stats(3).get(c.first), c.second) << c.first;
        EXPECT_TRUE(!r.warning || e.events.error(r.warning));
        EXPECT_EQ(e.stats(5).get(Transport::RX_UNAUTH_SEG), 0u);
    }
}

TEST(DnpTransport, EndlessReassemblyIsCut) {
    End e(1, 1);
    const Bytes body = pattern(233);
    Bytes seg;
    seg.push_back(0x40);
    seg.append(body.data(), body.size());
    dnp::RxUserData ud;
    ud.src = 3;
    ud.data = seg;
    EXPECT_EQ(e.tr->rxData(ud), Transport::NO_FRAGMENT);
    uint8_t seq = 1;
    int sent = 1;
    for (; sent < 400 && e.session(3).inProgress; ++sent, seq = (seq + 1) & 0x3F) {
        ud.data[0] = seq;
        EXPECT_EQ(e.tr->rxData(ud), Transport::NO_FRAGMENT);
        ASSERT_LE(e.session(3).fragment.size(), Transport::MAX_FRAGMENT);
    }
    EXPECT_EQ(sent, 65536 / 233 + 1);
    EXPECT_EQ(e.stats(3).get(Transport::RX_ROUGE_SEG), 1u);
    EXPECT_TRUE(e.events.error("fragment over 65536 octets, dropped"));
}

TEST(DnpTransport, FragmentsCrossTheLinkBothWays) {
    for (size_t n : {1, 2, 100, 232, 233, 234, 235, 466, 467, 700, 2048}) {
        SCOPED_TRACE(n);
        End master(1), outstation(3, 0, {1});
        master.tr->transmit(3, pattern(n, static_cast<int>(n)), master.stats(3));
        EXPECT_EQ(outstation.receive(master.wire.frames), std::vector<uint16_t>{1});
        EXPECT_EQ(hex(outstation.session(1).fragment), hex(pattern(n, static_cast<int>(n))));
        outstation.tr->transmit(1, pattern(n, 7), outstation.stats(1));
        EXPECT_EQ(master.receive(outstation.wire.frames), std::vector<uint16_t>{3});
        EXPECT_EQ(hex(master.session(3).fragment), hex(pattern(n, 7)));
        EXPECT_EQ(master.stats(3).get(Transport::RX_SEGMENTS), outstation.wire.frames.size());
    }
}

TEST(DnpTransportDeath, EmptyFragmentStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, tm_test::death_test_style());
    End e(1, 1);
    EXPECT_DEATH(e.tr->transmit(3, Bytes(), e.stats(3)), "\"0\"");
}

}  // namespace
