// The subscription guard of worker threads: a worker that registered its
// object as a consumer of the runtime core (add_consumer_snapshot) arms a
// tm_subscription_guard right after, so that the core stops queueing
// updates for the object on every way out of the thread's body, an
// exception included.
#pragma once

class tm_queue;

// Made and destroyed on the worker thread that registered the consumer; it
// must not be destroyed with the core's consumer_mutex held.
struct tm_subscription_guard {
    tm_subscription_guard(tm_queue* core, const void* consumer) : core(core), consumer(consumer) {}
    ~tm_subscription_guard();
    tm_subscription_guard(const tm_subscription_guard&) = delete;
    tm_subscription_guard& operator=(const tm_subscription_guard&) = delete;

    tm_queue* core;
    const void* consumer;
};

// Under the core's consumer_mutex removes the consumer and frees its pending
// updates, then disarms the guard (a second call does nothing). Throws
// nothing: it runs during unwinding, so a failing lock ends the program.
void tm_subscription_guard_release(tm_subscription_guard* guard) noexcept;
