#include "core/tm_store.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "app/tm_paths.h"
#include "app/tm_ref.h"
#include "core/tm_buff.h"
#include "core/tm_db_txn.h"
#include "muParser/tm_muds.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"
#include "qv/qvdb.h"

const char* const tm_store_table_sql =
    "CREATE TABLE tSIG (fVR varchar NOT NULL, fTP integer NOT NULL, fDT integer NOT NULL, fVL double NOT "
    "NULL, fST integer NOT NULL, fFDT integer, fFVL double, fFST integer, fEXP varchar)";

const char* const tm_store_index_name = "tSIG_fVR";

namespace {

// The statements of every write, made once so that the connection's kept
// statements serve write after write.
const std::string delete_sql = "DELETE FROM tSIG WHERE fVR = ?";
const std::string insert_sql =
    "INSERT INTO tSIG (fVR, fTP, fDT, fVL, fST, fFDT, fFVL, fFST, fEXP) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Decimals up to which a value is found without its text; 10^n is exact in
// every floating type then.
constexpr int number_digits_max = 15;

// A store file that fails this many readings in a row is set aside.
constexpr int read_attempts = 3;
// A store file older than this does not hold current values.
constexpr long long stale_after_s = 60;
// Flags a restored value takes from its row, and keeps of its own.
constexpr uint32_t restored_flags = 0x1ff03f3;
constexpr uint32_t restored_input_flags = 0x1ff01f3;
constexpr uint32_t kept_flags = aCALC | aUSE | aFORCE;

// Cleared by the first restore of the process.
std::atomic<bool> first_restore{true};
// Set by tm_store_removed_on_purpose, cleared by the next restore.
std::atomic<bool> removed_on_purpose{false};

std::string text(const char* key, const char* def) {
    return qvCODE::qv_LocMsg().text(key, def);
}

// ".start" or ".stop", " - ", and what is done.
std::string stage_text(bool start, const char* what, const char* def) {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    return (start ? msg.start_text() : msg.stop_text()) + " - " + msg.text(what, def);
}

uint32_t flags_of(long long column) {
    return static_cast<uint32_t>(column);
}

std::atomic<tm_store_step_hook> step_hook{nullptr};

// One row to write, its texts in the write's one text buffer, so that
// collecting a thousand rows makes no string of its own per row.
struct pending_row {
    size_t name_at, name_size;
    int kind;
    long long time;
    tm_store_number value;
    size_t value_at, value_size;
    long long flags;
    bool with_input;
    long long input_time;
    tm_store_number input_value;
    size_t input_at, input_size;
    long long input_flags;
    bool with_expression;
    size_t expression_at, expression_size;
};

// Appends text to texts; where it starts.
size_t keep_text(std::string& texts, const std::string& text) {
    const size_t at = texts.size();
    texts += text;
    return at;
}

// The number of a value column; a value that only its text gives right
// leaves the text in texts.
tm_store_number store_number(int digits, double value, std::string& texts, size_t& at, size_t& size) {
    tm_store_number n = tm_store_number_of(digits, value);
    if (n.kind == tm_store_number::text) {
        const std::string text = tm_format_double(digits, value);
        at = keep_text(texts, text);
        size = text.size();
    }
    return n;
}

qvCODE::qvdb_text_ref text_ref(const std::string& texts, size_t at, size_t size) {
    return qvCODE::qvdb_text_ref{texts.data() + at, size};
}

qvCODE::qvdb_param number_param(const tm_store_number& n, const std::string& texts, size_t at, size_t size) {
    switch (n.kind) {
        case tm_store_number::whole:
            return qvCODE::qvdb_param(n.whole_value);
        case tm_store_number::real:
            return qvCODE::qvdb_param(n.real_value);
        default:
            return qvCODE::qvdb_param(text_ref(texts, at, size));
    }
}

void step(const char* name, const std::string& path) {
    if (tm_store_step_hook hook = step_hook.load()) hook(name, path);
}

}  // namespace

