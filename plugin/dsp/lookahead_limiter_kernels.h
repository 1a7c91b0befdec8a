#pragma once

// The look-ahead limiter's peak estimates (lookahead_limiter.cpp), written
// once over a lane type (lanes.h) and compiled there for two lanes and in
// lookahead_limiter_avx2.cpp for four.

#include "dsp/lanes.h"

namespace velmora::lanes {
inline namespace VELMORA_LANES_TARGET {

// The peak estimates of the V::kLanes / 2 frames at `frames` (interleaved
// stereo, the three frames before them first), one in each even lane: the
// larger of each frame's own magnitudes and the largest magnitude of the
// Catmull-Rom cubic between the two frames before it at t = 0.25, 0.5, 0.75,
// value = x1 + 0.5 t ((x2 - x0) + t ((2 x0 - 5 x1 + 4 x2 - x3) + t (3 (x1 - x2) + x3 - x0))),
// computed in 64-bit and rounded to 32-bit (x0..x3: frames f - 3 .. f).
// Narrowing and widening back is exact, so the magnitudes are compared in
// 64-bit; they are those of finite samples, so the order of the maxima does
// not matter.
template <typename V>
VELMORA_LANE_INLINE V peakEstimates(const float (*frames)[2]) noexcept
{
    const auto c = [](double v) { return V::all(v); };
    const V x0 = V::fromFloats(frames[0]), x1 = V::fromFloats(frames[1]);
    const V x2 = V::fromFloats(frames[2]), x3 = V::fromFloats(frames[3]);
    const V d1 = x2 - x0;
    const V d2 = ((c(2.0) * x0 - c(5.0) * x1) + c(4.0) * x2) - x3;
    const V d3 = (c(3.0) * (x1 - x2) + x3) - x0;
    static constexpr double kSteps[3] = {0.25, 0.5, 0.75};
    V peak = abs(x3);  // the frame's own magnitudes
    // Unrolled, so that each t's constants stay in registers.
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const V t = c(kSteps[i]);
        const V value = x1 + c(0.5 * kSteps[i]) * (d1 + t * (d2 + t * d3));
        peak = max(peak, abs(roundedToFloat(value)));
    }
    return max(peak, pairHigh(peak, peak));  // left against right
}

// For each frame f of frames[3 .. 3 + count) (interleaved stereo, the three
// frames before the run first): peaks[f - 3] gets its estimate, as above.
template <typename V>
void catmullRomPeaks(const float (*frames)[2], float* peaks, unsigned count) noexcept
{
    constexpr unsigned kFrames = V::kLanes / 2;
    unsigned f = 0;
    for (; f + kFrames <= count; f += kFrames) {
        const V peak = peakEstimates<V>(frames + f);
        for (unsigned i = 0; i < kFrames; ++i) peaks[f + i] = static_cast<float>(peak.lane(2 * i));
    }
    if constexpr (kFrames > 1) {  // an odd frame left over: the same steps on half the lanes
        using Half = typename V::Half;
        for (; f < count; ++f) peaks[f] = static_cast<float>(peakEstimates<Half>(frames + f).lane(0));
    }
}

}  // namespace VELMORA_LANES_TARGET
}  // namespace velmora::lanes
