// Faults injected around the real executable: writes cut short by a full device or a file-size
// limit, unusable paths, an output path that names the input file (also through an overlay
// file system), stop signals (also where plova waits for a FIFO or a pipe) and pipes whose
// reader has gone.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shift/convert.h"
#include "shift/shift_pitch.h"
#include "tests/posix_only.h"
#include "tests/unchecked_promise.h"
#include "wasm_skip.h"
#include "wav/wav_header.h"
#include "wav/wav_input.h"
#include "wav_fixture.h"

namespace plova {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr std::int64_t HEADER_BYTES = 44;
constexpr std::int64_t FRAME_BYTES = 4; // 16-bit stereo
constexpr std::int64_t BLOCK_BYTES = 409600;
constexpr std::int32_t RATE = 22050;

Bytes header_for(std::int64_t data_size) {
    WavHeader h;
    std::int32_t length = 0;
    build_wav_header(&h, RATE, 16, 2, data_size, &length);
    return Bytes(h.bytes, h.bytes + length);
}

test::ProgramRun run_plova(const std::string& in, const std::string& out,
                           std::int64_t file_size_limit = -1) {
    return test::run_program({PLOVA_EXE, in, out, "0"}, file_size_limit);
}

// One run cut by a file-size limit.
struct Cut {
    const char* name;
    std::int64_t limit; // RLIMIT_FSIZE of the run
    int exit_status;
    std::int64_t data_bytes; // data size in the final header; -1: the header itself is cut
};

// Every write that comes up short ends the run with status 2, the file-size limit's signal
// included (plova is not shielded from it here). The file holds the header and whole frames,
// which the header covers exactly, and with a key shift of 0 those frames are the input's own;
// a file too short for the header is left empty.
void expect_cuts(const test::ScopedTempDir& dir, const std::string& in, const Bytes& audio,
                 const std::vector<Cut>& cuts) {
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("out.wav");
        const test::ProgramRun run = run_plova(in, out, c.limit);
        ASSERT_TRUE(run.exited) << run.how;
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(run.err, "");
        const Bytes written = test::read_file(out);
        if (c.data_bytes < 0) {
            EXPECT_EQ(written.size(), 0u);
            continue;
        }
        ASSERT_EQ(static_cast<std::int64_t>(written.size()), HEADER_BYTES + c.data_bytes);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + HEADER_BYTES), header_for(c.data_bytes));
        EXPECT_LT(c.limit - HEADER_BYTES - c.data_bytes, FRAME_BYTES); // a cut frame at most
        EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + c.data_bytes,
                               written.begin() + HEADER_BYTES));
        fs::remove(out);
    }
}

TEST(FaultInjection, ShortWritesExitTwoWithHeaderMatchingTheFramesOnDisk) {
    PLOVA_NEEDS_RLIMIT();
    PLOVA_SKIP_ON_WINDOWS("sets a file-size limit on plova (setrlimit) and writes to /dev/full");
    const test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    // One full output block and 1,000 frames more, left for the final flush.
    const Bytes audio = test::pattern_bytes(BLOCK_BYTES + 1000 * FRAME_BYTES);
    const auto audio_size = static_cast<std::int64_t>(audio.size());
    test::write_file(in, test::wav_file(2, RATE, 16, audio));
    expect_cuts(dir, in, audio,
                {
                    {"limit inside the provisional header", 30, 2, -1},
                    {"limit inside the first frame", HEADER_BYTES + 3, 2, 0},
                    {"limit inside the first full block", HEADER_BYTES + 4000 + 3, 2, 4000},
                    {"limit inside the final partial flush", HEADER_BYTES + BLOCK_BYTES + 2001, 2,
                     BLOCK_BYTES + 2000},
                    {"limit exactly the whole output", HEADER_BYTES + audio_size, 0, audio_size},
                });
    const test::ProgramRun full = run_plova(in, "/dev/full");
    ASSERT_TRUE(full.exited) << full.how;
    EXPECT_EQ(full.exit_status, 2);
    EXPECT_EQ(full.err, "");
}

