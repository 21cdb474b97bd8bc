// What the tests of the main/reserve pair share: messages of the pair link
// written out by hand, a pair owner whose core, link and watch threads the
// test replaces, a server that counts restarts, and a clock setter that
// never touches the machine's clock (installed for the whole test program).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/i_restart.h"
#include "archive/tm_reserve.h"
#include "archive/tm_reserve_server.h"
#include "core/tm_buff.h"

namespace reserve_test {

// The times the engines asked the clock to be set to. No test of this
// program may move the machine's clock: the setter is replaced before main.
inline std::mutex clock_mutex;
inline std::vector<long long> clock_sets;
inline bool record_clock(long long ms) {
    std::lock_guard<std::mutex> l(clock_mutex);
    clock_sets.push_back(ms);
    return true;
}
inline const tm_reserve::clock_setter installed_setter = tm_reserve::set_clock_setter(record_clock);
inline std::vector<long long> take_clock_sets() {
    std::lock_guard<std::mutex> l(clock_mutex);
    std::vector<long long> out;
    out.swap(clock_sets);
    return out;
}

// One message of the pair link: "cmd" first, the keys in order, "sz" last.
inline std::string msg(const std::string& cmd,
                       const std::vector<std::pair<std::string, std::string>>& keys = {},
                       const std::string& body = "") {
    std::string m = "cmd=" + cmd + "\r\n";
    for (const auto& k : keys) m += k.first + "=" + k.second + "\r\n";
    return m + "sz=" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What a message's header says: its keys, and the body behind it.
struct parsed {
    std::map<std::string, std::string> keys;
    std::string body;
    bool ok = false;
};
inline parsed parse(const std::string& m) {
    parsed p;
    const size_t end = m.find("\r\n\r\n");
    if (end == std::string::npos) return p;
    size_t at = 0;
    while (at < end) {
        const size_t line = m.find("\r\n", at);
        const std::string kv = m.substr(at, line - at);
        const size_t eq = kv.find('=');
        p.keys[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        at = line + 2;
    }
    p.body = m.substr(end + 4);
    p.ok = p.keys.count("sz") && std::to_string(p.body.size()) == p.keys["sz"];
    return p;
}

// Counts the restarts the engines ask for.
class fake_restart : public i_restart {
public:
    int restart() override {
        ++restarts;
        return 0;
    }
    int request_exit() override { return 0; }
    int reserve_text(std::string&) override { return 1; }
    int reserve_mode() override { return mode; }
    int request_db_reset() override { return 1; }
    std::atomic<int> restarts{0};
    int mode = 0;
};

// A pair owner whose core only records how it was started and stopped
// ("work", "wait", "stop"), with no transport; its watch threads run unless
// threads is false.
class test_owner : public tm_reserve_server {
public:
    test_owner(tm_buff* core, qvCODE::qv_thread_registry* group, bool threads = true)
        : tm_reserve_server(core, group), threads_(threads) {}
    ~test_owner() override { stop(); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }
    bool running() {
        std::lock_guard<std::mutex> l(m_);
        return running_;
    }
    int links() { return links_; }
    const qvCODE::qv_tls_settings* tls() const { return tls_seen_; }

protected:
    bool core_running() override { return running(); }
    void core_start(bool wait) override {
        std::lock_guard<std::mutex> l(m_);
        running_ = true;
        calls_.push_back(wait ? "wait" : "work");
    }
    void core_stop() override {
        std::lock_guard<std::mutex> l(m_);
        if (!running_) return;
        running_ = false;
        calls_.push_back("stop");
    }
    void start_link(const qvCODE::qv_tcp_settings& link, bool) override {
        ++links_;
        tls_seen_ = link.tls;
    }
    bool start_watch(bool main) override { return threads_ ? tm_reserve_server::start_watch(main) : true; }

private:
    bool threads_;
    std::mutex m_;
    std::vector<std::string> calls_;
    bool running_ = false;
    std::atomic<int> links_{0};
    const qvCODE::qv_tls_settings* tls_seen_ = nullptr;
};

// The settings of a node of mode with the server and the time-out.
inline tm_reserve_settings settings(int mode, i_restart* server, int time_out_ms = 5000, bool loaded = true) {
    tm_reserve_settings s;
    s.mode = mode;
    s.server = server;
    s.time_out_ms = time_out_ms;
    s.config_loaded = loaded;
    s.address1 = "127.0.0.1";
    return s;
}

// Signals a (precision 2), b (precision 0), c (status), an object with the
// availability state "_okD", and an expression y = a * 2.
inline std::string conf_text() {
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\">"
           "<ref tp=\"sig\" a=\"1\" var=\"a\" sigtp=\"2\" sigpr=\"2\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"b\" sigtp=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"c\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"okD\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"y\" sigtp=\"2\" sigpr=\"1\"><exp>a * 2</exp></ref>"
           "</ref><ref tp=\"INPUT\" a=\"1\"><ref tp=\"testDev\" a=\"1\" var_ok=\"okD\"/></ref></REFs>";
}

}  // namespace reserve_test
