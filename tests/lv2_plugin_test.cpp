// The LV2 plugin run as a host runs it, through its descriptor: its output is silence for the
// latency that its port reports and then the memory conversion's frames, in blocks of any size
// and with one buffer for input and output; activate() after a run starts afresh; run()
// allocates nothing and calls the system not at all, also when the key changes; the key port's
// value is rounded and clamped; floats become 16-bit samples by the float rule; sample rates it
// cannot convert at are refused at instantiation. The real hosts (lv2info, lv2apply, ffmpeg) are
// driven by the Python suite (tests/python/test_lv2.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "shift/shift_pitch.h"
#include "tests/allocation_count.h"
#include "tests/strict_seccomp.h"
#include "tests/test_signal.h"
#include "tests/wasm_skip.h"
#include "wav/float_audio.h"

#if PLOVA_TEST_LV2
#include <lv2/core/lv2.h>

#include "lv2/plova_lv2.h"
#endif

namespace plova {
namespace {

#if !PLOVA_TEST_LV2
TEST(Lv2Plugin, IsBuiltHere) {
    PLOVA_SKIP_IN_WASM("lv2", "the LV2 plugin is built for Linux hosts only");
    GTEST_SKIP() << "the LV2 plugin is built on Linux where LV2's headers are found, not here";
}
#else

using Samples = std::vector<std::int16_t>;

// One instance as a host holds it: the descriptor, the handle and the ports' memory.
struct Host {
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    std::int32_t channels = 0;
    float key = 0.0f;
    float latency = -1.0f;
    std::vector<float> in[2], out[2];

    Host(std::int32_t channel_count, double rate) : channels(channel_count) {
        static const LV2_Feature* const NO_FEATURES[] = {nullptr};
        descriptor = lv2_descriptor(channels == 2 ? 1 : 0);
        handle = descriptor->instantiate(descriptor, rate, "/nowhere/", NO_FEATURES);
        if (handle == nullptr) return;
        descriptor->connect_port(handle, plugin_key_port(channels), &key);
        descriptor->connect_port(handle, plugin_latency_port(channels), &latency);
        descriptor->activate(handle);
    }
    ~Host() {
        if (handle == nullptr) return;
        descriptor->deactivate(handle);
        descriptor->cleanup(handle);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Room for blocks of up to `frames` frames, given to the ports; with `in_place` the inputs'
    // buffers are the outputs' too.
    void connect_buffers(std::int64_t frames, bool in_place) {
        for (std::int32_t c = 0; c < channels; ++c) {
            in[c].assign(static_cast<std::size_t>(frames), 0.0f);
            out[c].assign(static_cast<std::size_t>(frames), 0.0f);
            float* output = in_place ? in[c].data() : out[c].data();
            descriptor->connect_port(handle, plugin_input_port(c), in[c].data());
            descriptor->connect_port(handle, plugin_output_port(channels, c), output);
        }
    }
};

// Runs `input` (interleaved float frames) through the host in blocks whose sizes cycle through
// `blocks`, and `extra` silent frames after it, as a host pads its input to get the latency's
// frames out; gives back the output as 16-bit frames, with `*exact` false where an output
// sample is not a 16-bit value / 32768.
Samples run_floats(Host* host, const std::vector<float>& input, std::int64_t extra,
                   const std::vector<std::int64_t>& blocks, bool in_place, bool* exact) {
    const std::int32_t channels = host->channels;
    const auto frames = static_cast<std::int64_t>(input.size()) / channels;
    std::int64_t largest = 0;
    for (const std::int64_t b : blocks)
        largest = std::max(largest, b);
    host->connect_buffers(largest, in_place);
    Samples output;
    *exact = true;
    std::size_t next = 0;
    for (std::int64_t at = 0; at < frames + extra;) {
        const std::int64_t n = std::min(blocks[next++ % blocks.size()], frames + extra - at);
        for (std::int32_t c = 0; c < channels; ++c)
            for (std::int64_t i = 0; i < n; ++i)
                host->in[c][i] = at + i < frames ? input[channels * (at + i) + c] : 0.0f;
        host->descriptor->run(host->handle, static_cast<std::uint32_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int32_t c = 0; c < channels; ++c) {
                const float v = (in_place ? host->in[c] : host->out[c])[i] * 32768.0f;
                *exact = *exact && v == std::trunc(v) && v >= -32768.0f && v <= 32767.0f;
                output.push_back(*exact ? static_cast<std::int16_t>(v) : 0);
            }
        }
        at += n;
    }
    return output;
}

// run_floats on 16-bit frames k, given as k / 32768.
Samples run_blocks(Host* host, const Samples& input, std::int64_t extra,
                   const std::vector<std::int64_t>& blocks, bool in_place, bool* exact) {
    std::vector<float> floats(input.size());
    pcm16_to_float_audio(input.data(), static_cast<std::int64_t>(input.size()), floats.data());
    return run_floats(host, floats, extra, blocks, in_place, exact);
}

Samples busy(std::int32_t channels, std::int64_t frames, std::uint32_t seed) {
    const auto bytes = test::busy_samples(static_cast<std::uint32_t>(channels), 16,
                                          static_cast<std::uint32_t>(frames), seed);
    Samples s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), bytes.size());
    return s;
}

