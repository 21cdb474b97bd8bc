/*
 * Speaks the protocol that mirrors a main node to its reserve: a header of key=value lines ending
 * in a blank line, then a body of sz bytes. A call of process() sends at most one message, the
 * step in pending_, then reads input until one message is complete, which may set the next
 * pending_. A main goes through sVer, sConf, sStop and repeated sData, moving on when sOK brings
 * back the step that await() stored in remembered_. The reserve checks, stores or applies what
 * arrives and answers sOK. An exception ends in process(), which discards the output and returns
 * 0.
 */
#include "archive/tm_reserve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/i_restart.h"
#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_sig.h"
#include "archive/tm_reserve_server.h"
#include "qv/qv_cfg.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

// The id's length travels in one byte, so a longer id cannot be encoded.
constexpr int max_id = 255;
// The scaled fraction travels as a signed 32-bit number: 10^9 still fits, 10^10 does not. The
// table in scale() has an entry for each precision up to this one.
constexpr int max_precision = 9;
// Bytes of a value record besides the id: 1 for the length, 4 each for whole part, fraction and
// flags, 8 for the time. An id of 3 characters makes a record of 24 bytes, and the longest record
// has 276.
constexpr int record_fixed = 21;
constexpr long long ns_per_ms = 1000000LL;
constexpr long long data_period_ns = 1000LL * ns_per_ms;
constexpr int answer_wait_ms = 10000;
constexpr int receive_extra_ms = 1000;
// A clock step is only taken when the clocks differ by more than this, and
// at most once per this much of the main's time.
constexpr long long clock_step_ms = 5000;
constexpr long long clock_spacing_s = 121;
// The flags whose change makes a mirrored value new; 0x100 asks for every
// update.
constexpr unsigned mirror_mask = 0x1ff03f3;
constexpr unsigned every_update = 0x100;
// Caps on what a peer announces: body sizes, the main's clock, archive
// sizes.
constexpr long long max_body = INT_MAX;
constexpr long long max_time_ms = 100000000000000LL;

const char* const header_end = "\r\n\r\n";

// Shared by the engines of the process and exchanged by set_clock_setter() while they may be
// running, hence atomic.
std::atomic<tm_reserve::clock_setter> clock_set{qv_SetSystemTimeMs};
// A version mismatch is written once until the versions match again, over
// every connection of the process.
std::atomic<bool> version_error_written{false};

int clamp_precision(int p) {
    return p < 0 ? 0 : (p > max_precision ? max_precision : p);
}

double scale(int p) {
    static const double powers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    return powers[clamp_precision(p)];
}

// A peer's text for the log: at most 100 bytes, control bytes as '.', so
// that no peer writes lines of its own into the log.
std::string shown(const std::string& text) {
    std::string s = text.substr(0, 100);
    for (char& c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '.';
    }
    if (text.size() > 100) s += "...";
    return s;
}

// "ts.sqlite" -> "ts".
std::string prefix_of(const std::string& current) {
    const size_t dot = current.rfind('.');
    return dot == std::string::npos ? current : current.substr(0, dot);
}

// A bare name of one archive's files: its current file, or an archived one
// (prefix, twelve digits, "arh", optionally "_long", ".sqlite").
bool archive_name(const std::string& name, const std::string& current) {
    if (name == current) return true;
    const std::string prefix = prefix_of(current);
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    // Exactly twelve digits must follow the prefix: ts240102030405arh.sqlite passes,
    // ts2024arh.sqlite does not. As the rest must equal one of two fixed endings, no path
    // separator gets through, and dispatch() relies on that when it appends a peer's name to the
    // temp directory.
    for (int i = 0; i < 12; ++i, ++at) {
        if (at >= name.size() || name[at] < '0' || name[at] > '9') return false;
    }
    const std::string rest = name.substr(at);
    return rest == "arh.sqlite" || rest == "arh_long.sqlite";
}

std::string bare(const std::string& path) {
    return qv_PathPart(path.c_str(), 12);
}

}  // namespace

// ---- Value records ----

