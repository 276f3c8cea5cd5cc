// Faults injected around the real executable: writes cut short by a full device or a file-size
// limit, unusable paths, an output path that names the input file, and stop signals.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shift/convert.h"
#include "shift/shift_pitch.h"
#include "tests/posix_only.h"
#include "wasm_skip.h"
#include "wav/wav_header.h"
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
    const std::string in = dir.file("in.wav");
    // An hour of silence in a sparse file: far more than plova converts before the signal.
    constexpr std::int64_t HOUR_BYTES = std::int64_t{3600} * RATE * FRAME_BYTES;
    test::write_file(in, header_for(HOUR_BYTES));
    fs::resize_file(in, HEADER_BYTES + HOUR_BYTES);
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

#endif // stop signals: POSIX only

} // namespace
} // namespace plova
