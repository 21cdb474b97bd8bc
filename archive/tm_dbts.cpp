/*
 * Records signal changes, acknowledgements and server start and stop events with the user behind
 * them, and answers web requests for event lists. A request is parsed into filters, turned into
 * SQL with bound texts, and its rows are filtered further against the core's signals. New events
 * reach clients as lines in their waiting text, either from the batch writer after a row is stored
 * or from an acknowledgement. Database work runs under the archive lock, and the list lock is
 * taken after it where both are held.
 */
#include "archive/tm_dbts.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "archive/tm_dbti.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

using qvCODE::qv_exception;
using qvCODE::qvdb_base_sqlite;
using qvCODE::qvdb_exception;
using qvCODE::qvdb_params;
using qvCODE::qvdb_select_sqlite;

namespace {

// The lambda names tm_make_archive as the factory, so code that needs an archive can ask for one
// by kind without knowing these classes.
const tm_registration registration([] { tm_set_archive_factory(tm_make_archive); });

// The tSIG types of acknowledgements and of the server's events.
const int type_ack = 30;
const int type_event = 31;

// An acknowledgement of everything at once, not of one signal. last_acks_json spells the same name
// out in its default entry, so the two must change together.
const char* const ack_all = "cvitALL";

// ---- Requests ----

// Characters no signal or user name holds; a names or users field with one
// of them filters nothing.
bool refused_list(const std::string& list) {
    // "_" and "%" are absent here: a final "_" marks a prefix in the names field, and
    // prefix_pattern escapes both for LIKE. A comma is absent because it separates the items.
    static const std::string refused = " '\";+-=*|\\/?^$@#!`~";
    return list.find_first_of(refused) != std::string::npos;
}

// The field without its blanks and "'" characters.
std::string cleaned(const std::string& field) {
    std::string out;
    for (char c : field) {
        if (c != ' ' && c != '\'') out += c;
    }
    return out;
}

// The pieces of text between commas, empty ones dropped.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    // The <= lets a text that ends in a comma, or is empty, run one last turn that adds nothing.
    while (from <= text.size()) {
        size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        if (to > from) out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return out;
}

// The leading decimal number of the text, saturated; 0 without digits.
long long leading_number(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

// A time field: a non-zero decimal number that prints back to itself.
bool exact_time(const std::string& text, long long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    // Printing the number back refuses spellings strtoll would accept, such as "007", "+5" or a
    // leading blank. out is written only on success, so callers can preset a default.
    if (errno != 0 || *end != '\0' || n == 0 || std::to_string(n) != text) return false;
    out = n;
    return true;
}

// Numbers separated by one character each, as a mask of their bits modulo
// 32; the list ends where no number follows.
uint32_t number_mask(const std::string& text) {
    uint32_t mask = 0;
    const char* p = text.c_str();
    for (;;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p) break;
        // The double remainder keeps the shift between 0 and 31 for negative numbers too: -1 gives
        // 31. For "1,3,33" bits 1, 3 and again 1 are set, so the mask is 10.
        mask |= 1u << static_cast<unsigned>(((n % 32) + 32) % 32);
        p = end;
        // Stepping over the separator is allowed only when there is one; at the terminator it
        // would read past the text.
        if (*p == '\0') break;
        ++p;
    }
    return mask;
}

bool in_mask(uint32_t mask, long long number) {
    // An empty mask filters nothing. Numbers that differ by a multiple of 32 share a bit, so a
    // request for 1 also lets 33 through.
    return mask == 0 || (mask >> static_cast<unsigned>(((number % 32) + 32) % 32) & 1u) != 0;
}

// A LIKE pattern that matches exactly the names beginning with prefix.
std::string prefix_pattern(const std::string& prefix) {
    std::string out;
    for (char c : prefix) {
        // The backslash is escaped as well because the query names it as its ESCAPE character.
        // "PUMP_" becomes "PUMP\_%", where the underscore no longer stands for any character.
        if (c == '_' || c == '%' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

// "?, ?, ..." for each item, appended to params.
std::string placeholders(const std::vector<std::string>& items, qvdb_params& params) {
    // Parameters are filled by position, so this must be called in the order in which the lists
    // appear in the SQL text.
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += "?";
        params.emplace_back(item);
    }
    return out;
}

// One line of an event list.
std::string event_line(const std::string& name, const std::string& type, const std::string& group,
                       const std::string& description, const std::string& time, const std::string& value,
                       const std::string& status, const std::string& user, const std::string& sig_class) {
    return name + ";" + type + ";" + group + ";" + description + ";" + time + ";" + value + ";" + status +
           ";" + user + ";" + sig_class + "#";
}

const std::string& class_name(const tm_sig* signal) {
    // The result is a reference, so the empty name for a signal without a class has to outlive the
    // call.
    static const std::string none;
    return signal->sig_class ? signal->sig_class->name() : none;
}

// A name as a JSON string: quote, backslash and every control character
// escaped.
std::string json_string(const std::string& text) {
    std::string escaped;
    qvCODE::qv_JsonEscape(escaped, text);
    std::string out = "\"";
    for (char c : escaped) {
        // Plain char may be signed, and the bytes of non-Latin text would then be negative and
        // pass as control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A name that would break the event lines or the web client's JSON.
bool unfit_ack_name(const std::string& name) {
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ';' || c == '#' || c == '"' || c == '\\') return true;
    }
    return false;
}

}  // namespace

// Never rejects a request as a whole: a field that cannot be used falls back to its default or
// filters nothing, and the caller checks version_ok.
tm_event_request tm_parse_event_request(const std::string& text, long long now_ms) {
    std::vector<std::string> fields;
    size_t from = 0;
    // Nine cuts leave a tenth field that runs to the end. A further ";" there makes refused_list
    // drop the users filter.
    while (fields.size() < 9) {
        const size_t at = text.find(';', from);
        if (at == std::string::npos) break;
        fields.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    fields.push_back(text.substr(std::min(from, text.size())));
    fields.resize(10);

    tm_event_request r;
    // Set before the field is read, since exact_time leaves it alone for an empty or refused one:
    // the list then ends at the present time.
    r.to = now_ms;
    r.version_ok = fields[0] == "1";
    const long long limit = leading_number(fields[1]);
    r.limit = limit < 10 ? 10 : limit > 1000 ? 1000 : static_cast<int>(limit);
    r.has_from = exact_time(fields[2], r.from);
    exact_time(fields[3], r.to);
    r.groups = number_mask(fields[4]);
    r.types = number_mask(fields[5]);
    // An empty class cannot be written in a comma list, because empty pieces are dropped, so "_"
    // stands for signals without a class.
    for (const std::string& c : comma_list(fields[6])) r.classes.insert(c == "_" ? "" : c);
    // Text without digits gives 0, which tm_event_query takes as no status filter.
    if (!fields[7].empty()) r.status = static_cast<uint32_t>(leading_number(fields[7]));
    const std::string names = cleaned(fields[8]);
    if (!refused_list(names)) {
        for (const std::string& n : comma_list(names)) {
            // back() needs a non-empty item, which comma_list ensures. The underscore stays part
            // of the prefix, so "PUMP_" finds PUMP_1 but not PUMPS.
            if (n.back() == '_') {
                r.prefixes.push_back(n);
            } else {
                r.names.push_back(n);
            }
        }
    }
    const std::string users = cleaned(fields[9]);
    if (!refused_list(users)) r.users = comma_list(users);
    return r;
}

// Numbers are written into the text, while names, prefixes and users are bound. Their values enter
// params in the order of their placeholders, so moving a condition means moving its parameters
// too.
std::string tm_event_query(const tm_event_request& r, qvdb_params& params) {
    std::string sql =
        "SELECT fVR, fTP, fGR, fNM, fDT, fVL, fST, fUN FROM vLIST WHERE fDT <= " + std::to_string(r.to);
    if (r.has_from) sql += " AND fDT >= " + std::to_string(r.from);
    if (!r.names.empty() || !r.prefixes.empty()) {
        std::string any;
        if (!r.names.empty()) any = "fVR IN (" + placeholders(r.names, params) + ")";
        for (const std::string& p : r.prefixes) {
            if (!any.empty()) any += " OR ";
            any += "fVR LIKE ? ESCAPE '\\'";
            params.emplace_back(prefix_pattern(p));
        }
        // The brackets are needed because AND binds tighter than OR; without them a prefix match
        // would escape the time and status conditions.
        sql += " AND (" + any + ")";
    }
    if (!r.users.empty()) sql += " AND fUN IN (" + placeholders(r.users, params) + ")";
    // One shared bit is enough for a row to pass; it need not have all the bits asked for.
    if (r.status != 0) sql += " AND (fST & " + std::to_string(r.status) + ") <> 0";
    // Type, group and class are checked after reading, so with such a filter ten times as many
    // rows are fetched: a limit of 50 reads up to 500. If fewer than 50 of those pass, the answer
    // is shorter although older matches may exist.
    sql += " AND (fST & 256) = 0 ORDER BY fDT DESC LIMIT " +
           std::to_string(r.post_filters() ? r.limit * 10 : r.limit);
    return sql;
}

// ---- tm_dbits ----

tm_dbits::tm_dbits(tm_dbts* archive) : tm_db_list(archive), status_(archive) {}

// Gives 0 when the archive is not open. A wrong version gives 1 with out left empty, and a
// finished query without rows gives 1 with "#", so a client can tell the two apart.
int tm_dbits::query_events(const void* client, const std::string& request, std::string& out) {
    {
        tm_rlock l(&list_lock_);
        // Drops events still waiting, since the new list starts over, and registers a client not
        // yet known. The lock is released before the archive lock is taken, to keep the lock
        // order.
        clients_[client].clear();
    }
    out.clear();
    const tm_event_request r = tm_parse_event_request(request, qvCODE::qv_NowMs());
    if (!r.version_ok) return 1;
    tm_rlock l(&status_->lock_);
    if (!status_->open_) return 0;
    std::vector<std::string> lines;
    try {
        qvdb_params params;
        const std::string sql = tm_event_query(r, params);
        qvdb_select_sqlite cur(db_);
        qvCODE::qvdb_cursor_close_guard closing(&cur);
        cur.open(sql, params);
        const auto& signals = status_->core_->signals;
        // The SQL limit can be ten times the request's, so the accepted lines are counted here as
        // well.
        for (; !cur.is_closed() && static_cast<int>(lines.size()) < r.limit; cur.next()) {
            const std::string name = cur.get_string(0);
            const int type = cur.get_int(1);
            const int group = cur.get_int(2);
            std::string description = cur.get_string(3);
            const std::string time = cur.get_string(4);
            const std::string value = cur.get_string(5);
            const std::string status = cur.get_string(6);
            const std::string user = cur.get_string(7);
            // Stored types 0 and 1 are signal changes. Their type, group, caption and class come
            // from the core as they are now, not from the row, so rows of a signal the core no
            // longer has are left out.
            if (type == 0 || type == 1) {
                const auto it = signals.find(name);
                if (it == signals.end()) continue;
                const tm_sig* s = it->second;
                if (!in_mask(r.types, s->command) || !in_mask(r.groups, s->group)) continue;
                if (!r.classes.empty() && !r.classes.count(class_name(s))) continue;
                lines.push_back(event_line(name, std::to_string(s->command), std::to_string(s->group),
                                           s->caption(), time, value, status, user, class_name(s)));
            } else if (type == type_ack || type == type_event) {
                // These rows have no signal data to go by, so the stored type and group are
                // tested.
                if (!in_mask(r.types, type) || !in_mask(r.groups, group)) continue;
                // Acknowledgements and server events have no class, so a class filter lets them
                // through only if it includes "_".
                if (!r.classes.empty() && !r.classes.count("")) continue;
                // write_ack stores no description for a signal the core knows, so the caption is
                // added at reading time.
                if (type == type_ack && description.empty()) {
                    const auto it = signals.find(name);
                    if (it != signals.end()) description = it->second->caption();
                }
                lines.push_back(event_line(name, std::to_string(type), std::to_string(group), description,
                                           time, value, status, user, ""));
            } else {
                // Rows of other types bypass the type, group and class filters and carry those
                // fields empty.
                lines.push_back(event_line(name, "", "", "", time, value, status, user, ""));
            }
        }
    } catch (const qv_exception& e) {
        // An error does not void the answer: the lines read before it are still sent.
        status_->log_err(e.what());
    }
    // Rows are read newest first so that the limit keeps the latest, then put out oldest first.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
    if (out.empty()) out = "#";
    return 1;
}

bool tm_dbits::take_output(const void* client, std::string& out) {
    return take_text(client, out);
}

void tm_dbits::remove_client(const void* client) {
    tm_rlock a(&status_->lock_);
    tm_rlock l(&list_lock_);
    clients_.erase(client);
}

// Finds or creates the tSIG row for the name, stores the event with its user, and informs the core
// and the clients after the archive lock is released. A failure returns 0 before either is told.
int tm_dbits::write_ack(const std::string& name, const std::string& user) {
    if (unfit_ack_name(name)) {
        status_->log_war("квитирование отклонено, недопустимое имя: " + json_string(name));
        return 0;
    }
    std::string description;
    long long now = 0;
    {
        tm_rlock l(&status_->lock_);
        if (!status_->open_) return 0;
        try {
            qvdb_base_sqlite& db = status_->db();
            const auto& signals = status_->core_->signals;
            const auto signal = signals.find(name);
            int id = 0;
            {
                qvdb_select_sqlite cur(&db);
                cur.open("SELECT fID, fNM FROM tSIG WHERE fVR = ?1 AND fTP = 30 ORDER BY fID DESC LIMIT 1",
                         {name});
                if (!cur.is_closed()) {
                    id = cur.get_int(0);
                    description = cur.get_string(1);
                }
            }
            // No row of type 30 carries this name yet. New ids start above the largest one in use,
            // and the archive lock held here keeps a second writer from taking the same id.
            if (id == 0) {
                if (name == ack_all) {
                    description = "Общее квитирование";
                } else if (signal == signals.end()) {
                    // A name unknown to the core may still have been recorded earlier under
                    // another type; its newest description is reused.
                    qvdb_select_sqlite cur(&db);
                    cur.open("SELECT fNM FROM tSIG WHERE fVR = ?1 ORDER BY fID DESC LIMIT 1", {name});
                    if (!cur.is_closed()) description = cur.get_string(0);
                }
                id = status_->max_signal_id() + 1;
                qvdb_select_sqlite cur(&db);
                cur.open("INSERT INTO tSIG VALUES(?1, ?2, 30, 0, ?3)", {id, name, description});
            }
            // Placed after the insert on purpose: the row keeps its own description, while the
            // line sent to clients shows the current caption.
            if (signal != signals.end()) description = signal->second->caption();
            // The user's row must exist before the event is read back, because vMES joins tUSER
            // and would hide an event without one.
            const int uid = status_->user_id(user);
            now = qvCODE::qv_NowMs();
            db.exec("INSERT INTO tMES VALUES(" + std::to_string(id) + "," + std::to_string(now) + ",0,0," +
                    std::to_string(uid) + ")");
        } catch (const qv_exception& e) {
            status_->log_err(e.what());
            return 0;
        }
    }
    status_->core_->cvit_refresh(user);
    append_to_all(name + ";30;0;" + description + ";" + std::to_string(now) + ";;;" + user + ";;#");
    return 1;
}

bool tm_dbits::last_acks_json(const std::string& user, std::string& text) {
    tm_rlock l(&status_->lock_);
    if (!status_->open_) return false;
    try {
        qvdb_select_sqlite cur(db_);
        qvCODE::qvdb_cursor_close_guard closing(&cur);
        cur.open(
            "SELECT fVR, MAX(fDT) AS fLAST FROM vLIST WHERE fTP = 30 AND fUN = ?1 GROUP BY fVR "
            "ORDER BY fLAST DESC",
            {user});
        std::string out = "[";
        for (; !cur.is_closed(); cur.next()) {
            // A length above 1 means an entry already follows the opening bracket, so a comma is
            // due.
            if (out.size() > 1) out += ",";
            out += "[" + json_string(cur.get_string(0)) + "," + std::to_string(cur.get_int64(1)) + "]";
        }
        // A user without acknowledgements gets one entry with the time 0, so the reader always
        // finds at least one pair.
        if (out.size() == 1) out += "[\"cvitALL\",0]";
        // text is set once the whole list has been read, so an error halfway cannot leave a
        // cut-off array in it.
        text = out + "]";
        return true;
    } catch (const qv_exception& e) {
        status_->log_war(e.what());
        text.clear();
        return false;
    }
}

void tm_dbits::notify(tm_sig* signal, long long time_ms, const std::string& value, uint32_t flags,
                      const std::string& user) {
    // Builds the same line as query_events does for a stored signal row, so a client reads history
    // and new events in one format.
    append_to_all(event_line(signal->name, std::to_string(signal->command), std::to_string(signal->group),
                             signal->caption(), std::to_string(time_ms), value,
                             std::to_string(static_cast<int>(flags)), user, class_name(signal)));
}

// ---- tm_dbts ----

tm_dbts::tm_dbts(tm_queue* core) : tm_db(core, 0, 5), query_view(this) {}

tm_dbts::~tm_dbts() {
    // The worker calls overridden methods and uses query_view, so it must end before this part of
    // the object is destroyed.
    stop_and_wait();
}

void tm_dbts::set_user_actions(tm_user_actions* actions) {
    // The pointer is swapped under the archive lock because the batch writer uses it. With null,
    // rows are stored without a user.
    tm_rlock l(&lock_);
    user_actions_ = actions;
}

std::string tm_dbts::format_value(int precision, double value) {
    // The text goes unquoted into an INSERT, where "nan" or "inf" would not read as a number.
    if (!std::isfinite(value)) value = 0;
    if (precision <= 0) return std::to_string(muds_int64(value));
    // The largest double printed with %f takes 309 digits, a point and six decimals, so even with
    // a sign it fits.
    char text[400];
    std::snprintf(text, sizeof text, "%f", qvCODE::qv_RoundTo(value, precision));
    std::string out = text;
    // Zeros are dropped only behind a decimal sign, where they carry no value: 12.500000 becomes
    // 12.5.
    if (out.find_first_of(".,") != std::string::npos) {
        while (!out.empty() && out.back() == '0') out.pop_back();
    }
    return out;
}

std::string tm_dbts::insert_row(const std::string& id, long long time_ms, const std::string& value,
                                uint32_t flags, int user) {
    // The flags are written as a signed number, so a word with its top bit set is stored as a
    // negative one: 0x80000000 becomes -2147483648.
    return "INSERT INTO tMES VALUES(" + id + "," + std::to_string(time_ms) + "," + value + "," +
           std::to_string(static_cast<int>(flags)) + "," + std::to_string(user) + ")";
}

void tm_dbts::read_settings(qvCODE::qv_cfg& settings) {
    tm_db::read_settings(settings);
    path_ = tm_path_ts_db();
    read_size_and_count(settings, "DB_FILE_SIZE", 10, "DB_FILE_COUNT", 10);
}

void tm_dbts::apply_limits() {
    tm_db::apply_limits();
    path_ = tm_path_ts_db();
    int size = size_mb_;
    int count = count_setting_;
    // In the temporary folder the archive is held to about 10 MB: 10 files of 10 MB become 2 of 5
    // MB, and 10 files of 3 MB become 3 of 3 MB. The members for the settings stay unchanged, so a
    // later call starts from the full values.
    if (tm_db_in_temp() && count * size > 10) {
        size = std::min(size, 5);
        count = 10 / size;
    }
    file_count_ = count;
    size_kib_ = size * 1024;
    char text[96];
    std::snprintf(text, sizeof text, "Архив событий %d файлов по %d Мб в ", count, size);
    log_mes(text + qvCODE::qv_PathPart(path_.c_str(), 3));
}

bool tm_dbts::create_schema(qvdb_base_sqlite& db) {
    tm_db::create_schema(db);
    db.create_table("tUSER", "fUI integer NOT NULL, fUN VARCHAR(30) NOT NULL", "fUI, fUN");
    const bool created = db.create_table(
        "tMES",
        "fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, fST integer NOT NULL, "
        "fCV integer NOT NULL",
        "fID, fDT");
    db.create_index("iMES_DT", "tMES", "fDT desc");
    db.create_view(
        "vMES",
        "SELECT M.fID, S.fVR, S.fTP, S.fGR, S.fNM, M.fDT, M.fVL, M.fST, U.fUN FROM tSIG S, tMES M, "
        "tUSER U WHERE S.fID=M.fID and M.fCV=U.fUI");
    db.create_view("vMESdt", datetime_view);
    qvdb_select_sqlite cur(&db);
    // User 0 with an empty name stands for rows without a user. The view joins tMES to tUSER, so
    // without this row they would vanish from every list. It is looked for first because the
    // tables may already exist.
    cur.open("SELECT * FROM tUSER WHERE fUI=0");
    const bool has_nobody = !cur.is_closed();
    cur.close();
    if (!has_nobody) db.exec("INSERT INTO tUSER VALUES(0,'')");
    return created;
}

// A version 3 file gets its index and goes on to the next step, a version 4 file starts there.
// Each step records its version when done, so an interrupted migration resumes behind it. Other
// versions give 0.
int tm_dbts::migrate(qvdb_base_sqlite& db, int old_version, const std::string& path) {
    if (old_version == 3) {
        if (!db.create_index("iMES_DT", "tMES", "fDT desc")) return 0;
        set_version(db, 4, path);
        old_version = 4;
    }
    if (old_version != 4) return 0;
    db.exec("DROP TABLE tVAL");
    set_version(db, 5, path);
    return 1;
}

void tm_dbts::sync_signals() {
    sync_signal_table();
}

void tm_dbts::write_markers() {
    // The server's own events use negative ids, which keeps them apart from signal ids counted
    // upwards. The "not exists" tests let this run on every start without doubling rows.
    db_.exec(
        "INSERT INTO tSIG SELECT -1,'START',31,3,'ТМ-сервер: старт' where not exists ( select fID from tSIG "
        "where fID = -1 );INSERT INTO tSIG SELECT -2,'WORK',31,1,'ТМ-сервер: аварийная остановка' where not "
        "exists (select fID from tSIG where fID = -2);INSERT INTO tSIG SELECT -3,'STOP',31,3,'ТМ-сервер: "
        "СТОП' where not exists (select fID from tSIG where fID = -3);");
    // The id comes from fAC: 0 gives -2, the emergency stop, and 1 gives -3, the regular one. The
    // run whose fD2 is still run_start_ms_ + 1 is the present one and gets no stop event.
    db_.exec(
        "INSERT INTO tMES SELECT DISTINCT -2-fAC as fID, fD2 as fDT, 0 as fVL, 0 as fST, 0 as fCV FROM tLOG "
        "L "
        "WHERE L.fD2<>" +
        std::to_string(run_start_ms_ + 1) +
        " and not exists (select fID from tMES M where M.fID = -2-L.fAC and M.fDT = L.fD2) ORDER BY fDT");
    // Start events carry the value 1 and stop events 0, at the beginning and end of each run in
    // tLOG.
    db_.exec(
        "INSERT INTO tMES SELECT DISTINCT -1 as fID, fD1 as fDT, 1 as fVL, 0 as fST, 0 as fCV FROM tLOG L "
        "WHERE not exists (select fID from tMES M where M.fID = -1 and M.fDT = L.fD1) ORDER BY fDT");
}

void tm_dbts::on_new_file() {
    write_snapshot([](const tm_sig* s) {
        return insert_row(*s->archive_id, s->value.time, format_value(s->precision, s->value.value),
                          s->value.flags, 0);
    });
}

void tm_dbts::list_archived(std::set<std::string>& out) {
    list_in_folder(prefix_ + "*arh.sqlite", out);
}

void tm_dbts::publish_disk_free(long long bytes) {
    const long long mib = bytes / (1024 * 1024);
    tm_sig* signal = disk_free_signal();
    // Compared in whole MiB, so changes below one are not published. 5368709120 bytes give 5120.
    // Without a signal the remembered value stays as it was, so the first call that has one
    // compares with it.
    if (!signal || std::llabs(mib - disk_free_mib_) < 1) return;
    disk_free_mib_ = mib;
    tm_upd_list list;
    tm_upd_list_push(list, signal, muDS{static_cast<double>(mib), 0, qvCODE::qv_NowMs()});
    core_->push_values(list);
}

// Must run under the archive lock, since lookup and insert are separate statements and two callers
// could otherwise choose the same id. The empty name finds the row create_schema added and gives
// 0. Database errors pass to the caller.
int tm_dbts::user_id(const std::string& name) {
    {
        qvdb_select_sqlite cur(&db_);
        cur.open("SELECT fUI FROM tUSER WHERE fUN = ?1", {name});
        if (!cur.is_closed()) return cur.get_int(0);
    }
    int id = 1;
    {
        qvdb_select_sqlite cur(&db_);
        cur.open("SELECT MAX(fUI) FROM tUSER");
        if (!cur.is_closed()) id = cur.get_int(0) + 1;
    }
    qvdb_select_sqlite cur(&db_);
    cur.open("INSERT INTO tUSER VALUES(?1, ?2)", {id, name});
    return id;
}

void tm_dbts::write_pending() {
    tm_upd_list batch;
    if (!take_batch(batch)) return;
    const bool clients = !query_view.no_clients();
    db_.exec("BEGIN");
    // Held over the batch while records remain, so that a record is never
    // added behind the row it belongs to.
    std::optional<tm_rlock> users;
    if (user_actions_) {
        users.emplace(&user_actions_->lock);
        // With no records there is nothing to match, so the lock is given back at once and not
        // held through the database work.
        if (user_actions_->count == 0) tm_lock_release(&*users);
    }
    for (const tUPD& u : batch) {
        tm_sig* s = u.sig;
        // A signal watched live but kept by no archive has an empty id.
        if (!s || !s->archive_id || s->archive_id->empty()) continue;
        std::string user;
        int uid = 0;
        const std::string value = format_value(s->precision, u.value.value);
        try {
            // owns turns false once the lock is released, which ends the lookups for the rest of
            // the batch. A match gives the row its user, and the lock goes back as soon as the
            // last record is used.
            if (users && users->owns && user_actions_->take(s, u.value.time, user)) {
                uid = user_id(user);
                if (user_actions_->count == 0) tm_lock_release(&*users);
            }
        } catch (const qv_exception& e) {
            log_err(e.what());
            // A failed user lookup marks the archive as failed and ends the batch, but the
            // transaction is still closed with END below.
            set_state(state_failed);
            break;
        }
        const int stored = store_row(insert_row(*s->archive_id, u.value.time, value, u.value.flags, uid));
        // A negative result ends the batch. A row with aFORCE set is stored like the others but
        // not announced, and neither is one for which store_row gives 0.
        if (stored < 0) break;
        if (stored > 0 && clients && !(u.value.flags & aFORCE))
            query_view.notify(s, u.value.time, value, u.value.flags, user);
    }
    update_run_row(false);
    db_.exec("END");
}

// The caller receives a new object and has to delete it. Every kind other than tm_archive_ti gives
// the event archive.
i_archive* tm_make_archive(tm_queue* core, tm_archive_kind kind) {
    if (kind == tm_archive_ti) return new tm_dbti(core);
    return new tm_dbts(core);
}
