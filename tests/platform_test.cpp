// The platform unit's answers that the rest of plova builds on without checking them, and the
// run-time checks of invariants.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

#if defined(__linux__)
#include <sched.h>
#endif

#include "platform/check.h"
#include "tests/posix_only.h"
#include "tests/wav_fixture.h"
#include "wav/input_view.h"
#include "wav/wav_input.h"

namespace plova {
namespace {

// A file's identity names its file system as well as the file on it: file numbers (inodes) are
// counted per file system, so two files on different ones may share a number, and an output
// on another file system whose inode number is the input's must not pass for the input. /proc
// is a file system of its own wherever it exists.
TEST(FileIdentity, FilesOnDifferentFileSystemsDifferInTheirVolume) {
    PLOVA_SKIP_ON_WINDOWS("compares a file with /proc, another file system");
    const test::ScopedTempDir dir;
    const std::string file = dir.file("in.wav");
    test::write_file(file, test::Bytes(16, 0));
    platform::FileId here, there;
    ASSERT_TRUE(platform::file_id_of_path(file.c_str(), &here));
    if (!platform::file_id_of_path("/proc", &there))
        GTEST_SKIP() << "no /proc here, the other file system to compare with";
    EXPECT_NE(here.volume, there.volume);
    EXPECT_FALSE(platform::same_file_id(here, platform::FileId{there.volume, here.file}));
}

// The instruction sets that the fast path dispatches on are the ones the CPU has and the system
// saves the registers of: the compiler's own run-time checks (which read cpuid and XCR0 too)
// agree set by set, so no target is left out on a CPU that has it, nor chosen on one that
// lacks it. Other processors report none: NEON is aarch64's baseline, WebAssembly's SIMD is
// chosen when the module is built.
TEST(CpuFeatures, AgreeWithTheCompilersOwnChecks) {
    const std::uint32_t features = platform::cpu_features();
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    const struct {
        const char* name;
        std::uint32_t bit;
        bool expected;
    } sets[] = {
        {"SSE3", platform::CPU_SSE3, __builtin_cpu_supports("sse3") != 0},
        {"SSSE3", platform::CPU_SSSE3, __builtin_cpu_supports("ssse3") != 0},
        {"SSE4", platform::CPU_SSE4,
         __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2")},
        {"AVX2", platform::CPU_AVX2, avx2},
        {"AVX3", platform::CPU_AVX3,
         avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw")},
    };
    for (const auto& set : sets)
        EXPECT_EQ((features & set.bit) != 0, set.expected) << set.name;
#else
    EXPECT_EQ(features, 0u);
#endif
}

// The worker pool starts a thread per core that the process may run on: a process pinned to
// one core (taskset, a container's CPU set) gets one, not one per core of the machine.
TEST(UsableCores, FollowTheProcessAffinity) {
    const std::int32_t cores = platform::usable_cores();
    EXPECT_GE(cores, 1);
#if !defined(__linux__)
    GTEST_SKIP() << "Linux only: pins the test to one core through sched_setaffinity";
#else
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::int32_t pinned = platform::usable_cores();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1);
#endif
}

// Where the checks are on, a caller that breaks a contract the library relies on (here a window
// asked to hold an empty range) ends the process at once, saying which condition failed and
// where, instead of reading out of place.
TEST(RuntimeChecks, ABrokenInvariantAbortsWithItsConditionAndPlace) {
#if !(defined(PLOVA_CHECKS) && PLOVA_CHECKS)
    GTEST_SKIP() << "run-time checks are off in this build (on with the sanitizers, the second "
                    "pass of make test)";
#else
    const test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    test::write_file(in, test::wav_file(2, 8000, 16, test::pattern_bytes(4000)));
    InputWindow input;
    ASSERT_EQ(open_input_for_hold(&input, nullptr, in.c_str()), STATUS_OK);
    EXPECT_DEATH(input_window_hold(&input, 10, 5),
                 "wav_input.cpp:[0-9]+: plova: check failed: first < last");
    close_input_wav(&input);
#endif
}

} // namespace
} // namespace plova
