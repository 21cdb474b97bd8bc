/*
 * Runs one step of a data connection: changes from the core are gathered in a per-connection
 * cache, the client's JSON objects are carried out, and a JSON array of items is appended to the
 * output when the client has said it is ready. The client's "OK" sets the send flag and a message
 * that went out clears it, so the client sets the pace while the cache keeps the latest value per
 * key. The connection's mutex guards input, output and status only; parsing and message building
 * run outside it. File-change notices wait in a queue per connection under the server's notice
 * lock, and each message takes at most one value per key from it.
 */
#include "web/tm_ws_data.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/tm_archive.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"
#include "web/tm_login.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_handlers.h"

using namespace qvCODE;

// The index is the bit number, for reading and for writing flags alike, so the order must not
// change: 'v' is bit 0, 'd' is bit 3.
const char* const tm_ws_flag_letters[11] = {"v", "p", "c", "d", "h", "n", "o", "f", "r", "b", "s"};
const char* const tm_ws_decimal_formats[10] = {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f",
                                               "%.5f", "%.6f", "%.7f", "%.8f", "%.9f"};

namespace {

// The value items of one message stop once it is longer than this.
constexpr size_t message_cut = 3500;
// Lies above message_cut so that a message that stops just past the cut normally fits the buffer
// reserved once per connection.
constexpr size_t message_reserve = 4080;
// A kind with this bit describes its signal.
constexpr int kind_describe = 4;

}  // namespace

// Letters count in any order, repeats change nothing and unknown ones are ignored: "vd" and "dv"
// both give 1 + 8 = 9.
uint32_t tm_ws_flag_bits(const std::string& text) {
    uint32_t bits = 0;
    for (int i = 0; i < 11; ++i) {
        if (text.find(tm_ws_flag_letters[i][0]) != std::string::npos) bits |= 1u << i;
    }
    return bits;
}

