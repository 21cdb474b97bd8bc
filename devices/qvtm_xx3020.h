// The xx3020 measuring instrument's engine qvtm_xx3020: it asks for one
// register (a function code of the instrument) per request, in turn, judges
// each answer, and keeps the instrument's availability by a failure counter.
// The "xx3020" object (devices/tm_xx3020.h) is this engine itself and hands
// the values over to the runtime core.
//
// Request, 8 bytes:
//   0    10
//   1    instrument address
//   2-3  function code, high byte first (a one-byte code travels in byte 2)
//   4-5  00 00
//   6    sum of bytes 1-5 modulo 256
//   7    16
// Answer, 10 bytes:
//   0    10
//   1    instrument address
//   2    the high byte of the function code asked for
//   3-4  fault flags, signed 16 bits, little-endian
//   5-6  mantissa, signed 16 bits, little-endian
//   7    exponent, signed 8 bits: value = mantissa x 2^exponent
//   8    sum of bytes 1-7 modulo 256
//   9    16
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_ref_ti.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

namespace qvCODE {
class qvtm_OK;
}

// One register of the instrument.
struct qvtm_xx3020_reg {
    // Availability id, last reported value (quality 0 or aBAD) and time, the
    // measurement signal and the dead band. Registered with the runtime core
    // by its address, so a register never moves.
    tm_aperture state;
    // The code as sent.
    uint16_t code = 0;
    // Cleared until an answer was reported: the first one always is.
    bool reported = false;
};

// The engine's settings, from the object's attributes.
struct qvtm_xx3020_settings {
    int address = 0;                // "kp", 0-255
    int timeout_ms = 0;             // "mbtin": added to the line time of an answer
    int pause_ms = 0;               // "mbpause": slept before every request
    qvCODE::qvtm_OK* ok = nullptr;  // the instrument's availability; may be null
    qvCODE::qv_log* log = nullptr;  // null: no lines at all
    int log_sel = 0;                // bit 0 frame dumps, bit 1 decoded lines
};

namespace qvCODE {

// Called only from the port's carrier thread, except that another thread
// (the server's watch loop) may change the register records under
// registers_mutex(), which the engine holds while it judges an answer and
// hands a value over. Never owned by its carrier: the object behind it
// lives as long as the configuration, and open() makes it new for every
// opening of the port.
//
// process: -1 while a request is out (the request sent, or an answer being
// collected); -2 after the last register's answer, with no request, so that
// the port goes on to its next engine; 0 when a failed answer leaves the
// instrument unavailable.
class qvtm_xx3020 : public qv_buf_parser {
public:
    static constexpr int k_request_size = 8;
    static constexpr int k_answer_size = 10;
    // More than one answer fits, so that bytes after an answer that came in
    // the same read are dropped with it instead of starting the next answer.
    static constexpr int k_receive_room = 32;
    // Failed answers in a row that the instrument may give and still count
    // as available.
    static constexpr int k_failure_limit = 7;

    qvtm_xx3020() = default;
    qvtm_xx3020(const qvtm_xx3020&) = delete;
    qvtm_xx3020& operator=(const qvtm_xx3020&) = delete;

    // Before the first opening: the settings, the log filter and byte 1 of
    // the request.
    void configure(const qvtm_xx3020_settings& settings);
    // A new register asked for after the others; code as sent.
    qvtm_xx3020_reg& append_register(uint16_t code);
    // The register of that code, or null.
    qvtm_xx3020_reg* find_register(uint16_t code);
    // Every opening of the port: the wait back to 100 ms, the failure
    // counter at 8 (a first failed answer makes the port close again), not
    // available, nothing received or awaited; then the start line.
    void open();

    uint8_t* in_buffer() override { return in_ + received_; }
    int in_free() override { return k_receive_room - received_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return request_; }
    // 8 after a request was made, until out_consumed; 0 otherwise.
    int out_size() override { return out_size_; }
    void out_consumed() override { out_size_ = 0; }
    qv_log* log() override { return settings_.log; }
    std::string name() override { return "xx3020"; }
    // baud > 0: the wait becomes 8 bytes of whole milliseconds (15000 / baud
    // + 1, cut) plus the time-out; it stays so for every request.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }
    bool owned() override { return false; }
    // The instrument is not available; then the stop line.
    void on_close() override;

    tm_rmutex& registers_mutex() { return registers_mutex_; }
    const std::vector<std::unique_ptr<qvtm_xx3020_reg>>& registers() const { return registers_; }

    // State for tests and diagnostics.
    int failures() const { return failures_; }
    bool ok_flag() const { return ok_ != 0; }
    bool waiting() const { return waiting_; }
    size_t position() const { return position_; }

protected:
    // The register took a new value (its state holds value, quality and
    // time): hand it over. Called under registers_mutex().
    virtual void publish(qvtm_xx3020_reg& reg) = 0;

private:
    // The answer in in_ (at least 10 bytes): the frame checks, then the
    // value.
    void judge();
    void take_value(qvtm_xx3020_reg& reg);
    // The next request, or -2 after the last register.
    int send();
    void dump(int direction, const uint8_t* p, int n);
    void error(const char* text);
    // The start or the stop line, whenever there is a log.
    void mark(bool start);

    qvtm_xx3020_settings settings_;
    qv_log_filter filter_;
    std::vector<std::unique_ptr<qvtm_xx3020_reg>> registers_;
    tm_rmutex registers_mutex_;
    size_t position_ = 0;
    uint8_t in_[k_receive_room] = {};
    uint8_t request_[k_request_size] = {};
    int received_ = 0;
    int out_size_ = 0;
    int wait_ms_ = 100;
    // +1 for every request, 0 after a valid answer.
    int failures_ = 8;
    unsigned char ok_ = 0;
    bool waiting_ = false;
};

}  // namespace qvCODE
