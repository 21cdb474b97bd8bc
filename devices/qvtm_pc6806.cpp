#include "devices/qvtm_pc6806.h"

#include "qv/qv_reader.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

constexpr uint32_t k_phases[3] = {0x1, 0x2, 0x4};
constexpr uint32_t k_state_group = 0x80;
constexpr uint32_t k_power_group = 0x2000;
constexpr uint32_t k_line_group = 0x8000;

int32_t s24(uint32_t raw) {
    return static_cast<int32_t>(raw << 8) >> 8;
}

}  // namespace

qvtm_pc6806::qvtm_pc6806(const qvtm_pc6806_settings& settings, qvtm_pc6806_destination* destination)
    : qvtm_meter_frame(settings, k_buffer_size), destination_(destination) {
    destination_->subscribe();
}

qvtm_pc6806::~qvtm_pc6806() {
    destination_->unsubscribe();
}

int qvtm_pc6806::payload_size(uint32_t mask) {
    int size = 0;
    for (uint32_t phase : k_phases) {
        if (mask & phase) size += 8;
    }
    if (mask & k_state_group) size += 10;
    if (mask & k_power_group) size += 6;
    if (mask & k_line_group) size += 10;
    return size;
}

bool qvtm_pc6806::next_request() {
    if (state_ == 2) {
        request_[6] = 8;
        sent_line("определение типа");
        return true;
    }
    if (state_ == 1) {
        state_ = 0;
        telecontrol(0);
        return false;
    }
    const uint8_t wanted = destination_->output_mask();
    request_[7] = wanted;
    if (wanted != last_mask_) {
        last_mask_ = wanted;
        telecontrol(wanted);
        return false;
    }
    const uint32_t mask = settings_.request_mask;
    request_[6] = 7;
    for (int i = 0; i < 4; ++i) request_[7 + i] = static_cast<uint8_t>(mask >> (8 * i));
    request_[15] = 0;
    sent_line("запрос 7: P3-1=%06x", mask);
    return true;
}

void qvtm_pc6806::telecontrol(uint8_t outputs) {
    request_[6] = 5;
    request_[7] = outputs;
    for (int i = 8; i <= 11; ++i) request_[i] = 0;
    request_[12] = 0x9C;
    request_[13] = 0x39;
    sent_line("Телеуправление: ту1-4(t1): %d(%d), %d(%d), %d(%d), %d(%d)", outputs & 1, request_[8],
              outputs >> 1 & 1, request_[9], outputs >> 2 & 1, request_[10], outputs >> 3 & 1, request_[11]);
}

void qvtm_pc6806::decode(const uint8_t* data, int length) {
    if (state_ == 2) {
        identify(data);
        return;
    }
    if (state_ != 0) return;
    const int size = length - 4;
    // The payload must hold every group asked for: nothing is read past it.
    if (size < payload_size(settings_.request_mask)) {
        length_error(length);
        return;
    }
    failures_ = 0;
    decode_values(data + 4, size);
}

void qvtm_pc6806::identify(const uint8_t* d) {
    failures_ = 0;
    state_ = (settings_.request_mask & k_state_group) ? 1 : 0;
    if (!begin_received()) return;
    appendf("ПЦ%02x%02x-%02d/%d, SubModType: %d, SoftVersion: %d, SerialNumber: %d%d", d[4], d[5], d[6],
            d[7] >> 4, d[8] >> 4, d[9], d[11], d[12] | d[13] << 8);
    flush_line();
}

void qvtm_pc6806::store(int index, double value) {
    if (data_.values[index] == value) return;
    data_.values[index] = value;
    data_.changed |= 1u << index;
}

void qvtm_pc6806::decode_values(const uint8_t* payload, int size) {
    const uint32_t mask = settings_.request_mask;
    qv_reader r(payload, static_cast<size_t>(size));
    const bool line = begin_received();
    if (line) appendf("данные:");
    static const char* const names[3] = {"A", "B", "C"};
    for (int p = 0; p < 3; ++p) {
        if (!(mask & k_phases[p])) continue;
        uint16_t i = 0, u = 0;
        int16_t pw = 0, q = 0;
        if (!(r.u16le(i) && r.u16le(u) && r.i16le(pw) && r.i16le(q))) return;
        const int at = 2 + 4 * p;
        store(at, i / 1000.0);
        store(at + 1, u / 10.0);
        store(at + 2, pw / 10.0);
        store(at + 3, q / 10.0);
        if (line)
            appendf("\r\n фаза %s: I = %.3f А, U = %.1f В, P = %.1f Вт, Q = %.1f вар", names[p],
                    data_.values[at], data_.values[at + 1], data_.values[at + 2], data_.values[at + 3]);
    }
    if (mask & k_state_group) {
        uint16_t period = 0;
        uint8_t outputs = 0, inputs = 0;
        int16_t t = 0;
        if (!(r.u16le(period) && r.u8(outputs) && r.u8(inputs) && r.skip(3) && r.i16le(t) && r.skip(1)))
            return;
        store(0, period == 0 ? 0.0 : 2457600.0 / period);
        store(1, t * 0.032);
        store(qvtm_pc6806_outputs, outputs);
        store(qvtm_pc6806_status, inputs);
        if (line) {
            appendf("\r\n тс1-8 = %d%d%d%d%d%d%d%d, ту1-4 = %d%d%d%d, f = %.3f Гц, t = %.2f", inputs & 1,
                    inputs >> 1 & 1, inputs >> 2 & 1, inputs >> 3 & 1, inputs >> 4 & 1, inputs >> 5 & 1,
                    inputs >> 6 & 1, inputs >> 7 & 1, outputs & 1, outputs >> 1 & 1, outputs >> 2 & 1,
                    outputs >> 3 & 1, data_.values[0], data_.values[1]);
        }
    }
    if (mask & k_power_group) {
        uint32_t pw = 0, q = 0;
        if (!(r.u24le(pw) && r.u24le(q))) return;
        store(19, s24(pw) / 100.0);
        store(20, s24(q) / 100.0);
        if (line) appendf("\r\n P = %.2f Вт, Q = %.2f вар", data_.values[19], data_.values[20]);
    }
    if (mask & k_line_group) {
        uint16_t uab = 0, ubc = 0, uca = 0, i0 = 0, u0 = 0;
        if (!(r.u16le(uab) && r.u16le(ubc) && r.u16le(uca) && r.u16le(i0) && r.u16le(u0))) return;
        store(14, uab / 10.0);
        store(15, ubc / 10.0);
        store(16, uca / 10.0);
        store(18, i0 / 1000.0);
        store(17, u0 / 10.0);
        if (line)
            appendf("\r\n Uab = %.1f В, Ubc = %.1f В, Uca = %.1f В, U0 = %.1f В, I0 = %.3f А",
                    data_.values[14], data_.values[15], data_.values[16], data_.values[17], data_.values[18]);
    }
    if (line) flush_line();
    if (data_.changed == 0 && data_.pending_status == 0) return;
    data_.time = qv_NowMs();
    destination_->on_data(&data_);
    data_.changed = 0;
}

void qvtm_pc6806::lost() {
    data_.changed = 0xFFFFFFFFu;
    data_.pending_status = 255;
    for (double& v : data_.values) v = 0.0;
}

}  // namespace qvCODE