tm_store_number tm_store_number_of(int digits, double value) {
    static const long double powers[number_digits_max + 1] = {
        1e0L, 1e1L, 1e2L, 1e3L, 1e4L, 1e5L, 1e6L, 1e7L, 1e8L, 1e9L, 1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L};
    tm_store_number n;
    if (!std::isfinite(value)) value = 0.0;
    // The text is a whole number, which SQLite keeps as an integer.
    if (digits <= 0) {
        n.whole_value = muds_int64(value);
        return n;
    }
    n.kind = tm_store_number::text;
    if (digits > number_digits_max) return n;
    // As qv_RoundTo: k is the value in units of the last decimal.
    const double f = std::pow(10.0, digits);
    const double k = value > 0 ? std::floor(value * f + 0.5) : std::ceil(value * f - 0.5);
    const double rounded = k / f;
    if (rounded == 0) {
        n.kind = tm_store_number::whole;
        return n;
    }
    // The text spells k / 10^digits exactly only while the double's step is
    // finer than the text's last decimal.
    const int decimals = digits > 6 ? digits : 6;
    if (!(std::fabs(rounded) < std::ldexp(1.0, 52) / static_cast<double>(powers[decimals]))) return n;
    if (std::fmod(k, f) == 0) {
        n.kind = tm_store_number::whole;
        n.whole_value = static_cast<long long>(rounded);
        return n;
    }
    // SQLite reads the text's digits as one integer and divides it by the
    // power of ten in long double: the same quotient, rounded the same way.
    n.kind = tm_store_number::real;
    n.real_value = static_cast<double>(static_cast<long double>(k) / powers[digits]);
    return n;
}

void tm_store_forget_restores() {
    first_restore = true;
    removed_on_purpose = false;
}

void tm_store_removed_on_purpose() {
    removed_on_purpose = true;
}

void tm_store_set_step_hook(tm_store_step_hook hook) {
    step_hook = hook;
}

void tm_store_read(const std::string& path, tm_store_content& out) {
    out = tm_store_content();
    // Opening would make an empty database of a missing file.
    if (!qvCODE::qv_FileExists(path.c_str()))
        throw qvCODE::qvdb_exception("Can't open database: \n" + path + "\n no such file", 14);
    qvCODE::qvdb_base_sqlite db;
    qvCODE::qvdb_close_guard close(&db);
    db.open(path);
    try {
        out.version = db.get_user_version();
    } catch (const qvCODE::qvdb_exception& e) {
        out.version = -1;
        out.version_error = e.what();
    }
    if (out.version != tm_store_version && out.version != -1) return;
    qvCODE::qvdb_select_sqlite cur(&db);
    cur.open("SELECT * FROM tSIG");
    cur.map_columns();
    if (cur.is_closed()) return;
    const int vr = cur.col_index("fVR"), tp = cur.col_index("fTP"), dt = cur.col_index("fDT"),
              vl = cur.col_index("fVL"), st = cur.col_index("fST"), fdt = cur.col_index("fFDT"),
              fvl = cur.col_index("fFVL"), fst = cur.col_index("fFST"), exp = cur.col_index("fEXP");
    while (!cur.is_closed()) {
        tm_store_row r;
        r.name = cur.get_string(vr);
        r.kind = cur.get_int(tp);
        r.time = cur.get_int64(dt);
        r.value = cur.get_double(vl);
        r.flags = flags_of(cur.get_int64(st));
        r.has_input = !cur.is_null(fvl);
        if (r.has_input) {
            r.input_time = cur.get_int64(fdt);
            r.input_value = cur.get_double(fvl);
            r.input_flags = flags_of(cur.get_int64(fst));
        }
        r.expression = cur.get_string(exp);
        out.rows.push_back(std::move(r));
        cur.next();
    }
}

// ---- Restore ----

