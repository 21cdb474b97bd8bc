// Helpers of the DNP3 master's tests, written from IEEE 1815 independently of
// the stack: link frames with their CRCs built and taken apart, a scripted
// outstation that answers the master's requests from a point list, and the
// engine's other side (a recording destination and availability probes) on
// the engine harness with a moved clock. Header-only; everything but the
// test bed also serves the fuzz harness.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnp3/qvtm_dnp3_master.h"
#include "qv/qv_log.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"
#include "tests/support/tm_test_support.h"

namespace dnp3_test {

typedef std::vector<uint8_t> bytes_t;

// Hex pairs, as the logs write them; kept here so that the fuzz harness,
// which links no test support library, can use this header.
inline std::string hex_of(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
// The octets of hex pairs; blanks are skipped, a lone digit is dropped.
inline bytes_t unhex(const std::string& text) {
    bytes_t out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// CRC-16/DNP: polynomial 0x3D65 processed bit-reversed (0xA6BC), initial 0,
// complemented, sent low octet first.
inline uint16_t crc(const uint8_t* p, size_t n) {
    uint16_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA6BC) : c >> 1;
    }
    return static_cast<uint16_t>(~c);
}

inline void put_crc(bytes_t& out, size_t from) {
    const uint16_t c = crc(out.data() + from, out.size() - from);
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
}

// 05 64 LEN CTRL DEST SRC CRC, then the data in blocks of 16 with a CRC each.
inline bytes_t link_frame(uint8_t ctrl, uint16_t dest, uint16_t src, const bytes_t& data = {}) {
    bytes_t f{0x05,
              0x64,
              static_cast<uint8_t>(5 + data.size()),
              ctrl,
              static_cast<uint8_t>(dest & 0xFF),
              static_cast<uint8_t>(dest >> 8),
              static_cast<uint8_t>(src & 0xFF),
              static_cast<uint8_t>(src >> 8)};
    put_crc(f, 0);
    for (size_t at = 0; at < data.size(); at += 16) {
        const size_t start = f.size();
        for (size_t i = at; i < data.size() && i < at + 16; ++i) f.push_back(data[i]);
        put_crc(f, start);
    }
    return f;
}

// One received link frame taken apart.
struct frame {
    bool ok = false;  // the layout and every CRC are good
    uint8_t ctrl = 0;
    uint16_t dest = 0;
    uint16_t src = 0;
    bytes_t data;     // user data without CRCs
    size_t size = 0;  // octets the frame took
    uint8_t function() const { return ctrl & 0x0F; }
    bool primary() const { return (ctrl & 0x40) != 0; }
    // The application fragment of a single-segment frame, as hex.
    std::string app() const { return data.size() > 1 ? hex_of(data.data() + 1, data.size() - 1) : ""; }
};

// The frame at the front of b (which must start with 05 64); ok false and
// size 0 while it is incomplete.
inline frame parse_frame(const uint8_t* b, size_t n) {
    frame f;
    if (n < 10 || b[0] != 0x05 || b[1] != 0x64) return f;
    const size_t data = b[2] >= 5 ? b[2] - 5u : 0;
    const size_t total = 10 + data + 2 * ((data + 15) / 16);
    if (n < total) return f;
    f.size = total;
    f.ctrl = b[3];
    f.dest = static_cast<uint16_t>(b[4] | b[5] << 8);
    f.src = static_cast<uint16_t>(b[6] | b[7] << 8);
    bool good = b[2] >= 5 && crc(b, 8) == (b[8] | b[9] << 8);
    for (size_t at = 10; at < total; at += 18) {
        const size_t len = std::min<size_t>(16, total - at - 2);
        good = good && crc(b + at, len) == (b[at + len] | b[at + len + 1] << 8);
        f.data.insert(f.data.end(), b + at, b + at + len);
    }
    f.ok = good;
    return f;
}

// Every frame of a byte run (what the engine sent in one step).
inline std::vector<frame> frames_of(const bytes_t& b) {
    std::vector<frame> out;
    size_t at = 0;
    while (at < b.size()) {
        const frame f = parse_frame(b.data() + at, b.size() - at);
        if (f.size == 0) break;
        out.push_back(f);
        at += f.size;
    }
    return out;
}

// The application fragments of the frames, as hex.
inline std::vector<std::string> apps_of(const bytes_t& b) {
    std::vector<std::string> out;
    for (const frame& f : frames_of(b)) out.push_back(f.app());
    return out;
}

// An outstation's fragment in one unconfirmed USER DATA frame to the master
// (transport FIR FIN, sequence tseq).
inline bytes_t from_station(uint16_t station, const std::string& app_hex, uint8_t tseq = 0,
                            uint16_t master = 1) {
    bytes_t data{static_cast<uint8_t>(0xC0 | (tseq & 0x3F))};
    const bytes_t app = unhex(app_hex);
    data.insert(data.end(), app.begin(), app.end());
    return link_frame(0x44, master, station, data);
}

// The application header of a response: FIR FIN (CON, UNS as asked), SEQ,
// function 81 (82 unsolicited), IIN low octet first.
inline std::string response_header(int seq, bool con = false, uint16_t iin = 0, bool unsolicited = false,
                                   bool fir = true, bool fin = true) {
    char text[32];
    const int ac =
        (fir ? 0x80 : 0) | (fin ? 0x40 : 0) | (con ? 0x20 : 0) | (unsolicited ? 0x10 : 0) | (seq & 15);
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X ", ac, unsolicited ? 0x82 : 0x81, iin & 0xFF,
                  iin >> 8);
    return text;
}

