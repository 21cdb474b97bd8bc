/*
 * Decides when the core of one end of the pair works and when it only waits. start picks the role
 * from the mode: 0 works alone, 1 is the main, 2 the reserve. In the last two it opens the TCP
 * link, which calls create for each connection, and the engines made there report back through
 * main_engine_made, main_engine_gone, reserve_engine_gone and stop_requested. Watch threads turn
 * those reports and the time-out into core switches through run. Locks nest in one order:
 * run_mutex_, then lock_, then the core's reserve_mutex, so no core switch may begin while lock_
 * is held.
 */
#include "archive/tm_reserve_server.h"

#include <atomic>
#include <cstdio>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "archive/tm_reserve.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

// A start this soon after the previous one counts as a restart loop.
constexpr long long guard_ms = 300000;
constexpr int watch_period_ms = 100;
constexpr long long ns_per_ms = 1000000LL;

// Belongs to the process, not to the object, so a second server object does not repeat the restart
// check.
std::atomic<bool> guard_checked{false};

i_reserve* make_reserve(tm_buff* core, qv_thread_registry* group) {
    return new tm_reserve_server(core, group);
}

// The lambda installs make_reserve as the factory, so other code can get this class through
// i_reserve without naming it.
const tm_registration registration([] { tm_set_reserve_factory(make_reserve); });

}  // namespace

tm_reserve_server::tm_reserve_server(tm_buff* core, qv_thread_registry* group) : core_(core), group_(group) {
    set_state(state_stopped, 0);
}

tm_reserve_server::~tm_reserve_server() {
    stop();
}

void tm_reserve_server::forget_guard_checked() {
    guard_checked = false;
}

std::string tm_reserve_server::guard_path() {
    return tm_paths::program_dir() + "timestart";
}

// ---- State ----

void tm_reserve_server::set_state(int state, int link) {
    // Both bytes change under one lock. The link byte is 0 without a link, 1 while the main has no
    // reserve and 2 while one is connected.
    if (!core_) return;
    tm_rlock l(&core_->reserve_mutex);
    core_->reserve_state[0] = static_cast<unsigned char>(state);
    core_->reserve_state[1] = static_cast<unsigned char>(link);
}

int tm_reserve_server::state() {
    if (!core_) return state_stopped;
    tm_rlock l(&core_->reserve_mutex);
    return core_->reserve_state[0];
}

int tm_reserve_server::link() {
    if (!core_) return 0;
    tm_rlock l(&core_->reserve_mutex);
    return core_->reserve_state[1];
}

bool tm_reserve_server::is_working() {
    return state() == state_working;
}

i_restart* tm_reserve_server::server() {
    tm_rlock l(&lock_);
    return settings_.server;
}

// True only when the insertion added the key, so repeated calls with the same key give false.
bool tm_reserve_server::warn_once(const std::string& key) {
    tm_rlock l(&lock_);
    return warned_.insert(key).second;
}

// ---- Restart guard ----

bool tm_reserve_server::recent_restart() {
    const std::string path = guard_path();
    const long long now = qv_NowMs();
    bool recent = false;
    unsigned char stamp[8];
    // A missing file and one shorter than 8 bytes are treated alike: there is no earlier start to
    // compare with.
    if (qv_FileReadBuf(path.c_str(), stamp, sizeof stamp) == static_cast<int>(sizeof stamp)) {
        // A stamp in the future (the clock was set back) is no recent start.
        const long long ago = now - qv_ReadI64LE(stamp);
        if (ago >= 0 && ago < guard_ms) {
            qv_LogDefault().war("Зафиксирована неожиданная перегрузка через " + std::to_string(ago / 1000) +
                                " секунд после старта.");
            recent = true;
        }
    } else {
        qv_LogDefault().war("не найден файл " + path);
    }
    qv_WriteI64LE(now, stamp);
    if (!qv_FileWrite(path.c_str(), stamp, sizeof stamp, true))
        qv_LogDefault().err("не удалось создать файл " + path);
    return recent;
}

// ---- Start and stop ----

