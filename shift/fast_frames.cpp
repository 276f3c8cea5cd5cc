// What keeps the fast path equal to the reference one: both read the same frames (the fast
// path decodes them from the window buffer, which holds exactly what read_input_frame
// returns), both truncate the same extended-precision values (the fast path only where its
// bound proves the truncation), and both advance the positions by the same additions.
// Invariants a change must respect:
//   - A block never makes the window load: it runs only where every frame it reads (four
//     around each position, and the frame at the output index) lies in the window as it stands,
//     so the reference's reads in the same order would have loaded nothing either. Any read
//     that loads goes through the reference path, and the window view is taken afresh for each
//     block, because a load makes the old view stale.
//   - Positions must be at least 1 in a block (its fraction is then exact in doubles) and
//     increase with the frame (a positive ratio).
//   - A block stays inside one part of one segment: the crossfade, or the plain part after it.
#include "shift/fast_frames.h"

#include <cstring>

#include "arith/extended.h"
#include "interp/cubic.h"
#include "platform/check.h"
#include "shift/fast_block.h"
#include "shift/positions.h"
#include "shift/reference.h"
#include "wav/input_view.h"
#include "wav/output_block.h"
#include "wav/wav_header.h"

namespace plova {

namespace {

constexpr std::int32_t BLOCK_SIZE = FAST_BLOCK_FRAMES + FAST_BLOCK_PAD;

// The most bytes that one encoded frame takes: 16-bit stereo.
constexpr std::int32_t MAX_FRAME_BYTES = 4;

// One block's arrays: positions (one past the last frame too), weights, values, and the
// encoded frames where the sink takes none in place.
struct BlockArrays {
    double newer[BLOCK_SIZE + 1];
    double older[BLOCK_SIZE + 1];
    double fade[BLOCK_SIZE];
    std::uint8_t encoded[MAX_FRAME_BYTES * FAST_BLOCK_FRAMES];
    std::int32_t older_values[2 * BLOCK_SIZE];
    std::int32_t newer_values[2 * BLOCK_SIZE];
    std::int32_t unsure_at[BLOCK_SIZE];
    std::int32_t unsure[BLOCK_SIZE];
};

// How many of positions[0 .. count) lie below `limit` (they increase).
std::int32_t count_below(const double* positions, std::int32_t count, double limit) {
    std::int32_t low = 0, high = count;
    while (low < high) {
        const std::int32_t mid = low + (high - low) / 2;
        if (positions[mid] < limit)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// The slot of a frame that the view holds.
std::int64_t slot_of(const InputWindowView& view, std::int64_t index) {
    const std::int64_t slot = view.first_slot + (index - view.first_index);
    return slot < view.slot_count ? slot : slot - view.slot_count;
}

// interp_cubic at `position` from the frames in the view, exactly: the reference arithmetic on
// the same four frames (the mirror bytes carry a run of four across the buffer's wrap).
Frame exact_cubic(const InputWindowView& view, double position) {
    const auto base = static_cast<std::int64_t>(position);
    const std::int64_t slot = slot_of(view, base - 1);
    std::int32_t l[4], r[4];
    for (int i = 0; i < 4; ++i)
        decode_view_frame(view, slot + i, &l[i], &r[i]);
    Ext left, right;
    cubic::sums(cubic::fraction(position, base), l, r, &left, &right);
    return {trunc_to_int32(left), trunc_to_int32(right)};
}

// The frames of the block from the cursor on, and their read positions: at most `room` and
// what is left of the part, of the stretch and of the window, and only frames whose reads lie
// below the window's end. Returns the count, 0 when the next frame cannot go on the fast path.
std::int32_t block_positions(const Run& run, bool crossfade, std::int64_t part_frames,
                             const Cursor& c, const InputWindowView& view, std::int64_t low,
                             std::int32_t room, BlockArrays* a) {
    // Every read must lie in [low, end): base - 1 >= low, base + 2 < end.
    const double first_ok = static_cast<double>(low + 1) > 1.0 ? static_cast<double>(low + 1) : 1.0;
    const double limit = static_cast<double>(view.end_index - 2);
    if (c.newer_pos < first_ok || (crossfade && c.older_pos < first_ok) || c.out_index < low ||
        c.out_index >= view.end_index)
        return 0;
    std::int64_t most = part_frames - c.segment_offset;
    if (most > c.end - c.out_index) most = c.end - c.out_index;
    if (most > view.end_index - c.out_index) most = view.end_index - c.out_index;
    if (most > FAST_BLOCK_FRAMES) most = FAST_BLOCK_FRAMES;
    if (most > room) most = room;
    auto n = static_cast<std::int32_t>(most);
    advance_positions(c.newer_pos, run.pitch_ratio, n, a->newer);
    n = count_below(a->newer, n, limit);
    if (crossfade) {
        advance_positions(c.older_pos, run.pitch_ratio, n, a->older);
        n = count_below(a->older, n, limit);
    }
    return n;
}

// Whether positions[0 .. n) hold the invariants of a block (checked where checks are on): each
// at least 1 and the extended addition of the ratio to the one before, so increasing, and the
// four frames around each lie in [low, end).
[[maybe_unused]] bool positions_hold(const double* positions, std::int32_t n, double ratio,
                                     std::int64_t low, std::int64_t end) {
    for (std::int32_t k = 0; k < n; ++k) {
        const auto base = static_cast<std::int64_t>(positions[k]);
        if (!(positions[k] >= 1.0) || base - 1 < low || base + 2 >= end) return false;
        if (k > 0 && positions[k] != next_position(positions[k - 1], ratio)) return false;
    }
    return true;
}

// Whether unsure_at[0 .. doubtful) lists frames of a block of n in increasing order.
[[maybe_unused]] bool listed_in_order(const std::int32_t* unsure_at, std::int32_t doubtful,
                                      std::int32_t n) {
    for (std::int32_t i = 0; i < doubtful; ++i)
        if (unsure_at[i] < (i > 0 ? unsure_at[i - 1] + 1 : 0) || unsure_at[i] >= n) return false;
    return true;
}

// The weights of the block's n frames and FAST_BLOCK_PAD more (which read 1): the run's
// table, padded past the crossfade's end, or computed into the arrays.
const double* block_weights(const Run& run, std::int64_t segment_offset, std::int32_t n,
                            BlockArrays* a) {
    if (run.fade_table != nullptr) return run.fade_table + segment_offset;
    for (std::int32_t k = 0; k < n + FAST_BLOCK_PAD; ++k)
        a->fade[k] = k < n ? fade_weight_at(segment_offset + k, run.crossfade_frames) : 1.0;
    return a->fade;
}

// Recomputes exactly the `doubtful` frames that the block marked unsure, and encodes each in
// its place.
void recompute_unsure(const Run& run, const InputWindowView& view, bool crossfade,
                      std::int32_t doubtful, const double* weights, BlockArrays* a,
                      std::uint8_t* encoded) {
    const std::int32_t frame_bytes = bytes_per_frame(run.bits_per_sample, run.channel_count);
    for (std::int32_t i = 0; i < doubtful; ++i) {
        const std::int32_t k = a->unsure_at[i];
        Frame v;
        if (!crossfade) {
            v = exact_cubic(view, a->newer[k]);
        } else {
            // The reads that the bound vouched for are kept; the others are read again.
            Frame o{a->older_values[2 * k], a->older_values[2 * k + 1]};
            Frame w{a->newer_values[2 * k], a->newer_values[2 * k + 1]};
            if ((a->unsure[i] & UNSURE_OLDER) != 0) o = exact_cubic(view, a->older[k]);
            if ((a->unsure[i] & UNSURE_NEWER) != 0) w = exact_cubic(view, a->newer[k]);
            v = {blend(w.left, o.left, weights[k]), blend(w.right, o.right, weights[k])};
        }
        const std::int32_t pair[2] = {v.left, v.right};
        encode_output_frames(run.bits_per_sample, run.channel_count, pair, 1,
                             encoded + k * frame_bytes);
    }
}

// Puts the unshifted input into the channel that the routing keeps, frame by frame: a stereo
// frame's channels are encoded apart, so that channel's bytes are the input's own, encoded.
void route_block(const Run& run, const InputWindowView& view, Routing routing,
                 std::int64_t out_index, std::int32_t n, std::uint8_t* encoded) {
    const std::int32_t frame_bytes = bytes_per_frame(run.bits_per_sample, run.channel_count);
    const std::int32_t sample_bytes = run.bits_per_sample / 8;
    const std::int32_t at = routing.unshifted_channel * sample_bytes;
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t pair[2];
        std::uint8_t input[MAX_FRAME_BYTES];
        decode_view_frame(view, slot_of(view, out_index + k), &pair[0], &pair[1]);
        encode_output_frames(run.bits_per_sample, run.channel_count, pair, 1, input);
        std::memcpy(encoded + k * frame_bytes + at, input + at, sample_bytes);
    }
}

} // namespace

std::int64_t fast_frames(const Run& run, bool crossfade, std::int64_t part_frames, Cursor* c,
                         FrameSink* sink, ConvertStats* stats, int* status) {
    const Routing routing = routing_for(run.channel_mode);
    // A mono frame stores the mean of its channels: routing one of them is the reference's.
    if (!is_fast_ratio(run.pitch_ratio) ||
        (run.channel_count != 2 && routing.unshifted_channel != NO_CHANNEL))
        return 0;
    InputWindowView view;
    input_window_view(run.input, &view);
    const std::int64_t low = view.first_index > 0 ? view.first_index : 0;
    BlockArrays a;
    // Frames are encoded straight into the sink where it takes them in place.
    std::int32_t room = FAST_BLOCK_FRAMES;
    std::uint8_t* in_place = routing.writes ? sink->place(&room) : nullptr;
    std::uint8_t* encoded = in_place != nullptr ? in_place : a.encoded;
    if (in_place == nullptr) room = FAST_BLOCK_FRAMES;
    const std::int32_t n = block_positions(run, crossfade, part_frames, *c, view, low, room, &a);
    if (n == 0) return 0;
    // The invariants at the top of this file: within the sink's room, one part of one segment
    // and the window as it stands, the positions those of the reference's additions.
    PLOVA_CHECK(n <= room && c->segment_offset + n <= part_frames && c->out_index + n <= c->end);
    PLOVA_CHECK(c->out_index >= low && c->out_index + n <= view.end_index);
    PLOVA_CHECK(positions_hold(a.newer, n, run.pitch_ratio, low, view.end_index));
    PLOVA_CHECK(!crossfade || positions_hold(a.older, n, run.pitch_ratio, low, view.end_index));
    const double next_newer = a.newer[n];
    const double next_older = crossfade ? a.older[n] : 0.0;
    // Whole vectors past the last frame read real frames and are then ignored.
    for (std::int32_t k = n; k < n + FAST_BLOCK_PAD; ++k) {
        a.newer[k] = a.newer[n - 1];
        a.older[k] = crossfade ? a.older[n - 1] : 0.0;
    }
    const double* weights = crossfade ? block_weights(run, c->segment_offset, n, &a) : nullptr;

    const FastBlock block{
        view.frames,
        static_cast<std::int32_t>(slot_of(view, low) - 1),
        static_cast<std::int32_t>(view.slot_count),
        static_cast<std::int32_t>(view.slot_count +
                                  WINDOW_MIRROR_BYTES /
                                      bytes_per_frame(view.bits_per_sample, view.channel_count)),
        false,
        static_cast<double>(low),
        run.pitch_ratio,
        a.older,
        a.newer,
        weights,
        n,
        encoded,
        a.older_values,
        a.newer_values,
        a.unsure_at,
        a.unsure};
    const std::int32_t doubtful =
        compute_fast_block(run.bits_per_sample, run.channel_count, crossfade, block);
    PLOVA_CHECK(doubtful >= 0 && doubtful <= n && listed_in_order(a.unsure_at, doubtful, n));
    if (doubtful > 0) recompute_unsure(run, view, crossfade, doubtful, weights, &a, encoded);
    if (routing.unshifted_channel != NO_CHANNEL)
        route_block(run, view, routing, c->out_index, n, encoded);
    *status = !routing.writes       ? STATUS_OK
              : in_place != nullptr ? sink->commit(n)
                                    : sink->add_encoded(encoded, n);

    c->newer_pos = next_newer;
    if (crossfade) c->older_pos = next_older;
    c->segment_offset += n;
    c->out_index += n;
    if (stats != nullptr) {
        stats->fast_frames += n - doubtful;
        stats->recomputed_frames += doubtful;
    }
    return n;
}

} // namespace plova
