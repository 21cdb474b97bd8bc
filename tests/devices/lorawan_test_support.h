// Helpers of the LoRaWAN modem engine tests and its fuzz harness
// (header-only, so that the harness needs no test library): the engine with
// parameters over signals of its own that records what it reports as sent,
// and modem frames written independently of the engine (a bitwise CRC).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_sig.h"
#include "devices/qvtm_lorawan.h"
#include "qv/qv_log.h"

namespace lorawan_test {

// The Modbus CRC-16 bit by bit from its definition: initial value 0xFFFF,
// reflected polynomial 0xA001.
inline uint16_t crc_bitwise(const uint8_t* p, size_t n) {
    unsigned crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<uint16_t>(crc);
}

// The bytes with their CRC appended, low byte first.
inline std::vector<uint8_t> framed(std::vector<uint8_t> bytes) {
    const uint16_t crc = crc_bitwise(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return bytes;
}

// Whether the frame ends with the right CRC.
inline bool crc_ok(const std::vector<uint8_t>& f) {
    if (f.size() < 3) return false;
    const uint16_t crc = crc_bitwise(f.data(), f.size() - 2);
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

// One parameter of the test engine.
struct param {
    uint16_t id;
    bool status = false;
    bool stamped = false;
    int period = 0;
    bool atstart = false;
};

// The settings of an engine logging everything to log (may be null), with
// the availability sink ok.
inline qvtm_lorawan_settings settings(qvCODE::qv_log* log, qvCODE::qvtm_OK* ok, int id_size = 1,
                                      int payload_max = 32, const std::vector<uint8_t>& source_id = {},
                                      long long zone_ms = 0) {
    qvtm_lorawan_settings s;
    s.source_id = source_id;
    s.id_size = id_size;
    s.payload_max = payload_max;
    s.zone_ms = zone_ms;
    s.ok = ok;
    s.log = log;
    s.log_sel = 3;
    return s;
}

// An engine with the parameters, each over a signal of its own, opened.
// Made, driven and deleted by the test's thread.
class engine : public qvCODE::qvtm_lorawan {
public:
    engine(const qvtm_lorawan_settings& s, const std::vector<param>& params) {
        configure(s);
        for (const param& p : params) {
            signals_.emplace_back(new tm_sig);
            qvtm_lorawan_par& par = append_parameter(signals_.back().get());
            par.id = p.id;
            par.status = p.status;
            par.stamped = p.stamped;
            par.period = p.period;
            par.atstart = p.atstart;
        }
        open();
    }

    tm_sig* signal(size_t i) { return signals_[i].get(); }
    // The worker's hand-over of one value of parameter i.
    void set(size_t i, double value, long long time = 1000, uint32_t flags = 0, bool first_batch = false) {
        take(tm_upd_list{tUPD{signal(i), muDS{value, flags, time}}}, first_batch);
    }

    // Every state reported as sent, in order.
    std::vector<tm_ok_upd> sent;

protected:
    void record_sent(tm_ok_list& oks) override { sent.insert(sent.end(), oks.begin(), oks.end()); }

private:
    std::vector<std::unique_ptr<tm_sig>> signals_;
};

}  // namespace lorawan_test
