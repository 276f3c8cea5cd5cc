// The stream: frames pushed in chunks of any size and pulled as they are ready give the bytes
// of shift_pitch_memory for the whole input; its window reads what a window on memory reads; a
// change of ratio takes effect at a segment start without a click; the edges (empty input,
// finish twice, push after finish, empty pulls, settings out of range) have their statuses;
// and nothing is allocated and no system call made once the stream is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shift/frame_sink.h"
#include "shift/run.h"
#include "shift/run_setup.h"
#include "shift/segments.h"
#include "shift/shift_stream.h"
#include "tests/allocation_count.h"
#include "tests/posix_only.h"
#include "tests/strict_seccomp.h"
#include "tests/test_signal.h"
#include "tests/wasm_skip.h"
#include "tests/wav_fixture.h"
#include "wav/input_view.h"
#include "wav/wav_input.h"

namespace plova {
namespace {

using test::Bytes;
using Samples = std::vector<std::int16_t>;

Samples samples_of(const Bytes& bytes) {
    Samples s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
    return s;
}

Bytes bytes_of(const Samples& samples) {
    Bytes b;
    for (const std::int16_t v : samples)
        test::put_le16(b, static_cast<std::uint16_t>(v));
    return b;
}

// Whether a stream with these settings makes frames at all.
bool makes_frames(const ShiftStreamSettings& s) {
    return routing_for(channel_mode_for(s.channel_mode, s.channel_count)).writes;
}

// shift_pitch_memory's frames for the 16-bit input: none in a mode that writes none.
Samples in_memory(const ShiftStreamSettings& s, const Samples& input) {
    const Bytes in = bytes_of(input);
    Bytes out(in.size());
    const std::int64_t frames = static_cast<std::int64_t>(input.size()) / s.channel_count;
    EXPECT_EQ(shift_pitch_memory(in.data(), out.data(), frames, s.sample_rate, 16, s.channel_count,
                                 s.pitch_ratio, s.segment_ms, s.crossfade_ms, s.channel_mode,
                                 ShiftControl{}),
              STATUS_OK);
    return makes_frames(s) ? samples_of(out) : Samples{};
}

// Push and pull sizes in frames; RANDOM draws each from a seeded generator, mostly small and
// now and then large.
struct Chunking {
    std::int64_t push, pull;
};
constexpr std::int64_t RANDOM = 0;
constexpr Chunking ONE{1, 1}, ODD{7, 7}, CALLBACK{64, 64}, PRIMES{509, 61}, BLOCK{4096, 4096},
    MILLION{1000000, 1000000}, RANDOMLY{RANDOM, RANDOM};

class Sizes {
  public:
    explicit Sizes(Chunking c) : chunking_(c) {}
    std::int64_t push() { return chunking_.push != RANDOM ? chunking_.push : draw(); }
    std::int64_t pull() { return chunking_.pull != RANDOM ? chunking_.pull : draw(); }

  private:
    std::int64_t draw() {
        lcg_ = lcg_ * 1664525u + 1013904223u;
        const std::uint32_t r = lcg_ >> 8;
        return 1 + (r % 8 == 0 ? r % 50000 : r % 300);
    }
    Chunking chunking_;
    std::uint32_t lcg_ = 12345;
};

// Everything that a stream gives for `input` pushed and pulled in the chunking's sizes, every
// ready frame pulled after each push. Checks on the way that exactly max(0, pushed - latency)
// frames have been ready before the finish, and that a push of up to
// SHIFT_STREAM_CHUNK_FRAMES is then taken whole.
Samples streamed(const ShiftStreamSettings& s, const Samples& input, Chunking chunking) {
    const std::int64_t channels = s.channel_count;
    const auto frames = static_cast<std::int64_t>(input.size()) / channels;
    ShiftStream stream;
    EXPECT_EQ(open_shift_stream(&stream, s), STATUS_OK);
    const std::int64_t latency = stream_latency(&stream);
    Sizes sizes(chunking);
    Samples out, buffer;
    std::int64_t pushed = 0;
    bool ready_as_told = true, pushes_whole = true;
    const auto pull_all = [&] {
        std::int64_t made = 0;
        do {
            const std::int64_t room = sizes.pull();
            buffer.resize(static_cast<std::size_t>(room * channels));
            EXPECT_EQ(pull_stream_frames(&stream, buffer.data(), room, &made), STATUS_OK);
            out.insert(out.end(), buffer.begin(), buffer.begin() + made * channels);
        } while (made > 0);
    };
    while (pushed < frames) {
        const std::int64_t want = std::min(sizes.push(), frames - pushed);
        std::int64_t taken = -1;
        EXPECT_EQ(push_stream_frames(&stream, input.data() + pushed * channels, want, &taken),
                  STATUS_OK);
        if (want <= SHIFT_STREAM_CHUNK_FRAMES && taken != want) pushes_whole = false;
        if (taken <= 0) break;
        pushed += taken;
        const auto made = static_cast<std::int64_t>(out.size()) / channels;
        if (makes_frames(s) &&
            made + stream_frames_ready(&stream) != std::max<std::int64_t>(0, pushed - latency))
            ready_as_told = false;
        pull_all();
    }
    EXPECT_EQ(pushed, frames);
    EXPECT_TRUE(ready_as_told);
    EXPECT_TRUE(pushes_whole);
    EXPECT_EQ(finish_shift_stream(&stream), STATUS_OK);
    pull_all();
    EXPECT_EQ(close_shift_stream(&stream), STATUS_OK);
    return out;
}

// The first frame where two outputs differ, for a readable failure.
void expect_same_frames(const Samples& got, const Samples& expected, std::int32_t channels) {
    ASSERT_EQ(got.size(), expected.size());
    const auto at = std::mismatch(got.begin(), got.end(), expected.begin());
    if (at.first != got.end()) {
        const auto sample = at.first - got.begin();
        ADD_FAILURE() << "frame " << sample / channels << " differs: " << *at.first << " against "
                      << *at.second;
    }
}

ShiftStreamSettings settings(std::int32_t rate, std::int32_t channels, double ratio,
                             std::int32_t segment_ms = SEGMENT_MS,
                             std::int32_t crossfade_ms = CROSSFADE_MS,
                             std::int32_t mode = CHANNEL_MODE_SHIFT_BOTH) {
    ShiftStreamSettings s;
    s.sample_rate = rate;
    s.channel_count = channels;
    s.pitch_ratio = ratio;
    s.segment_ms = segment_ms;
    s.crossfade_ms = crossfade_ms;
    s.channel_mode = mode;
    return s;
}

Samples busy(std::int32_t channels, std::int64_t frames, std::uint32_t seed) {
    return samples_of(test::busy_samples(static_cast<std::uint32_t>(channels), 16,
                                         static_cast<std::uint32_t>(frames), seed));
}

// Window halves hold 102,400 frames of 16-bit stereo and 204,800 of mono.
constexpr std::int64_t STEREO_HALF = 102400;
constexpr std::int64_t MONO_HALF = 204800;

TEST(Stream, GivesTheBytesOfTheMemoryConversionInAnyChunking) {
    struct Case {
        ShiftStreamSettings settings;
        std::int64_t frames;
        std::vector<Chunking> chunkings;
    };
    const auto key = pitch_ratio_for;
    constexpr std::int32_t LEFT = CHANNEL_MODE_SHIFT_LEFT, RIGHT = CHANNEL_MODE_SHIFT_RIGHT,
                           BOTH_TOO = CHANNEL_MODE_SHIFT_BOTH_TOO;
    const Case cases[] = {
        {settings(44100, 2, key(7)), 3 * STEREO_HALF + 1234, {PRIMES, RANDOMLY}},
        {settings(44100, 2, key(5)), STEREO_HALF + 5000, {ONE}},
        {settings(44100, 1, key(-12)), 2 * MONO_HALF + 1, {ODD, BLOCK, RANDOMLY}},
        {settings(44100, 2, key(7)), 3000, {ONE, CALLBACK, MILLION}}, // below the latency
        {settings(44100, 1, key(48)), 1, {ONE}},
        {settings(44100, 2, key(1)), 0, {CALLBACK}},
        {settings(8000, 2, key(48), 100, 100, LEFT), 250000, {CALLBACK, MILLION}},
        // +48: the unshifted frame of modes 1 and 2 lies more than a half behind the older
        // read at 44.1 kHz, and at 96 kHz the older and newer reads lie that far apart, so the
        // window reads its oldest frame in their place.
        {settings(44100, 2, key(48), 100, 100, RIGHT), 6 * STEREO_HALF, {BLOCK, RANDOMLY}},
        {settings(96000, 2, key(48)), 4 * STEREO_HALF, {PRIMES}},
        {settings(44100, 2, key(-96), 100, 100, BOTH_TOO), 2 * STEREO_HALF, {CALLBACK, RANDOMLY}},
        // One-frame segments read as little ahead as can be: a half loads before the frames
        // at its start have all come, and pushes fill them in (and the mirror after the buffer).
        {settings(44100, 2, key(0), 0, 0), 2 * STEREO_HALF + 9, {ONE}},
        {settings(96000, 1, key(1), 20, 50, LEFT), MONO_HALF / 2 + 1, {PRIMES, RANDOMLY}},
        {settings(8000, 2, key(-1), 100, 100, 5), 50000, {CALLBACK, RANDOMLY}}, // makes none
        {settings(44100, 2, key(12), 100, 0, LEFT), 250000, {BLOCK}},
        {settings(22050, 2, key(24), 37, 13, RIGHT), 150000, {ODD, RANDOMLY}},
        {settings(48000, 2, 1.5), 100000, {CALLBACK}},
        {settings(44100, 1, 0.7512345), 60000, {ODD}},
        // A read that jumps more than a half ahead of all before it, after the input has
        // ended: the window goes silent for good where a window on memory would, and only there.
        {settings(8000, 2, 250000.0, 0, 100, LEFT), 200000, {MILLION}},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        const ShiftStreamSettings& s = c.settings;
        const Samples input = busy(s.channel_count, c.frames, seed++);
        const Samples expected = in_memory(s, input);
        for (const Chunking chunking : c.chunkings) {
            SCOPED_TRACE(testing::Message()
                         << s.sample_rate << " Hz, " << s.channel_count << " ch, ratio "
                         << s.pitch_ratio << ", " << s.segment_ms << "/" << s.crossfade_ms
                         << " ms, mode " << s.channel_mode << ", " << c.frames
                         << " frames, chunks of " << chunking.push << "/" << chunking.pull);
            expect_same_frames(streamed(s, input, chunking), expected, s.channel_count);
        }
    }
}

// A stream's window reads, index for index, what a window on memory holding the same frames
// reads: frames pushed in uneven chunks, halves loaded before all of their frames have come,
// reads at the newest frame and far behind it (the oldest frame held), then reads past the end
// once the stream has ended, jumps of more than a half among them. Throughout, the mirror
// after the buffer repeats its first frames.
TEST(StreamWindow, ReadsAsAWindowOnMemoryOfTheSameFrames) {
    constexpr std::int64_t FRAME_BYTES = 4;
    const std::int64_t frames = 3 * STEREO_HALF + 12345;
    const Bytes bytes = test::busy_samples(2, 16, static_cast<std::uint32_t>(frames), 4);
    InputWindow memory, stream;
    ASSERT_EQ(open_input_memory(&memory, bytes.data(), frames, 44100, 16, 2), STATUS_OK);
    ASSERT_EQ(open_input_stream(&stream, 44100, 2, 3000), STATUS_OK);
    bool same = true, mirrored = true;
    const auto read_both = [&](std::int64_t index) {
        Frame a, b;
        read_input_frame(&memory, index, &a.left, &a.right);
        read_input_frame(&stream, index, &b.left, &b.right);
        if (a.left != b.left || a.right != b.right) same = false;
    };
    Sizes sizes(RANDOMLY);
    std::uint32_t lcg = 7;
    for (std::int64_t pushed = 0; pushed < frames;) {
        const std::int64_t n =
            std::min({sizes.push(), input_stream_room(&stream), frames - pushed});
        push_input_frames(&stream, bytes.data() + pushed * FRAME_BYTES, n);
        pushed += n;
        InputWindowView view;
        input_window_view(&stream, &view);
        mirrored = mirrored && std::equal(view.frames, view.frames + WINDOW_MIRROR_BYTES,
                                          view.frames + view.slot_count * FRAME_BYTES);
        read_both(pushed - 1);
        for (int k = 0; k < 3; ++k) {
            lcg = lcg * 1664525u + 1013904223u;
            read_both(pushed - 1 - (lcg >> 8) % (3 * STEREO_HALF));
        }
    }
    end_input_stream(&stream);
    for (std::int64_t index = frames - 10; index < frames + 3 * STEREO_HALF; index += 9973)
        read_both(index);
    read_both(frames + 5 * STEREO_HALF);
    read_both(frames - 1);
    EXPECT_TRUE(same);
    EXPECT_TRUE(mirrored);
    close_input_wav(&memory);
    close_input_wav(&stream);
}

// 8-bit input streamed as (b - 128) x 256, its output encoded back as (v >> 8) + 128, gives the
// 8-bit conversion in memory where the reads stay within what both windows hold.
TEST(Stream, GivesTheEightBitConversionOfEightBitValues) {
    for (const std::int32_t channels : {1, 2}) {
        for (const std::int32_t key : {-12, 7, 24}) {
            SCOPED_TRACE(testing::Message() << channels << " ch, key " << key);
            const std::int64_t frames = 3 * STEREO_HALF;
            const Bytes input = test::busy_samples(static_cast<std::uint32_t>(channels), 8,
                                                   static_cast<std::uint32_t>(frames), 3);
            Bytes expected(input.size());
            ASSERT_EQ(shift_pitch_memory(input.data(), expected.data(), frames, 22050, 8, channels,
                                         pitch_ratio_for(key), SEGMENT_MS, CROSSFADE_MS,
                                         CHANNEL_MODE_SHIFT_BOTH, ShiftControl{}),
                      STATUS_OK);
            Samples widened;
            for (const std::uint8_t b : input)
                widened.push_back(static_cast<std::int16_t>((b - 128) * 256));
            const Samples out =
                streamed(settings(22050, channels, pitch_ratio_for(key)), widened, PRIMES);
            Bytes narrowed;
            for (const std::int16_t v : out)
                narrowed.push_back(static_cast<std::uint8_t>((v >> 8) + 128));
            EXPECT_TRUE(narrowed == expected);
        }
    }
}

// A sine in both channels, a quarter turn apart: smooth, so that a jump in a read position
// shows as a step far larger than the signal's own.
Samples sine(std::int64_t frames, double cycles_per_frame) {
    constexpr double AMPLITUDE = 12000.0;
    constexpr double TURN = 6.283185307179586;
    Samples s;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double phase = TURN * cycles_per_frame * static_cast<double>(i);
        s.push_back(static_cast<std::int16_t>(std::lround(AMPLITUDE * std::sin(phase))));
        s.push_back(static_cast<std::int16_t>(std::lround(AMPLITUDE * std::cos(phase))));
    }
    return s;
}

// The largest step between neighbouring samples of one channel in frames [from, to).
std::int32_t largest_step(const Samples& stereo, std::int64_t from, std::int64_t to) {
    std::int32_t largest = 0;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < to; ++i)
        for (std::int64_t c = 0; c < 2; ++c)
            largest = std::max(largest, std::abs(stereo[2 * i + c] - stereo[2 * i - 2 + c]));
    return largest;
}

