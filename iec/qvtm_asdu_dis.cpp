// The transfer of disturbance data of the IEC 60870-5-103 profile: the list
// of recorded disturbances of a device, the orders that fetch each of them
// and the acknowledgements, and the COMTRADE 1999 files (ASCII) the gateway
// stores for every record received whole.
//
// ASDUs after FUN and INF (FAN and 16-bit numbers little-endian):
//   23 list        per disturbance: FAN (2), SOF, CP56Time2a (7)
//   24 order       TOO, TOV, FAN (2), ACC                          (sent)
//   25 acknowledge TOO, TOV, FAN (2), ACC                          (sent)
//   26 ready       spare, TOV, FAN (2), NOF (2), NOC, NOE (2), INT (2), CP32Time2a
//   27 channel     spare, TOV, FAN (2), ACC, RPV, RSV, RFA (IEEE 754 singles)
//   28 tags ready  spare (2), FAN (2)
//   29 tags        FAN (2), NOT, TAP (2), NOT times FUN, INF, DPI
//   30 values      spare, TOV, FAN (2), ACC, NDV, NFE (2), NDV values (2, signed)
//   31 end         TOO, TOV, FAN (2), ACC
#include <cerrno>
#include <cstdio>

#include "iec/qvtm_asdu.h"
#include "qv/qv_codec.h"
#include "qv/qv_file.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

