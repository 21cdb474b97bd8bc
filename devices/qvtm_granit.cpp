#include "devices/qvtm_granit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvCODE {

namespace {

constexpr uint32_t k_dumps = 1;
constexpr uint32_t k_decoded = 2;
constexpr uint32_t k_errors = 0x80000000u;

enum { k_level_err, k_level_war, k_level_mes };

constexpr uint16_t k_crc_table[16] = {0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285, 0x6306, 0x7387,
                                      0x8408, 0x9489, 0xA50A, 0xB58B, 0xC60C, 0xD68D, 0xE70E, 0xF78F};

bool needs_escape(uint8_t b) {
    return b == 0x02 || b == 0x03 || b == 0x09;
}

// The measurement as the wire takes it: truncated towards zero, within
// [low, high], NaN as 0. Comparing first keeps the conversion defined.
int saturate(double value, int low, int high) {
    if (std::isnan(value)) return 0;
    if (value <= low) return low;
    if (value >= high) return high;
    return static_cast<int>(value);
}

int group_size(int kind) {
    return kind == qvtm_granit::k_ts ? 64 : kind == qvtm_granit::k_ti ? 16 : 8;
}

int block_size(int kind) {
    return kind == qvtm_granit::k_ts ? 16 : kind == qvtm_granit::k_ti ? 32 : 64;
}

}  // namespace

uint16_t qvtm_granit_crc16(const uint8_t* data, int n) {
    unsigned crc = 0;
    for (int i = 0; i < n; ++i) {
        crc = (crc >> 4) ^ k_crc_table[(crc ^ data[i]) & 0x0F];
        crc = (crc >> 4) ^ k_crc_table[(crc ^ (data[i] >> 4)) & 0x0F];
    }
    return static_cast<uint16_t>(crc);
}

int qvtm_granit_pos(uint8_t code) {
    if (code == 0 || (code & (code - 1)) != 0) return 0;
    int pos = 8;
    while (code >>= 1) --pos;
    return pos;
}

int qvtm_granit_find_end(const uint8_t* bytes, int n) {
    for (int i = 6; i < n; ++i) {
        if (bytes[i] != 0x03) continue;
        int run = 0;
        while (i - run - 1 > 0 && bytes[i - run - 1] == 0x09) ++run;
        if (run % 2 == 0) return i;
    }
    return -1;
}

int qvtm_granit_unescape(uint8_t* bytes, int end) {
    int out = 1;
    for (int i = 1; i < end; ++i) {
        if (bytes[i] == 0x09 && i + 1 < end) ++i;
        bytes[out++] = bytes[i];
    }
    bytes[out++] = bytes[end];
    return out;
}

int qvtm_granit_escape(const uint8_t* from, int n, uint8_t* to) {
    if (n < 1) return 0;
    int out = 0;
    to[out++] = from[0];
    for (int i = 1; i < n - 1; ++i) {
        if (needs_escape(from[i])) to[out++] = 0x09;
        to[out++] = from[i];
    }
    if (n > 1) to[out++] = from[n - 1];
    return out;
}

qvtm_granit::qvtm_granit() = default;

qvtm_granit::~qvtm_granit() = default;

void qvtm_granit::configure(int kp, qv_log* log, int log_dd) {
    kp_ = kp;
    log_ = log;
    dump_.set(log, static_cast<uint32_t>(log_dd) | k_errors, 2048);
}

bool qvtm_granit::claim_block(int afb, int kind) {
    if (afb < 0 || afb > 15 || blocks_[afb]) return false;
    const int size = block_size(kind);
    blocks_[afb].reset(new uint8_t[size]());
    if (kind == k_ts) std::memset(blocks_[afb].get() + 8, 0xFF, 8);
    kinds_[afb] = kind;
    return true;
}

int qvtm_granit::next_register(int afb, int kind) {
    std::vector<t_group>& list = kind == k_ts ? ts_groups_ : ti_groups_;
    const int size = group_size(kind);
    const uint8_t extended = kind == k_ti_ext ? k_extended : 0;
    if (list.empty() || list.back().afb != afb) {
        list.push_back(t_group{static_cast<uint8_t>(afb), static_cast<uint8_t>(extended | k_pending), 0});
    } else {
        const int group = list.back().flags & k_group_number;
        if (list.back().next_index - group * size >= size) {
            const uint8_t next = static_cast<uint8_t>((group + 1) % 4);
            list.push_back(t_group{static_cast<uint8_t>(afb),
                                   static_cast<uint8_t>(next | extended | k_pending),
                                   static_cast<uint8_t>((group + 1) * size)});
        }
    }
    return list.back().next_index++;
}

