// The engine harness of the protocol tests: drives one protocol engine
// through the calling protocol of its carriers, pass by pass, without
// sockets, threads or waiting, and replays a dialogue written as the logs
// write traffic. Header-only, as the fuzz harnesses link no test support
// library; only replay needs it (tm_test::hex).
//
// A dialogue is a text of lines:
//   <== 11 03 00 6B 00 03 76 87      the next frame the engine sends, hex
//   --> 11 03 06 AE 41 56 52 43 40   bytes the peer sends now, one read
//   pause 300                        300 ms of silence on the line
//   # a comment                      (blank lines too)
// which is what a traffic dump writes, so an excerpt of a log replays as it
// is: a line's time and level tag ("24.03.01 12:00:00.000 | MES | ") are
// dropped, a log line that is no traffic is skipped, and so is an arrow line
// that is not hex (a text dump, an engine's decoded-answer line). The times
// of log lines are not replayed: where the peer's timing matters, a pause
// says so.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv/qv_buf.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_support.h"

namespace tm_test {

// The first place where an engine left its dialogue.
struct dialogue_result {
    int line = 0;          // 1-based line of the dialogue; 0: none, the engine followed it all
    std::string expected;  // hex of the frame the dialogue has there, "" for none
    std::string actual;    // hex of what the engine sent instead, "" for nothing
    int offset = -1;       // first byte that differs; -1 when no frame differs (a bad line)
    std::string what;      // the difference in words

    bool ok() const { return line == 0; }
    // One failure message: line, what, both frames and the offset.
    std::string text() const {
        if (ok()) return std::string();
        std::string s = "line " + std::to_string(line) + ": " + what;
        if (offset >= 0) {
            s += "\n  expected: " + (expected.empty() ? std::string("(nothing)") : expected);
            s += "\n  sent:     " + (actual.empty() ? std::string("(nothing)") : actual);
            s += "\n  first difference at byte " + std::to_string(offset);
        }
        return s;
    }
};

// Which carrier's rule for process results ends the link: 0 always ends it;
// -1 continues; -2 keeps the previous pass's result (-1 before the first);
// n > 0 continues, on a serial port for good, on a TCP connection it counts
// down over later -2 passes and ends at 0. none: the engine is one child of
// a port's container, where a 0 is the child's failure and the line stays
// open; nothing ends the link.
enum class carrier_rule { none, serial, tcp };

struct engine_setup {
    carrier_rule rule = carrier_rule::none;
    moved_clock* clock = nullptr;  // moved by waits and sleeps; null: time stands
    int buffer_size = 0;           // > 0: set_buffers with port areas of this size
    int baud = 0;                  // > 0: set_speed with the line speed
};

// Calls one engine as a carrier does. Each pass: when bytes are on the line
// the carrier reads at most in_free of them into in_buffer and calls
// process(n) (with in_free below 1 it sleeps wait_ms and calls process(0));
// otherwise it waits wait_ms (at least 1 ms) in vain and calls process(0).
// Then it sends out_size bytes of out_buffer when positive and calls
// out_consumed. Waits and sleeps take no real time: they move the test's
// moved clock, or with none only the harness's own count (for engines that
// read no clock).
// Bytes that did not fit stay on the line for the next passes.
//
// Made and called by the test's thread. The engine is the caller's, and
// may be deleted before the harness (which then must not pass again).
class engine_harness {
public:
    // Does what a port does before its carrier sees the engine: set_speed,
    // then set_buffers (both only as setup asks).
    explicit engine_harness(qvCODE::qv_buf_parser& engine, const engine_setup& s = engine_setup())
        : e_(engine), s_(s) {
        if (s_.baud > 0) e_.set_speed(s_.baud);
        if (s_.buffer_size > 0) {
            in_.resize(static_cast<size_t>(s_.buffer_size));
            out_.resize(static_cast<size_t>(s_.buffer_size));
            e_.set_buffers(in_.data(), s_.buffer_size, out_.data(), s_.buffer_size);
        }
    }
    engine_harness(const engine_harness&) = delete;
    engine_harness& operator=(const engine_harness&) = delete;