// The same on a file long enough for plova to share it out among threads, where those are to
// be had: the blocks still go out in file order, and a cut ends the run the same way.
TEST(FaultInjection, ShortWritesOnAFileLongEnoughForThreads) {
    PLOVA_NEEDS_RLIMIT();
    PLOVA_SKIP_ON_WINDOWS("sets a file-size limit on plova (setrlimit)");
    const test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    const Bytes audio = test::pattern_bytes(5 * BLOCK_BYTES + 1000 * FRAME_BYTES);
    const auto audio_size = static_cast<std::int64_t>(audio.size());
    test::write_file(in, test::wav_file(2, RATE, 16, audio));
    // plova converts on as many threads as it may use: this file must get more than one.
    ConvertOptions options;
    options.threads = 0;
    ConvertStats stats;
    options.stats = &stats;
    ASSERT_EQ(convert_wav(in.c_str(), dir.file("threads.wav").c_str(), 1.0, 100, 100,
                          CHANNEL_MODE_SHIFT_BOTH, options),
              STATUS_OK);
    if (stats.threads < 2) GTEST_SKIP() << "this process may use one core only: no threads to cut";
    expect_cuts(dir, in, audio,
                {
                    {"limit inside the third block", HEADER_BYTES + 2 * BLOCK_BYTES + 4001, 2,
                     2 * BLOCK_BYTES + 4000},
                    {"limit inside the final partial flush", HEADER_BYTES + 5 * BLOCK_BYTES + 2001,
                     2, 5 * BLOCK_BYTES + 2000},
                    {"limit exactly the whole output", HEADER_BYTES + audio_size, 0, audio_size},
                });
}

