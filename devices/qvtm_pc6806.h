// The PC6806 measuring transducer's engine qvtm_pc6806: it identifies the
// device, switches its four telecontrol outputs off once, then polls the
// data groups of the request mask and sends a telecontrol request whenever
// the wanted output mask changes. Decoded values go to the destination that
// the "PC6806" object (devices/tm_pc6806.h) implements.
#pragma once

#include <cstdint>

#include "devices/qvtm_meter_frame.h"

// Indices of the data record's values: 0-20 the measured parameters in the
// order of devices/tm_meter_params.h, then the two state bytes.
constexpr int qvtm_pc6806_status = 21;   // status inputs тс1-8 in bits 0-7
constexpr int qvtm_pc6806_outputs = 22;  // output states ту1-4 in bits 0-3
constexpr int qvtm_pc6806_value_count = 23;

// What the engine hands to its destination. Owned by the engine; the
// destination may clear bits of changed and of pending_status during on_data.
struct qvtm_pc6806_data {
    // Bit i: value i changed since the last hand-over; all ones at start and
    // after a link loss.
    uint32_t changed = 0xFFFFFFFFu;
    // ms since the epoch of the answer handed over.
    long long time = 0;
    // Status inputs the destination still has to report; 255 at start and
    // after a link loss. The engine never clears it.
    uint8_t pending_status = 255;
    double values[qvtm_pc6806_value_count] = {};
};

namespace qvCODE {

// The "PC6806" object as its engine sees it; every call comes from the
// port's carrier thread.
class qvtm_pc6806_destination {
public:
    // The engine starts: the object becomes a consumer of its commands.
    virtual void subscribe() = 0;
    // The engine ends.
    virtual void unsubscribe() = 0;
    // A data answer changed values or left status inputs pending.
    virtual void on_data(qvtm_pc6806_data* data) = 0;
    // The wanted state of the outputs ту1-4 in bits 0-3.
    virtual uint8_t output_mask() = 0;

protected:
    ~qvtm_pc6806_destination() = default;
};

// Protocol states: 2 identification, 1 output reset, 0 polling.
//
// Requests (bytes 6 on; bytes a request leaves keep what the previous one
// put there):
//   identification  6: 08
//   data            6: 07 | 7-10 request mask, little-endian | 15: 00
//   telecontrol     6: 05 | 7 outputs ту1-4 in bits 0-3 | 8-11 t1 per
//                   output, 0 | 12-13 9C 39      (no answer awaited)
// Data answer payload (data byte 4 on), the groups of the request mask in
// this order, all little-endian:
//   0x1, 0x2, 0x4  phase A, B, C: I u16 / 1000, U u16 / 10, P s16 / 10,
//                  Q s16 / 10
//   0x80           period count u16 (f = 2457600 / N), output states,
//                  status inputs, 3 bytes, t s16 x 0.032, 1 byte
//   0x2000         P, Q: s24 / 100 each
//   0x8000         Uab, Ubc, Uca u16 / 10, I0 u16 / 1000, U0 u16 / 10
class qvtm_pc6806 : public qvtm_meter_frame {
public:
    // Subscribes the destination.
    qvtm_pc6806(const qvtm_pc6806_settings& settings, qvtm_pc6806_destination* destination);
    // Unsubscribes the destination, then reports the device not available.
    ~qvtm_pc6806() override;

    const qvtm_pc6806_data& data() const { return data_; }
    uint8_t last_output_mask() const { return last_mask_; }
    // Payload bytes that the groups of mask take.
    static int payload_size(uint32_t mask);

    static constexpr int k_buffer_size = 1000;

protected:
    bool next_request() override;
    void decode(const uint8_t* data, int length) override;
    void lost() override;

private:
    void telecontrol(uint8_t outputs);
    void identify(const uint8_t* data);
    void decode_values(const uint8_t* payload, int size);
    void store(int index, double value);

    qvtm_pc6806_destination* destination_;
    qvtm_pc6806_data data_;
    uint8_t last_mask_ = 0;
};

}  // namespace qvCODE
