// Runs the built plova executable on files made here and checks its output, exit status and
// the files it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "tests/test_signal.h"
#include "tests/wasm_skip.h"
#include "tests/wav_fixture.h"

namespace plova {
namespace {

using test::Bytes;

// Runs plova with these arguments.
test::ProgramRun run_plova(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PLOVA_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv);
}

// "<<使い方>>\nPLOVA 入力ファイル.WAV 出力ファイル.WAV キーシフト量(12=1oct.)" in Shift-JIS.
constexpr char USAGE_TEXT[] = "<<\x8e\x67\x82\xa2\x95\xfb>>\nPLOVA "
                              "\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b.WAV "
                              "\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b.WAV "
                              "\x83\x4c\x81\x5b\x83\x56\x83\x74\x83\x67\x97\xca(12=1oct.)";
static_assert(sizeof USAGE_TEXT == 73 + 1);
const std::string USAGE_BYTES(USAGE_TEXT, 73);

// The tests' process runner says how a run ended that did not exit, so that a failed test says
// which: it did not start (with the system's error), it crashed (with the signal, or on
// Windows the exception code) or it ran past its time limit and was killed.
TEST(ProgramRunner, TellsNotStartedCrashedAndTimedOutApart) {
    PLOVA_NEEDS_PROCESSES();
#if defined(_WIN32)
    const std::string missing = "Z:\\nonexistent\\plova.exe";
    const std::string shell = "C:\\windows\\system32\\cmd.exe";
    // The code of an access violation, as a process killed by one ends with.
    const std::vector<std::string> crashes = {shell, "/c", "exit", "-1073741819"};
    const std::vector<std::string> runs_on = {
        shell, "/c", "for", "/l", "%i", "in", "(1,1,2000000000)", "do", "rem"};
    const std::string crash_words = "exception 0xC0000005";
#else
    const std::string missing = "/nonexistent/plova";
    const std::vector<std::string> crashes = {"/bin/sh", "-c", "kill -SEGV $$"};
    const std::vector<std::string> runs_on = {"/bin/sh", "-c", "exec sleep 60"};
    const std::string crash_words = "signal " + std::to_string(SIGSEGV);
#endif
    const test::ProgramRun not_started = test::run_program({missing});
    EXPECT_EQ(not_started.ending, test::ProgramRun::NOT_STARTED) << not_started.how;
    EXPECT_EQ(not_started.how.rfind("did not start: ", 0), 0u) << not_started.how;
#if !defined(_WIN32)
    EXPECT_EQ(not_started.how, "did not start: " + std::string(std::strerror(ENOENT)));
#endif
    const test::ProgramRun crashed = test::run_program(crashes);
    EXPECT_EQ(crashed.ending, test::ProgramRun::CRASHED) << crashed.how;
    EXPECT_NE(crashed.how.find(crash_words), std::string::npos) << crashed.how;
    const test::ProgramRun timed_out = test::run_program(runs_on, -1, 0);
    EXPECT_EQ(timed_out.ending, test::ProgramRun::TIMED_OUT) << timed_out.how;
    for (const test::ProgramRun* run : {&not_started, &crashed, &timed_out})
        EXPECT_FALSE(run->exited) << run->how;
}

TEST(E2eCommandLine, FewerThanThreeArgumentsPrintUsage) {
    PLOVA_NEEDS_PROCESSES();
    test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    test::write_file(in, test::wav_file(1, 8000, 16, test::pattern_bytes(200)));
    const std::vector<std::vector<std::string>> arg_lists = {{}, {in}, {in, out}};
    for (const auto& args : arg_lists) {
        SCOPED_TRACE(args.size());
        const test::ProgramRun r = run_plova(args);
        EXPECT_EQ(r.out, USAGE_BYTES);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.exited) << r.how;
        EXPECT_EQ(r.exit_status, test::EXIT_STATUS_OF_MINUS_ONE);
        EXPECT_EQ(test::file_size(out), -1);
    }
}

TEST(E2eCommandLine, FourthArgumentIsIgnored) {
    PLOVA_NEEDS_PROCESSES();
    test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    test::write_file(in, test::wav_file(2, 8000, 16, test::pattern_bytes(4 * 3000)));
    const test::ProgramRun three = run_plova({in, dir.file("a.wav"), "5"});
    const test::ProgramRun four = run_plova({in, dir.file("b.wav"), "5", "-7"});
    EXPECT_EQ(three.out, "key shift 5 (x1.334840)\n");
    EXPECT_EQ(three.exit_status, 0) << three.how;
    EXPECT_EQ(four.out, three.out);
    EXPECT_EQ(four.exit_status, 0) << four.how;
    EXPECT_EQ(four.err, "");
    const Bytes a = test::read_file(dir.file("a.wav"));
    EXPECT_EQ(a.size(), 44u + 4 * 3000);
    EXPECT_EQ(test::read_file(dir.file("b.wav")), a);
}