// Everything under `root`: each entry's kind, and a file's bytes or a link's target.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        if (e.is_symlink()) {
            entries[name] = "link to " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            entries[name] = "directory";
        } else {
            const Bytes bytes = test::read_file(e.path().string());
            entries[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return entries;
}

struct UnusablePaths {
    const char* name;
    const char* in;
    const char* out;
};

// Each pair of paths, taken in `dir`, ends the run with status 1 before anything is written: no
// file is created, and an input named again as the output (by any path) keeps every byte.
void expect_refused(const test::ScopedTempDir& dir, const std::vector<UnusablePaths>& cases) {
    const auto before = snapshot(dir.path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramRun run = run_plova(dir.file(c.in), dir.file(c.out));
        ASSERT_TRUE(run.exited) << run.how;
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, "key shift 0 (x1.000000)\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(snapshot(dir.path) == before);
    }
}

TEST(FaultInjection, UnusablePathsExitOneAndChangeNothing) {
    PLOVA_NEEDS_PROCESSES();
    const test::ScopedTempDir dir;
    test::write_file(dir.file("in.wav"), test::wav_file(2, RATE, 16, test::pattern_bytes(4000)));
    fs::create_directory(dir.file("sub"));
    fs::create_hard_link(dir.file("in.wav"), dir.file("hard.wav"));
    expect_refused(dir, {
        {"input is a directory", "sub", "out.wav"}, {"missing input", "missing.wav", "out.wav"},
            {"output in a missing directory", "in.wav", "missing/out.wav"},
            {"output is a directory", "in.wav", "sub"}, {"output is the input", "in.wav", "in.wav"},
            {"output is the input by another path", "in.wav", "sub/../in.wav"},
            {"output is a hard link to the input", "in.wav", "hard.wav"},
#if defined(_WIN32)
            // Names that Windows reads as the same file.
            {"output is the input in capitals", "in.wav", "IN.WAV"},
            {"output is the input by backslashes", "in.wav", "sub\\..\\in.wav"},
#endif
    });
}

TEST(FaultInjection, SymbolicLinksToTheInputExitOneAndChangeNothing) {
    PLOVA_NEEDS_PROCESSES();
    const test::ScopedTempDir dir;
    test::write_file(dir.file("in.wav"), test::wav_file(2, RATE, 16, test::pattern_bytes(4000)));
    std::error_code error;
    fs::create_symlink(dir.file("in.wav"), dir.file("link.wav"), error);
    if (error) GTEST_SKIP() << PLOVA_POSIX_ONLY "no symbolic links here: " << error.message();
    expect_refused(dir, {
                            {"output is a symlink to the input", "in.wav", "link.wav"},
                            {"input is a symlink to the output", "link.wav", "in.wav"},
                        });
}

#if !defined(_WIN32)
// How long a run that should end is given before it counts as hanging: a bound against a
// test that never ends, far beyond what the run takes, not a measure of its speed.
constexpr auto SAFETY_BOUND = std::chrono::seconds(60);

// Starts plova with `args` after its path, its standard output on `out` (/dev/null when -1)
// and the signals it handles at their defaults; returns its process id.
pid_t start_plova(const std::vector<std::string>& args, int out = -1) {
    std::vector<char*> argv = {const_cast<char*>(PLOVA_EXE)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(out >= 0 ? out : open("/dev/null", O_WRONLY), STDOUT_FILENO);
        test::default_signal_actions();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A pipe whose ends the programs that the test starts do not inherit.
bool make_pipe(int ends[2]) {
    return pipe(ends) == 0 && fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 &&
           fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
}

// Waits for `pid` to end within SAFETY_BOUND and returns its wait status; one still running
// then is killed and gives -1.
int wait_bounded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + SAFETY_BOUND;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
}

// Waits until `ready()` holds while `pid` runs; false when it ended first (or never got there
// within SAFETY_BOUND, when it is killed).
template <class Ready> bool wait_until(pid_t pid, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + SAFETY_BOUND;
    while (!ready()) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The system calls that plova waits in, and whether this system shows them in
// /proc/PID/syscall (Linux) in this build's own numbers: a thread reading its own file is in
// read(). Under an emulator (qemu-user) the file shows the host's numbers, which differ.
#if defined(SYS_openat) && defined(SYS_write) && defined(SYS_read)
constexpr long OPEN_CALL = SYS_openat, WRITE_CALL = SYS_write;
bool can_see_system_calls() {
    std::ifstream file("/proc/self/syscall");
    long current = -1;
    return static_cast<bool>(file >> current) && current == SYS_read;
}
#else
constexpr long OPEN_CALL = -1, WRITE_CALL = -1;
bool can_see_system_calls() {
    return false;
}
#endif

// Whether the main thread of `pid` is in the system call `number`.
bool in_system_call(pid_t pid, long number) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long current = -1;
    return static_cast<bool>(file >> current) && current == number;
}

constexpr std::int64_t HOUR_BYTES = std::int64_t{3600} * RATE * FRAME_BYTES;

// An hour of silence in a sparse 16-bit stereo file: far more than plova converts before the
// signal, and long enough for plova to share it out among threads.
std::string hour_long_input(const test::ScopedTempDir& dir) {
    const std::string in = dir.file("in.wav");
    test::write_file(in, header_for(HOUR_BYTES));
    fs::resize_file(in, HEADER_BYTES + HOUR_BYTES);
    return in;
}

// Runs plova on `in` until its output holds more than a header, then sends it `sig`, which it
// was started to ignore when `ignored`; returns its wait status. A plova that ends before that
// is waited for as it ends.
int run_until_signal(const std::string& in, const std::string& out, int sig, bool ignored) {
    constexpr useconds_t POLL_MICROSECONDS = 200;
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        test::default_signal_actions();
        if (ignored) signal(sig, SIG_IGN);
        execl(PLOVA_EXE, PLOVA_EXE, in.c_str(), out.c_str(), "7", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (test::file_size(out) <= HEADER_BYTES) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(POLL_MICROSECONDS);
    }
    kill(pid, sig);
    waitpid(pid, &status, 0);
    return status;
}

// A stop signal in the middle of a conversion: plova finishes the header for the whole frames
// it wrote, so that the partial file plays as far as it goes, and then dies by that signal, so
// that a shell sees 128 + n and a script stops. The input is left as it was.
TEST(FaultInjection, StopSignalsLeaveAMatchingHeaderAndEndTheProcess) {
    PLOVA_NEEDS_PROCESSES();
    const test::ScopedTempDir dir;
    const std::string in = hour_long_input(dir);
    const auto input_time = fs::last_write_time(in);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string out = dir.file("out.wav");
        const int status = run_until_signal(in, out, sig, false);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
        const Bytes written = test::read_file(out);
        const auto data_bytes = static_cast<std::int64_t>(written.size()) - HEADER_BYTES;
        EXPECT_GT(data_bytes, 0);
        EXPECT_EQ(data_bytes % FRAME_BYTES, 0);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + HEADER_BYTES), header_for(data_bytes));
        fs::remove(out);
    }
    EXPECT_EQ(test::file_size(in), HEADER_BYTES + HOUR_BYTES);
    EXPECT_TRUE(fs::last_write_time(in) == input_time);
}

