#include "dnplib/factory.h"

#include <cstdio>

#include "dnplib/auth_object.h"
#include "dnplib/contract.h"

namespace dnp {

namespace {

uint16_t key(int group, int variation) {
    return static_cast<uint16_t>(group << 8 | variation);
}

// Brackets the objects of one header, also when decoding fails midway.
class Trace {
public:
    Trace(EventInterface* events, uint16_t addr, int pointType) : events_(events) {
        if (events_) events_->beginTrace(addr, pointType);
    }
    ~Trace() {
        if (events_) events_->endTrace();
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

private:
    EventInterface* events_;
};

}  // namespace

void Factory::add(uint8_t group, uint8_t variation, DnpObject* prototype) {
    objectMap_[key(group, variation)].reset(prototype);
}

Factory::Factory(EventInterface* events) : events_(events) {
    add(1, 2, new BinaryInputStatus);
    add(2, 1, new BinaryInputStatus);
    add(2, 2, new BinaryInputEvent);
    add(2, 3, new BinaryInputEventRelativeTime);
    add(3, 2, new DblBinaryInputStatus);
    add(4, 1, new DblBinaryInputStatus);
    add(4, 2, new DblBinaryInputEvent);
    add(4, 3, new DblBinaryInputEventRelativeTime);
    add(10, 2, new BinaryOutputStatus);
    add(11, 1, new BinaryOutputStatus);
    add(11, 2, new BinaryOutputEvent);
    add(12, 1, new ControlOutputRelayBlock(ControlOutputRelayBlock::CLOSE, 0, 1000, 1000, 0));
    add(20, 1, new Bit32Counter);
    add(20, 2, new Bit16Counter);
    add(20, 3, new Bit32Counter);
    add(20, 4, new Bit16Counter);
    add(20, 5, new Bit32CounterNoFlag);
    add(20, 6, new Bit16CounterNoFlag);
    add(20, 7, new Bit32CounterNoFlag);
    add(20, 8, new Bit16CounterNoFlag);
    add(21, 1, new Bit32Counter);
    add(21, 2, new Bit16Counter);
    add(21, 5, new Bit32CounterEvent);
    add(21, 6, new Bit16CounterEvent);
    add(21, 9, new Bit32CounterNoFlag);
    add(21, 10, new Bit16CounterNoFlag);
    for (uint8_t g : {22, 23}) {
        add(g, 1, new Bit32Counter);
        add(g, 2, new Bit16Counter);
        if (g == 22) {
            add(g, 3, new Bit32Counter);
            add(g, 4, new Bit16Counter);
        }
        add(g, 5, new Bit32CounterEvent);
        add(g, 6, new Bit16CounterEvent);
    }
    add(30, 1, new Bit32AnalogInput);
    add(30, 2, new Bit16AnalogInput);
    add(30, 3, new Bit32AnalogInputNoFlag);
    add(30, 4, new Bit16AnalogInputNoFlag);
    add(30, 5, new AnalogInputFloatFlag);
    add(30, 6, new AnalogInputDoubleFlag);
    add(31, 1, new Bit32AnalogInput);
    add(31, 2, new Bit16AnalogInput);
    add(31, 3, new Bit32AnalogInputEvent);
    add(31, 4, new Bit16AnalogInputEvent);
    add(31, 5, new Bit32AnalogInputNoFlag);
    add(31, 6, new Bit16AnalogInputNoFlag);
    add(31, 7, new AnalogInputFloatFlag);
    add(31, 8, new AnalogInputDoubleFlag);
    for (uint8_t g : {32, 33}) {
        add(g, 1, new Bit32AnalogInput);
        add(g, 2, new Bit16AnalogInput);
        add(g, 3, new Bit32AnalogInputEvent);
        add(g, 4, new Bit16AnalogInputEvent);
        add(g, 5, new AnalogInputFloatFlag);
        add(g, 6, new AnalogInputDoubleFlag);
        add(g, 7, new AnalogInputEventFloatTime);
        add(g, 8, new AnalogInputEventDoubleTime);
    }
    add(40, 1, new Bit32AnalogOutputStatus);
    add(40, 2, new Bit16AnalogOutputStatus);
    add(40, 3, new AnalogOutputStatusFloatFlag);
    add(40, 4, new AnalogOutputStatusDoubleFlag);
    add(41, 1, new AnalogOutputCommandInt32);
    add(41, 2, new AnalogOutputCommandInt16);
    add(41, 3, new AnalogOutputCommandFloat);
    add(41, 4, new AnalogOutputCommandDouble);
    for (uint8_t g : {42, 43}) {
        add(g, 1, new Bit32AnalogOutputStatus);
        add(g, 2, new Bit16AnalogOutputStatus);
        add(g, 3, new Bit32AnalogOutputEvent);
        add(g, 4, new Bit16AnalogOutputEvent);
        add(g, 5, new AnalogOutputStatusFloatFlag);
        add(g, 6, new AnalogOutputStatusDoubleFlag);
        add(g, 7, new AnalogOutputEventFloatTime);
        add(g, 8, new AnalogOutputEventDoubleTime);
    }
    add(50, 1, new TimeAndDate);
    add(51, 1, new TimeAndDate);
    add(51, 2, new TimeAndDate);
    add(52, 1, new TimeDelayCoarse);
    add(52, 2, new TimeDelayCoarse);
    add(120, 1, new Challenge);
    add(120, 2, new Reply);
    add(120, 3, new Reply);
    add(120, 4, new SessionKeyStatusReq);
    add(120, 5, new SessionKeyStatus);
    add(120, 6, new SessionKeyChange);
    add(120, 7, new AuthenticationError);
    cto_ = 0;
    selfTest();
}

Factory::~Factory() {
    objectMap_.clear();
}

void Factory::selfTest() {
    const auto end = objectMap_.find(key(52, 2));
    auto iter = end;
    DNP_ASSERT(iter != objectMap_.end());
    for (auto it = objectMap_.begin(); it != end; ++it) {
        try {
            Bytes q;
            it->second->encode(q);
            it->second->decode(q);
        } catch (int code) {
            std::printf("Testing grp=%d var=%d\n", it->first >> 8, it->first & 0xFF);
            std::printf("Exception line# %d\n", code);
            std::fflush(stdout);
            DNP_ASSERT(0);
        }
    }
}

DnpObject* Factory::decode(const ObjectHeader& oh, Bytes& q, uint16_t stationAddr, Stats& stats) {
    last_ = nullptr;
    switch (oh.rangeCode) {
        case ObjectHeader::RANGE_START_STOP_8:
        case ObjectHeader::RANGE_START_STOP_16:
            if (oh.prefixCode != 0) {
                stats.logWarn(false, "Rx Unsupported Qualifier %d", oh.qualifier);
                throw static_cast<int>(FAIL_RANGE_PREFIX);
            }
            // A range that ends before it starts is no range: nothing after
            // it could be read right.
            if (oh.stop < oh.start) throwParseError(PARSE_OBJECT_RANGE);
            stats.logInfo("Decoding: %u object(s)", oh.stop - oh.start + 1);
            decodeObjects(oh, q, oh.start, oh.stop, stationAddr, stats, 0);
            break;
        case ObjectHeader::RANGE_COUNT_8:
        case ObjectHeader::RANGE_COUNT_16: {
            if (oh.prefixCode > 2) {
                stats.logWarn(false, "Rx Unsupported Index Size %d", oh.prefixCode);
                throw static_cast<int>(FAIL_INDEX_SIZE);
            }
            stats.logInfo("Decoding: %u object(s)", oh.count);
            const bool packed = oh.key() == key(1, 1) || oh.key() == key(3, 1);
            if (packed && oh.prefixCode == 0) {
                // Packed points without indexes: points 0 to count - 1.
                if (oh.count) decodeObjects(oh, q, 0, oh.count - 1, stationAddr, stats, 0);
                break;
            }
            for (uint32_t i = 0; i < oh.count; ++i) {
                if (oh.prefixCode == 0) {
                    decodeObjects(oh, q, NO_INDEX, NO_INDEX, stationAddr, stats, 0);
                } else {
                    const uint32_t index = oh.prefixCode == 2 ? removeU16(q) : removeU8(q);
                    decodeObjects(oh, q, index, index, stationAddr, stats, 0);
                }
            }
            break;
        }
        case ObjectHeader::RANGE_COUNT_SIZED_8:
            if (oh.prefixCode < 4 || oh.prefixCode > 6) {
                stats.logWarn(false, "Unsupported Qualifier code 0x%x", oh.qualifier);
                throw static_cast<int>(FAIL_SIZE_PREFIX);
            }
            for (uint32_t i = 0; i < oh.count; ++i) {
                const uint32_t size = oh.prefixCode == 4   ? removeU8(q)
                                      : oh.prefixCode == 5 ? removeU16(q)
                                                           : removeU32(q);
                stats.logInfo("Decoding: 1 object of size %u", size);
                decodeObjects(oh, q, NO_INDEX, NO_INDEX, stationAddr, stats, size);
            }
            break;
        default:
            stats.logWarn(false, "Rx Unsupported Qualifier %d", oh.qualifier);
            throw static_cast<int>(FAIL_QUALIFIER);
    }
    return last_;
}

void Factory::decodePacked(const ObjectHeader& oh, Bytes& q, uint32_t first, uint32_t last,
                           uint16_t stationAddr) {
    const bool doubleBit = oh.group == 3;
    const int perOctet = doubleBit ? 4 : 8;
    Trace trace(events_, stationAddr, doubleBit ? DnpObject::DOUBLE_BIT_INPUT : DnpObject::BINARY_INPUT);
    BinaryInputStatus bi;
    DblBinaryInputStatus di;
    int n = 0;
    for (uint64_t i = first; i <= last; ++i, ++n) {
        if (q.empty()) throwParseError(PARSE_U8);
        const uint8_t octet = q.front();
        const int at = n % perOctet;
        DnpObject* point;
        if (doubleBit) {
            const uint8_t state = octet >> (2 * at) & 3;
            di.flags = static_cast<uint8_t>(state << 6 | 0x01);
            di.val = state;
            point = &di;
        } else {
            const uint8_t bit = octet >> at & 1;
            bi.flags = bit ? 0x81 : 0x01;
            bi.val = bit;
            point = &bi;
        }
        point->index = static_cast<uint32_t>(i);
        if (events_) events_->changeObject(stationAddr, point);
        if (at == perOctet - 1 || i == last) q.pop_front();
    }
}

void Factory::decodeObjects(const ObjectHeader& oh, Bytes& q, uint32_t first, uint32_t last,
                            uint16_t stationAddr, Stats& stats, uint32_t size) {
    if (oh.key() == key(1, 1) || oh.key() == key(3, 1)) {
        if (first == NO_INDEX) first = last = 0;
        decodePacked(oh, q, first, last, stationAddr);
        return;
    }
    const auto it = objectMap_.find(oh.key());
    if (it == objectMap_.end()) {
        stats.logWarn(false, "Rx Unsupported Object grp=%d var=%d", oh.group, oh.variation);
        q.clear();
        throw static_cast<int>(FAIL_UNSUPPORTED_OBJECT);
    }
    DnpObject* proto = it->second.get();
    Trace trace(events_, stationAddr, proto->pointType);
    if (first == NO_INDEX) {
        if (size)
            proto->decodeSized(q, size);
        else
            proto->decode(q);
        last_ = proto;
        return;
    }
    // Relative-time events (binary and double-bit) take the common time.
    const bool relative = oh.key() == key(2, 3) || oh.key() == key(4, 3);
    for (uint64_t i = first; i <= last; ++i) {
        proto->decode(q);
        if (relative) proto->time += cto_;
        proto->index = static_cast<uint32_t>(i);
        if (events_) events_->changeObject(stationAddr, proto);
    }
}

}  // namespace dnp
