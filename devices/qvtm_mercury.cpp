#include "devices/qvtm_mercury.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/tm_ref.h"
#include "qv/qv_crc.h"
#include "qv/qv_file.h"
#include "qv/qv_time.h"

const char* const mercury_quantity_names[mercury_quantity_count] = {
    "P",    "Pa",   "Pb",   "Pc",   "Q",    "Qa",   "Qb",    "Qc",    "S",     "Sa",   "Sb",   "Sc",   "Ua",
    "Ub",   "Uc",   "Ia",   "Ib",   "Ic",   "cosF", "cosFa", "cosFb", "cosFc", "f",    "fUab", "fUac", "fUbc",
    "cFa",  "cFb",  "cFc",  "t",    "EAp",  "EAm",  "ERp",   "ERm",   "E1Ap",  "E1Am", "E1Rp", "E1Rm", "E2Ap",
    "E2Am", "E2Rp", "E2Rm", "E3Ap", "E3Am", "E3Rp", "E3Rm",  "E4Ap",  "E4Am",  "E4Rp", "E4Rm", "dTime"};
const char* const mercury_channel_names[4] = {"Ap", "Am", "Rp", "Rm"};
const char* const mercury_energy_kinds[4] = {"за месяц", "за сутки", "на начало месяца", "на начало суток"};

// key, parameter, answer length, first index, count, format, divisor, sign mask
const mercury_request_rec mercury_request[mercury_request_count] = {
    {0x00, 0x14, 19, 0, 4, 4, 100, 0x80, 0},   {0x04, 0x14, 19, 4, 4, 4, 100, 0x40, 0},
    {0x08, 0x14, 19, 8, 4, 4, 100, 0x00, 0},   {0x10, 0x14, 12, 12, 3, 3, 100, 0x00, 0},
    {0x20, 0x14, 12, 15, 3, 3, 1000, 0x00, 0}, {0x30, 0x14, 15, 18, 4, 3, 1000, 0x80, 0},
    {0x40, 0x14, 6, 22, 1, 3, 100, 0x00, 0},   {0x50, 0x14, 12, 23, 3, 3, 100, 0x00, 0},
    {0x60, 0x14, 9, 26, 3, 2, 100, 0x00, 0},   {0x70, 0x14, 5, 29, 1, 2, 1, 0x00, 0},
    {0xF0, 0x14, 19, 30, 4, 4, 1000, 0x00, 0}, {0xF1, 0x14, 19, 34, 4, 4, 1000, 0x00, 0},
    {0xF2, 0x14, 19, 38, 4, 4, 1000, 0x00, 0}, {0xF3, 0x14, 19, 42, 4, 4, 1000, 0x00, 0},
    {0xF4, 0x14, 19, 46, 4, 4, 1000, 0x00, 0},
};

const mercury_request_rec* mercury_request_of(int quantity) {
    for (const mercury_request_rec& r : mercury_request) {
        if (quantity >= r.first && quantity < r.first + r.count) return &r;
    }
    return nullptr;
}

t_mercury_cfg::t_mercury_cfg() {
    std::fill(register_slots, register_slots + mercury_quantity_count, mercury_no_slot);
}