bool tm_reserve_server::make_tls(const tm_reserve_settings& settings) {
    qv_log& log = qv_LogDefault();
    const std::string* files[] = {&settings.ssl_ca_file, &settings.ssl_cert_file, &settings.ssl_key_file};
    const char* keys[] = {"RES_SSLCAFILE", "RES_SSLCERTFILE", "RES_SSLKEYFILE"};
    std::string* kept[] = {&ca_file_, &cert_file_, &key_file_};
    int set = 0;
    for (const std::string* f : files) set += !f->empty();
    if (set == 0) {
        log.war(
            "RES: связь пары без TLS не защищена: любой, кто достигнет порта RES_PORT, может получить "
            "conf.xml "
            "или, выдав себя за основной, установить конфигурацию на резервном (RES_SSLCAFILE, "
            "RES_SSLCERTFILE, RES_SSLKEYFILE)");
        return true;
    }
    if (set < 3) {
        log.err("RES: для TLS нужны RES_SSLCAFILE, RES_SSLCERTFILE и RES_SSLKEYFILE; связь пары не запущена");
        return false;
    }
    // A file that is not found only gives a warning here; the resolved path is kept and the
    // function still returns true.
    for (int i = 0; i < 3; ++i) {
        bool found = false;
        *kept[i] = tm_path_tls_file(*files[i], found);
        if (!found) log.war(std::string(keys[i]) + " " + qv_LocMsg().file_find_err(*kept[i]));
    }
    tls_ = qv_tls_settings();
    // tls_ holds bare pointers into ca_file_, cert_file_ and key_file_. These are members because
    // the strings must stay alive and unchanged for as long as tls_ is used.
    tls_.ca_file = ca_file_.c_str();
    tls_.cert_file = cert_file_.c_str();
    tls_.key_file = key_file_.c_str();
    tls_on_ = true;
    log.mes("RES: связь пары по TLS");
    return true;
}

// True only when a recent restart was detected; then stopped_ stays true and neither core nor link
// is started. A later call in the same process passes the guard and starts normally. False covers
// the other outcomes, including an already started server and an invalid mode.
bool tm_reserve_server::start(const tm_reserve_settings& settings) {
    {
        tm_rlock l(&lock_);
        if (!guard_checked.exchange(true) && recent_restart()) {
            set_state(state_unexpected_restart, 0);
            return true;
        }
        if (!stopped_) return false;
        stopped_ = false;
        settings_ = settings;
    }
    qv_log& log = qv_LogDefault();
    const std::string port = std::to_string(settings.port);
    const std::string time_out = std::to_string(settings.time_out_ms);
    qv_tcp_settings link;
    link.address = settings.address1;
    link.port = settings.port;
    link.factory = this;
    switch (settings.mode) {
        case 0:
            run(0);
            set_state(state_working, 0);
            break;
        case 1:
            log.mes("RES: основной, порт " + port + ", резервный ждется " + time_out + " мс");
            set_state(state_working, 1);
            if (make_tls(settings)) {
                link.tls = tls_on_ ? &tls_ : nullptr;
                start_link(link, false);
            }
            {
                // The countdown begins even when make_tls refused the link, so a main without a
                // link still starts working after the time-out. main_thread_ is set before the
                // thread exists so that main_engine_gone does not start a second one.
                tm_rlock l(&lock_);
                watch_stamp_ = qv_MonotonicNs();
                main_thread_ = true;
            }
            start_watch(true);
            break;
        case 2:
            log.mes("RES: резервный, основной " + settings.address1 + ":" + port +
                    (settings.config_loaded ? ", ожидание " + time_out + " мс" : ", без конфигурации"));
            // Without a configuration of its own the reserve never takes
            // over: it only waits to receive one.
            if (settings.config_loaded) {
                // The stamp must be set before the thread starts, since reserve_pass compares
                // against it.
                wait_for_main();
                start_watch(false);
            }
            set_state(state_reserve, 0);
            if (make_tls(settings)) {
                link.tls = tls_on_ ? &tls_ : nullptr;
                link.own_thread = true;
                start_link(link, true);
            }
            break;
        default:
            log.err("RES_ACTIVE=" + std::to_string(settings.mode) +
                    ": недопустимое значение, ядро не запущено");
            break;
    }
    return false;
}

