// Pins whole output files by hash. The inputs are made here from integer arithmetic only, so
// they are the same on every machine; any change in the arithmetic, the input window or the
// writer changes a hash. Speed work on the converter must keep every one of them.
// Where the hashes came from: recorded from the plain frame-by-frame converter (x87 extended
// precision, x86-64, GCC 12) before any speed work was done, and never changed since; the
// fast path, the threads and the aarch64, -mlong-double-64 and Clang builds all reproduce them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/command_line.h"
#include "shift/shift_pitch.h"
#include "tests/wav_fixture.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace plova {
namespace {

using test::Bytes;

struct Input {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t bits;
    std::uint32_t frames;
    std::uint32_t extra_bytes; // a partial frame after the last whole one
};

// Two triangle waves at different pitches with LCG noise, in blocks that switch between quiet,
// normal, clipped flat tops and near silence, so that the interpolation overshoots and the
// writer clips.
// A frozen copy, not tests/test_signal.h: the pinned hashes are of these very bytes, so this
// generator must never change with the shared one.
Bytes make_input(const Input& in) {
    Bytes data;
    std::uint32_t lcg = 12345u + in.rate + in.frames;
    for (std::uint32_t i = 0; i < in.frames; ++i) {
        for (std::uint32_t c = 0; c < in.channels; ++c) {
            const std::int32_t x =
                static_cast<std::int32_t>((i * (c == 0 ? 1307u : 421u)) & 0xFFFF);
            std::int32_t v = x < 32768 ? x - 16384 : 49152 - x;
            switch ((i / 3000 * 7) % 4) {
            case 0:
                v /= 8;
                break;
            case 2:
                v *= 2;
                break;
            case 3:
                v = 0;
                break;
            default:
                break;
            }
            lcg = lcg * 1664525u + 1013904223u;
            v += static_cast<std::int32_t>(lcg >> 22) - 512;
            v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
            if (in.bits == 16)
                test::put_le16(data, static_cast<std::uint16_t>(v));
            else
                data.push_back(static_cast<std::uint8_t>((v >> 8) + 128));
        }
    }
    for (std::uint32_t k = 0; k < in.extra_bytes; ++k)
        data.push_back(0x5A);
    return test::wav_file(in.channels, in.rate, in.bits, data);
}

std::uint64_t fnv1a64(const Bytes& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

class Files {
  public:
    std::string in() const { return dir_.file("in.wav"); }
    std::string out() const { return dir_.file("out.wav"); }

  private:
    test::ScopedTempDir dir_;
};

// Converts through the real executable, as a user would.
std::uint64_t run_exe(const Input& in, int key_shift) {
    Files files;
    test::write_file(files.in(), make_input(in));
#if defined(__EMSCRIPTEN__)
    // No processes of its own in WebAssembly: the runtime's system() starts the node command
    // line. Appended piece by piece: GCC 12 warns wrongly about a chain of + here at -O1.
    std::string command = PLOVA_EXE;
    for (const std::string& part : {" '" + files.in() + "' '", files.out(),
                                    "' " + std::to_string(key_shift) + " > /dev/null"})
        command += part;
    EXPECT_EQ(std::system(command.c_str()), 0);
#else
    const test::ProgramRun run =
        test::run_program({PLOVA_EXE, files.in(), files.out(), std::to_string(key_shift)});
    EXPECT_TRUE(run.exited) << run.how;
    EXPECT_EQ(run.exit_status, 0);
#endif
    return fnv1a64(test::read_file(files.out()));
}

struct ExeCase {
    Input in;
    int key_shift;
    std::uint64_t hash;
};

void check_exe_cases(const ExeCase* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const ExeCase& c = cases[i];
        SCOPED_TRACE(testing::Message() << c.in.bits << "-bit " << c.in.channels << " ch "
                                        << c.in.rate << " Hz, key " << c.key_shift);
        EXPECT_EQ(run_exe(c.in, c.key_shift), c.hash);
    }
}

TEST(Regression, EveryFormatAtSeveralShifts) {
    static const ExeCase cases[] = {
        {{44100, 2, 16, 30000, 0}, 7, 0x31f86392716f0275},
        {{44100, 2, 16, 30000, 2}, -12, 0xc37777ceff2a18c2},
        {{22050, 1, 16, 20000, 0}, 12, 0x84b0647a40e8d889},
        {{22050, 1, 16, 20000, 1}, -5, 0x10d71c0f1d52a11a},
        {{11025, 2, 8, 15000, 1}, 7, 0x5f411ad4e96c6ca8},
        {{11025, 2, 8, 15000, 0}, 12, 0x1b5fad5c9f09cc90},
        {{8000, 1, 8, 12000, 0}, -12, 0x6eb002ce5a48622d},
        {{44100, 1, 8, 12001, 0}, -5, 0x0e1c2de1783fb23e},
        {{48000, 2, 16, 20000, 0}, 0, 0x4e86e1965715916b},
    };
    check_exe_cases(cases, std::size(cases));
}

// Files that cross many window halves: 16-bit stereo holds 102,400 frames per half, 8-bit mono
// 409,600.
TEST(Regression, LongFilesAcrossWindowHalves) {
    static const ExeCase cases[] = {
        {{44100, 2, 16, 352800, 3}, 7, 0xdea15802a85a8bc9},
        {{44100, 1, 8, 850000, 0}, -5, 0x8aa3d80ee1ce918d},
    };
    check_exe_cases(cases, std::size(cases));
}

// Settings that the command line never passes, through the converter itself.
TEST(Regression, ConverterSettings) {
    struct Case {
        Input in;
        double pitch_ratio;
        std::int32_t segment_ms, crossfade_ms, channel_mode;
        std::uint64_t hash;
    };
    const double up = pitch_ratio_for(7);
    const double down = pitch_ratio_for(-5);
    const Input stereo{22050, 2, 16, 15000, 0};
    const Case cases[] = {
        {stereo, up, 100, 100, CHANNEL_MODE_SHIFT_LEFT, 0xdb7471b90ebd07ec},
        {stereo, down, 100, 100, CHANNEL_MODE_SHIFT_RIGHT, 0x7f3f4ff09b6eb497},
        {stereo, up, 100, 100, CHANNEL_MODE_SHIFT_BOTH_TOO, 0xb84c57a9d770d108},
        {stereo, up, 100, 100, 4, 0x9d4b61b67c87956a},
        // A plain part after a short crossfade; no crossfade at all; one-frame segments.
        {stereo, down, 100, 30, CHANNEL_MODE_SHIFT_BOTH, 0xc5b1dc7015d6d815},
        {stereo, up, 50, 0, CHANNEL_MODE_SHIFT_BOTH, 0x10cfa23a1dce540d},
        {stereo, up, 40, -10, CHANNEL_MODE_SHIFT_BOTH, 0xcde8be1168ba488a},
        {stereo, down, 0, 100, CHANNEL_MODE_SHIFT_BOTH, 0x43254a30ca16eb90},
        {stereo, 1.0, 100, 100, CHANNEL_MODE_SHIFT_BOTH, 0x726bf65fba6f89fd},
        {stereo, 0.37, 100, 100, CHANNEL_MODE_SHIFT_BOTH, 0x5c74c90fecac6779},
        // A mono input ignores the channel mode.
        {{11025, 1, 8, 9000, 0}, up, 100, 100, CHANNEL_MODE_SHIFT_LEFT, 0x641fc8ccfeb4ecdc},
        // Crossfades far longer than any table of weights would be.
        {{700000, 2, 16, 9000, 0}, up, 100, 100, CHANNEL_MODE_SHIFT_BOTH, 0x0114570a463f44e2},
        {{2147483647, 1, 16, 5000, 0}, down, 100, 100, CHANNEL_MODE_SHIFT_BOTH, 0x0cfb1001a0798716},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.in.rate << " Hz, ratio " << c.pitch_ratio << ", " << c.segment_ms << "/"
                     << c.crossfade_ms << " ms, mode " << c.channel_mode);
        Files files;
        test::write_file(files.in(), make_input(c.in));
        ASSERT_EQ(shift_pitch(files.in().c_str(), files.out().c_str(), c.pitch_ratio, c.segment_ms,
                              c.crossfade_ms, c.channel_mode),
                  STATUS_OK);
        EXPECT_EQ(fnv1a64(test::read_file(files.out())), c.hash);
    }
}

} // namespace
} // namespace plova
