// The protocol-engine framework. Every protocol is an engine (qv_buf_parser):
// it owns an input and an output area, is told how many bytes arrived or that
// time passed, and says what to send and how long it will wait. Engines never
// touch sockets, serial ports or clocks themselves; carriers (the TCP and
// serial transports) do the I/O, and the containers here drive several engines
// on one line for the ports. Factories make one engine per link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/qv_thread.h"
#include "qv/qv_time.h"

namespace qvCODE {

class qv_log;

// One protocol engine on one link. Called only from its carrier's thread, so
// it needs no lock for the calling protocol:
//  - each pass the carrier waits up to wait_ms (below 1: 1 ms) for input,
//    reads at most in_free bytes into in_buffer and calls process(n), or
//    process(0) when nothing came in time;
//  - after every process it sends out_size bytes of out_buffer when positive
//    and then calls out_consumed once, whether or not sending worked;
//  - when the link ends it calls on_close once and deletes the engine when
//    owned() answered true at the start.
// Results of process: 0 ends the link, -1 continues, -2 keeps the previous
// pass's result, n > 0 continues (a TCP connection counts it down over later
// -2 passes and ends at 0; a serial port keeps it).
class qv_buf_parser {
public:
    // State an engine leaves with a TCP connection parked in the connection
    // cache; engines derive their own. Whoever holds one deletes it.
    struct t_work_info {
        virtual ~t_work_info() = default;
        int kind = 0;  // which engine's record this is
    };

    virtual ~qv_buf_parser() = default;

    virtual uint8_t* in_buffer() = 0;
    // Bytes that may be written at in_buffer now; below 1 the carrier only
    // waits and ticks.
    virtual int in_free() = 0;
    // n > 0 bytes were written at in_buffer; 0 is a timer tick. See above.
    virtual int process(int n) = 0;
    virtual uint8_t* out_buffer() = 0;
    // Bytes to send, 0 for none. The output stays valid until out_consumed.
    virtual int out_size() = 0;
    virtual void out_consumed() = 0;
    // Log for messages and traffic dumps; null: none.
    virtual qv_log* log() { return nullptr; }
    // Prefix of the carrier's messages and thread name.
    virtual std::string name() { return std::string(); }
    // Offers the port's shared areas; false: the engine keeps its own.
    virtual bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size);
    virtual void set_speed(int baud);
    // Longest wait before the next process call, ms.
    virtual int wait_ms() = 0;
    // True: whoever drives the engine deletes it when done.
    virtual bool owned() { return true; }
    virtual void on_close() {}
    virtual void set_flags(int flags);
    virtual void set_poll_token(int token);
    virtual int poll_token() { return 0; }
    virtual int poll_rank() { return 0; }
    // Whether the protocol's link is established; asked by owners, never by
    // carriers.
    virtual bool link_ok() { return true; }
    // Saved state for a parked connection, owned by the caller; null: none.
    virtual t_work_info* save_work_info() { return nullptr; }
    // State saved by an earlier engine on the same connection (never null
    // here; the caller keeps and deletes it); false: the carrier closes the
    // connection.
    virtual bool restore_work_info(t_work_info* info);
};

// Makes one engine per link. Factories are parts of long-lived configuration
// objects and are never deleted through this interface. Called from carrier
// threads.
class qv_buf_parser_factory {
public:
    // A new engine for a link, or null when none is available now. context is
    // what the carrier was configured with; peer is the remote IPv4 address of
    // an accepted connection, a client's address list, or a device path.
    virtual qv_buf_parser* create(void* context, const std::string& peer) = 0;
    // Log for the carrier's own messages; null: none.
    virtual qv_log* log() { return nullptr; }
    virtual std::string name() { return std::string(); }

protected:
    ~qv_buf_parser_factory() = default;
};

