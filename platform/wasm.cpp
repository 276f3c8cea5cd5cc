// The platform unit under Emscripten (WebAssembly), beside posix.cpp: files opened as they are
// (its file systems have no FIFOs to wait for, nor overlays), the cores that node or the
// browser reports, and the command line's signals, which node takes on its own main thread.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

#include <csignal>
#include <cstdlib>

#include <emscripten.h>

namespace plova::platform {

std::FILE* open_file(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

std::FILE* open_file_for_writing(const char* path, const char* mode, const std::atomic<int>* stop,
                                 StopBy by) {
    (void)stop;
    (void)by;
    return open_file(path, mode);
}

namespace posix {

// No overlay file system.
bool tied_through_overlay(int, const struct stat&, const char*, const struct stat*) {
    return false;
}

} // namespace posix

#if defined(__EMSCRIPTEN_PTHREADS__)

std::int32_t usable_cores() {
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
    if (node_cores >= 1 && node_cores <= posix::MAX_REPORTED_CORES) return node_cores;
    return posix::online_cores();
}

#else

// Without threads, sysconf's answer: one.
std::int32_t usable_cores() {
    return posix::online_cores();
}

#endif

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
    }, &internal::stop_signal, SIGINT, SIGTERM, SIGHUP);
    return &internal::stop_signal;
}

void die_by_signal(int signal_number) {
    // Without its listeners node takes the signal's default action.
    MAIN_THREAD_EM_ASM({
        const name = $0 == $1 ? "SIGINT" : $0 == $2 ? "SIGTERM" : "SIGHUP";
        process.removeAllListeners(name);
        process.kill(process.pid, name);
    }, signal_number, SIGINT, SIGTERM);
    std::_Exit(internal::KILLED_STATUS_BASE + signal_number); // not reached: node has ended
}
// clang-format on
#pragma clang diagnostic pop

} // namespace plova::platform
