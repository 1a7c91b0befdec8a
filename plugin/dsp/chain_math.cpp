#include "dsp/chain_math.h"

#include "dsp/chain_math_avx2.h"

#include <algorithm>

namespace velmora::chain_math {

namespace {

#ifdef VELMORA_CHAIN_MATH_SSE2
// Runs op over count values two at a time; an odd last value goes through a
// padded pair (1.0 in the other lane, a valid input of both functions).
template <typename Op>
inline void many(const double* in, double* out, unsigned count, Op op) noexcept
{
    unsigned i = 0;
    for (; i + 2 <= count; i += 2) _mm_storeu_pd(out + i, op(_mm_loadu_pd(in + i)));
    if (i < count) _mm_store_sd(out + i, op(_mm_set_pd(1.0, in[i])));
}
#endif

}  // namespace

void log10Many(const double* in, double* out, unsigned count, bool wide) noexcept
{
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) {
        chain_avx2::log10Many(in, out, count);
        return;
    }
#endif
    (void)wide;
#ifdef VELMORA_CHAIN_MATH_SSE2
    many(in, out, count, [](__m128d x) { return _mm_mul_pd(logPair(x), _mm_set1_pd(kInverseLn10)); });
#else
    for (unsigned i = 0; i < count; ++i) out[i] = log10(in[i]);
#endif
}

void exp10Many(const double* in, double* out, unsigned count, bool wide) noexcept
{
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) {
        chain_avx2::exp10Many(in, out, count);
        return;
    }
#endif
    (void)wide;
#ifdef VELMORA_CHAIN_MATH_SSE2
    many(in, out, count, [](__m128d x) { return expPair(_mm_mul_pd(x, _mm_set1_pd(kLn10))); });
#else
    for (unsigned i = 0; i < count; ++i) out[i] = exp10(in[i]);
#endif
}

void limiterReleases(const float* envelope, float* out, unsigned count, double fs, bool wide) noexcept
{
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) {
        chain_avx2::limiterReleases(envelope, out, count, fs);
        return;
    }
#endif
    (void)wide;
    unsigned i = 0;
#ifdef VELMORA_CHAIN_MATH_SSE2
    const __m128d rate = _mm_set1_pd(fs);
    const auto c = [](double v) { return _mm_set1_pd(v); };
    for (; i + 2 <= count; i += 2) {
        const __m128d e = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(envelope + i))));
        const __m128d rho = _mm_add_pd(c(0.035), _mm_mul_pd(c(0.075), _mm_min_pd(_mm_mul_pd(c(4.0), e), c(1.0))));
        const __m128d x = _mm_div_pd(c(1.0), _mm_mul_pd(rho, rate));
        __m128d r = _mm_sub_pd(c(1.0 / 24.0), _mm_mul_pd(x, c(1.0 / 120.0)));
        r = _mm_sub_pd(c(1.0 / 6.0), _mm_mul_pd(x, r));
        r = _mm_sub_pd(c(0.5), _mm_mul_pd(x, r));
        r = _mm_sub_pd(c(1.0), _mm_mul_pd(x, r));
        r = _mm_sub_pd(c(1.0), _mm_mul_pd(x, r));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + i), _mm_cvtpd_ps(r));
    }
#endif
    for (; i < count; ++i) {
        const double rho = 0.035 + 0.075 * std::min(4.0 * static_cast<double>(envelope[i]), 1.0);
        out[i] = static_cast<float>(expOfSmallNegative(1.0 / (rho * fs)));
    }
}

}  // namespace velmora::chain_math
