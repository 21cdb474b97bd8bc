/*
 * Translates between the octets of IEC 60870-5-101/104 ASDUs and the values and commands of the
 * application. On reception asdu_reader() fixes the reception time and the trace state,
 * receive_101() reads the header into members, and a decoder chosen by type passes its result to
 * the input or to a handler. On sending put_header() sets the same members and the write position,
 * and the other put functions append from there. init() prepares the working parameters on which
 * both directions rely, so it has to run before either. Time tags in both directions go through
 * one pair of conversions with a zone correction for each side.
 */
#include "iec/qvtm_asdu.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "qv/qv_codec.h"
#include "qv/qv_exception.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

// Element bytes per kind, without address and time tag.
const int k_element[8] = {0, 1, 1, 2, 3, 3, 5, 5};

// Monitor types by kind and time tag (none, CP24, CP56).
const uint8_t k_monitor_type[8][3] = {{0, 0, 0},   {1, 2, 30},   {3, 4, 31},   {5, 6, 32},
                                      {9, 10, 34}, {11, 12, 35}, {13, 14, 36}, {15, 16, 37}};

const char k_bullets[] = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
// The closing bracket is part of the pattern because it ends the object's text; trace_time() adds
// a bare one where there is no tag.
const char k_cp24[] = " CP24=%M:%S.%V]";
const char k_cp56[] = " CP56=%Y.%m.%d %H:%M:%S.%V]";

// Kind and time-tag length of a received value type; kind 0: not a value type.
void value_type(uint8_t type, int& kind, int& tag_len) {
    kind = 0;
    tag_len = 0;
    // Row 0 holds zeros and is skipped, or type 0 would count as known. Type 31 is found in row 2,
    // column 2: kind 2 with a seven-octet tag.
    for (int k = 1; k <= 7; ++k) {
        for (int t = 0; t < 3; ++t) {
            if (k_monitor_type[k][t] == type) {
                kind = k;
                tag_len = t == 0 ? 0 : t == 1 ? 3 : 7;
            }
        }
    }
}

// A signed 7-bit step position.
int vti_value(uint8_t b) {
    // Bit 7, the transient flag, is dropped and bit 6 becomes the sign: 0x3F gives 63, 0x40 gives
    // -64 and 0x7F gives -1.
    return ((b & 0x7F) ^ 0x40) - 0x40;
}

int16_t to_i16(double v) {
    // Values beyond 16 bits wrap and are not clamped: 40000 becomes -25536.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(qv_DoubleToI32(v)) & 0xFFFF));
}

// The tag's parts as a local date taken as standard time.
long long tag_parts_date(const uint8_t* b, int year, int month, int day, int hour) {
    // The first two octets count milliseconds within the minute, so 12345 splits into 12 s and 345
    // ms. The mask on the third octet leaves the six minute bits.
    const uint16_t ms = static_cast<uint16_t>(b[0] | b[1] << 8);
    return qv_DateFromParts(year, month, day, hour, static_cast<uint16_t>(b[2] & 0x3F),
                            static_cast<uint16_t>(ms / 1000), static_cast<uint16_t>(ms % 1000));
}

std::string fmt(const char* format, int a) {
    char buf[254];
    return qv_FormatBuf(buf, sizeof buf, format, a);
}

std::string eoi_text(uint8_t coi) {
    // The low seven bits give the cause and bit 7 a change of local parameters: 0x82 prints the
    // text for 2 with the suffix. Each branch leaves a parenthesis open that the last line closes.
    const int c = coi & 0x7F;
    std::string l = " Конец инициализации ПРИ=";
    if (c == 0)
        l += "0(местное включение питания";
    else if (c == 1)
        l += "1(местный ручной возврат в исходное состояние";
    else if (c == 2)
        l += "2(удаленный возврат в исходное состояние";
    else
        l += fmt(c <= 31 ? "%d(резерв для стандартных определений (совместимый диапазон)"
                         : "%d(резерв для специального применения (частный диапазон)",
                 c);
    l += (coi & 0x80) ? "-инициализация после изменения местных параметров)" : ")";
    return l;
}

}  // namespace

// ---- construction and INIT -------------------------------------------------

qvtm_ASDU::qvtm_ASDU(int header, const qvtm_ASDU_par& par, uint32_t trace_mode)
    : receive_(&qvtm_ASDU::receive_101),
      build_(&qvtm_ASDU::build_101),
      cause_name_(&qvtm_ASDU::cause_name_101),
      cfg_(par),
      header_(header) {
    // The three function pointers start on the 101 handlers. With cfg_.dis set open_103() runs
    // next, before init(), because init() branches on iec103_.
    trace_.set(par.log, trace_mode, 1024);
    if (cfg_.dis) open_103();
    init();
}

qvtm_ASDU::~qvtm_ASDU() {
    // The mirror is stopped while input and output are still held. Either may be null here, as
    // init() gives back those that have no stations.
    if (iec103_) stop_mirror();
    if (par_.input) par_.input->release();
    if (par_.output) par_.output->client_close(par_.client);
}

int qvtm_ASDU::process(int) {
    return 0;
}

void qvtm_ASDU::set_speed(int baud) {
    // Integer milliseconds from the field lengths: 2 + 2 + 3 + 15 = 22 octets at 9600 baud give
    // 264000 / 9600 = 27. A baud rate of zero or less leaves the delay as it was.
    if (baud > 0) delay_ms_ = (cfg_.ca_len + cfg_.cause_len + cfg_.addr_len + 15) * 12000 / baud;
}

long long qvtm_ASDU::libc_zone_ms() {
    // The C library's timezone counts seconds west of UTC without daylight saving, so UTC+3 gives
    // -10800000.
    return static_cast<long long>(timezone) * 1000;
}

