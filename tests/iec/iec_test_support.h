// Helpers of the IEC 60870-5 engine tests and fuzz harnesses: an input and an
// output that record what an engine reports and hand it what the test
// queued, an ASDU engine that exposes its traffic filter, and the parameter
// blocks of the usual IEC 104 set-up.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "app/tm_ref.h"
#include "iec/qvtm_asdu.h"
#include "qv/qv_log.h"
#include "tests/support/tm_test_support.h"

namespace iec_test {

// One on_values call.
struct values_call {
    int kind;
    uint16_t ca;
    std::list<qvCODE::t_iec_value> values;
};

struct fake_input : qvCODE::qvtm_iec_in {
    std::vector<values_call> calls;
    std::list<qvCODE::t_iec_command> commands;  // handed out by next_command
    int polls = 0;
    int acquired = 0;
    int released = 0;
    int lost = 0;

    void on_values(int kind, uint16_t ca, std::list<qvCODE::t_iec_value>& values) override {
        calls.push_back({kind, ca, values});
    }
    bool acquire() override {
        ++acquired;
        return true;
    }
    void release() override { ++released; }
    bool next_command(qvCODE::t_iec_command& c) override {
        ++polls;
        if (commands.empty()) return false;
        c = commands.front();
        commands.pop_front();
        return true;
    }
    void link_lost() override { ++lost; }
};

// One received command as the output saw it.
struct command_call {
    bool select;
    uint16_t ca;
    qvCODE::t_iec_value value;
    uint8_t kind;
};

struct fake_output : qvCODE::qvtm_iec_out {
    // The next spontaneous batch; moved into the record at take_spontaneous.
    std::map<uint16_t, qvCODE::t_iec_out_data::t_entry> spontaneous;
    // What interrogate gives per common address (all groups).
    std::map<uint16_t, std::vector<qvCODE::t_iec_value>> current;
    uint8_t current_kind = 1;
    std::vector<std::pair<uint16_t, int>> interrogations;  // (address, cause)
    int take_calls = 0;
    uint8_t last_limits[8] = {};
    uint16_t last_sent = 0, last_confirmed = 0;
    std::vector<command_call> commands;
    int command_result = 7;
    bool clock_result = true;
    std::vector<long long> clocks;
    std::vector<std::pair<std::string, bool>> active;
    int opened = 0;
    int closed = 0;
    int initial_active = 0;

    void interrogate(uint16_t ca, tm_asdu_out*, qvCODE::t_iec_out_data& data) override {
        interrogations.emplace_back(ca, data.cause);
        auto it = current.find(ca);
        if (it == current.end()) return;
        const uint8_t kind = data.kind_filter ? data.kind_filter : current_kind;
        qvCODE::t_iec_out_data::t_group& g = data.add_group(ca, kind, data.cause, 0, 0);
        for (const auto& v : it->second) g.values.push_back(v);
        g.count = static_cast<int>(g.values.size());
    }
    void take_spontaneous(qvCODE::t_iec_out_data& data) override {
        ++take_calls;
        std::memcpy(last_limits, data.max_objects, sizeof last_limits);
        last_sent = data.sent;
        last_confirmed = data.confirmed;
        if (!data.empty() || spontaneous.empty()) return;
        data.entries.swap(spontaneous);
        data.count = static_cast<int>(data.entries.size());
        spontaneous.clear();
    }
    bool client_open(const std::string&) override {
        ++opened;
        return true;
    }
    void client_close(const std::string&) override { ++closed; }
    int command_select(const std::string&, uint16_t ca, qvCODE::t_iec_value& c, uint8_t kind) override {
        commands.push_back({true, ca, c, kind});
        return command_result;
    }
    int command_execute(const std::string&, uint16_t ca, qvCODE::t_iec_value& c, uint8_t kind) override {
        commands.push_back({false, ca, c, kind});
        return command_result;
    }
    bool set_clock(long long ms) override {
        clocks.push_back(ms);
        return clock_result;
    }
    void client_active(const std::string& client, bool on) override { active.emplace_back(client, on); }
    void set_initial_active(int a) override { initial_active = a; }
    bool any_active() override { return !active.empty() && active.back().second; }

