// The Granit controlled-station engine: the gateway answers a Granit control
// point as its controlled station (КП). The control point polls; the engine
// serves the status (ТС) and measurement (ТИ) groups held in its AFB blocks
// and hands the commands (ТУ) it decodes to the derived object. The object
// of devices/tm_granit.h fills the blocks from signals and writes the
// commands into signals; this unit knows neither.
//
// Frame, unescaped (n bytes):
//   0      02h, the start flag
//   1      echo byte: every reply repeats the request's
//   2      request: not examined; reply: 02h
//   3      station address
//   4      function in the high nibble (below)
//   5..n-4 data
//   n-3    CRC-16/KERMIT over bytes 1..n-4, low byte
//   n-2    its high byte
//   n-1    03h, the end flag
// On the line every 02h, 03h and 09h between the flags goes preceded by 09h.
//
// Requests (byte 4):
//   18h  all ТС groups pending            19h  all ТИ groups pending
//   11h  block 1 on    12h  block 1 off   13h  block 2 on    14h  block 2 off
//   0xh  receipt of the control point for AFB x
//   3xh  poll (МАГИСТРАЛЬ): the next pending group, or the no-data reply
// Command (16 bytes): 5-6 group code, 7 object code, 8-9 command check,
// 10-11 complements of 5-6, 12 complement of 7; each code is one bit set,
// pos(80h) = 1 ... pos(01h) = 8:
//   group  = (16 pos(b6) + pos(b5)) mod 256     object = pos(b7)
//   check  = (16 pos(~b9) + pos(~b8)) mod 256 == low nibble of byte 4
// Replies (bytes 4..):
//   command receipt    10 bytes  80h | AFB, group, object
//   ТС group           25 bytes  40h | AFB, 20h, the 16 bytes of the ТС block
//   ТИ group           25 bytes  40h | AFB, 60h | group, 16 bytes of the group
//   extended ТИ group  27 bytes  F0h | seq, 02h, 91h, AFB * 16 | group,
//                                the group's 8 values, 16-bit, low byte first
//   no data            10 bytes  91h, 00h, 00h
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_thread.h"

namespace qvCODE {

// CRC-16/KERMIT: reflected polynomial 8408h, initial value 0, no final
// XOR, four bits at a time through a 16-entry table. Stored low byte first.
uint16_t qvtm_granit_crc16(const uint8_t* data, int n);
// The code of a command byte: 1 for 80h, 2 for 40h ... 8 for 01h, 0 for a
// byte that has not exactly one bit set.
int qvtm_granit_pos(uint8_t code);
// The offset of the end flag in n received bytes, searched from offset 6:
// the first 03h after an even run of 09h (none included), so that an
// escaped 09h before an escaped 03h is data; -1 when none has come yet.
int qvtm_granit_find_end(const uint8_t* bytes, int n);
// Removes the escapes between the start flag and the end flag at offset
// end, in place: the length of the frame, both flags included.
int qvtm_granit_unescape(uint8_t* bytes, int end);
// Escapes the n-byte frame from into to, which holds 2n bytes: the length
// on the line.
int qvtm_granit_escape(const uint8_t* from, int n, uint8_t* to);

// The engine and the station's transmitted state. The derived configuration
// object is the engine (owned false: the carrier never deletes it), so one
// instance serves every opening of the line. The engine operations run on
// the port's carrier thread; the derived object's worker encodes values
// into the blocks. lock_ guards the blocks, the groups, their flags and
// cursors and ext_seq_; the areas, counters and the dump filter belong to
// the carrier thread. The configuration operations run on the loading
// thread before any of them.
class qvtm_granit : public qv_buf_parser {
public:
    static constexpr int k_in_size = 280;
    static constexpr int k_out_size = 290;

    // Register kinds.
    static constexpr int k_ts = 0;
    static constexpr int k_ti = 1;
    static constexpr int k_ti_ext = 2;

    // One transmitted group. flags: bits 0-1 the group number, then the
    // bits below.
    struct t_group {
        uint8_t afb;
        uint8_t flags;
        uint8_t next_index;  // the register index of the next register of the AFB
    };
    static constexpr uint8_t k_group_number = 0x03;
    static constexpr uint8_t k_extended = 0x04;
    static constexpr uint8_t k_pending = 0x08;  // must be sent
    static constexpr uint8_t k_sent = 0x10;     // sent, not acknowledged yet

    qvtm_granit();
    ~qvtm_granit() override;
    qvtm_granit(const qvtm_granit&) = delete;
    qvtm_granit& operator=(const qvtm_granit&) = delete;

    // ---- Configuration (the loading thread) ----

