// Cosine and sine of a double, correctly rounded, with the same bits on every platform: they
// are computed in integer arithmetic alone, with no call into the maths library. Internal, not
// installed.
#pragma once

namespace plova {

// pi rounded to the nearest double (the maths library's M_PI): the crossfade's angles and
// sinc's arguments are this double times a frame count or a distance, in extended precision.
constexpr double PI = 3.141592653589793;

// The largest argument magnitude covered, exclusive: every angle of the crossfade ([0, pi)) and
// every reduced sinc argument ((-2 pi, 2 pi)) lies below it. A power of two, so that three
// integer bits of the fixed-point arithmetic hold any argument.
constexpr double TRIG_ARGUMENT_LIMIT = 8.0;

// cos(x) rounded to the nearest double, for |x| < TRIG_ARGUMENT_LIMIT. (A tie cannot occur: the
// cosine of a nonzero double is irrational.) A NaN, an infinity or a larger magnitude gives a
// quiet NaN.
double cos_correctly_rounded(double x);

// sin(x) rounded to the nearest double, for |x| < TRIG_ARGUMENT_LIMIT; -0.0 gives -0.0. A NaN,
// an infinity or a larger magnitude gives a quiet NaN.
double sin_correctly_rounded(double x);

// The functions above at one working precision, for tests and measurements: `words` is 2 (the
// first try), 4 or 8 (the slower tries after it), 64-bit words each. Stores in *result the
// double nearest to that precision's value and returns whether the error bound proves it the
// correctly rounded one. Arguments that take no series (tiny, NaN, out of range) are always
// proven; any other `words` proves nothing and stores a NaN.
bool cos_at_precision(double x, int words, double* result);
bool sin_at_precision(double x, int words, double* result);

} // namespace plova
