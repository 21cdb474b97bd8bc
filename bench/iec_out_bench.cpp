// The IEC 60870-5-104 controlled station on loopback: a minimal C++ control
// centre in this program connects to the real iec104 link and iecOut of a
// runtime core loaded with 10 000 short floating point measurements, starts
// data transfer and acknowledges with an S-frame every w frames; a producer
// pushes changes of the measurements into the runtime, at most a window of
// them ahead of what the centre received, so that the queue of the centre is
// never empty. Reports, for k 12 / w 8 and for a large k, the ASDUs and
// information objects per second the centre receives, the time from push to
// receipt (median and 99th percentile, under that load and at a light paced
// load), the time of a station interrogation of the 10 000 points, and the
// heap allocations per ASDU on the carrier thread, those of the output's
// hand-over (its batches are lists of values) apart from those of the APCI
// and ASDU building (none, as Parts 4.101 and 4.103 ask). A raw baseline
// sends the same size of pre-built I-format frames over a loopback socket
// under the same k and w acknowledgements to the same centre, so the ratio
// shows what the gateway costs per ASDU.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_alloc.h"
#include "core/tm_buff.h"
#include "iec/tm_iec.h"
#include "iec/tm_iec_out.h"

namespace {

// Allocations of the thread, and those made inside the output's calls.
thread_local std::atomic<long long> t_allocs{0};
thread_local std::atomic<long long> t_output_allocs{0};
thread_local bool t_in_output = false;

}  // namespace

