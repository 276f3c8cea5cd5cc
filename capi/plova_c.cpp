// The C interface over the installed C++ stream: a handle that owns one ShiftStream, and each
// function one call into it. Nothing here throws (the library is built without exceptions and
// the handle is allocated with nothrow new).
#include "capi/plova_c.h"

#include <cstdint>
#include <new>

#include "plova.h"

// The C header spells the library's values out; they must stay the library's.
static_assert(PLOVA_STATUS_OK == plova::STATUS_OK);
static_assert(PLOVA_STATUS_NO_MEMORY == plova::STATUS_NO_MEMORY);
static_assert(PLOVA_STATUS_BAD_SETTING == plova::STATUS_BAD_SETTING);
static_assert(PLOVA_STATUS_STREAM_ENDED == plova::STATUS_STREAM_ENDED);
static_assert(PLOVA_STATUS_BAD_FORMAT == plova::STATUS_BAD_FORMAT);
static_assert(PLOVA_CHANNEL_MODE_SHIFT_BOTH == plova::CHANNEL_MODE_SHIFT_BOTH);
static_assert(PLOVA_CHANNEL_MODE_SHIFT_LEFT == plova::CHANNEL_MODE_SHIFT_LEFT);
static_assert(PLOVA_CHANNEL_MODE_SHIFT_RIGHT == plova::CHANNEL_MODE_SHIFT_RIGHT);
static_assert(PLOVA_SEGMENT_MS == plova::SEGMENT_MS);
static_assert(PLOVA_CROSSFADE_MS == plova::CROSSFADE_MS);
static_assert(PLOVA_STREAM_MAX_LATENCY == plova::SHIFT_STREAM_MAX_LATENCY);
static_assert(PLOVA_STREAM_CHUNK_FRAMES == plova::SHIFT_STREAM_CHUNK_FRAMES);

// The opaque type the C header declares: a C caller holds only a pointer to it, and the handle
// owns the one ShiftStream inside, which plova_stream_destroy closes before freeing the handle.
struct plova_stream {
    plova::ShiftStream stream;
};

// A null handle acts as the C++ interface's closed stream: ended and empty.
extern "C" {

// This is the constant this library was built with, so a caller that loads the library at run time
// can compare it with the value in its own header.
int plova_c_api_version(void) {
    return PLOVA_C_API_VERSION;
}

const char* plova_status_message(int status) {
    return plova::status_message(status);
}

double plova_pitch_ratio(std::int32_t semitones) {
    return plova::pitch_ratio_for(semitones);
}

int plova_stream_create(plova_stream** stream, std::int32_t sample_rate, std::int32_t channels,
                        double pitch_ratio, double max_pitch_ratio, std::int32_t segment_ms,
                        std::int32_t crossfade_ms, std::int32_t channel_mode) {
    // A null `stream` has nowhere to receive a handle, so it is refused before anything is
    // allocated.
    if (stream == nullptr) return plova::STATUS_BAD_SETTING;
    *stream = nullptr;
    // nothrow new yields null instead of throwing, which keeps every failure a status code.
    auto* handle = new (std::nothrow) plova_stream;
    if (handle == nullptr) return plova::STATUS_NO_MEMORY;
    plova::ShiftStreamSettings settings;
    settings.sample_rate = sample_rate;
    settings.channel_count = channels;
    settings.pitch_ratio = pitch_ratio;
    settings.max_pitch_ratio = max_pitch_ratio;
    settings.segment_ms = segment_ms;
    settings.crossfade_ms = crossfade_ms;
    settings.channel_mode = channel_mode;
    // open_shift_stream checks the settings, and its status is passed on unchanged; on a failure
    // the handle is deleted, so *stream stays null and nothing leaks.
    const int status = plova::open_shift_stream(&handle->stream, settings);
    if (status != plova::STATUS_OK) {
        delete handle;
        return status;
    }
    *stream = handle;
    return plova::STATUS_OK;
}

void plova_stream_destroy(plova_stream* stream) {
    if (stream == nullptr) return;
    // The stream's own state is released before the handle that holds it is deleted.
    plova::close_shift_stream(&stream->stream);
    delete stream;
}

std::int64_t plova_stream_latency(const plova_stream* stream) {
    return stream != nullptr ? plova::stream_latency(&stream->stream) : 0;
}

int plova_stream_push(plova_stream* stream, const std::int16_t* frames, std::int64_t count,
                      std::int64_t* taken) {
    // `taken` is checked before the stream, so a null `taken` is a bad setting even when the
    // stream is null.
    if (taken == nullptr) return plova::STATUS_BAD_SETTING;
    if (stream == nullptr) return plova::STATUS_STREAM_ENDED;
    return plova::push_stream_frames(&stream->stream, frames, count, taken);
}

std::int64_t plova_stream_frames_ready(const plova_stream* stream) {
    return stream != nullptr ? plova::stream_frames_ready(&stream->stream) : 0;
}

int plova_stream_pull(plova_stream* stream, std::int16_t* frames, std::int64_t capacity,
                      std::int64_t* made) {
    if (made == nullptr) return plova::STATUS_BAD_SETTING;
    // A null stream pulls like a closed, empty stream: none made and STATUS_OK, with *made still
    // written.
    if (stream == nullptr) {
        *made = 0;
        return plova::STATUS_OK;
    }
    return plova::pull_stream_frames(&stream->stream, frames, capacity, made);
}

int plova_stream_finish(plova_stream* stream) {
    // Finishing a null stream counts as already finished.
    if (stream == nullptr) return plova::STATUS_OK;
    return plova::finish_shift_stream(&stream->stream);
}

int plova_stream_set_key(plova_stream* stream, std::int32_t semitones) {
    // Unlike push, pull and finish, a key change cannot be applied to a null stream, so it is
    // refused as a bad setting.
    if (stream == nullptr) return plova::STATUS_BAD_SETTING;
    return plova::set_stream_key(&stream->stream, semitones);
}

int plova_stream_set_ratio(plova_stream* stream, double pitch_ratio) {
    if (stream == nullptr) return plova::STATUS_BAD_SETTING;
    return plova::set_stream_ratio(&stream->stream, pitch_ratio);
}

} // extern "C"
