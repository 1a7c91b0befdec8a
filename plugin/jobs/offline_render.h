#pragma once

// Renders a whole decoded mix through a private mastering chain at the mix's
// own rate: latency compensated, the same length as the source, aligned
// sample for sample.

#include "dsp/tonal_profile.h"
#include "jobs/audio.h"
#include "processor/parameter_tables.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace velmora {

// Frames per chain call of a render; the cancel test and the progress update
// run once per block.
inline constexpr std::uint32_t kRenderBlockFrames = 512;

// Told of a render's output while it is written, so that work on the written
// part can start before the render ends.
class RenderListener {
public:
    // [render thread] The output's first `frames` frames, interleaved at
    // `samples`, are final. They stay where they are, unchanged, until
    // renderEnds; nothing past them may be read. Called after every block
    // that added frames.
    virtual void framesWritten(const float* samples, std::uint64_t frames) = 0;
    // [render thread] The render is about to return or to throw: once this
    // returns, nothing may read the samples given so far.
    virtual void renderEnds() noexcept = 0;

protected:
    ~RenderListener() = default;
};

// [worker thread] Runs source through a new MasterChain prepared at the
// source's rate with the given controls (non-finite values keep their
// defaults, others are clamped to the parameter table; compare, bypass and
// mono are forced off) and profile (no automatic trim). Returns the processed
// audio, output frame k being the chain's response to source frame k.
// maxLimiterReduction (and maxClipReduction when not null) receive the
// largest reductions in dB, starting from 0. Progress goes from progressStart
// to just below progressEnd. Throws std::runtime_error("Trabajo cancelado.")
// when the cancel flag is found set after a block; the maxima keep the values
// reached so far. Allocates only the output samples, and those only when
// storage (whose contents are ignored) has too little room for them: a
// caller that renders again passes the previous output's samples here. The
// output is appended block by block, never filled beforehand, so no sample of
// it can be left unwritten. A listener, when given, follows the output as it
// grows.
ensemble::Audio renderThroughChain(const ensemble::Audio& source, const ControlSnapshot& controls,
                                   const TonalProfile& profile, const std::atomic<bool>& cancel,
                                   std::atomic<float>& progress, float progressStart, float progressEnd,
                                   float& maxLimiterReduction, float* maxClipReduction,
                                   std::vector<float> storage = {}, RenderListener* listener = nullptr);

}  // namespace velmora
