// The one place that talks to the operating system: files by UTF-8 path, file identity, 64-bit
// positions, the cores this process may use, the CPU's instruction sets, and threads. Every
// other file of plova is portable C++ and includes no system header. Not installed. The bodies
// are split by system: one file per family (windows.cpp, posix.cpp with posix_native.cpp,
// linux.cpp, macos.cpp or wasm.cpp), the processor's (cpu.cpp) and the shared stop flag
// (common.cpp), the build choosing the files (CMakeLists.txt).
//
// Built and tested here: Linux (x86-64, aarch64), Windows (MinGW-w64), WebAssembly
// (Emscripten). Written for, not run here: macOS.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace plova::platform {

// Opens the file named by the UTF-8 path `path` with a C stdio mode ("rb", "wb"). Returns null
// when it cannot be opened. Paths are UTF-8 on every system, Windows included. A FIFO opened
// for reading does not wait for a writer (plova cannot seek in one anyway, so its use fails
// at once); one opened for writing waits for its reader, and a signal that interrupts the
// wait makes the open fail.
std::FILE* open_file(const char* path, const char* mode);

// The program's `argc` arguments as UTF-8 strings, `*count` of them, in memory that lives until
// the process ends. Windows hands `main` its arguments in the ANSI code page, which cannot spell
// every file name and maps some to other names (Ωmega.wav to Omega.wav), so there they are read
// again from the wide command line; an argument that is not valid UTF-16 (a lone surrogate)
// becomes empty, so that it names no file. Elsewhere `argv` itself. Null when there is no memory
// for them.
char** utf8_arguments(int argc, char** argv, int* count);

// Makes `file` pass its bytes through as written: on Windows a stream opened in text mode, as
// the standard streams are, writes each "\n" as "\r\n". Elsewhere it does nothing.
void set_binary_mode(std::FILE* file);

// What names a file on its volume: device and inode, or volume serial and file index; with the
// file's size.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::int64_t size = 0;
};

// The identity of an open file, or of the file that `path` names (links followed). False when
// it cannot be had; `id` is then untouched.
bool file_id_of_open(std::FILE* file, FileId* id);
bool file_id_of_path(const char* path, FileId* id);

// The very same file: the same volume and file number.
constexpr bool same_file_id(const FileId& a, const FileId& b) {
    return a.volume == b.volume && a.file == b.file;
}

// Whether opening `path` for writing may change the open file `file`, or hide it, so that a
// program must not: `path` names the same file (the same identity, through any link), or, on
// Linux, the two are tied through an overlay file system (the way containers are made), whose
// merged view shows the files of the folders it is made of under its own device and inode
// numbers, and after a change of a lower file's metadata a copy in its upper folder with an
// inode number of its own. There the mount table decides (platform/mount_table.h): the same
// name in the overlay's merged view and in one of its folders, either way round, through bind
// mounts and overlays of overlays; and since an overlay may show a file under another name (a
// renamed folder) or be made of folders that this process cannot see, so does a regular file
// of the same size and modification time, which a copy up keeps. Where it cannot decide (no
// mount table, a link that leads nowhere) the answer is yes: a refusal that was not needed
// costs a rename, a missed one a file. Two files in one overlay's merged view are compared as
// any two files, and files on no overlay cost no look at the mount table.
bool may_be_open_file(std::FILE* file, const char* path);

// Moves the position of `file` to `offset` bytes from the start (origin SEEK_SET) or from the
// end (SEEK_END), with 64-bit offsets everywhere. Returns 0 on success, as fseek does.
int seek_file(std::FILE* file, std::int64_t offset, int origin);

// The position of `file` in bytes from the start, or -1.
std::int64_t tell_file(std::FILE* file);

// Cuts the open file `file` to its first `size` bytes, after writing out what its stream
// buffers. False when the system refuses (a pipe or a device, for instance); the file is then
// as it was.
bool truncate_open_file(std::FILE* file, std::int64_t size);

// Writes `bytes` bytes from `from` at the position of `file`, an unbuffered stream, going on
// after a write that the system takes only in part or that a signal interrupts, until all are
// written, the system refuses the rest (a full disk, a file-size limit, a pipe whose reader has
// gone), or, after such a write, `stop` (when not null) holds anything but 0: the signal that
// interrupts a write waiting on a full pipe raises the flag that the check then sees. A file
// left non-blocking (open_file_for_writing) waits for room in slices of STOP_LOOK_MS instead,
// looking at the flag between them. Returns the bytes written.
std::int64_t write_file(std::FILE* file, const std::uint8_t* from, std::int64_t bytes,
                        const std::atomic<int>* stop);

// Who raises a caller's stop flag, which decides how a call that can wait for as long as another
// program does not read (the open of a FIFO for writing, a write into a full pipe) learns of it.
enum class StopBy {
    // A signal handler of the program's own (catch_stop_signals): the signal itself cuts the
    // call short, so the call waits as long as it must.
    SIGNAL,
    // Another thread of the caller's, with no signal: the call waits in slices of
    // STOP_LOOK_MS and looks at the flag between them.
    CALLER,
};
constexpr int STOP_LOOK_MS = 50;

// open_file(path, mode) for writing, for a caller whose flag `stop` (null: none) is raised as
// `by` says. With StopBy::CALLER, an open that would wait for a FIFO's reader waits in slices
// and fails once the flag holds anything but 0, and a file whose writes can wait for a reader
// (waits_for_reader) is left non-blocking, so that write_file waits in slices too. Elsewhere
// than on POSIX systems, and with StopBy::SIGNAL, open_file itself.
std::FILE* open_file_for_writing(const char* path, const char* mode, const std::atomic<int>* stop,
                                 StopBy by);