    // A spontaneous group of one kind for the next take.
    qvCODE::t_iec_out_data::t_group& add(uint16_t ca, uint8_t kind, const std::vector<qvCODE::t_iec_value>& v,
                                         uint8_t with_time = 0, uint8_t sq = 0, uint16_t cause = 3) {
        qvCODE::t_iec_out_data::t_entry& e = spontaneous[ca];
        const int key = e.group_map.empty() ? 0 : e.group_map.rbegin()->first + 1;
        qvCODE::t_iec_out_data::t_group& g = e.group_map[key];
        e.groups = static_cast<int>(e.group_map.size());
        g.kind = kind;
        g.cause = cause;
        g.with_time = with_time;
        g.sq = sq;
        for (const auto& x : v) g.values.push_back(x);
        g.count = static_cast<int>(g.values.size());
        return g;
    }
};

inline qvCODE::t_iec_value value(int addr, double v, uint32_t flags = 0, long long time = 0) {
    qvCODE::t_iec_value x;
    x.addr = addr;
    x.v = muDS{v, flags, time};
    return x;
}

// The IEC 104 companion standard's usual lengths: common address 2, cause 2,
// object address 3.
inline qvCODE::qvtm_ASDU_par par104(qvCODE::qv_log* log = nullptr) {
    qvCODE::qvtm_ASDU_par p;
    p.ca_len = 2;
    p.cause_len = 2;
    p.addr_len = 3;
    p.log = log;
    p.client = "127.0.0.1";
    return p;
}

// The disturbance object of an IEC 60870-5-103 link, whose presence selects
// that profile; its configuration is the test's (none by default).
struct fake_dis : qvCODE::qvtm_ASDU_par::i_iec103_dis {
    const qvCODE::t_dis* dis = nullptr;
    std::string dir = "/nonexistent/";
    int cleans = 0;
    std::string folder() override { return dir; }
    bool clean() override {
        ++cleans;
        return true;
    }
    const qvCODE::t_dis* config() override { return dis; }
};

// The lengths of IEC 60870-5-103 (common address and cause one octet, FUN
// and INF), the disturbance object, and common address 1 polled after its
// identification.
inline qvCODE::qvtm_ASDU_par par103(fake_dis& dis, qvCODE::qvtm_iec_in* input,
                                    qvCODE::qv_log* log = nullptr) {
    qvCODE::qvtm_ASDU_par p;
    p.ca_len = 1;
    p.cause_len = 1;
    p.addr_len = 2;
    p.log = log;
    p.dis = &dis;
    p.input = input;
    p.in[1].ca = 1;
    p.in[1].in_70 = 1;
    return p;
}

// A general command of IEC 60870-5-103 to common address 1: a double
// command at the packed address of FUN and INF.
inline qvCODE::t_iec_command command103(int fun, int inf, double value) {
    qvCODE::t_iec_command c;
    c.kind = 2;
    c.ca = 1;
    c.addr = fun << 16 | inf << 8 | 0xff;
    c.value = value;
    return c;
}

// The ASDU engine with its traffic filter in reach: receive and send trace
// their line like the IEC 104 engine's I-format frames.
class test_asdu : public qvCODE::qvtm_ASDU {
public:
    explicit test_asdu(const qvCODE::qvtm_ASDU_par& p, int header = 6)
        : qvtm_ASDU(header, p, 0x3F), header_(header) {}

