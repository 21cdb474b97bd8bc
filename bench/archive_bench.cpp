// The archives' writers: CALC's lists of changed archived signals go into the
// status and the measurement archive's queues, and each worker cycle writes
// its batch in one transaction, run here on the benchmark's thread. 2000
// status signals change once per status cycle, 5000 measurements once per
// measurement cycle. Reports the rows per second each archive writes, its
// batch time (median and 99th percentile), and the same batches written with
// raw SQLite into an identical tMES (schema, index, page size, exclusive WAL
// with synchronous NORMAL, one prepared statement, the SQLite the program is
// built with), with the ratio of the two.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "archive/tm_dbti.h"
#include "archive/tm_dbts.h"
#include "core/tm_buff.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"

namespace {

constexpr int status_count = 2000;
constexpr int measurement_count = 5000;
constexpr int cycles = 60;

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An archive opened on the benchmark's thread, whose worker cycle the
// benchmark runs itself.
template <class Archive>
class driven : public Archive {
public:
    using Archive::Archive;
    ~driven() override { this->stop_and_wait(); }
    bool open(qvCODE::qv_cfg& settings) {
        tm_rlock l(&this->lock_);
        this->stopped_ = false;
        this->read_settings(settings);
        this->prefix_ = qvCODE::qv_PathPart(this->path_.c_str(), 4);
        this->set_log_prefix("SQL (" + this->prefix_ + "): ");
        this->after_rotate();
        this->open_ = this->open_current(true) != 0;
        return this->open_;
    }
    void cycle() {
        tm_rlock l(&this->lock_);
        this->write_pending();
    }
    void close() {
        tm_rlock l(&this->lock_);
        this->db().close();
        this->open_ = false;
    }
};

// A fresh installation in a temporary folder with the signals and a core.
struct installation {
    std::string root;
    std::unique_ptr<tm_buff> core;
    std::vector<tm_sig*> status, measurements;