// A line lock that carriers ask before every I/O step (channels implement it).
class qv_buff_lock {
public:
    // Non-zero: the line must stay idle.
    virtual int is_locked() = 0;
    // Appended to thread names and log prefixes.
    virtual std::string lock_text() = 0;

protected:
    ~qv_buff_lock() = default;
};

// ---- One pass of a carrier ----

// The result rule of a carrier, kept across the passes of one link (a fresh
// one per link). serial: the last result other than -2 stays in force, and 0
// ends the link. tcp: -2 takes the previous pass's value (-1 before the
// first), 0 ends the link, and a positive value counts down by one at every
// pass, so that later -2 passes end the link when it reaches 0.
class qv_carrier_rule {
public:
    enum kind { serial, tcp };
    explicit qv_carrier_rule(kind k) : kind_(k) {}

    // Takes the result of this pass's process; false when the link ends.
    bool take(int result) {
        if (kind_ == serial) {
            if (result != -2) kept_ = result;
            return kept_ != 0;
        }
        if (result == -2) result = kept_;
        if (result == 0) return false;
        kept_ = result > 0 ? result - 1 : result;
        return true;
    }

private:
    kind kind_;
    int kept_ = -1;
};

// The I/O of one link as the carrier pass sees it; implemented by each
// carrier over its socket, port or files, on the carrier's thread. Each
// operation writes its own log lines and traffic dumps.
class i_carrier_line {
public:
    // Results of wait_input and read_input besides a count.
    enum { k_end = -1, k_again = -2 };

    // Waits at most ms (>= 1) for received bytes: 1 when some are there, 0
    // when none came, k_end when the link ends, k_again to begin the next
    // pass without calling the engine.
    virtual int wait_input(int ms) = 0;
    // Reads at most room (>= 1) bytes into dst: the count read; 0 when none
    // could be read after all (the engine is called with 0); k_end or
    // k_again as above.
    virtual int read_input(uint8_t* dst, int room) = 0;
    // Whether the n bytes read (0: none) go to the engine in this pass;
    // false begins the next pass without calling it.
    virtual bool admit(int) { return true; }
    // Sends size > 0 bytes; false ends the link.
    virtual bool send_output(const uint8_t* data, int size) = 0;

protected:
    ~i_carrier_line() = default;
};

// What became of one carrier pass.
enum class qv_pass { ended, done, again };

// One pass of the calling protocol above: wait up to the engine's wait_ms
// (below 1: 1 ms) for input; read at most in_free bytes into in_buffer, or
// with in_free below 1 sleep wait_ms and tick; admit; process; send the
// output and call out_consumed once whatever the send did; apply the rule.
// ended: the link ends (the caller calls on_close); again: the engine was not
// called.
qv_pass qv_CarrierPass(qv_buf_parser& engine, i_carrier_line& line, qv_carrier_rule& rule);

// A stoppable wait: 0 at once when seconds <= 0; otherwise sleeps step_ms at a
// time and after each sleep returns 0 once more than the seconds have passed
// (the process clock's qv_MonotonicNs), else the flag's value read under mutex
// when non-zero. The steps are real sleeps even on a moved clock.
int qv_WaitFlag(tm_rmutex* mutex, unsigned char* flag, int seconds, int step_ms);

// Engine base with heap areas: an input area of in_size (+1) bytes that every
// call consumes whole, and one freshly allocated output area per answer,
// freed by out_consumed. process returns 0 and wait_ms 0 unless overridden.
class qv_buf_parser_dyn : public qv_buf_parser {
public:
    explicit qv_buf_parser_dyn(int in_size);
    ~qv_buf_parser_dyn() override;
    qv_buf_parser_dyn(const qv_buf_parser_dyn&) = delete;
    qv_buf_parser_dyn& operator=(const qv_buf_parser_dyn&) = delete;

    uint8_t* in_buffer() override { return in_; }
    int in_free() override { return in_size_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_size_; }
    void out_consumed() override;
    int wait_ms() override { return 0; }

protected:
    // Frees the previous output and allocates size bytes for the next answer
    // (null and size 0 when size < 1); the engine fills what it returns.
    uint8_t* alloc_output(int size);

