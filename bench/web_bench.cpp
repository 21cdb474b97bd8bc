// Live data of the web client: the real web server serves "tm_data" to N
// libwebsockets clients (1, 10, 50) while the runtime core, with its real
// CALC and NEWS threads, takes 1000 changed signals every 10 ms. Every value
// is the number of the cycle that pushed it, so a client times each value
// item from its push. Each client answers every message with {"OK":1} at
// once. In the same run a bare libwebsockets server sends the same clients
// pre-built messages of the same size under the same one-message-per-OK
// rule.
//
// Reports value items per second per client and in total, the time from
// push to receipt (median and 99th percentile) and the ratio of the live
// rate to the bare one. The live rate follows the server's pace: NEWS hands
// the changes over every 500 ms, and between two turns a client drains its
// cache of one entry per signal, while the bare server shows what the
// connections could carry.
#include <benchmark/benchmark.h>
#include <libwebsockets.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_net.h"
#include "web/tm_login.h"
#include "web/tm_ws.h"

namespace {

constexpr int signal_count = 1000;
constexpr int push_period_ms = 10;
constexpr int warm_up_ms = 1500;
constexpr int measure_ms = 4000;
// Push times by cycle number, modulo the ring.
constexpr int ring = 1 << 16;

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one client saw while the counters ran.
struct client_state {
    lws* wsi = nullptr;
    std::string hello;
    std::string pending;  // the next text to send
    std::string joined;   // a message whose frames are still coming
    bool greeted = false;
    bool closing = false;
    long long items = 0;
    std::vector<float> latencies_ms;
};

// The clients, their context and its service thread. Everything the
// callbacks touch belongs to that thread; the benchmark's thread asks for
// connections and closes through lws_cancel_service, and reads the
// counters under lock once the clients are quiet.
struct clients {
    lws_context* context = nullptr;
    std::thread service;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::unique_ptr<client_state>> list;
    // Requests of the benchmark's thread.
    std::string hello;
    int connect_port = 0;
    int connect_count = 0;
    bool close_all = false;
    bool counting = false;
    bool timed = false;
    const long long* push_ns = nullptr;
};

clients* the_clients = nullptr;

// Whether the joined frames make one whole JSON text.
bool complete(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return depth == 0 && !in_string;
}

// Counts the value items of a data message and times those of the
// signals: ["sNNN",cycle].
void take_message(client_state& c, const std::string& m, bool timed, const long long* push_ns) {
    const long long now = steady_ns();
    for (size_t at = m.find("[\"s"); at != std::string::npos; at = m.find("[\"s", at + 3)) {
        ++c.items;
        if (!timed) continue;
        const size_t comma = m.find("\",", at);
        if (comma == std::string::npos) continue;
        const long cycle = std::strtol(m.c_str() + comma + 2, nullptr, 10);
        if (cycle <= 0) continue;
        c.latencies_ms.push_back(static_cast<float>(now - push_ns[cycle % ring]) / 1e6f);
    }
}

void send_text(lws* wsi, const std::string& text) {
    std::vector<unsigned char> buffer(LWS_PRE + text.size());
    std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
    lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
}

int client_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    clients& all = *the_clients;
    client_state* c = static_cast<client_state*>(user);
    switch (reason) {
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
            std::lock_guard<std::mutex> l(all.lock);
            for (; all.connect_count > 0; --all.connect_count) {
                all.list.emplace_back(new client_state);
                client_state* s = all.list.back().get();
                s->hello = all.hello;
                lws_client_connect_info i;
                std::memset(&i, 0, sizeof i);
                i.context = all.context;
                i.address = "127.0.0.1";
                i.port = all.connect_port;
                i.path = "/";
                i.host = "127.0.0.1";
                i.origin = "127.0.0.1";
                i.protocol = "tm_data";
                i.userdata = s;
                s->wsi = lws_client_connect_via_info(&i);
            }
            if (all.close_all) {
                all.close_all = false;
                for (auto& s : all.list) {
                    s->closing = true;
                    if (s->wsi) lws_callback_on_writable(s->wsi);
                }
            }
            return 0;
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            if (c) {
                c->pending = c->hello;
                lws_callback_on_writable(wsi);
            }
            return 0;
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            if (!c) return 0;
            c->joined.append(static_cast<const char*>(in), len);
            if (!lws_is_final_fragment(wsi) || !complete(c->joined)) return 0;
            {
                std::lock_guard<std::mutex> l(all.lock);
                if (!c->greeted) {
                    c->greeted = true;
                } else if (all.counting) {
                    take_message(*c, c->joined, all.timed, all.push_ns);
                }
            }
            c->joined.clear();
            c->pending = "{\"OK\":1}";
            lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            if (!c) return 0;
            if (c->closing) return -1;
            if (!c->pending.empty()) {
                send_text(wsi, c->pending);
                c->pending.clear();
            }
            return 0;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_CLIENT_CLOSED:
            if (c) {
                std::lock_guard<std::mutex> l(all.lock);
                c->wsi = nullptr;
            }
            return 0;
        default:
            return 0;
    }
}

