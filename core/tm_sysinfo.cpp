// The runtime core's own signals and what feeds them: the system and time
// signals made by the signal checks, the time step that CALC runs first in
// every cycle (clock jumps, restarts of objects that stay unavailable, CPU
// load, time parts, reserve link), the time settings of sys.cfg, the ntpget
// thread, the thread log, the device serial and the diagnostics archive that
// the web configurator hands out.
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "app/i_restart.h"
#include "app/tm_dir_cleaner.h"
#include "app/tm_paths.h"
#include "app/tm_server.h"
#include "core/tm_buff.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"

using namespace qvCODE;

namespace {

// The time step runs at most this often, the CPU sample about once a second.
constexpr long long step_period_ns = 100000000LL;
constexpr long long cpu_period_ns = 970000000LL;
// ntpget: one turn, and the turns from one query to the next.
constexpr int ntp_turn_ms = 500;
constexpr int ntp_query_turns = 11;
constexpr int ntp_step_ms = 50;
// "_RESCON" is looked at on every tenth step.
constexpr int rescon_steps = 10;

struct t_core_signal {
    const char* name;
    const char* caption;
    unsigned char kind;
    const char* unit;
};

// In the order of tm_buff::t_system_index.
const t_core_signal system_table[tm_buff::sys_count] = {
    {"_DB_DISK_FREE", "Свободное место на диске БД (Мб)", 1, "Мб"},
    {"_RESERVE", "Работает резервный", 0, nullptr},
    {"_RESCON", "Резерв есть", 0, nullptr},
    {"_DBTSsz", "Объем БД ТС", 1, "Мб"},
    {"_DBTIsz", "Объем БД ТИ", 1, "Мб"},
    {"_DBTS", "Исправность БД ТС", 0, nullptr},
    {"_DBTI", "Исправность БД ТИ", 0, nullptr},
    {"_CPU", "Загрузка процессора", 1, "%"},
    {"_GPSD", "Исправность gpsd", 0, nullptr},
    {"_GPS", "Исправность GPS", 0, nullptr},
    {"_SAT", "Спутников видно", 1, "шт"},
    {"_SAT_USE", "Спутников используется", 1, "шт"},
    {"_TUTS", "Заглушка состояния ТУ", 0, nullptr},
    {"_ntpST", "ntp status: 0-err, 1-sync, 2-61sec, 3-59sec, 4-run", 1, nullptr},
};

constexpr int time_count = 13;
const char* const time_table[time_count][2] = {
    {"_YEAR", "год"},
    {"_MONTH", "месяц"},
    {"_DAY", "день"},
    {"_HOUR", "час"},
    {"_MIN", "минута"},
    {"_SEC", "секунда"},
    {"_wDAY", "деньНедели"},
    {"_mSEC", "миллисек"},
    {"_ISDST", "зима/лето"},
    {"_year", "год2"},
    {"_MONTHDAY", "Месяц+День"},
    {"_HOURMIN", "Час+Минута"},
    {"_mSECmin", "МиллисекМин"},
};

// The value of each time signal for the local parts, as 16-bit numbers.
void time_values(const qv_DateParts& p, double (&out)[time_count]) {
    const int parts[time_count] = {p.year,
                                   p.month,
                                   p.day,
                                   p.hour,
                                   p.minute,
                                   p.second,
                                   p.weekday,
                                   p.ms,
                                   p.dst,
                                   p.year - 2000,
                                   p.month * 256 + p.day,
                                   p.hour * 256 + p.minute,
                                   p.second * 1000 + p.ms};
    for (int i = 0; i < time_count; ++i) out[i] = static_cast<uint16_t>(parts[i]);
}

std::string catalog(const char* key) {
    return tm_catalog_text(qv_LocStr(), key);
}

// ---- Commands of the diagnostics archive ----

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

// Runs argv (the program looked up along PATH, no shell) with its output on
// out_fd, and logs the command, a failure to run it and an exit status above
// 0 into log.
void run_logged(qv_log& log, const std::vector<std::string>& argv, int out_fd) {
    const std::string text = command_text(argv);
    log.mes(text);
    const std::string program = qv_FindProgram(argv.front());
    std::vector<const char*> args;
    args.push_back(program.c_str());
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
    args.push_back(nullptr);
    qv_process child;
    if (program.empty() || !child.start(args.data(), out_fd)) {
        log.err("call system" + qv_StrError(program.empty() ? ENOENT : errno));
        return;
    }
    // A tool that hangs must not hold the web worker for ever.
    if (child.wait(600000) == 1) {
        child.kill();
        child.wait(1000);
        log.err(text + ": killed");
        return;
    }
    // An exec failure ends the child with 255, which shows as a status.
    if (child.exit_code() > 0) log.err(text + ": status=" + std::to_string(child.exit_code()));
}

// A fresh file for a child's output (an old one is replaced, a link is not
// followed); -1 when it cannot be made.
int open_output(const std::string& path, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    return open(path.c_str(), flags, 0600);
}

// The existing paths that pattern names, in name order; a path that is no
// absolute one gets "./", so that no name reads as an option of tar.
void expand(const std::string& pattern, std::set<std::string>& out) {
    glob_t g{};
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const std::string path = g.gl_pathv[i];
            out.insert(path.compare(0, 1, "/") == 0 ? path : "./" + path);
        }
    }
    globfree(&g);
}

}  // namespace

