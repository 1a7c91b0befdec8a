// Compiled with -mavx2 (and without FMA); see chain_math_avx2.h. Intrinsics
// and exp_series_avx2.h's unit-internal functions only, so no inline function
// of a shared header is emitted here with 256-bit instructions.

#include "dsp/chain_math_avx2.h"
#include "dsp/chain_math_kernels.h"

#include <immintrin.h>

namespace velmora::chain_avx2 {

namespace {

inline __m256d c(double v) noexcept { return _mm256_set1_pd(v); }

}  // namespace

void log10Many(const double* in, double* out, unsigned count) noexcept
{
    lanes::log10Many<lanes::Lanes4>(in, out, count);
}

void exp10Many(const double* in, double* out, unsigned count) noexcept
{
    lanes::exp10Many<lanes::Lanes4>(in, out, count);
}

void limiterReleases(const float* envelope, float* out, unsigned count, double fs) noexcept
{
    lanes::limiterReleases<lanes::Lanes4>(envelope, out, count, fs);
}

void catmullRomPeaks(const float (*frames)[2], float* peaks, unsigned count) noexcept
{
    // Lanes: frame f's left and right, then frame f + 1's.
    const auto load = [frames](unsigned at) {
        return _mm256_cvtps_pd(_mm_loadu_ps(frames[at]));
    };
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (unsigned f = 0; f < count; f += 2) {
        const __m256d x0 = load(f), x1 = load(f + 1), x2 = load(f + 2), x3 = load(f + 3);
        const __m256d d1 = _mm256_sub_pd(x2, x0);
        const __m256d d2 = _mm256_sub_pd(
            _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(c(2.0), x0), _mm256_mul_pd(c(5.0), x1)), _mm256_mul_pd(c(4.0), x2)),
            x3);
        const __m256d d3 = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(c(3.0), _mm256_sub_pd(x1, x2)), x3), x0);
        __m128 peak = _mm_setzero_ps();
        static constexpr double kSteps[3] = {0.25, 0.5, 0.75};
        for (double t : kSteps) {
            const __m256d tt = c(t);
            const __m256d inner = _mm256_add_pd(d1, _mm256_mul_pd(tt, _mm256_add_pd(d2, _mm256_mul_pd(tt, d3))));
            const __m256d value = _mm256_add_pd(x1, _mm256_mul_pd(c(0.5 * t), inner));
            peak = _mm_max_ps(peak, _mm_and_ps(_mm256_cvtpd_ps(value), absMask));
        }
        // Each frame's own magnitudes, then the larger of its two lanes. The
        // values are magnitudes of finite samples, so the order of the maxima
        // does not matter.
        peak = _mm_max_ps(peak, _mm_and_ps(_mm_loadu_ps(frames[f + 3]), absMask));
        peak = _mm_max_ps(peak, _mm_shuffle_ps(peak, peak, _MM_SHUFFLE(2, 3, 0, 1)));
        peaks[f] = _mm_cvtss_f32(peak);
        peaks[f + 1] = _mm_cvtss_f32(_mm_movehl_ps(peak, peak));
    }
}

}  // namespace velmora::chain_avx2
