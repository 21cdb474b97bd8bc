#include "qv/qv_buf.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "qv/qv_time.h"

namespace qvCODE {

bool qv_buf_parser::set_buffers(uint8_t*, int, uint8_t*, int) {
    return false;
}
void qv_buf_parser::set_speed(int) {}
void qv_buf_parser::set_flags(int) {}
void qv_buf_parser::set_poll_token(int) {}
bool qv_buf_parser::restore_work_info(t_work_info*) {
    return true;
}

int qv_WaitFlag(tm_rmutex* mutex, unsigned char* flag, int seconds, int step_ms) {
    if (seconds <= 0) return 0;
    const long long start = qv_MonotonicNs();
    const long long limit = static_cast<long long>(seconds) * 1000000000LL;
    // The steps are real sleeps, the limit is the process clock's: on a moved
    // clock the wait ends when the clock is moved past it, and a stop is
    // still seen within a step whatever the clock does meanwhile.
    const useconds_t step = static_cast<useconds_t>(std::max(step_ms, 1)) * 1000;
    for (;;) {
        usleep(step);
        if (qv_MonotonicNs() - start > limit) return 0;
        tm_rlock l(mutex);
        if (*flag) return *flag;
    }
}

// ---- One pass of a carrier ----

qv_pass qv_CarrierPass(qv_buf_parser& engine, i_carrier_line& line, qv_carrier_rule& rule) {
    // Below 1 ms the carrier still waits 1 ms, so a full input never spins.
    const int w = std::max(engine.wait_ms(), 1);
    const int ready = line.wait_input(w);
    if (ready == i_carrier_line::k_end) return qv_pass::ended;
    if (ready == i_carrier_line::k_again) return qv_pass::again;
    int n = 0;
    if (ready > 0) {
        const int room = engine.in_free();
        if (room < 1) {
            qv_SleepMs(w);
        } else {
            n = line.read_input(engine.in_buffer(), room);
            if (n == i_carrier_line::k_end) return qv_pass::ended;
            if (n == i_carrier_line::k_again) return qv_pass::again;
        }
    }
    if (!line.admit(n)) return qv_pass::again;
    const int result = engine.process(n);
    const int size = engine.out_size();
    if (size > 0) {
        const bool sent = line.send_output(engine.out_buffer(), size);
        engine.out_consumed();
        if (!sent) return qv_pass::ended;
    }
    return rule.take(result) ? qv_pass::done : qv_pass::ended;
}

// ---- qv_buf_parser_dyn ----

qv_buf_parser_dyn::qv_buf_parser_dyn(int in_size)
    : in_(new uint8_t[std::max(in_size, 0) + 1]), in_size_(std::max(in_size, 0)) {}

qv_buf_parser_dyn::~qv_buf_parser_dyn() {
    delete[] in_;
    delete[] out_;
}

int qv_buf_parser_dyn::process(int) {
    return 0;
}

void qv_buf_parser_dyn::out_consumed() {
    delete[] out_;
    out_ = nullptr;
    out_size_ = 0;
}

uint8_t* qv_buf_parser_dyn::alloc_output(int size) {
    out_consumed();
    if (size < 1) return nullptr;
    out_ = new uint8_t[size];
    out_size_ = size;
    return out_;
}

// ---- qv_buf_passive ----

namespace {

void delete_owned(std::vector<qv_buf_parser*>& children) {
    for (qv_buf_parser* c : children) {
        if (c && c->owned()) delete c;
    }
    children.clear();
}

}  // namespace

qv_buf_passive::qv_buf_passive(int buffer_size, const std::vector<qv_buf_parser*>& children)
    : in_size_(std::max(buffer_size - 10, 1)), free_(in_size_), in_(in_size_ + 1), children_(children) {}

qv_buf_passive::~qv_buf_passive() {
    delete_owned(children_);
}

int qv_buf_passive::process(int n) {
    out_size_ = 0;
    wait_ = 0;
    free_ = in_size_;
    size_t silent = 0;
    int result = 0;
    // Only children that answered contribute output: the merged area is
    // sized by them alone.
    std::vector<qv_buf_parser*> answered;
    answered.reserve(children_.size());
    for (qv_buf_parser* c : children_) {
        const int len = std::min(n, c->in_free());
        if (len > 0) std::memcpy(c->in_buffer(), in_.data(), static_cast<size_t>(len));
        const int r = c->process(len);
        if (r == 0) {
            ++silent;
            if (c->out_size() > 0) c->out_consumed();
            continue;
        }
        result = r;
        answered.push_back(c);
        if (c->out_size() > 0) out_size_ += c->out_size();
        free_ = std::min(free_, c->in_free());
        wait_ = std::max(wait_, c->wait_ms());
    }
    if (silent >= children_.size()) {
        out_size_ = 0;
        return 0;
    }
    if (out_size_ <= 0) {
        out_size_ = 0;
        return result;
    }
    out_.assign(static_cast<size_t>(out_size_), 0);
    size_t at = 0;
    for (qv_buf_parser* c : answered) {
        const int size = c->out_size();
        if (size <= 0) continue;
        std::memcpy(out_.data() + at, c->out_buffer(), static_cast<size_t>(size));
        at += static_cast<size_t>(size);
        c->out_consumed();
    }
    return result;
}

void qv_buf_passive::out_consumed() {
    out_.clear();
    out_.shrink_to_fit();
    out_size_ = 0;
}

// ---- qv_buf_active ----

qv_buf_active::qv_buf_active(const std::vector<qv_buf_parser*>& children, int period_ms, int pause_ms)
    : children_(children), period_ns_(static_cast<long long>(period_ms) * 1000000LL), pause_ms_(pause_ms) {
    if (period_ns_ != 0) cycle_start_ns_ = now();
}

qv_buf_active::~qv_buf_active() {
    delete_owned(children_);
}

uint8_t* qv_buf_active::in_buffer() {
    return current() ? current()->in_buffer() : nullptr;
}
int qv_buf_active::in_free() {
    return current() ? current()->in_free() : 0;
}
uint8_t* qv_buf_active::out_buffer() {
    return current() ? current()->out_buffer() : nullptr;
}
int qv_buf_active::out_size() {
    return current() ? current()->out_size() : 0;
}

void qv_buf_active::out_consumed() {
    if (current()) current()->out_consumed();
}

void qv_buf_active::on_close() {
    for (qv_buf_parser* c : children_) c->on_close();
}

int qv_buf_active::wait_ms() {
    if (pending_wait_ns_ > 0) {
        const int ms = static_cast<int>(pending_wait_ns_ / 1000000LL);
        pending_wait_ns_ = 0;
        return ms;
    }
    return current() ? current()->wait_ms() : 0;
}

int qv_buf_active::process(int n) {
    qv_buf_parser* c = current();
    if (!c) return 0;
    int result = -2;
    if (c->poll_rank() >= token_) {
        c->set_poll_token(token_);
        const int r = c->process(n);
        token_ = c->poll_token();
        if (r == -1) {
            // Mid-exchange: the carrier sends this child's request and brings
            // the reply back to it.
            if (pause_ms_ != 0 && c->out_size() != 0) qv_SleepMs(pause_ms_);
            return -1;
        }
        if (r == 0) {
            ++failed_;
            result = -1;
        } else {
            result = r;
        }
    }
    if (++cursor_ < children_.size()) {
        pending_wait_ns_ = 1;
        return result;
    }
    cursor_ = 0;
    if (failed_ > 0 && failed_ >= static_cast<int>(children_.size())) ++failed_cycles_;
    failed_ = 0;
    if (period_ns_ != 0) {
        const long long t = now();
        const long long remaining = period_ns_ - (t - cycle_start_ns_);
        if (remaining > 0) {
            pending_wait_ns_ = remaining;
            cycle_start_ns_ = t + remaining;
        } else {
            pending_wait_ns_ = 1;
            cycle_start_ns_ = t;
        }
    }
    return failed_cycles_ > 3 ? 0 : result;
}

// ---- qv_buf_listen ----

qv_buf_listen::qv_buf_listen(const std::vector<qv_buf_parser*>& children, int silence_ms)
    : qv_buf_active(children, silence_ms, 0) {}

int qv_buf_listen::process(int n) {
    cursor_ = 0;
    if (period_ns_ != 0) {
        const long long t = now();
        if (n > 0)
            cycle_start_ns_ = t;
        else if (t - cycle_start_ns_ > period_ns_)
            return 0;
    }
    size_t silent = 0;
    int result = 0;
    for (qv_buf_parser* c : children_) {
        const int r = c->process(n);
        if (r == 0)
            ++silent;
        else
            result = r;
        if (c->out_size() > 0) c->out_consumed();
    }
    if (children_.empty() || silent >= children_.size()) return 0;
    return result;
}

}  // namespace qvCODE
