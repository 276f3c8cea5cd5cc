#include "platform/platform.h"

#include "platform/mount_table.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>
#include <sys/vfs.h>
#endif
#if defined(__EMSCRIPTEN__)
#include <emscripten.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace plova::platform {

#if defined(_WIN32)

namespace {

// The UTF-16 form of a UTF-8 string, in memory that the caller frees; null if it is not UTF-8
// or there is no memory.
wchar_t* widened(const char* utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(n) * sizeof(wchar_t)));
    if (wide != nullptr &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, n) != n) {
        std::free(wide);
        return nullptr;
    }
    return wide;
}

bool file_id_of_handle(HANDLE handle, FileId* id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
    id->volume = info.dwVolumeSerialNumber;
    id->file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    id->size =
        static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
    return true;
}

} // namespace

std::FILE* open_file(const char* path, const char* mode) {
    wchar_t* wide_path = widened(path);
    wchar_t* wide_mode = widened(mode);
    std::FILE* file =
        wide_path != nullptr && wide_mode != nullptr ? _wfopen(wide_path, wide_mode) : nullptr;
    std::free(wide_path);
    std::free(wide_mode);
    return file;
}

char** utf8_arguments(int argc, char** argv, int* count) {
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) return nullptr;
    // One allocation: the pointers, then the strings one after the other.
    std::size_t bytes = (static_cast<std::size_t>(n) + 1) * sizeof(char*);
    for (int i = 0; i < n; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, nullptr,
                                               0, nullptr, nullptr);
        bytes += length > 0 ? static_cast<std::size_t>(length) : 1;
    }
    auto** args = static_cast<char**>(std::malloc(bytes));
    if (args == nullptr) {
        LocalFree(wide);
        return nullptr;
    }
    char* text = reinterpret_cast<char*>(args + n + 1);
    char* const end = reinterpret_cast<char*>(args) + bytes;
    for (int i = 0; i < n; ++i) {
        args[i] = text;
        const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, text,
                                               static_cast<int>(end - text), nullptr, nullptr);
        if (length > 0) {
            text += length;
        } else {
            *text++ = '\0';
        }
    }
    args[n] = nullptr;
    LocalFree(wide);
    *count = n;
    return args;
}

void set_binary_mode(std::FILE* file) {
    _setmode(_fileno(file), _O_BINARY);
}

bool file_id_of_open(std::FILE* file, FileId* id) {
    return file_id_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), id);
}