namespace qvCODE {

namespace {

constexpr uint32_t k_dumps = 1;
constexpr uint32_t k_decoded = 2;
constexpr uint32_t k_errors = 0x80000000u;
// A meter that never answers well keeps counting; any cap above the limit
// keeps the rule and the int far from its end.
constexpr int k_missed_cap = 1000;
// Profile records read in one stage at most.
constexpr int k_profile_batch = 48;
// A meter clock this far ahead of the gateway's no longer dates the values.
constexpr long long k_clock_window_ms = 10000;
constexpr long long k_day_ms = 86400000LL;
// Records per energy key, by array kind.
constexpr int k_energy_records[4] = {11, 1, 12, 2};

// The C library's mktime reads the zone again on every call (and frees and
// copies its text when TZ is unset); meters on different ports make their
// local dates one at a time.
std::mutex& local_dates() {
    static std::mutex m;
    return m;
}

unsigned bcd(uint8_t b) {
    return qv_FromBcd(b);
}

// Local date of BCD year (since 2000), month, day, hour, minute, second.
long long bcd_date(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    std::lock_guard<std::mutex> l(local_dates());
    return qv_DateFromParts(2000 + static_cast<int>(bcd(year)), static_cast<int>(bcd(month)),
                            static_cast<int>(bcd(day)), static_cast<int>(bcd(hour)),
                            static_cast<uint16_t>(bcd(minute)), static_cast<uint16_t>(bcd(second)), 0);
}

// The start of an energy record's period: for kinds 0 and 2 the local month
// k - 11 months back (its number 1-12 in *month), for kind 1 and kind 3's
// first record yesterday, for kind 3's second today (month 0).
long long energy_period(int kind, int k, long long now, int* month) {
    std::lock_guard<std::mutex> l(local_dates());
    *month = 0;
    if (kind == 0 || kind == 2) {
        *month = k - 11;
        return qv_MonthStartMs(now, *month);
    }
    const long long today = qv_DayStartMs(now);
    return kind == 1 || k == 0 ? today - k_day_ms : today;
}

// A group value of format bytes at b.
//   4: b0 b1 b2 b3, all FF 0; else (b1 & 3F) b0 b3 b2, sign in b1
//   3: b0 b1 b2 -> b0 b2 b1; with a sign mask (b0 & 3F) b2 b1, sign in b0
//   2: b0 b1 -> b1 b0, unsigned
double group_value(const uint8_t* b, int format, uint8_t sign_mask) {
    long long raw = 0;
    bool negative = false;
    if (format == 4) {
        if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF) return 0.0;
        raw =
            static_cast<long long>(b[1] & 0x3F) << 24 | static_cast<long long>(b[0]) << 16 | b[3] << 8 | b[2];
        negative = (b[1] & sign_mask) != 0;
    } else if (format == 3) {
        const long long top = sign_mask ? (b[0] & 0x3F) : b[0];
        raw = top << 16 | b[2] << 8 | b[1];
        negative = (b[0] & sign_mask) != 0;
    } else {
        raw = b[1] << 8 | b[0];
    }
    return static_cast<double>(negative ? -raw : raw);
}

}  // namespace

qvtm_mercury::qvtm_mercury(const t_mercury_cfg& cfg, qvtm_mercury_destination* destination)
    : cfg_(cfg),
      destination_(destination),
      own_in_(k_buffer_size),
      own_out_(k_buffer_size),
      in_(own_in_.data()),
      in_size_(k_buffer_size),
      out_(own_out_.data()),
      out_cap_(k_buffer_size),
      group_(cfg_.groups.begin()),
      last_correction_ns_(qv_MonotonicNs() - cfg_.clock_period_ns),
      energy_(cfg_.energy.begin()) {
    after_energy_ = cfg_.profile_depth != 0 ? k_profile_last : k_time_check;
    after_registers_ = cfg_.energy.empty() ? after_energy_ : k_energy;
    filter_.set(cfg_.log, static_cast<uint32_t>(cfg_.log_mode) | k_errors, 256);
    prefix_ = std::to_string(cfg_.address) + ": ";
}

qvtm_mercury::~qvtm_mercury() {
    if (cfg_.ok) cfg_.ok->set_ok(false);
}

bool qvtm_mercury::set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) {
    if (in && in_size > 0) {
        in_ = in;
        in_size_ = in_size;
    }
    if (out && out_size > 0) {
        out_ = out;
        out_cap_ = out_size;
    }
    received_ = 0;
    out_size_ = 0;
    return true;
}

void qvtm_mercury::set_speed(int baud) {
    if (baud <= 0) return;
    ms_per_byte_ = 15000.0 / baud + 1.0;
    char_wait_ms_ = static_cast<int>(ms_per_byte_ * 18.0);
}

void qvtm_mercury::out_consumed() {
    wait_ms_ = static_cast<int>(out_size_ * ms_per_byte_ + cfg_.timeout_ms);
    out_size_ = 0;
}

std::string qvtm_mercury::status_text(uint8_t status) {
    static const char* const texts[6] = {
        "0 успешно",
        "1 Недопустимая команда или параметр",
        "2 Внутренняя ошибка счетчика",
        "3 Не достаточен уровень доступа для удовлетворения запроса",
        "4 Внутренние часы счетчика уже корректировались в течение текущих суток",
        "5 Не открыт канал связи"};
    if (status < 6) return texts[status];
    char code[8];
    qv_FormatBuf(code, sizeof code, "0x%02X", status);
    return std::string(code) + (status == 0x80 ? "0 успешно" : " НЕИЗВЕСТНЫЙ код ответа");
}

