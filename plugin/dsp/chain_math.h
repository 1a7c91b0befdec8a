#pragma once

// Elementary functions for the per-frame paths of the mastering chain,
// written on exp, log and expm1, which this platform's runtime computes several
// times faster than pow, log10 and tanh, and eight at a time the tanh that
// the clip stage's kernel takes. All stay within a few units in the last
// place of double precision over the ranges the chain uses (exp10 within
// 2 + 3 |x| units: it inherits the rounding of x ln 10), far below the
// single-precision rounding the audio gets afterwards.

#include <cmath>

namespace velmora::chain_math {

constexpr double kLn10 = 2.302585092994045684;
constexpr double kInverseLn10 = 0.4342944819032518277;

// 10^x.
inline double exp10(double x) noexcept { return std::exp(x * kLn10); }

// log10(x) for x > 0.
inline double log10(double x) noexcept { return std::log(x) * kInverseLn10; }

// tanh(x) = -expm1(-2|x|) / (2 + expm1(-2|x|)), with the sign of x; accurate
// near 0 as well, and exactly +-1 once |x| is beyond about 19.
inline double tanh(double x) noexcept
{
    const double e = std::expm1(-2.0 * std::fabs(x));
    const double magnitude = -e / (2.0 + e);
    return x < 0.0 ? -magnitude : magnitude;
}

// log10 of count values (positive, normal, finite), and 10^x of count values
// (|x| below 300), to out, which may be in, by lane_math.h's log and exp. The
// same result in every lane width: with wide (only where the four-lane
// kernels are available) four at a time, else two at a time. log10Many is within 2 units in the last place
// of the runtime's log10, exp10Many within 2 + 3 |x| units of its pow(10, x).
void log10Many(const double* in, double* out, unsigned count, bool wide) noexcept;
void exp10Many(const double* in, double* out, unsigned count, bool wide) noexcept;

// exp(-x) for 0 <= x <= 0.002 (a release factor: x = 1 / (rho x rate) with
// rho >= 35 ms and a rate >= 16 kHz): the series to x^5, whose first omitted
// term is below 1e-19, several times faster than the general exp.
inline double expOfSmallNegative(double x) noexcept
{
    return 1.0 - x * (1.0 - x * (0.5 - x * (1.0 / 6.0 - x * (1.0 / 24.0 - x * (1.0 / 120.0)))));
}

// The look-ahead limiter's release factor of each of count frames, rounded to
// 32-bit: expOfSmallNegative(1 / (rho fs)) with rho = 0.035 + 0.075 min(4 e, 1)
// seconds for the frame's glue envelope e (finite, >= 0) and a rate fs of
// 16..192 kHz. The same steps in every lane width, so the same bits; wide as
// for log10Many.
void limiterReleases(const float* envelope, float* out, unsigned count, double fs, bool wide) noexcept;

// tanh of eight values, by lanes::tanh (lane_math.h), as the clip stage's
// kernel takes it: within a few units in the last place of the runtime's tanh.
void tanh8(const double in[8], double out[8]) noexcept;

}  // namespace velmora::chain_math
