// The messages of a web client's "tm_data" connection after its opening
// message: tm_ws_data_handler, one step of the connection, takes the
// signals' news from the runtime core, reads what the client sent
// (readiness, acknowledgements, subscriptions, manual values and commands)
// and, once the client is ready, sends one data message: a JSON array of
// items (acknowledgements, file changes, pair codes, values, date and time,
// raw data). Also the notice queue through which the configuration commands
// tell every data connection that a file changed, and the runtime core's
// record of which user set a value.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "muParser/tm_muds.h"
#include "qv/qv_json.h"

class tm_buff;
class tm_sig;
class tm_ws;
class tm_ws_protocol_DATA;

// The quality letters of a value, bit 0 first: "v" aOV, "p" aUNC, "c" aCALC,
// "d" aUSE, "h" aHAND, "n" aREPL, "o" aOLD, "f" aBAD, "r" every update
// reported, "b" aBLOCK, "s" bit 10.
extern const char* const tm_ws_flag_letters[11];
// "%.0f" to "%.9f", by a measurement's precision.
extern const char* const tm_ws_decimal_formats[10];

// The flag bits of every letter of tm_ws_flag_letters that occurs in text.
uint32_t tm_ws_flag_bits(const std::string& text);

// One value waiting in a connection's cache: the latest value, whose it is
// (a tm_sig, or a tm_ok_state for kind 1) and the news kind it entered with
// (kind bit 2: the signal is to be described).
struct tm_ws_cache_entry {
    muDS value;
    void* source = nullptr;
    int kind = 0;
};

// Appends the value item of an entry: ["name",value], then the quality
// letters as a text (or 0 when there are none and the entry is to be
// described), then for a described signal its description object. buffer
// is scratch space for the number.
void tm_ws_append_value_item(std::string& out, const std::string& name, const tm_ws_cache_entry& entry,
                             char (&buffer)[50]);
// Appends text as a JSON string, quotes included: qv_JsonEscape, and the
// other control characters as \u00XX, so that no text breaks the message.
void tm_ws_append_json_string(std::string& out, const std::string& text);

// One element of a "vls" array: its three parts as texts, empty when
// missing.
struct tm_ws_set_element {
    std::string name;
    std::string value;
    std::string flags;
};

// What the client's objects ask, as tm_ws_parse_data_input hands it on, in
// the order of the members.
class i_ws_data_requests {
public:
    // "OK": the client is ready for the next message.
    virtual void ready() = 0;
    // One text of a "cvit" array.
    virtual void acknowledge(const std::string& text) = 0;
    // The names of one "VRs" array.
    virtual void subscribe(const std::set<std::string>& names) = 0;
    // One "vls" array of a "set" object: the "cmd" letters read before it
    // and its elements, with the time (ms) taken when the array began.
    virtual void set_values(const std::string& cmd, const std::vector<tm_ws_set_element>& elements,
                            long long time_ms) = 0;
    // The "set" object ended.
    virtual void set_end() = 0;

protected:
    ~i_ws_data_requests() = default;
};

// Objects parsed per step at most; the rest waits for the next step.
constexpr int tm_ws_objects_per_step = 50;
// A client's unfinished object is kept up to this size; beyond, it counts
// as a JSON error.
constexpr size_t tm_ws_data_input_limit = 4 * 1024 * 1024;

// The result of one pass over a data connection's input.
enum class tm_ws_parse_result {
    done,   // nothing complete is left (an unfinished object may wait)
    more,   // tm_ws_objects_per_step objects were parsed, complete ones wait
    error,  // a JSON error; error holds the reader's message
};

// Parses the complete JSON objects at the front of input, at most
// tm_ws_objects_per_step, hands their members on to requests and erases
// them; an object still unfinished at the end stays for the next pass,
// text that is no object is dropped. json is the connection's reader
// (names cut at 50 bytes, values at 1024). On an error what was handed on
// stays handed on and input is left as it was, for the caller's log.
// Reads the clock (qv_NowMs) for each "vls".
tm_ws_parse_result tm_ws_parse_data_input(std::string& input, qvCODE::qv_json_read& json,
                                          i_ws_data_requests& requests, std::string& error);

// No pair code: outside the range of a signed byte.
constexpr int tm_ws_no_code = 0x100;

// The data state of a "tm_data" connection. Part of tm_ws_protocol_DATA and
// used only by its worker.
struct tm_ws_data_state {
    tm_ws_data_state();

    // What the client sent and was not parsed yet.
    std::string input;
    // Set while input holds text that a pass has not looked at, or complete
    // objects that the last pass left.
    bool parse_due = false;
    std::map<std::string, tm_ws_cache_entry> cache;
    // Where the next walk over the cache begins; empty: at its first entry.
    std::string resume;
    // The client's "OK" came: the next message may go.
    int send = 0;
    // The version of the user's acknowledgements last sent.
    int ack_version = 0;
    // The pair codes (signed bytes) last sent; at first none, so that the
    // first message carries both whatever they are.
    int pair_state = tm_ws_no_code;
    int pair_run = tm_ws_no_code;
    // The day start and the second last sent (ms).
    long long day = 0;
    long long second = 0;
    // The names of "VRs"; empty: every signal.
    std::set<std::string> filter;
    qvCODE::qv_json_read json;
    // The message being built.
    std::string message;
    char number[50];
};

// One step of a data connection past its opening message (on its worker):
// the news into the cache, the client's input parsed (the session checked
// first: an ended one sets status -1), and one message when the client is
// ready.
void tm_ws_data_handler(tm_ws_protocol_DATA& connection);

// The notice queue of the web server (its notice lock). A connection enters
// with no notices (an entry it had is emptied).
void tm_ws_register_data_connection(tm_ws* ws, tm_ws_protocol_DATA* connection);
// A configuration file changed: the runtime core is told (tm_buff::file_changed),
// then value joins the notices of key of every registered connection. Keys:
// "(USR)", "(SCH)", "(MAP)", "(CFG)".
void tm_ws_post_file_change(tm_ws* ws, const std::string& key, const std::string& value);
// Moves the oldest notice of every key of the connection into out (key ->
// value); false when it had none.
bool tm_ws_take_file_changes(tm_ws* ws, tm_ws_protocol_DATA* connection,
                             std::map<std::string, std::string>& out);

// The user set the signal's value of time_ms: the core's pending user records
// get it, for the status archive's row.
void tm_ws_note_user_action(tm_buff* core, tm_sig* signal, long long time_ms, const std::string& user);
