#include "qv/qv_thread.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

template <class F>
bool wait_for(F cond, int limit_ms = 5000) {
    return tm_test::wait_for(cond, limit_ms);
}

std::set<std::string> task_names() {
    std::set<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = tm_test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.insert(comm);
    }
    closedir(d);
    return names;
}

struct worker_args {
    qv_thread_registry* group;
    const char* name;
    std::atomic<bool>* stop;
    bool sign_off;
};

void* worker(void* p) {
    auto* a = static_cast<worker_args*>(p);
    qv_ThreadBegin(a->group, a->name);
    while (!a->stop->load()) usleep(2000);
    if (a->sign_off) qv_ThreadEnd(a->group);
    pthread_exit(nullptr);
}

size_t group_size(qv_thread_registry& g) {
    tm_rlock l(&g.lock);
    return g.threads.size();
}

}  // namespace

TEST(TmRmutex, ThreeLocksNeedThreeUnlocksBeforeAnotherThreadProceeds) {
    tm_rmutex m;
    std::atomic<int> stage{0};
    tm_rmutex_lock(&m);
    tm_rmutex_lock(&m);
    tm_rmutex_lock(&m);
    EXPECT_EQ(m.count, 3);
    EXPECT_EQ(m.owner, qv_GetTid());
    std::thread other([&] {
        tm_rmutex_lock(&m);
        stage = 1;
        tm_rmutex_unlock(&m);
    });
    tm_rmutex_unlock(&m);
    tm_rmutex_unlock(&m);
    usleep(50000);
    EXPECT_EQ(stage.load(), 0) << "the other thread got in before the third unlock";
    tm_rmutex_unlock(&m);
    other.join();
    EXPECT_EQ(stage.load(), 1);
    EXPECT_EQ(m.count, 0);
    EXPECT_EQ(m.owner, 0);
}

TEST(TmRmutex, UnlockingAFreeMutexDoesNothing) {
    tm_rmutex m;
    tm_rmutex_unlock(&m);
    tm_rmutex_unlock(&m);
    EXPECT_EQ(m.count, 0);
    tm_rmutex_lock(&m);
    EXPECT_EQ(m.count, 1);
    tm_rmutex_unlock(&m);
}

TEST(TmRmutex, GuardsUnlockOnceAlsoWhenAnExceptionLeaves) {
    tm_rmutex m;
    try {
        tm_rmutex_lock(&m);
        tm_rmutex_guard g(&m);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(m.count, 0);
    {
        tm_rmutex_lock(&m);  // an outer hold that the releasable guard must not undo twice
        tm_rlock l(&m);
        EXPECT_EQ(m.count, 2);
        tm_lock_release(&l);
        EXPECT_EQ(m.count, 1);
        tm_lock_release(&l);
        EXPECT_EQ(m.count, 1);
    }
    EXPECT_EQ(m.count, 1);
    tm_rmutex_unlock(&m);
    EXPECT_EQ(m.count, 0);
}

TEST(ThreadRegistry, NamedThreadsRegisterShowTheirNamesAndSignOff) {
    qv_thread_registry g;
    qv_ThreadRegistryInit(&g, 10);
    static std::atomic<int> hook_calls{0};
    g.begin_hook = [](const char*) { ++hook_calls; };
    std::atomic<bool> stop{false};
    worker_args a{&g, "tm_worker_a", &stop, true};
    worker_args b{&g, "tm_worker_bcdefghijkl", &stop, true};
    ASSERT_EQ(qv_ThreadStart(&g, worker, &a), 0);
    ASSERT_EQ(qv_ThreadStart(&g, worker, &b), 0);
    ASSERT_TRUE(wait_for([&] { return group_size(g) == 2; }));
    // Under an emulator the task list may lag behind the threads a little.
    EXPECT_TRUE(wait_for([] { return task_names().count("tm_worker_a") == 1; }, 2000));
    EXPECT_TRUE(wait_for([] { return task_names().count("tm_worker_bcdef") == 1; }, 2000))
        << "the kernel keeps 15 bytes";
    // The hook runs after registration, outside the group's lock.
    EXPECT_TRUE(wait_for([] { return hook_calls.load() == 2; }, 2000));
    std::string dead;
    EXPECT_EQ(qv_ThreadFindDead(&g, dead), 0);
    stop = true;
    qv_ThreadWaitAll(&g, 0, 5000);
    EXPECT_EQ(group_size(g), 0u);
    qv_ThreadRegistryFree(&g);
}

TEST(ThreadRegistry, WaitAllReturnsAtTheRemainingCount) {
    qv_thread_registry g;
    qv_ThreadRegistryInit(&g, 10);
    std::atomic<bool> stop{false};
    worker_args a{&g, "w", &stop, true};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qv_ThreadStart(&g, worker, &a), 0);
    ASSERT_TRUE(wait_for([&] { return group_size(g) == 3; }));
    qv_ThreadWaitAll(&g, 3, 1000);  // returns at once: 3 may remain
    EXPECT_EQ(group_size(g), 3u);
    stop = true;
    qv_ThreadRegistryFree(&g);
    EXPECT_EQ(group_size(g), 0u);
}