void qvtm_ASDU::init() {
    trace_.set_kind(0xFFFFFFFFu);
    if (trace_.is_on()) trace_.log()->mes("INIT");
    // The code below converts periods to nanoseconds in place. Starting from the untouched cfg_
    // keeps a second init() from multiplying them again.
    par_ = cfg_;
    if (iec103_) init_103();
    eoi_pending_ = 1;
    after_init_ = 1;
    pos_ = 0;
    out_len_ = 0;
    zone_in_ms_ = static_cast<long long>(par_.zone_in) * 3600000;
    zone_out_ms_ = static_cast<long long>(par_.zone_out) * 3600000;
    // The highest common address that fits the configured length stands for all stations.
    broadcast_ = par_.ca_len == 1 ? 255 : 65535;
    // An input without stations is released at once. cfg_ is cleared as well, or the next init()
    // would copy the released pointer back and the destructor would release it twice.
    if (par_.in.empty() && par_.input) {
        par_.input->release();
        par_.input = cfg_.input = nullptr;
    }
    if (par_.out.empty() && par_.output) {
        par_.output->client_close(par_.client);
        par_.output = cfg_.output = nullptr;
    }
    const long long now = qv_MonotonicNs();
    i103_wait_ns_ = 30000000000LL;
    i103_activity_ = now;
    // Minutes to nanoseconds. Zero and negative settings are codes, not durations, and stay
    // unchanged.
    if (par_.clock_period > 0) par_.clock_period *= 60LL * 1000000000LL;
    for (auto& kv : par_.in) {
        qvtm_ASDU_par::in_asdu& a = kv.second;
        // t100 is both period and mode: 0 or more enables and arms the interrogation, -1 only arms
        // it, and anything lower does neither. Only positive values are converted, from seconds to
        // nanoseconds.
        a.gi_enabled = a.t100 >= 0;
        a.gi_armed = a.t100 >= -1;
        a.gi_running = 0;
        if (a.t100 > 0) a.t100 *= 1000000000LL;
        if (a.t100 >= -1) {
            a.gi_ref = align_ref(a.t100, a.per0);
            a.gi_activity = a.gi_ref;
        }
        a.ci_enabled = a.t101 >= 0;
        a.ci_armed = a.t101 >= -1;
        a.ci_grid = 1;
        // Counter interrogation uses the same modes as t100, but its period is given in minutes.
        if (a.t101 > 0) a.t101 *= 60LL * 1000000000LL;
        if (a.t101 >= -1) {
            a.ci_ref = align_ref(a.t101, 1);
            a.ci_last = a.ci_ref;
        }
        a.initialised = a.in_70 ? 0 : 1;
        // Set one period back, so the first synchronisation is due at once.
        if (par_.clock_period >= 0) a.clock_last = now - par_.clock_period;
        for (qvtm_ASDU_par::in_par& p : a.pars) p.ref = align_ref(p.period, p.per0);
    }
    for (auto& kv : par_.out) {
        qvtm_ASDU_par::out_asdu& a = kv.second;
        a.clock_pending = 0;
        a.gi_state = 0;
        a.ci_state = 0;
        for (auto& c : a.cyclic) {
            if (c.period > 0) {
                c.period *= 1000000000LL;
                // One period back again: a cyclic transmission is due right after start.
                c.last = now - c.period;
            }
        }
    }
    eoi_cursor_set_ = false;
    in_cursor_set_ = false;
    out_cursor_set_ = false;
    tag_len_ = par_.cp56 ? 7 : 3;
    // What is left for information objects after the carrier's header, the cause, the common
    // address and the two octets of type and count. A frame of 255 with header 6 and two-octet
    // cause and address leaves 243.
    room_ = par_.max_frame - header_ - par_.ca_len - par_.cause_len - 2;
    if (room_ < 10) room_ = 10;
    for (int k = 1; k <= 7; ++k) {
        // Reckons with a seven-octet tag and an address for every object, the largest form. With
        // room 243 and three-octet addresses a scaled value takes 3 + 7 + 3 = 13 octets, so 18
        // fit. The cap of 255 is the range of the uint8_t field.
        int n = room_ / (k_element[k] + 7 + par_.addr_len);
        if (n < 1) n = 1;
        max_objects_[k] = static_cast<uint8_t>(n > 255 ? 255 : n);
        spont_.max_objects[k] = max_objects_[k];
    }
    // Both queues point into this object's par_. The assignment in init() replaces its contents
    // but not its address, so the pointers survive a new init().
    spont_.client = &par_.client;
    answers_.client = &par_.client;
    poll_period_ = 2000000000LL;
    poll_last_ = now - poll_period_;
}

long long qvtm_ASDU::align_ref(long long period, int alignment) {
    // The result is the monotonic moment from which the period is counted. With a 60 s period
    // started 25 s after a full minute, alignment 0 gives now - 60 s (due at once), 2 gives now -
    // 25 s (due at the next full minute) and 1 gives now - 85 s (due at once, and on the minute
    // grid).
    long long ref = qv_MonotonicNs();
    if (alignment == 1 || alignment == 2) {
        long long seconds = period / 1000000000LL;
        // Modes 0 and -1 carry no usable period, so they align to the full minute.
        if (seconds < 1) seconds = 60;
        const long long wall = qv_NowMs();
        // The boundary is found in wall time, but only the distance to it is applied to the
        // monotonic reference, so later clock changes do not move the schedule.
        const long long since = wall - qv_AlignToPeriod(wall, seconds, [](long long s) { return s * 1000; });
        ref -= since * 1000000LL;
    }
    if (alignment == 0 || alignment == 1) ref -= period > 0 ? period : 0;
    return ref;
}

void qvtm_ASDU::advance_ref(long long& ref, long long period, int alignment) {
    // On a grid the reference advances by exactly one period, so a late call does not shift the
    // following ones. Without alignment the period restarts from the present.
    if (alignment != 0)
        ref += period;
    else
        ref = qv_MonotonicNs();
}

// ---- time tags and values --------------------------------------------------

t_iec_time qvtm_ASDU::encode_time(long long ms, long long zone_ms) {
    // decode_time() subtracts the same two corrections that are added here; a change to one needs
    // the same change in the other.
    const qv_DateParts p = qv_DateToParts(ms + libc_zone_ms() + zone_ms);
    t_iec_time t;
    // Seconds and milliseconds share one field of at most 59999, sent low octet first: 12 s 345 ms
    // is 12345, or 0x39 0x30.
    const uint16_t m = static_cast<uint16_t>(p.second * 1000 + p.ms);
    t.b[0] = static_cast<uint8_t>(m & 0xFF);
    t.b[1] = static_cast<uint8_t>(m >> 8);
    t.b[2] = static_cast<uint8_t>(p.minute & 0x3F);
    t.b[3] = static_cast<uint8_t>(p.hour & 0x1F);
    t.b[4] = static_cast<uint8_t>(p.day & 0x1F);
    t.b[5] = static_cast<uint8_t>(p.month & 0x0F);
    t.b[6] = static_cast<uint8_t>((p.year - 2000) & 0x7F);
    // All seven octets are always filled. A CP24 tag is simply the first three of them, which is
    // what send_data() copies.
    t.len = 7;
    return t;
}

