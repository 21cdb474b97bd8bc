// The system's recursive mutex tm_rmutex with its scope guards, and thread
// groups (qv_thread_registry): every long-lived thread is started detached,
// names itself, registers by kernel thread id and signs off when it ends;
// owners wait for a group to empty and abort the process when that hangs.
#pragma once

#include <pthread.h>

#include <map>
#include <string>

// Recursive mutex owned by kernel thread id. Constructed ready for use and
// destroyed with its holder; function-local statics are made on first use.
// lock/unlock throw qvCODE::qv_exception_backtrace when a pthread call fails.
struct tm_rmutex {
    tm_rmutex();
    ~tm_rmutex();
    tm_rmutex(const tm_rmutex&) = delete;
    tm_rmutex& operator=(const tm_rmutex&) = delete;

    pthread_mutex_t outer;  // the lock proper, held while count > 0
    pthread_mutex_t guard;  // protects owner and count for a few instructions
    int owner = 0;          // gettid of the holder, 0 when free
    int count = 0;          // recursion depth of the holder
};

void tm_rmutex_init(tm_rmutex* m);
void tm_rmutex_destroy(tm_rmutex* m);
void tm_rmutex_lock(tm_rmutex* m);
// Unlocking a free mutex does nothing; the caller is not compared with the owner.
void tm_rmutex_unlock(tm_rmutex* m);

// Scope guard over a mutex the caller has just locked:
//   tm_rmutex_lock(&m); tm_rmutex_guard g(&m);
struct tm_rmutex_guard {
    explicit tm_rmutex_guard(tm_rmutex* m) : m(m) {}
    ~tm_rmutex_guard();
    tm_rmutex_guard(const tm_rmutex_guard&) = delete;
    tm_rmutex_guard& operator=(const tm_rmutex_guard&) = delete;
    tm_rmutex* m;
};
void tm_rmutex_guard_release(tm_rmutex_guard* g);

// Releasable guard: locks on construction; tm_lock_release unlocks early, and
// the end of the guard unlocks only when that has not happened.
struct tm_rlock {
    explicit tm_rlock(tm_rmutex* m);
    ~tm_rlock();
    tm_rlock(const tm_rlock&) = delete;
    tm_rlock& operator=(const tm_rlock&) = delete;
    unsigned char owns;
    tm_rmutex* m;
};
void tm_lock_release(tm_rlock* l);

namespace qvCODE {

// A thread group. The lock guards threads; period is the poll period of waits.
struct qv_thread_registry {
    tm_rmutex lock;
    int period = 100;
    std::map<int, std::string> threads;  // kernel thread id -> name
    void (*begin_hook)(const char* name) = nullptr;
    // Threads made by qv_ThreadStart that have not registered yet: waits
    // count them, so an owner never frees what such a thread is about to use.
    int starting = 0;
};

typedef void* (*qv_thread_body)(void*);

void qv_ThreadRegistryInit(qv_thread_registry* group, int period_ms);
// Starts body(arg) detached under the group's lock, so the new thread cannot
// register before this returns. Returns 0, or the pthread error number when
// the thread could not be created (also written as an ERR line to the
// default log once that exists).
int qv_ThreadStart(qv_thread_registry* group, qv_thread_body body, void* arg);
// First call of every grouped thread body: names the thread and registers it.
void qv_ThreadBegin(qv_thread_registry* group, const char* name);
// Last call of every grouped thread body: signs off and ends the thread.
[[noreturn]] void qv_ThreadEnd(qv_thread_registry* group);
// Returns once at most remain threads are registered; aborts the process
// after about timeout_ms (never, when timeout_ms is below the period).
void qv_ThreadWaitAll(qv_thread_registry* group, int remain, int timeout_ms);
// Id of the first registered thread (ascending id) that no longer exists,
// with its name in name; 0 when every registered thread exists.
int qv_ThreadFindDead(qv_thread_registry* group, std::string& name);
// Waits up to 90000 ms for the group to empty, then frees the map.
void qv_ThreadRegistryFree(qv_thread_registry* group);

// Thread primitives for the few threads that belong to no group.
// Returns the pthread id, 0 when creation failed (errno_out gets the error).
pthread_t qv_ThreadCreateDetached(qv_thread_body body, void* arg, int* errno_out = nullptr);
[[noreturn]] void qv_ThreadExit();
void qv_ThreadCancel(pthread_t id);
// The kernel keeps the first 15 bytes.
void qv_SetThreadName(const char* name);
// Kernel thread id of the caller.
int qv_GetTid();

// Called by qv_ThreadStart when a thread cannot be created; the log unit
// installs a reporter so that this foundation unit needs no log of its own.
void qv_SetThreadErrorReporter(void (*reporter)(const char* text));

}  // namespace qvCODE