namespace qvCODE {

namespace {

// Measured from last_activity, which find_list renews with each ASDU that fits the current fault.
// build_103_dis then gives up that fault and goes on to the next one.
const long long k_transfer_quiet_ns = 120000000000LL;  // a transfer without data ends
// The row text of one record: NOE rows of NOC values of at most 7
// characters, and the sample number and time offset.
const long long k_row_budget = 4LL << 20;
// Tags of one record, all positions together.
const size_t k_tag_budget = 65536;

std::string too_name(int too) {
    static const struct {
        int too;
        const char* text;
    } names[] = {
        {1, "1(выбор повреждения)"},
        {2, "2(запрос данных о нарушениях)"},
        {3, "3(преждевременное прекращение данных о нарушениях)"},
        {8, "8(запрос канала)"},
        {9, "9(преждевременное прекращение канала)"},
        {16, "16(запрос меток)"},
        {17, "17(преждевременное прекращение меток)"},
        {24, "24(запрос списка зарегистрированных нарушений)"},
        {32, "32(окончание передачи данных о нарушениях без преждевременного прекращения)"},
        {33, "33(окончание передачи данных о нарушениях с преждевременным прекращением системой управления)"},
        {34, "34(окончание передачи данных о нарушениях с преждевременным прекращением устройством защиты)"},
        {35, "35(окончание передачи канала без преждевременного прекращения)"},
        {36, "36(окончание передачи канала с преждевременным прекращением системой управления)"},
        {37, "37(окончание передачи канала с преждевременным прекращением устройством защиты)"},
        {38, "38(окончание передачи меток без преждевременного прекращения)"},
        {39, "39(окончание передачи меток с преждевременным прекращением системой управления)"},
        {40, "40(окончание передачи меток с преждевременным прекращением по инициативе устройства защиты)"},
        {64, "64(данные о нарушениях переданы успешно (положительно))"},
        {65, "65(данные о нарушениях переданы безуспешно (отрицательно))"},
        {66, "66(передача канала успешна (положительно))"},
        {67, "67(передача канала не успешна (отрицательно))"},
        {68, "68(метки переданы успешно (положительно))"},
        {69, "69(метки переданы неуспешно (отрицательно))"},
    };
    for (const auto& n : names) {
        if (n.too == too) return n.text;
    }
    return std::to_string(too) + "(резерв)";
}

// A float as COMTRADE wants it: "%f" without trailing zeros and point.
std::string short_decimal(float v) {
    char buf[64];
    // "%f" prints a decimal point for a finite number, so cutting zeros stops there at the latest:
    // 100 goes from "100.000000" to "100." and then "100", and 1.5 stays "1.5".
    std::string s = qv_FormatBuf(buf, sizeof buf, "%f", static_cast<double>(v));
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// A null pointer means that the configuration leaves this field out, so the default stands. The
// result may refer to the second argument; callers copy it at once.
const std::string& text_of(const std::unique_ptr<std::string>& s, const std::string& otherwise) {
    return s ? *s : otherwise;
}

// A part of a file name: no folder separators and no control characters.
std::string name_part(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The check works octet by octet. Octets from 0x80 up pass unchanged, so UTF-8 letters of
        // a configured name survive.
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
    }
    return out;
}

}  // namespace

bool qvtm_ASDU::save_file(const std::string& path, const std::string& text) {
    return qv_FileWriteStr(path.c_str(), text, true);
}

// ---- sent ------------------------------------------------------------------

int qvtm_ASDU::build_103_dis(uint16_t ca) {
    // Sends the next step of the transfer for one address. The received ASDUs do not answer by
    // themselves: their handlers leave the wanted TOO in the list's state, and it goes out here
    // when build_103_jobs reaches the entry.
    t_iec103& s = *iec103_;
    auto it = s.lists.find(ca);
    if (it == s.lists.end()) return 0;
    t_dislist& l = *it->second;
    if (l.faults.empty()) {
        // The last fault is through. Dropping the list as done lets build_103_list_request ask for
        // a fresh one, once no other address has a list left.
        drop_list(ca, true);
        return 0;
    }
    const long long now = qv_MonotonicNs();
    if (l.state != 0) {
        const uint8_t too = l.state;
        // Cleared before sending, so that each order goes out once and the next one needs a new
        // ASDU from the device or the end of the fault.
        l.state = 0;
        int end;
        // After a type 31 the state holds an acknowledgement (64 to 69) and goes out as type 25;
        // otherwise it is an order (1, 2, 8 or 16) and goes out as type 24. phase keeps the last
        // order, which on_dis_end checks before it accepts the end of a channel or of the tags.
        if (!l.end_seen) {
            end = send_103_order(24, ca, l.fun, too, l.faults.front().fan, l.current_acc);
            l.phase = too;
        } else {
            end = send_103_order(25, ca, l.fun, too, l.faults.front().fan, l.current_acc);
            l.end_seen = 0;
            l.phase = 0;
        }
        // Must follow the sending: the acknowledgement still needs the FAN of the front fault,
        // which end_fault removes.
        if (l.done) end_fault(l);
        return end;
    }
    if (now - l.last_activity > k_transfer_quiet_ns) {
        // While an interrogation runs, the device may be busy with its answer, so the quiet time
        // starts anew instead of ending the fault.
        if (!(s.scn & 0x80)) {
            l.last_activity = now;
        } else {
            end_fault(l);
            warn("ЗАВЕРШЕНИЕ приема нарушения ПО ТАЙМАУТУ");
        }
    }
    return 0;
}

int qvtm_ASDU::build_103_list_request(uint16_t ca) {
    t_iec103& s = *iec103_;
    // The list is ordered once, and only between interrogations. list_requested is one flag for
    // all addresses; init_103 and drop_list clear it.
    if (!par_.dis->config() || !(s.scn & 0x80) || s.list_requested) return 0;
    s.list_requested = 1;
    return send_103_order(24, ca, 0, 24, 0, 0);
}

int qvtm_ASDU::send_103_order(uint8_t type, uint16_t ca, uint8_t fun, uint8_t too, uint16_t fan,
                              uint8_t acc) {
    // Orders and acknowledgements share this layout and cause 31; the type and TOO tell them
    // apart. INF is 0 and TOV is 1 in both.
    put_header(type, 1, 1, 31, ca);
    out_[pos_++] = fun;
    out_[pos_++] = 0;
    out_[pos_++] = too;
    out_[pos_++] = 1;
    qv_PutU16(out_ + pos_, fan);
    pos_ += 2;
    out_[pos_++] = acc;
    if (tracing_) {
        char buf[254];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d TOO=%s TOV=%d FAN=%d ACC=%d]", fun, 0,
                                      too_name(too).c_str(), 1, fan, acc);
    }
    return pos_;
}

// ---- the lists ---------------------------------------------------------------