long long qvtm_ASDU::decode_time(const uint8_t* b, int len, long long zone_ms, long long recv) {
    const long long z = libc_zone_ms() + zone_ms;
    // A full tag carries its own date, so the reception time is not needed. The year is taken as
    // 2000 to 2127.
    if (len >= 7) return tag_parts_date(b, 2000 + (b[6] & 0x7F), b[5] & 0x0F, b[4] & 0x1F, b[3] & 0x1F) - z;
    // A short tag is completed in the peer's own reckoning (the reception
    // time shifted by the same correction), so that the hour or day chosen
    // is the peer's.
    const qv_DateParts r = qv_DateToParts(recv + z);
    const long long ref = qv_DateFromParts(r.year, r.month, r.day, r.hour, static_cast<uint16_t>(r.minute),
                                           static_cast<uint16_t>(r.second), static_cast<uint16_t>(r.ms));
    const bool cp32 = len == 4;
    // A three-octet tag lacks the hour and a four-octet one only the date, so the candidates lie
    // an hour or a day apart.
    const long long step = cp32 ? 86400000LL : 3600000LL;
    const long long mid = tag_parts_date(b, r.year, r.month, r.day, cp32 ? (b[3] & 0x1F) : r.hour);
    long long best = mid;
    // The candidate nearest to reception wins. A tag of minute 59 received at 14:01 is tried as
    // 14:59, 13:59 and 15:59, and 13:59 is taken, only two minutes away. On a tie the middle
    // candidate stays.
    for (long long c : {mid - step, mid + step}) {
        if (std::llabs(c - ref) < std::llabs(best - ref)) best = c;
    }
    return best - z;
}

int qvtm_ASDU::encode_element(uint8_t* p, int kind, const muDS& v) {
    // q keeps the quality bits and overflow in bit 0. Single and double points use hi, because
    // their low bits carry the value.
    const uint8_t q = static_cast<uint8_t>(v.flags & 0xF1);
    const uint8_t hi = static_cast<uint8_t>(v.flags & 0xF0);
    switch (kind) {
        case iec_single:
            p[0] = static_cast<uint8_t>(hi | (v.value != 0 ? 1 : 0));
            return 1;
        case iec_double: {
            uint8_t dpi;
            // The sure states are 2 for on and 1 for off; an uncertain value goes out as 3 or 0.
            // decode_values() takes the value from bit 1, so on and off survive in both cases.
            if (v.flags & aUNC)
                dpi = v.value != 0 ? 3 : 0;
            else
                dpi = v.value != 0 ? 2 : 1;
            p[0] = static_cast<uint8_t>(hi | dpi);
            return 1;
        }
        case iec_step:
            // Seven bits are kept without clamping: 70 is sent as 0x46, which the receiver reads
            // as -58.
            p[0] = static_cast<uint8_t>(static_cast<uint32_t>(qv_DoubleToI32(v.value)) & 0x7F);
            p[1] = q;
            return 2;
        case iec_normalized:
        case iec_scaled:
            qv_PutU16(p, static_cast<uint16_t>(to_i16(v.value)));
            p[2] = q;
            return 3;
        case iec_float: {
            const float f = qv_DoubleToFloat(v.value);
            uint32_t w;
            std::memcpy(&w, &f, sizeof w);
            qv_PutU32(p, w);
            p[4] = q;
            return 5;
        }
        case iec_totals: {
            qv_PutU32(p, static_cast<uint32_t>(qv_DoubleToI32(v.value)));
            // The counter's sequence number travels in bits 17 to 21 of the flags and one more
            // state in bit 16, the places where decode_values() puts them. Number 5 is held as
            // 0xA0000.
            uint8_t s = static_cast<uint8_t>((v.flags >> 17) & 0x1F);
            if (v.flags & aOV) s |= 0x20;
            if (v.flags & 0x10000) s |= 0x40;
            if (v.flags & aIV) s |= 0x80;
            p[4] = s;
            return 5;
        }
        default:
            return 0;
    }
}

double qvtm_ASDU::shape_out(int kind, double v) {
    // Gives the value as the peer will read it after encoding, with the same wrapping and rounding
    // as encode_element(). The two have to change together.
    switch (kind) {
        case iec_single:
        case iec_double:
            return v != 0 ? 1.0 : 0.0;
        case iec_step:
            return vti_value(static_cast<uint8_t>(static_cast<uint32_t>(qv_DoubleToI32(v)) & 0x7F));
        case iec_normalized:
        case iec_scaled:
            return to_i16(v);
        case iec_float:
            return qv_DoubleToFloat(v);
        case iec_totals:
            return qv_DoubleToI32(v);
        default:
            return v;
    }
}

double qvtm_ASDU::shape_in(int kind, double v) {
    // An incoming step value is reduced to 0 or 1 like a single point, and a counter passes
    // unchanged; the other kinds are shaped as on output.
    if (kind == iec_step) kind = iec_single;
    return kind == iec_totals ? v : shape_out(kind, v);
}

uint8_t qvtm_ASDU::command_qualifier(const t_iec_command& c) {
    // Single commands use 0 and 1, double and step commands 1 and 2, and set points only the
    // select bit. A double command ON with select gives 0x82.
    uint8_t q = 0;
    if (c.kind == 1)
        q = c.value != 0 ? 1 : 0;
    else if (c.kind == 2 || c.kind == 3)
        q = c.value != 0 ? 2 : 1;
    if (c.select) q |= 0x80;
    return q;
}

std::string qvtm_ASDU::cause_name_101(int cause) {
    static const char* const first[14] = {"0(не используется)",
                                          "1(периодически,циклически)",
                                          "2(фоновое сканирование)",
                                          "3(СПОРАДИЧЕСКИ)",
                                          "4(сообщение об инициализации)",
                                          "5(запрос или запрашиваемые данные)",
                                          "6(активация)",
                                          "7(подтверждение активации)",
                                          "8(деактивация)",
                                          "9(подтверждение деактивации)",
                                          "10(завершение активации)",
                                          "11(обратная информация, вызванная удаленной командой)",
                                          "12(обратная информация, вызванная местной командой)",
                                          "13(передача файлов)"};
    static const char* const last[4] = {
        "44(неизвестный идентификатор типа)", "45(неизвестная причина передачи)",
        "46(неизвестный общий адрес ASDU)", "47(неизвестный адрес объекта информации)"};
    // Removes the negative-confirmation and test bits, so 0x47 is named as cause 7. Causes 14 to
    // 19, 42 and 43 match no case below and end as reserved.
    cause &= 0x3F;
    char buf[96];
    if (cause < 14) return first[cause];
    if (cause == 20) return "20(ответ на опрос станции)";
    if (cause == 37) return "37(ответ на общий запрос счетчиков)";
    if (cause >= 21 && cause <= 36)
        return qv_FormatBuf(buf, sizeof buf, "%d(ответ на опрос группы %d)", cause, cause - 20);
    if (cause >= 38 && cause <= 41)
        return qv_FormatBuf(buf, sizeof buf, "%d(ответ на запрос группы счетчиков %d)", cause, cause - 37);
    if (cause >= 44 && cause <= 47) return last[cause - 44];
    if (cause >= 48) return fmt("%d(частный диапазон)", cause);
    return fmt("%d(резерв)", cause);
}