void* tm_buff::ntpget_body(void* core) {
    static_cast<tm_buff*>(core)->ntpget();
    return nullptr;
}

// ---- Signals ----

void tm_buff::add_system_signal(int index, const char* name, const char* caption, unsigned char kind,
                                const char* unit) {
    const std::string* interned = unit && *unit ? tm_intern_unit(unit) : nullptr;
    if (system_signals.size() <= static_cast<size_t>(index))
        system_signals.resize(static_cast<size_t>(index) + 1);
    std::unique_ptr<tm_auto_sig> s(tm_auto_sig::tm_auto_sig_simple(name, caption, kind, interned));
    system_signals[static_cast<size_t>(index)] = s.get();
    add_signal(s.release());
}

tm_auto_sig* tm_buff::system_signal(int index) {
    if (index < 0 || static_cast<size_t>(index) >= system_signals.size()) return nullptr;
    return system_signals[static_cast<size_t>(index)];
}

void tm_buff::create_core_signals() {
    time_index.clear();
    time_signals.clear_owned();
    system_signals.clear_owned();
    time_used = 0;
    for (int i = 0; i < time_count; ++i) {
        std::unique_ptr<tm_auto_sig> s(
            tm_auto_sig::tm_auto_sig_simple(time_table[i][0], time_table[i][1], 1, nullptr));
        // Published and input alike, so that a snapshot shows what the table holds.
        s->value.value = -1.0;
        s->input.value = -1.0;
        s->published.value = -1.0;
        time_signals.push_back(s.get());
        tm_auto_sig* signal = s.release();
        time_index[signal] = i;
        add_signal(signal);
    }
    for (int i = 0; i < sys_count; ++i) {
        const t_core_signal& t = system_table[i];
        add_system_signal(i, t.name, t.caption, t.kind, t.unit);
    }
}

// ---- Time step ----