Samples in_memory(const Samples& input, std::int32_t channels, std::int32_t rate,
                  std::int32_t key) {
    Samples out(input.size());
    const auto frames = static_cast<std::int64_t>(input.size()) / channels;
    EXPECT_EQ(shift_pitch_memory(reinterpret_cast<const std::uint8_t*>(input.data()),
                                 reinterpret_cast<std::uint8_t*>(out.data()), frames, rate, 16,
                                 channels, pitch_ratio_for(key), SEGMENT_MS, CROSSFADE_MS,
                                 CHANNEL_MODE_SHIFT_BOTH, ShiftControl{}),
              STATUS_OK);
    return out;
}

// Whether `output` is `latency` silent frames and then `expected`.
void expect_delayed(const Samples& output, const Samples& expected, std::int64_t latency,
                    std::int32_t channels) {
    const auto head = static_cast<std::size_t>(latency * channels);
    ASSERT_EQ(output.size(), head + expected.size());
    for (std::size_t i = 0; i < head; ++i)
        ASSERT_EQ(output[i], 0) << "sample " << i << " within the latency";
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(output[head + i], expected[i]) << "sample " << i << " after the latency";
}

struct RunCase {
    std::int32_t channels;
    std::int32_t rate;
    std::int32_t key;
    std::vector<std::int64_t> blocks; // cycled through
    bool in_place;
};

TEST(Lv2Plugin, GivesTheMemoryConversionDelayedByItsLatency) {
    const RunCase cases[] = {
        {1, 8000, 7, {64}, false},
        {2, 44100, -12, {1, 1000, PLUGIN_PIECE_FRAMES, PLUGIN_PIECE_FRAMES + 904}, true},
        {2, 22050, 24, {10000}, false},
        {1, 96000, 1, {512}, true},
        {2, 11025, 0, {333, 0}, false},
        {2, 48000, -1, {4097}, false},
    };
    for (const RunCase& r : cases) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.rate << " Hz, key "
                                        << r.key << ", in place " << r.in_place);
        Host host(r.channels, r.rate);
        ASSERT_NE(host.handle, nullptr);
        host.key = static_cast<float>(r.key);
        host.descriptor->run(host.handle, 0); // the latency is reported before any audio
        const auto latency = static_cast<std::int64_t>(host.latency);
        // Sized for +24, not for the key asked for: a segment's and a crossfade's frames read
        // at four times the speed run some 0.6 s ahead.
        ASSERT_GT(latency, r.rate / 2);
        const Samples input = busy(r.channels, 3 * r.rate / 2, 5);
        bool exact = false;
        const Samples output = run_blocks(&host, input, latency, r.blocks, r.in_place, &exact);
        EXPECT_TRUE(exact) << "an output sample is not a 16-bit value / 32768";
        expect_delayed(output, in_memory(input, r.channels, r.rate, r.key), latency, r.channels);
    }
}

TEST(Lv2Plugin, StartsAfreshOnActivate) {
    Host host(2, 16000);
    ASSERT_NE(host.handle, nullptr);
    bool exact = false;
    host.key = 5.0f;
    run_blocks(&host, busy(2, 20000, 1), 0, {256}, false, &exact);
    host.descriptor->deactivate(host.handle);
    host.descriptor->activate(host.handle);
    host.key = -3.0f;
    const Samples input = busy(2, 30000, 2);
    const auto latency = static_cast<std::int64_t>(host.latency);
    const Samples output = run_blocks(&host, input, latency, {256}, false, &exact);
    expect_delayed(output, in_memory(input, 2, 16000, -3), latency, 2);
}

// An instance at 44.1 kHz in stereo with room for blocks of 64 frames of the busy signal.
void prepare_callbacks(Host* host) {
    host->connect_buffers(64, false);
    const Samples input = busy(2, 64, 3);
    for (std::int32_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 64; ++i)
            host->in[c][i] = input[2 * i + c] / 32768.0f;
}

