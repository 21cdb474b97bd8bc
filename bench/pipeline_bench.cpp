// The update pipeline end to end, with its real threads: producers push
// batches for a configuration of 10 000 signals, a fifth of them calculated;
// CALC applies them, evaluates the dependents and appends every change to a
// consumer that linked all signals, while NEWS publishes to a subscriber of
// everything. Reports the input updates applied per second from push to the
// consumer's pending list, the latency of that road (median and 99th
// percentile), the resident memory per signal, and the heap allocations per
// update of each thread (CALC's and NEWS's are those of the elements they
// hand out, which their receivers own and free).
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_alloc.h"
#include "core/tm_buff.h"
#include "core/tm_news.h"
#include "qv/qv_str.h"

namespace {

// Heap allocations counted per thread: each thread takes a slot at its first
// allocation, and the slot remembers the thread's kernel id.
struct alloc_slot {
    std::atomic<int> tid{0};
    std::atomic<long long> count{0};
};
constexpr int max_slots = 256;
alloc_slot slots[max_slots];
std::atomic<int> slots_used{0};
thread_local alloc_slot* my_slot = nullptr;

}  // namespace

// Counted in the allocating thread's slot.
void bench_count_allocation() {
    if (!my_slot) {
        const int i = slots_used.fetch_add(1, std::memory_order_relaxed);
        if (i >= max_slots) return;
        my_slot = &slots[i];
        my_slot->tid.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_relaxed);
    }
    my_slot->count.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr int signal_count = 10000;
constexpr int calc_count = signal_count / 5;
constexpr int input_count = signal_count - calc_count;
constexpr int batch_size = 100;

// Statement shapes of real configurations; {n} is an input.
const char* const shapes[] = {
    "x{0} + x{1} * 0.5",
    "max(x{0}, x{1}, x{2})",
    "if(x{0} > x{1}, x{0}, x{1})",
    "(x{0} - x{1}) / 2",
    "abs(x{0} - x{1}) > 0.5 or x{2} > 10",
};

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long rss_bytes() {
    long pages_total = 0, pages_resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
    return static_cast<long long>(pages_resident) * sysconf(_SC_PAGESIZE);
}

std::string configuration() {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pick(0, input_count - 1);
    std::string out = "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.001\">";
    for (int i = 0; i < input_count; ++i)
        out += "<ref tp=\"sig\" a=\"1\" var=\"x" + std::to_string(i) + "\" sigtp=\"2\" sigpr=\"2\"/>";
    for (int i = 0; i < calc_count; ++i) {
        std::string text = shapes[i % (sizeof shapes / sizeof shapes[0])];
        // Every mark of a slot names the same input.
        for (char slot = '0'; slot <= '2'; ++slot)
            qvCODE::qv_ReplaceAll(text, std::string("{") + slot + "}", std::to_string(pick(rng)));
        qvCODE::qv_ReplaceAll(text, ">", "&gt;");
        out += "<ref tp=\"sig\" a=\"1\" var=\"c" + std::to_string(i) + "\" sigtp=\"2\" sigpr=\"2\"><exp>" +
               text + "</exp></ref>";
    }
    return out + "</ref></REFs>";
}

// The pipeline with its threads, a consumer of every signal and a subscriber
// of everything.
struct pipeline {
    std::unique_ptr<tm_buff> core;
    std::vector<tm_sig*> inputs;
    int consumer_key = 0;
    tm_nsub subscriber;
    long long rss_before = 0;
    long long rss_loaded = 0;

    std::atomic<bool> running{true};
    // Input updates that reached the consumer, and every change it got.
    std::atomic<long long> delivered{0};
    std::atomic<long long> changes{0};
    std::atomic<long long> news{0};
    // Latencies in ns of the inputs the consumer got, while recording.
    std::vector<float> latencies;
    std::atomic<bool> recording{false};
    std::thread consumer;
    std::thread news_reader;

    pipeline() {
        latencies.reserve(4000000);
        rss_before = rss_bytes();
        core.reset(new tm_buff(nullptr, 1));
        if (core->load_config(configuration(), false, false) != 1) {
            std::fprintf(stderr, "configuration not loaded\n");
            std::abort();
        }
        rss_loaded = rss_bytes();
        for (int i = 0; i < input_count; ++i)
            inputs.push_back(core->find_signal("x" + std::to_string(i), false));
        for (const auto& entry : core->signals) core->link_signal(entry.second, &consumer_key);
        {
            tm_rlock l(&core->consumer_mutex);
            core->add_consumer(&consumer_key);
        }
        core->add_all_subscriber(&subscriber);
        core->calc_period = 1;
        consumer = std::thread([this] { consume(); });
        news_reader = std::thread([this] { read_news(); });
        core->run_pipeline();
    }