bool tm_reserve_put_value(std::string& out, const std::string& id, const muDS& value, int precision,
                          bool& saturated) {
    // Checked before anything is written, so a refused id leaves out unchanged. saturated is only
    // ever set to true here; the caller has to start it at false.
    if (id.empty() || id.size() > static_cast<size_t>(max_id)) return false;
    const int p = clamp_precision(precision);
    const double v = value.value;
    int32_t whole = 0;
    int32_t fraction = 0;
    if (std::isnan(v)) {
        saturated = true;
    } else {
        // The value is split into two integers of the same sign: -2.75 at precision 2 becomes
        // whole -2 and fraction -75. The range is checked on the double, because converting one
        // that does not fit into int32_t is undefined.
        const double t = std::trunc(v);
        if (t > static_cast<double>(INT32_MAX)) {
            whole = INT32_MAX;
            saturated = true;
        } else if (t < static_cast<double>(INT32_MIN)) {
            whole = INT32_MIN;
            saturated = true;
        } else {
            whole = static_cast<int32_t>(t);
        }
        // The rest of the true value, |rest| < 1, so its scaled form always
        // fits; rounded, not truncated, since 0.29 * 100 is 28.999...
        const double rest = std::isinf(v) ? 0.0 : v - t;
        // Rounding may fill the fraction up without a carry: 1.999 at precision 2 gives whole 1
        // and fraction 100, which the receiver adds up to 2.
        fraction = static_cast<int32_t>(std::llround(qv_RoundTo(rest, p) * scale(p)));
    }
    unsigned char fixed[record_fixed - 1];
    qv_WriteI32LE(whole, fixed);
    qv_WriteI32LE(fraction, fixed + 4);
    // Only the low 16 flag bits travel; the receiver sees the higher ones as 0.
    qv_WriteU32LE(value.flags & 0xFFFFu, fixed + 8);
    qv_WriteI64LE(value.time, fixed + 12);
    out += static_cast<char>(id.size());
    out += id;
    out.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
    return true;
}

// The length is only peeked at and the full record size compared before anything is consumed, so
// an incomplete record returns false with the reader where it was. take_values() depends on this
// to keep a split record for the next read.
bool tm_reserve_get_value(qv_reader& in, tm_reserve_value& rec) {
    uint8_t length = 0;
    if (!in.peek(length) || in.left() < static_cast<size_t>(length) + record_fixed) return false;
    const uint8_t* id = nullptr;
    int64_t time = 0;
    if (!in.skip(1) || !in.bytes(id, length) || !in.i32le(rec.whole) || !in.i32le(rec.fraction) ||
        !in.u32le(rec.flags) || !in.i64le(time))
        return false;
    rec.id.assign(reinterpret_cast<const char*>(id), length);
    rec.time = time;
    return true;
}

// The precision is not part of the record, so both ends must use the same one: whole -2 and
// fraction -75 give -2.75 at precision 2, but -2.075 at precision 3.
double tm_reserve_value_of(const tm_reserve_value& rec, int precision) {
    return rec.whole + rec.fraction / scale(precision);
}

// Appends the record of one news entry. A state goes under its own id with its signal's precision,
// or 0 without a signal; apply() makes the same choice, and the two must stay alike. An entry with
// neither state nor signal is skipped. Without an owner, a refused id or a saturated value passes
// without a log line.
void tm_reserve::put_news(std::string& body, const tm_news_rec& n, tm_reserve_server* owner) {
    const std::string* id = nullptr;
    int p = 0;
    if (const tm_ok_state* s = n.state()) {
        id = &s->id;
        if (s->signal) p = s->signal->precision;
    } else if (const tm_sig* s = n.sig()) {
        id = &s->name;
        p = s->precision;
    }
    if (!id) return;
    bool saturated = false;
    if (!tm_reserve_put_value(body, *id, n.value, p, saturated)) {
        if (owner && owner->warn_once("id:" + *id))
            qv_LogDefault().war("RES: идентификатор длиннее " + std::to_string(max_id) +
                                " символов не передается: " + shown(*id));
    } else if (saturated && owner && owner->warn_once("value:" + *id)) {
        const double v = n.value.value;
        qv_LogDefault().war("RES: значение " + *id +
                            (std::isnan(v) ? std::string(" не число, передается 0")
                                           : " вне 32-битного диапазона, передается " +
                                                 std::to_string(v > 0 ? INT32_MAX : INT32_MIN)));
    }
}

std::string tm_reserve::data_body(const std::list<tm_news_rec>& news, tm_reserve_server* owner) {
    std::string body;
    for (const tm_news_rec& n : news) put_news(body, n, owner);
    return body;
}