int qvtm_mercury::pulse_constant_of(int code) {
    static const int constants[6] = {5000, 25000, 1250, 500, 1000, 250};
    return code >= 0 && code < 6 ? constants[code] : 0;
}

int qvtm_mercury::process(int n) {
    return expected_ > 0 ? receive(n) : send();
}

// ---- sending ----

int qvtm_mercury::send() {
    int result = -2;
    const int length = build(&result);
    if (length == 0) return result;
    add_missed();
    const uint16_t crc = qv_Crc16Modbus(request_, length);
    request_[length] = static_cast<uint8_t>(crc >> 8);
    request_[length + 1] = static_cast<uint8_t>(crc);
    const int size = length + 2;
    out_size_ = 0;
    if (out_cap_ >= size) {
        std::memcpy(out_, request_, static_cast<size_t>(size));
        out_size_ = size;
    }
    received_ = 0;
    // The open-channel request carries the password in bytes 3-8.
    if (step_ == k_open)
        dump(0, request_, size, 3, 9);
    else
        dump(0, request_, size);
    return -1;
}

void qvtm_mercury::add_missed() {
    if (missed_ < k_missed_cap) ++missed_;
}

// The requests that never change: the bytes after the address, the answer's
// length and the decoded line.
struct qvtm_mercury::fixed_request {
    uint8_t bytes[3];
    int size;
    int expected;
    const char* text;
};
const qvtm_mercury::fixed_request qvtm_mercury::k_test_request = {{0x00}, 1, 4, "тест канала"};
// The Latin p belongs to the text.
const qvtm_mercury::fixed_request qvtm_mercury::k_parameters_request = {
    {0x08, 0x01}, 2, 19, "01 парамет\x70ы прибора"};
const qvtm_mercury::fixed_request qvtm_mercury::k_freeze_request = {{0x03, 0x08}, 2, 4, "08 фиксация данных"};
const qvtm_mercury::fixed_request qvtm_mercury::k_freeze_time_request = {
    {0x08, 0x14, 0xE0}, 3, 11, "14 время фиксации, BWRI e0"};
const qvtm_mercury::fixed_request qvtm_mercury::k_profile_last_request = {
    {0x08, 0x13}, 2, 12, "13 последний профиль"};

int qvtm_mercury::build_fixed(const fixed_request& f) {
    std::memcpy(request_ + 1, f.bytes, static_cast<size_t>(f.size));
    expected_ = f.expected;
    line(0, "%s", f.text);
    return 1 + f.size;
}

int qvtm_mercury::build(int* result) {
    uint8_t* r = request_;
    r[0] = static_cast<uint8_t>(cfg_.address);
    switch (step_) {
        case k_test:
            return build_fixed(k_test_request);
        case k_open:
            r[1] = 0x01;
            r[2] = cfg_.access_level;
            std::memcpy(r + 3, cfg_.password, 6);
            expected_ = 4;
            line(0, "01 открытие канала, уровень %d", cfg_.access_level);
            return 9;
        case k_parameters:
            return build_fixed(k_parameters_request);
        case k_time_check: {
            bool due = false;
            const int length = build_clock(&due);
            return due ? length : build_fixed(k_freeze_request);
        }
        case k_freeze_time:
            return build_fixed(k_freeze_time_request);
        case k_registers:
            return build_group(result);
        case k_profile_last:
            return build_fixed(k_profile_last_request);
        case k_profile_record:
            r[1] = 0x06;
            r[2] = 0x03;
            r[3] = static_cast<uint8_t>(profile_next_ >> 8);
            r[4] = static_cast<uint8_t>(profile_next_);
            r[5] = 0x0F;
            expected_ = 18;
            line(0, "профиль, адрес %d, кол-во %d", profile_next_, profile_left_);
            return 6;
        case k_energy:
            return build_energy(result);
        default:
            break;
    }
    expected_ = 0;
    step_ = k_test;
    *result = -2;
    return 0;
}

