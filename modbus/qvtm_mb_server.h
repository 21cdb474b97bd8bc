// The Modbus slave's engines: qvtm_mb_server answers the reads and writes of
// a polling master from the register areas of its source (the slave object,
// through qvtm_mb_source), with exception answers where it cannot, and ends
// its carrier run after a silence; qvtm_mb_server_RTU, qvtm_mb_server_TCP
// and (inside the text coder qvtm_mb_server_coder_ASCII)
// qvtm_mb_server_ASCII frame the requests and answers for the line.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modbus/qvtm_mb_base.h"

namespace qvCODE {

// The register areas as the server engine sees them: the slave object. Every
// operation is called on the carrier thread that drives the engine; several
// TCP connections call at the same time, so the object locks its tables.
class qvtm_mb_source {
public:
    // The value type (1 bits, 2/3 signed/unsigned 16-bit, 4/5 signed/unsigned
    // 32-bit, 6 float32) of the writable area that holds count values from
    // address for the function; 0 when there is none.
    virtual int check_write(int fn, int address, int count) = 0;
    // Stores count values from address (after check_write answered a type).
    virtual void write(int fn, int address, int count, const double* values) = 0;
    // Fills up to count values from address and sets type to the area's value
    // type: the number of values supplied, 0 when there is no area there.
    virtual int read(int fn, int& type, int address, int count, double* values) = 0;

protected:
    ~qvtm_mb_source() = default;
};

// The framing-independent server: request dispatch, handlers, exception
// answers and the idle limit. Made by the slave object for one carrier run,
// owned and deleted by the carrier, called only from the carrier thread;
// holds no lock. It works in its own areas (set_buffers refuses the port's).
// Availability: set_ok(true) at the first request for its unit, set_ok(false)
// at the end only when it reported true.
class qvtm_mb_server : public qvtm_mb_base {
public:
    qvtm_mb_server(const tm_mb_params* params, qvtm_mb_source* source, int header_len);
    ~qvtm_mb_server() override;

    // The engine keeps its own areas: false.
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    // An answer left: the idle time starts again; the wait stays.
    void out_consumed() override;

    // 0 when no answer was sent for longer than "mbtout", else -1.
    int idle_check() const;
    // Whether a request for the unit came (and availability was reported).
    bool served() const { return !first_request_; }

    static constexpr int k_area = 280;        // input and output, each
    static constexpr int k_max_values = 125;  // values of one read or write
    static constexpr int k_max_values32 = 62;

protected:
    // Handles the request whose unit byte is at in_[at], n bytes of unit and
    // PDU. An answer is left in out_ after the header (out_len_ > 0): -1;
    // without one the idle check.
    int handle(int at, int n);

private:
    int read_request(int fn, const uint8_t* pdu, int size);
    int write_single(int fn, const uint8_t* pdu, int size);
    int write_multiple(int fn, const uint8_t* pdu, int size);
    // kp and the five bytes after the unit in the request.
    void echo(int unit, int fn, const uint8_t* pdu);
    void exception(int fn, int code);
    // The begun request line is written before a warning or error about it.
    void flush_request_line();
    // A request too short for its function's fields (size bytes after the
    // function code, need wanted) is logged and gets no answer: true.
    bool too_short(int size, int need);

    qvtm_mb_source* source_;
    uint8_t in_area_[k_area + 1];
    uint8_t out_area_[k_area];
    bool first_request_ = true;
    long long idle_limit_ns_;
    long long last_activity_ns_;
    double values_[k_max_values];
    bool request_line_ = false;
};

// Modbus RTU: a request ends with a silence of two characters and is checked
// by its CRC; bytes come together across passes until then.
class qvtm_mb_server_RTU : public qvtm_mb_server {
public:
    qvtm_mb_server_RTU(const tm_mb_params* params, qvtm_mb_source* source);
    int process(int n) override;
    // The wait becomes the silence that ends a request (6 ms at 9600 baud).
    void set_speed(int baud) override;
};

// Modbus TCP: the MBAP header in front of every request. Requests that come
// in one block are answered one after another into one output; a trailing
// part of a request waits for the rest. A length field outside 2..254 ends
// the connection: the stream can no longer be framed.
class qvtm_mb_server_TCP : public qvtm_mb_server {
public:
    qvtm_mb_server_TCP(const tm_mb_params* params, qvtm_mb_source* source);
    int process(int n) override;
    uint8_t* out_buffer() override { return sent_; }
    int out_size() override { return sent_len_; }
    void out_consumed() override;

    static constexpr int k_max_mbap_length = 254;  // unit identifier + 253 PDU bytes

private:
    // Output for the answers of one block; when the next answer might not
    // fit, the requests left wait for the next pass.
    uint8_t sent_[4 * k_area];
    int sent_len_ = 0;
};

// The byte-frame server inside the ASCII text coder, which hands it whole
// checked frames (without LRC).
class qvtm_mb_server_ASCII : public qvtm_mb_server {
public:
    qvtm_mb_server_ASCII(const tm_mb_params* params, qvtm_mb_source* source);
    int process(int n) override;
};

// Modbus ASCII: ":" + hex pairs + LRC pair + CR LF around the frames of its
// qvtm_mb_server_ASCII, which it owns. The carrier sees only the coder. A
// text that fills the input without its end is discarded; an idle line never
// ends the run.
class qvtm_mb_server_coder_ASCII : public qv_buf_parser {
public:
    qvtm_mb_server_coder_ASCII(const tm_mb_params* params, qvtm_mb_source* source);
    ~qvtm_mb_server_coder_ASCII() override;

    uint8_t* in_buffer() override { return text_ + text_len_; }
    int in_free() override { return k_text - text_len_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return answer_; }
    int out_size() override { return answer_len_; }
    void out_consumed() override;
    qv_log* log() override { return inner_->log(); }
    // The coder keeps its own areas: false.
    bool set_buffers(uint8_t*, int, uint8_t*, int) override { return false; }
    // The wait becomes two characters.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }

    qvtm_mb_server_ASCII& inner() { return *inner_; }

    static constexpr int k_text = 2 * qvtm_mb_server::k_area;
    static constexpr int k_answer = 2 * qvtm_mb_server::k_area + 5;

private:
    void discard();

    std::unique_ptr<qvtm_mb_server_ASCII> inner_;
    tm_mb_params params_;
    qv_log_filter filter_;
    uint8_t text_[k_text + 1];
    int text_len_ = 0;
    uint8_t answer_[k_answer];
    int answer_len_ = 0;
    int wait_ms_ = 100;
};

}  // namespace qvCODE
