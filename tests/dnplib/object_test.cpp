#include "dnplib/object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "dnplib/auth_object.h"
#include "tests/dnplib/dnp_test_support.h"

using dnp::Bytes;
using dnp::DnpObject;
using dnp_test::hex;
using dnp_test::q;

namespace {

template <class T>
std::function<std::unique_ptr<DnpObject>()> make() {
    return [] { return std::unique_ptr<DnpObject>(new T); };
}

int failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (int code) {
        return code;
    }
    return 0;
}

TEST(DnpObjects, GoldenBothWays) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<DnpObject>()> make;
        const char* wire;
        double value;
        int flags;
        int64_t time;
        int pointType;
    };
    const Row rows[] = {
        {"g30v2 -1", make<dnp::Bit16AnalogInput>(), "01 FF FF", -1.0, 0x01, 0, 2},
        {"g20v2 65535", make<dnp::Bit16Counter>(), "01 FF FF", 65535.0, 0x01, 0, 3},
        {"g1v2 on", make<dnp::BinaryInputStatus>(), "81", 1.0, 0x81, 0, 0},
        {"g1v2 off", make<dnp::BinaryInputStatus>(), "01", 0.0, 0x01, 0, 0},
        {"g3v2 0x81 is on", make<dnp::DblBinaryInputStatus>(), "81", 2.0, 0x81, 0, 1},
        {"g4v2 indeterminate with time", make<dnp::DblBinaryInputEvent>(), "C1 00 84 4F F7 8D 01", 3.0, 0xC1,
         1709251200000LL, 1},
        {"g2v2 48-bit time", make<dnp::BinaryInputEvent>(), "81 AB 89 67 45 23 01", 1.0, 0x81,
         0x0123456789ABLL, 0},
        {"g2v3 relative time", make<dnp::BinaryInputEventRelativeTime>(), "01 10 27", 0.0, 0x01, 10000, 0},
        {"g10v2", make<dnp::BinaryOutputStatus>(), "81", 1.0, 0x81, 0, 4},
        {"g20v1", make<dnp::Bit32Counter>(), "01 78 56 34 12", 305419896.0, 0x01, 0, 3},
        {"g20v5 no flag", make<dnp::Bit32CounterNoFlag>(), "FF FF FF FF", 4294967295.0, 0x01, 0, 3},
        {"g20v6 no flag", make<dnp::Bit16CounterNoFlag>(), "34 12", 4660.0, 0x01, 0, 3},
        {"g21v6 with time", make<dnp::Bit16CounterEvent>(), "21 02 00 00 84 4F F7 8D 01", 2.0, 0x21,
         1709251200000LL, 3},
        {"g30v1", make<dnp::Bit32AnalogInput>(), "41 FE FF FF FF", -2.0, 0x41, 0, 2},
        {"g30v4 no flag", make<dnp::Bit16AnalogInputNoFlag>(), "00 80", -32768.0, 0x01, 0, 2},
        {"g32v3 with time", make<dnp::Bit32AnalogInputEvent>(), "01 E8 03 00 00 00 84 4F F7 8D 01", 1000.0,
         0x01, 1709251200000LL, 2},
        {"g30v5 1.5", make<dnp::AnalogInputFloatFlag>(), "01 00 00 C0 3F", 1.5, 0x01, 0, 2},
        {"g30v6 -0.5", make<dnp::AnalogInputDoubleFlag>(), "01 00 00 00 00 00 00 E0 BF", -0.5, 0x01, 0, 2},
        {"g32v7 float with time", make<dnp::AnalogInputEventFloatTime>(), "01 00 00 10 C0 00 84 4F F7 8D 01",
         -2.25, 0x01, 1709251200000LL, 2},
        {"g40v2", make<dnp::Bit16AnalogOutputStatus>(), "01 E8 03", 1000.0, 0x01, 0, 5},
        {"g41v1", make<dnp::AnalogOutputCommandInt32>(), "FE FF FF FF 00", -2.0, 0x00, 0, 5},
        {"g41v2", make<dnp::AnalogOutputCommandInt16>(), "E8 03 04", 1000.0, 0x04, 0, 5},
        {"g41v3", make<dnp::AnalogOutputCommandFloat>(), "00 00 C0 3F 00", 1.5, 0x00, 0, 5},
        {"g41v4", make<dnp::AnalogOutputCommandDouble>(), "00 00 00 00 00 00 F0 3F 00", 1.0, 0x00, 0, 5},
        {"g50v1", make<dnp::TimeAndDate>(), "00 84 4F F7 8D 01", 0.0, 0x00, 1709251200000LL, 6},
        {"g52v2", make<dnp::TimeDelayCoarse>(), "2C 01", 300.0, 0x01, 0, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<DnpObject> o = r.make();
        EXPECT_EQ(o->pointType, r.pointType);
        Bytes in = q(r.wire);
        o->decode(in);
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(o->value(), r.value);
        EXPECT_EQ(o->flags, r.flags);
        EXPECT_EQ(o->time, r.time);
        Bytes out;
        o->encode(out);
        EXPECT_EQ(hex(out), r.wire);
        // Cut short, nothing is taken and the parse error comes.
        Bytes cut = q(r.wire);
        cut.eraseFront(1);
        const std::string before = hex(cut);
        std::unique_ptr<DnpObject> fresh = r.make();
        EXPECT_TRUE(dnp::isParseError(failureOf([&] { fresh->decode(cut); })));
        EXPECT_EQ(hex(cut), before);
    }
}