int qvtm_mercury::build_clock(bool* due) {
    const long long now_ns = qv_MonotonicNs();
    *due = cfg_.time_mode != 0 && now_ns - last_correction_ns_ >= cfg_.clock_period_ns;
    if (!*due) return 0;
    last_correction_ns_ = now_ns;
    const qv_DateParts t = qv_DateToParts(qv_NowMs());
    uint8_t* r = request_;
    r[1] = 0x03;
    r[3] = static_cast<uint8_t>(qv_ToBcd(static_cast<unsigned>(t.second)));
    r[4] = static_cast<uint8_t>(qv_ToBcd(static_cast<unsigned>(t.minute)));
    r[5] = static_cast<uint8_t>(qv_ToBcd(static_cast<unsigned>(t.hour)));
    expected_ = 4;
    if (cfg_.time_mode == 1) {
        r[2] = 0x0D;
        step_ = k_correction;
        line(0, "0d коррекция времени, %02d:%02d:%02d", t.hour, t.minute, t.second);
        return 6;
    }
    const int year = t.year - 2000;
    const uint8_t summer = t.dst > 0 ? 1 : 0;
    r[2] = 0x0C;
    r[6] = static_cast<uint8_t>(qv_ToBcd(static_cast<unsigned>(t.weekday)));
    r[7] = static_cast<uint8_t>(qv_ToBcd(static_cast<unsigned>(t.day)));
    r[8] = static_cast<uint8_t>(qv_ToBcd(static_cast<unsigned>(t.month)));
    r[9] = static_cast<uint8_t>(qv_ToBcd(static_cast<unsigned>(year)));
    r[10] = summer;
    step_ = k_setting;
    line(0, "0c установка времени, (%d) %d.%02d.%02d %02d:%02d:%02d (%s)", t.weekday, year, t.month, t.day,
         t.hour, t.minute, t.second, summer ? "зима" : "лето");
    return 11;
}

int qvtm_mercury::build_group(int* result) {
    if (group_ == cfg_.groups.end()) {
        std::copy(registers_, registers_ + mercury_quantity_count, data_.values);
        destination_->put_registers(&data_);
        group_ = cfg_.groups.begin();
        expected_ = 0;
        step_ = after_registers_;
        *result = -2;
        return 0;
    }
    current_ = group_->second;
    ++group_;
    uint8_t* r = request_;
    r[1] = 0x08;
    r[2] = current_->parameter;
    r[3] = current_->key;
    expected_ = current_->answer_length;
    if (begin_line(0)) {
        appendf("%02x:%02x запрос данных", current_->parameter, current_->key);
        for (int i = 0; i < current_->count && current_->first + i < mercury_quantity_count; ++i)
            appendf(" %s", mercury_quantity_names[current_->first + i]);
        filter_.flush_line();
    }
    return 4;
}

int qvtm_mercury::build_energy(int* result) {
    if (energy_repeat_) {
        energy_repeat_ = false;
    } else {
        // Each pass either chooses a record not read yet or moves on; the
        // set holds at most 32 keys of at most 12 records.
        for (;;) {
            if (energy_ == cfg_.energy.end()) {
                energy_ = cfg_.energy.begin();
                expected_ = 0;
                step_ = after_energy_;
                energy_record_ = 0;
                energy_element_ = 255;
                const long long stamp = destination_->archive_cleanup_stamp();
                // The archive dropped old values: every period is read again.
                if (stamp > cleanup_stamp_) {
                    cleanup_stamp_ = stamp;
                    std::fill(energy_read_, energy_read_ + 32, 0LL);
                }
                *result = -2;
                return 0;
            }
            const uint8_t key = *energy_;
            const int kind = key & 3;
            const int k = energy_record_;
            if (k == 0) ++energy_element_;
            int month = 0;
            const long long time = energy_period(kind, k, qv_NowMs(), &month);
            if (k + 1 >= k_energy_records[kind]) {
                ++energy_;
                energy_record_ = 0;
            } else {
                ++energy_record_;
            }
            if (time <= energy_read_[energy_element_ & 31]) continue;
            data_.time = time;
            data_.kind = static_cast<uint8_t>(kind);
            data_.tariff = static_cast<uint8_t>((key >> 2) & 7);
            energy_month_ = month;
            uint8_t* e = energy_request_;
            if (kind >= 2) {
                const int base = kind == 2 ? (month - 1) * 0x55 + 0x2AA : (k == 0 ? 0x6FB : 0x6A6);
                const int address = (base + data_.tariff * 0x11) & 0xFFFF;
                e[0] = 0x06;
                e[1] = 0x02;
                e[2] = static_cast<uint8_t>(address >> 8);
                e[3] = static_cast<uint8_t>(address);
                e[4] = 0x10;
                energy_request_size_ = 5;
            } else {
                e[0] = 0x05;
                e[1] = static_cast<uint8_t>((kind == 0 ? 3 : 5) * 16 + (month & 0x0F));
                e[2] = data_.tariff;
                energy_request_size_ = 3;
            }
            break;
        }
    }
    std::memcpy(request_ + 1, energy_request_, static_cast<size_t>(energy_request_size_));
    expected_ = 19;
    const char* kind_text = mercury_energy_kinds[data_.kind & 3];
    if (energy_request_[0] == 0x06)
        line(0, "энергия %s, тариф %d, месяц %d", kind_text, data_.tariff, energy_month_);
    else
        line(0, "%X энергия %s, тариф %d, месяц %d", energy_request_[1], kind_text, data_.tariff,
             energy_month_);
    return 1 + energy_request_size_;
}

