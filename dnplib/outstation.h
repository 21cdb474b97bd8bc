// The outstation end of the DNP3 stack: a minimal responder to one master,
// with the outstation role of secure authentication. It keeps no points: a
// class 0 poll is answered with three fixed binary inputs, an event poll with
// an empty response, SELECT and OPERATE with an echo of the request's
// objects (nothing is operated). The gateway's own DNP3 objects are masters;
// this end serves the stack's tests as the master's peer.
//
// Class 0 response:  C? 81 IIN(2) | 01 02 00 00 02 | 01 01 00
//                    (g1v2, start 0, stop 2: all off, the last one offline)
#pragma once

#include <cstddef>
#include <cstdint>

#include "dnplib/application.h"
#include "dnplib/bytes.h"
#include "dnplib/datalink.h"
#include "dnplib/interfaces.h"
#include "dnplib/security.h"
#include "dnplib/stats.h"
#include "dnplib/transport.h"

namespace dnp {

struct OutstationConfig {
    uint16_t address = 0;
    uint16_t masterAddress = 0;
    // The user number of secure authentication.
    uint8_t userNumber = 0;
    int* debugLevel = nullptr;
    // The update key setting of secure authentication (16 characters or
    // more); null or shorter: secure authentication stays off.
    const char* updateKey = nullptr;
};

// Owned by whoever drives it (an engine or a test) and called only from that
// thread; the objects behind the interface pointers outlive it.
class Outstation : public Application, private FragmentBuilder {
public:
    // The statistics by index; the transport's come first.
    enum {
        STATE = Transport::RX_BAD_TH_SEQ_NUM + 1,
        TX_RESPONSE,
        TX_NULL_RESPONSE,
        TX_CONFIRM,
        TX_UNSOLICITED,
        TX_SELECT_RESP,
        TX_OPERATE_RESP,
        TX_FRAGMENT,
        TX_TIME_DELAY_FINE,
        TX_TIME_DELAY_COARSE,
        RX_WRITE_TIME,
        RX_DELAY_MEASURE,
        RX_CONFIRM,
        RX_CLASS_0_POLL,
        RX_CLASS_1_POLL,
        RX_CLASS_2_POLL,
        RX_CLASS_3_POLL,
        RX_READ,
        RX_WRITE,
        RX_SELECT,
        RX_OPERATE,
        RX_DIRECT_OPERATE,
        RX_DIR_OP_NO_ACK,
        RX_BROADCAST,
        INTERNAL_INDICATIONS,
        CONFIRM_TIMEOUT,
        RX_CONFIRM_TOO_LATE,
        RX_RESEND,
        RX_COLD_RESTART,
        RX_WARM_RESTART,
        RX_UNPARSABLE_DATA,
        RX_UNEXPECTED_CONFIRM,
        RX_BAD_CONFIRM_SEQ_NUM,
        TX_OBJECT_UNKNOWN,
        TX_PARAMETER_ERROR,
        TX_FUNCTION_UNKNOWN,
        NUM_STATS
    };
    // Values of state.
    enum { IDLE = 0, WAITING_FOR_EVENT_CONFIRM = 1 };
    // Base point type of the statistics.
    static constexpr int POINT_TYPE = 8;

    Outstation(const OutstationConfig& config, const DataLinkConfig& dataLinkConfig, EventInterface* events,
               TimerInterface* timers);
    ~Outstation() override;

    // Received bytes of any split: frames are taken out as they complete,
    // every completed request is answered at once; state afterwards.
    int rxData(const uint8_t* data, size_t length);
    // An expired timer of secure authentication (the response, challenge,
    // key change and session key timers); state afterwards.
    int timeout(int timerId);

    void transmitFragment() override;
    void appendObject(ObjectHeader& oh, DnpObject& obj) override;

    uint32_t getStat(int index) const { return stats.get(index); }
    uint32_t getSecAuthStat(int index) const { return security.stats.get(index); }
    int getState() const { return state; }
    int getSecAuthState() const { return security.stateId(); }
    // The flag is kept; every request goes through secure authentication.
    void enableSecureAuthentication(bool on) { secAuthEnabled = on; }
    // The outstation's own IIN bits (device restart and the like), ORed into
    // every response.
    void setInternalIndications(uint16_t iin);
    OutstationSecurity& secAuth() { return security; }

    // Neither is used by the outstation itself, which asks for no confirms.
    void sendConfirm();
    void changeState(int newState);

private:
    void beginFragment(uint8_t fn) override;
    Bytes& fragment() override { return response; }

    void initResponse(uint8_t fn, uint16_t iin);
    void processFragment(Bytes& request);
    void read(Bytes& request);
    void write(Bytes& request);
    void echo(const Bytes& request, int counter);
    // A response without objects; IIN bits and the statistic it also counts.
    void fixedResponse(uint16_t iin, int counter);
    // The group 120 object just decoded; false after the parameter-error
    // response when octets follow it.
    bool authObjectAlone(const Bytes& request);
    // A parse error, answered with the parameter-error response when answer.
    void unparsable(int code, bool answer);
    // The next object header of a request, traced.
    const ObjectHeader& nextHeader(Bytes& request);

    Stats::Element table_[NUM_STATS];
    Stats stats;
    int state = IDLE;
    Bytes response;
    TransportSession session;
    OutstationSecurity security;
    uint8_t requestSeq = 0;
    uint8_t confirmSeq = 0;
    uint16_t masterAddress;
    uint16_t replyAddress;
    LinkInfo linkInfo;
};

}  // namespace dnp