qvtm_ASDU::t_dislist* qvtm_ASDU::find_list(uint16_t fan) {
    // The common entry of the handlers for types 26 to 31. Faults are fetched strictly from the
    // front of the list, so an ASDU fits only if its FAN is that of the first fault; on null the
    // handlers store nothing.
    auto it = iec103_->lists.find(ca_);
    // A list whose last fault has just ended is no list to the device.
    if (it == iec103_->lists.end() || it->second->faults.empty()) {
        if (tracing_) trace_.line() += " ошибка: неожиданный пакет";
        return nullptr;
    }
    t_dislist& l = *it->second;
    if (l.faults.front().fan != fan) {
        if (tracing_) trace_.line() += " ошибка: ожидается FAN=" + std::to_string(l.faults.front().fan);
        // Withdraws an order that was still waiting. last_activity is not renewed here, so if
        // nothing fitting follows, the quiet time ends the fault.
        l.state = 0;
        return nullptr;
    }
    l.last_activity = qv_MonotonicNs();
    return &l;
}

void qvtm_ASDU::end_fault(t_dislist& l) {
    if (!l.faults.empty()) l.faults.pop_front();
    l.done = 0;
    // State 1 selects the next fault with TOO 1. If none is left, build_103_dis drops the list
    // before it looks at the state.
    l.state = 1;
    l.last_activity = qv_MonotonicNs();
}

void qvtm_ASDU::drop_list(uint16_t ca, bool done) {
    t_iec103& s = *iec103_;
    auto it = s.lists.find(ca);
    if (it != s.lists.end()) {
        // The map holds plain pointers that it owns, so the list is deleted before its entry goes.
        // A pointer to this list that a caller still holds is dead afterwards.
        delete it->second;
        s.lists.erase(it);
    }
    // As long as another address has a list, the log mirror and the request flag stay as they are.
    if (!s.lists.empty()) return;
    stop_mirror();
    // A list fetched to its end is asked for again; one that only got
    // replaced or held nothing new is not.
    if (done) s.list_requested = 0;
}

void qvtm_ASDU::stop_mirror() {
    t_iec103& s = *iec103_;
    // The flag makes a second call harmless, so init_103 and drop_list can both call this without
    // knowing whether a mirror runs.
    if (!s.mirroring) return;
    s.mirroring = false;
    qv_LogRemoveView(s.log_path, &s);
}

// ---- received ----------------------------------------------------------------

void qvtm_ASDU::on_dis_list(qv_reader& r) {
    // One object of FUN and INF with its elements in sequence, whatever SQ says.
    sq_ = 1;
    // One element takes 10 octets: FAN 2, SOF 1 and the time tag 7.
    if (!count_ok(r, 10, 0) || !read_fun_inf(r)) return;
    char buf[254];
    if (tracing_) trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d", fun_, inf_);
    t_iec103& s = *iec103_;
    t_dislist* l = nullptr;
    if (n_ > 0) {
        // A new list replaces the old one of this address, even in the middle of a transfer. An
        // empty ASDU does not get here and leaves the old list alone.
        drop_list(ca_, false);
        l = new t_dislist;
        s.lists[ca_] = l;
        l->fun = fun_;
        l->state = 1;
        l->last_activity = qv_MonotonicNs();
    }
    for (int i = 0; i < n_; ++i) {
        uint16_t fan = 0;
        uint8_t sof = 0;
        uint8_t tag[7];
        if (!(r.u16le(fan) && r.u8(sof) && r.copy(tag, 7))) {
            // A short ASDU discards the whole list, including the faults already queued from it. l
            // is dangling from here on, hence the immediate return.
            drop_list(ca_, false);
            return reject_short();
        }
        const long long t = decode_time(tag, 7, zone_in_ms_, recv_);
        if (tracing_) {
            trace_.line() += qv_FormatBuf(buf, sizeof buf, " {%d FAN=%d SOF=%d}", i, fan, sof);
            trace_time(" CP56=%Y.%m.%d %H:%M:%S.%V]", t, zone_in_ms_);
        }
        queue_fault(*l, fan, t);
    }
    // All faults announced are stored already, or there is no configuration. Dropping the list as
    // not done keeps list_requested set; otherwise the same list would be ordered over and over.
    if (l && l->faults.empty()) {
        drop_list(ca_, false);
    } else if (l && s.dis_log) {
        s.dis_log->mes(std::string(50, '-'));
        // The flag takes the result of the call, so a mirror that did not start is tried again
        // with the next list.
        if (!s.mirroring) s.mirroring = qv_LogAddView(s.log_path, &s);
    }
    if (tracing_) trace_.line() += "]";
}

