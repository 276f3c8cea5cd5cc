#include "shift/shift_pitch.h"

#include <cmath>
#include <cstdlib>

#include "interp/interp.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace plova {

namespace {

using ext = long double; // x87 extended precision; doubles are stored where noted

constexpr double PI = 3.141592653589793;

struct Frame {
    std::int32_t left = 0;
    std::int32_t right = 0;
};

std::int64_t frames_for_ms(std::int32_t ms, std::int32_t sample_rate) {
    return std::int64_t{ms} * sample_rate / 1000;
}

// Crossfades of up to this many frames (1.48 s at 44.1 kHz) get their weights from a table
// filled once per run; longer ones compute each weight as they go.
constexpr std::int64_t FADE_TABLE_MAX = 65536;

// The weight of the older read position at `segment_offset` frames into the crossfade.
double fade_weight_at(std::int64_t segment_offset, std::int64_t crossfade_frames) {
    const auto angle = static_cast<double>(segment_offset * ext{PI} / crossfade_frames);
    return static_cast<double>((std::cos(angle) + 1.0L) * 0.5L);
}

// Blends in extended precision up to the truncation: in doubles a value blended with itself
// can come out one short.
std::int32_t blend(std::int32_t newer, std::int32_t older, double fade_weight) {
    return static_cast<std::int32_t>(newer * (1.0L - fade_weight) + older * ext{fade_weight});
}

// Writes the frame routed by the channel mode; modes outside 0..3 write nothing.
int write_routed(std::int32_t channel_mode, const Frame& shifted, const Frame& unshifted) {
    switch (channel_mode) {
    case CHANNEL_MODE_SHIFT_BOTH:
    case CHANNEL_MODE_SHIFT_BOTH_TOO:
        return write_output_frame(shifted.left, shifted.right);
    case CHANNEL_MODE_SHIFT_LEFT:
        return write_output_frame(shifted.left, unshifted.right);
    case CHANNEL_MODE_SHIFT_RIGHT:
        return write_output_frame(unshifted.left, shifted.right);
    default:
        return STATUS_OK;
    }
}

} // namespace

int shift_pitch(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode) {
    std::int32_t sample_rate = 0, bits_per_sample = 0, channel_count = 0;
    std::int64_t data_size = 0;
    int status = open_input_wav(input_path, &sample_rate, &bits_per_sample, &channel_count,
                                &data_size);
    if (status != STATUS_OK) return status;
    if (channel_count == 1) channel_mode = CHANNEL_MODE_SHIFT_BOTH;

    // Opening the output empties it: refuse when it is the very file being read.
    if (input_wav_is_file(output_path)) {
        close_input_wav();
        return STATUS_FILE_ERROR;
    }
    status = open_output_wav(output_path, sample_rate, bits_per_sample, channel_count, data_size);
    if (status != STATUS_OK) {
        close_input_wav();
        return status;
    }

    std::int64_t segment_frames = frames_for_ms(segment_ms, sample_rate);
    std::int64_t crossfade_frames = frames_for_ms(crossfade_ms, sample_rate);
    if (segment_frames <= 0) segment_frames = 1;
    if (crossfade_frames > segment_frames) crossfade_frames = segment_frames;
    const std::int32_t bytes_per_frame = channel_count * bits_per_sample / 8;
    const std::int64_t frame_count = data_size / bytes_per_frame;

    // The same weights for every segment, so computed once; without memory for the table
    // they are computed frame by frame, with the same result.
    double* fade_table = nullptr;
    if (crossfade_frames > 0 && crossfade_frames <= FADE_TABLE_MAX) {
        fade_table = static_cast<double*>(
            std::malloc(static_cast<std::size_t>(crossfade_frames) * sizeof(double)));
        for (std::int64_t k = 0; fade_table != nullptr && k < crossfade_frames; ++k)
            fade_table[k] = fade_weight_at(k, crossfade_frames);
    }

    std::int64_t out_index = 0;
    double older_pos = 0.0;
    double newer_pos = 0.0;
    Frame older, newer, shifted, unshifted;

    while (out_index < frame_count) {
        std::int64_t segment_offset = 0;
        for (; segment_offset < crossfade_frames && out_index < frame_count; ++segment_offset) {
            if ((status = interp_cubic(older_pos, &older.left, &older.right)) != STATUS_OK) break;
            if ((status = interp_cubic(newer_pos, &newer.left, &newer.right)) != STATUS_OK) break;
            const double fade_weight = fade_table != nullptr
                                           ? fade_table[segment_offset]
                                           : fade_weight_at(segment_offset, crossfade_frames);
            shifted.left = blend(newer.left, older.left, fade_weight);
            shifted.right = blend(newer.right, older.right, fade_weight);
            status = read_input_frame(out_index, &unshifted.left, &unshifted.right);
            if (status != STATUS_OK) break;
            if ((status = write_routed(channel_mode, shifted, unshifted)) != STATUS_OK) break;
            older_pos = static_cast<double>(older_pos + ext{pitch_ratio});
            newer_pos = static_cast<double>(newer_pos + ext{pitch_ratio});
            ++out_index;
        }
        if (status != STATUS_OK) break;
        for (; segment_offset < segment_frames && out_index < frame_count; ++segment_offset) {
            status = interp_cubic(newer_pos, &shifted.left, &shifted.right);
            if (status != STATUS_OK) break;
            status = read_input_frame(out_index, &unshifted.left, &unshifted.right);
            if (status != STATUS_OK) break;
            if ((status = write_routed(channel_mode, shifted, unshifted)) != STATUS_OK) break;
            newer_pos = static_cast<double>(newer_pos + ext{pitch_ratio});
            ++out_index;
        }
        if (status != STATUS_OK) break;
        older_pos = newer_pos;
        newer_pos = static_cast<double>(out_index);
    }

    std::free(fade_table);
    if (status == STATUS_WRITE_ERROR) {
        close_input_wav(); // the writer has finished and closed the output itself
        return status;
    }
    const int finished = finish_output_wav();
    close_input_wav();
    // A short final flush or header rewrite leaves a damaged output: report it.
    return status != STATUS_OK ? status : finished;
}

} // namespace plova
