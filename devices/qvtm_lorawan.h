// The LoRaWAN node modem's engine qvtm_lorawan. The modem is the master of
// its serial line: it asks for event or periodic data whenever it may
// transmit, confirms what it delivered and tells its identity. The engine
// reads its frames, answers each request with one payload built from the
// queues of changed values or from the periodic parameters that are due,
// repeats an unconfirmed payload, and keeps the modem's availability by a
// missed-frame counter. The "LoRaWANen" object (devices/tm_lorawan.h) is
// this engine itself; its worker thread fills the queues.
//
// Frames from the modem: the command, its data, then the Modbus CRC-16 of
// both, low byte of the CRC first.
//   01                          asks for event data
//   02                          asks for periodic data
//   03 v1 v2 v3 e1 .. e8        identity: version, DEV_EUI
//   81 cc                       confirms the answer of frame counter cc
// Answer: the command (01 or 02), the frame counter (01) or the period in
// minutes, low 8 bits (02), the payload length, the payload, the CRC.
// Payload, empty when nothing is sent:
//   0..8  the source id ("lwsrcid")
//   1     kind: 0 status bits, 1 values; + 2 when a time stamp follows
//   8     the stamp: year - 2000, month, day, hour, minute, second, ms (high
//         byte first); local time of the values' time
//   ..    items: the id (1 byte, or 2 high byte first); for status bits bit
//         7 of the id's first byte is the status; values follow their id as
//         signed 32 bits, high byte first
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "core/tm_upd.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_thread.h"

namespace qvCODE {
class qvtm_OK;
}

// One parameter sent to the modem. Its fields but value, last_sent_ns and
// state.value are fixed once configured; those three are guarded by the
// engine's mutex().
struct qvtm_lorawan_par {
    // Registered with the runtime core by address: the value last sent (0
    // or 1 for a status, the 32-bit integer for a value), its quality and
    // time; the signal is the parameter's.
    tm_ok_state state;
    uint16_t id = 0;
    // A status travels as one bit, anything else as a 32-bit integer.
    bool status = false;
    bool stamped = false;
    // Minutes; 0 sends on change.
    int period = 0;
    bool atstart = false;
    // The signal's current value.
    muDS value{0.0, 0, 0};
    // Periodic: monotonic ns of the start of the period last sent.
    long long last_sent_ns = 0;
};

// The engine's settings, from the object's attributes.
struct qvtm_lorawan_settings {
    std::vector<uint8_t> source_id;  // "lwsrcid", at most 8 bytes
    int id_size = 1;                 // 1 or 2 bytes
    int payload_max = 32;            // "lwpllen", 32-250
    // Subtracted from a value's time before the stamp is read as UTC:
    // seconds west of UTC x 1000.
    long long zone_ms = 0;
    qvCODE::qvtm_OK* ok = nullptr;  // the object's availability; may be null
    qvCODE::qv_log* log = nullptr;  // null: no lines at all
    int log_sel = 0;                // bit 0 frame dumps, bit 1 decoded lines
};

namespace qvCODE {

// The queues of values waiting to be sent, in the order they are served.
enum qvtm_lorawan_queue { qvtm_lw_status, qvtm_lw_status_stamped, qvtm_lw_values, qvtm_lw_values_stamped };

// The frame reader, the answers and the availability run on the port's
// carrier thread only. The worker thread reaches the parameters' values,
// the queues and the periodic schedule through take and build_schedule;
// both threads hold mutex() for those (and the object's stop flag), so a
// selection never sees half a batch. Never owned by its carrier: open()
// makes it new for every opening of the port, and the frame counter, the
// unconfirmed answer and the queues outlive the opening.
//
// process: -1 always, except 0 when a frame without an answer (identity,
// confirmation) finds the modem unavailable by its counter.
class qvtm_lorawan : public qv_buf_parser {
public:
    static constexpr int k_input_size = 32;
    static constexpr int k_output_size = 255;
    // The counter at which the modem counts as unavailable, and where it
    // starts at every opening.
    static constexpr int k_missed_limit = 8;
    // Repeats of an answer the modem has not confirmed.
    static constexpr int k_repeats = 3;
    // A modem that sends nothing at all misses one frame per stretch of
    // this much silence.
    static constexpr long long k_silence_ms = 10000;

    qvtm_lorawan();
    qvtm_lorawan(const qvtm_lorawan&) = delete;
    qvtm_lorawan& operator=(const qvtm_lorawan&) = delete;

