// The platform unit's Linux part, beside posix.cpp and posix_native.cpp: whether an overlay file
// system ties an open file to a path, by the mount table (platform/mount_table.h) and the
// files' places, and the cores of the process's affinity.
#include "platform/internal.h"
#include "platform/mount_table.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace plova::platform {

namespace {

// The f_type that statfs gives for an overlay file system (OVERLAYFS_SUPER_MAGIC).
constexpr unsigned long OVERLAY_FS_MAGIC = 0x794c7630;
// The mount table is read whole; one larger than this (a machine with tens of thousands of
// mounts) is not read, and the check then refuses.
constexpr std::size_t MAX_MOUNT_TABLE_BYTES = std::size_t{64} << 20;
constexpr std::size_t MOUNT_TABLE_FIRST_BYTES = std::size_t{64} << 10;

bool on_overlay(const struct statfs& fs) {
    return static_cast<unsigned long>(fs.f_type) == OVERLAY_FS_MAGIC;
}

// The whole of the file `path`, NUL-terminated, in memory that the caller frees; null when it
// cannot be read. The system's tables tell their size only by being read.
char* read_whole_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::size_t capacity = MOUNT_TABLE_FIRST_BYTES, length = 0;
    auto* text = static_cast<char*>(std::malloc(capacity));
    while (text != nullptr) {
        if (length + 1 == capacity) {
            void* more =
                capacity < MAX_MOUNT_TABLE_BYTES ? std::realloc(text, 2 * capacity) : nullptr;
            if (more == nullptr) {
                std::free(text);
                text = nullptr;
                break;
            }
            text = static_cast<char*>(more);
            capacity *= 2;
        }
        const ssize_t n = read(fd, text + length, capacity - 1 - length);
        if (n > 0) {
            length += static_cast<std::size_t>(n);
        } else if (n == 0) {
            text[length] = '\0';
            break;
        } else if (errno != EINTR) {
            std::free(text);
            text = nullptr;
        }
    }
    close(fd);
    return text;
}

char* canonical(const char* path) {
    return realpath(path, nullptr);
}

// The canonical path of the open file descriptor `fd`, as /proc shows it; null when it cannot be
// had.
char* path_of_open(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return canonical(link);
}

// The canonical path at which opening `path` for writing creates or empties a file: the
// file's own where it exists, else its folder's with its name after it. Null, with
// `*undecided`, where it names something that cannot be resolved (a link that leads nowhere);
// null alone where its folder does not exist, so that the open fails anyway.
char* canonical_output(const char* path, bool* undecided) {
    if (char* resolved = canonical(path)) return resolved;
    struct stat st {};
    if (lstat(path, &st) == 0) {
        *undecided = true;
        return nullptr;
    }
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (*name == '\0') return nullptr;
    const std::size_t folder_length = slash == nullptr ? 0 : slash == path ? 1 : slash - path;
    auto* folder = static_cast<char*>(std::malloc(folder_length + 2));
    if (folder == nullptr) {
        *undecided = true;
        return nullptr;
    }
    std::memcpy(folder, slash == nullptr ? "." : path, slash == nullptr ? 1 : folder_length);
    folder[slash == nullptr ? 1 : folder_length] = '\0';
    char* resolved_folder = canonical(folder);
    std::free(folder);
    if (resolved_folder == nullptr) return nullptr;
    const std::size_t n = std::strlen(resolved_folder), m = std::strlen(name);
    auto* resolved = static_cast<char*>(std::malloc(n + m + 2));
    if (resolved != nullptr)
        std::snprintf(resolved, n + m + 2, "%s%s%s", resolved_folder,
                      resolved_folder[n - 1] == '/' ? "" : "/", name);
    std::free(resolved_folder);
    *undecided = resolved == nullptr;
    return resolved;
}

// The device of the folder that holds the canonical path `path`, and whether it lies on an
// overlay; false when it cannot be had.
bool folder_of(const char* path, dev_t* device, bool* overlay) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    const std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    auto* folder = static_cast<char*>(std::malloc(n + 1));
    if (folder == nullptr) return false;
    std::memcpy(folder, path, n);
    folder[n] = '\0';
    struct stat st {};
    struct statfs fs {};
    const bool ok = stat(folder, &st) == 0 && statfs(folder, &fs) == 0;
    std::free(folder);
    *device = st.st_dev;
    *overlay = ok && on_overlay(fs);
    return ok;
}

// Whether overlays copy up metadata alone where their options do not say (the module's
// default, which the mount table does not show); yes where it cannot be read.
bool metacopy_by_default() {
    char* text = read_whole_file("/sys/module/overlay/parameters/metacopy");
    const bool off = text != nullptr && text[0] == 'N';
    std::free(text);
    return !off;
}

// Whether the table ties the canonical paths `input` and `output`; yes where it cannot be read.
bool tied_in_mount_table(const char* input, const char* output) {
    char* text = read_whole_file("/proc/self/mountinfo");
    MountTable table;
    if (text == nullptr || !parse_mount_table(text, metacopy_by_default(), &table)) return true;
    const MountRelation relation = relate_through_mounts(table, input, output, canonical);
    free_mount_table(&table);
    return relation != MountRelation::APART;
}

} // namespace

namespace posix {

// What may_be_open_file asks once the identities differ: whether an overlay ties the open file
// `fd` (`in`) and the path `path` (`out`, null where nothing is there).
bool tied_through_overlay(int fd, const struct stat& in, const char* path, const struct stat* out) {
    if (in.st_nlink == 0) return false; // removed: no name leads to it but its own links
    // A pipe, a FIFO or a device is written in place, emptying no file.
    if (out != nullptr && !S_ISREG(out->st_mode)) return false;
    bool undecided = false;
    char* output = canonical_output(path, &undecided);
    if (output == nullptr) return undecided;
    struct statfs fs {};
    dev_t out_folder = 0, in_folder = 0;
    bool out_overlay = false, in_folder_overlay = false;
    bool tied = !folder_of(output, &out_folder, &out_overlay);
    // The output itself may lie on another file system than its folder (a file mounted there).
    out_overlay = out_overlay || (out != nullptr && statfs(output, &fs) == 0 && on_overlay(fs));
    const bool in_overlay = fstatfs(fd, &fs) != 0 || on_overlay(fs);
    char* input = nullptr;
    if (!tied && (in_overlay || out_overlay)) {
        input = path_of_open(fd);
        tied = input == nullptr || !folder_of(input, &in_folder, &in_folder_overlay);
        // Both in the merged view of one overlay, which shows each of its files under one
        // identity: the identities have decided.
        const bool one_view = !tied && in_folder_overlay && out_overlay &&
                              in_folder == out_folder && in.st_dev == in_folder &&
                              (out == nullptr || out->st_dev == out_folder);
        // Else a copy up keeps the size and the modification time, and a merged view shows
        // the file it comes from with both, under any name.
        const bool same_times =
            out != nullptr && S_ISREG(in.st_mode) && in.st_size == out->st_size &&
            in.st_mtim.tv_sec == out->st_mtim.tv_sec && in.st_mtim.tv_nsec == out->st_mtim.tv_nsec;
        if (!tied && !one_view) tied = same_times || tied_in_mount_table(input, output);
    }
    std::free(input);
    std::free(output);
    return tied;
}

} // namespace posix

std::int32_t usable_cores() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus);
    return 1;
}

namespace internal {

// XCR0 shows what Linux saves.
bool avx512_enabled_on_first_use() {
    return false;
}

} // namespace internal

} // namespace plova::platform
