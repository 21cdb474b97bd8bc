// The gateway under more values than it can take: the real tm_gateway, laid
// out as an installation in a temporary folder, polls 8 Modbus TCP devices
// of 1000 holding registers each (libmodbus servers in this program, every
// value moving) as fast as its carriers go, with no dead band, so that every
// decoded register is a new value for CALC. Reports the peak resident memory
// of the gateway (VmHWM), its resident memory once loaded, the registers the
// devices answered per second, and prints the main log's lines on merged
// queue values. Run by hand (scripts/bench overload_bench); the run lasts
// TM_OVERLOAD_S seconds (20 when unset).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_mb_server.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"

namespace {

constexpr int k_devices = 8;
constexpr int k_registers = 1000;
// Registers per read function: the most one frame carries.
constexpr int k_per_request = 125;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// A port of 127.0.0.1 nobody listens on now.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Signals d<device>r<register>, measurements; per device a port with its
// client channel and a master of 8 read functions of 125 registers.
std::string configuration(const std::vector<int>& ports) {
    std::string sigs, body;
    for (int d = 0; d < k_devices; ++d) {
        const std::string n = std::to_string(d);
        for (const char* s : {"okP", "okC", "okM"})
            sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(s) + n + "\"/>";
        body += "<ref tp=\"port\" a=\"1\" nm=\"P" + n + "\" var_ok=\"okP" + n +
                "\" log_sz=\"100\" kpsz=\"1\">"
                "<ref tp=\"canalTCP\" a=\"1\" nm=\"C" +
                n + "\" var_ok=\"okC" + n + "\" ip=\"127.0.0.1\" port=\"" +
                std::to_string(ports[static_cast<size_t>(d)]) +
                "\"/>"
                "<ref tp=\"MBclient\" a=\"1\" nm=\"M" +
                n + "\" var_ok=\"okM" + n + "\" log=\"0\" log_sz=\"1\" kp=\"1\" mbtp=\"2\" mbtin=\"1000\">";
        for (int f = 0; f < k_registers / k_per_request; ++f) {
            body += "<ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">";
            for (int k = f * k_per_request; k < (f + 1) * k_per_request; ++k) {
                const std::string sig = "d" + n + "r" + std::to_string(k);
                sigs += "<ref tp=\"sig\" a=\"1\" var=\"" + sig + "\" sigtp=\"1\"/>";
                body += "<ref tp=\"MBRegR\" a=\"1\" sig=\"" + sig + "\" mbn=\"" + std::to_string(k) + "\"/>";
            }
            body += "</ref>";
        }
        body += "</ref></ref>";
    }
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.1\">" + sigs +
           "</ref><ref tp=\"INPUT\" a=\"1\">" + body + "</ref></REFs>";
}

// A kB figure of /proc/<pid>/status ("VmHWM", "VmRSS"); -1 when gone.
long long status_kb(pid_t pid, const char* key) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find(std::string(key) + ":");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + std::strlen(key) + 1, nullptr, 10);
}

// The installation: the program and the shipped catalogue under opt/tm/,
// the RAM and card folders inside the folder.
struct installation {
    std::string dir;
    std::string prog;
    std::string main_log;

    bool lay_out(const std::string& conf) {
        char name[] = "/tmp/tm_overload_XXXXXX";
        if (!mkdtemp(name)) return false;
        dir = name;
        prog = dir + "/opt/tm/";
        main_log = dir + "/ram/logs/tm_gateway.log";
        const std::string loc = prog + "html/loc/";
        if (!qvCODE::qv_MkDirs(loc.c_str())) return false;
        if (!qvCODE::qv_FileCopy(TM_GATEWAY, (prog + "tm_gateway").c_str()) ||
            chmod((prog + "tm_gateway").c_str(), 0755) != 0)
            return false;
        for (const char* f : {"curloc", "svr_RU.cfg", "svr_RU.json"}) {
            const std::string from = std::string(TM_SOURCE_DIR) + "/demo/html/loc/" + f;
            if (!qvCODE::qv_FileCopy(from.c_str(), (loc + f).c_str())) return false;
        }
        return write_file(prog + "pars_default.json",
                          "{\"dirs\": {\"TMP\": \"" + dir + "/ram/\", \"DB\": \"" + dir + "/card/\"}}") &&
               write_file(prog + "all.cfg", "WATCHDOG=0\nHTTP_PORT=" + std::to_string(free_port()) + "\n") &&
               write_file(prog + "conf.xml", conf);
    }
    ~installation() {
        if (!dir.empty() && !std::getenv("TM_OVERLOAD_KEEP")) std::system(("rm -rf '" + dir + "'").c_str());
    }

