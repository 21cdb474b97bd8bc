// A scripted protocol engine for the container and transport tests: it
// returns the results of its script (the last one repeats), answers each pass
// with what its reply function gives, and records every call in a probe that
// the test thread reads under the probe's lock.
#pragma once

#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qv/qv_buf.h"

namespace tm_test {

// What the engines of one test did; shared by every engine of a factory.
struct engine_probe {
    std::mutex m;
    std::condition_variable cv;
    int created = 0;
    int processed = 0;  // process calls
    int ticks = 0;      // process(0) calls
    int closed = 0;     // on_close calls
    int outputs = 0;    // passes that left output
    int consumed = 0;   // out_consumed calls
    int restored = 0;   // restore_work_info calls
    int restored_value = -1;
    std::vector<std::string> peers;  // the peer texts create was given
    std::string thread_name;         // of the thread that called process first
    std::string received;            // every byte received

    // Waits until pred (called under the lock) holds; false after timeout_ms.
    bool wait(const std::function<bool()>& pred, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(timeout_ms), pred);
    }
    template <class F>
    auto read(F f) {
        std::lock_guard<std::mutex> l(m);
        return f();
    }
};

// The saved state of a fake engine.
struct fake_work_info : qvCODE::qv_buf_parser::t_work_info {
    explicit fake_work_info(int v) : value(v) { kind = 7; }
    int value;
};

class fake_engine : public qvCODE::qv_buf_parser {
public:
    // reply(pass, received bytes): what to send after that pass (pass counts
    // from 1).
    typedef std::function<std::string(int pass, const std::string& in)> reply_fn;

    fake_engine(engine_probe* probe, std::vector<int> script, reply_fn reply = nullptr)
        : probe_(probe), script_(std::move(script)), reply_(std::move(reply)) {}

    std::string name_text;
    qvCODE::qv_log* log_ptr = nullptr;
    int wait = 10;
    int room = 256;  // in_free
    bool own = true;
    int save_value = -1;  // >= 0: save_work_info gives this value
    bool accept_restore = true;
    // Active-container knobs.
    int rank = 0;
    int token_out = 0;
    int token_in = -1;
    std::vector<std::string>* journal = nullptr;  // name_text of each process call

    uint8_t* in_buffer() override { return in_; }
    int in_free() override { return room; }
    int process(int n) override {
        std::string got(reinterpret_cast<const char*>(in_), n > 0 ? static_cast<size_t>(n) : 0);
        {
            std::lock_guard<std::mutex> l(probe_->m);
            ++probe_->processed;
            if (n == 0) ++probe_->ticks;
            probe_->received += got;
            if (probe_->thread_name.empty()) {
                char name[17] = {0};
                prctl(PR_GET_NAME, name, 0, 0, 0);
                probe_->thread_name = name;
            }
        }
        ++own_passes_;
        if (journal) journal->push_back(name_text);
        if (reply_) out_ = reply_(own_passes_, got);
        if (!out_.empty()) {
            std::lock_guard<std::mutex> l(probe_->m);
            ++probe_->outputs;
        }
        probe_->cv.notify_all();
        const size_t i = static_cast<size_t>(own_passes_ - 1);
        return script_.empty() ? -1 : script_[std::min(i, script_.size() - 1)];
    }
    uint8_t* out_buffer() override { return reinterpret_cast<uint8_t*>(&out_[0]); }
    int out_size() override { return static_cast<int>(out_.size()); }
    void out_consumed() override {
        out_.clear();
        std::lock_guard<std::mutex> l(probe_->m);
        ++probe_->consumed;
    }
    qvCODE::qv_log* log() override { return log_ptr; }
    std::string name() override { return name_text; }
    int wait_ms() override { return wait; }
    bool owned() override { return own; }
    void on_close() override {
        {
            std::lock_guard<std::mutex> l(probe_->m);
            ++probe_->closed;
        }
        probe_->cv.notify_all();
    }
    void set_poll_token(int token) override { token_in = token; }
    int poll_token() override { return token_out; }
    int poll_rank() override { return rank; }
    t_work_info* save_work_info() override {
        return save_value >= 0 ? new fake_work_info(save_value) : nullptr;
    }
    bool restore_work_info(t_work_info* info) override {
        std::lock_guard<std::mutex> l(probe_->m);
        ++probe_->restored;
        if (auto* f = dynamic_cast<fake_work_info*>(info)) probe_->restored_value = f->value;
        return accept_restore;
    }

    // Sets the output directly (container tests).
    void set_output(const std::string& bytes) { out_ = bytes; }
    int passes() const { return own_passes_; }
    const uint8_t* input() const { return in_; }

private:
    engine_probe* probe_;
    std::vector<int> script_;
    reply_fn reply_;
    std::string out_ = std::string();
    uint8_t in_[70000] = {0};
    int own_passes_ = 0;
};

}  // namespace tm_test
