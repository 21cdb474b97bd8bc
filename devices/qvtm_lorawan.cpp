#include "devices/qvtm_lorawan.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "modbus/qvtm_mb_base.h"
#include "qv/qv_codec.h"
#include "qv/qv_crc.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

constexpr uint32_t k_dumps = 1;
constexpr uint32_t k_decoded = 2;
constexpr uint32_t k_warnings = 3;
constexpr uint32_t k_errors = 0x80000000u;
constexpr uint32_t k_always = 0xFFFFFFFFu;
// Any cap above the limit keeps the rule; without one years of a noisy
// line would carry the counter past INT_MAX and back to "available".
constexpr int k_missed_cap = 1000;
constexpr long long k_ns_per_ms = 1000000LL;
constexpr long long k_ms_per_minute = 60000LL;

// Bytes of a modem's frame, its CRC included, by its command byte; 0 for a
// byte that starts no frame.
int frame_size(uint8_t command) {
    switch (command) {
        case 0x01:
        case 0x02:
            return 3;
        case 0x03:
            return 14;
        case 0x81:
            return 4;
        default:
            return 0;
    }
}
// A frame always begins at the front of the input once the bytes before
// its command are dropped, so the input cannot fill without holding one.
static_assert(14 < qvtm_lorawan::k_input_size, "the longest frame fits the input");

qvtm_lorawan_queue queue_of(const qvtm_lorawan_par& p) {
    if (p.status) return p.stamped ? qvtm_lw_status_stamped : qvtm_lw_status;
    return p.stamped ? qvtm_lw_values_stamped : qvtm_lw_values;
}

long long period_ns(int minutes) {
    return minutes * k_ms_per_minute * k_ns_per_ms;
}

// Monotonic ns of the start of the current period: the periods are the
// multiples of their length in wall-clock time since 1970.
long long period_start_ns(int minutes, long long mono_ns, long long wall_ms) {
    const long long length = minutes * k_ms_per_minute;
    const long long into = ((wall_ms % length) + length) % length;
    return mono_ns - into * k_ns_per_ms;
}

}  // namespace

qvtm_lorawan::qvtm_lorawan() : position_(periodic_.end()) {}

void qvtm_lorawan::configure(const qvtm_lorawan_settings& settings) {
    settings_ = settings;
    if (settings_.source_id.size() > 8) settings_.source_id.resize(8);
    filter_.set(settings_.log, static_cast<uint32_t>(settings_.log_sel) | k_errors, 2048);
}

qvtm_lorawan_par& qvtm_lorawan::append_parameter(tm_sig* signal) {
    parameters_.emplace_back(new qvtm_lorawan_par);
    qvtm_lorawan_par& p = *parameters_.back();
    p.state.signal = signal;
    by_signal_[signal] = &p;
    return p;
}

qvtm_lorawan_par* qvtm_lorawan::find_parameter(const tm_sig* signal) {
    const auto it = by_signal_.find(signal);
    return it == by_signal_.end() ? nullptr : it->second;
}

int qvtm_lorawan::capacity(bool status, bool stamped) const {
    const int room =
        settings_.payload_max - static_cast<int>(settings_.source_id.size()) - 1 - (stamped ? 8 : 0);
    const int item = settings_.id_size + (status ? 0 : 4);
    return std::max(room, 0) / item;
}

void qvtm_lorawan::open() {
    wait_ms_ = 100;
    missed_ = k_missed_limit;
    counted_ns_ = qv_MonotonicNs();
    received_ = 0;
    out_size_ = 0;
    ok_ = 0;
    mark("--- START ----------------");
}

void qvtm_lorawan::on_close() {
    ok_ = 0;
    if (settings_.ok) settings_.ok->set_ok(false);
    mark("--- STOP -----------------");
}

void qvtm_lorawan::set_speed(int baud) {
    if (baud <= 0) return;
    wait_ms_ = static_cast<int>(15000 / baud + 1.0) * out_size_;
}

size_t qvtm_lorawan::queued(qvtm_lorawan_queue q) {
    tm_rlock l(&mutex_);
    return queues_[q].size();
}

// ---- the frame reader ----