    // The station address and the log (not owned, may be null) with the
    // mode bits: 1 frame dumps, 2 decoded lines; errors whenever a log is
    // set.
    void configure(int kp, qv_log* log, int log_dd);
    // Gives the AFB number (0..15) a block of the kind: ТС 16 bytes (bytes
    // 0-7 00h, 8-15 FFh), ТИ 32 and extended ТИ 64 zero bytes. False when
    // the number has a block already.
    bool claim_block(int afb, int kind);
    // The register index for the next register of the AFB, its group entry
    // added when the AFB has none yet or its last group is full. It may lie
    // beyond register_limit (the caller refuses it then).
    int next_register(int afb, int kind);
    // 64 for ТС, 32 for ТИ.
    static int register_limit(int kind);
    // Both cursors to the first group.
    void reset_cursors();

    // ---- The derived object's worker (under lock_) ----

    // Writes the value into the register of the AFB's block and makes its
    // group pending: ТС a bit and its complement, non-zero being on; ТИ one
    // byte, 0..255; extended ТИ a signed 16-bit value. Measurements are
    // truncated towards zero and saturate, NaN giving 0. The value as sent
    // (1.0 or 0.0 for ТС).
    double encode(int afb, int index, int kind, double value);

    // ---- Engine (the carrier thread) ----

    uint8_t* in_buffer() override { return in_ + in_len_; }
    int in_free() override { return k_in_size - in_len_; }
    // One request at a time; bytes after its end flag wait for the next
    // call. -2 for a silent tick and for bytes without the start flag, -1
    // otherwise; never 0, so the line stays open whatever comes.
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_len_; }
    void out_consumed() override { out_len_ = 0; }
    qv_log* log() override { return log_; }
    // ms per byte: 15000 / baud + 1 for baud > 0; 20 until a speed comes.
    void set_speed(int baud) override;
    // The reply's time on the line, 100 ms without one.
    int wait_ms() override { return wait_ms_; }
    bool owned() override { return false; }
    // The line is gone: not OK.
    void on_close() override { report_ok(false); }

    // ---- State for tests and diagnostics ----

    int char_ms() const { return char_ms_; }
    int idle_limit() const { return idle_limit_; }
    int buffered() const { return in_len_; }
    // Copies under lock_.
    std::vector<t_group> ts_groups();
    std::vector<t_group> ti_groups();
    int ts_cursor();
    int ti_cursor();
    // The AFB's block (its kind's size), empty when it has none.
    std::vector<uint8_t> block(int afb);

protected:
    // A command from a sound frame (block 1 or 2, group, object, on or
    // off), called under lock_: the AFB (0..15) its receipt reports, or -1
    // when the station has no such command (no receipt then).
    virtual int execute(int block, int group, int object, bool on) = 0;
    // The station's availability: true on every reception, false when the
    // line has been silent for idle_limit ticks and when it closes.
    virtual void report_ok(bool ok) = 0;

    tm_rmutex lock_;

private:
    // The frame that begins the input area, when its end flag is there.
    int take_frame();
    void handle(const uint8_t* frame, int n);
    void handle_command(const uint8_t* frame, int n);
    void handle_receipt(int afb);
    void handle_poll();
    bool send_ts(t_group& g);
    bool send_ti(t_group& g);
    // Moves the cursor to the pending group it serves next; false when no
    // group of the list is pending.
    static bool advance(std::vector<t_group>& list, size_t& cursor);
    t_group* find_group(std::vector<t_group>& list, int afb, int group);
    // A reply of n bytes with its head filled in; the caller writes bytes
    // 4 to n-4, finish_reply adds the CRC and the end flag and escapes it
    // into the output area.
    uint8_t* begin_reply(int n);
    void finish_reply();

    // ---- Log lines; each only when the filter lets its kind pass ----
    void dump(int direction, const uint8_t* bytes, int n);
    bool decoded_on();
    void linef(int direction, const char* format, ...) QV_PRINTF_FORMAT(3, 4);
    void line(int direction, const std::string& text);
    void error(int level, const std::string& text);

    int kp_ = 0;
    int wait_ms_ = 100;
    int char_ms_ = 20;
    int idle_limit_ = 100;
    int idle_left_ = 0;
    qv_log* log_ = nullptr;
    int out_len_ = 0;
    int in_len_ = 0;
    qv_log_filter dump_;
    uint8_t in_[k_in_size] = {};
    uint8_t out_[k_out_size] = {};
    uint8_t reply_[32] = {};
    int reply_len_ = 0;
    uint8_t echo_ = 0;
    std::unique_ptr<uint8_t[]> blocks_[16];
    int kinds_[16] = {};
    std::vector<t_group> ts_groups_;
    std::vector<t_group> ti_groups_;
    size_t ts_cursor_ = 0;
    size_t ti_cursor_ = 0;
    uint8_t ext_seq_ = 0;
};

}  // namespace qvCODE