// A conversion in memory whose ratio changes to `second` at the segment start `at`, by the
// segment loop itself in two stretches: what the stream promises after a change.
struct ChangedRun {
    const ShiftStreamSettings* settings;
    const Samples* input;
    double second;
    std::int64_t at;
};

int convert_with_change(const ChangedRun* r, Samples* out) {
    const ShiftStreamSettings& s = *r->settings;
    const Bytes in = bytes_of(*r->input);
    const auto frames = static_cast<std::int64_t>(r->input->size()) / s.channel_count;
    InputWindow window;
    int status = open_input_memory(&window, in.data(), frames, s.sample_rate, 16, s.channel_count);
    if (status != STATUS_OK) return status;
    std::int64_t segment_frames = 0, crossfade_frames = 0;
    run_lengths(s.segment_ms, s.crossfade_ms, s.sample_rate, &segment_frames, &crossfade_frames);
    const FadeTable fade = fade_table_for(crossfade_frames);
    Run run{&window,
            s.pitch_ratio,
            segment_frames,
            crossfade_frames,
            frames,
            s.channel_mode,
            16,
            s.channel_count,
            fade.weights,
            true,
            nullptr};
    Bytes bytes(in.size());
    FrameSink sink(bytes.data(), 16, s.channel_count);
    Cursor c;
    c.end = r->at;
    status = convert_segments(run, &c, &sink, nullptr);
    run.pitch_ratio = r->second;
    c.end = frames;
    if (status == STATUS_OK) status = convert_segments(run, &c, &sink, nullptr);
    close_input_wav(&window);
    std::free(fade.owned);
    *out = samples_of(bytes);
    return status;
}