bool file_id_of_path(const char* path, FileId* id) {
    wchar_t* wide_path = widened(path);
    if (wide_path == nullptr) return false;
    // Opened for no access at all, so that even a file open elsewhere can be asked.
    HANDLE handle =
        CreateFileW(wide_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::free(wide_path);
    const bool ok = file_id_of_handle(handle, id);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    return ok;
}

// Windows has no overlay file system: the identity decides.
bool may_be_open_file(std::FILE* file, const char* path) {
    FileId open_file, named;
    return file_id_of_open(file, &open_file) && file_id_of_path(path, &named) &&
           same_file_id(open_file, named);
}

std::FILE* open_file_for_writing(const char* path, const char* mode, const std::atomic<int>* stop,
                                 StopBy by) {
    (void)stop;
    (void)by;
    return open_file(path, mode);
}

int seek_file(std::FILE* file, std::int64_t offset, int origin) {
    return _fseeki64(file, offset, origin);
}

bool truncate_open_file(std::FILE* file, std::int64_t size) {
    return std::fflush(file) == 0 && _chsize_s(_fileno(file), size) == 0;
}

// No signal interrupts a write on Windows: one call writes what the system takes.
std::int64_t write_file(std::FILE* file, const std::uint8_t* from, std::int64_t bytes,
                        const std::atomic<int>* stop) {
    (void)stop;
    if (bytes <= 0) return 0;
    return static_cast<std::int64_t>(std::fwrite(from, 1, static_cast<std::size_t>(bytes), file));
}

bool waits_for_reader(std::FILE* file) {
    const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

std::int64_t tell_file(std::FILE* file) {
    return _ftelli64(file);
}

std::int32_t usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    std::int32_t n = 0;
    for (; process != 0; process &= process - 1)
        ++n;
    return n;
}

struct Thread {
    HANDLE handle;
    void* (*body)(void*);
    void* arg;
};

namespace {

DWORD WINAPI run_thread(void* arg) {
    auto* t = static_cast<Thread*>(arg);
    t->body(t->arg);
    return 0;
}

} // namespace

Thread* start_thread(void* (*body)(void*), void* arg) {
    void* memory = std::malloc(sizeof(Thread));
    if (memory == nullptr) return nullptr;
    auto* t = new (memory) Thread{nullptr, body, arg};
    t->handle = CreateThread(nullptr, 0, run_thread, t, 0, nullptr);
    if (t->handle == nullptr) {
        std::free(t);
        return nullptr;
    }
    return t;
}

void join_thread(Thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    std::free(thread);
}

struct Monitor {
    CRITICAL_SECTION section;
    CONDITION_VARIABLE changed;
};

Monitor* create_monitor() {
    void* memory = std::malloc(sizeof(Monitor));
    if (memory == nullptr) return nullptr;
    auto* m = new (memory) Monitor;
    InitializeCriticalSection(&m->section);
    InitializeConditionVariable(&m->changed);
    return m;
}

void destroy_monitor(Monitor* monitor) {
    DeleteCriticalSection(&monitor->section);
    std::free(monitor);
}

void lock(Monitor* monitor) {
    EnterCriticalSection(&monitor->section);
}

void unlock(Monitor* monitor) {
    LeaveCriticalSection(&monitor->section);
}

void wait(Monitor* monitor) {
    SleepConditionVariableCS(&monitor->changed, &monitor->section, INFINITE);
}

void notify_all(Monitor* monitor) {
    WakeAllConditionVariable(&monitor->changed);
}

#else // POSIX

std::FILE* open_file(const char* path, const char* mode) {
#if defined(__EMSCRIPTEN__)
    return std::fopen(path, mode); // its file systems have no FIFOs to wait for
#else
    if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) return std::fopen(path, mode);
    // Without waiting for a FIFO's writer; reads then wait as usual.
    const int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file =
        flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, mode) : nullptr;
    if (file == nullptr) close(fd);
    return file;
#endif
}

char** utf8_arguments(int argc, char** argv, int* count) {
    *count = argc;
    return argv;
}

void set_binary_mode(std::FILE* file) {
    (void)file;
}

namespace {

void set_id(const struct stat& st, FileId* id) {
    id->volume = static_cast<std::uint64_t>(st.st_dev);
    id->file = static_cast<std::uint64_t>(st.st_ino);
    id->size = static_cast<std::int64_t>(st.st_size);
}

} // namespace

bool file_id_of_open(std::FILE* file, FileId* id) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return false;
    set_id(st, id);
    return true;
}

bool file_id_of_path(const char* path, FileId* id) {
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    set_id(st, id);
    return true;
}

#if defined(__linux__)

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

} // namespace

#endif

bool may_be_open_file(std::FILE* file, const char* path) {
    struct stat in {};
    if (fstat(fileno(file), &in) != 0) return true;
    struct stat out {};
    const bool exists = stat(path, &out) == 0;
    if (exists && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return true;
#if defined(__linux__)
    return tied_through_overlay(fileno(file), in, path, exists ? &out : nullptr);
#else
    return false; // no overlay file system
#endif
}

// off_t is 64 bits on every POSIX system plova builds for (glibc with large-file support, as
// CMake sets; macOS and Emscripten always).
static_assert(sizeof(off_t) == 8);

int seek_file(std::FILE* file, std::int64_t offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin);
}

bool truncate_open_file(std::FILE* file, std::int64_t size) {
    return std::fflush(file) == 0 && ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

// Straight to the descriptor: stdio writes again at once after a write cut short by a signal,
// and into a full pipe that write would wait for good.
std::int64_t write_file(std::FILE* file, const std::uint8_t* from, std::int64_t bytes,
                        const std::atomic<int>* stop) {
    const int fd = fileno(file);
    std::int64_t written = 0;
    while (written < bytes) {
        const ssize_t n = write(fd, from + written, static_cast<std::size_t>(bytes - written));
        if (n > 0) {
            written += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Left non-blocking, and full: wait for room a slice at a time.
            if (stop != nullptr && stop->load() != 0) break;
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, stop != nullptr ? STOP_LOOK_MS : -1);
            continue;
        } else if (n == 0 || errno != EINTR) {
            break; // refused
        }
        // Cut short or interrupted: a signal may have asked to stop.
        if (written < bytes && stop != nullptr && stop->load() != 0) break;
    }
    return written;
}