void bench_count_allocation() {
    t_allocs.fetch_add(1, std::memory_order_relaxed);
    if (t_in_output) t_output_allocs.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr int k_points = 10000;
constexpr int k_window = 8000;  // changes ahead of the centre, below sz_buff
constexpr int k_batch = 100;

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The output the engines see: the real one, with the allocations made inside
// its calls counted apart, and the carrier thread's counters remembered.
class counting_output : public qvCODE::qvtm_iec_out {
public:
    explicit counting_output(tm_iec_out* real) : real_(real) {}
    void interrogate(uint16_t ca, tm_asdu_out* group, qvCODE::t_iec_out_data& data) override {
        t_in_output = true;
        real_->interrogate(ca, group, data);
        t_in_output = false;
    }
    void take_spontaneous(qvCODE::t_iec_out_data& data) override {
        if (!carrier_known.exchange(true)) carrier = pthread_self();
        carrier_allocs = &t_allocs;
        carrier_output_allocs = &t_output_allocs;
        t_in_output = true;
        real_->take_spontaneous(data);
        t_in_output = false;
    }
    bool client_open(const std::string& c) override { return real_->client_open(c); }
    void client_close(const std::string& c) override { real_->client_close(c); }
    int command_select(const std::string& c, uint16_t ca, qvCODE::t_iec_value& v, uint8_t k) override {
        return real_->command_select(c, ca, v, k);
    }
    int command_execute(const std::string& c, uint16_t ca, qvCODE::t_iec_value& v, uint8_t k) override {
        return real_->command_execute(c, ca, v, k);
    }
    bool set_clock(long long) override { return false; }
    void client_active(const std::string& c, bool a) override { real_->client_active(c, a); }
    void set_initial_active(int a) override { real_->set_initial_active(a); }
    bool any_active() override { return real_->any_active(); }

    std::atomic<std::atomic<long long>*> carrier_allocs{nullptr};
    std::atomic<bool> carrier_known{false};
    pthread_t carrier{};
    std::atomic<std::atomic<long long>*> carrier_output_allocs{nullptr};

private:
    tm_iec_out* real_;
};

// The minimal control centre: STARTDT, an S-frame after every w I-format
// frames, the values of M_ME_NC_1 / M_ME_TF_1 objects handed to a callback.
class centre {
public:
    // quickack: the centre acknowledges every TCP segment at once instead
    // of delaying its TCP acknowledgements (Linux's TCP_QUICKACK).
    centre(int w, bool quickack) : w_(w), quickack_(quickack) {}
    ~centre() {
        if (fd_ >= 0) close(fd_);
    }
    bool connect_to(int port) {
        for (int tries = 0; tries < 200; ++tries) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const int on = 1;
                setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                const uint8_t start[6] = {0x68, 4, 0x07, 0, 0, 0};
                return send_all(start, 6);
            }
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // An I-format frame with the ASDU.
    bool send_asdu(const uint8_t* asdu, int n) {
        uint8_t f[260];
        f[0] = 0x68;
        f[1] = static_cast<uint8_t>(n + 4);
        f[2] = static_cast<uint8_t>(vs_);
        f[3] = static_cast<uint8_t>(vs_ >> 8);
        f[4] = static_cast<uint8_t>(vr_);
        f[5] = static_cast<uint8_t>(vr_ >> 8);
        std::memcpy(f + 6, asdu, static_cast<size_t>(n));
        vs_ = static_cast<uint16_t>(vs_ + 2);
        unacked_ = 0;
        return send_all(f, n + 6);
    }
    // Reads what arrives within timeout_ms and handles every whole frame;
    // false once the peer closed.
    template <class F>
    bool pump(int timeout_ms, F&& on_frame) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        const ssize_t got = recv(fd_, buf_ + have_, sizeof buf_ - have_, 0);
        if (got <= 0) return false;
        if (quickack_) {
            const int on = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
        have_ += static_cast<size_t>(got);
        const long long now = steady_ns();
        size_t at = 0;
        while (have_ - at >= 2 && have_ - at >= static_cast<size_t>(buf_[at + 1]) + 2) {
            const uint8_t* f = buf_ + at;
            const int len = f[1] + 2;
            if ((f[2] & 1) == 0) {
                vr_ = static_cast<uint16_t>(vr_ + 2);
                on_frame(f + 6, len - 6, now);
                if (++unacked_ >= w_) send_s();
            } else if (f[2] == 0x43) {
                const uint8_t con[6] = {0x68, 4, 0x83, 0, 0, 0};
                send_all(con, 6);
            }
            at += static_cast<size_t>(len);
        }
        std::memmove(buf_, buf_ + at, have_ - at);
        have_ -= at;
        return true;
    }
    void send_s() {
        const uint8_t s[6] = {0x68, 4, 0x01, 0, static_cast<uint8_t>(vr_), static_cast<uint8_t>(vr_ >> 8)};
        send_all(s, 6);
        unacked_ = 0;
    }

private:
    bool send_all(const uint8_t* p, int n) {
        while (n > 0) {
            const ssize_t s = send(fd_, p, static_cast<size_t>(n), MSG_NOSIGNAL);
            if (s <= 0) return false;
            p += s;
            n -= static_cast<int>(s);
        }
        return true;
    }

    int fd_ = -1;
    int w_;
    bool quickack_;
    uint16_t vs_ = 0, vr_ = 0;
    int unacked_ = 0;
    uint8_t buf_[1 << 16];
    size_t have_ = 0;
};

// The float values of the ASDU's objects (types 13 and 36, SQ = 0, cause and
// common address of two octets, object address of three).
template <class F>
int each_value(const uint8_t* asdu, int n, F&& f) {
    const int type = asdu[0];
    const int count = asdu[1] & 0x7F;
    const int element = type == 36 ? 15 : type == 13 ? 8 : 0;
    if (element == 0 || (asdu[1] & 0x80)) return 0;
    const uint8_t* p = asdu + 6;
    for (int i = 0; i < count && p + element <= asdu + n; ++i, p += element) {
        float v;
        std::memcpy(&v, p + 3, 4);
        f(v);
    }
    return count;
}

std::string configuration(int port, int k) {
    std::string out = "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">";
    out += "<ref tp=\"sig\" a=\"1\" var=\"okS\"/><ref tp=\"sig\" a=\"1\" var=\"okT\"/>";
    for (int i = 0; i < k_points; ++i)
        out += "<ref tp=\"sig\" a=\"1\" var=\"m" + std::to_string(i) + "\" sigtp=\"2\" sigpr=\"3\"/>";
    out += "</ref><ref tp=\"INPUT\" a=\"1\">";
    out +=
        "<ref tp=\"iec104\" a=\"1\" var_ok=\"okS\" asdu_numlen=\"2\" asdu_prlen=\"2\" asdu_addrlen=\"3\" "
        "apdu_act=\"0\" apdu_k=\"" +
        std::to_string(k) +
        "\" apdu_w=\"8\" apdu_t0=\"30\" apdu_t1=\"60\" apdu_t2=\"10\" apdu_t3=\"60\">"
        "<ref tp=\"canalTCP\" a=\"1\" var_ok=\"okT\" svr=\"1\" ip=\"127.0.0.1\" port=\"" +
        std::to_string(port) +
        "\"/>"
        "<ref tp=\"iecOut\" a=\"1\" cp56=\"1\" sz_buff=\"10000\" old_t=\"1\">"
        "<ref tp=\"asduOut\" a=\"1\" asdu_addr=\"1\" spor=\"2\" cycl=\"-1\">";
    for (int i = 0; i < k_points; ++i)
        out += "<ref tp=\"objOut\" a=\"1\" addr=\"" + std::to_string(i + 1) + "\" tpi=\"6\" sig=\"m" +
               std::to_string(i) + "\"/>";
    return out + "</ref></ref></ref></ref></REFs>";
}

// A runtime core with the served link, its centre on a thread of its own.
struct station {
    std::unique_ptr<tm_buff> core;
    tm_iec104* link = nullptr;
    tm_iec_out* out = nullptr;
    std::unique_ptr<counting_output> counting;
    std::vector<tm_sig*> points;
    std::unique_ptr<centre> client;
    std::thread reader;
    std::atomic<bool> running{true};

    std::atomic<long long> asdus{0};
    std::atomic<long long> objects{0};
    // Push times by sequence number (the value sent), and the latencies of
    // the values received while recording.
    std::vector<long long> pushed_at;
    std::vector<float> latencies;
    std::atomic<bool> recording{false};
    // The station interrogation: started when set, ended at its termination.
    std::atomic<long long> gi_started{0};
    std::atomic<long long> gi_ended{0};
    std::atomic<long long> gi_objects{0};
    long long sequence = 1;

    station(int k, int w, bool quickack) {
        pushed_at.assign(1 << 24, 0);
        latencies.reserve(4000000);
        const int port = free_port();
        core.reset(new tm_buff(nullptr, 1));
        if (core->load_config(configuration(port, k), false, false) != 1) {
            std::fprintf(stderr, "configuration not loaded\n");
            std::abort();
        }
        core->calc_period = 1;
        for (tm_ref* r : core->objects) {
            if (r->tag() == "iec104") link = dynamic_cast<tm_iec104*>(r);
            if (r->tag() == "iecOut") out = dynamic_cast<tm_iec_out*>(r);
        }
        for (int i = 0; i < k_points; ++i)
            points.push_back(core->find_signal("m" + std::to_string(i), false));
        counting.reset(new counting_output(out));
        link->as_asdu_par()->output = counting.get();
        core->run_pipeline();
        out->start();
        link->start();
        client.reset(new centre(w, quickack));
        if (!client->connect_to(port)) {
            std::fprintf(stderr, "no connection\n");
            std::abort();
        }
        reader = std::thread([this] { read(); });
        // The end of initialisation and the first values.
        while (asdus.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~station() {
        running = false;
        reader.join();
        out->stop();
        link->stop();
        core->stop_threads();
    }

    void read() {
        while (running) {
            client->pump(20, [this](const uint8_t* asdu, int n, long long now) {
                asdus.fetch_add(1, std::memory_order_relaxed);
                const int cause = asdu[2] & 0x3F;
                if (asdu[0] == 100 && cause == 10) {
                    gi_ended = now;
                    return;
                }
                const int count = each_value(asdu, n, [&](float v) {
                    if (cause != 3 || !recording.load(std::memory_order_relaxed)) return;
                    const long long at = pushed_at[static_cast<size_t>(v) & ((1 << 24) - 1)];
                    if (at > 0 && latencies.size() < latencies.capacity())
                        latencies.push_back(static_cast<float>(now - at));
                });
                if (cause == 20) gi_objects.fetch_add(count, std::memory_order_relaxed);
                if (cause == 3) objects.fetch_add(count, std::memory_order_release);
            });
        }
    }

    // Pushes total changes, round the points, at most window ahead of what
    // the centre received; paced when rate (changes per second) is set.
    void push(long long total, long long window, double rate) {
        const long long start_objects = objects.load();
        const long long t0 = steady_ns();
        size_t next = 0;
        for (long long done = 0; done < total; done += k_batch) {
            if (rate > 0) {
                const long long due = t0 + static_cast<long long>(static_cast<double>(done) * 1e9 / rate);
                while (steady_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            while (done - (objects.load(std::memory_order_acquire) - start_objects) > window)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            tm_upd_list batch;
            const long long now = steady_ns();
            for (int i = 0; i < k_batch; ++i) {
                const long long seq = sequence++ & ((1 << 24) - 1);
                pushed_at[static_cast<size_t>(seq)] = now;
                tm_upd_list_push(batch, points[next], muDS{static_cast<double>(seq), 0, 1700000000000LL});
                next = (next + 1) % points.size();
            }
            core->push_values(batch);
        }
        const long long expected = start_objects + total;
        const long long limit = steady_ns() + 60000000000LL;
        while (objects.load(std::memory_order_acquire) < expected && steady_ns() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    long long carrier_allocs() const {
        std::atomic<long long>* a = counting->carrier_allocs.load();
        return a ? a->load() : 0;
    }
    long long carrier_output_allocs() const {
        std::atomic<long long>* a = counting->carrier_output_allocs.load();
        return a ? a->load() : 0;
    }
};

// The changes of a measured run: 200 000, or IEC_BENCH_CHANGES.
long long changes_per_run() {
    const char* e = std::getenv("IEC_BENCH_CHANGES");
    return e ? std::max(1000LL, std::atoll(e)) : 200000;
}

// CPU time of a thread in ns.
long long thread_cpu_ns(pthread_t t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double quantile(std::vector<float> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]);
}

// The gateway: k from the first argument, w 8; the second argument 1 makes
// the centre acknowledge TCP segments at once (the gateway's carrier sends
// with Nagle's algorithm, so a centre that delays its TCP acknowledgements
// holds the next frames back while the window is small).
void BM_ControlledStation(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    station st(k, 8, state.range(1) != 0);
    st.push(20000, k_window, 0);
    for (auto _ : state) {
        const long long total = changes_per_run();
        const long long asdus0 = st.asdus.load();
        const long long objects0 = st.objects.load();
        const long long allocs0 = st.carrier_allocs();
        const long long output_allocs0 = st.carrier_output_allocs();
        const long long cpu0 = thread_cpu_ns(st.counting->carrier);
        st.latencies.clear();
        st.recording = true;
        const long long t0 = steady_ns();
        st.push(total, k_window, 0);
        const double seconds = static_cast<double>(steady_ns() - t0) / 1e9;
        st.recording = false;
        state.SetIterationTime(seconds);
        const double asdus = static_cast<double>(st.asdus.load() - asdus0);
        const double objects = static_cast<double>(st.objects.load() - objects0);
        const double allocs = static_cast<double>(st.carrier_allocs() - allocs0);
        const double output_allocs = static_cast<double>(st.carrier_output_allocs() - output_allocs0);
        const double cpu = static_cast<double>(thread_cpu_ns(st.counting->carrier) - cpu0);
        // The carrier thread's CPU per ASDU: what the engine and the output's
        // hand-over cost, apart from the waits of the carrier's 1 ms tick.
        state.counters["carrier_cpu_us_per_asdu"] = cpu / asdus / 1000;
        state.counters["asdu_per_s"] = asdus / seconds;
        state.counters["io_per_s"] = objects / seconds;
        state.counters["io_per_asdu"] = objects / asdus;
        state.counters["sat_lat_p50_ms"] = quantile(st.latencies, 0.5) / 1e6;
        state.counters["sat_lat_p99_ms"] = quantile(st.latencies, 0.99) / 1e6;
        state.counters["output_allocs_per_asdu"] = output_allocs / asdus;
        // The carrier thread's other allocations: the APCI and ASDU building
        // allocate nothing, the handling of a received S-frame builds the
        // text of its trace line even when tracing is off (one allocation
        // per S-frame, 1/w per ASDU).
        state.counters["apci_asdu_allocs_per_asdu"] = (allocs - output_allocs) / asdus;

        // A light load: 2000 changes per second; the output thread's period
        // of 100 ms dominates.
        st.latencies.clear();
        st.recording = true;
        st.push(20000, k_window, 2000);
        st.recording = false;
        state.counters["paced_lat_p50_ms"] = quantile(st.latencies, 0.5) / 1e6;
        state.counters["paced_lat_p99_ms"] = quantile(st.latencies, 0.99) / 1e6;

        // A station interrogation of the 10 000 points.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint8_t gi[] = {100, 1, 6, 0, 1, 0, 0, 0, 0, 20};
        st.gi_ended = 0;
        st.gi_objects = 0;
        const long long g0 = steady_ns();
        st.client->send_asdu(gi, sizeof gi);
        while (st.gi_ended.load() == 0 && steady_ns() - g0 < 60000000000LL)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.counters["gi_10000_ms"] = static_cast<double>(st.gi_ended.load() - g0) / 1e6;
        state.counters["gi_objects"] = static_cast<double>(st.gi_objects.load());
    }
}
BENCHMARK(BM_ControlledStation)
    ->ArgNames({"k", "quickack"})
    ->Args({12, 0})
    ->Args({12, 1})
    ->Args({32767, 0})
    ->Args({32767, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The raw baseline: pre-built I-format frames of the gateway's size (16
// M_ME_TF_1 objects, 252 bytes) over a loopback socket to the same centre,
// with the arguments of BM_ControlledStation; the sender keeps Nagle's
// algorithm on, as the gateway's carrier does.
void BM_RawFrames(benchmark::State& state) {
    const uint16_t k = static_cast<uint16_t>(std::min<long long>(state.range(0), 32767));
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::atomic<bool> sending{true};
    std::atomic<long long> sender_cpu{0};
    std::atomic<long long> sender_frames{0};
    std::thread sender([&] {
        const int fd = accept(listener, nullptr, nullptr);
        uint8_t start[6];
        recv(fd, start, 6, MSG_WAITALL);
        const uint8_t con[6] = {0x68, 4, 0x0B, 0, 0, 0};
        send(fd, con, 6, MSG_NOSIGNAL);
        uint8_t frame[252];
        frame[0] = 0x68;
        frame[1] = 250;
        const uint8_t head[6] = {36, 16, 3, 0, 1, 0};
        std::memcpy(frame + 6, head, 6);
        for (int i = 0; i < 16; ++i) {
            uint8_t* o = frame + 12 + i * 15;
            o[0] = static_cast<uint8_t>(i + 1);
            o[1] = o[2] = 0;
            const float v = 1.0f;
            std::memcpy(o + 3, &v, 4);
            std::memset(o + 7, 0, 8);
        }
        uint16_t vs = 0, ack = 0;
        uint8_t in[4096];
        size_t have = 0;
        while (sending) {
            while (static_cast<uint16_t>(vs - ack) < 2 * k && sending) {
                frame[2] = static_cast<uint8_t>(vs);
                frame[3] = static_cast<uint8_t>(vs >> 8);
                send(fd, frame, sizeof frame, MSG_NOSIGNAL);
                vs = static_cast<uint16_t>(vs + 2);
                sender_frames.fetch_add(1, std::memory_order_relaxed);
            }
            sender_cpu = thread_cpu_ns(pthread_self());
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t got = recv(fd, in + have, sizeof in - have, 0);
            if (got <= 0) break;
            have += static_cast<size_t>(got);
            size_t at = 0;
            while (have - at >= 6) {
                if (in[at + 2] == 0x01) ack = static_cast<uint16_t>(in[at + 4] | in[at + 5] << 8);
                at += 2 + in[at + 1];
            }
            std::memmove(in, in + at, have - at);
            have -= at;
        }
        close(fd);
    });
    centre c(8, state.range(1) != 0);
    c.connect_to(port);
    long long received = 0;
    // A warm-up second, then three measured seconds.
    const long long warm = steady_ns() + 1000000000LL;
    while (steady_ns() < warm) c.pump(100, [&](const uint8_t*, int, long long) {});
    for (auto _ : state) {
        const long long t0 = steady_ns();
        const long long cpu0 = sender_cpu.load();
        const long long frames0 = sender_frames.load();
        while (steady_ns() - t0 < 3000000000LL) {
            if (!c.pump(100, [&](const uint8_t*, int, long long) { ++received; })) break;
        }
        const double seconds = static_cast<double>(steady_ns() - t0) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["asdu_per_s"] = static_cast<double>(received) / seconds;
        state.counters["io_per_s"] = 16.0 * static_cast<double>(received) / seconds;
        state.counters["sender_cpu_us_per_asdu"] = static_cast<double>(sender_cpu.load() - cpu0) /
                                                   static_cast<double>(sender_frames.load() - frames0) / 1000;
    }
    sending = false;
    // The sender may wait for an acknowledgement: the centre goes on
    // reading until it ends.
    while (c.pump(10, [](const uint8_t*, int, long long) {})) {
        if (!sending && sender.joinable()) break;
    }
    sender.join();
    close(listener);
}

BENCHMARK(BM_RawFrames)
    ->ArgNames({"k", "quickack"})
    ->Args({12, 0})
    ->Args({12, 1})
    ->Args({32767, 0})
    ->Args({32767, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