// ---- receiving ----

int qvtm_mercury::receive(int n) {
    const int total = received_ + n;
    if (n > 0 && total < expected_) {
        received_ = total;
        wait_ms_ = char_wait_ms_;
        return -1;
    }
    const int expected = expected_;
    expected_ = 0;
    received_ = total;
    if (total > 0) dump(1, in_, total);
    if (total < 4) {
        errorf("истек таймаут ожидания ответа");
        count_loss();
        return 0;
    }
    const uint8_t* a = in_;
    if (a[0] != static_cast<uint8_t>(cfg_.address)) {
        errorf("неверный адрес устройства %d", a[0]);
        return link_state();
    }
    int checked = expected - 2;
    if (total < expected) {
        errorf("ответ - %s. Принято %d, ожидается %d байт", status_text(a[1]).c_str(), total, expected);
        if (a[1] != 5) {
            // The step's data never arrived: the same request goes again
            // (the register step has moved on to its next group).
            if (step_ == k_energy) energy_repeat_ = true;
            return link_state();
        }
        step_ = k_reopen;
        checked = total - 2;
    }
    const uint16_t got = static_cast<uint16_t>(a[checked] | a[checked + 1] << 8);
    const uint16_t crc = qv_Crc16Modbus(a, checked);
    const uint16_t want = static_cast<uint16_t>(crc >> 8 | (crc & 0xFF) << 8);
    if (got != want) {
        step_ = k_restart;
        errorf("ошибка CRC, crc %04X(принят) <> %04X(расчитан)", got, want);
        count_loss();
        return -2;
    }
    return handle(a);
}

int qvtm_mercury::handle(const uint8_t* a) {
    if (step_ != k_reopen) missed_ = 0;
    const std::string status = status_text(a[1]);
    switch (step_) {
        case k_test:
            line(1, "тест канала: %s", status.c_str());
            step_ = (a[1] & 0x7F) == 0 ? k_open : k_restart;
            break;
        case k_open:
            line(1, "открытие канала: %s", status.c_str());
            step_ = a[1] == 0 ? k_parameters : k_restart;
            break;
        case k_parameters:
            parameters(a);
            step_ = k_time_check;
            break;
        case k_correction:
            line(1, "коррекция времени: %s", status.c_str());
            step_ = k_time_check;
            break;
        case k_setting:
            line(1, "установка времени: %s", status.c_str());
            step_ = k_time_check;
            break;
        case k_time_check:
            data_.time = qv_NowMs();
            line(1, "фиксация данных: %s", status.c_str());
            step_ = a[1] == 0 ? k_freeze_time : k_restart;
            break;
        case k_freeze_time:
            freeze_time(a);
            step_ = k_registers;
            break;
        case k_registers:
            group(a);
            break;
        case k_profile_last:
            profile_last(a);
            break;
        case k_profile_record:
            profile_record(a);
            break;
        case k_energy:
            energy(a);
            break;
        case k_reopen:
            step_ = k_open;
            break;
        default:
            break;
    }
    return link_state();
}

int qvtm_mercury::link_state() {
    if (missed_ < k_missed_limit) {
        if (!ok_) {
            ok_ = 1;
            if (cfg_.ok) cfg_.ok->set_ok(true);
        }
    } else {
        count_loss();
    }
    return ok_ ? send() : 0;
}

