#pragma once

#include "dsp/chain_run.h"
#include "dsp/clip_stage.h"
#include "dsp/dynamic_eq_stage.h"
#include "dsp/glue_stage.h"
#include "dsp/input_eq_stage.h"
#include "dsp/lookahead_limiter.h"
#include "dsp/loudness_meter.h"
#include "dsp/output_stage.h"
#include "dsp/stereo_width_stage.h"
#include "dsp/tonal_profile.h"
#include "processor/parameter_tables.h"

#include <cstdint>
#include <limits>

namespace velmora {

// The mastering signal chain. Per stereo frame, in order: clamped input, DC
// removal by the active profile, input gain, four-filter tonal EQ with the
// profile's corrections, dynamic low and harsh control, width with bass mono,
// glue compression with punch, loudness trim and output gain, the 4x
// oversampled clip stage, the look-ahead limiter to the ceiling, the bypass
// and level-matched compare mix, mono listening.
//
// The output lags the input by lookaheadSamples + kClipStageLatency frames;
// the dry signal used by bypass and compare lags by the same amount.
//
// All storage is inline and fixed (about 150 kB): no operation allocates,
// locks or does I/O. The chain is single-threaded: its owner runs prepare,
// process, meterValue and its own field writes on one thread at a time.
//
// Each group of steps is a stage of its own, with its state and one function
// that takes a run of frames (see chain_run.h); process runs them in order.
//
// The record is public so that its owner can write `controls` and
// `activeProfile` and set and read the per-call maxima between calls (see
// process for the whole contract). Every other field belongs to the chain.
struct MasterChain : InputEqStage, DynamicEqStage, StereoWidthStage, GlueStage, LookaheadLimiter, OutputStage {
    static constexpr std::uint32_t kDelaySlots = LookaheadLimiter::kDelaySlots;  // slots of both delay lines and of the peak queue
    static constexpr std::uint32_t kClipStageLatency = ClipStage::kLatency;      // frames the clip stage's two filters delay by
    static constexpr std::uint32_t kControlCount = kInputParameterCount;  // 25 input parameters

    // The stages' own states are those of the bases above: the tonal EQ and
    // the DC removal (eq, dcSmoothed, blockInputPeak), low and harsh control
    // (dynamicEq, the splits, the energies, the reductions), width (sideLow),
    // glue (punchHighPass, glueEnvelope, glueGain, trimDb), the limiter
    // (delay lines, peak queue, limiterGain, blockLimiterReduction) and the
    // output (wetMix, compareMix, the output averages, blockOutputPeak).
    // Bases rather than members, so that the record keeps one flat set of
    // names (chain.limiterGain, chain.eq, ...) for its owners and tests.
    double sampleRate = 48000.0;                 // Hz; 16000..192000 after prepare
    std::uint32_t lookaheadSamples = 240;        // frames of limiter look-ahead: round(0.005 x sampleRate)
    std::uint64_t framePosition = 0;             // frames processed since prepare; delay slot = framePosition % kDelaySlots
    ClipStage clipStage;                         // 4x saturation and soft clipper
    float smoothed[kControlCount] = {};          // 20 ms glides of controls, same units, indexed by ParameterIndex
    float controls[kControlCount] = {};          // owner-written values of input parameters 0..24, indexed by ParameterIndex
    std::uint32_t coefficientCounter = 0;        // frames since prepare (wrapping), drives the 64-frame coefficient update
    TonalProfile activeProfile;                  // profile the chain applies; written only by the owner, between calls
    float compareGain = 1.0f;                    // linear gain that plays the dry signal at the output's loudness
    float autoTrimDb = 0.0f;                     // dB, one-time automatic trim, -3..+3; owner may clear it
    bool autoTrimDone = false;                   // the automatic trim has been measured; owner may clear it
    LoudnessMeter inputMeter;                    // fed the clamped input, before DC removal and input gain
    LoudnessMeter outputMeter;                   // fed the final output, after the mixes and mono listening
    // What the coefficients of eq[0] and dynamicEq[0] were last designed from,
    // so that an update whose gain and rate are unchanged keeps them.
    double designedRate = 0.0;                   // Hz; 0 until the first design
    double designedCos[6] = {};                  // cos and sin of each design's corner at designedRate:
    double designedSin[6] = {};                  //   eq 0..3, then dynamicEq 0 and 1
    float designedGainDb[6] = {};                // dB, the gain each of those six was designed for
    ChainCall rateFactors;                       // the factors of a call that depend only on the rate, for rateFactors.sampleRate
    chain_steps::CachedGain ceilingCache;        // linear ceiling of the last smoothed ceiling seen
    // What the chain last read of each meter's histogram, and the version
    // (LoudnessMeter::histogramVersion) it read it of; version 0: none yet.
    struct MeterReading {
        std::uint64_t histogramVersion = 0;
        float integratedLufs = -90.0f;      // LoudnessMeter::integratedLufs()
        std::uint64_t gatedBlocks = 0;      // blocks in the histogram
    };
    MeterReading inputReading, outputReading;
    double compareDifference = std::numeric_limits<double>::quiet_NaN();  // dB, output minus input loudness the compare gain was last taken of
    float compareDifferenceGain = 1.0f;          // that compare gain