// ---- traces ----------------------------------------------------------------

void qvtm_ASDU::trace_flush() {
    // Called before warnings, so that the objects decoded so far appear in the log ahead of the
    // message. The line is emptied even when nothing is traced.
    if (tracing_ && !trace_.line().empty()) trace_.flush_line();
    trace_.line().clear();
}

void qvtm_ASDU::warn(const std::string& text) {
    // The caller is usually in the middle of a traced line, so its category is put back after the
    // warning.
    const uint32_t kind = trace_.kind();
    trace_.set_kind(0xFFFFFFFFu);
    if (trace_.is_on()) trace_.log()->war(text);
    trace_.set_kind(kind);
}

void qvtm_ASDU::trace_header() {
    if (!tracing_) return;
    char buf[254];
    trace_.line() += qv_FormatBuf(buf, sizeof buf, "<%d> SQ=%d,ОБ=%d,ASDU=%d,ПР=%s", type_, sq_, n_, ca_,
                                  cause_name_(cause_).c_str());
    // The 103 profile has no P/N bit: its causes use the whole octet.
    if ((cause_ & 0x40) && !iec103_) trace_.line() += "отрицательное подтверждение";
}

void qvtm_ASDU::trace_time(const char* pattern, long long t, long long zone_ms) {
    if (!tracing_) return;
    if (!pattern) {
        trace_.line() += "]";
        return;
    }
    std::string text;
    trace_.line() += qv_DateToText(text, pattern, t + libc_zone_ms() + zone_ms);
}

void qvtm_ASDU::trace_command(const t_iec_command& c, bool tagged, long long t, long long zone_ms) {
    if (!tracing_) return;
    char buf[254];
    // Rebuilt from the decoded fields, not taken from the wire: further qualifier bits of a
    // received command do not show in the trace.
    const uint8_t q = command_qualifier(c);
    const char* se = c.select ? "select" : "EXECUTION";
    switch (c.kind) {
        case 1:
        case 2:
            trace_.line() += qv_FormatBuf(buf, sizeof buf, " CMD [%d: %02X%s%s-%s%s", c.addr, q, k_bullets,
                                          c.value != 0 ? "ON" : "OFF", se, k_bullets);
            break;
        case 3:
            trace_.line() += qv_FormatBuf(buf, sizeof buf, " CMD step ctrl [%d: %02X%s%s-%s%s", c.addr, q,
                                          k_bullets, c.value != 0 ? "top" : "bottom", se, k_bullets);
            break;
        case 4:
        case 5:
            trace_.line() +=
                qv_FormatBuf(buf, sizeof buf, " CMD set point %s [%d: %d%s%s%s", c.kind == 4 ? "N" : "M",
                             c.addr, to_i16(c.value), k_bullets, se, k_bullets);
            break;
        default:
            trace_.line() += qv_FormatBuf(buf, sizeof buf, " CMD set point F [%d: %s%s%s%s", c.addr,
                                          qv_DoubleToString(c.value).c_str(), k_bullets, se, k_bullets);
            break;
    }
    trace_time(tagged ? k_cp56 : nullptr, t, zone_ms);
}

// ---- decoding --------------------------------------------------------------

bool qvtm_ASDU::read_header(qv_reader& r) {
    uint8_t vsq = 0;
    uint8_t b = 0;
    uint16_t w = 0;
    bool ok = r.u8(type_) && r.u8(vsq);
    // A two-octet cause keeps the originator address in its high octet, so code that compares
    // causes has to mask cause_ first.
    if (ok) ok = par_.cause_len == 2 ? r.u16le(w) : (r.u8(b) && ((w = b), true));
    cause_ = w;
    if (ok) ok = par_.ca_len == 2 ? r.u16le(w) : (r.u8(b) && ((w = b), true));
    if (!ok) {
        trace_flush();
        ++rejected_;
        char buf[254];
        warn(qv_FormatBuf(buf, sizeof buf, "ASDU короче идентификатора блока данных: %d байт (нужно %d)",
                          static_cast<int>(r.size()), 2 + par_.cause_len + par_.ca_len));
        return false;
    }
    ca_ = w;
    // Bit 7 says that one address serves a run of elements, the rest is the count: 0x85 means five
    // elements in sequence.
    sq_ = vsq >> 7;
    n_ = vsq & 0x7F;
    return true;
}

bool qvtm_ASDU::read_addr(qv_reader& r, int& addr) {
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    bool ok;
    switch (par_.addr_len) {
        case 1:
            ok = r.u8(b);
            d = b;
            break;
        case 2:
            ok = r.u16le(w);
            d = w;
            break;
        default:
            ok = r.u24le(d);
            break;
    }
    addr = static_cast<int>(d);
    return ok;
}

bool qvtm_ASDU::count_ok(const qv_reader& r, int element, int tag_len) {
    // With SQ = 1 the address occurs once and is taken off the total, otherwise it belongs to each
    // object. Two scaled values with three-octet addresses need 2 * 6 = 12 octets apart and 3 + 2
    // * 3 = 9 in sequence; both give 2.
    const int e = element + tag_len + (sq_ ? 0 : par_.addr_len);
    const int a = static_cast<int>(r.left()) - (sq_ ? par_.addr_len : 0);
    // Callers must pass a nonzero element or tag length, since e is the divisor. The division
    // ignores a remainder, so surplus octets shorter than one object are accepted.
    if (a / e == n_) return true;
    trace_flush();
    ++rejected_;
    char buf[254];
    warn(qv_FormatBuf(buf, sizeof buf,
                      "неверное количество объектов информации %d (ожидается %d), проверьте длины: адрес "
                      "ASDU, причины передачи, адреса объекта",
                      a / e, n_));
    return false;
}

