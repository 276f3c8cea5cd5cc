// plova as an LV2 plugin: the stream (shift/shift_stream.h) behind LV2's plugin interface, two
// plugins in one bundle, plova.lv2: a mono one and a stereo one. The host's float samples go
// to 16-bit samples and back by the float rule of wav/float_audio.h, so that the samples a host
// gets out are those of the plova command for the same 16-bit input, delayed by the latency.
//
// Ports, as plova.ttl describes them (C channels, 1 or 2): the audio inputs 0 .. C - 1, the
// audio outputs C .. 2C - 1, the key (an input control: semitones, -24 to +24, default 0) and
// the latency (an output control designated lv2:latency, in frames). The key is read at each
// run(), rounded to a whole number of semitones (halves away from zero) and clamped to the
// range; a value that is not a number leaves the key as it was. A change takes effect at the
// stream's next segment start. The latency depends on the sample rate only, not on the key: the
// stream is sized at instantiation for the whole range.
//
// instantiate() allocates everything (the stream, and the buffers of one piece of a block);
// run() allocates nothing, locks nothing and calls the system not at all, for a block of any
// size: it converts a block in pieces of up to PLUGIN_PIECE_FRAMES frames, each pushed whole
// and every frame ready pulled, and writes silence for the frames not ready yet, so the output
// is the stream's delayed by exactly the latency. activate() after any run() opens the stream
// afresh (deactivate() then activate() resets the plugin, as LV2 asks).
//
// The plugin is the library `lv2_descriptor` (lv2/core/lv2.h) gives: index 0 the mono plugin,
// 1 the stereo one.
#pragma once

#include <cstdint>

namespace plova {

constexpr const char* PLUGIN_MONO_URI = "urn:plova:mono";
constexpr const char* PLUGIN_STEREO_URI = "urn:plova:stereo";

// The key port's range in semitones, for which the stream's latency is sized.
constexpr std::int32_t PLUGIN_KEY_MIN = -24;
constexpr std::int32_t PLUGIN_KEY_MAX = 24;

// The most frames that one piece of a host's block holds: the plugin's buffers for one piece
// (its 16-bit frames in and out, and one channel's samples) take 40 KiB in stereo, which stays
// in a core's cache, and a push of a piece is always taken whole, far below the stream's
// SHIFT_STREAM_CHUNK_FRAMES.
constexpr std::int64_t PLUGIN_PIECE_FRAMES = 4096;

// The ports of a plugin with `channels` channels.
constexpr std::uint32_t plugin_input_port(std::int32_t channel) {
    return static_cast<std::uint32_t>(channel);
}
constexpr std::uint32_t plugin_output_port(std::int32_t channels, std::int32_t channel) {
    return static_cast<std::uint32_t>(channels + channel);
}
constexpr std::uint32_t plugin_key_port(std::int32_t channels) {
    return static_cast<std::uint32_t>(2 * channels);
}
constexpr std::uint32_t plugin_latency_port(std::int32_t channels) {
    return static_cast<std::uint32_t>(2 * channels + 1);
}

// The key that a key port's value asks for, given the key in force (as described above).
std::int32_t plugin_key_for(float port_value, std::int32_t key_in_force);

} // namespace plova
