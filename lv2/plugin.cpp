// The LV2 plugin's functions (plova_lv2.h): instantiation sizes everything for the host's sample
// rate, run() converts the host's floats through the stream.
#include "lv2/plova_lv2.h"

#include <lv2/core/lv2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "plova.h"

namespace plova {

std::int32_t plugin_key_for(float port_value, std::int32_t key_in_force) {
    if (std::isnan(port_value)) return key_in_force;
    const float key = std::clamp(port_value, static_cast<float>(PLUGIN_KEY_MIN),
                                 static_cast<float>(PLUGIN_KEY_MAX));
    return static_cast<std::int32_t>(std::lround(key));
}

namespace {

constexpr std::int32_t MAX_CHANNELS = 2;

// One instance: its stream, the ports the host connected, and the buffers of one piece.
struct Plugin {
    ShiftStream stream; // closed only where opening it again in activate() failed
    std::int32_t channels;
    std::int32_t sample_rate;
    std::int32_t key; // the key the stream was last set to
    bool fresh;       // nothing pushed since the stream was opened
    float latency;    // the stream's latency in frames, as the port reports it
    const float* in[MAX_CHANNELS];
    float* out[MAX_CHANNELS];
    const float* key_port;
    float* latency_port;
    std::int16_t frames_in[PLUGIN_PIECE_FRAMES * MAX_CHANNELS];  // interleaved
    std::int16_t frames_out[PLUGIN_PIECE_FRAMES * MAX_CHANNELS]; // interleaved
    std::int16_t samples[PLUGIN_PIECE_FRAMES];                   // one channel's
};

// Opens the instance's stream at key 0, its latency sized for the whole key range.
int open_stream(Plugin* p) {
    ShiftStreamSettings settings;
    settings.sample_rate = p->sample_rate;
    settings.channel_count = p->channels;
    settings.pitch_ratio = pitch_ratio_for(0);
    settings.max_pitch_ratio = pitch_ratio_for(PLUGIN_KEY_MAX);
    p->key = 0;
    p->fresh = true;
    return open_shift_stream(&p->stream, settings);
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sample_rate, const char*,
                       const LV2_Feature* const*) {
    // The stream takes a whole number of frames per second, at least one.
    if (!(sample_rate >= 1.0 && sample_rate <= std::numeric_limits<std::int32_t>::max()))
        return nullptr;
    auto* p = new (std::nothrow) Plugin{};
    if (p == nullptr) return nullptr;
    p->channels = std::strcmp(descriptor->URI, PLUGIN_STEREO_URI) == 0 ? 2 : 1;
    p->sample_rate = static_cast<std::int32_t>(std::lround(sample_rate));
    if (open_stream(p) != STATUS_OK) {
        delete p;
        return nullptr;
    }
    // At most SHIFT_STREAM_MAX_LATENCY (2^22), which a float holds exactly.
    p->latency = static_cast<float>(stream_latency(&p->stream));
    return p;
}

void connect_port(LV2_Handle instance, std::uint32_t port, void* data) {
    auto* p = static_cast<Plugin*>(instance);
    for (std::int32_t c = 0; c < p->channels; ++c) {
        if (port == plugin_input_port(c)) p->in[c] = static_cast<const float*>(data);
        if (port == plugin_output_port(p->channels, c)) p->out[c] = static_cast<float*>(data);
    }
    if (port == plugin_key_port(p->channels)) p->key_port = static_cast<const float*>(data);
    if (port == plugin_latency_port(p->channels)) p->latency_port = static_cast<float*>(data);
}

// A new start: the stream opened again unless nothing has been pushed since it was opened.
// Where that fails (no memory), the stream stays closed and run() writes silence.
void activate(LV2_Handle instance) {
    auto* p = static_cast<Plugin*>(instance);
    if (p->fresh && p->stream.state != nullptr) return;
    close_shift_stream(&p->stream);
    open_stream(p);
}

// One piece of a block: `count` frames from `at` pushed, every frame ready pulled, and the
// output's frames that are not ready yet silent, before the frames pulled. The piece's input
// is read whole before its output is written, so a host may give one buffer for both.
void run_piece(Plugin* p, std::int64_t at, std::int64_t count) {
    const std::int32_t channels = p->channels;
    if (channels == 1) {
        float_audio_to_pcm16(p->in[0] + at, count, p->frames_in);
    } else {
        for (std::int32_t c = 0; c < channels; ++c) {
            float_audio_to_pcm16(p->in[c] + at, count, p->samples);
            for (std::int64_t i = 0; i < count; ++i)
                p->frames_in[channels * i + c] = p->samples[i];
        }
    }
    std::int64_t taken = 0, made = 0;
    if (push_stream_frames(&p->stream, p->frames_in, count, &taken) == STATUS_OK) p->fresh = false;
    pull_stream_frames(&p->stream, p->frames_out, count, &made);
    const std::int64_t silent = count - made;
    for (std::int32_t c = 0; c < channels; ++c) {
        float* out = p->out[c] + at;
        std::fill(out, out + silent, 0.0f);
        if (channels == 1) {
            pcm16_to_float_audio(p->frames_out, made, out + silent);
        } else {
            for (std::int64_t i = 0; i < made; ++i)
                p->samples[i] = p->frames_out[channels * i + c];
            pcm16_to_float_audio(p->samples, made, out + silent);
        }
    }
}

void run(LV2_Handle instance, std::uint32_t sample_count) {
    auto* p = static_cast<Plugin*>(instance);
    if (p->latency_port != nullptr) *p->latency_port = p->latency;
    if (p->key_port != nullptr) {
        const std::int32_t key = plugin_key_for(*p->key_port, p->key);
        if (key != p->key && set_stream_key(&p->stream, key) == STATUS_OK) p->key = key;
    }
    for (std::int32_t c = 0; c < p->channels; ++c)
        if (p->in[c] == nullptr || p->out[c] == nullptr) return;
    for (std::int64_t at = 0; at < sample_count; at += PLUGIN_PIECE_FRAMES)
        run_piece(p, at, std::min<std::int64_t>(PLUGIN_PIECE_FRAMES, sample_count - at));
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle instance) {
    auto* p = static_cast<Plugin*>(instance);
    close_shift_stream(&p->stream);
    delete p;
}

const void* extension_data(const char*) {
    return nullptr;
}

const LV2_Descriptor DESCRIPTORS[] = {
    {PLUGIN_MONO_URI, instantiate, connect_port, activate, run, deactivate, cleanup,
     extension_data},
    {PLUGIN_STEREO_URI, instantiate, connect_port, activate, run, deactivate, cleanup,
     extension_data},
};

} // namespace
} // namespace plova

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index < std::size(plova::DESCRIPTORS) ? &plova::DESCRIPTORS[index] : nullptr;
}
