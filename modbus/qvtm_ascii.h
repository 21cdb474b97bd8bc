// The engine of the hash-line device (qvCODE::qvtm_ascii): one measured value
// from a device that answers a one-line text protocol, and
// qvtm_ascii_destination, what the device object (tm_ascii_W,
// modbus/tm_ascii_W.h) implements for it.
//
// Request, with AA the address in two hex digits and CS the two upper-case
// hex digits of the 8-bit sum of every character before them:
//     #  A  A  C  S  CR          kp 1: "#0184" CR (23 + 30 + 31 = 84)
// Answer, with the value as decimal text:
//     >  value...  C  S  CR      CS over ">" and the value text
#pragma once

#include <cstdint>
#include <map>

#include "app/tm_ref_ti.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"

namespace qvCODE {
class qvtm_OK;
}

// The device object's parameters, copied by each engine's constructor.
struct tm_ascii_params {
    int kp = 0;                     // device address 1-255
    qvCODE::qvtm_OK* ok = nullptr;  // availability of the object; may be null
    qvCODE::qv_log* log = nullptr;  // the port's log; null: nothing is written
    int log_rr = 0;                 // 1: requests, answers and errors go to the log
    int mbtin = 0;                  // ms to wait for the answer after the request left
};

namespace qvCODE {

// One value of the device: written by the engine, its dead band and its
// state record (whose status signal receives the value).
struct qvtm_ascii_value {
    double value = 0.0;
    double band = 0.0;
    tm_aperture state;
};
typedef std::map<uint16_t, qvtm_ascii_value> qvtm_ascii_table;

// The device object as its engine sees it; called on the carrier thread.
class qvtm_ascii_destination {
public:
    // The values; the engine writes the first entry's value.
    virtual qvtm_ascii_table& value_table() = 0;
    // The engine wrote a new value into the first entry.
    virtual void on_value() = 0;

protected:
    ~qvtm_ascii_destination() = default;
};

// Made by the device object for one carrier run of its port, owned and
// deleted by the port's container; called only from the carrier thread, so
// it holds no lock. It reports available when it is made and unavailable
// when it goes. Each turn of the port is one exchange: the request, then the
// answer or the end of the answer wait.
class qvtm_ascii : public qv_buf_parser {
public:
    qvtm_ascii(const tm_ascii_params* params, qvtm_ascii_destination* destination);
    ~qvtm_ascii() override;
    qvtm_ascii(const qvtm_ascii&) = delete;
    qvtm_ascii& operator=(const qvtm_ascii&) = delete;

    uint8_t* in_buffer() override { return in_ + in_count_; }
    int in_free() override { return in_size_ - in_count_; }
    // -1 while the exchange goes on; -2 when it ended; 0 when it ended and
    // the device is not available (a failed exchange for the container).
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_len_; }
    // The answer wait starts: the request's time on the line (20 ms a
    // character) and "mbtin".
    void out_consumed() override;
    qv_log* log() override { return params_.log; }
    // Works in the port's buffers; true.
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    // The line speed is not used; the waits become 20 ms and, between the
    // characters of an answer, 40 ms.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }

    // The request line, with its CR; read by tests.
    const char* request() const { return request_; }

private:
    // The answer in [in_, in_ + total): checked and taken.
    void take_answer(int total);
    // Ends the exchange: -2, or 0 while the device is not available.
    int end_exchange();
    // Keeps waiting for the answer while the answer wait lasts.
    bool wait_more();
    // A traffic line (direction 0 sent, 1 received) and an error or warning,
    // with "log_rr" only.
    void trace(int direction, const uint8_t* text, int length);
    void say(bool error, const char* text);

    tm_ascii_params params_;
    qvtm_ascii_destination* destination_;
    int out_len_ = 0;
    int in_count_ = 0;
    qv_log_filter filter_;
    int wait_ms_ = 100;
    int gap_ms_ = 20;
    double char_ms_ = 20.0;
    // The value field of the first entry; null without an entry.
    double* value_ = nullptr;
    char request_[8] = {};
    int request_len_ = 0;
    int no_answer_;
    unsigned char ok_flag_;
    bool sent_ = false;
    // qv_MonotonicNs when the answer wait ends.
    long long deadline_ns_ = 0;
    uint8_t* in_ = nullptr;
    int in_size_ = 0;
    uint8_t* out_ = nullptr;
    int out_size_ = 0;
};

}  // namespace qvCODE
