// The IEC 60870-5-103 profile of the ASDU engine, as the controlling station
// of protection devices: identification, clock synchronisation, general
// interrogation with scan numbers, general commands, time-tagged messages and
// measurands.
//
// ASDU layout of the profile (common address and cause one octet each):
//   +0 type  +1 VSQ  +2 cause  +3 common address  +4 FUN  +5 INF  +6 ..
// Information elements after FUN and INF:
//   1  DPI, CP32Time2a (4), SIN
//   2  DPI, RET (2), FAN (2), CP32Time2a, SIN
//   3  MEA (2) per measurand; 9 the same (VSQ's SQ bit 0 there)
//   4  SCL (IEEE 754 single), RET (2), FAN (2), CP32Time2a
//   5  COL, 8 ASCII characters, 4 octets of software identification
//   6  CP56Time2a (7)
//   7  SCN (sent)
//   8  SCN
//   20 DCO, RII (sent)
// MEA: bit 0 OV, bit 1 ER, bits 3-15 the value, a signed 13-bit number.
#include <cstring>

#include "iec/qvtm_asdu.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

// While this time runs, build_103_jobs takes no new command from the input and starts neither an
// interrogation nor a disturbance order. A clock reply (type 6) ends it early in decode_103_clock.
const long long k_settle_ns = 10000000000LL;  // a device's clock after a synchronisation
// The format brings its own closing bracket; time_103 writes the bracket itself where it leaves
// the time out, so a traced object is closed either way.
const char k_cp32[] = " CP32=%H:%M:%S.%V]";
const char k_date[] = "%Y.%m.%d %H:%M:%S.%V";
const char k_bullets[] = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Only these causes carry the device's state; the others (20 and 21, the
// answers to a command, among them) are traced without values.
bool reported(int cause) {
    return cause == 1 || cause == 2 || cause == 9 || cause == 11 || cause == 12;
}

int object_address(uint8_t fun, uint8_t inf) {
    // FUN goes to bits 16-23 and INF to bits 8-15, so FUN 128 with INF 36 gives 0x802400. The low
    // octet stays free: decode_103_measurands numbers the measurands of one object there, and
    // send_103_command shifts the same way back.
    return fun << 16 | inf << 8;
}

