#include "core/tm_pool.h"

#include <mutex>

namespace tm_pool {

namespace {

constexpr size_t classes = max_block / block_step;
// What one thread keeps before it hands half to the shared store, and how
// many blocks a trade moves.
constexpr size_t thread_keep = 512;
constexpr size_t trade = 256;
// Blocks carved at once when the shared store is empty.
constexpr size_t carve = 256;

struct free_block {
    free_block* next;
};

struct shared_store {
    std::mutex lock;
    free_block* head = nullptr;
    size_t count = 0;
};

// Immortal: blocks may be given back while static objects are destroyed.
shared_store* shared() {
    static shared_store* stores = new shared_store[classes];
    return stores;
}

// A thread's own blocks; trivially destructible, so it can still be reached
// after the thread's flusher ran.
struct thread_cache {
    free_block* head[classes];
    size_t count[classes];
    bool gone;
};
thread_local thread_cache cache{};

size_t class_of(size_t size) {
    return (size + block_step - 1) / block_step - (size == 0 ? 0 : 1);
}

// Moves up to n blocks of the thread's class c into the shared store.
void hand_over(size_t c, size_t n) {
    free_block* first = cache.head[c];
    if (!first || n == 0) return;
    free_block* last = first;
    size_t moved = 1;
    while (moved < n && last->next) {
        last = last->next;
        ++moved;
    }
    cache.head[c] = last->next;
    cache.count[c] -= moved;
    shared_store& s = shared()[c];
    std::lock_guard<std::mutex> l(s.lock);
    last->next = s.head;
    s.head = first;
    s.count += moved;
}

// At the end of a thread its blocks go to the shared store.
struct flusher {
    ~flusher() {
        for (size_t c = 0; c < classes; ++c) hand_over(c, cache.count[c]);
        cache.gone = true;
    }
};

void touch_flusher() {
    static thread_local flusher f;
    (void)f;
}

// Fills the thread's class c from the shared store, carving new blocks when
// it is empty.
void refill(size_t c) {
    shared_store& s = shared()[c];
    {
        std::lock_guard<std::mutex> l(s.lock);
        size_t n = 0;
        while (s.head && n < trade) {
            free_block* b = s.head;
            s.head = b->next;
            b->next = cache.head[c];
            cache.head[c] = b;
            ++n;
        }
        s.count -= n;
        cache.count[c] += n;
        if (n > 0) return;
    }
    const size_t size = (c + 1) * block_step;
    char* slab = static_cast<char*>(::operator new(size* carve));
    for (size_t i = 0; i < carve; ++i) {
        free_block* b = reinterpret_cast<free_block*>(slab + i * size);
        b->next = cache.head[c];
        cache.head[c] = b;
    }
    cache.count[c] += carve;
}

}  // namespace

void* take(size_t size) {
    const size_t c = class_of(size);
    if (cache.gone) {
        shared_store& s = shared()[c];
        std::lock_guard<std::mutex> l(s.lock);
        if (s.head) {
            free_block* b = s.head;
            s.head = b->next;
            --s.count;
            return b;
        }
        return ::operator new((c + 1) * block_step);
    }
    touch_flusher();
    if (!cache.head[c]) refill(c);
    free_block* b = cache.head[c];
    cache.head[c] = b->next;
    --cache.count[c];
    return b;
}

void give(void* block, size_t size) noexcept {
    if (!block) return;
    const size_t c = class_of(size);
    free_block* b = static_cast<free_block*>(block);
    if (cache.gone) {
        shared_store& s = shared()[c];
        std::lock_guard<std::mutex> l(s.lock);
        b->next = s.head;
        s.head = b;
        ++s.count;
        return;
    }
    touch_flusher();
    b->next = cache.head[c];
    cache.head[c] = b;
    if (++cache.count[c] > thread_keep) hand_over(c, trade);
}

size_t shared_free(size_t size) {
    shared_store& s = shared()[class_of(size)];
    std::lock_guard<std::mutex> l(s.lock);
    return s.count;
}

}  // namespace tm_pool