void tm_reserve_server::stop() {
    // Removed even if the server is already stopped: after an orderly stop the next start finds no
    // stamp, however soon it comes.
    std::remove(guard_path().c_str());
    {
        tm_rlock l(&lock_);
        if (stopped_) return;
        // Set before run_mutex_ is taken. A switch already under way finishes and its core is
        // stopped below; one that gets the mutex later sees stopped_ and returns without starting
        // anything.
        stopped_ = true;
    }
    set_state(state_stopped, 0);
    {
        tm_rlock r(&run_mutex_);
        core_stop();
        core_mode_ = -1;
    }
    // Called with no lock held, because engines that end meanwhile call back into this object and
    // take lock_.
    if (transport_) transport_->stop();
}

// ---- The core ----

bool tm_reserve_server::core_running() {
    return core_ && !core_->is_stopped();
}

void tm_reserve_server::core_start(bool wait) {
    if (core_) core_->start(wait);
}

void tm_reserve_server::core_stop() {
    if (core_) core_->stop();
}

void tm_reserve_server::run(int mode) {
    switch_core(mode, false);
}

// Brings the core to mode, 0 to work and 1 to wait, by stopping and restarting it. A core already
// running in that mode is left alone. With only_when_stopped a running core is kept whatever its
// mode, so a main that already works is not interrupted when a reserve connects.
void tm_reserve_server::switch_core(int mode, bool only_when_stopped) {
    tm_rlock r(&run_mutex_);
    int role;
    {
        tm_rlock l(&lock_);
        if (stopped_) return;
        role = settings_.mode;
    }
    if (core_running()) {
        if (only_when_stopped || core_mode_ == mode) return;
        core_stop();
    }
    // A reserve that goes to wait leaves no driver connection open.
    if (mode == 1 && role == 2) qv_tcp_sock_hold::global().clear();
    core_mode_ = mode;
    // Mode 1 starts the core with wait true, mode 0 with false.
    core_start(mode == 1);
}

void tm_reserve_server::start_link(const qv_tcp_settings& link, bool client) {
    if (client) {
        transport_.reset(new qv_tcp_client(group_));
    } else {
        transport_.reset(new qv_tcp_server(group_));
    }
    transport_->start(link);
}

// ---- Engines ----

qv_log* tm_reserve_server::log() {
    return &qv_LogDefault();
}

// A null result means no engine for this connection: the server is stopped, the mode has no link,
// the peer equals address2 on the main, or a reserve is already linked.
qv_buf_parser* tm_reserve_server::create(void*, const std::string& peer) {
    int mode;
    std::string refused;
    {
        tm_rlock l(&lock_);
        if (stopped_) return nullptr;
        mode = settings_.mode;
        refused = settings_.address2;
    }
    if (mode == 1) {
        if (!refused.empty() && peer == refused) return nullptr;
        // An early refusal only. The link becomes 2 in main_engine_made, so two connections can
        // both pass here, and the second is turned away there.
        if (link() == 2) {
            qv_LogDefault().err("Резервный уже подключен.");
            return nullptr;
        }
        switch_core(1, true);
        return new tm_reserve_main(core_, this);
    }
    if (mode == 2) {
        switch_core(1, true);
        tm_rlock l(&lock_);
        return new tm_reserve_res(core_, this);
    }
    return nullptr;
}

// Claims the single reserve place. Test and change happen under lock_, so of two engines calling
// at once one gets true and the other false.
bool tm_reserve_server::main_engine_made() {
    tm_rlock l(&lock_);
    if (stopped_) return false;
    if (link() == 2) {
        qv_LogDefault().err("Резервный уже подключен.");
        return false;
    }
    set_state(state(), 2);
    return true;
}