std::string tm_reserve::data_body(const tm_news_batches& news, tm_reserve_server* owner) {
    std::string body;
    for (const tm_news_batch_ptr& batch : news)
        for (const tm_news_rec& n : batch->recs) put_news(body, n, owner);
    return body;
}

// ---- The engine ----

tm_reserve::clock_setter tm_reserve::set_clock_setter(clock_setter setter) {
    // Hands back the previous setter, so a caller can restore it later.
    return clock_set.exchange(setter);
}

// first_step decides who speaks first: it is already pending, so the first call of process() sends
// it. With step_none the engine stays silent until a message arrives.
tm_reserve::tm_reserve(tm_queue* core, tm_reserve_server* owner, const char* name, int first_step)
    : qv_buf_parser_dyn(input_size), core_(core), owner_(owner), name_(name), pending_(first_step) {
    ok_wanted = 1;
}

// From sStop on the core holds a pointer to this object, which has to be withdrawn before the
// object is gone.
tm_reserve::~tm_reserve() {
    if (subscribed_) core_->remove_subscriber(this);
}

qv_log* tm_reserve::log() {
    return &qv_LogDefault();
}

int tm_reserve::process(int n) {
    try {
        return step(n);
    } catch (const std::exception& e) {
        qv_LogDefault().err(name_ + ": " + e.what());
    } catch (...) {
        qv_LogDefault().err(name_ + ": unknown error");
    }
    // Drops an output that was begun before the exception, so that no half-built message is left
    // beside the 0.
    alloc_output(0);
    return 0;
}

int tm_reserve::step(int n) {
    // Bytes that the last receive() left over lie at the start of in_ and count together with the
    // new ones. A negative n counts as no new bytes.
    avail_ = kept_ + (n > 0 ? n : 0);
    kept_ = 0;
    // Set when sStop was built. run(0) waits for this later call, so process() has returned with
    // the sStop message before the work starts.
    if (start_work_) {
        start_work_ = false;
        owner_->run(0);
    }
    if (pending_ != step_none) {
        const int s = pending_;
        pending_ = step_none;
        send_step(s);
    }
    // Time-outs are looked at only in a call that brings no bytes. answer_ covers the wait after a
    // sent message, data_ the wait for the next piece of a file.
    if (n == 0) {
        const long long now = qv_MonotonicNs();
        for (const t_wait* w : {&answer_, &data_}) {
            if (w->on && now - w->stamp > w->limit_ms * ns_per_ms) {
                qv_LogDefault().err(name_ + ": истек таймаут ответа (" + std::to_string(w->limit_ms / 1000) +
                                    " сек)");
                kept_ = avail_;
                return 0;
            }
        }
    }
    return receive();
}

// Turns the two steps that only a main may take into step_none, so that send_step() and receive()
// can name the same following step for both ends.
int tm_reserve::own_step(int s) {
    if (s == step_send_data || s == step_send_stop) return is_main() ? s : step_none;
    return s;
}

// keys must consist of whole lines, each with its CR LF, since the sz line is put directly behind
// them. A plain sOK comes to 17 bytes. The total is capped because the output size is an int;
// sent_bytes_ then feeds the time-out in await().
void tm_reserve::send(const std::string& cmd, const std::string& keys, const std::string& body) {
    const std::string header =
        "cmd=" + cmd + "\r\n" + keys + "sz=" + std::to_string(body.size()) + "\r\n\r\n";
    const size_t total = header.size() + body.size();
    if (total > static_cast<size_t>(max_body)) throw qv_exception("сообщение " + cmd + " слишком велико");
    uint8_t* out = alloc_output(static_cast<int>(total));
    std::memcpy(out, header.data(), header.size());
    if (!body.empty()) std::memcpy(out + header.size(), body.data(), body.size());
    sent_bytes_ = static_cast<int>(total);
}

