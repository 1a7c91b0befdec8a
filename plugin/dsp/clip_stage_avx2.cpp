// Compiled with -mavx2 (and without FMA); see clip_stage_avx2.h. Only called
// once fourLanesAvailable() has said yes.

#include "dsp/clip_stage_avx2.h"
#include "dsp/exp_series_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace velmora::clip_avx2 {

namespace {

// The sums keep their values in registers only when inlined into the loops
// that call them; the compiler's own estimate leaves the largest out of line.
#define VELMORA_CLIP_INLINE inline __attribute__((always_inline))

// Both channels, lanes: the four sub-samples p. The input of m frames ago is
// at newestLeft[-step m] and newestRight[-step m] (in the histories,
// history[base + 65 - 4m], so step 4).
VELMORA_CLIP_INLINE void interpolateBoth(const double* columns, const double* newestLeft,
                                         const double* newestRight, std::ptrdiff_t step, __m256d& left,
                                         __m256d& right) noexcept
{
    const auto leftAgo = [&](std::ptrdiff_t m) { return _mm256_broadcast_sd(newestLeft - step * m); };
    const auto rightAgo = [&](std::ptrdiff_t m) { return _mm256_broadcast_sd(newestRight - step * m); };
    __m256d l0 = _mm256_setzero_pd(), l1 = _mm256_setzero_pd(), l2 = _mm256_setzero_pd(), l3 = _mm256_setzero_pd();
    __m256d r0 = _mm256_setzero_pd(), r1 = _mm256_setzero_pd(), r2 = _mm256_setzero_pd(), r3 = _mm256_setzero_pd();
    for (std::ptrdiff_t m = 0; m < 16; m += 4) {
        const __m256d t0 = _mm256_loadu_pd(columns + 4 * m), t1 = _mm256_loadu_pd(columns + 4 * m + 4);
        const __m256d t2 = _mm256_loadu_pd(columns + 4 * m + 8), t3 = _mm256_loadu_pd(columns + 4 * m + 12);
        l0 = _mm256_add_pd(l0, _mm256_mul_pd(t0, leftAgo(m)));
        r0 = _mm256_add_pd(r0, _mm256_mul_pd(t0, rightAgo(m)));
        l1 = _mm256_add_pd(l1, _mm256_mul_pd(t1, leftAgo(m + 1)));
        r1 = _mm256_add_pd(r1, _mm256_mul_pd(t1, rightAgo(m + 1)));
        l2 = _mm256_add_pd(l2, _mm256_mul_pd(t2, leftAgo(m + 2)));
        r2 = _mm256_add_pd(r2, _mm256_mul_pd(t2, rightAgo(m + 2)));
        l3 = _mm256_add_pd(l3, _mm256_mul_pd(t3, leftAgo(m + 3)));
        r3 = _mm256_add_pd(r3, _mm256_mul_pd(t3, rightAgo(m + 3)));
    }
    const __m256d sumL = _mm256_add_pd(_mm256_add_pd(l0, l2), _mm256_add_pd(l1, l3));
    const __m256d sumR = _mm256_add_pd(_mm256_add_pd(r0, r2), _mm256_add_pd(r1, r3));
    // Tap 16 exists for sub-sample 0 only; the other lanes keep their sums untouched.
    const __m256d last = _mm256_loadu_pd(columns + 64);
    left = _mm256_blend_pd(sumL, _mm256_add_pd(sumL, _mm256_mul_pd(last, leftAgo(16))), 0x1);
    right = _mm256_blend_pd(sumR, _mm256_add_pd(sumR, _mm256_mul_pd(last, rightAgo(16))), 0x1);
}

inline __m256d tanhQuad(__m256d x) noexcept
{
    const __m256d signBit = _mm256_set1_pd(-0.0);
    const __m256d z =
        _mm256_max_pd(_mm256_mul_pd(_mm256_set1_pd(-2.0), _mm256_andnot_pd(signBit, x)), _mm256_set1_pd(-40.0));
    __m256d twoK;
    const __m256d expm1r = avx2::expm1Reduced(z, twoK);
    const __m256d e = _mm256_add_pd(_mm256_mul_pd(twoK, expm1r), _mm256_sub_pd(twoK, _mm256_set1_pd(1.0)));
    const __m256d magnitude = _mm256_div_pd(_mm256_sub_pd(_mm256_setzero_pd(), e), _mm256_add_pd(_mm256_set1_pd(2.0), e));
    return _mm256_or_pd(magnitude, _mm256_and_pd(x, signBit));
}

// One channel's decimation: taps j and 64 - j added, times kernel[j], in
// eight partial sums by j mod 8 (lanes of a and b), then as the SSE2 code.
// Tap j is at tap0[-j]; in a run's straight copy every tap is in place and
// long stored, so all are read four at a time.
VELMORA_CLIP_INLINE double decimate(const double* kernel, const double* tap0) noexcept
{
    const double* newest = tap0;       // newest[-j]: tap j, for j > 0
    const double* oldest = tap0 - 64;  // oldest[j]: tap 64 - j
    const auto pairs = [&](std::uint32_t j, __m256d late) {  // late: taps j .. j + 3
        return _mm256_mul_pd(_mm256_loadu_pd(kernel + j), _mm256_add_pd(late, _mm256_loadu_pd(oldest + j)));
    };
    const auto reversed = [&](std::uint32_t j) { return _mm256_permute4x64_pd(_mm256_loadu_pd(newest - j - 3), 0x1b); };
    __m256d a = pairs(0, reversed(0));
    __m256d b = pairs(4, reversed(4));
    for (std::uint32_t j = 8; j < 32; j += 8) {
        a = _mm256_add_pd(a, pairs(j, reversed(j)));
        b = _mm256_add_pd(b, pairs(j + 4, reversed(j + 4)));
    }
    const __m256d s = _mm256_add_pd(a, b);
    const __m128d sums = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));  // s0 + s2, s1 + s3
    return (_mm_cvtsd_f64(sums) + _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums))) + kernel[32] * newest[-32];
}