// True when a write to `file` can wait for as long as another program does not read: a pipe,
// a FIFO, a socket, a terminal or another character device.
bool waits_for_reader(std::FILE* file);

// Makes a write past the process's file-size limit, or into a pipe whose reader has gone, come
// up short, as on a full disk, instead of ending the process (SIGXFSZ and SIGPIPE; Windows has
// neither). For programs only: a library leaves the signals to its caller.
void ignore_write_signals();

// From now on, an interrupt, terminate or hangup request (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl-C and termination) does not end the process but is recorded in the flag returned, which
// holds the first such signal's number, 0 until one comes. Requests that the process was
// started to ignore (nohup) stay ignored. A system call that the request interrupts (an open
// waiting for a FIFO's reader, a write waiting on a full pipe) fails instead of resuming, and
// from the request on the process is interrupted again every second, so that a call that began
// waiting just after its caller checked the flag fails too. Under node (WebAssembly) node's own
// handlers record the request. For programs only, as above.
const std::atomic<int>* catch_stop_signals();

// Ends the process as killed by `signal_number`, one that catch_stop_signals recorded, so that
// the parent sees that signal and not an exit status (on POSIX systems the shell shows 128 + n).
[[noreturn]] void die_by_signal(int signal_number);

// How many cores this process may run on (its affinity where the system has one); at least 1.
std::int32_t usable_cores();

// Instruction sets of this CPU that plova can use, as CPU_* bits: each bit is set only
// when the CPU has every instruction that the set stands for and the system saves the
// registers it uses.
constexpr std::uint32_t CPU_SSSE3 = 1u << 0; // SSSE3
constexpr std::uint32_t CPU_SSE4 = 1u << 1;  // SSE4.1 and SSE4.2
constexpr std::uint32_t CPU_AVX2 = 1u << 2;  // AVX2, FMA, BMI and BMI2 (with AVX)
constexpr std::uint32_t CPU_AVX3 = 1u << 3;  // AVX-512 F, VL, DQ and BW, with all of CPU_AVX2's
constexpr std::uint32_t CPU_SSE3 = 1u << 4;  // SSE3, for the x87's fisttp
std::uint32_t cpu_features();

// A thread started by start_thread, or null.
struct Thread;

// Starts `body(arg)` on a new thread, which takes no asynchronous signal: requests to stop go
// to the program's own threads, where the calls that can wait for ever are made. Returns null
// when no thread could be started.
Thread* start_thread(void* (*body)(void*), void* arg);

// Waits for the thread to end and frees its handle.
void join_thread(Thread* thread);

// A mutex with one condition variable, for the worker pool.
struct Monitor;

// A new monitor, or null when there is no memory for it.
Monitor* create_monitor();
void destroy_monitor(Monitor* monitor);
void lock(Monitor* monitor);
void unlock(Monitor* monitor);
// Lets go of the lock until another thread calls notify_all (or spuriously), then takes it back.
void wait(Monitor* monitor);
void notify_all(Monitor* monitor);

} // namespace plova::platform

namespace plova::platform {

// The x87 unit's control word on this thread, and its precision field (bits 8 and 9): 3 rounds
// to a 64-bit significand, 2 to a 53-bit one. Only x86 builds with GCC or Clang have it
// (X87_CONTROL); elsewhere x87_control() gives 0 and set_x87_control does nothing. For
// with_extended_precision and for tests that play a caller with another setting.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define PLOVA_X87_CONTROL 1
#else
#define PLOVA_X87_CONTROL 0
#endif
constexpr bool X87_CONTROL = PLOVA_X87_CONTROL != 0;
constexpr std::uint16_t X87_PRECISION_MASK = 0x300;
constexpr std::uint16_t X87_PRECISION_64 = 0x300;
constexpr std::uint16_t X87_PRECISION_53 = 0x200;
std::uint16_t x87_control();
void set_x87_control(std::uint16_t word);

// Sets the x87 to a 64-bit significand, returning the caller's control word; and gives it back.
// Through with_extended_precision only.
std::uint16_t enter_extended_precision();
void leave_extended_precision(std::uint16_t saved);

// work(args...), computed with the x87 rounding to a 64-bit significand, with the caller's own
// setting given back afterwards. Extended precision is the x87's long double on x86 builds, and
// threads that Windows starts (or a host application) may run the x87 at 53 bits; so every
// library entry point that computes in Ext and every worker thread runs its work through this.
// The entry point itself must compute nothing in Ext: all of it belongs in `work`.
//
// Why a call through a laundered pointer. Setting the control word is an instruction that the
// optimizer knows nothing about: it may move arithmetic on registers across it, and with the
// work inlined (link-time optimization) it did, computing cubic_kernel at the caller's 53 bits
// before the control word was set. Here the work is a call whose target the optimizer cannot
// know (the pointer passes through an empty asm statement), so it can neither inline the work
// nor prove it free of side effects; and the control-word instructions claim to touch memory.
// A call that may touch memory cannot move across them, and the work's extended arithmetic
// happens inside that call. Costs one indirect call per entry.
template <class Result, class... Params, class... Args>
Result with_extended_precision(Result (*work)(Params...), Args&&... args) {
#if PLOVA_X87_CONTROL
    const std::uint16_t saved = enter_extended_precision();
    __asm__ volatile("" : "+r"(work) : : "memory");
    const Result result = work(static_cast<Args&&>(args)...);
    leave_extended_precision(saved);
    return result;
#else
    return work(static_cast<Args&&>(args)...);
#endif
}

} // namespace plova::platform
