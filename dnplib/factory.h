// The object factory of one end: one prototype object per supported group
// and variation, which decodes the objects that follow an object header out
// of a received fragment and reports each data point to the program through
// EventInterface::changeObject.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "dnplib/bytes.h"
#include "dnplib/interfaces.h"
#include "dnplib/object.h"
#include "dnplib/object_header.h"
#include "dnplib/stats.h"

namespace dnp {

// Owned by its end and used only from the thread that drives the stack: the
// prototypes are shared by every decode.
class Factory {
public:
    // Thrown as plain ints, each after its warning through the station's
    // statistics.
    enum {
        FAIL_RANGE_PREFIX = 376,        // range 0 or 1 with an index prefix
        FAIL_INDEX_SIZE = 403,          // range 7 or 8 with prefix code 3 or more
        FAIL_SIZE_PREFIX = 426,         // range 11 without a size prefix
        FAIL_QUALIFIER = 442,           // range 6 (no objects) reaching the factory
        FAIL_UNSUPPORTED_OBJECT = 558,  // the rest of the fragment is discarded first
    };
    typedef std::map<uint16_t, std::unique_ptr<DnpObject>> ObjectMap;

    // Registers the prototypes and tests each one; a prototype that cannot
    // read back what it wrote stops the program.
    explicit Factory(EventInterface* events);
    virtual ~Factory();
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    void selfTest();
    // Decodes the objects of header oh from the front of q. Indexed and
    // packed objects go to changeObject between beginTrace and endTrace; the
    // result is the last object decoded without an index (a prototype,
    // valid until the next decode), or null. Throws a failure code above,
    // ObjectHeader's 161, an object's failure code or the parse error.
    DnpObject* decode(const ObjectHeader& oh, Bytes& q, uint16_t stationAddr, Stats& stats);
    // The common time of occurrence (ms since 1970, 0 for none) added to the
    // relative times of the events that follow it in a fragment.
    void setCto(int64_t t) { cto_ = t; }
    int64_t cto() const { return cto_; }
    const ObjectMap& objectMap() const { return objectMap_; }

private:
    static constexpr uint32_t NO_INDEX = 0xFFFFFFFF;
    // Objects for the indexes first..last, or one object without an index
    // (first == NO_INDEX); size: the object's size from the header, or 0.
    void decodeObjects(const ObjectHeader& oh, Bytes& q, uint32_t first, uint32_t last, uint16_t stationAddr,
                       Stats& stats, uint32_t size);
    void decodePacked(const ObjectHeader& oh, Bytes& q, uint32_t first, uint32_t last, uint16_t stationAddr);
    void add(uint8_t group, uint8_t variation, DnpObject* prototype);

    ObjectMap objectMap_;
    EventInterface* events_;
    DnpObject* last_ = nullptr;
    int64_t cto_ = 0;
};

}  // namespace dnp
