#pragma once

#include "dsp/biquad.h"
#include "dsp/chain_run.h"

#include <cstdint>

namespace velmora {

// The chain's first stage: the input, clamped (a sample that is not finite
// becomes 0, any other is held to -32..+32), which is also the dry signal;
// the removal of the active profile's DC offsets, the input gain, and the
// four-filter tonal EQ.
struct InputEqStage {
    Biquad eq[2][4];                  // per channel (L first): low shelf 140 Hz, peak 380 Hz, peak 1900 Hz, high shelf 6500 Hz
    float dcSmoothed[2] = {};         // DC offsets being removed, L and R, gliding towards the profile's
    float blockInputPeak = 0.0f;      // largest |clamped input| since the owner last set it to 0
    chain_steps::CachedGain inputGainCache;  // linear input gain of the last smoothed input gain seen

    // Clears the filter states and the DC glide.
    void reset() noexcept;

    // Reads frames [0, run.count) of left and right and the smoothed input
    // gain; writes run.dry and the EQ output to run.pair().
    // [audio thread or render thread] allocation-free, lock-free.
    void processRun(ChainRun& run, const ChainCall& call, const float* left, const float* right) noexcept;
};

}  // namespace velmora
