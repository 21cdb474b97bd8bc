#include "dnplib/security.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "dnplib/asdu.h"
#include "dnplib/contract.h"
#include "dnplib/random.h"
#include "dnplib/sha1.h"
#include "dnplib/wrap.h"

namespace dnp {

namespace {

typedef SecureAuthentication SA;

const Stats::Element commonTable[SA::SESSION_ERROR + 1] = {
    {SA::NOT_USED, "Not Used", Stats::ERROR_COUNTER, 0, 0},
    {SA::AUTH_FAILED, "Auth Failed", Stats::ERROR_COUNTER, 0, 0},
    {SA::UNEXPECTED_RESPONSE, "Unexpected Response", Stats::ERROR_COUNTER, 0, 0},
    {SA::NO_RESPONSE, "No Response", Stats::ERROR_COUNTER, 0, 0},
    {SA::AGGRESSIVE_NO_PERMIT, "Aggressive No Permit", Stats::ERROR_COUNTER, 0, 0},
    {SA::HMAC_ALG_NO_PERMIT, "HMAC Alg No Permit", Stats::ERROR_COUNTER, 0, 0},
    {SA::KEY_WRAP_ALG_NO_PERMIT, "Key Wrap Alg No Permit", Stats::ERROR_COUNTER, 0, 0},
    {SA::STATE, "State", Stats::COUNTER, 0, 0},
    {SA::RX_CRITICAL_ASDU, "Rx Critical ASDU", Stats::COUNTER, 0, 0},
    {SA::RESPONSE_TIMEOUT, "Response Timeout", Stats::COUNTER, 0, 0},
    {SA::CHALLENGE_TIMEOUT, "Challenge Timeout", Stats::COUNTER, 0, 0},
    {SA::TX_CHALLENGE_MSG, "Tx Challenge Msg", Stats::COUNTER, 0, 0},
    {SA::RX_CHALLENGE_MSG, "Rx Challenge Msg", Stats::COUNTER, 0, 0},
    {SA::TX_AUTH_RESPONSE, "Tx Auth Response", Stats::COUNTER, 0, 0},
    {SA::RX_VALID_AUTH_RESP, "Rx Valid Auth Resp", Stats::COUNTER, 0, 0},
    {SA::RX_INVALID_AUTH_RESP, "Rx Invalid Auth Resp", Stats::COUNTER, 0, 0},
    {SA::TX_ERRORS, "Tx Errors", Stats::ERROR_COUNTER, 0, 0},
    {SA::KEYS_VALID, "Keys Valid", Stats::ERROR_COUNTER, 0, 0},
    {SA::SESSION_ERROR, "Session Error", Stats::ERROR_COUNTER, 0, 0},
};

const Stats::Element masterTable[] = {
    {MasterSecurity::TX_KEY_STATUS_REQUESTS, "Tx Key Status Requests", Stats::COUNTER, 0, 0},
    {MasterSecurity::TX_KEY_CHANGE_MSGS, "Tx Key Change Msgs", Stats::COUNTER, 0, 0},
    {MasterSecurity::RX_KEY_STATUS_OK, "Rx Key Status Ok", Stats::COUNTER, 0, 0},
    {MasterSecurity::RX_KEY_STATUS_NOT_OK, "Rx Key Status Not Ok", Stats::ERROR_COUNTER, 0, 0},
    {MasterSecurity::TX_KEY_CHANGE_TIMEOUT, "Tx Key Change Timeout", Stats::COUNTER, 0, 0},
    {MasterSecurity::KEY_CHANGE_COUNTER, "Key Change Counter", Stats::COUNTER, 0, 0},
};

const Stats::Element outstationTable[] = {
    {OutstationSecurity::TX_KEY_STATUS, "Tx Key Status", Stats::COUNTER, 0, 0},
    {OutstationSecurity::RX_KEY_STATUS_REQ, "Rx Key Status Req", Stats::COUNTER, 0, 0},
    {OutstationSecurity::RX_VALID_KEY_CHANGE, "Rx Valid Key Change", Stats::COUNTER, 0, 0},
    {OutstationSecurity::RX_INVALID_KEY_CHANGE, "Rx Invalid Key Change", Stats::COUNTER, 0, 0},
    {OutstationSecurity::SESSION_KEY_TIMEOUTS, "Session Key Timeouts", Stats::COUNTER, 0, 0},
    {OutstationSecurity::KEY_STATUS, "Key Status", Stats::ERROR_COUNTER, SA::KEY_NOT_INIT, 0},
    {OutstationSecurity::KEY_CHANGE_SEQ_NUM, "Key Change Seq Num", Stats::COUNTER, 0, 0},
};

// The role's table: the common entries, then its own.
void buildTable(Stats::Element* table, const Stats::Element* own, size_t ownCount) {
    std::memcpy(table, commonTable, sizeof commonTable);
    std::memcpy(table + SA::SESSION_ERROR + 1, own, ownCount * sizeof *own);
}

void wipe(Bytes& q) {
    if (!q.empty()) OPENSSL_cleanse(q.data(), q.size());
    q.clear();
}

// The function codes whose requests are challenged.
const uint8_t criticalCodes[] = {2, 3, 4, 5, 6, 13, 14, 16, 17, 18, 20, 21, 24, 29, 31};

// Both roles' answer to too many session errors.
void restartKeys(SecureAuthentication& sa) {
    sa.heldAsdu.clear();
    if (sa.idle.id() == SA::MASTER_IDLE) {
        MasterSecurity& master = static_cast<MasterSecurity&>(sa);
        master.sendKeyStatusRequest();
        sa.setState(&master.waitForKeyStatus);
    } else {
        OutstationSecurity& outstation = static_cast<OutstationSecurity&>(sa);
        outstation.setKeyStatus(SA::KEY_COMM_FAIL);
        sa.setState(&outstation.waitForKeyChange);
    }
}

}  // namespace

// --- states ---

SecureAuthenicationState::SecureAuthenicationState(SecureAuthentication* owner, int id)
    : sa(*owner), id_(id) {
    DNP_ASSERT(id != 0);
}

const char* SecureAuthenicationState::name() const {
    return SecureAuthentication::stateName(id_);
}

void SecureAuthenicationState::notExpected(const char* event) {
    sa.stats.logInfo("%s not expected in %s", event, name());
}

void SecureAuthenicationState::challengeTimeout() {
    sa.stats.logInfo("Challenge Timer expiration action not implemented yet");
}
void SecureAuthenicationState::responseTimeout() {
    notExpected("responseTimeout");
}
void SecureAuthenicationState::keyChangeTimeout() {
    notExpected("keyChangeTimeout");
}
void SecureAuthenicationState::sessionKeyTimeout() {
    notExpected("sessionKeyTimeout");
}
bool SecureAuthenicationState::rxNonCriticalAsdu() {
    return true;
}
bool SecureAuthenicationState::rxCriticalAsdu() {
    return true;
}
bool SecureAuthenicationState::rxResponse() {
    notExpected("rxResponse");
    return false;
}
void SecureAuthenicationState::tooManyErrors() {}
void SecureAuthenicationState::rxCode34() {}
void SecureAuthenicationState::rxKeyStatusOk() {
    notExpected("rxKeyStatusOk");
}
void SecureAuthenicationState::rxKeyStatusNotOk() {
    notExpected("rxKeyStatusNotOk");
}
void SecureAuthenicationState::rxChallengeMsg() {
    notExpected("rxChallengeMsg");
}
void SecureAuthenicationState::rxKeyChange() {
    notExpected("rxKeyChange");
}
void SecureAuthenicationState::rxKeyStatusReq() {
    notExpected("rxKeyStatusReq");
}

void Idle::challengeTimeout() {
    // A periodic challenge holds no message.
    sa.heldAsdu.clear();
    sa.advanceChallengeSeq();
    sa.sendChallenge(SA::REASON_PERIODIC);
    sa.setState(&sa.waitForResponse);
}

void Idle::keyChangeTimeout() {
    if (id() != SA::MASTER_IDLE) {
        notExpected("keyChangeTimeout");
        return;
    }
    sa.setState(&static_cast<MasterSecurity&>(sa).waitForKeyConfirmation);
}

bool Idle::rxCriticalAsdu() {
    sa.advanceChallengeSeq();
    sa.sendChallenge(SA::REASON_CRITICAL);
    sa.setState(&sa.waitForResponse);
    return false;
}

bool Idle::rxResponse() {
    sa.stats.increment(SA::UNEXPECTED_RESPONSE);
    return false;
}

void Idle::tooManyErrors() {
    restartKeys(sa);
}

void Idle::rxChallengeMsg() {
    sa.sendReply();
}

void Idle::rxKeyStatusReq() {
    if (id() != SA::OUTSTATION_IDLE) {
        notExpected("rxKeyStatusReq");
        return;
    }
    static_cast<OutstationSecurity&>(sa).sendKeyStatus();
}

void WaitForResponse::challengeTimeout() {
    sa.activate(TIMER_CHALLENGE);
    sa.setState(this);
}

void WaitForResponse::responseTimeout() {
    sa.sendError(3);
    sa.heldAsdu.clear();
    sa.setState(&sa.idle);
}

void WaitForResponse::keyChangeTimeout() {
    sa.keyChangePending = true;
}

bool WaitForResponse::rxNonCriticalAsdu() {
    sa.sendError(2);
    sa.heldAsdu.clear();
    sa.setState(&sa.idle);
    return false;
}

bool WaitForResponse::rxCriticalAsdu() {
    return rxNonCriticalAsdu();
}

bool WaitForResponse::rxResponse() {
    if (sa.verifyReply()) {
        sa.stats.increment(SA::RX_VALID_AUTH_RESP);
        sa.stats.reset(SA::SESSION_ERROR);
        sa.challengeNext = false;
        sa.setState(&sa.idle);
        return true;
    }
    sa.stats.increment(SA::RX_INVALID_AUTH_RESP);
    sa.sendError(1);
    sa.heldAsdu.clear();
    sa.setState(&sa.idle);
    return false;
}

void WaitForResponse::tooManyErrors() {
    restartKeys(sa);
}

MasterKeyState::MasterKeyState(MasterSecurity* owner, int id)
    : SecureAuthenicationState(owner, id), master(*owner) {}

void WaitForKeyStatus::responseTimeout() {
    master.sendKeyStatusRequest();
}
void WaitForKeyStatus::keyChangeTimeout() {
    master.sendKeyStatusRequest();
}
void WaitForKeyStatus::rxKeyStatusOk() {
    // Whatever the outstation's status, new keys are what it needs.
    if (master.sendKeyChange()) sa.setState(&master.waitForKeyConfirmation);
}
void WaitForKeyStatus::rxKeyStatusNotOk() {
    rxKeyStatusOk();
}
void WaitForKeyStatus::rxChallengeMsg() {
    sa.sendError(1);
}

void WaitForKeyConfirmation::rxKeyStatusOk() {
    sa.challengeNext = true;
    sa.activate(TIMER_CHALLENGE);
    sa.activate(TIMER_KEY_CHANGE);
    sa.stats.reset(MasterSecurity::KEY_CHANGE_COUNTER);
    sa.setState(&sa.idle);
}
void WaitForKeyConfirmation::rxKeyStatusNotOk() {
    master.sendKeyStatusRequest();
    sa.setState(&master.waitForKeyStatus);
}
void WaitForKeyConfirmation::responseTimeout() {
    rxKeyStatusNotOk();
}
void WaitForKeyConfirmation::keyChangeTimeout() {
    rxKeyStatusNotOk();
}
void WaitForKeyConfirmation::rxChallengeMsg() {
    sa.sendError(1);
}

WaitForKeyChange::WaitForKeyChange(OutstationSecurity* owner, int id)
    : SecureAuthenicationState(owner, id), outstation_(*owner) {}

void WaitForKeyChange::sessionKeyTimeout() {
    outstation_.setKeyStatus(SA::KEY_NOT_INIT);
}
void WaitForKeyChange::rxChallengeMsg() {
    sa.sendError(1);
}
void WaitForKeyChange::rxKeyChange() {
    outstation_.checkKeyChange();
}
void WaitForKeyChange::rxKeyStatusReq() {
    outstation_.advanceKeyChangeSeq();
    outstation_.sendKeyStatus();
}

// --- both roles ---

const char* SecureAuthentication::stateName(int id) {
    switch (id) {
        case MASTER_IDLE:
        case OUTSTATION_IDLE:
            return "Idle";
        case MASTER_WAIT_FOR_RESPONSE:
        case OUTSTATION_WAIT_FOR_RESPONSE:
            return "Wait For Response";
        case MASTER_WAIT_FOR_KEY_STATUS:
            return "Wait For Key Status";
        case MASTER_WAIT_FOR_KEY_CONFIRMATION:
            return "Wait For Key Confirmation";
        case OUTSTATION_WAIT_FOR_KEY_CHANGE:
            return "Wait For Key Change";
        default:
            return "Init";
    }
}

SecureAuthentication::SecureAuthentication(Application* app, FragmentBuilder* builder, bool aggressive,
                                           int idleId, int waitForResponseId)
    : idle(this, idleId),
      waitForResponse(this, waitForResponseId),
      app(app),
      aggressive(aggressive),
      critical{},
      builder(builder) {
    DNP_ASSERT(aggressive == false);
    for (uint8_t fn : criticalCodes) critical[fn] = true;
}

SecureAuthentication::~SecureAuthentication() {
    wipeKeys();
}

bool SecureAuthentication::init() {
    contractFailed("init", __FILE__, __LINE__);
}

void SecureAuthentication::sendError(uint8_t) {}

void SecureAuthentication::initKey(const uint8_t* data, uint32_t len) {
    DNP_ASSERT(data != NULL);
    DNP_ASSERT(len >= Key::MIN_KEY_SIZE);
    wipe(updateKey);
    updateKey.append(data, len);
    updateKey.push_back(0);
}

bool SecureAuthentication::takeKeySetting(const char* setting) {
    if (!setting || std::strlen(setting) < Key::MIN_KEY_SIZE) return false;
    initKey(reinterpret_cast<const uint8_t*>(setting), static_cast<uint32_t>(std::strlen(setting)));
    return true;
}

void SecureAuthentication::warnNoKey() {
    stats.logWarn(false, "No update key of at least %u characters set: secure authentication stays off",
                  Key::MIN_KEY_SIZE);
}

void SecureAuthentication::wipeKeys() {
    wipe(sessionKey1);
    wipe(sessionKey2);
    wipe(updateKey);
}

void SecureAuthentication::activate(int timerId) {
    if (app->timers) app->timers->activate(timerId);
}

void SecureAuthentication::setState(SecureAuthenicationState* s) {
    if (state) stats.logInfo("Sec Auth state change: %s -> %s", state->name(), s->name());
    state = s;
    if (stats.get(STATE) != static_cast<uint32_t>(s->id())) stats.set(STATE, static_cast<uint32_t>(s->id()));
    stats.reset(SESSION_ERROR);
    if (s->id() == MASTER_IDLE && keyChangePending) {
        keyChangePending = false;
        s->keyChangeTimeout();
    }
}

DnpObject* SecureAuthentication::readAuthObject(Bytes& fragment, uint8_t variation, const char* notFound) {
    try {
        app->header.decode(fragment);
        ObjectHeader& oh = app->objectHeader;
        oh.decode(fragment, stats);
        stats.logInfo("%s", oh.str(app->strbuf, sizeof app->strbuf));
        // Only authentication objects are read: data in a message that
        // stands where a reply or a challenge belongs must not reach the
        // program.
        DnpObject* obj =
            oh.group == 120 ? app->factory.decode(oh, fragment, stats.stationAddr(), stats) : nullptr;
        if (!obj || oh.variation != variation) {
            stats.logWarn(false, "%s", notFound);
            return nullptr;
        }
        if (!fragment.empty()) {
            stats.logWarn(false, "Format not expected");
            return nullptr;
        }
        return obj;
    } catch (int code) {
        stats.logWarn(false, "Caught exception line# %d", code);
        return nullptr;
    }
}

bool SecureAuthentication::rxFragment(Bytes& fragment) {
    uint8_t fn;
    try {
        fn = AppHeader::peekFn(fragment);
    } catch (int code) {
        stats.logWarn(false, "Caught exception line# %d", code);
        return false;
    }
    // Not started: plain DNP3, and the messages of secure authentication
    // go unanswered.
    if (!state)
        return fn != AppHeader::AUTHENTICATION_REQUEST && fn != AppHeader::AUTHENTICATION_REQUEST_NO_ACK &&
               fn != 34;
    if (fn == AppHeader::AUTHENTICATION_REQUEST_NO_ACK ||
        (fn == AppHeader::RESPONSE && stateId() == MASTER_WAIT_FOR_RESPONSE)) {
        reply = Reply();
        if (DnpObject* obj = readAuthObject(fragment, 2, "Reply object not found")) {
            const Reply& r = static_cast<const Reply&>(*obj);
            reply.csq = r.csq;
            reply.userNumber = r.userNumber;
            reply.macValue = r.macValue;
        }
        // The held message is handed over once; a periodic challenge holds
        // none.
        if (!state->rxResponse() || heldAsdu.empty()) return false;
        fragment = heldAsdu;
        heldAsdu.clear();
        return true;
    }
    if (fn == 34) {
        state->rxCode34();
        return false;
    }
    if (fn == AppHeader::AUTHENTICATION_REQUEST) {
        if (DnpObject* obj = readAuthObject(fragment, 1, "Challenge object not found"))
            onChallenge(static_cast<const Challenge&>(*obj));
        return false;
    }
    if (fn == AppHeader::AUTHENTICATION_RESPONSE || fn == 132) return true;
    if ((fn < NUM_FUNCTION_CODES && critical[fn]) || challengeNext) {
        stats.increment(RX_CRITICAL_ASDU);
        heldAsdu = fragment;
        // Held only while a challenge is open: a message passed on now must
        // not come back after a later reply.
        const bool now = state->rxCriticalAsdu();
        if (now) heldAsdu.clear();
        return now;
    }
    return state->rxNonCriticalAsdu();
}

void SecureAuthentication::onChallenge(const Challenge& c) {
    if (!state) return;
    rxChallenge = c;
    challengedAsdu = app->lastFragment;
    stats.increment(RX_CHALLENGE_MSG);
    state->rxChallengeMsg();
}

void SecureAuthentication::onChallengeTimer() {
    if (!state) return;
    stats.increment(CHALLENGE_TIMEOUT);
    state->challengeTimeout();
}

void SecureAuthentication::onResponseTimer() {
    const int id = stateId();
    if (id == INIT || id == MASTER_IDLE || id == OUTSTATION_IDLE) return;
    stats.increment(RESPONSE_TIMEOUT);
    state->responseTimeout();
}

void SecureAuthentication::onKeyChangeTimer() {
    if (!state) return;
    stats.increment(KEY_TIMER_EXPIRED);
    state->keyChangeTimeout();
}

void SecureAuthentication::onSessionKeyTimer() {
    if (!state) return;
    stats.increment(KEY_TIMER_EXPIRED);
    state->sessionKeyTimeout();
}

Bytes SecureAuthentication::computeMac(const Bytes& message1, const Bytes* message2) const {
    const size_t n1 = message1.size();
    const size_t n = n1 + (message2 ? message2->size() : 0);
    t_buff<unsigned char> message(static_cast<uint32_t>(n ? n : 1));
    if (n1) std::memcpy(message.data, message1.data(), n1);
    if (message2 && !message2->empty()) std::memcpy(message.data + n1, message2->data(), message2->size());
    uint8_t full[20];
    hmacSha1Mac(updateKey.data(), static_cast<int>(updateKey.size()), message.data, static_cast<int>(n),
                full);
    Bytes mac(full, MAC_SIZE);
    OPENSSL_cleanse(full, sizeof full);
    return mac;
}

bool SecureAuthentication::verifyReply() {
    if (reply.csq != challenge.csq) {
        stats.logWarn(false, "Challenge=%u Response=%u seq nums don't match", challenge.csq, reply.csq);
        return false;
    }
    if (reply.userNumber != challenge.userNumber) {
        stats.logWarn(false, "Challenge=%d Response=%d user nums don't match", challenge.userNumber,
                      reply.userNumber);
        return false;
    }
    Bytes expected = computeMac(challengeMsg, challenge.reason == REASON_CRITICAL ? &heldAsdu : nullptr);
    const bool same = reply.macValue.size() == expected.size() &&
                      CRYPTO_memcmp(reply.macValue.data(), expected.data(), expected.size()) == 0;
    wipe(expected);
    if (same) return true;
    // The expected MAC of a live challenge stays out of the log.
    stats.logWarn(false, "hmacs don't match:");
    stats.logWarn(false, "Last: %s", hexText(reply.macValue, app->strbuf, sizeof app->strbuf));
    return false;
}

void SecureAuthentication::sendChallengeIn(uint8_t fn, uint8_t reason, bool periodicTimer) {
    challenge = Challenge(challengeSeq, app->userNumber, MAC_ALGORITHM, reason);
    builder->beginFragment(fn);
    ObjectHeader oh(120, 1, 0x5B, 1, 0, 0);
    app->appendObject(oh, challenge);
    challengeMsg = builder->fragment();
    stats.increment(TX_CHALLENGE_MSG);
    app->transmitFragment();
    if (periodicTimer && reason == REASON_PERIODIC) activate(TIMER_CHALLENGE);
    activate(TIMER_RESPONSE);
}

void SecureAuthentication::sendReplyIn(uint8_t fn) {
    // The end's last message is the challenged one until the reply replaces it.
    const Bytes mac =
        computeMac(challengedAsdu, rxChallenge.reason == REASON_CRITICAL ? &builder->fragment() : nullptr);
    Reply r(rxChallenge.csq, rxChallenge.userNumber, mac);
    builder->beginFragment(fn);
    ObjectHeader oh(120, 2, 0x5B, 1, 0, 0);
    app->appendObject(oh, r);
    stats.increment(TX_AUTH_RESPONSE);
    app->transmitFragment();
}

// --- master ---

MasterSecurity::MasterSecurity(Application* app, FragmentBuilder* master, bool aggressive,
                               const char* updateKey)
    : SecureAuthentication(app, master, aggressive, MASTER_IDLE, MASTER_WAIT_FOR_RESPONSE),
      waitForKeyStatus(this, MASTER_WAIT_FOR_KEY_STATUS),
      waitForKeyConfirmation(this, MASTER_WAIT_FOR_KEY_CONFIRMATION) {
    buildTable(table_, masterTable, sizeof masterTable / sizeof *masterTable);
    char name[16];
    std::snprintf(name, sizeof name, "MA %6d ", app->address);
    stats = Stats(name, app->address, app->debugLevel, table_, NUM_STATS, app->events, POINT_TYPE);
    takeKeySetting(updateKey);
}

MasterSecurity::~MasterSecurity() {}

bool MasterSecurity::init() {
    if (!hasKey()) {
        warnNoKey();
        return false;
    }
    sendKeyStatusRequest();
    setState(&waitForKeyStatus);
    return true;
}

void MasterSecurity::sendChallenge(uint8_t reason) {
    sendChallengeIn(AppHeader::AUTHENTICATION_REQUEST, reason, true);
}

void MasterSecurity::sendReply() {
    sendReplyIn(AppHeader::AUTHENTICATION_REQUEST_NO_ACK);
}

void MasterSecurity::onKeyStatus(const SessionKeyStatus& keyStatus) {
    if (!state) return;
    lastKeyStatus = keyStatus;
    if (keyStatus.keyStatus == KEY_OK) {
        stats.increment(RX_KEY_STATUS_OK);
        state->rxKeyStatusOk();
    } else {
        stats.increment(RX_KEY_STATUS_NOT_OK);
        state->rxKeyStatusNotOk();
    }
}

void MasterSecurity::sendKeyStatusRequest() {
    builder->beginFragment(AppHeader::READ);
    const ObjectHeader oh(120, 4, 0x07, 1, 0, 0);
    stats.logInfo("%s", oh.str(app->strbuf, sizeof app->strbuf));
    Bytes& request = builder->fragment();
    oh.encode(request);
    appendU8(request, app->userNumber);
    stats.increment(TX_KEY_STATUS_REQUESTS);
    app->transmitFragment();
    activate(TIMER_RESPONSE);
}

bool MasterSecurity::sendKeyChange() {
    const uint32_t plainLength = 2 * Key::SESSION_KEY_SIZE + lastKeyStatus.size();
    // A long key status from the outstation cannot be wrapped: the key
    // status request is repeated when its timer runs out.
    if (plainLength > AES_MAX_PLAIN_LEN) {
        stats.logWarn(false, "Key status of %u octets does not fit a key change; none sent",
                      lastKeyStatus.size());
        return false;
    }
    fillRandom(sessionKey1, Key::SESSION_KEY_SIZE);
    fillRandom(sessionKey2, Key::SESSION_KEY_SIZE);
    Bytes plain;
    appendBytes(plain, sessionKey1);
    appendBytes(plain, sessionKey2);
    lastKeyStatus.encode(plain);
    while (plain.size() % 8) appendU8(plain, 0);
    const int n = static_cast<int>(plain.size() / 8);
    t_buff<unsigned char> wrapped(static_cast<uint32_t>(n + 1) * 8);
    aes_wrap(updateKey.data(), n, plain.data(), wrapped.data);
    wipe(plain);
    SessionKeyChange change(lastKeyStatus.ksq, lastKeyStatus.userNumber, Bytes(wrapped.data, wrapped.size));
    builder->beginFragment(AppHeader::WRITE);
    ObjectHeader oh(120, 6, 0x5B, 1, 0, 0);
    app->appendObject(oh, change);
    stats.increment(TX_KEY_CHANGE_MSGS);
    app->transmitFragment();
    activate(TIMER_RESPONSE);
    return true;
}

// --- outstation ---

OutstationSecurity::OutstationSecurity(Application* app, FragmentBuilder* outstation, bool aggressive,
                                       const char* updateKey)
    : SecureAuthentication(app, outstation, aggressive, OUTSTATION_IDLE, OUTSTATION_WAIT_FOR_RESPONSE),
      waitForKeyChange(this, OUTSTATION_WAIT_FOR_KEY_CHANGE) {
    buildTable(table_, outstationTable, sizeof outstationTable / sizeof *outstationTable);
    table_[STATE].initialValue = OUTSTATION_WAIT_FOR_KEY_CHANGE;
    char name[16];
    std::snprintf(name, sizeof name, "OA %6d ", app->address);
    stats = Stats(name, app->address, app->debugLevel, table_, NUM_STATS, app->events, POINT_TYPE);
    if (takeKeySetting(updateKey)) {
        setState(&waitForKeyChange);
    } else {
        warnNoKey();
        stats.set(STATE, INIT);
    }
}

OutstationSecurity::~OutstationSecurity() {}

void OutstationSecurity::sendChallenge(uint8_t reason) {
    sendChallengeIn(AppHeader::AUTHENTICATION_RESPONSE, reason, false);
}

void OutstationSecurity::sendReply() {
    sendReplyIn(AppHeader::RESPONSE);
}

void OutstationSecurity::onKeyStatusRequest(const SessionKeyStatusReq& request) {
    if (!state) return;
    keyStatusReq = request;
    stats.increment(RX_KEY_STATUS_REQ);
    state->rxKeyStatusReq();
}

void OutstationSecurity::onKeyChange(const SessionKeyChange& change) {
    if (!state) return;
    keyChange = change;
    state->rxKeyChange();
}

void OutstationSecurity::sendKeyStatus() {
    Bytes data;
    fillRandom(data, 8);
    keyStatusSent = SessionKeyStatus(stats.get(KEY_CHANGE_SEQ_NUM), app->userNumber, KEY_WRAP_ALGORITHM,
                                     static_cast<uint8_t>(stats.get(KEY_STATUS)), data);
    builder->beginFragment(AppHeader::RESPONSE);
    ObjectHeader oh(120, 5, 0x5B, 1, 0, 0);
    app->appendObject(oh, keyStatusSent);
    stats.increment(TX_KEY_STATUS);
    app->transmitFragment();
}

bool OutstationSecurity::checkKeyChange() {
    const Bytes& wrapped = keyChange.keyData;
    const size_t statusLength = keyStatusSent.size();
    bool valid = false;
    // Sizes are checked before anything is unwrapped: received data never
    // reaches the key wrap's limits.
    if (wrapped.size() % 8 == 0 && wrapped.size() >= 16 && wrapped.size() <= AES_MAX_WRAPPED_LEN) {
        const int n = static_cast<int>(wrapped.size() / 8) - 1;
        t_buff<unsigned char> plain(static_cast<uint32_t>(n) * 8);
        const size_t keys = 2 * Key::SESSION_KEY_SIZE;
        if (aes_unwrap(updateKey.data(), n, wrapped.data(), plain.data) == 0 &&
            plain.size >= keys + statusLength) {
            Bytes statusOctets(plain.data + keys, statusLength);
            SessionKeyStatus received;
            try {
                received.decodeSized(statusOctets, static_cast<uint32_t>(statusLength));
                valid = received.ksq == keyStatusSent.ksq &&
                        received.userNumber == keyStatusSent.userNumber &&
                        received.keyWrapAlgorithm == keyStatusSent.keyWrapAlgorithm &&
                        received.keyStatus == keyStatusSent.keyStatus &&
                        received.statusData == keyStatusSent.statusData;
            } catch (int) {
                valid = false;
            }
            if (valid) {
                wipe(sessionKey1);
                wipe(sessionKey2);
                sessionKey1.append(plain.data, Key::SESSION_KEY_SIZE);
                sessionKey2.append(plain.data + Key::SESSION_KEY_SIZE, Key::SESSION_KEY_SIZE);
            }
        }
        OPENSSL_cleanse(plain.data, plain.size);
    }
    if (valid) {
        stats.increment(RX_VALID_KEY_CHANGE);
        setKeyStatus(KEY_OK);
        challengeNext = true;
        setState(&idle);
        activate(TIMER_CHALLENGE);
        activate(TIMER_SESSION_KEY);
    } else {
        stats.increment(RX_INVALID_KEY_CHANGE);
        setKeyStatus(KEY_AUTH_FAIL);
    }
    advanceKeyChangeSeq();
    sendKeyStatus();
    return valid;
}

void OutstationSecurity::advanceKeyChangeSeq() {
    uint32_t next = stats.get(KEY_CHANGE_SEQ_NUM) + 1;
    if (next > 0xFFFFFF) next = 0;
    stats.set(KEY_CHANGE_SEQ_NUM, next);
}

void OutstationSecurity::setKeyStatus(uint32_t status) {
    if (stats.get(KEY_STATUS) != status) stats.set(KEY_STATUS, status);
}

}  // namespace dnp
