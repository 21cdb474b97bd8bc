// The DNP3 object model: one class per object format, each writing itself to
// and reading itself from a byte queue, with its flags, point index, point
// type, value and time. The factory (factory.h) keeps one prototype per group
// and variation; the master builds the command and time objects.
//
// Layouts (multi-octet fields low octet first; time: 6 octets of ms since
// 1970; relative time: 2 octets of ms after the common time of occurrence):
//   status:             flags                     (state in bit 7, or 6-7)
//   status with time:   flags, time | flags, relative time
//   value:              [flags,] value (2 or 4, int; 4 or 8, IEEE 754) [, time]
//   analog output cmd:  value, status
//   CROB:               code, count, on time (4), off time (4), status
//
// Decoding failures are thrown as plain ints: the failure codes below, or the
// parse error of bytes.h when the queue holds too few octets (nothing is
// taken then).
#pragma once

#include <cstdint>

#include "dnplib/bytes.h"

namespace dnp {

class DnpObject {
public:
    enum PointType {
        BINARY_INPUT = 0,
        DOUBLE_BIT_INPUT = 1,
        ANALOG_INPUT = 2,
        COUNTER = 3,
        BINARY_OUTPUT = 4,
        ANALOG_OUTPUT = 5,
        TIME = 6,
        AUTHENTICATION = 7,
    };
    // What the base operations throw.
    enum { FAIL_ENCODE = 49, FAIL_DECODE = 57, FAIL_DECODE_SIZED = 63, FAIL_SIZE = 68 };

    DnpObject(uint8_t flags, uint32_t index, int pointType, int64_t time)
        : flags(flags), index(index), pointType(pointType), time(time) {}

    virtual void encode(Bytes& q) const;
    virtual void decode(Bytes& q);
    // For objects whose size the object header gives.
    virtual void decodeSized(Bytes& q, uint32_t size);
    // The octets encode writes, for variable-size objects.
    virtual uint32_t size() const;
    virtual ~DnpObject() {}
    virtual double value() const { return 0.0; }
    virtual int32_t intValue() const { return 0; }

    uint8_t flags;
    uint32_t index;
    int pointType;
    int64_t time;
};

class DnpObjectVL : public DnpObject {
public:
    explicit DnpObjectVL(int pointType, uint8_t flags = 0x01) : DnpObject(flags, 0, pointType, 0) {}
};

class DnpObjectUInt : public DnpObjectVL {
public:
    explicit DnpObjectUInt(int pointType, uint8_t flags = 0x01) : DnpObjectVL(pointType, flags) {}
    double value() const override { return val; }
    int32_t intValue() const override { return static_cast<int32_t>(val); }
    uint32_t val = 0;

protected:
    void putValue(Bytes& q, int width) const;
    void takeValue(Bytes& q, int width);
};

class DnpObjectInt : public DnpObjectVL {
public:
    explicit DnpObjectInt(int pointType, uint8_t flags = 0x01) : DnpObjectVL(pointType, flags) {}
    double value() const override { return val; }
    int32_t val = 0;

protected:
    void putValue(Bytes& q, int width) const;
    void takeValue(Bytes& q, int width);
};

class DnpObjectDouble : public DnpObjectVL {
public:
    explicit DnpObjectDouble(int pointType, uint8_t flags = 0x01) : DnpObjectVL(pointType, flags) {}
    double value() const override { return val; }
    double val = 0.0;

protected:
    // width 4: an IEEE 754 single, narrowed on encoding.
    void putValue(Bytes& q, int width) const;
    void takeValue(Bytes& q, int width);
};

// One wire layout over a value base. HasFlags: a flags octet first.
// Width: value octets (0: the state lives in the flags). TimeOctets: 0, 2
// (relative time) or 6. StateBits: decoding sets the value from flags bit 7
// (1) or bits 6-7 (2). StatusLast: value, then the flags as a status octet.
template <class ValueBase, bool HasFlags, int Width, int TimeOctets, int StateBits = 0,
          bool StatusLast = false>
class DnpLayout : public ValueBase {
public:
    explicit DnpLayout(int pointType, uint8_t flags = 0x01) : ValueBase(pointType, flags) {}

