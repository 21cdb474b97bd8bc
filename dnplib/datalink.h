// The DNP3 data link layer of one end: turns each transport segment into a
// USER DATA frame, takes frames out of the received byte stream, answers the
// link services a secondary station must answer, and brings the link to each
// peer into service (request link status, then reset link) before user data
// flows. No timer: the response timer that covers link exchanges is the
// master's.
#pragma once

#include <cstdint>

#include "dnplib/interfaces.h"
#include "dnplib/lpdu.h"
#include "dnplib/stats.h"

namespace dnp {

// The link state toward one peer station, held by that station's record.
struct LinkInfo {
    // state: the frames this end sends as primary.
    enum { IDLE = 0, WAIT_LINK_STATUS = 2, WAIT_RESET_ACK = 3 };
    // pending: link initialisation steps still to do.
    enum { NEED_RESET = 1, NEED_LINK_STATUS = 2 };

    int state = IDLE;
    // 1 once the peer's primary has reset this end's secondary link.
    int linkReset = 0;
    int pending = NEED_RESET | NEED_LINK_STATUS;
    // The FCB expected in the next TEST LINK or USER DATA (Confirm).
    int nextFcb = 1;
};

struct DataLinkConfig {
    uint16_t addr = 0;
    uint8_t isMaster = 0;   // the DIR bit of every frame sent
    uint32_t reserved = 0;  // kept for the configuration's layout; not read
    int* debugLevel = nullptr;
    TransmitInterface* tx = nullptr;
};

// Owned by its end (master or outstation) and called only from the thread
// that drives the stack. _linfo points into the current peer's record, which
// the owner sets before the first frame is sent or processed.
class DataLink {
public:
    DataLink(const DataLinkConfig& config, EventInterface* events);
    DataLink(const DataLink&) = delete;
    DataLink& operator=(const DataLink&) = delete;

    // Sends a segment as USER DATA (No Confirm). The current peer's link must
    // be idle (a contract).
    void transmit(uint16_t dest, const Bytes& segment);
    // Takes octets from rx and handles at most one frame. The record holds
    // data only when this call accepted a USER DATA frame; it is valid until
    // the next call. The caller repeats while rx holds octets.
    RxUserData& rxData(Bytes& rx);
    bool isIdle() const { return _linfo && _linfo->state == LinkInfo::IDLE; }
    // Both initialisation steps again (after a response time-out, or data
    // while a link exchange is open).
    void resetLinkInfo();
    // Sends the next initialisation step; false when nothing was sent (none
    // pending, or its answer is awaited).
    bool initLink(uint16_t dest);

    void sendAck(uint16_t dest);
    void sendNack(uint16_t dest);
    void sendRequestLinkStatus(uint16_t dest);
    void sendResetLink(uint16_t dest);

    Stats& stats() { return stats_; }
    uint16_t addr() const { return addr_; }

    LinkInfo* _linfo = nullptr;

private:
    void processRxdFrame();
    void processSecondary();
    void processPrimary(bool broadcast);
    void sendLinkStatus(uint16_t dest);
    void send(uint8_t prm, uint8_t function, uint16_t dest);

    Stats::Element table_[DL_NUM_STATS];
    Stats stats_;
    LinkFrame txFrame_;
    LinkFrame rxFrame_;
    RxUserData rxUserData_;
    uint8_t dir_;
    TransmitInterface* tx_;
    uint16_t addr_;
};

}  // namespace dnp