void qvtm_ASDU::reject_short() {
    trace_flush();
    ++rejected_;
    // An ASDU that breaks off counts as a whole: the objects already decoded are discarded, not
    // delivered.
    values_.clear();
    char buf[254];
    warn(qv_FormatBuf(buf, sizeof buf, "ASDU <%d> короче, чем объявлено в заголовке (ОБ=%d, SQ=%d)", type_,
                      n_, sq_));
}

bool qvtm_ASDU::use_reception_time(int kind) const {
    auto it = par_.in.find(ca_);
    if (it == par_.in.end()) return false;
    // Bit 0 of itm covers single and double points, bit 1 all other kinds. A station that is not
    // configured uses the tags.
    const uint8_t bit = kind == iec_single || kind == iec_double ? 1 : 2;
    return (it->second.itm & bit) != 0;
}

void qvtm_ASDU::decode_values(qv_reader& r, int kind, int tag_len) {
    if (!count_ok(r, k_element[kind], tag_len)) return;
    const bool recv_time = use_reception_time(kind);
    const char* pattern = tag_len == 3 ? k_cp24 : tag_len == 7 ? k_cp56 : nullptr;
    char buf[254];
    int addr = 0;
    for (int i = 0; i < n_; ++i) {
        // In a sequence only the first object brings an address, and the following ones count up
        // from it.
        if (i == 0 || !sq_) {
            if (!read_addr(r, addr)) return reject_short();
        } else {
            ++addr;
        }
        t_iec_value v;
        v.addr = addr;
        uint8_t b0 = 0;
        uint8_t q = 0;
        int shown = 0;
        bool ok = true;
        switch (kind) {
            case iec_single:
                ok = r.u8(b0);
                v.v.value = b0 & 1;
                v.v.flags = b0 & 0xF0;
                shown = b0 & 1;
                break;
            case iec_double:
                ok = r.u8(b0);
                shown = b0 & 3;
                v.v.value = (b0 & 2) ? 1.0 : 0.0;
                v.v.flags = b0 & 0xF0;
                // States 0 and 3 are intermediate or faulty positions. They keep a value from bit
                // 1 and are marked uncertain, which encode_element() turns back into 0 or 3.
                if (shown == 0 || shown == 3) v.v.flags |= aUNC;
                break;
            case iec_step:
                ok = r.u8(b0) && r.u8(q);
                shown = vti_value(b0);
                v.v.value = shown;
                v.v.flags = q & 0xF1;
                break;
            case iec_normalized:
            case iec_scaled: {
                int16_t s = 0;
                ok = r.i16le(s) && r.u8(q);
                shown = s;
                v.v.value = s;
                v.v.flags = q & 0xF1;
                break;
            }
            case iec_float: {
                float f = 0;
                ok = r.f32le(f) && r.u8(q);
                v.v.value = f;
                v.v.flags = q & 0xF1;
                break;
            }
            default: {
                int32_t c = 0;
                ok = r.i32le(c) && r.u8(q);
                shown = c;
                v.v.value = c;
                // The inverse of the counter case in encode_element(): five number bits move to
                // bits 17 to 21 and the three upper bits become separate flags.
                v.v.flags = static_cast<uint32_t>(q & 0x1F) << 17;
                if (q & 0x20) v.v.flags |= aOV;
                if (q & 0x40) v.v.flags |= 0x10000;
                if (q & 0x80) v.v.flags |= aIV;
                break;
            }
        }
        long long t = recv_;
        long long tag_t = 0;
        const uint8_t* tag = nullptr;
        // The tag is consumed even if reception time is used, or the next object would be read
        // from the wrong place.
        if (ok && tag_len) ok = r.bytes(tag, static_cast<size_t>(tag_len));
        if (!ok) return reject_short();
        if (tag && !recv_time) {
            tag_t = decode_time(tag, tag_len, zone_in_ms_, recv_);
            // A stored time is never later than reception: a tag of 10:00:05 received at 10:00:00
            // is stored as 10:00:00, while the trace still shows the tag.
            if (tag_t < t) t = tag_t;
        }
        v.v.time = t;
        if (tracing_) {
            if (kind == iec_float)
                trace_.line() += qv_FormatBuf(buf, sizeof buf, " [%d: %.4f q%02X", addr, v.v.value,
                                              static_cast<unsigned>(q & 0xF1));
            else
                trace_.line() +=
                    qv_FormatBuf(buf, sizeof buf, " [%d: %d q%02X", addr, shown,
                                 kind == iec_totals ? q : static_cast<unsigned>(v.v.flags & 0xFF));
            trace_time(tag && !recv_time ? pattern : nullptr, tag_t, zone_in_ms_);
        }
        values_.push_back(v);
    }
    deliver(kind);
}

void qvtm_ASDU::decode_143(qv_reader& r) {
    // The one shared CP56Time2a stands in the seven bytes before the last
    // byte of the ASDU; objects fill what lies before it.
    if (r.left() < static_cast<size_t>(par_.addr_len) + 8) return reject_short();
    // Located from the end of the ASDU, before any object is read. The length check above
    // guarantees the address and these eight octets.
    const uint8_t* tag = r.here() + (r.left() - 8);
    int addr = 0;
    if (!read_addr(r, addr)) return reject_short();
    long long tag_t = 0;
    const char* pattern = " CP56=%Y.%m.%d %H:%M:%S.%V";
    // A zero year octet marks a tag without a date, so only minutes and milliseconds are used and
    // the hour is found from the reception time.
    if (tag[6] == 0) {
        tag_t = decode_time(tag, 3, zone_in_ms_, recv_);
        pattern = " CP24->CP56=%Y.%m.%d %H:%M:%S.%V";
    } else {
        tag_t = decode_time(tag, 7, zone_in_ms_, recv_);
    }
    long long t = recv_;
    if (!use_reception_time(iec_normalized) && tag_t < t) t = tag_t;
    char buf[254];
    // The length decides the number of objects, not the header's count. With 14 octets left after
    // the address two values of three octets are read, and the loop stops at the eight-octet tail.
    while (r.left() >= 8 + 3) {
        int16_t s = 0;
        uint8_t q = 0;
        if (!r.i16le(s) || !r.u8(q)) return reject_short();
        t_iec_value v;
        v.addr = addr++;
        v.v.value = s;
        v.v.flags = q & 0xF1;
        v.v.time = t;
        if (tracing_)
            trace_.line() +=
                qv_FormatBuf(buf, sizeof buf, " [%d: %d q%02X]", v.addr, s, static_cast<unsigned>(q & 0xF1));
        values_.push_back(v);
    }
    if (tracing_) {
        std::string text;
        trace_.line() += qv_DateToText(text, pattern, tag_t + libc_zone_ms() + zone_in_ms_);
    }
    deliver(iec_normalized);
}

