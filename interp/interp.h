// Values of the input at fractional frame positions, read through an input frame window: the
// caller's, or the library's default window for the functions without one.
#pragma once

#include <cstdint>

#include "../wav/status.h"
#include "../wav/wav_input.h"

namespace plova {

constexpr std::int32_t SINC_MAX_TAPS = 200;

// Each interpolator fetches the frames it needs in ascending index order, then writes left and
// right and returns STATUS_OK. A failed fetch returns its status at once and leaves both
// out-parameters untouched. A position that is not finite or whose frame index does not fit
// in 64 bits gives (0, 0) without any fetch. Integer results truncate toward zero and are not
// clipped.

// Cubic convolution (kernel parameter -1) over the frames base-1 .. base+2.
int interp_cubic(InputWindow* input, double position, std::int32_t* left, std::int32_t* right);
int interp_cubic(double position, std::int32_t* left, std::int32_t* right);

// The same interpolation with the two sums handed back as doubles, not truncated.
int interp_cubic_real(InputWindow* input, double position, double* left, double* right);
int interp_cubic_real(double position, double* left, double* right);

// Linear interpolation between the frames base and base+1.
int interp_linear(InputWindow* input, double position, std::int32_t* left, std::int32_t* right);
int interp_linear(double position, std::int32_t* left, std::int32_t* right);

// Bare sinc interpolation (no window, no normalisation) over `taps` frames, at most
// SINC_MAX_TAPS; a count of 0 or less fetches nothing and gives (0, 0).
int interp_sinc(InputWindow* input, double position, std::int32_t* left, std::int32_t* right,
                std::int32_t taps);
int interp_sinc(double position, std::int32_t* left, std::int32_t* right, std::int32_t taps);

// The cubic convolution kernel with parameter -1: 1 - 2u^2 + u^3 below 1, 4 - 8u + 5u^2 - u^3
// below 2, else 0, where u = |x|.
double cubic_kernel(double x);

// The normalised sinc, sin(pi x) / (pi x), with 1 at 0.
double sinc(double x);

} // namespace plova
