// The demonstration installation as the README's second command runs it:
// scripts/run lays demo/ out in a folder of its own with the program built
// for the tests, tm_gateway loads demo/conf.xml without an error, its time
// signals move, the simulated Modbus device is polled and written, Enter
// stops it cleanly, and the next run takes the values
// back from sigs.sqlite.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qv/qv_exception.h"
#include "qv/qvdb.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using tm_test::read_file;
using tm_test::wait_for;

namespace {

// One row of a current-value store.
struct t_row {
    long long time = 0;
    double value = 0;
};

// The rows of the store at path by signal name; empty when the file is
// missing or cannot be read now. Never creates the file: the program takes
// an existing one for its own.
std::map<std::string, t_row> store_rows(const std::string& path) {
    std::map<std::string, t_row> rows;
    if (!tm_test::file_exists(path)) return rows;
    try {
        qvCODE::qvdb_base_sqlite db;
        db.open(path);
        std::unique_ptr<qvCODE::qvdb_select> q(db.make_select());
        q->open("SELECT fVR, fDT, fVL FROM tSIG");
        for (; !q->is_closed(); q->next()) rows[q->get_string(0)] = t_row{q->get_int64(1), q->get_double(2)};
    } catch (const qvCODE::qv_exception&) {
        rows.clear();
    }
    return rows;
}

// True when the line starts a log entry ("yy.mm.dd hh:mm:ss.mmm | ").
bool entry_start(const std::string& line) {
    static const std::string shape = "dd.dd.dd dd:dd:dd.ddd | ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    }
    return true;
}

// The ERR entries of a log text, each with its continuation lines.
std::vector<std::string> error_lines(const std::string& log) {
    std::vector<std::string> out;
    const std::string tag = " | ERR | ";
    bool in_error = false;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        if (entry_start(line)) {
            in_error = line.compare(21, tag.size(), tag) == 0;
            if (in_error) out.push_back(line.substr(21 + tag.size()));
        } else if (in_error) {
            out.back() += "\n" + line;
        }
    }
    return out;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        if (tm_test::under_emulation()) GTEST_SKIP() << "exec of a target program fails under user-mode qemu";
    }
    void TearDown() override {
        if (pid_ > 0) tm_test::end_child(-pid_, 10000);
        if (input_ >= 0) close(input_);
    }

    // scripts/run without installing or building, in its own process group
    // so that a failed test can end it with its helpers and the program.
    void start() {
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        log_offset_ = read_file(main_log).size();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            dup2(in[0], 0);
            close(in[1]);
            const std::string script = std::string(TM_SOURCE_DIR) + "/scripts/run";
            execl(script.c_str(), script.c_str(), "--no-install", "--gateway", TM_GATEWAY, "--dir",
                  run.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
    }
    // The main log's text since the last start.
    std::string log() { return read_file(main_log).substr(log_offset_); }
    // The configuration loaded and the runtime core started in work mode;
    // false at once when the load failed.
    bool started() {
        bool loaded = false;
        wait_for(
            [&] {
                const std::string l = log();
                loaded = l.find("Всего ошибок инициализации 0") != std::string::npos &&
                         l.find("MEM: " + mem_db) != std::string::npos;
                return loaded || l.find("Не удалось загрузить конфигурацию") != std::string::npos;
            },
            20000);
        return loaded;
    }
    // Enter, then the exit status of scripts/run (the program's).
    int stop() {
        EXPECT_EQ(write(input_, "\n", 1), 1);
        close(input_);
        input_ = -1;
        const int status = tm_test::wait_exit(pid_, 30000);
        const bool ended = status != -1;
        if (ended) pid_ = -1;
        EXPECT_TRUE(ended) << "no end after Enter";
        return status;
    }
    // The ERR lines of this run but those of a machine without an NTP daemon.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string& e : error_lines(log()))
            if (e.compare(0, 8, "ntpget: ") != 0) out.push_back(e);
        return out;
    }

    tm_test::temp_dir tmp;
    const std::string run = tmp.path() + "/demo";
    const std::string main_log = run + "/ram/logs/tm_gateway.log";
    const std::string out_path = tmp.path() + "/out";
    const std::string sigs_db = run + "/sigs.sqlite";
    const std::string mem_db = run + "/card/tm_db/mem/sigs_mem.sqlite";

