// Any bytes as a "tm_send" message after the session's '*': the framing
// decides once and for good (a longer text gives the same decision), never
// points past the text, and holds no more than its bounds while it waits;
// a connection fed the bytes in three frames follows that decision. Words
// whose commands reach files, programs or the server are left to their own
// tests.
#include <cstdint>
#include <string>

#include "tests/support/tm_fuzz.h"
#include "web/tm_ws_handlers.h"
#include "web/tm_ws_send.h"

using tm_fuzz::require;

namespace {

bool same(const tm_ws_send_frame& a, const tm_ws_send_frame& b) {
    return a.word == b.word && a.length == b.length && a.payload == b.payload;
}

bool has_command(const std::string& word) {
    for (const char* w : {"send", "log", "test", "apply", "backupdb", "file"})
        if (word == w) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    tm_ws_send_frame whole;
    const tm_ws_send_state final_state = tm_ws_send_parse(text, 0, whole);
    if (final_state != tm_ws_send_state::wait && final_state != tm_ws_send_state::bad) {
        require(whole.payload <= text.size());
        require(whole.length >= 0);
        require(whole.word.size() <= tm_ws_send_word_limit);
        require(text.compare(0, whole.word.size() + 1, whole.word + "$") == 0);
    }
    if (final_state == tm_ws_send_state::complete) {
        require(whole.word != "file" && whole.length <= tm_ws_send_payload_limit);
        require(whole.payload + static_cast<size_t>(whole.length) <= text.size());
    }
    if (final_state == tm_ws_send_state::upload) {
        require(whole.word == "file");
        require(text.find('#', whole.payload) - whole.payload <= tm_ws_send_name_limit);
    }
    if (final_state == tm_ws_send_state::wait) {
        require(text.size() <= tm_ws_send_word_limit + 1 + tm_ws_send_digits_limit + 1 +
                                   static_cast<size_t>(tm_ws_send_payload_limit));
        if (text.find('$') == std::string::npos) require(text.size() <= tm_ws_send_word_limit);
    }
    for (size_t n = 0; n < size; ++n) {
        tm_ws_send_frame part;
        const tm_ws_send_state state = tm_ws_send_parse(text.substr(0, n), 0, part);
        if (state == tm_ws_send_state::wait) continue;
        require(state == final_state);
        if (state != tm_ws_send_state::bad) require(same(part, whole));
    }

    if (final_state == tm_ws_send_state::upload) return 0;
    if (final_state == tm_ws_send_state::complete && has_command(whole.word)) return 0;
    tm_ws_protocol_SEND c(nullptr, "fuzz :");
    c.user = "fuzz";
    for (size_t begin = 0, part = 0; part < 3; ++part) {
        const size_t end = part == 2 ? size : size * (part + 1) / 3;
        c.received(text.data() + begin, end - begin);
        c.step();
        begin = end;
    }
    tm_rlock l(&c.mutex);
    require((c.status == 0) == (final_state == tm_ws_send_state::wait));
    if (final_state == tm_ws_send_state::complete)
        require(c.output.text == "ERR - not supported " + whole.word);
    if (final_state != tm_ws_send_state::complete) require(c.output.text.empty());
    return 0;
}
