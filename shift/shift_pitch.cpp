#include "shift/shift_pitch.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "interp/cubic.h"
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
[[gnu::always_inline]] inline std::int32_t blend(std::int32_t newer, std::int32_t older,
                                                 double fade_weight) {
    return static_cast<std::int32_t>(newer * (1.0L - fade_weight) + older * ext{fade_weight});
}

// Reads frames straight from the input window while it holds them, decoded in a format fixed
// at compile time. Every other read (one that makes the window load, one before it, a
// position without a frame index) goes through read_input_frame or interp_cubic, and the view
// is taken again afterwards. Both paths give the same values.
template <std::int32_t BITS, std::int32_t CHANNELS> class WindowReader {
  public:
    WindowReader() { input_window_view(&view_); }

    [[gnu::always_inline]] int frame(std::int64_t index, Frame* f) {
        if (index >= view_.first_index && index < view_.end_index) {
            decode(slot_of(index), f->left, f->right);
            return STATUS_OK;
        }
        const int status = read_input_frame(index, &f->left, &f->right);
        input_window_view(&view_);
        return status;
    }

    // interp_cubic at `position`. Inlined, like blend, so that the loops built for SSE3
    // truncate with fisttp.
    [[gnu::always_inline]] int cubic_at(double position, Frame* f) {
        // Positions from 0 up to 2^62 have a frame index that fits; they are all that the
        // converter passes for a sane ratio.
        if (position >= 0.0 && position < 4611686018427387904.0) {
            const auto base = static_cast<std::int64_t>(position);
            if (base - 1 >= view_.first_index && base + 2 < view_.end_index) {
                std::int64_t slot = slot_of(base - 1);
                if (position >= 1.0 && slot + 3 < view_.slot_count) {
                    // The common case: four frames in a row in memory, and a fraction that
                    // is exact in doubles (see weights_past_one).
                    const std::uint8_t* p = view_.frames + slot * BYTES_PER_FRAME;
                    const double t = position - static_cast<double>(base);
                    if (t == 0.0) { // weights 0, 1, 0, 0: the frame itself, exactly
                        decode(slot + 1, f->left, f->right);
                        return STATUS_OK;
                    }
                    cubic::ext w[4];
                    cubic::weights_past_one(t, w);
                    f->left =
                        static_cast<std::int32_t>(cubic::sum_of(w, [p](int i) PLOVA_LAMBDA_INLINE {
                            return sample<0>(p + i * BYTES_PER_FRAME);
                        }));
                    f->right = CHANNELS == 2 ? static_cast<std::int32_t>(cubic::sum_of(
                                                   w,
                                                   [p](int i) PLOVA_LAMBDA_INLINE {
                                                       return sample<1>(p + i * BYTES_PER_FRAME);
                                                   }))
                                             : f->left;
                    return STATUS_OK;
                }
                std::int32_t l[4], r[4];
                for (int i = 0; i < 4; ++i) {
                    decode(slot, l[i], r[i]);
                    if (++slot == view_.slot_count) slot = 0;
                }
                cubic::ext w[4];
                cubic::weights(cubic::fraction(position, base), w);
                f->left = static_cast<std::int32_t>(cubic::sum(w, l));
                // A mono frame has the same value twice, and so the same sum.
                f->right = CHANNELS == 2 ? static_cast<std::int32_t>(cubic::sum(w, r)) : f->left;
                return STATUS_OK;
            }
        }
        const int status = interp_cubic(position, &f->left, &f->right);
        input_window_view(&view_);
        return status;
    }

    // How many of the positions p, p + r, p + 2r, ... (each sum rounded as the converter
    // rounds it), up to `most`, have all four frames in the window and in a row in memory;
    // `shift` then places frame i at slot i + shift. Below 2^40 a rounded sum is off by less
    // than 2^-13, so 4,096 of them stay within half a frame of p + k r; the bounds keep a
    // margin of two frames. Gives 0 for positions below 1 or a ratio that is not positive.
    std::int64_t run_length(double p, double r, std::int64_t most, std::int64_t* shift) const {
        if (!(p >= 1.0 && p < 1099511627776.0 && r > 0.0 && most <= 4096)) return 0;
        const auto lo = static_cast<std::int64_t>(p) - 1;
        const std::int64_t end = in_a_row_end(lo, shift);
        // The last base, trunc(p + (n - 1) r + 2), plus 2 must stay below `end`.
        const double room = (static_cast<double>(end) - 5.0 - p) / r;
        if (!(room >= 1.0)) return 0;
        const std::int64_t n =
            room < static_cast<double>(most) ? static_cast<std::int64_t>(room) : most;
        const double last = p + static_cast<double>(n - 1) * r + 2.0;
        return static_cast<std::int64_t>(last) + 2 < end ? n : 0;
    }

    // How many of the frames index, index + 1, ..., up to `most`, lie in the window and in a
    // row in memory, with `shift` as above.
    std::int64_t frames_in_a_row(std::int64_t index, std::int64_t most, std::int64_t* shift) const {
        const std::int64_t end = in_a_row_end(index, shift);
        if (end <= index) return 0;
        return end - index < most ? end - index : most;
    }

    // interp_cubic at a position of a run that run_length accepted: no checks, no loads.
    PLOVA_INLINE void cubic_in_run(double position, std::int64_t shift, Frame* f) const {
        const auto base = static_cast<std::int64_t>(position);
        const double t = position - static_cast<double>(base);
        const std::uint8_t* p = view_.frames + (base - 1 + shift) * BYTES_PER_FRAME;
        if (t == 0.0) { // weights 0, 1, 0, 0: the frame itself, exactly; every other frame at -12
            decode_input_frame<BITS, CHANNELS>(p + BYTES_PER_FRAME, &f->left, &f->right);
            return;
        }
        cubic::ext w[4];
        cubic::weights_past_one(t, w);
        f->left = static_cast<std::int32_t>(cubic::sum_of(
            w, [p](int i) PLOVA_LAMBDA_INLINE { return sample<0>(p + i * BYTES_PER_FRAME); }));
        f->right =
            CHANNELS == 2
                ? static_cast<std::int32_t>(cubic::sum_of(
                      w, [p](int i)
                             PLOVA_LAMBDA_INLINE { return sample<1>(p + i * BYTES_PER_FRAME); }))
                : f->left;
    }

    PLOVA_INLINE void frame_in_run(std::int64_t index, std::int64_t shift, Frame* f) const {
        decode_input_frame<BITS, CHANNELS>(view_.frames + (index + shift) * BYTES_PER_FRAME,
                                           &f->left, &f->right);
    }

  private:
    static constexpr std::int64_t BYTES_PER_FRAME = BITS / 8 * CHANNELS;

    // For a held frame `index`: the first index past it that is not both held and in a row
    // in memory with it (the end of the window, or where the buffer wraps round), and the
    // shift from index to slot up to there. For an index not held: `index` itself.
    std::int64_t in_a_row_end(std::int64_t index, std::int64_t* shift) const {
        if (index < view_.first_index || index >= view_.end_index) return index;
        const std::int64_t wrap = view_.first_index + (view_.slot_count - view_.first_slot);
        if (index < wrap) {
            *shift = view_.first_slot - view_.first_index;
            return wrap < view_.end_index ? wrap : view_.end_index;
        }
        *shift = view_.first_slot - view_.first_index - view_.slot_count;
        return view_.end_index;
    }

    PLOVA_INLINE std::int64_t slot_of(std::int64_t index) const {
        const std::int64_t slot = view_.first_slot + (index - view_.first_index);
        return slot < view_.slot_count ? slot : slot - view_.slot_count;
    }

    // Sample `channel` of the frame at `p`, on the 16-bit scale. A 16-bit sample is read as it
    // lies in memory where that is its little-endian form, so that the x87 can load it itself.
    template <int channel> PLOVA_INLINE static auto sample(const std::uint8_t* p) {
        if constexpr (BITS == 16 && std::endian::native == std::endian::little) {
            std::int16_t v;
            std::memcpy(&v, p + 2 * channel, sizeof v);
            return v;
        } else {
            std::int32_t left, right;
            decode_input_frame<BITS, CHANNELS>(p, &left, &right);
            return channel == 0 ? left : right;
        }
    }

    PLOVA_INLINE void decode(std::int64_t slot, std::int32_t& left, std::int32_t& right) const {
        decode_input_frame<BITS, CHANNELS>(view_.frames + slot * BYTES_PER_FRAME, &left, &right);
    }

    InputWindowView view_{};
};

