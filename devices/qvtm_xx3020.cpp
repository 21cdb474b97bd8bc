#include "devices/qvtm_xx3020.h"

#include <cmath>
#include <cstdio>

#include "app/tm_ref.h"
#include "modbus/qvtm_mb_base.h"
#include "qv/qv_reader.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

constexpr uint32_t k_dumps = 1;
constexpr uint32_t k_decoded = 2;
constexpr uint32_t k_errors = 0x80000000u;
constexpr uint8_t k_start = 0x10;
constexpr uint8_t k_stop = 0x16;

// The instrument's fault bits and their texts, in the order they are logged.
const struct {
    int bit;
    const char* text;
} k_faults[] = {
    {0x0001, "\r\nСбой программы."},
    {0x0002, "\r\nСбой синхронизации АЦП."},
    {0x0004, "\r\nСбой опоры АЦП (помеха по питанию)."},
    {0x0008, "\r\nПерегрузка АЦП (Превышен допустимый уровень входного сигнала)."},
    {0x0010, "\r\nСбой EEPROM."},
    {0x0080, "\r\nСбой генератора."},
    {0x2000, "\r\nПоказания за границей верхней уставки."},
    {0x8000, "\r\nДанные измерений недостоверны (в случае сбоя или перегрузки АЦП)."},
};

uint8_t sum(const uint8_t* p, int from, int to) {
    unsigned s = 0;
    for (int i = from; i <= to; ++i) s += p[i];
    return static_cast<uint8_t>(s);
}

}  // namespace

void qvtm_xx3020::configure(const qvtm_xx3020_settings& settings) {
    settings_ = settings;
    filter_.set(settings_.log, static_cast<uint32_t>(settings_.log_sel) | k_errors, 2048);
    request_[1] = static_cast<uint8_t>(settings_.address);
}

qvtm_xx3020_reg& qvtm_xx3020::append_register(uint16_t code) {
    registers_.emplace_back(new qvtm_xx3020_reg);
    registers_.back()->code = code;
    return *registers_.back();
}

qvtm_xx3020_reg* qvtm_xx3020::find_register(uint16_t code) {
    for (const std::unique_ptr<qvtm_xx3020_reg>& r : registers_) {
        if (r->code == code) return r.get();
    }
    return nullptr;
}

void qvtm_xx3020::open() {
    wait_ms_ = 100;
    failures_ = 8;
    ok_ = 0;
    received_ = 0;
    out_size_ = 0;
    waiting_ = false;
    request_[0] = k_start;
    request_[4] = 0;
    request_[5] = 0;
    request_[7] = k_stop;
    mark(true);
}

void qvtm_xx3020::set_speed(int baud) {
    if (baud <= 0) return;
    wait_ms_ = static_cast<int>(15000.0 / baud + 1.0) * 8 + settings_.timeout_ms;
}

void qvtm_xx3020::on_close() {
    if (settings_.ok) settings_.ok->set_ok(false);
    mark(false);
}

int qvtm_xx3020::process(int n) {
    if (waiting_) {
        if (n > 0) {
            received_ += n < in_free() ? n : in_free();
            if (received_ < k_answer_size) return -1;
            judge();
        }
        // Judged, or the wait ran out: either way this register is done.
        waiting_ = false;
        ++position_;
        qv_ReportOkByCounter(settings_.ok, ok_, failures_, k_failure_limit);
        if (!ok_) return 0;
    }
    return send();
}

void qvtm_xx3020::judge() {
    dump(1, in_, received_);
    const uint8_t* a = in_;
    if (position_ >= registers_.size()) return;
    qvtm_xx3020_reg& reg = *registers_[position_];
    // In this order; the first that fails fails the answer.
    const char* fault = nullptr;
    if (a[0] != k_start)
        fault = "ошибка Старт-байт";
    else if (a[9] != k_stop)
        fault = "ошибка Стоп кадр";
    else if (a[8] != sum(a, 1, 7))
        fault = "ошибка CRC";
    else if (a[1] != static_cast<uint8_t>(settings_.address))
        fault = "неверный адрес прибора";
    else if (a[2] != reg.code >> 8)
        fault = "неверный код функции";
    if (fault)
        error(fault);
    else
        take_value(reg);
}

void qvtm_xx3020::take_value(qvtm_xx3020_reg& reg) {
    failures_ = 0;
    qv_reader r(in_ + 3, 5);
    int16_t faults = 0;
    int16_t mantissa = 0;
    int8_t exponent = 0;
    if (!r.i16le(faults) || !r.i16le(mantissa) || !r.i8(exponent)) return;
    const uint32_t quality = faults != 0 ? aBAD : 0;
    const double value = std::ldexp(mantissa, exponent);
    filter_.set_kind(k_decoded);
    if (filter_.is_on()) {
        filter_.begin_line(1);
        filter_.line() += qv_FormatBuf(filter_.buffer(), static_cast<size_t>(filter_.buffer_size()),
                                       "kp=%d,fn=0x%02x,vl=%.6f,fl=%d", in_[1], in_[2], value, faults);
        for (const auto& f : k_faults) {
            if (faults & f.bit) filter_.line() += f.text;
        }
        filter_.flush_line();
    }
    tm_rlock l(&registers_mutex_);
    muDS& kept = reg.state.value;
    if (reg.reported && kept.flags == quality &&
        (kept.value == value || tm_aperture_is_within(reg.state, value, kept.value)))
        return;
    kept = muDS{value, quality, qv_NowMs()};
    reg.reported = true;
    publish(reg);
}

int qvtm_xx3020::send() {
    received_ = 0;
    if (position_ >= registers_.size()) {
        position_ = 0;
        return -2;
    }
    ++failures_;
    if (settings_.pause_ms != 0) qv_SleepMs(settings_.pause_ms);
    const uint16_t code = registers_[position_]->code;
    request_[2] = static_cast<uint8_t>(code >> 8);
    request_[3] = static_cast<uint8_t>(code);
    request_[6] = sum(request_, 1, 5);
    filter_.set_kind(k_decoded);
    if (filter_.is_on()) {
        // The code bytes up to the first zero; bytes that are no printable
        // ASCII show as bullets, so the log stays valid text.
        std::string text;
        for (int i = 2; i < k_request_size && request_[i] != 0; ++i) {
            const uint8_t b = request_[i];
            if (b >= 0x20 && b < 0x7F)
                text += static_cast<char>(b);
            else
                text += "\xE2\x80\xA2";
        }
        filter_.begin_line(0);
        filter_.line() += qv_FormatBuf(filter_.buffer(), static_cast<size_t>(filter_.buffer_size()),
                                       "kp=%d,fn=0x%02x %s", settings_.address, code, text.c_str());
        filter_.flush_line();
    }
    dump(0, request_, k_request_size);
    out_size_ = k_request_size;
    waiting_ = true;
    return -1;
}

void qvtm_xx3020::dump(int direction, const uint8_t* p, int n) {
    filter_.set_kind(k_dumps);
    if (filter_.is_on()) filter_.dump_hex(direction, p, n);
}

void qvtm_xx3020::error(const char* text) {
    filter_.set_kind(k_errors);
    if (filter_.is_on()) filter_.log()->err(text);
}

void qvtm_xx3020::mark(bool start) {
    if (!settings_.log) return;
    char line[96];
    std::snprintf(line, sizeof line,
                  start ? "--- %d СТАРТ 3020 ----------------" : "--- %d СТОП 3020 -----------------",
                  settings_.address);
    settings_.log->mes(line);
}

}  // namespace qvCODE