void qvtm_ASDU::queue_fault(t_dislist& l, uint16_t fan, long long time) {
    const t_dis* dis = par_.dis->config();
    if (!dis) return;
    std::string folder = par_.dis->folder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::string date;
    qv_DateToText(date, "%y%m%d_%H%M%S_%V", time);
    // The file name identifies the record by time, FAN and device: FAN 7 of REL_511_01020304 with
    // dis_nm T1 ends in "_7_REL_511_01020304_T1.cfg" after the time. The same fault listed again
    // thus yields the same name.
    std::string name = date + "_" + std::to_string(fan) + "_" + iec103_->identification;
    if (!dis->dis_nm.empty()) name += "_" + dis->dis_nm;
    // Built from its parts, never taken whole from input: nothing in it
    // leads out of the folder.
    name = name_part(name) + ".cfg";
    t_fault f;
    f.fan = fan;
    f.fault_time = time;
    f.cfg_path = folder + name;
    // Such a fault is still queued and fetched, but on_dis_ready passes the error on to the list
    // and on_dis_end then refuses to save.
    f.error = folder.empty() || name[0] == '.' ? 1 : 0;
    // An existing .cfg means that the record was stored before, so it is not fetched again. This
    // relies on write_comtrade putting the .cfg in place last.
    if (qv_FileExists(f.cfg_path.c_str())) return;
    l.faults.push_back(std::move(f));
}

void qvtm_ASDU::on_dis_ready(qv_reader& r) {
    uint8_t spare = 0, tov = 0, noc = 0;
    uint16_t fan = 0, nof = 0, noe = 0, interval = 0;
    const uint8_t* tag = nullptr;
    if (!read_fun_inf(r)) return;
    if (!(r.u8(spare) && r.u8(tov) && r.u16le(fan) && r.u16le(nof) && r.u8(noc) && r.u16le(noe) &&
          r.u16le(interval) && r.bytes(tag, 4)))
        return reject_short();
    if (tracing_) {
        char buf[400];
        trace_.line() +=
            qv_FormatBuf(buf, sizeof buf,
                         " [FUN=%d INF=%d TOV=%d FAN=%d(номер повреждения) NOF=%d(номер повреждения "
                         "сети) NOC=%d(число аналоговых каналов) NOE=%d(число элементов информации в "
                         "канале) INT=%d(интервал между элементами информации)",
                         fun_, inf_, tov, fan, nof, noc, noe, interval);
        trace_time(" CP32=%H:%M:%S.%V]", decode_time(tag, 4, zone_in_ms_, recv_), zone_in_ms_);
    }
    t_dislist* l = find_list(fan);
    if (!l) return;
    t_fault& f = l->faults.front();
    l->state = 2;
    l->noc = noc;
    l->noe = noe;
    l->interval = interval;
    // Errors belong to one record: this overwrites what an earlier fault of the same list left and
    // starts from the fault's own error.
    l->error = f.error;
    l->analog_cfg.clear();
    l->channels_received = 0;
    f.rows.clear();
    // The device announces the sizes: a record larger than a router should
    // hold is not fetched into memory.
    if (static_cast<long long>(noe) * (noc * 7 + 24) > k_row_budget) {
        // For 8 channels and 4000 samples the estimate is 4000 * (8 * 7 + 24) = 320000, well below
        // the limit. Above it the rows stay empty and the state stays 2, so the device is still
        // taken through the transfer, but no values are kept and the end is refused.
        l->error = 1;
        if (tracing_) trace_.line() += " ERR: слишком большая запись";
        return;
    }
    f.rows.resize(noe);
    char buf[48];
    // Rows start with the sample number from 1 and the time offset: INT 1000 gives "1,0",
    // "2,1000", "3,2000". The product needs 64 bits, since 65534 * 65535 does not fit in 32.
    for (int i = 0; i < noe; ++i)
        f.rows[static_cast<size_t>(i)] =
            qv_FormatBuf(buf, sizeof buf, "%d,%lld", i + 1, static_cast<long long>(i) * interval);
}

