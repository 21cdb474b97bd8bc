// The update pipeline end to end, with its real threads: producers push
// batches for a configuration of 10 000 signals, a fifth of them calculated;
// CALC applies them, evaluates the dependents and appends every change to
// one or more consumers that linked all signals, while NEWS publishes to a
// subscriber of everything. Reports the input updates applied per second
// from push to the consumers' pending lists, the latency of that road
// (median and 99th percentile over every consumer), the resident memory per
// signal, and the heap allocations per update of each thread (CALC's and
// NEWS's are those of the elements they hand out, which their receivers own
// and free). The pinned runs keep every thread of the pipeline on one core,
// so that the figure does not depend on how many cores are idle.
#include <benchmark/benchmark.h>
#include <sched.h>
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

// Takes a subscriber's news as a web client does: the shared batches where
// the core hands them out, else a copy of every record. The number of
// records.
struct tm_news_batch;
template <class Core, class Batches = std::vector<std::shared_ptr<const tm_news_batch>>>
auto take_news_count(Core& core, tm_nsub* subscriber, int)
    -> decltype(core.take_news_batches(subscriber, std::declval<Batches&>()), 0LL) {
    static thread_local Batches batches;
    core.take_news_batches(subscriber, batches);
    long long n = 0;
    for (const auto& b : batches) n += static_cast<long long>(b->recs.size());
    batches.clear();
    return n;
}
template <class Core>
long long take_news_count(Core& core, tm_nsub* subscriber, long) {
    std::list<tm_news_rec> recs;
    core.take_news(subscriber, recs);
    return static_cast<long long>(recs.size());
}

// The pipeline with its threads, consumers of every signal and a subscriber
// of everything.
struct pipeline {
    // One consumer: its key (the address), its thread, what reached it.
    struct consumer {
        char key = 0;
        std::atomic<long long> delivered{0};
        std::atomic<long long> changes{0};
        // Latencies in ns of the inputs it got, while recording.
        std::vector<float> latencies;
        std::thread thread;
    };

    std::unique_ptr<tm_buff> core;
    std::vector<tm_sig*> inputs;
    std::vector<std::unique_ptr<consumer>> consumers;
    tm_nsub subscriber;
    long long rss_before = 0;
    long long rss_loaded = 0;

    std::atomic<bool> running{true};
    std::atomic<long long> news{0};
    std::atomic<bool> recording{false};
    std::thread news_reader;
    // Inputs pushed that never reached the slowest consumer.
    long long undelivered = 0;

    explicit pipeline(int consumer_count) {
        rss_before = rss_bytes();
        core.reset(new tm_buff(nullptr, 1));
        if (core->load_config(configuration(), false, false) != 1) {
            std::fprintf(stderr, "configuration not loaded\n");
            std::abort();
        }
        rss_loaded = rss_bytes();
        for (int i = 0; i < input_count; ++i)
            inputs.push_back(core->find_signal("x" + std::to_string(i), false));
        for (int c = 0; c < consumer_count; ++c) {
            consumers.emplace_back(new consumer);
            consumers.back()->latencies.reserve(4000000 / static_cast<size_t>(consumer_count));
            for (const auto& entry : core->signals) core->link_signal(entry.second, &consumers.back()->key);
            tm_rlock l(&core->consumer_mutex);
            core->add_consumer(&consumers.back()->key);
        }
        core->add_all_subscriber(&subscriber);
        core->calc_period = 1;
        for (auto& c : consumers) {
            consumer* me = c.get();
            me->thread = std::thread([this, me] { consume(*me); });
        }
        news_reader = std::thread([this] { read_news(); });
        core->run_pipeline();
    }

    ~pipeline() {
        running = false;
        for (auto& c : consumers) c->thread.join();
        news_reader.join();
        core->stop_threads();
    }

    void consume(consumer& me) {
        while (running) {
            std::unique_ptr<tm_upd_list> list = core->take_updates(&me.key);
            if (!list || list->empty()) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            const long long now = steady_ns();
            long long inputs_seen = 0;
            for (const tUPD& u : *list) {
                if (u.sig->statements) continue;
                ++inputs_seen;
                if (recording.load(std::memory_order_relaxed) &&
                    me.latencies.size() < me.latencies.capacity())
                    me.latencies.push_back(static_cast<float>(now - static_cast<long long>(u.value.value)));
            }
            me.changes.fetch_add(static_cast<long long>(list->size()), std::memory_order_relaxed);
            me.delivered.fetch_add(inputs_seen, std::memory_order_release);
        }
    }