TEST(DnpObjects, ValuesAsIntegers) {
    dnp::Bit16Counter c;
    Bytes in = q("01 FF FF");
    c.decode(in);
    EXPECT_EQ(c.intValue(), 65535);
    dnp::Bit16AnalogInput ai;
    in = q("01 FF FF");
    ai.decode(in);
    EXPECT_EQ(ai.intValue(), 0);  // signed values give no integer
    dnp::TimeDelayCoarse d;
    in = q("2C 01");
    d.decode(in);
    EXPECT_EQ(d.intValue(), 300);
    EXPECT_EQ(DnpObject(0, 0, 0, 0).value(), 0.0);
}

TEST(DnpObjects, CommandsAsTheMasterBuildsThem) {
    dnp::ControlOutputRelayBlock crob(0x41, 7, 1000, 0, 0);
    Bytes out;
    crob.encode(out);
    EXPECT_EQ(hex(out), "41 01 E8 03 00 00 00 00 00 00 00");
    EXPECT_EQ(crob.value(), 1.0);
    EXPECT_EQ(crob.index, 7u);
    EXPECT_EQ(crob.pointType, DnpObject::BINARY_OUTPUT);
    dnp::ControlOutputRelayBlock back(0, 0, 0, 0, 0);
    back.decode(out);
    EXPECT_EQ(back.code, 0x41);
    EXPECT_EQ(back.count, 1);
    EXPECT_EQ(back.onTime, 1000u);

    struct Row {
        uint8_t code;
        double value;
    };
    const Row rows[] = {{0x41, 1}, {0x81, 0}, {0xC2, 1}, {0x01, 1}, {0x02, 0}, {0x03, 1},
                        {0x04, 0}, {0x00, 0}, {0x05, 0}, {0x13, 1}, {0x80, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.code));
        EXPECT_EQ(dnp::ControlOutputRelayBlock(r.code, 0, 0, 0, 0).value(), r.value);
    }

    struct Cmd {
        const char* name;
        std::unique_ptr<DnpObject> obj;
        const char* wire;
    };
    Cmd cmds[] = {
        {"int32", std::unique_ptr<DnpObject>(new dnp::AnalogOutputCommandInt32(-100000, 3)),
         "60 79 FE FF 00"},
        {"int16", std::unique_ptr<DnpObject>(new dnp::AnalogOutputCommandInt16(-2, 3)), "FE FF 00"},
        {"float", std::unique_ptr<DnpObject>(new dnp::AnalogOutputCommandFloat(1.5, 3)), "00 00 C0 3F 00"},
        {"float beyond range", std::unique_ptr<DnpObject>(new dnp::AnalogOutputCommandFloat(1e300, 3)),
         "00 00 80 7F 00"},
        {"double", std::unique_ptr<DnpObject>(new dnp::AnalogOutputCommandDouble(-0.5, 3)),
         "00 00 00 00 00 00 E0 BF 00"},
    };
    for (Cmd& c : cmds) {
        SCOPED_TRACE(c.name);
        Bytes o;
        c.obj->encode(o);
        EXPECT_EQ(hex(o), c.wire);
        EXPECT_EQ(c.obj->index, 3u);
        EXPECT_EQ(c.obj->flags, 0);
    }
}