    // Before the first opening: the settings and the log filter.
    void configure(const qvtm_lorawan_settings& settings);
    // A new parameter after the others, for the signal (registration order).
    qvtm_lorawan_par& append_parameter(tm_sig* signal);
    // The parameter of the signal, or null.
    qvtm_lorawan_par* find_parameter(const tm_sig* signal);
    const std::vector<std::unique_ptr<qvtm_lorawan_par>>& parameters() const { return parameters_; }
    // Items of one payload of the kind: (payload_max - source id - 1, less 8
    // when stamped) / item size.
    int capacity(bool status, bool stamped) const;

    // Every opening of the port: the wait back to 100 ms, the counter at
    // k_missed_limit, nothing received, no answer, not reported available;
    // then the start line.
    void open();

    uint8_t* in_buffer() override { return in_ + received_; }
    int in_free() override { return k_input_size - received_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_size_; }
    void out_consumed() override { out_size_ = 0; }
    qv_log* log() override { return settings_.log; }
    std::string name() override { return "LoRaWAN"; }
    // baud > 0: the wait becomes the answer's bytes at (int)(15000 / baud
    // + 1.0) ms each, the current answer's length (0 at an opening).
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }
    bool owned() override { return false; }
    // Not available; then the stop line.
    void on_close() override;

    // ---- The worker's side, each under mutex() ----
    // The periodic schedule anew: every periodic parameter due one period
    // after the next boundary of its period, or at once with "atstart";
    // the walk from its beginning, no repeats left, empty polls logged
    // again.
    void build_schedule();
    // The parameters of the updates' signals take their values; event
    // parameters queue them, in the first batch after the start only those
    // with "atstart".
    void take(const tm_upd_list& updates, bool first_batch);

    tm_rmutex& mutex() { return mutex_; }

    // State for tests and diagnostics (the carrier's thread).
    int missed() const { return missed_; }
    bool ok_flag() const { return ok_ != 0; }
    uint8_t frame_counter() const { return frame_counter_; }
    bool unconfirmed() {
        tm_rlock l(&mutex_);
        return !pending_.empty();
    }
    int received() const { return received_; }
    // Entries waiting in a queue (under mutex()).
    size_t queued(qvtm_lorawan_queue q);

protected:
    // The values of one payload were sent: each parameter's state holds
    // what went out. Hand the list over; called outside mutex().
    virtual void record_sent(tm_ok_list& oks) = 0;

private:
    struct entry {
        qvtm_lorawan_par* par;
        muDS value;
    };

    // The bytes from in_ on hold the frame of that command: its CRC
    // decides.
    int take_frame(int size);
    int frame_without_answer();
    int send_answer(int length);
    void identity();
    void confirmation();
    // Both return the answer's length without the CRC; sent gets the
    // states of the values in its payload.
    int event_answer(tm_ok_list& sent);
    int periodic_answer(tm_ok_list& sent);
    // The payload of the items at out_ + 3 and its part of the line; its
    // length.
    int build_payload(bool status, bool stamped, const std::vector<entry>& items, tm_ok_list& sent);
    void bad_frame();
    void silence();

    void dump(int direction, const uint8_t* p, int n);
    void begin_line(int direction);
    void appendf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    void flush_line();
    void mark(const char* text);

    qvtm_lorawan_settings settings_;
    qv_log_filter filter_;
    bool line_on_ = false;
    std::vector<std::unique_ptr<qvtm_lorawan_par>> parameters_;
    std::map<const tm_sig*, qvtm_lorawan_par*> by_signal_;

    // ---- under mutex_ ----
    tm_rmutex mutex_;
    std::list<entry> queues_[4];
    std::multimap<int, qvtm_lorawan_par*> periodic_;
    std::multimap<int, qvtm_lorawan_par*>::iterator position_;

    // The last answer with a payload, without its CRC, until it is
    // confirmed or repeated k_repeats times.
    std::vector<uint8_t> pending_;
    int repeats_left_ = 0;
    // Empty event polls are answered without a line.
    bool skip_empty_ = false;

    // ---- the carrier's ----
    uint8_t in_[k_input_size] = {};
    uint8_t out_[k_output_size] = {};
    int received_ = 0;
    int out_size_ = 0;
    uint8_t frame_counter_ = 0;
    int missed_ = k_missed_limit;
    // Monotonic ns of the last frame or missed frame counted.
    long long counted_ns_ = 0;
    unsigned char ok_ = 0;
    int wait_ms_ = 100;
};

}  // namespace qvCODE
