// Fragments written by hand from IEEE 1815 and requests as the stack builds
// them, carried by the stack's transport and data link, read both by the
// stack's factory and by tshark's DNP3 dissector. The group 120 objects are
// left out: this stack lays them out its own way (3-octet sequence numbers,
// a 1-octet user number), so the dissector reads their fields apart.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnplib/asdu.h"
#include "dnplib/factory.h"
#include "dnplib/object.h"
#include "dnplib/transport.h"
#include "tests/dnplib/dnp_test_support.h"
#include "tests/dnplib/dnp_tshark.h"

using dnp::Bytes;
using dnp_test::hex;
using dnp_test::q;

namespace {

// One end with one peer: its data link, transport and factory.
struct End {
    End(uint16_t own, uint8_t isMaster, uint16_t peer)
        : dl(dnp_test::linkConfig(own, isMaster, &level, &wire), &events),
          factory(&events),
          station(peer, &events, &level) {
        li.pending = 0;
        dl._linfo = &li;
        dnp::Transport::StationMap map;
        map[peer] = {&session, &station.stats, peer};
        tr.reset(new dnp::Transport(&dl, map));
    }
    // The fragment the transport completed from frames, or "".
    std::string receive(const std::vector<std::string>& frames) {
        for (const std::string& f : frames) {
            Bytes in = q(f);
            for (int i = 0; i < 10 && !in.empty(); ++i) {
                const dnp::RxUserData& ud = dl.rxData(in);
                if (!ud.data.empty() && tr->rxData(ud) != dnp::Transport::NO_FRAGMENT)
                    return hex(session.fragment);
            }
        }
        return "";
    }
    // The points the factory reports from a fragment, as "index:value".
    std::vector<std::string> points(Bytes frag) {
        dnp::AppHeader h;
        h.decode(frag);
        events.objects.clear();
        while (!frag.empty()) {
            dnp::ObjectHeader oh;
            oh.decode(frag, station.stats);
            dnp::DnpObject* last = factory.decode(oh, frag, 3, station.stats);
            if (last && oh.group == 51) factory.setCto(last->time);
        }
        std::vector<std::string> out;
        for (const auto& o : events.objects) {
            char v[64];
            std::snprintf(v, sizeof v, "%u:%.10g", o.index, o.value);
            out.push_back(v);
        }
        return out;
    }

    int level = 1;
    dnp_test::Events events;
    dnp_test::Wire wire;
    dnp::LinkInfo li;
    dnp::DataLink dl;
    dnp::Factory factory;
    dnp_test::StationStats station;
    dnp::TransportSession session;
    std::unique_ptr<dnp::Transport> tr;
};

const std::vector<std::string> FIELDS = {"dnp3.al.func",       "dnp3.al.obj",         "dnp3.al.objq.prefix",
                                         "dnp3.al.objq.range", "dnp3.al.point_index", "dnp3.al.index",
                                         "dnp3.al.bit",        "dnp3.al.2bit",        "dnp3.al.ana.int",
                                         "dnp3.al.ana.float",  "dnp3.al.cnt",         "dnp3.al.timestamp"};

// The last line tshark gives (the reassembled fragment's packet).
std::string witness(const std::vector<std::string>& frames) {
    const std::vector<std::string> lines = dnp_test::tsharkFields(frames, FIELDS);
    return lines.empty() ? "" : lines.back();
}

TEST(DnpAppWitness, AResponseWithSeveralHeaders) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    const std::string fragment =
        "C3 81 00 00 "
        "01 01 00 00 09 A5 01 "                             // g1v1 0-9 packed
        "1E 02 00 03 04 01 E8 03 01 FF FF "                 // g30v2 3-4
        "20 03 17 01 07 01 E8 03 00 00 00 84 4F F7 8D 01 "  // g32v3 index 7
        "14 01 00 00 00 01 78 56 34 12 "                    // g20v1 0
        "1E 05 00 00 00 01 00 00 C0 3F "                    // g30v5 0
        "03 01 00 00 04 9E 02";                             // g3v1 0-4 packed
    End outstation(3, 0, 1), master(1, 1, 3);
    outstation.tr->transmit(1, q(fragment), outstation.station.stats);
    EXPECT_EQ(master.receive(outstation.wire.frames), hex(q(fragment)));
    const std::vector<std::string> stack = master.points(q(fragment));
    const std::vector<std::string> want = {"0:1",   "1:0", "2:1", "3:0",    "4:0",  "5:1",    "6:0",
                                           "7:1",   "8:1", "9:0", "3:1000", "4:-1", "7:1000", "0:305419896",
                                           "0:1.5", "0:2", "1:3", "2:1",    "3:2",  "4:2"};
    EXPECT_EQ(stack, want);
    EXPECT_EQ(master.events.objects[12].time, 1709251200000LL);
    EXPECT_EQ(
        witness(outstation.wire.frames),
        "129|0x0101,0x1e02,0x2003,0x1401,0x1e05,0x0301|0,0,1,0,0,0|0,0,7,0,0,0|"
        "0,1,2,3,4,5,6,7,8,9,3,4,0,0,0,1,2,3,4|7|1,0,1,0,0,1,0,1,1,0|2,3,1,2,2|1000,-1,1000|1.5|305419896|"
        "Mar  1, 2024 00:00:00.000000000 UTC");
}

