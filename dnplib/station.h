// The master's record of one outstation: its address, application sequence
// numbers, request and command buffers, link and transport state, secure
// authentication and its 48-entry statistics table, whose "State" entry is
// the station's transaction state and whose "Communication" entry is its
// availability. The master (master.h) changes them.
#pragma once

#include <cstdint>

#include "dnplib/bytes.h"
#include "dnplib/datalink.h"
#include "dnplib/interfaces.h"
#include "dnplib/object.h"
#include "dnplib/security.h"
#include "dnplib/stats.h"
#include "dnplib/transport.h"

namespace dnp {

class Master;

// One per outstation, built by the engine's bridge.
struct StationConfig {
    uint16_t addr = 0;
    int* debugLevel = nullptr;
    // Filled in by the master's constructor.
    Master* master = nullptr;
    // Opaque to the stack; handed back by Master::curStationHandler.
    void* handler = nullptr;
    // The update key setting of secure authentication toward this station
    // (16 characters or more); null leaves it unable to start.
    const char* updateKey = nullptr;
};

// Owned by the master and touched only from the thread that drives the
// stack; no lock. The configuration's master outlives it.
class Station {
public:
    // The statistics by index; the transport's come first.
    enum {
        TX_FRAGMENTS = Transport::TX_FRAGMENTS,
        TX_SEGMENTS = Transport::TX_SEGMENTS,
        RX_FRAGMENTS = Transport::RX_FRAGMENTS,
        RX_SEGMENTS = Transport::RX_SEGMENTS,
        RX_UNAUTH_SEG = Transport::RX_UNAUTH_SEG,
        RX_ROUGE_SEG = Transport::RX_ROUGE_SEG,
        RX_BAD_TH_SEQ_NUM = Transport::RX_BAD_TH_SEQ_NUM,
        RESPONSE_TIMEOUTS,
        STATE,
        CONSECUTIVE_TIMEOUTS,
        DELAY_MEASUREMENT,
        CURRENT_IIN_BITS,
        RX_IIN_LOCALS,
        RX_IIN_NEED_TIMES,
        RX_UNSOLICITED,
        RX_RESPONSES,
        TX_INTEGRITY_POLLS,
        TX_EVENT_POLLS,
        TX_READ_REQUESTS,
        TX_WRITE_REQUESTS,
        TX_DELAY_MEASUREMENT,
        TX_TIME_AND_DATE,
        TX_SELECTS,
        TX_OPERATES,
        TX_CONFIRMS,
        COMMUNICATION,
        RX_IIN_RESTARTS,
        RX_IIN_TROUBLES,
        RX_IIN_BAD_CONFIGS,
        RX_IIN_BUFFER_OVFLWS,
        RX_IIN_PARAMETER_ERR,
        RX_IIN_OBJECT_UNKNWN,
        RX_IIN_FUNC_UNKNWN,
        RX_RESENDS,
        RX_UNPARSABLE_DATA,
        RX_ROUGE_FRAGMENTS,
        RX_UNEXP_RESPONSES,
        RX_UNSUPPORTED_FN,
        RX_CORRUPT_DATA,
        RX_CONFIRMS,
        RX_UNEXP_CONFIRMS,
        RX_BAD_AH_SEQ_NUMS,
        RX_BAD_WRITE_RESP,
        RX_BAD_SELECT_RESP,
        RX_BAD_OPERATE_RESP,
        RX_BAD_DELAY_MSRMNT,
        RX_MISSED_AH_FIN,
        RX_MISSED_AH_FIR,
        NUM_STATS
    };
    // Transaction states, the value of the STATE statistic.
    enum {
        IDLE = 0,
        WAIT_FOR_POLL_RESPONSE,
        WAIT_FOR_CLEAR_RESTART_RESPONSE,
        WAIT_FOR_SELECT_RESPONSE,
        WAIT_FOR_OPERATE_RESPONSE,
        WAIT_FOR_WRITE_TIME_RESPONSE,
        WAIT_FOR_DELAY_MEASUREMENT,
        NUM_STATES
    };
    // Base point type of the statistics.
    static constexpr int POINT_TYPE = 8;
    // unsolSeq before the first unsolicited response.
    static constexpr uint8_t SEQ_UNKNOWN = 255;

    // The text of a state in the state-change line.
    static const char* stateText(int state);

    Station(const StationConfig& config, EventInterface* events);
    virtual ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Logs "State change: %s -> %s" and sets STATE; the same state does
    // nothing.
    void changeState(int state);
    // Keeps obj (owned from now on), releasing the held command unless it is
    // obj itself.
    void setCommand(DnpObject* obj);
    void releaseCommand();

    uint16_t addr;
    Stats stats;
    int integrityPollNeeded = 1;
    void* handler;
    uint8_t txSeq = 4;
    uint8_t rxSeq = SEQ_UNKNOWN;
    uint8_t unsolSeq = SEQ_UNKNOWN;
    int inResponse = 0;
    int inUnsolicited = 0;
    int timeSyncRequested = 0;
    // While a delay measurement is outstanding the wall-clock ms it was
    // sent at; after its time delay object the round trip in ms; 0 for
    // nothing measured.
    int64_t delayMeasured = 0;
    Bytes txFragment;
    Bytes commandRequest;
    TransportSession transportSession;
    MasterSecurity security;
    DnpObject* command = nullptr;
    uint8_t commandGroup = 0;
    uint8_t commandVariation = 0;
    LinkInfo linkInfo;

private:
    Stats::Element table_[NUM_STATS];
};

}  // namespace dnp