    // Inputs that reached every consumer: the slowest one's count.
    long long delivered() const {
        long long n = consumers.front()->delivered.load(std::memory_order_acquire);
        for (const auto& c : consumers) n = std::min(n, c->delivered.load(std::memory_order_acquire));
        return n;
    }
    long long changes() const {
        long long n = 0;
        for (const auto& c : consumers) n += c->changes.load();
        return n;
    }
    // Every consumer's latencies of the run, sorted.
    std::vector<float> latencies() const {
        std::vector<float> all;
        for (const auto& c : consumers) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    void start_recording() {
        for (auto& c : consumers) c->latencies.clear();
        recording = true;
    }

    // As a web client does: takes its news every 100 ms.
    void read_news() {
        while (running) {
            news.fetch_add(take_news_count(*core, &subscriber, 0), std::memory_order_relaxed);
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
        const long long start_delivered = delivered();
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
                    while (pushed.load() - (delivered() - start_delivered) > window)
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
        // A value merged into a newer one of its signal never arrives: the
        // wait ends when nothing more has come for 2 s.
        const long long expected = start_delivered + per_producer / batch_size * batch_size * producers;
        long long seen = delivered();
        long long since = steady_ns();
        while (seen < expected && steady_ns() - since < 2000000000LL) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const long long now = delivered();
            if (now != seen) since = steady_ns();
            seen = now;
        }
        undelivered += expected - seen;
    }
};

// The pipeline of the running benchmark; a benchmark with another number of
// consumers, or pinned where the last was not, gets a new one.
std::unique_ptr<pipeline> current;
int current_consumers = 0;
bool current_pinned = false;

// The CPU set the program started with, and the single CPU of pinned runs.
cpu_set_t start_cpus;
bool start_cpus_known = false;

// Pins the calling thread, and so every thread it starts afterwards, to one
// CPU of the set the program may use, or gives it back that whole set.
bool pin(bool one) {
    if (!start_cpus_known) {
        if (sched_getaffinity(0, sizeof start_cpus, &start_cpus) != 0) return false;
        start_cpus_known = true;
    }
    if (!one) return sched_setaffinity(0, sizeof start_cpus, &start_cpus) == 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &start_cpus)) continue;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        return sched_setaffinity(0, sizeof only, &only) == 0;
    }
    return false;
}

pipeline& pipeline_for(int consumers, bool pinned) {
    if (!current || current_consumers != consumers || current_pinned != pinned) {
        current.reset();
        pin(pinned);
        current.reset(new pipeline(consumers));
        current_consumers = consumers;
        current_pinned = pinned;
    }
    return *current;
}

// One measured run after a warm-up (every list, set and pool at its working
// size) of the pipeline with consumers, pinned or not: run's arguments, then
// the counters.
void measure(benchmark::State& state, int consumers, bool pinned, long long warm_up, long long total,
             long long window, double rate) {
    pipeline& pl = pipeline_for(consumers, pinned);
    const int producers = static_cast<int>(state.range(0));
    pl.run(producers, warm_up, window, rate);
    for (auto _ : state) {
        const long long changes0 = pl.changes();
        const long long calc0 = pl.allocations_of("CALC");
        const long long news0 = pl.allocations_of("NEWS");
        const long long all0 = pipeline::allocations_total();
        const long long undelivered0 = pl.undelivered;
        pl.start_recording();
        const long long t0 = steady_ns();
        pl.run(producers, total, window, rate);
        const double seconds = static_cast<double>(steady_ns() - t0) / 1e9;
        pl.recording = false;
        state.SetIterationTime(seconds);
        const double n = static_cast<double>(total);
        const double calc_allocs = static_cast<double>(pl.allocations_of("CALC") - calc0);
        const double news_allocs = static_cast<double>(pl.allocations_of("NEWS") - news0);
        const double all_allocs = static_cast<double>(pipeline::allocations_total() - all0);
        const std::vector<float> l = pl.latencies();
        auto at = [&](double q) {
            return l.empty()
                       ? 0.0
                       : static_cast<double>(l[static_cast<size_t>(q * static_cast<double>(l.size() - 1))]);
        };
        state.counters["upd_per_s"] = n / seconds;
        state.counters["undelivered"] = static_cast<double>(pl.undelivered - undelivered0);
        state.counters["lat_p50_us"] = at(0.5) / 1000;
        state.counters["lat_p99_us"] = at(0.99) / 1000;
        // Every change reaches each consumer: the list elements CALC hands
        // out beyond those the producers handed in are what it must allocate.
        state.counters["changes_per_upd"] = static_cast<double>(pl.changes() - changes0) / n / consumers;
        state.counters["allocs_per_upd"] = all_allocs / n;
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
    measure(state, 1, false, 20000, 40000, 1000000, 20000.0);
}
BENCHMARK(BM_PipelinePaced)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A steady 100 000 updates per second from 4 producers to 1 and to 10
// consumers: the latency from push to take_updates under a working load.
void BM_PipelinePaced100k(benchmark::State& state) {
    measure(state, static_cast<int>(state.range(1)), false, 100000, 500000, 1000000, 100000.0);
}
BENCHMARK(BM_PipelinePaced100k)
    ->ArgNames({"producers", "consumers"})
    ->Args({4, 1})
    ->Args({4, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Producers push as fast as the pipeline takes them, with at most 5 000
// updates in flight: below the bound of every queue on the road, so that no
// value is merged and every one is counted.
void BM_PipelineSaturated(benchmark::State& state) {
    measure(state, 1, false, 400000, 2000000, 5000, 0);
}
BENCHMARK(BM_PipelineSaturated)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same on one core: producers, CALC, NEWS, the consumer and its news
// reader all share it, so this is the pipeline's cost per update.
void BM_PipelinePinned(benchmark::State& state) {
    measure(state, 1, true, 400000, 2000000, 5000, 0);
    current.reset();
    pin(false);
}
BENCHMARK(BM_PipelinePinned)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
