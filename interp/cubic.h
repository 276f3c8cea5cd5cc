// The arithmetic of cubic convolution, inline, shared by interp_cubic and the converter's
// own fast path so that both give the same bits. Everything runs in x87 extended precision
// (64-bit significand); a value is rounded to double only where it is stored.
#pragma once

#include <cstdint>

namespace plova::cubic {

using ext = long double;

// The kernel with parameter -1 at x: 1 - 2u^2 + u^3 below 1, 4 - 8u + 5u^2 - u^3 below 2,
// else 0, where u = |x|.
inline ext kernel(double x) {
    const ext u = x >= 0.0 ? ext{x} : -ext{x};
    if (u < 1.0L) return (1.0L - (2.0L * u) * u) + (u * u) * u;
    if (u < 2.0L) return ((4.0L - 8.0L * u) + (5.0L * u) * u) - (u * u) * u;
    return 0.0L;
}

// The fraction of a position past its frame index `base` (the position truncated).
inline double fraction(double position, std::int64_t base) {
    return static_cast<double>(ext{position} - static_cast<ext>(base));
}

// The weights of the frames base-1 .. base+2 for the fraction t; the kernel arguments are
// stored as doubles.
inline void weights(double t, ext* w) {
    for (int i = 0; i < 4; ++i)
        w[i] = kernel(static_cast<double>(ext(i - 1) - t));
}

// The weighted sum of four frame values: the first three terms rounded to double as they are
// summed, the fourth added in extended precision and handed back unrounded.
inline ext sum(const ext* w, const std::int32_t* v) {
    auto s = static_cast<double>(w[0] * v[0]);
    s = static_cast<double>(s + w[1] * v[1]);
    s = static_cast<double>(s + w[2] * v[2]);
    return s + w[3] * v[3];
}

} // namespace plova::cubic
