/*
 * Implements what the archives share regardless of how their files are kept: value intake, reads,
 * run rows and signal descriptions. Changed values enter through push under queue_lock_ alone and
 * wait there until a writer collects them with take_batch, so a long query under lock_ does not
 * hold up their producer. The read methods hold lock_ for the whole query and give their failure
 * answer while open_ is false. SQL goes through the connection that the derived class supplies by
 * db(). open_run_row must come before update_run_row, which writes nothing without an open row.
 */
#include "archive/tm_dbi.h"

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_ref.h"
#include "app/tm_sig.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

using qvCODE::qv_exception;
using qvCODE::qvdb_params;
using qvCODE::qvdb_select_sqlite;

namespace {

// Answer of a CRQ request while the archive has no open file.
const char* const closed_text = "БД архива закрыта";

}  // namespace

// The flags add up: aBAD with aHAND and aREPL gives 1 + 16384 + 32768 = 49153, while aREPL alone
// gives 163840. The leading comma is part of the result, so callers put none before it.
std::string tm_db_state_code_text(uint32_t flags) {
    unsigned code = 0;
    if (flags & aBAD) code += 1;
    if (flags & aHAND) code += 0x4000;
    if (flags & aREPL) code += (flags & aHAND) ? 0x8000 : 0x28000;
    return "," + std::to_string(code);
}

// Any kind other than 1 becomes "ts". The log name is built from kind_, which the initializer list
// has already set by then.
tm_dbi::tm_dbi(tm_queue* core, int kind) : core_(core), kind_(kind == 1 ? "ti" : "ts") {
    if (kind == 1) sleep_ms_ = 500;
    log_.open(tm_path_log_file("tm_db" + kind_, true).c_str(), 100000, 0);
}

tm_dbi::~tm_dbi() {
    tm_rlock l(&lock_);
    close_all_client_cursors();
}

bool tm_dbi::is_stopped() {
    tm_rlock l(&lock_);
    return stopped_;
}

// Only raises the flag and does not wait for the worker to end.
void tm_dbi::request_stop() {
    tm_rlock l(&lock_);
    stopped_ = true;
}

void tm_dbi::set_disk_free_signal(tm_sig* signal) {
    tm_rlock l(&lock_);
    disk_free_signal_ = signal;
}

void tm_dbi::set_state_signal(tm_sig* signal) {
    tm_rlock l(&lock_);
    state_signal_ = signal;
}

void tm_dbi::set_db_size_signal(tm_sig* signal) {
    tm_rlock l(&lock_);
    db_size_signal_ = signal;
}

tm_sig* tm_dbi::disk_free_signal() {
    tm_rlock l(&lock_);
    return disk_free_signal_;
}

tm_sig* tm_dbi::state_signal() {
    tm_rlock l(&lock_);
    return state_signal_;
}

tm_sig* tm_dbi::db_size_signal() {
    tm_rlock l(&lock_);
    return db_size_signal_;
}

int tm_dbi::state() {
    tm_rlock l(&lock_);
    return state_;
}

void tm_dbi::push(tm_upd_list& list) {
    if (list.empty()) return;
    bool warn = false;
    {
        tm_rlock q(&queue_lock_);
        if (accepting_) {
            queue_.splice(queue_.end(), list);
            return;
        }
        warn = !drop_warned_;
        drop_warned_ = true;
    }
    // Logged after queue_lock_ is released, so that writing the log does not hold up the queue.
    // drop_warned_ keeps further refused lists silent.
    if (warn) log_war("архив не работает: новые значения не сохраняются");
}

// Values already queued stay there when acceptance goes off. Turning it on also re-arms the
// warning of push for the next failure.
void tm_dbi::set_accepting(bool on) {
    tm_rlock q(&queue_lock_);
    accepting_ = on;
    if (on) drop_warned_ = false;
}

void tm_dbi::take_queue(tm_upd_list& out) {
    tm_rlock q(&queue_lock_);
    // Appends behind whatever out already holds, so older values stay in front of newer ones.
    out.splice(out.end(), queue_);
}

