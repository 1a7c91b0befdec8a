#pragma once

// Elementary functions for the per-frame paths of the mastering chain,
// written on exp, log and expm1, which this platform's runtime computes several
// times faster than pow, log10 and tanh. All stay within a few units in the
// last place of double precision over the ranges the chain uses, far below
// the single-precision rounding the audio gets afterwards.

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

}  // namespace velmora::chain_math
