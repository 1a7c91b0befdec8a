#pragma once

// Elementary functions for the per-frame paths of the mastering chain,
// written on exp, log and expm1, which this platform's runtime computes several
// times faster than pow, log10 and tanh, and a two-lane tanh for the clip
// stage's eight sub-samples per frame. All stay within a few units in the last
// place of double precision over the ranges the chain uses (exp10 within
// 2 + 3 |x| units: it inherits the rounding of x ln 10), far below the
// single-precision rounding the audio gets afterwards.

#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_CHAIN_MATH_SSE2 1
#endif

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

#ifdef VELMORA_CHAIN_MATH_SSE2
// The shared core of tanhPair and expPair: for z with |z| below 700, split as
// z = k ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, so k ln 2 is
// exact), gives expm1(r) by its Taylor series to r^13 (the first omitted term
// is below 1e-17 of the result) and sets twoK to 2^k. The four-lane forms of
// the clip stage and the chain take the very same steps.
inline __m128d expm1Reduced(__m128d z, __m128d& twoK) noexcept
{
    const __m128i k = _mm_cvtpd_epi32(_mm_mul_pd(z, _mm_set1_pd(1.4426950408889634)));  // round(z / ln 2)
    const __m128d kd = _mm_cvtepi32_pd(k);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(z, _mm_mul_pd(kd, _mm_set1_pd(6.93147180369123816490e-01))),
                                 _mm_mul_pd(kd, _mm_set1_pd(1.90821492927058770002e-10)));
    static constexpr double kInverseFactorials[13] = {
        1.0 / 2,          1.0 / 6,           1.0 / 24,           1.0 / 120,           1.0 / 720,
        1.0 / 5040,       1.0 / 40320,       1.0 / 362880,       1.0 / 3628800,       1.0 / 39916800,
        1.0 / 479001600,  1.0 / 6227020800., 1.0 / 87178291200.};
    // The series in Estrin's order (pairs, then pairs of pairs with r^2, r^4
    // and r^8), whose dependency chain is a quarter of Horner's.
    const auto c = [](int i) { return _mm_set1_pd(kInverseFactorials[i]); };
    const __m128d r2 = _mm_mul_pd(r, r);
    const __m128d r4 = _mm_mul_pd(r2, r2);
    const __m128d r8 = _mm_mul_pd(r4, r4);
    const __m128d p01 = _mm_add_pd(c(0), _mm_mul_pd(c(1), r));
    const __m128d p23 = _mm_add_pd(c(2), _mm_mul_pd(c(3), r));
    const __m128d p45 = _mm_add_pd(c(4), _mm_mul_pd(c(5), r));
    const __m128d p67 = _mm_add_pd(c(6), _mm_mul_pd(c(7), r));
    const __m128d p89 = _mm_add_pd(c(8), _mm_mul_pd(c(9), r));
    const __m128d p1011 = _mm_add_pd(c(10), _mm_mul_pd(c(11), r));
    const __m128d q0 = _mm_add_pd(p01, _mm_mul_pd(p23, r2));
    const __m128d q1 = _mm_add_pd(p45, _mm_mul_pd(p67, r2));
    const __m128d q2 = _mm_add_pd(p89, _mm_mul_pd(p1011, r2));
    const __m128d s0 = _mm_add_pd(q0, _mm_mul_pd(q1, r4));
    const __m128d s1 = _mm_add_pd(q2, _mm_mul_pd(c(12), r4));
    const __m128d series = _mm_add_pd(s0, _mm_mul_pd(s1, r8));
    // 2^k from its exponent bits (k + 1023 > 0 in both lanes).
    const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(1023));
    twoK = _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(biased, _mm_setzero_si128()), 52));
    return _mm_add_pd(r, _mm_mul_pd(r2, series));  // r + r^2 (1/2 + r/6 + ...)
}

// tanh of both lanes, by the same identity, with expm1(-2|x|) from the core
// above: -2|x| is limited to -40 (tanh is 1 in double from |x| = 19.1 on) and
// expm1(-2|x|) = 2^k expm1(r) + (2^k - 1).
// clip_avx2::tanh8 takes the same steps four lanes at a time.
inline __m128d tanhPair(__m128d x) noexcept
{
    const __m128d signBit = _mm_set1_pd(-0.0);
    const __m128d z = _mm_max_pd(_mm_mul_pd(_mm_set1_pd(-2.0), _mm_andnot_pd(signBit, x)), _mm_set1_pd(-40.0));
    __m128d twoK;
    const __m128d expm1r = expm1Reduced(z, twoK);
    const __m128d e = _mm_add_pd(_mm_mul_pd(twoK, expm1r), _mm_sub_pd(twoK, _mm_set1_pd(1.0)));
    const __m128d magnitude = _mm_div_pd(_mm_sub_pd(_mm_setzero_pd(), e), _mm_add_pd(_mm_set1_pd(2.0), e));
    return _mm_or_pd(magnitude, _mm_and_pd(x, signBit));
}
#endif

