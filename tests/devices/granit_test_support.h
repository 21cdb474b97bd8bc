// Helpers of the Granit tests and fuzz harness (header-only, so that the
// harness needs no test library): requests of a control point framed
// independently of the engine (a bitwise CRC), a station on the engine that
// records what it hands over, and a clock on which the station's worker
// makes one pass per step of the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/qvtm_granit.h"
#include "tests/support/tm_test_clock.h"

namespace granit_test {

// CRC-16/KERMIT bit by bit: reflected polynomial 8408h, initial value 0.
inline uint16_t crc_bitwise(const uint8_t* p, size_t n) {
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return static_cast<uint16_t>(crc);
}

// 02h, the body (bytes 1 on) and its CRC escaped, 03h.
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> raw = body;
    const uint16_t crc = crc_bitwise(body.data(), body.size());
    raw.push_back(static_cast<uint8_t>(crc));
    raw.push_back(static_cast<uint8_t>(crc >> 8));
    std::vector<uint8_t> out{0x02};
    for (uint8_t b : raw) {
        if (b == 0x02 || b == 0x03 || b == 0x09) out.push_back(0x09);
        out.push_back(b);
    }
    out.push_back(0x03);
    return out;
}

constexpr uint8_t k_kp = 5;
constexpr uint8_t k_echo = 0x21;

// A request of the function with its data to the station.
inline std::vector<uint8_t> request(uint8_t function, const std::vector<uint8_t>& data = {},
                                    uint8_t kp = k_kp, uint8_t echo = k_echo) {
    std::vector<uint8_t> body{echo, 0x00, kp, function};
    body.insert(body.end(), data.begin(), data.end());
    return frame(body);
}
inline std::vector<uint8_t> poll(uint8_t echo = k_echo) {
    return request(0x30, {}, k_kp, echo);
}
inline std::vector<uint8_t> receipt(int afb) {
    return request(static_cast<uint8_t>(afb & 0x0F));
}

// The one-bit code of a position: 1 -> 80h ... 8 -> 01h, 0 -> 00h.
inline uint8_t code(int pos) {
    return pos >= 1 && pos <= 8 ? static_cast<uint8_t>(0x80 >> (pos - 1)) : 0x00;
}
// The fields of a command frame, bytes 5 to 12, as a control point sends
// them.
struct command_fields {
    uint8_t group_low;   // byte 5
    uint8_t group_high;  // byte 6
    uint8_t object;      // byte 7
};
inline command_fields fields(int group, int object) {
    return {code(group % 16), code(group / 16), code(object)};
}
// A command of block 1 or 2, on or off, with the given fields.
inline std::vector<uint8_t> command(int block, bool on, const command_fields& f) {
    const uint8_t function = static_cast<uint8_t>(block == 1 ? (on ? 0x11 : 0x12) : (on ? 0x13 : 0x14));
    const uint8_t check = static_cast<uint8_t>(~code(function & 0x0F));
    return request(function,
                   {f.group_low, f.group_high, f.object, check, 0xFF, static_cast<uint8_t>(~f.group_low),
                    static_cast<uint8_t>(~f.group_high), static_cast<uint8_t>(~f.object)});
}
inline std::vector<uint8_t> command(int block, bool on, int group, int object) {
    return command(block, on, fields(group, object));
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The engine as a station: commands configured by key (block << 16 | group
// << 8 | object) with the AFB of their receipt; what it executed and the
// availability it reported, in order.
class station : public qvCODE::qvtm_granit {
public:
    explicit station(qvCODE::qv_log* log = nullptr, int log_dd = 3) { configure(k_kp, log, log_dd); }

    // An AFB with n registers of the kind.
    void add(int afb, int kind, int n) {
        claim_block(afb, kind);
        for (int i = 0; i < n; ++i) next_register(afb, kind);
    }
    void add_command(int block, int group, int object, int afb) { commands[key(block, group, object)] = afb; }
    // What the worker does with a changed value.
    double set(int afb, int index, int kind, double value) {
        tm_rlock l(&lock_);
        return encode(afb, index, kind, value);
    }

    static int key(int block, int group, int object) { return block << 16 | group << 8 | object; }

    std::map<int, int> commands;
    std::vector<std::string> executed;  // "block group object on|off"
    std::vector<bool> oks;

protected:
    int execute(int block, int group, int object, bool on) override {
        executed.push_back(std::to_string(block) + " " + std::to_string(group) + " " +
                           std::to_string(object) + (on ? " on" : " off"));
        const auto it = commands.find(key(block, group, object));
        return it == commands.end() ? -1 : it->second;
    }
    void report_ok(bool ok) override { oks.push_back(ok); }
};

// A moved clock on which a sleeping thread (the station's worker) waits for
// the test: each step lets it run until it sleeps again. Time moves by what
// it sleeps, as on the moved clock. Every wait of the test is bounded.
class stepped_clock : public tm_test::moved_clock {
public:
    void sleep_ms(int ms) override {
        moved_clock::sleep_ms(ms);
        std::unique_lock<std::mutex> l(m_);
        ++sleeps_;
        last_ms_ = ms;
        changed_.notify_all();
        changed_.wait(l, [&] { return permits_ > 0 || released_; });
        if (permits_ > 0) --permits_;
        if (fail_) {
            fail_ = false;
            throw std::runtime_error("the clock failed");
        }
    }

    // Waits until a thread has slept n times in all; false after 10 s.
    bool slept(int n) {
        std::unique_lock<std::mutex> l(m_);
        return changed_.wait_for(l, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
    }
    // Lets the sleeper make one pass and waits until it sleeps again.
    bool step() {
        std::unique_lock<std::mutex> l(m_);
        const int before = sleeps_;
        ++permits_;
        changed_.notify_all();
        return changed_.wait_for(l, std::chrono::seconds(10), [&] { return sleeps_ > before; });
    }
    // Lets the sleeper go without waiting for it to sleep again (it may
    // leave); with fail, its sleep throws.
    void resume(bool fail = false) {
        std::unique_lock<std::mutex> l(m_);
        fail_ = fail;
        ++permits_;
        changed_.notify_all();
    }
    // Every sleep ends at once from now on.
    void release() {
        std::unique_lock<std::mutex> l(m_);
        released_ = true;
        changed_.notify_all();
    }
    // The length of the last sleep, ms.
    int last_ms() {
        std::unique_lock<std::mutex> l(m_);
        return last_ms_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int sleeps_ = 0;
    int last_ms_ = 0;
    int permits_ = 0;
    bool released_ = false;
    bool fail_ = false;
};

}  // namespace granit_test