bool tm_dbi::take_batch(tm_upd_list& out) {
    take_queue(out);
    if (out.empty()) {
        keep_alive();
        return false;
    }
    keep_alive_count_ = keep_alive_period_;
    return true;
}

// Two kinds count as measurements; a signal of any other kind belongs to the status archive.
bool tm_dbi::keeps(const tm_sig* signal) const {
    const bool measurement = signal->kind == tm_sig_kind_ti_int || signal->kind == tm_sig_kind_ti;
    return measurement == (kind_ == "ti");
}

void tm_dbi::set_state(int code) {
    tm_rlock l(&lock_);
    // An unchanged code publishes nothing, so a state signal set later receives no value until the
    // code next changes.
    if (code == state_) return;
    state_ = code;
    if (!state_signal_) return;
    // Only the published value is replaced by 0; state() still returns the real code.
    const double shown = report_temp_zero_ && tm_db_in_temp() ? 0.0 : code;
    tm_upd_list list;
    tm_upd_list_push(list, state_signal_, muDS{shown, 0, qvCODE::qv_NowMs()});
    core_->push_values(list);
}

void tm_dbi::keep_alive() {
    // With a period of 200, 199 calls return here and the 200th runs the statement. The count is
    // reset before the statement, so after a throw the next attempt comes a full period later.
    if (--keep_alive_count_ > 0) return;
    keep_alive_count_ = keep_alive_period_;
    db().exec("SELECT 1");
}

void tm_dbi::close_client_cursor(const void* client) {
    const auto it = client_cursors_.find(client);
    if (it == client_cursors_.end()) return;
    // The entry leaves the map before close() is tried, so a cursor whose close throws is
    // forgotten too. close_all_client_cursors relies on this: its loop ends only because the first
    // entry disappears on each pass.
    std::unique_ptr<qvCODE::qvdb_select> cursor = std::move(it->second);
    client_cursors_.erase(it);
    try {
        cursor->close();
    } catch (const qv_exception& e) {
        log_err(e.what());
    }
}

qvCODE::qvdb_select* tm_dbi::client_cursor(const void* client, bool make) {
    if (make) {
        close_client_cursor(client);
        // The new cursor has no query yet; the caller opens it.
        client_cursors_[client].reset(new qvdb_select_sqlite(&db()));
    }
    const auto it = client_cursors_.find(client);
    return it == client_cursors_.end() ? nullptr : it->second.get();
}

void tm_dbi::close_all_client_cursors() {
    while (!client_cursors_.empty()) close_client_cursor(client_cursors_.begin()->first);
}

bool tm_dbi::query_value(const std::string& sql, const qvdb_params& params, muDS& out) {
    tm_rlock l(&lock_);
    if (!open_) return false;
    try {
        qvdb_select_sqlite cur(&db());
        cur.open(sql, params);
        if (cur.is_closed()) return false;
        // The columns are read by position, so a query passed here must select fVL, fST, fDT in
        // that order.
        out = muDS{cur.get_double(0), static_cast<uint32_t>(cur.get_int64(1)), cur.get_int64(2)};
        return true;
    } catch (const qv_exception& e) {
        log_err(e.what());
        return false;
    }
}

// With rows at 1000 and 2000, a time of 1500 finds the row at 1000 here and the one at 2000 in
// value_at_or_after. A time of 2000 finds the row at 2000 in both, as the bounds are inclusive.
bool tm_dbi::value_at_or_before(tm_sig* signal, long long time_ms, muDS& out) {
    return query_value("SELECT fVL, fST, fDT FROM vLIST WHERE fVR = ?1 AND fDT <= " +
                           std::to_string(time_ms) + " ORDER BY fDT DESC LIMIT 1",
                       {signal->name}, out);
}

bool tm_dbi::value_at_or_after(tm_sig* signal, long long time_ms, muDS& out) {
    return query_value("SELECT fVL, fST, fDT FROM vLIST WHERE fVR = ?1 AND fDT >= " +
                           std::to_string(time_ms) + " ORDER BY fDT ASC LIMIT 1",
                       {signal->name}, out);
}

