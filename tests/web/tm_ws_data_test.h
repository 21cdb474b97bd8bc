// Test environment of the data sub-protocols' connections: a runtime core
// loaded from a small configuration whose archives are fakes that note what
// they are asked and answer what the test scripts, a web server object that
// is never started (its notice queue and core are what the connections
// use), users with one right each, and helpers that drive CALC and NEWS by
// hand and cut a data message into its items.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tm_archive.h"
#include "core/tm_buff.h"
#include "tests/core/tm_core_test.h"
#include "tests/web/tm_web_test.h"
#include "tests/web/tm_ws_items.h"
#include "web/tm_login.h"
#include "web/tm_users.h"
#include "web/tm_ws.h"
#include "web/tm_ws_handlers.h"

namespace tm_web_test {

// An archive that keeps nothing and answers the web queries as scripted.
// The test's thread alone calls it (no core thread runs); the lock is for
// the destructors that run on it too.
class fake_web_archive : public i_archive, public i_archive_query {
public:
    void start(qvCODE::qv_cfg&) override { stopped_ = false; }
    bool is_stopped() override { return stopped_; }
    void request_stop() override { stopped_ = true; }
    void set_disk_free_signal(tm_sig*) override {}
    void set_state_signal(tm_sig*) override {}
    void set_db_size_signal(tm_sig*) override {}
    void push(tm_upd_list&) override {}
    bool value_at_or_before(tm_sig*, long long, muDS&) override { return false; }
    bool value_at_or_after(tm_sig*, long long, muDS&) override { return false; }
    int query_series(tm_archive_query&) override { return 0; }
    long long cleanup_stamp() override { return 0; }
    i_archive_query* query() override { return this; }
    i_archive_files* files() override { return nullptr; }

    bool last_acks_json(const std::string& user, std::string& text) override {
        std::lock_guard<std::mutex> l(lock_);
        text = "[[\"cvitALL\"," + std::to_string(++acks_built) + "]]";
        calls.push_back("acks " + user);
        return true;
    }
    int query_events(const void*, const std::string& request, std::string& out) override {
        std::lock_guard<std::mutex> l(lock_);
        calls.push_back("events " + request);
        out = events;
        has_entry = events_ok;
        return events_ok ? 1 : 0;
    }
    int write_ack(const std::string& name, const std::string& user) override {
        std::lock_guard<std::mutex> l(lock_);
        calls.push_back("ack " + name + " " + user);
        return 1;
    }
    int query_history(const void*, const std::string& request) override {
        std::lock_guard<std::mutex> l(lock_);
        calls.push_back("history " + request);
        has_entry = history_ok;
        return history_ok ? 1 : 0;
    }
    // The next scripted chunk; 0 and nothing once they are used up.
    int next_history_chunk(const void*, std::string& out) override {
        std::lock_guard<std::mutex> l(lock_);
        if (chunks.empty()) return 0;
        out += chunks.front().first;
        const int result = chunks.front().second;
        chunks.pop_front();
        return result;
    }
    bool take_output(const void*, std::string& out) override {
        std::lock_guard<std::mutex> l(lock_);
        if (!has_entry) return false;
        out = waiting;
        waiting.clear();
        return true;
    }
    void remove_client(const void*) override {
        std::lock_guard<std::mutex> l(lock_);
        calls.push_back("remove");
    }

    std::vector<std::string> taken_calls() {
        std::lock_guard<std::mutex> l(lock_);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    // Scripted answers.
    std::string events = "events#";
    bool events_ok = true;
    bool history_ok = true;
    std::deque<std::pair<std::string, int>> chunks;
    std::string waiting;
    bool has_entry = false;
    int acks_built = 0;
    std::vector<std::string> calls;

private:
    bool stopped_ = true;
    std::mutex lock_;
};

// The fakes of the core made last: its status and measurement archive.
inline fake_web_archive* fake_ts = nullptr;
inline fake_web_archive* fake_ti = nullptr;

inline i_archive* make_fake_web_archive(tm_queue*, tm_archive_kind kind) {
    fake_web_archive* a = new fake_web_archive;
    (kind == tm_archive_ts ? fake_ts : fake_ti) = a;
    return a;
}

// The users of these tests: each of "r2" to "r6" holds that one right (and
// the web client's), "none" only the web client's; "admin" holds every one.
inline std::string rights_users() {
    std::string body =
        "<user a=\"1\" n=\"admin\"/>\r\n<user a=\"1\" n=\"none\" g=\"client\"/>\r\n"
        "<group n=\"client\" r=\"22\"/>\r\n";
    for (int r = 2; r <= 6; ++r) {
        const std::string n = std::to_string(r);
        body += "<user a=\"1\" n=\"r" + n + "\" g=\"client,g" + n + "\"/>\r\n<group n=\"g" + n + "\" r=\"" +
                n + "\"/>\r\n";
    }
    return users_xml(body);
}

// A core with fake archives, a web server object on it and the registries
// of the four sub-protocols.
class WebCore : public ::testing::Test, protected web_installation {
protected:
    WebCore() : web(inst.tmp.file("tm_web.log")) {
        qvCODE::qv_ThreadRegistryInit(&group, 10);
        users(rights_users(), "");
        tm_users_buff::instance().load(false);
    }
    ~WebCore() override {
        connections.clear();
        registries.clear();
        ws.reset();
        core.reset();
        tm_set_archive_factory(nullptr);
        fake_ts = fake_ti = nullptr;
        qvCODE::qv_ThreadRegistryFree(&group);
    }

    // Loads the signals, opens the fake archives (with_archives) and makes
    // the web server object and its registries.
    void load(const std::string& sigs, const std::string& after = "", bool with_archives = true) {
        qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
        if (with_archives) tm_set_archive_factory(make_fake_web_archive);
        core = inst.core<tm_core_test::recording_core>();
        core->forward = true;
        ASSERT_EQ(core->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">" + sigs +
                                        "</ref>" + after + "</REFs>",
                                    false, false),
                  1)
            << ::testing::PrintToString(inst.log().lines());
        core->cpu_probe = [](qvCODE::qv_cpu_sample&) { return 0.0; };
        core->open_archives();
        ws.reset(new tm_ws(core.get(), &group, nullptr));
        registries.emplace_back(new tm_ws_base_DATA(ws.get(), &web.log, &group));
        registries.emplace_back(new tm_ws_base_TI(ws.get(), &web.log, &group));
        registries.emplace_back(new tm_ws_base_LIST(ws.get(), &web.log, &group));
        registries.emplace_back(new tm_ws_base_SEND(ws.get(), &web.log, &group));
    }

    // A new connection of the registry (0 data, 1 ti, 2 list, 3 send),
    // owned by the fixture; it has sent nothing yet.
    template <class T>
    T* connect(size_t registry) {
        connections.emplace_back(registries.at(registry)->create_connection(k_connection));
        return static_cast<T*>(connections.back().get());
    }
    // A data connection that sent its first message as the user and the
    // kind, and took the snapshot of every signal.
    tm_ws_protocol_DATA* data(const std::string& user, const std::string& kind = "client") {
        tm_ws_protocol_DATA* c = connect<tm_ws_protocol_DATA>(0);
        send(*c, session(user) + "*" + kind + "#");
        opening = take(*c);
        core->send_new_snapshots();
        core->news_turn();
        return c;
    }
    // Deletes a connection of the fixture.
    void drop(tm_ws_protocol* c) {
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->get() == c) {
                connections.erase(it);
                return;
            }
        }
    }

    static std::string session(const std::string& user) {
        return tm_web_sessions::instance().create(user, "127.0.0.1:1");
    }
    // What the client sends, then one step.
    static void send(tm_ws_protocol& c, const std::string& text) {
        c.received(text.data(), text.size());
        c.step();
    }
    // What the connection is to send, taken.
    static std::string take(tm_ws_protocol& c) {
        tm_rlock l(&c.mutex);
        std::string out;
        out.swap(c.output.text);
        return out;
    }
    static int status_of(tm_ws_protocol& c) {
        tm_rlock l(&c.mutex);
        return c.status;
    }

    tm_sig* sig(const std::string& name) {
        tm_sig* s = core->find_signal(name, false);
        EXPECT_NE(s, nullptr) << name;
        return s;
    }
    // A value handed to the core, applied by CALC and published by NEWS.
    void change(const std::string& name, const muDS& value) {
        tm_upd_list list;
        tm_upd_list_push(list, sig(name), value);
        core->push_values(list);
        core->take_pushed();
        core->calc_cycle();
        core->news_turn();
    }

    static constexpr const char* k_connection = "tm_data:127.0.0.1:5000 :";

    tm_core_test::captured_log web;
    qvCODE::qv_thread_registry group;
    std::unique_ptr<tm_core_test::recording_core> core;
    std::unique_ptr<tm_ws> ws;
    std::vector<std::unique_ptr<tm_ws_base>> registries;
    std::vector<std::unique_ptr<tm_ws_protocol>> connections;
    // The opening message of the last data connection.
    std::string opening;
};

}  // namespace tm_web_test
