#include "devices/qvtm_ms1218c.h"

#include "app/tm_ref.h"
#include "qv/qv_reader.h"
#include "qv/qv_time.h"

namespace qvCODE {

qvtm_ms1218c::qvtm_ms1218c(const qvtm_ms1218c_settings& settings, qvtm_ms1218c_destination* destination)
    : qvtm_meter_frame(settings, k_buffer_size), destination_(destination) {
    if (settings_.ok) settings_.ok->set_ok(false);
    destination_->subscribe();
}

qvtm_ms1218c::~qvtm_ms1218c() {
    destination_->unsubscribe();
}

bool qvtm_ms1218c::next_request() {
    if (state_ == 2) {
        request_[6] = 8;
        sent_line("определение типа");
    } else if (state_ == 4) {
        request_[6] = 0x88;
        sent_line("определение количества датчиков");
    } else {
        request_[6] = 0x89;
        request_[7] = 1;
        sent_line("запрос 0x89");
    }
    return true;
}

void qvtm_ms1218c::decode(const uint8_t* d, int length) {
    if (state_ == 2) {
        failures_ = 0;
        state_ = 4;
        if (begin_received()) {
            appendf("МС%02x%02xЦ, HardwareVersion: %d, SoftVersion: %d, SerialNumber: %d%d", d[4], d[5], d[6],
                    d[7], d[11], d[12] | d[13] << 8);
            flush_line();
        }
        return;
    }
    if (state_ == 4) {
        failures_ = 0;
        sensors_ = d[4];
        state_ = sensors_ >= 1 && sensors_ <= 128 ? 0 : 2;
        if (begin_received()) {
            appendf("SensorCount: %d", sensors_);
            flush_line();
        }
        return;
    }
    const int size = length - 4;
    // Every counted channel and the validity byte must be in the payload.
    if (size < 2 * sensors_ + 1) {
        length_error(length);
        return;
    }
    failures_ = 0;
    decode_channels(d + 4, size);
}

void qvtm_ms1218c::decode_channels(const uint8_t* payload, int size) {
    qv_reader r(payload, static_cast<size_t>(size));
    const uint8_t valid = payload[2 * sensors_];
    const bool line = begin_received();
    if (line) appendf("данные:");
    for (int j = 0; j < sensors_; ++j) {
        int16_t raw = 0;
        if (!r.i16le(raw)) break;
        const double t = raw * 0.0625;
        // The validity byte covers channels 0-7 only.
        const int bit = j < 8 ? valid & (1 << j) : 0;
        if (line) appendf(" T%d=%.2f 'C(%d)", j, t, bit);
        if (bit && data_.values[j] != t) {
            data_.values[j] = t;
            data_.changed |= 1u << j;
        }
    }
    if (line) flush_line();
    if (data_.changed == 0) return;
    data_.time = qv_NowMs();
    data_.valid = valid;
    destination_->on_data(&data_);
    data_.changed = 0;
}

void qvtm_ms1218c::lost() {
    data_.changed = 0xFFFFFFFFu;
    for (double& v : data_.values) v = 0.0;
}

}  // namespace qvCODE
