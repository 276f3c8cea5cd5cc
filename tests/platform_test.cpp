// The platform unit's answers that the rest of plova builds on without checking them.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/posix_only.h"
#include "tests/wav_fixture.h"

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

} // namespace
} // namespace plova
