// Arbitrary bytes as the body of a received fragment (object headers and
// their objects), parsed as the master parses a response. Decoding may only
// end with an int (the parse error or a failure code), never otherwise.
#include <cstdint>

#include "dnplib/factory.h"
#include "tests/support/tm_fuzz.h"

namespace {

class Events : public dnp::EventInterface {
public:
    void changePoint(uint16_t, int, int, uint32_t, int) override {}
    void changeObject(uint16_t, dnp::DnpObject* obj) override {
        tm_fuzz::require(obj != nullptr && obj->pointType >= 0 && obj->pointType <= 7);
        ++objects;
    }
    void registerName(uint16_t, int, int, const char*, int) override {}
    void beginTrace(uint16_t, int) override { ++open; }
    void endTrace() override { --open; }
    int64_t getTime() override { return 0; }
    int64_t getElapsed(int64_t) override { return 0; }
    long objects = 0;
    int open = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    static Events events;
    static dnp::Factory factory(&events);
    static int level = 1;
    static dnp::Stats::Element table[7] = {};
    static dnp::Stats stats("MS (3)", 3, &level, table, 0, &events, 8);
    dnp::Bytes body(data, size);
    factory.setCto(0);
    try {
        for (size_t i = 0; i <= size && !body.empty(); ++i) {
            const size_t before = body.size();
            dnp::ObjectHeader oh;
            oh.decode(body, stats);
            dnp::DnpObject* last = factory.decode(oh, body, 3, stats);
            if (last && oh.group == 51) factory.setCto(last->time);
            tm_fuzz::require(body.size() < before);
        }
        tm_fuzz::require(body.empty());
    } catch (int) {
    }
    tm_fuzz::require(events.open == 0);
    // A point costs at least one bit of input.
    tm_fuzz::require(events.objects <= static_cast<long>(size) * 8);
    events.objects = 0;
    return 0;
}
