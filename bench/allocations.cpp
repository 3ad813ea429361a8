/*
 * Replaces the global operator new and delete with malloc and free, counting each request to new.
 */
#include "allocations.h"

#include <cstdlib>
#include <new>

namespace {
uint64_t allocations = 0;  // the benchmarks run on one thread
}  // namespace

uint64_t heapAllocations() {
    return allocations;
}

void* operator new(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, which would wrongly throw, so zero becomes one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
