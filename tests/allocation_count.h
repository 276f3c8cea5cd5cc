// Allocations counted on the calling thread. In Linux builds every call of malloc and its kin
// and of operator new from the suite and the library goes through the linker's --wrap
// (tests/CMakeLists.txt, which then defines PLOVA_TEST_COUNTS_ALLOCATIONS and builds
// allocation_count.cpp); elsewhere the tests that count skip themselves.
#pragma once

#include <cstdint>

namespace plova::test {

// Counts the calling thread's allocations from now on, from 0.
void start_counting_allocations();

// Stops counting; returns how many allocations were counted since the start.
std::int64_t stop_counting_allocations();

} // namespace plova::test
