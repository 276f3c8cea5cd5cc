// The converter's fast path against its reference path: every output byte the same, on every
// instruction set the fast path was built for, over formats, ratios, settings and lengths that
// cross window halves. Also the pieces the fast path relies on: the window's view of its
// frames and the chain of read positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arith/extended.h"
#include "cli/command_line.h"
#include "interp/cubic.h"
#include "shift/convert.h"
#include "shift/fast_block.h"
#include "shift/positions.h"
#include "shift/reference.h"
#include "shift/shift_pitch.h"
#include "tests/test_signal.h"
#include "tests/wav_fixture.h"
#include "wav/input_view.h"
#include "wav/output_block.h"
#include "wav/wav_header.h"
#include "wav/wav_input.h"

namespace plova {
namespace {

using test::Bytes;

// Runs the body once for every instruction set of the fast path that this CPU has, forcing
// each in turn. Those it lacks are named by FastPath.EveryBuiltTargetRunsHere.
template <class Body> void on_every_target(Body body) {
    for (std::int32_t i = 0; i < fast_target_count(); ++i) {
        SCOPED_TRACE(fast_target_name(i));
        if (!fast_target_runs_here(i)) continue;
        force_fast_target(i);
        body();
        force_fast_target(-1);
    }
}

// Skipped, naming them, where the build made instruction sets that this CPU cannot run: the
// differential tests then cover only the others.
TEST(FastPath, EveryBuiltTargetRunsHere) {
    std::string missing;
    for (std::int32_t i = 0; i < fast_target_count(); ++i)
        if (!fast_target_runs_here(i))
            missing += std::string(missing.empty() ? "" : ", ") + fast_target_name(i);
    if (!missing.empty()) GTEST_SKIP() << "built but not run, this CPU lacks them: " << missing;
}

#if defined(__wasm_simd128__)
// A WebAssembly build with SIMD runs Highway's WASM target, which the differential tests here
// then check, and keeps the portable target beside it for them: a build that lost the WASM
// target would still give the right bytes, only slower and untested.
TEST(FastPath, WebAssemblySimdBuildsTheWasmTargetAndThePortableOne) {
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < fast_target_count(); ++i)
        names.emplace_back(fast_target_name(i));
    EXPECT_EQ(names, (std::vector<std::string>{"WASM", "EMU128"}));
}
#endif

struct Shifted {
    int status;
    Bytes output;
    ConvertStats stats;
};

Shifted convert(const std::string& in, double ratio, std::int32_t segment_ms,
                std::int32_t crossfade_ms, std::int32_t mode, bool reference_only,
                const test::ScopedTempDir& dir) {
    const std::string out = dir.file(reference_only ? "reference.wav" : "fast.wav");
    Shifted s;
    ConvertOptions options;
    options.reference_only = reference_only;
    options.stats = &s.stats;
    s.status = convert_wav(in.c_str(), out.c_str(), ratio, segment_ms, crossfade_ms, mode, options);
    s.output = test::read_file(out);
    return s;
}

struct Case {
    std::uint32_t rate, channels, bits, frames;
    double ratio;
    std::int32_t segment_ms, crossfade_ms, mode;
};

void expect_paths_agree(const Case& c, std::uint32_t seed) {
    SCOPED_TRACE(testing::Message()
                 << c.bits << "-bit " << c.channels << " ch " << c.rate << " Hz, " << c.frames
                 << " frames, ratio " << c.ratio << ", " << c.segment_ms << "/" << c.crossfade_ms
                 << " ms, mode " << c.mode);
    test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    test::write_file(in, test::wav_file(c.channels, c.rate, c.bits,
                                        test::busy_samples(c.channels, c.bits, c.frames, seed)));
    const Shifted reference = convert(in, c.ratio, c.segment_ms, c.crossfade_ms, c.mode, true, dir);
    ASSERT_EQ(reference.status, STATUS_OK);
    on_every_target([&] {
        const Shifted fast = convert(in, c.ratio, c.segment_ms, c.crossfade_ms, c.mode, false, dir);
        ASSERT_EQ(fast.status, STATUS_OK);
        ASSERT_EQ(fast.output.size(), reference.output.size());
        for (std::size_t i = 0; i < fast.output.size(); ++i)
            ASSERT_EQ(fast.output[i], reference.output[i]) << "first difference at byte " << i;
        // The comparison means something only if the fast path did the work.
        if (c.frames > 20000 && c.ratio > 0x1p-20 && c.ratio < 16) {
            EXPECT_GT(fast.stats.fast_frames + fast.stats.recomputed_frames,
                      std::int64_t{c.frames} * 9 / 10);
        }
    });
}

TEST(FastPath, SameBytesAsTheReferenceForEveryFormatAndShift) {
    std::uint32_t seed = 1;
    for (const std::uint32_t channels : {1u, 2u})
        for (const std::uint32_t bits : {8u, 16u})
            for (const int key : {1, -1, 7, -7, 12, -12, 24, -24, 0})
                expect_paths_agree({22050, channels, bits, 30000, pitch_ratio_for(key), 100, 100,
                                    CHANNEL_MODE_SHIFT_BOTH},
                                   seed++);
}

TEST(FastPath, SameBytesAsTheReferenceForOtherSettings) {
    const double up = pitch_ratio_for(7);
    const double down = pitch_ratio_for(-5);
    const Case cases[] = {
        {44100, 2, 16, 40000, up, 100, 100, CHANNEL_MODE_SHIFT_LEFT},
        {44100, 2, 8, 40000, down, 100, 100, CHANNEL_MODE_SHIFT_RIGHT},
        {44100, 2, 16, 40000, up, 100, 100, 4},                        // writes no frames
        {22050, 2, 16, 40000, down, 100, 30, CHANNEL_MODE_SHIFT_BOTH}, // a plain part
        {22050, 1, 16, 40000, up, 50, 0, CHANNEL_MODE_SHIFT_BOTH},     // no crossfade
        {22050, 2, 16, 30000, up, 0, 100, CHANNEL_MODE_SHIFT_BOTH},    // one-frame segments
        {8000, 2, 16, 30000, 0.37, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 2, 16, 30000, 3.3, 250, 400, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 1, 8, 30000, 1.0 + 0x1p-40, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        // Ratios at the edges of what one and two runs of contiguous loads hold, for vectors of
        // 2, 4 and 8 positions: (runs x 2 lanes - 1) / (lanes - 1), and a little more.
        {8000, 2, 16, 30000, 15.0 / 7, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 1, 8, 30000, 15.0 / 7 + 0x1p-30, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 2, 8, 30000, 31.0 / 7, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 1, 16, 30000, 7.0 / 3 + 0x1p-30, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 2, 16, 30000, 5.0, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 2, 16, 30000, 7.0 + 0x1p-30, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        // A crossfade longer than the table of weights.
        {700000, 2, 16, 80000, up, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        // Ratios for which every read jumps past the window, and ones the fast path leaves.
        {8000, 2, 16, 3000, 5000.0, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
        {8000, 2, 16, 3000, 1e-7, 100, 100, CHANNEL_MODE_SHIFT_BOTH},
    };
    std::uint32_t seed = 100;
    for (const Case& c : cases)
        expect_paths_agree(c, seed++);
}

// Every channel mode in every format. A mode that keeps one channel unshifted puts the input's
// own sample there, at that channel's offset in the frame: one byte in for 8-bit stereo, two for
// 16-bit.
TEST(FastPath, SameBytesAsTheReferenceForEveryChannelMode) {
    std::uint32_t seed = 200;
    for (const std::uint32_t channels : {1u, 2u})
        for (const std::uint32_t bits : {8u, 16u})
            for (const std::int32_t mode : {-1, 0, 1, 2, 3, 4})
                expect_paths_agree(
                    {22050, channels, bits, 20000, pitch_ratio_for(7), 100, 100, mode}, seed++);
}

// Lengths that cross several window halves (102,400 frames of 16-bit stereo, 409,600 of 8-bit
// mono), so that blocks meet loads and the buffer's wrap.
TEST(FastPath, SameBytesAsTheReferenceAcrossWindowHalves) {
    expect_paths_agree({44100, 2, 16, 330000, pitch_ratio_for(7), 100, 100, 0}, 7);
    expect_paths_agree({44100, 2, 16, 330000, pitch_ratio_for(-12), 100, 100, 0}, 8);
    expect_paths_agree({11025, 1, 8, 900000, pitch_ratio_for(5), 100, 100, 0}, 9);
}

TEST(FastPath, PositionsAdvanceByExtendedAdditions) {
    struct Chain {
        double start, ratio;
    };
    std::vector<Chain> chains;
    for (int key = -36; key <= 36; ++key)
        for (const double start : {0.0, 1.0, 4409.0, 123456.0, 3e9})
            chains.push_back({start, pitch_ratio_for(key)});
    // Sums that land near the midpoint m between two doubles, where rounding first to a 64-bit
    // significand and then to a double can differ from rounding once: start + ratio lies
    // h (1 - 2^-k) past start + 0.75 (+ one ulp, for both parities), h half an ulp.
    for (const double start : {0x1p20 + 1, 0x1p33 + 3, 0x1p40 + 1}) {
        const double ulp = std::ldexp(1.0, std::ilogb(start) - 52);
        for (int k = 8; k <= 14; ++k)
            for (const double sign : {1.0, -1.0})
                for (const double step : {0.0, ulp})
                    chains.push_back(
                        {start, 0.75 + step + sign * ulp / 2 * (1 - std::ldexp(1.0, -k))});
    }
    // Chains that cross binade boundaries, where a progression must stop, and ratios at the
    // midpoint between two steps of the start's binade (e its exponent, 2^(e-53) half its
    // ulp), exactly, where the step depends on the parity, and within 2^(e-53-k) of it, where
    // rounding first to 64 bits can land on the midpoint (k = 11) or not. Starts that are odd
    // multiples of their ulp too: there the first step at the midpoint differs from the rest.
    for (const double start : {0x1p20 - 3, 0x1p21, 0x1p33 - 300, 0x1p40 + 1, 3.0, 0.0,
                               0x1p20 + 0x1p-32, 3.0 + 0x1p-51, 0x1p40 + 0x1p-12}) {
        const int e = start > 0 ? std::ilogb(start) : 0;
        const double half_ulp = std::ldexp(1.0, e - 53);
        chains.push_back({start, 0.75 + half_ulp});
        for (int k = 1; k <= 14; ++k)
            for (const double sign : {1.0, -1.0})
                chains.push_back({start, 0.75 + half_ulp + sign * std::ldexp(half_ulp, -k)});
        chains.push_back({start, pitch_ratio_for(7)});
        chains.push_back({start, pitch_ratio_for(-12)});
    }
    std::uint32_t lcg = 99;
    for (int i = 0; i < 200; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        const double ratio = 0.25 + (lcg >> 8) * 0x1p-22;
        lcg = lcg * 1664525u + 1013904223u;
        chains.push_back({static_cast<double>(lcg >> 4), ratio});
    }
    on_every_target([&] {
        for (const Chain& chain : chains) {
            constexpr std::int32_t N = 603; // not a whole number of vectors
            double got[N + 1];
            advance_positions(chain.start, chain.ratio, N, got);
            double want = chain.start;
            for (std::int32_t k = 0; k <= N; ++k) {
                ASSERT_EQ(got[k], want)
                    << "start " << chain.start << " ratio " << chain.ratio << " step " << k;
                want = static_cast<double>(Ext(want) + Ext(chain.ratio));
            }
        }
    });
}

// The kernel frame by frame, on a window buffer made here: its contiguous loads against its
// gathers (the same bytes, flags and kept values), and every frame that it vouches for
// against the reference arithmetic, encoded by the writer's encoder. The positions span just
// less and just more than one and two runs of loads hold, for vectors of 2, 4 and 8 lanes, and
// straddle the buffer's wrap, its mirror and its end.
TEST(FastKernel, ContiguousLoadsAgreeWithGathersAndTheReference) {
    constexpr std::int32_t SLOTS = 4096;
    constexpr std::int32_t COUNT = 300;
    constexpr std::int32_t SIZE = COUNT + FAST_BLOCK_PAD;
    const double ratios[] = {0.37,     0.5,
                             1.0,      1.4983070768766815,
                             3.0,      3.01,
                             7.0 / 3,  7.0 / 3 + 0.004,
                             15.0 / 7, 15.0 / 7 + 0.003,
                             31.0 / 7, 31.0 / 7 + 0.002,
                             5.0,      5.004,
                             7.0,      7.003,
                             -0.0};
    for (const std::int32_t channels : {1, 2}) {
        for (const std::int32_t bits : {8, 16}) {
            const std::int32_t frame_bytes = bytes_per_frame(bits, channels);
            // The frames, the mirror of the first bytes and a margin, as the window has them.
            std::vector<std::uint8_t> buffer(SLOTS * frame_bytes + WINDOW_MIRROR_BYTES + 256);
            std::uint32_t lcg = 7u + static_cast<std::uint32_t>(bits * channels);
            for (std::size_t i = 0; i < buffer.size(); ++i) {
                lcg = lcg * 1664525u + 1013904223u;
                buffer[i] = static_cast<std::uint8_t>(lcg >> 24);
            }
            std::copy_n(buffer.begin(), WINDOW_MIRROR_BYTES, buffer.begin() + SLOTS * frame_bytes);
            for (const double ratio : ratios) {
                if (ratio <= 0) continue;
                // Reads from the buffer's start, across its wrap (and so its mirror), and up to
                // its end.
                for (const std::int32_t first_slot : {0, SLOTS - 700, SLOTS - 2 - 1100}) {
                    // A block told a smaller ratio than its positions step by chooses too
                    // few runs: its vectors must find that out and gather.
                    for (const double told : {ratio, ratio * 0.6}) {
                        for (const double fraction : {0.0, 0.999}) {
                            for (const bool crossfade : {true, false}) {
                                SCOPED_TRACE(testing::Message()
                                             << bits << "-bit " << channels << " ch, ratio "
                                             << ratio << " told " << told << ", slot " << first_slot
                                             << ", fraction " << fraction
                                             << (crossfade ? ", crossfade" : ""));
                                std::vector<double> newer(SIZE + 1), older(SIZE + 1), fade(SIZE);
                                for (std::int32_t k = 0; k < SIZE; ++k) {
                                    const std::int32_t j = k < COUNT ? k : COUNT - 1;
                                    newer[k] = 1.0 + fraction + j * ratio;
                                    older[k] = 3.0 + fraction / 3 + j * ratio;
                                    fade[k] = k % 7 == 0 ? 1.0 : k % 5 == 0 ? 0.5 : (k % 97) / 97.0;
                                }
                                auto compute = [&](bool gathers_only,
                                                   std::vector<std::uint8_t>* out,
                                                   std::vector<std::int32_t>* at,
                                                   std::vector<std::int32_t>* flags,
                                                   std::vector<std::int32_t>* older_values,
                                                   std::vector<std::int32_t>* newer_values) {
                                    out->assign(COUNT * frame_bytes, 0);
                                    at->assign(SIZE, -1);
                                    flags->assign(SIZE, 0);
                                    older_values->assign(2 * SIZE, 0);
                                    newer_values->assign(2 * SIZE, 0);
                                    const FastBlock b{buffer.data(),
                                                      first_slot - 1,
                                                      SLOTS,
                                                      SLOTS + WINDOW_MIRROR_BYTES / frame_bytes,
                                                      gathers_only,
                                                      0.0,
                                                      told,
                                                      older.data(),
                                                      newer.data(),
                                                      fade.data(),
                                                      COUNT,
                                                      out->data(),
                                                      older_values->data(),
                                                      newer_values->data(),
                                                      at->data(),
                                                      flags->data()};
                                    const std::int32_t n =
                                        compute_fast_block(bits, channels, crossfade, b);
                                    at->resize(n);
                                    flags->resize(n);
                                };
                                on_every_target([&] {
                                    std::vector<std::uint8_t> loaded, gathered;
                                    std::vector<std::int32_t> at, gathered_at, flags,
                                        gathered_flags, ov, nv, gov, gnv;
                                    compute(false, &loaded, &at, &flags, &ov, &nv);
                                    compute(true, &gathered, &gathered_at, &gathered_flags, &gov,
                                            &gnv);
                                    ASSERT_EQ(loaded, gathered);
                                    ASSERT_EQ(at, gathered_at);
                                    ASSERT_EQ(flags, gathered_flags);
                                    // The reference, frame by frame.
                                    auto exact = [&](double position) {
                                        const auto base = static_cast<std::int64_t>(position);
                                        std::int32_t l[4], r[4];
                                        for (std::int32_t i = 0; i < 4; ++i) {
                                            const std::int64_t slot =
                                                (first_slot + base - 1 + i) % SLOTS;
                                            decode_input_frame(buffer.data() + slot * frame_bytes,
                                                               bits, channels, &l[i], &r[i]);
                                        }
                                        Ext left, right;
                                        cubic::sums(cubic::fraction(position, base), l, r, &left,
                                                    &right);
                                        return std::pair<std::int32_t, std::int32_t>{
                                            static_cast<std::int32_t>(left),
                                            static_cast<std::int32_t>(right)};
                                    };
                                    std::size_t listed = 0;
                                    for (std::int32_t k = 0; k < COUNT; ++k) {
                                        const auto w = exact(newer[k]);
                                        const auto o = exact(older[k]);
                                        std::int32_t frame[2] = {w.first, w.second};
                                        if (crossfade) {
                                            frame[0] = blend(w.first, o.first, fade[k]);
                                            frame[1] = blend(w.second, o.second, fade[k]);
                                        }
                                        if (listed < at.size() && at[listed] == k) {
                                            // The reads not marked are kept, exactly.
                                            if (crossfade && (flags[listed] & UNSURE_NEWER) == 0) {
                                                ASSERT_EQ(nv[2 * k], w.first) << "frame " << k;
                                                ASSERT_EQ(nv[2 * k + 1], w.second) << "frame " << k;
                                            }
                                            if (crossfade && (flags[listed] & UNSURE_OLDER) == 0) {
                                                ASSERT_EQ(ov[2 * k], o.first) << "frame " << k;
                                                ASSERT_EQ(ov[2 * k + 1], o.second) << "frame " << k;
                                            }
                                            ++listed;
                                            continue;
                                        }
                                        std::uint8_t want[4];
                                        encode_output_frames(bits, channels, frame, 1, want);
                                        for (std::int32_t i = 0; i < frame_bytes; ++i)
                                            ASSERT_EQ(loaded[k * frame_bytes + i], want[i])
                                                << "frame " << k;
                                    }
                                    ASSERT_EQ(listed, at.size());
                                });
                            }
                        }
                    }
                }
            }
        }
    }
}

// A value blended with itself where 1 - w is exact in 64 bits (w a multiple of 2^-64) is the
// value itself in the reference arithmetic, as the kernel assumes: every 17-bit value, against
// weights of every binade down to 2^-64 and the crossfade weights themselves.
TEST(FastKernel, BlendOfAValueWithItselfIsTheValue) {
    std::vector<double> weights = {0.0, 1.0, 0.5, 0x1p-64, 0x1p-12, 1.0 - 0x1p-53, 0x1p-13 * 3};
    std::uint32_t lcg = 5;
    for (int e = 1; e <= 64; ++e) {
        // Weights of the binade 2^-e with as many random bits as the grid 2^-64 allows.
        const int bits = e <= 11 ? 53 : 65 - e;
        for (int i = 0; i < 4; ++i) {
            std::uint64_t random = 0;
            for (int half = 0; half < 2; ++half) {
                lcg = lcg * 1664525u + 1013904223u;
                random = random << 32 | lcg;
            }
            const std::uint64_t significand = random >> (64 - bits) | std::uint64_t{1}
                                                                          << (bits - 1);
            weights.push_back(std::ldexp(static_cast<double>(significand), -e - bits + 1));
        }
    }
    for (std::int64_t k = 0; k < 4410; k += 7)
        weights.push_back(fade_weight_at(k, 4410));
    for (const double w : weights) {
        ASSERT_EQ(std::ldexp(w, 64), std::trunc(std::ldexp(w, 64))) << w;
        for (std::int32_t v = -65536; v <= 65536; v += (v > -300 && v < 300) ? 1 : 97)
            ASSERT_EQ(blend(v, v, w), v) << "value " << v << " weight " << w;
        for (const std::int32_t v : {-65536, -32768, -32767, 32767, 32768, 65535, 65536})
            ASSERT_EQ(blend(v, v, w), v) << "value " << v << " weight " << w;
    }
    // Where 1 - w is not exact, the value can come out one short: the condition is needed.
    EXPECT_EQ(blend(30549, 30549, 0x1.fb855d29c9b7fp-28), 30548);
    EXPECT_EQ(blend(-15545, -15545, 0x1.2900b0757bf6bp-28), -15544);
}

// The kernel skips the bound only where the proof holds: a frame blending 30,549 with itself
// under a weight whose 1 - w is exact is vouched for and kept, one under a weight where the
// reference gives 30,548 is left to the reference.
TEST(FastKernel, BlendOfAValueWithItselfVouchedForOnlyWhereOneMinusWIsExact) {
    constexpr std::int32_t SLOTS = 64;
    constexpr std::int32_t COUNT = 16;
    std::vector<std::uint8_t> buffer(SLOTS * 4 + WINDOW_MIRROR_BYTES);
    for (std::size_t i = 0; i < buffer.size(); i += 2) { // 30549 in every sample
        buffer[i] = 30549 & 0xFF;
        buffer[i + 1] = 30549 >> 8;
    }
    std::vector<double> positions(COUNT + FAST_BLOCK_PAD + 1), fade(COUNT + FAST_BLOCK_PAD, 0.5);
    for (std::size_t k = 0; k < positions.size(); ++k)
        positions[k] = 2.0 + static_cast<double>(k < COUNT ? k : COUNT - 1);
    const double inexact = 0x1.fb855d29c9b7fp-28;
    ASSERT_EQ(blend(30549, 30549, inexact), 30548);
    fade[3] = inexact;
    on_every_target([&] {
        std::vector<std::uint8_t> out(COUNT * 4);
        std::vector<std::int32_t> at(COUNT + FAST_BLOCK_PAD), flags(COUNT + FAST_BLOCK_PAD),
            older_values(2 * (COUNT + FAST_BLOCK_PAD)), newer_values(2 * (COUNT + FAST_BLOCK_PAD));
        const FastBlock b{buffer.data(),
                          -1,
                          SLOTS,
                          SLOTS + 4,
                          false,
                          0.0,
                          1.0,
                          positions.data(),
                          positions.data(),
                          fade.data(),
                          COUNT,
                          out.data(),
                          older_values.data(),
                          newer_values.data(),
                          at.data(),
                          flags.data()};
        ASSERT_EQ(compute_fast_block(16, 2, true, b), 1);
        EXPECT_EQ(at[0], 3);
        EXPECT_EQ(flags[0], UNSURE_BLEND);
        for (std::int32_t k = 0; k < COUNT; ++k) {
            if (k == 3) continue;
            EXPECT_EQ(out[4 * k] | out[4 * k + 1] << 8, 30549) << "frame " << k;
        }
    });
}

// At key shift 0 both read positions fall on the same frames, and almost every crossfaded
// frame blends a value with itself: the kernel vouches for those instead of recomputing them.
TEST(FastKernel, KeyShiftZeroIsVouchedForWithoutRecomputation) {
    test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    test::write_file(in, test::wav_file(2, 22050, 16, test::busy_samples(2, 16, 40000, 3)));
    on_every_target([&] {
        const Shifted fast =
            convert(in, pitch_ratio_for(0), 100, 100, CHANNEL_MODE_SHIFT_BOTH, false, dir);
        ASSERT_EQ(fast.status, STATUS_OK);
        // The weights below 2^-12 at each crossfade's end (1 % of its frames) are left to the
        // reference.
        EXPECT_LT(fast.stats.recomputed_frames, 40000 / 50);
    });
}

// The view decodes what read_input_frame reads, the mirror bytes included, after loads, after
// a jump that reads only part of the window, and after a load that follows the jump.
TEST(FastPath, WindowViewReadsWhatReadInputFrameReads) {
    for (const std::uint32_t channels : {1u, 2u}) {
        for (const std::uint32_t bits : {8u, 16u}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit, " << channels << " ch");
            const std::int64_t half = WINDOW_HALF_BYTES / (channels * bits / 8);
            test::ScopedTempDir dir;
            const Bytes data = test::pattern_bytes(9 * WINDOW_HALF_BYTES / 2 + 1);
            test::write_file(dir.file("in.wav"), test::wav_file(channels, 22050, bits, data));
            InputWindow input;
            std::int32_t rate, got_bits, got_channels;
            std::int64_t size;
            ASSERT_EQ(open_input_wav(&input, dir.file("in.wav").c_str(), &rate, &got_bits,
                                     &got_channels, &size),
                      STATUS_OK);
            InputWindow fresh; // read the whole way, for the jump to be compared with
            ASSERT_EQ(open_input_wav(&fresh, dir.file("in.wav").c_str(), &rate, &got_bits,
                                     &got_channels, &size),
                      STATUS_OK);
            // Reads that load, then a jump that reads only what a worker's chunk needs, then a
            // load that goes on from there.
            const std::int64_t held = 3 * half + 7;
            const std::int64_t steps[] = {0, half, 2 * half + 5, -1, 4 * half + 1500};
            std::int64_t valid_from = 0;
            for (const std::int64_t step : steps) {
                std::int32_t l, r;
                if (step >= 0) {
                    read_input_frame(&input, step, &l, &r);
                } else {
                    input_window_hold(&input, held, 4 * half + 999);
                    valid_from = held;
                }
                InputWindowView view;
                input_window_view(&input, &view);
                ASSERT_EQ(view.end_index - view.first_index, 2 * half);
                const std::int64_t from = std::max(view.first_index, valid_from);
                for (std::int64_t index = from; index < view.end_index; index += 3) {
                    std::int64_t slot = view.first_slot + (index - view.first_index);
                    if (slot >= view.slot_count) slot -= view.slot_count;
                    std::int32_t left, right, want_left, want_right;
                    decode_view_frame(view, slot, &left, &right);
                    read_input_frame(&fresh, index, &want_left, &want_right);
                    ASSERT_EQ(left, want_left) << "index " << index << " step " << step;
                    ASSERT_EQ(right, want_right) << "index " << index << " step " << step;
                    if (slot < 3) { // the mirror repeats the buffer's first frames
                        decode_view_frame(view, slot + view.slot_count, &left, &right);
                        ASSERT_EQ(left, want_left) << "mirror of slot " << slot;
                        ASSERT_EQ(right, want_right) << "mirror of slot " << slot;
                    }
                }
            }
            close_input_wav(&input);
            close_input_wav(&fresh);
        }
    }
}

// A jump that reaches back before the data, as a worker's first chunk does, reads silence
// there, as a window that has not loaded yet does, whatever the window held before.
TEST(FastPath, HoldingFromBeforeTheDataReadsSilenceThere) {
    for (const std::uint32_t channels : {1u, 2u}) {
        for (const std::uint32_t bits : {8u, 16u}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit, " << channels << " ch");
            const std::int64_t bytes_per_frame = channels * bits / 8;
            const std::int64_t half = WINDOW_HALF_BYTES / bytes_per_frame;
            test::ScopedTempDir dir;
            const Bytes data = test::pattern_bytes(3 * WINDOW_HALF_BYTES, 5);
            test::write_file(dir.file("in.wav"), test::wav_file(channels, 22050, bits, data));
            InputWindow input;
            std::int32_t rate, got_bits, got_channels, l, r;
            std::int64_t size;
            ASSERT_EQ(open_input_wav(&input, dir.file("in.wav").c_str(), &rate, &got_bits,
                                     &got_channels, &size),
                      STATUS_OK);
            read_input_frame(&input, 2 * half + 5, &l, &r); // the window holds other frames
            input_window_hold(&input, -7, half + 20);
            for (std::int64_t index = -7; index < half + 20; index += index < 0 ? 1 : 11) {
                std::int32_t want_left = 0, want_right = 0;
                if (index >= 0)
                    decode_input_frame(data.data() + index * bytes_per_frame, bits, channels,
                                       &want_left, &want_right);
                read_input_frame(&input, index, &l, &r);
                ASSERT_EQ(l, want_left) << "index " << index;
                ASSERT_EQ(r, want_right) << "index " << index;
            }
            close_input_wav(&input);
        }
    }
}

} // namespace
} // namespace plova
