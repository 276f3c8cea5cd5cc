// The mount table as the identity check reads it (platform/mount_table.h): the table's text
// with its escapes, and which paths an overlay file system ties together, on tables written
// here; tests/fault_test.cpp checks the same arrangements on real overlays, where it may
// mount them.
#include "platform/mount_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace plova::platform {
namespace {

// A table parsed from `text`, freed at the end of the scope.
struct ParsedTable {
    MountTable table;
    explicit ParsedTable(const std::string& text, bool metacopy_by_default = false) {
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        EXPECT_TRUE(parse_mount_table(copy, metacopy_by_default, &table));
    }
    ~ParsedTable() { free_mount_table(&table); }
    ParsedTable(const ParsedTable&) = delete;
    ParsedTable& operator=(const ParsedTable&) = delete;
};

// Paths as they are, as if every one were canonical already; one that starts with "gone/" (or
// is relative) cannot be resolved.
char* as_given(const char* path) {
    if (path[0] != '/' || std::strncmp(path, "/gone/", 6) == 0) return nullptr;
    char* copy = static_cast<char*>(std::malloc(std::strlen(path) + 1));
    std::strcpy(copy, path);
    return copy;
}

// The table's escapes: \ooo for a space, a tab or a backslash anywhere, and in an overlay's
// options for a comma; the options' own backslash before a colon or a comma in a folder's
// name; "::" before data-only folders; folders given one by one (lowerdir+); optional tags
// before the "-"; lines that do not parse are left out.
TEST(MountTable, ReadsMountsAndTheFoldersOfOverlaysWithTheirEscapes) {
    const ParsedTable parsed(
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "not a mount line\n"
        "69 46 0:40 /sub /mnt/my\\040merged rw,relatime - overlay overlay rw,lowerdir=/l/a\\134:"
        "b\\134\\054c\\040d:/l/e::/l/data,upperdir=/u\\134\\054p,workdir=/w,metacopy=on\n"
        "70 46 0:41 / /m2 rw master:3 - overlay none rw,lowerdir+=/x,lowerdir+=/y,datadir+=/z\n"
        "71 46 0:42 / /m3 rw - overlay none rw,lowerdir=/x\n");
    const MountTable& t = parsed.table;
    ASSERT_EQ(t.mount_count, 4);
    EXPECT_EQ(t.mounts[0].device, std::uint64_t{254} << 32);
    EXPECT_STREQ(t.mounts[0].point, "/");
    EXPECT_FALSE(t.mounts[0].overlay);

    const Mount& m = t.mounts[1];
    EXPECT_EQ(m.device, 40u);
    EXPECT_STREQ(m.root, "/sub");
    EXPECT_STREQ(m.point, "/mnt/my merged");
    EXPECT_TRUE(m.overlay && m.metacopy);
    EXPECT_STREQ(m.upper, "/u,p");
    ASSERT_EQ(m.lower_count, 3);
    EXPECT_STREQ(t.layers[m.first_lower], "/l/a:b,c d");
    EXPECT_STREQ(t.layers[m.first_lower + 1], "/l/e");
    EXPECT_STREQ(t.layers[m.first_lower + 2], "/l/data");

    const Mount& added = t.mounts[2];
    EXPECT_EQ(added.upper, nullptr);
    ASSERT_EQ(added.lower_count, 3);
    EXPECT_STREQ(t.layers[added.first_lower + 2], "/z");
    EXPECT_FALSE(added.metacopy);
}

// One machine's table: the root file system (254:0) holding every folder; overlay O (0:40) at
// /m of upper /l/u and lower /l/low; the upper folder bound again at /bind; O's folder /sub
// bound at /mb; overlay N (0:41) at /n made of O's merged /m/sub below and /l/nu above; P
// (0:42) at /p sharing O's lower; R (0:43) at /r with no upper; C (0:44) at /c, which copies up
// metadata alone, of /l/cu over /l/low; G (0:45) at /g whose lower cannot be resolved.
const char* const MACHINE =
    "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
    "2 1 0:40 / /m rw - overlay o rw,lowerdir=/l/low,upperdir=/l/u,workdir=/l/w\n"
    "3 1 254:0 /l/u /bind rw - ext4 /dev/vda rw\n"
    "4 1 0:40 /sub /mb rw - overlay o rw,lowerdir=/l/low,upperdir=/l/u,workdir=/l/w\n"
    "5 1 0:41 / /n rw - overlay n rw,lowerdir=/m/sub,upperdir=/l/nu,workdir=/l/nw\n"
    "6 1 0:42 / /p rw - overlay p rw,lowerdir=/l/low,upperdir=/l/pu,workdir=/l/pw\n"
    "7 1 0:43 / /r ro - overlay r ro,lowerdir=/l/low\n"
    "8 1 0:44 / /c rw - overlay c rw,lowerdir=/l/low,upperdir=/l/cu,workdir=/l/cw,metacopy=on\n"
    "9 1 0:45 / /g rw - overlay g rw,lowerdir=/gone/low,upperdir=/l/gu,workdir=/l/gw\n";

// Which writes may change or hide which file: the same name in an overlay's merged view and in
// its folders, either way round, through bind mounts and an overlay of an overlay; not a
// folder against another, not two overlays that share a lower folder, not two names.
TEST(MountTable, AnOverlayTiesItsMergedViewToTheSameNameInItsFolders) {
    const ParsedTable parsed(MACHINE);
    const struct {
        const char* what;
        const char* input;
        const char* output;
        MountRelation relation;
    } cases[] = {
        {"one file", "/data/a.wav", "/data/a.wav", MountRelation::TIED},
        {"two files", "/data/a.wav", "/data/b.wav", MountRelation::APART},
        {"merged to lower", "/m/a.wav", "/l/low/a.wav", MountRelation::TIED},
        {"lower to merged", "/l/low/a.wav", "/m/a.wav", MountRelation::TIED},
        {"merged to upper", "/m/d/a.wav", "/l/u/d/a.wav", MountRelation::TIED},
        {"upper to merged", "/l/u/a.wav", "/m/a.wav", MountRelation::TIED},
        {"upper to lower", "/l/u/a.wav", "/l/low/a.wav", MountRelation::APART},
        {"two names in the merged view", "/m/a.wav", "/m/b.wav", MountRelation::APART},
        {"merged to another name in a folder", "/m/a.wav", "/l/u/b.wav", MountRelation::APART},
        {"merged to the upper folder bound elsewhere", "/m/a.wav", "/bind/a.wav",
         MountRelation::TIED},
        {"a folder of the merged view bound elsewhere", "/mb/a.wav", "/l/u/sub/a.wav",
         MountRelation::TIED},
        {"an overlay of an overlay, to the upper below", "/n/a.wav", "/l/u/sub/a.wav",
         MountRelation::TIED},
        {"an overlay of an overlay, from the lower below", "/l/low/sub/a.wav", "/n/a.wav",
         MountRelation::TIED},
        {"two overlays sharing a lower folder", "/m/a.wav", "/p/a.wav", MountRelation::APART},
        {"into an overlay that takes no writes", "/r/a.wav", "/l/low/a.wav", MountRelation::TIED},
        {"lower to an overlay that takes no writes", "/l/low/a.wav", "/r/a.wav",
         MountRelation::TIED},
        {"metadata copied up: any lower file may hold the data", "/c/e/a.wav", "/l/low/d/a.wav",
         MountRelation::TIED},
        {"metadata copied up: another name above", "/c/e/a.wav", "/l/cu/d/a.wav",
         MountRelation::APART},
        {"a lower folder that cannot be resolved ties nothing", "/g/a.wav", "/gone/low/a.wav",
         MountRelation::APART},
        {"but the upper one does", "/g/a.wav", "/l/gu/a.wav", MountRelation::TIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(relate_through_mounts(parsed.table, c.input, c.output, as_given), c.relation);
    }
}

// Overlays made of overlays nine deep are more than the check follows: undecided, so refused.
TEST(MountTable, NestingBeyondItsLimitIsUndecided) {
    std::string text = "1 0 254:0 / / rw - ext4 /dev/vda rw\n";
    for (int i = 1; i <= 9; ++i)
        text += std::to_string(i + 1) + " 1 0:" + std::to_string(40 + i) + " / /o" +
                std::to_string(i) + " rw - overlay o rw,lowerdir=/o" + std::to_string(i - 1) +
                ",upperdir=/u" + std::to_string(i) + ",workdir=/w" + std::to_string(i) + "\n";
    const ParsedTable parsed(text);
    EXPECT_EQ(relate_through_mounts(parsed.table, "/o9/a.wav", "/data/a.wav", as_given),
              MountRelation::UNDECIDED);
    EXPECT_EQ(relate_through_mounts(parsed.table, "/o7/a.wav", "/u1/a.wav", as_given),
              MountRelation::TIED);
}

} // namespace
} // namespace plova::platform