int qvtm_lorawan::process(int n) {
    if (n < 1) {
        silence();
        return -1;
    }
    received_ += std::min(n, k_input_size - received_);
    if (received_ < 3) return -1;
    int at = 0;
    int size = 0;
    while (at < received_ && (size = frame_size(in_[at])) == 0) ++at;
    if (size == 0) {
        dump(1, in_, received_);
        received_ = 0;
        bad_frame();
        return -1;
    }
    if (at > 0) {
        // Noise ahead of a frame goes at once: kept, it would take the room
        // that the frame needs.
        if (in_[at] != 0x01) dump(1, in_, at);
        received_ -= at;
        std::memmove(in_, in_ + at, static_cast<size_t>(received_));
    }
    if (received_ < size) return -1;
    // Whatever came after the frame goes with it: the modem sends its next
    // frame after the answer, or after a pause.
    received_ = 0;
    return take_frame(size);
}

int qvtm_lorawan::take_frame(int size) {
    const uint8_t command = in_[0];
    if (command != 0x01) dump(1, in_, size);
    const uint16_t crc = qv_Crc16Modbus(in_, size - 2);
    if (in_[size - 2] != (crc >> 8) || in_[size - 1] != (crc & 0xFF)) {
        bad_frame();
        return -1;
    }
    missed_ = 0;
    counted_ns_ = qv_MonotonicNs();
    out_[0] = command;
    tm_ok_list sent;
    int length = 0;
    switch (command) {
        case 0x03:
            identity();
            return frame_without_answer();
        case 0x81:
            confirmation();
            return frame_without_answer();
        case 0x02:
            length = periodic_answer(sent);
            break;
        default:
            length = event_answer(sent);
            break;
    }
    if (!sent.empty()) record_sent(sent);
    return send_answer(length);
}

int qvtm_lorawan::send_answer(int length) {
    const uint16_t crc = qv_Crc16Modbus(out_, length);
    out_[length] = static_cast<uint8_t>(crc >> 8);
    out_[length + 1] = static_cast<uint8_t>(crc);
    out_size_ = length + 2;
    bool quiet = false;
    {
        tm_rlock l(&mutex_);
        quiet = out_[0] == 0x01 && skip_empty_;
    }
    if (!quiet) dump(0, out_, out_size_);
    if (missed_ < k_missed_cap) ++missed_;
    return -1;
}

int qvtm_lorawan::frame_without_answer() {
    qv_ReportOkByCounter(settings_.ok, ok_, missed_, k_missed_limit - 1);
    if (!ok_) return 0;
    ++missed_;
    return -1;
}

void qvtm_lorawan::bad_frame() {
    filter_.set_kind(k_errors);
    if (filter_.is_on()) filter_.log()->err_n("err crc16", 0);
    if (missed_ < k_missed_cap) ++missed_;
    counted_ns_ = qv_MonotonicNs();
}

void qvtm_lorawan::silence() {
    const long long now = qv_MonotonicNs();
    if (now - counted_ns_ < k_silence_ms * k_ns_per_ms) return;
    counted_ns_ = now;
    if (missed_ < k_missed_cap) ++missed_;
    if (missed_ < k_missed_limit) return;
    // As for a frame that finds the counter at its limit, without the
    // availability that a frame would bring.
    --missed_;
    if (!ok_) return;
    ok_ = 0;
    if (settings_.ok) settings_.ok->set_ok(false);
}

void qvtm_lorawan::identity() {
    {
        tm_rlock l(&mutex_);
        skip_empty_ = false;
    }
    begin_line(1);
    appendf("CMD:%02x, VERSION:%u.%u.%u, DEV_EUI:%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x", in_[0], in_[1],
            in_[2], in_[3], in_[4], in_[5], in_[6], in_[7], in_[8], in_[9], in_[10], in_[11]);
    flush_line();
}

void qvtm_lorawan::confirmation() {
    tm_rlock l(&mutex_);
    skip_empty_ = false;
    begin_line(1);
    appendf("CMD:%02x, COUNTER:%d", in_[0], in_[1]);
    if (!pending_.empty()) {
        if (pending_[1] == in_[1]) {
            appendf(" - OK");
            pending_.clear();
        } else {
            appendf(" - SKIP, counter %d expected", pending_[1]);
        }
    }
    flush_line();
}