void tm_reserve_server::main_engine_gone() {
    {
        tm_rlock l(&lock_);
        if (stopped_) return;
        set_state(state(), 1);
        // A reserve that went before the stop step leaves a main that does
        // not work yet: it works once the time-out has passed without one.
        if (core_mode_ == 0 && core_running()) return;
        // A running watch thread picks up the new stamp and waits the full time-out again;
        // otherwise this call claims main_thread_ under the lock and starts one.
        watch_stamp_ = qv_MonotonicNs();
        if (main_thread_) return;
        main_thread_ = true;
    }
    start_watch(true);
}

void tm_reserve_server::reserve_engine_gone() {
    {
        tm_rlock l(&lock_);
        if (stopped_) return;
    }
    wait_for_main();
}

// Only leaves a request, replacing a pending wait for the main. The reserve watch thread does the
// core switch on its next pass, so the caller does not wait for it.
void tm_reserve_server::stop_requested() {
    set_state(state_reserve, 0);
    tm_rlock l(&lock_);
    watch_ = watch_stop;
}

void tm_reserve_server::wait_for_main() {
    set_state(state_wait_main, 0);
    tm_rlock l(&lock_);
    watch_ = watch_main;
    watch_stamp_ = qv_MonotonicNs();
}

// ---- Watch threads ----

bool tm_reserve_server::start_watch(bool main) {
    if (qv_ThreadStart(group_, main ? main_body : reserve_body, this) == 0) return true;
    if (main) {
        tm_rlock l(&lock_);
        main_thread_ = false;
    }
    return false;
}

void* tm_reserve_server::main_body(void* self) {
    static_cast<tm_reserve_server*>(self)->watch("main", &tm_reserve_server::main_pass);
}

void* tm_reserve_server::reserve_body(void* self) {
    static_cast<tm_reserve_server*>(self)->watch("reserve", &tm_reserve_server::reserve_pass);
}

// Sleeps before each pass, so the first check comes one period after the start. The group is
// copied so that nothing of this object is read after the last pass.
void tm_reserve_server::watch(const char* name, bool (tm_reserve_server::*pass)()) {
    qv_thread_registry* group = group_;
    qv_ThreadBegin(group, name);
    do {
        qv_SleepMs(watch_period_ms);
    } while ((this->*pass)());
    qv_ThreadEnd(group);
}

bool tm_reserve_server::main_pass() {
    long long time_out_ms;
    {
        tm_rlock l(&lock_);
        // With a reserve linked the countdown is pointless and the thread ends; main_engine_gone
        // starts a new one if that reserve leaves before the main works.
        if (stopped_ || link() == 2) {
            main_thread_ = false;
            return false;
        }
        time_out_ms = settings_.time_out_ms;
        if (qv_MonotonicNs() - watch_stamp_ <= time_out_ms * ns_per_ms) return true;
        // Cleared under the same lock as the time check, so main_engine_gone either renews the
        // stamp of a live thread or knows that it must start another.
        main_thread_ = false;
    }
    qv_LogDefault().mes("RES: резервный не подключился за " + std::to_string(time_out_ms) +
                        " мс, основной работает");
    run(0);
    return false;
}

// Takes at most one request per pass and clears it under lock_, so it is carried out once. The
// switch itself follows after the lock is released, as run takes run_mutex_ first. Unlike
// main_pass, it goes on after a switch, since the roles can change again, and ends only on stop.
bool tm_reserve_server::reserve_pass() {
    int action = watch_none;
    long long time_out_ms;
    {
        tm_rlock l(&lock_);
        if (stopped_) return false;
        time_out_ms = settings_.time_out_ms;
        if (watch_ == watch_main && qv_MonotonicNs() - watch_stamp_ > time_out_ms * ns_per_ms) {
            action = watch_main;
            watch_ = watch_none;
        } else if (watch_ == watch_stop) {
            action = watch_stop;
            watch_ = watch_none;
        }
    }
    if (action == watch_main) {
        qv_LogDefault().war("RES: нет команды основного за " + std::to_string(time_out_ms) +
                            " мс, резервный начинает работу");
        // The state first: a stop command that comes meanwhile must stand.
        set_state(state_working, 0);
        run(0);
    } else if (action == watch_stop) {
        qv_LogDefault().mes("RES: основной работает, резервный ждет");
        run(1);
    }
    return true;
}