void tm_ws_append_json_string(std::string& out, const std::string& text) {
    std::string escaped;
    qv_JsonEscape(escaped, text);
    out += '"';
    for (const char c : escaped) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Writes [name,value], then the flag letters and the description where there are any. A signal of
// precision 2 with value 3.5 and bits 0 and 3 gives ["T1",3.50,"vd"].
void tm_ws_append_value_item(std::string& out, const std::string& name, const tm_ws_cache_entry& entry,
                             char (&buffer)[50]) {
    // Bit 1 of kind marks a source that is no tm_sig. The cast holds only when it is clear;
    // otherwise s stays null and nothing below reads signal fields.
    const tm_sig* s = (entry.kind & 1) ? nullptr : static_cast<const tm_sig*>(entry.source);
    const double v = entry.value.value;
    out += '[';
    tm_ws_append_json_string(out, name);
    out += ',';
    // JSON has no literal for NaN or the infinities, so they go as a string.
    if (std::isnan(v) || std::fabs(v) > DBL_MAX) {
        out += "\"NaN\"";
    } else if (s && (s->kind == tm_sig_kind_ti_int || s->kind == tm_sig_kind_ti)) {
        // The clamp keeps the index inside the ten formats.
        const int precision = s->precision < 0 ? 0 : s->precision > 9 ? 9 : s->precision;
        std::snprintf(buffer, sizeof buffer, tm_ws_decimal_formats[precision], qv_RoundTo(v, precision));
        out += buffer;
    } else {
        out += qv_DoubleToString(v);
    }
    std::string letters;
    for (int i = 0; i < 11; ++i) {
        if (entry.value.flags & (1u << i)) letters += tm_ws_flag_letters[i];
    }
    const bool describe = s && (entry.kind & kind_describe);
    if (!letters.empty()) {
        out += ",\"" + letters + "\"";
    } else if (entry.kind & kind_describe) {
        // The 0 holds the place of the letters, so that a description is always the fourth
        // element.
        out += ",0";
    }
    if (describe) {
        // Members with their default value are left out: a missing "z" means precision 0, a
        // missing "c" means no command, a missing "u" or "n" an empty text.
        out += ",{\"d\":" + std::to_string(s->kind);
        if (s->precision != 0) out += ",\"z\":" + std::to_string(s->precision);
        if (s->command) out += ",\"c\":1";
        const std::string* unit = s->unit();
        if (unit && !unit->empty()) {
            out += ",\"u\":";
            tm_ws_append_json_string(out, *unit);
        }
        const std::string& caption = s->caption();
        if (!caption.empty()) {
            out += ",\"n\":";
            tm_ws_append_json_string(out, caption);
        }
        if (const tm_sig_class* c = s->sig_class) {
            if (!c->levels.empty() && entry.value.time > 0)
                out += ",\"t\":" + std::to_string(entry.value.time);
            out += ",\"l\":";
            tm_ws_append_json_string(out, c->name());
        }
        out += '}';
    }
    out += ']';
}

// ---- The client's input ----

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the object that begins at the first '{' at or after from ends (one
// past its '}'); npos when it is unfinished. begin: its '{', npos when
// there is none.
size_t object_end(const std::string& text, size_t from, size_t& begin) {
    begin = text.find('{', from);
    if (begin == std::string::npos) return std::string::npos;
    // Counts braces and brackets together, without telling them apart, and passes over strings: in
    // {"a":"}"} the quoted brace is ignored and the result is 9.
    int depth = 0;
    bool in_string = false;
    for (size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string. A
                // backslash at the very end of the text just ends the loop as unfinished.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

// The members of one complete object, in order, for the requests.
class object_walk {
public:
    // Keeps references only. The reader must already be set to this same text, because the
    // look-ahead methods index text_ with the reader's position.
    object_walk(qv_json_read& json, const std::string& text, i_ws_data_requests& requests)
        : json_(json), text_(text), requests_(requests) {}

    // Requests are made as the members are met, so those before a malformed member have already
    // taken effect when the reader throws. A known member whose value has the wrong type is
    // skipped like an unknown one.
    void object() {
        json_.obj_begin();
        while (json_.has_next()) {
            json_.next_param();
            if (json_.is_param("OK")) {
                json_.skip();
                requests_.ready();
            } else if (json_.is_param("cvit") && value_start() == '[') {
                texts([&](const std::string& t) { requests_.acknowledge(t); });
            } else if (json_.is_param("VRs") && value_start() == '[') {
                // The set merges repeated names, and the whole array becomes one subscribe call.
                std::set<std::string> names;
                texts([&](const std::string& t) { names.insert(t); });
                requests_.subscribe(names);
            } else if (json_.is_param("set") && value_start() == '{') {
                set();
            } else {
                json_.skip();
            }
        }
        json_.obj_end();
    }

private:
    // The first character of the member's value: past blanks and its colon.
    char value_start() const {
        // Only looks ahead and leaves the reader where it is, so the caller can still choose
        // between reading and skipping the value.
        size_t p = static_cast<size_t>(json_.position());
        while (p < text_.size() && is_blank(text_[p])) ++p;
        if (p < text_.size() && text_[p] == ':') ++p;
        while (p < text_.size() && is_blank(text_[p])) ++p;
        return p < text_.size() ? text_[p] : 0;
    }
    // The first character of the next array element: past blanks and
    // commas; ']' (or '}', or 0) when the array ends there.
    char element_start() const {
        size_t p = static_cast<size_t>(json_.position());
        while (p < text_.size() && (is_blank(text_[p]) || text_[p] == ',')) ++p;
        return p < text_.size() ? text_[p] : 0;
    }
    // A '}' or the end of the text stops the loops too, so malformed input cannot keep them
    // running.
    static bool ends_array(char c) { return c == ']' || c == '}' || c == 0; }

    // Each element of the array that is no array or object, as text.
    template <class F>
    void texts(F each) {
        json_.array_begin();
        for (char c = element_start(); !ends_array(c); c = element_start()) {
            if (c == '[' || c == '{') {
                json_.skip();
            } else {
                each(std::string(json_.read_value()));
            }
        }
        json_.array_end();
    }

    // "cmd" has to come before the "vls" it applies to: each "vls" array is handed over with the
    // cmd read so far, which is empty at first.
    void set() {
        json_.obj_begin();
        std::string cmd;
        while (json_.has_next()) {
            json_.next_param();
            const char c = value_start();
            if (json_.is_param("cmd") && c != '{' && c != '[') {
                cmd = json_.next_value();
            } else if (json_.is_param("vls") && c == '[') {
                // One time stamp serves all elements of the array.
                const long long time = qv_NowMs();
                std::vector<tm_ws_set_element> elements;
                values(elements);
                requests_.set_values(cmd, elements, time);
            } else {
                json_.skip();
            }
        }
        json_.obj_end();
        // Reached only when the whole object was read. If the reader throws earlier, the gathered
        // values are never pushed and vanish with the requests object.
        requests_.set_end();
    }

    // The elements [name, value, flag letters] of a "vls" array.
    void values(std::vector<tm_ws_set_element>& out) {
        json_.array_begin();
        for (char c = element_start(); !ends_array(c); c = element_start()) {
            if (c != '[') {
                json_.skip();
                continue;
            }
            json_.array_begin();
            tm_ws_set_element e;
            std::string* const parts[3] = {&e.name, &e.value, &e.flags};
            // Parts are filled by position. A missing part stays empty, and a nested array or
            // object uses up its place: ["T1",[1],"v"] gives name "T1", no value and flags "v".
            for (std::string* part : parts) {
                const char p = element_start();
                if (ends_array(p)) break;
                if (p == '[' || p == '{') {
                    json_.skip();
                } else {
                    *part = json_.read_value();
                }
            }
            json_.array_end();
            out.push_back(std::move(e));
        }
        json_.array_end();
    }

    qv_json_read& json_;
    const std::string& text_;
    i_ws_data_requests& requests_;
};

}  // namespace

// Consumes the complete objects and leaves an unfinished tail in input for the next bytes. From
// x{"OK":1}{"cv the first 9 characters go, the object is carried out and {"cv stays.
tm_ws_parse_result tm_ws_parse_data_input(std::string& input, qv_json_read& json,
                                          i_ws_data_requests& requests, std::string& error) {
    size_t at = 0;
    tm_ws_parse_result result = tm_ws_parse_result::done;
    std::string object;
    for (int parsed = 0;; ++parsed) {
        size_t begin = 0;
        const size_t end = object_end(input, at, begin);
        if (begin == std::string::npos) {
            // Nothing that could begin an object: nothing to keep.
            at = input.size();
            break;
        }
        if (end == std::string::npos) {
            at = begin;
            break;
        }
        // Tested only once another complete object is known to be there, so "more" always means
        // that work is waiting and needs no new bytes.
        if (parsed == tm_ws_objects_per_step) {
            at = begin;
            result = tm_ws_parse_result::more;
            break;
        }
        object.assign(input, begin, end - begin);
        // The reader and the walk get the same string, cut to one object, so that positions agree.
        json.set_text(object.c_str());
        try {
            object_walk(json, object, requests).object();
        } catch (const qv_exception_json& e) {
            error = e.message;
            // The failing object stays at the front of input for the caller to log; the objects
            // before it have been carried out.
            input.erase(0, begin);
            return tm_ws_parse_result::error;
        }
        at = end;
    }
    input.erase(0, at);
    // Bounds what a client can make the server hold by never closing an object. It is measured
    // after this step's objects were cut off.
    if (input.size() > tm_ws_data_input_limit) {
        error = "unfinished object over " + std::to_string(tm_ws_data_input_limit) + " bytes";
        return tm_ws_parse_result::error;
    }
    return result;
}

// ---- One step ----

tm_ws_data_state::tm_ws_data_state() : json(nullptr, 50, 1024) {
    message.reserve(message_reserve);
    number[0] = 0;
}

namespace {

// A number as the client writes one: the whole text, finite.
bool read_number(const std::string& text, double& out) {
    // Blanks around the number are allowed, anything else after it is not: " 5 " passes, "5x" and
    // an empty text fail. An overflow such as "1e999" becomes infinity and is refused at the end.
    const char* begin = text.c_str();
    while (is_blank(*begin)) ++begin;
    if (!*begin) return false;
    char* end = nullptr;
    out = std::strtod(begin, &end);
    while (is_blank(*end)) ++end;
    return *end == 0 && std::isfinite(out);
}

// What the client asks, for one connection: its rights decide, the core
// gets the values of each "set" as one list.
class data_requests : public i_ws_data_requests {
public:
    data_requests(tm_ws_protocol_DATA& c, tm_buff* core) : c_(c), core_(core) {}

    // The input is handled before the message is built, so an "OK" can be answered in the same
    // step.
    void ready() override { c_.data.send = 1; }

    void acknowledge(const std::string& text) override {
        // Without a core, a query object or right 6 the acknowledgement is dropped silently.
        i_archive_query* q = core_ ? core_->ts_query() : nullptr;
        if (q && tm_users_buff::instance().has_right(c_.user, 6)) q->write_ack(text, c_.user);
    }

    void subscribe(const std::set<std::string>& names) override {
        // Names are only added, never removed. An empty filter lets every value through in
        // append_values().
        c_.data.filter.insert(names.begin(), names.end());
        if (core_) core_->add_set_subscriber(&c_, names);
    }

    void set_values(const std::string& cmd, const std::vector<tm_ws_set_element>& elements,
                    long long time_ms) override {
        // 'H' wins over 'A', and 'B' matters only together with 'H'. With cmd "HB" the element
        // ["T1","5"] becomes value 5 with the hand, replace, direct and block flags.
        if (!core_) return;
        const bool hand = cmd.find('H') != std::string::npos;
        const bool automatic = cmd.find('A') != std::string::npos;
        const bool block = cmd.find('B') != std::string::npos;
        tm_users_buff& users = tm_users_buff::instance();
        for (const tm_ws_set_element& e : elements) {
            const auto it = core_->signals.find(e.name);
            // An unknown name, a missing right or an unreadable number skips just that element;
            // the others still count.
            if (it == core_->signals.end()) continue;
            tm_sig* s = it->second;
            double v = 0;
            if (hand) {
                if (!users.has_right(c_.user, s->command ? 4 : 3) || !read_number(e.value, v)) continue;
                const uint32_t flags = aHAND | aREPL | aDIRECT | (block ? aBLOCK : 0);
                tm_upd_list_push(updates_, s, muDS{v, flags, time_ms});
                tm_ws_note_user_action(core_, s, time_ms, c_.user);
            } else if (automatic) {
                if (!users.has_right(c_.user, 3)) continue;
                // The client's value is not read here; the release flag alone carries the request.
                tm_upd_list_push(updates_, s, muDS{0, aRELEASE, time_ms});
            } else {
                if (!users.has_right(c_.user, s->command ? 4 : 2) || !read_number(e.value, v)) continue;
                bool blocked;
                {
                    // The lock covers only the look at the flag and is released before the list is
                    // touched.
                    tm_rlock l(&core_->signal_mutex);
                    blocked = (s->value.flags & aBLOCK) != 0;
                }
                if (blocked) {
                    // On a blocked signal a plain set only releases it: the number sent is dropped
                    // and no user action is noted.
                    tm_upd_list_push(updates_, s, muDS{0, aRELEASE, time_ms});
                    continue;
                }
                tm_upd_list_push(updates_, s, muDS{v, tm_ws_flag_bits(e.flags), time_ms});
                if (s->command) tm_ws_note_user_action(core_, s, time_ms, c_.user);
            }
        }
    }

    void set_end() override {
        // All values of one "set", even from several "vls" arrays, reach the core as one list.
        // Clearing it afterwards keeps them out of the next "set".
        if (core_ && !updates_.empty()) core_->push_values(updates_);
        updates_.clear();
    }

private:
    tm_ws_protocol_DATA& c_;
    tm_buff* core_;
    tm_upd_list updates_;
};

// Parses what the client sent, when there is something to look at.
void read_input(tm_ws_protocol_DATA& c, tm_buff* core) {
    tm_ws_data_state& d = c.data;
    if (!d.parse_due) return;
    data_requests requests(c, core);
    std::string error;
    const tm_ws_parse_result r = tm_ws_parse_data_input(d.input, d.json, requests, error);
    // Stays true after "more", so the next step goes on with the kept input even when no bytes
    // arrived.
    d.parse_due = r == tm_ws_parse_result::more;
    if (r != tm_ws_parse_result::error) return;
    if (qv_log* log = c.registry ? c.registry->log() : nullptr) {
        log->err(c.name + "data : " + error);
        log->write_string(d.input, true);
    }
    // Drops everything behind the bad object as well, after it was logged. The connection stays
    // open and parsing starts again at the next '{' received.
    d.input.clear();
}

// Appends one item ["key",...] start: the separator and the key.
void item_start(std::string& m, const std::string& key) {
    // The message starts as "[" alone, so a size of 1 means the first item, which takes no comma.
    // The caller adds the value and the closing bracket.
    if (m.size() > 1) m += ',';
    m += '[';
    tm_ws_append_json_string(m, key);
    m += ',';
}

// The values of the cache, from where the last message stopped, until the
// cache is empty or the message is long enough.
void append_values(tm_ws_data_state& d) {
    // Goes round the cache instead of restarting at its beginning, so that busy keys at the front
    // cannot starve the rest. With keys a to d and a cut after b, resume is c; the next message
    // takes c and d, then wraps to a.
    std::string& m = d.message;
    auto it = d.resume.empty() ? d.cache.end() : d.cache.find(d.resume);
    if (it == d.cache.end()) it = d.cache.begin();
    while (it != d.cache.end()) {
        if (d.filter.empty() || d.filter.count(it->first)) {
            if (m.size() > 1) m += ',';
            tm_ws_append_value_item(m, it->first, it->second, d.number);
        }
        // Entries the filter refuses are erased too, just without being written.
        it = d.cache.erase(it);
        // Tested after the append, so a message exceeds the cut by at most the last item and
        // always makes progress.
        if (m.size() > message_cut) break;
        if (it == d.cache.end()) it = d.cache.begin();
    }
    d.resume = it == d.cache.end() ? std::string() : it->first;
}

void build_message(tm_ws_protocol_DATA& c, tm_buff* core) {
    tm_ws_data_state& d = c.data;
    std::string& m = d.message;
    m.assign("[");
    const long long now = qv_NowMs();
    if (core) {
        // The text is built only when the version differs from the last one seen. It goes in
        // unquoted, so it has to be JSON already.
        if (core->cvit_version(c.user) != d.ack_version) {
            std::string text;
            d.ack_version = core->cvit_text(c.user, text);
            if (d.ack_version != 0 && !text.empty()) {
                item_start(m, "*");
                m += text + "]";
            }
        }
    }
    std::map<std::string, std::string> changes;
    if (tm_ws_take_file_changes(c.web(), &c, changes)) {
        for (const auto& change : changes) {
            item_start(m, change.first);
            tm_ws_append_json_string(m, change.second);
            m += ']';
        }
    }
    if (core) {
        int codes[2];
        {
            // Both codes are copied under one lock so that they belong together. The signed cast
            // keeps negative codes negative where plain char is unsigned.
            tm_rlock l(&core->reserve_mutex);
            codes[0] = static_cast<signed char>(core->reserve_state[0]);
            codes[1] = static_cast<signed char>(core->reserve_state[1]);
        }
        int* const last[2] = {&d.pair_state, &d.pair_run};
        const char* const keys[2] = {"(S)", "(R)"};
        for (int i = 0; i < 2; ++i) {
            // Each code is sent only when it differs from the one last sent to this connection.
            if (codes[i] == *last[i]) continue;
            *last[i] = codes[i];
            item_start(m, keys[i]);
            m += std::to_string(codes[i]) + "]";
        }
    }
    if (!d.cache.empty()) {
        // The time item precedes the values and goes out even when the filter then refuses all of
        // them.
        item_start(m, "(dt)");
        m += std::to_string(now) + "]";
        append_values(d);
    }
    const long long day = qv_DayStartMs(now);
    if (day != d.day) {
        d.day = day;
        std::string text;
        item_start(m, "(D)");
        tm_ws_append_json_string(m, qv_DateToText(text, "%d.%m.%Y", now));
        m += ']';
    }
    // Cuts to the whole second: 12345678 gives 12345000. The time item therefore appears at most
    // once per second.
    const long long second = now - now % 1000;
    if (second != d.second) {
        d.second = second;
        std::string text;
        item_start(m, "(T)");
        tm_ws_append_json_string(m, qv_DateToText(text, "%H:%M:%S", now));
        m += ']';
    }
    std::list<tm_raw_rec> raw;
    if (core && core->take_raw_web(&c, raw)) {
        for (const tm_raw_rec& r : raw) {
            item_start(m, "#" + r.id);
            tm_ws_append_json_string(m, r.data);
            m += ']';
        }
    }
    // Nothing to say: send stays set, so the next step tries again without a new "OK".
    if (m.size() <= 1) return;
    m += ']';
    d.send = 0;
    tm_rlock l(&c.mutex);
    c.output.text += m;
}

}  // namespace

// The order matters: news goes into the cache first so that a message built below carries it, and
// this happens even while the client is not ready.
void tm_ws_data_handler(tm_ws_protocol_DATA& c) {
    tm_buff* core = tm_ws_core_of(c);
    tm_ws_data_state& d = c.data;
    if (core) {
        // Read in place: the batches are shared with the other subscribers.
        tm_news_batches news;
        core->take_news_batches(&c, news);
        for (const tm_news_batch_ptr& batch : news) {
            for (const tm_news_rec& r : batch->recs) {
                const std::string& key = r.is_ok() ? r.state()->id : r.sig()->name;
                // Several changes of one key between two messages collapse into the last value.
                const auto found = d.cache.find(key);
                if (found == d.cache.end()) {
                    d.cache.emplace(key, tm_ws_cache_entry{r.value, r.source, r.kind});
                } else {
                    // The kind stays: a description still to send is not lost.
                    found->second.value = r.value;
                }
            }
        }
    }
    {
        tm_rlock l(&c.mutex);
        if (c.input && !c.input->text.empty()) {
            // Appended, not assigned: the start of an unfinished object may still be waiting in
            // d.input.
            d.input += c.input->text;
            c.input->clear();
            c.input->trim();
            d.parse_due = true;
        }
    }
    if (d.parse_due) {
        // The session is checked before any request is carried out. If it is no longer valid,
        // nothing is parsed or sent in this step.
        if (!tm_web_sessions::instance().validate(c.session())) {
            tm_rlock l(&c.mutex);
            c.status = -1;
            return;
        }
        read_input(c, core);
    }
    if (d.send) build_message(c, core);
}

// ---- The notice queue ----

void tm_ws_register_data_connection(tm_ws* ws, tm_ws_protocol_DATA* connection) {
    if (!ws) return;
    tm_rlock l(&ws->notice_lock_);
    // Creates the entry that makes the connection receive notices, and empties one left under the
    // same address.
    ws->notices_[connection].clear();
}

void tm_ws_post_file_change(tm_ws* ws, const std::string& key, const std::string& value) {
    if (!ws) return;
    // The core is told before the notice lock is taken, so its handler never runs under that lock.
    if (ws->core()) ws->core()->file_changed(key, value);
    tm_rlock l(&ws->notice_lock_);
    // Each connection gets its own copy and reads at its own pace. Notices posted before a
    // connection was registered do not reach it.
    for (auto& entry : ws->notices_) entry.second[key].push_back(value);
}

bool tm_ws_take_file_changes(tm_ws* ws, tm_ws_protocol_DATA* connection,
                             std::map<std::string, std::string>& out) {
    if (!ws) return false;
    tm_rlock l(&ws->notice_lock_);
    const auto it = ws->notices_.find(connection);
    if (it == ws->notices_.end() || it->second.empty()) return false;
    // Takes the oldest value of each key and leaves the rest: after "a" and "b" were posted under
    // "(SCH)", the first call gives "a" and the next "b". Emptied keys are erased, so an empty map
    // means nothing is waiting.
    for (auto key = it->second.begin(); key != it->second.end();) {
        out[key->first] = key->second.front();
        key->second.pop_front();
        key = key->second.empty() ? it->second.erase(key) : std::next(key);
    }
    return true;
}

void tm_ws_note_user_action(tm_buff* core, tm_sig* signal, long long time_ms, const std::string& user) {
    if (core) core->user_actions.add(signal, user, time_ms);
}
