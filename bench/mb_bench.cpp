// Modbus TCP polling on loopback against libmodbus's own server (run in a
// thread of this program): the client engine driven as its carrier drives it,
// beside libmodbus's client reading the same registers with
// modbus_read_registers. Reports requests per second and the time per
// register of each, the engine's answer check and decoding alone (time per
// register, allocations per answer), and the master's publishing of a decoded answer to the runtime
// core: time and heap allocations per value.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_alloc.h"
#include "bench/bench_mb_server.h"
#include "core/tm_buff.h"
#include "modbus/qvtm_mb_client.h"
#include "modbus/tm_mb_master.h"

using namespace qvCODE;

namespace {
// Heap allocations of the whole program (the publishing benchmark reads it
// on its own thread around the calls it measures).
std::atomic<long long> allocations{0};
}  // namespace

void bench_count_allocation() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr int k_unit = 17;
constexpr int k_requests = 8;     // requests in the polling list
constexpr int k_registers = 100;  // registers per request

bench_mb_server the_server(k_unit, 1000, false);

// The polling list and a count of decoded answers.
struct destination : qvtm_mb_destination {
    std::vector<std::unique_ptr<tm_mb_request>> owned;
    std::list<tm_mb_request*> list;
    long long answers = 0;

    destination() {
        for (int i = 0; i < k_requests; ++i) {
            owned.emplace_back(new tm_mb_request);
            tm_mb_request& r = *owned.back();
            r.value_type = 3;
            r.fn = 3;
            r.start = static_cast<uint16_t>(i * k_registers);
            r.count = k_registers;
            for (int k = 0; k < k_registers; ++k)
                r.regs.emplace(static_cast<uint16_t>(r.start + k), tm_mb_reg_entry());
            list.push_back(&r);
        }
    }
    std::list<tm_mb_request*>& requests() override { return list; }
    void on_values(tm_mb_request*, long long) override { ++answers; }
    void take_commands(std::list<tm_mb_write>&, bool) override {}
    int take_address_changes() override { return 0; }
    void on_raw(const uint8_t*, int) override {}
    void on_exception(tm_mb_request*, int) override {}
    void update_locks() override {}
    void attach() override {}
    void detach() override {}
};