TEST(ThreadRegistry, SecondBeginRenamesAndEndOfUnregisteredThreadChangesNothing) {
    qv_thread_registry g;
    qv_ThreadRegistryInit(&g, 10);
    std::atomic<bool> registered{false}, stop{false};
    std::string name_seen;
    std::thread t([&] {
        qv_ThreadBegin(&g, "first");
        qv_ThreadBegin(&g, "second");
        registered = true;
        while (!stop) usleep(1000);
        qv_ThreadEnd(&g);
    });
    ASSERT_TRUE(wait_for([&] { return registered.load(); }));
    {
        tm_rlock l(&g.lock);
        ASSERT_EQ(g.threads.size(), 1u);
        EXPECT_EQ(g.threads.begin()->second, "second");
    }
    std::thread stranger([&] { qv_ThreadEnd(&g); });
    stranger.join();
    EXPECT_EQ(group_size(g), 1u);
    stop = true;
    t.join();
    EXPECT_EQ(group_size(g), 0u);
}

TEST(ThreadRegistry, VanishedThreadIsFoundThenErasedByTheNextPoll) {
    qv_thread_registry g;
    qv_ThreadRegistryInit(&g, 10);
    std::atomic<bool> stop{true};
    worker_args a{&g, "vanishing", &stop, false};  // pthread_exit without signing off
    ASSERT_EQ(qv_ThreadStart(&g, worker, &a), 0);
    std::string name;
    int id = 0;
    ASSERT_TRUE(wait_for([&] { return (id = qv_ThreadFindDead(&g, name)) != 0; }));
    EXPECT_EQ(name, "vanishing");
    EXPECT_EQ(group_size(g), 1u) << "reporting leaves the entry registered";
    EXPECT_EQ(qv_ThreadFindDead(&g, name), id);
    qv_ThreadWaitAll(&g, 0, 1000);
    EXPECT_EQ(group_size(g), 0u);
}

TEST(ThreadRegistry, WaitAllCountsAThreadThatHasNotRegisteredYet) {
    qv_thread_registry g;
    qv_ThreadRegistryInit(&g, 10);
    static std::atomic<bool> finished{false};
    finished = false;
    ASSERT_EQ(qv_ThreadStart(
                  &g,
                  [](void* p) -> void* {
                      usleep(150000);  // the owner's wait starts before this thread registers
                      qv_ThreadBegin(static_cast<qv_thread_registry*>(p), "late");
                      finished = true;
                      qv_ThreadEnd(static_cast<qv_thread_registry*>(p));
                  },
                  &g),
              0);
    qv_ThreadWaitAll(&g, 0, 5000);
    EXPECT_TRUE(finished.load());
    // A thread that ends without ever registering is not waited for forever.
    ASSERT_EQ(qv_ThreadStart(
                  &g, [](void*) -> void* { return nullptr; }, nullptr),
              0);
    qv_ThreadWaitAll(&g, 0, 5000);
    tm_rlock l(&g.lock);
    EXPECT_EQ(g.starting, 0);
}

TEST(ThreadRegistry, WaitAllAbortsWhenTheTimeOutRunsOut) {
    int status = tm_test::run_in_child([] {
        qv_thread_registry g;
        qv_ThreadRegistryInit(&g, 10);
        static std::atomic<bool> stop{false};
        static worker_args a{&g, "stuck", &stop, true};
        qv_ThreadStart(&g, worker, &a);
        qv_ThreadWaitAll(&g, 0, 100);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

TEST(ThreadRegistry, WaitAllWithTimeOutZeroWaitsUntilEmpty) {
    qv_thread_registry g;
    qv_ThreadRegistryInit(&g, 10);
    std::atomic<bool> stop{false};
    worker_args a{&g, "slow", &stop, true};
    ASSERT_EQ(qv_ThreadStart(&g, worker, &a), 0);
    ASSERT_TRUE(wait_for([&] { return group_size(g) == 1; }));
    std::thread stopper([&] {
        usleep(300000);  // longer than many polls: a time-out of 0 must not abort
        stop = true;
    });
    qv_ThreadWaitAll(&g, 0, 0);
    EXPECT_EQ(group_size(g), 0u);
    stopper.join();
}

TEST(ThreadRegistry, FailedThreadCreationIsReported) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "no seccomp filters under an emulator";
    int status = tm_test::run_in_child([] {
        static std::string reported;
        qv_SetThreadErrorReporter([](const char* text) { reported = text; });
        if (!tm_test::refuse_new_threads()) _exit(12);
        qv_thread_registry g;
        qv_ThreadRegistryInit(&g, 10);
        int rc = qv_ThreadStart(
            &g, [](void*) -> void* { return nullptr; }, nullptr);
        if (rc != EAGAIN) _exit(10);
        if (reported.find("strerror") == std::string::npos) _exit(11);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