void tm_reserve::send_file(const std::string& cmd, const std::string& path, const std::string& name) {
    if (!qv_FileExists(path.c_str())) throw qv_exception("Не найден файл:\r\n" + path);
    const int64_t size = qv_FileSize(path.c_str());
    const std::string header =
        "cmd=" + cmd + "\r\nfn=" + name + "\r\nsz=" + std::to_string(size) + "\r\n\r\n";
    // The header's size is taken off the cap so that header and file together still fit an int.
    // The whole file is held in the output at once.
    if (size < 0 || size > max_body - static_cast<long long>(header.size()))
        throw qv_exception("Не удалось получить размер файла:\r\n" + path);
    uint8_t* out = alloc_output(static_cast<int>(header.size() + size));
    std::memcpy(out, header.data(), header.size());
    // A file that shrank after its size was read gives a short read. The output is then dropped,
    // since the peer would take later messages for the missing bytes.
    if (size > 0 &&
        qv_FileReadBuf(path.c_str(), out + header.size(), static_cast<int>(size)) != static_cast<int>(size)) {
        alloc_output(0);
        throw qv_exception("Не удалось загрузить файл:\r\n" + path);
    }
    sent_bytes_ = out_size_;
}

// Sends a backup made by the core instead of reading the archive file itself. The message carries
// the bare name of the original, while the copy's res_send_ prefix keeps it apart from received
// files, which use the same temp directory. The copy is removed on success and on each failure.
void tm_reserve::send_archive_copy(const std::string& cmd, const std::string& path, bool ti) {
    const std::string name = bare(path);
    const std::string copy = tm_path_temp_dir() + "res_send_" + name;
    std::remove(copy.c_str());
    const std::string error =
        ti ? core_->backup_ti_file(path, copy, nullptr) : core_->backup_ts_file(path, copy, nullptr);
    if (!error.empty()) {
        std::remove(copy.c_str());
        throw qv_exception("Не удалось загрузить файл:\r\n" + path + " : " + error);
    }
    try {
        send_file(cmd, copy, name);
    } catch (...) {
        std::remove(copy.c_str());
        throw;
    }
    std::remove(copy.c_str());
}

std::list<std::string> tm_reserve::archive_files(bool ti) {
    std::list<std::string> files;
    if (ti) {
        core_->list_ti_files(files);
    } else {
        core_->list_ts_files(files);
    }
    return files;
}

// Starts the wait for the answer to the message just sent and stores the step that its sOK
// releases, so it must follow the send. The limit grows by 1 ms per byte sent: 5000 bytes are
// given 15 s. With any_message, a message other than sOK ends the wait too, which the reserve
// needs after its own sOK, as the main goes on with its next command.
void tm_reserve::await(int next, int extra_ms, bool any_message) {
    answer_.on = true;
    answer_.stamp = qv_MonotonicNs();
    answer_.limit_ms = answer_wait_ms + static_cast<long long>(sent_bytes_) + extra_ms;
    remembered_ = own_step(next);
    wait_any_ = any_message;
}

