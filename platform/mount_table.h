// The mount table as the identity check of files reads it: which file system each folder lies
// on, and which folders each overlay file system is made of. Text and paths only, no system
// call: the platform unit reads the table and resolves the paths. Not installed.
#pragma once

#include <cstdint>

namespace plova::platform {

// One mount of the table: the device number of its file system, the folder of that file
// system that it shows (its root: "/" unless it is a bind mount of a folder), where it shows
// it, and, for an overlay file system, the folders it is made of as its options name them: its
// upper folder (null when it has none) and its lower ones, topmost first; and whether it copies
// up metadata alone (metacopy), so that a file of its merged view may show the data of a lower
// file of another name (a renamed one).
struct Mount {
    std::uint64_t device = 0;
    const char* root = nullptr;
    const char* point = nullptr;
    bool overlay = false;
    bool metacopy = false;
    const char* upper = nullptr;
    std::int32_t first_lower = 0; // its lower folders: the table's layers from here on
    std::int32_t lower_count = 0;
};

// A mount table, owning its text (the strings of its mounts point into it) and its arrays.
struct MountTable {
    char* text = nullptr;
    Mount* mounts = nullptr;
    std::int32_t mount_count = 0;
    const char** layers = nullptr; // the lower folders of every overlay, one run per overlay
};

// Reads the table `text` (malloc'd, NUL-terminated), in the format of Linux's
// /proc/PID/mountinfo, into `table`, which takes the text over; lines that do not parse are
// left out. An overlay whose options do not say metacopy=on or off has the system's default,
// `metacopy_by_default` (which the table does not show). False when memory runs out: the table
// is then empty and owns nothing.
bool parse_mount_table(char* text, bool metacopy_by_default, MountTable* table);

// Frees what the table owns and leaves it empty.
void free_mount_table(MountTable* table);

// The canonical form of a path as the system resolves it (absolute, every link followed), in
// memory that the caller frees; null when it cannot be had.
using CanonicalPath = char* (*)(const char* path);

// How two files stand to each other in the table.
enum class MountRelation {
    APART,     // nothing in the table ties them
    TIED,      // writing the output may change the input or hide it (below)
    UNDECIDED, // a limit was reached, or memory ran out
};

// Whether writing the file at canonical path `output` may change or hide the file at canonical
// path `input`, as far as the table tells: the output is written where the input is read from
// (its upper folder's file, when the input is seen through an overlay, or the file of one of
// its folders; any file of its lower folders, where the overlay copies up metadata alone), or
// the input is one of the files that the output is read from (the input in a folder of an
// overlay that the output is seen through). Every path is taken as its place on
// its file system (its mount's device and root), so a bind mount of a folder, or of an
// overlay, is the folder itself; and an overlay made of folders seen through another overlay
// leads on to that overlay's folders. `canonical` resolves the folders named by the overlays'
// options; one that it cannot resolve (a relative path, or one outside this process's view)
// ties nothing.
MountRelation relate_through_mounts(const MountTable& table, const char* input, const char* output,
                                    CanonicalPath canonical);

} // namespace plova::platform