    // Constructed state: 48 kHz, 240 frames of look-ahead, everything else
    // cleared, every Biquad a pass-through, controls and smoothed all 0.
    MasterChain() noexcept = default;

    // Prepares for a sample rate (clamped to 16..192 kHz; NaN gives 48 kHz) and
    // resets every state. controls and smoothed take the table defaults;
    // activeProfile and the three per-call maxima of the chain are kept.
    void prepare(double rate) noexcept;

    // Puts the glides that lead to the owner's settings where they lead:
    // smoothed at controls, the DC removal at the active profile's offsets,
    // the loudness trim at its target, and the bypass and compare crossfades
    // at what controls ask for; then redesigns the coefficients. Detectors,
    // envelopes, the glue gain, the limiter, the filter states and the delay
    // lines are left as they are. For an owner that starts a stream at
    // settings known in advance (the offline render): after prepare and its
    // writes of controls, activeProfile and the automatic trim, the first
    // frame is processed at those settings instead of gliding to them from
    // the defaults. [owner's thread, between calls] never fails.
    void settleGlides() noexcept;

    // Redesigns eq and dynamicEq from sampleRate, smoothed, activeProfile and
    // the current reductions (a design whose rate and gain are unchanged is kept).
    // Changes coefficients and the designed* record only, never filter states.
    // Run by prepare and by process every 64 frames.
    void updateCoefficients() noexcept;
    // The same, with the amplitudes of the designs taken by amplitude, which
    // process keeps for all the updates of a call.
    void updateCoefficients(chain_math::DesignAmplitudes& amplitude) noexcept;

    // Runs frames stereo frames through the chain. inputs and outputs each
    // point to inputChannels channel buffers (1 or 2; more are taken as 2, and
    // 0 writes nothing); frame i of every input is read before frame i of any
    // output is written, so they may be the same buffers. With one channel,
    // input 0 feeds both sides and output 0 gets the mean of the two.
    //
    // What the chain expects of its owner:
    //  - prepare before the first call and after every sample-rate change;
    //  - before every call: controls finite and within the parameter table's
    //    ranges, and blockInputPeak, blockOutputPeak, blockLimiterReduction and
    //    clipStage.blockClipReduction set to 0; afterwards they hold the maxima
    //    of the call;
    //  - activeProfile changes only between calls; on installing a valid
    //    profile that differs from the chain's, reset both meters (and clear
    //    the automatic trim);
    //  - on a change of control target or style: autoTrimDb = 0,
    //    autoTrimDone = false, outputMeter reset at sampleRate;
    //  - an owner that wants no automatic trim sets autoTrimDb = 0 and
    //    autoTrimDone = true after installing its profile;
    //  - compensate lookaheadSamples + kClipStageLatency frames of latency.
    //
    // Flush-to-zero is in force for the duration of the call.
    // [audio thread or render thread] allocation-free, lock-free, never fails.
    void process(const float* const* inputs, float* const* outputs, std::uint32_t frames,
                 std::uint32_t inputChannels) noexcept;

    // A meter by output parameter index (25 in_peak, 26 out_peak, 29
    // reduction, 35 low_gr, 36 harsh_gr, 37 clip_gr, 38 correlation); 0 for
    // any other index.
    float meterValue(std::uint32_t index) const noexcept;
};

}  // namespace velmora
