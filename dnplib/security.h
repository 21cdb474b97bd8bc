// Secure authentication of the DNP3 stack in both roles: the challenge of
// critical messages and its keyed reply, and the change of session keys
// wrapped under the pre-shared update key. Each role is a state machine whose
// states are objects. The end (master or outstation) hands every received
// fragment to rxFragment before it decodes it, the group 120 objects it finds
// to the on... operations, and its expired timers to the on...Timer ones.
//
// Messages, each one fragment; the objects as auth_object.h lays them out,
// each after an object header (120, variation, qualifier 0x5B, count 1) and
// its size (2):
//   key status request  master READ (1)    g120v4, qualifier 0x07, count 1, user(1)
//   key change          master WRITE (2)   g120v6
//   challenge           master 32, outstation 131   g120v1
//   reply               master 33, outstation 129   g120v2
//   key status          outstation 129     g120v5
//
// The MAC is HMAC-SHA-1 keyed with the whole update key, cut to 8 octets,
// over the challenge message, followed by the challenged message when the
// challenge was for a critical message (reason 2). The session keys are
// exchanged but key nothing. Only this stack's two ends speak this form.
#pragma once

#include <cstdint>

#include "dnplib/application.h"
#include "dnplib/auth_object.h"
#include "dnplib/bytes.h"
#include "dnplib/object_header.h"
#include "dnplib/stats.h"

namespace dnp {

class SecureAuthentication;
class MasterSecurity;
class OutstationSecurity;

struct Key {
    // Octets of an update key setting; the stored key adds a zero octet.
    static constexpr uint32_t MIN_KEY_SIZE = 16;
    static constexpr uint32_t SESSION_KEY_SIZE = 16;
};

// Key wrap limits: two session keys and a key status of up to 296 octets.
constexpr uint32_t AES_MAX_PLAIN_LEN = 328;
constexpr uint32_t AES_MAX_WRAPPED_LEN = 336;

// The periods the engine gives the timers of secure authentication (the
// response timer is the master's).
constexpr int64_t KEY_CHANGE_PERIOD_MS = 30 * 60 * 1000;
constexpr int64_t CHALLENGE_PERIOD_MS = 20 * 60 * 1000;
constexpr int64_t SESSION_KEY_PERIOD_MS = 15 * 60 * 1000;

// How secure authentication builds a message of its end: the master's
// request to its current station, or the outstation's response.
class FragmentBuilder {
public:
    // Empties the fragment and writes its application header for function
    // code fn; objects follow through the end's appendObject.
    virtual void beginFragment(uint8_t fn) = 0;
    // The fragment being built; once sent, the last one sent, until the next
    // beginFragment.
    virtual Bytes& fragment() = 0;

protected:
    ~FragmentBuilder() {}
};

// One state of a role: the events it takes. An event that a state does not
// take is dropped: no message, no change of state.
class SecureAuthenicationState {
public:
    // id 0 is no state (a contract).
    SecureAuthenicationState(SecureAuthentication* owner, int id);
    SecureAuthenicationState(const SecureAuthenicationState&) = delete;
    SecureAuthenicationState& operator=(const SecureAuthenicationState&) = delete;

    virtual void challengeTimeout();
    virtual void responseTimeout();
    virtual void keyChangeTimeout();
    virtual void sessionKeyTimeout();
    // Both return true when the message is to be processed now.
    virtual bool rxNonCriticalAsdu();
    virtual bool rxCriticalAsdu();
    // True when the held message is to be processed now.
    virtual bool rxResponse();
    virtual void tooManyErrors();
    virtual void rxCode34();
    virtual void rxKeyStatusOk();
    virtual void rxKeyStatusNotOk();
    virtual void rxChallengeMsg();
    virtual void rxKeyChange();
    virtual void rxKeyStatusReq();
    virtual ~SecureAuthenicationState() {}

    int id() const { return id_; }
    const char* name() const;

protected:
    void notExpected(const char* event);