void qvtm_ASDU::deliver(int kind) {
    // The receiver gets a reference to a list that is emptied right after the call. An ASDU with
    // no objects is not reported.
    if (!values_.empty() && par_.input) par_.input->on_values(kind, ca_, values_);
    values_.clear();
}

void qvtm_ASDU::decode_command(qv_reader& r) {
    t_iec_command c;
    int tag_len = 0;
    switch (type_) {
        case 45:
        case 46:
        case 47:
            // Kinds 1 to 3 are single, double and step commands, 4 to 6 normalized, scaled and
            // float set points. Type 50 gives 6, and the tagged types 58 and 59 give 1 and 2.
            c.kind = static_cast<uint8_t>(type_ - 44);
            break;
        case 48:
        case 49:
        case 50:
            c.kind = static_cast<uint8_t>(type_ - 44);
            break;
        default:  // 58, 59
            c.kind = static_cast<uint8_t>(type_ - 57);
            c.with_time = 1;
            tag_len = 7;
            break;
    }
    // The element sizes include the qualifier: one octet for a switching command, two plus one for
    // an integer set point and four plus one for a float.
    if (!count_ok(r, c.kind <= 3 ? 1 : c.kind == 6 ? 5 : 3, tag_len)) return;
    if (!read_addr(r, c.addr)) return reject_short();
    uint8_t q = 0;
    bool ok = true;
    if (c.kind == 4 || c.kind == 5) {
        int16_t s = 0;
        ok = r.i16le(s) && r.u8(q);
        c.value = s;
    } else if (c.kind == 6) {
        float f = 0;
        ok = r.f32le(f) && r.u8(q);
        c.value = f;
    } else {
        ok = r.u8(q);
        // A single command has its state in bit 0. Double and step commands use bit 1, so 2 is on
        // and 1 is off.
        c.value = c.kind == 1 ? (q & 1) : ((q & 2) ? 1.0 : 0.0);
    }
    c.select = q >> 7;
    c.cause = cause_;
    c.ca = ca_;
    long long t = recv_;
    long long tag_t = 0;
    if (ok && tag_len) {
        // The tag's octets are kept as received, so send_command() can return them unchanged. As
        // with values, the time handed on is not later than reception.
        ok = r.copy(c.tag.b, 7);
        c.tag.len = 7;
        if (ok && !use_reception_time(iec_single)) {
            tag_t = decode_time(c.tag.b, 7, zone_in_ms_, recv_);
            if (tag_t < t) t = tag_t;
        }
    }
    if (!ok) return reject_short();
    trace_command(c, tag_len != 0, tag_t, zone_in_ms_);
    on_command(c, t);
}

void qvtm_ASDU::decode_end_of_init(qv_reader& r) {
    if (!count_ok(r, 1, 0)) return;
    int addr = 0;
    // The cause is left in coi_ because the handler takes no argument; decode_interrogation() does
    // the same with qoi_.
    if (!read_addr(r, addr) || !r.u8(coi_)) return reject_short();
    if (tracing_) trace_.line() += eoi_text(coi_);
    on_end_of_init();
}

namespace {

std::string qoi_text(int qoi) {
    if (qoi == 0) return "0(не используется)";
    if (qoi == 20) return "20(общий)";
    char buf[64];
    if (qoi >= 21 && qoi <= 36) return qv_FormatBuf(buf, sizeof buf, "%d(опрос группы %d)", qoi, qoi - 20);
    return qv_FormatBuf(buf, sizeof buf, "%d(резерв)", qoi);
}

std::string qcc_text(int qcc) {
    static const char* const frz[4] = {"считывание", "фиксация", "фиксация и сброс", "сброс"};
    // The low six bits select the request and the upper two the freeze mode: 0x45 is a general
    // request (5) with freeze (1). Other request numbers print the mode alone.
    const int rqt = qcc & 0x3F;
    std::string s;
    if (rqt >= 1 && rqt <= 4)
        s = fmt("запрос счетчика группы %d", rqt);
    else if (rqt == 5)
        s = "общий запрос счетчиков";
    return s + " (" + frz[(qcc >> 6) & 3] + ")";
}

}  // namespace

void qvtm_ASDU::decode_interrogation(qv_reader& r) {
    int addr = 0;
    // The count is not compared here; an address and a qualifier are all that is required.
    if (!read_addr(r, addr) || !r.u8(qoi_)) return reject_short();
    if (tracing_) trace_.line() += " Опрос станции " + qoi_text(qoi_);
    on_interrogation();
}

void qvtm_ASDU::decode_counter_interrogation(qv_reader& r) {
    int addr = 0;
    uint8_t qcc = 0;
    if (!read_addr(r, addr) || !r.u8(qcc)) return reject_short();
    if (tracing_) trace_.line() += " " + qcc_text(qcc);
    on_counter_interrogation(qcc);
}

void qvtm_ASDU::decode_clock(qv_reader& r) {
    if (!count_ok(r, 0, 7)) return;
    int addr = 0;
    uint8_t tag[7];
    if (!read_addr(r, addr) || !r.copy(tag, 7)) return reject_short();
    // An activation is a clock command from the peer and is read in the zone used for data sent to
    // it. Other causes belong to answers and use the input zone. The mask removes the test and
    // negative bits.
    const long long zone = (cause_ & 0x3F) == 6 ? zone_out_ms_ : zone_in_ms_;
    const long long t = decode_time(tag, 7, zone, recv_);
    if (tracing_) {
        std::string text;
        trace_.line() +=
            " время [" + qv_DateToText(text, "CP56=%Y.%m.%d %H:%M:%S.%V", t + libc_zone_ms() + zone) + "]";
    }
    on_clock(t);
}

void qvtm_ASDU::decode_parameter(qv_reader& r) {
    int addr = 0;
    int value = 0;
    uint8_t qpm = 0;
    bool ok = read_addr(r, addr);
    // Type 112 carries a four-octet float and the other two a 16-bit integer, so the qualifier's
    // place depends on the type.
    if (ok && type_ == 112) {
        float f = 0;
        ok = r.f32le(f);
        value = qv_DoubleToI32(f);
    } else if (ok) {
        int16_t s = 0;
        ok = r.i16le(s);
        value = s;
    }
    if (!ok || !r.u8(qpm)) return reject_short();
    if (tracing_) {
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [%d: %d q%02X]", addr, value, qpm);
    }
}