// The octets of a value, low first, as hex.
inline std::string le(uint64_t v, int octets) {
    std::string s;
    char b[4];
    for (int i = 0; i < octets; ++i) {
        std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned>(v >> (8 * i) & 0xFF));
        s += b;
    }
    return s;
}

// A scripted outstation: answers link services, and application requests
// from its point lists. Made and driven by the test's thread.
class station_sim {
public:
    explicit station_sim(uint16_t address, uint16_t master = 1) : address_(address), master_(master) {}

    // The objects of an integrity poll's answer (after the events) and the
    // event objects of the next poll's answer (then emptied), as hex.
    std::string class0;
    std::string events;
    // IIN of every response.
    uint16_t iin = 0;
    // The delay a delay measurement reports, ms (g52v2).
    int delay_ms = 0;
    // false: answers nothing at all (the line is silent).
    bool answering = true;
    // Status octet put into command echoes (0: the request's own).
    uint8_t echo_status = 0;
    // The application fragments received, as hex, and the link functions.
    std::vector<std::string> requests;
    std::vector<int> link_requests;

    // Bytes from the master (complete frames of this station); the frames
    // it answers with.
    bytes_t receive(const frame& f) {
        bytes_t out;
        if (!answering || f.dest != address_ || !f.ok || !f.primary()) return out;
        switch (f.function()) {
            case 9:  // REQUEST LINK STATUS
                link_requests.push_back(9);
                return link_frame(0x0B, master_, address_);
            case 0:  // RESET LINK STATES
                link_requests.push_back(0);
                return link_frame(0x00, master_, address_);
            case 4:  // UNCONFIRMED USER DATA
                break;
            default:
                return out;
        }
        if (f.data.size() < 3) return out;
        const std::string app = f.app();
        requests.push_back(app);
        const uint8_t seq = f.data[1] & 15;
        const uint8_t fn = f.data[2];
        const std::string objects = app.size() > 6 ? app.substr(6) : "";
        std::string answer;
        switch (fn) {
            case 1:  // READ
                answer = events;
                events.clear();
                if (objects.find("3C 01 06") != std::string::npos) answer += class0;
                break;
            case 2:  // WRITE
                break;
            case 3:
            case 4:
            case 5:
                answer = objects;
                if (echo_status && answer.size() >= 3) {
                    char s[4];
                    std::snprintf(s, sizeof s, "%02X", echo_status);
                    answer.replace(answer.size() - 2, 2, s);
                }
                break;
            case 23:  // DELAY MEASUREMENT
                answer = "34 02 07 01 " + le(static_cast<uint64_t>(delay_ms), 2);
                break;
            default:
                return out;
        }
        ++tseq_;
        return from_station(address_, response_header(seq, false, iin) + answer, tseq_, master_);
    }

private:
    uint16_t address_;
    uint16_t master_;
    uint8_t tseq_ = 0;
};

// The runtime side of an engine: every put_values call, the commands the
// test queues per station handler, the subscriptions.
struct destination : qvCODE::qvtm_dnp3_destination {
    struct value {
        uint16_t station;
        qvCODE::qvtm_dnp3_value v;
    };
    void put_values(uint16_t station, std::list<qvCODE::qvtm_dnp3_value>& list) override {
        ++calls;
        for (const auto& v : list) values.push_back({station, v});
    }
    void subscribe() override { ++subscribed; }
    void unsubscribe() override { ++unsubscribed; }
    bool get_commands(void* station, std::list<qvCODE::qvtm_dnp3_command>& commands) override {
        ++asked;
        std::list<qvCODE::qvtm_dnp3_command>& p = pending[station];
        commands.splice(commands.end(), p);
        return !commands.empty();
    }
    // The last value of the point, null when none came.
    const qvCODE::qvtm_dnp3_value* last(uint16_t station, int point_type, int index) const {
        for (auto it = values.rbegin(); it != values.rend(); ++it) {
            if (it->station == station && it->v.point_type == point_type && it->v.index == index)
                return &it->v;
        }
        return nullptr;
    }

