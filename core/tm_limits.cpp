#include "core/tm_limits.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "app/tm_paths.h"
#include "app/tm_ref.h"
#include "core/tm_buff.h"
#include "core/tm_db_txn.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_time.h"

const std::array<tm_limit_kind, tm_lim_count> tm_limit_kinds = {{
    {"_maxv_", "_max_", "Макс. ", " <", 2},
    {"_AMv_", "_AM_", "Верх.Ав. ", " <", 2},
    {"_WMv_", "_WM_", "Верх.Пр. ", " <", 3},
    {"_wmv_", "_wm_", "Нижн.Пр. ", " >", 3},
    {"_amv_", "_am_", "Нижн.Ав. ", " >", 2},
    {"_minv_", "_min_", "Мин. ", " >", 2},
}};

namespace {

// The keys of an old limits file, before the signal name: upper alarm,
// upper warning, lower warning, lower alarm.
const char* const lim_cfg_keys[] = {"_AM_", "_WM_", "_wm_", "_am_"};

std::atomic<bool> lim_cfg_imported{false};

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

const char* tm_limit_name(int index) {
    if (index < 0 || index >= tm_lim_count) return nullptr;
    return tm_limit_kinds[static_cast<size_t>(index)].value_prefix;
}

void tm_forget_lim_cfg_import() {
    lim_cfg_imported = false;
}

// ---- tm_dbvals ----

tm_dbvals::tm_dbvals(qvCODE::qv_log* log) : log_(log) {}

tm_dbvals::~tm_dbvals() {
    close();
}

void tm_dbvals::log_err(const std::string& text) {
    if (log_) log_->err(text);
}

bool tm_dbvals::is_open() {
    tm_rlock l(&lock_);
    return open_;
}

void tm_dbvals::close() {
    tm_rlock l(&lock_);
    db_.close();
    open_ = false;
}

void tm_dbvals::open(const std::string& path_in) {
    const std::string path = path_in.empty() ? tm_path_vals_db() : path_in;
    tm_rlock l(&lock_);
    try {
        open_file(path);
        return;
    } catch (const qvCODE::qvdb_exception& e) {
        db_.close();
        if (!tm_db_unusable(e.code) || !qvCODE::qv_FileExists(path.c_str())) throw;
        // An unusable file would fail every start in the same way: the
        // limits it may still hold are kept aside for a person to look at.
        const bool aside = tm_db_set_aside(path, ".bad");
        log_err(e.what() + std::string(aside ? "\nset aside as " : "\ncannot be set aside as ") + path +
                ".bad");
        if (!aside) throw;
    }
    try {
        open_file(path);
    } catch (...) {
        db_.close();
        throw;
    }
}

void tm_dbvals::open_file(const std::string& path) {
    open_ = false;
    const bool existed = qvCODE::qv_FileExists(path.c_str());
    db_.open(path);
    if (!existed) {
        db_.journal_delete();
        db_.set_page_size_auto(path);
        db_.sync_full();
        db_.set_user_version(1);
    }
    {
        // A file that is no store of ours is left as it was found: its
        // tables are probed before anything is added to it.
        qvCODE::qvdb_select_sqlite probe(&db_);
        probe.open("PRAGMA quick_check");
        const std::string verdict = probe.is_closed() ? std::string() : probe.get_string(0);
        probe.close();
        if (verdict != "ok") throw qvCODE::qvdb_exception("quick_check: " + verdict + "\n" + path, 11);
        if (db_.table_exists("tRAN"))
            probe.open("SELECT fVR, fMAX, fhhLim, fhLim, flLim, fllLim, fMIN FROM tRAN LIMIT 0");
        if (db_.table_exists("tVAL")) probe.open("SELECT fVR, fVL FROM tVAL LIMIT 0");
    }
    db_.create_table("tRAN",
                     "fVR varchar NOT NULL, fMAX double NOT NULL, fhhLim double NOT NULL, fhLim double NOT "
                     "NULL, flLim double NOT NULL, fllLim double NOT NULL, fMIN double NOT NULL",
                     "fVR");
    db_.create_table("tVAL", "fVR varchar NOT NULL, fVL double NOT NULL", "fVR");
    const int version = db_.get_user_version();
    if (version < 2) {
        tm_db_txn t(db_);
        if (db_.table_exists("tLIM")) {
            // tLIM has no key: a name met twice keeps its first row instead of
            // failing the move at every open.
            db_.exec("INSERT OR IGNORE INTO tRAN SELECT fVR, fL0*10, fL0, fL1, fL2, fL3, fL3*10 FROM tLIM");
            db_.exec("DROP TABLE tLIM");
        }
        db_.set_user_version(version + 1);
        t.commit();
    }
    open_ = true;
}

bool tm_dbvals::load_ranges(const std::string& name, tm_limit_block& out) {
    tm_rlock l(&lock_);
    qvCODE::qvdb_select_sqlite cur(&db_);
    cur.open("SELECT fMAX, fhhLim, fhLim, flLim, fllLim, fMIN FROM tRAN WHERE fVR = ?", {name});
    if (cur.is_closed()) return false;
    for (int i = 0; i < tm_lim_count; ++i) out[static_cast<size_t>(i)] = cur.get_double(i);
    cur.close();
    return true;
}

void tm_dbvals::save_ranges(const std::string& name, const tm_limit_block& values, int precision) {
    qvCODE::qvdb_params params;
    for (double v : values) params.emplace_back(tm_format_double(precision, v));
    params.emplace_back(name);
    tm_rlock l(&lock_);
    tm_db_txn t(db_);
    qvCODE::qvdb_select_sqlite cur(&db_);
    cur.open(
        "UPDATE tRAN SET fMAX = CAST(?1 AS REAL), fhhLim = CAST(?2 AS REAL), fhLim = CAST(?3 AS REAL), "
        "flLim = CAST(?4 AS REAL), fllLim = CAST(?5 AS REAL), fMIN = CAST(?6 AS REAL) WHERE fVR = ?7 AND "
        "(fMAX <> CAST(?1 AS REAL) OR fhhLim <> CAST(?2 AS REAL) OR fhLim <> CAST(?3 AS REAL) OR "
        "flLim <> CAST(?4 AS REAL) OR fllLim <> CAST(?5 AS REAL) OR fMIN <> CAST(?6 AS REAL))",
        params);
    cur.open(
        "INSERT OR IGNORE INTO tRAN (fVR, fMAX, fhhLim, fhLim, flLim, fllLim, fMIN) VALUES (?7, "
        "CAST(?1 AS REAL), CAST(?2 AS REAL), CAST(?3 AS REAL), CAST(?4 AS REAL), CAST(?5 AS REAL), "
        "CAST(?6 AS REAL))",
        params);
    t.commit();
}

void tm_dbvals::save_value_int(const std::string& key, int value) {
    save_value_text(key, std::to_string(value));
}

void tm_dbvals::save_value_text(const std::string& key, const std::string& text) {
    const qvCODE::qvdb_params params{key, text};
    tm_rlock l(&lock_);
    tm_db_txn t(db_);
    qvCODE::qvdb_select_sqlite cur(&db_);
    cur.open("UPDATE tVAL SET fVL = CAST(?2 AS REAL) WHERE fVR = ?1 AND fVL <> CAST(?2 AS REAL)", params);
    cur.open("INSERT OR IGNORE INTO tVAL (fVR, fVL) VALUES (?1, CAST(?2 AS REAL))", params);
    t.commit();
}

bool tm_dbvals::load_value(const std::string& key, double& out) {
    tm_rlock l(&lock_);
    qvCODE::qvdb_select_sqlite cur(&db_);
    cur.open("SELECT fVL FROM tVAL WHERE fVR = ?", {key});
    if (cur.is_closed()) return false;
    out = cur.get_double(0);
    cur.close();
    return true;
}

// ---- The limits of the runtime core ----

void tm_buff::add_limit_signals(tm_sig* owner) {
    if (!owner->limits) return;
    limits_consumer = 1;
    tm_limit_block block{};
    try {
        vals.load_ranges(owner->name, block);
    } catch (const qvCODE::qvdb_exception& e) {
        // A store that cannot be read must not fail the load: the limits
        // start at 0 and a set limit is saved again.
        log_err(e.what());
    }
    {
        tm_rlock l(&tm_limits_lock());
        *owner->limits = block;
    }
    const std::string& caption = owner->caption();
    for (size_t i = 0; i < tm_limit_kinds.size(); ++i) {
        const tm_limit_kind& k = tm_limit_kinds[i];
        const std::string description = k.caption_prefix + caption;
        std::unique_ptr<tm_auto_sig_range> value(
            new tm_auto_sig_range(k.value_prefix + owner->name, description, owner, static_cast<int>(i)));
        tm_auto_sig_range* v = value.get();
        limit_signals.push_back(value.release());
        v->value = muDS{block[i], 0, v->value.time};
        v->input = v->value;
        add_signal(v);
        add_signal_link(v, &limit_signals);

        const std::string statement = v->name + k.comparison + owner->name;
        std::unique_ptr<tm_auto_sig> state(
            new tm_auto_sig(k.state_prefix + owner->name, description, tm_sig_kind_ts, statement.c_str(),
                            owner->archive_id != nullptr, k.group, limit_classes[i]));
        tm_auto_sig* s = state.get();
        auto_signals.push_back(state.release());
        add_signal(s);
    }
    add_consumer(&limit_signals);
}

void tm_buff::rebind_limit_classes(const std::string& name, tm_sig_class* record) {
    for (tm_auto_sig* s : auto_signals) {
        if (s->sig_class && s->sig_class->name() == name) s->sig_class = record;
    }
}

void tm_buff::apply_limit_updates() {
    if (!limits_consumer) return;
    std::unique_ptr<tm_upd_list> list = take_updates(&limit_signals);
    if (!list) return;
    tm_rlock l(&tm_limits_lock());
    for (const tUPD& u : *list) {
        tm_auto_sig_range* range = u.sig->as_sig_range();
        if (!range || !range->source->limits) continue;
        (*range->source->limits)[static_cast<size_t>(range->index)] = u.value.value;
        limits_changed.insert(range->source);
    }
}

void tm_buff::save_changed_limits() {
    for (tm_sig* owner : limits_changed) {
        tm_limit_block block;
        {
            tm_rlock l(&tm_limits_lock());
            block = *owner->limits;
        }
        try {
            vals.save_ranges(owner->name, block, owner->precision);
        } catch (const qvCODE::qvdb_exception& e) {
            log_err(e.what());
        }
    }
    limits_changed.clear();
}

void tm_buff::limits_text(const std::string& name, std::string& out) {
    const auto it = signals.find(name);
    if (it == signals.end() || !it->second->limits) return;
    const tm_sig* owner = it->second;
    tm_limit_block block;
    {
        tm_rlock l(&tm_limits_lock());
        block = *owner->limits;
    }
    for (size_t i = 0; i < block.size(); ++i) {
        out += tm_limit_kinds[i].value_prefix + name + "=" + tm_format_double(owner->precision, block[i]) +
               "\r\n";
    }
}

bool tm_buff::set_limits(const std::string& text) {
    qvCODE::qv_str_map map;
    qvCODE::qv_ParseKeyValues(text, map);
    if (map.empty()) return false;
    const std::string& first = map.begin()->first;
    const size_t sep = first.find('_', 2);
    if (sep == std::string::npos) return false;
    const std::string name = first.substr(sep + 1);
    tm_upd_list updates;
    {
        tm_rlock s(&signal_mutex);
        const auto it = signals.find(name);
        if (it == signals.end() || !it->second->limits) return false;
        // Each value is compared with the limit of its own signal, also when
        // a text names the limits of several.
        std::map<tm_sig*, tm_limit_block> blocks;
        const long long now = qvCODE::qv_NowMs();
        for (tm_auto_sig* limit : limit_signals) {
            const auto key = map.find(limit->name);
            if (key == map.end()) continue;
            tm_auto_sig_range* range = limit->as_sig_range();
            if (!range || !range->source->limits) continue;
            auto block = blocks.find(range->source);
            if (block == blocks.end()) {
                tm_rlock l(&tm_limits_lock());
                block = blocks.emplace(range->source, *range->source->limits).first;
            }
            double& stored = block->second[static_cast<size_t>(range->index)];
            const double v = std::atof(key->second.c_str());
            if (v == stored) continue;
            tm_upd_list_push(updates, limit, muDS{v, 0, now});
            stored = v;
        }
    }
    // Producers never hold the signal lock while they hand over.
    push_values(updates);
    return true;
}

void tm_buff::import_lim_cfg() {
    const std::string path = tm_path_lim_cfg();
    if (!qvCODE::qv_FileExists(path.c_str())) return;
    if (lim_cfg_imported.exchange(true)) return;
    std::string text;
    qvCODE::qv_FileRead(path.c_str(), text, 0);
    qvCODE::qv_str_map map;
    qvCODE::qv_ParseKeyValues(text, map);
    std::set<std::string> names;
    for (const auto& entry : map) {
        for (const char* key : lim_cfg_keys) {
            if (starts_with(entry.first, key) && entry.first.size() > std::char_traits<char>::length(key))
                names.insert(entry.first.substr(std::char_traits<char>::length(key)));
        }
    }
    bool saved = true;
    for (const std::string& name : names) {
        double read[4];
        for (size_t k = 0; k < 4; ++k) read[k] = std::atof(map.get(lim_cfg_keys[k] + name).c_str());
        const tm_limit_block block{10 * read[0], read[0], read[1], read[2], read[3], 10 * read[3]};
        try {
            vals.save_ranges(name, block, 6);
        } catch (const qvCODE::qvdb_exception& e) {
            log_err(e.what());
            saved = false;
            break;
        }
    }
    // Limits that did not reach the store stay in the file for the next
    // start.
    if (saved) std::remove(path.c_str());
}
