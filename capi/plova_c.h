/* plova's C interface: the pitch shifter as a stream, for C programs and for any language's
 * foreign-function interface (Python's ctypes, Rust, Go, C#, Java's FFM, ...). A thin layer over
 * the C++ stream (<plova/shift/shift_stream.h>): the same converter, the same frames.
 *
 * The caller pushes interleaved 16-bit frames in chunks of any size and pulls the shifted
 * frames as they become ready. At a constant ratio the frames pulled, concatenated, are byte
 * for byte the plova command's output for the same frames and settings, however the input was
 * cut into chunks. Output frame n is ready once frame n + latency has been pushed, or once the
 * input has been finished.
 *
 * Every function returns a status code (PLOVA_STATUS_OK, 0, or a failure below) or a count;
 * none throws, none prints, and after plova_stream_create none allocates or calls the system,
 * so push and pull may run in an audio callback. One thread at a time uses a stream; streams
 * side by side share nothing. C89 and later; sizes are fixed-width integers throughout. */
#ifndef PLOVA_PLOVA_C_H
#define PLOVA_PLOVA_C_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define PLOVA_C_API __attribute__((visibility("default")))
#else
#define PLOVA_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface: raised when a declaration below changes incompatibly. */
#define PLOVA_C_API_VERSION 1

/* Status codes, the library's own (plova_status_message says each in words). */
#define PLOVA_STATUS_OK 0
#define PLOVA_STATUS_NO_MEMORY 7     /* the stream's state could not be allocated */
#define PLOVA_STATUS_BAD_SETTING 22  /* a setting or argument is out of range */
#define PLOVA_STATUS_STREAM_ENDED 32 /* the stream takes no more frames */
#define PLOVA_STATUS_BAD_FORMAT 58   /* a sample rate below 1, channels other than 1 or 2 */

/* Channel modes: which output channels carry the shifted signal (stereo; a mono stream
 * shifts its channel whatever the mode). 3 acts as 0; any other value makes no frames. */
#define PLOVA_CHANNEL_MODE_SHIFT_BOTH 0
#define PLOVA_CHANNEL_MODE_SHIFT_LEFT 1  /* right keeps the unshifted input */
#define PLOVA_CHANNEL_MODE_SHIFT_RIGHT 2 /* left keeps the unshifted input */

/* The plova command's segment and crossfade lengths in milliseconds: with these and both
 * channels shifted a stream gives the command's bytes. */
#define PLOVA_SEGMENT_MS 100
#define PLOVA_CROSSFADE_MS 100

/* The longest latency a stream may have, in frames (95 s at 44.1 kHz): a larger maximum
 * ratio is refused with PLOVA_STATUS_BAD_SETTING. With 100 ms segments and crossfades it
 * allows up to +106 semitones at 44.1 kHz, +93 at 96 kHz and +81 at 192 kHz. */
#define PLOVA_STREAM_MAX_LATENCY 4194304
/* A push of up to this many frames is taken whole once every ready frame has been pulled. */
#define PLOVA_STREAM_CHUNK_FRAMES 16384

/* One stream: opaque, made by plova_stream_create and freed by plova_stream_destroy. */
typedef struct plova_stream plova_stream;

/* PLOVA_C_API_VERSION of the library loaded (for a caller that loads it at run time). */
PLOVA_C_API int plova_c_api_version(void);

/* A short English text for a status code; "unknown status" for any other value. The text is
 * static: never freed, never changed. */
PLOVA_C_API const char* plova_status_message(int status);

/* The pitch ratio of a key shift in semitones, exactly as the plova command computes it:
 * 1.0 multiplied |semitones| times by the semitone factor (2.000000000000001 for 12). */
PLOVA_C_API double plova_pitch_ratio(int32_t semitones);

/* Makes a stream into *stream for `sample_rate` frames per second, `channels` (1 or 2)
 * interleaved 16-bit samples a frame, shifted by `pitch_ratio` (input frames per output frame:
 * plova_pitch_ratio(semitones) for a key), able to change later up to `max_pitch_ratio` (0:
 * pitch_ratio), which sets the latency; with segments of `segment_ms` and crossfades of
 * `crossfade_ms` and the channel mode given. Returns PLOVA_STATUS_OK; PLOVA_STATUS_BAD_FORMAT;
 * PLOVA_STATUS_BAD_SETTING (a ratio not finite and above 0, a maximum below the ratio, a
 * latency over PLOVA_STREAM_MAX_LATENCY, a null `stream`); or PLOVA_STATUS_NO_MEMORY. On a
 * failure *stream is set to NULL (where `stream` is not null) and nothing stays allocated. */
PLOVA_C_API int plova_stream_create(plova_stream** stream, int32_t sample_rate, int32_t channels,
                                    double pitch_ratio, double max_pitch_ratio, int32_t segment_ms,
                                    int32_t crossfade_ms, int32_t channel_mode);

/* Frees the stream; NULL does nothing. */
PLOVA_C_API void plova_stream_destroy(plova_stream* stream);

/* The latency in frames, fixed at create (0 for NULL): output frame n is ready once input
 * frame n + latency has been pushed. */
PLOVA_C_API int64_t plova_stream_latency(const plova_stream* stream);

/* Appends up to `count` frames at `frames` to the input, as many as there is room for now:
 * all of them when `count` is at most PLOVA_STREAM_CHUNK_FRAMES and every ready frame has
 * been pulled; fewer, even none, while ready frames wait to be pulled. *taken receives how
 * many it took; pull, then push the rest. Returns PLOVA_STATUS_OK;
 * PLOVA_STATUS_STREAM_ENDED after plova_stream_finish (or for NULL); PLOVA_STATUS_BAD_SETTING
 * for a negative count, null frames with a count above 0, or a null `taken`. On a failure
 * nothing is taken. */
PLOVA_C_API int plova_stream_push(plova_stream* stream, const int16_t* frames, int64_t count,
                                  int64_t* taken);

/* How many frames a pull with room enough would give now (0 for NULL). */
PLOVA_C_API int64_t plova_stream_frames_ready(const plova_stream* stream);

/* Makes the next ready frames, up to `capacity`, into `frames` (room for `capacity` frames)
 * and sets *made to how many. Returns PLOVA_STATUS_OK (NULL makes none), or
 * PLOVA_STATUS_BAD_SETTING for a negative capacity, null frames with a capacity above 0, or a
 * null `made`. */
PLOVA_C_API int plova_stream_pull(plova_stream* stream, int16_t* frames, int64_t capacity,
                                  int64_t* made);

/* Ends the input: from then on pull gives the rest of the output, reading silence past the
 * input's end as at a file's end, so that the output has as many frames as the input. Pushes
 * are refused from then on. Returns PLOVA_STATUS_OK, also when finished already or NULL. */
PLOVA_C_API int plova_stream_finish(plova_stream* stream);

/* Changes the key (or ratio) from the next segment start on: the first output frame not yet
 * pulled whose index is a multiple of the segment length. There the crossfade goes from the
 * old reading to the new one without a jump in position, so without a click; up to there the
 * output is the old ratio's. The latency stays. Returns PLOVA_STATUS_OK, or
 * PLOVA_STATUS_BAD_SETTING for a ratio not finite and above 0, above the stream's maximum, or
 * a NULL stream; then nothing changes. */
PLOVA_C_API int plova_stream_set_key(plova_stream* stream, int32_t semitones);
PLOVA_C_API int plova_stream_set_ratio(plova_stream* stream, double pitch_ratio);

#ifdef __cplusplus
}
#endif

#endif