    installation() {
        char name[] = "/tmp/tm_archive_bench_XXXXXX";
        root = mkdtemp(name);
        const std::string prog = root + "/opt/tm/";
        qvCODE::qv_MkDirs(prog.c_str());
        qvCODE::qv_MkDirs((root + "/card/tm_db/").c_str());
        const std::string pars =
            "{\"dirs\": {\"TMP\": \"" + root + "/ram/\", \"DB\": \"" + root + "/card/\"}}";
        qvCODE::qv_FileWriteStr((prog + "pars_default.json").c_str(), pars, false);
        // Files large enough that no batch of the run rotates one.
        qvCODE::qv_FileWriteStr((prog + "all.cfg").c_str(), "DB_FILE_SIZE=2000\nDBTI_FILE_SIZE=2000\n",
                                false);
        qvCODE::qv_SetExePath((prog + "tm_gateway").c_str());
        tm_paths::reset();
        std::string report;
        tm_load_parameters(report);
        std::string conf = "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.5\">";
        for (int i = 0; i < status_count; ++i)
            conf += "<ref tp=\"sig\" a=\"1\" var=\"ts" + std::to_string(i) + "\" db=\"1\"/>";
        for (int i = 0; i < measurement_count; ++i)
            conf += "<ref tp=\"sig\" a=\"1\" var=\"ti" + std::to_string(i) +
                    "\" sigtp=\"2\" sigpr=\"2\" db=\"1\"/>";
        conf += "</ref></REFs>";
        core.reset(new tm_buff(nullptr, 1));
        if (core->load_config(conf, false, false) != 1) {
            std::fprintf(stderr, "configuration not loaded\n");
            std::abort();
        }
        for (int i = 0; i < status_count; ++i) status.push_back(core->signals.at("ts" + std::to_string(i)));
        for (int i = 0; i < measurement_count; ++i)
            measurements.push_back(core->signals.at("ti" + std::to_string(i)));
    }
    ~installation() {
        // mkdtemp's name holds no character the shell would take apart.
        if (std::system(("rm -rf '" + root + "'").c_str()) != 0)
            std::fprintf(stderr, "%s stays\n", root.c_str());
    }
};

installation& shared_installation() {
    static installation inst;
    return inst;
}

// CALC's list for one cycle: every signal with a new value and time.
tm_upd_list changes(const std::vector<tm_sig*>& signals, int cycle, bool status) {
    tm_upd_list list;
    const long long time = 1709251200000LL + cycle * 500LL;
    for (size_t i = 0; i < signals.size(); ++i) {
        const double value = status ? (cycle + i) % 2 : 100.0 + 0.01 * ((cycle * 7 + i) % 1000);
        tm_upd_list_push(list, signals[i], muDS{value, 0, time});
    }
    return list;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Raw SQLite: the same batches into an identical tMES, one prepared
// statement bound per row. Returns the batch times in ms.
std::vector<double> raw_batches(const std::string& path, bool status, const std::vector<tm_sig*>& signals) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::string page = "PRAGMA page_size = " + std::to_string(tm_db::page_size()) + ";";
    sqlite3_exec(db, page.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; PRAGMA synchronous = 1;",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 status
                     ? "CREATE TABLE tMES ( fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, "
                       "fST integer NOT NULL, fCV integer NOT NULL, PRIMARY KEY( fID, fDT) );"
                       "CREATE INDEX iMES_DT ON tMES (fDT desc);"
                     : "CREATE TABLE tMES ( fID integer NOT NULL, fDT integer NOT NULL, fVL double NOT NULL, "
                       "fST integer NOT NULL, PRIMARY KEY( fID, fDT) );"
                       "CREATE INDEX iMES_DT ON tMES (fDT);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db, status ? "INSERT INTO tMES VALUES(?, ?, ?, ?, 0)" : "INSERT INTO tMES VALUES(?, ?, ?, ?)", -1,
        &insert, nullptr);
    std::vector<double> times;
    for (int c = 0; c < cycles; ++c) {
        const tm_upd_list list = changes(signals, c, status);
        const long long t0 = steady_ns();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        int id = 1;
        for (const tUPD& u : list) {
            sqlite3_bind_int(insert, 1, id++);
            sqlite3_bind_int64(insert, 2, u.value.time);
            sqlite3_bind_double(insert, 3, u.value.value);
            sqlite3_bind_int(insert, 4, static_cast<int>(u.value.flags));
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "END", nullptr, nullptr, nullptr);
        times.push_back(static_cast<double>(steady_ns() - t0) / 1e6);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return times;
}

template <class Archive>
void measure(benchmark::State& state, bool status) {
    installation& inst = shared_installation();
    const std::vector<tm_sig*>& signals = status ? inst.status : inst.measurements;
    for (auto _ : state) {
        const std::string folder = std::string(status ? "ts" : "ti") + std::to_string(state.iterations());
        std::vector<double> archive_ms, raw_ms;
        {
            driven<Archive> archive(inst.core.get());
            qvCODE::qv_cfg settings(tm_path_all_cfg().c_str());
            if (!archive.open(settings)) {
                state.SkipWithError("the archive did not open");
                return;
            }
            for (int c = 0; c < cycles; ++c) {
                tm_upd_list list = changes(signals, c, status);
                archive.push(list);
                const long long t0 = steady_ns();
                archive.cycle();
                archive_ms.push_back(static_cast<double>(steady_ns() - t0) / 1e6);
            }
            archive.close();
        }
        raw_ms = raw_batches(inst.root + "/raw_" + folder + ".sqlite", status, signals);
        double archive_total = 0, raw_total = 0;
        for (double t : archive_ms) archive_total += t;
        for (double t : raw_ms) raw_total += t;
        const double rows = static_cast<double>(signals.size()) * cycles;
        state.SetIterationTime(archive_total / 1000);
        state.counters["rows_per_batch"] = static_cast<double>(signals.size());
        state.counters["rows_per_s"] = rows / (archive_total / 1000);
        state.counters["batch_p50_ms"] = quantile(archive_ms, 0.5);
        state.counters["batch_p99_ms"] = quantile(archive_ms, 0.99);
        state.counters["raw_rows_per_s"] = rows / (raw_total / 1000);
        state.counters["raw_batch_p50_ms"] = quantile(raw_ms, 0.5);
        state.counters["ratio_to_raw"] = raw_total / archive_total;
    }
}

void BM_StatusArchiveWriter(benchmark::State& state) {
    measure<tm_dbts>(state, true);
}
BENCHMARK(BM_StatusArchiveWriter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MeasurementArchiveWriter(benchmark::State& state) {
    measure<tm_dbti>(state, false);
}
BENCHMARK(BM_MeasurementArchiveWriter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