void tm_reserve::send_step(int s) {
    switch (s) {
        case step_send_ok:
            send("sOK");
            await(step_none, receive_extra_ms, true);
            break;
        case step_send_data: {
            core_->take_news_batches(this, news_);
            const long long now = qv_MonotonicNs();
            // With no news the step stays pending and is tried again at the next call, until a
            // second has passed since the last sData. Then an empty one goes out, so a quiet main
            // still sends its time and keeps the reserve's wait from running out.
            if (news_.empty() && last_data_ns_ != 0 && now - last_data_ns_ < data_period_ns) {
                pending_ = step_send_data;
                break;
            }
            send("sData", "tm=" + std::to_string(qv_NowMs()) + "\r\n", data_body(news_, owner_));
            news_.clear();
            last_data_ns_ = now;
            await(step_send_data, 0);
            break;
        }
        case step_send_version:
            send("sVer", std::string("ver=") + tm_version_text() + "\r\n");
            await(step_send_conf, 0);
            break;
        case step_send_conf: {
            const std::string conf = tm_path_conf_xml();
            send_file("sConf", conf, bare(conf));
            await(step_send_stop, 0);
            break;
        }
        case step_send_stop:
            // Snapshot first, then every change, from the core's next cycle.
            if (!subscribed_) {
                core_->add_all_subscriber(this);
                subscribed_ = true;
            }
            send("sStop");
            await(step_send_data, 0);
            start_work_ = true;
            break;
        case step_send_list_ts:
        case step_send_list_ti: {
            const bool ti = s == step_send_list_ti;
            const std::list<std::string> files = archive_files(ti);
            std::string body;
            // Announced rounded up to whole MiB: 1048577 bytes become 2, and an empty list gives
            // 0.
            int64_t largest = 0;
            for (const std::string& f : files) {
                body += bare(f) + "\r\n";
                const int64_t size = qv_FileSize(f.c_str());
                if (size > largest) largest = size;
            }
            // FILE_SIZE: the largest file in whole MiB, for the peer's wait.
            const int64_t mib = (largest + (1 << 20) - 1) >> 20;
            send("sDBfns",
                 "FILE_COUNT=" + std::to_string(files.size()) + "\r\nFILE_SIZE=" + std::to_string(mib) +
                     "\r\nres_work=" + (owner_->is_working() ? "1" : "0") + "\r\nTI=" + (ti ? "1" : "0") +
                     "\r\n",
                 body);
            break;
        }
        case step_request_list_ts:
            send("sGetDBfns");
            break;
        case step_request_list_ti:
            send("sGetDBTIfns");
            break;
        case step_send_ts:
            send_archive_copy("sDBts", tm_path_ts_db(), false);
            await(step_send_data, 0);
            break;
        // The ti file goes first and the ts file follows on its sOK, because the receiver calls
        // run() as soon as the ts file is complete.
        case step_send_ti:
            send_archive_copy("sDBti", tm_path_ti_db(), true);
            await(step_send_ts, 0);
            break;
        case step_send_archive: {
            if (wanted_.empty()) break;
            const t_wanted w = wanted_.front();
            wanted_.pop_front();
            // The path is looked up again, as the archive's list may have changed since dispatch()
            // accepted the name. A file that is gone by now throws.
            const std::list<std::string> files = archive_files(w.ti);
            std::string path;
            for (const std::string& f : files)
                if (bare(f) == w.name) path = f;
            if (path.empty()) throw qv_exception("Не найден файл:\r\n" + w.name);
            send_archive_copy("sDBarh", path, w.ti);
            // Further requested files follow one by one, each released by the sOK for the one
            // before. After the last, a main asks for the peer's file lists, while a reserve has
            // nothing more to send.
            await(!wanted_.empty() ? step_send_archive : (is_main() ? step_request_list_ts : step_none), 0);
            break;
        }
        default:
            break;
    }
}

// Accepts plain decimal digits only: no sign, no blanks, not empty. With at most 18 digits the sum
// cannot overflow a long long, so max can be checked after the loop.
long long tm_reserve::header_number(const char* key, long long max) const {
    const std::string& text = header_.get(key);
    if (text.empty() || text.size() > 18)
        throw qv_exception(std::string("неверное значение ") + key + ": '" + shown(text) + "'");
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw qv_exception(std::string("неверное значение ") + key + ": '" + shown(text) + "'");
        v = v * 10 + (c - '0');
    }
    if (v > max) throw qv_exception(std::string("неверное значение ") + key + ": '" + shown(text) + "'");
    return v;
}

// Works through the input as a state machine: a header selects the state for its body, and the
// body's end leads back to recv_header. left_ counts the body bytes still to come and, like
// rstate_ and header_, lives on between calls, so a body may arrive in any number of pieces. -1
// means go on, 0 give up.
int tm_reserve::receive() {
    size_t pos = 0;
    const size_t avail = static_cast<size_t>(avail_);
    int result = -1;
    for (;;) {
        if (rstate_ == recv_header) {
            if (pos == avail) break;
            const char* at = reinterpret_cast<const char*>(in_ + pos);
            const std::string text(at, avail - pos);
            const size_t end = text.find(header_end);
            if (end == std::string::npos) {
                // A header split over several reads is completed; one that
                // fills the input without its end is none.
                if (avail - pos >= static_cast<size_t>(input_size))
                    throw qv_exception("Заголовок не найден:\r\n" + shown(text));
                break;
            }
            header_.clear();
            // The cut keeps the CR LF of the last line, so that this line ends like the others.
            qv_ParseKeyValues(text.substr(0, end + 2), header_);
            pos += end + 4;
            const std::string cmd = header_.get("cmd");
            left_ = header_number("sz", max_body);
            if (wait_any_ && cmd != "sOK") {
                answer_.on = false;
                wait_any_ = false;
            }
            const int r = dispatch(cmd);
            if (r == 0) {
                result = 0;
                break;
            }
            // A finished message ends the call even if more input is there. pending_ holds a
            // single step, which has to be sent before the next message may set another.
            if (r < 0) break;
        } else if (rstate_ == recv_file) {
            const int r = take_file_bytes(pos);
            if (r <= 0) {
                result = r;
                break;
            }
        } else if (rstate_ == recv_values) {
            const int r = take_values(pos);
            if (r <= 0) {
                result = r;
                break;
            }
        } else {
            // The list body is counted off and dropped. header_ still holds the fields of sDBfns,
            // as it is cleared only when the next header is read. The ts list leads to a request
            // for the ti list; after that one a main sends sStop and a reserve waits.
            const size_t k =
                static_cast<size_t>(std::min<long long>(left_, static_cast<long long>(avail - pos)));
            pos += k;
            left_ -= static_cast<long long>(k);
            if (left_ > 0) break;
            rstate_ = recv_header;
            // The names are not kept: none is marked to be fetched.
            if (header_number("res_work", 1) == 0) owner_->run(0);
            wanted_.clear();
            pending_ = list_ti_ ? own_step(step_send_stop) : step_request_list_ti;
            break;
        }
    }
    // Unread bytes move to the front for the next call: a partial header, a partial value record
    // or the start of a following message. memmove is needed because the two ranges can overlap.
    if (result != 0 && pos < avail) {
        std::memmove(in_, in_ + pos, avail - pos);
        kept_ = static_cast<int>(avail - pos);
    }
    return result;
}

