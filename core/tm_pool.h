// Process-wide block stores for the small nodes of the update pipeline's
// lists (tm_upd_list, tm_ok_list): a value allocated on a producer's thread
// and freed on a consumer's goes back to a store instead of the heap, so a
// steady flow of updates allocates nothing. Each thread keeps a few blocks of
// its own and trades them with the shared store in batches. Blocks are never
// handed back to the heap; the stores hold what the busiest moment needed.
// Under AddressSanitizer every block comes from the heap, so that a use after
// free is still caught.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TM_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TM_POOL_BYPASS 1
#endif
#endif

namespace tm_pool {

// Blocks come in sizes of 16-byte steps up to this; larger ones come from the
// heap.
constexpr size_t max_block = 256;
constexpr size_t block_step = 16;

// A block of at least size bytes (size at most max_block), aligned for any
// standard type; throws std::bad_alloc when the heap is exhausted.
void* take(size_t size);
// Gives back a block that take(size) gave, with the same size.
void give(void* block, size_t size) noexcept;
// Blocks the shared store holds for size, not counting the threads' own;
// for tests.
size_t shared_free(size_t size);

// A stateless allocator over the stores: single objects come from them,
// arrays from the heap. All instances are equal, so lists that use it splice
// into each other.
template <class T>
struct allocator {
    using value_type = T;

    allocator() noexcept = default;
    template <class U>
    allocator(const allocator<U>&) noexcept {}

    T* allocate(size_t n) {
#ifndef TM_POOL_BYPASS
        if (n == 1 && sizeof(T) <= max_block && alignof(T) <= alignof(std::max_align_t))
            return static_cast<T*>(take(sizeof(T)));
#endif
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        (void)n;
#ifndef TM_POOL_BYPASS
        if (n == 1 && sizeof(T) <= max_block && alignof(T) <= alignof(std::max_align_t)) {
            give(p, sizeof(T));
            return;
        }
#endif
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const allocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace tm_pool