void qvtm_ASDU::on_dis_channel(qv_reader& r) {
    uint8_t spare = 0, tov = 0, acc = 0;
    uint16_t fan = 0;
    float rpv = 0, rsv = 0, rfa = 0;
    if (!read_fun_inf(r)) return;
    if (!(r.u8(spare) && r.u8(tov) && r.u16le(fan) && r.u8(acc) && r.f32le(rpv) && r.f32le(rsv) &&
          r.f32le(rfa)))
        return reject_short();
    if (tracing_) {
        char buf[400];
        trace_.line() += qv_FormatBuf(
            buf, sizeof buf,
            " [FUN=%d INF=%d TOV=%d FAN=%d(номер повреждения) ACC=%d(канал) RPV=%.4f(номинальное первичное "
            "значение) RSV=%.4f(номинальное вторичное значение) RFA=%.4f(масштабный коэффициент)",
            fun_, inf_, tov, fan, acc, static_cast<double>(rpv), static_cast<double>(rsv),
            static_cast<double>(rfa));
    }
    t_dislist* l = find_list(fan);
    if (!l) return;
    // The channel ordered next and the one that on_dis_values and on_dis_end expect from now on.
    // The count of values starts again for it below.
    l->current_acc = acc;
    l->state = 8;
    l->values_received = 0;
    // Channels are numbered in order of arrival, from 1, independently of ACC. This number names
    // the A line and selects the configured channel, and the values are appended to the rows in
    // the same order.
    const int n = ++l->channels_received;
    // More channels than announced fail the record at its end anyway.
    if (n > l->noc) return;
    // Indexed by ACC: identifier, phase and unit. Row 0 is a filler; ACC 0 and those above 8 get
    // "ACC=n" as identifier and no phase or unit.
    static const char* const k_names[9][3] = {{"", "", ""},       {"Ia", "A", "A"},   {"Ib", "B", "A"},
                                              {"Ic", "C", "A"},   {"In", "", "A"},    {"Vae", "A", "kV"},
                                              {"Vbe", "B", "kV"}, {"Vce", "C", "kV"}, {"Ven", "", "kV"}};
    const std::string other = "ACC=" + std::to_string(acc);
    const bool known = acc >= 1 && acc <= 8;
    std::string id = known ? k_names[acc][0] : other;
    std::string ph = known ? k_names[acc][1] : "";
    std::string uu = known ? k_names[acc][2] : "";
    std::string cc;
    std::string skew = "0";
    const t_dis* dis = par_.dis->config();
    const t_dischA* configured = nullptr;
    if (dis) {
        const auto a = dis->analog.find(static_cast<uint8_t>(n));
        if (a != dis->analog.end()) configured = a->second;
    }
    if (configured) {
        const t_dischA& c = *configured;
        id = text_of(c.dis_id, id);
        ph = text_of(c.dis_ph, ph);
        cc = text_of(c.dis_cc, cc);
        uu = text_of(c.dis_uu, uu);
        skew = std::to_string(c.dis_skew);
    }
    // The first channel with ACC 1, RPV 600 and RSV 5, not configured, gives
    // "A1,Ia,A,,A,1,0,0,-32767,32767,600,5,S".
    l->analog_cfg += "A" + std::to_string(n) + "," + id + "," + ph + "," + cc + "," + uu + ",1,0," + skew +
                     ",-32767,32767," + short_decimal(rpv) + "," + short_decimal(rsv) + ",S\r\n";
}

void qvtm_ASDU::on_dis_tags_ready(qv_reader& r) {
    uint16_t spare = 0, fan = 0;
    if (!read_fun_inf(r)) return;
    if (!(r.u16le(spare) && r.u16le(fan))) return reject_short();
    if (tracing_) {
        char buf[96];
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d FAN=%d]", fun_, inf_, fan);
    }
    if (t_dislist* l = find_list(fan)) l->state = 16;
}