lws_protocols client_protocols[] = {{"tm_data", client_callback, 0, 0, 0, nullptr, 0},
                                    {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

// The bare server: the opening message for the first text, then the next
// pre-built message for every OK. Its own context and thread.
struct bare_session {
    bool greeted;
    int queued;  // messages to send
    size_t next;
};
std::vector<std::string> bare_messages;

int bare_callback(lws* wsi, lws_callback_reasons reason, void* user, void*, size_t) {
    bare_session* s = static_cast<bare_session*>(user);
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED:
            *s = bare_session{false, 0, 0};
            return 0;
        case LWS_CALLBACK_RECEIVE:
            if (!lws_is_final_fragment(wsi)) return 0;
            ++s->queued;
            lws_callback_on_writable(wsi);
            return 0;
        case LWS_CALLBACK_SERVER_WRITEABLE:
            if (s->queued == 0) return 0;
            --s->queued;
            if (!s->greeted) {
                s->greeted = true;
                send_text(wsi, "{\"VER\":1}");
            } else {
                send_text(wsi, bare_messages[s->next]);
                s->next = (s->next + 1) % bare_messages.size();
            }
            if (s->queued) lws_callback_on_writable(wsi);
            return 0;
        default:
            return 0;
    }
}

lws_protocols bare_protocols[] = {{"http-only", lws_callback_http_dummy, 0, 0, 0, nullptr, 0},
                                  {"tm_data", bare_callback, sizeof(bare_session), 0, 0, nullptr, 0},
                                  {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

// Messages as the data handler builds them: "(dt)", then value items until
// the message passes 3500 bytes.
void build_bare_messages() {
    int next = 0;
    for (int m = 0; m < 8; ++m) {
        std::string text = "[[\"(dt)\",1709251200000]";
        while (text.size() <= 3500) {
            text += ",[\"s" + std::to_string(next) + "\",123456]";
            next = (next + 1) % signal_count;
        }
        bare_messages.push_back(text + "]");
    }
}

// An installation in a temporary folder with the signals, the core with its
// pipeline, the web server on a free port, a session, the clients and the
// bare server, and the pusher.
struct bench_run {
    std::string root;
    std::unique_ptr<tm_buff> core;
    std::vector<tm_sig*> signals;
    qvCODE::qv_thread_registry group;
    std::unique_ptr<tm_ws> ws;
    int web_port = 0;
    int bare_port = 0;
    std::string session;
    clients client_set;
    lws_context* bare = nullptr;
    std::thread bare_service;
    std::atomic<bool> stop_bare{false};
    std::vector<long long> push_ns = std::vector<long long>(ring);
    std::thread pusher;
    std::atomic<bool> pushing{true};

    bench_run() {
        char name[] = "/tmp/tm_web_bench_XXXXXX";
        root = mkdtemp(name);
        const std::string prog = root + "/opt/tm/";
        qvCODE::qv_MkDirs(prog.c_str());
        qvCODE::qv_FileWriteStr(
            (prog + "pars_default.json").c_str(),
            "{\"dirs\": {\"TMP\": \"" + root + "/ram/\", \"DB\": \"" + root + "/card/\"}}", false);
        web_port = tm_test::free_port();
        bare_port = tm_test::free_port();
        qvCODE::qv_FileWriteStr(
            (prog + "all.cfg").c_str(),
            "HTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(web_port) + "\nHTTP_WSLOG=0\n", false);
        qvCODE::qv_SetExePath((prog + "tm_gateway").c_str());
        tm_paths::reset();
        std::string report;
        tm_load_parameters(report);
        std::string conf = "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">";
        for (int i = 0; i < signal_count; ++i)
            conf += "<ref tp=\"sig\" a=\"1\" var=\"s" + std::to_string(i) + "\" sigtp=\"1\"/>";
        conf += "</ref></REFs>";
        core.reset(new tm_buff(nullptr, 1));
        if (core->load_config(conf, false, false) != 1) {
            std::fprintf(stderr, "configuration not loaded\n");
            std::abort();
        }
        for (int i = 0; i < signal_count; ++i) signals.push_back(core->signals.at("s" + std::to_string(i)));
        if (!core->run_pipeline()) std::abort();
        pusher = std::thread([this] { push(); });

        qvCODE::qv_ThreadRegistryInit(&group, 10);
        ws.reset(new tm_ws(core.get(), &group, nullptr));
        ws->start();
        session = tm_web_sessions::instance().create("bench", "127.0.0.1:1");

        build_bare_messages();
        lws_set_log_level(0, nullptr);
        lws_context_creation_info info;
        std::memset(&info, 0, sizeof info);
        info.port = bare_port;
        info.iface = "127.0.0.1";
        info.protocols = bare_protocols;
        info.gid = -1;
        info.uid = -1;
        bare = lws_create_context(&info);
        bare_service = std::thread([this] {
            while (!stop_bare) lws_service(bare, 0);
        });

        the_clients = &client_set;
        lws_context_creation_info ci;
        std::memset(&ci, 0, sizeof ci);
        ci.port = CONTEXT_PORT_NO_LISTEN;
        ci.protocols = client_protocols;
        ci.gid = -1;
        ci.uid = -1;
        client_set.context = lws_create_context(&ci);
        client_set.push_ns = push_ns.data();
        client_set.service = std::thread([this] {
            while (!client_set.stop) lws_service(client_set.context, 0);
        });
        // The web server listens once its service thread is in.
        const int fd = tm_test::connect_retry(web_port, 10000);
        if (fd < 0) std::abort();
        close(fd);
    }

    ~bench_run() {
        client_set.stop = true;
        lws_cancel_service(client_set.context);
        client_set.service.join();
        lws_context_destroy(client_set.context);
        stop_bare = true;
        lws_cancel_service(bare);
        bare_service.join();
        lws_context_destroy(bare);
        ws->stop();
        ws.reset();
        pushing = false;
        pusher.join();
        core->stop_threads();
        core.reset();
        qvCODE::qv_ThreadRegistryFree(&group);
        // mkdtemp's name holds no character the shell would take apart.
        if (std::system(("rm -rf '" + root + "'").c_str()) != 0)
            std::fprintf(stderr, "%s stays\n", root.c_str());
    }

    // Every 10 ms all signals get the cycle's number as their value.
    void push() {
        auto due = std::chrono::steady_clock::now();
        for (long cycle = 1; pushing; ++cycle) {
            due += std::chrono::milliseconds(push_period_ms);
            std::this_thread::sleep_until(due);
            push_ns[cycle % ring] = steady_ns();
            tm_upd_list list;
            const long long wall = qvCODE::qv_NowMs();
            for (tm_sig* s : signals) tm_upd_list_push(list, s, muDS{static_cast<double>(cycle), 0, wall});
            core->push_values(list);
        }
    }

    // Connects n clients to port with hello as their first text and waits
    // until every one has its opening message.
    void connect(int port, int n, const std::string& hello) {
        {
            std::lock_guard<std::mutex> l(client_set.lock);
            client_set.list.clear();
            client_set.hello = hello;
            client_set.connect_port = port;
            client_set.connect_count = n;
        }
        lws_cancel_service(client_set.context);
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> l(client_set.lock);
            size_t greeted = 0;
            for (auto& c : client_set.list) greeted += c->greeted;
            if (client_set.list.size() == static_cast<size_t>(n) && greeted == client_set.list.size()) return;
        }
        std::fprintf(stderr, "clients not greeted\n");
        std::abort();
    }
    void close_clients() {
        {
            std::lock_guard<std::mutex> l(client_set.lock);
            client_set.close_all = true;
        }
        lws_cancel_service(client_set.context);
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> l(client_set.lock);
            bool open = false;
            for (auto& c : client_set.list) open = open || c->wsi;
            if (!open) break;
        }
    }
    // The items per client over the measured time, with the latencies.
    struct phase {
        double items_per_client_s = 0;
        double items_s = 0;
        std::vector<float> latencies;
    };
    phase measure(bool timed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(warm_up_ms));
        {
            std::lock_guard<std::mutex> l(client_set.lock);
            for (auto& c : client_set.list) {
                c->items = 0;
                c->latencies_ms.clear();
            }
            client_set.timed = timed;
            client_set.counting = true;
        }
        const long long t0 = steady_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(measure_ms));
        phase p;
        std::lock_guard<std::mutex> l(client_set.lock);
        client_set.counting = false;
        const double seconds = static_cast<double>(steady_ns() - t0) / 1e9;
        long long items = 0;
        for (auto& c : client_set.list) {
            items += c->items;
            p.latencies.insert(p.latencies.end(), c->latencies_ms.begin(), c->latencies_ms.end());
        }
        p.items_s = static_cast<double>(items) / seconds;
        p.items_per_client_s = p.items_s / static_cast<double>(client_set.list.size());
        return p;
    }
};