namespace {

bool descriptor_waits_for_reader(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

} // namespace

std::FILE* open_file_for_writing(const char* path, const char* mode, const std::atomic<int>* stop,
                                 StopBy by) {
#if defined(__EMSCRIPTEN__)
    (void)stop;
    (void)by;
    return open_file(path, mode); // its file systems have no FIFOs to wait for
#else
    if (stop == nullptr || by == StopBy::SIGNAL || mode[0] != 'w' ||
        std::strchr(mode, '+') != nullptr)
        return open_file(path, mode);
    // fopen's "w", without waiting for a FIFO's reader: without one the open fails at once
    // (ENXIO), and is tried again a slice later.
    int fd = -1;
    for (;;) {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
        if (fd >= 0 || (errno != ENXIO && errno != EINTR)) break;
        struct stat st {};
        if (stop->load() != 0 || stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) break;
        poll(nullptr, 0, STOP_LOOK_MS);
    }
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file = flags != -1 && (descriptor_waits_for_reader(fd) ||
                                      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                          ? fdopen(fd, mode)
                          : nullptr;
    if (file == nullptr) close(fd);
    return file;
#endif
}

bool waits_for_reader(std::FILE* file) {
    return descriptor_waits_for_reader(fileno(file));
}

std::int64_t tell_file(std::FILE* file) {
    return static_cast<std::int64_t>(ftello(file));
}

namespace {
// A count beyond any machine's is no answer: one core then.
constexpr long MAX_REPORTED_CORES = 4096;
} // namespace

std::int32_t usable_cores() {
#if defined(__linux__)
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus);
    return 1;
#elif defined(__EMSCRIPTEN__) && defined(__EMSCRIPTEN_PTHREADS__)
    // Under node, the cores of the process's affinity (os.availableParallelism), as natively:
    // emscripten's sysconf counts every core of the machine, so a run pinned to one core
    // started a thread per core there, each of which loads the module, to share one core.
    // Elsewhere (a page) that call is missing and sysconf says what the browser reports.
    const int node_cores = MAIN_THREAD_EM_ASM_INT({
        return typeof process == "object" && typeof require == "function" &&
                       typeof require("os").availableParallelism == "function"
                   ? require("os").availableParallelism()
                   : 0;
    });
    if (node_cores >= 1 && node_cores <= MAX_REPORTED_CORES) return node_cores;
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 && n <= MAX_REPORTED_CORES ? static_cast<std::int32_t>(n) : 1;
#else
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 && n <= MAX_REPORTED_CORES ? static_cast<std::int32_t>(n) : 1;
#endif
}

struct Thread {
    pthread_t handle;
};

Thread* start_thread(void* (*body)(void*), void* arg) {
    auto* t = static_cast<Thread*>(std::malloc(sizeof(Thread)));
    if (t == nullptr) return nullptr;
    // A thread starts with the signal mask of the one that creates it: every signal blocked
    // but those that a fault raises in the thread itself.
    sigset_t blocked, old;
    sigfillset(&blocked);
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    const int failed = pthread_create(&t->handle, nullptr, body, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed != 0) {
        std::free(t);
        return nullptr;
    }
    return t;
}

void join_thread(Thread* thread) {
    pthread_join(thread->handle, nullptr);
    std::free(thread);
}

struct Monitor {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
};

Monitor* create_monitor() {
    auto* m = static_cast<Monitor*>(std::malloc(sizeof(Monitor)));
    if (m == nullptr) return nullptr;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        std::free(m);
        return nullptr;
    }
    if (pthread_cond_init(&m->changed, nullptr) != 0) {
        pthread_mutex_destroy(&m->mutex);
        std::free(m);
        return nullptr;
    }
    return m;
}

