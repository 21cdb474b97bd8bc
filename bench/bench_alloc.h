// Counting replacements of the global allocation functions for the benchmarks
// that report heap allocations. Every allocation first calls
// bench_count_allocation(), which the benchmark program defines. Include it in
// one file of a program only: the replacements are ordinary definitions.
#pragma once

#include <cstdlib>
#include <new>

// Called by every operator new of the program, from the allocating thread.
void bench_count_allocation();

// GCC takes the malloc inside these for the one the matching delete must undo
// and warns once both are inlined into the same caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    bench_count_allocation();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
