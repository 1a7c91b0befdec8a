#pragma once

// Four-lane (AVX2) versions of the clip stage's inner sums and tangents. Each
// kernel takes the very same operations in the very same order as its
// two-lane (SSE2) counterpart in clip_stage.cpp, four lanes at a time, so both
// give the same result bit for bit.
//
// They live in clip_stage_avx2.cpp, the only translation unit compiled for
// AVX2 (without FMA, which would round differently), and take and return
// plain pointers, so no 32-byte value crosses a call. The build defines
// VELMORA_HAVE_AVX2_KERNELS where that unit is built: on x86-64, but not on
// Windows, whose toolchain does not align the stack for AVX spills; there the
// SSE2 code stays. ClipStage picks them at run time (ClipStage::useWideKernels).

#include <cstdint>

namespace velmora::clip_avx2 {

// True when the kernels are built in and this processor and system run them.
// Defined in clip_stage.cpp, which is not compiled for AVX2.
bool available() noexcept;

// Sub-steps 1 to 8 of ClipStage::process for one frame (see there), with
// the stage's tables, its symmetric kernel and histories ([2][130], left first) and the frame's
// values T, K, g and h: writes the two outputs to out (unrounded) and the
// frame's smallest |y / t| among its soft-clipped sub-samples (1 when none)
// to smallestRatio. The interpolation keeps the four sub-samples of a channel
// side by side (columns[4m + p] = tap p + 4m); the sums and tangents take the
// same steps as the SSE2 code.
void frame(const double* columns, const double* kernel, double* upHistory, double* downHistory,
           std::uint32_t base, const float* pair, double T, double K, double g, double h, double* out,
           double* smallestRatio) noexcept;

}  // namespace velmora::clip_avx2