    pid_t start() const {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl((prog + "tm_gateway").c_str(), (prog + "tm_gateway").c_str(), "service",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    bool loaded() const {
        return read_file(main_log).find("Всего ошибок инициализации 0") != std::string::npos;
    }
};

// The literal words of a catalogue's text for the merge warning (the
// longest part between two placeholders), from "key=text" or "\"key\": \"text\""
// lines; the built-in text's words come first.
std::vector<std::string> merge_marks(const std::vector<std::string>& catalogues) {
    std::vector<std::string> marks = {"measurement values merged"};
    for (const std::string& catalogue : catalogues) {
        size_t at = catalogue.find("queMerged");
        if (at == std::string::npos) continue;
        at += 9;
        while (at < catalogue.size() &&
               (catalogue[at] == '"' || catalogue[at] == ':' || catalogue[at] == '=' || catalogue[at] == ' '))
            ++at;
        const std::string text = catalogue.substr(at, catalogue.find_first_of("\"\n", at) - at);
        std::string best, part;
        bool inside = false;
        for (size_t p = 0; p <= text.size(); ++p) {
            if (p == text.size() || text[p] == '%') {
                if (!inside && part.size() > best.size()) best = part;
                part.clear();
                if (p < text.size()) inside = !inside;
            } else if (!inside) {
                part += text[p];
            }
        }
        if (best.size() > 3) marks.push_back(best);
    }
    return marks;
}

void BM_Overload(benchmark::State& state) {
    const char* env = std::getenv("TM_OVERLOAD_S");
    const int seconds = env ? std::atoi(env) : 20;
    std::vector<std::unique_ptr<bench_mb_server>> devices;
    std::vector<int> ports;
    for (int d = 0; d < k_devices; ++d) {
        devices.emplace_back(new bench_mb_server(1, k_registers, true));
        if (!devices.back()->start()) {
            state.SkipWithError("libmodbus server not started");
            return;
        }
        ports.push_back(devices.back()->port());
    }
    installation inst;
    if (!inst.lay_out(configuration(ports))) {
        state.SkipWithError("installation not laid out");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = inst.start();
        const auto t0 = std::chrono::steady_clock::now();
        while (!inst.loaded() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!inst.loaded()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            state.SkipWithError(("no load: " + read_file(inst.dir + "/out")).c_str());
            return;
        }
        const long long rss_loaded = status_kb(pid, "VmRSS");
        long long answers0 = 0;
        for (const auto& d : devices) answers0 += d->answers();
        const auto t1 = std::chrono::steady_clock::now();
        long long rss_max = 0;
        // Sampled every 100 ms, shown every second; a gateway past 4 GB
        // ends the run early.
        std::fprintf(stderr, "--- resident MB each second:");
        for (int i = 0; i < seconds * 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long long rss = status_kb(pid, "VmRSS");
            if (rss < 0) break;
            rss_max = std::max(rss_max, rss);
            if (i % 10 == 9) std::fprintf(stderr, " %lld", rss / 1024);
            if (rss > 4LL * 1024 * 1024) break;
        }
        std::fprintf(stderr, "\n");
        const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        long long answers1 = 0;
        for (const auto& d : devices) answers1 += d->answers();
        const long long hwm = status_kb(pid, "VmHWM");
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        state.SetIterationTime(run_s);

        const std::string loc = inst.prog + "html/loc/";
        const std::vector<std::string> marks =
            merge_marks({read_file(loc + "svr_RU.cfg"), read_file(loc + "svr_RU.json")});
        std::istringstream log(read_file(inst.main_log));
        std::string line;
        int merge_lines = 0;
        std::fprintf(stderr, "--- merge lines of the main log\n");
        while (std::getline(log, line)) {
            for (const std::string& m : marks) {
                if (line.find(m) == std::string::npos) continue;
                ++merge_lines;
                std::fprintf(stderr, "%s\n", line.c_str());
                break;
            }
        }
        std::fprintf(stderr, "--- %d lines\n", merge_lines);
        state.counters["peak_rss_MB"] = static_cast<double>(hwm) / 1024;
        state.counters["max_sampled_rss_MB"] = static_cast<double>(rss_max) / 1024;
        state.counters["loaded_rss_MB"] = static_cast<double>(rss_loaded) / 1024;
        state.counters["registers_per_s"] =
            static_cast<double>(answers1 - answers0) * k_per_request / std::max(run_s, 1e-3);
        state.counters["merge_lines"] = merge_lines;
        state.counters["stopped_ok"] = WIFEXITED(status) && WEXITSTATUS(status) == 2;
    }
}
BENCHMARK(BM_Overload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
