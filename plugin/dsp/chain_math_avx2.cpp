// Compiled with -mavx2 (and without FMA); see chain_math_avx2.h. Intrinsics
// and exp_series_avx2.h's unit-internal functions only, so no inline function
// of a shared header is emitted here with 256-bit instructions.

#include "dsp/chain_math_avx2.h"
#include "dsp/exp_series_avx2.h"

#include <immintrin.h>

namespace velmora::chain_avx2 {

namespace {

constexpr double kLn10 = 2.302585092994045684;
constexpr double kInverseLn10 = 0.4342944819032518277;

inline __m256d c(double v) noexcept { return _mm256_set1_pd(v); }

// chain_math::logPair, four lanes.
inline __m256d logQuad(__m256d x) noexcept
{
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256i high = _mm256_add_epi32(_mm256_srli_epi64(bits, 32), _mm256_set1_epi32(0x3ff00000 - 0x3fe6a09e));
    const __m256i k = _mm256_sub_epi32(_mm256_srai_epi32(high, 20), _mm256_set1_epi32(0x3ff));  // lanes 0, 2, 4, 6
    const __m256i mantissaHigh =
        _mm256_add_epi32(_mm256_and_si256(high, _mm256_set1_epi32(0x000fffff)), _mm256_set1_epi32(0x3fe6a09e));
    const __m256i reduced = _mm256_or_si256(_mm256_slli_epi64(mantissaHigh, 32),
                                            _mm256_and_si256(bits, _mm256_set1_epi64x(0xffffffffLL)));
    const __m256d f = _mm256_sub_pd(_mm256_castsi256_pd(reduced), c(1.0));
    const __m128i kPacked = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(k, _mm256_set_epi32(0, 0, 0, 0, 6, 4, 2, 0)));
    const __m256d kd = _mm256_cvtepi32_pd(kPacked);
    const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(c(0.5), f), f);
    const __m256d s = _mm256_div_pd(f, _mm256_add_pd(c(2.0), f));
    const __m256d z = _mm256_mul_pd(s, s);
    const __m256d w = _mm256_mul_pd(z, z);
    const __m256d t1 = _mm256_mul_pd(
        w, _mm256_add_pd(c(3.999999999940941908e-01),
                         _mm256_mul_pd(w, _mm256_add_pd(c(2.222219843214978396e-01),
                                                        _mm256_mul_pd(w, c(1.531383769920937332e-01))))));
    const __m256d t2 = _mm256_mul_pd(
        z, _mm256_add_pd(
               c(6.666666666666735130e-01),
               _mm256_mul_pd(w, _mm256_add_pd(c(2.857142874366239149e-01),
                                              _mm256_mul_pd(w, _mm256_add_pd(c(1.818357216161805012e-01),
                                                                             _mm256_mul_pd(w, c(1.479819860511658591e-01))))))));
    const __m256d R = _mm256_add_pd(t2, t1);
    const __m256d sum =
        _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(hfsq, R)), _mm256_mul_pd(kd, c(1.90821492927058770002e-10)));
    return _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(sum, hfsq), f), _mm256_mul_pd(kd, c(6.93147180369123816490e-01)));
}

// chain_math::expPair, four lanes.
inline __m256d expQuad(__m256d x) noexcept
{
    __m256d twoK;
    const __m256d expm1r = avx2::expm1Reduced(x, twoK);
    return _mm256_mul_pd(_mm256_add_pd(c(1.0), expm1r), twoK);
}

// Runs op over count values four at a time; the last one to three values go
// through a padded group (1.0 in the unused lanes, a valid input of both).
template <typename Op>
inline void many(const double* in, double* out, unsigned count, Op op) noexcept
{
    unsigned i = 0;
    for (; i + 4 <= count; i += 4) _mm256_storeu_pd(out + i, op(_mm256_loadu_pd(in + i)));
    if (i < count) {
        double group[4] = {1.0, 1.0, 1.0, 1.0};
        for (unsigned j = 0; i + j < count; ++j) group[j] = in[i + j];
        _mm256_storeu_pd(group, op(_mm256_loadu_pd(group)));
        for (unsigned j = 0; i + j < count; ++j) out[i + j] = group[j];
    }
}

}  // namespace

void log10Many(const double* in, double* out, unsigned count) noexcept
{
    many(in, out, count, [](__m256d x) { return _mm256_mul_pd(logQuad(x), c(kInverseLn10)); });
}

void exp10Many(const double* in, double* out, unsigned count) noexcept
{
    many(in, out, count, [](__m256d x) { return expQuad(_mm256_mul_pd(x, c(kLn10))); });
}

void limiterReleases(const float* envelope, float* out, unsigned count, double fs) noexcept
{
    const __m256d rate = _mm256_set1_pd(fs);
    const auto release = [&](__m128 envelopes) {
        const __m256d e = _mm256_cvtps_pd(envelopes);
        const __m256d rho = _mm256_add_pd(c(0.035), _mm256_mul_pd(c(0.075), _mm256_min_pd(_mm256_mul_pd(c(4.0), e), c(1.0))));
        const __m256d x = _mm256_div_pd(c(1.0), _mm256_mul_pd(rho, rate));
        __m256d r = _mm256_sub_pd(c(1.0 / 24.0), _mm256_mul_pd(x, c(1.0 / 120.0)));
        r = _mm256_sub_pd(c(1.0 / 6.0), _mm256_mul_pd(x, r));
        r = _mm256_sub_pd(c(0.5), _mm256_mul_pd(x, r));
        r = _mm256_sub_pd(c(1.0), _mm256_mul_pd(x, r));
        r = _mm256_sub_pd(c(1.0), _mm256_mul_pd(x, r));
        return _mm256_cvtpd_ps(r);
    };
    unsigned i = 0;
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(out + i, release(_mm_loadu_ps(envelope + i)));
    if (i < count) {
        float group[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (unsigned j = 0; i + j < count; ++j) group[j] = envelope[i + j];
        _mm_storeu_ps(group, release(_mm_loadu_ps(group)));
        for (unsigned j = 0; i + j < count; ++j) out[i + j] = group[j];
    }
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
