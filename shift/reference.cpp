#include "shift/reference.h"

#include "arith/extended.h"
#include "arith/trig.h"
#include "interp/cubic.h"
#include "wav/wav_input.h"

namespace plova {

double fade_weight_at(std::int64_t segment_offset, std::int64_t crossfade_frames) {
    const auto angle = static_cast<double>(Ext(segment_offset) * Ext(PI) / Ext(crossfade_frames));
    return static_cast<double>((Ext(cos_correctly_rounded(angle)) + Ext(1.0)) * Ext(0.5));
}

double fade_weight(const Run& run, std::int64_t segment_offset) {
    return run.fade_table != nullptr ? run.fade_table[segment_offset]
                                     : fade_weight_at(segment_offset, run.crossfade_frames);
}

std::int32_t blend(std::int32_t newer, std::int32_t older, double fade_weight) {
    return trunc_to_int32(Ext(newer) * (Ext(1.0) - Ext(fade_weight)) +
                          Ext(older) * Ext(fade_weight));
}

double next_position(double position, double pitch_ratio) {
    return static_cast<double>(Ext(position) + Ext(pitch_ratio));
}

int reference_frame(const Run& run, bool crossfade, Cursor* c, FrameSink* sink) {
    Frame shifted, unshifted;
    int status;
    if (crossfade) {
        Frame older, newer;
        if ((status = cubic::read_value(run.input, c->older_pos, &older.left, &older.right)) !=
                STATUS_OK ||
            (status = cubic::read_value(run.input, c->newer_pos, &newer.left, &newer.right)) !=
                STATUS_OK)
            return status;
        const double w = fade_weight(run, c->segment_offset);
        shifted = {blend(newer.left, older.left, w), blend(newer.right, older.right, w)};
    } else if ((status = cubic::read_value(run.input, c->newer_pos, &shifted.left,
                                           &shifted.right)) != STATUS_OK) {
        return status;
    }
    // The frame at the output index is read in every mode: the read moves the window on.
    if ((status = read_input_frame(run.input, c->out_index, &unshifted.left, &unshifted.right)) !=
        STATUS_OK)
        return status;
    const Routing routing = routing_for(run.channel_mode);
    if (routing.writes) {
        const Frame out = routed(routing, shifted, unshifted);
        if ((status = sink->add(out.left, out.right)) != STATUS_OK) return status;
    }
    if (crossfade) c->older_pos = next_position(c->older_pos, run.pitch_ratio);
    c->newer_pos = next_position(c->newer_pos, run.pitch_ratio);
    c->segment_offset += 1;
    c->out_index += 1;
    return STATUS_OK;
}

} // namespace plova
