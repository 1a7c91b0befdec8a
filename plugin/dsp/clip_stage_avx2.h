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

// The four interpolated sub-samples of both channels: s[4c + p] = the sum over
// m = 0..15 (and m = 16 for p = 0) of columns[4m + p] x upHistory[65c + slot m],
// slot m = (base - 4m) mod 65, in four partial sums by m mod 4 combined as
// (a0 + a2) + (a1 + a3), tap 16 added last.
void interpolate(const double* columns /* [17][4] */, const double* upHistory /* [2][65] */, std::uint32_t base,
                 double* s /* [2][4] */) noexcept;

// For both channels: the sum over i < 65 of weights[i] x history[65c + i], in
// four partial sums by i mod 4, combined as ((s0 + s2) + (s1 + s3)) + the last term.
void dot65(const double* weights, const double* history /* [2][65] */, double* result /* [2] */) noexcept;

// tanh of eight values, by the identity and series of chain_math::tanhPair.
void tanh8(const double* in, double* out) noexcept;

}  // namespace velmora::clip_avx2
