// The frame layer that the PC6806 and MS1218C engines share: their settings
// record, the frame CRC, and qvtm_meter_frame, the engine base that sends one
// 18-byte request at a time, collects and checks the answer and keeps the
// device's availability by a failure counter. The engines of
// devices/qvtm_pc6806.h and devices/qvtm_ms1218c.h add their requests and
// decoders.
//
// Frame: 05 64, then the data cut into blocks of at most 14 bytes, each
// followed by its CRC (high byte first) over that block alone.
//   data byte 0     L, the data length from L itself on, CRCs not counted
//   data byte 1     (not read)
//   data bytes 2-3  device address, little-endian
//   data bytes 4-   the request code and its data, or the answer's payload
// Request (always one block):
//   0-1 05 64 | 2 00 (no length) | 3 00 | 4-5 address | 6 code | 7-15 data |
//   16-17 CRC over bytes 2-15
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"

namespace qvCODE {
class qvtm_OK;
}

// Engine settings, filled by the device object in its check and copied by
// every engine it builds.
struct qvtm_meter_settings {
    int address = 0;                // its low 16 bits go into every frame
    qvCODE::qvtm_OK* ok = nullptr;  // the device's availability; may be null
    qvCODE::qv_log* log = nullptr;  // the port's log; null: no lines at all
    int log_sel = 0;                // bit 0 frame dumps, bit 1 decoded lines
    int timeout_ms = 0;             // added to the transmit time of a request
    uint32_t request_mask = 0;      // PC6806: the data groups to ask for
};
using qvtm_pc6806_settings = qvtm_meter_settings;
using qvtm_ms1218c_settings = qvtm_meter_settings;

namespace qvCODE {

// The CRC-16 of the frames: polynomial 0x9EB3, most significant bit first,
// initial value 0, no final XOR. The 256-entry table is built on first use.
const uint16_t* qvtm_meter_crc_table();
uint16_t qvtm_meter_crc16(const uint8_t* data, int n);
// Bytes on the line of a frame whose data length is L.
int qvtm_meter_frame_size(int length);

// Base of the two engines. Made by the device object's factory for one
// opening of its port, owned and deleted by the port's container, called
// only from the port's carrier thread; holds no lock. Works in the port's
// shared areas (set_buffers), else in areas of its own of buffer_size bytes.
// process: -1 while a request is out or an answer is being collected, 0 when
// the device has just been declared lost (and on every failed answer while
// it stays lost), -2 after an answer was judged. The destructor reports the
// device not available.
class qvtm_meter_frame : public qv_buf_parser {
public:
    static constexpr int k_request_size = 18;
    // The failed answers in a row that the counter allows before the device
    // counts as lost.
    static constexpr int k_failure_limit = 7;

    qvtm_meter_frame(const qvtm_meter_settings& settings, int buffer_size);
    ~qvtm_meter_frame() override;
    qvtm_meter_frame(const qvtm_meter_frame&) = delete;
    qvtm_meter_frame& operator=(const qvtm_meter_frame&) = delete;

    uint8_t* in_buffer() override { return in_ + received_; }
    int in_free() override { return in_size_ - received_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_size_; }
    // The wait becomes the request's time on the line plus the time-out.
    void out_consumed() override;
    qv_log* log() override { return settings_.log; }
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    // baud > 0: ms per byte = 15000 / baud + 1, inter-character wait 18 bytes.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }

    // State for tests and diagnostics.
    int state() const { return state_; }
    int failures() const { return failures_; }
    bool ok_flag() const { return ok_ != 0; }
    bool waiting() const { return waiting_; }
    int char_wait_ms() const { return char_wait_ms_; }
    double ms_per_byte() const { return ms_per_byte_; }

protected:
    // Fills bytes 6-15 of request_ for the protocol state and logs the
    // request; true when an answer is awaited.
    virtual bool next_request() = 0;
    // A checked answer: its data from L on, the blocks joined, length (L)
    // bytes. A good answer sets failures_ to 0; one that leaves it counts as
    // failed.
    virtual void decode(const uint8_t* data, int length) = 0;
    // The device was just declared lost: the values are zeroed and all
    // marked changed.
    virtual void lost() = 0;

    // ---- log lines; each writes only when the filter lets its kind pass ----
    // One sent decoded line (kind 2) of the prefix and the text.
    void sent_line(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    // Begins a received decoded line with the prefix: true when it is
    // written; the text then goes in with appendf and out with flush_line.
    bool begin_received();
    void appendf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    void flush_line() { filter_.flush_line(); }
    // An error line (ERR) of the prefix and the text, whenever a log is set.
    void errorf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    void length_error(int length);

    qvtm_meter_settings settings_;
    uint8_t request_[k_request_size] = {};
    // The protocol state; both engines start at 2 (identification).
    int state_ = 2;
    // +1 for every request awaiting an answer, 0 after a good answer.
    int failures_ = 8;

private:
    int send();
    int receive(int n);
    // Checks the CRC of every block and joins the blocks' data.
    bool join_blocks(uint8_t* data, int length);
    // The answer is judged: availability by the failure counter.
    int settle();
    int more();
    void count_request();
    void dump(int direction, const uint8_t* p, int n);
    void vformat(std::string& out, const char* format, va_list args);

    qv_log_filter filter_;
    std::string prefix_;
    unsigned char ok_ = 0;
    bool waiting_ = false;
    std::vector<uint8_t> own_in_;
    std::vector<uint8_t> own_out_;
    uint8_t* in_;
    int in_size_;
    uint8_t* out_;
    int out_cap_;
    int received_ = 0;
    int out_size_ = 0;
    int wait_ms_ = 100;
    int char_wait_ms_ = 20;
    double ms_per_byte_ = 20.0;
};

}  // namespace qvCODE
