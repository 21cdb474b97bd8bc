// The router's hardware watchdog: tm_wd keeps the Linux watchdog device fed
// from one thread while the server runs, so that a hung worker is reset by the
// hardware, and disarms it with the magic close when the server stops it.
// The server object owns one and starts or stops it at every start.
#pragma once

#include <string>

#include "qv/qv_log.h"
#include "qv/qv_thread.h"

// Where and how often the watchdog is fed. The defaults are those of the
// router; tests point the device at a FIFO or a file and shorten the periods.
struct tm_wd_settings {
    std::string device = "/dev/watchdog";
    int keepalive_ms = 2000;  // between keep-alives; the stop flag is seen every 100 ms
    int open_retry_ms = 500;  // between the open attempts
};

// Feeder of the hardware watchdog. Owned by the server object, which calls
// start and stop from its start, stop and destructor (whichever thread runs
// them). The feeding thread "WatchDog" runs in the given thread group (the
// server's monitor group); the group's lock guards stopped_, generation_ and
// threads_. Only the feeding thread touches the device.
class tm_wd {
public:
    // log and group are not owned and must outlive this object.
    tm_wd(qvCODE::qv_log& log, qvCODE::qv_thread_registry& group,
          const tm_wd_settings& settings = tm_wd_settings());
    // Stops the feeder and waits until its thread has ended.
    virtual ~tm_wd();
    tm_wd(const tm_wd&) = delete;
    tm_wd& operator=(const tm_wd&) = delete;

    // Starts the feeding thread unless one is already feeding or still trying
    // to open the device. A thread that gave up opening the device leaves the
    // feeder stopped, so the next start tries again.
    void start();
    // Asks the thread to disarm the device and end; it notices within 100 ms.
    // Does not wait for it.
    void stop();

private:
    struct thread_arg;
    static void* thread_body(void* arg);
    // Opens, arms, feeds and disarms the device; false when it gave up
    // opening it (not when it was stopped meanwhile).
    bool feed(unsigned generation);
    // Under the group's lock: the thread of this generation should end.
    bool leave(unsigned generation);
    // Sleeps ms in steps of 100 ms; false as soon as the thread should end.
    bool pause(unsigned generation, int ms);
    void thread_done(unsigned generation, bool gave_up);

    qvCODE::qv_log& log_;
    qvCODE::qv_thread_registry& group_;
    const tm_wd_settings settings_;
    bool stopped_ = true;
    unsigned generation_ = 0;  // of the last start; older threads end
    int threads_ = 0;          // feeding threads not yet ended
};

// Closes fd when it is above 0 and sets it to 0.
void tm_fd_close_reset(int& fd);
