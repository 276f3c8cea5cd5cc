// The platform unit on every POSIX system, WebAssembly's emulation of one included: arguments
// and standard output as they come, file identity by device and inode, 64-bit positions,
// cutting files short, writes that a stop can cut short, threads that take no asynchronous
// signal, and the monitor. What differs between the systems is in their own files: opening
// files and the signals (posix_native.cpp, wasm.cpp), overlays and cores (linux.cpp,
// macos.cpp, wasm.cpp).
#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plova::platform {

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

bool may_be_open_file(std::FILE* file, const char* path) {
    struct stat in {};
    if (fstat(fileno(file), &in) != 0) return true;
    struct stat out {};
    const bool exists = stat(path, &out) == 0;
    if (exists && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return true;
    return posix::tied_through_overlay(fileno(file), in, path, exists ? &out : nullptr);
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

bool waits_for_reader(std::FILE* file) {
    return posix::descriptor_waits_for_reader(fileno(file));
}

std::int64_t tell_file(std::FILE* file) {
    return static_cast<std::int64_t>(ftello(file));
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

namespace posix {

bool descriptor_waits_for_reader(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

std::int32_t online_cores() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 && n <= MAX_REPORTED_CORES ? static_cast<std::int32_t>(n) : 1;
}

} // namespace posix

} // namespace plova::platform
