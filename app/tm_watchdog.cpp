#include "app/tm_watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "qv/qv_str.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

constexpr int open_attempts = 20;
constexpr int check_ms = 100;
constexpr int armed_timeout_s = 10;
// Set before disarming, so that a driver that refuses the magic close still
// leaves a day before it resets the router.
constexpr int parked_timeout_s = 86400;
constexpr const char* prefix = "WatchDog: ";

// Closes the device however the thread leaves.
struct fd_holder {
    int fd = -1;
    ~fd_holder() { tm_fd_close_reset(fd); }
};

}  // namespace

struct tm_wd::thread_arg {
    tm_wd* self;
    unsigned generation;
};

void tm_fd_close_reset(int& fd) {
    if (fd > 0) close(fd);
    fd = 0;
}

tm_wd::tm_wd(qv_log& log, qv_thread_registry& group, const tm_wd_settings& settings)
    : log_(log), group_(group), settings_(settings) {}

tm_wd::~tm_wd() {
    stop();
    // The thread uses this object until it signs off.
    for (;;) {
        {
            tm_rlock lock(&group_.lock);
            if (threads_ == 0) break;
        }
        usleep(10 * 1000);
    }
}

void tm_wd::start() {
    tm_rlock lock(&group_.lock);
    if (!stopped_) return;
    stopped_ = false;
    ++generation_;
    ++threads_;
    auto* arg = new thread_arg{this, generation_};
    if (qv_ThreadStart(&group_, thread_body, arg) != 0) {
        delete arg;
        --threads_;
        stopped_ = true;  // the next start tries again
    }
}

void tm_wd::stop() {
    tm_rlock lock(&group_.lock);
    stopped_ = true;
}

void* tm_wd::thread_body(void* p) {
    const thread_arg arg = *static_cast<thread_arg*>(p);
    delete static_cast<thread_arg*>(p);
    qv_thread_registry* const group = &arg.self->group_;
    qv_ThreadBegin(group, "WatchDog");
    bool gave_up = false;
    try {
        gave_up = !arg.self->feed(arg.generation);
    } catch (const std::exception& e) {
        arg.self->log_.err(std::string(prefix) + e.what());
    }
    arg.self->thread_done(arg.generation, gave_up);
    qv_ThreadEnd(group);
}

bool tm_wd::leave(unsigned generation) {
    tm_rlock lock(&group_.lock);
    return stopped_ || generation != generation_;
}

bool tm_wd::pause(unsigned generation, int ms) {
    for (int left = ms; left > 0; left -= check_ms) {
        if (leave(generation)) return false;
        qv_SleepMs(std::min(left, check_ms));
    }
    return !leave(generation);
}

bool tm_wd::feed(unsigned generation) {
    log_.mes(std::string(prefix) + "СТАРТ");
    fd_holder dev;
    for (int attempt = 1; attempt <= open_attempts; ++attempt) {
        // Non-blocking, so that a FIFO without a reader fails instead of
        // hanging the thread; the watchdog drivers ignore the flag.
        dev.fd = open(settings_.device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (dev.fd >= 0 || attempt == open_attempts) break;
        if (!pause(generation, settings_.open_retry_ms)) break;
    }
    bool opened = dev.fd >= 0;
    bool gave_up = false;
    if (!opened) {
        gave_up = !leave(generation);
        log_.err(std::string(prefix) + settings_.device + " failed");
    } else {
        // Results are ignored: a driver that lacks an option still resets
        // the router when it is not fed.
        int option = WDIOS_ENABLECARD;
        ioctl(dev.fd, WDIOC_SETOPTIONS, &option);
        int boot_status = 65535;
        ioctl(dev.fd, WDIOC_GETBOOTSTATUS, &boot_status);
        std::string text;
        log_.mes(prefix + qv_Format(text, 32, "last boot status %d", boot_status));
        int timeout = armed_timeout_s;
        ioctl(dev.fd, WDIOC_SETTIMEOUT, &timeout);

        while (pause(generation, settings_.keepalive_ms)) {
            int dummy = 0;
            // Any write other than the magic "V" is a keep-alive as well, for
            // drivers without the request.
            if (ioctl(dev.fd, WDIOC_KEEPALIVE, &dummy) != 0) {
                ssize_t n = write(dev.fd, "", 1);
                (void)n;
            }
        }

        timeout = parked_timeout_s;
        ioctl(dev.fd, WDIOC_SETTIMEOUT, &timeout);
        option = WDIOS_DISABLECARD;
        ioctl(dev.fd, WDIOC_SETOPTIONS, &option);
        ssize_t n = write(dev.fd, "V", 1);
        (void)n;
        tm_fd_close_reset(dev.fd);
    }
    log_.mes(std::string(prefix) + "СТОП");
    return !gave_up;
}

void tm_wd::thread_done(unsigned generation, bool gave_up) {
    tm_rlock lock(&group_.lock);
    --threads_;
    // A device that could not be opened is tried again at the next start.
    if (gave_up && generation == generation_) stopped_ = true;
}