qv_reader qvtm_ASDU::asdu_reader(int pos, int last) {
    if (last >= k_in_size) {
        trace_flush();
        char buf[254];
        // Thrown, not returned: over a 104 connection process() catches it, logs it and closes the
        // connection.
        throw qv_exception(qv_FormatBuf(buf, sizeof buf, "переполнение буфера _CON ( [last=%d] > [szCON=%d]",
                                        last, k_in_size));
    }
    // Taken once per ASDU, so all its objects share one reception time and its trace line is not
    // cut by a filter change halfway.
    tracing_ = trace_.is_on();
    recv_ = qv_NowMs();
    // last is inclusive. A last position below pos gives an empty reader, which read_header() then
    // rejects as too short.
    const int size = last >= pos && pos >= 0 ? last - pos + 1 : 0;
    return qv_reader(in_ + (pos >= 0 ? pos : 0), static_cast<size_t>(size));
}

void qvtm_ASDU::receive_101(int pos, int last) {
    qv_reader r = asdu_reader(pos, last);
    if (!read_header(r)) return;
    // Index in in_ of the first octet after the header, not relative to the ASDU.
    pos_ = pos + static_cast<int>(r.pos());
    trace_header();
    on_header();
    int kind = 0;
    int tag_len = 0;
    value_type(type_, kind, tag_len);
    // Monitored values are recognised by the type table and need no case below; only the other
    // types reach the switch.
    if (kind) return decode_values(r, kind, tag_len);
    switch (type_) {
        case 143:
            return decode_143(r);
        case 45:
        case 46:
        case 47:
        case 48:
        case 49:
        case 50:
        case 58:
        case 59:
            return decode_command(r);
        case 70:
            return decode_end_of_init(r);
        case 100:
            return decode_interrogation(r);
        case 101:
            return decode_counter_interrogation(r);
        case 103:
            return decode_clock(r);
        case 110:
        case 111:
        case 112:
            return decode_parameter(r);
        default:
            ++rejected_;
            if (tracing_) trace_.line() += " NOT SUPPORT";
            return;
    }
}

// ---- encoding --------------------------------------------------------------

void qvtm_ASDU::put_header(uint8_t type, uint8_t count, uint8_t sq, uint16_t cause, uint16_t ca) {
    // Starts behind the carrier's own header, which is 6 octets for 104, and every later put
    // function continues from pos_. The member copies are what trace_header() prints.
    pos_ = header_;
    type_ = type;
    n_ = count;
    sq_ = sq;
    cause_ = static_cast<uint16_t>(cause & 0xFF);  // originator address 0
    // With one-octet addresses the high part is dropped: 300 is sent and traced as 44.
    ca_ = par_.ca_len == 2 ? ca : static_cast<uint16_t>(ca & 0xFF);
    out_[pos_++] = type;
    out_[pos_++] = static_cast<uint8_t>(count | sq << 7);
    out_[pos_++] = static_cast<uint8_t>(cause_);
    if (par_.cause_len == 2) out_[pos_++] = 0;
    out_[pos_++] = static_cast<uint8_t>(ca_);
    if (par_.ca_len == 2) out_[pos_++] = static_cast<uint8_t>(ca_ >> 8);
    tracing_ = trace_.is_on();
    trace_header();
}

void qvtm_ASDU::put_addr(int addr) {
    const uint32_t a = static_cast<uint32_t>(addr);
    // Low octet first, up to the configured length: 0x012345 with two octets goes out as 45 23,
    // and higher bits are lost.
    out_[pos_++] = static_cast<uint8_t>(a);
    if (par_.addr_len >= 2) out_[pos_++] = static_cast<uint8_t>(a >> 8);
    if (par_.addr_len >= 3) out_[pos_++] = static_cast<uint8_t>(a >> 16);
}

void qvtm_ASDU::put_bytes(const void* p, int n) {
    std::memcpy(out_ + pos_, p, static_cast<size_t>(n));
    pos_ += n;
}

int qvtm_ASDU::send_data(t_iec_out_data& data) {
    // Takes one frame from the first group of the first station and removes what it sent. The
    // result is the frame's end position, or 0 when there was nothing to send or an unusable group
    // was merely removed.
    if (data.entries.empty()) return 0;
    auto entry = data.entries.begin();
    // Removes a station once its last group is gone and keeps count equal to the map's size. It
    // may erase the entry, so entry must not be used after the call.
    auto drop_empty = [&data, entry]() {
        if (entry->second.group_map.empty()) {
            data.entries.erase(entry);
            data.count = static_cast<int>(data.entries.size());
        }
    };
    if (entry->second.group_map.empty()) {
        drop_empty();
        return 0;
    }
    auto gi = entry->second.group_map.begin();
    t_iec_out_data::t_group& g = gi->second;
    const int kind = g.kind;
    if (kind < 1 || kind > 7 || g.values.empty()) {
        entry->second.group_map.erase(gi);
        entry->second.groups = static_cast<int>(entry->second.group_map.size());
        drop_empty();
        return 0;
    }
    const int tag_len = g.with_time ? tag_len_ : 0;
    const int e = k_element[kind] + tag_len + (g.sq ? 0 : par_.addr_len);
    // With SQ = 1 the first address takes room too, or the frame would pass
    // its largest size.
    int n = (room_ - (g.sq ? par_.addr_len : 0)) / e;
    if (n > static_cast<int>(g.values.size())) n = static_cast<int>(g.values.size());
    // The count has seven bits in the header.
    if (n > 127) n = 127;
    // At least one value goes out each time, so that the group always shrinks and cannot block the
    // queue.
    if (n < 1) n = 1;
    // The tag length picks the column: a single point is type 1 without a tag, 2 with CP24 and 30
    // with CP56.
    const uint8_t type = k_monitor_type[kind][tag_len == 0 ? 0 : tag_len == 3 ? 1 : 2];
    put_header(type, static_cast<uint8_t>(n), g.sq, g.cause, entry->first);
    const char* pattern = tag_len == 3 ? k_cp24 : tag_len == 7 ? k_cp56 : nullptr;
    char buf[254];
    for (int i = 0; i < n; ++i) {
        // A reference into the queue, valid until pop_front() at the end of the pass, so encoding
        // and tracing must come before that.
        const t_iec_value& v = g.values.front();
        // In a sequence only the first address is sent, so the values of such a group must have
        // consecutive addresses.
        if (i == 0 || !g.sq) put_addr(v.addr);
        uint8_t* el = out_ + pos_;
        pos_ += encode_element(el, kind, v.v);
        if (tag_len) {
            const t_iec_time t = encode_time(v.v.time, zone_out_ms_);
            put_bytes(t.b, tag_len);
        }
        if (tracing_) {
            int shown = 0;
            // The quality is the element's last octet, except for single and double points, where
            // it shares the octet with the value and is masked out below.
            unsigned q = el[k_element[kind] - 1];
            if (kind == iec_single) shown = el[0] & 1, q = el[0] & 0xF0;
            if (kind == iec_double) shown = el[0] & 3, q = el[0] & 0xF0;
            if (kind == iec_step) shown = vti_value(el[0]);
            if (kind == iec_normalized || kind == iec_scaled) shown = static_cast<int16_t>(qv_GetU16(el));
            if (kind == iec_totals)
                shown = static_cast<int32_t>(qv_GetU16(el) | static_cast<uint32_t>(qv_GetU16(el + 2)) << 16);
            if (kind == iec_float)
                trace_.line() += qv_FormatBuf(buf, sizeof buf, " [%d: %.4f q%02X", v.addr,
                                              static_cast<double>(qv_DoubleToFloat(v.v.value)), q);
            else
                trace_.line() += qv_FormatBuf(buf, sizeof buf, " [%d: %d q%02X", v.addr, shown, q);
            trace_time(pattern, v.v.time, zone_out_ms_);
        }
        g.values.pop_front();
        --g.count;
    }
    if (g.values.empty()) {
        entry->second.group_map.erase(gi);
        entry->second.groups = static_cast<int>(entry->second.group_map.size());
        drop_empty();
    }
    return pos_;
}

