#include "app/tm_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

#include "app/tm_dir_cleaner.h"
#include "app/tm_entry.h"
#include "app/tm_paths.h"
#include "app/tm_server_parts.h"
#include "core/tm_buff.h"
#include "core/tm_store.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

constexpr int group_period_ms = 50;
constexpr int group_wait_ms = 90000;
constexpr int monitor_period_ms = 1000;
// Waits are cut into steps of this, so that a stop is seen soon.
constexpr int step_ms = 50;
constexpr int restart_delay_ms = 2000;
constexpr long long reserve_timer_ns = 120000LL * 1000000LL;
constexpr int reserve_timer_poll_ms = 100;
// Stores of sigs.sqlite written by versions before this one are not read.
constexpr int oldest_store_version = 84;
constexpr int serial_max_bytes = 400;
constexpr int serial_wait_ms = 5000;

std::atomic<void (*)()> exit_hook{nullptr};
std::atomic<tm_reserve_factory> reserve_factory{nullptr};
std::atomic<tm_web_factory> web_factory{nullptr};
std::atomic<void (*)()> plugins_load{nullptr};
std::atomic<void (*)()> plugins_clear{nullptr};
std::atomic<bool> dis_records{false};
// The stored version is checked at the first start of the process only.
std::atomic<bool> version_check_pending{true};

// The disturbance folder's cleaner, alive while its lock is held.
tm_rmutex& dis_lock() {
    static tm_rmutex* lock = new tm_rmutex;
    return *lock;
}
tm_dir_cleaner*& dis_cleaner() {
    static tm_dir_cleaner* cleaner = nullptr;
    return cleaner;
}

tm_rmutex& serial_lock() {
    static tm_rmutex* lock = new tm_rmutex;
    return *lock;
}
// The first serial read (serial_lock).
std::string& serial_cache() {
    static std::string* cache = new std::string;
    return *cache;
}

std::string catalog(const char* key) {
    return tm_catalog_text(qv_LocStr(), key);
}

const char* byte_order() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first ? "little" : "big";
}

// A file deletion of the database reset, logged; a file that is not there
// needs no deletion.
void delete_logged(const std::string& path) {
    const qv_locmsg& msg = qv_LocMsg();
    if (!qv_FileExists(path.c_str())) return;
    if (std::remove(path.c_str()) != 0) {
        qv_LogDefault().err(msg.file_del_err(path));
    } else {
        qv_LogDefault().mes(msg.file_deleted(path));
    }
}

