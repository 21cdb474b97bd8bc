// The common base of the two ends of a DNP3 association (the master and the
// outstation): it owns the end's data link, transport and object factory,
// and the scratch state that the end and secure authentication share while
// they build or read one fragment.
#pragma once

#include <cstdint>

#include "dnplib/asdu.h"
#include "dnplib/bytes.h"
#include "dnplib/datalink.h"
#include "dnplib/factory.h"
#include "dnplib/interfaces.h"
#include "dnplib/object.h"
#include "dnplib/object_header.h"
#include "dnplib/transport.h"

namespace dnp {

class SecureAuthentication;
class MasterSecurity;
class OutstationSecurity;

// Owned by the engine and called only from its carrier thread; the objects
// behind the three interface pointers belong to the engine and outlive it.
class Application {
public:
    static constexpr int STR_SIZE = 80;

    // The derived class creates the transport.
    Application(int* debugLevel, uint16_t address, uint8_t userNumber, const DataLinkConfig& dataLinkConfig,
                EventInterface* events, TimerInterface* timers);
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Sends the fragment built for the current peer.
    virtual void transmitFragment() = 0;
    // Appends to the fragment being built: the header's trace as Info, the
    // header, the object's size as 16 bits, then the object (the free-format
    // objects of secure authentication).
    virtual void appendObject(ObjectHeader& oh, DnpObject& obj) = 0;

protected:
    // appendObject's work: the header's trace through stats, the header, the
    // object's size as 16 bits and the object, appended to fragment.
    void appendSized(Bytes& fragment, Stats& stats, const ObjectHeader& oh, const DnpObject& obj);

    // Secure authentication builds and reads its messages with the end's
    // scratch state, timers and user number.
    friend class SecureAuthentication;
    friend class MasterSecurity;
    friend class OutstationSecurity;

    TimerInterface* timers;
    int* debugLevel;
    uint16_t address;
    uint8_t userNumber;
    DataLink dataLink;
    Transport* transport = nullptr;
    AppHeader header;
    ObjectHeader objectHeader;
    Factory factory;
    EventInterface* events;
    bool secAuthEnabled = false;
    // A received fragment as it arrived, header included.
    Bytes lastFragment;
    char strbuf[STR_SIZE];
};

}  // namespace dnp
