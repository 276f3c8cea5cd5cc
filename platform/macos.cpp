// The platform unit's macOS part, beside posix.cpp and posix_native.cpp: no overlay file system,
// the cores online, and AVX-512's register state, which the system turns on only at a thread's
// first AVX-512 instruction. Other POSIX systems build it too (the BSDs, which have sysctlbyname
// but not macOS's name: XCR0 then decides). Written for macOS, not built here.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <cstddef>

#include <sys/stat.h>
#include <sys/sysctl.h>

namespace plova::platform {

namespace posix {

// No overlay file system.
bool tied_through_overlay(int, const struct stat&, const char*, const struct stat*) {
    return false;
}

} // namespace posix

std::int32_t usable_cores() {
    return posix::online_cores();
}

namespace internal {

bool avx512_enabled_on_first_use() {
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname("hw.optional.avx512f", &value, &size, nullptr, 0) == 0 && value != 0;
}

} // namespace internal

} // namespace plova::platform
