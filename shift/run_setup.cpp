#include "shift/run_setup.h"

#include <atomic>
#include <cstdlib>

#include "shift/fast_block.h"
#include "shift/reference.h"
#include "shift/shift_pitch.h"

namespace plova {

namespace {

// Crossfades of up to this many frames (1.48 s at 44.1 kHz) get their weights from a table
// filled once per run; longer ones compute each weight as they go.
constexpr std::int64_t FADE_TABLE_MAX = 65536;

std::int64_t frames_for_ms(std::int32_t ms, std::int32_t sample_rate) {
    return std::int64_t{ms} * sample_rate / 1000;
}

// Crossfade lengths whose weights stay tabled for the rest of the process once a conversion
// has made them. The correctly rounded cosine takes about a quarter of a microsecond a weight,
// more than a clip of a second takes to convert, so a batch of clips at a few sample rates
// would spend most of its time tabling the same weights again. The rest get a table of their
// run's own.
constexpr int FADE_CACHE_SLOTS = 8;

// The kept tables, filled from the first slot on. Each is published whole by one atomic store
// and never changed or freed afterwards; its element 0 holds its crossfade length, and its
// weights follow.
std::atomic<double*> fade_cache[FADE_CACHE_SLOTS];

} // namespace

void run_lengths(std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t sample_rate,
                 std::int64_t* segment_frames, std::int64_t* crossfade_frames) {
    *segment_frames = frames_for_ms(segment_ms, sample_rate);
    *crossfade_frames = frames_for_ms(crossfade_ms, sample_rate);
    if (*segment_frames <= 0) *segment_frames = 1;
    if (*crossfade_frames > *segment_frames) *crossfade_frames = *segment_frames;
}

std::int32_t channel_mode_for(std::int32_t channel_mode, std::int32_t channel_count) {
    return channel_count == 1 ? CHANNEL_MODE_SHIFT_BOTH : channel_mode;
}

// The same weights serve every segment, so they are computed once; the fast path reads whole
// vectors past the last weight, and those read 1.
FadeTable fade_table_for(std::int64_t crossfade_frames) {
    if (crossfade_frames <= 0 || crossfade_frames > FADE_TABLE_MAX) return {nullptr, nullptr};
    const auto length = static_cast<double>(crossfade_frames); // exact: at most FADE_TABLE_MAX
    for (std::atomic<double*>& slot : fade_cache) {
        const double* kept = slot.load(std::memory_order_acquire);
        if (kept == nullptr) break;
        if (kept[0] == length) return {kept + 1, nullptr};
    }
    const std::int64_t size = crossfade_frames + FAST_BLOCK_PAD;
    auto* table =
        static_cast<double*>(std::malloc(static_cast<std::size_t>(size + 1) * sizeof(double)));
    if (table == nullptr) return {nullptr, nullptr};
    table[0] = length;
    for (std::int64_t k = 0; k < size; ++k)
        table[k + 1] = k < crossfade_frames ? fade_weight_at(k, crossfade_frames) : 1.0;
    for (std::atomic<double*>& slot : fade_cache) {
        double* kept = nullptr;
        if (slot.compare_exchange_strong(kept, table, std::memory_order_acq_rel)) {
            return {table + 1, nullptr};
        }
        if (kept[0] == length) { // another run kept the same weights meanwhile
            std::free(table);
            return {kept + 1, nullptr};
        }
    }
    return {table + 1, table};
}

} // namespace plova
