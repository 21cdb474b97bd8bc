// The master end of the DNP3 stack: polls one or more outstations that share
// one channel, one transaction at a time, in ascending address order. It
// brings each station's link up, clears a restart indication, synchronises
// the station's clock, makes integrity and event polls and sends controls and
// analog outputs, and takes solicited and unsolicited responses, confirming
// them when asked. Everything it learns goes out through EventInterface; it
// has no thread, timer or lock of its own.
//
// Requests it builds (after the application header C? fn):
//   integrity poll   01 | 3C 02 06 3C 03 06 3C 04 06 3C 01 06
//   event poll       01 | 3C 02 06 3C 03 06 3C 04 06
//   restart clear    02 | 50 01 00 07 07 00
//   delay measure    17 |
//   time write       02 | 32 01 07 01 time(6)
//   command          03/04/05/06 | grp var 17 01 index(1) object
//                                | grp var 27 01 index(2) object   (index 256 and above)
#pragma once

#include <cstdint>
#include <map>

#include "dnplib/application.h"
#include "dnplib/asdu.h"
#include "dnplib/bytes.h"
#include "dnplib/datalink.h"
#include "dnplib/interfaces.h"
#include "dnplib/object.h"
#include "dnplib/object_header.h"
#include "dnplib/security.h"
#include "dnplib/station.h"
#include "dnplib/transport.h"

namespace dnp {

struct MasterConfig {
    uint16_t addr = 0;
    // Consecutive response time-outs after which a station counts as lost.
    int consecutiveTimeoutLimit = 3;
    // The user number of secure authentication.
    uint8_t userNumber = 0;
    int* debugLevel = nullptr;
};

// Owned by the DNP3 engine and called only from the channel's carrier thread;
// the objects behind the interface pointers belong to the engine and outlive
// it. Every operation that returns an int returns the transaction state of
// the current station (Station::IDLE ...) afterwards.
class Master : public Application, private FragmentBuilder {
public:
    // Kinds of poll.
    enum { POLL_AUTO = 0, POLL_INTEGRITY = 1, POLL_EVENT = 2 };
    // rxData handles at most this many link frames per call.
    static constexpr int MAX_RX_PASSES = 50;

    // stations: count records (at least one), each given this master.
    Master(const MasterConfig& config, const DataLinkConfig& dataLinkConfig, StationConfig* stations,
           int count, EventInterface* events, TimerInterface* timers);
    ~Master() override;

    // Takes frames from rx; what is not taken stays there. Stops early when
    // user data comes while a link exchange is open (the link then starts
    // again).
    int rxData(Bytes& rx);
    // An expired timer: TIMER_RESPONSE ... TIMER_SESSION_KEY (another id is
    // a contract violation).
    int timeout(int timerId);
    // The current station's next turn: a link initialisation step while one
    // is due (the station may then be in any state), else (the station must
    // be idle) the restart clear, the time synchronisation or a poll.
    int startNewTransaction();
    // kind POLL_AUTO lets the master decide between integrity and event
    // poll; the current station must be idle.
    int poll(int kind);
    // fn: SELECT (OPERATE follows a good echo), DIRECT_OPERATE or
    // DIRECT_OPERATE_NO_ACK. The object is copied; the current station must
    // be idle. While its link is not up nothing is sent.
    int control(uint8_t fn, const ControlOutputRelayBlock& crob);
    int outputInt32(uint8_t fn, const AnalogOutputCommandInt32& ao);
    int outputInt16(uint8_t fn, const AnalogOutputCommandInt16& ao);
    int outputFloat(uint8_t fn, const AnalogOutputCommandFloat& ao);
    int outputDouble(uint8_t fn, const AnalogOutputCommandDouble& ao);
    // The current station's clock is set on its coming turns.
    void requestTimeSync();

    uint16_t curStationAddr() const;
    void* curStationHandler() const;
    int curStationState() const;
    // The "State" statistic of the current station's secure authentication.
    int curStationSecurityState() const;
    // One statistic of a configured station (another address is a contract
    // violation), or of its secure authentication.
    uint32_t getStat(uint16_t stationAddr, int index) const;
    uint32_t getSecAuthStat(uint16_t stationAddr, int index) const;
    // on: starts the station's secure authentication (its key status
    // request goes out at once); the flag is the whole master's.
    void enableSecureAuthentication(uint16_t stationAddr, bool on);

    void transmitFragment() override;
    void appendObject(ObjectHeader& oh, DnpObject& obj) override;

private:
    friend class Station;
    typedef std::map<uint16_t, Station*> StationMap;

    // Secure authentication builds its requests to the current station.
    void beginFragment(uint8_t fn) override { initRequest(fn); }
    Bytes& fragment() override { return stn_p->txFragment; }

    Station& stationAt(uint16_t stationAddr) const;
    // Makes s current for one operation and back (a fragment of a station
    // other than the one being served).
    void handleFor(Station& s, void (Master::*operation)());
    void initSecurity();
    void initRequest(uint8_t fn);
    // The header of a request, traced; seq and uns as given.
    void beginRequest(uint8_t fn, uint8_t uns, uint8_t seq);
    void appendHeader(const ObjectHeader& oh);
    // Enters state, sends the request built and starts the response timer.
    void sendAndAwait(int state);
    void clearRestartBit();
    void sendDelayMeasurement();
    void writeTime();
    int startCommand(uint8_t fn, DnpObject* obj, uint8_t group, uint8_t variation);
    void sendCommand(uint8_t fn, DnpObject* obj);
    void sendOperate();
    bool checkCommandEcho(const Bytes& objects) const;
    void processRxdFragment();
    // The sequence rules; true when the fragment is to be handled.
    bool checkRxHeader(const Bytes& received);
    void takeIin(uint16_t iin);
    bool processData(Bytes& fragment);
    void sendConfirm(uint8_t seq, uint8_t uns);
    void endTransaction();
    void nextStation();
    void selectCurStation();
    // set() for a statistic that may already hold v.
    static void setStat(Stats& stats, int index, uint32_t v);

    int consecutiveTimeoutLimit;
    uint8_t integrityDue = 1;
    StationMap stationMap;
    StationMap::iterator curStation_;
    Station* stn_p = nullptr;
    Transport::StationMap transportMap;
    // A time delay object arrived for the delay measurement outstanding.
    bool delayAnswered_ = false;
};

}  // namespace dnp
