// A conversion from start to end: the input opened, the output refused when it is the input,
// the crossfade weights tabled, the frames made on one thread or several, and everything
// closed again whatever happens.
#include "shift/convert.h"

#include <cstdlib>

#include "platform/platform.h"
#include "shift/fast_block.h"
#include "shift/frame_sink.h"
#include "shift/reference.h"
#include "shift/run.h"
#include "shift/segments.h"
#include "shift/worker_pool.h"
#include "wav/output_block.h"
#include "wav/wav_header.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace plova {

namespace {

// Crossfades of up to this many frames (1.48 s at 44.1 kHz) get their weights from a table
// filled once per run; longer ones compute each weight as they go.
constexpr std::int64_t FADE_TABLE_MAX = 65536;

std::int64_t frames_for_ms(std::int32_t ms, std::int32_t sample_rate) {
    return std::int64_t{ms} * sample_rate / 1000;
}

// The same weights serve every segment, so they are computed once; the fast path reads whole
// vectors past the last weight, and those read 1. Null for a crossfade too long to table or
// when there is no memory for it: the weights are then computed frame by frame, with the same
// result.
double* make_fade_table(std::int64_t crossfade_frames) {
    if (crossfade_frames <= 0 || crossfade_frames > FADE_TABLE_MAX) return nullptr;
    const std::int64_t size = crossfade_frames + FAST_BLOCK_PAD;
    auto* table =
        static_cast<double*>(std::malloc(static_cast<std::size_t>(size) * sizeof(double)));
    for (std::int64_t k = 0; table != nullptr && k < size; ++k)
        table[k] = k < crossfade_frames ? fade_weight_at(k, crossfade_frames) : 1.0;
    return table;
}

// Makes every frame of the run into `output`, opened here after the workers (if any) have
// started: emptying a long existing output can take a while, and they fill their buffers
// meanwhile; nothing is stored before the open. `*opened` receives the open's status; the
// result is the conversion's, STATUS_OK when the open failed.
int make_frames(const Run& run, const ConvertOptions& options, const char* input_path,
                const char* output_path, std::int32_t sample_rate, std::int64_t data_size,
                OutputWriter* output, int* opened) {
    const std::int32_t threads = threads_for(run, options.threads, run.input->frames_per_half);
    WorkerPool* pool = threads > 1 ? start_pool(run, threads, input_path) : nullptr;
    *opened = open_output_wav_with_stop(output, output_path, sample_rate, run.bits_per_sample,
                                        run.channel_count, data_size, options.stop);
    int status = STATUS_OK;
    if (*opened == STATUS_OK && pool != nullptr) {
        status = store_chunks(pool, output);
    } else if (*opened == STATUS_OK) {
        FrameSink sink(output);
        Cursor cursor;
        cursor.end = run.frame_count;
        status = convert_segments(run, &cursor, &sink, options.stats);
    }
    if (pool != nullptr) {
        end_pool(pool, options.stats);
    } else if (options.stats != nullptr) {
        options.stats->threads = 1;
    }
    return status;
}

int convert_files(const char* input_path, const char* output_path, double pitch_ratio,
                  std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                  const ConvertOptions& options) {
    const platform::ExtendedPrecisionScope precision;
    InputWindow input;
    std::int32_t sample_rate = 0, bits_per_sample = 0, channel_count = 0;
    std::int64_t data_size = 0;
    int status = open_input_wav(&input, input_path, &sample_rate, &bits_per_sample, &channel_count,
                                &data_size);
    if (status != STATUS_OK) return status;
    if (channel_count == 1) channel_mode = CHANNEL_MODE_SHIFT_BOTH;

    // Opening the output empties it: refuse when it is the very file being read.
    if (input_wav_is_file(&input, output_path)) {
        close_input_wav(&input);
        return STATUS_FILE_ERROR;
    }

    std::int64_t segment_frames = frames_for_ms(segment_ms, sample_rate);
    std::int64_t crossfade_frames = frames_for_ms(crossfade_ms, sample_rate);
    if (segment_frames <= 0) segment_frames = 1;
    if (crossfade_frames > segment_frames) crossfade_frames = segment_frames;
    double* fade_table = make_fade_table(crossfade_frames);
    const Run run{&input,
                  pitch_ratio,
                  segment_frames,
                  crossfade_frames,
                  data_size / bytes_per_frame(bits_per_sample, channel_count),
                  channel_mode,
                  bits_per_sample,
                  channel_count,
                  fade_table,
                  !options.reference_only,
                  options.stop};
    OutputWriter output;
    int opened = STATUS_OK;
    status = make_frames(run, options, input_path, output_path, sample_rate, data_size, &output,
                         &opened);
    std::free(fade_table);
    // A failed open leaves nothing open, and after a short write the writer has finished and
    // closed the output itself.
    if (opened != STATUS_OK || status == STATUS_WRITE_ERROR) {
        close_input_wav(&input);
        return opened != STATUS_OK ? opened : status;
    }
    const int finished = finish_output_wav(&output);
    close_input_wav(&input);
    // A short final flush or header rewrite leaves a damaged output: report it.
    return status != STATUS_OK ? status : finished;
}

} // namespace

int convert_wav(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                const ConvertOptions& options) {
    const int status = convert_files(input_path, output_path, pitch_ratio, segment_ms, crossfade_ms,
                                     channel_mode, options);
    // A stop request interrupts whatever call waits for it (an open waiting for a FIFO's
    // reader, a write into a full pipe), and that call fails: the run ended as it was asked.
    const bool stopped = options.stop != nullptr && options.stop->load() != 0;
    return status != STATUS_OK && stopped ? STATUS_STOPPED : status;
}

int shift_pitch(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode) {
    return convert_wav(input_path, output_path, pitch_ratio, segment_ms, crossfade_ms, channel_mode,
                       ConvertOptions{});
}

int shift_pitch_threads(const char* input_path, const char* output_path, double pitch_ratio,
                        std::int32_t segment_ms, std::int32_t crossfade_ms,
                        std::int32_t channel_mode, std::int32_t threads) {
    ConvertOptions options;
    options.threads = threads;
    return convert_wav(input_path, output_path, pitch_ratio, segment_ms, crossfade_ms, channel_mode,
                       options);
}

} // namespace plova