bool name_char(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

std::string qvtm_ASDU::cause_name_103(int cause) {
    static const struct {
        int cause;
        const char* text;
    } names[] = {
        {1, "1(спорадическая)"},
        {2, "2(циклическая)"},
        {3, "3(сброс бита счета кадров (FCB))"},
        {4, "4(сброс подсистемы связи (CU))"},
        {5, "5(старт/рестарт)"},
        {6, "6(включение питания)"},
        {7, "7(тестовый режим)"},
        {8, "8(синхронизация времени)"},
        {9, "9(общий опрос)"},
        {10, "10(завершение общего опроса)"},
        {11, "11(местная операция)"},
        {12, "12(удаленная операция)"},
        {20, "20(общая команда)"},
        {21, "21(отрицательное подтверждение общей команды)"},
        {31, "31(передача данных о нарушениях)"},
        {40, "40(групповая команда записи)"},
        {41, "41(отрицательное подтверждение групповой команды записи)"},
        {42, "42(групповая команда считывания)"},
        {43, "43(ответ на групповую команду считывания данными, среди которых могут быть неправильные)"},
        {44, "44(подтверждение групповой записи)"}};
    for (const auto& n : names) {
        if (n.cause == cause) return n.text;
    }
    return std::to_string(cause) + (cause < 64 ? "(не используется)" : "(частный диапазон)");
}

// Cuts the outer spaces, replaces what name_char refuses and appends the four software octets in
// hex. "REL 511 " with software 1, 2, 3, 4 becomes "REL_511_01020304"; eight spaces leave begin
// and end both at 8 and give "_01020304".
std::string qvtm_ASDU::identification_text(const uint8_t* chars, const uint8_t* software) {
    int begin = 0;
    int end = 8;
    while (begin < end && chars[begin] == ' ') ++begin;
    while (end > begin && chars[end - 1] == ' ') --end;
    // The text names disturbance files: nothing of it may reach out of
    // their folder or into a field of a COMTRADE line.
    std::string id;
    for (int i = begin; i < end; ++i) {
        const uint8_t c = chars[i];
        // A dot is replaced as long as id is empty, so the result cannot start with one: ".A"
        // becomes "_A". Dots further on stay.
        id += name_char(c) && !(c == '.' && id.empty()) ? static_cast<char>(c) : '_';
    }
    char buf[16];
    return id + "_" +
           qv_FormatBuf(buf, sizeof buf, "%02X%02X%02X%02X", software[0], software[1], software[2],
                        software[3]);
}

std::string qvtm_ASDU::identification() const {
    return iec103_ ? iec103_->identification : std::string();
}

qv_log* qvtm_ASDU::dis_log() const {
    return iec103_ ? iec103_->dis_log.get() : nullptr;
}

// ---- construction and INIT -------------------------------------------------

void qvtm_ASDU::open_103() {
    receive_ = &qvtm_ASDU::receive_103;
    build_ = &qvtm_ASDU::build_103;
    cause_name_ = &qvtm_ASDU::cause_name_103;
    // Created before the early returns below, because the build and receive methods of this
    // profile dereference it without a check, whether there is a log or not.
    iec103_.reset(new t_iec103);
    if (!cfg_.log) return;
    iec103_->log_path = cfg_.log->file_path();
    const t_dis* dis = cfg_.dis->config();
    if (!dis || !dis->dis_log || iec103_->log_path.empty()) return;
    // folder/name.ext -> folder/name_dis.ext
    const std::string& path = iec103_->log_path;
    const size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/a.d/gw" has no extension and becomes
    // "/a.d/gw_dis", while "/a/gw.log" becomes "/a/gw_dis.log".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    iec103_->dis_log.reset(new qv_log);
    iec103_->dis_log->open((path.substr(0, dot) + "_dis" + path.substr(dot)).c_str(), 1000000, 0);
}

void qvtm_ASDU::init_103() {
    if (trace_.is_on()) trace_.log()->mes("INIT103");
    stop_mirror();
    iec103_->lists.clear_owned();
    iec103_->list_requested = 0;
    // With a clock period set, interrogations and disturbance orders wait behind the settling gate
    // from the start. Without one the gate is open at once.
    iec103_->clock_settled = par_.clock_period > 0 ? 0 : 1;
    // Until the first synchronisation the gate counts from here.
    iec103_->clock_sync = qv_MonotonicNs();
    // Bit 7 of scn means that no interrogation is running; the lower seven bits hold the last
    // number used. 128 is therefore idle with number 0, and the first interrogation gets SCN 1.
    iec103_->scn = 128;
}

// ---- sent ------------------------------------------------------------------

int qvtm_ASDU::build_103(uint16_t, uint16_t) {
    pos_ = header_;
    if (par_.input && !par_.in.empty()) {
        bool reset = false;
        const int end = build_103_jobs(reset);
        // A built ASDU ends the call, and so does a link reset, which returns 0 so that no queued
        // command follows it. A 0 without reset means that the jobs had nothing to send, and a
        // command already queued may still go.
        if (end || reset) return end;
    }
    if (send_queue_.empty()) return 0;
    const t_iec_command c = send_queue_.front();
    send_queue_.pop_front();
    return send_103_command(c);
}

// Serves one entry of par_.in per call and returns the end of the ASDU it built, or 0. The order
// of the steps is their priority: initialisation, clock, settling time, fetching a command,
// disturbance orders, interrogation, list request. The scan number and the settling gate live in
// t_iec103 and are shared by all entries.
int qvtm_ASDU::build_103_jobs(bool& reset) {
    // The cursor is a key, and upper_bound finds the next larger one: with keys 1, 3 and 7 and the
    // cursor at 3 the turn goes to 7, after that the search hits the end and wraps to 1. The map
    // must not be empty, which build_103 checks.
    auto it = in_cursor_set_ ? par_.in.upper_bound(in_cursor_) : par_.in.begin();
    if (it == par_.in.end()) it = par_.in.begin();
    in_cursor_ = it->first;
    in_cursor_set_ = true;
    qvtm_ASDU_par::in_asdu& a = it->second;
    t_iec103& s = *iec103_;
    const long long now = qv_MonotonicNs();

    // An entry counts as initialised once decode_103_identification has seen its type 5. Until
    // then the jobs ask nothing of it and reset the link whenever i103_wait_ns_ has passed;
    // stamping the activity before the reset gives the device the full wait again.
    if (!a.initialised) {
        if (now - i103_activity_ > i103_wait_ns_) {
            i103_activity_ = now;
            reset_link_103("нет инициализации");
            reset = true;
        }
        return 0;
    }
    if ((par_.clock_period > 0 && now - a.clock_last > par_.clock_period) || par_.clock_period == -1) {
        // -1 asks for a single synchronisation. -2 matches neither test of the condition above, so
        // the next pass does not send it again.
        if (par_.clock_period == -1) par_.clock_period = -2;
        a.clock_last = now;
        s.clock_settled = 0;
        s.clock_sync = now;
        clock_sent_ = 1;
        clock_built_ms_ = qv_NowMs() + clock_fix_ms_;
        return send_103_clock(a.ca, clock_built_ms_);
    }
    // A device that sets its clock may drop what it is asked meanwhile.
    if (!s.clock_settled) {
        if (now - s.clock_sync < k_settle_ns) return 0;
        s.clock_settled = 1;
    }
    t_iec_command c;
    if (par_.input->next_command(c)) {
        // The command is queued, not sent. If none of the jobs below builds an ASDU, build_103
        // still takes the front of the queue in this same call; otherwise it waits for a later
        // one.
        c.cause = 20;
        send_queue_.push_back(c);
    }
    if (const int end = build_103_dis(a.ca)) return end;
    if (s.scn & 0x80) {
        // t100 is a period in nanoseconds. A negative one makes the test true without waiting, and
        // clearing gi_armed below then leaves it at one interrogation until the entry is armed
        // again.
        if (a.gi_armed && now - a.gi_ref > a.t100) {
            a.gi_ref = now;
            if (a.t100 < 0) a.gi_armed = 0;
            // Counting in seven bits also clears bit 7, which marks the interrogation as running:
            // 133 (idle, last number 5) becomes 6, and 255 wraps to 0.
            s.scn = static_cast<uint8_t>(((s.scn & 0x7F) + 1) & 0x7F);
            i103_activity_ = now;
            return send_103_interrogation(a.ca, s.scn);
        }
    } else if (now - i103_activity_ > i103_wait_ns_) {
        // The running interrogation has been quiet for too long. receive_103 renews i103_activity_
        // with each ASDU of cause 9, so a long answer that keeps coming is not cut off.
        i103_activity_ = now;
        reset_link_103("нет ответа на общий опрос");
        reset = true;
        return 0;
    }
    return build_103_list_request(a.ca);
}

void qvtm_ASDU::reset_link_103(const char* why) {
    warn(why);
    asdu_hook();
}

int qvtm_ASDU::send_103_clock(uint16_t ca, long long ms) {
    put_header(6, 1, 1, 8, ca);
    out_[pos_++] = 255;
    out_[pos_++] = 0;
    const t_iec_time t = encode_time(ms, zone_in_ms_);
    put_bytes(t.b, 7);
    if (tracing_) {
        std::string text;
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d Синхронизация времени %s]", 255, 0,
                                      qv_DateToText(text, k_date, ms + libc_zone_ms() + zone_in_ms_).c_str());
    }
    return pos_;
}

