/*
 * Stores measurement values and answers web history requests from them, passing new values on to
 * clients that asked for a live feed. A request is parsed, its signal and run lines are left
 * waiting as text, and a cursor stays open from which the rows are read, so query_history has to
 * come before next_history_chunk. Where both locks are needed, the archive lock is taken before
 * the list lock. The write path stores the queued batch in one transaction and feeds live clients
 * from the same loop. After a rotation, the oldest short-term files are averaged into long-term
 * ones.
 */
#include "archive/tm_dbti.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_ref.h"
#include "app/tm_sig.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_time.h"

using qvCODE::qv_exception;
using qvCODE::qvdb_base_sqlite;
using qvCODE::qvdb_params;
using qvCODE::qvdb_select;
using qvCODE::qvdb_select_sqlite;

namespace {

// Rows of one chunk of an answer, run-interval lines of one request.
const int chunk_rows = 10000;
const int run_rows = 1000;
// The flag of an averaged long-term row.
const int averaged = 0x4000;

// A time field: a decimal number, nothing else.
bool time_field(const std::string& text, long long& out) {
    // Without this test an empty field would count as the number 0, because strtoll stops at once
    // on the terminator and reports no error.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // "12x" stops at the x and an overflowing number sets errno. In both cases out keeps its old
    // value, so the caller's default stays in force.
    if (errno != 0 || *end != '\0') return false;
    out = n;
    return true;
}

}  // namespace