// Checks a header and sets up what follows. 1 means that a body state was set and receive() goes
// on with it at once, -1 that the message is complete, 0 that the connection is given up. Wrong or
// unknown commands throw.
int tm_reserve::dispatch(const std::string& cmd) {
    const bool body = left_ > 0;
    const bool main = is_main() != 0;
    // What only a main sends; a main that got it would hand its own
    // configuration, clock or values to whoever connected.
    const bool mains_only = cmd == "sVer" || cmd == "sConf" || cmd == "sStop" || cmd == "sData";
    if (mains_only && main) throw qv_exception("Команда '" + cmd + "' не принимается основным");
    const bool with_body = cmd == "sConf" || cmd == "sData" || cmd == "sDBfns" || cmd == "sDBarh" ||
                           cmd == "sDBts" || cmd == "sDBti";
    if (body && !with_body)
        throw qv_exception("Команда '" + shown(cmd) + "' без тела, sz=" + std::to_string(left_));
    // Releases the step that await() stored. Clearing remembered_ makes a second sOK without a new
    // message release nothing.
    if (cmd == "sOK") {
        answer_.on = false;
        pending_ = remembered_;
        remembered_ = step_none;
        return -1;
    }
    if (cmd == "sVer") {
        const std::string& peer = header_.get("ver");
        if (peer == tm_version_text()) {
            version_error_written = false;
            pending_ = step_send_ok;
            return -1;
        }
        // exchange() returns the old mark, so only the first mismatch writes the line, even with
        // several connections at once. The sleep then holds the calling thread for a second before
        // the 0.
        if (!version_error_written.exchange(true))
            qv_LogDefault().err(std::string("разные версии: резервный ") + tm_version_text() + ", основной " +
                                shown(peer));
        qv_SleepMs(1000);
        return 0;
    }
    if (cmd == "sStop") {
        owner_->stop_requested();
        pending_ = step_send_ok;
        return -1;
    }
    if (cmd == "sConf" || cmd == "sDBarh" || cmd == "sDBts" || cmd == "sDBti") {
        std::string name;
        if (cmd == "sConf") {
            // The local name is used and the peer's fn ignored, so sConf cannot choose where its
            // data lands.
            name = bare(tm_path_conf_xml());
            after_file_ = after_conf;
        } else {
            name = header_.get("fn");
            const std::string ts = bare(tm_path_ts_db());
            const std::string ti = bare(tm_path_ti_db());
            const bool ok = cmd == "sDBts"   ? archive_name(name, ts)
                            : cmd == "sDBti" ? archive_name(name, ti)
                                             : archive_name(name, ts) || archive_name(name, ti);
            if (!ok) throw qv_exception("Недопустимое имя файла '" + shown(name) + "' в " + cmd);
            after_file_ = cmd == "sDBts" ? after_ts : after_other;
        }
        temp_path_ = tm_path_temp_dir() + name;
        std::remove(temp_path_.c_str());
        // The file is started empty because the pieces are only appended to it; what an earlier,
        // broken transfer left must not stay in front.
        if (!qv_FileWrite(temp_path_.c_str(), "", 0, false))
            throw qv_exception("Не удалось записать в файл " + temp_path_);
        rstate_ = recv_file;
        data_.on = true;
        data_.stamp = qv_MonotonicNs();
        // Eleven seconds for each piece rather than for the whole file, since take_file_bytes()
        // restarts the stamp whenever bytes arrive.
        data_.limit_ms = answer_wait_ms + receive_extra_ms;
        return 1;
    }
    if (cmd == "sData") {
        correct_clock(header_number("tm", max_time_ms));
        core_->send_new_snapshots();
        if (!body) {
            pending_ = step_send_ok;
            return -1;
        }
        rstate_ = recv_values;
        return 1;
    }
    if (cmd == "sDBfns") {
        // These fields are only checked for being valid numbers, before the body is read. That
        // also means the later read of res_work in receive() cannot throw.
        header_number("FILE_COUNT", INT_MAX);
        header_number("FILE_SIZE", INT_MAX);
        list_ti_ = header_number("TI", 1) != 0;
        header_number("res_work", 1);
        rstate_ = recv_list;
        return 1;
    }
    if (cmd == "sGetDBfns" || cmd == "sGetDBTIfns") {
        pending_ = cmd == "sGetDBfns" ? step_send_list_ts : step_send_list_ti;
        return -1;
    }
    if (cmd == "sGetDBarh") {
        // Only a file that this node's archives list is ever sent.
        const std::string& name = header_.get("fn");
        for (const bool ti : {false, true}) {
            const std::list<std::string> files = archive_files(ti);
            for (const std::string& f : files) {
                if (bare(f) != name) continue;
                wanted_.push_back(t_wanted{name, ti});
                pending_ = step_send_archive;
                return -1;
            }
        }
        throw qv_exception("Недопустимое имя файла '" + shown(name) + "' в sGetDBarh");
    }
    if (cmd == "sGetDBts" || cmd == "sGetDBti") {
        pending_ = cmd == "sGetDBts" ? step_send_ts : step_send_ti;
        return -1;
    }
    throw qv_exception("Неизвестная команда '" + shown(cmd) + "'");
}

