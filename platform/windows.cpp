// The platform unit on Windows (MinGW-w64): files by UTF-8 path through their UTF-16 names, the
// wide command line, file identity by volume serial and file index, 64-bit positions, the
// process's affinity, threads and the monitor, and Ctrl-C through the C run-time library's
// signals. Windows has no FIFO, no overlay file system and no signal that interrupts a write.
#include "platform/internal.h"
#include "platform/platform.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

namespace plova::platform {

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

void ignore_write_signals() {}

const std::atomic<int>* catch_stop_signals() {
    // The C run-time library turns Ctrl-C and Ctrl-Break into SIGINT and SIGBREAK.
    for (const int s : {SIGINT, SIGTERM, SIGBREAK})
        std::signal(s, internal::record_stop_signal);
    return &internal::stop_signal;
}

void die_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    std::_Exit(3); // what the C run-time library's default action for SIGINT exits with
}

namespace internal {

// XCR0 shows what Windows saves.
bool avx512_enabled_on_first_use() {
    return false;
}

} // namespace internal

} // namespace plova::platform