    ~pipeline() {
        running = false;
        consumer.join();
        news_reader.join();
        core->stop_threads();
    }

    void consume() {
        while (running) {
            std::unique_ptr<tm_upd_list> list = core->take_updates(&consumer_key);
            if (!list) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            const long long now = steady_ns();
            long long inputs_seen = 0;
            for (const tUPD& u : *list) {
                if (u.sig->statements) continue;
                ++inputs_seen;
                if (recording.load(std::memory_order_relaxed) && latencies.size() < latencies.capacity())
                    latencies.push_back(static_cast<float>(now - static_cast<long long>(u.value.value)));
            }
            changes.fetch_add(static_cast<long long>(list->size()), std::memory_order_relaxed);
            delivered.fetch_add(inputs_seen, std::memory_order_release);
        }
    }

    // As a web client does: takes its news every 100 ms.
    void read_news() {
        while (running) {
            std::list<tm_news_rec> recs;
            core->take_news(&subscriber, recs);
            news.fetch_add(static_cast<long long>(recs.size()), std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Allocations so far of the thread the core registered under name.
    long long allocations_of(const char* name) {
        std::vector<int> tids;
        {
            tm_rlock l(&core->threads.lock);
            for (const auto& t : core->threads.threads) {
                if (t.second == name) tids.push_back(t.first);
            }
        }
        long long n = 0;
        const int used = std::min(slots_used.load(), max_slots);
        for (int i = 0; i < used; ++i) {
            if (std::find(tids.begin(), tids.end(), slots[i].tid.load()) != tids.end())
                n += slots[i].count.load();
        }
        return n;
    }
    static long long allocations_total() {
        long long n = 0;
        const int used = std::min(slots_used.load(), max_slots);
        for (int i = 0; i < used; ++i) n += slots[i].count.load();
        return n;
    }

    // producers threads push total input updates, each over its own share of
    // the inputs in batches; at most window updates are in flight, and with
    // a rate (updates per second, all producers together) they are paced.
    void run(int producers, long long total, long long window, double rate) {
        const long long start_delivered = delivered.load();
        std::atomic<long long> pushed{0};
        std::vector<std::thread> threads;
        const long long per_producer = total / producers;
        const long long t0 = steady_ns();
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                std::vector<tm_sig*> mine;
                for (int i = p; i < input_count; i += producers)
                    mine.push_back(inputs[static_cast<size_t>(i)]);
                static std::atomic<long long> sequence{1700000000000LL};
                size_t next = 0;
                for (long long done = 0; done < per_producer; done += batch_size) {
                    if (rate > 0) {
                        // Staggered, so that the load is even.
                        const long long due =
                            t0 + static_cast<long long>(
                                     static_cast<double>(done * producers + p * batch_size) * 1e9 / rate);
                        while (steady_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
                    }
                    while (pushed.load() - (delivered.load(std::memory_order_acquire) - start_delivered) >
                           window)
                        std::this_thread::yield();
                    tm_upd_list batch;
                    const long long base = sequence.fetch_add(batch_size);
                    const double now = static_cast<double>(steady_ns());
                    for (int k = 0; k < batch_size; ++k) {
                        tm_upd_list_push(batch, mine[next], muDS{now, 0, base + k});
                        next = (next + 1) % mine.size();
                    }
                    core->push_values(batch);
                    pushed.fetch_add(batch_size);
                }
            });
        }
        for (std::thread& t : threads) t.join();
        const long long expected = start_delivered + per_producer / batch_size * batch_size * producers;
        while (delivered.load(std::memory_order_acquire) < expected)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

pipeline& shared_pipeline() {
    static pipeline p;
    return p;
}

// One measured run after a warm-up (every list, set and pool at its working
// size): run's arguments, then the counters.
void measure(benchmark::State& state, long long warm_up, long long total, long long window, double rate) {
    pipeline& pl = shared_pipeline();
    const int producers = static_cast<int>(state.range(0));
    pl.run(producers, warm_up, window, rate);
    for (auto _ : state) {
        const long long changes0 = pl.changes.load();
        const long long calc0 = pl.allocations_of("CALC");
        const long long news0 = pl.allocations_of("NEWS");
        const long long all0 = pipeline::allocations_total();
        pl.latencies.clear();
        pl.recording = true;
        const long long t0 = steady_ns();
        pl.run(producers, total, window, rate);
        const double seconds = static_cast<double>(steady_ns() - t0) / 1e9;
        pl.recording = false;
        state.SetIterationTime(seconds);
        const double n = static_cast<double>(total);
        const double calc_allocs = static_cast<double>(pl.allocations_of("CALC") - calc0);
        const double news_allocs = static_cast<double>(pl.allocations_of("NEWS") - news0);
        const double all_allocs = static_cast<double>(pipeline::allocations_total() - all0);
        std::vector<float> l(pl.latencies);
        std::sort(l.begin(), l.end());
        auto at = [&](double q) {
            return l.empty()
                       ? 0.0
                       : static_cast<double>(l[static_cast<size_t>(q * static_cast<double>(l.size() - 1))]);
        };
        state.counters["upd_per_s"] = n / seconds;
        state.counters["lat_p50_us"] = at(0.5) / 1000;
        state.counters["lat_p99_us"] = at(0.99) / 1000;
        // Every change reaches the consumer: the list elements CALC hands out
        // beyond those the producers handed in are what it must allocate.
        state.counters["changes_per_upd"] = static_cast<double>(pl.changes.load() - changes0) / n;
        state.counters["calc_allocs_per_upd"] = calc_allocs / n;
        state.counters["news_allocs_per_upd"] = news_allocs / n;
        state.counters["other_allocs_per_upd"] = (all_allocs - calc_allocs - news_allocs) / n;
        // Resident memory per signal once loaded, and after the run (with
        // what is still in flight and what the heap keeps after a peak).
        state.counters["rss_loaded_per_sig_B"] =
            static_cast<double>(pl.rss_loaded - pl.rss_before) / signal_count;
        state.counters["rss_run_per_sig_B"] = static_cast<double>(rss_bytes() - pl.rss_before) / signal_count;
    }
}

// A steady 20 000 updates per second: the latency a lightly loaded
// pipeline adds.
void BM_PipelinePaced(benchmark::State& state) {
    measure(state, 20000, 40000, 1000000, 20000.0);
}
BENCHMARK(BM_PipelinePaced)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Producers push as fast as the pipeline takes them, with at most 20 000
// updates in flight.
void BM_PipelineSaturated(benchmark::State& state) {
    measure(state, 400000, 2000000, 20000, 0);
}
BENCHMARK(BM_PipelineSaturated)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One calculation cycle on the benchmark's thread, without the other
// threads: what CALC costs per batch, the batch given by the argument (0: an
// idle cycle). The consumer's list is taken after each cycle and NEWS turns
// now and then, as the threads would.
void BM_CalcCycle(benchmark::State& state) {
    std::unique_ptr<tm_buff> core(new tm_buff(nullptr, 1));
    if (core->load_config(configuration(), false, false) != 1) {
        state.SkipWithError("configuration not loaded");
        return;
    }
    int key = 0;
    for (const auto& entry : core->signals) core->link_signal(entry.second, &key);
    {
        tm_rlock l(&core->consumer_mutex);
        core->add_consumer(&key);
    }
    std::vector<tm_sig*> inputs;
    for (int i = 0; i < input_count; ++i) inputs.push_back(core->find_signal("x" + std::to_string(i), false));
    const int batch = static_cast<int>(state.range(0));
    long long t = 1700000000000LL;
    size_t next = 0;
    long long cycles = 0;
    for (auto _ : state) {
        tm_upd_list list;
        for (int k = 0; k < batch; ++k) {
            tm_upd_list_push(list, inputs[next], muDS{static_cast<double>(t), 0, t});
            ++t;
            next = (next + 1) % inputs.size();
        }
        core->push_values(list);
        core->calc_cycle();
        benchmark::DoNotOptimize(core->take_updates(&key));
        if (++cycles % 256 == 0) core->news_turn();
    }
    state.SetItemsProcessed(cycles * batch);
}
BENCHMARK(BM_CalcCycle)->Arg(0)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
