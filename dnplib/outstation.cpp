#include "dnplib/outstation.h"

#include <cstdio>
#include <cstring>

#include "dnplib/asdu.h"
#include "dnplib/auth_object.h"

namespace dnp {

namespace {

typedef Outstation O;

const Stats::Element outstationTable[O::NUM_STATS] = {
    {Transport::TX_FRAGMENTS, "Tx Fragments", Stats::COUNTER, 0, 0},
    {Transport::TX_SEGMENTS, "Tx Segments", Stats::COUNTER, 0, 0},
    {Transport::RX_FRAGMENTS, "Rx Fragments", Stats::COUNTER, 0, 0},
    {Transport::RX_SEGMENTS, "Rx Segments", Stats::COUNTER, 0, 0},
    {Transport::RX_UNAUTH_SEG, "Rx Unauth Seg", Stats::ERROR_COUNTER, 0, 0},
    {Transport::RX_ROUGE_SEG, "Rx Rouge Seg", Stats::ERROR_COUNTER, 0, 0},
    {Transport::RX_BAD_TH_SEQ_NUM, "Rx Bad Th SeqNum", Stats::ERROR_COUNTER, 0, 0},
    {O::STATE, "State", Stats::COUNTER, 0, 0},
    {O::TX_RESPONSE, "Tx Response", Stats::COUNTER, 0, 0},
    {O::TX_NULL_RESPONSE, "Tx Null Repsonse", Stats::COUNTER, 0, 0},
    {O::TX_CONFIRM, "Tx Confirm", Stats::COUNTER, 0, 0},
    {O::TX_UNSOLICITED, "Tx Unsolicited", Stats::COUNTER, 0, 0},
    {O::TX_SELECT_RESP, "Tx Select Resp", Stats::COUNTER, 0, 0},
    {O::TX_OPERATE_RESP, "Tx Operate Resp", Stats::COUNTER, 0, 0},
    {O::TX_FRAGMENT, "Tx Fragment", Stats::COUNTER, 0, 0},
    {O::TX_TIME_DELAY_FINE, "Tx Time Delay Fine", Stats::COUNTER, 0, 0},
    {O::TX_TIME_DELAY_COARSE, "Tx Time Delay Coasrse", Stats::COUNTER, 0, 0},
    {O::RX_WRITE_TIME, "Rx Write Time", Stats::COUNTER, 0, 0},
    {O::RX_DELAY_MEASURE, "Rx Delay Measure", Stats::COUNTER, 0, 0},
    {O::RX_CONFIRM, "Rx Confirm", Stats::COUNTER, 0, 0},
    {O::RX_CLASS_0_POLL, "Rx Class 0 Poll", Stats::COUNTER, 0, 0},
    {O::RX_CLASS_1_POLL, "Rx Class 1 Poll", Stats::COUNTER, 0, 0},
    {O::RX_CLASS_2_POLL, "Rx Class 2 Poll", Stats::COUNTER, 0, 0},
    {O::RX_CLASS_3_POLL, "Rx Class 3 Poll", Stats::COUNTER, 0, 0},
    {O::RX_READ, "Rx Read", Stats::COUNTER, 0, 0},
    {O::RX_WRITE, "Rx Write", Stats::COUNTER, 0, 0},
    {O::RX_SELECT, "Rx Select", Stats::COUNTER, 0, 0},
    {O::RX_OPERATE, "Rx Operate", Stats::COUNTER, 0, 0},
    {O::RX_DIRECT_OPERATE, "Rx Direct Operate", Stats::COUNTER, 0, 0},
    {O::RX_DIR_OP_NO_ACK, "Rx Dir Op No Ack", Stats::COUNTER, 0, 0},
    {O::RX_BROADCAST, "Rx Broadcast", Stats::COUNTER, 0, 0},
    {O::INTERNAL_INDICATIONS, "Internal Indications", Stats::ERROR_COUNTER, 0, 0},
    {O::CONFIRM_TIMEOUT, "Confirm Timeout", Stats::ERROR_COUNTER, 0, 0},
    {O::RX_CONFIRM_TOO_LATE, "Rx Confirm Too Late", Stats::ERROR_COUNTER, 0, 0},
    {O::RX_RESEND, "Rx Resend", Stats::ERROR_COUNTER, 0, 0},
    {O::RX_COLD_RESTART, "Rx Cold Restart", Stats::ERROR_COUNTER, 0, 0},
    {O::RX_WARM_RESTART, "Rx Warm Restart", Stats::ERROR_COUNTER, 0, 0},
    {O::RX_UNPARSABLE_DATA, "Rx Unparsable Data", Stats::ERROR_COUNTER, 0, 0},
    {O::RX_UNEXPECTED_CONFIRM, "Rx Unexpected Confirm", Stats::ERROR_COUNTER, 0, 0},
    {O::RX_BAD_CONFIRM_SEQ_NUM, "Rx Bad Confirm Seq Num", Stats::ERROR_COUNTER, 0, 0},
    {O::TX_OBJECT_UNKNOWN, "Tx Object Unknown", Stats::ERROR_COUNTER, 0, 0},
    {O::TX_PARAMETER_ERROR, "Tx Parameter Error", Stats::ERROR_COUNTER, 0, 0},
    {O::TX_FUNCTION_UNKNOWN, "Tx Function Unknown", Stats::ERROR_COUNTER, 0, 0},
};

const char* stateText(int state) {
    return state == O::WAITING_FOR_EVENT_CONFIRM ? "Waiting For Event Confirm" : "Idle";
}

}  // namespace

Outstation::Outstation(const OutstationConfig& config, const DataLinkConfig& dataLinkConfig,
                       EventInterface* events, TimerInterface* timers)
    : Application(config.debugLevel, config.address, config.userNumber, dataLinkConfig, events, timers),
      table_{},
      security(this, this, false, config.updateKey),
      masterAddress(config.masterAddress),
      replyAddress(config.masterAddress) {
    std::memcpy(table_, outstationTable, sizeof table_);
    char name[16];
    std::snprintf(name, sizeof name, "OS  %5d ", address);
    stats = Stats(name, address, debugLevel, table_, NUM_STATS, events, POINT_TYPE);
    Transport::StationMap stations;
    stations[masterAddress] = {&session, &stats, masterAddress};
    transport = new Transport(&dataLink, stations);
    // This end never brings the link up itself: it answers with unconfirmed
    // user data.
    linkInfo.pending = 0;
    dataLink._linfo = &linkInfo;
}

Outstation::~Outstation() {}

int Outstation::rxData(const uint8_t* data, size_t length) {
    Bytes rx(data, length);
    while (!rx.empty()) {
        const size_t before = rx.size();
        const RxUserData& segment = dataLink.rxData(rx);
        if (!segment.data.empty()) {
            const uint16_t src = segment.src;
            if (transport->rxData(segment) != Transport::NO_FRAGMENT) {
                lastFragment = session.fragment;
                replyAddress = src;
                Bytes request = session.fragment;
                session.fragment.clear();
                processFragment(request);
            }
        }
        if (rx.size() == before) break;
    }
    return state;
}

int Outstation::timeout(int timerId) {
    switch (timerId) {
        case TIMER_RESPONSE:
            security.onResponseTimer();
            break;
        case TIMER_KEY_CHANGE:
            security.onKeyChangeTimer();
            break;
        case TIMER_CHALLENGE:
            security.onChallengeTimer();
            break;
        case TIMER_SESSION_KEY:
            security.onSessionKeyTimer();
            break;
        default:
            break;
    }
    return state;
}

void Outstation::transmitFragment() {
    transport->transmit(replyAddress, response, stats);
}

void Outstation::appendObject(ObjectHeader& oh, DnpObject& obj) {
    appendSized(response, stats, oh, obj);
}

void Outstation::setInternalIndications(uint16_t iin) {
    if (stats.get(INTERNAL_INDICATIONS) != iin) stats.set(INTERNAL_INDICATIONS, iin);
}

void Outstation::sendConfirm() {
    initResponse(AppHeader::CONFIRM, 0);
    transmitFragment();
    stats.increment(TX_CONFIRM);
}

void Outstation::changeState(int newState) {
    if (newState == state) return;
    stats.logInfo("State change: %s -> %s", stateText(state), stateText(newState));
    state = newState;
    stats.set(STATE, static_cast<uint32_t>(newState));
}

void Outstation::beginFragment(uint8_t fn) {
    initResponse(fn, 0);
}

void Outstation::initResponse(uint8_t fn, uint16_t iin) {
    response.clear();
    header =
        AppHeader(1, 1, 0, 0, requestSeq, fn, static_cast<uint16_t>(iin | stats.get(INTERNAL_INDICATIONS)));
    stats.logInfo("Tx %s", header.str(strbuf));
    header.encode(response);
}

void Outstation::fixedResponse(uint16_t iin, int counter) {
    initResponse(AppHeader::RESPONSE, iin);
    transmitFragment();
    stats.increment(TX_RESPONSE);
    stats.increment(counter);
}

void Outstation::unparsable(int code, bool answer) {
    stats.increment(RX_UNPARSABLE_DATA);
    stats.logWarn(false, "Caught exception line# %d", code);
    if (answer) fixedResponse(AppHeader::IIN_PARAMETER_ERROR, TX_PARAMETER_ERROR);
}

const ObjectHeader& Outstation::nextHeader(Bytes& request) {
    objectHeader.decode(request, stats);
    stats.logInfo("%s", objectHeader.str(strbuf, sizeof strbuf));
    return objectHeader;
}

void Outstation::processFragment(Bytes& request) {
    try {
        requestSeq = AppHeader::peekSeq(request);
        if (!security.rxFragment(request)) return;
        header.decode(request);
    } catch (int code) {
        unparsable(code, false);
        return;
    }
    // The request held during a challenge carries its own sequence number.
    requestSeq = header.getSeq();
    stats.logInfo("Rx %s", header.str(strbuf));
    const uint8_t fn = header.getFn();
    if (fn == AppHeader::CONFIRM) {
        stats.increment(header.getSeq() == confirmSeq ? RX_CONFIRM : RX_BAD_CONFIRM_SEQ_NUM);
        return;
    }
    if (state == WAITING_FOR_EVENT_CONFIRM) stats.increment(CONFIRM_TIMEOUT);
    switch (fn) {
        case AppHeader::READ:
            stats.increment(RX_READ);
            read(request);
            break;
        case AppHeader::WRITE:
            stats.increment(RX_WRITE);
            write(request);
            break;
        case AppHeader::SELECT:
            stats.increment(RX_SELECT);
            echo(request, TX_SELECT_RESP);
            break;
        case AppHeader::OPERATE:
            stats.increment(RX_OPERATE);
            echo(request, TX_OPERATE_RESP);
            break;
        default:
            fixedResponse(AppHeader::IIN_FUNCTION_UNKNOWN, TX_FUNCTION_UNKNOWN);
            break;
    }
}

bool Outstation::authObjectAlone(const Bytes& request) {
    if (request.empty()) return true;
    stats.logWarn(false, "Format not expected");
    fixedResponse(AppHeader::IIN_PARAMETER_ERROR, TX_PARAMETER_ERROR);
    return false;
}

void Outstation::read(Bytes& request) {
    bool class0 = false;
    bool eventPoll = false;
    try {
        while (!request.empty()) {
            const ObjectHeader& oh = nextHeader(request);
            if (oh.group == 60) {
                if (oh.variation == 1) {
                    class0 = true;
                    stats.increment(RX_CLASS_0_POLL);
                } else if (oh.variation >= 2 && oh.variation <= 4) {
                    eventPoll = true;
                    stats.increment(RX_CLASS_1_POLL + oh.variation - 2);
                }
                continue;
            }
            DnpObject* obj = factory.decode(oh, request, replyAddress, stats);
            if (oh.group != 120) continue;
            if (!authObjectAlone(request)) return;
            if (obj && oh.variation == 4)
                security.onKeyStatusRequest(static_cast<SessionKeyStatusReq&>(*obj));
            if (obj && oh.variation == 1) security.onChallenge(static_cast<Challenge&>(*obj));
        }
    } catch (int code) {
        unparsable(code, true);
        return;
    }
    if (class0) {
        initResponse(AppHeader::RESPONSE, 0);
        ObjectHeader(1, 2, 0x00, 0, 0, 2).encode(response);
        for (uint8_t flags : {0x01, 0x01, 0x00}) appendU8(response, flags);
        transmitFragment();
        stats.increment(TX_RESPONSE);
    } else if (eventPoll) {
        fixedResponse(0, TX_NULL_RESPONSE);
    }
}

void Outstation::write(Bytes& request) {
    try {
        while (!request.empty()) {
            const ObjectHeader& oh = nextHeader(request);
            if (oh.group == 120) {
                DnpObject* obj = factory.decode(oh, request, replyAddress, stats);
                if (!authObjectAlone(request)) return;
                if (obj && oh.variation == 6) security.onKeyChange(static_cast<SessionKeyChange&>(*obj));
            } else if (oh.group == 80 && oh.variation == 1) {
                if (oh.qualifier != 0x00 || oh.start != 7 || oh.stop != 7) {
                    fixedResponse(AppHeader::IIN_PARAMETER_ERROR, TX_PARAMETER_ERROR);
                    return;
                }
                removeU8(request);
                const uint32_t iin = stats.get(INTERNAL_INDICATIONS);
                if (iin & AppHeader::IIN_DEVICE_RESTART)
                    stats.set(INTERNAL_INDICATIONS,
                              iin & ~static_cast<uint32_t>(AppHeader::IIN_DEVICE_RESTART));
            }
            // Any other object is left where it is: its octets are read as
            // the next object header.
        }
    } catch (int code) {
        unparsable(code, true);
    }
}

void Outstation::echo(const Bytes& request, int counter) {
    initResponse(AppHeader::RESPONSE, 0);
    appendBytes(response, request);
    transmitFragment();
    stats.increment(counter);
}

}  // namespace dnp
