#pragma once

// The interior of the reconstructed-peak estimate four frames at a time
// (AVX2), for x86-64 builds that have clip_stage_avx2.cpp's companion unit
// (VELMORA_HAVE_AVX2_KERNELS); chosen at run time by fourLanesAvailable().
// Each of the twelve sums of a group runs in tap order, lane by lane, like the
// SSE2 and plain loops: the same bits.

#include <cstddef>

namespace velmora::peak_avx2 {

// For the frames u = first, first + 4, ... while u + 3 < stop (every tap of
// each inside the buffer): raises *peak to the largest |y| (narrowed to
// 32-bit) of their interpolated points, with taps[48 q + j] the kernel of
// fractional position q. Returns the first frame not done.
std::size_t interiorPeak(const float* samples, std::size_t first, std::size_t stop, const double* taps,
                         float* peak) noexcept;

}  // namespace velmora::peak_avx2