int qvtm_ASDU::send_command(const t_iec_command& c) {
    static const uint8_t types[7] = {0, 45, 46, 47, 48, 49, 50};
    if (c.kind < 1 || c.kind > 6) return 0;
    // Only single and double commands have a tagged form here, types 58 and 59. Other kinds go out
    // untagged even with with_time set.
    const bool tagged = c.with_time && (c.kind == 1 || c.kind == 2);
    const uint8_t type = tagged ? static_cast<uint8_t>(57 + c.kind) : types[c.kind];
    put_header(type, 1, 0, c.cause, c.ca);
    put_addr(c.addr);
    const uint8_t q = command_qualifier(c);
    if (c.kind == 4 || c.kind == 5) {
        qv_PutU16(out_ + pos_, static_cast<uint16_t>(to_i16(c.value)));
        pos_ += 2;
    } else if (c.kind == 6) {
        const float f = qv_DoubleToFloat(c.value);
        uint32_t w;
        std::memcpy(&w, &f, sizeof w);
        qv_PutU32(out_ + pos_, w);
        pos_ += 4;
    }
    out_[pos_++] = q;
    long long t = 0;
    if (tagged) {
        put_bytes(c.tag.b, 7);
        // Decoded for the trace alone; the frame already holds the original octets.
        t = decode_time(c.tag.b, 7, zone_out_ms_, qv_NowMs());
    }
    trace_command(c, tagged, t, zone_out_ms_);
    return pos_;
}

int qvtm_ASDU::send_qualified(uint8_t type, uint16_t cause, uint16_t ca, uint8_t qualifier) {
    put_header(type, 1, 0, cause, ca);
    // The object address is 0, as these types address the whole station. The callers add their
    // trace text afterwards, behind the header's.
    put_addr(0);
    out_[pos_++] = qualifier;
    return pos_;
}

int qvtm_ASDU::send_end_of_init(uint16_t ca, uint8_t coi) {
    send_qualified(70, 4, ca, coi);
    if (tracing_) trace_.line() += eoi_text(coi);
    return pos_;
}

int qvtm_ASDU::send_interrogation(uint16_t ca, uint16_t cause, uint8_t qoi) {
    send_qualified(100, cause, ca, qoi);
    if (tracing_) trace_.line() += " Опрос станции " + qoi_text(qoi);
    return pos_;
}

int qvtm_ASDU::send_counter_interrogation(uint16_t ca, uint16_t cause, uint8_t qcc) {
    send_qualified(101, cause, ca, qcc);
    if (tracing_) trace_.line() += " " + qcc_text(qcc);
    return pos_;
}

int qvtm_ASDU::send_clock(uint16_t ca, uint16_t cause, long long ms, long long zone_ms) {
    put_header(103, 1, 0, cause, ca);
    put_addr(0);
    // The zone comes from the caller, since a clock command and its answer may need different
    // corrections. clock_fix_ms_ is only shown in the trace and does not change the time sent.
    const t_iec_time t = encode_time(ms, zone_ms);
    put_bytes(t.b, 7);
    if (tracing_) {
        std::string text;
        char buf[254];
        qv_DateToText(text, "CP56=%Y.%m.%d %H:%M:%S.%V", ms + libc_zone_ms() + zone_ms);
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " Синхронизация часов [%s] %d", text.c_str(),
                                      static_cast<int>(clock_fix_ms_));
    }
    return pos_;
}

int qvtm_ASDU::send_parameter(uint16_t ca, const qvtm_ASDU_par::in_par& p) {
    // Any type other than 111 and 112 is sent as 110, always with cause 6, activation.
    const uint8_t type = p.type == 111 || p.type == 112 ? p.type : 110;
    put_header(type, 1, 0, 6, ca);
    put_addr(p.addr);
    int shown;
    if (type == 112) {
        uint32_t w;
        // Copies four octets as they stand, so the value has to be a 32-bit float; the integer
        // kept in shown serves only the trace.
        std::memcpy(&w, &p.value, sizeof w);
        qv_PutU32(out_ + pos_, w);
        pos_ += 4;
        shown = qv_DoubleToI32(p.value);
    } else {
        const int16_t s = to_i16(p.value);
        qv_PutU16(out_ + pos_, static_cast<uint16_t>(s));
        pos_ += 2;
        shown = s;
    }
    out_[pos_++] = p.qpm;
    if (tracing_) {
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [%d: %d q%02X]", p.addr, shown, p.qpm);
    }
    return pos_;
}

}  // namespace qvCODE