int qvtm_granit::register_limit(int kind) {
    return kind == k_ts ? 64 : 32;
}

void qvtm_granit::reset_cursors() {
    tm_rlock l(&lock_);
    ts_cursor_ = 0;
    ti_cursor_ = 0;
}

double qvtm_granit::encode(int afb, int index, int kind, double value) {
    if (afb < 0 || afb > 15 || !blocks_[afb] || kinds_[afb] != kind) return 0;
    if (index < 0 || index >= register_limit(kind)) return 0;
    uint8_t* b = blocks_[afb].get();
    if (kind == k_ts) {
        const bool on = value != 0;
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (index % 8));
        uint8_t& state = b[index / 8];
        uint8_t& complement = b[8 + index / 8];
        state = static_cast<uint8_t>(on ? state | bit : state & ~bit);
        complement = static_cast<uint8_t>(on ? complement & ~bit : complement | bit);
        if (t_group* g = find_group(ts_groups_, afb, 0)) g->flags = (g->flags | k_pending) & ~k_sent;
        return on ? 1.0 : 0.0;
    }
    int sent;
    if (kind == k_ti) {
        sent = saturate(value, 0, 255);
        b[index] = static_cast<uint8_t>(sent);
    } else {
        sent = saturate(value, -32768, 32767);
        b[2 * index] = static_cast<uint8_t>(sent & 0xFF);
        b[2 * index + 1] = static_cast<uint8_t>((sent >> 8) & 0xFF);
    }
    if (t_group* g = find_group(ti_groups_, afb, index / group_size(kind)))
        g->flags = (g->flags | k_pending) & ~k_sent;
    return sent;
}

qvtm_granit::t_group* qvtm_granit::find_group(std::vector<t_group>& list, int afb, int group) {
    for (t_group& g : list) {
        if (g.afb == afb && (g.flags & k_group_number) == group) return &g;
    }
    return nullptr;
}

void qvtm_granit::set_speed(int baud) {
    if (baud > 0) char_ms_ = static_cast<int>(15000.0 / baud + 1.0);
}

int qvtm_granit::process(int n) {
    out_len_ = 0;
    if (n > 0) {
        in_len_ += std::min(n, k_in_size - in_len_);
        if (in_len_ < 7) return -1;
        idle_left_ = idle_limit_;
        report_ok(true);
        dump(1, in_, in_len_);
    } else {
        // A tick is silence even with bytes waiting: a peer that falls
        // silent in the middle of a frame is lost all the same, and what it
        // left is not dumped again on every tick.
        if (idle_left_ < 1)
            report_ok(false);
        else
            --idle_left_;
        if (in_len_ == 0) return -2;
    }
    return take_frame();
}

int qvtm_granit::take_frame() {
    if (in_[0] != 0x02) {
        in_len_ = 0;
        error(k_level_err, "не найден флаг начала 02h");
        return -2;
    }
    const int end = qvtm_granit_find_end(in_, in_len_);
    if (end < 0) {
        // A full area without an end flag would take no byte more.
        if (in_len_ >= k_in_size) {
            in_len_ = 0;
            error(k_level_err, "сброс буфера приема");
        }
        return -1;
    }
    uint8_t frame[k_in_size];
    std::memcpy(frame, in_, static_cast<size_t>(end + 1));
    const int n = qvtm_granit_unescape(frame, end);
    if (n != end + 1) dump(1, frame, n);
    // What follows the end flag is the next request, read in the same piece.
    in_len_ -= end + 1;
    std::memmove(in_, in_ + end + 1, static_cast<size_t>(in_len_));
    {
        tm_rlock l(&lock_);
        handle(frame, n);
    }
    wait_ms_ = out_len_ > 0 ? out_len_ * char_ms_ : 100;
    idle_limit_ = 10000 / wait_ms_;
    // Counted in ticks of the wait just set, the silence allowed is the
    // same 10 s whatever the reply's length.
    idle_left_ = idle_limit_;
    return -1;
}