tm_history_request tm_parse_history_request(const std::string& text) {
    std::vector<std::string> fields;
    size_t from = 0;
    // At most three cuts are made, so a further ";" stays inside the names field instead of
    // starting a fifth one.
    while (fields.size() < 3) {
        const size_t at = text.find(';', from);
        if (at == std::string::npos) break;
        fields.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    fields.push_back(text.substr(std::min(from, text.size())));
    // A short request gets empty fields at the end: "500" alone gives the limit 500, no times and
    // no names, which query_history answers with 0.
    fields.resize(4);

    tm_history_request r;
    const long long limit = std::strtoll(fields[0].c_str(), nullptr, 10);
    // The comparison is made on the long long, so the cast cannot overflow. A field without digits
    // reads as 0 and becomes 10, and 50000 becomes 10000.
    r.limit = limit < 10 ? 10 : limit > chunk_rows ? chunk_rows : static_cast<int>(limit);
    r.has_start = time_field(fields[1], r.start);
    r.has_end = time_field(fields[2], r.end);
    std::string names;
    for (char c : fields[3]) {
        if (c != ' ' && c != '\'') names += c;
    }
    // Each turn moves at past the next comma, or past the end when there is none, which ends the
    // loop. For "a,,b" the second turn finds to equal to at and adds nothing, leaving a and b.
    for (size_t at = 0; at <= names.size();) {
        size_t to = names.find(',', at);
        if (to == std::string::npos) to = names.size();
        if (to > at) r.names.push_back(names.substr(at, to - at));
        at = to + 1;
    }
    return r;
}

// ---- Averaging ----

bool tm_ti_averager::add(const t_row& sample, t_row& closed) {
    // The window end is fixed by the first sample and does not slide. With a period of 60000,
    // samples 10, 20 and 40 at times 0, 30000 and 60000 form one row: 15 after the second, 27.5
    // after the third, with the time 60000. A sample at 60001, or one of another id, starts a new
    // row.
    if (pending_ && sample.id == row_.id && sample.time <= window_end_) {
        row_.time = sample.time;
        row_.value = (row_.value + sample.value) * 0.5;
        row_.flags |= sample.flags | averaged;
        return false;
    }
    // On the very first sample there is no row to close: closed is still overwritten, and the
    // false result tells the caller to ignore it.
    const bool had = pending_;
    closed = row_;
    row_ = sample;
    window_end_ = sample.time + period_ms_;
    pending_ = true;
    return had;
}

// add closes a row only when a later sample arrives, so the last window has to be fetched here.
// Clearing pending_ makes a second call return false.
bool tm_ti_averager::finish(t_row& closed) {
    if (!pending_) return false;
    closed = row_;
    pending_ = false;
    return true;
}

// ---- tm_dbiti ----

tm_dbiti::tm_dbiti(tm_dbti* archive) : tm_db_list(archive), measurement_(archive) {}

bool tm_dbiti::last_acks_json(const std::string&, std::string&) {
    return false;
}

std::string tm_dbiti::build_insert(const std::string& id, const muDS& value, int precision) {
    return "INSERT INTO tMES VALUES(" + id + "," + std::to_string(value.time) + "," +
           tm_format_double(precision, value.value) + "," + std::to_string(static_cast<int>(value.flags)) +
           ")";
}

// Runs before a new request is set up, when a request fails and when a client leaves. The
// archive_id marker a live request put on a signal is left in place.
void tm_dbiti::drop_request(const void* client) {
    measurement_->close_client_cursor(client);
    live_clients_.erase(client);
    // The map is keyed by signal, so finding a client's entries takes a full pass. erase returns
    // the next iterator, which keeps the loop valid after a removal.
    for (auto it = live_subscriptions_.begin(); it != live_subscriptions_.end();) {
        if (it->second == client) {
            it = live_subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
}

// Works in two stages: the INF lines for signals and runs are built as text and left in clients_,
// then the row query is opened on the client's cursor and left open. next_history_chunk delivers
// the rows first and that text behind them.
int tm_dbiti::query_history(const void* client, const std::string& request) {
    const tm_history_request r = tm_parse_history_request(request);
    {
        // The inner block gives the list lock back before the archive lock is taken, since holding
        // it across would reverse the lock order. The [] access also registers a new client, so
        // that lines meant for all clients reach it.
        tm_rlock l(&list_lock_);
        clients_[client].clear();
    }
    if (r.names.empty()) return 0;
    tm_dbti& a = *measurement_;
    tm_rlock archive(&a.lock_);
    if (!a.open_) return 0;
    // A new request replaces the previous one whole, a finished live one
    // included.
    drop_request(client);

    const bool live = !r.has_end;
    std::string times;
    qvdb_params time_params;
    bool has_lower = false;
    long long lower = 0;
    if (r.has_start) {
        has_lower = true;
        // Without an end, start is an age: 3600000 means the last hour. Each condition added to
        // times has its value added to time_params in the same order, because the placeholders are
        // filled by position.
        lower = r.has_end ? r.start : qvCODE::qv_NowMs() - r.start;
        times += " AND fDT >= ?";
        time_params.emplace_back(lower);
    }
    if (r.has_end) {
        times += " AND fDT <= ?";
        time_params.emplace_back(r.end);
    }
    // This has to follow drop_request, which would take the client out of the live set again.
    if (live) live_clients_.insert(client);

    std::string answer;
    const auto& signals = a.core_->signals;
    for (const std::string& name : r.names) {
        const auto it = signals.find(name);
        // A name the core does not know gets no INF line and no subscription, but it stays in the
        // row query below, so values stored under it are still found.
        if (it == signals.end()) continue;
        tm_sig* s = it->second;
        // Held for one signal at a time, it covers both the reading of the current value and the
        // setting of the marker.
        tm_rlock values(&a.core_->signal_mutex);
        if (live) {
            live_subscriptions_.emplace(s, client);
            // The live marker: CALC hands the signal's changes to this
            // archive from now on, and the empty id keeps them out of the
            // files. It stays with the signal, so that no reader ever sees
            // it go.
            if (!s->archive_id && a.keeps(s)) {
                s->archive_id.reset(new std::string);
                a.markers_.insert(s);
            }
        }
        // The other archive writes the ids of its signals under its own
        // lock: of those only the holder counts, which never gets a marker.
        const bool archived =
            a.keeps(s) ? s->archive_id && !s->archive_id->empty() : s->archive_id != nullptr;
        const std::string* unit = s->unit();
        answer += "INF;" + std::to_string(s->kind) + ";" + std::to_string(s->value.time) + ";" +
                  tm_format_double(s->precision, s->value.value) + ";" + std::to_string(s->value.flags) +
                  ";" + s->name + ";" + s->caption() + ";" + (archived ? "1" : "0") + ";" +
                  (s->has_option(8) ? "0" : "1") + ";" + (unit ? *unit : std::string()) + "#";
    }

    try {
        qvdb_select_sqlite runs(&a.db());
        qvCODE::qvdb_cursor_close_guard closing(&runs);
        std::string sql = "SELECT fD1, fD2, fAC FROM vLOG WHERE 1";
        qvdb_params params;
        if (has_lower) {
            // Together with the upper condition this selects every run that overlaps the range,
            // even one that encloses it. For the range 400 to 500, a run from 100 to 900 passes
            // because 900 >= 400 and 100 <= 500.
            sql += " AND (fD1 >= ? OR fD2 >= ?)";
            params.emplace_back(lower);
            params.emplace_back(lower);
        }
        if (r.has_end) {
            sql += " AND (fD1 <= ? OR fD2 <= ?)";
            params.emplace_back(r.end);
            params.emplace_back(r.end);
        }
        sql += " ORDER BY fD1 DESC LIMIT ?";
        params.emplace_back(r.limit);
        runs.open(sql, params);
        // Two limits apply, the request's own in the SQL and run_rows here, so a request for 5000
        // rows still gets no more than 1000 run lines.
        for (int n = 0; !runs.is_closed() && n < run_rows; ++n, runs.next()) {
            answer += "INF;LOG;" + std::to_string(runs.get_int64(0)) + ";" +
                      std::to_string(runs.get_int64(1)) + ";" + std::to_string(runs.get_int64(2)) + "#";
        }
        runs.close();
        {
            tm_rlock l(&list_lock_);
            // The assignment replaces whatever was queued since the text was cleared above.
            clients_[client] = answer;
        }
        qvdb_params values;
        std::string names;
        for (const std::string& name : r.names) {
            names += names.empty() ? "?" : ", ?";
            values.emplace_back(name);
        }
        // The order of the values must follow the statement text: names, then the time bounds,
        // then the limit.
        values.insert(values.end(), time_params.begin(), time_params.end());
        values.emplace_back(r.limit);
        // Descending order makes the limit cut off the oldest rows, not the newest.
        a.client_cursor(client, true)
            ->open("SELECT fVR, fTP, fDT, fVL, fST FROM vLIST WHERE fVR IN (" + names + ")" + times +
                       " ORDER BY fDT DESC LIMIT ?",
                   values);
    } catch (const qv_exception& e) {
        a.log_err(e.what());
        // Subscriptions were already made above, so a failed request has to be undone, or the
        // client would go on receiving live lines for it.
        drop_request(client);
        return 0;
    }
    return 1;
}

int tm_dbiti::next_history_chunk(const void* client, std::string& out) {
    tm_dbti& a = *measurement_;
    tm_rlock archive(&a.lock_);
    qvdb_select* cur = a.client_cursor(client, false);
    if (!cur) return 0;
    std::vector<std::string> rows;
    bool more = false;
    try {
        // The names written for the current time: a value at a file's edge
        // can be stored in both files.
        std::set<std::string> at_time;
        long long previous = 0;
        for (int n = 0; !cur->is_closed(); cur->next()) {
            // The row is counted before its duplicate check, so skipped duplicates use up the
            // chunk as well. The break bypasses next(), which leaves the unread row current in the
            // cursor.
            if (n++ == chunk_rows) {
                more = true;
                break;
            }
            const std::string name = cur->get_string(0);
            const long long time = cur->get_int64(2);
            // Rows come sorted by time, so remembering the names of one time is enough. After A
            // and B at 500, a second A at 500 is skipped, while A at 499 starts a new set.
            // rows.empty() covers a first row whose time equals the initial 0.
            if (rows.empty() || time != previous) {
                at_time.clear();
            } else if (at_time.count(name)) {
                continue;
            }
            previous = time;
            at_time.insert(name);
            // Each text from the cursor is valid until its next one.
            std::string row = name + ";" + cur->get_string(1) + ";" + std::to_string(time) + ";";
            row += cur->get_string(3);
            row += ";" + cur->get_string(4) + "#";
            rows.push_back(std::move(row));
        }
    } catch (const qv_exception& e) {
        a.log_err(e.what());
        drop_request(client);
        return 0;
    }
    // The query delivers the newest row first, so the chunk is turned round here.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) out += *it;
    int result = 1;
    if (!more) {
        a.close_client_cursor(client);
        // A lone "#" stands for an answer without rows. The test must come before the waiting text
        // is added, which would hide that there were none.
        if (out.empty()) out = "#";
        result = 0;
    }
    {
        tm_rlock l(&list_lock_);
        const auto it = clients_.find(client);
        if (it != clients_.end()) {
            // Copying and clearing happen under one lock, so a line appended by another thread is
            // neither lost nor sent twice.
            out += it->second;
            it->second.clear();
        }
    }
    // Zero survives only for a live client whose rows are all delivered.
    if (!live_clients_.count(client)) result = 1;
    return result;
}

bool tm_dbiti::take_output(const void* client, std::string& out) {
    return take_text(client, out);
}

void tm_dbiti::remove_client(const void* client) {
    tm_rlock archive(&measurement_->lock_);
    // Both locks are held, archive first: drop_request needs the archive lock, and the erase needs
    // the list lock.
    tm_rlock l(&list_lock_);
    clients_.erase(client);
    drop_request(client);
}

void tm_dbiti::feed_live(const tm_sig* signal, const muDS& value, const std::string& value_text) {
    const auto range = live_subscriptions_.equal_range(signal);
    // Leaves before any text is built when nobody watches the signal. Otherwise one line is built
    // once and shared by all its subscribers.
    if (range.first == range.second) return;
    const std::string line = signal->name + ";" + std::to_string(signal->kind) + ";" +
                             std::to_string(value.time) + ";" + value_text + ";" +
                             std::to_string(static_cast<int>(value.flags)) + "#";
    tm_rlock l(&list_lock_);
    for (auto it = range.first; it != range.second; ++it) append_to(it->second, line);
}

void tm_dbiti::write_pending() {
    tm_dbti& a = *measurement_;
    const bool clients = !no_clients();
    // Sent before the queue is looked at, so clients get the server time even when there is
    // nothing to store.
    if (clients) append_to_all("INF;" + std::to_string(qvCODE::qv_NowMs()) + "#");
    tm_upd_list batch;
    if (!a.take_batch(batch)) return;
    a.db().exec("BEGIN");
    for (const tUPD& u : batch) {
        const tm_sig* s = u.sig;
        if (!s || !s->archive_id) continue;
        const std::string value = tm_format_double(s->precision, u.value.value);
        if (!s->archive_id->empty()) {
            // A negative result ends the batch, yet the code still reaches END, so the rows stored
            // before it are kept. Zero skips the live line too. A signal with an empty id bypasses
            // the storing and goes straight to the live feed.
            const int stored = a.store_row(build_insert(*s->archive_id, u.value, s->precision));
            if (stored < 0) break;
            if (stored == 0) continue;
        }
        if (clients) feed_live(s, u.value, value);
    }
    a.update_run_row(false);
    a.db().exec("END");
}

void tm_dbiti::on_new_file() {
    measurement_->write_snapshot(
        [](const tm_sig* s) { return build_insert(*s->archive_id, s->value, s->precision); });
}

// ---- tm_dbti ----

tm_dbti::tm_dbti(tm_queue* core) : tm_db(core, 1, 6), query_view(this) {}

tm_dbti::~tm_dbti() {
    // The worker has to stop here, while query_view and the overridden methods it uses still
    // exist; by the time the base destructor runs they are gone.
    stop_and_wait();
}

void tm_dbti::read_settings(qvCODE::qv_cfg& settings) {
    tm_db::read_settings(settings);
    path_ = tm_path_ti_db();
    read_size_and_count(settings, "DBTI_FILE_SIZE", 10, "DBTI_FILE_COUNT", 20);
    short_setting_ = short_count_ = settings.get_int("DBTI_FILE_COUNT_SHORT", 5, true);
    period_ms_ = settings.get_int("DBTI_PERIOD_AVG", 60, true) * 1000LL;
}

// Starts from the configured values each time, so a reduction made for the temporary folder does
// not outlast it. There, 5 short-term files of 10 MB exceed 10 MB in total and become 2 files of 5
// MB, with a count of 3 to leave room for one long-term file.
void tm_dbti::apply_limits() {
    tm_db::apply_limits();
    path_ = tm_path_ti_db();
    int size = size_mb_;
    int count = count_setting_;
    short_count_ = short_setting_;
    if (tm_db_in_temp()) {
        if (short_count_ * size > 10) {
            size = std::min(size, 5);
            short_count_ = 10 / size;
        }
        count = short_count_ + 1;
    }
    file_count_ = count;
    size_kib_ = size * 1024;
    char text[96];
    std::snprintf(text, sizeof text, "Архив измерений %d(%d) файлов по %d Мб в ", count, short_count_, size);
    log_mes(text + qvCODE::qv_PathPart(path_.c_str(), 3));
}

void tm_dbti::after_rotate() {
    // The limits come first because compress_due counts against short_count_.
    apply_limits();
    compress_due();
}

bool tm_dbti::create_schema(qvdb_base_sqlite& db) {
    tm_db::create_schema(db);
    const bool created = db.create_table(
        "tMES", "fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, fST integer NOT NULL",
        "fID, fDT");
    db.create_index("iMES_DT", "tMES", "fDT");
    db.create_view("vMES",
                   "SELECT M.fID, S.fVR, S.fTP, M.fDT, M.fVL, M.fST FROM tSIG S, tMES M WHERE S.fID=M.fID");
    db.create_view("vMESdt", tm_db::datetime_view);
    return created;
}

// Each step falls through to the next, so a version 3 file passes through 4 and 5 to 6, its
// version being recorded after each step. Any other version, or a failed index, gives 0.
int tm_dbti::migrate(qvdb_base_sqlite& db, int old_version, const std::string& path) {
    if (old_version == 3) {
        if (!db.create_index("iMES_DT", "tMES", "fDT")) return 0;
        set_version(db, 4, path);
        old_version = 4;
    }
    if (old_version == 4) {
        db.exec("DROP TABLE tVAL");
        set_version(db, 5, path);
        old_version = 5;
    }
    if (old_version != 5) return 0;
    db.exec("DROP VIEW vMES");
    db.create_view("vMES",
                   "SELECT M.fID, S.fVR, S.fTP, M.fDT, M.fVL, M.fST FROM tSIG S, tMES M WHERE S.fID=M.fID");
    set_version(db, 6, path);
    return 2;
}

void tm_dbti::sync_signals() {
    sync_signal_table();
}

void tm_dbti::on_new_file() {
    query_view.on_new_file();
}

void tm_dbti::list_archived(std::set<std::string>& out) {
    list_in_folder(prefix_ + "*arh.sqlite", out);
    list_in_folder(prefix_ + "*arh_long.sqlite", out);
}

void tm_dbti::write_pending() {
    query_view.write_pending();
}

void tm_dbti::files_removed() {
    note_cleanup(qvCODE::qv_NowMs());
}

void tm_dbti::compress_due() {
    std::set<std::string> files;
    list_in_folder(prefix_ + "*arh.sqlite", files);
    // Starting at the surplus and running down to 0 compresses one file more than the surplus.
    // With a short-term count of 5, six archived files lose two and five lose one, both leaving
    // four beside the current file; four are left alone. The set is sorted, so the oldest names go
    // first.
    long long n = static_cast<long long>(files.size()) - short_count_;
    for (auto it = files.begin(); n >= 0 && it != files.end(); ++it, --n) compress_file(*it);
}

// The source is first renamed to a temporary name, which takes it out of the short-term list, then
// averaged into a new long-term file, and deleted last.
void tm_dbti::compress_file(const std::string& file) {
    log_mes("сжатие краткосрочного архива ТИ в долгосрочный: " + file);
    const std::string folder = qvCODE::qv_PathPart(file.c_str(), 3);
    const std::string extension = qvCODE::qv_PathPart(file.c_str(), 8);
    const std::string long_file = qvCODE::qv_PathPart(file.c_str(), 7) + "_long" + extension;
    const std::string temp = folder + "temp_short" + extension;
    // A leftover of a compression that never ended holds a short-term file
    // of its own: it becomes one again, under the time it was last written.
    if (qvCODE::qv_FileExists(temp.c_str())) {
        struct stat st {};
        const long long written = stat(temp.c_str(), &st) == 0 ? st.st_mtime * 1000LL : qvCODE::qv_NowMs();
        const std::string restored = archived_name(reason_arh, written);
        log_war("восстановлен краткосрочный архив ТИ: " + restored);
        // Going on after a failed rename would move the next file onto the leftover's name, so the
        // compression is given up with file untouched.
        if (!rename_db_file(temp, restored)) return;
    }
    if (!rename_db_file(file, temp)) return;
    // A long-term file of this name can only repeat what the source still holds in full, so it is
    // built afresh rather than added to.
    if (qvCODE::qv_FileExists(long_file.c_str())) delete_db_file(long_file);
    log_mes("создание долгосрочной: " + long_file);
    try {
        qvdb_base_sqlite db;
        qvCODE::qvdb_close_guard closing(&db);
        db.open(long_file);
        create_schema(db);
        db.set_user_version(version_);
        {
            // The path is bound as a parameter, so quotes in it need no escaping. The block ends
            // the statement's cursor before the attached file is used.
            qvdb_select_sqlite cur(&db);
            cur.open("ATTACH DATABASE ?1 AS dbs", {temp});
        }
        log_mes(" - перенос справочников");
        for (const char* table : {"\"tLOG\"", "\"tSIG\""}) {
            try {
                db.exec(std::string("INSERT INTO ") + table + " SELECT * FROM dbs." + table);
            } catch (const qv_exception& e) {
                log_err(e.what());
            }
        }
        log_mes(" - сжатие данных - старт");
        qvdb_select_sqlite cur(&db);
        qvCODE::qvdb_cursor_close_guard reading(&cur);
        // The averager holds one open row at a time, so the samples of a signal must arrive
        // together and in time order.
        cur.open("SELECT fID, fDT, fVL, fST FROM dbs.tMES ORDER BY fID, fDT");
        db.exec("BEGIN");
        tm_ti_averager averager(period_ms_);
        tm_ti_averager::t_row row{};
        const auto write = [&](const tm_ti_averager::t_row& r) {
            char sql[160];
            std::snprintf(sql, sizeof sql, "INSERT INTO tMES VALUES(%d,%lld,%f,%d)", r.id, r.time, r.value,
                          r.flags);
            db.exec(sql);
        };
        for (; !cur.is_closed(); cur.next()) {
            const tm_ti_averager::t_row sample{cur.get_int(0), cur.get_int64(1), cur.get_double(2),
                                               cur.get_int(3)};
            if (averager.add(sample, row)) write(row);
        }
        if (averager.finish(row)) write(row);
        db.exec("END");
        log_mes(" - сжатие данных - стоп");
    } catch (const qv_exception& e) {
        log_err(e.what());
        // The database and its cursor are local to the try block and gone by now, so the
        // half-built file can be deleted before the source gets its name back.
        delete_db_file(long_file);
        // The data stays where the archive finds it: attached, and tried
        // again at the next rotation.
        rename_db_file(temp, file);
        return;
    }
    delete_db_file(temp);
}