    // Puts the bytes on the line (none: the line stays silent) and makes one
    // pass; returns what the engine sent in it, empty for nothing. After the
    // link ended nothing is called and nothing sent.
    std::vector<uint8_t> pass(const std::vector<uint8_t>& bytes = {}) {
        line_.insert(line_.end(), bytes.begin(), bytes.end());
        if (ended_) return {};
        const int wait = std::max(e_.wait_ms(), 1);
        int n = 0;
        if (line_.empty()) {
            advance(std::max<long long>(wait - waited_, 0));
        } else if (e_.in_free() < 1) {
            advance(wait);
        } else {
            n = std::min<int>(static_cast<int>(line_.size()), e_.in_free());
            std::copy(line_.begin(), line_.begin() + n, e_.in_buffer());
            line_.erase(line_.begin(), line_.begin() + n);
        }
        waited_ = 0;
        result_ = e_.process(n);
        std::vector<uint8_t> sent;
        if (e_.out_size() > 0) {
            sent.assign(e_.out_buffer(), e_.out_buffer() + e_.out_size());
            e_.out_consumed();
        }
        follow_rule();
        return sent;
    }
    std::vector<uint8_t> pass(const std::string& text) {
        return pass(std::vector<uint8_t>(text.begin(), text.end()));
    }
    // Passes until the engine sends something, at most limit of them;
    // empty when it sent nothing.
    std::vector<uint8_t> until_sent(int limit = 10) {
        for (int i = 0; i < limit && !ended_; ++i) {
            std::vector<uint8_t> sent = pass();
            if (!sent.empty()) return sent;
        }
        return {};
    }
    // ms of time on the line: the passes the carrier makes in it (reading
    // bytes still on the line at once); a wait still running at the end is
    // cut there, so that bytes put on the line next arrive within it, as a
    // peer's answer interrupts the carrier's wait. Returns the frames sent
    // meanwhile.
    std::vector<std::vector<uint8_t>> wait(long long ms) {
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < k_pass_limit && ms > 0 && !ended_; ++i) {
            long long left = 0;
            if (line_.empty()) left = std::max<long long>(std::max(e_.wait_ms(), 1) - waited_, 0);
            if (left > ms) {
                advance(ms);
                waited_ += ms;
                break;
            }
            ms -= left;
            std::vector<uint8_t> sent = pass();
            if (!sent.empty()) frames.push_back(std::move(sent));
        }
        return frames;
    }
    // The link ends from outside (the peer closed, the carrier stops):
    // on_close once, as the carrier calls it; nothing when it has ended.
    void close() {
        if (ended_) return;
        ended_ = true;
        e_.on_close();
    }

    // The last process result, as the engine returned it.
    int result() const { return result_; }
    // The rule ended the link (on_close was called) or close did.
    bool ended() const { return ended_; }
    // Bytes on the line that the engine has not read yet.
    size_t unread() const { return line_.size(); }
    // Time the passes have taken so far, ms (the clock moved as much).
    long long elapsed_ms() const { return elapsed_ms_; }

    // Replays a dialogue (see the top of this file) from the engine's
    // present state: each frame the engine sends must be the next "<=="
    // line; before a "<==" line that it has not sent yet, and during a
    // pause, the line is silent for as many passes as it takes. Stops at the
    // first difference: a frame that differs, one the engine did not send
    // within an hour of line time or 100000 passes, one it sent where the
    // dialogue has none (before a "-->" line or after the last line, which
    // counts as the line after it), the link ending early, or a line that is
    // none of the above (then nothing is replayed).
    dialogue_result replay(const std::string& dialogue) {
        std::vector<step> steps;
        dialogue_result r = parse(dialogue, steps);
        if (!r.ok()) return r;
        std::deque<std::vector<uint8_t>> sent;  // sent, not yet matched
        auto one_pass = [&](const std::vector<uint8_t>& bytes) {
            std::vector<uint8_t> s = pass(bytes);
            if (!s.empty()) sent.push_back(std::move(s));
        };
        for (const step& st : steps) {
            if (st.kind == step::received) {
                if (!sent.empty())
                    return differs(st.line, {}, sent.front(), "sent before this received frame");
                if (ended_) return ends(st.line);
                one_pass(st.bytes);
                // The carrier goes on reading while bytes are waiting.
                for (int i = 0; i < k_pass_limit && !line_.empty() && !ended_; ++i) one_pass({});
                if (!line_.empty()) return ends(st.line);
            } else if (st.kind == step::pause) {
                for (std::vector<uint8_t>& f : wait(st.ms)) sent.push_back(std::move(f));
            } else {
                const long long start = elapsed_ms_;
                for (int i = 0; i < k_pass_limit && sent.empty() && !ended_; ++i) {
                    if (elapsed_ms_ - start > k_silence_limit_ms) break;
                    one_pass({});
                }
                if (sent.empty())
                    return differs(st.line, st.bytes, {},
                                   ended_ ? "the link ended" : "the engine sent nothing");
                if (sent.front() != st.bytes)
                    return differs(st.line, st.bytes, sent.front(), "the frame differs");
                sent.pop_front();
            }
        }
        if (!sent.empty()) {
            int after = static_cast<int>(std::count(dialogue.begin(), dialogue.end(), '\n')) + 1;
            if (!dialogue.empty() && dialogue.back() != '\n') ++after;
            return differs(after, {}, sent.front(), "sent after the end of the dialogue");
        }
        return dialogue_result();
    }
    // The same with the dialogue read from a file; a difference at line 1
    // when the file cannot be read.
    dialogue_result replay_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            dialogue_result r;
            r.line = 1;
            r.what = "cannot read " + path;
            return r;
        }
        std::ostringstream text;
        text << in.rdbuf();
        return replay(text.str());
    }

