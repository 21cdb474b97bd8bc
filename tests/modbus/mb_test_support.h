// Helpers of the Modbus engine tests and fuzz harnesses: the client engine
// of each framing, a destination that records what the engine reports, an
// availability sink, the setup of the engine harness that a port gives a
// master's engine, and framing written independently of the engines (bitwise
// CRC, plain LRC).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/tm_ref.h"
#include "modbus/qvtm_mb_client.h"
#include "tests/support/tm_test_engine.h"

namespace mb_test {

enum class framing { rtu, tcp, ascii };

inline const char* framing_name(framing f) {
    return f == framing::tcp ? "Tcp" : f == framing::rtu ? "Rtu" : "Ascii";
}
inline void PrintTo(framing f, std::ostream* os) {
    *os << framing_name(f);
}

// A new client engine of the framing (for ASCII the text coder), owned by
// the caller.
inline qvCODE::qv_buf_parser* make_client(framing f, const tm_mb_params* params,
                                          qvCODE::qvtm_mb_destination* destination) {
    switch (f) {
        case framing::rtu:
            return new qvCODE::qvtm_mb_client_RTU(params, destination);
        case framing::tcp:
            return new qvCODE::qvtm_mb_client_TCP(params, destination);
        case framing::ascii:
            break;
    }
    return new qvCODE::qvtm_mb_client_coder_ASCII(params, destination);
}

// Availability reports in order.
struct fake_ok : qvCODE::qvtm_OK {
    std::vector<bool> reports;
    void set_ok(bool ok) override { reports.push_back(ok); }
    bool is_ok() override { return !reports.empty() && reports.back(); }
};

struct fake_destination : qvCODE::qvtm_mb_destination {
    std::list<tm_mb_request*> list;
    std::vector<std::unique_ptr<tm_mb_request>> owned;
    std::list<tm_mb_write> due;  // handed out at the next take_commands
    int values = 0;              // on_values calls
    tm_mb_request* last = nullptr;
    long long last_time = -1;
    std::vector<std::pair<tm_mb_request*, int>> exceptions;
    std::vector<uint8_t> raw;
    std::vector<bool> fetches;  // the first flag of every take_commands
    int address_changes = 0;    // non-zero answers still to give
    int attached = 0;
    int detached = 0;

    // A request with one entry per key (kind 0; signed flag as given).
    tm_mb_request& add(uint8_t value_type, uint8_t fn, uint16_t start, uint16_t count,
                       const std::vector<uint16_t>& keys, uint8_t signed_flag = 0) {
        owned.emplace_back(new tm_mb_request);
        tm_mb_request& r = *owned.back();
        r.value_type = value_type;
        r.fn = fn;
        r.start = start;
        r.count = count;
        for (uint16_t k : keys) {
            tm_mb_reg_entry e;
            e.type = signed_flag;
            r.regs.emplace(k, e);
        }
        list.push_back(&r);
        return r;
    }
    // A structure element (kind 1).
    static void element(tm_mb_request& r, uint16_t key, uint8_t type, uint8_t index = 0,
                        uint8_t date_role = 0) {
        tm_mb_reg_entry e;
        e.kind = 1;
        e.type = type;
        e.index = index;
        e.date_role = date_role;
        r.regs.emplace(key, e);
    }
    // The decoded values of a request's entries in key order.
    static std::vector<double> decoded(const tm_mb_request& r) {
        std::vector<double> v;
        for (const auto& kv : r.regs) v.push_back(kv.second.value);
        return v;
    }

    std::list<tm_mb_request*>& requests() override { return list; }
    void on_values(tm_mb_request* request, long long time) override {
        ++values;
        last = request;
        last_time = time;
    }
    void take_commands(std::list<tm_mb_write>& commands, bool first) override {
        fetches.push_back(first);
        commands.splice(commands.end(), due);
    }
    int take_address_changes() override {
        if (address_changes <= 0) return 0;
        --address_changes;
        return 1;
    }
    void on_raw(const uint8_t* data, int count) override { raw.assign(data, data + count); }
    void on_exception(tm_mb_request* request, int code) override { exceptions.emplace_back(request, code); }
    void update_locks() override {}
    void attach() override { ++attached; }
    void detach() override { ++detached; }
};

inline tm_mb_write command(uint8_t fn, uint8_t type, uint16_t start, std::vector<double> values) {
    tm_mb_write c;
    c.fn = fn;
    c.value_type = type;
    c.start = start;
    c.values = std::move(values);
    return c;
}

// How a port hands a master's engine to its carrier: the port's shared areas
// of buffer_size bytes and the line speed. The engine is a child of the
// port's container, so its 0 ends no link.
inline tm_test::engine_setup on_port(int buffer_size = 1120, int baud = 9600,
                                     tm_test::moved_clock* clock = nullptr) {
    tm_test::engine_setup s;
    s.buffer_size = buffer_size;
    s.baud = baud;
    s.clock = clock;
    return s;
}

// CRC-16/MODBUS bit by bit, appended low byte first.
inline std::vector<uint8_t> rtu(std::vector<uint8_t> frame) {
    unsigned crc = 0xFFFF;
    for (uint8_t b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// MBAP header with the transaction identifier in front of unit + PDU.
inline std::vector<uint8_t> mbap(uint16_t transaction, const std::vector<uint8_t>& adu,
                                 uint16_t protocol = 0) {
    std::vector<uint8_t> f(6 + adu.size());
    f[0] = static_cast<uint8_t>(transaction >> 8);
    f[1] = static_cast<uint8_t>(transaction);
    f[2] = static_cast<uint8_t>(protocol >> 8);
    f[3] = static_cast<uint8_t>(protocol);
    f[4] = static_cast<uint8_t>(adu.size() >> 8);
    f[5] = static_cast<uint8_t>(adu.size());
    for (size_t i = 0; i < adu.size(); ++i) f[6 + i] = adu[i];
    return f;
}

// ":" + hex pairs + LRC + CR LF.
inline std::string ascii(const std::vector<uint8_t>& frame, int lrc_delta = 0) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = ":";
    unsigned sum = 0;
    for (uint8_t b : frame) {
        s += digits[b >> 4];
        s += digits[b & 15];
        sum += b;
    }
    const unsigned lrc = (0x100 - (sum & 0xFF) + static_cast<unsigned>(lrc_delta)) & 0xFF;
    s += digits[lrc >> 4];
    s += digits[lrc & 15];
    return s + "\r\n";
}

// The bytes of an ASCII text line.
inline std::vector<uint8_t> text_bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace mb_test