// ---- the answers ----

int qvtm_lorawan::event_answer(tm_ok_list& sent) {
    tm_rlock l(&mutex_);
    if (!pending_.empty()) {
        if (repeats_left_ > 0) {
            begin_line(0);
            appendf("CMD:%02x, COUNTER:%d - repeat", 0x01, pending_[1]);
            flush_line();
            const int length = static_cast<int>(pending_.size());
            std::memcpy(out_, pending_.data(), pending_.size());
            if (--repeats_left_ == 0) pending_.clear();
            return length;
        }
        // No repeats left since the schedule was rebuilt.
        pending_.clear();
    }
    std::vector<entry> items;
    int q = 0;
    while (q < 4 && queues_[q].empty()) ++q;
    const bool status = q == qvtm_lw_status || q == qvtm_lw_status_stamped;
    const bool stamped = q == qvtm_lw_status_stamped || q == qvtm_lw_values_stamped;
    if (q < 4) {
        std::list<entry>& queue = queues_[q];
        const size_t n = static_cast<size_t>(capacity(status, stamped));
        const long long time = queue.front().value.time;
        for (auto it = queue.begin(); it != queue.end() && items.size() < n;) {
            // One stamp serves the whole payload.
            if (stamped && it->value.time != time) {
                ++it;
                continue;
            }
            items.push_back(*it);
            it = queue.erase(it);
        }
    }
    out_[1] = frame_counter_;
    const bool logged = !items.empty() || !skip_empty_;
    if (logged) {
        dump(1, in_, 3);
        begin_line(0);
        appendf("CMD:%02x, COUNTER:%d", 0x01, frame_counter_);
    }
    const int length = items.empty() ? 0 : build_payload(status, stamped, items, sent);
    out_[2] = static_cast<uint8_t>(length);
    if (logged) {
        appendf(", PAYLOAD_LEN:%d", length);
        flush_line();
    }
    if (items.empty()) {
        if (!skip_empty_) {
            filter_.set_kind(k_warnings);
            if (filter_.is_on()) filter_.log()->war_n("... skip empty CMD 01 ...", 0);
            skip_empty_ = true;
        }
        return 3;
    }
    skip_empty_ = false;
    pending_.assign(out_, out_ + 3 + length);
    repeats_left_ = k_repeats;
    ++frame_counter_;
    return 3 + length;
}

int qvtm_lorawan::periodic_answer(tm_ok_list& sent) {
    tm_rlock l(&mutex_);
    skip_empty_ = false;
    begin_line(0);
    appendf("CMD:%02x", 0x02);
    out_[1] = 0;
    out_[2] = 0;
    if (periodic_.empty()) {
        flush_line();
        return 3;
    }
    const long long mono = qv_MonotonicNs();
    const long long wall = qv_NowMs();
    auto it = position_ == periodic_.end() ? periodic_.begin() : position_;
    std::vector<entry> items;
    int period = 0;
    bool status = false;
    bool stamped = false;
    long long time = 0;
    size_t n = 0;
    for (size_t examined = 0; examined < periodic_.size(); ++examined) {
        qvtm_lorawan_par* p = it->second;
        const bool due = mono - p->last_sent_ns > period_ns(p->period);
        if (items.empty()) {
            period = p->period;
            if (due) {
                status = p->status;
                stamped = p->stamped;
                time = p->value.time;
                n = static_cast<size_t>(capacity(status, stamped));
                appendf(", PERIOD:%d", period);
            }
        } else if (p->period != period) {
            break;
        }
        if (due && p->status == status && p->stamped == stamped && (!stamped || p->value.time == time)) {
            p->last_sent_ns = period_start_ns(p->period, mono, wall);
            items.push_back(entry{p, p->value});
        }
        if (++it == periodic_.end()) it = periodic_.begin();
        if (!items.empty() && items.size() == n) break;
    }
    position_ = it;
    out_[1] = static_cast<uint8_t>(period);
    const int length = items.empty() ? 0 : build_payload(status, stamped, items, sent);
    out_[2] = static_cast<uint8_t>(length);
    flush_line();
    return 3 + length;
}