    void encode(Bytes& q) const override {
        if (HasFlags) appendU8(q, this->flags);
        if (Width) this->putValue(q, Width);
        if (StatusLast) appendU8(q, this->flags);
        if (TimeOctets == 6) appendU48(q, static_cast<uint64_t>(this->time));
        if (TimeOctets == 2) appendU16(q, static_cast<uint16_t>(this->time));
    }
    void decode(Bytes& q) override {
        needOctets(q, (HasFlags || StatusLast ? 1 : 0) + Width + TimeOctets);
        if (HasFlags) this->flags = removeU8(q);
        if (Width) this->takeValue(q, Width);
        if (StatusLast) this->flags = removeU8(q);
        if (StateBits == 1) this->val = this->flags >> 7 & 1;
        if (StateBits == 2) this->val = this->flags >> 6 & 3;
        if (TimeOctets == 6) this->time = static_cast<int64_t>(removeU48(q));
        if (TimeOctets == 2) this->time = removeU16(q);
    }
};

// The encoding classes.
class DnpObjectStatus : public DnpLayout<DnpObjectUInt, true, 0, 0, 1> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectStatusTime : public DnpLayout<DnpObjectUInt, true, 0, 6, 1> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectStatusRelativeTime : public DnpLayout<DnpObjectUInt, true, 0, 2, 1> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectUInt16 : public DnpLayout<DnpObjectUInt, false, 2, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectUInt32 : public DnpLayout<DnpObjectUInt, false, 4, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectUInt16Flag : public DnpLayout<DnpObjectUInt, true, 2, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectUInt32Flag : public DnpLayout<DnpObjectUInt, true, 4, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectUInt16FlagTime : public DnpLayout<DnpObjectUInt, true, 2, 6> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectUInt32FlagTime : public DnpLayout<DnpObjectUInt, true, 4, 6> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectInt16 : public DnpLayout<DnpObjectInt, false, 2, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectInt32 : public DnpLayout<DnpObjectInt, false, 4, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectInt16Flag : public DnpLayout<DnpObjectInt, true, 2, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectInt32Flag : public DnpLayout<DnpObjectInt, true, 4, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectInt16FlagTime : public DnpLayout<DnpObjectInt, true, 2, 6> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectInt32FlagTime : public DnpLayout<DnpObjectInt, true, 4, 6> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectFloatFlag : public DnpLayout<DnpObjectDouble, true, 4, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectDoubleFlag : public DnpLayout<DnpObjectDouble, true, 8, 0> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectFloatFlagTime : public DnpLayout<DnpObjectDouble, true, 4, 6> {
public:
    using DnpLayout::DnpLayout;
};
class DnpObjectDoubleFlagTime : public DnpLayout<DnpObjectDouble, true, 8, 6> {
public:
    using DnpLayout::DnpLayout;
};

// Double-bit inputs: the state in flags bits 6-7 (0 intermediate, 1 off,
// 2 on, 3 indeterminate).
class DblBinaryInputStatus : public DnpLayout<DnpObjectUInt, true, 0, 0, 2> {
public:
    DblBinaryInputStatus() : DnpLayout(DOUBLE_BIT_INPUT) {}
};
class DblBinaryInputEvent : public DnpLayout<DnpObjectUInt, true, 0, 6, 2> {
public:
    DblBinaryInputEvent() : DnpLayout(DOUBLE_BIT_INPUT) {}
};
class DblBinaryInputEventRelativeTime : public DnpLayout<DnpObjectUInt, true, 0, 2, 2> {
public:
    DblBinaryInputEventRelativeTime() : DnpLayout(DOUBLE_BIT_INPUT) {}
};

// Analog output commands (group 41): the value, then the status octet,
// held in flags. Built with status 0, as a request carries it.
class AnalogOutputCommandInt32 : public DnpLayout<DnpObjectInt, false, 4, 0, 0, true> {
public:
    explicit AnalogOutputCommandInt32(int32_t v = 0, uint32_t idx = 0, uint8_t status = 0)
        : DnpLayout(ANALOG_OUTPUT, status) {
        val = v;
        index = idx;
    }
};
class AnalogOutputCommandInt16 : public DnpLayout<DnpObjectInt, false, 2, 0, 0, true> {
public:
    explicit AnalogOutputCommandInt16(int32_t v = 0, uint32_t idx = 0, uint8_t status = 0)
        : DnpLayout(ANALOG_OUTPUT, status) {
        val = v;
        index = idx;
    }
};
class AnalogOutputCommandFloat : public DnpLayout<DnpObjectDouble, false, 4, 0, 0, true> {
public:
    explicit AnalogOutputCommandFloat(double v = 0, uint32_t idx = 0, uint8_t status = 0)
        : DnpLayout(ANALOG_OUTPUT, status) {
        val = v;
        index = idx;
    }
};
class AnalogOutputCommandDouble : public DnpLayout<DnpObjectDouble, false, 8, 0, 0, true> {
public:
    explicit AnalogOutputCommandDouble(double v = 0, uint32_t idx = 0, uint8_t status = 0)
        : DnpLayout(ANALOG_OUTPUT, status) {
        val = v;
        index = idx;
    }
};

// The concrete classes: each fixes its point type.
#define DNP_POINT_CLASS(name, base, type) \
    class name : public base {            \
    public:                               \
        name() : base(type) {}            \
    }

DNP_POINT_CLASS(BinaryInputStatus, DnpObjectStatus, BINARY_INPUT);
DNP_POINT_CLASS(BinaryInputEvent, DnpObjectStatusTime, BINARY_INPUT);
DNP_POINT_CLASS(BinaryInputEventRelativeTime, DnpObjectStatusRelativeTime, BINARY_INPUT);
DNP_POINT_CLASS(BinaryOutputStatus, DnpObjectStatus, BINARY_OUTPUT);
DNP_POINT_CLASS(BinaryOutputEvent, DnpObjectStatusTime, BINARY_OUTPUT);
DNP_POINT_CLASS(Bit32Counter, DnpObjectUInt32Flag, COUNTER);
DNP_POINT_CLASS(Bit16Counter, DnpObjectUInt16Flag, COUNTER);
DNP_POINT_CLASS(Bit32CounterNoFlag, DnpObjectUInt32, COUNTER);
DNP_POINT_CLASS(Bit16CounterNoFlag, DnpObjectUInt16, COUNTER);
DNP_POINT_CLASS(Bit32CounterEvent, DnpObjectUInt32FlagTime, COUNTER);
DNP_POINT_CLASS(Bit16CounterEvent, DnpObjectUInt16FlagTime, COUNTER);
DNP_POINT_CLASS(Bit32AnalogInput, DnpObjectInt32Flag, ANALOG_INPUT);
DNP_POINT_CLASS(Bit16AnalogInput, DnpObjectInt16Flag, ANALOG_INPUT);
DNP_POINT_CLASS(Bit32AnalogInputNoFlag, DnpObjectInt32, ANALOG_INPUT);
DNP_POINT_CLASS(Bit16AnalogInputNoFlag, DnpObjectInt16, ANALOG_INPUT);
DNP_POINT_CLASS(Bit32AnalogInputEvent, DnpObjectInt32FlagTime, ANALOG_INPUT);
DNP_POINT_CLASS(Bit16AnalogInputEvent, DnpObjectInt16FlagTime, ANALOG_INPUT);
DNP_POINT_CLASS(AnalogInputFloatFlag, DnpObjectFloatFlag, ANALOG_INPUT);
DNP_POINT_CLASS(AnalogInputDoubleFlag, DnpObjectDoubleFlag, ANALOG_INPUT);
DNP_POINT_CLASS(AnalogInputEventFloatTime, DnpObjectFloatFlagTime, ANALOG_INPUT);
DNP_POINT_CLASS(AnalogInputEventDoubleTime, DnpObjectDoubleFlagTime, ANALOG_INPUT);
DNP_POINT_CLASS(Bit32AnalogOutputStatus, DnpObjectInt32Flag, ANALOG_OUTPUT);
DNP_POINT_CLASS(Bit16AnalogOutputStatus, DnpObjectInt16Flag, ANALOG_OUTPUT);
DNP_POINT_CLASS(Bit32AnalogOutputEvent, DnpObjectInt32FlagTime, ANALOG_OUTPUT);
DNP_POINT_CLASS(Bit16AnalogOutputEvent, DnpObjectInt16FlagTime, ANALOG_OUTPUT);
DNP_POINT_CLASS(AnalogOutputStatusFloatFlag, DnpObjectFloatFlag, ANALOG_OUTPUT);
DNP_POINT_CLASS(AnalogOutputStatusDoubleFlag, DnpObjectDoubleFlag, ANALOG_OUTPUT);
DNP_POINT_CLASS(AnalogOutputEventFloatTime, DnpObjectFloatFlagTime, ANALOG_OUTPUT);
DNP_POINT_CLASS(AnalogOutputEventDoubleTime, DnpObjectDoubleFlagTime, ANALOG_OUTPUT);
// Groups 52 variations 1 and 2: the outstation's time delay, 16 bits.
DNP_POINT_CLASS(TimeDelayCoarse, DnpObjectUInt16, TIME);

#undef DNP_POINT_CLASS

// Groups 50 and 51: an absolute time.
class TimeAndDate : public DnpObject {
public:
    explicit TimeAndDate(int64_t t = 0) : DnpObject(0, 0, TIME, t) {}
    void encode(Bytes& q) const override;
    void decode(Bytes& q) override;
};

// Group 12 variation 1, 11 octets.
class ControlOutputRelayBlock : public DnpObject {
public:
    // code: bits 0-3 the operation, bit 4 queue, bit 5 clear, bits 6-7
    // trip (0x80) or close (0x40).
    enum { PULSE_ON = 1, PULSE_OFF = 2, LATCH_ON = 3, LATCH_OFF = 4, CLOSE = 0x40, TRIP = 0x80 };

    ControlOutputRelayBlock(uint8_t code, uint32_t index, uint32_t onTime, uint32_t offTime, uint8_t status)
        : DnpObject(0, index, BINARY_OUTPUT, 0),
          code(code),
          count(1),
          onTime(onTime),
          offTime(offTime),
          status(status) {}
    void encode(Bytes& q) const override;
    void decode(Bytes& q) override;
    // 1.0 for close, latch on and pulse on; 0.0 otherwise.
    double value() const override;

    uint8_t code;
    uint8_t count;
    uint32_t onTime;
    uint32_t offTime;
    uint8_t status;
};

}  // namespace dnp