TEST(DnpObjects, BaseOperationsFailWithTheirCodes) {
    DnpObject base(0, 0, 0, 0);
    Bytes b = q("01 02 03");
    EXPECT_EQ(failureOf([&] { base.encode(b); }), 49);
    EXPECT_EQ(failureOf([&] { base.decode(b); }), 57);
    EXPECT_EQ(failureOf([&] { base.decodeSized(b, 3); }), 63);
    EXPECT_EQ(failureOf([&] { (void)base.size(); }), 68);
    dnp::Bit16AnalogInput ai;
    EXPECT_EQ(failureOf([&] { ai.decodeSized(b, 3); }), 63);
    dnp::Challenge ch;
    dnp::Reply rep;
    dnp::SessionKeyStatus st;
    dnp::SessionKeyChange chg;
    dnp::AuthenticationError err;
    for (DnpObject* o : std::initializer_list<DnpObject*>{&ch, &rep, &st, &chg, &err}) {
        EXPECT_EQ(failureOf([&] { o->decode(b); }), 57);
        EXPECT_EQ(o->pointType, DnpObject::AUTHENTICATION);
    }
    dnp::SessionKeyStatusReq req;
    EXPECT_EQ(failureOf([&] { req.decodeSized(b, 1); }), 63);
    EXPECT_EQ(failureOf([&] { (void)req.size(); }), 68);
    req.decode(b);
    EXPECT_EQ(req.userNumber, 1);
    EXPECT_EQ(hex(b), "02 03");
}

TEST(DnpAuthObjects, SizedLayouts) {
    dnp::Challenge c(0x123456, 1, 4, 1);
    EXPECT_EQ(c.challengeData.size(), 4u);
    EXPECT_EQ(c.size(), 10u);
    Bytes out;
    c.encode(out);
    EXPECT_EQ(hex(Bytes(out.data(), 6)), "56 34 12 01 04 01");
    dnp::Challenge other(0x123456, 1, 4, 1);
    EXPECT_TRUE(c != other || c.challengeData == other.challengeData);

    // Decoded twice from 10-octet objects: 4 octets of data each time.
    dnp::Challenge read;
    Bytes two = q("01 00 00 02 04 01 AA BB CC DD 02 00 00 02 04 01 11 22 33 44");
    read.decodeSized(two, 10);
    EXPECT_EQ(hex(read.challengeData), "AA BB CC DD");
    read.decodeSized(two, 10);
    EXPECT_EQ(hex(read.challengeData), "11 22 33 44");
    EXPECT_EQ(read.csq, 2u);
    EXPECT_EQ(read.userNumber, 2);
    dnp::Challenge copy;
    Bytes again = q("02 00 00 02 04 01 11 22 33 44");
    copy.decodeSized(again, 10);
    EXPECT_TRUE(copy == read);
    copy.challengeData[0] = 0;
    EXPECT_TRUE(copy != read);

    struct Row {
        const char* name;
        std::function<std::unique_ptr<DnpObject>()> make;
        const char* wire;
        uint32_t fixed;
    };
    const Row rows[] = {
        {"reply", make<dnp::Reply>(), "03 00 00 01 01 02 03 04 05 06 07 08", 4},
        {"key status", make<dnp::SessionKeyStatus>(), "07 00 00 01 02 01 A1 A2 A3 A4", 6},
        {"key change", make<dnp::SessionKeyChange>(), "08 00 00 01 B1 B2", 4},
        {"error", make<dnp::AuthenticationError>(), "09 00 00 01 05 45 72", 5},
        {"challenge", make<dnp::Challenge>(), "01 00 00 01 04 01 C1 C2 C3 C4", 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t size = static_cast<uint32_t>(q(r.wire).size());
        std::unique_ptr<DnpObject> o = r.make();
        Bytes in = q(std::string(r.wire) + " EE");
        o->decodeSized(in, size);
        EXPECT_EQ(hex(in), "EE");
        EXPECT_EQ(o->size(), size);
        Bytes back;
        o->encode(back);
        EXPECT_EQ(hex(back), r.wire);
        // A size below the fixed fields, or beyond the octets there.
        Bytes shortq = q(r.wire);
        EXPECT_TRUE(dnp::isParseError(failureOf([&] { o->decodeSized(shortq, r.fixed - 1); })));
        EXPECT_TRUE(dnp::isParseError(failureOf([&] { o->decodeSized(shortq, size + 1); })));
        EXPECT_EQ(hex(shortq), r.wire);
        EXPECT_TRUE(dnp::isParseError(failureOf([&] { o->decodeSized(shortq, 0xFFFFFFFFu); })));
        Bytes exact = q(r.wire);
        o->decodeSized(exact, r.fixed);
        EXPECT_EQ(o->size(), r.fixed);
    }
}

}  // namespace