    uint8_t* in_;
    int in_size_;
    uint8_t* out_ = nullptr;
    int out_size_ = 0;
};

// One line, several engines that answer whoever speaks (passive ports): each
// block goes to every child (at most its in_free bytes), the answers are
// merged in child order, the wait is the longest child wait. Owns the
// children that answer owned() with true. on_close is not passed on.
class qv_buf_passive : public qv_buf_parser {
public:
    // The input holds buffer_size - 10 bytes (at least 1).
    qv_buf_passive(int buffer_size, const std::vector<qv_buf_parser*>& children);
    ~qv_buf_passive() override;
    qv_buf_passive(const qv_buf_passive&) = delete;
    qv_buf_passive& operator=(const qv_buf_passive&) = delete;

    uint8_t* in_buffer() override { return in_.data(); }
    int in_free() override { return free_; }
    // 0 when every child returned 0 (their output is then dropped), else the
    // last child result other than 0.
    int process(int n) override;
    uint8_t* out_buffer() override { return out_.data(); }
    int out_size() override { return out_size_; }
    void out_consumed() override;
    int wait_ms() override { return wait_; }

private:
    int in_size_;
    int free_;
    int wait_ = 0;
    std::vector<uint8_t> in_;
    int out_size_ = 0;
    std::vector<uint8_t> out_;
    std::vector<qv_buf_parser*> children_;
};

// One line, the gateway polls several engines in turn (active ports). The
// I/O accessors are those of the child under the cursor; on_close goes to
// every child. A child's -1 keeps it current (after the pause when it has
// output); anything else moves to the next child at once. At the end of a
// cycle the wait is what is left of the period. A child's 0 counts as a
// failure; after the fourth cycle in which every child failed (counted over
// the container's life) process returns 0. Children skip themselves by a
// poll_rank below the token the previous child left. Owns the children that
// answer owned() with true.
class qv_buf_active : public qv_buf_parser {
public:
    // period_ms 0: no cycle period. pause_ms: sleep before a child's output.
    // Time is the process clock's (qv_MonotonicNs, qv_SleepMs).
    qv_buf_active(const std::vector<qv_buf_parser*>& children, int period_ms, int pause_ms);
    ~qv_buf_active() override;
    qv_buf_active(const qv_buf_active&) = delete;
    qv_buf_active& operator=(const qv_buf_active&) = delete;

    uint8_t* in_buffer() override;
    int in_free() override;
    // 0 also for a container without children.
    int process(int n) override;
    uint8_t* out_buffer() override;
    int out_size() override;
    void out_consumed() override;
    // The pending wait in whole ms (then cleared) when one is set, else the
    // current child's wait.
    int wait_ms() override;
    void on_close() override;

protected:
    qv_buf_parser* current() const { return children_.empty() ? nullptr : children_[cursor_]; }
    static long long now() { return qv_MonotonicNs(); }

    size_t cursor_ = 0;
    std::vector<qv_buf_parser*> children_;
    long long period_ns_;  // 0: none; the silence limit of qv_buf_listen
    long long pending_wait_ns_ = 0;
    int failed_ = 0;                // children that failed in this cycle
    int failed_cycles_ = 0;         // cycles in which every child failed
    long long cycle_start_ns_ = 0;  // qv_buf_listen: time of the last block
    int pause_ms_;
    int token_ = 0;
};

// One line, several engines that only listen (listening ports); they work in
// the port's shared input area, so each block reaches every child. Outputs
// are dropped: a listener never transmits. With a silence limit, the first
// tick more than that long after the last block ends the link.
class qv_buf_listen : public qv_buf_active {
public:
    qv_buf_listen(const std::vector<qv_buf_parser*>& children, int silence_ms);
    // 0 when every child returned 0 or the line was silent too long.
    int process(int n) override;
};

}  // namespace qvCODE
