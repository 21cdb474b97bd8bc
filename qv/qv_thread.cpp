#include "qv/qv_thread.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qv/qv_exception.h"
#include "qv/qv_sys.h"

using namespace qvCODE;

namespace {

[[noreturn]] void throw_pthread(int rc) {
    throw qv_exception_backtrace(qv_StrError(rc));
}

}  // namespace

tm_rmutex::tm_rmutex() {
    tm_rmutex_init(this);
}
tm_rmutex::~tm_rmutex() {
    tm_rmutex_destroy(this);
}

void tm_rmutex_init(tm_rmutex* m) {
    pthread_mutex_init(&m->guard, nullptr);
    m->owner = 0;
    m->count = 0;
    pthread_mutex_init(&m->outer, nullptr);
}

void tm_rmutex_destroy(tm_rmutex* m) {
    pthread_mutex_destroy(&m->outer);
    pthread_mutex_destroy(&m->guard);
}

void tm_rmutex_lock(tm_rmutex* m) {
    const int me = qv_GetTid();
    int rc = pthread_mutex_lock(&m->guard);
    if (rc) throw_pthread(rc);
    if (m->owner == me) {
        ++m->count;
        pthread_mutex_unlock(&m->guard);
        return;
    }
    pthread_mutex_unlock(&m->guard);
    rc = pthread_mutex_lock(&m->outer);
    if (rc) throw_pthread(rc);
    rc = pthread_mutex_lock(&m->guard);
    if (rc) {
        pthread_mutex_unlock(&m->outer);
        throw_pthread(rc);
    }
    m->owner = me;
    m->count = 1;
    pthread_mutex_unlock(&m->guard);
}

void tm_rmutex_unlock(tm_rmutex* m) {
    int rc = pthread_mutex_lock(&m->guard);
    if (rc) throw_pthread(rc);
    if (m->count <= 0) {
        pthread_mutex_unlock(&m->guard);
        return;
    }
    if (--m->count > 0) {
        pthread_mutex_unlock(&m->guard);
        return;
    }
    m->owner = 0;
    pthread_mutex_unlock(&m->guard);
    rc = pthread_mutex_unlock(&m->outer);
    if (rc) throw_pthread(rc);
}

void tm_rmutex_guard_release(tm_rmutex_guard* g) {
    if (g->m) tm_rmutex_unlock(g->m);
}

// A guard ends during unwinding too, so a failing unlock must not escape it.
tm_rmutex_guard::~tm_rmutex_guard() {
    try {
        tm_rmutex_guard_release(this);
    } catch (...) {
    }
}

tm_rlock::tm_rlock(tm_rmutex* m) : owns(0), m(m) {
    tm_rmutex_lock(m);
    owns = 1;
}

void tm_lock_release(tm_rlock* l) {
    if (l->owns) {
        l->owns = 0;
        tm_rmutex_unlock(l->m);
    }
}

tm_rlock::~tm_rlock() {
    try {
        tm_lock_release(this);
    } catch (...) {
    }
}

namespace qvCODE {

namespace {
std::atomic<void (*)(const char*)> g_thread_error_reporter{nullptr};
}

void qv_SetThreadErrorReporter(void (*reporter)(const char* text)) {
    g_thread_error_reporter = reporter;
}

int qv_GetTid() {
    return static_cast<int>(syscall(SYS_gettid));
}

void qv_SetThreadName(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

pthread_t qv_ThreadCreateDetached(qv_thread_body body, void* arg, int* errno_out) {
    pthread_t id;
    int rc = pthread_create(&id, nullptr, body, arg);
    if (errno_out) *errno_out = rc;
    if (rc != 0) return 0;
    pthread_detach(id);
    return id;
}

void qv_ThreadExit() {
    pthread_exit(nullptr);
}

void qv_ThreadCancel(pthread_t id) {
    pthread_cancel(id);
}

void qv_ThreadRegistryInit(qv_thread_registry* group, int period_ms) {
    tm_rlock l(&group->lock);
    group->period = period_ms > 0 ? period_ms : 1;
    group->threads.clear();
    group->starting = 0;
    group->begin_hook = nullptr;
}

namespace {

// A thread of qv_ThreadStart counts as starting in its group until it
// registers; one that ends without registering takes itself off at its end.
struct pending_start {
    qv_thread_registry* group = nullptr;
    ~pending_start() {
        if (group) {
            tm_rlock l(&group->lock);
            --group->starting;
        }
    }
};
thread_local pending_start t_pending;

struct start_record {
    qv_thread_registry* group;
    qv_thread_body body;
    void* arg;
};

void* start_trampoline(void* p) {
    start_record r = *static_cast<start_record*>(p);
    delete static_cast<start_record*>(p);
    t_pending.group = r.group;
    return r.body(r.arg);
}

}  // namespace

int qv_ThreadStart(qv_thread_registry* group, qv_thread_body body, void* arg) {
    int rc = 0;
    {
        tm_rlock l(&group->lock);
        auto* record = new start_record{group, body, arg};
        qv_ThreadCreateDetached(start_trampoline, record, &rc);
        if (rc == 0)
            ++group->starting;
        else
            delete record;
    }
    if (rc != 0) {
        if (auto reporter = g_thread_error_reporter.load()) {
            std::string text = "thread start failed" + qv_StrError(rc);
            reporter(text.c_str());
        }
    }
    return rc;
}

void qv_ThreadBegin(qv_thread_registry* group, const char* name) {
    qv_SetThreadName(name);
    void (*hook)(const char*);
    {
        tm_rlock l(&group->lock);
        group->threads[qv_GetTid()] = name;
        if (t_pending.group == group) {
            t_pending.group = nullptr;
            --group->starting;
        }
        hook = group->begin_hook;
    }
    if (hook) hook(name);
}

void qv_ThreadEnd(qv_thread_registry* group) {
    {
        tm_rlock l(&group->lock);
        group->threads.erase(qv_GetTid());
    }
    qv_ThreadExit();
}

void qv_ThreadWaitAll(qv_thread_registry* group, int remain, int timeout_ms) {
    int polls = timeout_ms / group->period;
    for (;;) {
        usleep(static_cast<useconds_t>(group->period) * 1000);
        tm_rlock l(&group->lock);
        if (static_cast<int>(group->threads.size()) + group->starting <= remain) return;
        for (auto it = group->threads.begin(); it != group->threads.end();) {
            if (!qv_PidAlive(it->first))
                it = group->threads.erase(it);
            else
                ++it;
        }
        if (polls > 0 && --polls == 0) abort();
    }
}

int qv_ThreadFindDead(qv_thread_registry* group, std::string& name) {
    tm_rlock l(&group->lock);
    for (const auto& [id, thread_name] : group->threads) {
        if (!qv_PidAlive(id)) {
            name = thread_name;
            return id;
        }
    }
    return 0;
}

void qv_ThreadRegistryFree(qv_thread_registry* group) {
    qv_ThreadWaitAll(group, 0, 90000);
    tm_rlock l(&group->lock);
    group->threads.clear();
}

}  // namespace qvCODE