int qvtm_ASDU::send_103_interrogation(uint16_t ca, uint8_t scn) {
    put_header(7, 1, 1, 9, ca);
    out_[pos_++] = 255;
    out_[pos_++] = 0;
    out_[pos_++] = scn;
    if (tracing_) {
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d SCN=%d общий опрос]", 255, 0, scn);
    }
    return pos_;
}

int qvtm_ASDU::send_103_command(const t_iec_command& c) {
    // The inverse of object_address: 0x802400 gives FUN 128 and INF 36. The cast to one octet
    // drops the bits above.
    const uint8_t fun = static_cast<uint8_t>(static_cast<uint32_t>(c.addr) >> 16);
    const uint8_t inf = static_cast<uint8_t>(static_cast<uint32_t>(c.addr) >> 8);
    const uint8_t dco = command_qualifier(c);
    const uint8_t rii = iec103_->scn;
    put_header(20, 1, 1, c.cause, c.ca);
    out_[pos_++] = fun;
    out_[pos_++] = inf;
    out_[pos_++] = dco;
    out_[pos_++] = rii;
    if (tracing_) {
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d DCO=%d RII=%d %sТУ-%s%s]", fun, inf,
                                      dco, rii, k_bullets, c.value != 0 ? "ON" : "OFF", k_bullets);
    }
    return pos_;
}

// ---- received --------------------------------------------------------------

