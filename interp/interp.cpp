#include "interp/interp.h"

#include <cmath>

#include "arith/trig.h"
#include "interp/cubic.h"
#include "platform/platform.h"
#include "wav/input_view.h"

namespace plova {

namespace {

// All arithmetic here runs in extended precision (Ext); a value is rounded to double only
// where it is stored, which keeps the results bit for bit reproducible.

// One whole turn, exactly twice PI's double.
constexpr double TWO_PI = 2 * PI;
// Positions from -2^63 (exclusive) up to 2^63 have a frame index, and so do their neighbours:
// the doubles next to +-2^63 lie 1,024 apart.
constexpr double INDEX_LIMIT = 9223372036854775808.0;

// Arguments of fewer turns than this lose them one rounded subtraction at a time, as sinc is
// defined; farther ones would take too long that way (and from 2^55 on never end, b - 2 pi
// rounding back to b), so they are reduced exactly in one step. Tap distances stay far below.
constexpr double STEPWISE_TURNS_MAX = 4096;

bool has_frame_index(double position) {
    return std::isfinite(position) && position > -INDEX_LIMIT && position < INDEX_LIMIT;
}

Ext sinc_weight(double x) {
    if (x == 0.0) return Ext(1.0);
    auto b = static_cast<double>(Ext(PI) * Ext(x));
    if (std::fabs(b) < STEPWISE_TURNS_MAX * TWO_PI) {
        // Whole turns off, one at a time, each step stored as a double.
        while (b >= TWO_PI)
            b = static_cast<double>(Ext(b) - Ext(TWO_PI));
        while (b <= -TWO_PI)
            b = static_cast<double>(Ext(b) + Ext(TWO_PI));
    } else {
        b = std::fmod(b, TWO_PI); // far arguments: exact reduction in one step
    }
    // b lies in (-2 pi, 2 pi), where the sine is the correctly rounded one on every platform.
    return Ext(sin_correctly_rounded(b)) / (Ext(PI) * Ext(x));
}

// The two cubic sums at `position`, unrounded: (0, 0) for a position without a frame index.
int cubic_sums(InputWindow* input, double position, Ext* left, Ext* right) {
    if (!has_frame_index(position)) {
        *left = *right = Ext(0.0);
        return STATUS_OK;
    }
    const auto base = static_cast<std::int64_t>(position);
    std::int32_t l[4], r[4];
    for (int i = 0; i < 4; ++i) {
        const int status = read_input_frame(input, base - 1 + i, &l[i], &r[i]);
        if (status != STATUS_OK) return status;
    }
    cubic::sums(cubic::fraction(position, base), l, r, left, right);
    return STATUS_OK;
}

// The interpolators' work, each called through with_extended_precision by its entry point
// below.

int cubic_real(InputWindow* input, double position, double* left, double* right) {
    Ext l, r;
    const int status = cubic_sums(input, position, &l, &r);
    if (status != STATUS_OK) return status;
    *left = static_cast<double>(l);
    *right = static_cast<double>(r);
    return STATUS_OK;
}

int linear(InputWindow* input, double position, std::int32_t* left, std::int32_t* right) {
    if (!has_frame_index(position)) {
        *left = *right = 0;
        return STATUS_OK;
    }
    const auto base = static_cast<std::int64_t>(position);
    std::int32_t l0, r0, l1, r1;
    int status = read_input_frame(input, base, &l0, &r0);
    if (status != STATUS_OK) return status;
    status = read_input_frame(input, base + 1, &l1, &r1);
    if (status != STATUS_OK) return status;
    const double t = cubic::fraction(position, base);
    const Ext rest = Ext(1.0) - Ext(t);
    *left = trunc_to_int32(Ext(l0) * rest + Ext(l1) * Ext(t));
    *right = trunc_to_int32(Ext(r0) * rest + Ext(r1) * Ext(t));
    return STATUS_OK;
}

int sinc_sum(InputWindow* input, double position, std::int32_t* left, std::int32_t* right,
             std::int32_t taps) {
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
        distance[i] = static_cast<double>(Ext(position) - Ext(index));
        const int status = read_input_frame(input, index, &lv[i], &rv[i]);
        if (status != STATUS_OK) return status;
    }
    double left_sum = 0.0;
    double right_sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        const Ext w = sinc_weight(distance[i]);
        left_sum = static_cast<double>(left_sum + w * Ext(lv[i]));
        right_sum = static_cast<double>(right_sum + w * Ext(rv[i]));
    }
    *left = static_cast<std::int32_t>(left_sum);
    *right = static_cast<std::int32_t>(right_sum);
    return STATUS_OK;
}

double kernel_value(double x) {
    return static_cast<double>(cubic::kernel(x));
}

double sinc_value(double x) {
    return static_cast<double>(sinc_weight(x));
}

} // namespace

int cubic::read_value(InputWindow* input, double position, std::int32_t* left,
                      std::int32_t* right) {
    Ext l, r;
    const int status = cubic_sums(input, position, &l, &r);
    if (status != STATUS_OK) return status;
    *left = trunc_to_int32(l);
    *right = trunc_to_int32(r);
    return STATUS_OK;
}

int interp_cubic(InputWindow* input, double position, std::int32_t* left, std::int32_t* right) {
    return platform::with_extended_precision(cubic::read_value, input, position, left, right);
}

int interp_cubic_real(InputWindow* input, double position, double* left, double* right) {
    return platform::with_extended_precision(cubic_real, input, position, left, right);
}

int interp_linear(InputWindow* input, double position, std::int32_t* left, std::int32_t* right) {
    return platform::with_extended_precision(linear, input, position, left, right);
}

int interp_sinc(InputWindow* input, double position, std::int32_t* left, std::int32_t* right,
                std::int32_t taps) {
    return platform::with_extended_precision(sinc_sum, input, position, left, right, taps);
}

double cubic_kernel(double x) {
    return platform::with_extended_precision(kernel_value, x);
}

double sinc(double x) {
    return platform::with_extended_precision(sinc_value, x);
}

int interp_cubic(double position, std::int32_t* left, std::int32_t* right) {
    return interp_cubic(default_input_window(), position, left, right);
}

int interp_cubic_real(double position, double* left, double* right) {
    return interp_cubic_real(default_input_window(), position, left, right);
}

int interp_linear(double position, std::int32_t* left, std::int32_t* right) {
    return interp_linear(default_input_window(), position, left, right);
}

int interp_sinc(double position, std::int32_t* left, std::int32_t* right, std::int32_t taps) {
    return interp_sinc(default_input_window(), position, left, right, taps);
}

} // namespace plova