private:
    static constexpr int k_pass_limit = 100000;
    static constexpr long long k_silence_limit_ms = 3600LL * 1000;

    struct step {
        enum kind_t { sent, received, pause } kind;
        int line;
        std::vector<uint8_t> bytes;
        long long ms = 0;
    };

    void advance(long long ms) {
        elapsed_ms_ += ms;
        if (s_.clock) s_.clock->advance_ms(ms);
    }

    // The carriers' own rule; none leaves the link open.
    void follow_rule() {
        if (s_.rule != carrier_rule::none && !rule_.take(result_)) close();
    }

    static dialogue_result differs(int line, const std::vector<uint8_t>& expected,
                                   const std::vector<uint8_t>& actual, const char* what) {
        dialogue_result r;
        r.line = line;
        r.expected = hex(expected);
        r.actual = hex(actual);
        size_t at = 0;
        while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
        r.offset = static_cast<int>(at);
        r.what = what;
        return r;
    }
    dialogue_result ends(int line) const {
        dialogue_result r;
        r.line = line;
        r.what = ended_ ? "the link ended before this received frame" : "the engine reads no more input";
        return r;
    }
    static dialogue_result bad_line(int line, const std::string& what) {
        dialogue_result r;
        r.line = line;
        r.what = what;
        return r;
    }

    // Hex bytes as dumps write them: pairs of digits, one blank apart.
    // 1: all of them are; 0: not even the first (a text line); -1: broken.
    static int hex_frame(const std::string& body, std::vector<uint8_t>& bytes) {
        std::istringstream words(body);
        std::string w;
        bool first = true;
        bytes.clear();
        while (words >> w) {
            const bool pair = w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
                              std::isxdigit(static_cast<unsigned char>(w[1]));
            if (!pair) return first ? 0 : -1;
            bytes.push_back(static_cast<uint8_t>(std::stoi(w, nullptr, 16)));
            first = false;
        }
        return first ? 0 : 1;
    }

    // Length of a log line's time and level tag: "yy.mm.dd HH:MM:SS.mmm"
    // and " | MES | "; 0 when the line has none.
    static size_t log_prefix(const std::string& s) {
        static const char shape[] = "99.99.99 99:99:99.999 |";
        const size_t n = sizeof shape - 1;
        if (s.size() < n + 7) return 0;
        for (size_t i = 0; i < n; ++i) {
            const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
            if (shape[i] == '9' ? !digit : s[i] != shape[i]) return 0;
        }
        return s.compare(n + 5, 2, "| ") == 0 ? n + 7 : 0;
    }

    static dialogue_result parse(const std::string& text, std::vector<step>& steps) {
        std::istringstream lines(text);
        std::string raw;
        for (int number = 1; std::getline(lines, raw); ++number) {
            if (!raw.empty() && raw.back() == '\r') raw.pop_back();
            std::string s = raw.substr(std::min(raw.find_first_not_of(" \t"), raw.size()));
            const size_t prefix = log_prefix(s);
            const bool logged = prefix > 0;
            s.erase(0, prefix);
            if (s.empty() || (!logged && s[0] == '#')) continue;
            const bool out = s.compare(0, 3, "<==") == 0;
            if (out || s.compare(0, 3, "-->") == 0) {
                step st{out ? step::sent : step::received, number, {}};
                const int kind = hex_frame(s.substr(3), st.bytes);
                if (kind < 0) return bad_line(number, "not hex bytes: " + raw);
                if (kind > 0) steps.push_back(std::move(st));
                continue;
            }
            if (logged) continue;
            std::istringstream words(s);
            std::string word, rest;
            long long ms = -1;
            if (words >> word >> ms && word == "pause" && ms >= 0 && !(words >> rest)) {
                steps.push_back(step{step::pause, number, {}, ms});
                continue;
            }
            return bad_line(number, "not a dialogue line: " + raw);
        }
        return dialogue_result();
    }

    qvCODE::qv_buf_parser& e_;
    engine_setup s_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> line_;  // on the line, not read yet
    long long waited_ = 0;       // of the wait under way, cut short by wait()
    long long elapsed_ms_ = 0;
    int result_ = 0;
    qvCODE::qv_carrier_rule rule_{s_.rule == carrier_rule::tcp ? qvCODE::qv_carrier_rule::tcp
                                                               : qvCODE::qv_carrier_rule::serial};
    bool ended_ = false;
};

}  // namespace tm_test
