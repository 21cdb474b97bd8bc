// Evaluation of compiled expression statements as CALC runs them: thousands
// of input signals, a few thousand calculated signals with a few operators and
// functions each. Reports evaluations per second and the time per evaluation,
// and counts heap allocations during evaluation (there must be none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/tm_expr_parser.h"

namespace {

std::atomic<long long> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC takes the
// malloc inside them for the one the matching delete must undo and warns once
// both are inlined into the same caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int input_count = 4000;
constexpr int calc_count = 3000;

// Shapes of the statements found in real configurations; {n} is an input.
const char* const shapes[] = {
    "{0} + {1} * 0.5",
    "if({0} > 10, {1}, {2})",
    "max({0}, {1}, {2})",
    "${0} and {1} or !{2}",
    "({0} - {1}) / 2 % (3)",
    "sqrt(abs({0})) * 1.5 + {1}",
    "sum({0}, {1}, {2}, {3}) / 4",
    "{0} > {1} and {2} < 100",
    "abs({0} - {1}) > 0.5 or {2}",
    "min({0}, 100) * (1 - {1} / 1000)",
};

struct installation {
    std::vector<muDS> inputs = std::vector<muDS>(input_count);
    std::vector<muDS> results = std::vector<muDS>(calc_count);
    std::unique_ptr<mu::Parser> core;
    std::vector<std::unique_ptr<mu::Parser>> statements;
    std::vector<std::string> texts;
    std::mt19937 rng{12345};

    installation() : core(tm_parser_create(false, 1000, nullptr, nullptr)) {
        for (int i = 0; i < input_count; ++i) {
            inputs[i] = muDS{static_cast<double>(i % 50), i % 7 == 0 ? aOLD : 0u, 1700000000000LL + i};
            core->AddVariable("ti" + std::to_string(i), &inputs[i]);
        }
        std::uniform_int_distribution<int> pick(0, input_count - 1);
        for (int i = 0; i < calc_count; ++i) {
            std::string text = shapes[i % (sizeof shapes / sizeof shapes[0])];
            for (char slot = '0'; slot <= '3'; ++slot) {
                const std::string mark = std::string("{") + slot + "}";
                for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                    text.replace(at, mark.size(), "ti" + std::to_string(pick(rng)));
                }
            }
            texts.push_back(text);
        }
    }

    void compile() {
        statements.clear();
        for (const std::string& t : texts) {
            statements.emplace_back(new mu::Parser(core->Definitions()));
            statements.back()->AssignText(t);
            results[statements.size() - 1] = statements.back()->Compute();
        }
    }

    // A CALC turn changes a few inputs first.
    void drift() {
        for (int i = 0; i < input_count / 100; ++i) {
            muDS& v = inputs[rng() % input_count];
            v.value += 1;
            v.time += 500;
        }
    }
};

installation& shared_installation() {
    static installation inst;
    return inst;
}

void BM_EvaluateCompiled(benchmark::State& state) {
    installation& inst = shared_installation();
    inst.compile();
    long long evaluations = 0;
    long long allocated = 0;
    for (auto _ : state) {
        inst.drift();
        const long long before = allocations.load(std::memory_order_relaxed);
        for (size_t i = 0; i < inst.statements.size(); ++i) inst.results[i] = inst.statements[i]->Compute();
        allocated += allocations.load(std::memory_order_relaxed) - before;
        evaluations += static_cast<long long>(inst.statements.size());
        benchmark::DoNotOptimize(inst.results.data());
    }
    state.SetItemsProcessed(evaluations);
    state.counters["evals_per_s"] = benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
    state.counters["time_per_eval"] =
        benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_eval"] =
        benchmark::Counter(evaluations ? static_cast<double>(allocated) / static_cast<double>(evaluations) : 0);
    if (allocated != 0) state.SkipWithError("evaluation allocated from the heap");
}
BENCHMARK(BM_EvaluateCompiled)->Unit(benchmark::kMicrosecond);

// The first evaluation of every statement: parse, compute and compile.
void BM_ParseAndCompile(benchmark::State& state) {
    installation& inst = shared_installation();
    long long parsed = 0;
    const long long before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        inst.compile();
        parsed += static_cast<long long>(inst.statements.size());
    }
    state.SetItemsProcessed(parsed);
    state.counters["time_per_statement"] =
        benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Parsing allocates; this also shows that the allocation counter counts.
    state.counters["allocs_per_statement"] = benchmark::Counter(
        parsed ? static_cast<double>(allocations.load(std::memory_order_relaxed) - before) / static_cast<double>(parsed)
               : 0);
}
BENCHMARK(BM_ParseAndCompile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
