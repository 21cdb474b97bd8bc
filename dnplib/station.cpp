#include "dnplib/station.h"

#include <cstdio>
#include <cstring>

#include "dnplib/master.h"

namespace dnp {

namespace {

typedef Station S;

const Stats::Element stationTable[S::NUM_STATS] = {
    {S::TX_FRAGMENTS, "Tx Fragments", Stats::COUNTER, 0, 0},
    {S::TX_SEGMENTS, "Tx Segments", Stats::COUNTER, 0, 0},
    {S::RX_FRAGMENTS, "Rx Fragments", Stats::COUNTER, 0, 0},
    {S::RX_SEGMENTS, "Rx Segments", Stats::COUNTER, 0, 0},
    {S::RX_UNAUTH_SEG, "Rx Unauth Seg", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_ROUGE_SEG, "Rx Rouge Seg", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_BAD_TH_SEQ_NUM, "Rx Bad Th SeqNum", Stats::ERROR_COUNTER, 0, 0},
    {S::RESPONSE_TIMEOUTS, "Response Timeouts", Stats::COUNTER, 0, 0},
    {S::STATE, "State", Stats::COUNTER, 0, 0},
    {S::CONSECUTIVE_TIMEOUTS, "Consecutive Timeouts", Stats::COUNTER, 0, 0},
    {S::DELAY_MEASUREMENT, "Delay Measurement", Stats::COUNTER, 0, 0},
    {S::CURRENT_IIN_BITS, "Current IIN Bits", Stats::COUNTER, 0, 0},
    {S::RX_IIN_LOCALS, "Rx IIN Locals", Stats::COUNTER, 0, 0},
    {S::RX_IIN_NEED_TIMES, "Rx IIN Need Times", Stats::COUNTER, 0, 0},
    {S::RX_UNSOLICITED, "Rx Unsolicited", Stats::COUNTER, 0, 0},
    {S::RX_RESPONSES, "Rx Responses", Stats::COUNTER, 0, 0},
    {S::TX_INTEGRITY_POLLS, "Tx Integrity Polls", Stats::COUNTER, 0, 0},
    {S::TX_EVENT_POLLS, "Tx Event Polls", Stats::COUNTER, 0, 0},
    {S::TX_READ_REQUESTS, "Tx Read Requests", Stats::COUNTER, 0, 0},
    {S::TX_WRITE_REQUESTS, "Tx Write Requests", Stats::COUNTER, 0, 0},
    {S::TX_DELAY_MEASUREMENT, "Tx Delay Measurement", Stats::COUNTER, 0, 0},
    {S::TX_TIME_AND_DATE, "Tx Time and Date", Stats::COUNTER, 0, 0},
    {S::TX_SELECTS, "Tx Selects", Stats::COUNTER, 0, 0},
    {S::TX_OPERATES, "Tx Operates", Stats::COUNTER, 0, 0},
    {S::TX_CONFIRMS, "Tx Confirms", Stats::COUNTER, 0, 0},
    {S::COMMUNICATION, "Communication", Stats::STATE, 0, 0},
    {S::RX_IIN_RESTARTS, "Rx IIN Restarts", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_IIN_TROUBLES, "Rx IIN Troubles", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_IIN_BAD_CONFIGS, "Rx IIN Bad Configs", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_IIN_BUFFER_OVFLWS, "Rx IIN Buffer Ovflws", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_IIN_PARAMETER_ERR, "Rx IIN Parameter Err", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_IIN_OBJECT_UNKNWN, "Rx IIN Object Unknwn", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_IIN_FUNC_UNKNWN, "Rx IIN Func Unknwn", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_RESENDS, "Rx Resends", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_UNPARSABLE_DATA, "Rx Unparsable Data", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_ROUGE_FRAGMENTS, "Rx Rouge Fragments", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_UNEXP_RESPONSES, "Rx Unexp Responses", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_UNSUPPORTED_FN, "Rx Unsupported Fn", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_CORRUPT_DATA, "Rx Corrupt Data", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_CONFIRMS, "Rx Confirms", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_UNEXP_CONFIRMS, "Rx Unexp Confirms", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_BAD_AH_SEQ_NUMS, "Rx Bad AH Seq Nums", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_BAD_WRITE_RESP, "Rx Bad Write Resp", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_BAD_SELECT_RESP, "Rx Bad Select Resp", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_BAD_OPERATE_RESP, "Rx Bad Operate Resp", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_BAD_DELAY_MSRMNT, "Rx Bad Delay Msrmnt", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_MISSED_AH_FIN, "Rx Missed AH FIN", Stats::ERROR_COUNTER, 0, 0},
    {S::RX_MISSED_AH_FIR, "Rx Missed AH FIR", Stats::ERROR_COUNTER, 0, 0},
};

const char* const stateTexts[S::NUM_STATES] = {
    "Idle",
    "Waiting for Poll Response",
    "Waiting for Clear Restart Bit Respsonse",
    "Waiting for Select Response",
    "Waiting for Operate Response",
    "Waiting for Write Time Repsonse",
    "Waiting for Delay Measurement",
};

}  // namespace

const char* Station::stateText(int state) {
    return state >= 0 && state < NUM_STATES ? stateTexts[state] : "Unknown";
}

Station::Station(const StationConfig& config, EventInterface* events)
    : addr(config.addr),
      handler(config.handler),
      security(config.master, config.master, false, config.updateKey),
      table_{} {
    std::memcpy(table_, stationTable, sizeof table_);
    char name[16];
    std::snprintf(name, sizeof name, "MS (%d)", addr);
    stats = Stats(name, addr, config.debugLevel, table_, NUM_STATS, events, POINT_TYPE);
}

Station::~Station() {
    releaseCommand();
}

void Station::changeState(int state) {
    const int old = static_cast<int>(stats.get(STATE));
    if (state == old) return;
    stats.logInfo("State change: %s -> %s", stateText(old), stateText(state));
    stats.set(STATE, static_cast<uint32_t>(state));
}

void Station::setCommand(DnpObject* obj) {
    if (obj == command) return;
    releaseCommand();
    command = obj;
}

void Station::releaseCommand() {
    delete command;
    command = nullptr;
}

}  // namespace dnp
