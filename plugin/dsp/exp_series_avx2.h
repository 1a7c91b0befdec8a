#pragma once

// The four-lane form of chain_math::expm1Reduced (see chain_math.h): the very
// same operations in the very same order, so both give the same bits. For the
// AVX2 units only (compiled with -mavx2): every function here is internal to
// the unit that includes it, so no 256-bit code can stand in for a copy
// compiled without AVX2.

#include <immintrin.h>

namespace velmora::avx2 {
namespace {

// expm1(r) for z = k ln 2 + r (|z| below 700, |r| <= ln 2 / 2); twoK is set to 2^k.
inline __m256d expm1Reduced(__m256d z, __m256d& twoK) noexcept
{
    const __m128i k = _mm256_cvtpd_epi32(_mm256_mul_pd(z, _mm256_set1_pd(1.4426950408889634)));
    const __m256d kd = _mm256_cvtepi32_pd(k);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(z, _mm256_mul_pd(kd, _mm256_set1_pd(6.93147180369123816490e-01))),
                                    _mm256_mul_pd(kd, _mm256_set1_pd(1.90821492927058770002e-10)));
    static constexpr double kInverseFactorials[13] = {
        1.0 / 2,          1.0 / 6,           1.0 / 24,           1.0 / 120,           1.0 / 720,
        1.0 / 5040,       1.0 / 40320,       1.0 / 362880,       1.0 / 3628800,       1.0 / 39916800,
        1.0 / 479001600,  1.0 / 6227020800., 1.0 / 87178291200.};
    const auto c = [](int i) { return _mm256_set1_pd(kInverseFactorials[i]); };
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d r8 = _mm256_mul_pd(r4, r4);
    const __m256d p01 = _mm256_add_pd(c(0), _mm256_mul_pd(c(1), r));
    const __m256d p23 = _mm256_add_pd(c(2), _mm256_mul_pd(c(3), r));
    const __m256d p45 = _mm256_add_pd(c(4), _mm256_mul_pd(c(5), r));
    const __m256d p67 = _mm256_add_pd(c(6), _mm256_mul_pd(c(7), r));
    const __m256d p89 = _mm256_add_pd(c(8), _mm256_mul_pd(c(9), r));
    const __m256d p1011 = _mm256_add_pd(c(10), _mm256_mul_pd(c(11), r));
    const __m256d q0 = _mm256_add_pd(p01, _mm256_mul_pd(p23, r2));
    const __m256d q1 = _mm256_add_pd(p45, _mm256_mul_pd(p67, r2));
    const __m256d q2 = _mm256_add_pd(p89, _mm256_mul_pd(p1011, r2));
    const __m256d s0 = _mm256_add_pd(q0, _mm256_mul_pd(q1, r4));
    const __m256d s1 = _mm256_add_pd(q2, _mm256_mul_pd(c(12), r4));
    const __m256d series = _mm256_add_pd(s0, _mm256_mul_pd(s1, r8));
    const __m256i biased = _mm256_cvtepi32_epi64(_mm_add_epi32(k, _mm_set1_epi32(1023)));
    twoK = _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52));
    return _mm256_add_pd(r, _mm256_mul_pd(r2, series));
}

}  // namespace
}  // namespace velmora::avx2