    SecureAuthentication& sa;

private:
    int id_;
};

// Both roles; the role is in the id.
class Idle : public SecureAuthenicationState {
public:
    using SecureAuthenicationState::SecureAuthenicationState;
    void challengeTimeout() override;
    void keyChangeTimeout() override;
    bool rxCriticalAsdu() override;
    bool rxResponse() override;
    void tooManyErrors() override;
    void rxChallengeMsg() override;
    void rxKeyStatusReq() override;
};

// Both roles: a challenge was sent, its reply is awaited.
class WaitForResponse : public SecureAuthenicationState {
public:
    using SecureAuthenicationState::SecureAuthenicationState;
    void challengeTimeout() override;
    void responseTimeout() override;
    void keyChangeTimeout() override;
    bool rxNonCriticalAsdu() override;
    bool rxCriticalAsdu() override;
    bool rxResponse() override;
    void tooManyErrors() override;
};

// The master's two states of the key exchange; they take the same events.
class MasterKeyState : public SecureAuthenicationState {
public:
    MasterKeyState(MasterSecurity* owner, int id);

protected:
    MasterSecurity& master;
};

// Master: a key status request was sent.
class WaitForKeyStatus : public MasterKeyState {
public:
    using MasterKeyState::MasterKeyState;
    void responseTimeout() override;
    void keyChangeTimeout() override;
    void rxKeyStatusOk() override;
    void rxKeyStatusNotOk() override;
    void rxChallengeMsg() override;
};

// Master: a key change was sent.
class WaitForKeyConfirmation : public MasterKeyState {
public:
    using MasterKeyState::MasterKeyState;
    void responseTimeout() override;
    void keyChangeTimeout() override;
    void rxKeyStatusOk() override;
    void rxKeyStatusNotOk() override;
    void rxChallengeMsg() override;
};

// Outstation: no valid session keys.
class WaitForKeyChange : public SecureAuthenicationState {
public:
    WaitForKeyChange(OutstationSecurity* owner, int id);
    void sessionKeyTimeout() override;
    void rxChallengeMsg() override;
    void rxKeyChange() override;
    void rxKeyStatusReq() override;

private:
    OutstationSecurity& outstation_;
};

// Owned by its end (the master's station record, or the outstation) and
// called only from the thread that drives the stack; nothing is locked. The
// application and the fragment builder are the end's and outlive it. The
// members are public for the states; the end reads only what the accessors
// of its own give.
//
// The update key is never written to a log. An object whose key was never
// set does not start: the master's init refuses, the outstation's state
// machine stays off and passes every message but its own on unchecked.
class SecureAuthentication {
public:
    enum StateId {
        INIT = 0,
        MASTER_IDLE = 1,
        OUTSTATION_IDLE = 2,
        MASTER_WAIT_FOR_RESPONSE = 3,
        OUTSTATION_WAIT_FOR_RESPONSE = 4,
        MASTER_WAIT_FOR_KEY_STATUS = 5,
        MASTER_WAIT_FOR_KEY_CONFIRMATION = 6,
        OUTSTATION_WAIT_FOR_KEY_CHANGE = 7,
    };
    // The statistics both roles keep, by index.
    enum {
        NOT_USED = 0,
        AUTH_FAILED,
        UNEXPECTED_RESPONSE,
        NO_RESPONSE,
        AGGRESSIVE_NO_PERMIT,
        HMAC_ALG_NO_PERMIT,
        KEY_WRAP_ALG_NO_PERMIT,
        STATE,
        RX_CRITICAL_ASDU,
        RESPONSE_TIMEOUT,
        CHALLENGE_TIMEOUT,
        TX_CHALLENGE_MSG,
        RX_CHALLENGE_MSG,
        TX_AUTH_RESPONSE,
        RX_VALID_AUTH_RESP,
        RX_INVALID_AUTH_RESP,
        TX_ERRORS,
        KEYS_VALID,
        SESSION_ERROR,
        // Index 23 of both roles' tables: the key change or session key timer.
        KEY_TIMER_EXPIRED = 23,
    };
    // Key status values.
    enum { KEY_OK = 1, KEY_NOT_INIT = 2, KEY_COMM_FAIL = 3, KEY_AUTH_FAIL = 4 };
    // Challenge reasons.
    enum { REASON_CRITICAL = 2, REASON_PERIODIC = 3 };
    enum { MAC_ALGORITHM = 2, KEY_WRAP_ALGORITHM = 1, MAC_SIZE = 8, NUM_FUNCTION_CODES = 133 };
    // Base point type of both roles' statistics.
    static constexpr int POINT_TYPE = 12;

    // The name of a state id in traces.
    static const char* stateName(int id);

    // Starts the master role; false (after one warning) when no update key
    // was set. The outstation role has none (a contract).
    virtual bool init();
    virtual ~SecureAuthentication();
    virtual void sendChallenge(uint8_t reason) = 0;
    virtual void sendReply() = 0;
    // Error messages are not sent.
    virtual void sendError(uint8_t code);

    SecureAuthentication(const SecureAuthentication&) = delete;
    SecureAuthentication& operator=(const SecureAuthentication&) = delete;

    // Sets the update key: the len octets and a zero octet. data must not be
    // null and len at least Key::MIN_KEY_SIZE (contracts).
    void initKey(const uint8_t* data, uint32_t len);
    bool hasKey() const { return !updateKey.empty(); }

    // Sees a received fragment (header included) before the end decodes it;
    // true when the end is to process the fragment now. Its content may have
    // been replaced by the message held for a challenge. Never throws.
    bool rxFragment(Bytes& fragment);
    // A group 120 variation 1 object received; the challenge message is
    // taken from the application's lastFragment, so the end copies the
    // fragment there before it delivers the object.
    void onChallenge(const Challenge& challenge);
    void onChallengeTimer();
    // Only outside the two idle states.
    void onResponseTimer();
    void onKeyChangeTimer();
    void onSessionKeyTimer();