int tm_dbi::query_series(tm_archive_query& request) {
    tm_rlock l(&lock_);
    if (!open_) return 2;
    try {
        qvdb_select_sqlite cur(&db());
        qvCODE::qvdb_cursor_close_guard closing(&cur);
        cur.open("SELECT fDT, fVL, fST FROM vLIST WHERE fVR = ?1 AND fDT >= " + std::to_string(request.from) +
                     " AND fDT <= " + std::to_string(request.to) + " ORDER BY fDT",
                 {request.sig->name});
        long long taken = 0;
        // One row more than asked for tells a full answer from a cut one: with max_rows 100, 100
        // rows return 0, while the 101st is still stored and returns 1. The cast comes before the
        // addition, so the sum is made in 64 bits.
        const long long bound = static_cast<long long>(request.max_rows) + 1;
        for (; !cur.is_closed(); cur.next()) {
            // Rows are appended to what the result already holds, and those read before a database
            // error stay in it although 2 is returned.
            request.result.push_back(
                muDS{cur.get_double(1), static_cast<uint32_t>(cur.get_int64(2)), cur.get_int64(0)});
            if (++taken >= bound) {
                log_mes("----------------------------------------");
                return 1;
            }
        }
        return 0;
    } catch (const qv_exception& e) {
        log_err(e.what());
        return 2;
    }
}

// Lines are appended to *out as they are read, but an error replaces the whole text, including
// lines already added. A line has the form prefix,value,code,time and ends with CR LF.
int tm_dbi::query_crq_csv(tm_crq_query& request) {
    std::string& out = *request.out;
    tm_rlock l(&lock_);
    if (!open_) {
        out = closed_text;
        return 0;
    }
    try {
        qvdb_select_sqlite cur(&db());
        qvCODE::qvdb_cursor_close_guard closing(&cur);
        cur.open("SELECT fID, fVR, fDT, fVL, fST FROM vLIST WHERE fVR = ?1 AND fDT >= " +
                     std::to_string(request.from) + " AND fDT <= " + std::to_string(request.to) +
                     " ORDER BY fDT",
                 {request.sig->name});
        // The names written for the current time: a file boundary can hold
        // the same row twice.
        std::set<std::string> seen;
        long long previous = 0;
        bool first = true;
        std::string time_text;
        for (; !cur.is_closed(); cur.next()) {
            const long long at = cur.get_int64(2);
            const std::string& name = cur.get_string(1);
            // Works only because the rows come ordered by time: a new time empties the set, and a
            // repeated name at the same time is skipped. Rows of one signal at 1000, 1000 and 2000
            // give two lines.
            if (first || at != previous) {
                seen.clear();
            } else if (seen.count(name)) {
                continue;
            }
            first = false;
            previous = at;
            seen.insert(name);
            if (request.local_time) {
                qvCODE::qv_DateToText(time_text, request.time_format.c_str(), at);
            } else {
                qvCODE::qv_DateToTextZone(time_text, request.time_format.c_str(), at, request.zone);
            }
            out += request.prefix + "," + tm_format_double(request.sig->precision, cur.get_double(3)) +
                   tm_db_state_code_text(static_cast<uint32_t>(cur.get_int64(4))) + "," + time_text + "\r\n";
            // The size includes text that was in *out before the call. The check follows the
            // append, so even a limit of 0 yields one line when there is a row.
            if (static_cast<long long>(out.size()) > request.limit) break;
        }
        return 1;
    } catch (const qv_exception& e) {
        log_err(e.what());
        out = e.what();
        return 0;
    }
}