void tm_buff::restore_sigs() {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    const int mode = reserve_mode();
    {
        tm_rlock l(&signal_mutex);
        for (const auto& entry : signals) {
            tm_sig* s = entry.second;
            if (s->statements && !s->command) to_eval.insert(s);
        }
        if (mode == 2) {
            for (tm_auto_sig* s : time_signals) to_eval.insert(s);
            for (tm_auto_sig* s : system_signals) to_eval.insert(s);
        }
    }
    values_stale = 0;
    if (first_restore.exchange(false) && mode == 1) values_stale = 1;
    if (mode == 2) values_stale = 1;
    log_mes(stage_text(true, "queSigsRead", "reading signals"));

    const std::string sigs = tm_path_sigs_db();
    const std::string back = tm_path_sigs_back_db();
    const std::string mem = tm_path_sigs_mem_db();
    // sigs.sqlite, else the spare copied onto it, else the running store;
    // a file that cannot be read is set aside and the next one tried.
    enum { from_sigs, from_spare, from_mem, from_none } source = from_sigs;
    std::string read;
    const bool missing_on_purpose = removed_on_purpose.exchange(false);
    while (source != from_none) {
        std::string path;
        time_t file_time = 0;
        if (source == from_sigs) {
            if (qvCODE::qv_FileExists(sigs.c_str())) {
                path = sigs;
                file_time = qvCODE::qv_FileMTime(sigs.c_str());
            } else {
                values_stale = 1;
                if (missing_on_purpose) {
                    log_mes(msg.file_find_err(sigs));
                } else {
                    log_err(msg.file_find_err(sigs));
                }
                source = from_spare;
                continue;
            }
        } else if (source == from_spare) {
            source = from_mem;
            if (!qvCODE::qv_FileExists(back.c_str())) continue;
            // The copy is new; its values are as old as the spare.
            file_time = qvCODE::qv_FileMTime(back.c_str());
            if (!qvCODE::qv_FileCopy(back.c_str(), sigs.c_str())) continue;
            log_err("restored from " + back);
            path = sigs;
        } else {
            source = from_none;
            if (!qvCODE::qv_FileExists(mem.c_str())) continue;
            path = mem;
            file_time = qvCODE::qv_FileMTime(mem.c_str());
        }
        if (restore_from(path, file_time)) {
            read = path;
            break;
        }
        values_stale = 1;
        if (source == from_sigs) source = from_spare;
    }
    log_mes(stage_text(false, "queSigsRead", "reading signals"));
    if (!read.empty()) step("read", read);
    // A store file is read once, but it goes only when what it kept is safe
    // in the new running store: a cut before that finds it again.
    const store_init made = init_sigs_store();
    if (read.empty() || made == store_init::failed || (made == store_init::made && read == mem)) return;
    tm_db_remove(read);
    step("deleted", read);
}

bool tm_buff::restore_from(const std::string& path, time_t file_time) {
    log_mes(path);
    const long long age_s = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(file_time);
    if (age_s > stale_after_s) values_stale = 1;
    tm_store_content content;
    for (int attempt = 1;; ++attempt) {
        try {
            tm_store_read(path, content);
            break;
        } catch (const qvCODE::qvdb_exception& e) {
            log_err(e.what());
        }
        if (attempt == read_attempts) {
            // A file that fails every reading must not hold START: it is
            // kept aside for a person to look at.
            std::string line = path;
            line += tm_db_set_aside(path, ".bad") ? " set aside as " : " cannot be set aside as ";
            line += path;
            line += ".bad";
            log_err(line);
            return false;
        }
        qvCODE::qv_SleepMs(store_retry_ms);
    }
    if (content.version == -1) log_err(content.version_error);
    if (content.version == tm_store_version || content.version == -1) {
        apply_store_rows(content.rows, age_s);
    } else {
        log_err(text(".verErr", "Not supported version") + " " + std::to_string(content.version));
    }
    return true;
}

void tm_buff::apply_store_rows(const std::vector<tm_store_row>& rows, long long file_age_s) {
    const long long now_ms = qvCODE::qv_NowMs();
    // Signals whose time-out already ran out while the file lay there turn
    // old in CALC's first cycle.
    const long long long_ago = qvCODE::qv_MonotonicNs() - timeout_day - 1;
    const std::string& future_text = tm_catalog_text(qvCODE::qv_LocStr(), "queSigsTmErr");
    std::string expression;
    tm_rlock l(&signal_mutex);
    for (const tm_store_row& r : rows) {
        const auto it = signals.find(r.name);
        if (it == signals.end()) continue;
        tm_sig* s = it->second;
        if (s->command) continue;
        if ((r.flags & aUSE) && !(s->value.flags & aUSE)) continue;
        if (r.time > now_ms) {
            if (!to_eval.erase(s)) log_war(r.name + " @FOR_CALC_erase_test2");
            std::string when;
            log_war(r.name + " " + future_text + ": " +
                    qvCODE::qv_DateToText(when, "%Y.%m.%d %H:%M:%S", r.time));
        }
        s->value.time = r.time;
        s->value.value = r.value;
        s->value.flags = (s->value.flags & kept_flags) | (r.flags & restored_flags);
        if (r.has_input) {
            s->input.time = r.input_time;
            s->input.value = r.input_value;
            s->input.flags = (s->input.flags & kept_flags) | (r.input_flags & restored_input_flags);
        } else {
            s->input = s->value;
        }
        if (s->old_timeout_ns != 0 && !(s->value.flags & aOLD) &&
            s->old_timeout_ns / 1000000000LL < file_age_s)
            s->last_update_ns = long_ago;

        s->expression_text(expression);
        const bool changed =
            r.kind != s->kind || (s->statements ? r.expression != expression : !r.expression.empty());
        if (!changed) {
            {
                tm_rlock p(&published_mutex);
                s->published = s->value;
            }
            // A restored calculated value stands until an input changes.
            to_eval.erase(s);
        } else {
            to_eval.insert(s);
            // Recalculated (or taken from its input) in the first cycle; what
            // the checks marked on the value stays.
            s->value = muDS{0, (s->value.flags & kept_flags) | aBAD, 0};
        }
    }
}