TEST(DnpAppWitness, AResponseOfTwoSegments) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    // g30v2 0-99: 4 + 5 + 300 octets, so the transport cuts it in two.
    std::string fragment = "C0 81 00 00 1E 02 00 00 63";
    std::string values;
    for (int i = 0; i < 100; ++i) {
        char v[16];
        std::snprintf(v, sizeof v, " 01 %02X %02X", (i * 300) & 0xFF, (i * 300) >> 8 & 0xFF);
        fragment += v;
        values += (i ? "," : "") + std::to_string(static_cast<int16_t>(i * 300));
    }
    End outstation(3, 0, 1), master(1, 1, 3);
    outstation.tr->transmit(1, q(fragment), outstation.station.stats);
    ASSERT_EQ(outstation.wire.frames.size(), 2u);
    EXPECT_EQ(master.receive(outstation.wire.frames), hex(q(fragment)));
    const std::vector<std::string> stack = master.points(q(fragment));
    ASSERT_EQ(stack.size(), 100u);
    EXPECT_EQ(stack[99], "99:29700");
    const std::string line = witness(outstation.wire.frames);
    EXPECT_NE(line.find("|" + values + "|"), std::string::npos) << line;
    EXPECT_EQ(line.substr(0, 11), "129|0x1e02|");
}

TEST(DnpAppWitness, RequestsAsTheStackBuildsThem) {
    if (!dnp_test::haveTshark()) GTEST_SKIP() << "tshark or text2pcap missing (scripts/test installs them)";
    struct Row {
        const char* name;
        std::function<void(Bytes&)> build;
        const char* wire;
        const char* tshark;  // func|obj|prefix|range and the fields it shows
        std::vector<std::string> fields;
    };
    const Row rows[] = {
        {"class poll",
         [](Bytes& f) {
             dnp::AppHeader(1, 1, 0, 0, 5, dnp::AppHeader::READ).encode(f);
             for (uint8_t v : {2, 3, 4, 1}) dnp::ObjectHeader(60, v, 0x06, 0, 0, 0).encode(f);
         },
         "C5 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06",
         "1|0x3c02,0x3c03,0x3c04,0x3c01|0,0,0,0|6,6,6,6",
         {}},
        {"clear the restart bit",
         [](Bytes& f) {
             dnp::AppHeader(1, 1, 0, 0, 6, dnp::AppHeader::WRITE).encode(f);
             dnp::ObjectHeader(80, 1, 0x00, 0, 7, 7).encode(f);
             dnp::appendU8(f, 0x00);
         },
         "C6 02 50 01 00 07 07 00",
         "2|0x5001|0|0|7",
         {"dnp3.al.point_index"}},
        {"write the time",
         [](Bytes& f) {
             dnp::AppHeader(1, 1, 0, 0, 7, dnp::AppHeader::WRITE).encode(f);
             dnp::ObjectHeader(50, 1, 0x07, 1, 0, 0).encode(f);
             dnp::TimeAndDate(1709251200000LL).encode(f);
         },
         "C7 02 32 01 07 01 00 84 4F F7 8D 01",
         "2|0x3201|0|7|Mar  1, 2024 00:00:00.000000000 UTC",
         {"dnp3.al.timestamp"}},
        {"select a relay",
         [](Bytes& f) {
             dnp::AppHeader(1, 1, 0, 0, 8, dnp::AppHeader::SELECT).encode(f);
             dnp::ObjectHeader(12, 1, 0x17, 1, 0, 0).encode(f);
             dnp::appendU8(f, 7);
             dnp::ControlOutputRelayBlock(0x41, 7, 1000, 0, 0).encode(f);
         },
         "C8 03 0C 01 17 01 07 41 01 E8 03 00 00 00 00 00 00 00",
         "3|0x0c01|1|7|7|1|1000|0|0",
         {"dnp3.al.index", "dnp3.al.count", "dnp3.al.on_time", "dnp3.al.off_time", "dnp3.al.ctrlstatus"}},
        {"direct operate an analog output",
         [](Bytes& f) {
             dnp::AppHeader(1, 1, 0, 0, 9, dnp::AppHeader::DIRECT_OPERATE).encode(f);
             dnp::ObjectHeader(41, 2, 0x28, 1, 0, 0).encode(f);
             dnp::appendU16(f, 300);
             dnp::AnalogOutputCommandInt16(-5, 300).encode(f);
         },
         "C9 05 29 02 28 01 00 2C 01 FB FF 00",
         "5|0x2902|2|8|300|-5|0",
         {"dnp3.al.index", "dnp3.al.anaout.int", "dnp3.al.ctrlstatus"}},
        {"delay measurement",
         [](Bytes& f) { dnp::AppHeader(1, 1, 0, 0, 10, 23).encode(f); },
         "CA 17",
         "23|||",
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes frag;
        r.build(frag);
        EXPECT_EQ(hex(frag), r.wire);
        End master(1, 1, 3);
        master.tr->transmit(3, frag, master.station.stats);
        std::vector<std::string> fields = {"dnp3.al.func", "dnp3.al.obj", "dnp3.al.objq.prefix",
                                           "dnp3.al.objq.range"};
        fields.insert(fields.end(), r.fields.begin(), r.fields.end());
        const std::vector<std::string> lines = dnp_test::tsharkFields(master.wire.frames, fields);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], r.tshark);
    }
}

}  // namespace