void qvtm_ASDU::receive_103(int pos, int last) {
    qv_reader r = asdu_reader(pos, last);
    if (!read_header(r)) return;
    pos_ = pos + static_cast<int>(r.pos());
    trace_header();
    if (!(iec103_->scn & 0x80) && cause_ == 9) i103_activity_ = qv_MonotonicNs();
    switch (type_) {
        case 1:
        case 2:
        case 4:
            return decode_103_tagged(r);
        case 3:
        case 9:
            return decode_103_measurands(r);
        case 5:
            return decode_103_identification(r);
        case 6:
            return decode_103_clock(r);
        case 8:
            return decode_103_gi_end(r);
        case 23:
            return on_dis_list(r);
        case 26:
            return on_dis_ready(r);
        case 27:
            return on_dis_channel(r);
        case 28:
            return on_dis_tags_ready(r);
        case 29:
            return on_dis_tags(r);
        case 30:
            return on_dis_values(r);
        case 31:
            return on_dis_end(r);
        default:
            if (!read_fun_inf(r)) return;
            ++rejected_;
            if (tracing_) {
                char buf[254];
                trace_.line() +=
                    qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d НЕ ПОДДЕРЖИВАЕТСЯ]", fun_, inf_);
            }
            return;
    }
}

bool qvtm_ASDU::read_fun_inf(qv_reader& r) {
    // On false the ASDU has already been rejected here, so callers just return.
    if (r.u8(fun_) && r.u8(inf_)) return true;
    reject_short();
    return false;
}

long long qvtm_ASDU::time_103(const uint8_t* tag, int kind101, std::string* trace) {
    const bool recv_time = use_reception_time(kind101);
    long long t = recv_;
    long long tag_t = 0;
    if (!recv_time) {
        tag_t = decode_time(tag, 4, zone_in_ms_, recv_);
        // A value gets the earlier of tag and reception time, so a device clock that runs ahead
        // cannot date it into the future: a tag 5 s after recv_ yields recv_. The trace below
        // still shows the tag's own time.
        if (tag_t < t) t = tag_t;
    }
    if (trace) {
        if (recv_time) {
            *trace += "]";
        } else {
            std::string text;
            *trace += qv_DateToText(text, k_cp32, tag_t + libc_zone_ms() + zone_in_ms_);
        }
    }
    return t;
}

void qvtm_ASDU::decode_103_tagged(qv_reader& r) {
    const bool message = type_ != 4;
    const bool relative = type_ != 1;
    // The size is that of one element without its time tag, whose 4 octets are passed separately:
    // DPI and SIN make 2 for type 1, RET and FAN raise it to 6 for type 2, and SCL, RET and FAN
    // make 8 for type 4.
    if (!count_ok(r, type_ == 1 ? 2 : type_ == 2 ? 6 : 8, 4)) return;
    const bool report = reported(cause_);
    char buf[254];
    for (int i = 0; i < n_; ++i) {
        // With SQ set, FUN and INF stand once before the first element and INF counts up for the
        // following ones. Without it each object brings its own pair.
        if (i == 0 || !sq_) {
            if (!read_fun_inf(r)) return;
        } else {
            ++inf_;
        }
        uint8_t dpi = 0;
        uint8_t sin = 0;
        float scl = 0;
        uint16_t ret = 0;
        uint16_t fan = 0;
        const uint8_t* tag = nullptr;
        const bool ok = (message ? r.u8(dpi) : r.f32le(scl)) &&
                        (!relative || (r.u16le(ret) && r.u16le(fan))) && r.bytes(tag, 4) &&
                        (!message || r.u8(sin));
        if (!ok) return reject_short();
        dpi &= 3;
        std::string* trace = tracing_ ? &trace_.line() : nullptr;
        if (trace && message) {
            std::string note;
            if (cause_ == 9 && sin != iec103_->scn)
                note = " (ДОЛЖЕН быть равным SCN=" + std::to_string(iec103_->scn) + ")";
            *trace += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d DPI=%d SIN=%d%s", fun_, inf_, dpi, sin,
                                   note.c_str());
        } else if (trace) {
            *trace += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d SCL=%.4f", fun_, inf_,
                                   static_cast<double>(scl));
        }
        if (trace && relative) *trace += qv_FormatBuf(buf, sizeof buf, " RET=%d FAN=%d", ret, fan);
        t_iec_value v;
        v.addr = object_address(fun_, inf_);
        if (message) {
            // DPI 1 is off and 2 is on. 0 and 3 are no definite position: they are delivered as 0
            // and 1, but flagged aUNC.
            v.v.value = (dpi & 2) ? 1.0 : 0.0;
            v.v.flags = dpi == 0 || dpi == 3 ? aUNC : 0;
        } else {
            v.v.value = scl;
        }
        v.v.time = time_103(tag, message ? iec_single : iec_float, trace);
        if (report) values_.push_back(v);
    }
    deliver(message ? 1 : 2);
}