int qvtm_lorawan::build_payload(bool status, bool stamped, const std::vector<entry>& items,
                                tm_ok_list& sent) {
    uint8_t* const start = out_ + 3;
    uint8_t* p = start;
    for (uint8_t b : settings_.source_id) *p++ = b;
    *p++ = static_cast<uint8_t>((status ? 0 : 1) | (stamped ? 2 : 0));
    if (stamped) {
        const long long t = items.front().value.time - settings_.zone_ms;
        int year = 0, month = 0, day = 0;
        qv_UtcYmd(t, year, month, day);
        const int ms = qv_MsPart(t);
        const int fields[6] = {year - 2000, month, day, qv_UtcHour(t), qv_UtcMinute(t), qv_UtcSecond(t)};
        for (int f : fields) *p++ = static_cast<uint8_t>(f);
        *p++ = static_cast<uint8_t>(ms >> 8);
        *p++ = static_cast<uint8_t>(ms);
        appendf(", %02d.%02d.%02d %02d:%02d:%02d.%03d", fields[0], fields[1], fields[2], fields[3], fields[4],
                fields[5], ms);
    }
    for (const entry& e : items) {
        const int id = e.par->id;
        int32_t value = 0;
        if (status)
            value = e.value.value != 0 ? 1 : 0;
        else
            value = qv_DoubleToI32(e.value.value);
        uint8_t first = static_cast<uint8_t>(settings_.id_size == 2 ? id >> 8 : id);
        if (status && value) first |= 0x80;
        *p++ = first;
        if (settings_.id_size == 2) *p++ = static_cast<uint8_t>(id);
        if (!status) {
            const uint32_t u = static_cast<uint32_t>(value);
            for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(u >> shift);
        }
        appendf(", %d:%d", id, value);
        e.par->state.value = muDS{static_cast<double>(value), e.value.flags, e.value.time};
        sent.push_back(tm_ok_upd{&e.par->state, e.par->state.value});
    }
    return static_cast<int>(p - start);
}

// ---- the worker's side ----

void qvtm_lorawan::build_schedule() {
    tm_rlock l(&mutex_);
    const long long mono = qv_MonotonicNs();
    const long long wall = qv_NowMs();
    periodic_.clear();
    for (const std::unique_ptr<qvtm_lorawan_par>& p : parameters_) {
        if (p->period <= 0) continue;
        const long long length = period_ns(p->period);
        // Due at once whatever the monotonic clock reads: a router that has
        // just booted has run for less than a period.
        if (p->atstart)
            p->last_sent_ns = mono - length - 1;
        else
            p->last_sent_ns = period_start_ns(p->period, mono, wall) + length;
        periodic_.emplace(p->period, p.get());
    }
    position_ = periodic_.begin();
    skip_empty_ = false;
    repeats_left_ = 0;
}

void qvtm_lorawan::take(const tm_upd_list& updates, bool first_batch) {
    tm_rlock l(&mutex_);
    for (const tUPD& u : updates) {
        qvtm_lorawan_par* p = find_parameter(u.sig);
        if (!p) continue;
        p->value = u.value;
        if (p->period != 0 || (first_batch && !p->atstart)) continue;
        queues_[queue_of(*p)].push_back(entry{p, u.value});
    }
}

// ---- log lines ----

void qvtm_lorawan::dump(int direction, const uint8_t* p, int n) {
    filter_.set_kind(k_dumps);
    if (filter_.is_on()) filter_.dump_hex(direction, p, n);
}

void qvtm_lorawan::begin_line(int direction) {
    filter_.set_kind(k_decoded);
    line_on_ = filter_.is_on();
    if (line_on_) filter_.begin_line(direction);
}

void qvtm_lorawan::appendf(const char* format, ...) {
    if (!line_on_) return;
    va_list args;
    va_start(args, format);
    qv_FormatBufV(filter_.buffer(), static_cast<size_t>(filter_.buffer_size()), format, args);
    va_end(args);
    filter_.line() += filter_.buffer();
}

void qvtm_lorawan::flush_line() {
    if (line_on_) filter_.flush_line();
    line_on_ = false;
}

void qvtm_lorawan::mark(const char* text) {
    filter_.set_kind(k_always);
    if (filter_.is_on()) filter_.log()->mes_n(text, 0);
}

}  // namespace qvCODE