// The stream's output when its ratio is set to `second` once `change_after` frames have been
// pulled, pushing and pulling 64 frames at a time.
Samples streamed_with_change(const ShiftStreamSettings& s, const Samples& input, double second,
                             std::int64_t change_after) {
    constexpr std::int64_t CHUNK = 64;
    const auto frames = static_cast<std::int64_t>(input.size()) / 2;
    ShiftStream stream;
    EXPECT_EQ(open_shift_stream(&stream, s), STATUS_OK);
    Samples out, buffer(2 * CHUNK);
    bool changed = false;
    const auto pull_up_to = [&](std::int64_t limit) {
        std::int64_t made = 0;
        do {
            const std::int64_t room =
                std::min(CHUNK, limit - static_cast<std::int64_t>(out.size()) / 2);
            if (room <= 0) return;
            EXPECT_EQ(pull_stream_frames(&stream, buffer.data(), room, &made), STATUS_OK);
            out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * made);
        } while (made > 0);
    };
    const auto pull = [&] {
        pull_up_to(changed ? frames : change_after);
        if (!changed && static_cast<std::int64_t>(out.size()) / 2 == change_after) {
            EXPECT_EQ(set_stream_ratio(&stream, second), STATUS_OK);
            changed = true;
            pull_up_to(frames);
        }
    };
    for (std::int64_t pushed = 0; pushed < frames;) {
        std::int64_t taken = 0;
        EXPECT_EQ(push_stream_frames(&stream, input.data() + 2 * pushed,
                                     std::min(CHUNK, frames - pushed), &taken),
                  STATUS_OK);
        pushed += taken;
        pull();
    }
    EXPECT_EQ(finish_shift_stream(&stream), STATUS_OK);
    pull();
    EXPECT_TRUE(changed);
    close_shift_stream(&stream);
    return out;
}