// What a host's audio callback does: 2,000 blocks of 64 frames, the key changed every 300.
// Nothing here may allocate or call the system. Returns whether the latency was reported.
bool run_like_a_callback(Host* host) {
    for (std::int32_t block = 0; block < 2000; ++block) {
        host->key = static_cast<float>(block / 300 % 7 * 8 - 24);
        host->descriptor->run(host->handle, 64);
    }
    return host->latency > 0.0f;
}

TEST(Lv2Plugin, TakesFloatsByTheFloatRule) {
    // Floats off the 16-bit grid: halves, which go up, quarters, beyond full scale, NaN.
    constexpr float OFF_GRID[] = {0.5f, -0.5f, 0.25f, -0.75f, 1.5f, -1.5f};
    Samples grid = busy(1, 20000, 4);
    std::vector<float> input(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i)
        input[i] = (grid[i] + OFF_GRID[i % std::size(OFF_GRID)]) / 32768.0f;
    input[100] = 1.25f;
    input[101] = -3.0f;
    input[102] = std::numeric_limits<float>::quiet_NaN();
    Samples expected(input.size());
    float_audio_to_pcm16(input.data(), static_cast<std::int64_t>(input.size()), expected.data());
    Host host(1, 32000);
    ASSERT_NE(host.handle, nullptr);
    host.key = 2.0f;
    host.descriptor->run(host.handle, 0);
    const auto latency = static_cast<std::int64_t>(host.latency);
    bool exact = false;
    const Samples output = run_floats(&host, input, latency, {1024}, false, &exact);
    EXPECT_TRUE(exact);
    expect_delayed(output, in_memory(expected, 1, 32000, 2), latency, 1);
}

TEST(Lv2Plugin, AllocatesNothingInRun) {
#if !PLOVA_TEST_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "counts allocations through the linker's --wrap, in Linux builds only";
#else
    Host host(2, 44100);
    ASSERT_NE(host.handle, nullptr);
    prepare_callbacks(&host);
    test::start_counting_allocations();
    const bool reported = run_like_a_callback(&host);
    EXPECT_EQ(test::stop_counting_allocations(), 0);
    EXPECT_TRUE(reported);
#endif
}

TEST(Lv2Plugin, CallsTheSystemNeverInRun) {
#if !PLOVA_TEST_SECCOMP
    GTEST_SKIP() << "runs the plugin in a child process under Linux's strict seccomp";
#else
    Host host(2, 44100);
    ASSERT_NE(host.handle, nullptr);
    prepare_callbacks(&host);
    const test::SeccompOutcome outcome =
        test::run_under_strict_seccomp([&] { return run_like_a_callback(&host); });
    if (outcome == test::SeccompOutcome::REFUSED)
        GTEST_SKIP() << "the system refuses strict seccomp here (as qemu-user does)";
    EXPECT_NE(outcome, test::SeccompOutcome::SYSTEM_CALL) << "killed: a system call";
    EXPECT_EQ(outcome, test::SeccompOutcome::PASSED);
#endif
}

TEST(Lv2Plugin, RoundsAndClampsTheKeyPort) {
    const struct {
        float value;
        std::int32_t key;
    } cases[] = {{0.0f, 0},
                 {6.5f, 7},
                 {-6.5f, -7},
                 {0.49f, 0},
                 {23.6f, 24},
                 {24.5f, 24},
                 {100.0f, 24},
                 {-1e30f, -24},
                 {std::numeric_limits<float>::infinity(), 24},
                 {std::numeric_limits<float>::quiet_NaN(), 3}};
    for (const auto& c : cases)
        EXPECT_EQ(plugin_key_for(c.value, 3), c.key) << c.value;
}

TEST(Lv2Plugin, RefusesSampleRatesItCannotConvertAt) {
    EXPECT_STREQ(lv2_descriptor(0)->URI, PLUGIN_MONO_URI);
    EXPECT_STREQ(lv2_descriptor(1)->URI, PLUGIN_STEREO_URI);
    EXPECT_EQ(lv2_descriptor(2), nullptr);
    const struct {
        double rate;
        bool taken;
    } cases[] = {{8000.0, true},
                 {192000.0, true},
                 {0.0, false},
                 {0.5, false},
                 {-44100.0, false},
                 {std::numeric_limits<double>::quiet_NaN(), false},
                 {std::numeric_limits<double>::infinity(), false},
                 {3e9, false},  // beyond the stream's sample rates
                 {2e9, false}}; // its latency beyond the stream's longest
    for (const auto& c : cases) {
        Host host(1, c.rate);
        EXPECT_EQ(host.handle != nullptr, c.taken) << c.rate;
    }
}

#endif

} // namespace
} // namespace plova
