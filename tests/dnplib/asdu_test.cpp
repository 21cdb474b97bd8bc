#include "dnplib/asdu.h"

#include <gtest/gtest.h>

#include <string>

#include "dnplib/application.h"
#include "dnplib/auth_object.h"
#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_support.h"

using dnp::AppHeader;
using dnp::Bytes;
using dnp_test::hex;
using dnp_test::q;

namespace {

TEST(DnpAppHeader, GoldenBothWays) {
    struct Row {
        const char* name;
        AppHeader header;
        const char* wire;
        const char* trace;
    };
    const Row rows[] = {
        {"read, SEQ 5", AppHeader(1, 1, 0, 0, 5, AppHeader::READ), "C5 01",
         "Ap: Req [Fn:1,FIR=1,FIN=1,CON=0,UNS=0,SEQ=5]"},
        {"response with IIN 0x0290", AppHeader(1, 1, 0, 0, 3, AppHeader::RESPONSE, 0x0290), "C3 81 90 02",
         "Ap: Rsp [Fn:129,FIR=1,FIN=1,CON=0,UNS=0,SEQ=3,II=0290]"},
        {"unsolicited, confirm asked", AppHeader(1, 1, 1, 1, 15, AppHeader::UNSOLICITED_RESPONSE, 0x0010),
         "FF 82 10 00", "Ap: Rsp [Fn:130,FIR=1,FIN=1,CON=1,UNS=1,SEQ=15,II=0010]"},
        {"confirm of an unsolicited", AppHeader(1, 1, 0, 1, 0, AppHeader::CONFIRM), "D0 00",
         "Ap: Req [Fn:0,FIR=1,FIN=1,CON=0,UNS=1,SEQ=0]"},
        {"a middle fragment", AppHeader(0, 0, 0, 0, 9, AppHeader::RESPONSE), "09 81 00 00",
         "Ap: Rsp [Fn:129,FIR=0,FIN=0,CON=0,UNS=0,SEQ=9,II=0000]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes out;
        r.header.encode(out);
        EXPECT_EQ(hex(out), r.wire);
        char buf[AppHeader::TRACE_SIZE];
        EXPECT_STREQ(r.header.str(buf), r.trace);

        Bytes in = q(std::string(r.wire) + " 3C 02 06");
        EXPECT_EQ(AppHeader::peekFn(in), r.header.getFn());
        EXPECT_EQ(AppHeader::peekSeq(in), r.header.getSeq());
        AppHeader h;
        h.decode(in);
        EXPECT_EQ(hex(in), "3C 02 06");  // only the objects stay
        EXPECT_EQ(h.length(), static_cast<int>(q(r.wire).size()));
        EXPECT_EQ(h.getFir(), r.header.getFir());
        EXPECT_EQ(h.getFin(), r.header.getFin());
        EXPECT_EQ(h.getCon(), r.header.getCon());
        EXPECT_EQ(h.getUns(), r.header.getUns());
        EXPECT_EQ(h.getSeq(), r.header.getSeq());
        EXPECT_EQ(h.getIin(), r.header.getIin());
        EXPECT_STREQ(h.str(buf), r.trace);
    }
}

TEST(DnpAppHeader, ShortFragmentsRaiseTheParseErrorAndChangeNothing) {
    for (const char* wire : {"", "C3", "C3 81", "C3 81 90", "C3 F0 00"}) {
        SCOPED_TRACE(wire);
        AppHeader h(1, 1, 0, 0, 7, AppHeader::READ);
        Bytes in = q(wire);
        int code = 0;
        try {
            h.decode(in);
        } catch (int c) {
            code = c;
        }
        EXPECT_TRUE(dnp::isParseError(code));
        EXPECT_EQ(hex(in), hex(q(wire)));
        EXPECT_EQ(h.getSeq(), 7);
        EXPECT_EQ(h.getFn(), AppHeader::READ);
    }
    for (const char* wire : {"", "C3"}) {
        SCOPED_TRACE(wire);
        Bytes in = q(wire);
        EXPECT_THROW(AppHeader::peekFn(in), int);
        EXPECT_THROW(AppHeader::peekSeq(in), int);
    }
}

TEST(DnpAppHeader, SequenceNumbers) {
    EXPECT_EQ(AppHeader::prevSeq(0), 15);
    EXPECT_EQ(AppHeader::nextSeq(15), 0);
    EXPECT_EQ(AppHeader::nextSeq(4), 5);
    EXPECT_EQ(AppHeader::prevSeq(5), 4);
}

TEST(DnpAppHeaderDeath, EncodingIntoAFilledFragmentStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, tm_test::death_test_style());
    Bytes full = q("01");
    EXPECT_DEATH(AppHeader(1, 1, 0, 0, 0, AppHeader::READ).encode(full), "fragment.size\\(\\) == 0");
}

// The smallest end: it sends a built fragment to station 3.
class TestEnd : public dnp::Application {
public:
    TestEnd(int* level, const dnp::DataLinkConfig& c, dnp::EventInterface* ev)
        : Application(level, 1, 0, c, ev, nullptr) {
        dnp::Transport::StationMap map;
        map[3] = {&session, &station.stats, 3};
        transport = new dnp::Transport(&dataLink, map);
        dataLink._linfo = &li;
        li.pending = 0;
    }
    void transmitFragment() override { transport->transmit(3, fragment, station.stats); }
    void appendObject(dnp::ObjectHeader& oh, dnp::DnpObject& obj) override {
        station.stats.logInfo("%s", oh.str(strbuf, sizeof strbuf));
        oh.encode(fragment);
        dnp::appendU16(fragment, static_cast<uint16_t>(obj.size()));
        obj.encode(fragment);
    }
    void build(const AppHeader& h) {
        fragment.clear();
        header = h;
        header.encode(fragment);
    }
    bool secAuth() const { return secAuthEnabled; }
    size_t lastSize() const { return lastFragment.size(); }
    dnp::Factory& objects() { return factory; }

    int level = 1;
    dnp::LinkInfo li;
    dnp::TransportSession session;
    dnp_test::StationStats station{3, nullptr, &level};
    Bytes fragment;
};

TEST(DnpApplication, AnEndSendsThroughItsLowerLayers) {
    int level = 1;
    dnp_test::Events events;
    dnp_test::Wire wire;
    const dnp::DataLinkConfig c = dnp_test::linkConfig(1, 1, &level, &wire);
    TestEnd end(&level, c, &events);
    EXPECT_FALSE(end.secAuth());
    EXPECT_EQ(end.lastSize(), 0u);
    EXPECT_EQ(end.objects().objectMap().size(), 102u);
    end.build(AppHeader(1, 1, 0, 0, 5, AppHeader::AUTHENTICATION_REQUEST));
    dnp::ObjectHeader oh(120, 4, 0x5B, 1, 0, 0);
    dnp::Reply reply(7, 1, q("01 02 03 04 05 06 07 08"));
    end.appendObject(oh, reply);
    EXPECT_EQ(hex(end.fragment), "C5 20 78 04 5B 01 0C 00 07 00 00 01 01 02 03 04 05 06 07 08");
    end.transmitFragment();
    ASSERT_EQ(wire.frames.size(), 1u);
    EXPECT_EQ(wire.frames[0].substr(0, 23), "05 64 1A C4 03 00 01 00");
}

}  // namespace
