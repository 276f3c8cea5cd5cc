// The platform unit on a POSIX system of its own (Linux, macOS), where WebAssembly's runtime
// does otherwise (wasm.cpp): opening files without waiting on a FIFO, and the command line's
// signals, SIGALRM nudging a call that waits once a stop has been asked for.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plova::platform {

std::FILE* open_file(const char* path, const char* mode) {
    if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) return std::fopen(path, mode);
    // Without waiting for a FIFO's writer; reads then wait as usual.
    const int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file =
        flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, mode) : nullptr;
    if (file == nullptr) close(fd);
    return file;
}

std::FILE* open_file_for_writing(const char* path, const char* mode, const std::atomic<int>* stop,
                                 StopBy by) {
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
    std::FILE* file = flags != -1 && (posix::descriptor_waits_for_reader(fd) ||
                                      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                          ? fdopen(fd, mode)
                          : nullptr;
    if (file == nullptr) close(fd);
    return file;
}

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
    internal::record_stop_signal(signal_number);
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
    return &internal::stop_signal;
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
    std::_Exit(internal::KILLED_STATUS_BASE + signal_number);
}

} // namespace plova::platform
