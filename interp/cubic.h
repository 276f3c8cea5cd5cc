// The arithmetic of cubic convolution, inline, shared by interp_cubic and the converter's
// own fast path so that both give the same bits. Everything runs in x87 extended precision
// (64-bit significand); a value is rounded to double only where it is stored.
#pragma once

#include <cstdint>

// Everything here is forced inline: the converter's loops are built a second time for SSE3
// and only inline code follows them there.
#define PLOVA_INLINE [[gnu::always_inline]] inline
#define PLOVA_LAMBDA_INLINE __attribute__((always_inline))

namespace plova::cubic {

using ext = long double;

// The two pieces of the kernel at a magnitude u: the inner one for u below 1, the outer one
// for u from 1 to below 2.
PLOVA_INLINE ext inner_piece(ext u) {
    return (1.0L - (2.0L * u) * u) + (u * u) * u;
}
PLOVA_INLINE ext outer_piece(ext u) {
    return ((4.0L - 8.0L * u) + (5.0L * u) * u) - (u * u) * u;
}

// The kernel with parameter -1 at x: 1 - 2u^2 + u^3 below 1, 4 - 8u + 5u^2 - u^3 below 2,
// else 0, where u = |x|.
PLOVA_INLINE ext kernel(double x) {
    const ext u = x >= 0.0 ? ext{x} : -ext{x};
    if (u < 1.0L) return inner_piece(u);
    if (u < 2.0L) return outer_piece(u);
    return 0.0L;
}

// The fraction of a position past its frame index `base` (the position truncated).
PLOVA_INLINE double fraction(double position, std::int64_t base) {
    return static_cast<double>(ext{position} - static_cast<ext>(base));
}

// The weights of the frames base-1 .. base+2 for the fraction t; the kernel arguments are
// stored as doubles.
PLOVA_INLINE void weights(double t, ext* w) {
    for (int i = 0; i < 4; ++i)
        w[i] = kernel(static_cast<double>(ext(i - 1) - t));
}

// The same weights for a fraction t above 0 of a position of 1 or more. The position's unit in
// the last place is then at least 2^-52, so t and the kernel arguments -1-t, -t, 1-t, 2-t are
// exact in doubles, and their magnitudes 1+t, t, 1-t, 2-t fall in the outer, inner, inner and
// outer piece: no rounding of the arguments and no choice of piece is left to do.
PLOVA_INLINE void weights_past_one(double t, ext* w) {
    w[0] = outer_piece(ext{1.0 + t});
    w[1] = inner_piece(ext{t});
    w[2] = inner_piece(ext{1.0 - t});
    w[3] = outer_piece(ext{2.0 - t});
}

// The weighted sum of four frame values value(0) .. value(3): the first three terms rounded to
// double as they are summed, the fourth added in extended precision and handed back unrounded.
template <class Values> PLOVA_INLINE ext sum_of(const ext* w, Values value) {
    auto s = static_cast<double>(w[0] * value(0));
    s = static_cast<double>(s + w[1] * value(1));
    s = static_cast<double>(s + w[2] * value(2));
    return s + w[3] * value(3);
}

PLOVA_INLINE ext sum(const ext* w, const std::int32_t* v) {
    return sum_of(w, [v](int i) PLOVA_LAMBDA_INLINE { return v[i]; });
}

} // namespace plova::cubic
