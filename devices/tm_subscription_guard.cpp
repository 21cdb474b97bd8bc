#include "devices/tm_subscription_guard.h"

#include "app/tm_queue.h"

tm_subscription_guard::~tm_subscription_guard() {
    tm_subscription_guard_release(this);
}

void tm_subscription_guard_release(tm_subscription_guard* guard) noexcept {
    if (!guard->core) return;
    tm_rlock l(&guard->core->consumer_mutex);
    guard->core->remove_consumer(guard->consumer);
    guard->core = nullptr;
}
