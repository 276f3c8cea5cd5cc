// The platform unit's answers that the rest of plova builds on without checking them, and the
// run-time checks of invariants.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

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