bench_run& shared_run() {
    static bench_run run;
    return run;
}

void BM_WebLiveData(benchmark::State& state) {
    bench_run& run = shared_run();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        run.connect(run.web_port, n, run.session + "*client#");
        bench_run::phase live = run.measure(true);
        run.close_clients();
        run.connect(run.bare_port, n, "bench*client#");
        const bench_run::phase bare = run.measure(false);
        run.close_clients();
        state.SetIterationTime(static_cast<double>(measure_ms) / 1000.0);
        std::sort(live.latencies.begin(), live.latencies.end());
        auto at = [&](double q) {
            const std::vector<float>& l = live.latencies;
            return l.empty()
                       ? 0.0
                       : static_cast<double>(l[static_cast<size_t>(q * static_cast<double>(l.size() - 1))]);
        };
        state.counters["items_per_s_client"] = live.items_per_client_s;
        state.counters["items_per_s_total"] = live.items_s;
        state.counters["lat_p50_ms"] = at(0.5);
        state.counters["lat_p99_ms"] = at(0.99);
        state.counters["bare_items_per_s_client"] = bare.items_per_client_s;
        state.counters["bare_items_per_s_total"] = bare.items_s;
        state.counters["live_to_bare"] = bare.items_s > 0 ? live.items_s / bare.items_s : 0;
    }
}
BENCHMARK(BM_WebLiveData)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
