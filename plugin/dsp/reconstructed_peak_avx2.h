#pragma once

// The interior of the reconstructed-peak estimate four frames at a time: the
// kernel of reconstructed_peak_kernels.h for four lanes (AVX2), built where
// the build defines VELMORA_HAVE_AVX2_KERNELS and chosen at run time by
// fourLanesAvailable(). It gives the bits of the two-lane form.

#include <cstddef>

namespace velmora::peak_avx2 {

// For the frames u = first, first + 4, ... while u + 3 < stop (every tap of
// each inside the buffer): raises *peak to the largest |y| (narrowed to
// 32-bit) of their interpolated points, with taps[48 q + j] the kernel of
// fractional position q. Returns the first frame not done.
std::size_t interiorPeak(const float* samples, std::size_t first, std::size_t stop, const double* taps,
                         float* peak) noexcept;

}  // namespace velmora::peak_avx2