// ---- Writing ----

void tm_buff::collect_kept(std::map<std::string, tm_sig*>& out) {
    tm_rlock l(&signal_mutex);
    // The signals come in name order: each new one belongs at the end.
    for (const auto& entry : signals) {
        if (entry.second->has_option(tm_sig_opt_vlmem) || (entry.second->value.flags & aBLOCK))
            out.emplace_hint(out.end(), entry.first, entry.second);
    }
}

tm_buff::store_init tm_buff::init_sigs_store() {
    const std::string mem = tm_path_sigs_mem_db();
    log_mes("MEM: " + mem);
    if (tm_db_in_temp() && qvCODE::qv_PathPart(mem.c_str(), 3) != tm_path_db_dir()) sigs_flags[0] = 0;
    std::map<std::string, tm_sig*> kept;
    collect_kept(kept);
    if (kept.empty()) return store_init::nothing;
    // The new store is made whole and synced under another name, then takes
    // the old one's place: whenever the start is cut, the old running store
    // or the new one is there, and the file read at start until then.
    sigs_db.close();
    sigs_db_open = 0;
    const std::string fresh = tm_path_sigs_mem_create_db();
    tm_db_remove(fresh);
    if (!write_sigs(kept, fresh, std::set<tm_sig*>(), nullptr)) {
        tm_db_remove(fresh);
        return store_init::failed;
    }
    step("written", fresh);
    if (!tm_db_replace(fresh, mem)) {
        log_err(qvCODE::qv_LocMsg().file_rename_err(fresh, mem));
        tm_db_remove(fresh);
        return store_init::failed;
    }
    step("renamed", mem);
    try {
        sigs_db.open(mem);
        sigs_db_open = 1;
        running_store_mode(sigs_db);
    } catch (const qvCODE::qvdb_exception& e) {
        // The kept values are on disk; the next write opens the store again.
        store_error(true, e.what());
        sigs_db.close();
        sigs_db_open = 0;
    }
    return store_init::made;
}

void tm_buff::running_store_mode(qvCODE::qvdb_base_sqlite& db) {
    if (!sigs_flags[0]) {
        db.journal_delete();
        db.sync_full();
        db.pragma("journal_size_limit", "409600");
    } else {
        db.journal_wal();
        if (sigs_flags[1]) {
            db.sync_normal();
        } else {
            db.sync_full();
        }
    }
}

void tm_buff::store_error(bool running, const std::string& text) {
    // A running store that keeps failing would write the same line every
    // cycle.
    if (running) {
        if (sigs_db_errors.count(text)) return;
        if (sigs_db_errors.size() < 16) sigs_db_errors.insert(text);
    }
    log_err(text);
}

