#include "interp/interp.h"

#include <cmath>

#include "interp/cubic.h"
#include "wav/wav_input.h"

namespace plova {

namespace {

// All arithmetic here runs in x87 extended precision (64-bit significand); a value is rounded
// to double only where it is stored, which keeps the results bit for bit reproducible.
using ext = long double;

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
// Positions from -2^63 (exclusive) up to 2^63 have a frame index, and so do their neighbours:
// the doubles next to +-2^63 lie 1,024 apart.
constexpr double INDEX_LIMIT = 9223372036854775808.0;

bool has_frame_index(double position) {
    return std::isfinite(position) && position > -INDEX_LIMIT && position < INDEX_LIMIT;
}

ext cubic_weight(double x) {
    return cubic::kernel(x);
}

ext sinc_weight(double x) {
    if (x == 0.0) return 1.0L;
    auto b = static_cast<double>(ext{PI} * x);
    if (std::fabs(b) < 4096 * TWO_PI) {
        // Whole turns off, one at a time, each step stored as a double.
        while (b >= TWO_PI)
            b = static_cast<double>(ext{b} - TWO_PI);
        while (b <= -TWO_PI)
            b = static_cast<double>(ext{b} + TWO_PI);
    } else {
        b = std::fmod(b, TWO_PI); // far arguments: exact reduction in one step
    }
    return ext{std::sin(b)} / (ext{PI} * x);
}

// The four frames around a position and their cubic weights.
struct CubicFrames {
    ext weight[4];
    std::int32_t left[4];
    std::int32_t right[4];
};

int fetch_cubic(double position, CubicFrames* f) {
    const auto base = static_cast<std::int64_t>(position);
    for (int i = 0; i < 4; ++i) {
        const int status = read_input_frame(base - 1 + i, &f->left[i], &f->right[i]);
        if (status != STATUS_OK) return status;
    }
    cubic::weights(cubic::fraction(position, base), f->weight);
    return STATUS_OK;
}

// The two cubic sums at `position`, unrounded: (0, 0) for a position without a frame index.
int cubic_sums(double position, ext* left, ext* right) {
    if (!has_frame_index(position)) {
        *left = *right = 0.0L;
        return STATUS_OK;
    }
    CubicFrames f;
    const int status = fetch_cubic(position, &f);
    if (status != STATUS_OK) return status;
    *left = cubic::sum(f.weight, f.left);
    *right = cubic::sum(f.weight, f.right);
    return STATUS_OK;
}

} // namespace

int interp_cubic(double position, std::int32_t* left, std::int32_t* right) {
    ext l, r;
    const int status = cubic_sums(position, &l, &r);
    if (status != STATUS_OK) return status;
    *left = static_cast<std::int32_t>(l);
    *right = static_cast<std::int32_t>(r);
    return STATUS_OK;
}

int interp_cubic_real(double position, double* left, double* right) {
    ext l, r;
    const int status = cubic_sums(position, &l, &r);
    if (status != STATUS_OK) return status;
    *left = static_cast<double>(l);
    *right = static_cast<double>(r);
    return STATUS_OK;
}

int interp_linear(double position, std::int32_t* left, std::int32_t* right) {
    if (!has_frame_index(position)) {
        *left = *right = 0;
        return STATUS_OK;
    }
    const auto base = static_cast<std::int64_t>(position);
    std::int32_t l0, r0, l1, r1;
    int status = read_input_frame(base, &l0, &r0);
    if (status != STATUS_OK) return status;
    status = read_input_frame(base + 1, &l1, &r1);
    if (status != STATUS_OK) return status;
    const auto t = static_cast<double>(ext{position} - static_cast<ext>(base));
    const ext rest = 1.0L - t;
    *left = static_cast<std::int32_t>(l0 * rest + l1 * ext{t});
    *right = static_cast<std::int32_t>(r0 * rest + r1 * ext{t});
    return STATUS_OK;
}

int interp_sinc(double position, std::int32_t* left, std::int32_t* right, std::int32_t taps) {
    const std::int32_t n = taps > SINC_MAX_TAPS ? SINC_MAX_TAPS : taps;
    if (n <= 0 || !has_frame_index(position)) {
        *left = *right = 0;
        return STATUS_OK;
    }
    const auto base = static_cast<std::int64_t>(position);
    const std::int64_t first = base + 1 - n / 2;
    double distance[SINC_MAX_TAPS];
    std::int32_t lv[SINC_MAX_TAPS];
    std::int32_t rv[SINC_MAX_TAPS];
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int64_t index = first + i;
        distance[i] = static_cast<double>(ext{position} - static_cast<ext>(index));
        const int status = read_input_frame(index, &lv[i], &rv[i]);
        if (status != STATUS_OK) return status;
    }
    double left_sum = 0.0;
    double right_sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        const ext w = sinc_weight(distance[i]);
        left_sum = static_cast<double>(left_sum + w * lv[i]);
        right_sum = static_cast<double>(right_sum + w * rv[i]);
    }
    *left = static_cast<std::int32_t>(left_sum);
    *right = static_cast<std::int32_t>(right_sum);
    return STATUS_OK;
}

double cubic_kernel(double x) {
    return static_cast<double>(cubic_weight(x));
}

double sinc(double x) {
    return static_cast<double>(sinc_weight(x));
}

} // namespace plova
