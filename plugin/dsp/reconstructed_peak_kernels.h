#pragma once

// The interior of the reconstructed-peak estimate (reconstructed_peak.cpp),
// written once over a lane type (lanes.h) and compiled there for two lanes and
// in reconstructed_peak_avx2.cpp for four.

#include "dsp/lanes.h"

#include <cstddef>

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {

namespace reconstructed_peak {
constexpr int kTaps = 48;    // taps of each interpolation kernel
constexpr int kBefore = 23;  // frames before u that the kernel reaches; it reaches 24 after
}  // namespace reconstructed_peak

// For the frames u = first, first + W, ... while u + W <= stop, W = V::kLanes
// (every tap of each inside the buffer): raises *peak to the largest |y|,
// narrowed to 32-bit, of their interpolated points, with taps[48 q + j] the
// kernel of fractional position q. Returns the first frame not done.
//
// A step takes W frames: the near half of the lanes carries the first W / 2
// (left and right of each), the far half the next W / 2. Each sum runs in tap
// order, lane by lane, like the plain loop over one frame, so every point has
// the bits of the plain algorithm. Narrowing to 32-bit and widening back is
// exact, so |y| is taken and compared in 64-bit; the interior's samples are
// finite, its magnitudes never NaN, and the maximum over them does not depend
// on the order it is taken in.
template <typename V>
std::size_t interiorPeak(const float* samples, std::size_t first, std::size_t stop, const double* taps,
                         float* peak) noexcept
{
    using reconstructed_peak::kBefore;
    using reconstructed_peak::kTaps;
    constexpr int kFrames = V::kLanes;  // frames per step: W / 2 near, W / 2 far, two samples each
    constexpr int kAhead = kFrames / 2;  // taps by which the far half's samples lead the near half's
    static_assert(kTaps % kAhead == 0, "the taps go in groups of kAhead");
    // Each tap in every lane, so that taking one is a single load.
    double laneTaps[3][kTaps][V::kLanes];
    for (int q = 0; q < 3; ++q)
        for (int j = 0; j < kTaps; ++j)
            for (int i = 0; i < V::kLanes; ++i) laneTaps[q][j][i] = taps[q * kTaps + j];
    V best = V::zero();
    std::size_t u = first;
    for (; u + kFrames <= stop; u += kFrames) {
        const float* x = samples + 2 * (u - kBefore);
        V near0 = V::zero(), near1 = V::zero(), near2 = V::zero();
        V far0 = V::zero(), far1 = V::zero(), far2 = V::zero();
        // The far half's samples at tap j are the near half's at tap
        // j + kAhead: each is widened once and waits in ahead[] until then.
        V ahead[kAhead];
        for (int i = 0; i < kAhead; ++i) ahead[i] = V::fromFloats(x + 2 * i);
        for (int j = 0; j < kTaps; j += kAhead) {
            // Unrolled, so that ahead[] lives in registers.
#pragma GCC unroll 4
            for (int i = 0; i < kAhead; ++i) {
                const V near = ahead[i];
                const V far = V::fromFloats(x + 2 * (j + i) + kFrames);
                const V k0 = V::load(laneTaps[0][j + i]);
                const V k1 = V::load(laneTaps[1][j + i]);
                const V k2 = V::load(laneTaps[2][j + i]);
                near0 = near0 + near * k0;
                near1 = near1 + near * k1;
                near2 = near2 + near * k2;
                far0 = far0 + far * k0;
                far1 = far1 + far * k1;
                far2 = far2 + far * k2;
                ahead[i] = far;
            }
        }
        best = max(best, abs(roundedToFloat(near0)));
        best = max(best, abs(roundedToFloat(near1)));
        best = max(best, abs(roundedToFloat(near2)));
        best = max(best, abs(roundedToFloat(far0)));
        best = max(best, abs(roundedToFloat(far1)));
        best = max(best, abs(roundedToFloat(far2)));
    }
    const float largest = static_cast<float>(largestLane(best));  // exact: each lane holds a float
    if (largest > *peak) *peak = largest;
    return u;
}

}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes
