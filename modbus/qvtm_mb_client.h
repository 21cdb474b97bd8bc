// The Modbus master's engines: qvtm_mb_client walks the master's polling list,
// sends its write commands, checks and decodes the answers and reports
// availability; qvtm_mb_client_RTU, qvtm_mb_client_TCP and (inside the text
// coder qvtm_mb_client_coder_ASCII) qvtm_mb_client_ASCII frame them for the
// line. qvtm_mb_destination is what the master object implements for them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "modbus/qvtm_mb_base.h"
#include "modbus/tm_mb_request.h"

namespace qvCODE {

// The master object as its engine sees it. Every operation is called on the
// carrier thread that drives the engine.
class qvtm_mb_destination {
public:
    // The polling list; asked once, the engine keeps the reference.
    virtual std::list<tm_mb_request*>& requests() = 0;
    // An answer was decoded into the request's entries. time: 0, or the
    // local date-time a structure read carried (ms since the epoch).
    virtual void on_values(tm_mb_request* request, long long time) = 0;
    // Appends the commands that are due; first: the first fetch after the
    // end of a polling cycle.
    virtual void take_commands(std::list<tm_mb_write>& commands, bool first) = 0;
    // Before a polling cycle; non-zero: start addresses changed, the engine
    // builds the frames of the requests whose expected byte count is 0.
    virtual int take_address_changes() = 0;
    // A raw (type 7) answer: the data after the byte count, count bytes.
    virtual void on_raw(const uint8_t* data, int count) = 0;
    // An exception answer; request: the polling request current then (may
    // be null).
    virtual void on_exception(tm_mb_request* request, int code) = 0;
    // Before each polling request is chosen: refresh the lock flags.
    virtual void update_locks() = 0;
    virtual void attach() = 0;  // the engine starts
    virtual void detach() = 0;  // the engine ends

protected:
    ~qvtm_mb_destination() = default;
};

// The framing-independent client. Made by the master object for one carrier
// run, owned and deleted by the carrier; called only from the carrier thread.
// The answer decoders write into the request entries the master owns.
class qvtm_mb_client : public qvtm_mb_base {
public:
    // Decoders of tm_mb_request::decoder.
    enum : uint8_t { dec_none, dec_bits, dec_reg_bits, dec_16, dec_32, dec_float, dec_raw, dec_struct };

    qvtm_mb_client(const tm_mb_params* params, qvtm_mb_destination* destination, int header_len);
    ~qvtm_mb_client() override;

    // Low byte: listen mode (another master polls; nothing is sent).
    void set_flags(int flags) override;
    void set_poll_token(int token) override;
    // 1 while the engine yields the line in the middle of its cycle.
    int poll_token() override;
    int poll_rank() override { return 1; }
    // The gap is 20 characters + 3 ms.
    void set_speed(int baud) override;

    // State for tests and the owner's diagnostics.
    int no_answer_count() const { return no_answer_; }
    bool ok_flag() const { return ok_flag_ != 0; }
    const tm_mb_request* current_request() const { return current_; }
    int gap_ms() const { return gap_ms_; }

    // The largest value counts of one multiple write: 16-bit registers (the
    // function 16 limit), 32-bit values, coils (the function 15 limit).
    static constexpr int k_max_regs16 = 123;
    static constexpr int k_max_values32 = 62;
    static constexpr int k_max_coils = 1968;

protected:
    // Builds the frames of the requests whose expected byte count is 0; the
    // cursor goes to the end, no request is current.
    void build_frames();
    // One request step: a command or the next polling request is left in the
    // output after the header (out_len_ > 0), or nothing.
    void next_request();
    // Checks and decodes n answer bytes at p (unit, function, data; no CRC,
    // LRC or MBAP header).
    void on_answer(const uint8_t* p, int n);
    // While the line is not available: a current request is dropped (kept
    // in listen mode).
    void drop_current();

    unsigned char listen_ = 0;
    int gap_ms_ = 0;
    int no_answer_ = 8;
    unsigned char ok_flag_ = 0;
    tm_mb_request* current_ = nullptr;
    bool command_sent_ = false;

private:
    void send_commands();
    void build_command(tm_mb_write& command);
    void decode(tm_mb_request& r, const uint8_t* data, int count);
    void decode_bits(tm_mb_request& r, const uint8_t* data, int count);
    void decode_reg_bits(tm_mb_request& r, const uint8_t* data, int count);
    void walk_bits(tm_mb_request& r, const uint8_t* data, int units, int width, long first);
    void decode_16(tm_mb_request& r, const uint8_t* data, int count);
    void decode_32(tm_mb_request& r, const uint8_t* data, int count, bool real);
    long long decode_struct(tm_mb_request& r, const uint8_t* data, int count);
    // An exception answer: the code after the function goes to the
    // destination; tail ends the decoded line.
    void exception_answer(const uint8_t* p, int n, const char* tail);
    // Writes the line begun for an answer before an error about it.
    void flush_answer_line();

    qvtm_mb_destination* destination_;
    std::list<tm_mb_request*>& requests_;
    std::list<tm_mb_request*>::iterator cursor_;
    std::list<tm_mb_write> commands_;
    int command_state_ = 2;  // 0 idle, 1 more are due, 2 take new ones
    bool first_fetch_ = false;
    bool phase_ = false;
    int token_ = 0;
    bool answer_line_ = false;  // a decoded answer line is begun
};

// Modbus RTU: binary frames closed by the CRC; an answer is complete when
// its CRC matches and given up after three silent waits of one gap each.
class qvtm_mb_client_RTU : public qvtm_mb_client {
public:
    qvtm_mb_client_RTU(const tm_mb_params* params, qvtm_mb_destination* destination);
    int process(int n) override;
    // The wait also covers the answer time-out.
    void out_consumed() override;
    void set_flags(int flags) override;

private:
    bool awaiting_ = false;
    int silent_ = 0;
};

// Modbus TCP: the MBAP header in front of every frame. Each frame carries
// the next transaction identifier; an answer with another identifier is
// dropped, so that a late answer never lands in the next request's entries.
class qvtm_mb_client_TCP : public qvtm_mb_client {
public:
    qvtm_mb_client_TCP(const tm_mb_params* params, qvtm_mb_destination* destination);
    int process(int n) override;
    // The wait is the answer time-out.
    void out_consumed() override;

    uint16_t transaction() const { return transaction_; }

    static constexpr int k_max_mbap_length = 254;  // unit identifier + 253 PDU bytes

private:
    // Takes the complete frames at the start of the input; true when one
    // was an answer to the current frame.
    bool take_frames();
    int next_frame();

    uint16_t transaction_ = 0;
};

// The byte-frame client inside the ASCII text coder, which hands it whole
// checked frames (without LRC).
class qvtm_mb_client_ASCII : public qvtm_mb_client {
public:
    qvtm_mb_client_ASCII(const tm_mb_params* params, qvtm_mb_destination* destination);
    int process(int n) override;
};

// Modbus ASCII: ":" + hex pairs + LRC pair + CR LF around the frames of its
// qvtm_mb_client_ASCII, which it owns. The carrier sees only the coder: the
// first half of each port buffer is the text, the second the inner engine's.
// A text that never ends is given up when it fills the text buffer or after
// three silent waits.
class qvtm_mb_client_coder_ASCII : public qv_buf_parser {
public:
    qvtm_mb_client_coder_ASCII(const tm_mb_params* params, qvtm_mb_destination* destination);
    ~qvtm_mb_client_coder_ASCII() override;

    uint8_t* in_buffer() override { return in_ + in_count_; }
    int in_free() override { return in_size_ - in_count_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_len_; }
    void out_consumed() override;
    qv_log* log() override { return inner_->log(); }
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }
    void set_flags(int flags) override { inner_->set_flags(flags); }
    void set_poll_token(int token) override { inner_->set_poll_token(token); }
    int poll_token() override { return inner_->poll_token(); }
    int poll_rank() override { return inner_->poll_rank(); }

    qvtm_mb_client_ASCII& inner() { return *inner_; }

private:
    bool ends_line(int total) const;
    // Drops a text that cannot become an answer.
    void discard(int total);
    // Hands a complete text to the inner engine when its LRC is right.
    void take_text(int total);
    // The inner engine's next step, its frame put into text.
    int step();

    std::unique_ptr<qvtm_mb_client_ASCII> inner_;
    tm_mb_params params_;
    qv_log_filter filter_;
    uint8_t* in_ = nullptr;
    int in_size_ = 0;
    int in_count_ = 0;
    uint8_t* out_ = nullptr;
    int out_cap_ = 0;
    int out_len_ = 0;
    int wait_ms_ = 100;
    int char_wait_ms_ = 20;  // between two characters of one text
    double char_ms_ = 20.0;
    int silent_ = 0;  // silent waits with a text begun
};

}  // namespace qvCODE
