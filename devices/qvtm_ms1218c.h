// The MS1218C temperature unit's engine qvtm_ms1218c: it identifies the
// unit, asks for its sensor count, then polls the channel temperatures with
// their validity. Decoded values go to the destination that the "MS1218C"
// object (devices/tm_ms1218c.h) implements.
#pragma once

#include <cstdint>

#include "devices/qvtm_meter_frame.h"

constexpr int qvtm_ms1218c_value_count = 9;

// What the engine hands to its destination. Owned by the engine; the
// destination may clear bits of changed during on_data.
struct qvtm_ms1218c_data {
    // Bit j: channel j changed since the last hand-over; all ones at start
    // and after a link loss, so that the first answer reports every channel.
    uint32_t changed = 0xFFFFFFFFu;
    // The validity byte of the answer handed over (bit j: channel j valid).
    uint32_t valid = 0;
    // ms since the epoch of the answer handed over.
    long long time = 0;
    // °C, channel j in value j; only channels 0-7 are ever written.
    double values[qvtm_ms1218c_value_count] = {};
};

namespace qvCODE {

// The "MS1218C" object as its engine sees it; every call comes from the
// port's carrier thread.
class qvtm_ms1218c_destination {
public:
    virtual void subscribe() = 0;
    virtual void unsubscribe() = 0;
    // A data answer changed channels.
    virtual void on_data(qvtm_ms1218c_data* data) = 0;

protected:
    ~qvtm_ms1218c_destination() = default;
};

// Protocol states: 2 identification, 4 sensor count, 0 polling.
//
// Requests (byte 6 on):  identification 08 | sensor count 88 | data 89 01
// Answers (data byte 4 on):
//   sensor count  4: the count, 1-128 (anything else: identify again)
//   data          the counted channels as s16 little-endian (x 0.0625 °C),
//                 channel j at 2j, then the validity byte (bit j: channel j)
class qvtm_ms1218c : public qvtm_meter_frame {
public:
    // Reports the unit not available, then subscribes the destination.
    qvtm_ms1218c(const qvtm_ms1218c_settings& settings, qvtm_ms1218c_destination* destination);
    // Unsubscribes the destination, then reports the unit not available.
    ~qvtm_ms1218c() override;

    const qvtm_ms1218c_data& data() const { return data_; }
    int sensor_count() const { return sensors_; }

    static constexpr int k_buffer_size = 256;

protected:
    bool next_request() override;
    void decode(const uint8_t* data, int length) override;
    void lost() override;

private:
    void decode_channels(const uint8_t* payload, int size);

    qvtm_ms1218c_destination* destination_;
    qvtm_ms1218c_data data_;
    uint8_t sensors_ = 0;
};

}  // namespace qvCODE