TEST(E2eCommandLine, FailuresShowInTheExitStatusAfterTheReport) {
    PLOVA_NEEDS_PROCESSES();
    test::ScopedTempDir dir;
    const std::string bad = dir.file("24bit.wav");
    test::write_file(bad, test::wav_file(2, 8000, 24, test::pattern_bytes(600)));
    const struct {
        std::string in;
        const char* key_shift;
        const char* line;
        int exit_status;
    } cases[] = {
        {dir.file("missing.wav"), "3", "key shift 3 (x1.189207)\n", 1},
        {bad, "abc", "key shift 0 (x1.000000)\n", 58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = dir.file("out.wav");
        const test::ProgramRun r = run_plova({c.in, out, c.key_shift});
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_status, c.exit_status) << r.how;
        EXPECT_EQ(test::file_size(out), -1);
    }
}

// File names beyond ASCII name the files they spell, as UTF-8 on every system. (Windows hands
// main its arguments in the ANSI code page: 日本語.wav would name no file there, and Ωmega.wav
// and Ωut.wav would become Omega.wav and Out.wav, other files.) A key shift of 0 gives the
// input's own bytes after the RIFF size (which the fixture leaves 0), so each output shows which
// file was read.
TEST(E2eCommandLine, FileNamesBeyondAscii) {
    PLOVA_NEEDS_PROCESSES();
    // Kept as escapes so that no source encoding can change a byte.
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.wav"; // 日本語.wav
    const std::string omega = "\xce\xa9mega.wav";                            // Ωmega.wav
    const std::string omega_out = "\xce\xa9ut.wav";                          // Ωut.wav
    const std::string spaced = "\xe5\x87\xba \xe5\x8a\x9b.wav";              // 出 力.wav
    test::ScopedTempDir dir;
    const Bytes first = test::wav_file(2, 8000, 16, test::pattern_bytes(4 * 3000, 1));
    const Bytes second = test::wav_file(2, 8000, 16, test::pattern_bytes(4 * 3000, 2));
    const Bytes decoy = test::wav_file(1, 8000, 8, test::pattern_bytes(3000, 3));
    test::write_file(dir.file(japanese), first);
    test::write_file(dir.file(omega), second);
    test::write_file(dir.file("Omega.wav"), decoy);

    const struct {
        std::string in, out;
        const Bytes* bytes;
    } cases[] = {{japanese, omega_out, &first}, {omega, spaced, &second}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const test::ProgramRun r = run_plova({dir.file(c.in), dir.file(c.out), "0"});
        EXPECT_EQ(r.out, "key shift 0 (x1.000000)\n");
        EXPECT_EQ(r.exit_status, 0) << r.how;
        const Bytes written = test::read_file(dir.file(c.out));
        ASSERT_EQ(written.size(), c.bytes->size());
        EXPECT_TRUE(std::equal(written.begin() + 8, written.end(), c.bytes->begin() + 8));
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(test::fs_path(dir.path))) {
        const std::u8string name = e.path().filename().u8string();
        names.insert(std::string(name.begin(), name.end()));
    }
    EXPECT_EQ(names, (std::set<std::string>{japanese, omega, omega_out, spaced, "Omega.wav"}));
    EXPECT_EQ(test::read_file(dir.file("Omega.wav")), decoy);
}

// FNV-1a over the file at `path`, read in blocks: files of several GiB.
std::uint64_t fnv1a64_of_file(const std::string& path) {
    std::ifstream in(test::fs_path(path), std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t h = 14695981039346656037ull;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            h = (h ^ static_cast<std::uint8_t>(block[static_cast<std::size_t>(i)])) *
                1099511628211ull;
    }
    return h;
}

