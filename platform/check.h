// Run-time checks of the invariants that the code relies on without testing them itself: the
// fast path's reads lying in the window, a block inside one part of one segment, the window's
// slots. PLOVA_CHECK(condition) is on where PLOVA_CHECKS is 1 (the sanitizer and fuzzing
// builds, and Debug builds: CMakeLists.txt) and costs nothing elsewhere, where the condition is
// not even evaluated. A failed check prints the condition and its place on standard error and
// aborts, so that a test, the suite and any program running the library fail loudly: it is a
// bug in plova, never a user's error. Not installed.
#pragma once

#if defined(PLOVA_CHECKS) && PLOVA_CHECKS
#include <cstdio>
#include <cstdlib>

namespace plova::check_detail {

[[noreturn]] inline void failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: plova: check failed: %s\n", file, line, condition);
    std::abort();
}

} // namespace plova::check_detail

#define PLOVA_CHECK(condition)                                                                     \
    ((condition) ? static_cast<void>(0)                                                            \
                 : ::plova::check_detail::failed(#condition, __FILE__, __LINE__))
#else
// Compiled, so that a check cannot rot, but never evaluated.
#define PLOVA_CHECK(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif
