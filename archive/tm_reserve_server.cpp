#include "archive/tm_reserve_server.h"

#include <atomic>
#include <cstdio>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

// A start this soon after the previous one counts as a restart loop.
constexpr long long guard_ms = 300000;

std::atomic<bool> guard_checked{false};

i_reserve* make_reserve(tm_buff* core, qv_thread_registry* group) {
    return new tm_reserve_server(core, group);
}

const tm_registration registration([] { tm_set_reserve_factory(make_reserve); });

}  // namespace

tm_reserve_server::tm_reserve_server(tm_buff* core, qv_thread_registry* group) : core_(core), group_(group) {}

tm_reserve_server::~tm_reserve_server() = default;

void tm_reserve_server::forget_guard_checked() {
    guard_checked = false;
}

std::string tm_reserve_server::guard_path() {
    return tm_paths::program_dir() + "timestart";
}

int tm_reserve_server::state() {
    tm_rlock l(&lock_);
    return state_;
}

bool tm_reserve_server::recent_restart() {
    const std::string path = guard_path();
    const long long now = qv_NowMs();
    bool recent = false;
    unsigned char stamp[8];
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

bool tm_reserve_server::start(const tm_reserve_settings& settings) {
    if (!guard_checked.exchange(true) && recent_restart()) {
        tm_rlock l(&lock_);
        state_ = state_unexpected_restart;
        return true;
    }
    {
        tm_rlock l(&lock_);
        if (!stopped_) return false;
        stopped_ = false;
        settings_ = settings;
    }
    const bool reserve = settings.mode == 2;
    if (settings.mode != 0)
        qv_LogDefault().war(std::string("RES_ACTIVE=") + std::to_string(settings.mode) +
                            ": no pair protocol in this build, the node " + (reserve ? "waits" : "works") +
                            " alone");
    if (core_) core_->start(reserve);
    tm_rlock l(&lock_);
    state_ = reserve ? state_reserve : state_working;
    return false;
}

void tm_reserve_server::stop() {
    std::remove(guard_path().c_str());
    {
        tm_rlock l(&lock_);
        if (stopped_) return;
        stopped_ = true;
        state_ = state_stopped;
    }
    if (core_) core_->stop();
}
