// The DNP3 master's point rate on loopback: the real engine, driven as its
// carrier drives it, polls a responder in a thread of this program whose
// integrity responses carry 2000 analog inputs (g30v1, five fragments with
// confirms) and whose event responses carry 500 changes (g32v1, three
// fragments). Reports the points per second handed to put_values and the
// time per fragment; beside it a bare loop reads the same pre-built frames
// from the same kind of socket, finds them, checks their CRCs and counts
// their objects, and the program prints the ratio of the two rates.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "dnp3/qvtm_dnp3_master.h"
#include "dnplib/lpdu.h"
#include "tests/dnp3/dnp3_test_support.h"

using namespace qvCODE;

namespace {

typedef dnp3_test::bytes_t bytes;

constexpr uint16_t k_master = 1;
constexpr uint16_t k_station = 10;
constexpr int k_inputs = 2000;
constexpr int k_changes = 500;
constexpr int k_per_header = 100;
constexpr size_t k_fragment = 2048;

bytes frame(uint8_t ctrl, const bytes& data = {}) {
    return dnp3_test::link_frame(ctrl, k_master, k_station, data);
}

void put16(bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Object blocks of 100 points: g30v1 over ranges, or g32v1 with indexes.
std::vector<bytes> blocks(bool events) {
    std::vector<bytes> out;
    const int n = events ? k_changes : k_inputs;
    for (int first = 0; first < n; first += k_per_header) {
        bytes b;
        if (events) {
            b = {32, 1, 0x28};
            put16(b, k_per_header);
        } else {
            b = {30, 1, 0x01};
            put16(b, static_cast<unsigned>(first));
            put16(b, static_cast<unsigned>(first + k_per_header - 1));
        }
        for (int i = first; i < first + k_per_header; ++i) {
            if (events) put16(b, static_cast<unsigned>(i));
            b.push_back(0x01);
            put32(b, static_cast<uint32_t>(i * 3 + (events ? 1 : 0)));
        }
        out.push_back(b);
    }
    return out;
}

// The frames of each fragment of a response to a request of that sequence:
// confirms asked for every fragment but an integrity response's last.
std::vector<bytes> response(bool events, int seq) {
    std::vector<bytes> fragments;
    bytes cur;
    for (const bytes& b : blocks(events)) {
        if (!cur.empty() && cur.size() + b.size() > k_fragment - 4) {
            fragments.push_back(cur);
            cur.clear();
        }
        cur.insert(cur.end(), b.begin(), b.end());
    }
    fragments.push_back(cur);
    std::vector<bytes> out;
    for (size_t i = 0; i < fragments.size(); ++i) {
        const bool last = i + 1 == fragments.size();
        const uint8_t ac = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (last ? 0x40 : 0) |
                                                (!last || events ? 0x20 : 0) | ((seq + i) & 15));
        bytes app{ac, 0x81, 0, 0};
        app.insert(app.end(), fragments[i].begin(), fragments[i].end());
        bytes frames;
        uint8_t tseq = 0;
        for (size_t at = 0; at < app.size(); at += 249) {
            const size_t end = std::min(app.size(), at + 249);
            bytes seg{static_cast<uint8_t>((at == 0 ? 0x40 : 0) | (end == app.size() ? 0x80 : 0) | tseq++)};
            seg.insert(seg.end(), app.begin() + at, app.begin() + end);
            const bytes f = frame(0x44, seg);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        out.push_back(frames);
    }
    return out;
}

int listen_loopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
        const ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The outstation side: one connection, answered until it closes. Link
// requests get their answers, a READ its response's first fragment, each
// confirm of a fragment the next one.
class responder {
public:
    bool start() {
        for (int s = 0; s < 16; ++s) {
            integrity_[s] = response(false, s);
            events_[s] = response(true, s);
        }
        listen_ = listen_loopback(port_);
        if (listen_ < 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    int port() const { return port_; }
    long long fragments() const { return fragments_.load(); }

private:
    void run() {
        const bytes link_status = frame(0x0B);
        const bytes ack = frame(0x00);
        for (;;) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            bytes in;
            uint8_t buf[4096];
            const std::vector<bytes>* pending = nullptr;
            size_t next = 0;
            for (bool open = true; open;) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.insert(in.end(), buf, buf + n);
                // The master's frames are short: one data block at most.
                while (in.size() >= 10) {
                    if (in[0] != 0x05 || in[1] != 0x64) {
                        in.erase(in.begin());
                        continue;
                    }
                    const size_t data = in[2] - 5u;
                    const size_t total = static_cast<size_t>(dnp::LinkFrame::frameLength(in[2]));
                    if (in.size() < total) break;
                    const uint8_t fn = in[3] & 0x0F;
                    const uint8_t seq = data >= 2 ? in[11] & 15 : 0;
                    const uint8_t afn = data >= 3 ? in[12] : 0xFF;
                    const bool integrity = data > 12;
                    in.erase(in.begin(), in.begin() + static_cast<long>(total));
                    const bytes* answer = nullptr;
                    if (fn == 9) {
                        answer = &link_status;
                    } else if (fn == 0) {
                        answer = &ack;
                    } else if (fn == 4 && afn == 1) {
                        pending = integrity ? &integrity_[seq] : &events_[seq];
                        next = 0;
                    } else if (!(fn == 4 && afn == 0 && pending)) {
                        continue;
                    }
                    if (!answer) {
                        if (next >= pending->size()) continue;
                        answer = &(*pending)[next++];
                        ++fragments_;
                    }
                    if (!send_all(fd, *answer)) open = false;
                }
            }
            close(fd);
        }
    }

    std::vector<bytes> integrity_[16];
    std::vector<bytes> events_[16];
    int listen_ = -1;
    int port_ = 0;
    std::atomic<long long> fragments_{0};
    std::thread thread_;
};

responder the_responder;
double engine_rate = 0;
double bare_rate = 0;

// The runtime stand-in: counts the points handed over.
struct counter : qvtm_dnp3_destination {
    void put_values(uint16_t, std::list<qvtm_dnp3_value>& values) override { points += values.size(); }
    void subscribe() override {}
    void unsubscribe() override {}
    bool get_commands(void*, std::list<qvtm_dnp3_command>&) override { return false; }
    long long points = 0;
};

// One pass of a carrier: process, send the output, wait for input. With
// wait the pass waits as long as the engine asks (at least 1 ms), as the
// carriers do; without, it only looks, so that the engine's own work shows.
class carrier {
public:
    carrier(qv_buf_parser& e, int fd, bool wait) : e_(e), fd_(fd), wait_(wait), in_(512), out_(512) {
        e_.set_buffers(in_.data(), 512, out_.data(), 512);
    }
    bool pass() {
        e_.process(n_);
        if (e_.out_size() > 0) {
            const bool sent = send_all(fd_, bytes(e_.out_buffer(), e_.out_buffer() + e_.out_size()));
            e_.out_consumed();
            if (!sent) return false;
        }
        pollfd p{fd_, POLLIN, 0};
        n_ = 0;
        const int ms = wait_ ? std::max(e_.wait_ms(), 1) : 0;
        if (poll(&p, 1, ms) == 1) {
            const ssize_t got = recv(fd_, e_.in_buffer(), static_cast<size_t>(e_.in_free()), 0);
            if (got <= 0) return false;
            n_ = static_cast<int>(got);
        }
        return true;
    }

private:
    qv_buf_parser& e_;
    int fd_;
    bool wait_;
    std::vector<uint8_t> in_, out_;
    int n_ = 0;
};

void report(benchmark::State& state, long long points, long long fragments, double seconds, double& rate) {
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    state.counters["time/fragment"] = benchmark::Counter(
        static_cast<double>(fragments), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (seconds > 0) rate = static_cast<double>(points) / seconds;
}

// One iteration: at least 1000 more points at the stand-in.
void BM_EnginePoints(benchmark::State& state) {
    const int fd = connect_loopback(the_responder.port());
    if (fd < 0) {
        state.SkipWithError("no responder");
        return;
    }
    counter dest;
    qvtm_dnp3_master_cfg cfg;
    cfg.address = k_master;
    cfg.poll_period_ms = 0;
    cfg.integrity_period_ms = 1000;
    cfg.response_timeout_ms = 5000;
    cfg.timeout_limit = 3;
    cfg.destination = &dest;
    qvtm_dnp3_station s;
    s.address = k_station;
    cfg.stations.push_back(s);
    qvtm_dnp3_master engine(cfg);
    const bool wait = state.range(0) != 0;
    carrier c(engine, fd, wait);
    // The link start and the first integrity poll, outside the measure.
    for (int i = 0; i < 1000 && dest.points < k_inputs; ++i) c.pass();
    const long long points0 = dest.points;
    const long long fragments0 = the_responder.fragments();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const long long before = dest.points;
        while (dest.points - before < 1000)
            if (!c.pass()) {
                state.SkipWithError("connection lost");
                break;
            }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    double ignored = 0;
    report(state, dest.points - points0, the_responder.fragments() - fragments0, seconds,
           wait ? ignored : engine_rate);
}
// wait:1 as the carriers run: after the confirm of a response's last
// fragment the engine sends its next poll once the confirm's time on the
// line (20 ms a character on TCP) has passed; wait:0 the engine and the
// socket alone, which the ratio compares with the bare loop.
BENCHMARK(BM_EnginePoints)->ArgName("wait")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames written without pause by a thread; one iteration reads
// one fragment: frames found, CRCs checked, the objects of its headers
// counted.
void BM_BareRead(benchmark::State& state) {
    int port = 0;
    const int listener = listen_loopback(port);
    const int reader = connect_loopback(port);
    const int writer = listener < 0 ? -1 : accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (reader < 0 || writer < 0) {
        state.SkipWithError("no socket");
        return;
    }
    bytes stream;
    for (bool events : {false, true, true, true, true})
        for (const bytes& f : response(events, 0)) stream.insert(stream.end(), f.begin(), f.end());
    std::atomic<bool> stopping{false};
    std::thread feed([&] {
        while (!stopping && send_all(writer, stream)) {
        }
    });
    bytes in;
    in.reserve(8192);
    bytes fragment;
    fragment.reserve(k_fragment);
    uint8_t buf[512];
    long long points = 0;
    long long fragments = 0;
    bool bad = false;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool done = false;
        while (!done && !bad) {
            size_t at = 0;
            while (!done && in.size() - at >= 10) {
                const uint8_t* f = in.data() + at;
                if (f[0] != 0x05 || f[1] != 0x64 || !dnp::LinkFrame::checkCrc(f, 10)) {
                    bad = true;
                    break;
                }
                const size_t data = f[2] - 5u;
                const size_t total = dnp::LinkFrame::frameLength(f[2]);
                if (in.size() - at < total) break;
                for (size_t b = 10; b < total; b += 18) {
                    const size_t len = std::min<size_t>(16, total - b - 2);
                    if (!dnp::LinkFrame::checkCrc(f + b, len + 2)) bad = true;
                    if (b == 10) {
                        if (f[b] & 0x40) fragment.clear();
                        fragment.insert(fragment.end(), f + b + 1, f + b + len);
                    } else {
                        fragment.insert(fragment.end(), f + b, f + b + len);
                    }
                }
                const bool fin = data && (f[10] & 0x80);
                at += total;
                if (!fin) continue;
                // Object headers: g30v1 ranges (5 octets a point), g32v1
                // with 16-bit counts and indexes (7 octets a point).
                for (size_t o = 4; o + 3 <= fragment.size();) {
                    const uint8_t q = fragment[o + 2];
                    size_t n = 0, size = 0;
                    if (q == 0x01) {
                        n = static_cast<size_t>((fragment[o + 5] | fragment[o + 6] << 8) -
                                                (fragment[o + 3] | fragment[o + 4] << 8) + 1);
                        size = 5;
                        o += 7;
                    } else {
                        n = static_cast<size_t>(fragment[o + 3] | fragment[o + 4] << 8);
                        size = 7;
                        o += 5;
                    }
                    points += static_cast<long long>(n);
                    o += n * size;
                }
                ++fragments;
                done = true;
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(at));
            if (done) break;
            const ssize_t n = recv(reader, buf, sizeof buf, 0);
            if (n <= 0) {
                bad = true;
                break;
            }
            in.insert(in.end(), buf, buf + n);
        }
        if (bad) {
            state.SkipWithError("bad frame");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stopping = true;
    shutdown(reader, SHUT_RDWR);
    shutdown(writer, SHUT_RDWR);
    feed.join();
    close(reader);
    close(writer);
    close(listener);
    report(state, points, fragments, seconds, bare_rate);
}
BENCHMARK(BM_BareRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!the_responder.start()) {
        std::fprintf(stderr, "no loopback responder\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_responder.stop();
    if (engine_rate > 0 && bare_rate > 0)
        std::printf("points/s of the engine / of the bare loop: %.3f\n", engine_rate / bare_rate);
    return 0;
}