// Sub-steps 3 to 7 for both channels' four sub-samples, t in place of s:
// writes y and returns the smallest |y / t| among the soft-clipped ones (1
// when none).
VELMORA_CLIP_INLINE double shape(__m256d tL, __m256d tR, double T, double K, double g, double h, __m256d& yL,
                    __m256d& yR) noexcept
{
    // Sub-step 3: t = (1 - h) s + (h / 1.8) tanh(1.8 s).
    if (h != 0.0) {
        const __m256d keep = _mm256_set1_pd(1.0 - h), mix = _mm256_set1_pd(h / 1.8), scale = _mm256_set1_pd(1.8);
        tL = _mm256_add_pd(_mm256_mul_pd(keep, tL), _mm256_mul_pd(mix, tanhQuad(_mm256_mul_pd(scale, tL))));
        tR = _mm256_add_pd(_mm256_mul_pd(keep, tR), _mm256_mul_pd(mix, tanhQuad(_mm256_mul_pd(scale, tR))));
    }

    // Sub-steps 4 to 6; where |t| is at most T, v = t and so y = t exactly.
    const __m256d signBit = _mm256_set1_pd(-0.0);
    const __m256d knee = _mm256_set1_pd(T), range = _mm256_set1_pd(K), perRange = _mm256_set1_pd(1.0 / K);
    const __m256d aL = _mm256_andnot_pd(signBit, tL), aR = _mm256_andnot_pd(signBit, tR);
    const __m256d aboveL = _mm256_cmp_pd(aL, knee, _CMP_GT_OQ), aboveR = _mm256_cmp_pd(aR, knee, _CMP_GT_OQ);
    yL = tL;
    yR = tR;
    double ratio = 1.0;
    if ((_mm256_movemask_pd(aboveL) | _mm256_movemask_pd(aboveR)) != 0 && g != 0.0) {
        const __m256d mix = _mm256_set1_pd(g), one = _mm256_set1_pd(1.0), tiny = _mm256_set1_pd(1e-12);
        const auto clip = [&](__m256d t, __m256d a, __m256d above, __m256d& y) {
            const __m256d argument = _mm256_and_pd(above, _mm256_mul_pd(_mm256_sub_pd(a, knee), perRange));
            const __m256d magnitude = _mm256_add_pd(knee, _mm256_mul_pd(range, tanhQuad(argument)));
            const __m256d negative = _mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_LT_OQ);
            const __m256d v = _mm256_blendv_pd(magnitude, _mm256_xor_pd(magnitude, signBit), negative);
            y = _mm256_blendv_pd(t, _mm256_add_pd(t, _mm256_mul_pd(mix, _mm256_sub_pd(v, t))), above);
            const __m256d counted = _mm256_and_pd(above, _mm256_cmp_pd(a, tiny, _CMP_GT_OQ));
            return _mm256_blendv_pd(one, _mm256_andnot_pd(signBit, _mm256_div_pd(y, t)), counted);
        };
        const __m256d ratios = _mm256_min_pd(clip(tL, aL, aboveL, yL), clip(tR, aR, aboveR, yR));
        const __m128d pairs = _mm_min_pd(_mm256_castpd256_pd128(ratios), _mm256_extractf128_pd(ratios, 1));
        ratio = std::min(_mm_cvtsd_f64(pairs), _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs)));
    }
    return ratio;
}

}  // namespace

void run(const double* columns, const double* kernel, const double* up, std::uint32_t upRow,
         const double* shapes, std::uint32_t shapeStride, std::uint32_t count, double* shaped,
         std::uint32_t shapedRow, double* out, double* smallestRatios) noexcept
{
    // The frames do not depend on each other here, so the processor can
    // overlap one frame's sums with the next one's.
    for (std::uint32_t f = 0; f < count; ++f) {
        __m256d tL, tR, yL, yR;
        interpolateBoth(columns, up + 4 * f, up + upRow + 4 * f, 4, tL, tR);
        const double* frameShape = shapes + f * shapeStride;
        smallestRatios[f] = shape(tL, tR, frameShape[0], frameShape[1], frameShape[2], frameShape[3], yL, yR);
        _mm256_storeu_pd(shaped + 4 * f, yL);
        _mm256_storeu_pd(shaped + shapedRow + 4 * f, yR);
    }
    for (std::uint32_t f = 0; f < count; ++f) {
        out[2 * f] = decimate(kernel, shaped + 4 * f);
        out[2 * f + 1] = decimate(kernel, shaped + shapedRow + 4 * f);
    }
}

}  // namespace velmora::clip_avx2

#undef VELMORA_CLIP_INLINE
