#pragma once

#include "dsp/chain_run.h"

#include <cstdint>

namespace velmora {

// The look-ahead limiter to the ceiling. The clipped frame and the dry input
// frame enter two delay lines; an estimate of each frame's peak, peaks between
// samples included, enters a sliding window that spans the look-ahead; the
// gain falls at once to what brings the window's largest estimate to the
// ceiling and recovers with a release of 35 to 110 ms, longer as the glue
// envelope rises. It delivers the processed frame of Lk frames ago with its
// gain, and the dry frame of Lk + 16 frames ago, which lines up with it.
struct LookaheadLimiter {
    static constexpr std::uint32_t kDelaySlots = 4096;  // slots of both delay lines and of the peak queue

    float wetDelay[kDelaySlots][2] = {};           // clip-stage output L, R by slot
    float dryDelay[kDelaySlots][2] = {};           // clamped input L, R by slot
    float peakValue[kDelaySlots] = {};             // sliding-maximum queue: peak estimates (linear), strictly decreasing front to back
    std::uint64_t peakPosition[kDelaySlots] = {};  // sliding-maximum queue: frame positions of those estimates
    std::uint64_t peakHead = 0;                    // queue counter of the front entry; slot = counter % kDelaySlots
    std::uint64_t peakTail = 0;                    // queue counter one past the back entry; empty when equal to peakHead
    float limiterGain = 1.0f;                      // linear limiter gain, at most 1
    float blockLimiterReduction = 0.0f;            // dB, largest limiter reduction since the owner last set it to 0
    float notedGain = 1.0f;                        // smallest gain whose reduction has been computed ...
    float notedReductionDb = 0.0f;                 // ... and that reduction, dB; larger gains can only give less

    // Empties the queue and both delay lines; the gain back to 1.
    void reset() noexcept;

    // Reads run.dry, the clipped pairs in run.pair(), run.envelope and
    // run.ceiling; writes run.delayedWet, run.delayedDry and run.limiterGain,
    // and puts the three clipped frames before the run in front of its pairs.
    // lookahead: Lk, fewer frames than any run is long.
    // [audio thread or render thread] allocation-free, lock-free.
    void processRun(ChainRun& run, const ChainCall& call, std::uint32_t lookahead) noexcept;

private:
    // Each frame's peak estimate: the larger of its magnitudes and those of
    // the Catmull-Rom cubic at t = 0.25, 0.5, 0.75 between the two frames
    // before it (from frame 3 on).
    void estimatePeaks(ChainRun& run, float* peakAt) noexcept;
    // The gain that brings each frame's window maximum to the ceiling, and
    // the largest estimate of the run up to each frame.
    void limitTargets(const ChainRun& run, std::uint64_t lookahead, const float* peakAt, float* runMaxAt,
                      float* limitTargetAt) const noexcept;
    // Brings the queue up to date with the run's estimates.
    void advanceQueue(const ChainRun& run, std::uint64_t lookahead, const float* peakAt, const float* runMaxAt) noexcept;
};

}  // namespace velmora