int tm_reserve::take_file_bytes(size_t& pos) {
    const size_t avail = static_cast<size_t>(avail_);
    const size_t k = static_cast<size_t>(std::min<long long>(left_, static_cast<long long>(avail - pos)));
    if (k > 0) {
        if (!qv_FileAppend(temp_path_.c_str(), in_ + pos, static_cast<int>(k), false))
            throw qv_exception("Не удалось записать в файл " + temp_path_);
        pos += k;
        left_ -= static_cast<long long>(k);
        // A transfer that goes on is no time-out.
        data_.stamp = qv_MonotonicNs();
    }
    if (left_ > 0) return -1;
    data_.on = false;
    rstate_ = recv_header;
    return file_done();
}

int tm_reserve::file_done() {
    // The configuration is stored as the backup first and then as the one in use. If it differs
    // from the current one, the node restarts and no sOK is sent. At the next connection the files
    // are equal, so sOK goes out and the main can move on to sStop.
    if (after_file_ == after_conf) {
        const std::string back = tm_path_conf_back_xml();
        const std::string conf = tm_path_conf_xml();
        if (!qv_FilesEqual(temp_path_.c_str(), back.c_str()) &&
            !qv_FileCopy(temp_path_.c_str(), back.c_str()))
            throw qv_exception("Не удалось заменить файл " + back);
        const bool changed = !qv_FilesEqual(temp_path_.c_str(), conf.c_str());
        if (changed && !qv_FileCopy(temp_path_.c_str(), conf.c_str()))
            throw qv_exception("Не удалось заменить файл " + conf);
        std::remove(temp_path_.c_str());
        if (changed) {
            qv_LogDefault().mes(name_ + ": получена новая конфигурация от основного, перезапуск");
            if (i_restart* server = owner_->server()) server->restart();
            return 0;
        }
    } else if (after_file_ == after_ts) {
        // The received file is left in the temp directory here; run() gets 0 on a main and 1 on a
        // reserve.
        owner_->run(is_main() ? 0 : 1);
    }
    pending_ = step_send_ok;
    return -1;
}

