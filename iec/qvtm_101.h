// The FT1.2 link layer of IEC 60870-5-101 and -103 on one station address of
// a serial line or a TCP channel: qvtm_101 frames the ASDUs of its
// application layer, checks and builds the checksum and the control field
// with its frame-count bit, sets the link up, polls class 1 and 2 data,
// repeats unanswered requests and supervises the line. It works as the
// unbalanced primary (the gateway polls a station), balanced (both sides are
// primary and secondary) or the unbalanced secondary (the gateway answers a
// master's polls). The iec101 and iec103 link objects make it for their port.
#pragma once

#include <cstdint>
#include <string>

#include "iec/qvtm_asdu.h"

namespace qvCODE {

class qvtm_OK;

// One station address of a line. Made by the link object's factory for each
// opening of its port, owned and deleted by the port's container, called only
// from the port's carrier thread; holds no lock. Several engines with other
// addresses may share the line: process returns -2 when a transaction ends,
// so that the container polls the next one.
//
// Frames (addresses little-endian, kpsz octets; checksum: sum modulo 256 of
// the control field, the address and the ASDU):
//   fixed     10 C A.. CS 16
//   variable  68 L L 68 C A.. ASDU.. CS 16     L = 1 + kpsz + ASDU length
//   single    E5 (the configured character)
// Control field: bit 7 DIR, bit 6 PRM, bit 5 FCB (from a primary) or ACD
// (from a secondary), bit 4 FCV or DFC, bits 0-3 the function code.
class qvtm_101 : public qvtm_ASDU {
public:
    // The link parameters of the link object, copied at construction.
    struct t_par {
        int kp = 0;             // link address of the station
        qvtm_OK* ok = nullptr;  // the link object's availability
        uint8_t log_d = 0;      // traffic selections 0 to 3: user data,
        uint8_t log_c = 0;      // link control,
        uint8_t log_r = 0;      // class requests
        uint8_t e5 = 0;         // the single control character; 0 none
        uint8_t m101 = 0;       // 0 unbalanced primary, 1 balanced, 2 unbalanced secondary
        uint8_t bdir = 0;       // DIR of the frames sent in balanced mode
        uint8_t kpsz = 1;       // octets of the link address (the port's "kpsz")
        uint8_t packrep = 3;    // repetitions of an unanswered request
        int mbtin = 0;          // ms added to every response time-out
        uint8_t clsp1 = 0;      // class-poll balance; 0 off
        uint8_t clsp2 = 0;
    };

    // Resets the link (kind 0) and writes the START line.
    qvtm_101(const t_par& link, const qvtm_ASDU_par& asdu);
    // Reports not OK and writes the STOP line.
    ~qvtm_101() override;

    // -1 keep going (with a frame in the output when out_size is positive),
    // -2 a frame was handled and nothing is to be answered (the transaction
    // with this station is over), 0 the link was reset by a time-out or a
    // fault of the codec.
    int process(int n) override;
    // Also stamps the time of a clock synchronisation as the frame leaves.
    int out_size() override;
    std::string name() override { return "101_2"; }
    // Time-outs and the tick follow the line speed (0: none given).
    void set_speed(int baud) override;
    // The application layer asks for a link reset (of the engine's mode).
    void asdu_hook() override;

    // For tests and diagnostics.
    int t150_ms() const { return t150_ms_; }
    long long timeout_ms() const { return timeout_ / 1000000; }
    bool link_up() const { return link_up_ != 0; }
    // The traffic-filter categories of the selections: bits 0-1 user data
    // (dump, text), 2-3 link control, 4-5 class requests.
    static uint32_t selection(const t_par& p);

private:
    // Reset of kind 0 (construction), 1 (primary failure) or 2 (secondary
    // failure).
    void reset(int kind);
    void report_ok(bool ok);

    // ---- receive ----
    struct t_rx {
        int reply = 0;  // length of the reply built in the output
        bool handled = false;
        bool unexpected = false;
    };
    void receive(int n, t_rx& rx);
    // A frame that failed a check: dump, ERR line, and the pending
    // request is rebuilt or, past the error budget, the link reset.
    void frame_error(const uint8_t* f, int avail, const std::string& text);
    // A frame from a primary (secondary role); the reply length, 0 none.
    int from_primary(const uint8_t* f, int pos, bool variable);
    // An answer to the primary; false: not a valid answer.
    bool from_secondary(const uint8_t* f, int pos, bool variable);
    bool single_character(const uint8_t* f);
    void unexpected_answer(const uint8_t* f, int n);
    // The next request after a valid answer (ACD asks for class 1).
    void plan_next(bool acd);
    // Whether a request with FCV = 1 repeats the previous one (the FCB did
    // not change); stores the FCB otherwise.
    bool repeated(uint8_t c);
    // The kept reply again, or nothing.
    int repeat_reply();

    // ---- send ----
    // The primary's next request; its length, 0 nothing.
    int primary_send();
    int fixed(uint8_t c);
    // Frames the ASDU written up to end; the frame's length.
    int variable(uint8_t c, int end);
    int reply_fixed(uint8_t fc, uint32_t kind, const char* text);
    // ACK, or the single character when configured.
    int reply_ack(uint32_t kind, const char* text);
    void put_address(uint8_t* p) const;
    uint32_t read_address(const uint8_t* p) const;
    // Stamped from now: the time-out of ms (diag: the line to write when it
    // came out negative).
    void set_timeout(long long ms, const char* diag, int a, int b);

    // ---- traffic log ----
    void text(uint32_t kind, int direction, int fc, const std::string& text);
    void dump(uint32_t kind, int direction, const uint8_t* p, int n);
    void error_line(const std::string& text);
    void warn_line(uint32_t kind, const std::string& text);
    // Starts the line of a user-data frame, which the ASDU completes.
    void begin_user_line(int direction, int fc);
    void end_user_line();

    t_par link_;
    bool is103_;
    uint32_t mask_;
    int fixed_len_;
    uint8_t dir_;
    std::string e5_text_;
    std::string prefix_;

    uint16_t sent_count_ = 0;
    uint16_t acked_count_ = 0;
    uint8_t next_fc_ = 255;
    uint8_t pending_fc_ = 255;
    uint8_t fcb_ = 0;
    uint8_t link_up_ = 0;
    int error_budget_ = 5;
    int repeat_count_ = 0;
    int class_count_ = 0;
    uint8_t link_reset_ = 0;
    uint8_t last_rx_fcb_ = 255;
    uint8_t last_rx_fcv_ = 0;
    int last_reply_len_ = 0;
    int last_out_len_ = 0;
    // The user-data frame of the pending request, still in the output:
    // after a garbled answer it goes again as it was, with its FCB, so that
    // the station takes a repetition for what it is.
    int user_frame_len_ = 0;
    int t150_ms_ = 3;
    long long timeout_ = 0;  // ns
    long long last_event_ = 0;
};

}  // namespace qvCODE
