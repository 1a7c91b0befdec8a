/*
 * Sends each array function to the four-lane AVX2 kernels when wide is set and those kernels are
 * built in, and otherwise to the same kernels run two lanes at a time; tanh8 always takes two
 * lanes.
 */
#include "dsp/chain_math.h"

#include "dsp/chain_math_avx2.h"
#include "dsp/chain_math_kernels.h"

namespace velmora::chain_math {

void log10Many(const double* in, double* out, unsigned count, bool wide) noexcept
{
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) return chain_avx2::log10Many(in, out, count);
#endif
    (void)wide;
    // Without the AVX2 build, wide is ignored and this two-lane path runs.
    lanes::log10Many<lanes::Lanes2>(in, out, count);
}

void exp10Many(const double* in, double* out, unsigned count, bool wide) noexcept
{
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) return chain_avx2::exp10Many(in, out, count);
#endif
    (void)wide;
    lanes::exp10Many<lanes::Lanes2>(in, out, count);
}

void limiterReleases(const float* envelope, float* out, unsigned count, double fs, bool wide) noexcept
{
#ifdef VELMORA_HAVE_AVX2_KERNELS
    if (wide) return chain_avx2::limiterReleases(envelope, out, count, fs);
#endif
    (void)wide;
    lanes::limiterReleases<lanes::Lanes2>(envelope, out, count, fs);
}

void tanh8(const double in[8], double out[8]) noexcept
{
    // Four two-lane steps, at i = 0, 2, 4 and 6, cover the eight values.
    for (int i = 0; i < 8; i += 2) lanes::tanh(lanes::Lanes2::load(in + i)).store(out + i);
}

}  // namespace velmora::chain_math