// Applies each complete record at once, so values before a malformed one stay applied. The view
// ends at the body's end, which keeps a record from reading into the next message. A split record
// stays in the input until the rest arrives. sOK is set only after the whole body, and the main
// sends no further sData before it.
int tm_reserve::take_values(size_t& pos) {
    const size_t avail = static_cast<size_t>(avail_);
    while (left_ > 0) {
        const size_t here =
            static_cast<size_t>(std::min<long long>(left_, static_cast<long long>(avail - pos)));
        qv_reader in(in_ + pos, here);
        tm_reserve_value rec;
        if (!tm_reserve_get_value(in, rec)) {
            // The body ends inside a record, or the record waits for more.
            if (static_cast<long long>(here) == left_)
                throw qv_exception("sData: неполная запись в конце тела (" + std::to_string(left_) +
                                   " байт)");
            return -1;
        }
        pos += in.pos();
        left_ -= static_cast<long long>(in.pos());
        apply(rec);
    }
    rstate_ = recv_header;
    pending_ = step_send_ok;
    return -1;
}

// Stores one mirrored value; an id that is neither a state nor a signal is ignored. A state is
// overwritten each time. A signal takes the record only if the value differs, a flag in
// mirror_mask changed, or its present flags ask for every update; otherwise it keeps its old time
// as well.
void tm_reserve::apply(const tm_reserve_value& rec) {
    const auto state = core_->ok_states.find(rec.id);
    if (state != core_->ok_states.end()) {
        tm_ok_state* s = state->second;
        const muDS v{tm_reserve_value_of(rec, s->signal ? s->signal->precision : 0), rec.flags, rec.time};
        tm_rlock l(&core_->threads.lock);
        s->value = v;
        return;
    }
    const auto sig = core_->signals.find(rec.id);
    if (sig == core_->signals.end()) return;
    tm_sig* s = sig->second;
    const muDS v{tm_reserve_value_of(rec, s->precision), rec.flags, rec.time};
    tm_rlock l(&core_->signal_mutex);
    if (s->value.value != v.value || ((s->value.flags ^ v.flags) & mirror_mask) ||
        (s->value.flags & every_update))
        s->value = v;
}

void tm_reserve::correct_clock(long long main_ms) {
    int source;
    {
        tm_rlock l(&core_->timesync_mutex);
        source = core_->timesync_source;
    }
    // Only where the clock is meant to come from the protocol side.
    if (source != 2) return;
    // Positive when this clock is ahead of the main's. A difference of 5000 ms is left alone, 5001
    // ms is corrected. The spacing counts whole seconds of the main's time, so 120999 ms after the
    // last step is still too early.
    const long long d = qv_NowMs() - main_ms;
    if (std::llabs(d) <= clock_step_ms || (main_ms - last_correction_ms_) / 1000 < clock_spacing_s) return;
    // Noted before the attempt, so a failed one also has to wait for the full spacing before the
    // next.
    last_correction_ms_ = main_ms;
    if (clock_set.load()(main_ms)) {
        qv_LogDefault().war("Коррекция времени от ОСНОВНОГО на " + std::to_string(d) + " мс");
    } else {
        qv_LogDefault().err("RES: не удалось установить время от основного" + qv_StrError(errno));
    }
}

// ---- The two ends ----

tm_reserve_main::tm_reserve_main(tm_queue* core, tm_reserve_server* owner)
    : tm_reserve(core, owner, "RESmain", step_send_version) {}

// Reported only if main_engine_made() had accepted this engine, so that the owner's two calls stay
// paired.
tm_reserve_main::~tm_reserve_main() {
    if (linked_) owner_->main_engine_gone();
}

// The first call registers with the owner. If that is refused, it returns 0 before the pending
// sVer is built, and nothing is sent.
int tm_reserve_main::process(int n) {
    if (!linked_) {
        if (!owner_->main_engine_made()) return 0;
        linked_ = true;
    }
    return tm_reserve::process(n);
}

tm_reserve_res::tm_reserve_res(tm_queue* core, tm_reserve_server* owner)
    : tm_reserve(core, owner, "RESres", step_none) {}

// Called for each engine of this kind, even one that never received a message.
tm_reserve_res::~tm_reserve_res() {
    owner_->reserve_engine_gone();
}