void destroy_monitor(Monitor* monitor) {
    pthread_cond_destroy(&monitor->changed);
    pthread_mutex_destroy(&monitor->mutex);
    std::free(monitor);
}

void lock(Monitor* monitor) {
    pthread_mutex_lock(&monitor->mutex);
}

void unlock(Monitor* monitor) {
    pthread_mutex_unlock(&monitor->mutex);
}

void wait(Monitor* monitor) {
    pthread_cond_wait(&monitor->changed, &monitor->mutex);
}

void notify_all(Monitor* monitor) {
    pthread_cond_broadcast(&monitor->changed);
}

#endif

namespace {

// Written by the signal handler, so lock-free.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What a shell reports for a process killed by signal n: 128 + n.
[[maybe_unused]] constexpr int KILLED_STATUS_BASE = 128;

#if !defined(__EMSCRIPTEN__)
void record_stop_signal(int signal_number) {
    int none = 0;
    stop_signal.compare_exchange_strong(none, signal_number);
}
#endif

} // namespace

#if defined(_WIN32)

void ignore_write_signals() {}

const std::atomic<int>* catch_stop_signals() {
    // The C run-time library turns Ctrl-C and Ctrl-Break into SIGINT and SIGBREAK.
    for (const int s : {SIGINT, SIGTERM, SIGBREAK})
        std::signal(s, record_stop_signal);
    return &stop_signal;
}

void die_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    std::_Exit(3); // what the C run-time library's default action for SIGINT exits with
}

#elif defined(__EMSCRIPTEN__)

// Node ignores SIGPIPE and SIGXFSZ itself.
void ignore_write_signals() {}

// Node takes signals on its own main thread, in its event loop, which stays free while the
// program's main runs on a thread of its own (PROXY_TO_PTHREAD): its handlers store the
// signal's number into the flag in shared memory. Node resets every signal to its default
// action when it starts, so one that its parent ignored is caught too. The JavaScript goes
// through the preprocessor: it has no comma outside parentheses, and its $0, $1... are the
// arguments.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdollar-in-identifier-extension"
// clang-format off
const std::atomic<int>* catch_stop_signals() {
    MAIN_THREAD_EM_ASM({
        const on = (name, number) =>
            process.on(name, () => Atomics.compareExchange(HEAP32, $0 >> 2, 0, number));
        on("SIGINT", $1);
        on("SIGTERM", $2);
        on("SIGHUP", $3);
    }, &stop_signal, SIGINT, SIGTERM, SIGHUP);
    return &stop_signal;
}

void die_by_signal(int signal_number) {
    // Without its listeners node takes the signal's default action.
    MAIN_THREAD_EM_ASM({
        const name = $0 == $1 ? "SIGINT" : $0 == $2 ? "SIGTERM" : "SIGHUP";
        process.removeAllListeners(name);
        process.kill(process.pid, name);
    }, signal_number, SIGINT, SIGTERM);
    std::_Exit(KILLED_STATUS_BASE + signal_number); // not reached: node has ended
}
// clang-format on
#pragma clang diagnostic pop

#else

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Once a stop has been asked for, SIGALRM interrupts whatever call waits, every this many
// seconds, until the process ends: a signal can come between a check of the flag and the call
// that then waits, and the call would not see it.
constexpr unsigned NUDGE_SECONDS = 1;

void nudge(int) {
    const int saved = errno;
    alarm(NUDGE_SECONDS);
    errno = saved;
}

void record_and_nudge(int signal_number) {
    record_stop_signal(signal_number);
    nudge(signal_number);
}

} // namespace

void ignore_write_signals() {
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

const std::atomic<int>* catch_stop_signals() {
    struct sigaction action {};
    action.sa_flags = 0; // no SA_RESTART: a call that waits fails, and its caller stops
    sigemptyset(&action.sa_mask);
    action.sa_handler = record_and_nudge;
    for (const int s : STOP_SIGNALS) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(s, &action, nullptr);
    }
    action.sa_handler = nudge;
    sigaction(SIGALRM, &action, nullptr);
    return &stop_signal;
}

void die_by_signal(int signal_number) {
    alarm(0);
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    // Not reached: the default action has ended the process.
    std::_Exit(KILLED_STATUS_BASE + signal_number);
}

