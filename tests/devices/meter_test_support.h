// Helpers of the meter engine tests and fuzz harnesses (header-only, so the
// harnesses need no test library): destinations that record what the
// engines hand over, and frames written independently of the engines (a
// bitwise CRC). The carrier is the engine harness on a port's buffers; the
// availability sink is the Modbus tests'.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/qvtm_ms1218c.h"
#include "devices/qvtm_pc6806.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_engine.h"

namespace meter_test {

// The engine harness on a port's shared buffers of buffer_size at the line
// speed baud, as a port runs a meter engine.
struct driver : tm_test::engine_harness {
    explicit driver(qvCODE::qv_buf_parser& engine, int buffer_size = 1120, int baud = 9600)
        : tm_test::engine_harness(engine, mb_test::on_port(buffer_size, baud)) {}
};
using mb_test::fake_ok;

struct pc6806_destination : qvCODE::qvtm_pc6806_destination {
    int subscribed = 0;
    int unsubscribed = 0;
    uint8_t mask = 0;  // what output_mask answers
    int mask_asks = 0;
    std::vector<qvtm_pc6806_data> data;  // copies, as handed over
    // Pending status bits the destination reports as done.
    uint8_t clears_pending = 0xFF;

    void subscribe() override { ++subscribed; }
    void unsubscribe() override { ++unsubscribed; }
    void on_data(qvtm_pc6806_data* d) override {
        data.push_back(*d);
        d->pending_status &= static_cast<uint8_t>(~clears_pending);
    }
    uint8_t output_mask() override {
        ++mask_asks;
        return mask;
    }
};

struct ms1218c_destination : qvCODE::qvtm_ms1218c_destination {
    int subscribed = 0;
    int unsubscribed = 0;
    std::vector<qvtm_ms1218c_data> data;

    void subscribe() override { ++subscribed; }
    void unsubscribe() override { ++unsubscribed; }
    void on_data(qvtm_ms1218c_data* d) override { data.push_back(*d); }
};

// The frame CRC bit by bit: polynomial 0x9EB3, most significant bit first.
inline uint16_t crc_bitwise(const uint8_t* p, size_t n) {
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<unsigned>(p[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (crc << 1) ^ 0x9EB3 : crc << 1;
        crc &= 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

// 05 64, then the data in blocks of 14, each with its CRC high byte first.
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out{0x05, 0x64};
    for (size_t at = 0; at < data.size(); at += 14) {
        const size_t n = std::min<size_t>(14, data.size() - at);
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        const uint16_t crc = crc_bitwise(data.data() + at, n);
        out.push_back(static_cast<uint8_t>(crc >> 8));
        out.push_back(static_cast<uint8_t>(crc));
    }
    return out;
}

// An answer of the device at address with the payload (data byte 4 on);
// L counts the payload and the four head bytes unless given.
inline std::vector<uint8_t> answer(int address, const std::vector<uint8_t>& payload, int length = -1) {
    std::vector<uint8_t> data{static_cast<uint8_t>(length < 0 ? payload.size() + 4 : length), 0,
                              static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
    data.insert(data.end(), payload.begin(), payload.end());
    return frame(data);
}

inline void put16(std::vector<uint8_t>& out, int v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put24(std::vector<uint8_t>& out, int v) {
    put16(out, v);
    out.push_back(static_cast<uint8_t>(v >> 16));
}

// The settings of a device at address logging everything to log (may be
// null) with the availability sink ok.
inline qvtm_meter_settings settings(int address, qvCODE::qv_log* log, qvCODE::qvtm_OK* ok, uint32_t mask = 0,
                                    int timeout = 100) {
    qvtm_meter_settings s;
    s.address = address;
    s.ok = ok;
    s.log = log;
    s.log_sel = 3;
    s.timeout_ms = timeout;
    s.request_mask = mask;
    return s;
}

}  // namespace meter_test
