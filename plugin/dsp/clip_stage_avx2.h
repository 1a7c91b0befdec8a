#pragma once

// The four-lane (AVX2) form of the clip stage's run of a piece: the kernel of
// clip_stage_kernels.h compiled for lanes::Lanes4, which takes the very same
// operations in the very same order as the two-lane form in clip_stage.cpp,
// so both give the same result bit for bit.
//
// It lives in clip_stage_avx2.cpp, compiled for AVX2 (without FMA, which
// would round differently), and takes and returns plain pointers, so no
// 32-byte value crosses a call. The build defines VELMORA_HAVE_AVX2_KERNELS
// where that unit is built: on x86-64 (on Windows with unaligned spills, see
// plugin/dsp/CMakeLists.txt). ClipStage picks it at run time
// (ClipStage::useWideKernels).

#include <cstdint>

namespace velmora::clip_avx2 {

// lanes::clip::runPiece for four lanes: the clip stage's steps for a run of
// count frames on straight copies of the histories (see
// ClipStage::processPiece and clip_stage_kernels.h for the arguments).
void run(const double* columns, const double* kernel, const double* up, std::uint32_t upRow,
         const double* shapes, std::uint32_t shapeStride, std::uint32_t count, double* shaped,
         std::uint32_t shapedRow, double* out, double* smallestRatios) noexcept;

}  // namespace velmora::clip_avx2
