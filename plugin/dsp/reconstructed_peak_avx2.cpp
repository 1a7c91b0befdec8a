// Compiled with -mavx2 (and without FMA); see reconstructed_peak_avx2.h.

#include "dsp/reconstructed_peak_avx2.h"
#include "dsp/reconstructed_peak_kernels.h"

namespace velmora::peak_avx2 {

std::size_t interiorPeak(const float* samples, std::size_t first, std::size_t stop, const double* taps,
                         float* peak) noexcept
{
    return lanes::interiorPeak<lanes::Lanes4>(samples, first, stop, taps, peak);
}

}  // namespace velmora::peak_avx2
