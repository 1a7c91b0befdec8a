#pragma once

// Four-lane (AVX2) versions of the clip stage's inner sums and tangents. Each
// kernel takes the very same operations in the very same order as its
// two-lane (SSE2) counterpart in clip_stage.cpp, four lanes at a time, so both
// give the same result bit for bit.
//
// They live in clip_stage_avx2.cpp, the only translation unit compiled for
// AVX2 (without FMA, which would round differently), and take and return
// plain pointers, so no 32-byte value crosses a call. The build defines
// VELMORA_HAVE_AVX2_KERNELS where that unit is built: on x86-64 (on Windows
// with unaligned spills, see plugin/dsp/CMakeLists.txt). ClipStage picks them
// at run time (ClipStage::useWideKernels).

#include <cstdint>

namespace velmora::clip_avx2 {

// The clip stage's steps for a run of count frames on straight copies of
// the histories (see ClipStage::processPiece), with the stage's tables and
// its symmetric kernel: frame f's zero-stuffed input sub-samples are up[4f]
// to up[4f + 3] (right: upRow further on), and the 64
// before up[0] are those before the run; its values T, K, g and h are
// shapes[f shapeStride] to shapes[f shapeStride + 3]. First every frame's
// four shaped sub-samples go to shaped[4f + p] (right: shapedRow further
// on), whose 64 places before shaped[0] hold the ones before the run; then
// every frame is decimated into out[2f], out[2f + 1]. smallestRatios[f]
// gets the frame's smallest |y / t|.
void run(const double* columns, const double* kernel, const double* up, std::uint32_t upRow,
         const double* shapes, std::uint32_t shapeStride, std::uint32_t count, double* shaped,
         std::uint32_t shapedRow, double* out, double* smallestRatios) noexcept;

}  // namespace velmora::clip_avx2