void qvtm_ASDU::on_dis_tags(qv_reader& r) {
    uint16_t fan = 0, tap = 0;
    uint8_t count = 0;
    if (!read_fun_inf(r)) return;
    if (!(r.u16le(fan) && r.u8(count) && r.u16le(tap))) return reject_short();
    // Checked before anything is stored, so a short ASDU leaves no part of its tags in the record.
    if (r.left() < static_cast<size_t>(count) * 3) return reject_short();
    char buf[160];
    if (tracing_)
        trace_.line() += qv_FormatBuf(buf, sizeof buf,
                                      " [FUN=%d INF=%d FAN=%d NOT=%d(число меток) TAP=%d(положение метки)]",
                                      fun_, inf_, fan, count, tap);
    if (count == 0) return;
    t_dislist* l = find_list(fan);
    std::map<uint16_t, char>* at_tap = nullptr;
    std::map<uint16_t, char>* initial = nullptr;
    size_t stored = 0;
    if (l) {
        t_fault& f = l->faults.front();
        for (const auto& kv : f.tags) stored += kv.second.size();
        // at_tap and initial point into a std::map, whose elements stay where they are when others
        // are added. For TAP 0 both are the same map.
        at_tap = &f.tags[tap];
        initial = &f.tags[0];
    }
    for (int k = 0; k < count; ++k) {
        uint8_t fun = 0, inf = 0, dpi = 0;
        if (!(r.u8(fun) && r.u8(inf) && r.u8(dpi))) return reject_short();
        if (tracing_)
            trace_.line() += qv_FormatBuf(buf, sizeof buf, " {%d FUN=%d INF=%d DPI=%d}", k, fun, inf, dpi);
        if (!l) continue;
        // FUN in the high octet and INF in the low one: 128 and 36 give 0x8024. The configured
        // digital channels are looked up with the same key.
        const uint16_t key = static_cast<uint16_t>(fun << 8 | inf);
        // TAP 0 gives the initial state of the tags, and write_comtrade makes its digital channels
        // from those alone. A tag that first appears later has no column, so the record fails.
        if (tap != 0 && initial->count(key) == 0) {
            l->error = 1;
            if (tracing_) trace_.line() += "ERR: нет для TAP=0";
        }
        // Only a key new at this position counts against the budget; a repeated one overwrites its
        // state and takes no more room.
        if (at_tap->count(key) == 0 && ++stored > k_tag_budget) {
            l->error = 1;
            continue;
        }
        (*at_tap)[key] = (dpi & 3) == 2 ? '1' : '0';
    }
    if (tracing_) trace_.line() += "]";
}

void qvtm_ASDU::on_dis_values(qv_reader& r) {
    uint8_t spare = 0, tov = 0, acc = 0, ndv = 0;
    uint16_t fan = 0, nfe = 0;
    if (!read_fun_inf(r)) return;
    if (!(r.u8(spare) && r.u8(tov) && r.u16le(fan) && r.u8(acc) && r.u8(ndv) && r.u16le(nfe)))
        return reject_short();
    char buf[300];
    if (tracing_)
        trace_.line() += qv_FormatBuf(buf, sizeof buf,
                                      " [FUN=%d INF=%d TOV=%d FAN=%d(номер повреждения) ACC=%d(канал) "
                                      "NDV=%d(число аварийных значений) NFE=%d(номер первого элемента)",
                                      fun_, inf_, tov, fan, acc, ndv, nfe);
    // Only the values the ASDU holds count: a short one then fails the
    // channel's count instead of leaving holes in the rows.
    const int present = static_cast<int>(r.left() / 2) < ndv ? static_cast<int>(r.left() / 2) : ndv;
    t_dislist* l = find_list(fan);
    bool store = l != nullptr;
    if (l) {
        // This uses the announced NDV, not the values present. The record is marked failed, while
        // the check of the row below keeps the excess out of memory.
        if (nfe + ndv > l->noe) {
            l->error = 1;
            if (tracing_) trace_.line() += "(ERR: (NFE+NDV)>NOE)";
        }
        if (acc != l->current_acc) {
            l->error = 1;
            store = false;
            if (tracing_) trace_.line() += "(ERR: ожидается ACC=" + std::to_string(l->current_acc) + ")";
        } else {
            l->values_received += present;
        }
        // Rows hold one value per announced channel, each channel its NOE.
        if (l->channels_received > l->noc || l->values_received > l->noe) {
            l->error = 1;
            store = false;
        }
    }
    for (int i = 0; i < present; ++i) {
        int16_t v = 0;
        if (!r.i16le(v)) break;
        if (tracing_) trace_.line() += qv_FormatBuf(buf, sizeof buf, " SDV%d=%d", i, v);
        // NFE counts from 0: with NFE 100 the value at i = 3 goes to index 103, the row that
        // begins with sample number 104.
        const size_t row = static_cast<size_t>(nfe) + static_cast<size_t>(i);
        if (store && row < l->faults.front().rows.size())
            l->faults.front().rows[row] += "," + std::to_string(v);
    }
    if (tracing_) trace_.line() += "]";
}