// A change of ratio asked for just before, at and just after a segment start takes effect at
// the first segment start not yet pulled: up to there the constant ratio's bytes, from there a
// run at the new ratio carried on from the old one's positions, with no step in the output
// beyond those of the signal at either ratio.
TEST(Stream, ChangesTheRatioAtTheNextSegmentStartWithoutAClick) {
    constexpr std::int64_t SEGMENT = 4410; // 100 ms at 44.1 kHz
    constexpr std::int64_t FRAMES = 12 * SEGMENT;
    const Samples input = sine(FRAMES, 220.0 / 44100.0);
    struct Case {
        std::int32_t from_key, to_key;
        std::int64_t change_after, takes_effect;
    };
    const Case cases[] = {
        {0, 12, 3 * SEGMENT - 1, 3 * SEGMENT},
        {0, 12, 3 * SEGMENT, 3 * SEGMENT},
        {0, 12, 3 * SEGMENT + 1, 4 * SEGMENT},
        {7, -5, 5 * SEGMENT, 5 * SEGMENT},
        {-12, 24, 1, SEGMENT},
        {7, -5, 0, 0},
        {3, 3, 2 * SEGMENT, 2 * SEGMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from_key << " to " << c.to_key << " after "
                                        << c.change_after << " frames");
        ShiftStreamSettings s = settings(44100, 2, pitch_ratio_for(c.from_key));
        s.max_pitch_ratio = std::max(s.pitch_ratio, pitch_ratio_for(c.to_key));
        const double second = pitch_ratio_for(c.to_key);
        const Samples got = streamed_with_change(s, input, second, c.change_after);

        const ChangedRun run{&s, &input, second, c.takes_effect};
        Samples expected;
        ASSERT_EQ(platform::with_extended_precision(convert_with_change, &run, &expected),
                  STATUS_OK);
        expect_same_frames(got, expected, 2);
        const Samples before = in_memory(s, input);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2 * c.takes_effect, before.begin()));

        // Both constant ratios' largest steps around the change, before their reads run past
        // the input's end into silence.
        ShiftStreamSettings after = s;
        after.pitch_ratio = second;
        const std::int64_t from = c.takes_effect - SEGMENT, to = c.takes_effect + 2 * SEGMENT;
        const std::int32_t own_steps = std::max(largest_step(before, from, to),
                                                largest_step(in_memory(after, input), from, to));
        EXPECT_LE(largest_step(got, from, to), own_steps * 11 / 10);
    }
}

