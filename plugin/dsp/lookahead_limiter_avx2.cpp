// Compiled with -mavx2 (and without FMA); see lookahead_limiter_avx2.h.

#include "dsp/lookahead_limiter_avx2.h"
#include "dsp/lookahead_limiter_kernels.h"

namespace velmora::limiter_avx2 {

void catmullRomPeaks(const float (*frames)[2], float* peaks, unsigned count) noexcept
{
    lanes::catmullRomPeaks<lanes::Lanes4>(frames, peaks, count);
}

}  // namespace velmora::limiter_avx2