void qvtm_granit::handle(const uint8_t* f, int n) {
    if (n < 5) {
        error(k_level_err, "короткий ответ");
        return;
    }
    const uint16_t received = static_cast<uint16_t>(f[n - 3] | f[n - 2] << 8);
    const uint16_t computed = qvtm_granit_crc16(f + 1, n - 4);
    if (received != computed) {
        char text[80];
        qv_FormatBuf(text, sizeof text, "ошибка CRC: %04X(принят) <> %04X(расчитан)", received, computed);
        error(k_level_err, text);
        return;
    }
    if (n <= 7) {
        error(k_level_err, "короткий ответ");
        return;
    }
    if (f[3] != kp_) {
        error(k_level_mes, "КП " + std::to_string(f[3]));
        return;
    }
    echo_ = f[1];
    const uint8_t function = f[4];
    if (function == 0x18 || function == 0x19) {
        const bool ts = function == 0x18;
        line(1, ts ? "запрос ТС" : "запрос ТИ");
        for (t_group& g : ts ? ts_groups_ : ti_groups_) g.flags = (g.flags | k_pending) & ~k_sent;
        (ts ? ts_cursor_ : ti_cursor_) = 0;
    } else if (function >= 0x11 && function <= 0x14) {
        handle_command(f, n);
    } else if (function >> 4 == 0) {
        handle_receipt(function & 0x0F);
    } else if (function >> 4 == 3) {
        handle_poll();
    }
}

void qvtm_granit::handle_command(const uint8_t* f, int n) {
    const int function = f[4];
    const int block = function <= 0x12 ? 1 : 2;
    const bool on = function == 0x11 || function == 0x13;
    auto complement = [f](int a, int b) { return f[b] == static_cast<uint8_t>(~f[a]); };
    auto check = [f] {
        return (16 * qvtm_granit_pos(static_cast<uint8_t>(~f[9])) +
                qvtm_granit_pos(static_cast<uint8_t>(~f[8]))) &
               0xFF;
    };
    // A command shorter than its fields is as broken as one whose
    // complements do not match: nothing beyond the frame is read.
    if (n < 16 || !complement(5, 10) || !complement(6, 11) || !complement(7, 12) ||
        check() != (function & 0x0F)) {
        error(k_level_err, "ТУ - ошибка пакета");
        return;
    }
    const int group = (16 * qvtm_granit_pos(f[6]) + qvtm_granit_pos(f[5])) & 0xFF;
    const int object = qvtm_granit_pos(f[7]);
    linef(1, "ТУ:блок=%d;группа=%d:объект=%d %s", block, group, object, on ? "••ВКЛ••" : "••ОТКЛ••");
    const int afb = execute(block, group, object, on);
    if (afb < 0) {
        error(k_level_war, "такого ТУ нет");
        return;
    }
    uint8_t* r = begin_reply(10);
    r[4] = static_cast<uint8_t>(0x80 | (afb & 0x0F));
    r[5] = static_cast<uint8_t>(group);
    r[6] = static_cast<uint8_t>(object);
    linef(0, "КВИТ ТУ:АФБ=%d:группа=%d:объект=%d", afb & 0x0F, group, object);
    finish_reply();
}

void qvtm_granit::handle_receipt(int afb) {
    line(1, "квитанция:АФБ=" + std::to_string(afb));
    auto acknowledge = [afb](std::vector<t_group>& list, size_t cursor) {
        if (cursor >= list.size() || list[cursor].afb != afb) return;
        t_group& g = list[cursor];
        if (g.flags & k_sent) g.flags &= ~k_pending;
        g.flags &= ~k_sent;
    };
    acknowledge(ts_groups_, ts_cursor_);
    acknowledge(ti_groups_, ti_cursor_);
}

bool qvtm_granit::advance(std::vector<t_group>& list, size_t& cursor) {
    if (list.empty()) return false;
    if (cursor >= list.size()) cursor = 0;
    if (list[cursor].flags & k_pending) return true;
    for (size_t step = 1; step < list.size(); ++step) {
        const size_t at = (cursor + step) % list.size();
        if (list[at].flags & k_pending) {
            cursor = at;
            return true;
        }
    }
    return false;
}

void qvtm_granit::handle_poll() {
    line(1, "МАГИСТРАЛЬ");
    if (advance(ts_groups_, ts_cursor_) && send_ts(ts_groups_[ts_cursor_])) return;
    if (advance(ti_groups_, ti_cursor_) && send_ti(ti_groups_[ti_cursor_])) return;
    line(0, "нет данных");
    uint8_t* r = begin_reply(10);
    r[4] = 0x91;
    r[5] = 0x00;
    r[6] = 0x00;
    finish_reply();
}

bool qvtm_granit::send_ts(t_group& g) {
    const uint8_t* b = blocks_[g.afb & 0x0F].get();
    if (!b) return false;
    g.flags |= k_sent;
    uint8_t* r = begin_reply(25);
    r[4] = static_cast<uint8_t>(0x40 | g.afb);
    r[5] = 0x20;
    std::memcpy(r + 6, b, 16);
    if (decoded_on()) {
        std::string text = "ТС:АФБ=" + std::to_string(g.afb);
        for (int byte = 0; byte < 8; ++byte) {
            text += " " + std::to_string(8 * byte) + ":";
            for (int bit = 7; bit >= 0; --bit) text += (b[byte] >> bit & 1) ? '1' : '0';
        }
        line(0, text);
    }
    finish_reply();
    return true;
}