// The statuses at the edges: an empty input, finishing twice, pushing after the finish, pulls
// with no room, arguments out of range, and a closed stream, which acts as an ended empty one.
TEST(Stream, EdgesHaveTheirStatuses) {
    ShiftStream stream;
    ASSERT_EQ(open_shift_stream(&stream, settings(44100, 2, pitch_ratio_for(7))), STATUS_OK);
    EXPECT_EQ(open_shift_stream(&stream, settings(8000, 1, 1.0)), STATUS_ALREADY_OPEN);
    const std::int64_t latency = stream_latency(&stream);
    EXPECT_GT(latency, 0);
    const Samples input = busy(2, latency + 100, 5);
    Samples out(input.size(), 77);
    std::int64_t taken = -1, made = -1;
    EXPECT_EQ(push_stream_frames(&stream, input.data(), -1, &taken), STATUS_BAD_SETTING);
    EXPECT_EQ(push_stream_frames(&stream, nullptr, 1, &taken), STATUS_BAD_SETTING);
    EXPECT_EQ(taken, -1);
    ASSERT_EQ(push_stream_frames(&stream, input.data(), latency + 100, &taken), STATUS_OK);
    EXPECT_EQ(taken, latency + 100);
    // A pull with no room takes nothing from what is ready.
    EXPECT_EQ(pull_stream_frames(&stream, nullptr, 0, &made), STATUS_OK);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(pull_stream_frames(&stream, out.data(), -1, &made), STATUS_BAD_SETTING);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(stream_frames_ready(&stream), 100);
    EXPECT_EQ(pull_stream_frames(&stream, out.data(), 30, &made), STATUS_OK);
    EXPECT_EQ(made, 30);
    EXPECT_EQ(out[2 * 30], 77); // nothing past the room given
    EXPECT_EQ(finish_shift_stream(&stream), STATUS_OK);
    EXPECT_EQ(finish_shift_stream(&stream), STATUS_OK);
    EXPECT_EQ(push_stream_frames(&stream, input.data(), 1, &taken), STATUS_STREAM_ENDED);
    EXPECT_EQ(stream_frames_ready(&stream), latency + 70);
    Samples rest(input.size());
    EXPECT_EQ(pull_stream_frames(&stream, rest.data(), latency + 100, &made), STATUS_OK);
    EXPECT_EQ(made, latency + 70);
    std::copy(rest.begin(), rest.begin() + 2 * made, out.begin() + 60);
    EXPECT_EQ(out, in_memory(settings(44100, 2, pitch_ratio_for(7)), input));
    EXPECT_EQ(pull_stream_frames(&stream, out.data(), 1, &made), STATUS_OK);
    EXPECT_EQ(made, 0);

    EXPECT_EQ(close_shift_stream(&stream), STATUS_OK);
    EXPECT_EQ(close_shift_stream(&stream), STATUS_OK);
    EXPECT_EQ(push_stream_frames(&stream, input.data(), 1, &taken), STATUS_STREAM_ENDED);
    EXPECT_EQ(pull_stream_frames(&stream, out.data(), 1, &made), STATUS_OK);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(finish_shift_stream(&stream), STATUS_OK);
    EXPECT_EQ(stream_latency(&stream), 0);
    EXPECT_EQ(set_stream_ratio(&stream, 1.0), STATUS_BAD_SETTING);

    // An empty input gives nothing, before the finish and after it.
    ASSERT_EQ(open_shift_stream(&stream, settings(44100, 1, pitch_ratio_for(-3))), STATUS_OK);
    EXPECT_EQ(pull_stream_frames(&stream, out.data(), 10, &made), STATUS_OK);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(finish_shift_stream(&stream), STATUS_OK);
    EXPECT_EQ(pull_stream_frames(&stream, out.data(), 10, &made), STATUS_OK);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(close_shift_stream(&stream), STATUS_OK);
}

// Settings that a stream refuses leave it closed; the ratio may not rise above the largest
// that its latency was sized for.
TEST(Stream, RefusesSettingsOutOfRange) {
    const double up_48 = pitch_ratio_for(48);
    struct Case {
        ShiftStreamSettings settings;
        int status;
    };
    ShiftStreamSettings below_ratio = settings(44100, 2, 2.0);
    below_ratio.max_pitch_ratio = 1.5;
    ShiftStreamSettings unbounded = settings(44100, 2, 1.0);
    unbounded.max_pitch_ratio = HUGE_VAL;
    const Case cases[] = {
        {settings(0, 2, 1.0), STATUS_BAD_FORMAT},
        {settings(44100, 3, 1.0), STATUS_BAD_FORMAT},
        {settings(44100, 0, 1.0), STATUS_BAD_FORMAT},
        {settings(44100, 2, 0.0), STATUS_BAD_SETTING},
        {settings(44100, 2, -1.0), STATUS_BAD_SETTING},
        {settings(44100, 2, NAN), STATUS_BAD_SETTING},
        {settings(44100, 2, HUGE_VAL), STATUS_BAD_SETTING},
        {below_ratio, STATUS_BAD_SETTING},
        {unbounded, STATUS_BAD_SETTING},
        {settings(44100, 2, pitch_ratio_for(120)), STATUS_BAD_SETTING}, // a look-ahead of minutes
        {settings(192000, 2, up_48), STATUS_OK},
        {settings(8000, 1, pitch_ratio_for(-2000)), STATUS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.settings.sample_rate << " Hz, " << c.settings.channel_count
                     << " ch, ratio " << c.settings.pitch_ratio);
        ShiftStream stream;
        EXPECT_EQ(open_shift_stream(&stream, c.settings), c.status);
        EXPECT_EQ(stream.state != nullptr, c.status == STATUS_OK);
        EXPECT_LE(stream_latency(&stream), SHIFT_STREAM_MAX_LATENCY);
        close_shift_stream(&stream);
    }

    ShiftStream stream;
    ShiftStreamSettings s = settings(44100, 2, pitch_ratio_for(-5));
    s.max_pitch_ratio = pitch_ratio_for(5);
    ASSERT_EQ(open_shift_stream(&stream, s), STATUS_OK);
    EXPECT_EQ(set_stream_key(&stream, 5), STATUS_OK);
    EXPECT_EQ(set_stream_key(&stream, 6), STATUS_BAD_SETTING);
    EXPECT_EQ(set_stream_ratio(&stream, 0.0), STATUS_BAD_SETTING);
    EXPECT_EQ(set_stream_ratio(&stream, NAN), STATUS_BAD_SETTING);
    close_shift_stream(&stream);
}

