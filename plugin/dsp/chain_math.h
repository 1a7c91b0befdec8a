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

#if defined(__MINGW32__) && (defined(__x86_64__) || defined(__i386__))
#define VELMORA_MINGW_X87_POW 1
#endif

// The amplitudes 10^(gain / 40) of the EQ designs (gain in dB), each exactly
// as std::pow(10, gain / 40) gives it. mingw-w64's pow works in the x87 unit:
// for an exponent y that is not a whole number it rounds exp2l(y log2l(x)) to
// double, after checks of x and y that cost as much again, and the chain
// designs two sections every 64 frames while the low and harsh control move.
// So the first design takes log2l(10), at the x87 precision this thread runs
// at (as pow would take it), and every design one exp2l; the chain keeps one
// of these for all the updates of a call. Checked against pow for every float
// gain below 20 dB in magnitude, at 64- and 53-bit x87 precision; other gains
// go to pow itself (at +20 dB, y = 1/2, it takes a square root, and at a
// whole y a product).
class DesignAmplitudes {
public:
    double operator()(double gainDb) noexcept
    {
#ifdef VELMORA_MINGW_X87_POW
        if (std::fabs(gainDb) < 20.0) {
            if (!haveLog2Ten_) {
                log2Ten_ = log2l(ten_);
                haveLog2Ten_ = true;
            }
            return static_cast<double>(exp2l(static_cast<long double>(gainDb / 40.0) * log2Ten_));
        }
#endif
        return std::pow(10.0, gainDb / 40.0);
    }

private:
#ifdef VELMORA_MINGW_X87_POW
    // 10 through a volatile: log2l of a constant would be folded by the
    // compiler at full precision, whatever precision the x87 unit is set to.
    static inline volatile long double ten_ = 10.0L;
    long double log2Ten_ = 0.0L;
    bool haveLog2Ten_ = false;
#endif
};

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