    // Decodes the ASDU of the hex text (placed at offset 0); the trace line.
    std::string receive(const std::string& hex_text) { return receive(tm_test::bytes(hex_text)); }
    std::string receive(const std::vector<uint8_t>& b) {
        if (!b.empty()) std::memcpy(in_, b.data(), b.size() < k_in_size ? b.size() : k_in_size);
        trace_.set_kind(0x20);
        trace_.begin_line(1);
        receive_asdu(0, static_cast<int>(b.size()) - 1);
        return take_line();
    }
    // The hex of the ASDU an encoder wrote up to end (empty for 0).
    std::string sent(int end) const {
        if (end <= header_) return end == 0 ? "" : "?";
        return tm_test::hex(out_ + header_, static_cast<size_t>(end - header_));
    }
    std::vector<uint8_t> sent_bytes(int end) const {
        if (end <= header_) return {};
        return std::vector<uint8_t>(out_ + header_, out_ + end);
    }
    // Starts the trace of a sent ASDU; the encoders append to it.
    void begin_send() {
        trace_.set_kind(0x20);
        trace_.begin_line(0);
    }
    std::string take_line() {
        std::string l = trace_.line();
        trace_flush();
        return l;
    }

private:
    int header_;
};

// The engine of the IEC 60870-5-103 profile as the FT1.2 engine uses it: its
// link reset runs INIT. Its file writer fails, with ENOSPC, for the paths
// that hold fail_part.
class test_asdu103 : public test_asdu {
public:
    explicit test_asdu103(const qvCODE::qvtm_ASDU_par& p) : test_asdu(p) {}
    void asdu_hook() override {
        ++resets;
        init();
    }
    bool clock_marked() { return take_clock_mark(); }

    int resets = 0;
    std::string fail_part;

protected:
    bool save_file(const std::string& path, const std::string& text) override {
        if (!fail_part.empty() && path.find(fail_part) != std::string::npos) {
            errno = ENOSPC;
            return false;
        }
        return qvtm_ASDU::save_file(path, text);
    }
};

// A channel that records its link reports (written by whoever calls, read
// after that thread ended).
struct fake_canal : i_canal {
    std::vector<bool> links;
    void start(qvCODE::qv_buf_parser_factory*) override {}
    void stop() override {}
    void set_link(bool up) override { links.push_back(up); }
    int get_int() override { return 0; }
};

// Availability reports in order.
struct fake_ok : qvCODE::qvtm_OK {
    std::vector<bool> reports;
    void set_ok(bool ok) override { reports.push_back(ok); }
    bool is_ok() override { return !reports.empty() && reports.back(); }
};

// The log of the fuzz harnesses: every line is built, none is kept.
inline qvCODE::qv_log& null_log() {
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    return log;
}

// The input and output of the fuzz harnesses: address 1 is polled
// (interrogations as soon as due) and served (two current values), and a
// clock synchronisation may set the clock.
struct fuzz_objects {
    fake_input in;
    fake_output out;
    fake_ok ok;

    fuzz_objects() { out.current[1] = {value(10, 1), value(11, 0, 0x80)}; }
    void attach(qvCODE::qvtm_ASDU_par& p) {
        p.input = &in;
        p.in[1].ca = 1;
        p.in[1].t100 = 0;
        p.in[1].t101 = 0;
        p.output = &out;
        p.out[1].ca = 1;
        p.dtget = 1;
    }
};

// An I-format frame around an ASDU, written apart from the engine.
inline std::string i_frame(uint16_t ns, uint16_t nr, const std::string& asdu_hex) {
    const std::vector<uint8_t> a = tm_test::bytes(asdu_hex);
    std::vector<uint8_t> f = {0x68,
                              static_cast<uint8_t>(a.size() + 4),
                              static_cast<uint8_t>(ns & 0xFF),
                              static_cast<uint8_t>(ns >> 8),
                              static_cast<uint8_t>(nr & 0xFF),
                              static_cast<uint8_t>(nr >> 8)};
    f.insert(f.end(), a.begin(), a.end());
    return tm_test::hex(f);
}

// "type/cause/common address" of an ASDU with 2-octet cause and address, or
// of the ASDU inside an I-format frame.
inline std::string summary(const std::vector<uint8_t>& a, bool framed = false) {
    const size_t o = framed ? 6 : 0;
    if (a.size() < o + 6) return a.empty() ? "" : "?";
    return std::to_string(a[o]) + "/" + std::to_string(a[o + 2]) + "/" +
           std::to_string(a[o + 4] | a[o + 5] << 8);
}

}  // namespace iec_test