void qvtm_mercury::count_loss() {
    if (missed_ < k_missed_limit) return;
    --missed_;
    if (!ok_) return;
    ok_ = 0;
    if (cfg_.ok) cfg_.ok->set_ok(false);
}

// ---- answers ----

void qvtm_mercury::parameters(const uint8_t* a) {
    pulse_constant_ = pulse_constant_of(a[12] & 0x0F);
    line(1, "sn: %02d%02d%02d%02d, дата выпуска %02d.%02d.%02d, версия ПО %02d.%02d.%02d, %d Имп/кВтч", a[1],
         a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], pulse_constant_);
}

// Bytes 1-7: BCD second, minute, hour, weekday, day, month, year - 2000.
void qvtm_mercury::freeze_time(const uint8_t* a) {
    const long long meter = bcd_date(a[7], a[6], a[5], a[3], a[2], a[1]);
    const uint8_t slot = cfg_.register_slots[mercury_dtime];
    if (slot < mercury_quantity_count) registers_[slot] = static_cast<double>(meter - data_.time);
    // A meter clock behind the gateway's, or just ahead of it, dates the
    // frozen values; one far ahead does not.
    if (meter < data_.time + k_clock_window_ms) data_.time = meter;
    line(1, "дата принял %02x.%02x.%02x %02x:%02x:%02x, распознал %s", a[7], a[6], a[5], a[3], a[2], a[1],
         date_text(meter, "%Y.%m.%d %H:%M:%S").c_str());
}

void qvtm_mercury::group(const uint8_t* a) {
    const mercury_request_rec& r = *current_;
    const bool shown = begin_line(1);
    std::string text;
    for (int i = 0; i < r.count; ++i) {
        const int q = r.first + i;
        const double v = group_value(a + 1 + i * r.format, r.format, r.sign_mask) / r.divisor;
        const uint8_t slot = cfg_.register_slots[q];
        if (slot < mercury_quantity_count) registers_[slot] = v;
        const char* blank = i ? " " : "";
        if (shown && r.format == 3) appendf("%s%s:%.3f", blank, mercury_quantity_names[q], v);
        if (shown && r.format != 3) appendf("%s%s:%.2f", blank, mercury_quantity_names[q], v);
    }
    if (shown) filter_.flush_line();
}

// Bytes 1-2 the newest record's address (high byte first), 3 bit 0 the
// memory has wrapped, 4-8 its BCD hour, minute, day, month, year, 9 the
// period in minutes.
void qvtm_mercury::profile_last(const uint8_t* a) {
    const int period = a[9];
    if (period == 0) {
        step_ = k_time_check;
        return;
    }
    profile_last_ = a[1] << 8 | a[2];
    const long long time = bcd_date(a[8], a[7], a[6], a[4], a[5], 0);
    line(1, "профиль: адрес %d, период %d, дата %02x.%02x.%02x %02x:%02x,  %s", profile_last_, period, a[6],
         a[7], a[8], a[4], a[5], date_text(time).c_str());
    long long n = cfg_.profile_depth;
    if (cfg_.last_profile_ms != 0) {
        const long long k = (time - cfg_.last_profile_ms) / (period * 60000LL);
        if (k < n) n = k;
    }
    if (n * 16 <= 0) {
        step_ = k_time_check;
        return;
    }
    profile_left_ = k_profile_batch;
    step_ = k_profile_record;
    const long long back = (n - 1) * 16;
    if (profile_last_ - back > 0) {
        profile_next_ = static_cast<int>(profile_last_ - back);
    } else if (a[3] & 1) {
        profile_next_ = static_cast<int>(((profile_last_ - 256 - back) % 65536 + 65536) % 65536);
    } else {
        profile_next_ = 16;
    }
}

