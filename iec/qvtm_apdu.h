// The IEC 60870-5-104 transport layer of one TCP connection: qvtm_APDU frames
// the ASDUs of its application layer into APDUs, numbers and acknowledges
// I-format frames, starts and stops data transfer and tests the connection
// with U-format frames, and supervises t0 to t3. tm_APDU_OK is the form the
// iec104 link object makes, which reports the connection to its channel.
#pragma once

#include <cstdint>
#include <string>

#include "iec/qvtm_asdu.h"

class i_canal;

namespace qvCODE {

class qvtm_OK;

// The APCI state of one connection. Sequence numbers are kept in the doubled
// form of the control octets (the 15-bit number shifted left by one): they
// step by 2 and wrap at 65536, the standard's 32768.
class qvtm_APDU_state {
public:
    uint16_t rx_unacked = 0;  // I-format frames received since the last acknowledgement
    uint16_t ack_nr = 0;      // last N(R) received
    uint16_t vs = 0;          // V(S)
    uint16_t vr = 0;          // V(R)
    uint8_t startdt_act_pending = 0;
    uint8_t startdt_con_pending = 0;
    uint8_t stop_pending = 0;  // send STOPDT act and end the connection
    uint8_t stopdt_con_pending = 0;
    uint8_t testfr_con_pending = 0;
    uint8_t started = 0;   // data transfer started
    uint8_t wait_ack = 0;  // a sent frame waits for any answer; t1 runs
    uint8_t closing = 0;   // STOPDT act was sent; the next process ends the connection
    // An I-format frame was accepted on this connection: from then on a V(R)
    // of 0 (after the 32768 wrap too) takes only an N(S) of 0.
    uint8_t accepted_any = 0;

    void clear() { *this = qvtm_APDU_state(); }
};

// What a held connection keeps of its engine across a restart of its channel.
struct qvtm_apdu_work_info : qv_buf_parser::t_work_info {
    qvtm_apdu_work_info() { kind = 1; }
    qvtm_APDU_state state;
    uint8_t eoi_pending = 0;  // the application's end of initialisation still to send
};

// One IEC 104 connection in either role. Made by the iec104 link object's
// factory for each connection, owned and deleted by the TCP carrier, called
// only from the carrier's thread; holds no lock. Its OK reports go to the link
// object, which guards its state itself.
//
// Frames (control octets little-endian):
//   I  68 L  N(S) N(R)  ASDU      L = 4 + ASDU length
//   S  68 04 01 00 N(R)
//   U  68 04 code 00 00 00        07/0B STARTDT act/con, 13/23 STOPDT, 43/83 TESTFR
class qvtm_APDU : public qvtm_ASDU, private qvtm_APDU_state {
public:
    // The APCI parameters of the link object, copied at construction.
    struct t_par {
        int8_t act = 0;  // 1 controlling station, 0 controlled station, -1 started from the start
        uint16_t k = 12;
        uint16_t w = 8;
        long long t0 = 30, t1 = 15, t2 = 10, t3 = 20;  // seconds
        qvtm_OK* ok = nullptr;
        uint8_t log_i = 0, log_s = 0, log_u = 0;  // traffic selections 0 to 3
    };

    qvtm_APDU(const t_par& apci, const qvtm_ASDU_par& asdu);
    ~qvtm_APDU() override;

    // Returns 0 when the connection must be closed, -1 otherwise.
    int process(int n) override;
    std::string name() override { return "apdu"; }
    // 1 while the application has data to send, else 100.
    int wait_ms() override;
    // Asks for the connection's end (STOPDT act, then close) unless it is
    // closing already; true while it is closing.
    bool link_ok() override;
    t_work_info* save_work_info() override;
    // False for work info of another kind.
    bool restore_work_info(t_work_info* info) override;

    // The state, for tests and diagnostics.
    const qvtm_APDU_state& state() const { return *this; }
    // The traffic-filter categories of the selections: bit 0 S-frame dump,
    // 1 S text, 2 U dump, 3 U text, 4 I dump, 5 I text.
    static uint32_t selection(const t_par& p);

private:
    bool receive(int n);
    int send();
    void set_started(bool on);
    // A U frame with its text; 6.
    int send_u(uint8_t code, const char* text);
    void text_line(uint32_t kind, int direction, const char* text);
    void dump(uint32_t kind, int direction, const uint8_t* p, int n);
    void error_line(const std::string& text);

    t_par apci_;
    long long t0_start_ = 0;
    long long last_sent_ = 0;
    long long first_unacked_rx_ = 0;
    long long last_rx_ = 0;
};

}  // namespace qvCODE

// The engine the iec104 link object makes: it tells the channel that carried
// the connection when the connection ends (the factory told it when it began).
class tm_APDU_OK : public qvCODE::qvtm_APDU {
public:
    tm_APDU_OK(const t_par& apci, const qvCODE::qvtm_ASDU_par& asdu, i_canal* canal)
        : qvtm_APDU(apci, asdu), canal_(canal) {}
    ~tm_APDU_OK() override;

private:
    i_canal* canal_;
};