void tm_buff::time_step(long long now_ns) {
    if (now_ns - last_step <= step_period_ns) return;
    last_step = now_ns;
    const long long wall = wall_clock();
    tm_upd_list updates;

    bool jumped = false;
    {
        tm_rlock l(&timesync_mutex);
        if (timesync_reboot_s > 0) {
            const long long limit = timesync_reboot_s * 1000LL;
            const long long moved = wall - last_wall;
            if (moved > limit || moved < -limit) {
                std::string old_text;
                std::string new_text;
                qv_LogDefault().war(catalog("queTmCorDetect") + ": " +
                                    qv_DateToText(old_text, "\r\nold %Y.%m.%d %H:%M:%S", last_wall) +
                                    qv_DateToText(new_text, "\r\nnew %Y.%m.%d %H:%M:%S", wall));
                jumped = true;
            }
            last_wall = wall;
        }
    }
    if (jumped && owner) owner->restart();

    std::vector<tm_ref_ok*> due;
    {
        tm_rlock l(&watch_mutex);
        for (auto it = watch.begin(); it != watch.end();) {
            if ((wall - it->second) / 1000 >= bad_restart_s) {
                due.push_back(it->first);
                it = watch.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: a restart may report the object's state at once.
    for (tm_ref_ok* object : due) object->restart();

    tm_sig* cpu_signal = system_signal(sys_cpu);
    if (now_ns - last_cpu > cpu_period_ns) {
        last_cpu = now_ns;
        const double load = cpu_probe(cpu);
        if (load > 0 && cpu_signal) tm_upd_list_push(updates, cpu_signal, muDS{load, 0, wall});
    }

    if (time_used) {
        double values[time_count];
        time_values(qv_DateToParts(wall), values);
        tm_rlock l(&signal_mutex);
        for (size_t i = 0; i < time_signals.size() && i < static_cast<size_t>(time_count); ++i) {
            tm_auto_sig* s = time_signals[i];
            if (s->used && s->value.value != values[i])
                tm_upd_list_push(updates, s, muDS{values[i], 0, wall});
        }
    }

    if (rescon_countdown == 1) {
        rescon_countdown = rescon_steps;
        unsigned char link;
        {
            tm_rlock l(&reserve_mutex);
            link = reserve_state[1];
        }
        const double connected = link == 2 ? 1.0 : 0.0;
        if (tm_sig* rescon = system_signal(sys_rescon)) {
            tm_rlock l(&signal_mutex);
            if (rescon->value.value != connected) tm_upd_list_push(updates, rescon, muDS{connected, 0, wall});
        }
    } else if (rescon_countdown > 1) {
        --rescon_countdown;
    }

    push_values(updates);
}

// ---- sys.cfg ----

void tm_buff::load_sys_cfg() {
    const qv_locmsg& msg = qv_LocMsg();
    const std::string path = tm_path_sys_cfg();
    log_mes(msg.format("queCfgSysLoad", "Loading %fn%", "%fn%", path.c_str(), nullptr));
    int source = 2;
    int reboot_s = 0;
    try {
        qv_cfg settings(path.c_str());
        source = settings.get_int("SYS_TIMESYNC_SOURCE", 2, false);
        reboot_s = settings.get_int("SYS_TIMESYNC_REBOOT", 0, false);
    } catch (...) {
        log_err(msg.file_read_err(path));
    }
    std::string text = msg.format("queTimeSyncSrc", "source of time - %tmsrc%.", "%tmsrc%",
                                  source == 2 ? "IEC protocol" : "NTP GPS", nullptr);
    if (reboot_s != 0)
        text += " " + msg.format("queTimeSyncReboot", "Reboot if time correction is more than %sec% seconds.",
                                 "%sec%", std::to_string(reboot_s).c_str(), nullptr);
    {
        tm_rlock l(&timesync_mutex);
        timesync_source = source;
        timesync_reboot_s = reboot_s;
        last_wall = wall_clock();
    }
    log_mes(text);
}

// ---- ntpget ----

// In steps, so that STOP need not wait a whole turn.
bool tm_buff::ntp_pause() {
    for (int slept = 0; slept < ntp_turn_ms; slept += ntp_step_ms) {
        qv_SleepMs(ntp_step_ms);
        if (is_stopped()) return false;
    }
    return true;
}

int tm_buff::start_ntpget() {
    return qv_ThreadStart(&threads, ntpget_body, this);
}

void tm_buff::ntpget() {
    register_thread("ntpget");
    int logged_errno = 0;
    for (int turn = 0;; ++turn) {
        if (ntp_used && turn % ntp_query_turns == 0) {
            try {
                int state = 0;
                errno = 0;
                const bool answered = qv_NtpLocalState(state, ntp_host.c_str(), ntp_port);
                const int error = errno;
                if (!answered && error != logged_errno) {
                    log_err("ntpget: " + qv_StrError(error));
                    logged_errno = error;
                }
                tm_upd_list update;
                if (tm_sig* s = system_signal(sys_ntp_state))
                    tm_upd_list_push(update, s, muDS{static_cast<double>(state), 0, wall_clock()});
                push_values(update);
            } catch (const std::exception& e) {
                log_err(std::string("ntpget: ") + e.what());
            }
        }
        if (!ntp_pause()) break;
    }
    qv_ThreadEnd(&threads);
}

// ---- Thread log ----

qv_log& tm_threads_log() {
    static qv_log log;
    return log;
}

void tm_threads_log_line(const char* text) {
    char id[16];
    std::snprintf(id, sizeof id, "%6d ", qv_GetTid());
    tm_threads_log().mes(std::string(id) + (text ? text : ""));
}

// ---- Device serial ----

std::string tm_serial_one_word(const std::string& text) {
    static const char* const blanks = " \t\v\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    std::string out = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    for (char& c : out) {
        if (std::strchr(blanks, c)) c = '-';
    }
    return out;
}

const std::string& tm_device_serial() {
    static const std::string serial = [] {
        std::string raw;
        tm_read_device_serial(raw);
        return tm_serial_one_word(raw);
    }();
    return serial;
}

// ---- Diagnostics archive ----

bool tm_buff::make_diag_archive(std::string& name) {
    const qv_locmsg& msg = qv_LocMsg();
    qv_log log;
    const std::string log_path = tm_path_logarh_log();
    log.open(log_path.c_str(), 5000, 0);
    const std::string folder = tm_path_logarh_dir();
    if (!qv_MkDirs(folder.c_str())) {
        log.err(msg.dir_mk_err(folder));
        return false;
    }
    // The archive and the kernel log are made in the temporary root.
    std::string refused;
    if (!tm_temp_root_private(refused)) {
        log.err(refused);
        return false;
    }

    tm_dir_cleaner cleaner;
    tm_dir_cleaner_settings limits;
    limits.size_limit = 10485760;
    limits.count_limit = 10;
    limits.folder = folder;
    limits.pattern = "*";
    limits.log = &log;
    cleaner.configure(limits);

    const std::string dmesg = tm_path_temp_root() + "dmesg.log";
    const int dmesg_fd = open_output(dmesg, false);
    if (dmesg_fd < 0) {
        log.err(msg.file_write_err(dmesg));
    } else {
        run_logged(log, {"dmesg"}, dmesg_fd);
        close(dmesg_fd);
    }

    std::string stamp;
    qv_DateToText(stamp, "%y%m%d_%H%M%S", qv_NowMs());
    const std::string archive = tm_path_temp_dir() + "logarh" + stamp + ".tar";
    std::remove(archive.c_str());

    const std::string prog = tm_paths::program_dir();
    const std::string conf = tm_path_conf_dir();
    const std::set<std::string> patterns = {
        tm_path_logs_dir(false) + "*.log",
        tm_path_logs_dir(true) + "*.log",
        tm_path_scheme_dir() + "*.xml",
        conf + "*.xml",
        conf + "*.cfg",
        conf + "*.k2",
        prog + "*.xml",
        tm_path_luauser_dir() + "*.lua",
        qv_ParentDir(prog) + "tm_sys_boot.log",
        "/var/log/messages",
        "/var/log/ntp.log",
        "/etc/ntp.conf",
        "/etc/network/interfaces",
        dmesg,
    };
    std::set<std::string> files;
    for (const std::string& p : patterns) expand(p, files);
    // The log written while tar reads it would only make tar report a change.
    files.erase(log_path);
    std::vector<std::string> tar = {"tar", "-cvf", archive};
    tar.insert(tar.end(), files.begin(), files.end());
    // The list of what went in lands in the same log.
    const int log_fd = open_output(log_path, true);
    run_logged(log, tar, log_fd);
    if (log_fd >= 0) close(log_fd);
    std::remove(dmesg.c_str());

    const std::string packed = archive + ".gz";
    std::remove(packed.c_str());
    run_logged(log, {"gzip", archive}, -1);
    std::remove(archive.c_str());

    const std::string file_name = qv_PathPart(packed.c_str(), 12);
    const std::string target = folder + file_name;
    const bool copied = qv_FileCopy(packed.c_str(), target.c_str());
    std::remove(packed.c_str());
    if (!copied) {
        log.err(msg.file_rename_err(packed, target));
        return false;
    }
    name = file_name;
    return true;
}
