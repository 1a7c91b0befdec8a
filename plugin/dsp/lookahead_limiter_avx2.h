#pragma once

// The look-ahead limiter's peak estimates two frames at a time: the kernel of
// lookahead_limiter_kernels.h for four lanes (AVX2), built where the build
// defines VELMORA_HAVE_AVX2_KERNELS and only called once fourLanesAvailable()
// has said yes (ChainRun::wide). It gives the bits of the two-lane form.

namespace velmora::limiter_avx2 {

// For each frame f of frames[3 .. 3 + count) (interleaved stereo, the three
// frames before the run first): peaks[f - 3] gets the larger of its own
// magnitudes and the Catmull-Rom peak of frames f - 3 .. f.
void catmullRomPeaks(const float (*frames)[2], float* peaks, unsigned count) noexcept;

}  // namespace velmora::limiter_avx2