    std::vector<value> values;
    int calls = 0;
    int asked = 0;
    int subscribed = 0;
    int unsubscribed = 0;
    std::map<void*, std::list<qvCODE::qvtm_dnp3_command>> pending;
};

// What an engine reported about an availability.
struct ok_probe : qvCODE::qvtm_OK {
    void set_ok(bool ok) override {
        reports.push_back(ok);
        state = ok;
    }
    bool is_ok() override { return state; }
    std::vector<bool> reports;
    bool state = false;
};

// One engine over stations served by scripted outstations, its own log in a
// temporary folder, on a moved clock and the engine harness (a TCP line with
// the port's 512-byte areas). Made and driven by the test's thread.
struct bed {
    // dnpper 0: every idle step may start the next transaction.
    explicit bed(std::vector<uint16_t> addresses = {10}, int dnpper = 0, int log_dd = 3) {
        log.open(dir.file("dnp.log").c_str(), 10000000, 0);
        cfg.address = 1;
        cfg.poll_period_ms = dnpper;
        cfg.integrity_period_ms = 3600000;
        cfg.response_timeout_ms = 1000;
        cfg.timeout_limit = 3;
        cfg.ok = &master_ok;
        cfg.log = &log;
        cfg.debug_level = 1;
        cfg.dump_mask = static_cast<uint8_t>(log_dd);
        cfg.destination = &dest;
        for (size_t i = 0; i < addresses.size(); ++i) {
            qvCODE::qvtm_dnp3_station s;
            s.address = addresses[i];
            s.debug_level = 1;
            s.ok = &station_ok[i];
            cfg.stations.push_back(s);
            sims.emplace_back(new station_sim(addresses[i]));
        }
    }
    ~bed() {
        line.reset();
        engine.reset();
    }
    bed(const bed&) = delete;
    bed& operator=(const bed&) = delete;

    void start() {
        engine.reset(new qvCODE::qvtm_dnp3_master(cfg));
        tm_test::engine_setup s;
        s.rule = tm_test::carrier_rule::tcp;
        s.clock = &clock;
        s.buffer_size = 512;
        line.reset(new tm_test::engine_harness(*engine, s));
    }
    // The handler (consumer key) of the station at position i.
    void* handler(size_t i) { return static_cast<void*>(static_cast<qvCODE::qvtm_OK*>(&station_ok[i])); }
    station_sim& sim(size_t i = 0) { return *sims[i]; }

    // One pass with the outstations' answers to the previous pass on the
    // line; what the engine sent in it.
    bytes_t step() {
        const bytes_t in = answers;
        answers.clear();
        return step_with(in);
    }
    // One pass with these bytes on the line (the answers held back).
    bytes_t step_with(const bytes_t& in) {
        sent = line->pass(in);
        for (const frame& f : frames_of(sent)) {
            for (auto& s : sims) {
                const bytes_t a = s->receive(f);
                answers.insert(answers.end(), a.begin(), a.end());
            }
        }
        return sent;
    }
    // Steps until the engine has sent a frame whose application fragment
    // contains part (at most limit steps); the fragment, "" when none.
    std::string until(const std::string& part, int limit = 200) {
        for (int i = 0; i < limit && !line->ended(); ++i) {
            step();
            for (const std::string& a : apps_of(sent)) {
                if (a.find(part) != std::string::npos) return a;
            }
        }
        return "";
    }
    // Steps until every station's link is up and its first integrity poll
    // answered: the outstations have each seen one READ.
    bool up(int limit = 400) {
        for (int i = 0; i < limit; ++i) {
            bool all = true;
            for (auto& s : sims) all = all && !s->requests.empty() && answers.empty();
            if (all) return true;
            step();
        }
        return false;
    }
    // Steps for ms of line time.
    void run_for(long long ms) {
        const long long end = line->elapsed_ms() + ms;
        for (int i = 0; i < 100000 && line->elapsed_ms() < end && !line->ended(); ++i) step();
    }
    std::string log_text() const { return tm_test::read_file(dir.file("dnp.log")); }

    tm_test::moved_clock clock;
    tm_test::temp_dir dir;
    qvCODE::qv_log log;
    destination dest;
    ok_probe master_ok;
    ok_probe station_ok[4];
    qvCODE::qvtm_dnp3_master_cfg cfg;
    std::vector<std::unique_ptr<station_sim>> sims;
    std::unique_ptr<qvCODE::qvtm_dnp3_master> engine;
    std::unique_ptr<tm_test::engine_harness> line;
    bytes_t answers;
    bytes_t sent;
};

}  // namespace dnp3_test
