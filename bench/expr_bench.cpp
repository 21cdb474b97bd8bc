// Evaluation of compiled expression statements as CALC runs them: thousands
// of input signals, a few thousand calculated signals with a few operators and
// functions each, once with the standard functions and once with the system's
// built-ins (pauses and double points included, with CALC's timer step).
// Reports evaluations per second and the time per evaluation, and counts heap
// allocations during evaluation (there must be none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "app/tm_sig.h"
#include "bench/bench_alloc.h"
#include "core/tm_expr_funcs.h"
#include "muParser/tm_expr_parser.h"
#include "qv/qv_str.h"

namespace {

std::atomic<long long> allocations{0};

}  // namespace

// Every heap allocation of the program, from any thread.
void bench_count_allocation() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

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

// The same with the system's built-ins.
const char* const builtin_shapes[] = {
    "OR({0} > 25, AND({1}, {2}), !{3})",
    "ts2({0} > 20, {1} > 20)",
    "switch({0} % 4, {1}, {2}, {3})",
    "ibit({0} > 10, {1} > 20, {2} > 30, {3} > 40)",
    "round({0} / 3, 2) + dtHour(dtUTC({1}))",
    "rel(5, ts2({0} > 20, {1} > 20))",
    "pause1(2, {0} > 25)",
    "TU1({0} > 10) * aget(_aOLD, {1})",
    "ts2({0} > 25, {1} > 25, 3)",
    "iword(word({0}, 0), byte({1}, 1)) + bit({2}, 3)",
};

long long bench_now = 1700000000000LL;
long long bench_clock() {
    return bench_now;
}

struct installation {
    std::vector<muDS> inputs = std::vector<muDS>(input_count);
    std::vector<muDS> results = std::vector<muDS>(calc_count);
    std::unique_ptr<mu::Parser> core;
    std::vector<std::unique_ptr<mu::Parser>> statements;
    std::vector<std::string> texts;
    std::mt19937 rng{12345};

    // The signals the statements calculate, and CALC's evaluation context.
    std::unique_ptr<tm_sig[]> calculated{new tm_sig[calc_count]};
    tm_expr_pause pauses;
    tm_expr_context ctx;

    template <size_t n>
    explicit installation(const char* const (&shape_list)[n])
        : core(tm_parser_create(false, 1000, nullptr, tm_expr_define_functions)) {
        ctx.pause = &pauses;
        ctx.now_ms = bench_clock;
        pauses.reserve(calc_count);
        for (int i = 0; i < input_count; ++i) {
            inputs[i] = muDS{static_cast<double>(i % 50), i % 7 == 0 ? aOLD : 0u, 1700000000000LL + i};
            core->AddVariable("ti" + std::to_string(i), &inputs[i]);
        }
        std::uniform_int_distribution<int> pick(0, input_count - 1);
        for (int i = 0; i < calc_count; ++i) {
            std::string text = shape_list[i % n];
            for (char slot = '0'; slot <= '3'; ++slot) {
                qvCODE::qv_ReplaceAll(text, std::string("{") + slot + "}", "ti" + std::to_string(pick(rng)));
            }
            texts.push_back(text);
        }
    }

    void compile() {
        tm_expr_scope scope(ctx);
        statements.clear();
        for (const std::string& t : texts) {
            statements.emplace_back(new mu::Parser(core->Definitions()));
            statements.back()->AssignText(t);
            results[statements.size() - 1] = evaluate(statements.size() - 1);
        }
    }

    // Signal i's statement as CALC evaluates it.
    muDS evaluate(size_t i) {
        tm_sig& s = calculated[i];
        ctx.sig = &s;
        ctx.old = s.value;
        s.value = statements[i]->Compute();
        return s.value;
    }

    // CALC's timer step after half a second.
    void tick() {
        bench_now += 500;
        pauses.take_due(bench_now, [](tm_sig*) {});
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
    static installation inst(shapes);
    return inst;
}

installation& builtin_installation() {
    static installation inst(builtin_shapes);
    return inst;
}

void evaluate_compiled(benchmark::State& state, installation& inst) {
    inst.compile();
    tm_expr_scope scope(inst.ctx);
    long long evaluations = 0;
    long long allocated = 0;
    for (auto _ : state) {
        inst.drift();
        const long long before = allocations.load(std::memory_order_relaxed);
        inst.tick();
        for (size_t i = 0; i < inst.statements.size(); ++i) inst.results[i] = inst.evaluate(i);
        allocated += allocations.load(std::memory_order_relaxed) - before;
        evaluations += static_cast<long long>(inst.statements.size());
        benchmark::DoNotOptimize(inst.results.data());
    }
    state.SetItemsProcessed(evaluations);
    state.counters["evals_per_s"] =
        benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
    state.counters["time_per_eval"] = benchmark::Counter(
        static_cast<double>(evaluations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_eval"] = benchmark::Counter(
        evaluations ? static_cast<double>(allocated) / static_cast<double>(evaluations) : 0);
    if (allocated != 0) state.SkipWithError("evaluation allocated from the heap");
}

void BM_EvaluateCompiled(benchmark::State& state) {
    evaluate_compiled(state, shared_installation());
}
BENCHMARK(BM_EvaluateCompiled)->Unit(benchmark::kMicrosecond);

void BM_EvaluateBuiltins(benchmark::State& state) {
    evaluate_compiled(state, builtin_installation());
}
BENCHMARK(BM_EvaluateBuiltins)->Unit(benchmark::kMicrosecond);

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
    state.counters["time_per_statement"] = benchmark::Counter(
        static_cast<double>(parsed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Parsing allocates; this also shows that the allocation counter counts.
    state.counters["allocs_per_statement"] = benchmark::Counter(
        parsed ? static_cast<double>(allocations.load(std::memory_order_relaxed) - before) /
                     static_cast<double>(parsed)
               : 0);
}
BENCHMARK(BM_ParseAndCompile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
