// The current-value store's writes against raw SQLite on the same table
// with the same library: the first write of the running store at START, the
// full write at STOP, and CALC's cycles that change 100, 1000 or 10 000 kept
// signals. Raw SQLite is one prepared statement per kind, bound per row in
// one transaction of a write-ahead-logged file (batched insert; delete by
// fVR through an index, then insert, for a replace). A first or full write
// ends with its file closed, as the store's does. Each run alternates the
// store and raw SQLite; the counters give the medians of both in ms and
// raw/store (1 when the store is as fast as raw SQLite). The time column is
// the store's write, for a cycle the whole CALC cycle.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "core/tm_store.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"

namespace {

constexpr int kept_count = 10000;
constexpr int plain_count = 10000;
constexpr long long base_time = 1709251200000LL;

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ms_since(long long t0) {
    return static_cast<double>(steady_ns() - t0) / 1e6;
}

// A fresh installation in a temporary folder: kept measurements k0.. (vlmem)
// and plain measurements p0.., two decimals each.
struct installation {
    std::string root;
    std::unique_ptr<tm_buff> core;
    std::vector<tm_sig*> kept, plain;

    installation() {
        char name[] = "/tmp/tm_store_bench_XXXXXX";
        root = mkdtemp(name);
        const std::string prog = root + "/opt/tm/";
        qvCODE::qv_MkDirs(prog.c_str());
        qvCODE::qv_MkDirs((root + "/card/tm_db/mem/").c_str());
        const std::string pars =
            "{\"dirs\": {\"TMP\": \"" + root + "/ram/\", \"DB\": \"" + root + "/card/\"}}";
        qvCODE::qv_FileWriteStr((prog + "pars_default.json").c_str(), pars, false);
        qvCODE::qv_SetExePath((prog + "tm_gateway").c_str());
        tm_paths::reset();
        std::string report;
        tm_load_parameters(report);
        std::string conf = "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.5\">";
        for (int i = 0; i < kept_count; ++i)
            conf += "<ref tp=\"sig\" a=\"1\" var=\"k" + std::to_string(i) +
                    "\" sigtp=\"2\" sigpr=\"2\" vlmem=\"1\"/>";
        for (int i = 0; i < plain_count; ++i)
            conf += "<ref tp=\"sig\" a=\"1\" var=\"p" + std::to_string(i) + "\" sigtp=\"2\" sigpr=\"2\"/>";
        conf += "</ref></REFs>";
        core.reset(new tm_buff(nullptr, 1));
        if (core->load_config(conf, false, false) != 1) {
            std::fprintf(stderr, "configuration not loaded\n");
            std::abort();
        }
        for (int i = 0; i < kept_count; ++i) kept.push_back(core->signals.at("k" + std::to_string(i)));
        for (int i = 0; i < plain_count; ++i) plain.push_back(core->signals.at("p" + std::to_string(i)));
        set_values(kept, 0);
        set_values(plain, 0);
        core->calc_prepare();
    }
    ~installation() {
        core.reset();
        // mkdtemp's name holds no character the shell would take apart.
        if (std::system(("rm -rf '" + root + "'").c_str()) != 0)
            std::fprintf(stderr, "%s stays\n", root.c_str());
    }

    static double value_of(size_t i, int round) {
        return 100.0 + 0.01 * static_cast<double>((i * 7 + round) % 1000);
    }
    void set_values(const std::vector<tm_sig*>& signals, int round) {
        tm_rlock l(&core->signal_mutex);
        for (size_t i = 0; i < signals.size(); ++i) {
            signals[i]->value = muDS{value_of(i, round), 0, base_time + round};
            signals[i]->input = signals[i]->value;
        }
    }
    // One CALC cycle that applies a new value to the first n signals.
    double cycle(const std::vector<tm_sig*>& signals, size_t n, int round) {
        tm_upd_list list;
        for (size_t i = 0; i < n; ++i)
            tm_upd_list_push(list, signals[i], muDS{value_of(i, round), 0, base_time + round});
        core->push_values(list);
        const long long t0 = steady_ns();
        core->calc_cycle();
        return ms_since(t0);
    }
};

installation& shared_installation() {
    static installation inst;
    return inst;
}

// Raw SQLite on a tSIG of its own, in write-ahead-log mode.
class raw_store {
public:
    explicit raw_store(const std::string& path) {
        std::remove(path.c_str());
        std::remove((path + "-wal").c_str());
        std::remove((path + "-shm").c_str());
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = 1;", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, tm_store_table_sql, nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(
            db_,
            "INSERT INTO tSIG (fVR, fTP, fDT, fVL, fST, fFDT, fFVL, fFST, fEXP) VALUES (?, ?, ?, "
            "?, ?, ?, ?, ?, ?)",
            -1, &insert_, nullptr);
    }
    ~raw_store() { close(); }

    // Ends with the file complete (its log checkpointed); ms.
    double close() {
        const long long t0 = steady_ns();
        sqlite3_finalize(insert_);
        sqlite3_finalize(delete_);
        insert_ = delete_ = nullptr;
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return ms_since(t0);
    }
    raw_store(const raw_store&) = delete;
    raw_store& operator=(const raw_store&) = delete;

