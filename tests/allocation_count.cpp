// The wrappers that count allocations (allocation_count.h), for the linker's --wrap.
#include "tests/allocation_count.h"

#include <atomic>
#include <cstddef>

namespace {
thread_local bool counting = false;
std::atomic<std::int64_t> allocations{0};
void count_allocation() {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

namespace plova::test {

void start_counting_allocations() {
    allocations.store(0);
    counting = true;
}

std::int64_t stop_counting_allocations() {
    counting = false;
    return allocations.load();
}

} // namespace plova::test

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void** p, std::size_t alignment, std::size_t size);
void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);

void* __wrap_malloc(std::size_t size) {
    count_allocation();
    return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
    count_allocation();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, std::size_t size) {
    count_allocation();
    return __real_realloc(p, size);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    count_allocation();
    return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** p, std::size_t alignment, std::size_t size) {
    count_allocation();
    return __real_posix_memalign(p, alignment, size);
}
void* __wrap__Znwm(std::size_t size) {
    count_allocation();
    return __real__Znwm(size);
}
void* __wrap__Znam(std::size_t size) {
    count_allocation();
    return __real__Znam(size);
}
}