// Numbers run on from the highest in the table: after 7 comes 8. The row starts with an end only 1
// ms after its beginning, which update_run_row then moves forward. run_start_ms_ must be set
// beforehand.
void tm_dbi::open_run_row() {
    qvdb_select_sqlite cur(&db());
    cur.open("SELECT MAX(fNL) FROM tLOG");
    const long long number = (cur.is_closed() ? 0 : cur.get_int64(0)) + 1;
    cur.close();
    run_number_ = std::to_string(number);
    db().exec("INSERT INTO tLOG VALUES(" + run_number_ + "," + std::to_string(run_start_ms_) + "," +
              std::to_string(run_start_ms_ + 1) + ",0)");
}

void tm_dbi::update_run_row(bool stop_mark) {
    // Stamped before the check for an open row, so the refresh time advances even when nothing is
    // written.
    run_refresh_ns_ = qvCODE::qv_MonotonicNs();
    if (run_number_.empty()) return;
    const long long now = qvCODE::qv_NowMs();
    // Copied because the stop mark clears run_number_ before the UPDATE uses it. If that UPDATE
    // throws, the row already counts as closed and later refreshes leave it alone.
    const std::string number = run_number_;
    if (stop_mark) {
        // The next run row begins at the same millisecond that this one gets as its end.
        run_start_ms_ = now;
        run_number_.clear();
    }
    db().exec("UPDATE tLOG SET fD2=" + std::to_string(now) + (stop_mark ? ", fAC=1" : "") +
              " WHERE fNL=" + number);
}

int tm_dbi::max_signal_id() {
    qvdb_select_sqlite cur(&db());
    cur.open("SELECT MAX(fID) FROM tSIG");
    return cur.is_closed() ? 0 : cur.get_int(0);
}

void tm_dbi::insert_signal_row(int id, tm_sig* signal) {
    qvdb_select_sqlite cur(&db());
    // The values go in by position, so their order must match the columns of tSIG.
    cur.open("INSERT INTO tSIG VALUES(?1, ?2, ?3, ?4, ?5)",
             {id, signal->name, static_cast<int>(signal->kind), static_cast<int>(signal->group),
              signal->caption()});
}

// Existing rows are not changed: a signal whose description differs gets a new id. With a highest
// id of 41, the first such signal gets 42 and the next 43. One transaction covers all the inserts.
void tm_dbi::sync_signal_table() {
    log_mes("старт - обновление tSIG");
    int next = max_signal_id();
    db().exec("BEGIN");
    for (const auto& entry : core_->signals) {
        tm_sig* s = entry.second;
        // The kind first: the other archive may give a signal of its own a
        // marker meanwhile.
        if (!keeps(s) || !s->archive_id || markers_.count(s)) continue;
        qvdb_select_sqlite cur(&db());
        // Acknowledgements and the server's events share names with signals
        // but are none of their descriptions.
        cur.open(
            "SELECT fID, fTP, fGR, fNM FROM tSIG WHERE fVR = ?1 AND fTP NOT IN (30, 31) ORDER BY fID DESC "
            "LIMIT 1",
            {s->name});
        // Only the newest row of the name is compared, so a signal whose caption goes from A to B
        // and back to A, with a sync after each change, gets a third row instead of its first id.
        if (!cur.is_closed() && cur.get_int(1) == s->kind && cur.get_int(2) == s->group &&
            cur.get_string(3) == s->caption()) {
            *s->archive_id = std::to_string(cur.get_int(0));
            continue;
        }
        // Ends the read on tSIG before a row is inserted into the same table.
        cur.close();
        insert_signal_row(++next, s);
        *s->archive_id = std::to_string(next);
    }
    db().exec("END");
    log_mes("стоп - обновление tSIG");
}

void tm_dbi::set_log_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> l(prefix_lock_);
    log_prefix_ = prefix;
}

// Returns a copy, so prefix_lock_ is already free when the log line is written.
std::string tm_dbi::prefixed(const std::string& text) {
    std::lock_guard<std::mutex> l(prefix_lock_);
    return log_prefix_ + text;
}

void tm_dbi::log_mes(const std::string& text) {
    log_.mes(prefixed(text));
}

void tm_dbi::log_war(const std::string& text) {
    log_.war(prefixed(text));
}

void tm_dbi::log_err(const std::string& text) {
    log_.err(prefixed(text));
}