// One request per iteration: requests and registers per second, time per
// register.
void poll_counters(benchmark::State& state) {
    const double registers = static_cast<double>(state.iterations()) * k_registers;
    state.SetItemsProcessed(state.iterations());
    state.counters["registers/s"] = benchmark::Counter(registers, benchmark::Counter::kIsRate);
    state.counters["time/register"] =
        benchmark::Counter(registers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

// One pass of a carrier: process, send the output, wait for input. The
// carriers wait at least 1 ms; without floor a wait of 0 only looks.
class carrier {
public:
    carrier(qv_buf_parser& e, int fd, bool floor) : e_(e), fd_(fd), floor_(floor), in_(560), out_(560) {
        e_.set_buffers(in_.data(), 560, out_.data(), 560);
    }
    bool pass() {
        e_.process(n_);
        if (e_.out_size() > 0) {
            const ssize_t sent = send(fd_, e_.out_buffer(), static_cast<size_t>(e_.out_size()), MSG_NOSIGNAL);
            e_.out_consumed();
            if (sent <= 0) return false;
        }
        pollfd p{fd_, POLLIN, 0};
        n_ = 0;
        const int wait = e_.wait_ms() < 1 ? (floor_ ? 1 : 0) : e_.wait_ms();
        if (poll(&p, 1, wait) == 1) {
            const ssize_t got = recv(fd_, e_.in_buffer(), static_cast<size_t>(e_.in_free()), 0);
            if (got <= 0) return false;
            n_ = static_cast<int>(got);
        }
        return true;
    }

private:
    qv_buf_parser& e_;
    int fd_;
    bool floor_;
    std::vector<uint8_t> in_, out_;
    int n_ = 0;
};

void BM_EnginePoll(benchmark::State& state) {
    const int fd = connect_loopback(the_server.port());
    if (fd < 0) {
        state.SkipWithError("no server");
        return;
    }
    destination dest;
    tm_mb_params p;
    p.kp = k_unit;
    p.mbtin = 1000;
    qvtm_mb_client_TCP engine(&p, &dest);
    carrier c(engine, fd, state.range(0) != 0);
    for (auto _ : state) {
        const long long before = dest.answers;
        while (dest.answers == before)
            if (!c.pass()) {
                state.SkipWithError("connection lost");
                break;
            }
    }
    close(fd);
    poll_counters(state);
}
// floor:1 as the carriers run (the step between two requests of the list
// yields the line and waits 1 ms), floor:0 the engine and socket alone.
BENCHMARK(BM_EnginePoll)->ArgName("floor")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LibmodbusPoll(benchmark::State& state) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", the_server.port());
    if (!ctx || modbus_connect(ctx) != 0) {
        state.SkipWithError("no server");
        modbus_free(ctx);
        return;
    }
    modbus_set_slave(ctx, k_unit);
    uint16_t regs[k_registers];
    int i = 0;
    for (auto _ : state) {
        if (modbus_read_registers(ctx, (i++ % k_requests) * k_registers, k_registers, regs) != k_registers) {
            state.SkipWithError(modbus_strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(regs);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    poll_counters(state);
}
BENCHMARK(BM_LibmodbusPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The engine's check and decoding of one 125-register answer, no socket.
void BM_EngineDecode(benchmark::State& state) {
    destination dest;
    tm_mb_request& r = *dest.owned[0];
    r.count = 125;
    r.regs.clear();
    for (int k = 0; k < 125; ++k) r.regs.emplace(static_cast<uint16_t>(k), tm_mb_reg_entry());
    dest.list.resize(1);
    tm_mb_params p;
    p.kp = k_unit;
    qvtm_mb_client_TCP engine(&p, &dest);
    std::vector<uint8_t> in(560), out(560);
    engine.set_buffers(in.data(), 560, out.data(), 560);
    std::vector<uint8_t> answer = {0, 0, 0, 0, 0, 3 + 250, k_unit, 3, 250};
    for (int k = 0; k < 125; ++k) {
        answer.push_back(static_cast<uint8_t>(k));
        answer.push_back(static_cast<uint8_t>(k * 3));
    }
    engine.process(0);
    engine.out_consumed();
    const long long allocations0 = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        // The answer to the frame in hand, then the steps to the next one.
        const uint16_t id = engine.transaction();
        answer[0] = static_cast<uint8_t>(id >> 8);
        answer[1] = static_cast<uint8_t>(id);
        std::memcpy(engine.in_buffer(), answer.data(), answer.size());
        engine.process(static_cast<int>(answer.size()));
        while (engine.out_size() == 0) engine.process(0);
        engine.out_consumed();
    }
    if (dest.answers != static_cast<long long>(state.iterations()))
        state.SkipWithError("answers not decoded");
    state.counters["time/register"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 125,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/answer"] =
        static_cast<double>(allocations.load(std::memory_order_relaxed) - allocations0) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineDecode);

// The master's publishing of one answer of 125 points to a runtime core:
// on_values with values that move, as the engine calls it; the argument
// chooses registers without dead band (every decoded value goes out) or
// statuses that all turn at every answer. The core's lists are emptied by a
// calculation cycle and a news turn every 64 answers, outside the time; the
// allocations counted are those of on_values and its hand-over alone.
void BM_MasterPublish(benchmark::State& state) {
    const bool statuses = state.range(0) != 0;
    std::string sigs, points;
    for (int k = 0; k < 125; ++k) {
        const std::string n = "r" + std::to_string(k);
        const std::string at = "mbn=\"" + std::to_string(k) + "\"";
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + n + (statuses ? "\"/>" : "\" sigtp=\"1\"/>");
        points += statuses ? "<ref tp=\"MBts2\" a=\"1\" isig=\"" + n + "\" " + at + "/>"
                           : "<ref tp=\"MBRegR\" a=\"1\" sig=\"" + n + "\" " + at + "/>";
    }
    for (const char* n : {"okP", "okC", "okM"})
        sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(n) + "\"/>";
    const std::string conf =
        "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + sigs +
        "</ref><ref tp=\"port\" a=\"1\" nm=\"P\" var_ok=\"okP\" log_sz=\"1\" kpsz=\"1\">"
        "<ref tp=\"canalTCP\" a=\"1\" nm=\"C\" var_ok=\"okC\" ip=\"127.0.0.1\" port=\"1502\"/>"
        "<ref tp=\"MBclient\" a=\"1\" nm=\"M\" var_ok=\"okM\" log_sz=\"1\" kp=\"1\" mbtp=\"2\" mbtin=\"100\">"
        "<ref tp=\"MBfnRead\" a=\"1\" " +
        (statuses ? "mbrt=\"1\" mbfn=\"2\">" : "mbrt=\"3\" mbfn=\"3\">") + points +
        "</ref></ref></ref></REFs>";
    std::unique_ptr<tm_buff> core(new tm_buff(nullptr, 1));
    if (core->load_config(conf, false, false) != 1) {
        state.SkipWithError("configuration not loaded");
        return;
    }
    tm_mb_master* master = nullptr;
    for (tm_ref* r : core->objects) {
        if (!master) master = r->as_mb_master();
    }
    if (!master || master->requests().size() != 1) {
        state.SkipWithError("no master with one request");
        return;
    }
    tm_mb_request* request = master->requests().front();
    double v = 0;
    long long calls = 0;
    long long counted = 0;
    for (auto _ : state) {
        ++v;
        for (auto& kv : request->regs) kv.second.value = statuses ? static_cast<double>(calls % 2) : v;
        const long long a0 = allocations.load(std::memory_order_relaxed);
        master->on_values(request, 0);
        counted += allocations.load(std::memory_order_relaxed) - a0;
        if (++calls % 64 == 0) {
            state.PauseTiming();
            core->calc_cycle();
            core->news_turn();
            state.ResumeTiming();
        }
    }
    const double values = static_cast<double>(calls) * 125;
    state.counters["time/value"] =
        benchmark::Counter(values, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/value"] = static_cast<double>(counted) / values;
}
BENCHMARK(BM_MasterPublish)->ArgName("statuses")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!the_server.start()) {
        std::fprintf(stderr, "libmodbus server: %s\n", modbus_strerror(errno));
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_server.stop();
    return 0;
}