// Output frames on their way to the writer, handed over in batches.
class PendingFrames {
  public:
    // Adds the frame routed by the channel mode; modes outside 0..3 write nothing. Returns
    // the writer's status when the batch is full and goes out.
    PLOVA_INLINE int add(std::int32_t channel_mode, const Frame& shifted, const Frame& unshifted) {
        switch (channel_mode) {
        case CHANNEL_MODE_SHIFT_BOTH:
        case CHANNEL_MODE_SHIFT_BOTH_TOO:
            put(shifted.left, shifted.right);
            break;
        case CHANNEL_MODE_SHIFT_LEFT:
            put(shifted.left, unshifted.right);
            break;
        case CHANNEL_MODE_SHIFT_RIGHT:
            put(unshifted.left, shifted.right);
            break;
        default:
            return STATUS_OK;
        }
        return count_ == BATCH_FRAMES ? flush() : STATUS_OK;
    }

    int flush() {
        const std::int32_t n = count_;
        count_ = 0;
        return n > 0 ? write_output_frames(left_right_, n) : STATUS_OK;
    }

  private:
    static constexpr std::int32_t BATCH_FRAMES = 2048;

    void put(std::int32_t left, std::int32_t right) {
        left_right_[2 * count_] = left;
        left_right_[2 * count_ + 1] = right;
        ++count_;
    }

