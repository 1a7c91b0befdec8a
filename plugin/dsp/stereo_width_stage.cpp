/*
 * Rewrites each frame of run.dynamic as mid plus and minus a side signal, less bass_mono times its
 * one-pole low-passed part, scaled by width in percent; sideLow carries the filter state from run
 * to run.
 */
#include "dsp/stereo_width_stage.h"

namespace velmora {

void StereoWidthStage::processRun(ChainRun& run, const ChainCall& call) noexcept
{
    double side110 = sideLow;
    for (std::uint32_t f = 0; f < run.count; ++f) {
        const float* smoothNow = run.smoothedAt(f);
        float* pair = run.dynamic[f];
        const float mid = (pair[0] + pair[1]) * 0.5f;
        float side = (pair[0] - pair[1]) * 0.5f;
        side110 += (side - side110) * call.sideLowFactor;
        side = static_cast<float>(side - static_cast<double>(smoothNow[kBassMono]) * side110);
        // At width 100 and bass_mono 0, s equals side, so the pair comes back as it went in, up to
        // rounding.
        const float s = static_cast<float>(static_cast<double>(smoothNow[kWidth]) * side * 0.01);
        pair[0] = mid + s;
        pair[1] = mid - s;
    }
    sideLow = side110;
}

}  // namespace velmora
