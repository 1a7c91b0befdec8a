#include "dsp/chain_math.h"

#include "dsp/chain_math_avx2.h"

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

}  // namespace velmora::chain_math