// A file over 4 GiB: 16-bit stereo whose data chunk declares 0xFFFFFFFC bytes, zeros (sparse
// where the file system can) but for 1 MiB of signal at the start, across 2 GiB, at 3 GiB and
// at the end, across the file's 4 GiB mark. plova gets its size (a 64-bit position), reads to
// its end, and its workers seek past 2 and 3 GiB; the output's hash was recorded on Linux
// x86-64. It writes 4 GiB, so it runs only when asked: make test-windows does, where positions
// were once 32 bits.
TEST(E2eCommandLine, FileOverFourGiB) {
    PLOVA_NEEDS_PROCESSES();
    if (std::getenv("PLOVA_TEST_BIG_FILES") == nullptr)
        GTEST_SKIP() << "writes a file of 4 GiB: runs when PLOVA_TEST_BIG_FILES is set";
    constexpr std::uint32_t DATA_BYTES = 0xFFFFFFFC;
    constexpr std::uint32_t REGION_FRAMES = 1 << 18; // 1 MiB of 16-bit stereo
    constexpr std::int64_t HEADER_BYTES = 44;
    constexpr std::int64_t GIB = std::int64_t{1} << 30;
    test::ScopedTempDir dir;
    const std::string in = dir.file("big.wav"), out = dir.file("big_out.wav");
    {
        Bytes header = test::wav_file(2, 44100, 16, {});
        header.resize(HEADER_BYTES - 4);
        test::put_le32(header, DATA_BYTES);
        std::ofstream file(test::fs_path(in), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(header.data()), HEADER_BYTES);
        const std::int64_t starts[] = {HEADER_BYTES, 2 * GIB - 2 * REGION_FRAMES, 3 * GIB,
                                       HEADER_BYTES + DATA_BYTES - 4 * REGION_FRAMES};
        std::uint32_t seed = 1;
        for (const std::int64_t at : starts) {
            const Bytes region = test::busy_samples(2, 16, REGION_FRAMES, seed++);
            file.seekp(at);
            file.write(reinterpret_cast<const char*>(region.data()),
                       static_cast<std::streamsize>(region.size()));
        }
        ASSERT_TRUE(file.good());
    }
    ASSERT_EQ(test::file_size(in), HEADER_BYTES + DATA_BYTES);
    const test::ProgramRun r = run_plova({in, out, "7"});
    EXPECT_EQ(r.out, "key shift 7 (x1.498307)\n");
    ASSERT_EQ(r.exit_status, 0) << r.how;
    EXPECT_EQ(test::file_size(out), HEADER_BYTES + DATA_BYTES);
    EXPECT_EQ(fnv1a64_of_file(out), 0xc50a905adef8bbfeu);
}

// Strength of the frequency `hz` in 16-bit mono samples: the magnitude of one DFT term, its
// phasor advanced by one complex multiplication per sample.
double magnitude(const std::vector<std::int16_t>& s, double rate, double hz) {
    const double step_re = std::cos(2.0 * std::numbers::pi * hz / rate);
    const double step_im = -std::sin(2.0 * std::numbers::pi * hz / rate);
    double re = 1.0, im = 0.0, sum_re = 0.0, sum_im = 0.0;
    for (std::int16_t v : s) {
        sum_re += v * re;
        sum_im += v * im;
        const double next_re = re * step_re - im * step_im;
        im = re * step_im + im * step_re;
        re = next_re;
    }
    return std::hypot(sum_re, sum_im);
}

// A 440 Hz tone shifted by an octave either way: the strongest frequency between 100 and
// 2000 Hz, in steps of 10 Hz, moves to 880 Hz and to 220 Hz.
TEST(E2eCommandLine, OctaveShiftsMoveTheSpectralPeak) {
    PLOVA_NEEDS_PROCESSES();
    constexpr int rate = 11025;
    std::vector<std::int16_t> tone;
    for (int n = 0; n < rate; ++n)
        tone.push_back(static_cast<std::int16_t>(
            16000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * n / rate)));
    test::ScopedTempDir dir;
    const std::string in = dir.file("tone.wav");
    test::write_file(in, test::wav_file(1, rate, 16, test::samples16(tone)));

    const struct {
        const char* key_shift;
        double peak_hz;
    } cases[] = {{"12", 880.0}, {"-12", 220.0}, {"0", 440.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_shift);
        const std::string out = dir.file("out.wav");
        const test::ProgramRun r = run_plova({in, out, c.key_shift});
        ASSERT_EQ(r.exit_status, 0) << r.how;
        const Bytes file = test::read_file(out);
        ASSERT_EQ(file.size(), 44u + 2 * rate);
        std::vector<std::int16_t> samples;
        for (std::size_t i = 44; i + 1 < file.size(); i += 2)
            samples.push_back(static_cast<std::int16_t>(test::get_le16(file, i)));
        double best_hz = 0, best = -1;
        for (double hz = 100; hz <= 2000; hz += 10) {
            const double m = magnitude(samples, rate, hz);
            if (m > best) {
                best = m;
                best_hz = hz;
            }
        }
        EXPECT_EQ(best_hz, c.peak_hz);
    }
}

} // namespace
} // namespace plova