// Bytes 2-6 the record's BCD hour, minute, day, month, year, 7 the period,
// 8-15 the four channels as u16 little-endian (FFFF none).
void qvtm_mercury::profile_record(const uint8_t* a) {
    const int period = a[7];
    if (period == 0) {
        step_ = k_time_check;
        return;
    }
    const long long time = bcd_date(a[6], a[5], a[4], a[2], a[3], 0);
    data_.time = time;
    double v[4];
    for (int j = 0; j < 4; ++j) {
        int raw = a[8 + 2 * j] | a[9 + 2 * j] << 8;
        if (raw == 0xFFFF) raw = 0;
        v[j] = pulse_constant_ ? (60 / period) * raw / (2.0 * pulse_constant_) : 0.0;
        const uint8_t slot = cfg_.profile_slots[j];
        if (slot < 4) data_.values[slot] = v[j];
    }
    line(1,
         "профиль: адрес %d, период %d, дата %02x.%02x.%02x %02x:%02x,  %s, A+:%.3f, A-:%.3f, R+:%.3f, "
         "R-:%.3f",
         profile_next_, period, a[4], a[5], a[6], a[2], a[3], date_text(time).c_str(), v[0], v[1], v[2],
         v[3]);
    if (--profile_left_ <= 0 || profile_next_ == profile_last_) {
        // The stage ends through a fresh freeze, so that the registers that
        // follow carry the time of their own reading.
        step_ = k_time_check;
        cfg_.last_profile_ms = time;
    } else {
        profile_next_ = profile_next_ == 0xFEF0 ? 0x0010 : (profile_next_ + 16) & 0xFFFF;
    }
    if (pulse_constant_) {
        destination_->put_profile(&data_);
    } else if (!constant_warned_) {
        constant_warned_ = true;
        if (cfg_.log) cfg_.log->war(prefix_ + "постоянная счетчика неизвестна, профиль не передается");
    }
}

// Four values of b0 b1 b2 b3 from byte 1: all FF 0, else b1 b0 b3 b2
// unsigned, in 1/10000.
void qvtm_mercury::energy(const uint8_t* a) {
    for (int c = 0; c < 4; ++c) {
        const uint8_t* b = a + 1 + 4 * c;
        const bool none = b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF;
        const uint32_t raw = static_cast<uint32_t>(b[1]) << 24 | static_cast<uint32_t>(b[0]) << 16 |
                             static_cast<uint32_t>(b[3]) << 8 | b[2];
        data_.values[c] = none ? 0.0 : raw / 1e4;
    }
    line(1, "энергия %s: %s, A+:%.4f, A-:%.4f, R+:%.4f, R-:%.4f", mercury_energy_kinds[data_.kind & 3],
         date_text(data_.time).c_str(), data_.values[0], data_.values[1], data_.values[2], data_.values[3]);
    destination_->put_energy(&data_);
    energy_read_[energy_element_ & 31] = data_.time;
}

// ---- log lines ----

bool qvtm_mercury::begin_line(int direction) {
    filter_.set_kind(k_decoded);
    if (!filter_.is_on()) return false;
    filter_.begin_line(direction);
    filter_.line() += prefix_;
    return true;
}

void qvtm_mercury::vappend(std::string& out, const char* format, va_list args) {
    qv_FormatBufV(filter_.buffer(), static_cast<size_t>(filter_.buffer_size()), format, args);
    out += filter_.buffer();
}

void qvtm_mercury::appendf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vappend(filter_.line(), format, args);
    va_end(args);
}

void qvtm_mercury::line(int direction, const char* format, ...) {
    if (!begin_line(direction)) return;
    va_list args;
    va_start(args, format);
    vappend(filter_.line(), format, args);
    va_end(args);
    filter_.flush_line();
}

void qvtm_mercury::errorf(const char* format, ...) {
    filter_.set_kind(k_errors);
    if (!filter_.is_on()) return;
    std::string text = prefix_;
    va_list args;
    va_start(args, format);
    vappend(text, format, args);
    va_end(args);
    filter_.log()->err(text);
}

void qvtm_mercury::dump(int direction, const uint8_t* p, int n, int hidden_from, int hidden_to) {
    filter_.set_kind(k_dumps);
    if (!filter_.is_on()) return;
    static const char digits[] = "0123456789ABCDEF";
    std::string line = direction ? "-->" : "<==";
    for (int i = 0; i < n; ++i) {
        line += ' ';
        if (i >= hidden_from && i < hidden_to) {
            line += "**";
        } else {
            line += digits[p[i] >> 4];
            line += digits[p[i] & 0x0F];
        }
    }
    filter_.log()->mes(line);
}

std::string qvtm_mercury::date_text(long long ms, const char* pattern) {
    std::string out;
    return qv_DateToText(out, pattern, ms);
}

}  // namespace qvCODE
