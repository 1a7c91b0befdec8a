// Compiled with -mavx2 (and without FMA); see reconstructed_peak_avx2.h.

#include "dsp/reconstructed_peak_avx2.h"

#include <immintrin.h>

namespace velmora::peak_avx2 {

namespace {

constexpr int kTaps = 48;
constexpr int kBefore = 23;

}  // namespace

std::size_t interiorPeak(const float* samples, std::size_t first, std::size_t stop, const double* taps,
                         float* peak) noexcept
{
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 best = _mm_setzero_ps();
    std::size_t u = first;
    for (; u + 3 < stop; u += 4) {
        const float* x = samples + 2 * (u - kBefore);
        // Lanes: frame u left, right, frame u + 1 left, right (a); frames u + 2, u + 3 (b).
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd();
        __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd(), b2 = _mm256_setzero_pd();
        for (int j = 0; j < kTaps; ++j) {
            const __m256d near = _mm256_cvtps_pd(_mm_loadu_ps(x + 2 * j));
            const __m256d far = _mm256_cvtps_pd(_mm_loadu_ps(x + 2 * j + 4));
            const __m256d k0 = _mm256_broadcast_sd(taps + j);
            const __m256d k1 = _mm256_broadcast_sd(taps + kTaps + j);
            const __m256d k2 = _mm256_broadcast_sd(taps + 2 * kTaps + j);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(near, k0));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(near, k1));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(near, k2));
            b0 = _mm256_add_pd(b0, _mm256_mul_pd(far, k0));
            b1 = _mm256_add_pd(b1, _mm256_mul_pd(far, k1));
            b2 = _mm256_add_pd(b2, _mm256_mul_pd(far, k2));
        }
        // |y| narrowed to 32-bit: narrow first, then clear the sign bit.
        best = _mm_max_ps(best, _mm_and_ps(_mm256_cvtpd_ps(a0), absMask));
        best = _mm_max_ps(best, _mm_and_ps(_mm256_cvtpd_ps(a1), absMask));
        best = _mm_max_ps(best, _mm_and_ps(_mm256_cvtpd_ps(a2), absMask));
        best = _mm_max_ps(best, _mm_and_ps(_mm256_cvtpd_ps(b0), absMask));
        best = _mm_max_ps(best, _mm_and_ps(_mm256_cvtpd_ps(b1), absMask));
        best = _mm_max_ps(best, _mm_and_ps(_mm256_cvtpd_ps(b2), absMask));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, best);
    for (float lane : lanes)
        if (lane > *peak) *peak = lane;
    return u;
}

}  // namespace velmora::peak_avx2