#ifdef VELMORA_CHAIN_MATH_SSE2
// Natural logarithm of both lanes, for positive, normal, finite values: x =
// 2^k (1 + f) with 1 + f within sqrt(1/2)..sqrt(2), and log(1 + f) =
// f - f^2/2 + s (f^2/2 + R(s^2)) with s = f / (2 + f) and the classic
// degree-14 fit R of 2 atanh(s) / s - 1 - ...; within one unit in the last
// place. chain_avx2::logQuad takes the same steps four lanes at a time.
inline __m128d logPair(__m128d x) noexcept
{
    // The high word of each lane, moved so that sqrt(1/2)..sqrt(2) starts at
    // exponent 0: its top bits are then k and its low 20 bits those of 1 + f.
    const __m128i bits = _mm_castpd_si128(x);
    const __m128i high = _mm_add_epi32(_mm_srli_epi64(bits, 32), _mm_set1_epi32(0x3ff00000 - 0x3fe6a09e));
    const __m128i k = _mm_sub_epi32(_mm_srai_epi32(high, 20), _mm_set1_epi32(0x3ff));  // lanes 0 and 2
    const __m128i mantissaHigh =
        _mm_add_epi32(_mm_and_si128(high, _mm_set1_epi32(0x000fffff)), _mm_set1_epi32(0x3fe6a09e));
    const __m128i reduced = _mm_or_si128(_mm_slli_epi64(mantissaHigh, 32),
                                         _mm_and_si128(bits, _mm_set_epi32(0, -1, 0, -1)));
    const __m128d f = _mm_sub_pd(_mm_castsi128_pd(reduced), _mm_set1_pd(1.0));
    const __m128d kd = _mm_cvtepi32_pd(_mm_shuffle_epi32(k, 0x08));  // lanes 0, 2 -> 0, 1
    const __m128d hfsq = _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(0.5), f), f);
    const __m128d s = _mm_div_pd(f, _mm_add_pd(_mm_set1_pd(2.0), f));
    const __m128d z = _mm_mul_pd(s, s);
    const __m128d w = _mm_mul_pd(z, z);
    const auto c = [](double v) { return _mm_set1_pd(v); };
    const __m128d t1 = _mm_mul_pd(
        w, _mm_add_pd(c(3.999999999940941908e-01),
                      _mm_mul_pd(w, _mm_add_pd(c(2.222219843214978396e-01), _mm_mul_pd(w, c(1.531383769920937332e-01))))));
    const __m128d t2 = _mm_mul_pd(
        z, _mm_add_pd(c(6.666666666666735130e-01),
                      _mm_mul_pd(w, _mm_add_pd(c(2.857142874366239149e-01),
                                               _mm_mul_pd(w, _mm_add_pd(c(1.818357216161805012e-01),
                                                                        _mm_mul_pd(w, c(1.479819860511658591e-01))))))));
    const __m128d R = _mm_add_pd(t2, t1);
    // s (hfsq + R) + k ln2_lo - hfsq + f + k ln2_hi, in that order.
    const __m128d sum = _mm_add_pd(_mm_mul_pd(s, _mm_add_pd(hfsq, R)), _mm_mul_pd(kd, c(1.90821492927058770002e-10)));
    return _mm_add_pd(_mm_add_pd(_mm_sub_pd(sum, hfsq), f), _mm_mul_pd(kd, c(6.93147180369123816490e-01)));
}

// e^x of both lanes, for |x| below 700: (1 + expm1(r)) 2^k from the core
// above; within one unit in the last place. chain_avx2::expQuad takes the
// same steps.
inline __m128d expPair(__m128d x) noexcept
{
    __m128d twoK;
    const __m128d expm1r = expm1Reduced(x, twoK);
    return _mm_mul_pd(_mm_add_pd(_mm_set1_pd(1.0), expm1r), twoK);
}
#endif

// log10 of count values (positive, normal, finite), and 10^x of count values
// (|x| below 300), to out, which may be in. The same result in every lane
// width: with wide (only where the four-lane kernels are available) four at a
// time, else two at a time where the platform allows it, else one by one
// through log10 and exp10 above. log10Many is within 2 units in the last place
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

// tanh of eight values, two at a time where the platform allows it.
inline void tanh8(const double in[8], double out[8]) noexcept
{
#ifdef VELMORA_CHAIN_MATH_SSE2
    for (int i = 0; i < 8; i += 2) _mm_storeu_pd(out + i, tanhPair(_mm_loadu_pd(in + i)));
#else
    for (int i = 0; i < 8; ++i) out[i] = tanh(in[i]);
#endif
}

}  // namespace velmora::chain_math