// Up to max bytes of fd's data until its end, waiting at most wait_ms.
std::string read_output(int fd, size_t max, int wait_ms) {
    std::string out;
    const long long deadline = qv_MonotonicNs() + wait_ms * 1000000LL;
    char buf[512];
    while (out.size() < max) {
        const long long left_ms = (deadline - qv_MonotonicNs()) / 1000000LL;
        if (left_ms <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left_ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = read(fd, buf, std::min(sizeof buf, max - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

// ---- Life ----

tm_server::tm_server(const tm_wd_settings& watchdog) : wd_(log_, monitor_, watchdog) {
    for (qv_thread_registry* g : {&work_, &monitor_, &web_}) {
        qv_ThreadRegistryInit(g, group_period_ms);
        g->begin_hook = tm_threads_log_line;
    }
    tm_threads_log().open(tm_path_log_file("tm_threads", true).c_str(), 10000, 0);
    qv_ThreadStart(&monitor_, monitor_body, this);
}

tm_server::~tm_server() {
    stop_final();
    // Restart and timer threads use the server until they sign off.
    for (;;) {
        {
            tm_rlock l(&helper_lock_);
            if (helpers_ == 0) break;
        }
        qv_SleepMs(10);
    }
    {
        tm_rlock l(&monitor_.lock);
        monitor_stop_ = true;
    }
    wd_.stop();
    qv_ThreadWaitAll(&monitor_, 0, group_wait_ms);
    for (qv_thread_registry* g : {&work_, &monitor_, &web_}) qv_ThreadRegistryFree(g);
}

bool tm_server::helper_begin() {
    tm_rlock l(&helper_lock_);
    if (closing_) return false;
    ++helpers_;
    return true;
}

void tm_server::helper_end() {
    tm_rlock l(&helper_lock_);
    --helpers_;
}

// ---- Start ----

int tm_server::start() {
    tm_threads_log_line("work_start-------------");
    if (void (*load)() = plugins_load.load()) load();
    if (db_reset_.exchange(false)) tm_db_reset();

    const std::string cfg_path = tm_path_all_cfg();
    std::unique_ptr<qv_cfg> settings;
    try {
        settings.reset(new qv_cfg(cfg_path.c_str()));
    } catch (...) {
        // A settings file that cannot be read is neither used nor
        // overwritten: the defaults stand for this start.
        qv_LogDefault().err(qv_LocMsg().file_read_err(cfg_path));
    }
    auto get_int = [&](const char* key, int def) {
        return settings ? settings->get_int(key, def, true) : def;
    };
    auto get_string = [&](const char* key) {
        return settings ? settings->get_string(key, "", true) : std::string();
    };

    qv_log& main = qv_LogDefault();
    main.open(tm_path_main_log_file(true).c_str(), tm_log_size_limit(get_int("LOG_SIZE_SERVER", 1000)), 0);
    log_.open(tm_path_log_file("watchdog", false).c_str(), 10240, 0);
    main.mes(qv_locmsg::banner_eq(catalog(".tmServer") + " " + tm_version_text() + " " + catalog(".START") +
                                  " (" + qv_LocStr().lang() + ")"));
    main.mes("GwR2");
    main.mes("pid " + std::to_string(getpid()));
    if (tm_exe_path_from_argv()) main.war("app_path_init");
    main.mes(std::string(byte_order()) + " endian");
    std::string refused;
    if (!tm_temp_root_private(refused)) main.err(refused);

    if (get_int("WATCHDOG", 1) != 0) {
        wd_.start();
    } else {
        wd_.stop();
    }
    if (settings && version_check_pending.exchange(false)) tm_version_check(*settings);
    tm_db_location_select(false);

    started_ = true;
    bool loaded = false;
    // Whatever the core or the load throws is a failed load: the retry with
    // conf_back.xml follows, and the web server still starts for the repair.
    try {
        {
            tm_rlock l(&work_.lock);
            core_ = new tm_buff(&main, 1);
            core_->set_owner(this);
        }
        if (const tm_reserve_factory make = reserve_factory.load()) reserve_ = make(core_, &work_);
    } catch (...) {
        main.err("runtime core: " + tm_buff::exception_text());
    }
    try {
        if (const tm_web_factory make = web_factory.load()) ws_ = make(core_, &web_, this);
    } catch (...) {
        main.err("web server: " + tm_buff::exception_text());
    }

    tm_reserve_settings reserve;
    reserve.mode = get_int("RES_ACTIVE", 0);
    reserve.address1 = get_string("RES_ADDR1");
    reserve.address2 = get_string("RES_ADDR2");
    reserve.port = get_int("RES_PORT", 22224);
    reserve.time_out_ms = get_int("RES_TIME_OUT", 5000);
    reserve.ssl_ca_file = get_string("RES_SSLCAFILE");
    reserve.ssl_cert_file = get_string("RES_SSLCERTFILE");
    reserve.ssl_key_file = get_string("RES_SSLKEYFILE");
    reserve.server = this;
    reserve_mode_ = reserve.mode;

    const std::string conf = retry_ ? tm_path_conf_back_xml() : tm_path_conf_xml();
    // Without a redundancy owner registered the node works alone.
    const bool alone = !reserve_factory.load();
    if (core_ && (reserve_ || alone)) {
        try {
            loaded = core_->load_config(conf, false, true) == 1;
        } catch (...) {
            main.err("configuration: " + tm_buff::exception_text());
        }
    }
    reserve.config_loaded = loaded;

    // The details are in the main log; the console says where to look.
    const std::string see = " (see " + tm_path_main_log_file(true) + ")";
    if (alone ? loaded : reserve_ && (reserve.mode == 2 || loaded)) {
        if (!loaded) tm_console_note("The configuration " + conf + " was not loaded" + see + ".");
        if (alone) {
            core_->start(false);
        } else if (reserve_->start(reserve) && helper_begin()) {
            {
                // Armed here, so that a stop coming before the timer thread
                // runs still disarms it.
                tm_rlock l(&work_.lock);
                reserve_timer_ = true;
            }
            if (qv_ThreadStart(&work_, reserve_timer_body, this) != 0) {
                tm_rlock l(&work_.lock);
                reserve_timer_ = false;
                helper_end();
            }
        }
        if (tm_dis_records()) {
            try {
                tm_dir_cleaner_settings dis;
                int size = 0;
                tm_dis_limits_load(settings.get(), size, dis.count_limit);
                dis.size_limit = size;
                dis.folder = tm_path_dis_dir();
                dis.pattern = "*";
                dis.log = &main;
                dis.group = &work_;
                tm_rlock l(&dis_lock());
                if (!dis_cleaner()) {
                    dis_cleaner() = new tm_dir_cleaner;
                    dis_cleaner()->configure(dis);
                }
            } catch (...) {
                main.err("disturbance folder: " + tm_buff::exception_text());
            }
        }
    } else {
        main.err(catalog("SvrErrStartConf"));
        if (!retry_) {
            main.war(catalog("SvrWarStartRestart") + " " + "conf_back.xml");
            tm_console_note("The configuration " + conf + " was not loaded" + see +
                            "; conf_back.xml is tried next.");
            retry_ = true;
            restart();
            return 0;
        }
        tm_console_note("No configuration loaded, conf_back.xml neither" + see +
                        ": the gateway runs without one.");
    }
    if (loaded && retry_) tm_console_note("The configuration " + conf + " was loaded.");

    retry_ = false;
    // Saved before the web server adds its own settings to the same file.
    if (settings && !settings->save()) main.err(qv_LocMsg().file_write_err(cfg_path));
    if (ws_) ws_->start();
    return 0;
}

// ---- Stop ----

int tm_server::stop() {
    if (!started_) return 0;
    {
        tm_rlock l(&work_.lock);
        reserve_timer_ = false;
    }
    if (ws_) ws_->stop();
    if (reserve_) {
        reserve_->stop();
    } else if (core_) {
        core_->stop();
    }
    qv_ThreadWaitAll(&work_, 0, group_wait_ms);
    {
        tm_rlock l(&dis_lock());
        delete dis_cleaner();
        dis_cleaner() = nullptr;
    }
    delete ws_;
    ws_ = nullptr;
    delete reserve_;
    reserve_ = nullptr;
    {
        tm_rlock l(&work_.lock);
        delete core_;
        core_ = nullptr;
    }
    started_ = false;
    qv_LogDefault().mes(qv_locmsg::banner_eq(catalog(".tmServer") + " " + catalog(".STOP")));
    if (void (*clear)() = plugins_clear.load()) clear();
    return 0;
}

int tm_server::stop_final() {
    tm_rlock l(&start_stop_);
    {
        tm_rlock h(&helper_lock_);
        closing_ = true;
    }
    return stop();
}

// ---- i_restart ----

int tm_server::restart() {
    if (!helper_begin()) return 0;
    int error = 0;
    qv_ThreadCreateDetached(restart_body, this, &error);
    if (error != 0) {
        qv_LogDefault().err("restart" + qv_StrError(error));
        helper_end();
    }
    return 0;
}

void* tm_server::restart_body(void* server) {
    static_cast<tm_server*>(server)->run_restart();
    return nullptr;
}

void tm_server::run_restart() {
    qv_SetThreadName("restart");
    for (int waited = 0; waited < restart_delay_ms; waited += step_ms) {
        {
            tm_rlock h(&helper_lock_);
            if (closing_) break;
        }
        qv_SleepMs(step_ms);
    }
    {
        tm_rlock l(&start_stop_);
        bool closing;
        {
            tm_rlock h(&helper_lock_);
            closing = closing_;
        }
        if (!closing) {
            qv_LogDefault().mes(catalog(".reboot"));
            stop();
            start();
        }
    }
    helper_end();
}

void* tm_server::reserve_timer_body(void* server) {
    static_cast<tm_server*>(server)->run_reserve_timer();
    return nullptr;
}

void tm_server::run_reserve_timer() {
    const long long began = qv_MonotonicNs();
    bool due = false;
    for (;;) {
        qv_SleepMs(reserve_timer_poll_ms);
        tm_rlock l(&work_.lock);
        if (!reserve_timer_) break;
        if (qv_MonotonicNs() - began > reserve_timer_ns) {
            due = true;
            reserve_timer_ = false;
            break;
        }
    }
    if (due) restart();
    helper_end();
}

int tm_server::request_exit() {
    void (*hook)() = exit_hook.load();
    if (!hook) return 0;
    hook();
    return 1;
}

int tm_server::reserve_text(std::string& out) {
    tm_rlock l(&work_.lock);
    if (!core_ || reserve_mode_ != 2) return 1;
    out = catalog(".reserve") + " " + catalog(".tmServer");
    return 0;
}

int tm_server::reserve_mode() {
    return reserve_mode_;
}

int tm_server::request_db_reset() {
    db_reset_ = true;
    return 1;
}

void tm_set_exit_hook(void (*hook)()) {
    exit_hook = hook;
}

void tm_set_reserve_factory(tm_reserve_factory factory) {
    reserve_factory = factory;
}

void tm_set_web_factory(tm_web_factory factory) {
    web_factory = factory;
}

tm_reserve_factory tm_reserve_factory_installed() {
    return reserve_factory.load();
}

tm_web_factory tm_web_factory_installed() {
    return web_factory.load();
}

void tm_set_plugin_registry(void (*load)(), void (*clear)()) {
    plugins_load = load;
    plugins_clear = clear;
}

tm_plugin_registry_hooks tm_plugin_registry_installed() {
    tm_plugin_registry_hooks hooks;
    hooks.load = plugins_load.load();
    hooks.clear = plugins_clear.load();
    return hooks;
}

// ---- "TEST THREADS" ----

void* tm_server::monitor_body(void* server) {
    static_cast<tm_server*>(server)->monitor();
    return nullptr;
}

int tm_server::take_lost_thread(std::string& name) {
    auto take = [&name](qv_thread_registry* group) {
        const int id = qv_ThreadFindDead(group, name);
        // Gone for good: the stop that follows must not wait for it.
        if (id != 0) {
            tm_rlock l(&group->lock);
            group->threads.erase(id);
        }
        return id;
    };
    {
        tm_rlock l(&work_.lock);
        if (core_) {
            if (const int id = take(&core_->threads)) return id;
        }
    }
    for (qv_thread_registry* group : {&web_, &work_, &monitor_}) {
        if (const int id = take(group)) return id;
    }
    return 0;
}

bool tm_server::monitor_pause() {
    for (int waited = 0; waited < monitor_period_ms; waited += step_ms) {
        {
            tm_rlock l(&monitor_.lock);
            if (monitor_stop_) return false;
        }
        qv_SleepMs(step_ms);
    }
    return true;
}

void tm_server::monitor() {
    qv_ThreadBegin(&monitor_, "TEST THREADS");
    while (monitor_pause()) {
        std::string name;
        const int id = take_lost_thread(name);
        if (id == 0) continue;
        const std::string text =
            catalog(".STOP") + ": " + catalog("ThErrEnd") + " " + std::to_string(id) + " '" + name + "'";
        log_.err(text);
        qv_LogDefault().err(text);
        {
            tm_rlock l(&start_stop_);
            stop();
        }
        // The supervisor starts a new worker.
        std::abort();
    }
    qv_ThreadEnd(&monitor_);
}

// ---- Settings and maintenance ----

void tm_version_check(qv_cfg& settings) {
    const int stored = settings.get_int("VERSION", 0, false);
    const int current = tm_version_current();
    if (stored != current) settings.set_int("VERSION", current);
    if (stored < current && stored < oldest_store_version) {
        const std::string path = tm_path_sigs_db();
        qv_LogDefault().war("remove " + path);
        std::remove(path.c_str());
        tm_store_removed_on_purpose();
    }
}

void tm_db_reset() {
    const qv_locmsg& msg = qv_LocMsg();
    const std::string prefix = msg.text("DbReset", "reset DB - ");
    qv_LogDefault().mes(msg.start_banner(prefix));
    const std::string sigs = tm_path_sigs_db();
    delete_logged(sigs);
    std::set<std::string> files;
    qv_ScanFiles(files, qv_ScanSpec{1, 100, qv_PathPart(tm_path_ts_db().c_str(), 3), "*.sqlite"});
    qv_ScanFiles(files, qv_ScanSpec{1, 100, qv_PathPart(tm_path_ti_db().c_str(), 3), "*.sqlite"});
    files.insert(sigs);
    for (const std::string& f : files) delete_logged(f);
    qv_LogDefault().mes(msg.stop_banner(prefix));
}

bool tm_read_device_serial(std::string& out) {
    tm_rlock l(&serial_lock());
    std::string& cached = serial_cache();
    qv_log& log = qv_LogDefault();
    // Through a pipe: no file in a shared folder that someone else could
    // have placed or could read.
    int fds[2];
    std::string text;
    int error = 0;
    bool ran = false;
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
    } else {
        const std::string program = qv_FindProgram("fw_printenv");
        const char* argv[] = {program.c_str(), "-n", "serial", nullptr};
        qv_process child;
        ran = !program.empty() && child.start(argv, fds[1]);
        error = program.empty() ? ENOENT : errno;
        close(fds[1]);
        if (ran) {
            text = read_output(fds[0], serial_max_bytes, serial_wait_ms);
            error = errno;
            if (child.wait(serial_wait_ms) == 1) {
                child.kill();
                child.wait(1000);
            }
        }
        close(fds[0]);
    }
    if (!ran) {
        log.err("call system" + qv_StrError(error));
        if (cached.empty()) return false;
    }
    if (text.empty()) {
        if (cached.empty()) {
            log.err("read SN" + qv_StrError(error));
            return false;
        }
        out = cached;
    } else {
        out = text;
    }
    if (cached.empty()) cached = out;
    return true;
}

// ---- Disturbance records ----

void tm_set_dis_records(bool on) {
    dis_records = on;
}

bool tm_dis_records() {
    return dis_records;
}

bool tm_dis_cleaner_start() {
    tm_rlock l(&dis_lock());
    return dis_cleaner() && dis_cleaner()->start();
}

bool tm_dis_cleaner_set_limits(int64_t size_bytes, int count) {
    tm_rlock l(&dis_lock());
    if (!dis_cleaner()) return false;
    dis_cleaner()->set_limits(size_bytes, count);
    return true;
}
