// A protocol part for the tests of the I/O module set: test module types
// ("testModTS", "testModTU", "testModTI") on a test line ("testLine") and in
// a test module set ("testMods"). Each module holds an engine that stores its
// device's answers into the module as the DCON engine does (a status word
// whose set bits are active inputs, the outputs read back, up to ten
// numbers) and calls the module's operations in that engine's order; a
// carrier drives the engine as a port's carrier thread does.
//
// The wire is the tests' own: a request "?" (for command modules "?" and the
// desired outputs in hexadecimal) and a carriage return; an answer of
// hexadecimal digits or of signed numbers and a carriage return.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/tm_registry.h"
#include "modbus/tm_mod_reg.h"
#include "modbus/tm_mod_slot.h"
#include "qv/qv_buf.h"

namespace mod_test {

// The line that the test modules sit on, in place of a port.
class test_line : public tm_ref {
public:
    explicit test_line(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "testLine"; }
};

// A module set that polls nothing.
class test_mods : public tm_mods {
public:
    explicit test_mods(tm_ref* parent) : tm_mods(parent) {}
    std::string tag() const override { return "testMods"; }
    void start() override {}
};

// The engine of one module: state 3 after the buffers came (start-up next),
// 1 before a cycle, 0 while an answer is awaited. Owned by its module.
class engine : public qvCODE::qv_buf_parser {
public:
    explicit engine(tm_mod_slot& module) : module_(module) {}

    uint8_t* in_buffer() override { return in_ + got_; }
    int in_free() override { return in_size_ - got_; }
    int process(int n) override {
        if (state_ == 3) {
            // No start-up exchange: the module is reset and published, as at
            // the end of a start-up sequence.
            module_.reset_state();
            module_.startup_next();
            module_.publish();
            state_ = 1;
            return -2;
        }
        if (state_ == 1) {
            module_.begin_cycle();
            module_.poll_next();
            request_ = request();
            got_ = 0;
            state_ = 0;
            return -1;
        }
        const int total = got_ + n;
        if (n > 0 && in_[total - 1] != '\r') {
            got_ = total;
            return total < in_size_ ? -1 : -2;
        }
        state_ = 1;
        got_ = 0;
        if (total < 1) {
            module_.poll_failed();
            return module_.is_ok() ? -2 : 0;
        }
        in_[total - 1] = 0;
        store(reinterpret_cast<const char*>(in_));
        module_.poll_ok();
        module_.publish();
        return -2;
    }
    uint8_t* out_buffer() override { return reinterpret_cast<uint8_t*>(&request_[0]); }
    int out_size() override { return static_cast<int>(request_.size()); }
    void out_consumed() override { request_.clear(); }
    bool set_buffers(uint8_t* in, int in_size, uint8_t*, int) override {
        in_ = in;
        in_size_ = in_size;
        got_ = 0;
        state_ = 3;
        return true;
    }
    int wait_ms() override { return 100; }
    bool owned() override { return false; }
    void on_close() override { module_.line_closed(); }

    // The request of a cycle and what the answer stores; set by the module.
    std::function<std::string()> request;
    std::function<void(const char*)> store;

private:
    tm_mod_slot& module_;
    uint8_t* in_ = nullptr;
    int in_size_ = 0;
    int got_ = 0;
    int state_ = 3;
    std::string request_;
};

class mod_ts : public tm_mod_ts {
public:
    explicit mod_ts(tm_ref* parent) : tm_mod_ts(parent), line(*this) {
        line.request = [] { return std::string("?\r"); };
        line.store = [this](const char* answer) {
            raw = static_cast<uint32_t>(std::strtoul(answer, nullptr, 16));
        };
    }
    std::string tag() const override { return "testModTS"; }
    void run_startup() override {}
    void run_poll() override {}
    // The device reports an active input as a set bit.
    void detect_changes() override {
        raw = ~raw;
        tm_mod_ts::detect_changes();
    }
    engine line;
};

class mod_tu : public tm_mod_tu {
public:
    explicit mod_tu(tm_ref* parent) : tm_mod_tu(parent), line(*this) {
        line.request = [this] {
            char text[16];
            std::snprintf(text, sizeof text, "?%X\r", desired);
            return std::string(text);
        };
        line.store = [this](const char* answer) {
            rb = static_cast<uint32_t>(std::strtoul(answer, nullptr, 16));
        };
    }
    std::string tag() const override { return "testModTU"; }
    void run_startup() override {}
    void run_poll() override {}
    engine line;
};

class mod_ti : public tm_mod_ti {
public:
    explicit mod_ti(tm_ref* parent) : tm_mod_ti(parent), line(*this) {
        line.request = [] { return std::string("?\r"); };
        line.store = [this](const char* answer) {
            const char* at = answer;
            for (int i = 0; i < channels && *at; ++i) {
                char* end = nullptr;
                values[i] = std::strtod(at, &end);
                if (end == at) break;
                at = end;
            }
        };
    }
    std::string tag() const override { return "testModTI"; }
    void run_startup() override {}
    void run_poll() override {}
    engine line;
};

inline const tm_type_registrar test_types({{"testLine", tm_creator<test_line>},
                                           {"testMods", tm_creator<test_mods>},
                                           {"testModTS", tm_creator<mod_ts>},
                                           {"testModTU", tm_creator<mod_tu>},
                                           {"testModTI", tm_creator<mod_ti>}});

// A device: what it answers to a request; "" stays silent.
typedef std::function<std::string(const std::string& request)> device;

// Output modules that take the written word and answer it back.
inline device echo_outputs() {
    return [](const std::string& request) {
        const unsigned long word = std::strtoul(request.c_str() + 1, nullptr, 16);
        char text[16];
        std::snprintf(text, sizeof text, "%lX\r", word);
        return std::string(text);
    };
}

// Drives one engine as a serial port's carrier thread does: the port's
// buffers when the line opens, one process call per pass with what arrived,
// what the engine sends recorded, on_close when the line closes.
class carrier {
public:
    explicit carrier(engine& e) : e_(e) {}

    // The line opens; the start-up pass.
    int open() {
        e_.set_buffers(in_, sizeof in_, out_, sizeof out_);
        return pass(0);
    }
    // One poll cycle: the pass that sends the request, then the device's
    // answer, or the wait running out when it stays silent.
    int cycle(const device& d) {
        pass(0);
        const std::string answer = d(sent.empty() ? std::string() : sent.back());
        if (answer.empty()) return pass(0);
        const int n = std::min(static_cast<int>(answer.size()), e_.in_free());
        std::memcpy(e_.in_buffer(), answer.data(), static_cast<size_t>(n));
        return pass(n);
    }
    int cycle(const std::string& answer) {
        return cycle([&answer](const std::string&) { return answer; });
    }
    int silent() { return cycle(std::string()); }
    void close() { e_.on_close(); }

    // Every request sent, in order.
    std::vector<std::string> sent;

private:
    int pass(int n) {
        const int r = e_.process(n);
        if (e_.out_size() > 0)
            sent.emplace_back(reinterpret_cast<const char*>(e_.out_buffer()), e_.out_size());
        e_.out_consumed();
        return r;
    }

    engine& e_;
    uint8_t in_[128] = {};
    uint8_t out_[32] = {};
};

}  // namespace mod_test