private:
    pid_t pid_ = -1;
    int input_ = -1;
    size_t log_offset_ = 0;
};

TEST_F(Demo, RunsUntilEnterAndKeepsItsValuesForTheNextRun) {
    // First run: a fresh installation.
    const long long begin = now_ms();
    start();
    ASSERT_TRUE(started()) << log() << read_file(out_path);
    // The running store keeps the clock's seconds: they change while it runs
    // (the card is there, so the store is in WAL mode and this reader never
    // holds the program's writes up).
    std::set<long long> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        const auto rows = store_rows(mem_db);
        if (rows.count("clock_sec")) seen.insert(rows.at("clock_sec").time);
        usleep(50 * 1000);
    }
    EXPECT_EQ(seen.size(), 2u) << "the time signals do not move";
    // The simulated Modbus device of demo/run.d answers (both signals are kept
    // in the running store): its counter arrives,
    // and the set-point command (the seconds, written on each change) comes
    // back from its holding register, which only the write makes non-zero.
    std::map<std::string, t_row> rows;
    const bool device = wait_for(
        [&] {
            rows = store_rows(mem_db);
            return rows.count("mb_cnt") && rows.at("mb_cnt").value > 0 && rows.count("mb_set") &&
                   rows.at("mb_set").value > 0 && rows.at("mb_set").value < 60;
        },
        15000);
    EXPECT_TRUE(device) << read_file(run + "/logs/modbus_sim.log") << log();
    int status = stop();
    const long long end = now_ms();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(out_path);

    const std::string out = read_file(out_path);
    EXPECT_NE(out.find("sigs.sqlite:  " + sigs_db), std::string::npos) << out;
    EXPECT_NE(out.find(run + "/ram/logs/ (tm_gateway.log is the main log)"), std::string::npos) << out;
    EXPECT_NE(out.find("For EXIT press ENTER."), std::string::npos) << out;
    // A first start finds no current values, which is no error; nothing
    // goes wrong (no NTP daemon is asked, none being needed).
    EXPECT_TRUE(errors().empty()) << log();
    EXPECT_NE(log().find("не найден файл: " + sigs_db), std::string::npos) << log();
    EXPECT_NE(log().find("=== Сервер телемеханики СТОП"), std::string::npos);

    // The stop wrote the calculated values, consistent with each other.
    rows = store_rows(sigs_db);
    ASSERT_TRUE(rows.count("clock_sec") && rows.count("PS_P") && rows.count("PS_Q") && rows.count("PS_S"))
        << rows.size();
    EXPECT_GE(rows.at("clock_sec").time, begin);
    EXPECT_LE(rows.at("clock_sec").time, end);
    const double p = rows.at("PS_P").value, q = rows.at("PS_Q").value;
    EXPECT_NEAR(rows.at("PS_S").value, std::sqrt(p * p + q * q), 0.011);
    ASSERT_TRUE(rows.count("mb_ok"));
    EXPECT_EQ(rows.at("mb_ok").value, 1) << "the device was on line until the stop";

    // Second run on the same installation: the values come back and no
    // error at all is logged.
    start();
    ASSERT_TRUE(started()) << log() << read_file(out_path);
    status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(out_path);
    EXPECT_EQ(errors(), std::vector<std::string>()) << log();
    EXPECT_NE(log().find(" | MES | " + sigs_db + "\n"), std::string::npos) << log();
    // The settings the program wrote stay: the stored version keeps
    // sigs.sqlite from being taken for one of an older program.
    EXPECT_EQ(log().find("remove " + sigs_db), std::string::npos) << log();
}

}  // namespace