    // Every row in one transaction, then the index; ms.
    double insert_all(const std::vector<tm_sig*>& signals, int round) {
        const long long t0 = steady_ns();
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        for (size_t i = 0; i < signals.size(); ++i) insert(signals[i], i, round);
        sqlite3_exec(db_, "CREATE INDEX tSIG_fVR ON tSIG (fVR)", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "END", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db_, "DELETE FROM tSIG WHERE fVR = ?", -1, &delete_, nullptr);
        return ms_since(t0);
    }
    // The rows of the first n signals replaced in one transaction; ms.
    double replace(const std::vector<tm_sig*>& signals, size_t n, int round) {
        const long long t0 = steady_ns();
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        for (size_t i = 0; i < n; ++i) {
            const std::string& name = signals[i]->name;
            sqlite3_bind_text(delete_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            sqlite3_step(delete_);
            sqlite3_reset(delete_);
            insert(signals[i], i, round);
        }
        sqlite3_exec(db_, "END", nullptr, nullptr, nullptr);
        return ms_since(t0);
    }

private:
    void insert(const tm_sig* s, size_t i, int round) {
        sqlite3_bind_text(insert_, 1, s->name.data(), static_cast<int>(s->name.size()), SQLITE_STATIC);
        sqlite3_bind_int(insert_, 2, static_cast<int>(s->kind));
        sqlite3_bind_int64(insert_, 3, base_time + round);
        sqlite3_bind_double(insert_, 4, installation::value_of(i, round));
        sqlite3_bind_int64(insert_, 5, 0);
        for (int col = 6; col <= 9; ++col) sqlite3_bind_null(insert_, col);
        sqlite3_step(insert_);
        sqlite3_reset(insert_);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians, so that a disk's hiccup in one run does not decide.
void report(benchmark::State& state, double store_ms, double raw_ms) {
    state.counters["store_ms"] = store_ms;
    state.counters["raw_ms"] = raw_ms;
    state.counters["raw/store"] = store_ms > 0 ? raw_ms / store_ms : 0;
}

// START's first write of every kept signal into a new running store.
void BM_StoreFirstWrite(benchmark::State& state) {
    installation& inst = shared_installation();
    const std::string raw_path = inst.root + "/raw_first.sqlite";
    std::vector<double> store_ms, raw_ms;
    int runs = 0;
    for (auto _ : state) {
        inst.set_values(inst.kept, runs);
        long long t0 = steady_ns();
        inst.core->init_sigs_store();
        store_ms.push_back(ms_since(t0));
        raw_store raw(raw_path);
        raw_ms.push_back(raw.insert_all(inst.kept, runs) + raw.close());
        state.SetIterationTime(store_ms.back() / 1e3);
        ++runs;
    }
    report(state, median(store_ms), median(raw_ms));
}

// STOP's full write of every signal into a new sigs.sqlite.
void BM_StoreFullWrite(benchmark::State& state) {
    installation& inst = shared_installation();
    const std::string raw_path = inst.root + "/raw_full.sqlite";
    std::vector<tm_sig*> all = inst.kept;
    all.insert(all.end(), inst.plain.begin(), inst.plain.end());
    std::vector<double> store_ms, raw_ms;
    int runs = 0;
    for (auto _ : state) {
        inst.set_values(all, runs);
        const long long t0 = steady_ns();
        inst.core->write_all_sigs();
        store_ms.push_back(ms_since(t0));
        raw_store raw(raw_path);
        raw_ms.push_back(raw.insert_all(all, runs) + raw.close());
        state.SetIterationTime(store_ms.back() / 1e3);
        ++runs;
    }
    report(state, median(store_ms), median(raw_ms));
}

// CALC's cycle that changes n kept signals, less the same cycle over plain
// signals (medians of each): what keeping them costs.
void BM_StoreChangedCycle(benchmark::State& state) {
    installation& inst = shared_installation();
    const size_t n = static_cast<size_t>(state.range(0));
    inst.set_values(inst.kept, 0);
    inst.core->init_sigs_store();
    raw_store raw(inst.root + "/raw_cycle.sqlite");
    raw.insert_all(inst.kept, 0);
    std::vector<double> kept_ms, plain_ms, raw_ms;
    int runs = 0;
    for (auto _ : state) {
        const int round = runs + 1;
        kept_ms.push_back(inst.cycle(inst.kept, n, round));
        plain_ms.push_back(inst.cycle(inst.plain, n, round));
        raw_ms.push_back(raw.replace(inst.kept, n, round));
        state.SetIterationTime(kept_ms.back() / 1e3);
        ++runs;
    }
    const double store = median(kept_ms) - median(plain_ms);
    report(state, store > 0 ? store : 0, median(raw_ms));
}

}  // namespace

BENCHMARK(BM_StoreFirstWrite)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFullWrite)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreChangedCycle)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(31)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
