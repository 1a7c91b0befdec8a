#pragma once

#include "dsp/chain_run.h"
#include "dsp/loudness_meter.h"

#include <cstdint>

namespace velmora {

// The chain's last stage: the bypass and compare crossfades, the output mix
// of the delayed processed and dry frames, mono listening, the output
// correlation, the output write with its peak, and both meters.
struct OutputStage {
    double outputLR = 0.0;         // 250 ms average of outL x outR
    double outputLL = 0.0;         // 250 ms average of outL x outL
    double outputRR = 0.0;         // 250 ms average of outR x outR
    float wetMix = 0.0f;           // bypass crossfade: 0 = delayed dry only, 1 = processed only
    float compareMix = 0.0f;       // compare crossfade: 0 = processed, 1 = level-matched dry
    float blockOutputPeak = 0.0f;  // largest |output sample| since the owner last set it to 0

    // Clears the averages; both crossfades back to 0.
    void reset() noexcept;

    // Reads run.delayedWet, run.limiterGain, run.delayedDry, run.ceiling and
    // run.dry; writes run.out and frames [0, run.count) of the outputs: with
    // channels 1 the mean of the pair to left (right is not written), else
    // the pair to left and right. Feeds inputMeter the dry frames and
    // outputMeter the output pairs.
    // [audio thread or render thread] allocation-free, lock-free.
    void processRun(ChainRun& run, const ChainCall& call, float* left, float* right, std::uint32_t channels,
                    LoudnessMeter& inputMeter, LoudnessMeter& outputMeter) noexcept;

private:
    // The crossfades of each frame, then the mix to run.out.
    void mix(ChainRun& run, const ChainCall& call) noexcept;
};

}  // namespace velmora