    std::int32_t left_right_[2 * BATCH_FRAMES];
    std::int32_t count_ = 0;
};

// Frames in one run without checks (see run_length).
constexpr std::int64_t RUN_FRAMES = 4096;

// What one run of the segment loop needs.
struct Run {
    double pitch_ratio;
    std::int64_t segment_frames;
    std::int64_t crossfade_frames;
    std::int64_t frame_count;
    std::int32_t channel_mode;
    const double* fade_table; // null: compute each weight
};

// The segment loop for one input format. Returns STATUS_OK, STATUS_WRITE_ERROR (the writer
// has then closed itself) or the status of a failed read.
template <std::int32_t BITS, std::int32_t CHANNELS>
[[gnu::always_inline]] inline int convert_frames(const Run& run) {
    WindowReader<BITS, CHANNELS> reader;
    PendingFrames pending;
    int status = STATUS_OK;
    std::int64_t out_index = 0;
    double older_pos = 0.0;
    double newer_pos = 0.0;
    Frame older, newer, shifted, unshifted;

    while (out_index < run.frame_count) {
        std::int64_t segment_offset = 0;
        while (segment_offset < run.crossfade_frames && out_index < run.frame_count) {
            // Runs of frames whose reads the window holds in a row go through a loop without
            // checks; the frames around a load or the buffer's end go one by one below.
            std::int64_t n = run.crossfade_frames - segment_offset;
            if (n > run.frame_count - out_index) n = run.frame_count - out_index;
            if (n > RUN_FRAMES) n = RUN_FRAMES;
            std::int64_t older_shift = 0, newer_shift = 0, out_shift = 0;
            n = reader.run_length(older_pos, run.pitch_ratio, n, &older_shift);
            n = reader.run_length(newer_pos, run.pitch_ratio, n, &newer_shift);
            n = reader.frames_in_a_row(out_index, n, &out_shift);
            if (n > 0) {
                for (const std::int64_t stop = segment_offset + n; segment_offset < stop;) {
                    reader.cubic_in_run(older_pos, older_shift, &older);
                    reader.cubic_in_run(newer_pos, newer_shift, &newer);
                    const double fade_weight =
                        run.fade_table != nullptr
                            ? run.fade_table[segment_offset]
                            : fade_weight_at(segment_offset, run.crossfade_frames);
                    shifted.left = blend(newer.left, older.left, fade_weight);
                    shifted.right =
                        CHANNELS == 2 ? blend(newer.right, older.right, fade_weight) : shifted.left;
                    reader.frame_in_run(out_index, out_shift, &unshifted);
                    if ((status = pending.add(run.channel_mode, shifted, unshifted)) != STATUS_OK)
                        break;
                    older_pos = static_cast<double>(older_pos + ext{run.pitch_ratio});
                    newer_pos = static_cast<double>(newer_pos + ext{run.pitch_ratio});
                    ++segment_offset;
                    ++out_index;
                }
                if (status != STATUS_OK) break;
                continue;
            }
            if ((status = reader.cubic_at(older_pos, &older)) != STATUS_OK) break;
            if ((status = reader.cubic_at(newer_pos, &newer)) != STATUS_OK) break;
            const double fade_weight = run.fade_table != nullptr
                                           ? run.fade_table[segment_offset]
                                           : fade_weight_at(segment_offset, run.crossfade_frames);
            shifted.left = blend(newer.left, older.left, fade_weight);
            shifted.right =
                CHANNELS == 2 ? blend(newer.right, older.right, fade_weight) : shifted.left;
            if ((status = reader.frame(out_index, &unshifted)) != STATUS_OK) break;
            if ((status = pending.add(run.channel_mode, shifted, unshifted)) != STATUS_OK) break;
            older_pos = static_cast<double>(older_pos + ext{run.pitch_ratio});
            newer_pos = static_cast<double>(newer_pos + ext{run.pitch_ratio});
            ++segment_offset;
            ++out_index;
        }
        if (status != STATUS_OK) break;
        for (; segment_offset < run.segment_frames && out_index < run.frame_count;
             ++segment_offset) {
            if ((status = reader.cubic_at(newer_pos, &shifted)) != STATUS_OK) break;
            if ((status = reader.frame(out_index, &unshifted)) != STATUS_OK) break;
            if ((status = pending.add(run.channel_mode, shifted, unshifted)) != STATUS_OK) break;
            newer_pos = static_cast<double>(newer_pos + ext{run.pitch_ratio});
            ++out_index;
        }
        if (status != STATUS_OK) break;
        older_pos = newer_pos;
        newer_pos = static_cast<double>(out_index);
    }

    if (status == STATUS_WRITE_ERROR) return status;
    // Frames made before a failed read still go out; a failed write among them came first.
    const int flushed = pending.flush();
    return flushed != STATUS_OK ? flushed : status;
}