void qvtm_ASDU::decode_103_measurands(qv_reader& r) {
    // One object whose elements follow in sequence, announced with SQ = 0:
    // the 101 reading of the qualifier needs the bit the other way round.
    sq_ ^= 1;
    if (!count_ok(r, 2, 0) || !read_fun_inf(r)) return;
    const bool report = reported(cause_);
    char buf[64];
    if (tracing_) trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d", fun_, inf_);
    for (int i = 0; i < n_; ++i) {
        uint16_t mea = 0;
        if (!r.u16le(mea)) return reject_short();
        t_iec_value v;
        v.addr = object_address(fun_, inf_) + i;
        // The cast to a signed type comes before the shift so that the sign is kept while the
        // three low bits fall out: 0xFFF8 gives -1 and 0x7FF8 gives 4095.
        v.v.value = static_cast<int16_t>(mea) >> 3;
        v.v.flags = ((mea & 1) ? aOV : 0) | ((mea & 2) ? aIV : 0);
        v.v.time = recv_;
        if (tracing_) {
            trace_.line() += qv_FormatBuf(buf, sizeof buf, " m%d=%d", i, static_cast<int16_t>(mea) >> 3);
            if (mea & 2) trace_.line() += "ER";
            if (mea & 1) trace_.line() += "OV";
        }
        if (report) values_.push_back(v);
    }
    if (tracing_) trace_.line() += "]";
    deliver(type_ == 3 ? 3 : 4);
}

void qvtm_ASDU::decode_103_identification(qv_reader& r) {
    uint8_t col = 0;
    const uint8_t* chars = nullptr;
    const uint8_t* software = nullptr;
    if (!read_fun_inf(r)) return;
    if (!(r.u8(col) && r.bytes(chars, 8) && r.bytes(software, 4))) return reject_short();
    iec103_->identification = identification_text(chars, software);
    if (tracing_) {
        char shown[9];
        for (int i = 0; i < 8; ++i)
            shown[i] = chars[i] >= 0x20 && chars[i] < 0x7F ? static_cast<char>(chars[i]) : '?';
        shown[8] = 0;
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " ИДЕНТИФИКАЦИЯ [FUN=%d INF=%d COL=%d '%s' ID=%s]",
                                      fun_, inf_, col, shown, iec103_->identification.c_str());
    }
    // This opens build_103_jobs for the entry of this common address: clock, interrogation and
    // disturbance orders start from here.
    if (qvtm_ASDU_par::in_asdu* a = in_entry(ca_)) a->initialised = 1;
}

void qvtm_ASDU::decode_103_clock(qv_reader& r) {
    uint8_t tag[7];
    if (!read_fun_inf(r)) return;
    if (!r.copy(tag, 7)) return reject_short();
    // The reply itself opens the settling gate; the time it carries is decoded for the trace
    // alone.
    iec103_->clock_settled = 1;
    if (tracing_) {
        const long long t = decode_time(tag, 7, zone_in_ms_, recv_);
        std::string text;
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d время %s]", fun_, inf_,
                                      qv_DateToText(text, k_date, t + libc_zone_ms() + zone_in_ms_).c_str());
    }
}

void qvtm_ASDU::decode_103_gi_end(qv_reader& r) {
    uint8_t scn = 0;
    if (!read_fun_inf(r)) return;
    if (!r.u8(scn)) return reject_short();
    t_iec103& s = *iec103_;
    if (tracing_) {
        char buf[254];
        trace_.line() +=
            qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d SCN=%d окончание общего опроса]", fun_, inf_, scn);
        if (scn != (s.scn & 0x7F))
            trace_.line() += qv_FormatBuf(buf, sizeof buf, " ОШИБКА: ожидался SCN=%d", s.scn & 0x7F);
        else if (s.scn & 0x80)
            trace_.line() += " ОШИБКА: окончание общего опроса не ожидается";
    }
    // A type 8 ends the interrogation even if its number differs, which is merely traced. Setting
    // the bit keeps the number, so the next interrogation counts on: 5 becomes 133, then 6. The
    // trace above needs the bit as it was before.
    s.scn |= 0x80;
}

}  // namespace qvCODE
