#pragma once

// Four-lane (AVX2) forms of the chain's array functions in chain_math.h. Each
// takes the very same operations in the very same order as its two-lane (SSE2)
// counterpart there, so both give the same result bit for bit. Built and
// chosen like the clip stage's kernels (see clip_stage_avx2.h): only called
// once fourLanesAvailable() has said yes.

namespace velmora::chain_avx2 {

// chain_math::log10Many and exp10Many, four at a time (count may be any number).
void log10Many(const double* in, double* out, unsigned count) noexcept;
void exp10Many(const double* in, double* out, unsigned count) noexcept;

// chain_math::limiterReleases, four at a time.
void limiterReleases(const float* envelope, float* out, unsigned count, double fs) noexcept;

}  // namespace velmora::chain_avx2