void qvtm_ASDU::on_dis_end(qv_reader& r) {
    uint8_t too = 0, tov = 0, acc = 0;
    uint16_t fan = 0;
    if (!read_fun_inf(r)) return;
    if (!(r.u8(too) && r.u8(tov) && r.u16le(fan) && r.u8(acc))) return reject_short();
    char buf[400];
    if (tracing_)
        trace_.line() += qv_FormatBuf(buf, sizeof buf, " [FUN=%d INF=%d TOO=%s TOV=%d FAN=%d ACC=%d]", fun_,
                                      inf_, too_name(too).c_str(), tov, fan, acc);
    t_dislist* l = find_list(fan);
    if (!l) return;
    // Both flags are set for any end: build_103_dis then sends type 25 and moves on to the next
    // fault. Just a good end of a channel (35) or of the tags (38) clears done again, so that the
    // transfer of this fault goes on.
    l->end_seen = 1;
    l->done = 1;
    switch (too) {
        case 32:
            if (l->channels_received != l->noc) {
                l->error = 1;
                if (tracing_)
                    trace_.line() += qv_FormatBuf(buf, sizeof buf, " ERR: число каналов NOC=%d, а принято %d",
                                                  l->noc, l->channels_received);
            }
            if (l->error) {
                if (tracing_) trace_.line() += " отмена сохранения, т.к. ОШИБКИ ПРИ ПРИЕМЕ";
                l->state = 65;
            } else {
                // The files are written before the answer is chosen, so the device gets the
                // positive acknowledgement 64 only for a record that is stored; if saving fails it
                // gets 65.
                l->state = write_comtrade(*l) ? 64 : 65;
            }
            return;
        case 33:
        case 34:
            l->state = 65;
            return;
        case 35:
            // A channel is good if it was the last thing ordered, its ACC fits and exactly NOE
            // values came. With NOE 1000 and 990 values received it is refused with 67 and the
            // record fails.
            if (l->phase == 8 && acc == l->current_acc && l->values_received == l->noe) {
                l->state = 66;
                l->done = 0;
                return;
            }
            if (l->phase == 8 && acc != l->current_acc) {
                l->error = 1;
                if (tracing_) trace_.line() += "(ERR: ожидается ACC=" + std::to_string(l->current_acc) + ")";
            } else if (l->phase == 8) {
                l->error = 1;
                if (tracing_)
                    trace_.line() += qv_FormatBuf(buf, sizeof buf, "(ERR: принято %d значений, ожидается %d)",
                                                  l->values_received, l->noe);
            }
            // done is still set, so a refused channel ends the whole fault, not just the channel.
            l->state = 67;
            return;
        case 36:
        case 37:
            l->state = 67;
            return;
        case 38:
            // The end of the tags counts only if TOO 16 was the last order sent.
            if (l->phase == 16) {
                l->state = 68;
                l->done = 0;
            } else {
                l->state = 69;
            }
            return;
        case 39:
        case 40:
            l->state = 69;
            return;
        default:
            l->error = 1;
            if (tracing_) trace_.line() += " ERR: неожиданный TOO=" + std::to_string(too);
            l->state = 65;
            return;
    }
}

// ---- the COMTRADE files ------------------------------------------------------

bool qvtm_ASDU::write_comtrade(t_dislist& l) {
    const t_dis* dis = par_.dis->config();
    if (!dis || l.faults.empty()) return false;
    t_fault& f = l.faults.front();
    // The tags of position 0 define the digital channels. The access creates an empty entry if
    // there are none, and the loop over the rows depends on that entry.
    std::map<uint16_t, char>& initial = f.tags[0];
    const std::string crlf = "\r\n";
    std::string cfg = dis->dis_nm + "," + iec103_->identification + ",1999" + crlf;
    char buf[96];
    // With NOC 4 and 6 initial tags this gives "10,4A,6D".
    cfg += qv_FormatBuf(buf, sizeof buf, "%d,%dA,%dD", l.noc + static_cast<int>(initial.size()), l.noc,
                        static_cast<int>(initial.size())) +
           crlf;
    cfg += l.analog_cfg;
    int n = 0;
    // The map runs in order of its keys. running, a copy of it, runs in the same order, so the D
    // lines match the digital columns of the .dat file.
    for (const auto& kv : initial) {
        const uint16_t key = kv.first;
        cfg += "D" + std::to_string(++n) + ",";
        const auto d = dis->digital.find(key);
        const t_dischD* ch = d != dis->digital.end() ? d->second : nullptr;
        if (ch && ch->dis_id)
            cfg += *ch->dis_id + ",";
        else
            cfg += qv_FormatBuf(buf, sizeof buf, "%d:%d,", key >> 8, key & 0xFF);
        cfg += (ch && ch->dis_ph ? *ch->dis_ph : std::string()) + ",";
        cfg += (ch && ch->dis_cc ? *ch->dis_cc : std::string()) + ",0" + crlf;
    }
    cfg += std::to_string(dis->dis_lf) + crlf;
    // The branch also keeps a zero away from the division below, where INT 1000 gives a rate of
    // 1000.
    if (l.interval == 0) {
        // No fixed sampling rate: COMTRADE's own form of it.
        cfg += "0" + crlf + "0," + std::to_string(l.noe) + crlf;
        warn("INT=0: частота дискретизации не задана - " + f.cfg_path);
    } else {
        cfg += "1" + crlf + qv_FormatBuf(buf, sizeof buf, "%d,%d", 1000000 / l.interval, l.noe) + crlf;
    }
    std::string date;
    qv_DateToText(date, "%d/%m/%y,%H:%M:%S.%V000", f.fault_time);
    // The time stands twice, for the first sample and for the trigger; both are taken from the
    // fault's time in the list.
    cfg += date + crlf + date + crlf + "ASCII" + crlf + "1" + crlf;

    std::string dat;
    std::map<uint16_t, char> running = initial;
    std::string digital;
    for (size_t i = 0; i < f.rows.size(); ++i) {
        const auto e = f.tags.find(static_cast<uint16_t>(i));
        // True at row 0 in any case, because position 0 exists. This matters: digital also carries
        // the line end, so without it the first rows would run together. Later rows reuse the text
        // until the next position with tags.
        if (e != f.tags.end()) {
            for (const auto& kv : e->second) {
                auto s = running.find(kv.first);
                // A tag without an initial state is passed over, which keeps the number of columns
                // the same in all rows.
                if (s != running.end()) s->second = kv.second;
            }
            digital.clear();
            for (const auto& kv : running) digital += std::string(",") + kv.second;
            digital += crlf;
        }
        dat += f.rows[i] + digital;
    }

    // The .cfg names a stored record: it comes last, each file whole under
    // its own name only once written.
    std::string dat_path = f.cfg_path;
    // Relies on the four characters ".cfg" that queue_fault puts at the end of the path.
    dat_path.replace(dat_path.size() - 4, 4, ".dat");
    const std::string dat_tmp = dat_path + "_tmp";
    const std::string cfg_tmp = f.cfg_path + "_tmp";
    const std::string* failed = nullptr;
    int error = 0;
    // The rename runs only after the temporary file was written. If this step fails, the .cfg is
    // not attempted at all.
    if (!save_file(dat_tmp, dat) || std::rename(dat_tmp.c_str(), dat_path.c_str()) != 0) {
        // errno is taken at once, before the calls that clean up can change it.
        error = errno;
        failed = &dat_path;
    } else if (!save_file(cfg_tmp, cfg) || std::rename(cfg_tmp.c_str(), f.cfg_path.c_str()) != 0) {
        error = errno;
        failed = &f.cfg_path;
    }
    if (failed) {
        // Removes both temporary and both final names, including a .dat that was already in place.
        // With no .cfg left, queue_fault takes the fault up again when a later list names it.
        for (const std::string& p : {dat_tmp, cfg_tmp, dat_path, f.cfg_path}) std::remove(p.c_str());
        if (tracing_)
            trace_.line() += "ERR: не удалось сохранить файл - " + *failed + ": " + qv_StrError(error);
        par_.dis->clean();
        return false;
    }
    qv_FolderSync(f.cfg_path);
    if (tracing_) trace_.line() += " сохранен файл - " + dat_path + " сохранен файл - " + f.cfg_path;
    par_.dis->clean();
    return true;
}

}  // namespace qvCODE
