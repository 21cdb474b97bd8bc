#include "dnplib/master.h"

#include <algorithm>

#include "dnplib/auth_object.h"
#include "dnplib/contract.h"

namespace dnp {

namespace {

typedef Station S;
typedef AppHeader AH;

// The response header's length by its function code octet.
size_t headerLength(const Bytes& fragment) {
    return fragment.size() >= 2 && (fragment[1] & 0x80) ? 4 : 2;
}

}  // namespace

Master::Master(const MasterConfig& config, const DataLinkConfig& dataLinkConfig, StationConfig* stations,
               int count, EventInterface* events, TimerInterface* timers)
    : Application(config.debugLevel, config.addr, config.userNumber, dataLinkConfig, events, timers),
      consecutiveTimeoutLimit(config.consecutiveTimeoutLimit) {
    DNP_ASSERT(stations && count > 0);
    for (int i = 0; i < count; ++i) {
        stations[i].master = this;
        Station* s = new Station(stations[i], events);
        // A second record for one address would be unreachable.
        DNP_ASSERT(stationMap.count(s->addr) == 0);
        stationMap[s->addr] = s;
        transportMap[s->addr] = {&s->transportSession, &s->stats, s->addr};
    }
    curStation_ = stationMap.begin();
    selectCurStation();
    transport = new Transport(&dataLink, transportMap);
}

Master::~Master() {
    for (auto& s : stationMap) delete s.second;
    stationMap.clear();
    transportMap.clear();
    stn_p = nullptr;
    dataLink._linfo = nullptr;
}

Station& Master::stationAt(uint16_t stationAddr) const {
    const auto it = stationMap.find(stationAddr);
    DNP_ASSERT(it != stationMap.end());
    return *it->second;
}

void Master::setStat(Stats& stats, int index, uint32_t v) {
    if (stats.get(index) != v) stats.set(index, v);
}

// --- the engine's calls ---

int Master::rxData(Bytes& rx) {
    for (int pass = 0; pass < MAX_RX_PASSES && !rx.empty(); ++pass) {
        const RxUserData& segment = dataLink.rxData(rx);
        if (segment.data.empty()) continue;
        if (!dataLink.isIdle()) {
            // Data in the middle of a link exchange: the peer's link state
            // is not what this end thinks; start the link again.
            stn_p->stats.logWarn(false, "User data during a link exchange: link reset");
            dataLink.resetLinkInfo();
            break;
        }
        if (timers && timers->isActive(TIMER_RESPONSE)) timers->activate(TIMER_RESPONSE);
        const uint16_t from = transport->rxData(segment);
        if (from == Transport::NO_FRAGMENT) continue;
        Station& s = stationAt(from);
        if (&s == stn_p)
            processRxdFragment();
        else
            handleFor(s, &Master::processRxdFragment);
    }
    return curStationState();
}

int Master::timeout(int timerId) {
    Station& s = *stn_p;
    switch (timerId) {
        case TIMER_RESPONSE:
            if (secAuthEnabled && s.security.stateId() >= 2) s.security.onResponseTimer();
            if (s.stats.get(S::STATE) != S::IDLE) {
                s.stats.increment(S::RESPONSE_TIMEOUTS);
                s.stats.increment(S::CONSECUTIVE_TIMEOUTS);
                if (static_cast<int>(s.stats.get(S::CONSECUTIVE_TIMEOUTS)) >= consecutiveTimeoutLimit &&
                    s.stats.get(S::COMMUNICATION) == 1) {
                    dataLink.resetLinkInfo();
                    s.stats.set(S::COMMUNICATION, 0);
                    s.integrityPollNeeded = 1;
                }
                endTransaction();
            } else if (!dataLink.isIdle()) {
                dataLink.resetLinkInfo();
                s.stats.increment(S::RESPONSE_TIMEOUTS);
                s.stats.increment(S::CONSECUTIVE_TIMEOUTS);
                if (timers) timers->cancel(TIMER_RESPONSE);
                nextStation();
            }
            break;
        case TIMER_INTEGRITY_POLL:
            integrityDue = 1;
            break;
        case TIMER_KEY_CHANGE:
            s.security.onKeyChangeTimer();
            break;
        case TIMER_CHALLENGE:
            s.security.onChallengeTimer();
            break;
        case TIMER_SESSION_KEY:
            s.security.onSessionKeyTimer();
            break;
        default:
            DNP_ASSERT(0);
    }
    return curStationState();
}

int Master::startNewTransaction() {
    Station& s = *stn_p;
    if (s.linkInfo.pending) {
        if (dataLink.initLink(s.addr) && timers) timers->activate(TIMER_RESPONSE);
        return curStationState();
    }
    DNP_ASSERT(stn_p->stats.get(Station::STATE) == Station::IDLE);
    const uint32_t iin = s.stats.get(S::CURRENT_IIN_BITS);
    if (iin & AH::IIN_DEVICE_RESTART) {
        clearRestartBit();
    } else if ((iin & AH::IIN_NEED_TIME) || s.timeSyncRequested) {
        if (s.delayMeasured != 0) {
            writeTime();
            s.delayMeasured = 0;
        } else {
            sendDelayMeasurement();
            s.delayMeasured = events ? events->getTime() : 0;
        }
    } else {
        poll(POLL_AUTO);
    }
    return curStationState();
}

int Master::poll(int kind) {
    DNP_ASSERT(stn_p->stats.get(Station::STATE) == Station::IDLE);
    Station& s = *stn_p;
    s.stats.logInfo("Begin Transaction ------------------------------");
    initRequest(AH::READ);
    if (kind == POLL_INTEGRITY) {
        s.integrityPollNeeded = 1;
    } else if (kind != POLL_AUTO) {
        s.integrityPollNeeded = 0;
    } else if (integrityDue) {
        integrityDue = 0;
        if (timers) timers->activate(TIMER_INTEGRITY_POLL);
        s.integrityPollNeeded = 1;
    }
    for (uint8_t variation = 2; variation <= 4; ++variation)
        appendHeader(ObjectHeader(60, variation, ObjectHeader::RANGE_ALL, 0, 0, 0));
    if (s.integrityPollNeeded) {
        appendHeader(ObjectHeader(60, 1, ObjectHeader::RANGE_ALL, 0, 0, 0));
        s.stats.increment(S::TX_INTEGRITY_POLLS);
    } else {
        s.stats.increment(S::TX_EVENT_POLLS);
    }
    s.stats.increment(S::TX_READ_REQUESTS);
    transmitFragment();
    s.changeState(S::WAIT_FOR_POLL_RESPONSE);
    if (timers) timers->activate(TIMER_RESPONSE);
    return curStationState();
}

// The caller's object is copied as it is; the station owns the copy.
int Master::control(uint8_t fn, const ControlOutputRelayBlock& crob) {
    return startCommand(fn, new ControlOutputRelayBlock(crob), 12, 1);
}

int Master::outputInt32(uint8_t fn, const AnalogOutputCommandInt32& ao) {
    return startCommand(fn, new AnalogOutputCommandInt32(ao), 41, 1);
}

int Master::outputInt16(uint8_t fn, const AnalogOutputCommandInt16& ao) {
    return startCommand(fn, new AnalogOutputCommandInt16(ao), 41, 2);
}

int Master::outputFloat(uint8_t fn, const AnalogOutputCommandFloat& ao) {
    return startCommand(fn, new AnalogOutputCommandFloat(ao), 41, 3);
}

int Master::outputDouble(uint8_t fn, const AnalogOutputCommandDouble& ao) {
    return startCommand(fn, new AnalogOutputCommandDouble(ao), 41, 4);
}

void Master::requestTimeSync() {
    stn_p->timeSyncRequested = 1;
}

uint16_t Master::curStationAddr() const {
    DNP_ASSERT(stn_p);
    return stn_p->addr;
}

void* Master::curStationHandler() const {
    DNP_ASSERT(stn_p);
    return stn_p->handler;
}

int Master::curStationState() const {
    return static_cast<int>(stn_p->stats.get(S::STATE));
}

int Master::curStationSecurityState() const {
    return static_cast<int>(stn_p->security.stats.get(SecureAuthentication::STATE));
}

uint32_t Master::getStat(uint16_t stationAddr, int index) const {
    DNP_ASSERT(stationMap.count(stationAddr) > 0);
    return stationAt(stationAddr).stats.get(index);
}

uint32_t Master::getSecAuthStat(uint16_t stationAddr, int index) const {
    DNP_ASSERT(stationMap.count(stationAddr) > 0);
    return stationAt(stationAddr).security.stats.get(index);
}

void Master::enableSecureAuthentication(uint16_t stationAddr, bool on) {
    DNP_ASSERT(stationMap.count(stationAddr) > 0);
    secAuthEnabled = on;
    if (!on) return;
    Station& s = stationAt(stationAddr);
    if (&s == stn_p)
        initSecurity();
    else
        handleFor(s, &Master::initSecurity);
}

void Master::initSecurity() {
    stn_p->security.init();
}

void Master::transmitFragment() {
    // Secure authentication's timers may want to send while a link
    // exchange is open; the request is dropped and its timer runs out.
    if (!dataLink.isIdle()) {
        stn_p->stats.logWarn(false, "Link not ready: request not sent");
        return;
    }
    transport->transmit(stn_p->addr, stn_p->txFragment, stn_p->stats);
}

void Master::appendObject(ObjectHeader& oh, DnpObject& obj) {
    appendSized(stn_p->txFragment, stn_p->stats, oh, obj);
}

// --- requests ---

void Master::handleFor(Station& s, void (Master::*operation)()) {
    Station* served = stn_p;
    LinkInfo* link = dataLink._linfo;
    stn_p = &s;
    dataLink._linfo = &s.linkInfo;
    (this->*operation)();
    stn_p = served;
    dataLink._linfo = link;
}

void Master::beginRequest(uint8_t fn, uint8_t uns, uint8_t seq) {
    Station& s = *stn_p;
    s.txFragment.clear();
    header = AppHeader(1, 1, 0, uns, seq, fn);
    s.stats.logInfo("%s", header.str(strbuf));
    header.encode(s.txFragment);
}

void Master::initRequest(uint8_t fn) {
    Station& s = *stn_p;
    if (fn != AH::CONFIRM && fn != AH::AUTHENTICATION_REQUEST && fn != AH::AUTHENTICATION_REQUEST_NO_ACK)
        s.txSeq = AH::nextSeq(s.txSeq);
    beginRequest(fn, 0, s.txSeq);
}

void Master::appendHeader(const ObjectHeader& oh) {
    stn_p->stats.logInfo("%s", oh.str(strbuf, sizeof strbuf));
    oh.encode(stn_p->txFragment);
}

void Master::sendAndAwait(int state) {
    stn_p->changeState(state);
    transmitFragment();
    if (timers) timers->activate(TIMER_RESPONSE);
}

void Master::clearRestartBit() {
    Station& s = *stn_p;
    initRequest(AH::WRITE);
    appendHeader(ObjectHeader(80, 1, ObjectHeader::RANGE_START_STOP_8, 0, 7, 7));
    appendU8(s.txFragment, 0);
    s.stats.increment(S::TX_WRITE_REQUESTS);
    sendAndAwait(S::WAIT_FOR_CLEAR_RESTART_RESPONSE);
}

void Master::sendDelayMeasurement() {
    Station& s = *stn_p;
    initRequest(AH::DELAY_MEASUREMENT);
    s.stats.increment(S::TX_DELAY_MEASUREMENT);
    delayAnswered_ = false;
    sendAndAwait(S::WAIT_FOR_DELAY_MEASUREMENT);
}

void Master::writeTime() {
    Station& s = *stn_p;
    initRequest(AH::WRITE);
    appendHeader(ObjectHeader(50, 1, ObjectHeader::RANGE_COUNT_8, 1, 0, 0));
    // Half the round trip the outstation did not spend itself is the
    // time the request takes to arrive.
    const int64_t transit = s.delayMeasured - static_cast<int64_t>(s.stats.get(S::DELAY_MEASUREMENT));
    const int64_t now = events ? events->getTime() : 0;
    TimeAndDate(now + (transit > 0 ? transit / 2 : 0)).encode(s.txFragment);
    s.stats.increment(S::TX_TIME_AND_DATE);
    sendAndAwait(S::WAIT_FOR_WRITE_TIME_RESPONSE);
    s.timeSyncRequested = 0;
}

int Master::startCommand(uint8_t fn, DnpObject* obj, uint8_t group, uint8_t variation) {
    DNP_ASSERT(stn_p->stats.get(Station::STATE) == Station::IDLE);
    stn_p->commandGroup = group;
    stn_p->commandVariation = variation;
    sendCommand(fn, obj);
    if (timers) timers->activate(TIMER_RESPONSE);
    return curStationState();
}

void Master::sendCommand(uint8_t fn, DnpObject* obj) {
    Station& s = *stn_p;
    if (!dataLink.isIdle()) {
        s.stats.logWarn(false, "Link not ready: command not sent");
        if (obj == s.command)
            s.releaseCommand();
        else
            delete obj;
        return;
    }
    initRequest(fn);
    const bool wide = obj->index >= 256;
    appendHeader(ObjectHeader(s.commandGroup, s.commandVariation,
                              static_cast<uint8_t>((wide ? 2 : 1) << 4 | ObjectHeader::RANGE_COUNT_8), 1, 0,
                              0));
    if (wide)
        appendU16(s.txFragment, static_cast<uint16_t>(obj->index));
    else
        appendU8(s.txFragment, static_cast<uint8_t>(obj->index));
    obj->encode(s.txFragment);
    s.commandRequest = s.txFragment;
    s.stats.increment(fn == AH::SELECT ? S::TX_SELECTS : S::TX_OPERATES);
    transmitFragment();
    s.setCommand(obj);
    if (fn == AH::SELECT)
        s.changeState(S::WAIT_FOR_SELECT_RESPONSE);
    else if (fn != AH::DIRECT_OPERATE_NO_ACK)
        s.changeState(S::WAIT_FOR_OPERATE_RESPONSE);
}

void Master::sendOperate() {
    if (!stn_p->command) return;
    sendCommand(AH::OPERATE, stn_p->command);
    stn_p->releaseCommand();
}

bool Master::checkCommandEcho(const Bytes& objects) const {
    const Bytes& request = stn_p->commandRequest;
    if (request.size() < 2) return false;
    return request.size() - 2 == objects.size() &&
           std::equal(objects.begin(), objects.end(), request.begin() + 2);
}

// --- responses ---

void Master::processRxdFragment() {
    Station& s = *stn_p;
    Bytes& fragment = s.transportSession.fragment;
    if (secAuthEnabled && !s.security.rxFragment(fragment)) {
        fragment.clear();
        return;
    }
    const Bytes received = fragment;
    if (fragment.size() < headerLength(fragment)) {
        s.stats.logWarn(false, "Fragment of %u octets, shorter than its header: dropped",
                        static_cast<unsigned>(fragment.size()));
        fragment.clear();
        return;
    }
    header.decode(fragment);
    const AppHeader rx = header;
    const bool served = curStation_->second == &s;
    if (!checkRxHeader(received)) {
        fragment.clear();
        return;
    }
    takeIin(rx.getIin());

    const int state = static_cast<int>(s.stats.get(S::STATE));
    bool ok;
    if (rx.getFn() == AH::RESPONSE) {
        if (state == S::WAIT_FOR_SELECT_RESPONSE) {
            if (checkCommandEcho(fragment)) {
                fragment.clear();
                sendOperate();
                return;
            }
            s.stats.increment(S::RX_BAD_SELECT_RESP);
        } else if (state == S::WAIT_FOR_OPERATE_RESPONSE && !checkCommandEcho(fragment)) {
            s.stats.increment(S::RX_BAD_OPERATE_RESP);
        }
        ok = processData(fragment);
        if (state == S::WAIT_FOR_POLL_RESPONSE && ok) s.integrityPollNeeded = 0;
        if (state == S::WAIT_FOR_CLEAR_RESTART_RESPONSE &&
            (!fragment.empty() || (s.stats.get(S::CURRENT_IIN_BITS) & AH::IIN_DEVICE_RESTART)))
            s.stats.increment(S::RX_BAD_WRITE_RESP);
    } else {
        DNP_ASSERT(rx.getFn() == AppHeader::UNSOLICITED_RESPONSE ||
                   rx.getFn() == AppHeader::AUTHENTICATION_RESPONSE);
        ok = processData(fragment);
    }
    fragment.clear();

    if (ok) {
        setStat(s.stats, S::COMMUNICATION, 1);
        setStat(s.stats, S::CONSECUTIVE_TIMEOUTS, 0);
        if (rx.getCon()) sendConfirm(rx.getSeq(), rx.getUns());
    }
    // Only the solicited response of the station being served ends its
    // transaction: an unsolicited one, or one of another station, leaves
    // the outstanding request and its timer alone.
    const int security = curStationSecurityState();
    if (rx.getFin() && rx.getFn() == AH::RESPONSE && served &&
        (security == SecureAuthentication::INIT || security == SecureAuthentication::MASTER_IDLE))
        endTransaction();
}

bool Master::checkRxHeader(const Bytes& received) {
    Station& s = *stn_p;
    s.stats.logInfo("Rx %s", header.str(strbuf));
    const uint8_t fn = header.getFn();
    const uint8_t seq = header.getSeq();
    int expected = -1;
    bool open = false;
    switch (fn) {
        case AH::CONFIRM:
            s.stats.increment(S::RX_UNEXP_CONFIRMS);
            break;
        case AH::UNSOLICITED_RESPONSE:
            expected = s.unsolSeq == Station::SEQ_UNKNOWN ? seq : s.unsolSeq;
            open = s.inUnsolicited;
            s.stats.increment(S::RX_UNSOLICITED);
            break;
        case AH::RESPONSE: {
            const int security = s.security.stateId();
            const bool exchange = secAuthEnabled && security != SecureAuthentication::INIT &&
                                  security != SecureAuthentication::MASTER_IDLE;
            if (s.stats.get(S::STATE) == S::IDLE && !exchange) {
                s.stats.increment(S::RX_UNEXP_RESPONSES);
                break;
            }
            expected = header.getFir() ? s.txSeq : s.rxSeq;
            open = s.inResponse;
            s.stats.increment(S::RX_RESPONSES);
            break;
        }
        case AH::AUTHENTICATION_RESPONSE:
            expected = s.txSeq;
            break;
        default:
            s.stats.increment(S::RX_UNSUPPORTED_FN);
            break;
    }

    bool accept = false;
    bool series = false;
    if (expected >= 0) {
        if (header.getUns() || seq == expected) {
            if (header.getFir()) {
                s.rxSeq = s.txSeq;
                if (open) s.stats.increment(S::RX_MISSED_AH_FIN);
                accept = true;
                series = !header.getFin();
            } else if (open) {
                accept = true;
                series = !header.getFin();
            } else {
                s.stats.increment(S::RX_MISSED_AH_FIR);
            }
        } else if (seq == AH::prevSeq(static_cast<uint8_t>(expected & 0x0F))) {
            s.stats.increment(received == lastFragment ? S::RX_RESENDS : S::RX_BAD_AH_SEQ_NUMS);
        } else {
            s.stats.increment(S::RX_BAD_AH_SEQ_NUMS);
        }
    }

    if (fn == AH::UNSOLICITED_RESPONSE) {
        s.inUnsolicited = series;
        s.unsolSeq = AH::nextSeq(s.unsolSeq);
    } else {
        s.inResponse = series;
        s.rxSeq = AH::nextSeq(s.rxSeq);
    }
    lastFragment = received;
    return accept;
}

void Master::takeIin(uint16_t iin) {
    Station& s = *stn_p;
    const uint32_t before = s.stats.get(S::CURRENT_IIN_BITS);
    if (iin == before) return;
    s.stats.set(S::CURRENT_IIN_BITS, iin);
    const uint32_t raised = iin & ~before;
    if (raised & AH::IIN_NEED_TIME) s.stats.increment(S::RX_IIN_NEED_TIMES);
    if (raised & AH::IIN_DEVICE_TROUBLE) s.stats.increment(S::RX_IIN_TROUBLES);
    if (raised & AH::IIN_DEVICE_RESTART) {
        s.stats.increment(S::RX_IIN_RESTARTS);
        s.unsolSeq = Station::SEQ_UNKNOWN;
        setStat(s.stats, S::DELAY_MEASUREMENT, 0);
    }
    if (raised & AH::IIN_FUNCTION_UNKNOWN) s.stats.increment(S::RX_IIN_FUNC_UNKNWN);
    if (raised & AH::IIN_OBJECT_UNKNOWN) s.stats.increment(S::RX_IIN_OBJECT_UNKNWN);
    if (raised & AH::IIN_PARAMETER_ERROR) s.stats.increment(S::RX_IIN_PARAMETER_ERR);
    if (raised & AH::IIN_BUFFER_OVERFLOW) s.stats.increment(S::RX_IIN_BUFFER_OVFLWS);
    if (raised & AH::IIN_CONFIG_CORRUPT) s.stats.increment(S::RX_IIN_BAD_CONFIGS);
}

bool Master::processData(Bytes& fragment) {
    Station& s = *stn_p;
    try {
        while (!fragment.empty()) {
            objectHeader.decode(fragment, s.stats);
            s.stats.logInfo("%s", objectHeader.str(strbuf, sizeof strbuf));
            DnpObject* obj = factory.decode(objectHeader, fragment, s.addr, s.stats);
            if (!obj) continue;
            switch (objectHeader.group) {
                case 52: {
                    if (s.delayMeasured != 0)
                        s.delayMeasured = events ? events->getElapsed(s.delayMeasured) : 0;
                    // Coarse delays come in seconds, fine ones in ms.
                    const uint32_t delay =
                        static_cast<uint32_t>(obj->intValue()) * (objectHeader.variation == 1 ? 1000u : 1u);
                    setStat(s.stats, S::DELAY_MEASUREMENT, delay);
                    delayAnswered_ = true;
                    break;
                }
                case 120:
                    if (!secAuthEnabled) break;
                    if (objectHeader.variation == 5)
                        s.security.onKeyStatus(static_cast<const SessionKeyStatus&>(*obj));
                    else if (objectHeader.variation == 1)
                        s.security.onChallenge(static_cast<const Challenge&>(*obj));
                    break;
                case 51:
                    factory.setCto(obj->time);
                    break;
                default:
                    break;
            }
        }
    } catch (int code) {
        s.stats.increment(S::RX_UNPARSABLE_DATA);
        s.stats.logWarn(false, "Caught exception line# %d", code);
        factory.setCto(0);
        return false;
    }
    factory.setCto(0);
    return true;
}

void Master::sendConfirm(uint8_t seq, uint8_t uns) {
    Station& s = *stn_p;
    // The confirm of an unsolicited response leaves the sequence of the
    // request outstanding alone, so that its response is still expected.
    if (!uns) s.txSeq = seq;
    beginRequest(AH::CONFIRM, uns, seq);
    s.stats.increment(S::TX_CONFIRMS);
    transmitFragment();
}

void Master::endTransaction() {
    Station& s = *stn_p;
    if (timers) timers->cancel(TIMER_RESPONSE);
    // A measurement without its time delay object measured nothing.
    if (s.stats.get(S::STATE) == S::WAIT_FOR_DELAY_MEASUREMENT && !delayAnswered_) s.delayMeasured = 0;
    s.changeState(S::IDLE);
    s.stats.logInfo("End Transaction --------------------------------");
    nextStation();
}

void Master::nextStation() {
    ++curStation_;
    if (curStation_ == stationMap.end()) curStation_ = stationMap.begin();
    selectCurStation();
}

void Master::selectCurStation() {
    stn_p = curStation_->second;
    dataLink._linfo = &stn_p->linkInfo;
}

}  // namespace dnp