// Streams side by side, one per thread, each with the bytes of its conversion in memory (the
// suite that `make test-tsan` runs under ThreadSanitizer).
TEST(Stream, OneStreamPerThreadEachGivesItsOwnBytes) {
    const ShiftStreamSettings all[] = {
        settings(44100, 2, pitch_ratio_for(7)), settings(48000, 1, pitch_ratio_for(-12)),
        settings(22050, 2, pitch_ratio_for(24), 50, 30, CHANNEL_MODE_SHIFT_LEFT),
        settings(44100, 2, pitch_ratio_for(7))};
    std::vector<std::thread> threads;
    bool same[std::size(all)] = {};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        threads.emplace_back([&, i] {
            const Samples input = busy(all[i].channel_count, 2 * STEREO_HALF + 999,
                                       static_cast<std::uint32_t>(i + 1));
            same[i] = streamed(all[i], input, i % 2 == 0 ? CALLBACK : RANDOMLY) ==
                      in_memory(all[i], input);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < std::size(all); ++i)
        EXPECT_TRUE(same[i]) << "stream " << i;
}

// What a real-time caller does once its stream is open: 64 frames pushed and pulled at a time,
// the key changed midway, the latency and the frames ready asked for, the input finished and
// the rest pulled, into `out`, which has room for every frame. Nothing here may allocate or
// call the system. Returns whether every call succeeded.
bool stream_like_a_callback(ShiftStream* stream, const Samples& input, Samples* out) {
    constexpr std::int64_t CHUNK = 64;
    const auto frames = static_cast<std::int64_t>(input.size()) / 2;
    bool ok = true;
    std::int64_t pushed = 0, pulled = 0, taken = 0, made = 0;
    for (; pushed < frames; pushed += taken) {
        ok = ok && push_stream_frames(stream, input.data() + 2 * pushed,
                                      std::min(CHUNK, frames - pushed), &taken) == STATUS_OK;
        ok = ok && pull_stream_frames(stream, out->data() + 2 * pulled, CHUNK, &made) == STATUS_OK;
        pulled += made;
        if (pushed == frames / 2) ok = ok && set_stream_key(stream, 12) == STATUS_OK;
        ok = ok && stream_latency(stream) > 0 && stream_frames_ready(stream) >= 0 && taken > 0;
        if (!ok) return false;
    }
    ok = finish_shift_stream(stream) == STATUS_OK;
    ok = ok &&
         pull_stream_frames(stream, out->data() + 2 * pulled, frames - pulled, &made) == STATUS_OK;
    return ok && pulled + made == frames;
}

ShiftStreamSettings callback_settings() {
    ShiftStreamSettings s = settings(44100, 2, pitch_ratio_for(-5));
    s.max_pitch_ratio = pitch_ratio_for(12);
    return s;
}

TEST(Stream, AllocatesNothingOnceOpen) {
    PLOVA_SKIP_IN_WASM("wrap", "counts allocations through the linker's --wrap, which this "
                               "build's linker is not given");
    PLOVA_SKIP_ON_WINDOWS("counts allocations through the linker's --wrap, in Linux builds");
#if !PLOVA_TEST_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "counts allocations through the linker's --wrap, in Linux builds only";
#else
    const Samples input = busy(2, 2 * STEREO_HALF + 777, 9);
    Samples out(input.size());
    // The count sees the library's own allocations: opening a stream counts.
    ShiftStream stream;
    test::start_counting_allocations();
    const int opened = open_shift_stream(&stream, callback_settings());
    const std::int64_t at_open = test::stop_counting_allocations();
    ASSERT_EQ(opened, STATUS_OK);
    ASSERT_GT(at_open, 0);

    test::start_counting_allocations();
    const bool ok = stream_like_a_callback(&stream, input, &out);
    EXPECT_EQ(test::stop_counting_allocations(), 0);
    EXPECT_TRUE(ok);
    close_shift_stream(&stream);
#endif
}

TEST(Stream, CallsTheSystemNeverOnceOpen) {
    PLOVA_NEEDS_PROCESSES();
    PLOVA_SKIP_ON_WINDOWS("runs the stream in a child process under Linux's strict seccomp");
#if !PLOVA_TEST_SECCOMP
    GTEST_SKIP() << "runs the stream in a child process under Linux's strict seccomp";
#else
    const Samples input = busy(2, 2 * STEREO_HALF + 777, 9);
    Samples out(input.size());
    ShiftStream stream;
    ASSERT_EQ(open_shift_stream(&stream, callback_settings()), STATUS_OK);
    const test::SeccompOutcome outcome = test::run_under_strict_seccomp(
        [&] { return stream_like_a_callback(&stream, input, &out); });
    close_shift_stream(&stream);
    if (outcome == test::SeccompOutcome::REFUSED)
        GTEST_SKIP() << "the system refuses strict seccomp here (as qemu-user does)";
    EXPECT_NE(outcome, test::SeccompOutcome::SYSTEM_CALL) << "killed: a system call";
    EXPECT_EQ(outcome, test::SeccompOutcome::PASSED);
#endif
}

} // namespace
} // namespace plova
