// What the Modbus client and server engines share: the parameter record a
// Modbus object hands its engines (tm_mb_params), the codec base
// qvtm_mb_base with the port's buffers, the configured byte orders, character
// timing, frame field readers and writers and the traffic log, the exception
// texts, and the availability rule qv_ReportOkByCounter that other drivers
// use as well.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"

namespace qvCODE {
class qvtm_OK;
}

// Engine parameters, filled by the Modbus configuration objects and copied by
// each engine's constructor.
struct tm_mb_params {
    int32_t kp = 0;                 // unit address, compared with every frame's
    qvCODE::qvtm_OK* ok = nullptr;  // availability of the object; may be null
    qvCODE::qv_log* log = nullptr;  // the object's log; null: the engine writes nothing
    uint8_t log_dd = 0;             // traffic selection: 1 frames, 2 decoded lines, 4 answer data
    uint8_t kpsz = 0;               // the port's address size; engines do not read it
    uint8_t mbb2 = 0;               // 16-bit values: 0 high byte first, else low byte first
    uint8_t mbb4 = 0;               // 32-bit values: word order 0 to 3 (see qvtm_mb_base)
    uint8_t mbc4 = 0;               // 1: a 32-bit value counts as two registers in quantities
    int32_t mbtin = 0;              // ms to wait for an answer after the request left
    int64_t mbtout = 0;             // server: seconds without a request before the run ends
    int32_t mbpause = 0;            // ms slept before each polling request
};

namespace qvCODE {

// Availability by a failure counter. When counter > limit the counter is
// decreased by one and a set flag is cleared with ok->set_ok(false);
// otherwise a clear flag is set with ok->set_ok(true). Only changes are
// reported; ok may be null. Callers add 1 to the counter for every request
// and zero it on every valid answer.
void qv_ReportOkByCounter(qvtm_OK* ok, unsigned char& flag, int& counter, int limit);

// The text of a Modbus exception code; 0 and codes above 7 give "other error".
const char* qvtm_mb_exception_text(int code);

// Values of the integer types: truncated toward zero and saturated at the
// 32-bit range; NaN gives 0. Unsigned: negative values wrap as in two's
// complement (-1 gives 0xFFFFFFFF), values below the signed range give
// 0x80000000.
int32_t qvtm_mb_to_i32(double v);
uint32_t qvtm_mb_to_u32(double v);
// The float32 bits of v (beyond the float range an infinity), and back.
uint32_t qvtm_mb_float_bits(double v);
float qvtm_mb_bits_float(uint32_t w);

// Modbus ASCII text: ":", two upper-case hex digits per frame byte, the LRC
// as two more, CR LF.
//
// Whether the total characters at text end with CR LF.
bool qvtm_mb_ascii_ended(const uint8_t* text, int total);
// The bytes of the hex pairs after the ":" of a text of total characters
// (CR LF included) into out, at most cap of them: their count, the LRC
// included. The digits are not checked; the LRC catches them.
int qvtm_mb_ascii_decode(const uint8_t* text, int total, uint8_t* out, int cap);
// The text of the len bytes of frame into text: its length 2 x len + 5, or 0
// when cap is too small.
int qvtm_mb_ascii_encode(const uint8_t* frame, int len, uint8_t* text, int cap);

// Base of the Modbus engines. Works in the buffers the port hands it with
// set_buffers (without them it receives and sends nothing). Frame header
// fields are high byte first; 16-bit values follow mbb2; 32-bit values follow
// mbb4, with b0..b3 the wire bytes giving the value (most significant first)
// 0: b2 b3 b0 b1, 1: b3 b2 b1 b0, 2: b0 b1 b2 b3, 3: b1 b0 b3 b2; 64-bit
// values are most significant byte first. Called only from its carrier's
// thread; holds no lock. The destructor reports the object unavailable.
class qvtm_mb_base : public qv_buf_parser {
public:
    // header_len: bytes in front of every frame (6 for the MBAP header).
    qvtm_mb_base(const tm_mb_params* params, int header_len);
    ~qvtm_mb_base() override;
    qvtm_mb_base(const qvtm_mb_base&) = delete;
    qvtm_mb_base& operator=(const qvtm_mb_base&) = delete;

    uint8_t* in_buffer() override { return in_ + in_count_; }
    int in_free() override { return in_size_ - in_count_; }
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_len_; }
    // The wait becomes the time the frame takes on the line.
    void out_consumed() override;
    qv_log* log() override { return params_.log; }
    // Keeps the port's areas; always true.
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    // baud > 0: character time = 15000 / baud + 1 ms.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }

    double char_ms() const { return char_ms_; }

protected:
    // ---- values at a position of a frame (the caller checked the length) ----
    uint16_t reg16_at(const uint8_t* p) const;
    uint32_t w32_at(const uint8_t* p) const;
    static uint16_t hdr16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
    static uint64_t be64_at(const uint8_t* p);

    // ---- frame writers: append at out_len_; a frame that would overrun the
    // output area sets overflow_ and writes nothing more ----
    void begin_frame();  // out_len_ = header length, overflow_ cleared
    void put8(unsigned v);
    void put_hdr16(unsigned v);
    void put_reg16(unsigned v);
    void put_w32(uint32_t v);
    // A value of a register type (2 to 6) in its wire order: 16-bit types
    // from the truncated 32-bit integer (unsigned for 3), 32-bit integers (5
    // unsigned), float32 for 6. line: its text ("%d", "%u", "%f") is
    // appended to the line being built.
    void put_value(int type, double v, bool line);

    // ---- traffic log ----
    // Stores the kind of the next line and answers whether it is written.
    bool selected(uint32_t kind);
    // Error and warning lines: written whenever the record has a log.
    void error(const char* text);
    void warning(const char* text);
    void errorf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    void warningf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    // Appends to the line being built.
    void appendf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    // Appends " <key>:<value>" with the value as "%.6f" without trailing
    // zeros and separator.
    void append_real(int key, double value);

    static constexpr uint32_t k_frames = 1;   // whole frames in hex
    static constexpr uint32_t k_decoded = 2;  // decoded lines
    static constexpr uint32_t k_data = 4;     // answer data handed to the decoder
    static constexpr uint32_t k_errors = 0x80000000u;

    tm_mb_params params_;
    uint8_t* in_ = nullptr;
    int in_size_ = 0;
    int in_count_ = 0;  // bytes kept from earlier passes
    uint8_t* out_ = nullptr;
    int out_cap_ = 0;
    int out_len_ = 0;  // 0: nothing to send
    bool overflow_ = false;
    const int hdr_len_;
    int wait_ms_ = 100;
    double char_ms_ = 20.0;
    qv_log_filter filter_;

private:
    void vformat(std::string& out, const char* format, va_list args);
    void level_linev(bool is_error, const char* format, va_list args);
    // Wire position of each byte of a 32-bit value, most significant first.
    uint8_t w32_order_[4];
};

}  // namespace qvCODE
