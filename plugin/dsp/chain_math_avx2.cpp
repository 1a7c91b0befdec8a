// Compiled with -mavx2 (and without FMA); see chain_math_avx2.h. The kernels
// of chain_math_kernels.h for four lanes.

#include "dsp/chain_math_avx2.h"
#include "dsp/chain_math_kernels.h"

namespace velmora::chain_avx2 {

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

}  // namespace velmora::chain_avx2
