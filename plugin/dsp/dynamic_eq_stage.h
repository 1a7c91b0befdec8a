#pragma once

#include "dsp/biquad.h"
#include "dsp/chain_run.h"

namespace velmora {

// Low and harsh control: detectors that compare the energy below 140 Hz and
// between 2500 and 8000 Hz with the whole, reductions in dB that glide
// towards what those ratios ask for, and the dynamic EQ that cuts by them
// (a 150 Hz low shelf and a 3800 Hz peak, designed by the chain's coefficient
// update from the reductions of the run before).
struct DynamicEqStage {
    Biquad dynamicEq[2][2];           // per channel: low shelf 150 Hz (low control), peak 3800 Hz (harsh control)
    double lowSplit[2] = {};          // one-pole low-pass state at 140 Hz of the EQ output, L and R
    double harshTopSplit[2] = {};     // one-pole low-pass state at 8000 Hz of the EQ output, L and R
    double harshBottomSplit[2] = {};  // one-pole low-pass state at 2500 Hz of the EQ output, L and R
    double fullEnergy = 0.0;          // 70 ms average of eL^2 + eR^2 (EQ output)
    double lowEnergy = 0.0;           // 70 ms average of the 140 Hz low-pass energy
    double harshEnergy = 0.0;         // 70 ms average of the 2500-8000 Hz band energy
    float lowReductionDb = 0.0f;      // dB (>= 0), current cut of the 150 Hz low shelf
    float harshReductionDb = 0.0f;    // dB (>= 0), current cut of the 3800 Hz peak

    // Clears the detectors, the reductions and the filter states.
    void reset() noexcept;

    // Reads the EQ output in run.pair() and the smoothed low_control and
    // harsh_control; writes the dynamic EQ's output to run.dynamic.
    // [audio thread or render thread] allocation-free, lock-free.
    void processRun(ChainRun& run, const ChainCall& call) noexcept;

private:
    // Steps the detectors and the two reductions over the run; ratioLogAt
    // is room for 2 x run.count logarithms.
    void detect(const ChainRun& run, const ChainCall& call, double* ratioLogAt) noexcept;
};

}  // namespace velmora