int tm_buff::write_sigs(const std::map<std::string, tm_sig*>& sigs, const std::string& path,
                        const std::set<tm_sig*>& excluded, qvCODE::qvdb_base_sqlite* connection) {
    const bool running = connection == &sigs_db;
    qvCODE::qvdb_base_sqlite local;
    qvCODE::qvdb_base_sqlite& db = connection ? *connection : local;
    const bool was_open = running && sigs_db_open;
    bool existing = was_open || qvCODE::qv_FileExists(path.c_str());

    // The rows as the signals stand now; the disk work runs without the lock.
    std::vector<std::pair<size_t, size_t>> deletions;  // each name's place in texts
    std::vector<pending_row> rows;
    std::string texts;
    {
        tm_rlock l(&signal_mutex);
        std::string expression;
        if (existing) deletions.reserve(sigs.size());
        rows.reserve(sigs.size());
        for (const auto& entry : sigs) {
            const tm_sig* s = entry.second;
            const size_t name_at = keep_text(texts, entry.first);
            if (existing) deletions.emplace_back(name_at, entry.first.size());
            // A value that was never set is no value to keep.
            if (excluded.count(entry.second) || s->value.time == 0 || (s->value.flags & aINIT) ||
                s->has_option(tm_sig_opt_reads_command))
                continue;
            pending_row r{};
            r.name_at = name_at;
            r.name_size = entry.first.size();
            r.kind = static_cast<int>(s->kind);
            r.time = s->value.time;
            r.value = store_number(s->precision, s->value.value, texts, r.value_at, r.value_size);
            r.flags = static_cast<long long>(s->value.flags);
            r.with_input = s->statements || (s->value.flags & aHAND);
            if (r.with_input) {
                r.input_time = s->input.time;
                r.input_value = store_number(s->precision, s->input.value, texts, r.input_at, r.input_size);
                r.input_flags = static_cast<long long>(s->input.flags);
            }
            r.with_expression = s->statements != nullptr;
            if (r.with_expression) {
                s->expression_text(expression);
                r.expression_at = keep_text(texts, expression);
                r.expression_size = expression.size();
            }
            rows.push_back(r);
        }
    }

    try {
        if (!was_open) {
            db.open(path);
            if (running) sigs_db_open = 1;
            // A file cut short before its table was made is made anew.
            existing = existing && db.table_exists("tSIG");
        }
        if (!existing) {
            if (!connection) {
                db.journal_off();
            } else if (running) {
                running_store_mode(db);
            }
            db.set_page_size_auto(path);
            db.sync_full();
            step("created", path);
        }
        tm_db_txn t(db);
        // The table comes with its first rows: a reader never meets a store
        // without its table.
        if (!existing) {
            db.set_user_version(tm_store_version);
            db.exec(tm_store_table_sql);
        }
        // An older file gets the index before its rows are replaced.
        if (existing) db.create_index(tm_store_index_name, "tSIG", "fVR");
        qvCODE::qvdb_select_sqlite cur(&db);
        for (const auto& place : deletions) {
            const qvCODE::qvdb_param name(text_ref(texts, place.first, place.second));
            try {
                cur.open(delete_sql, &name, 1);
            } catch (const qvCODE::qvdb_exception& e) {
                store_error(running, e.what());
            }
        }
        for (const pending_row& r : rows) {
            const qvCODE::qvdb_param none;
            const qvCODE::qvdb_param row[] = {
                text_ref(texts, r.name_at, r.name_size),
                r.kind,
                r.time,
                number_param(r.value, texts, r.value_at, r.value_size),
                r.flags,
                r.with_input ? qvCODE::qvdb_param(r.input_time) : none,
                r.with_input ? number_param(r.input_value, texts, r.input_at, r.input_size) : none,
                r.with_input ? qvCODE::qvdb_param(r.input_flags) : none,
                r.with_expression ? qvCODE::qvdb_param(text_ref(texts, r.expression_at, r.expression_size))
                                  : none};
            cur.open(insert_sql, row, sizeof row / sizeof row[0]);
        }
        // A new file's index is built once over all its rows.
        if (!existing) db.create_index(tm_store_index_name, "tSIG", "fVR");
        t.commit();
    } catch (const qvCODE::qvdb_exception& e) {
        store_error(running, e.what());
        // A connection left in a failed transaction would refuse every later
        // write: the running store is opened afresh by the next one, and a
        // file that cannot serve is replaced by a new one.
        db.close();
        if (running) {
            sigs_db_open = 0;
            if (tm_db_unusable(e.code) && qvCODE::qv_FileExists(path.c_str()) &&
                tm_db_set_aside(path, ".bad"))
                log_err(path + " set aside as " + path + ".bad");
        }
        return 0;
    }
    if (!connection) local.close();
    if (running) sigs_db_errors.clear();
    return 1;
}

void tm_buff::store_changed() {
    if (to_store.empty() && to_store_released.empty()) return;
    if (sigs_db_open) {
        write_sigs(to_store, tm_path_sigs_mem_db(), to_store_released, &sigs_db);
    } else {
        // A running store opened afresh gets every kept signal, not only the
        // latest changes.
        std::map<std::string, tm_sig*> all = to_store;
        collect_kept(all);
        write_sigs(all, tm_path_sigs_mem_db(), to_store_released, &sigs_db);
    }
    to_store.clear();
    to_store_released.clear();
}

void tm_buff::write_all_sigs() {
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    log_mes(stage_text(true, "queSigsWrite", "writing signals"));
    const std::string create = tm_path_sigs_create_db();
    const std::string sigs = tm_path_sigs_db();
    tm_db_remove(create);
    std::set<tm_sig*> excluded(time_signals.begin(), time_signals.end());
    excluded.insert(system_signals.begin(), system_signals.end());
    if (write_sigs(signals, create, excluded, nullptr)) {
        if (!tm_db_replace(create, sigs)) log_err(msg.file_rename_err(create, sigs));
    }
    tm_db_remove(create);
    log_mes(stage_text(false, "queSigsWrite", "writing signals"));
}