    // Makes s current; the key change put off during a challenge runs when
    // the master's idle state is entered.
    void setState(SecureAuthenicationState* s);
    // The current state's id, INIT for none.
    int stateId() const { return state ? state->id() : INIT; }
    // HMAC-SHA-1 of message1 followed by message2 (when not null) under the
    // update key, its first MAC_SIZE octets.
    Bytes computeMac(const Bytes& message1, const Bytes* message2) const;
    // The reply received against the challenge sent, with the warnings of a
    // mismatch; the MACs are compared in constant time.
    bool verifyReply();
    void advanceChallengeSeq() { challengeSeq = (challengeSeq + 1) & 0xFFFFFF; }
    // Starts (or restarts) one of the end's timers.
    void activate(int timerId);

    Stats stats;
    Idle idle;
    WaitForResponse waitForResponse;
    SecureAuthenicationState* state = nullptr;
    Application* app;
    bool aggressive;
    uint32_t maxErrors = 2;
    bool challengeNext = true;
    bool keyChangePending = false;
    uint32_t challengeSeq = 0;
    Bytes heldAsdu;
    Reply reply;
    Challenge rxChallenge;
    Bytes challengedAsdu;
    Challenge challenge;
    Bytes challengeMsg;
    Bytes sessionKey1;
    Bytes sessionKey2;
    Bytes updateKey;
    bool critical[NUM_FUNCTION_CODES];

protected:
    // aggressive must be false (a contract).
    SecureAuthentication(Application* app, FragmentBuilder* builder, bool aggressive, int idleId,
                         int waitForResponseId);
    // After the derived class built its statistics: the update key setting
    // (null or empty for none; under Key::MIN_KEY_SIZE octets is refused
    // with a warning). False when no key was set.
    bool takeKeySetting(const char* setting);
    void warnNoKey();
    // The challenge of both roles, in a message of function code fn.
    void sendChallengeIn(uint8_t fn, uint8_t reason, bool periodicTimer);
    // The reply to rxChallenge in a message of function code fn; the end's
    // last message sent is the challenged one.
    void sendReplyIn(uint8_t fn);
    // Wipes session keys and the update key.
    void wipeKeys();

    FragmentBuilder* builder;

private:
    // The one group 120 object of variation `variation` of a received
    // fragment whose header is still on, or null after a warning (notFound
    // for another object); the fragment is consumed.
    DnpObject* readAuthObject(Bytes& fragment, uint8_t variation, const char* notFound);
};

class MasterSecurity : public SecureAuthentication {
public:
    enum {
        TX_KEY_STATUS_REQUESTS = 19,
        TX_KEY_CHANGE_MSGS,
        RX_KEY_STATUS_OK,
        RX_KEY_STATUS_NOT_OK,
        TX_KEY_CHANGE_TIMEOUT,
        KEY_CHANGE_COUNTER,
        NUM_STATS
    };

    // master: the master's request side toward this station's outstation.
    // updateKey: the setting, see takeKeySetting.
    MasterSecurity(Application* app, FragmentBuilder* master, bool aggressive, const char* updateKey);
    ~MasterSecurity() override;

    // The key status request, then "Wait For Key Status".
    bool init() override;
    void sendChallenge(uint8_t reason) override;
    void sendReply() override;
    // A group 120 variation 5 object received.
    void onKeyStatus(const SessionKeyStatus& keyStatus);
    void sendKeyStatusRequest();
    // New session keys wrapped with the last key status; false (after a
    // warning, nothing sent) when they do not fit AES_MAX_PLAIN_LEN.
    bool sendKeyChange();

    WaitForKeyStatus waitForKeyStatus;
    WaitForKeyConfirmation waitForKeyConfirmation;
    SessionKeyStatus lastKeyStatus;

private:
    Stats::Element table_[NUM_STATS];
};

class OutstationSecurity : public SecureAuthentication {
public:
    enum {
        TX_KEY_STATUS = 19,
        RX_KEY_STATUS_REQ,
        RX_VALID_KEY_CHANGE,
        RX_INVALID_KEY_CHANGE,
        SESSION_KEY_TIMEOUTS,
        KEY_STATUS,
        KEY_CHANGE_SEQ_NUM,
        NUM_STATS
    };

    // outstation: the outstation's response side. Starts in "Wait For Key
    // Change" when the update key setting holds a key.
    OutstationSecurity(Application* app, FragmentBuilder* outstation, bool aggressive, const char* updateKey);
    ~OutstationSecurity() override;

    void sendChallenge(uint8_t reason) override;
    void sendReply() override;
    // Group 120 variation 4 and 6 objects received.
    void onKeyStatusRequest(const SessionKeyStatusReq& request);
    void onKeyChange(const SessionKeyChange& change);
    void sendKeyStatus();
    // The check of keyChange against keyStatusSent, its counts, the key
    // status it leaves and the key status sent after it; true when valid.
    bool checkKeyChange();
    void advanceKeyChangeSeq();
    void setKeyStatus(uint32_t status);

    WaitForKeyChange waitForKeyChange;
    SessionKeyStatus keyStatusSent;
    SessionKeyStatusReq keyStatusReq;
    SessionKeyChange keyChange;

private:
    Stats::Element table_[NUM_STATS];
};

}  // namespace dnp