#endif

#if defined(__x86_64__) || defined(__i386__)

namespace {

// CPUID leaf 1, ECX.
constexpr unsigned ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_FMA = 1u << 12,
                   ECX_SSE41 = 1u << 19, ECX_SSE42 = 1u << 20, ECX_OSXSAVE = 1u << 27,
                   ECX_AVX = 1u << 28;
// CPUID leaf 7, sub-leaf 0, EBX.
constexpr unsigned EBX_BMI = 1u << 3, EBX_AVX2 = 1u << 5, EBX_BMI2 = 1u << 8,
                   EBX_AVX512F = 1u << 16, EBX_AVX512DQ = 1u << 17, EBX_AVX512BW = 1u << 30,
                   EBX_AVX512VL = 1u << 31;
// XCR0: the register state that the system saves: SSE and AVX, and AVX-512's opmask and upper
// ZMM halves and registers.
constexpr std::uint64_t XCR0_AVX = 0x6, XCR0_AVX512 = 0xE0;

bool has(unsigned reg, unsigned bits) {
    return (reg & bits) == bits;
}

std::uint64_t xcr0() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return std::uint64_t{hi} << 32 | lo;
}

// Whether the system lets this process use AVX-512. macOS turns its state on only at the
// first AVX-512 instruction, so XCR0 may not show it yet: the system is asked instead.
bool system_allows_avx512(std::uint64_t saved_state) {
#if defined(__APPLE__)
    (void)saved_state;
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname("hw.optional.avx512f", &value, &size, nullptr, 0) == 0 && value != 0;
#else
    return (saved_state & XCR0_AVX512) == XCR0_AVX512;
#endif
}

} // namespace

std::uint32_t cpu_features() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    const unsigned ecx1 = c;
    unsigned ebx7 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        ebx7 = b;
    }
    std::uint32_t features = 0;
    if (has(ecx1, ECX_SSE3)) features |= CPU_SSE3;
    if (has(ecx1, ECX_SSSE3)) features |= CPU_SSSE3;
    if (has(ecx1, ECX_SSE41 | ECX_SSE42)) features |= CPU_SSE4;
    const std::uint64_t saved_state = has(ecx1, ECX_OSXSAVE) ? xcr0() : 0;
    const bool avx = has(ecx1, ECX_AVX | ECX_OSXSAVE) && (saved_state & XCR0_AVX) == XCR0_AVX;
    const bool avx2 = avx && has(ecx1, ECX_FMA) && has(ebx7, EBX_AVX2 | EBX_BMI | EBX_BMI2);
    if (avx2) features |= CPU_AVX2;
    if (avx2 && has(ebx7, EBX_AVX512F | EBX_AVX512DQ | EBX_AVX512BW | EBX_AVX512VL) &&
        system_allows_avx512(saved_state))
        features |= CPU_AVX3;
    return features;
}

#else

std::uint32_t cpu_features() {
    return 0; // NEON is the baseline of aarch64 builds; other systems run the portable target
}

#endif

#if PLOVA_X87_CONTROL

// Both claim to touch memory ("memory"), so that no call which may touch memory, the work of
// with_extended_precision among them, moves across them.
std::uint16_t x87_control() {
    std::uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word) : : "memory");
    return word;
}

void set_x87_control(std::uint16_t word) {
    __asm__ volatile("fldcw %0" : : "m"(word) : "memory");
}

std::uint16_t enter_extended_precision() {
    const std::uint16_t saved = x87_control();
    if ((saved & X87_PRECISION_MASK) != X87_PRECISION_64)
        set_x87_control(static_cast<std::uint16_t>(saved | X87_PRECISION_64));
    return saved;
}

void leave_extended_precision(std::uint16_t saved) {
    if ((saved & X87_PRECISION_MASK) != X87_PRECISION_64) set_x87_control(saved);
}

#else

// No x87 arithmetic: extended precision is computed in software.
std::uint16_t x87_control() {
    return 0;
}
void set_x87_control(std::uint16_t) {}
std::uint16_t enter_extended_precision() {
    return 0;
}
void leave_extended_precision(std::uint16_t) {}

#endif

} // namespace plova::platform