int convert_any(std::int32_t bits_per_sample, std::int32_t channel_count, const Run& run) {
    if (bits_per_sample == 16)
        return channel_count == 2 ? convert_frames<16, 2>(run) : convert_frames<16, 1>(run);
    return channel_count == 2 ? convert_frames<8, 2>(run) : convert_frames<8, 1>(run);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same loops built for CPUs with SSE3, whose fisttp truncates an x87 value without the
// two switches of the x87 control word that a plain conversion needs; those switches stall
// the pipeline and cost more than the rest of the arithmetic. The results are the same.
[[gnu::target("sse3")]] int convert_sse3(std::int32_t bits_per_sample, std::int32_t channel_count,
                                         const Run& run) {
    if (bits_per_sample == 16)
        return channel_count == 2 ? convert_frames<16, 2>(run) : convert_frames<16, 1>(run);
    return channel_count == 2 ? convert_frames<8, 2>(run) : convert_frames<8, 1>(run);
}

int convert_frames(std::int32_t bits_per_sample, std::int32_t channel_count, const Run& run) {
    if (__builtin_cpu_supports("sse3")) return convert_sse3(bits_per_sample, channel_count, run);
    return convert_any(bits_per_sample, channel_count, run);
}
#else
int convert_frames(std::int32_t bits_per_sample, std::int32_t channel_count, const Run& run) {
    return convert_any(bits_per_sample, channel_count, run);
}
#endif

} // namespace

int shift_pitch(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode) {
    std::int32_t sample_rate = 0, bits_per_sample = 0, channel_count = 0;
    std::int64_t data_size = 0;
    int status =
        open_input_wav(input_path, &sample_rate, &bits_per_sample, &channel_count, &data_size);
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

    const Run run{pitch_ratio, segment_frames, crossfade_frames,
                  frame_count, channel_mode,   fade_table};
    status = convert_frames(bits_per_sample, channel_count, run);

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
