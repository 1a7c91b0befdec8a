#pragma once

#include "dsp/chain_run.h"

namespace velmora {

// Width and bass mono: the side signal, less its part below about 110 Hz as
// far as bass_mono asks, scaled by width (100 % leaves it, 0 makes the
// signal mono, 130 % widens it).
struct StereoWidthStage {
    double sideLow = 0.0;  // one-pole low-pass state at 110 Hz of the side signal

    void reset() noexcept { sideLow = 0.0; }

    // Replaces the pairs of run.dynamic by their widened forms, with the
    // smoothed width and bass_mono of each frame.
    // [audio thread or render thread] allocation-free, lock-free.
    void processRun(ChainRun& run, const ChainCall& call) noexcept;
};

}  // namespace velmora