bool qvtm_granit::send_ti(t_group& g) {
    const int afb = g.afb & 0x0F;
    const int group = g.flags & k_group_number;
    const uint8_t* b = blocks_[afb].get();
    if (!b || 16 * group + 16 > block_size(kinds_[afb])) return false;
    const uint8_t* data = b + 16 * group;
    g.flags |= k_sent;
    if (g.flags & k_extended) {
        uint8_t* r = begin_reply(27);
        r[4] = static_cast<uint8_t>(0xF0 | ext_seq_);
        r[5] = 0x02;
        r[6] = 0x91;
        r[7] = static_cast<uint8_t>(afb * 16 | group);
        std::memcpy(r + 8, data, 16);
        ext_seq_ = static_cast<uint8_t>((ext_seq_ + 1) % 16);
        int16_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8);
        linef(0, "ТИ(расш):АФБ=%d:ГР=%d %d %d %d %d %d %d %d %d", afb, group, v[0], v[1], v[2], v[3], v[4],
              v[5], v[6], v[7]);
    } else {
        uint8_t* r = begin_reply(25);
        r[4] = static_cast<uint8_t>(0x40 | afb);
        r[5] = static_cast<uint8_t>(0x60 | group);
        std::memcpy(r + 6, data, 16);
        const uint8_t* d = data;
        linef(0, "ТИ:АФБ=%d:ГР=%d 0:%d %d %d %d %d %d %d %d 8:%d %d %d %d %d %d %d %d", afb, group, d[0],
              d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
    }
    finish_reply();
    return true;
}

uint8_t* qvtm_granit::begin_reply(int n) {
    reply_len_ = n;
    reply_[0] = 0x02;
    reply_[1] = echo_;
    reply_[2] = 0x02;
    reply_[3] = static_cast<uint8_t>(kp_);
    return reply_;
}

void qvtm_granit::finish_reply() {
    const int n = reply_len_;
    const uint16_t crc = qvtm_granit_crc16(reply_ + 1, n - 4);
    reply_[n - 3] = static_cast<uint8_t>(crc & 0xFF);
    reply_[n - 2] = static_cast<uint8_t>(crc >> 8);
    reply_[n - 1] = 0x03;
    dump(0, reply_, n);
    out_len_ = qvtm_granit_escape(reply_, n, out_);
    if (out_len_ != n) dump(0, out_, out_len_);
}

std::vector<qvtm_granit::t_group> qvtm_granit::ts_groups() {
    tm_rlock l(&lock_);
    return ts_groups_;
}

std::vector<qvtm_granit::t_group> qvtm_granit::ti_groups() {
    tm_rlock l(&lock_);
    return ti_groups_;
}

int qvtm_granit::ts_cursor() {
    tm_rlock l(&lock_);
    return static_cast<int>(ts_cursor_);
}

int qvtm_granit::ti_cursor() {
    tm_rlock l(&lock_);
    return static_cast<int>(ti_cursor_);
}

std::vector<uint8_t> qvtm_granit::block(int afb) {
    tm_rlock l(&lock_);
    if (afb < 0 || afb > 15 || !blocks_[afb]) return {};
    const uint8_t* b = blocks_[afb].get();
    return std::vector<uint8_t>(b, b + block_size(kinds_[afb]));
}

void qvtm_granit::dump(int direction, const uint8_t* bytes, int n) {
    dump_.set_kind(k_dumps);
    if (dump_.is_on()) dump_.dump_hex(direction, bytes, n);
}

bool qvtm_granit::decoded_on() {
    dump_.set_kind(k_decoded);
    return dump_.is_on();
}

void qvtm_granit::line(int direction, const std::string& text) {
    if (!decoded_on()) return;
    dump_.begin_line(direction);
    dump_.line() += text;
    dump_.flush_line();
}

void qvtm_granit::linef(int direction, const char* format, ...) {
    if (!decoded_on()) return;
    va_list args;
    va_start(args, format);
    qv_FormatBufV(dump_.buffer(), static_cast<size_t>(dump_.buffer_size()), format, args);
    va_end(args);
    line(direction, dump_.buffer());
}

void qvtm_granit::error(int level, const std::string& text) {
    dump_.set_kind(k_errors);
    if (!dump_.is_on()) return;
    if (level == k_level_err)
        dump_.log()->err(text);
    else if (level == k_level_war)
        dump_.log()->war(text);
    else
        dump_.log()->mes(text);
}

}  // namespace qvCODE
