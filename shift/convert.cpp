// A conversion from start to end: the input opened (a file or frames in memory), the output
// refused when it is the input file, the crossfade weights tabled, the output opened (a file
// or memory), the frames made on one thread or several, and everything closed again whatever
// happens. Files and memory differ only in the opening: the window and the writer read and
// store both alike, so every path below serves both.
#include "shift/convert.h"

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"
#include "shift/frame_sink.h"
#include "shift/run.h"
#include "shift/run_setup.h"
#include "shift/segments.h"
#include "shift/worker_pool.h"
#include "wav/output_block.h"
#include "wav/wav_header.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace plova {

namespace {

// Opens the window on the input: a file, or frames in memory.
int open_input(InputWindow* input, const ConvertInput& from) {
    if (from.path == nullptr)
        return open_input_memory(input, from.samples, from.frame_count, from.sample_rate,
                                 from.bits_per_sample, from.channel_count);
    std::int32_t sample_rate = 0, bits_per_sample = 0, channel_count = 0; // the window keeps them
    std::int64_t data_size = 0;
    return open_input_wav(input, from.path, &sample_rate, &bits_per_sample, &channel_count,
                          &data_size);
}

// Makes every frame of the run into `output`, opened here on `to` after the workers (if any)
// have started: emptying a long existing output file can take a while, and they fill their
// buffers meanwhile; nothing is stored before the open. `*opened` receives the open's status;
// the result is the conversion's, STATUS_OK when the open failed.
int make_frames(const Run& run, const ConvertOptions& options, const char* input_path,
                const ConvertOutput& to, OutputWriter* output, int* opened) {
    const std::int32_t threads = threads_for(run, options.threads, run.input->frames_per_half);
    WorkerPool* pool = threads > 1 ? start_pool(run, threads, input_path) : nullptr;
    const InputWindow& in = *run.input;
    *opened = to.path != nullptr
                  ? open_output_wav_with_stop(output, to.path, in.sample_rate, run.bits_per_sample,
                                              run.channel_count, in.data_size, options.stop,
                                              options.stop_by_signal ? platform::StopBy::SIGNAL
                                                                     : platform::StopBy::CALLER)
                  : open_output_memory(output, to.samples, run.frame_count, in.sample_rate,
                                       run.bits_per_sample, run.channel_count);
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
        options.stats->working_threads = 1;
    }
    return status;
}

// The conversion as it runs, before a stop request's failures are named for what they are; in
// extended precision (convert calls it through with_extended_precision).
int convert_once(const ConvertInput& from, const ConvertOutput& to, double pitch_ratio,
                 std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                 const ConvertOptions& options) {
    InputWindow input;
    int status = open_input(&input, from);
    if (status != STATUS_OK) return status;
    const std::int32_t sample_rate = input.sample_rate;
    const std::int32_t bits_per_sample = input.bits_per_sample;
    const std::int32_t channel_count = input.channel_count;

    // Opening an output file empties it: refuse when it is the very file being read.
    if (to.path != nullptr && input_wav_is_file(&input, to.path)) {
        close_input_wav(&input);
        return STATUS_FILE_ERROR;
    }

    std::int64_t segment_frames = 0, crossfade_frames = 0;
    run_lengths(segment_ms, crossfade_ms, sample_rate, &segment_frames, &crossfade_frames);
    const FadeTable fade_table = fade_table_for(crossfade_frames);
    const Run run{&input,
                  pitch_ratio,
                  segment_frames,
                  crossfade_frames,
                  input.data_size / bytes_per_frame(bits_per_sample, channel_count),
                  channel_mode_for(channel_mode, channel_count),
                  bits_per_sample,
                  channel_count,
                  fade_table.weights,
                  !options.reference_only,
                  options.stop};
    OutputWriter output;
    int opened = STATUS_OK;
    status = make_frames(run, options, from.path, to, &output, &opened);
    std::free(fade_table.owned);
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

int convert(const ConvertInput& from, const ConvertOutput& to, double pitch_ratio,
            std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
            const ConvertOptions& options) {
    const int status = platform::with_extended_precision(
        convert_once, from, to, pitch_ratio, segment_ms, crossfade_ms, channel_mode, options);
    // A stop request interrupts whatever call waits for it (an open waiting for a FIFO's
    // reader, a write into a full pipe), and that call fails: the run ended as it was asked.
    const bool stopped = options.stop != nullptr && options.stop->load() != 0;
    return status != STATUS_OK && stopped ? STATUS_STOPPED : status;
}

int convert_wav(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                const ConvertOptions& options) {
    ConvertInput from;
    from.path = input_path;
    ConvertOutput to;
    to.path = output_path;
    return convert(from, to, pitch_ratio, segment_ms, crossfade_ms, channel_mode, options);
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

int shift_pitch_file(const char* input_path, const char* output_path, double pitch_ratio,
                     std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                     const ShiftControl& control) {
    ConvertOptions options;
    options.threads = control.threads;
    options.stop = control.stop;
    return convert_wav(input_path, output_path, pitch_ratio, segment_ms, crossfade_ms, channel_mode,
                       options);
}

int shift_pitch_memory(const std::uint8_t* input, std::uint8_t* output, std::int64_t frame_count,
                       std::int32_t sample_rate, std::int32_t bits_per_sample,
                       std::int32_t channel_count, double pitch_ratio, std::int32_t segment_ms,
                       std::int32_t crossfade_ms, std::int32_t channel_mode,
                       const ShiftControl& control) {
    const ConvertInput from{nullptr,     input,           frame_count,
                            sample_rate, bits_per_sample, channel_count};
    const ConvertOutput to{nullptr, output};
    ConvertOptions options;
    options.threads = control.threads;
    options.stop = control.stop;
    return convert(from, to, pitch_ratio, segment_ms, crossfade_ms, channel_mode, options);
}

} // namespace plova