// A hangup that plova was started to ignore (as nohup starts it) stays ignored: the run goes on
// to the end.
TEST(FaultInjection, IgnoredHangupsLetTheRunFinish) {
    PLOVA_NEEDS_PROCESSES();
    const test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    constexpr std::int64_t DATA_BYTES = 8 * BLOCK_BYTES;
    test::write_file(in, header_for(DATA_BYTES));
    fs::resize_file(in, HEADER_BYTES + DATA_BYTES);
    const int status = run_until_signal(in, out, SIGHUP, true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(test::file_size(out), HEADER_BYTES + DATA_BYTES);
}

#if defined(__linux__)
// The files of one overlay arrangement: L, U and W the lower, upper and work folders, M the
// merged view of overlay O; N the merged view of an overlay over M (with upper N_U); B a bind
// mount of U; or O mounted with its folders named relative to the case's folder, which the
// mount table then shows as they were given, so that plova cannot find them; or copies of the
// input with its size and time, in M and beside the folders.
enum class Layout { PLAIN, NESTED, BOUND, RELATIVE, COPIES };
// What happened to the input before the run: nothing; its mode changed through M (copied up,
// with the lower file's modification time); its time changed through M (copied up, now with a
// time of its own); or, on an overlay that copies up metadata alone and redirects folders, its
// folder d renamed to e and its time changed through M, so that M/e/in.wav shows the data of
// L/d/in.wav under another name and time.
enum class Before { NOTHING, MODE, TIME, RENAMED };

struct OverlayCase {
    const char* options; // beyond the folders
    Layout layout;
    Before before;
    const char* input; // within the case's folder
    const char* output;
    int status; // plova's exit status (and the library's)
};

// What the child reports for each case: the command line's wait status, the library's status,
// may_name_input_file's answer, and whether the input kept its bytes.
struct OverlayReport {
    int setup_error = 0; // errno of a set-up step that failed, 0 when all went
    char failed_step[32] = "";
    int command = -1;
    int library = -1;
    bool named = false;
    bool intact = false;
};

// Copies of the lower file L/in.wav, with its time, as M/copy.wav and copy.wav in `d`.
bool same_time_copies(const std::string& d, const Bytes& wav) {
    struct stat st {};
    if (stat((d + "L/in.wav").c_str(), &st) != 0) return false;
    const timespec times[2] = {st.st_mtim, st.st_mtim};
    for (const char* copy : {"M/copy.wav", "copy.wav"}) {
        test::write_file(d + copy, wav);
        if (utimensat(AT_FDCWD, (d + copy).c_str(), times, 0) != 0) return false;
    }
    return true;
}

// In a mount namespace of its own (so that every mount ends with the process): a tmpfs at
// `root`, then each case in a folder of its own, mounted, run and unmounted; a report for
// each case goes to `out`.
void overlay_runs(const std::string& root, const Bytes& wav, const std::vector<OverlayCase>& cases,
                  int out) {
    OverlayReport r;
    auto step = [&](const char* name, bool ok) {
        if (!ok && r.setup_error == 0) {
            r.setup_error = errno;
            std::snprintf(r.failed_step, sizeof r.failed_step, "%s", name);
        }
        return ok;
    };
    if (!step("unshare", unshare(CLONE_NEWNS) == 0) ||
        !step("private /", mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) ||
        !step("tmpfs", mount("plova-test", root.c_str(), "tmpfs", 0, nullptr) == 0)) {
        (void)!write(out, &r, sizeof r);
        return;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OverlayCase& c = cases[i];
        r = OverlayReport{};
        const std::string d = root + "/" + std::to_string(i) + "/";
        for (const char* sub : {"", "L", "U", "W", "M", "N", "N_U", "N_W", "B"})
            mkdir((d + sub).c_str(), 0700);
        const char* folder = c.before == Before::RENAMED ? "L/d/" : "L/";
        mkdir((d + "L/d").c_str(), 0700);
        test::write_file(d + folder + "in.wav", wav);
        const std::string at = c.layout == Layout::RELATIVE ? "" : d;
        const std::string options =
            "lowerdir=" + at + "L,upperdir=" + at + "U,workdir=" + at + "W" + c.options;
        const std::string nested = "lowerdir=" + d + "M,upperdir=" + d + "N_U,workdir=" + d + "N_W";
        const timespec times[2] = {{978307200, 0}, {978307200, 0}}; // 2001-01-01
        const bool ready =
            step("folder", chdir(d.c_str()) == 0) &&
            step("overlay",
                 mount("overlay", (d + "M").c_str(), "overlay", 0, options.c_str()) == 0) &&
            step("back", chdir("/") == 0) &&
            (c.layout != Layout::COPIES || step("copies", same_time_copies(d, wav))) &&
            (c.layout != Layout::NESTED ||
             step("nested",
                  mount("overlay", (d + "N").c_str(), "overlay", 0, nested.c_str()) == 0)) &&
            (c.layout != Layout::BOUND || step("bind", mount((d + "U").c_str(), (d + "B").c_str(),
                                                             nullptr, MS_BIND, nullptr) == 0)) &&
            (c.before == Before::NOTHING ||
             step("mode", chmod((d + "M/" + (folder + 2) + "in.wav").c_str(), 0600) == 0)) &&
            (c.before != Before::RENAMED ||
             step("rename", rename((d + "M/d").c_str(), (d + "M/e").c_str()) == 0)) &&
            (c.before < Before::TIME ||
             step("time",
                  utimensat(AT_FDCWD,
                            (d + (c.before == Before::RENAMED ? "M/e/" : "M/") + "in.wav").c_str(),
                            times, 0) == 0));
        if (ready) {
            const std::string in = d + c.input, to = d + c.output;
            r.command = wait_bounded(start_plova({in, to, "7"}));
            r.named = may_name_input_file(in.c_str(), to.c_str());
            ShiftControl control;
            r.library = shift_pitch_file(in.c_str(), to.c_str(), pitch_ratio_for(7), 100, 100,
                                         CHANNEL_MODE_SHIFT_BOTH, control);
            r.intact = test::read_file(in) == wav;
        }
        for (const char* point : {"B", "N", "M"})
            umount2((d + point).c_str(), MNT_DETACH);
        if (write(out, &r, sizeof r) != sizeof r || !ready) return;
    }
}
#endif

#endif // the processes of the tests below: POSIX only

// Where plova can wait for ever: opening a FIFO that no program reads, and writing into a pipe
// whose reader does not read (plova in.wav /dev/stdout 7 | slow-reader). A stop signal ends
// the wait and plova dies by that signal, with the threads it started for the long input.
TEST(FaultInjection, StopSignalsEndWaitsForAFifoOrAFullPipe) {
    PLOVA_NEEDS_PROCESSES();
    PLOVA_SKIP_ON_WINDOWS("FIFOs, and signals that interrupt a wait");
#if !defined(_WIN32)
    if (!can_see_system_calls())
        GTEST_SKIP() << PLOVA_UNCHECKED_PROMISE "needs /proc/PID/syscall, in this build's "
                                                "numbers, to see plova wait in its open";
    const test::ScopedTempDir dir;
    const std::string in = hour_long_input(dir);
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        {
            SCOPED_TRACE("opening a FIFO without a reader");
            // The report line is out before the conversion begins, so a program that dies by
            // its signal in the wait has delivered it (stdio would lose a line left buffered).
            int report[2];
            ASSERT_TRUE(make_pipe(report));
            const pid_t pid = start_plova({in, fifo, "7"}, report[1]);
            close(report[1]);
            ASSERT_TRUE(wait_until(pid, [&] { return in_system_call(pid, OPEN_CALL); }));
            kill(pid, sig);
            const int status = wait_bounded(pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
            char line[64] = {};
            const ssize_t got = read(report[0], line, sizeof line - 1);
            close(report[0]);
            EXPECT_STREQ(got > 0 ? line : "", "key shift 7 (x1.498307)\n");
        }
#if defined(F_GETPIPE_SZ)
        {
            SCOPED_TRACE("writing into a full pipe");
            int pipe_ends[2];
            ASSERT_TRUE(make_pipe(pipe_ends));
            const pid_t pid = start_plova({in, "/dev/stdout", "7"}, pipe_ends[1]);
            close(pipe_ends[1]);
            // Full: it holds its capacity but for the rest of a page that the report line and
            // the header began, and plova is in a write.
            const int full_below = fcntl(pipe_ends[0], F_GETPIPE_SZ) - sysconf(_SC_PAGESIZE);
            const bool full = wait_until(pid, [&] {
                int queued = 0;
                return ioctl(pipe_ends[0], FIONREAD, &queued) == 0 && queued > full_below &&
                       in_system_call(pid, WRITE_CALL);
            });
            ASSERT_TRUE(full);
            kill(pid, sig);
            const int status = wait_bounded(pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
            close(pipe_ends[0]);
        }
#endif
    }
#endif
}

// A library's caller stops a conversion with its flag alone, no signal coming with it: where
// the conversion waits for its output's reader (to open a FIFO that no program reads, to write
// into a full pipe), it looks at the flag in slices and ends with STATUS_STOPPED. (Where the
// wait outlasts the bound, the test lets the conversion go on to end it.)
TEST(FaultInjection, AStopFlagEndsALibraryCallersWaitForAReader) {
    PLOVA_NEEDS_FIFOS();
    PLOVA_SKIP_ON_WINDOWS("FIFOs, and pipes by path");
#if !defined(_WIN32)
    const test::ScopedTempDir dir;
    const std::string in = hour_long_input(dir);
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int pipe_ends[2];
    ASSERT_TRUE(make_pipe(pipe_ends));
    const std::string full_pipe = "/dev/fd/" + std::to_string(pipe_ends[1]);
    for (const std::string& out : {fifo, full_pipe}) {
        SCOPED_TRACE(out);
        std::atomic<int> stop{0};
        std::atomic<int> status{-1};
        std::thread conversion([&] {
            ShiftControl control;
            control.stop = &stop;
            status = shift_pitch_file(in.c_str(), out.c_str(), pitch_ratio_for(7), 100, 100,
                                      CHANNEL_MODE_SHIFT_BOTH, control);
        });
        // Waiting by now: for a reader that never comes, or for room in the pipe once full (it
        // holds its capacity but for the rest of the page that the header began).
        const auto waiting = [&] {
            int queued = 0;
#if defined(F_GETPIPE_SZ)
            const long capacity = fcntl(pipe_ends[0], F_GETPIPE_SZ);
#else
            const long capacity = 16 * sysconf(_SC_PAGESIZE); // Linux's default
#endif
            return out == fifo || (ioctl(pipe_ends[0], FIONREAD, &queued) == 0 &&
                                   queued > capacity - sysconf(_SC_PAGESIZE));
        };
        const auto until = [](auto done) {
            const auto deadline = std::chrono::steady_clock::now() + SAFETY_BOUND;
            while (!done() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        until(waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = 1;
        until([&] { return status != -1; });
        if (status == -1) { // still waiting: a reader ends it
            ADD_FAILURE() << "the conversion went on waiting after the flag went up";
            close(open(out.c_str(), O_RDONLY | O_NONBLOCK));
            close(pipe_ends[0]);
        }
        conversion.join();
        EXPECT_EQ(status, STATUS_STOPPED);
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
#endif
}

// The threads that plova starts take no stop signal: the one that waits in a call that only a
// signal ends (here its open of a FIFO) is the main thread, which takes them all.
TEST(FaultInjection, WorkerThreadsBlockTheStopSignals) {
    PLOVA_NEEDS_PROCESSES();
    PLOVA_SKIP_ON_WINDOWS("signal masks of threads, seen in /proc");
#if !defined(_WIN32)
    if (!can_see_system_calls())
        GTEST_SKIP() << PLOVA_UNCHECKED_PROMISE "needs /proc/PID/syscall, in this build's "
                                                "numbers, to see plova wait in its open";
    if (platform::usable_cores() < 2) GTEST_SKIP() << "one core: plova starts no threads";
    const test::ScopedTempDir dir;
    const std::string in = hour_long_input(dir);
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = start_plova({in, fifo, "7"});
    ASSERT_TRUE(wait_until(pid, [&] { return in_system_call(pid, OPEN_CALL); }));
    int workers = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const fs::directory_entry& task : fs::directory_iterator(tasks)) {
        if (task.path().filename() == std::to_string(pid)) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line) && line.rfind("SigBlk:", 0) != 0) {
        }
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE})
            EXPECT_NE(blocked & (1ull << (sig - 1)), 0u)
                << "thread " << task.path() << ", " << strsignal(sig);
        ++workers;
    }
    EXPECT_GT(workers, 0);
    kill(pid, SIGTERM);
    const int status = wait_bounded(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
#endif
}

// After a stop request plova's process is interrupted again every second, so a call that
// begins waiting just after a check of the flag still ends. Here the flag is up before the
// open of a FIFO without a reader begins: the open fails all the same.
TEST(FaultInjection, CallsThatWaitAfterAStopRequestAreInterrupted) {
    PLOVA_NEEDS_PROCESSES();
    PLOVA_SKIP_ON_WINDOWS("FIFOs, and signals that interrupt a wait");
#if !defined(_WIN32)
    const test::ScopedTempDir dir;
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        test::default_signal_actions();
        const std::atomic<int>* stop = platform::catch_stop_signals();
        raise(SIGINT);
        const bool failed = platform::open_file(fifo.c_str(), "wb") == nullptr;
        _exit(failed && stop->load() == SIGINT ? 0 : 1);
    }
    const int status = wait_bounded(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
#endif
}

// A FIFO as the input is refused at once (plova needs to seek in its input), without waiting
// for a program to write into it; nothing is created.
TEST(FaultInjection, AFifoAsInputIsRefusedAtOnce) {
    PLOVA_NEEDS_PROCESSES();
    PLOVA_SKIP_ON_WINDOWS("FIFOs (mkfifo)");
#if !defined(_WIN32)
    const test::ScopedTempDir dir;
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int status = wait_bounded(start_plova({fifo, dir.file("out.wav"), "7"}));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(test::file_size(dir.file("out.wav")), -1);
#endif
}

// A pipe whose reader has gone never kills plova. As the output (plova in.wav /dev/stdout 7 |
// head -c 100) it is a write cut short: status 2. As the report line's way out it costs the
// line only: the conversion goes on, to the very file that it writes otherwise.
TEST(FaultInjection, APipeWhoseReaderHasGoneNeverKillsTheRun) {
    PLOVA_NEEDS_PROCESSES();
    PLOVA_SKIP_ON_WINDOWS("SIGPIPE, and /dev/stdout as the output");
#if !defined(_WIN32)
    const test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    test::write_file(in, test::wav_file(2, RATE, 16, test::pattern_bytes(3 * BLOCK_BYTES)));
    {
        SCOPED_TRACE("the output's reader reads 100 bytes and goes");
        int pipe_ends[2];
        ASSERT_TRUE(make_pipe(pipe_ends));
        const pid_t pid = start_plova({in, "/dev/stdout", "7"}, pipe_ends[1]);
        close(pipe_ends[1]);
        char first[100];
        std::size_t got = 0;
        for (ssize_t n = 1; got < sizeof first && n > 0; got += static_cast<std::size_t>(n))
            n = read(pipe_ends[0], first + got, sizeof first - got);
        EXPECT_EQ(got, sizeof first);
        close(pipe_ends[0]);
        const int status = wait_bounded(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "wait status " << status;
    }
    {
        SCOPED_TRACE("the report line's reader has gone before plova starts");
        const std::string reference = dir.file("reference.wav");
        ASSERT_EQ(wait_bounded(start_plova({in, reference, "7"})), 0);
        int pipe_ends[2];
        ASSERT_TRUE(make_pipe(pipe_ends));
        close(pipe_ends[0]);
        const std::string out = dir.file("out.wav");
        const int status = wait_bounded(start_plova({in, out, "7"}, pipe_ends[1]));
        close(pipe_ends[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_TRUE(test::read_file(out) == test::read_file(reference));
    }
#endif
}

// An output that is the input seen through an overlay file system (the folders it is made of,
// or the merged view above them) is refused with status 1 by the command line and the library
// alike, and the input keeps its bytes, in every arrangement: merged, lower and upper paths
// either way round, before and after a copy up (which gives the upper file an inode number of
// its own, and with a changed time a time of its own), with the overlay's inode numbers made
// unique (xino) or not, with its index of hard links; through an overlay of the overlay, a
// bind mount of the upper folder, a renamed folder whose metadata alone was copied up, and
// folders that plova cannot find (where the file's size and time tell). Another file on the
// overlay converts, and so does a copy of the input with its size and time, in the merged view
// of the input's own overlay or where no overlay is.
// Each case mounts afresh, as root, in a mount namespace
// of its own that ends with the test's child.
TEST(FaultInjection, OutputIsInputThroughAnOverlayIsRefused) {
    PLOVA_NEEDS_PROCESSES();
    PLOVA_SKIP_ON_WINDOWS("mounts an overlay file system");
#if defined(__linux__)
    if (geteuid() != 0)
        GTEST_SKIP() << PLOVA_UNCHECKED_PROMISE "needs root (CAP_SYS_ADMIN) to mount an overlay";
    const test::ScopedTempDir dir;
    const Bytes wav = test::wav_file(2, RATE, 16, test::pattern_bytes(64 * FRAME_BYTES));
    std::vector<OverlayCase> cases;
    for (const char* options : {"", ",xino=on", ",xino=off", ",index=on"}) {
        for (const Before before : {Before::NOTHING, Before::MODE, Before::TIME}) {
            for (const auto& [input, output] : {std::pair{"M/in.wav", "L/in.wav"},
                                                {"L/in.wav", "M/in.wav"},
                                                {"M/in.wav", "U/in.wav"},
                                                {"U/in.wav", "M/in.wav"}}) {
                if (before == Before::NOTHING && input[0] == 'U') continue; // nothing there yet
                cases.push_back({options, Layout::PLAIN, before, input, output, 1});
            }
        }
    }
    cases.push_back({"", Layout::NESTED, Before::MODE, "N/in.wav", "U/in.wav", 1});
    cases.push_back({"", Layout::RELATIVE, Before::MODE, "M/in.wav", "L/in.wav", 1});
    cases.push_back({"", Layout::RELATIVE, Before::TIME, "M/in.wav", "U/in.wav", 1});
    cases.push_back({"", Layout::BOUND, Before::MODE, "M/in.wav", "B/in.wav", 1});
    cases.push_back({",metacopy=on,redirect_dir=on", Layout::PLAIN, Before::RENAMED, "M/e/in.wav",
                     "L/d/in.wav", 1});
    cases.push_back({"", Layout::PLAIN, Before::MODE, "M/in.wav", "M/other.wav", 0});
    cases.push_back({"", Layout::COPIES, Before::NOTHING, "M/in.wav", "M/copy.wav", 0});
    cases.push_back({"", Layout::COPIES, Before::NOTHING, "L/in.wav", "copy.wav", 0});

    int report_pipe[2];
    ASSERT_EQ(pipe(report_pipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report_pipe[0]);
        overlay_runs(dir.path, wav, cases, report_pipe[1]);
        _exit(0);
    }
    close(report_pipe[1]);
    std::vector<OverlayReport> reports;
    OverlayReport r;
    while (read(report_pipe[0], &r, sizeof r) == sizeof r)
        reports.push_back(r);
    close(report_pipe[0]);
    ASSERT_EQ(wait_bounded(child), 0);
    ASSERT_FALSE(reports.empty());
    if (reports.size() == 1 && reports[0].setup_error != 0 && cases.size() > 1)
        GTEST_SKIP() << PLOVA_UNCHECKED_PROMISE "cannot mount an overlay here ("
                     << reports[0].failed_step << ": " << std::strerror(reports[0].setup_error)
                     << ")";
    ASSERT_EQ(reports.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OverlayCase& c = cases[i];
        const OverlayReport& got = reports[i];
        SCOPED_TRACE(testing::Message()
                     << c.input << " -> " << c.output << ", options '" << c.options
                     << "', before: " << static_cast<int>(c.before));
        ASSERT_EQ(got.setup_error, 0) << got.failed_step << ": " << std::strerror(got.setup_error);
        EXPECT_TRUE(WIFEXITED(got.command) && WEXITSTATUS(got.command) == c.status)
            << "wait status " << got.command;
        EXPECT_EQ(got.library, c.status);
        EXPECT_EQ(got.named, c.status != 0);
        EXPECT_TRUE(got.intact);
    }
#else
    GTEST_SKIP() << "overlay file systems are Linux's";
#endif
}

} // namespace
} // namespace plova
